// End-to-end checks of the P analysis through the lorv program: repeatable streams with several references,
// motion found on a fast pan, and every search method's stream decoding to the encoder's reconstruction.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/subprocess.h"

namespace {

const char *kClip = "tests/data/analyse/blackswan_112x80.y4m";

// A 64x48 texture moving left by 7 samples a frame, so that most of every
// P frame is found 7 samples to the right in the previous one and the right
// edge reaches beyond the picture.
std::string pan_clip(int frames, bool chroma444 = false) {
  const int w = 64, h = 48, step = 7;
  auto sample = [](int x, int y) {
    unsigned v = (unsigned)(x * 73856093u) ^ (unsigned)(y * 19349663u);
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    v ^= v >> 15;
    // Smooth bands with noise on top: something a search can lock on to.
    return (int)(96 + ((x * 5 + y * 3) % 64) + (v & 31));
  };
  const int sub = chroma444 ? 1 : 2;
  std::string s = chroma444 ? "YUV4MPEG2 W64 H48 F25:1 Ip A1:1 C444\n" : "YUV4MPEG2 W64 H48 F25:1 Ip A1:1 C420jpeg\n";
  for (int n = 0; n < frames; n++) {
    s += "FRAME\n";
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) s += (char)sample(x + step * n, y);
    for (int p = 0; p < 2; p++)
      for (int y = 0; y < h / sub; y++)
        for (int x = 0; x < w / sub; x++) {
          const int v = sample(sub * x + step * n, sub * y) / 2;
          s += (char)(p ? 255 - v : v + 40);
        }
  }
  return s;
}

run_result encode(const std::string &input, const std::string &output, const std::string &args,
                  const std::string &dump = "") {
  std::vector<std::string> argv = {bin_path("lorv"), "--no-progress", "--threads", "1", "-o", output};
  for (const auto &a : split_args(args)) argv.push_back(a);
  if (!dump.empty()) {
    argv.push_back("--dump-yuv");
    argv.push_back(dump);
  }
  argv.push_back(input);
  return run_program(argv);
}

// Share of intra macroblocks in P frames from the summary line
// "mb P  I16..4: a% b% c% ...".
double p_intra_share(const std::string &log) {
  const size_t at = log.find("mb P  I16..4:");
  if (at == std::string::npos) return -1;
  double a = 0, b = 0, c = 0;
  if (sscanf(log.c_str() + at, "mb P  I16..4: %lf%% %lf%% %lf%%", &a, &b, &c) != 3) return -1;
  return a + b + c;
}

TEST(AnalyseStreams, SeveralReferencesGiveTheSameStreamEveryRun) {
  // Each run starts from a fresh process, so stale stack or heap contents
  // read by the analysis differ between them (address randomisation).
  const char *cases[] = {"--ref 3", "--ref 3 --no-mixed-refs", "--ref 2 --partitions all --bframes 0",
                         "--ref 3 --me esa --subme 1"};
  temp_dir dir;
  for (const char *args : cases) {
    const std::string full = std::string("--qp 27 ") + args;
    std::string first;
    for (int run = 0; run < 5; run++) {
      const std::string out = dir.file("run" + std::to_string(run) + ".264");
      run_result r = encode(kClip, out, full);
      ASSERT_EQ(0, r.status) << full << "\n" << r.err;
      const std::string stream = read_file(out);
      ASSERT_FALSE(stream.empty()) << full;
      if (run == 0)
        first = stream;
      else
        EXPECT_TRUE(stream == first) << full << ": run " << run << " differs from run 0";
    }
  }
}

TEST(AnalyseStreams, FastPanIsCodedInter) {
  temp_dir dir;
  write_file(dir.file("pan.y4m"), pan_clip(10));
  const char *methods[] = {"umh", "esa", "tesa"};
  for (const char *me : methods) {
    const std::string args = std::string("--qp 27 --bframes 0 --ref 1 --merange 16 --me ") + me;
    run_result r = encode(dir.file("pan.y4m"), dir.file("pan.264"), args);
    ASSERT_EQ(0, r.status) << args << "\n" << r.err;
    const double intra = p_intra_share(r.err);
    ASSERT_GE(intra, 0) << r.err;
    EXPECT_LT(intra, 20.0) << args << ": the search missed the 7-sample pan";
  }
}

// Decoder check: the stream decodes to exactly what the encoder
// reconstructed, for every search method, sub-sample level, reference
// count and partition set, on real content and on the pan.
TEST(AnalyseStreams, StreamsDecodeToTheReconstruction) {
  const char *node = LORV_NODE_PATH;
  struct {
    const char *clip;  // "pan", "pan444" or a file
    const char *args;
  } cases[] = {
      {kClip, "--me dia --subme 0 --ref 1 --partitions none"},
      {kClip, "--me hex --subme 1 --ref 3 --partitions all"},
      {kClip, "--me umh --subme 5 --ref 3 --partitions all"},
      {kClip, "--me esa --subme 7 --ref 3 --no-mixed-refs"},
      {kClip, "--me tesa --subme 9 --ref 2 --partitions all --no-chroma-me"},
      {"pan", "--me hex --subme 5 --ref 3 --partitions all --merange 24"},
      {"pan", "--me umh --subme 9 --ref 3 --partitions all"},
      {"pan", "--me esa --subme 3 --ref 1 --partitions all"},
      {"pan444", "--me hex --subme 5 --ref 2 --partitions all --output-csp i444"},
  };
  temp_dir dir;
  write_file(dir.file("pan.y4m"), pan_clip(8));
  write_file(dir.file("pan444.y4m"), pan_clip(8, true));
  for (const auto &c : cases) {
    const std::string args = std::string("--qp 24 --bframes 0 ") + c.args;
    const std::string name = c.clip;
    const std::string clip = name.rfind("pan", 0) == 0 ? dir.file(name + ".y4m") : name;
    run_result r = encode(clip, dir.file("s.264"), args, dir.file("rec.yuv"));
    ASSERT_EQ(0, r.status) << args << "\n" << r.err;
    run_result d = run_program({node, "tests/decoder/decode.mjs", dir.file("s.264"), dir.file("dec.yuv")},
                               run_options{{}, {}, "", "", SIGINT, 120});
    ASSERT_EQ(0, d.status) << args << "\n" << d.err;
    const std::string rec = read_file(dir.file("rec.yuv")), dec = read_file(dir.file("dec.yuv"));
    EXPECT_FALSE(rec.empty()) << args;
    EXPECT_TRUE(rec == dec) << args << ": decoded " << dec.size() << " bytes differ from the " << rec.size()
                            << " reconstructed";
  }
}

}  // namespace
