// The entropy interface and its CAVLC form: skip runs, macroblocks through the CAVLC writer, statistics.
#include "encoder/entropy/entropy.h"

#include <string.h>

namespace {

void cavlc_slice_begin(entropy_t *e, const entropy_slice_t *s) {
  cavlc_t *w = &e->cavlc;
  w->bs = s->bs;
  w->slice_type = s->slice_type;
  w->mbaff = s->mbaff;
  w->ref_count[0] = s->ref_count[0];
  w->ref_count[1] = s->ref_count[1];
  w->overflow = 0;
  e->slice_type = s->slice_type;
  e->skip_run = 0;
}

void cavlc_skip(entropy_t *e) { e->skip_run++; }

int cavlc_macroblock(entropy_t *e, mb_syntax_t *m) {
  cavlc_t *w = &e->cavlc;
  // I slices have no mb_skip_run.
  if (e->slice_type != SLICE_TYPE_I) {
    cavlc_write_skip_run(w, e->skip_run);
    e->skip_run = 0;
  }
  w->overflow = 0;
  w->bits_inter = w->bits_texture = 0;
  cavlc_macroblock_write(w, m);
  e->bits_inter += w->bits_inter;
  e->bits_texture += w->bits_texture;
  return w->overflow ? ENTROPY_LEVEL_OVERFLOW : ENTROPY_OK;
}

int cavlc_pending_bits(const entropy_t *e) { return cavlc_skip_run_size(e->skip_run); }

void cavlc_slice_end(entropy_t *e) {
  if (e->skip_run) cavlc_write_skip_run(&e->cavlc, e->skip_run);
  e->skip_run = 0;
}

int cavlc_bits(entropy_t *e, mb_syntax_t *m) { return cavlc_macroblock_size(&e->cavlc, m); }

}  // namespace

const entropy_coder_t entropy_cavlc = {cavlc_slice_begin, cavlc_skip,       cavlc_macroblock,
                                       cavlc_pending_bits, cavlc_slice_end, cavlc_bits};

void entropy_init(entropy_t *e, const entropy_coder_t *coder, const quant_function_t *quant, int profile_idc,
                  int chroma_format, int transform_8x8_mode, int direct_8x8_inference) {
  memset(e, 0, sizeof(*e));
  e->coder = coder;
  cavlc_t *w = &e->cavlc;
  w->quant = quant;
  w->profile_idc = profile_idc;
  w->chroma_format = chroma_format;
  w->transform_8x8_mode = transform_8x8_mode;
  w->direct_8x8_inference = direct_8x8_inference;
}
