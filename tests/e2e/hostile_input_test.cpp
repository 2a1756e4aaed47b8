// Hostile input to the lorv program: every valued option at the values that break arithmetic, and one table of
// malformed inputs, absurd sizes and contradictory settings; each run must end cleanly with a message.
#include <gtest/gtest.h>
#include <getopt.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "frontend/cli_options.h"
#include "tests/e2e/clips.h"
#include "tests/e2e/subprocess.h"

using namespace std::string_literals;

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

// ---- Malformed inputs, absurd sizes, contradictory settings ----------------

struct hostile_case_t {
  const char *name;
  std::string input_name;  // created in the scratch directory with `input`
  std::string input;
  std::vector<std::string> args;  // "@" is replaced by the scratch directory
  bool succeeds;
  const char *message;  // expected in standard error; may be empty
  std::string hard_link = "";  // made to the input in the scratch directory before the run
};

const std::string kClip = y4m_clip(32, 32, 3);

std::vector<hostile_case_t> hostile_cases() {
  return {
      // Values near the 32-bit limits that reached int overflow.
      {"mvrange at INT_MAX", "in.y4m", kClip, {"--mvrange", "2147483647"}, true, ""},
      {"mvrange at INT_MIN", "in.y4m", kClip, {"--mvrange", "-2147483648"}, true, ""},
      {"slice-max-size at INT_MAX", "in.y4m", kClip, {"--slice-max-size", "2147483647"}, true, ""},
      // Non-finite and huge floats that reached float-to-int conversions.
      {"crf nan", "in.y4m", kClip, {"--crf", "nan"}, false, "invalid argument: crf = nan"},
      {"crf inf", "in.y4m", kClip, {"--crf", "inf"}, false, "invalid argument: crf = inf"},
      {"ipratio inf", "in.y4m", kClip, {"--qp", "20", "--ipratio", "inf"}, false, "invalid argument: ipratio = inf"},
      {"huge ipratio", "in.y4m", kClip, {"--qp", "20", "--ipratio", "1e30"}, true, ""},
      {"tiny pbratio", "in.y4m", kClip, {"--qp", "20", "--pbratio", "1e-30", "--bframes", "2"}, true, ""},
      {"pbratio -1e30", "in.y4m", kClip, {"--pbratio", "-1e30"}, true, ""},
      {"psy-rd nan:inf is clamped", "in.y4m", kClip, {"--psy-rd", "nan:inf"}, true, ""},
      {"level -1e30", "in.y4m", kClip, {"--level", "-1e30"}, false, "invalid argument: level = -1e30"},
      {"level inf", "in.y4m", kClip, {"--level", "inf"}, false, "invalid argument: level = inf"},
      {"crf 1e30 is clamped", "in.y4m", kClip, {"--crf", "1e30"}, true, ""},
      // Filters the front end inserts itself are not user filters.
      {"vf source", "in.y4m", kClip, {"--vf", "source"}, false, "invalid filter `source'"},
      {"vf source/source", "in.y4m", kClip, {"--vf", "source/source"}, false, "invalid filter `source'"},
      {"vf cache", "in.y4m", kClip, {"--vf", "crop:0,0,0,0/cache:3"}, false, "invalid filter `cache'"},
      {"vf resize", "in.y4m", kClip, {"--vf", "resize:width=4"}, false, "not compiled with swscale support"},
      {"vf fix_vfr_pts", "in.y4m", kClip, {"--vf", "FIX_VFR_PTS"}, false, "invalid filter `FIX_VFR_PTS'"},
      {"vf depth", "in.y4m", kClip, {"--vf", "depth:bit_depth=8"}, false, "invalid filter `depth'"},
      {"vf empty element", "in.y4m", kClip, {"--vf", "crop:0,0,0,0//select_every:1,0"}, false, "invalid filter `'"},
      // A v1 timecode file reaching far past the input is bounded by it.
      {"v1 timecode ending at frame 2^31", "in.y4m", kClip,
       {"--tcfile-in", "@/tc.txt", "-o", "@/out.mkv"}, true, ""},
      // Malformed, truncated and empty inputs.
      {"empty y4m", "in.y4m", "", {}, false, ""},
      {"y4m header without newline", "in.y4m", "YUV4MPEG2 W32 H32", {}, false, ""},
      {"y4m header with a NUL", "in.y4m", "YUV4MPEG2 W32 H32 C\0" "420\nFRAME\n"s, {}, false, ""},
      {"y4m frame magic damaged", "in.y4m", "YUV4MPEG2 W32 H32\nFRAMX\n" + std::string(1536, 'a'), {}, false,
       "bad header magic"},
      {"y4m absurd width", "in.y4m", "YUV4MPEG2 W2147483647 H2\nFRAME\n", {}, false, ""},
      {"y4m absurd width and height", "in.y4m", "YUV4MPEG2 W2147483646 H2147483646\nFRAME\n", {}, false, ""},
      {"y4m 444alpha", "in.y4m", "YUV4MPEG2 W32 H32 C444alpha\n", {}, false, "colorspace unhandled"},
      {"raw without a size", "in.yuv", raw_clip(1536, 2), {}, false, "raw input requires a resolution."},
      {"raw absurd size", "in.yuv", raw_clip(1536, 2), {"--input-res", "2147483646x2147483646"}, false, ""},
      {"raw smaller than a frame", "in.yuv", std::string(100, 'x'), {"--input-res", "32x32"}, false, ""},
      // Contradictory combinations.
      {"lossless in baseline", "in.y4m", kClip, {"--qp", "0", "--profile", "baseline"}, false,
       "baseline profile doesn't support lossless"},
      {"interlaced in baseline", "in.y4m", kClip, {"--tff", "--profile", "baseline"}, false,
       "baseline profile doesn't support interlacing"},
      {"fps with tcfile-in", "in.y4m", kClip, {"--fps", "25", "--tcfile-in", "@/tc.txt"}, false,
       "--fps + --tcfile-in is incompatible."},
      {"pulldown at an odd rate", "in.y4m", kClip, {"--pulldown", "32", "--fps", "24001/1000"}, false,
       "unsupported framerate for chosen pulldown"},
      {"crop as large as the picture", "in.y4m", kClip, {"--crop-rect", "16,0,16,0"}, false, "invalid crop-rect"},
      // The output must never be the input, under any of its names.
      {"output is the input", "in.y4m", kClip, {"-o", "@/in.y4m"}, false, "name the same file"},
      {"output is a hard link to the input", "in.y4m", kClip, {"-o", "@/link.264"}, false, "name the same file",
       "link.264"},
      {"output is the input by another path", "in.y4m", kClip, {"-o", "@/./in.y4m"}, false, "name the same file"},
      {"maxrate below bitrate", "in.y4m", kClip, {"--bitrate", "500", "--vbv-maxrate", "100", "--vbv-bufsize", "100"},
       true, "max bitrate less than average bitrate, assuming CBR"},
  };
}

TEST(HostileInput, EveryCaseEndsCleanlyWithItsMessage) {
  for (const hostile_case_t &c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const std::string in = dir.file(c.input_name);
    write_file(in, c.input);
    write_file(dir.file("tc.txt"), "# timecode format v1\nassume 25\n0,2147483646,30\n");
    if (!c.hard_link.empty()) {
      ASSERT_EQ(link(in.c_str(), dir.file(c.hard_link).c_str()), 0);
    }
    std::vector<std::string> argv = {bin_path("lorv"), "--no-progress"};
    std::string out = dir.file("out.264");
    bool own_output = false;
    for (size_t i = 0; i < c.args.size(); i++) {
      std::string a = c.args[i];
      if (a.rfind("@/", 0) == 0) a = dir.path + a.substr(1);
      if (i && c.args[i - 1] == "-o") {
        out = a;
        own_output = true;
      }
      argv.push_back(a);
    }
    if (!own_output) {
      argv.push_back("-o");
      argv.push_back(out);
    }
    argv.push_back(in);
    run_result r = run_program(argv, hostile_run_options());
    if (out == in || !c.hard_link.empty() || has(out, "/./")) {
      // Refused before anything was written: the input is whole.
      EXPECT_EQ(read_file(in), c.input);
      EXPECT_NE(r.status, 0);
    } else {
      expect_clean_end(r, out);
    }
    EXPECT_EQ(r.status == 0, c.succeeds) << r.err;
    if (*c.message) {
      EXPECT_TRUE(has(r.err, c.message)) << r.err;
    }
  }
}

}  // namespace
