// YUV4MPEG2 reader: stream header tags, long headers, frame headers, frame counts, files and pipes.
#include <gtest/gtest.h>
#include <string.h>

#include "tests/unit/input/input_fixture.h"

namespace {

class Y4mInput : public InputTest {
 protected:
  video_info_t info = {};
  cli_input_opt_t opt = default_opt();
  hnd_t handle = nullptr;
  cli_pic_t pic = {};

  int open(const std::string &name) { return y4m_input.open_file((char *)name.c_str(), &handle, &info, &opt); }
  int open_header(const std::string &header, const bytes_t &body = {}) {
    bytes_t data;
    append(data, header);
    append(data, body);
    return open(write_file("clip.y4m", data));
  }
  void alloc() { ASSERT_EQ(y4m_input.picture_alloc(&pic, info.csp, info.width, info.height), 0); }
  void reset() {
    y4m_input.picture_clean(&pic);
    if (handle) y4m_input.close_file(handle);
    handle = nullptr;
    info = {};
  }
  void TearDown() override {
    reset();
    InputTest::TearDown();
  }
};

// A stream of `count` 4x2 4:2:0 frames (12 bytes each) with the given
// frame-header parameters.
bytes_t stream(const std::string &header, int count, const std::string &frame_params = "") {
  bytes_t data;
  append(data, header);
  for (int n = 0; n < count; n++) {
    append(data, "FRAME" + frame_params + "\n");
    append(data, synthetic_frame(12, n));
  }
  return data;
}

TEST_F(Y4mInput, HeaderTags) {
  struct {
    const char *header;
    int width, height, csp;
    uint32_t fps_num, fps_den, sar_w, sar_h;
    int interlaced, tff;
  } cases[] = {
      {"YUV4MPEG2 W720 H576 F25:1 Ip A16:15 C420jpeg\n", 720, 576, LORV_CSP_I420, 25, 1, 16, 15, 0, 0},
      {"YUV4MPEG2 W352 H288 F30000:1001 It A0:0 C422\n", 352, 288, LORV_CSP_I422, 30000, 1001, 0, 0, 1, 1},
      {"YUV4MPEG2 W64 H64 F50:2 Ib A128:117 C444\n", 64, 64, LORV_CSP_I444, 25, 1, 128, 117, 1, 0},
      {"YUV4MPEG2 W16 H16 Im C420paldv\n", 16, 16, LORV_CSP_I420, 0, 0, 0, 0, 1, 0},
      {"YUV4MPEG2 W16 H16 C420mpeg2 F0:1\n", 16, 16, LORV_CSP_I420, 0, 0, 0, 0, 0, 0},  // a zero rate is ignored
      {"YUV4MPEG2 W16 H16\n", 16, 16, LORV_CSP_I420, 0, 0, 0, 0, 0, 0},                 // no C tag: 4:2:0
      {"YUV4MPEG2 H8 W24 Ix F24:1\n", 24, 8, LORV_CSP_I420, 24, 1, 0, 0, 0, 0},         // unknown interlace letter
      {"YUV4MPEG2 W16 H16 XYSCSS=422 \n", 16, 16, LORV_CSP_I422, 0, 0, 0, 0, 0, 0},
      {"YUV4MPEG2 W16 H16 C444 XYSCSS=422\n", 16, 16, LORV_CSP_I444, 0, 0, 0, 0, 0, 0},  // C wins
      {"YUV4MPEG2 W16 Q9 H16 Z\n", 16, 16, LORV_CSP_I420, 0, 0, 0, 0, 0, 0},             // unknown tags
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.header);
    reset();
    ASSERT_EQ(open_header(c.header), 0);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.csp, c.csp);
    EXPECT_EQ(info.fps_num, c.fps_num);
    EXPECT_EQ(info.fps_den, c.fps_den);
    EXPECT_EQ(info.sar_width, c.sar_w);
    EXPECT_EQ(info.sar_height, c.sar_h);
    EXPECT_EQ(info.interlaced, c.interlaced);
    EXPECT_EQ(info.tff, c.tff);
    EXPECT_EQ(info.thread_safe, 1);
  }
}

TEST_F(Y4mInput, HeadersOfAnyLength) {
  // Writers add X tags freely; a header well past 80 characters is as
  // valid as a short one, and the tags after the long one still count.
  std::string header = "YUV4MPEG2 W4 H2 F25:1 Ip A1:1 XCOLORRANGE=FULL X" + std::string(300, 'y') + " C422\n";
  ASSERT_GT(header.size(), 80u);
  ASSERT_EQ(open_header(header, stream("", 1)), 0);
  EXPECT_EQ(info.width, 4);
  EXPECT_EQ(info.height, 2);
  EXPECT_EQ(info.csp, LORV_CSP_I422);
  EXPECT_EQ(info.fullrange, 1);
  EXPECT_EQ(info.num_frames, 0);  // the frames are 4:2:0-sized, too short for 4:2:2

  reset();
  info.fullrange = 1;
  ASSERT_EQ(open_header("YUV4MPEG2 W4 H2 C420 XCOLORRANGE=LIMITED\n"), 0);
  EXPECT_EQ(info.fullrange, 0);
  reset();
  info.fullrange = 1;
  ASSERT_EQ(open_header("YUV4MPEG2 W4 H2 XCOLORRANGE=FULLISH\n"), 0);
  EXPECT_EQ(info.fullrange, 1);  // not a range the reader knows: left alone
}

TEST_F(Y4mInput, HeaderErrors) {
  struct {
    std::string data;
    const char *message;
  } cases[] = {
      {"YUV4MPEG2 W16 H16 C444alpha\n", "y4m [error]: colorspace unhandled\n"},
      {"YUV4MPEG2 W16 H16 Cmono\n", "y4m [error]: colorspace unhandled\n"},
      {"YUV4MPEG2 W16 H16 XYSCSS=411\n", "y4m [error]: colorspace unhandled\n"},
      {"YUV4MPEG2 H16 C420\n", "y4m [error]: invalid resolution 0x16\n"},
      {"YUV4MPEG2 W-16 H16\n", "y4m [error]: invalid resolution -16x16\n"},
      // No newline, the wrong magic, or nothing at all: fails without a message.
      {"YUV4MPEG2 W16 H16 C420", ""},
      {"YUV4MPEG W16 H16\n", ""},
      {"YUV4MPEG3 W16 H16\n", ""},
      {"RIFF" + std::string(1000, 'x'), ""},
      {"", ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.data.substr(0, 30));
    reset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_header(c.data), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(handle, nullptr);
  }
}

TEST_F(Y4mInput, FrameCountFromFileSize) {
  const std::string header = "YUV4MPEG2 W4 H2 C420\n";
  for (int frames : {0, 1, 5}) {
    SCOPED_TRACE(frames);
    reset();
    bytes_t data = stream(header, frames);
    append(data, "FRAME\n" + std::string(10, 'x'));  // a partial frame is not counted
    ASSERT_EQ(open(write_file("clip.y4m", data)), 0);
    EXPECT_EQ(info.num_frames, frames);
  }
}

TEST_F(Y4mInput, FramesWithParametersReadAndSeek) {
  // Frame parameters of any length, also beyond 80 characters; seeking
  // uses the length of the frame headers read so far.
  for (const std::string &params : {std::string(""), std::string(" Ixyz"), " X" + std::string(200, 'p')}) {
    SCOPED_TRACE(params.size());
    reset();
    ASSERT_EQ(open(write_file("clip.y4m", stream("YUV4MPEG2 W4 H2 F25:1\n", 6, params))), 0);
    alloc();
    for (int n : {0, 1, 4, 2, 5}) {
      SCOPED_TRACE(n);
      ASSERT_EQ(y4m_input.read_frame(&pic, handle, n), 0);
      EXPECT_EQ(picture_bytes(pic), synthetic_frame(12, n));
    }
    EXPECT_EQ(y4m_input.read_frame(&pic, handle, 6), -1);
  }
}

TEST_F(Y4mInput, BadFrameHeaders) {
  struct {
    std::string frame;
    const char *message;
  } cases[] = {
      {"FRAMX\n", "y4m [error]: bad header magic (4d415246 <=> FRAMX)\n"},
      {"IMAGE\n", "y4m [error]: bad header magic (47414d49 <=> IMAGE)\n"},
      {"FRAME Ip", "y4m [error]: bad frame header!\n"},  // no newline before the end
      {"FRA", "y4m [error]: bad frame header!\n"},        // cut off in the magic
      {"FRAME\n" + std::string(11, 'x'), ""},             // a short frame: warned at the open
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.frame);
    reset();
    bytes_t data = stream("YUV4MPEG2 W4 H2\n", 1);
    append(data, c.frame);
    ASSERT_EQ(open(write_file("clip.y4m", data)), 0);
    alloc();
    ASSERT_EQ(y4m_input.read_frame(&pic, handle, 0), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(y4m_input.read_frame(&pic, handle, 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
}

TEST_F(Y4mInput, PipeWithSeekReadsAndDiscards) {
  // Long stream and frame headers on a stream that cannot seek: skipped
  // frames are read with their headers and dropped.
  bytes_t data;
  append(data, "YUV4MPEG2 W4 H2 F25:1 XCOLORRANGE=LIMITED X" + std::string(100, 'a') + "\n");
  for (int n = 0; n < 6; n++) {
    append(data, n == 3 ? "FRAME X" + std::string(120, 'q') + "\n" : std::string("FRAME Ip\n"));
    append(data, synthetic_frame(12, n));
  }
  ASSERT_EQ(open(pipe_with(data)), 0);
  EXPECT_EQ(info.num_frames, 0);
  EXPECT_EQ(info.fps_num, 25u);
  alloc();
  for (int n : {2, 4, 5}) {  // --seek 2, then a filter skipping frame 3
    SCOPED_TRACE(n);
    ASSERT_EQ(y4m_input.read_frame(&pic, handle, n), 0);
    EXPECT_EQ(picture_bytes(pic), synthetic_frame(12, n));
  }
  EXPECT_EQ(y4m_input.read_frame(&pic, handle, 6), -1);
}

}  // namespace
