// Fuzz harness: encoder open with a parameter block filled from fuzz bytes, then two tiny frames, the flush and close.
//
// Input: preset, tune, width, height, colour-space and per-frame bytes, a
// 16-bit number of an allocation to fail (0 = none), then lines "name=value" (or "name" alone) for the named-option parser.
// The harness keeps only what it must: a picture size small enough to
// encode quickly, a picture in the block's colour space, and no files.
#include "api/lorv.h"
#include "base/mem.h"
#include "input/input.h"
#include "tests/fuzz/fuzz_common.h"
#include "tests/fuzz/fuzz_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bytes in = {data, size};
  lorv_param_t param;
  fuzz_param_preset(in, &param);
  int width = 1 + in.byte() % 64;
  int height = 1 + in.byte() % 64;
  int csp = in.byte();
  uint8_t frame_bytes[4] = {in.byte(), in.byte(), in.byte(), in.byte()};
  // Above 0: the allocation of that number (open, encode or close) fails.
  int fail_at = in.byte() << 8;
  fail_at |= in.byte();

  fuzz_param_options(in, &param);
  lorv_param_apply_profile(&param, fuzz_pick(lorv_profile_names, csp >> 4));
  param.width = width;
  param.height = height;
  param.csp = (csp & 15) % LORV_CSP_MAX;  // 0 is an invalid colour space, kept as a case
  if (!getenv("LORV_FUZZ_VERBOSE")) param.log_callback = fuzz_quiet_param_log;
  // No files: the harness must not write or read outside its scratch space.
  param.dump_yuv = nullptr;
  param.psz_stat_in = param.psz_stat_out = nullptr;
  param.stat_read = param.stat_write = 0;
  param.cqm_file = nullptr;
  param.param_free = nullptr;
  param.nalu_process = nullptr;

  lorv_mem_fail_after(fail_at);
  lorv_t *h = lorv_encoder_open(&param);
  if (h) {
    lorv_nal_t *nal;
    int nal_count;
    lorv_encoder_headers(h, &nal, &nal_count);
    lorv_param_t effective;
    lorv_encoder_parameters(h, &effective);
    cli_pic_t cpic = {};
    if (!cli_pic_alloc(&cpic, effective.csp, width, height)) {
      for (int i = 0; i < 2; i++) {
        for (int p = 0; p < cpic.img.planes; p++)
          memset(cpic.img.plane[p], frame_bytes[i] + 40 * p,
                 cli_pic_plane_size(effective.csp, width, height, p));
        lorv_picture_t pic, out;
        lorv_picture_init(&pic);
        pic.img.csp = effective.csp;
        pic.img.planes = cpic.img.planes;
        for (int p = 0; p < cpic.img.planes; p++) {
          pic.img.plane[p] = cpic.img.plane[p];
          pic.img.stride[p] = cpic.img.stride[p];
        }
        pic.pts = i * (1 + (frame_bytes[2] & 3));
        pic.type = frame_bytes[i] % 7;
        pic.qp_plus_1 = frame_bytes[i + 2] % 72;
        if (lorv_encoder_encode(h, &nal, &nal_count, &pic, &out) < 0) break;
      }
      lorv_picture_t out;
      for (int guard = 0; lorv_encoder_delayed_frames(h) > 0 && guard < 64; guard++)
        if (lorv_encoder_encode(h, &nal, &nal_count, nullptr, &out) < 0) break;
    }
    cli_pic_clean(&cpic);
    lorv_encoder_close(h);
  }
  lorv_mem_fail_after(0);
  lorv_param_cleanup(&param);
  return 0;
}
