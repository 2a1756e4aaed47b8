// Shared helpers of the filter tests: a scripted input module under the chain, and a chain builder.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "filters/video.h"

// The input under test chains: `frames` pictures of the given colour space
// and size whose samples name the frame (see sample_value), with scripted
// pts and durations. Counts the calls the chain makes.
struct fake_source_t {
  int csp = LORV_CSP_I420;
  int width = 8, height = 4;
  int frames = 10;
  std::vector<int64_t> pts;        // default: the frame number
  std::vector<int64_t> durations;  // default: 0 (not known)
  std::function<void(cli_pic_t *, int)> fill;  // replaces the default samples when set
  std::vector<int> reads;          // frame numbers asked for, in order
  int releases = 0;
  int closed = 0;
};

extern fake_source_t fake_source;

// Byte `i` of plane `plane` of frame `frame`.
inline uint8_t sample_value(int frame, int plane, int i) { return (uint8_t)(frame * 16 + plane * 5 + i); }

// The fake module's table (installed as cli_input by the fixture).
extern const cli_input_t fake_input;

class FilterTest : public ::testing::Test {
 protected:
  cli_vid_filter_t filter = {};
  hnd_t handle = nullptr;
  video_info_t info = {};
  lorv_param_t param = {};
  bool built = false;

  // Also called again inside table tests, after the previous chain was freed.
  void SetUp() override {
    filter = {};
    handle = nullptr;
    info = {};
    param = {};
    built = false;
    fake_source = fake_source_t();
    cli_input = fake_input;
    register_vid_filters();
    param.csp = LORV_CSP_I420;
    param.fullrange = -1;
  }
  void TearDown() override {
    if (built && filter.free) filter.free(handle);
  }

  // The video info the fake input reports.
  void describe() {
    info.csp = fake_source.csp;
    info.width = fake_source.width;
    info.height = fake_source.height;
    info.fps_num = 25;
    info.fps_den = 1;
    info.num_frames = fake_source.frames;
    info.timebase_num = 1;
    info.timebase_den = 25;
  }

  // Opens the fake input and builds the whole chain as the front end does.
  int build(const char *vf, int output_csp = LORV_CSP_I420) {
    describe();
    handle = (hnd_t)&fake_source;
    built = true;
    std::string text = vf ? vf : "";
    return init_vid_filters(vf ? (char *)text.c_str() : nullptr, &handle, &filter, &info, &param, output_csp);
  }

  // Only the source below one filter under test.
  int build_single(const char *name, const char *opt) {
    describe();
    handle = (hnd_t)&fake_source;
    built = true;
    if (init_vid_filter("source", &handle, &filter, &info, &param, nullptr)) return -1;
    std::string text = opt ? opt : "";
    return init_vid_filter(name, &handle, &filter, &info, &param, opt ? (char *)text.c_str() : nullptr);
  }

  // Gets and releases frame n, returning the picture record.
  int get(int n, cli_pic_t *pic) {
    if (filter.get_frame(handle, pic, n)) return -1;
    return filter.release_frame(handle, pic, n);
  }
};

// Captures what the filters log for one call.
template <typename F>
std::string logged(F f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}
