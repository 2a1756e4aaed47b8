// Field macroblock pairs (MBAFF): the frame/field decision of a pair, the inferred field flag, the field views
// of the references, and the neighbour rules of clause 6.4.12.2 for the macroblock cache.
#pragma once
#include "encoder/recon/macroblock.h"

// The frame/field decision of the pair whose top macroblock is (mb_x, mb_y):
// the vertical activity of the 16 x 32 luma block as a frame against the
// sum of that of its two fields, with a bias towards the decision of the
// left and the top pair. 1: field.
int mbaff_decide_field(const mb_t *mb, int mb_x, int mb_y);

// The field flag a decoder infers for the pair of (mb_x, mb_y) when neither
// of its macroblocks carries mb_field_decoding_flag (clause 7.4.4): that of
// the left pair of the same slice, else that of the pair above in the same
// slice, else frame.
int mbaff_inferred_field(const mb_t *mb, int mb_x, int mb_y);

// Builds ref_view[1] and ref_view[2] (the fields of every reference as a
// top and a bottom field macroblock see them) from ref_view[0].
void mb_bind_field_references(mb_t *mb);

// The macroblock covering the luma sample (xn, yn) given relative to the
// current macroblock in its own view (frame rows, or the rows of its field),
// as clause 6.4.12.2 locates it: its address and, in *ym, the row within it
// in that macroblock's own view. max_h is 16 for luma and the height of a
// chroma block for chroma locations. -1 when outside the picture (not
// checked for availability).
int mbaff_locate(const mb_t *mb, int xn, int yn, int max_h, int *ym);

// Converts a neighbour's reference index and vector (and CABAC |mvd|) into
// the current macroblock's view when the two differ in field coding
// (clause 8.4.1.3.1, 9.3.3.1.1.7).
void mbaff_scale_motion(const mb_t *mb, int neighbour_field, int8_t *ref, int16_t mv[2], uint8_t mvd[2]);

// mb_skip_flag's neighbours (skip_ctx_left, skip_ctx_top) as a decoder
// finds them while the pair's field flag is still the inferred one `field`.
void mbaff_skip_context(mb_t *mb, int field);

// ctxIdxInc of mb_field_decoding_flag (clause 9.3.3.1.1.1): the left and the
// top pair, when available, coded as fields.
int mbaff_field_flag_context(const mb_t *mb);
