// Fuzz harness: the AviSynth reader over the stand-in library, whose script directives come from the fuzz bytes.
//
// Input: an extension byte, an output colour-space byte, a range byte, then
// the script (the stand-in library's directives: clip, result, errors ...).
#include <dlfcn.h>

#include "input/input.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

const char *const extensions[] = {"avs", "AVS", "avi", "d2v", "dga", "mkv", "txt"};
const int output_csps[] = {LORV_CSP_I420, LORV_CSP_I422, LORV_CSP_I444, LORV_CSP_RGB};
const uint64_t max_frame_bytes = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setenv("LORV_AVISYNTH_LIB", LORV_FUZZ_FAKE_AVISYNTH, 1);
  // Loaded once for good: the reader unloads the library at every close,
  // and the fuzzer must not lose the coverage counters it holds.
  if (!dlopen(LORV_FUZZ_FAKE_AVISYNTH, RTLD_NOW | RTLD_NODELETE)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_quiet_logs();
  fuzz_bytes in = {data, size};
  std::string name = std::string("in.") + extensions[in.byte() % 7];
  int output_csp = output_csps[in.byte() % 4];
  int range = in.byte();
  std::string path = fuzz_write_file(name.c_str(), in.data, in.size);

  video_info_t info = {};
  cli_input_opt_t opt = {};
  opt.bit_depth = 8;
  opt.output_csp = output_csp;
  opt.output_range = range % 3 - 1;
  opt.input_range = range / 3 % 3 - 1;
  hnd_t h = nullptr;
  if (avs_input.open_file(&path[0], &h, &info, &opt)) return 0;
  // The reader serves frames in place; only small clips are read here, as
  // the stand-in library allocates every frame it hands out.
  if (!cli_csp_is_invalid(info.csp) && info.width > 0 && info.height > 0 &&
      cli_pic_size(info.csp, info.width, info.height) <= max_frame_bytes) {
    cli_pic_t pic = {};
    if (!avs_input.picture_alloc(&pic, info.csp, info.width, info.height)) {
      const int order[] = {0, 1, info.num_frames - 1, info.num_frames};
      for (int n : order)
        if (!avs_input.read_frame(&pic, h, n) && avs_input.release_frame) avs_input.release_frame(&pic, h);
    }
    if (avs_input.picture_clean) avs_input.picture_clean(&pic);
  }
  avs_input.close_file(h);
  return 0;
}
