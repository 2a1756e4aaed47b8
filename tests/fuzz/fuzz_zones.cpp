// Fuzz harness: the --zones parser, with the options of each zone applied to private copies of the settings.
//
// Input: the zones text.
#include <string>

#include "api/lorv.h"
#include "encoder/ratecontrol/zones.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

void quiet(void *, int, const char *, ...) {}
void quiet_param(void *, int, const char *, va_list) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text((const char *)data, size);
  text = text.c_str();  // up to the first NUL, as the option reader gives it
  lorv_param_t param;
  lorv_param_default(&param);
  param.log_callback = quiet_param;
  param.zones = &text[0];
  rc_zones_t z;
  if (zones_parse(&z, &param, quiet, nullptr) == 0) {
    // Record 0 covers everything; every zone has settings and a sane range.
    if (z.count < 1 || z.list[0].start != 0 || !z.list[0].param) abort();
    for (int i = 0; i < z.count; i++) {
      const rc_zone_t &r = z.list[i];
      if (r.start < 0 || r.end < r.start || !r.param || (!r.force_qp && !(r.bitrate_factor > 0))) abort();
      if (zones_find(&z, r.start) == nullptr) abort();
    }
    zones_free(&z);
  } else if (z.list || z.count) {
    abort();  // a refused text leaves nothing behind
  }
  return 0;
}
