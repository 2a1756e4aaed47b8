// MP4 files played by Chromium in a <video> element: every frame presented at its time, the duration
// right, with and without B-frames, variable rate from --tcfile-in, Main and High, fast start and pipes.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include "tests/e2e/io_support.h"
#include "tests/tools/mp4_reader.h"

namespace {

// What the playback check reported for one file.
struct played_t {
  std::string line, error;
  int frames = -1, decoded = -1;
  double duration = -1;
  std::vector<double> times, stepped;
};

// The number after "key": in a JSON line, or -1.
double json_number(const std::string &line, const std::string &key) {
  size_t at = line.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : atof(line.c_str() + at + key.size() + 3);
}

// The numbers of the list after "key": (null counts as -1).
std::vector<double> json_list(const std::string &line, const std::string &key) {
  std::vector<double> out;
  size_t at = line.find("\"" + key + "\":[");
  if (at == std::string::npos) return out;
  for (const char *s = line.c_str() + at + key.size() + 4; *s && *s != ']';) {
    char *end;
    double v = strtod(s, &end);
    if (end == s) {
      if (strncmp(s, "null", 4)) break;
      v = -1;
      end = (char *)s + 4;
    }
    out.push_back(v);
    s = *end == ',' ? end + 1 : end;
  }
  return out;
}

played_t parse_played(const std::string &line) {
  played_t p;
  p.line = line;
  p.frames = (int)json_number(line, "frames");
  p.duration = json_number(line, "duration");
  size_t at = line.find("\"error\":\"");
  if (at != std::string::npos) p.error = line.substr(at + 9, line.find('"', at + 9) - at - 9);
  p.decoded = (int)json_number(line, "decoded");
  p.times = json_list(line, "times");
  p.stepped = json_list(line, "stepped");
  return p;
}

// Plays every file in one browser; one report per file, in order.
std::vector<played_t> play(const std::vector<std::string> &files, std::string *log) {
  const char *node = getenv("LORV_NODE");
  const char *src = getenv("LORV_SOURCE_DIR");
  std::vector<std::string> argv = {node ? node : "/usr/bin/node",
                                   std::string(src ? src : ".") + "/tests/decoder/play.mjs"};
  argv.insert(argv.end(), files.begin(), files.end());
  run_options opt;
  opt.timeout_seconds = 240;
  run_result r = run_program(argv, opt);
  *log = r.err;
  std::vector<played_t> out;
  for (size_t at = 0; at < r.out.size();) {
    size_t nl = r.out.find('\n', at);
    if (nl == std::string::npos) nl = r.out.size();
    if (nl > at) out.push_back(parse_played(r.out.substr(at, nl - at)));
    at = nl + 1;
  }
  return out;
}

struct play_case_t {
  const char *name;
  std::vector<std::string> args;
  bool pipe;            // written to standard output, so fragmented
  int profile_idc;      // of the stream, as avcC gives it
  const char *tcfile;   // --tcfile-in, or null for 25 fps
};

const int kFrames = 12;

const play_case_t kCases[] = {
    {"high_no_b", {"--bframes", "0"}, false, 100, nullptr},
    {"high_b_pyramid", {"--bframes", "3"}, false, 100, nullptr},
    {"main_b", {"--profile", "main", "--bframes", "2", "--b-pyramid", "none"}, false, 77, nullptr},
    {"high_fast_start", {"--bframes", "2", "--fast-start"}, false, 100, nullptr},
    {"high_pipe_fragmented", {"--bframes", "2", "--keyint", "5"}, true, 100, nullptr},
    // Intervals of 40, 80 and 20 ms: a timebase of 1/50 s.
    {"vfr_tcfile_b", {"--bframes", "2"}, false, 100, "# timecode format v2\n0\n40\n120\n140\n220\n260\n280\n320\n400\n420\n460\n540\n"},
    {"vfr_tcfile_pipe", {"--bframes", "0"}, true, 100, "# timecode format v2\n0\n40\n120\n140\n220\n260\n280\n320\n400\n420\n460\n540\n"},
};

// Presentation times of the frames in seconds, and the end of the last one.
std::vector<double> expected_times(const play_case_t &c, double *end) {
  std::vector<double> t;
  if (!c.tcfile) {
    for (int i = 0; i < kFrames; i++) t.push_back(i / 25.0);
    *end = kFrames / 25.0;
    return t;
  }
  const char *s = strchr(c.tcfile, '\n') + 1;
  while (*s) {
    t.push_back(atof(s) / 1000);
    s = strchr(s, '\n') + 1;
  }
  *end = t.back() + (t.back() - t[t.size() - 2]);  // the last interval again
  return t;
}

}  // namespace

TEST(IoMp4Playback, ChromiumShowsEveryFrameAtItsTimeAndTheDuration) {
  temp_dir work;
  const io_clip_t clip = io_moving_texture(64, 48, kFrames);
  const std::string input = work.file("clip.yuv");
  write_file(input, clip.data);

  std::vector<std::string> files;
  for (const play_case_t &c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string out = work.file(std::string(c.name) + ".mp4");
    std::vector<std::string> args = {"--qp", "26", "--input-res", "64x48", "--fps", "25"};
    if (c.tcfile) {
      args = {"--qp", "26", "--input-res", "64x48", "--tcfile-in", work.file(std::string(c.name) + ".tc")};
      write_file(args.back(), c.tcfile);
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.pipe) {
      args.insert(args.end(), {"--muxer", "mp4", "-o", "-", input});
      run_result r = io_lorv(args);
      ASSERT_EQ(r.status, 0) << r.err;
      write_file(out, r.out);
    } else {
      args.insert(args.end(), {"-o", out, input});
      run_result r = io_lorv(args);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(io_check_mp4(out), "");
    const std::string bytes = read_file(out);
    mp4_file m;
    std::string error;
    ASSERT_TRUE(mp4_read(std::vector<uint8_t>(bytes.begin(), bytes.end()), &m, &error)) << error;
    EXPECT_EQ(m.fragmented, c.pipe);
    EXPECT_EQ(mp4_layout(m).substr(0, 9), strstr(c.name, "fast_start") || c.pipe ? "ftyp moov" : "ftyp mdat");
    ASSERT_GE(m.avcc.size(), 4u);
    EXPECT_EQ(m.avcc[1], c.profile_idc);
    // The High profiles' record carries chroma format and bit depths (ISO/IEC 14496-15 5.3.3.1.2).
    const size_t sets = (size_t)(m.avcc[6] << 8 | m.avcc[7]) + (size_t)(m.avcc[9 + (m.avcc[6] << 8 | m.avcc[7])] << 8 |
                                                                         m.avcc[10 + (m.avcc[6] << 8 | m.avcc[7])]);
    EXPECT_EQ(m.avcc.size(), 11 + sets + (c.profile_idc == 100 ? 4 : 0));
    if (c.profile_idc == 100) {
      EXPECT_EQ(m.avcc[11 + sets], 0xfd) << "chroma_format_idc 1";
    }
    double end;
    std::string steps;
    for (double t : expected_times(c, &end)) steps += (steps.empty() ? "=" : ",") + std::to_string(t);
    files.push_back(out + steps);
  }

  std::string log;
  const std::vector<played_t> played = play(files, &log);
  ASSERT_EQ(played.size(), files.size()) << log;
  for (size_t i = 0; i < files.size(); i++) {
    const play_case_t &c = kCases[i];
    const played_t &p = played[i];
    SCOPED_TRACE(std::string(c.name) + ": " + p.line);
    EXPECT_EQ(p.error, "");
    double end;
    const std::vector<double> want = expected_times(c, &end);
    EXPECT_EQ(p.decoded, kFrames) << "frames decoded";
    EXPECT_NEAR(p.duration, end, 0.0015);
    // Played through, each frame is presented once, in order, at its own time. Chromium's renderer
    // may pass over a frame of a variable-rate clip that is much shorter than its neighbours (without
    // counting it as dropped), so there every frame is also shown by moving to its time.
    if (!c.tcfile) {
      EXPECT_EQ(p.frames, kFrames) << "frames presented";
    }
    size_t k = 0;
    for (double t : p.times) {
      while (k < want.size() && fabs(want[k] - t) > 0.0015) k++;
      EXPECT_LT(k, want.size()) << "a frame presented at " << t << " out of order or at no frame's time";
    }
    ASSERT_EQ(p.stepped.size(), want.size());
    for (size_t j = 0; j < want.size(); j++) EXPECT_NEAR(p.stepped[j], want[j], 0.0015) << "frame " << j;
  }
}
