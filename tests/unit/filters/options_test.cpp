// Option splitting of filter texts, option lookup and the integer conversion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filters/video.h"

namespace {

// The position in this list names the unnamed pieces: the second piece becomes "top". The null
// marks the end.
const char *const crop_names[] = {"left", "top", "right", "bottom", nullptr};

// Collects the flat list of alternating names and values up to its null end; a null list gives an
// empty vector.
std::vector<std::string> pairs(char **opts) {
  std::vector<std::string> out;
  for (int i = 0; opts && opts[i]; i++) out.push_back(opts[i]);
  return out;
}

TEST(FilterSplitOptions, OrderedNamedAndEscaped) {
  typedef std::vector<std::string> v;
  // Unnamed pieces take names by position, named ones keep the order of the text, and repeated
  // names are both kept. Spaces and quotes pass through untouched.
  struct {
    const char *text;
    v expected;
  } cases[] = {
      {"", {}},
      {"1", {"left", "1"}},
      {"1,2,3,4", {"left", "1", "top", "2", "right", "3", "bottom", "4"}},
      {"left=1,top=2,right=3,bottom=4", {"left", "1", "top", "2", "right", "3", "bottom", "4"}},
      {"bottom=4,left=1", {"bottom", "4", "left", "1"}},  // named in any order, kept in order given
      {"1,2,bottom=4", {"left", "1", "top", "2", "bottom", "4"}},
      {",2", {"left", "", "top", "2"}},  // an empty ordered piece is an empty value
      {"1,", {"left", "1", "top", ""}},
      {"left=", {"left", ""}},
      {"left=a=b", {"left", "a=b"}},     // split at the first '=' only
      {"1\\,5,2", {"left", "1,5", "top", "2"}},  // an escaped comma stays in the piece
      {"left=x\\,y\\,z", {"left", "x,y,z"}},
      {"a\\=b", {"left", "a=b"}},        // an escaped '=' makes no name
      {"left=\"2\"", {"left", "\"2\""}},  // quotes are not the splitter's business
      {"'1, 2'", {"left", "'1", "top", " 2'"}},
      {"left=1,left=2", {"left", "1", "left", "2"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    char **opts = split_options(c.text, crop_names);
    // Needed before the comparison: pairs() turns null into an empty vector, which would match the
    // expected result for the empty text.
    ASSERT_NE(opts, nullptr);
    EXPECT_EQ(pairs(opts), c.expected);
    free_string_array(opts);
  }
  EXPECT_EQ(split_options(nullptr, crop_names), nullptr);  // no text: no list
}

TEST(FilterSplitOptions, Errors) {
  // An escaped '=' belongs to the name, so "a\=b=c" splits at the second '=' and the message shows
  // the name without its backslash. Five unnamed pieces exceed the four names.
  struct {
    const char *text;
    const char *message;
  } cases[] = {
      {"LEFT=2", "options [error]: Invalid option 'LEFT'\n"},  // names are case-sensitive
      {"width=2", "options [error]: Invalid option 'width'\n"},
      {"=2", "options [error]: Invalid option ''\n"},
      {"a\\=b=c", "options [error]: Invalid option 'a=b'\n"},
      {"left=2,2,2,2", "options [error]: Ordered option given after named\n"},
      {"2,2,2,2,2", "options [error]: Too many options given\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(split_options(c.text, crop_names), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
}

TEST(FilterGetOption, LastNonEmptyValue) {
  char **opts = split_options("left=1,top=,left=3", crop_names);
  ASSERT_NE(opts, nullptr);
  EXPECT_STREQ(get_option("left", opts), "3");
  EXPECT_EQ(get_option("top", opts), nullptr);  // empty counts as absent
  EXPECT_EQ(get_option("right", opts), nullptr);
  EXPECT_EQ(get_option("Left", opts), nullptr);
  free_string_array(opts);
  // Matches split_options, which returns null for missing text, so callers can look up options
  // without checking first.
  EXPECT_EQ(get_option("left", nullptr), nullptr);
}

TEST(FilterOptToInt, CNotationOrTheDefault) {
  // The whole text must be a number. "010" is octal 8, "08" fails because 8 is no octal digit, and
  // 99999999999 does not fit an int.
  struct {
    const char *text;
    int expected;
  } cases[] = {
      {"16", 16},   {"0x10", 16}, {"010", 8},   {"-3", -3}, {" 7", 7},   {"0", 0},
      {"16px", -1}, {"", -1},     {"x", -1},    {"08", -1}, {"1.5", -1}, {"99999999999", -1},
      {nullptr, -1},
  };
  for (auto &c : cases) EXPECT_EQ(cli_opt_to_int(c.text, -1), c.expected) << (c.text ? c.text : "(null)");
  // A second default shows that -1 is not built in.
  EXPECT_EQ(cli_opt_to_int(nullptr, 42), 42);
}

}  // namespace
