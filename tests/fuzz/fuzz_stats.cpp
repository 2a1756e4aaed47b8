// Fuzz harness: the multi-pass statistics reader (header checks and frame lines) over fuzz text.
//
// Input: one byte choosing the current frame total (0 = unknown), then the
// statistics file's text.
#include "api/lorv.h"
#include "base/mem.h"
#include "encoder/ratecontrol/ratecontrol.h"
#include "encoder/ratecontrol/stats_file.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

void quiet(void *, int, const char *, ...) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bytes in = {data, size};
  const int frame_total = in.byte() % 40;
  char *text = (char *)lorv_malloc(in.size + 1);
  if (!text) return 0;
  memcpy(text, in.data, in.size);
  text[in.size] = 0;
  stats_settings_t s = {};
  s.width = 128;
  s.height = 96;
  s.timebase_num = 1;
  s.timebase_den = 24;
  s.weightp = 2;
  s.bframes = 3;
  s.b_pyramid = 2;
  s.interlaced = "0";
  s.keyint = 250;
  s.rc_method = LORV_RC_ABR;
  s.direct_auto = 1;
  s.b_adapt = 1;
  s.rc_lookahead = 40;
  s.frame_total = frame_total;
  s.mb_total = 48;
  stats_read_t r;
  if (stats_parse(text, &s, &r, quiet, nullptr) == 0) {
    // What the planner is handed must be what it can plan with.
    if (r.num_entries <= 0 || !r.entries || (frame_total && r.num_entries < frame_total)) abort();
    for (int i = 0; i < r.num_entries; i++) {
      const ratecontrol_entry_t &e = r.entries[i];
      if (e.slice_type < 0 || e.slice_type > 2 || !(e.qscale > 0) || e.tex_bits < 0 || e.mv_bits < 0 ||
          e.misc_bits < 0 || e.intra_mbs < 0 || e.intra_mbs > s.mb_total || e.duration < 0 ||
          e.ref_count_n < 0 || e.ref_count_n > STAT_REF_MAX || e.weight_denom[0] > 7 || e.weight_denom[1] > 7)
        abort();
    }
    if (s.b_adapt < 0 || s.b_adapt > 2) abort();
    lorv_free(r.entries);
  }
  lorv_free(text);
  return 0;
}
