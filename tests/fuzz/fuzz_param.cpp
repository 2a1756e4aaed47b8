// Fuzz harness: the named-option parser, presets, tunes, profiles and the options string.
//
// Input: preset, tune and profile bytes, then lines "name=value" (or
// "name" alone) handed to the named-option parser in order.
#include "api/lorv.h"
#include "base/mem.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

template <size_t N>
const char *pick(const char *const (&names)[N], uint8_t b) {
  // One slot more than the list: no name at all.
  size_t i = b % N;
  return i < N - 1 ? names[i] : nullptr;
}

void quiet(void *, int, const char *, va_list) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bytes in = {data, size};
  const char *preset = pick(lorv_preset_names, in.byte());
  const char *tune = pick(lorv_tune_names, in.byte());
  const char *profile = pick(lorv_profile_names, in.byte());
  lorv_param_t param;
  if (lorv_param_default_preset(&param, preset, tune) < 0) lorv_param_default(&param);
  param.log_callback = quiet;
  while (in.size) {
    std::string line = in.line();
    size_t eq = line.find('=');
    std::string name = line.substr(0, eq);
    if (eq == std::string::npos)
      lorv_param_parse(&param, name.c_str(), nullptr);
    else
      lorv_param_parse(&param, name.c_str(), line.c_str() + eq + 1);
  }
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
