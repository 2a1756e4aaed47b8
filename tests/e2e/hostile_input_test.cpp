// Every option of the lorv program that takes a value, at the values that break arithmetic (0, -1, the 32-bit
// limits, nan, inf, -1e30, junk): each run must end cleanly, refused with a message or clamped. The hand-picked
// hostile cases are rows of the data-safety table (data_safety_test.cpp).
#include <gtest/gtest.h>
#include <getopt.h>

#include <set>
#include <string>
#include <vector>

#include "frontend/cli_options.h"
#include "tests/e2e/clips.h"
#include "tests/e2e/subprocess.h"

namespace {

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// Huge requested sizes must fail as allocations, not as sanitizer reports.
run_options hostile_run_options() {
  run_options opt;
  opt.env["ASAN_OPTIONS"] = "detect_leaks=1:allocator_may_return_null=1";
  opt.timeout_seconds = 60;
  return opt;
}

// What every hostile run must satisfy: no signal (a crash or the time
// bound), no sanitizer report, and either success with an output or a
// failure that said why.
void expect_clean_end(const run_result &r, const std::string &out_path) {
  EXPECT_EQ(r.signal, 0) << "killed by a signal (crash or past the time bound):\n" << r.err;
  EXPECT_FALSE(has(r.err, "runtime error") || has(r.err, "ERROR: AddressSanitizer") ||
               has(r.err, "ERROR: LeakSanitizer"))
      << r.err;
  if (r.status == 0) {
    EXPECT_FALSE(read_file(out_path).empty()) << "success without an output:\n" << r.err;
    EXPECT_FALSE(has(r.err, " [error]: ")) << "success after an error:\n" << r.err;
  } else {
    EXPECT_TRUE(has(r.err, " [error]: ")) << "failure without an error message:\n" << r.err;
  }
}

// ---- Every option that takes a value, at every hostile value ---------------

// Options that name files the run would write or read, and the option that
// forces processor capabilities (a forced flag may run instructions the
// processor lacks, by design).
const std::set<std::string> kNotSwept = {"output", "stats", "qpfile", "dump-yuv", "cqmfile", "tcfile-out",
                                          "index", "asm"};

std::vector<std::string> valued_options() {
  std::vector<std::string> names;
  for (const struct option *o = long_options; o->name; o++)
    if (o->has_arg == required_argument && !kNotSwept.count(o->name)) names.push_back(o->name);
  return names;
}

const char *const kHostileValues[] = {"0",   "-1",  "2147483647", "-2147483648", "2147483648",
                                      "nan", "inf", "-1e30",      "junk"};

class HostileOption : public ::testing::TestWithParam<std::string> {};

TEST_P(HostileOption, EveryHostileValueEndsCleanly) {
  temp_dir dir;
  const std::string in = dir.file("in.y4m"), out = dir.file("out.264");
  write_file(in, y4m_clip(32, 32, 3));
  for (const char *value : kHostileValues) {
    SCOPED_TRACE("--" + GetParam() + " " + value);
    remove(out.c_str());
    run_result r = run_program({bin_path("lorv"), "--no-progress", "--" + GetParam(), value, "-o", out, in},
                               hostile_run_options());
    expect_clean_end(r, out);
  }
}

std::string test_name(const ::testing::TestParamInfo<std::string> &info) {
  std::string s = info.param;
  for (char &c : s)
    if (c == '-') c = '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(Options, HostileOption, ::testing::ValuesIn(valued_options()), test_name);

}  // namespace
