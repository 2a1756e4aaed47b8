// CABAC context selection of residual blocks (clause 9.3.3.1.3, Tables 9-34, 9-40, 9-43): context bases by block category, the 8x8 significance maps and the level nodes, shared by the writer and trellis quantisation.
#pragma once
#include <stdint.h>

// ctxIdx bases by ctxBlockCat: coded_block_flag, significant_coeff_flag and
// last_significant_coeff_flag [frame, field], coeff_abs_level_minus1.
extern const int16_t cabac_cbf_base[14];
extern const int16_t cabac_sig_base[2][14];
extern const int16_t cabac_last_base[2][14];
extern const int16_t cabac_abs_base[14];

// ctxIdxInc of significant_coeff_flag (frame, field) and of
// last_significant_coeff_flag in 8x8 blocks by scanning position.
extern const uint8_t cabac_sig_8x8[2][63];
extern const uint8_t cabac_last_8x8[63];

// coeff_abs_level_minus1 as a walk over eight nodes: 0..3 no level above 1
// yet and 0, 1, 2, 3+ levels equal to 1; 4..7 one, two, three, four or more
// above 1. Context of the first bin, of the others [chroma DC], and the next
// node after a level of 1 or of more.
extern const uint8_t cabac_level1_ctx[8];
extern const uint8_t cabac_gt1_ctx[2][8];
extern const uint8_t cabac_next_eq1[8];
extern const uint8_t cabac_next_gt1[8];

// Categories of the luma-style blocks and of 4:2:0 chroma (ctxBlockCat).
enum {
  CABAC_CAT_LUMA_DC = 0,
  CABAC_CAT_LUMA_AC,
  CABAC_CAT_LUMA_4x4,
  CABAC_CAT_CHROMA_DC,
  CABAC_CAT_CHROMA_AC,
  CABAC_CAT_LUMA_8x8
};
static inline int cabac_is_8x8_cat(int cat) { return cat == 5 || cat == 9 || cat == 13; }

// ctxIdxInc of the significance and last flags of scanning position i in a
// block of `cat` (of a frame or a field macroblock), chroma DC of 4:2:0.
static inline int cabac_sig_inc(int cat, int i, int field) {
  return cabac_is_8x8_cat(cat) ? cabac_sig_8x8[field][i] : i;
}
static inline int cabac_last_inc(int cat, int i) { return cabac_is_8x8_cat(cat) ? cabac_last_8x8[i] : i; }
