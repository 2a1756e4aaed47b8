// Multi-pass encoding, zones and quantisation matrices through the lorv program: the second pass lands on its bitrate, the statistics file is written atomically and every bad one is refused with its message, zone and matrix texts are checked, and every stream made with them decodes to exactly the encoder's reconstruction.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/cpb_check.h"
#include "tests/e2e/decode_batch.h"
#include "tests/e2e/subprocess.h"

namespace {

const char *kSwan = "tests/data/ratecontrol/blackswan_128x96.y4m";  // 32 real frames at 24 fps
const double kSwanSeconds = 32 / 24.0;

struct encode_t {
  std::string label, base, err;
};

std::string replace_first(std::string s, const std::string &from, const std::string &to) {
  const size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// A matrix list in the reference-software layout: `count` values from `first`
// on, `step` apart.
std::string cqm_list(const char *name, int count, int first, int step) {
  std::string s = std::string(name) + " =\n";
  for (int i = 0; i < count; i++) s += std::to_string(first + step * (i % 8)) + (i % 8 == 7 ? "\n" : ",");
  return s + "\n";
}

// The first `frames` frames of the 128x96 4:2:0 clip as 4:4:4 (each chroma
// sample repeated over its 2x2 block).
std::string swan_444(int frames) {
  const std::string in = read_file(kSwan);
  const int w = 128, h = 96, luma = w * h, chroma = luma / 4;
  size_t at = in.find('\n') + 1;
  std::string out = "YUV4MPEG2 W128 H96 F24:1 Ip A1:1 C444\n";
  for (int f = 0; f < frames; f++) {
    at += 6;  // "FRAME\n"
    out += "FRAME\n" + in.substr(at, luma);
    for (int c = 0; c < 2; c++)
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) out += in[at + luma + c * chroma + (y / 2) * (w / 2) + x / 2];
    at += luma + 2 * chroma;
  }
  return out;
}

// The 128x96 clip fading to dark: P frames get luma (and some chroma) weights.
std::string swan_fade() {
  std::string s = read_file(kSwan);
  const int luma = 128 * 96, frame = luma * 3 / 2;
  size_t at = s.find('\n') + 1;
  for (int f = 0; f < 32; f++, at += 6 + frame)
    for (int i = 0; i < luma; i++) s[at + 6 + i] = (char)(int)((unsigned char)s[at + 6 + i] * (1 - f / 40.0));
  return s;
}

// The clip woven into 16 interlaced frames: the top field of frame k from
// frame 2k, the bottom field from 2k + 1 (field macroblocks pay off).
std::string swan_woven() {
  const std::string in = read_file(kSwan);
  const int w = 128, h = 96, frame = w * h * 3 / 2;
  const size_t start = in.find('\n') + 1;
  std::string out = "YUV4MPEG2 W128 H96 F12:1 It A1:1 C420jpeg\n";
  for (int k = 0; k < 16; k++) {
    const size_t a = start + (size_t)(2 * k) * (6 + frame) + 6, b = a + 6 + frame;
    out += "FRAME\n";
    size_t off = 0;
    for (int p = 0; p < 3; p++) {
      const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
      for (int y = 0; y < ph; y++) out += in.substr((y & 1 ? b : a) + off + (size_t)y * pw, pw);
      off += (size_t)pw * ph;
    }
  }
  return out;
}

class MultiPass : public ::testing::Test {
 protected:
  temp_dir dir;
  std::deque<encode_t> encodes;

  run_result lorv(const std::string &args, const std::string &clip = kSwan, const run_options &opt = {}) {
    std::vector<std::string> argv = {bin_path("lorv")};
    for (const auto &a : split_args(args)) argv.push_back(a);
    argv.push_back(clip);
    return run_program(argv, opt);
  }

  // An encode whose stream joins the decoder check.
  const encode_t &encode(const std::string &args, const std::string &clip = kSwan) {
    const std::string base = dir.file("e" + std::to_string(encodes.size()));
    run_result r = lorv("--no-progress -o " + base + ".264 --dump-yuv " + base + ".rec " + args, clip);
    EXPECT_EQ(0, r.status) << args << "\n" << r.err;
    encodes.push_back({args, base, r.err});
    return encodes.back();
  }

  std::string first_pass(const std::string &name, const std::string &args) {
    const std::string stats = dir.file(name);
    run_result r = lorv("--no-progress --pass 1 --stats " + stats + " -o " + dir.file(name + ".264") + " " + args);
    EXPECT_EQ(0, r.status) << args << "\n" << r.err;
    return stats;
  }

  // One decoder run for every stream; each must equal its reconstruction.
  void decode_all() { decode_batch(dir, encodes); }

  // The frame QPs of a --verbose encode, in coded order.
  static std::vector<int> frame_qps(const std::string &err) {
    std::vector<int> qps;
    for (size_t at = err.find("QP="); at != std::string::npos; at = err.find("QP=", at + 1))
      qps.push_back((int)(atof(err.c_str() + at + 3) + 0.5));
    return qps;
  }
};

// The second pass of 32 real frames lands within 2% of three bitrates (a
// fast first pass, as a user runs it); the first pass leaves its file under
// the final name only; the streams of both passes decode.
TEST_F(MultiPass, SecondPassLandsOnTheBitrateAndDecodes) {
  for (int kbps : {100, 250, 500}) {
    const std::string stats = dir.file("rate" + std::to_string(kbps) + ".log");
    const encode_t &one = encode("--pass 1 --preset fast --bitrate " + std::to_string(kbps) + " --stats " + stats);
    EXPECT_TRUE(file_exists(stats)) << one.err;
    EXPECT_FALSE(file_exists(stats + ".temp"));
    // The tree's offsets beside it: one record (type byte and 8x6 values)
    // per reference frame.
    EXPECT_FALSE(file_exists(stats + ".mbtree.temp"));
    const std::string text = read_file(stats);
    size_t refs = 0;
    for (size_t at = text.find(" type:"); at != std::string::npos; at = text.find(" type:", at + 1))
      refs += text[at + 6] != 'b';
    EXPECT_EQ(refs * (1 + 2 * 8 * 6), read_file(stats + ".mbtree").size());
    const encode_t &two = encode("--pass 2 --preset fast --bitrate " + std::to_string(kbps) + " --stats " + stats);
    const double got = read_file(two.base + ".264").size() * 8 / kSwanSeconds / 1000;
    EXPECT_NEAR(kbps, got, kbps * 0.02) << two.err;
  }
  // Frame threads: the first pass writes its lines in coding order with
  // the frames and types of a single-thread first pass, and the second
  // pass, counting the frames in flight, still lands within 2%.
  {
    const std::string stats = dir.file("threads.log");
    encode("--threads 4 --pass 1 --preset fast --bitrate 250 --stats " + stats);
    const encode_t &two = encode("--threads 4 --pass 2 --preset fast --bitrate 250 --stats " + stats);
    const double got = read_file(two.base + ".264").size() * 8 / kSwanSeconds / 1000;
    EXPECT_NEAR(250, got, 250 * 0.02) << two.err;
    const auto frames_of = [](const std::string &text) {
      std::vector<std::string> lines;
      for (size_t at = text.find("\nin:"); at != std::string::npos; at = text.find("\nin:", at + 1))
        lines.push_back(text.substr(at + 1, text.find(" dur:", at) - at - 1));
      return lines;
    };
    const std::vector<std::string> threaded = frames_of(read_file(stats));
    EXPECT_EQ(32u, threaded.size());
    EXPECT_EQ(frames_of(read_file(dir.file("rate250.log"))), threaded);
    for (size_t i = 0; i < threaded.size(); i++)
      EXPECT_NE(std::string::npos, threaded[i].find(" out:" + std::to_string(i) + " ")) << threaded[i];
  }
  // The weights of the first pass code the second pass's P frames.
  const std::string fade = dir.file("fade.y4m"), fade_stats = dir.file("fade.log");
  write_file(fade, swan_fade());
  encode("--frames 16 --pass 1 --preset fast --weightp 2 --bitrate 200 --stats " + fade_stats, fade);
  EXPECT_NE(std::string::npos, read_file(fade_stats).find(" w:"));
  const encode_t &weighted =
      encode("--frames 16 --pass 2 --preset fast --weightp 2 --bitrate 200 --stats " + fade_stats, fade);
  EXPECT_EQ(std::string::npos, weighted.err.find("Weighted P-Frames: Y:0.0%")) << weighted.err;
  // A full first pass with three references: the second orders its lists
  // by the first pass's use of them.
  const std::string refs = dir.file("refs.log");
  encode("--frames 12 --preset fast --pass 1 --slow-firstpass --ref 3 --weightp 1 --bitrate 200 --stats " + refs);
  encode("--frames 12 --preset fast --pass 2 --ref 3 --weightp 1 --bitrate 200 --stats " + refs);
  // A second pass inside a buffer: the plan keeps the buffer and the
  // stream's CPB schedule holds.
  for (const char *hrd : {"--vbv-maxrate 200 --vbv-bufsize 100 --nal-hrd cbr"}) {
    const std::string vbv = dir.file("vbv.log"), args = std::string(" --frames 16 --bitrate 200 ") + hrd;
    encode("--pass 1 --preset fast --stats " + vbv + args);
    const encode_t &e = encode("--pass 2 --preset fast --stats " + vbv + args);
    const cpb_report r = cpb_check(read_file(e.base + ".264"));
    EXPECT_TRUE(r.ok) << hrd << ": " << r.error;
    EXPECT_EQ(std::string::npos, e.err.find("underflow")) << hrd << "\n" << e.err;
  }
  // A third pass reads and rewrites the same statistics; it reads the
  // tree's file and leaves it as it was.
  const std::string stats = dir.file("rate250.log");
  const std::string tree = read_file(stats + ".mbtree");
  encode("--pass 3 --preset fast --bitrate 250 --stats " + stats);
  EXPECT_FALSE(file_exists(stats + ".temp"));
  EXPECT_EQ(0, read_file(stats).find("#options: 128x96 "));
  EXPECT_EQ(tree, read_file(stats + ".mbtree"));
  // Fixed B-frames with a pyramid: each reference B-frame's record comes
  // after its anchor's in the file but is read first.
  const std::string pyramid = dir.file("pyramid.log");
  encode("--pass 1 --preset fast --b-adapt 0 --bframes 3 --bitrate 250 --stats " + pyramid);
  EXPECT_NE(std::string::npos, read_file(pyramid).find(" type:B "));
  const encode_t &two = encode("--pass 2 --preset fast --b-adapt 0 --bframes 3 --bitrate 250 --stats " + pyramid);
  EXPECT_NEAR(250, read_file(two.base + ".264").size() * 8 / kSwanSeconds / 1000, 250 * 0.02) << two.err;
  decode_all();
}

// Field macroblock pairs with three references: the statistics count each
// reference frame's use, both of its fields together (every list-0 8x8
// block of a P frame's inter macroblocks once), and the second pass that
// orders its lists by them decodes.
TEST_F(MultiPass, FieldReferenceUseCountsPerFrame) {
  const std::string stats = dir.file("field.log"), clip = dir.file("woven.y4m");
  write_file(clip, swan_woven());
  const encode_t &one =
      encode("--frames 12 --preset fast --interlaced --ref 3 --pass 1 --slow-firstpass --bitrate 300 --stats " + stats,
             clip);
  const size_t field = one.err.find("field mbs:");
  ASSERT_NE(std::string::npos, field) << one.err;
  EXPECT_GT(atof(one.err.c_str() + one.err.find(" inter:", field) + 7), 50) << one.err;
  const std::string text = read_file(stats);
  int p_lines = 0;
  for (size_t at = text.find(" type:P "); at != std::string::npos; at = text.find(" type:P ", at + 1)) {
    const size_t end = text.find(';', at);
    const std::string line = text.substr(at, end - at);
    const int pmb = atoi(line.c_str() + line.find(" pmb:") + 5);
    int sum = 0;
    for (const char *c = line.c_str() + line.find("ref:") + 4; *c && *c != 'w'; c += strcspn(c, " ") + 1) sum += atoi(c);
    EXPECT_EQ(4 * pmb, sum) << line;
    p_lines++;
  }
  EXPECT_GT(p_lines, 2) << text;
  encode("--frames 12 --preset fast --interlaced --ref 3 --pass 2 --bitrate 300 --stats " + stats, clip);
  decode_all();
}

// More frames than the first pass (the total unknown: the clip comes on a
// pipe): the messages, then constant QP with at most one B-frame between
// references and neither the tree's file nor adaptive B-frames; it decodes.
TEST_F(MultiPass, PastTheFirstPassAtConstantQp) {
  const std::string stats = first_pass("short.log", "--frames 12 --preset fast --bitrate 250");
  const std::string base = dir.file("beyond");
  run_options opt;
  opt.stdin_data = read_file(kSwan);
  run_result r = lorv("--no-progress --verbose --pass 2 --preset fast --bitrate 250 --stats " + stats +
                          " --demuxer y4m --dump-yuv " + base + ".rec -o " + base + ".264",
                      "-", opt);
  EXPECT_EQ(0, r.status) << r.err;
  for (const char *m : {"2nd pass has more frames than 1st pass (12)", "continuing anyway, at constant QP=",
                        "disabling adaptive B-frames"})
    EXPECT_NE(std::string::npos, r.err.find(m)) << m << "\n" << r.err;
  // Coded order after the switch: no two B slices in a row.
  // Coded order of the frames past the first pass's (display number, POC / 2,
  // from 12 on): no two B-frames in a row, and some B-frames.
  size_t b_run = 0, longest = 0;
  for (size_t at = r.err.find("Slice:"); at != std::string::npos; at = r.err.find("Slice:", at + 1)) {
    if (atoi(r.err.c_str() + r.err.find("Poc:", at) + 4) / 2 < 12) continue;
    b_run = r.err[at + 6] == 'B' ? b_run + 1 : 0;
    longest = b_run > longest ? b_run : longest;
  }
  EXPECT_EQ(1u, longest) << r.err;
  encodes.push_back({"past the first pass", base, r.err});
  decode_all();
}

// A first pass that fails or is interrupted never leaves a statistics file
// or a tree file under the final name: what was there stays, the temporary
// names keep the partial files.
TEST_F(MultiPass, UnfinishedFirstPassKeepsTheTemporaryName) {
  const std::string stats = dir.file("s.log");
  write_file(stats, "old");
  write_file(stats + ".mbtree", "old tree");
  run_result r = lorv("--no-progress --pass 1 --bitrate 200 --stats " + stats + " --dump-yuv /dev/full -o " +
                      dir.file("a.264"));
  EXPECT_NE(0, r.status);
  EXPECT_EQ("old", read_file(stats)) << r.err;
  EXPECT_EQ("old tree", read_file(stats + ".mbtree")) << r.err;

  run_options opt;
  opt.signal_when_err_has = " frames, ";
  r = lorv("--preset veryslow --pass 1 --bitrate 200 --stats " + stats + " -o " + dir.file("b.264"), kSwan, opt);
  if (r.err.find("encoded 32 frames") == std::string::npos) {
    EXPECT_EQ("old", read_file(stats)) << r.err;
    EXPECT_EQ("old tree", read_file(stats + ".mbtree")) << r.err;
  }
}

// Every damaged or mismatching statistics file is refused at open with its
// message, never a crash (the sanitizer build runs these too).
TEST_F(MultiPass, BadStatisticsAreRefused) {
  const std::string good_name = first_pass("base.log", "--bitrate 200 --preset fast");
  const std::string good = read_file(good_name), tree = read_file(good_name + ".mbtree");
  const std::string infinite = first_pass("inf.log", "--bitrate 200 --preset fast --keyint infinite");
  ASSERT_NE(std::string::npos, good.find("timebase=1/24"));
  std::string first_line = good.substr(0, good.find('\n') + 1);
  // The tree's records: the second one's type byte.
  std::string retyped = tree;
  retyped[1 + 2 * 8 * 6] = 2;
  struct {
    const char *label;
    std::function<std::string()> text;  // the file's text; empty: no file written (the name is the args')
    std::string args, message;
  } cases[] = {
      {"missing", nullptr, "--stats " + dir.file("none.log"), "ratecontrol_init: can't open stats file"},
      {"not a statistics file", [] { return std::string("hello\n"); }, "", "options list in stats file not valid"},
      {"resolution", [&] { return replace_first(good, "128x96", "ax96"); }, "",
       "resolution specified in stats file not valid"},
      {"timebase", [&] { return replace_first(good, "timebase=1/24", "timebase=1/25"); }, "",
       "timebase mismatch with 1st pass (1/24 vs 1/25)"},
      {"garbled timebase", [&] { return replace_first(good, "timebase=1/24", "timebase=x"); }, "",
       "timebase specified in stats file not valid"},
      {"bframes", [&] { return good; }, "--bframes 1", "different bframes setting than first pass (1 vs 3)"},
      {"weightp", [&] { return good; }, "--weightp 0", "different weightp setting than first pass (0 vs 1)"},
      {"interlaced", [&] { return replace_first(good, "interlaced=0", "interlaced=tff"); }, "",
       "different interlaced setting than first pass (0 vs tff)"},
      {"keyint", [&] { return read_file(infinite); }, "--keyint 250",
       "different keyint setting than first pass (250 vs infinite)"},
      {"b_adapt", [&] { return replace_first(good, "b_adapt=1", "b_adapt=7"); }, "",
       "b_adapt method specified in stats file not valid"},
      {"header only", [&] { return first_line; }, "", "empty stats file"},
      {"truncated", [&] { return good.substr(0, good.size() / 2); }, "", "2nd pass has more frames than 1st pass ("},
      {"frame type", [&] { return replace_first(good, "type:P", "type:X"); }, "", "statistics are damaged at line 1"},
      {"QP out of range", [&] { return replace_first(good, " q:", " q:1e9 x:"); }, "",
       "statistics are damaged at line 0"},
      {"negative bits", [&] { return replace_first(good, "tex:", "tex:-"); }, "", "statistics are damaged at line 0"},
      {"too many macroblocks", [&] { return replace_first(good, "imb:48", "imb:4800000"); }, "",
       "statistics are damaged at line 0"},
      {"no ref field", [&] { return replace_first(good, "ref:", "rf:"); }, "", "statistics are damaged at line 0"},
      {"frame number", [&] { return replace_first(good, "in:0 ", "in:999 "); }, "",
       "bad frame number (999) at stats line 0"},
      {"rate factor", [&] { return good; }, "--crf 20", "constant rate-factor is incompatible with 2pass."},
      {"bitrate below the headers", [&] { return good; }, "--bitrate 1",
       "requested bitrate is too low. estimated minimum is"},
      {"tree at another resolution", [&] { return replace_first(good, "128x96", "64x48"); }, "",
       "MB-tree doesn't support different resolution than 1st pass (128x96 vs 64x48)"},
      {"first pass without the tree", [&] { return replace_first(good, " mbtree=1", " mbtree=0"); }, "",
       "different mbtree setting than first pass (1 vs 0)"},
  };
  // The statistics are good, the tree's file is not ("-": none).
  const struct {
    const char *label;
    std::string bytes, message;
  } tree_cases[] = {
      {"no tree file", "-", "ratecontrol_init: can't open mbtree stats file"},
      {"tree file cut short", tree.substr(0, tree.size() - 10), "Incomplete MB-tree stats file."},
      {"empty tree file", "", "Incomplete MB-tree stats file."},
      {"tree record of another frame type", retyped, "MB-tree frametype 2 doesn't match actual frametype 0."},
  };
  const auto refused = [&](const char *label, const std::string *text, const std::string &tree_bytes,
                           const std::string &args, const std::string &message) {
    const std::string stats = dir.file("bad.log");
    unlink(stats.c_str());
    unlink((stats + ".mbtree").c_str());
    if (text) write_file(stats, *text);
    if (tree_bytes != "-") write_file(stats + ".mbtree", tree_bytes);
    run_result r = lorv("--no-progress --pass 2 --bitrate 200 --preset fast --stats " + stats + " -o " +
                        dir.file("bad.264") + " " + args);
    EXPECT_EQ(255, r.status) << label << "\n" << r.err;
    EXPECT_NE(std::string::npos, r.err.find(message)) << label << "\n" << r.err;
  };
  for (const auto &c : cases) {
    const std::string text = c.text ? c.text() : "";
    refused(c.label, c.text ? &text : nullptr, tree, c.args, c.message);
  }
  for (const auto &t : tree_cases) refused(t.label, &good, t.bytes, "", t.message);
  // Fewer frames than the first pass: a warning, and the encode goes on.
  write_file(dir.file("fewer.log"), good);
  write_file(dir.file("fewer.log.mbtree"), tree);
  run_result r = lorv("--no-progress --pass 2 --bitrate 200 --preset fast --frames 20 --stats " +
                      dir.file("fewer.log") + " -o " + dir.file("fewer.264"));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("2nd pass has fewer frames than 1st pass (20 vs 32)")) << r.err;
}

// Zone texts: the ranges and settings that are refused, and which zone a
// frame gets (the later of two overlapping zones wins; a factor moves the
// QP by 6 log2 of it; settings of a zone apply inside it only).
TEST_F(MultiPass, ZonesAreParsedAndApplied) {
  struct {
    const char *zones, *message;
  } bad[] = {
      {"10,5,q=20", "invalid zone: start=10 end=5"},
      {"-1,5,q=20", "invalid zone: start=-1 end=5"},
      {"abc", "invalid zone: \"abc\""},
      {"0,5/x", "invalid zone: \"x\""},
      {"0,5,b=0", "invalid zone: bitrate_factor=0.000000"},
      {"0,5,q=20,nosuch=1", "invalid zone param: nosuch = 1"},
      {"0,5,q=20,subme=many", "invalid zone param: subme = many"},
  };
  for (const auto &c : bad) {
    run_result r = lorv("--no-progress --frames 2 --zones " + std::string(c.zones) + " -o " + dir.file("z.264"));
    EXPECT_EQ(255, r.status) << c.zones << "\n" << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.zones << "\n" << r.err;
    EXPECT_NE(std::string::npos, r.err.find("failed to parse zones")) << c.zones;
  }
  // Constant QP 30 without B-frames or an I/P ratio: the coded order is the
  // display order and every frame takes its zone's QP.
  const encode_t &e = encode("--frames 24 --preset fast --verbose --qp 30 --ipratio 1 --bframes 0 --zones "
                             "0,9,q=20/5,7,q=40/12,15,b=4/20,23,b=0.25,me=dia,subme=1/40,99,q=10");
  std::vector<int> want(24, 30);
  for (int i = 0; i <= 9; i++) want[i] = i >= 5 && i <= 7 ? 40 : 20;
  for (int i = 12; i <= 15; i++) want[i] = 18;
  for (int i = 20; i <= 23; i++) want[i] = 42;
  EXPECT_EQ(want, frame_qps(e.err)) << e.err;
  // Zones under every rate control, both entropy coders; they decode.
  encode("--frames 16 --preset fast --crf 23 --zones 0,7,b=2/8,15,q=35,subme=2,trellis=0");
  encode("--frames 16 --preset fast --bitrate 200 --no-cabac --zones 0,7,b=0.5/8,15,b=2,me=umh");
  const std::string stats = first_pass("zones.log", "--frames 16 --bitrate 200 --preset fast --zones 0,7,b=0.5");
  encode("--frames 16 --pass 2 --preset fast --bitrate 200 --stats " + stats + " --zones 0,7,b=0.5/8,15,q=22");
  decode_all();
}

// Matrix files: the lists that are refused with their messages; a list that
// starts with 0 takes the standard's default; a file without any list is flat.
TEST_F(MultiPass, MatrixFilesAreCheckedAndDecode) {
  struct {
    const char *label;
    std::string text, message;
  } bad[] = {
      {"too few", "INTRA4X4_LUMA = 1,2,3\n", "not enough coefficients in list 'INTRA4X4_LUMA'"},
      {"into the next list", "INTER4X4_LUMA = 1,2,3\nINTRA4X4_CHROMA = " + std::string(15 * 2, ' ') + "5\n",
       "not enough coefficients in list 'INTER4X4_LUMA'"},
      {"above 255", cqm_list("INTER4X4_CHROMA", 16, 250, 1), "bad coefficient in list 'INTER4X4_CHROMA'"},
      {"zero inside", replace_first(cqm_list("INTRA8X8_LUMA", 64, 16, 0), "16,16,16", "16,0,16"),
       "bad coefficient in list 'INTRA8X8_LUMA'"},
  };
  for (const auto &c : bad) {
    write_file(dir.file("bad.cfg"), c.text);
    run_result r = lorv("--no-progress --frames 2 --cqmfile " + dir.file("bad.cfg") + " -o " + dir.file("m.264"));
    EXPECT_EQ(255, r.status) << c.label << "\n" << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.label << "\n" << r.err;
  }
  run_result r = lorv("--no-progress --frames 2 --cqmfile " + dir.file("none.cfg") + " -o " + dir.file("m.264"));
  EXPECT_NE(std::string::npos, r.err.find("can't open file '" + dir.file("none.cfg") + "'")) << r.err;

  const std::string full = dir.file("full.cfg"), partial = dir.file("partial.cfg"), empty = dir.file("empty.cfg");
  write_file(full, "# every list\n" + cqm_list("INTRA4X4_LUMA", 16, 8, 3) + cqm_list("INTER4X4_LUMA", 16, 12, 2) +
                       cqm_list("INTRA4X4_CHROMAU", 16, 10, 4) + cqm_list("INTER4X4_CHROMAV", 16, 14, 1) +
                       cqm_list("INTRA8X8_LUMA", 64, 6, 3) + cqm_list("INTER8X8_LUMA", 64, 9, 2) +
                       cqm_list("INTRA8X8_CHROMA", 64, 20, 5) + cqm_list("INTER8X8_CHROMA", 64, 7, 6));
  write_file(partial, "INTRA4X4_LUMA = 0 # the default\n" + cqm_list("INTER8X8_LUMA", 64, 30, 1));
  write_file(empty, "# FOO_LIST = 1,2,3\nNOT_A_LIST 4,5\n");
  const std::string lists16 =
      "--cqm4iy 6,12,18,24,12,18,24,30,18,24,30,36,24,30,36,42 --cqm4pc 20,20,20,20,22,22,22,22,24,24,24,24,26,26,26,26";
  std::string list64;
  for (int i = 0; i < 64; i++) list64 += (i ? "," : "") + std::to_string(8 + i);
  const std::string base = "--preset fast --qp 26 --frames 5 ";
  const std::vector<std::string> cases = {"--cqm flat", "--cqm jvt", "--cqm jvt --no-cabac",
                                         "--cqmfile " + full, "--cqmfile " + full + " --no-cabac",
                                         "--cqmfile " + partial, "--cqmfile " + empty, lists16 + " --cqm8p " + list64,
                                         lists16 + " --cqm8 " + list64 + " --no-cabac --trellis 2",
                                         "--cqm jvt --output-csp i444", "--cqmfile " + full + " --output-csp i444",
                                         "--cqmfile " + full + " --output-csp i444 --no-cabac",
                                         "--cqm8i " + list64 + " --output-csp i444 --trellis 2",
                                         "--cqm jvt --bitrate 300"};
  const std::string clip444 = dir.file("swan444.y4m");
  write_file(clip444, swan_444(5));
  for (const std::string &args : cases) {
    const bool is444 = args.find("i444") != std::string::npos;
    encode(base + args, is444 ? clip444 : kSwan);
  }
  // --cqm4pc 20 is one value: too few for a list.
  r = lorv("--no-progress --frames 2 --cqm4pc 20 -o " + dir.file("m.264"));
  EXPECT_EQ(255, r.status) << r.err;
  decode_all();
}

}  // namespace
