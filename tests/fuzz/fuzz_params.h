// Parameter blocks filled from fuzz bytes, shared by the harnesses that drive the parameter helpers and the encoder.
#pragma once
#include <stdarg.h>

#include <string>

#include "api/lorv.h"
#include "tests/fuzz/fuzz_common.h"

// A name of the list picked by a byte; one slot more than the list gives
// no name at all.
template <size_t N>
const char *fuzz_pick(const char *const (&names)[N], uint8_t b) {
  size_t i = b % N;
  return i < N - 1 ? names[i] : nullptr;
}

inline void fuzz_quiet_param_log(void *, int, const char *, va_list) {}

// The defaults of the preset and tune the next two bytes pick (plain
// defaults when they refuse the pair).
inline void fuzz_param_preset(fuzz_bytes &in, lorv_param_t *param) {
  const char *preset = fuzz_pick(lorv_preset_names, in.byte());
  const char *tune = fuzz_pick(lorv_tune_names, in.byte());
  if (lorv_param_default_preset(param, preset, tune) < 0) lorv_param_default(param);
}

// Every remaining line "name=value" (or "name" alone) through the
// named-option parser, in order.
inline void fuzz_param_options(fuzz_bytes &in, lorv_param_t *param) {
  while (in.size) {
    std::string line = in.line();
    size_t eq = line.find('=');
    std::string name = line.substr(0, eq);
    lorv_param_parse(param, name.c_str(), eq == std::string::npos ? nullptr : line.c_str() + eq + 1);
  }
}
