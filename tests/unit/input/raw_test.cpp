// Raw planar reader: sizes from options and names, colour spaces, bit depths, frame counts, seeking on files and pipes.
#include <gtest/gtest.h>
#include <string.h>

#include "tests/unit/input/input_fixture.h"

namespace {

// Shares one reader handle, video info, options and picture among the helpers and tests. A test
// that opens several files must close each handle and null it itself, because TearDown closes just
// the one still set at the end.
class RawInput : public InputTest {
 protected:
  video_info_t info = {};
  cli_input_opt_t opt = default_opt();
  hnd_t handle = nullptr;
  cli_pic_t pic = {};

  int open(const std::string &name) { return raw_input.open_file((char *)name.c_str(), &handle, &info, &opt); }
  // Needs a successful open first, since the colour space and size come from the info that
  // open_file filled in.
  void alloc() { ASSERT_EQ(raw_input.picture_alloc(&pic, info.csp, info.width, info.height), 0); }
  // The picture is cleaned even when a test never allocated it, which works from the zeroed
  // initial value. The handle test is why tests null the handle after closing it: a stale one
  // would be closed twice.
  void TearDown() override {
    raw_input.picture_clean(&pic);
    if (handle) raw_input.close_file(handle);
    InputTest::TearDown();
  }
};

TEST_F(RawInput, SizeFromTheOptionOrTheFileName) {
  struct {
    const char *name;
    const char *resolution;
    int width, height;
  } cases[] = {
      {"foo_352x288.yuv", nullptr, 352, 288},
      {"clip_1920x1080_25fps.yuv", nullptr, 1920, 1080},
      {"720x576.yuv", nullptr, 720, 576},
      {"v2_take3_64x48.yuv", nullptr, 64, 48},  // digits without an x are passed over
      {"a_16x16_32x32.yuv", nullptr, 16, 16},   // the first pattern wins
      {"foo_352x288.yuv", "176x144", 176, 144}, // the option beats the name
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so that values left by the previous open cannot satisfy the checks.
    info = {};
    opt.resolution = (char *)c.resolution;
    // An empty file is enough, as the size is taken from the option or the name and not from the
    // data.
    ASSERT_EQ(open(write_file(c.name, {})), 0);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.csp, LORV_CSP_I420);
    EXPECT_EQ(info.thread_safe, 1);
    EXPECT_EQ(info.vfr, 0);
    raw_input.close_file(handle);
    handle = nullptr;
  }
}

// Only the file's own name counts: a directory such as "take_8x8" (or a
// temporary one with random letters and digits) must not size the picture.
TEST_F(RawInput, SizeIgnoresTheDirectories) {
  std::filesystem::create_directories(dir / "take_8x8");
  // The directory matches the size pattern too, so a search over the whole path would report 8x8
  // here. The second open has a size in the directory alone and must therefore fail.
  ASSERT_EQ(open(write_file("take_8x8/clip_64x48.yuv", {})), 0);
  EXPECT_EQ(info.width, 64);
  EXPECT_EQ(info.height, 48);
  raw_input.close_file(handle);
  handle = nullptr;
  info = {};
  EXPECT_EQ(open(write_file("take_8x8/clip.yuv", {})), -1);
}

TEST_F(RawInput, OpenErrors) {
  struct {
    const char *name;
    const char *resolution;
    const char *colorspace;
    int bit_depth;
    const char *message;
  } cases[] = {
      {"clip.yuv", nullptr, nullptr, 8, "raw [error]: raw input requires a resolution.\n"},
      {"clip_352.yuv", nullptr, nullptr, 8, "raw [error]: raw input requires a resolution.\n"},
      {"clip.yuv", "352", nullptr, 8, "raw [error]: raw input requires a resolution.\n"},
      {"clip.yuv", "0x288", nullptr, 8, "raw [error]: raw input requires a resolution.\n"},
      {"clip.yuv", "-352x288", nullptr, 8, "raw [error]: raw input requires a resolution.\n"},
      {"clip.yuv", "352x288", "foo", 8, "raw [error]: unsupported colorspace `foo'\n"},
      {"clip.yuv", "352x288", "i420p", 8, "raw [error]: unsupported colorspace `i420p'\n"},
      {"clip.yuv", "352x288", nullptr, 7, "raw [error]: unsupported bit depth `7'\n"},
      {"clip.yuv", "352x288", nullptr, 17, "raw [error]: unsupported bit depth `17'\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.message);
    info = {};
    opt.resolution = (char *)c.resolution;
    opt.colorspace = (char *)c.colorspace;
    opt.bit_depth = c.bit_depth;
    // The file is written before the capture starts, so the captured text holds the output of the
    // open and nothing else.
    std::string path = write_file(c.name, {});
    testing::internal::CaptureStderr();
    EXPECT_EQ(open(path), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(handle, nullptr);
  }
  // A file that does not open fails without a message of its own.
  opt = default_opt();
  // With a valid resolution set, the missing file is the one reason left for the open to fail.
  opt.resolution = (char *)"16x16";
  EXPECT_EQ(open((dir / "missing.yuv").string()), -1);
}

TEST_F(RawInput, ColourSpaceNamesAndFrameCounts) {
  // Every name of the table, in any case, with the frame size it implies:
  // three frames and a partial fourth, which is not counted.
  struct {
    const char *name;
    int csp;
    int depth;
  } cases[] = {
      {"i420", LORV_CSP_I420, 8}, {"YV12", LORV_CSP_YV12, 8}, {"nv12", LORV_CSP_NV12, 8},
      {"i422", LORV_CSP_I422, 8}, {"yv16", LORV_CSP_YV16, 8}, {"Nv16", LORV_CSP_NV16, 8},
      {"i444", LORV_CSP_I444, 8}, {"yv24", LORV_CSP_YV24, 8}, {"bgr", LORV_CSP_BGR, 8},
      {"BGRA", LORV_CSP_BGRA, 8}, {"RGB", LORV_CSP_RGB, 8},   {"i420", LORV_CSP_I420 | LORV_CSP_HIGH_DEPTH, 10},
      {"nv16", LORV_CSP_NV16 | LORV_CSP_HIGH_DEPTH, 16},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    info = {};
    opt.colorspace = (char *)c.name;
    opt.bit_depth = c.depth;
    // For 8-bit i420 at 8x4 this is 32 + 8 + 8 = 48 bytes, so the file below has 3 * 48 + 47 = 191
    // bytes and must count as 3 frames.
    uint64_t frame = cli_pic_size(c.csp, 8, 4);
    // With a frame size of 1 the partial fourth frame would be empty and the rounding would go
    // untested.
    ASSERT_GT(frame, 1u);
    ASSERT_EQ(open(write_file("clip_8x4.yuv", bytes_t(frame * 3 + frame - 1))), 0);
    EXPECT_EQ(info.csp, c.csp);
    EXPECT_EQ(info.num_frames, 3);
    raw_input.close_file(handle);
    handle = nullptr;
  }
}

TEST_F(RawInput, MegabyteAtCifHasSixFrames) {
  // One frame takes 352 * 288 * 3 / 2 = 152064 bytes. Six need 912384, and the 87616 bytes left
  // over are less than a seventh.
  ASSERT_EQ(open(write_file("clip_352x288.yuv", bytes_t(1000000))), 0);
  EXPECT_EQ(info.num_frames, 6);
}

TEST_F(RawInput, ReadsFramesInOrderAndSeeksForward) {
  const size_t frame = 24;  // 4x4 4:2:0
  bytes_t data;
  for (int n = 0; n < 5; n++) append(data, synthetic_frame(frame, n));
  ASSERT_EQ(open(write_file("clip_4x4.yuv", data)), 0);
  alloc();
  // Covers consecutive reads (0, 1), a jump ahead (1 to 3) and a step back (4 to 2). Each frame
  // has contents made from its number, so a wrong file position shows up as wrong bytes.
  for (int n : {0, 1, 3, 4, 2}) {
    SCOPED_TRACE(n);
    ASSERT_EQ(raw_input.read_frame(&pic, handle, n), 0);
    EXPECT_EQ(picture_bytes(pic), synthetic_frame(frame, n));
  }
  EXPECT_EQ(raw_input.read_frame(&pic, handle, 5), -1);  // past the end
}

TEST_F(RawInput, TruncatedLastFrameIsAnError) {
  bytes_t data = synthetic_frame(24, 0);
  // The second frame is one byte short: 23 of 24.
  append(data, bytes_t(23));
  ASSERT_EQ(open(write_file("clip_4x4.yuv", data)), 0);
  alloc();
  EXPECT_EQ(raw_input.read_frame(&pic, handle, 0), 0);
  EXPECT_EQ(raw_input.read_frame(&pic, handle, 1), -1);
}

TEST_F(RawInput, PipeSkipsByReadingAndDiscarding) {
  const size_t frame = 24;
  bytes_t data;
  for (int n = 0; n < 6; n++) append(data, synthetic_frame(frame, n));
  opt.resolution = (char *)"4x4";
  ASSERT_EQ(open(pipe_with(data)), 0);
  EXPECT_EQ(info.num_frames, 0);  // unknown on a stream
  alloc();
  // Requests on the pipe only go up, since bytes already consumed cannot be read again. Asking for
  // frame 2 first means dropping frames 0 and 1, or 48 bytes, and the later step from 3 to 5 drops
  // frame 4.
  ASSERT_EQ(raw_input.read_frame(&pic, handle, 2), 0);  // --seek 2
  EXPECT_EQ(picture_bytes(pic), synthetic_frame(frame, 2));
  ASSERT_EQ(raw_input.read_frame(&pic, handle, 3), 0);
  EXPECT_EQ(picture_bytes(pic), synthetic_frame(frame, 3));
  ASSERT_EQ(raw_input.read_frame(&pic, handle, 5), 0);
  EXPECT_EQ(picture_bytes(pic), synthetic_frame(frame, 5));
  EXPECT_EQ(raw_input.read_frame(&pic, handle, 6), -1);
}

TEST_F(RawInput, HighDepthSamplesBecomeFullScale) {
  // 2x2 4:4:4: 12 samples of 2 bytes, little-endian as stored.
  struct {
    int depth;
    uint16_t stored;
    uint16_t expected;
  } cases[] = {
      {9, 0x01ff, 0xff80}, {10, 0x03ff, 0xffc0}, {10, 0x0001, 0x0040}, {12, 0x0abc, 0xabc0},
      {15, 0x7fff, 0xfffe}, {16, 0xfedc, 0xfedc},
  };
  // Samples are shifted left by 16 minus the depth, so the top stored bit lands in bit 15: at
  // depth 10, 0x03ff << 6 gives 0xffc0. At depth 16 the shift is 0 and the value stays as it is.
  for (auto &c : cases) {
    SCOPED_TRACE(c.depth);
    info = {};
    opt.colorspace = (char *)"i444";
    opt.bit_depth = c.depth;
    bytes_t data;
    for (int i = 0; i < 12; i++) {
      // Even samples hold the stored value and odd ones that value minus 1. A plane has four
      // samples, an even number, so the pattern starts afresh in each plane and the check below
      // can use the index within the plane.
      uint16_t v = (uint16_t)(c.stored - i % 2);  // two values per plane
      data.push_back((uint8_t)v);
      data.push_back((uint8_t)(v >> 8));
    }
    ASSERT_EQ(open(write_file("clip_2x2.yuv", data)), 0);
    EXPECT_EQ(info.csp, LORV_CSP_I444 | LORV_CSP_HIGH_DEPTH);
    EXPECT_EQ(info.num_frames, 1);
    alloc();
    ASSERT_EQ(raw_input.read_frame(&pic, handle, 0), 0);
    for (int p = 0; p < 3; p++) {
      // Two samples of 2 bytes with no padding, which is what lets s[i] run straight across both
      // rows.
      EXPECT_EQ(pic.img.stride[p], 4);
      const uint16_t *s = (const uint16_t *)pic.img.plane[p];
      for (int i = 0; i < 4; i++)
        EXPECT_EQ(s[i], (uint16_t)((uint16_t)(c.stored - i % 2) << (16 - c.depth))) << "plane " << p;
      EXPECT_EQ(s[0], c.expected);
    }
    // Cleaned before the next case allocates into the same picture. TearDown cleans it once more
    // after the last case, so cleaning twice has to be harmless.
    raw_input.picture_clean(&pic);
    raw_input.close_file(handle);
    handle = nullptr;
  }
}

}  // namespace
