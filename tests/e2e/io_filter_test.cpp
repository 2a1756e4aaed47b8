// Filters end to end: crop, select_every and the 16-bit-to-8-bit depth reduction, checked against encodes of
// the frames the filter should deliver.
#include <gtest/gtest.h>

#include "tests/e2e/io_support.h"

namespace {

// 16-bit samples reduced to 8 bits by error diffusion with the Sierra-2-4A weights, plane by plane,
// as the depth filter does (a 16-bit image of 8-bit values shifted left by 8 comes back unchanged).
std::string dither_to_8bit(const std::vector<uint16_t> &in, int width, int height, int frames) {
  std::string out;
  size_t pos = 0;
  for (int f = 0; f < frames; f++)
    for (int p = 0; p < 3; p++) {
      const int w = p ? width / 2 : width, h = p ? height / 2 : height;
      std::vector<int> e(w + 1, 0);
      for (int y = 0; y < h; y++) {
        int err = 0;
        for (int x = 0; x < w; x++) {
          err = 2 * err + e[x] + e[x + 1];
          int v = (4 * (int)in[pos++] + err + 512) >> 10;
          v = v < 0 ? 0 : v > 255 ? 255 : v;
          out += (char)v;
          e[x] = err = (int)in[pos - 1] - v * 256;
        }
      }
    }
  return out;
}

struct filter_case_t {
  const char *name;
  std::vector<std::string> args;  // of the filtered encode
  // The 8-bit frames the filter should hand to the encoder, and their size.
  io_clip_t expected;
  std::string input;  // file content of the filtered encode's input
};

TEST(IoFilters, FilteredEncodeEqualsTheEncodeOfTheFilteredFrames) {
  temp_dir work;
  const io_clip_t clip = io_moving_texture(64, 48, 12);

  // 10-bit samples with low bits, so that dithering matters; read, they are shifted left by 6.
  // 16-bit input of the 8-bit values shifted left by 8 must come back exactly.
  std::string wide, shifted;
  std::vector<uint16_t> full_scale;
  for (size_t i = 0; i < clip.data.size(); i++) {
    const uint8_t v8 = (uint8_t)clip.data[i];
    const uint16_t v10 = (uint16_t)(v8 << 2 | ((i * 7 + i / 64) & 3));
    wide += (char)(v10 & 0xff);
    wide += (char)(v10 >> 8);
    full_scale.push_back((uint16_t)(v10 << 6));
    shifted += (char)0;
    shifted += (char)v8;
  }
  io_clip_t dithered = clip;
  dithered.data = dither_to_8bit(full_scale, clip.width, clip.height, clip.frames);

  std::vector<filter_case_t> cases = {
      {"crop", {"--vf", "crop:16,8,0,8"}, io_crop(clip, 16, 8, 0, 8), clip.data},
      // Offsets out of order need the cache below select_every: frames 3, 0, 1, 7, 4, 5, 11, 8, 9.
      {"select_every", {"--vf", "select_every:4,3,0,1"}, io_pick(clip, {3, 0, 1, 7, 4, 5, 11, 8, 9}), clip.data},
      {"input_depth_10", {"--input-depth", "10"}, dithered, wide},
      {"input_depth_16_exact", {"--input-depth", "16"}, clip, shifted},
  };
  std::vector<std::pair<std::string, std::string>> jobs;
  for (const filter_case_t &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    write_file(work.file(name + ".in"), c.input);
    write_file(work.file(name + ".want.yuv"), c.expected.data);
    std::vector<std::string> args = {"--qp", "26", "--bframes", "0", "--input-res", "64x48"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--dump-yuv", work.file(name + ".rec"), "-o", work.file(name + ".264"),
                             work.file(name + ".in")});
    run_result r = io_lorv(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string size = std::to_string(c.expected.width) + "x" + std::to_string(c.expected.height);
    run_result direct = io_lorv({"--qp", "26", "--bframes", "0", "--input-res", size, "--dump-yuv",
                                 work.file(name + ".want.rec"), "-o", work.file(name + ".want.264"),
                                 work.file(name + ".want.yuv")});
    ASSERT_EQ(direct.status, 0) << direct.err;
    jobs.push_back({work.file(name + ".264"), work.file(name + ".dec")});
  }
  std::string log;
  ASSERT_TRUE(io_decode_batch(jobs, work.path, &log)) << log;
  for (const filter_case_t &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const std::string rec = read_file(work.file(name + ".rec"));
    const std::string dec = read_file(work.file(name + ".dec"));
    EXPECT_EQ(dec.size(), c.expected.data.size()) << "decoded size or frame count";
    EXPECT_NE(log.find(name + ".264: " + std::to_string(c.expected.frames) + " frames I420 " +
                       std::to_string(c.expected.width) + "x" + std::to_string(c.expected.height)),
              std::string::npos)
        << log;
    EXPECT_TRUE(dec == rec) << "decoded frames differ from the reconstruction";
    EXPECT_TRUE(rec == read_file(work.file(name + ".want.rec")))
        << "the filtered encode differs from the encode of the expected frames";
  }
}

}  // namespace
