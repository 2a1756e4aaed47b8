// Faults during an encode of the lorv program: a write failure at every NAL unit boundary of each container, and
// interrupts at spread-out moments; each ends with its message and status, no leak and no hang.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/e2e/clips.h"
#include "tests/e2e/subprocess.h"

namespace {

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

bool sanitizer_report(const std::string &err) {
  return has(err, "runtime error") || has(err, "ERROR: AddressSanitizer") || has(err, "ERROR: LeakSanitizer");
}

const std::vector<std::string> kSettings = {"--no-progress", "--bframes", "1", "--keyint", "4"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// NAL unit payloads of an Annex B stream (without their start codes).
std::vector<std::string> annexb_units(const std::string &s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= s.size(); i++)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i + 3);
  std::vector<std::string> units;
  for (size_t k = 0; k < starts.size(); k++) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    while (end > starts[k] && s[end - 1] == 0) end--;  // the leading zero of a four-byte start code
    units.push_back(s.substr(starts[k], end - starts[k]));
  }
  return units;
}

// The file offsets where each unit begins in a written file, in order.
std::vector<size_t> unit_offsets(const std::string &file, const std::vector<std::string> &units) {
  std::vector<size_t> offsets;
  size_t from = 0;
  for (const std::string &u : units) {
    size_t at = file.find(u, from);
    if (at == std::string::npos) continue;  // parameter sets a container keeps in its own header form
    offsets.push_back(at);
    from = at + u.size();
  }
  return offsets;
}

// The writes of the run fail with EFBIG from byte `limit` of any file on.
run_result lorv_with_file_limit(size_t limit, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "trap '' XFSZ; exec prlimit --fsize=\"$0\" \"$@\"",
                                   std::to_string(limit), bin_path("lorv")};
  return run_program(with(argv, args));
}

TEST(EncodeFaults, WriteFailureAtEveryUnitBoundaryIsReported) {
  temp_dir dir;
  const std::string in = dir.file("in.y4m");
  write_file(in, textured_y4m(32, 32, 6));
  const std::string raw = dir.file("clean.264");
  run_result clean = run_program(with({bin_path("lorv")}, with(kSettings, {"-o", raw, in})));
  ASSERT_EQ(clean.status, 0) << clean.err;
  const std::vector<std::string> units = annexb_units(read_file(raw));
  ASSERT_GE(units.size(), 9u) << "parameter sets, SEI and six slices";

  for (const char *ext : {"264", "mkv", "flv"}) {
    SCOPED_TRACE(ext);
    const std::string out = dir.file(std::string("out.") + ext);
    run_result whole = run_program(with({bin_path("lorv")}, with(kSettings, {"-o", out, in})));
    ASSERT_EQ(whole.status, 0) << whole.err;
    std::vector<size_t> offsets = unit_offsets(read_file(out), units);
    ASSERT_GE(offsets.size(), 6u) << "at least every slice is found in the file";
    for (size_t limit : offsets) {
      SCOPED_TRACE("writes fail from byte " + std::to_string(limit));
      remove(out.c_str());
      run_result r = lorv_with_file_limit(limit, with(kSettings, {"-o", out, in}));
      EXPECT_EQ(r.signal, 0) << r.err;
      EXPECT_NE(r.status, 0) << "a failed write passed off as success:\n" << r.err;
      EXPECT_TRUE(has(r.err, "error writing to output file")) << r.err;
      EXPECT_FALSE(sanitizer_report(r.err)) << r.err;
    }
  }
}

// Interrupts at moments spread over the whole run (start-up, encoding,
// flush, close), the same on every run: an interrupt after the handler is
// in place ends the run with its summary and status 0 and an output of the
// frames written; one that lands before start-up ends kills the process as
// for any program; none may hang, leak or trip a sanitizer.
TEST(EncodeFaults, InterruptAtSpreadOutMomentsEndsCleanly) {
  temp_dir dir;
  const std::string in = dir.file("in.y4m");
  write_file(in, textured_y4m(64, 48, 40));
  // How long a whole run takes here, to spread the interrupts over it.
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  run_result whole = run_program(with({bin_path("lorv")}, with(kSettings, {"-o", dir.file("whole.264"), in})));
  clock_gettime(CLOCK_MONOTONIC, &t1);
  ASSERT_EQ(whole.status, 0) << whole.err;
  const long run_ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;

  int aborted = 0;
  unsigned seed = 20;  // fixed: the same moments on every run
  for (int k = 0; k < 12; k++) {
    seed = seed * 1103515245u + 12345u;
    // Between 5% and 95% of the run: start-up, every stage of the loop, the flush and close.
    const long at = run_ms / 20 + (long)((seed >> 8) % 1000) * run_ms * 9 / 10000;
    for (const char *ext : {"264", "mkv", "flv"}) {
      SCOPED_TRACE(std::string(ext) + ", interrupt after " + std::to_string(at) + " ms");
      const std::string out = dir.file(std::string("cut.") + ext);
      remove(out.c_str());
      run_options opt;
      opt.signal_after_ms = (int)at;
      opt.timeout_seconds = 60;
      run_result r = run_program(with({bin_path("lorv")}, with(kSettings, {"-o", out, in})), opt);
      EXPECT_FALSE(sanitizer_report(r.err)) << r.err;
      if (r.signal) {
        // Only before the encode starts, and then nothing is encoded.
        EXPECT_EQ(r.signal, SIGINT) << r.err;
        EXPECT_FALSE(has(r.err, "encoded ")) << r.err;
        continue;
      }
      EXPECT_EQ(r.status, 0) << r.err;
      if (has(r.err, "aborted at input frame")) {
        aborted++;
        if (!has(r.err, ", output frame 0\n")) {
          EXPECT_FALSE(read_file(out).empty()) << r.err;
        }
      } else {
        EXPECT_TRUE(has(r.err, "encoded 40 frames")) << r.err;
      }
    }
  }
  EXPECT_GT(aborted, 0) << "no interrupt reached the encode loop";
}

}  // namespace
