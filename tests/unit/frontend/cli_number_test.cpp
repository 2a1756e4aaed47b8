// Strict number reading: the whole text is the number and it fits its range.
#include <gtest/gtest.h>

#include "base/number.h"

namespace {

// Runs tables of texts through the number and size readers and checks both the verdict and the
// stored values. Rows sit on each side of a limit, such as 10 and 11 for a maximum of 10, or
// INT64_MAX and the number after it. Signs are accepted, but blanks, trailing characters, hex and
// exponents are refused.
TEST(CliNumber, IntegersAreReadWholeAndInRange) {
  struct {
    const char *text;
    int64_t min, max;
    int ok;
    int64_t value;
  } cases[] = {
      {"0", 0, 10, 1, 0},
      {"+7", 0, 10, 1, 7},
      {"-1", -1, 3, 1, -1},
      {"10", 0, 10, 1, 10},
      {"11", 0, 10, 0, 0},
      {"-1", 0, 10, 0, 0},
      {"9223372036854775807", INT64_MIN, INT64_MAX, 1, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, 1, INT64_MIN},
      {"9223372036854775808", INT64_MIN, INT64_MAX, 0, 0},
      {"-9223372036854775809", INT64_MIN, INT64_MAX, 0, 0},
      {"99999999999999999999999", INT64_MIN, INT64_MAX, 0, 0},
      {"", 0, 10, 0, 0},
      {"-", 0, 10, 0, 0},
      {" 5", 0, 10, 0, 0},
      {"5 ", 0, 10, 0, 0},
      {"5x", 0, 10, 0, 0},
      {"0x5", 0, 10, 0, 0},
      {"1e3", 0, 10000, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // 12345 is not a value of the table, so finding it afterwards proves that a refused text left
    // the output untouched.
    int64_t v = 12345;
    EXPECT_EQ(cli_read_int64(c.text, c.min, c.max, &v) == 0, c.ok == 1);
    EXPECT_EQ(v, c.ok ? c.value : 12345);
  }
  int i = 0;
  EXPECT_EQ(cli_read_int("2147483647", INT32_MIN, INT32_MAX, &i), 0);
  EXPECT_EQ(i, INT32_MAX);
  EXPECT_EQ(cli_read_int("2147483648", INT32_MIN, INT32_MAX, &i), -1);
  EXPECT_EQ(cli_read_int(nullptr, 0, 1, &i), -1);
}

// 4294967312 is 2^32 + 16, which would pass as a width of 16 if it were cut to 32 bits.
TEST(CliNumber, Sizes) {
  struct {
    const char *text;
    int ok, w, h;
    const char *rest;  // what the prefix form leaves
  } cases[] = {
      {"16x16", 1, 16, 16, ""},
      {"1920x1080_25fps.yuv", 1, 1920, 1080, "_25fps.yuv"},
      {"2147483647x1", 1, 2147483647, 1, ""},
      {"2147483648x1", 0, 0, 0, nullptr},
      {"4294967312x16", 0, 0, 0, nullptr},
      {"0x16", 0, 0, 0, nullptr},
      {"16x0", 0, 0, 0, nullptr},
      {"-16x16", 0, 0, 0, nullptr},
      {"16x-16", 0, 0, 0, nullptr},
      {"16*16", 0, 0, 0, nullptr},
      {"x16", 0, 0, 0, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    int w = -1, h = -1;
    const char *end = nullptr;
    ASSERT_EQ(cli_read_size_prefix(c.text, &w, &h, &end) == 0, c.ok == 1);
    // Refused rows have a null rest, which the checks below would dereference.
    if (!c.ok) continue;
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    EXPECT_STREQ(end, c.rest);
    // The whole-text form must accept a size just when the prefix form leaves nothing over.
    EXPECT_EQ(cli_read_size(c.text, &w, &h) == 0, !*c.rest);
  }
}

}  // namespace
