// Field macroblock pairs (MBAFF): the frame/field decision of a pair, the inferred field flag, the field views
// of the references, and the neighbour rules of clause 6.4.12.2 for the macroblock cache.
#pragma once
#include "dsp/deblock.h"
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

// Deblocking of macroblock (x, y) of a frame with pairs (clause 8.7): a
// field macroblock is filtered in its field, edges between frame and field
// macroblocks in the mixed forms with their strengths. `d` comes filled as
// for a progressive frame (planes at the macroblock's frame position, left
// and top edges against the macroblocks beside and above); same_slice_only
// leaves edges to other slices alone.
void mbaff_deblock_edges(const mb_t *mb, int x, int y, int same_slice_only, deblock_mb_t *d);

// The macroblock above (x, y) across its top edge in deblocking and
// whether the edge is mixed (frame against field); -1 when there is no
// such edge or it is the frame-over-field edge filtered per field.
int mbaff_deblock_top(const mb_t *mb, int x, int y, int *mixed);

// The top-edge strengths of a mixed edge (frame against field), per
// 4-column segment: 2 with coefficients on either side, else 1.
void mbaff_mixed_top_strength(const mb_t *mb, int xy, int top_xy, uint8_t bs[4]);
