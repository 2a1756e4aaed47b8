// The encode loop end to end, on the program built against the scripted
// encoder: frame counts, timestamps, pulldown, qpfile, timecode output, the
// flush, interrupts, failures, the summary, and the order in which presets,
// tunes, options and profiles act.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/clips.h"
#include "tests/e2e/subprocess.h"

namespace {

bool has(const std::string &text, const std::string &what) {
  return text.find(what) != std::string::npos;
}

// Each test gets its own fixture, so its own temp_dir with a fresh ten-frame 16x16 clip at `y4m`.
// A test calls run() and then asks field(), open_line() or opened() about `log`, which run()
// replaces each time, so these describe the latest run only. A result needed after another run
// must be copied out first, as SettingsActInTheirOrder does with `first`.
class EncodeLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    y4m = dir.file("in.y4m");
    write_file(y4m, y4m_clip(16, 16, 10));
    out = dir.file("out.264");
  }
  // Runs lorv_fake with the script lines; the encoder's log is in `log`.
  run_result run(std::vector<std::string> args, const std::string &script = "",
                 run_options opt = {}) {
    // Written even when empty, so that a script from an earlier run in the same test does not
    // carry over.
    write_file(dir.file("script"), script);
    // Removed first, so that a run which ends before it logs anything cannot be judged by the
    // previous run's lines.
    std::remove(dir.file("log").c_str());
    // `opt` is taken by value, so these entries never reach the caller's options; they replace
    // entries of the same names that the caller set.
    opt.env["LORV_FAKE_SCRIPT"] = dir.file("script");
    opt.env["LORV_FAKE_LOG"] = dir.file("log");
    args.insert(args.begin(), bin_path("lorv_fake"));
    run_result r = run_program(args, opt);
    log = read_file(dir.file("log"));
    return r;
  }
  // Values of `key` on the log lines that start with `kind` (e.g. "in").
  std::vector<std::string> field(const std::string &kind, const std::string &key) const {
    std::vector<std::string> v;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
      // The space after `kind` makes it match as a whole word, so "in" does not pick up a line
      // whose first word merely begins with those letters.
      if (line.rfind(kind + " ", 0) != 0) continue;
      std::istringstream words(line);
      std::string w;
      // A key counts only at the start of a word and with its "=", so asking "in" for "pts" on a
      // line "in pts=40 type=0" yields "40". Values end at white space. Lines without the key add
      // nothing, so the size of the result counts the lines that have it.
      while (words >> w)
        if (w.rfind(key + "=", 0) == 0) v.push_back(w.substr(key.size() + 1));
    }
    return v;
  }
  // The first "open " in the log up to its line end, or an empty string if the encoder was never
  // opened. Without a newline the length passed to substr is huge, and substr then stops at the
  // end of the log.
  std::string open_line() const {
    size_t p = log.find("open ");
    return p == std::string::npos ? "" : log.substr(p, log.find('\n', p) - p);
  }
  // Gives an empty string both when there is no open line and when the key is not on it, so a
  // comparison with a real value fails instead of indexing an empty vector.
  std::string opened(const std::string &key) const {
    auto v = field("open", key);
    return v.empty() ? "" : v[0];
  }
  temp_dir dir;
  std::string y4m, out, log;
};

using strings = std::vector<std::string>;

TEST_F(EncodeLoop, FrameLimitAndSeek) {
  // `inputs` is how many pictures must reach the encoder. A limit of 0 means no limit, a limit
  // past the end stops at the clip's 10 frames, and --frames counts from the seek point: seeking
  // to 3 with a limit of 2 gives 2.
  struct Case {
    strings args;
    size_t inputs;
  } cases[] = {
      {{}, 10},
      {{"--frames", "4"}, 4},
      {{"--frames", "0"}, 10},
      {{"--frames", "40"}, 10},
      {{"--seek", "7"}, 3},
      {{"--seek", "3", "--frames", "2"}, 2},
  };
  for (const Case &c : cases) {
    strings args = c.args;
    // Appending these also makes args[0] valid for the case with no arguments, where it is "-o".
    args.insert(args.end(), {"-o", out, y4m});
    run_result r = run(args);
    EXPECT_EQ(r.status, 0) << args[0] << r.err;
    EXPECT_EQ(field("in", "pts").size(), c.inputs) << args[0];
    // The scripted encoder emits 100 bytes a frame unless the script sets a size, so a raw
    // output's length gives its frame count.
    EXPECT_EQ(read_file(out).size(), 100 * c.inputs) << args[0];
    EXPECT_TRUE(has(r.err, "encoded " + std::to_string(c.inputs) + " frames, ")) << r.err;
  }
}

TEST_F(EncodeLoop, InputDescriptionAndSummary) {
  run_result r = run({"--frames", "5", "-o", out, y4m});
  ASSERT_EQ(r.status, 0) << r.err;
  // The letter is the input's own rate: a YUV4MPEG2 file is constant-rate,
  // whatever the timing default makes of its frame numbers.
  EXPECT_TRUE(has(r.err, "y4m [info]: 16x16p 1:1 @ 25/1 fps (cfr)\n")) << r.err;
  // 500 bytes over 5 frames at 25 fps: 0.2 s, 20 kb/s.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\nencoded 5 frames, [0-9]+\\.[0-9]{2} fps, 20\\.00 kb/s\n$")))
      << r.err;
  // A single frame counts one frame period.
  r = run({"--frames", "1", "-o", out, y4m}, "size 250\n");
  // 250 bytes are 2000 bits, and over one period of 0.04 s that is 50 kb/s.
  EXPECT_TRUE(has(r.err, " fps, 50.00 kb/s\n")) << r.err;
}

TEST_F(EncodeLoop, ProgressLine) {
  run_result r = run({"-o", out, y4m}, "sleep_ms 40\n");
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\\[[0-9]+\\.[0-9]%\\] [0-9]+/10 frames, [0-9.]+ fps, "
                                                  "[0-9.]+ kb/s, eta [0-9]:[0-9]{2}:[0-9]{2}  \r")))
      << r.err;
  // 79 spaces and a carriage return blank out the progress text, so that the lines printed
  // afterwards do not run into its remains.
  EXPECT_TRUE(has(r.err, std::string(79, ' ') + "\r\n")) << r.err;
  for (const char *quiet : {"--no-progress", "--verbose"}) {
    r = run({quiet, "-o", out, y4m}, "sleep_ms 40\n");
    // No carriage return at all means that neither the progress line nor its blanking was printed.
    EXPECT_FALSE(has(r.err, "\r")) << quiet;
  }
}

// With a delay of 4, the call for picture 4 returns frame 0 and the call for picture 9 returns
// frame 5. The last four frames can therefore come only from the flush, after the input has ended.
TEST_F(EncodeLoop, DelayedFramesAreFlushed) {
  run_result r = run({"-o", out, y4m}, "delay 4\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(field("out", "size").size(), 10u);
  EXPECT_TRUE(has(log, "close delayed=0\n"));
  EXPECT_EQ(read_file(out).size(), 1000u);
  EXPECT_TRUE(has(r.err, "encoded 10 frames"));
}

TEST_F(EncodeLoop, InterruptStopsWithoutFlushing) {
  // SIGINT arrives while the encoder takes input picture 2; that call still
  // returns frame 0, then nothing more is read and nothing is flushed.
  run_result r = run({"-o", out, y4m}, "delay 2\nsigint_at 2\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(field("in", "pts").size(), 3u);
  EXPECT_EQ(field("out", "size").size(), 1u);
  // Three pictures went in and one frame came out, so two are still held when the encoder is
  // closed.
  EXPECT_TRUE(has(log, "close delayed=2\n"));
  EXPECT_TRUE(has(r.err, "aborted at input frame 3, output frame 1\n")) << r.err;
  EXPECT_TRUE(has(r.err, "encoded 1 frames"));
  EXPECT_EQ(read_file(out).size(), 100u);

  // Before any frame came out: no summary line.
  r = run({"--seek", "2", "-o", out, y4m}, "delay 5\nsigint_at 0\n");
  // The reported input position includes the seek: 2 frames skipped and 1 read make 3.
  EXPECT_TRUE(has(r.err, "aborted at input frame 3, output frame 0\n")) << r.err;
  EXPECT_FALSE(has(r.err, "encoded "));
}

TEST_F(EncodeLoop, InterruptFromOutside) {
  write_file(y4m, y4m_clip(16, 16, 400));
  run_options opt;
  // Waiting for this text instead of a fixed time ensures that the loop is already running when
  // the signal is sent, however slow the machine.
  opt.signal_when_err_has = " frames, ";  // the first progress line
  run_result r = run({"-o", out, y4m}, "sleep_ms 25\n", opt);
  EXPECT_EQ(r.status, 0) << r.err;
  // A signal of 0 beside a status of 0 means the program handled the interrupt and exited by
  // itself instead of being killed.
  EXPECT_EQ(r.signal, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("aborted at input frame ([0-9]+), output frame ([0-9]+)\n")))
      << r.err;
  EXPECT_LT(std::stoi(m[1]), 400);
  // The file must hold exactly the frames that the message reports, at 100 bytes each.
  EXPECT_EQ(read_file(out).size(), 100u * std::stoul(m[2]));
}

TEST_F(EncodeLoop, EncoderAndWriterFailures) {
  // `summary` tells whether an "encoded" line must still appear. It does when frames came out
  // before the failure: with a delay of 3 and a failure at picture 5, pictures 3 and 4 have
  // already returned frames 0 and 1.
  struct Case {
    strings args;
    std::string script, message;
    bool summary;
  } cases[] = {
      {{"-o", out, y4m}, "fail_open\n", "lorv [error]: lorv_encoder_open failed\n", false},
      {{"-o", dir.file("out.mkv"), y4m}, "fail_headers\n", "lorv [error]: lorv_encoder_headers failed\n", false},
      {{"-o", out, y4m}, "fail_encode_at 2\n", "lorv [error]: lorv_encoder_encode failed\n", true},
      {{"-o", out, y4m}, "delay 3\nfail_encode_at 5\n", "lorv [error]: lorv_encoder_encode failed\n", true},
      {{"-o", "/dev/full", y4m}, "", "error writing to output file", false},
      {{"--fps", "24001/1000", "--pulldown", "32", "-o", out, y4m}, "",
       "lorv [error]: unsupported framerate for chosen pulldown\n", false},
  };
  for (const Case &c : cases) {
    run_result r = run(c.args, c.script);
    // A failure ends with 255, unlike an interrupt, which ends with 0.
    EXPECT_EQ(r.status, 255) << c.script << c.message;
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    EXPECT_EQ(has(r.err, "encoded "), c.summary) << r.err;
  }
  // The encode failure stops the loop and the flush like an interrupt.
  run({"-o", out, y4m}, "delay 3\nfail_encode_at 5\n");
  EXPECT_EQ(field("out", "size").size(), 5u);
  EXPECT_TRUE(has(log, "close"));
}

TEST_F(EncodeLoop, ConstantRateTimestampsAreFrameNumbers) {
  // pts 0, 1, ... whether the rate comes from the file or from --fps.
  for (const char *fps : {"25", "30000/1001"}) {
    run({"--fps", fps, "--frames", "4", "-o", out, y4m});
    EXPECT_EQ(field("in", "pts"), (strings{"0", "1", "2", "3"})) << fps;
    EXPECT_EQ(opened("vfr"), "0");
  }
  // The log is that of the loop's last run, the one with 30000/1001; at a constant rate the
  // timebase is the inverse of the rate.
  EXPECT_EQ(opened("fps"), "30000/1001");
  EXPECT_EQ(opened("timebase"), "1001/30000");
}

TEST_F(EncodeLoop, TimebaseConversion) {
  run_result r = run({"--timebase", "1000", "--frames", "5", "-o", out, y4m});
  ASSERT_EQ(r.status, 0) << r.err;
  // A bare 1000 is taken as 1/1000. A frame at 25 fps lasts 40 ms, hence 40 ticks.
  EXPECT_EQ(field("in", "pts"), (strings{"0", "40", "80", "120", "160"}));
  EXPECT_EQ(opened("timebase"), "1/1000");
  EXPECT_EQ(opened("vfr"), "1");

  run({"--timebase", "1/90000", "--frames", "3", "-o", out, y4m});
  // 90000 / 25 = 3600 ticks a frame.
  EXPECT_EQ(field("in", "pts"), (strings{"0", "3600", "7200"}));
  // 25 fps in 1001/30000 ticks: 1.1988 ticks a frame, rounded.
  run({"--timebase", "1001/30000", "--frames", "4", "-o", out, y4m});
  // The exact positions are 0, 1.199, 2.398 and 3.596. Each is rounded from the frame's own time,
  // so the error does not add up and the last step is 2 ticks.
  EXPECT_EQ(field("in", "pts"), (strings{"0", "1", "2", "4"}));
}

TEST_F(EncodeLoop, NonMonotonicTimestampsAreRepairedWithWarnings) {
  // 25 fps into a 1/10 timebase: 0, 0, 1, 1, 2, 2, 2, 3, 3, 4 after rounding;
  // each repeat moves one tick past the largest so far.
  run_result r = run({"--timebase", "10", "-o", out, y4m});
  ASSERT_EQ(r.status, 0) << r.err;
  // Frame 2 rounds to 1, but frame 1 was already moved to 1, so it becomes 2; frame 3 also rounds
  // to 1 and becomes 3. Once behind, every later frame is moved too.
  EXPECT_EQ(field("in", "pts"), (strings{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
  EXPECT_TRUE(has(r.err,
                  "lorv [warning]: non-strictly-monotonic pts at frame 1 (0 <= 0)\n"
                  "lorv [warning]: non-strictly-monotonic pts at frame 2 (1 <= 1)\n"
                  "lorv [warning]: non-strictly-monotonic pts at frame 3 (1 <= 2)\n"
                  "lorv [warning]: too many nonmonotonic pts warnings, suppressing further ones\n"))
      << r.err;
  // Nine of the ten frames are repaired; three are reported one by one, which leaves six for this
  // closing count.
  EXPECT_TRUE(has(r.err, "lorv [warning]: 6 suppressed nonmonotonic pts warnings\n")) << r.err;
  EXPECT_FALSE(has(r.err, "at frame 4 ("));

  r = run({"--timebase", "10", "--log-level", "debug", "-o", out, y4m});
  // At debug level the cap is lifted, so even the last frame is reported: it rounds to 4 while the
  // largest so far is 8.
  EXPECT_TRUE(has(r.err, "non-strictly-monotonic pts at frame 9 (4 <= 8)\n")) << r.err;
  EXPECT_FALSE(has(r.err, "suppress"));
}

TEST_F(EncodeLoop, Pulldown) {
  run_result r = run({"--fps", "24000/1001", "--pulldown", "32", "-o", out, y4m});
  ASSERT_EQ(r.status, 0) << r.err;
  // Four pictures take five ticks, which turns 24000/1001 into 30000/1001. The steps fit lengths
  // of 1.5, 1, 1.5 and 1 ticks with halves rounded up: 0, 1.5 to 2, 2.5 to 3, 4, then 5 as the
  // cycle restarts. The structures repeat with the same period of four.
  EXPECT_EQ(field("in", "pts"), (strings{"0", "2", "3", "4", "5", "7", "8", "9", "10", "12"}));
  EXPECT_EQ(field("in", "pic_struct"), (strings{"6", "5", "7", "4", "6", "5", "7", "4", "6", "5"}));
  EXPECT_EQ(opened("timebase"), "1001/30000");
  EXPECT_EQ(opened("pulldown"), "1");
  EXPECT_EQ(opened("pic_struct"), "1");

  run({"--fps", "25", "--pulldown", "double", "--frames", "3", "-o", out, y4m});
  // Doubling 25 fps gives ticks of 1/50 s, so each picture advances by two.
  EXPECT_EQ(field("in", "pts"), (strings{"0", "2", "4"}));
  EXPECT_EQ(opened("timebase"), "1/50");

  // A constant-rate file without --fps: its own rate.
  r = run({"--pulldown", "double", "--frames", "3", "-o", out, y4m});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(field("in", "pts"), (strings{"0", "2", "4"}));
  EXPECT_EQ(field("in", "pic_struct"), (strings{"8", "8", "8"}));
  EXPECT_EQ(opened("timebase"), "1/50");
  EXPECT_EQ(opened("pulldown"), "1");
  EXPECT_EQ(opened("vfr"), "0");

  // Not for variable-rate timestamps (a timecode file, or --timebase):
  // timestamps and structures stay as they are.
  write_file(dir.file("tc.txt"), "# timecode format v2\n0\n40\n100\n");
  run({"--pulldown", "32", "--frames", "3", "--tcfile-in", dir.file("tc.txt"), "-o", out, y4m});
  EXPECT_EQ(field("in", "pic_struct"), (strings{"0", "0", "0"}));
  EXPECT_EQ(opened("pulldown"), "0");
  EXPECT_EQ(opened("vfr"), "1");
  run({"--pulldown", "32", "--timebase", "1000", "--frames", "3", "-o", out, y4m});
  EXPECT_EQ(field("in", "pts"), (strings{"0", "40", "80"}));
  EXPECT_EQ(field("in", "pic_struct"), (strings{"0", "0", "0"}));
  EXPECT_EQ(opened("pulldown"), "0");
}

TEST_F(EncodeLoop, Qpfile) {
  write_file(dir.file("qp.txt"), "0 I 20\n2 P\n3 b 30\n5 K -1\n9 B 69\n");
  run_result r = run({"--qpfile", dir.file("qp.txt"), "-o", out, y4m});
  ASSERT_EQ(r.status, 0) << r.err;
  // The letters I, P, B, b and K arrive as 1, 3, 4, 5 and 6, and a frame without an entry gets 0,
  // which leaves its type to the encoder.
  EXPECT_EQ(field("in", "type"), (strings{"1", "0", "3", "5", "0", "6", "0", "0", "0", "4"}));
  // -1 stands for no forced QP. It appears for frames without an entry, for "2 P" where the QP is
  // left out, and for "5 K -1" where it is written.
  EXPECT_EQ(field("in", "qp"), (strings{"20", "-1", "-1", "30", "-1", "-1", "-1", "-1", "-1", "69"}));

  // Frame numbers count from the start of the input, not from the seek.
  run({"--seek", "3", "--qpfile", dir.file("qp.txt"), "-o", out, y4m});
  // The first picture encoded is input frame 3, so it takes the "b" entry, and the entries for
  // frames 0 and 2 are passed over.
  EXPECT_EQ(field("in", "type"), (strings{"5", "0", "6", "0", "0", "0", "4"}));

  // An unreadable entry stops the qpfile there; the encode goes on, but
  // the run, whose frame types were not all as asked, ends in failure.
  write_file(dir.file("bad.txt"), "0 I\n2 X\n4 P\n");
  r = run({"--qpfile", dir.file("bad.txt"), "--frames", "6", "-o", out, y4m});
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_TRUE(has(r.err, "lorv [error]: can't parse qpfile for frame 2\n")) << r.err;
  // Frame 0 keeps its forced type, but the valid entry for frame 4 is no longer applied, since it
  // follows the unreadable one.
  EXPECT_EQ(field("in", "type"), (strings{"1", "0", "0", "0", "0", "0"}));

  // 70 is out of range, whereas the 69 used above is accepted.
  write_file(dir.file("bad.txt"), "0 P 70\n");
  r = run({"--qpfile", dir.file("bad.txt"), "--frames", "2", "-o", out, y4m});
  EXPECT_TRUE(has(r.err, "can't parse qpfile for frame 0\n")) << r.err;
}

TEST_F(EncodeLoop, TimecodeFile) {
  std::string tc = dir.file("tc.txt");
  run({"--fps", "25", "--frames", "3", "--tcfile-out", tc, "-o", out, y4m});
  // The times are in milliseconds, not in ticks of the timebase; the next run has 3600 ticks
  // between frames and still writes 40.
  EXPECT_EQ(read_file(tc), "# timecode format v2\n0.000000\n40.000000\n80.000000\n");
  run({"--timebase", "1/90000", "--frames", "2", "--tcfile-out", tc, "-o", out, y4m});
  // The path is the same as in the run before, so this also shows that the old three-frame file is
  // replaced and not appended to.
  EXPECT_EQ(read_file(tc), "# timecode format v2\n0.000000\n40.000000\n");
}

TEST_F(EncodeLoop, HeadersOnlyForContainers) {
  // Raw streams repeat their headers in band; containers get them once.
  run({"--frames", "2", "-o", out, y4m});
  // The newline in the pattern matters: it keeps the repeat_headers key on the open line from
  // being taken for a headers call.
  EXPECT_FALSE(has(log, "headers\n"));
  EXPECT_EQ(opened("repeat_headers"), "1");
  std::string mkv = dir.file("out.mkv");
  run_result r = run({"--frames", "2", "-o", mkv, y4m});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(log, "headers\n"));
  EXPECT_EQ(opened("annexb"), "0");
  // These four bytes are the EBML signature that starts a Matroska file.
  EXPECT_EQ(read_file(mkv).substr(0, 4), "\x1a\x45\xdf\xa3");
  // The output is still named out.264, so --muxer must win over the extension; its value is
  // accepted in capitals.
  r = run({"--frames", "2", "--muxer", "FLV", "-o", out, y4m});
  EXPECT_EQ(read_file(out).substr(0, 3), "FLV") << r.err;
}

TEST_F(EncodeLoop, StandardStreams) {
  run_options opt;
  opt.stdin_data = y4m_clip(16, 16, 3);
  run_result r = run({"--demuxer", "y4m", "-o", "-", "-"}, "", opt);
  ASSERT_EQ(r.status, 0) << r.err;
  // Three frames of 100 bytes and nothing else, so no message may go to standard output when the
  // stream does.
  EXPECT_EQ(r.out.size(), 300u);
  // The length of 5 is needed because the expected bytes begin with zeros, at which a plain C
  // string would end.
  EXPECT_EQ(r.out.substr(0, 5), std::string("\0\0\0\1\x65", 5));
}

TEST_F(EncodeLoop, Interlacing) {
  // "It" in a YUV4MPEG2 header marks interlaced video with the top field first.
  write_file(y4m, y4m_clip(16, 16, 2, "F25:1 It C420jpeg"));
  run_result r = run({"-o", out, y4m});
  EXPECT_TRUE(has(r.err,
                  "lorv [warning]: input appears to be interlaced, enabling tff interlaced mode.\n"
                  "                If you want otherwise, use --no-interlaced or --bff\n"))
      << r.err;
  EXPECT_EQ(opened("interlaced"), "1");
  EXPECT_EQ(opened("tff"), "1");
  r = run({"--no-interlaced", "-o", out, y4m});
  EXPECT_FALSE(has(r.err, "interlaced mode"));
  EXPECT_EQ(opened("interlaced"), "0");
  r = run({"--bff", "-o", out, y4m});
  EXPECT_EQ(opened("interlaced"), "1");
  // --bff changes only the field order; the input is still coded as interlaced.
  EXPECT_EQ(opened("tff"), "0");
}

TEST_F(EncodeLoop, ReferencesFitTheLevel) {
  write_file(y4m, y4m_clip(176, 144, 1));  // 99 macroblocks: level 1 holds 4 frames
  // A reference count that comes from a preset is lowered to what the level holds, here from 16 to
  // 4. One given with --ref is kept even above that limit, and the default of 3 already fits.
  struct Case {
    strings args;
    std::string ref;
  } cases[] = {
      {{"--preset", "veryslow", "--level", "1"}, "4"},
      {{"--preset", "veryslow", "--level", "1", "--ref", "16"}, "16"},
      {{"--preset", "veryslow"}, "16"},
      {{"--level", "1"}, "3"},
  };
  for (const Case &c : cases) {
    strings args = c.args;
    args.insert(args.end(), {"-o", out, y4m});
    run(args);
    EXPECT_EQ(opened("ref"), c.ref) << open_line();
  }
}

TEST_F(EncodeLoop, SettingsActInTheirOrder) {
  struct Case {
    strings a, b;  // two command lines that must open identical encoders
  } same[] = {
      {{"--tune", "film", "--preset", "fast"}, {"--preset", "fast", "--tune", "film"}},
      {{"--bframes", "5", "--preset", "ultrafast"}, {"--preset", "ultrafast", "--bframes", "5"}},
      {{"--log-level", "3"}, {"--log-level", "debug"}},
      {{"-q", "0"}, {"--qp", "0"}},
  };
  for (const Case &c : same) {
    strings a = c.a, b = c.b;
    a.insert(a.end(), {"--frames", "1", "-o", out, y4m});
    b.insert(b.end(), {"--frames", "1", "-o", out, y4m});
    run(a);
    std::string first = open_line();
    run(b);
    // Comparing whole open lines covers every setting the scripted encoder logs, not just the ones
    // named in the case.
    EXPECT_EQ(first, open_line()) << c.a[0] << " " << c.a[1];
    // Without this, two runs that both failed to open an encoder would count as equal.
    EXPECT_NE(first, "");
  }

  // Each row checks one setting after all layers have acted: the preset first, then the tune, then
  // single options, and the profile last. So --bframes 5 beats ultrafast's 0, yet baseline forces
  // 0 over --bframes 3. A tune works on the preset's values: animation turns the default 3
  // references into 6 but leaves ultrafast's 1, and raises ultrafast's B-frames from 0 to 2.
  struct Value {
    strings args;
    std::string key, value;
  } values[] = {
      {{"--bframes", "5", "--preset", "ultrafast"}, "bframes", "5"},
      {{"--preset", "ultrafast"}, "bframes", "0"},
      {{"--crf", "20", "--profile", "baseline"}, "bframes", "0"},
      {{"--crf", "20", "--profile", "baseline"}, "cabac", "0"},
      {{"--profile", "baseline", "--bframes", "3"}, "bframes", "0"},
      {{"-q", "0"}, "rc", "0"},
      {{"--quiet"}, "log_level", "-1"},
      {{"-v"}, "log_level", "3"},
      {{"--tune", "animation"}, "ref", "6"},
      {{"--tune", "animation", "--preset", "ultrafast"}, "ref", "1"},
      {{"--tune", "animation", "--preset", "ultrafast"}, "bframes", "2"},
      // The first pass is made cheaper unless the preset is placebo or
      // --slow-firstpass is given.
      {{"--preset", "slow", "--pass", "1"}, "ref", "1"},
      {{"--preset", "slow", "--pass", "1", "--slow-firstpass"}, "ref", "5"},
      {{"--preset", "placebo", "--pass", "1"}, "ref", "16"},
      {{"--preset", "slow", "--pass", "3"}, "ref", "5"},
      {{"--sar", "16:15"}, "sar", "16:15"},
  };
  for (const Value &v : values) {
    strings args = v.args;
    args.insert(args.end(), {"--frames", "1", "-o", out, y4m});
    run_result r = run(args);
    EXPECT_EQ(opened(v.key), v.value) << v.args[0] << " " << v.args.size() << ": " << open_line() << r.err;
  }
}

TEST_F(EncodeLoop, Visualize) {
  run_result r = run({"--visualize", "--frames", "1", "-o", out, y4m});
  // Asking for visualization only warns; the encode still runs and succeeds.
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.err, "lorv [warning]: not compiled with visualization support\n"));
}

TEST_F(EncodeLoop, QuietPrintsNothingButTheSummary) {
  run_result r = run({"--quiet", "--frames", "2", "-o", out, y4m});
  EXPECT_EQ(r.status, 0);
  // The input description that InputDescriptionAndSummary expects is an [info] line, so it has to
  // disappear here.
  EXPECT_FALSE(has(r.err, "[info]")) << r.err;
}

}  // namespace
