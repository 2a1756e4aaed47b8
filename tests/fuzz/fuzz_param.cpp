// Fuzz harness: the named-option parser, presets, tunes, profiles and the options string.
//
// Input: preset, tune and profile bytes, then lines "name=value" (or
// "name" alone) handed to the named-option parser in order.
#include "api/lorv.h"
#include "base/mem.h"
#include "tests/fuzz/fuzz_common.h"
#include "tests/fuzz/fuzz_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bytes in = {data, size};
  lorv_param_t param;
  fuzz_param_preset(in, &param);
  const char *profile = fuzz_pick(lorv_profile_names, in.byte());
  param.log_callback = fuzz_quiet_param_log;
  fuzz_param_options(in, &param);
  lorv_param_apply_fastfirstpass(&param);
  lorv_param_apply_profile(&param, profile);
  for (int dims = 0; dims < 2; dims++) {
    char *text = lorv_param2string(&param, dims);
    if (!text) abort();
    lorv_free(text);
  }
  lorv_param_cleanup(&param);
  return 0;
}
