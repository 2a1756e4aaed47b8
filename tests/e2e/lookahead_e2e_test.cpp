// End-to-end checks of the lookahead through the lorv program: adaptive B-frames, scene cuts and flashes, keyframe limits, weighted prediction on fades and brightness ramps; every stream decodes to exactly the encoder's reconstruction.
#include <gtest/gtest.h>

#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "tests/e2e/clips.h"
#include "tests/e2e/decode_batch.h"
#include "tests/e2e/subprocess.h"

namespace {

const char *kSwan = "tests/data/analyse/blackswan_112x80.y4m";
const char *kWalk = "tests/data/lookahead/walk_112x80.y4m";

// The frames of a 4:2:0 YUV4MPEG2 file without their FRAME lines, and its header line.
std::vector<std::string> y4m_frames(const std::string &path, std::string *header) {
  const std::string data = read_file(path);
  std::vector<std::string> frames;
  size_t at = data.find('\n');
  *header = data.substr(0, at + 1);
  const int w = atoi(data.c_str() + data.find(" W") + 2), h = atoi(data.c_str() + data.find(" H") + 2);
  const size_t size = (size_t)w * h * 3 / 2;
  for (at = at + 1; at + 6 + size <= data.size(); at += 6 + size) frames.push_back(data.substr(at + 6, size));
  return frames;
}

std::string y4m(const std::string &header, const std::vector<std::string> &frames) {
  std::string s = header;
  for (const auto &f : frames) s += "FRAME\n" + f;
  return s;
}

// Luma of every frame mapped by f(frame index, sample).
std::vector<std::string> map_luma(std::vector<std::string> frames, int luma_size, int (*f)(int, int)) {
  for (size_t i = 0; i < frames.size(); i++)
    for (int k = 0; k < luma_size; k++) {
      int v = f((int)i, (uint8_t)frames[i][k]);
      frames[i][k] = (char)(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  return frames;
}

// The bands of the shared moving clip, darker, with the chroma centred on
// grey and faded with the luma.
std::string moving_raw(int w, int h, int frames, int step, double (*gain)(int), int (*lift)(int), int sub_x = 2,
                       int sub_y = 2) {
  moving_clip_t m;
  m.width = w;
  m.height = h;
  m.frames = frames;
  m.step = step;
  m.gain = gain;
  m.lift = lift;
  m.sub_x = sub_x;
  m.sub_y = sub_y;
  m.base = 80;
  m.chroma_about_grey = true;
  return ::moving_raw(m);
}

struct encode_t {
  std::string label, base, err;
};

class LookaheadStreams : public ::testing::Test {
 protected:
  temp_dir dir;
  std::deque<encode_t> encodes;  // references stay valid as encodes are added

  // Encodes `clip` with the arguments; the reconstruction goes beside the stream.
  const encode_t &encode(const std::string &name, const std::string &clip, const std::string &args) {
    const std::string base = dir.file(name + "_" + std::to_string(encodes.size()));
    // The lookahead decides what these tests look at; a quick macroblock
    // analysis (subme 2 keeps the lookahead's own search as it is by
    // default) keeps them cheap. Settings of the case come after it.
    std::vector<std::string> argv = {bin_path("lorv"), "--no-progress", "--verbose", "--subme", "2", "--trellis",
                                     "0", "-o", base + ".264", "--dump-yuv", base + ".rec"};
    for (const auto &a : split_args(args)) argv.push_back(a);
    argv.push_back(clip);
    run_result r = run_program(argv);
    EXPECT_EQ(0, r.status) << name << ": " << args << "\n" << r.err;
    encodes.push_back({name + ": " + args, base, r.err});
    return encodes.back();
  }

  // One decoder run for every stream; each must equal its reconstruction.
  void decode_all() { decode_batch(dir, encodes); }
};

// Slice types in coding order with their POCs ("I0 P8 B4 ..."), from the
// per-frame lines of --verbose.
std::string coded_types(const std::string &log) {
  std::string out;
  for (size_t at = log.find("Slice:"); at != std::string::npos; at = log.find("Slice:", at + 1)) {
    int poc = atoi(log.c_str() + log.find("Poc:", at) + 4);
    out += log[at + 6] + std::to_string(poc) + " ";
  }
  return out;
}

int count_of(const std::string &types, char t) {
  int n = 0;
  for (size_t i = 0; i < types.size(); i++) n += types[i] == t && (i == 0 || types[i - 1] == ' ');
  return n;
}

// Adaptive B-frames in every mode with every B-frame count and pyramid.
TEST_F(LookaheadStreams, BAdaptMatrix) {
  const std::string pan = dir.file("pan.yuv");
  write_file(pan, moving_raw(64, 48, 40, 2, nullptr, nullptr));
  int n = 0;
  for (int adapt : {0, 1, 2})
    for (int bframes : {1, 3, 8, 16})
      for (const char *pyramid : {"none", "strict", "normal"}) {
        const std::string args = "--input-res 64x48 --qp 28 --b-adapt " + std::to_string(adapt) + " --bframes " +
                                 std::to_string(bframes) + " --b-pyramid " + pyramid;
        const encode_t &e = encode("m" + std::to_string(n++), pan, args);
        // The slow pan keeps B-frames in every mode.
        EXPECT_GT(count_of(coded_types(e.err), 'B'), 0) << args << "\n" << coded_types(e.err);
      }
  decode_all();
}

// A cut between two real scenes becomes an I frame at its own frame; a
// one-frame flash does not; with --open-gop the cut is a recovery point.
// The second scene lasts longer than the widest flash window (the walk
// clip forwards and back), and the minimum keyframe interval is 10: on
// pictures this small a cut predicts a few percent better than intra, which
// the default threshold eight frames after a keyframe does not allow.
TEST_F(LookaheadStreams, ScenecutsAndFlashes) {
  std::string header;
  std::vector<std::string> swan = y4m_frames(kSwan, &header), walk = y4m_frames(kWalk, &header);
  ASSERT_EQ(swan.size(), 8u);
  ASSERT_EQ(walk.size(), 8u);
  std::vector<std::string> cut = swan;
  cut.insert(cut.end(), walk.begin(), walk.end());
  cut.insert(cut.end(), walk.rbegin(), walk.rend());
  write_file(dir.file("cut.y4m"), y4m(header, cut));
  std::vector<std::string> flash = swan;
  flash.insert(flash.end(), swan.rbegin(), swan.rend());  // and back again: no cut
  flash = map_luma(flash, 112 * 80, [](int i, int v) { return i == 5 ? v / 4 + 200 : v; });
  write_file(dir.file("flash.y4m"), y4m(header, flash));

  for (const char *b : {"--bframes 3 --b-adapt 1", "--bframes 3 --b-adapt 2", "--bframes 8 --b-adapt 2", "--bframes 0"}) {
    const std::string args = std::string("--qp 26 --min-keyint 10 ") + b;
    const std::string t = coded_types(encode("cut", dir.file("cut.y4m"), args).err);
    EXPECT_EQ(count_of(t, 'I'), 2) << b << ": " << t;
    EXPECT_NE(t.find("I16 "), std::string::npos) << b << ": " << t;  // frame 8, POC 16
    const std::string o = coded_types(encode("cut_open", dir.file("cut.y4m"), args + " --open-gop").err);
    EXPECT_NE(o.find("I16 "), std::string::npos) << b << ": " << o;
  }
  const std::string f = coded_types(encode("flash", dir.file("flash.y4m"), "--qp 26 --bframes 3 --b-adapt 1").err);
  EXPECT_EQ(count_of(f, 'I'), 1) << f;
  // Keyframe intervals: every frame, every fifth, and none but the first
  // (while the cut still gets its I frame).
  EXPECT_EQ(count_of(coded_types(encode("k1", dir.file("cut.y4m"), "--qp 30 --keyint 1").err), 'I'), 24);
  const std::string k5 = coded_types(encode("k5", dir.file("cut.y4m"), "--qp 30 --keyint 5 --min-keyint 1").err);
  EXPECT_GE(count_of(k5, 'I'), 5) << k5;
  const std::string ki =
      coded_types(encode("kinf", dir.file("cut.y4m"), "--qp 30 --keyint infinite --min-keyint 4").err);
  EXPECT_EQ(count_of(ki, 'I'), 2) << ki;
  encode("kinf_open", dir.file("cut.y4m"), "--qp 30 --keyint infinite --min-keyint 4 --open-gop --bframes 3");
  decode_all();
}

// Weighted prediction on fades and a brightness ramp: weights are found
// (the summary says so), written, and decode exactly.
TEST_F(LookaheadStreams, WeightedPrediction) {
  write_file(dir.file("to_black.yuv"),
             moving_raw(64, 48, 12, 1, [](int n) { return 1.0 - n / 12.0; }, nullptr));
  write_file(dir.file("from_white.yuv"),
             moving_raw(64, 48, 12, 1, [](int n) { return n / 11.0; }, [](int n) { return (int)(235 * (1 - n / 11.0)); }));
  std::string header;
  std::vector<std::string> swan = y4m_frames(kSwan, &header);
  write_file(dir.file("ramp.y4m"),
             y4m(header, map_luma(swan, 112 * 80, [](int i, int v) { return (int)(v * (1.0 - 0.06 * i) + 0.5); })));
  for (const char *w : {"--weightp 1", "--weightp 2 --ref 3"}) {
    for (const char *clip : {"to_black.yuv", "from_white.yuv"}) {
      const encode_t &e = encode("wp", dir.file(clip), std::string("--input-res 64x48 --qp 26 --bframes 2 ") + w);
      EXPECT_NE(e.err.find("Weighted P-Frames: Y:"), std::string::npos) << clip << " " << w;
      EXPECT_EQ(e.err.find("Weighted P-Frames: Y:0.0%"), std::string::npos) << clip << " " << w << "\n" << e.err;
    }
    const encode_t &e = encode("wp_ramp", dir.file("ramp.y4m"), std::string("--qp 26 --bframes 2 ") + w);
    EXPECT_EQ(e.err.find("Weighted P-Frames: Y:0.0%"), std::string::npos) << w << "\n" << e.err;
  }
  decode_all();
}

// Other chroma formats and sizes that are not whole macroblocks, and the
// lookahead on its own thread: the same stream as without it.
TEST_F(LookaheadStreams, FormatsSizesAndThreadedLookahead) {
  write_file(dir.file("odd.yuv"), moving_raw(34, 18, 10, 3, nullptr, nullptr));
  encode("odd", dir.file("odd.yuv"), "--input-res 34x18 --qp 26 --b-adapt 2 --bframes 3 --weightp 2");
  auto fade = [](int n) { return 1.0 - n / 16.0; };
  write_file(dir.file("c422.yuv"), moving_raw(64, 48, 12, 2, fade, nullptr, 2, 1));
  write_file(dir.file("c444.yuv"), moving_raw(64, 48, 12, 2, fade, nullptr, 1, 1));
  for (const char *c : {"422", "444"})
    encode(std::string("c") + c, dir.file(std::string("c") + c + ".yuv"),
           std::string("--input-res 64x48 --qp 26 --b-adapt 2 --bframes 3 --weightp 2 --input-csp i") + c +
               " --output-csp i" + c);
  std::string header;
  std::vector<std::string> swan = y4m_frames(kSwan, &header), walk = y4m_frames(kWalk, &header);
  swan.insert(swan.end(), walk.begin(), walk.end());
  write_file(dir.file("cut.y4m"), y4m(header, swan));
  const std::string args = "--qp 26 --b-adapt 2 --bframes 3 --threads 2 --lookahead-threads 1 --sync-lookahead ";
  const encode_t &inline_la = encode("sync0", dir.file("cut.y4m"), args + "0");
  const encode_t &thread_la = encode("sync4", dir.file("cut.y4m"), args + "4");
  EXPECT_TRUE(read_file(inline_la.base + ".264") == read_file(thread_la.base + ".264"));
  decode_all();
}

}  // namespace
