// Forced frame types through the lorv program: random qpfiles (every type letter, optional QPs, gaps, the
// first and last frames) over small clips and the GOP settings they interact with; every encode must end
// cleanly and its stream decode to exactly the encoder's reconstruction.
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/subprocess.h"

namespace {

// A small fixed generator, so that the cases are the same on every
// platform (the standard distributions are not).
struct rng_t {
  uint64_t s;
  explicit rng_t(uint64_t seed) : s(seed * 0x9e3779b97f4a7c15ull + 1) {}
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return (uint32_t)(s >> 16);
  }
  int below(int n) { return (int)(next() % (uint32_t)n); }
  bool chance(int percent) { return below(100) < percent; }
};

// Raw 4:2:0 video of w x h: textured bands moving by a few samples a frame,
// with a scene change halfway, so that every frame type has something to
// predict and something to code.
std::string moving_raw(int w, int h, int frames) {
  auto sample = [](int x, int y, int scene) {
    unsigned v = (unsigned)(x * 73856093u) ^ (unsigned)(y * 19349663u) ^ (unsigned)(scene * 83492791u);
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    v ^= v >> 15;
    return (int)(64 + ((x * (3 + scene) + y * 5) % 96) + (v & 15));
  };
  std::string s;
  for (int n = 0; n < frames; n++) {
    const int scene = n >= frames / 2 + 3, dx = 3 * n, dy = n / 2;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) s += (char)sample(x + dx, y + dy, scene);
    for (int p = 0; p < 2; p++)
      for (int y = 0; y < h / 2; y++)
        for (int x = 0; x < w / 2; x++) {
          const int v = sample(2 * x + dx, 2 * y + dy, scene) / 2;
          s += (char)(p ? 220 - v : v + 30);
        }
  }
  return s;
}

struct forced_case_t {
  std::string args;    // settings, qpfile aside
  std::string qpfile;  // its text
  int frames;
};

// One random case: GOP settings and a qpfile over the clip's first
// `frames` frames.
forced_case_t random_case(rng_t &r) {
  forced_case_t c;
  static const int frame_counts[] = {1, 2, 4, 7, 12, 20};
  c.frames = frame_counts[r.below(6)];
  static const int bframes[] = {0, 3, 16};
  static const char *const pyramids[] = {"none", "strict", "normal"};
  // Frame types and reference lists are the point, not the macroblock
  // analysis: a quick one (the lookahead's search is the same) keeps the
  // three hundred encodes cheap.
  c.args = "--subme 2 --trellis 0 --qp " + std::to_string(20 + r.below(20)) + " --bframes " + std::to_string(bframes[r.below(3)]) +
           " --b-pyramid " + pyramids[r.below(3)];
  static const int refs[] = {1, 2, 4, 16};
  c.args += " --ref " + std::to_string(refs[r.below(4)]);
  if (r.chance(30)) c.args += " --open-gop";
  if (r.chance(25)) c.args += " --intra-refresh";
  const int keyint = r.chance(40) ? -1 : 1 + r.below(8);
  c.args += keyint < 0 ? " --keyint infinite" : " --keyint " + std::to_string(keyint);
  if (r.chance(40)) c.args += " --min-keyint " + std::to_string(1 + r.below(4));

  // Entries in increasing frame order, some frames left out; the first and
  // the last frame often carry one. Now and then an entry the parser
  // refuses (which ends qpfile use for the rest of the run).
  static const char letters[] = "IiKPBb";
  const int density = 20 + r.below(70);
  for (int f = 0; f < c.frames; f++) {
    const bool edge = f == 0 || f == c.frames - 1;
    if (!r.chance(edge ? 60 : density)) continue;
    char letter = letters[r.below(6)];
    std::string qp;
    if (r.chance(30)) qp = " " + std::to_string(r.chance(10) ? -1 : 10 + r.below(42));
    if (r.chance(2)) letter = 'X';
    if (r.chance(1)) qp = " 70";
    c.qpfile += std::to_string(f) + " " + letter + qp + "\n";
  }
  return c;
}

// Where two planar 4:2:0 files of w x h first differ.
std::string first_difference(const std::string &a, const std::string &b, int w, int h) {
  if (a.size() != b.size())
    return "sizes differ: " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + " bytes";
  const size_t frame = (size_t)w * h * 3 / 2;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i] != b[i])
      return "frame " + std::to_string(i / frame) + " byte " + std::to_string(i % frame) + ": decoded " +
             std::to_string((uint8_t)a[i]) + ", reconstruction " + std::to_string((uint8_t)b[i]);
  return "";
}

// The cases of the issue reports, then random ones from fixed seeds; all
// streams go through one decoder run.
TEST(ForcedTypes, RandomQpfilesDecodeToTheReconstruction) {
  temp_dir dir;
  const int w = 48, h = 32, clip_frames = 20;
  const std::string clip = dir.file("clip.yuv");
  write_file(clip, moving_raw(w, h, clip_frames));

  std::vector<forced_case_t> cases = {
      {"--qp 23 --intra-refresh", "0 b\n1 b\n2 B 33\n3 K\n4 K\n5 K\n", 6},
      {"--qp 23", "0 b\n1 b\n2 B 33\n3 K\n4 K\n5 K\n", 6},
      {"--qp 23", "2 B\n3 I\n", 6},
      {"--qp 23", "0 P\n1 b\n2 B\n3 I\n4 P\n5 I\n", 6},
      {"--qp 23", "0 b\n1 b\n2 b\n", 12},
      {"--qp 23 --b-pyramid strict", "1 B\n2 B\n3 i\n5 b\n6 K\n", 12},
      {"--qp 23 --open-gop --keyint 4", "2 b\n3 b\n4 b\n5 I\n8 i\n", 12},
  };
  // Each type letter at the first and at the last frame, with intra
  // refresh, with and without B-frames.
  for (const char *letter : {"I", "i", "K", "P", "B", "b"})
    for (int at : {0, 5})
      for (const char *b : {"0", "3"})
        cases.push_back({std::string("--qp 26 --intra-refresh --bframes ") + b,
                         std::to_string(at) + " " + letter + (at ? " 30" : "") + "\n", 6});
  rng_t r(20260);
  for (int i = 0; i < 300; i++) cases.push_back(random_case(r));

  std::string list;
  std::vector<std::string> bases, labels;
  int failures = 0;
  for (size_t n = 0; n < cases.size(); n++) {
    const forced_case_t &c = cases[n];
    const std::string base = dir.file("s" + std::to_string(n));
    write_file(base + ".qp", c.qpfile);
    std::vector<std::string> argv = {bin_path("lorv"), "--no-progress", "--input-res", std::to_string(w) + "x" +
                                     std::to_string(h), "--frames", std::to_string(c.frames), "--qpfile",
                                     base + ".qp", "-o", base + ".264", "--dump-yuv", base + ".rec"};
    for (const auto &a : split_args(c.args)) argv.push_back(a);
    argv.push_back(clip);
    std::string qp_line = c.qpfile;
    for (char &ch : qp_line)
      if (ch == '\n') ch = ',';
    const std::string label = "case " + std::to_string(n) + ": " + c.args + " --frames " +
                              std::to_string(c.frames) + " qpfile {" + qp_line + "}";
    run_result e = run_program(argv);
    // The only error a case may log is the refused qpfile entry; the encode
    // then goes on without the qpfile, but the run reports the error in its
    // exit status.
    bool other_error = false, refused = false;
    for (size_t at = e.err.find("[error]"); at != std::string::npos; at = e.err.find("[error]", at + 1)) {
      const bool qpfile_error = e.err.compare(at, 33, "[error]: can't parse qpfile for f") == 0;
      other_error |= !qpfile_error;
      refused |= qpfile_error;
    }
    if (e.signal || (e.status != 0) != refused || other_error) {
      ADD_FAILURE() << label << ": exit " << e.status << " signal " << e.signal << "\n" << e.err;
      if (++failures > 10) return;
      continue;
    }
    list += base + ".264 " + base + ".dec\n";
    bases.push_back(base);
    labels.push_back(label);
  }
  write_file(dir.file("list.txt"), list);
  run_result d = run_program({LORV_NODE_PATH, "tests/decoder/decode.mjs", "--batch", dir.file("list.txt")},
                             run_options{{}, {}, "", "", SIGINT, 240});
  EXPECT_EQ(0, d.status) << d.err;
  for (size_t k = 0; k < bases.size(); k++) {
    const std::string rec = read_file(bases[k] + ".rec"), dec = read_file(bases[k] + ".dec");
    EXPECT_FALSE(rec.empty()) << labels[k];
    EXPECT_TRUE(rec == dec) << labels[k] << ": " << first_difference(dec, rec, w, h);
  }
}

}  // namespace
