// Set-up of the motion-compensation and quantiser tables and the reference-row preparation.
#include "encoder/tables.h"

#include "base/mem.h"
#include "core/quant_tables.h"
#include "dsp/mc.h"

// These thin wrappers let callers build, use and free the motion-compensation and quantiser tables
// with plain arguments, which they pack into the structs the mc and quant modules take.
mc_function_t *tables_mc_new(uint32_t cpu, int chroma_format) {
  mc_function_t *mc = (mc_function_t *)lorv_calloc(sizeof(mc_function_t));
  if (!mc) return nullptr;
  mc_init(cpu, mc);
  mc_select_chroma(mc, chroma_format);
  return mc;
}

void tables_mc_free(mc_function_t *mc) { lorv_free(mc); }

int tables_quant_init(quant_tables_t **out, lorv_param_t *param, const uint8_t *const lists[8], int chroma444,
                           int lossless, int profile_idc, const uint8_t *chroma_qp) {
  quant_setup_t setup = {};
  for (int i = 0; i < 4; i++) setup.scaling4[i] = lists[i];
  setup.scaling8[CQM_8IY] = lists[4];
  setup.scaling8[CQM_8PY] = lists[5];
  // Outside 4:4:4 the last two entries of lists are not read here, so they may stay unset; the
  // set-up gets null for both.
  setup.scaling8[CQM_8IC] = chroma444 ? lists[6] : nullptr;
  setup.scaling8[CQM_8PC] = chroma444 ? lists[7] : nullptr;
  setup.chroma444 = chroma444;
  setup.lossless = lossless;
  setup.profile_idc = profile_idc;
  setup.chroma_qp = chroma_qp;
  return quant_tables_init(out, param, &setup);
}

void tables_quant_free(quant_tables_t *tables) { quant_tables_free(tables); }

void prepare_reference_rows(const mc_function_t *mc, const reference_rows_plane_t *g, int mb_y, int band_start, int band_end,
                       int16_t *buf) {
  // Only the pointers are copied, so p and g describe the same sample memory, and the descriptor
  // lasts just for this call.
  mc_plane_t p = {};
  p.pix = g->pix;
  for (int i = 0; i < 3; i++) p.hpel[i] = g->hpel[i];
  p.stride = g->stride;
  p.width = g->width;
  p.height = g->height;
  p.pad_x = g->pad_x;
  p.pad_y = g->pad_y;
  p.v_shift = g->v_shift;
  p.pair = g->pair;
  mc_prepare_rows(mc, &p, mb_y, band_start, band_end, buf);
}

// The scratch size grows with the plane width plus the same margin on the left and right.
int prepare_reference_rows_scratch(int width) { return width + 2 * MC_HPEL_MARGIN + 64; }
