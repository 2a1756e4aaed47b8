// Motion estimation: full-sample search patterns, sub-sample refinement, bi-directional refinement and vector ranges.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "dsp/mc.h"
#include "dsp/pixel.h"
#include "encoder/analyse/metrics.h"

// Candidate vectors a search takes besides the prediction.
enum { ME_CANDIDATES_MAX = 16 };

// The search settings of one thread for the current slice and macroblock.
// me_context_init fills the tables and settings, me_set_range the vector
// range of each macroblock; everything else is read-only during a search.
typedef struct me_context_t {
  const pixel_metric_table_t *pixel;  // sad, sad4
  const metric_choice_t *metric;      // search_cmp*, mode_cmp*
  const mc_function_t *mc;            // get_ref, mc_chroma, avg
  int method;         // LORV_ME_*
  int me_range;       // --merange
  int subme;          // the slice's subme level (0..11)
  int chroma_me;      // chroma in the mode-metric costs of the sub-sample passes
  int chroma_format;  // 0 no chroma, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int early_exit;     // the reference early exit of the half-sample pass may stop a search

  // Vector range of the current macroblock in quarter samples, [0] x, [1] y
  // (inclusive), and the full-sample search limits derived from it.
  int mv_min[2], mv_max[2];
  int mv_min_fpel[2], mv_max_fpel[2];

  // Scratch of the exhaustive searches, sized for me_range by
  // me_context_init: per row the vector costs of the positions and the
  // indices the DC filter keeps; the candidates of tesa.
  uint16_t *row_cost;
  int16_t *row_index;
  int row_capacity;
  struct me_candidate_t *tesa;
  int tesa_capacity;
} me_context_t;

// One search: one block of the current macroblock against one reference.
// The caller fills everything above `mv`; the search fills the results.
typedef struct me_result_t {
  int pixel;  // BLOCK_16x16 .. BLOCK_4x4

  // The source block: luma at fenc[0], the co-located chroma blocks at
  // fenc[1] and fenc[2] (U, V), all with row stride SRC_STRIDE.
  const uint8_t *fenc[3];
  // The four luma planes of the reference (full, half H, half V, centre) at
  // the block's own position (vector 0), sharing `stride`.
  uint8_t *ref[4];
  // The weighted full-sample luma plane at the same position, searched in
  // place of ref[0] by the full-sample stage; null when unweighted.
  const uint8_t *ref_weighted;
  intptr_t stride;
  // Chroma of the reference at the block's chroma position: the
  // interleaved U,V plane (4:2:0, 4:2:2) or the four planes of U and of V
  // (4:4:4), with their stride.
  const uint8_t *ref_chroma;
  uint8_t *ref444[2][4];
  intptr_t stride_chroma;
  // Explicit weights of the reference (luma, U, V), or null.
  const mc_weight_t *weight;
  // Integral sums at the block's position for the exhaustive searches: 8x8
  // sums, and 4x4 sums for blocks narrower or shorter than 16 samples that
  // are split into 4x4 blocks; null disables the DC filter.
  const uint16_t *integral8;
  const uint16_t *integral4;
  intptr_t integral_stride;  // in elements

  int ref_index;
  int ref_cost;           // bits of the reference index times lambda, added to `cost`
  int16_t mvp[2];         // predicted vector (clause 8.4.1.3), quarter samples
  const uint16_t *mv_cost;  // centred vector-cost table of the QP

  // Results.
  int16_t mv[2];  // quarter samples, inside the context's range
  int cost;       // distortion + vector cost + ref_cost
  int cost_mv;    // vector cost alone
} me_result_t;

// Binds the tables and settings and sizes the scratch of the exhaustive
// searches for `me_range`. `chroma_me` is the slice's decision: chroma
// counts in the sub-sample costs of blocks of 8x8 and smaller, and of every
// block in 4:4:4. Returns 0, or -1 when the scratch cannot be allocated.
int me_context_init(me_context_t *c, const pixel_metric_table_t *pixel, const metric_choice_t *metric,
                    const mc_function_t *mc, int method,
                    int me_range, int subme, int chroma_me, int chroma_format, int early_exit);
void me_context_free(me_context_t *c);

// The vector range of macroblock (mb_x, mb_y) of a mb_width x mb_height
// picture in quarter samples: up to 24 samples beyond each picture edge,
// within [-4 * mv_range, 4 * mv_range - 1] (mv_range in samples, 0 = no
// limit); the downward vertical component at most mv_limit_y_max when that
// is above 0 (rows another frame thread has finished); the rightward one at
// most max_right_x when that is not INT32_MAX (left of an intra-refresh
// column).
void me_mv_range(int mb_x, int mb_y, int mb_width, int mb_height, int mv_range, int mv_limit_y_max, int max_right_x,
                 int mv_min[2], int mv_max[2]);
// Sets the range of the current macroblock and the full-sample search
// limits: the range in whole samples, 6 samples further in.
void me_set_range(me_context_t *c, const int mv_min[2], const int mv_max[2]);

// Full-sample search by the context's method from the prediction and the
// `mvc_count` candidates, then the in-search sub-sample refinement of its
// subme level. `halfpel_thresh`, when not null, is the reference early exit
// shared by the searches of one partition over several references: the
// best total cost so far (COST_MAX at first), updated here.
void me_search(const me_context_t *c, me_result_t *m, const int16_t (*mvc)[2], int mvc_count, int *halfpel_thresh);

// Sub-sample refinement of a searched vector with the refinement iteration
// counts of the subme level (after mode decision).
void me_refine_qpel(const me_context_t *c, me_result_t *m);

// The weighted duplicate of reference 0 (--weightp 2): takes the vector of
// `m` (searched on reference 0), measures it on the duplicate and refines
// it by at most 2 quarter-sample steps.
void me_refine_qpel_refdupe(const me_context_t *c, me_result_t *m);

// Joint refinement of a bi-predicted pair (same block, list 0 and list 1),
// `weight` the implicit weight of the list-0 prediction (32 = average).
// Updates the vectors and vector costs of both records and returns the
// cost of the pair: mode metric of the weighted average plus both vector
// costs (no reference costs). Leaves the pair unchanged and returns the
// cost of the pair as given when either vector lies within 8 quarter
// samples of the range border.
//
// With `rd` (not null) the pair is chosen by RD cost instead: every
// combination whose metric cost lies within 17/16 of the best metric cost
// seen gets the RD cost of rd->cost, the lowest wins, and the passes stop
// when the centre wins; the return value is then the pair's RD cost.
struct me_rd_t;
int me_refine_bidir(const me_context_t *c, me_result_t *m0, me_result_t *m1, int weight, const me_rd_t *rd);

// Rate-distortion cost of a candidate motion, given by the caller (the
// analysis encodes and counts the macroblock with it): `mv[0]` the vector of
// a single-list block, or `mv[0]`, `mv[1]` the list-0 and list-1 vectors of
// a pair.
struct me_rd_t {
  int (*cost)(void *opaque, const int16_t mv[2][2]);
  void *opaque;
};

// Mode-metric cost (with chroma where the sub-sample passes count it) plus
// vector cost of the block of `m` at vector (mx, my).
int me_mode_cost(const me_context_t *c, const me_result_t *m, int mx, int my);

// RD refinement of the vector of `m` (RD levels 2 and 3): positions whose
// mode-metric cost lies within 17/16 of the best metric cost seen are scored
// by rd->cost: the current vector (its RD cost `rd_known` when not below 0),
// the predicted vector, then, unless the vector lies within 3 quarter
// samples of the range border, a quarter-sample hexagon followed by up to 9
// steps of 3 new points in the direction of the move while it keeps moving
// and stays 3 inside the range, and the 8 neighbours of the result. Leaves
// the best vector and its vector cost in `m` and returns its RD cost.
int me_refine_rd(const me_context_t *c, me_result_t *m, const me_rd_t *rd, int rd_known);

// ---- Candidates of the 16x16 search ----------------------------------------------

// What the analysis knows of one reference for the 16x16 candidates, in
// the order they are taken.
typedef struct me_candidate_input_t {
  // B slices: the direct vector of the macroblock's last 4x4 block when its
  // reference is the searched one.
  int direct_valid;
  int16_t direct_mv[2];
  // Reference 0: the lookahead's half-resolution vector of the macroblock
  // at this frame distance, or 0x7fff in x when it has none.
  int lowres_valid;
  int16_t lowres_mv[2];
  // The 16x16 vectors found for this reference in the left, top, top-left
  // and top-right macroblocks; a missing neighbour counts as zero.
  int neighbour_valid[4];
  int16_t neighbour_mv[4][2];
  // The co-located, right and below macroblock vectors of the first list-0
  // reference, scaled by (v * temporal_scale + 128) >> 8.
  int temporal_count;
  int16_t temporal_mv[3][2];
  int temporal_scale;
} me_candidate_input_t;

// Fills mvc (at least 9 entries) and returns the count.
int me_candidates_16x16(const me_candidate_input_t *in, int16_t (*mvc)[2]);
