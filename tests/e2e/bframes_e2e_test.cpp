// End-to-end checks of B frames through the lorv program: a matrix of B-frame, search and format settings whose
// streams must all decode to exactly the encoder's reconstruction.
#include <stdio.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/clips.h"
#include "tests/e2e/subprocess.h"

namespace {

const char *kClip = "tests/data/analyse/blackswan_112x80.y4m";

// The moving bands of the clips below.
moving_clip_t pan_of(int w, int h, int sub_x, int sub_y, int frames, int step) {
  moving_clip_t m;
  m.width = w;
  m.height = h;
  m.sub_x = sub_x;
  m.sub_y = sub_y;
  m.frames = frames;
  m.step = step;
  return m;
}

// Shares of B macroblocks from the summary line "mb B  I16..4: ...
// B16..8: a% b% c%  direct: d%  skip: e%": [0] 16x16, [1] 16x8/8x16, [2]
// 8x8, [3] direct, [4] skip. False when the line is missing.
bool b_shares(const std::string &log, double share[5]) {
  const size_t at = log.find("mb B ");
  if (at == std::string::npos) return false;
  const size_t p = log.find("B16..8:", at);
  if (p == std::string::npos) return false;
  return sscanf(log.c_str() + p, "B16..8: %lf%% %lf%% %lf%% direct: %lf%% skip: %lf%%", &share[0], &share[1],
                &share[2], &share[3], &share[4]) == 5;
}

// Every stream of the matrix decodes to the reconstruction the encoder
// dumped; one decoder run for all of them.
TEST(BframesStreams, MatrixDecodesToTheReconstruction) {
  temp_dir dir;
  // Clips: the real one, a fast pan of 64x48, sizes that are not whole
  // macroblocks, and 4:2:2 / 4:4:4 raw input.
  struct clip_t {
    const char *name;
    int w, h, sub_x, sub_y, frames, step;
    const char *input;  // input options of the raw file
  } clips[] = {
      {"pan", 64, 48, 2, 2, 20, 9, "--input-res 64x48"},
      {"odd", 34, 18, 2, 2, 8, 3, "--input-res 34x18"},
      {"wide", 200, 120, 2, 2, 6, 5, "--input-res 200x120"},
      {"c422", 64, 48, 2, 1, 8, 3, "--input-res 64x48 --input-csp i422 --output-csp i422"},
      {"c444", 64, 48, 1, 1, 8, 3, "--input-res 64x48 --input-csp i444 --output-csp i444"},
  };
  for (const auto &c : clips)
    write_file(dir.file(std::string(c.name) + ".yuv"), moving_raw(pan_of(c.w, c.h, c.sub_x, c.sub_y, c.frames, c.step)));
  auto clip_of = [&](const std::string &name, std::string *input) {
    for (const auto &c : clips)
      if (name == c.name) {
        *input = c.input;
        return dir.file(name + ".yuv");
      }
    *input = "";
    return name;
  };

  // What the B macroblocks of a case must show: any mode, direct or skip
  // macroblocks, none of them, or B partitions.
  enum { ANY, DIRECT, NO_DIRECT, PARTS };
  struct {
    const char *clip;  // a name of `clips` or a file
    const char *args;
    int modes = ANY;
  } cases[] = {
      {kClip, "--bframes 1"},
      {kClip, "--bframes 1 --b-pyramid none"},
      {kClip, "--bframes 3"},
      {kClip, "--bframes 3 --b-pyramid none"},
      {"pan", "--bframes 16"},
      {"pan", "--bframes 16 --b-pyramid none"},
      {kClip, "--bframes 3 --direct none", NO_DIRECT},
      {kClip, "--bframes 3 --direct spatial", DIRECT},
      {kClip, "--bframes 3 --direct temporal", DIRECT},
      {kClip, "--bframes 3 --direct auto", DIRECT},
      {kClip, "--bframes 3 --weightb"},
      {kClip, "--bframes 3 --no-weightb"},
      {kClip, "--bframes 3 --ref 1"},
      {kClip, "--bframes 3 --ref 3"},
      {"pan", "--bframes 2 --ref 16"},
      {kClip, "--bframes 3 --partitions all", PARTS},
      {kClip, "--bframes 3 --partitions none"},
      {kClip, "--bframes 3 --subme 0"},
      {kClip, "--bframes 3 --subme 5"},
      {kClip, "--bframes 3 --subme 9"},
      {"pan", "--bframes 3 --subme 9 --ref 3"},
      {kClip, "--bframes 3 --me dia"},
      {kClip, "--bframes 3 --me hex"},
      {kClip, "--bframes 3 --me umh"},
      {kClip, "--bframes 3 --me esa"},
      {kClip, "--bframes 3 --me tesa"},
      {"pan", "--bframes 3 --merange 4"},
      {"pan", "--bframes 3 --merange 64 --me esa"},
      {kClip, "--bframes 3 --no-chroma-me --subme 9"},
      {"odd", "--bframes 3 --subme 9"},
      {"wide", "--bframes 2 --ref 2"},
      {"c422", "--bframes 3 --subme 9"},
      {"c444", "--bframes 3 --subme 9"},
      // B frames above QP 51 run in the emergency noise-reduction range;
      // the P frame after them must not inherit it.
      {kClip, "--bframes 3 --b-adapt 0 --qp 51"},
      {kClip, "--bframes 2 --b-adapt 0 --qp 45 --nr 300"},
  };
  std::string list;
  std::vector<std::string> labels;
  int n = 0;
  for (const auto &c : cases) {
    std::string input;
    const std::string clip = clip_of(c.clip, &input);
    const std::string args = std::string("--qp 26 ") + c.args;
    const std::string base = dir.file("s" + std::to_string(n++));
    std::vector<std::string> argv = {bin_path("lorv"), "--no-progress", "--threads", "1", "-o", base + ".264",
                                     "--dump-yuv", base + ".rec"};
    for (const auto &a : split_args(input + " " + args)) argv.push_back(a);
    argv.push_back(clip);
    run_result r = run_program(argv);
    ASSERT_EQ(0, r.status) << c.clip << " " << args << "\n" << r.err;
    // B frames were coded (every case but the pyramid-free runs of short
    // clips keeps B frames in its pattern).
    EXPECT_NE(std::string::npos, r.err.find("frame B:")) << c.clip << " " << args << "\n" << r.err;
    double share[5];
    ASSERT_TRUE(b_shares(r.err, share)) << c.clip << " " << args << "\n" << r.err;
    if (c.modes == DIRECT) {
      EXPECT_GT(share[3] + share[4], 0) << args << ": no direct or skip macroblock";
    }
    if (c.modes == NO_DIRECT) {
      EXPECT_EQ(share[3] + share[4], 0) << args << ": direct or skip without direct";
    }
    if (c.modes == PARTS) {
      EXPECT_GT(share[1], 0) << args << ": no 16x8 or 8x16";
      EXPECT_GT(share[2], 0) << args << ": no 8x8";
    }
    list += base + ".264 " + base + ".dec\n";
    labels.push_back(base + " " + c.clip + " " + args);
  }
  write_file(dir.file("list.txt"), list);
  run_result d = run_program({LORV_NODE_PATH, "tests/decoder/decode.mjs", "--batch", dir.file("list.txt")},
                             run_options{{}, {}, "", "", SIGINT, 240});
  ASSERT_EQ(0, d.status) << d.err;
  for (const auto &label : labels) {
    const std::string base = label.substr(0, label.find(' '));
    const std::string rec = read_file(base + ".rec"), dec = read_file(base + ".dec");
    EXPECT_FALSE(rec.empty()) << label;
    EXPECT_TRUE(rec == dec) << label << ": decoded " << dec.size() << " bytes differ from the " << rec.size()
                            << " reconstructed";
  }
}

}  // namespace
