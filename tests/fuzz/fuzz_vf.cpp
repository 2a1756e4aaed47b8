// Fuzz harness: --vf chains and filter options, built over a small synthetic input and run for a few frames.
//
// Input: colour-space, size and frame-count bytes, then the chain text.
#include <vector>

#include "filters/video.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

struct source_t {
  int frames;
};

// Frame numbers outside 0..frames-1 fail with -1, which is how the end of the input shows.
int read_frame(cli_pic_t *pic, hnd_t handle, int n) {
  source_t *s = (source_t *)handle;
  if (n < 0 || n >= s->frames) return -1;
  // memset keeps the low byte of the value, so frame 3 has 21 in plane 0 and 22 in plane 1, while
  // frame 40 wraps from 280 to 24.
  for (int p = 0; p < pic->img.planes; p++)
    memset(pic->img.plane[p], n * 7 + p, cli_pic_plane_size(pic->img.csp, pic->img.width, pic->img.height, p));
  pic->pts = n;
  pic->duration = 0;
  return 0;
}

int close_file(hnd_t) { return 0; }

const cli_input_t source_input = {nullptr, cli_pic_alloc, read_frame, nullptr, cli_pic_clean, close_file};

const int csps[] = {LORV_CSP_I420, LORV_CSP_NV12, LORV_CSP_I422, LORV_CSP_I444, LORV_CSP_BGR,
                    LORV_CSP_I420 | LORV_CSP_HIGH_DEPTH, LORV_CSP_I444 | LORV_CSP_HIGH_DEPTH};
const int output_csps[] = {LORV_CSP_I420, LORV_CSP_I422, LORV_CSP_I444, LORV_CSP_RGB};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_quiet_logs();
  fuzz_bytes in = {data, size};
  int csp = csps[in.byte() % (sizeof(csps) / sizeof(csps[0]))];
  int output_csp = output_csps[in.byte() % 4];
  // Both sides are even and lie in 2..48: a byte of 25 gives 2 + 2 * 1 = 4.
  int width = 2 + 2 * (in.byte() % 24);
  int height = 2 + 2 * (in.byte() % 24);
  source_t source = {in.byte() % 40};
  int vfr = in.byte() & 1;
  std::string chain(in.data, in.data + in.size);
  chain = chain.c_str();  // up to the first NUL

  video_info_t info = {};
  info.csp = csp;
  info.width = width;
  info.height = height;
  info.fps_num = 25;
  info.fps_den = 1;
  info.timebase_num = 1;
  info.timebase_den = 25;
  info.num_frames = source.frames;
  info.vfr = vfr;
  lorv_param_t param = {};
  param.fullrange = -1;

  cli_input = source_input;
  cli_vid_filter_t filter = {};
  // The source stays on this stack frame and close_file frees nothing, so the handle must not be
  // used after the return.
  hnd_t handle = &source;
  int ret = init_vid_filters(&chain[0], &handle, &filter, &info, &param, output_csp);
  if (!ret) {
    // Asks for one frame past the end: 10 source frames give requests 0 to 10, and an empty source
    // still gets one.
    for (int n = 0; n < source.frames + 1; n++) {
      cli_pic_t pic = {};
      if (filter.get_frame(handle, &pic, n)) break;
      if (filter.release_frame(handle, &pic, n)) break;
    }
  }
  // Reached after a failed init too; the zeroed filter makes the null test valid if no callback
  // was set.
  if (filter.free) filter.free(handle);
  return 0;
}
