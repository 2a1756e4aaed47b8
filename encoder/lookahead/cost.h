// Frame cost estimation on the half-resolution planes: intra, P and B estimates per macroblock and per row, cached in the frame records.
#pragma once
#include <stdint.h>

#include "api/lorv.h"
#include "core/frame.h"
#include "dsp/mc.h"
#include "dsp/pixel.h"
#include "dsp/predict.h"
#include "encoder/analyse/metrics.h"
#include "encoder/me/me.h"
#include "encoder/threads/threads.h"

// Small bias added to every block cost, and the penalty of intra blocks and
// of non-zero vectors (times lambda).
enum { LOWRES_BLOCK_BIAS = 4, LOWRES_PENALTY = 5, LOWRES_SKIP_THRESHOLD = 64 };

struct lowres_band_t;

// Everything the estimation of one lookahead context needs: the tables, the
// settings that shape the estimates, the search settings and the scratch of
// its worker bands. One per lookahead context (its own thread, or the
// encoder when the lookahead runs inline); frame_cost is not reentrant on
// one context.
typedef struct lowres_search_t {
  const pixel_metric_table_t *pixf;
  const metric_choice_t *metric;  // mode_cmp: the mode-decision metric
  pixel_intra3_t intra_cmp3_8x8c;  // three chroma-style 8x8 predictions in that metric
  const mc_function_t *mc;
  const intra_predict_table_t *predict;
  const uint16_t *mv_cost;  // vector costs of QP 12, centred
  int lambda;               // lambda of QP 12: 1
  me_context_t me;          // the search of the low-resolution vectors

  // Settings (from the validated parameter block).
  int mb_width, mb_height;
  int bframes, b_bias, subme, weightb, weightp;
  int aq;     // per-macroblock quantiser factors weight the *_aq costs
  int vbv;    // row costs are kept
  int edges;  // the outer ring of macroblocks is estimated too (macroblock-tree, VBV)
  int slices;             // slices per frame, for the header cost of weights
  int chroma_format;      // 1 4:2:0, 2 4:2:2, 3 4:4:4
  int chroma_v_shift;

  // Worker bands: one, or `threads` run on `pool`.
  int threads;
  lorv_pool_t *pool;
  int64_t estimate_time;  // microseconds of fresh estimates (atomic: the threading summary reads it)
  int64_t band_cpu_time;  // processor microseconds of the bands, on whichever threads (atomic)
  struct lowres_band_t *band;

  // Weighted prediction: the weighted copy of a reference's half-resolution
  // plane (lookahead mode) and the motion-compensated references of the
  // decision-mode search (luma, and U and V side by side with the source).
  uint8_t *weight_buffer;
  intptr_t weight_stride;
  uint8_t *mc_luma;
  uint8_t *mc_chroma;  // rows of [reference U | reference V | source U | source V] (4:2:0, 4:2:2)
  intptr_t mc_chroma_stride;
} lowres_search_t;

// What lowres_search_init needs besides the parameter block.
typedef struct lowres_tables_t {
  const pixel_metric_table_t *pixf;
  const metric_choice_t *metric;
  const mc_function_t *mc;
  const intra_predict_table_t *predict;
  const uint16_t *mv_cost_qp12;
} lowres_tables_t;

// Fills the context for macroblock grid mb_width x mb_height; `threads`
// worker bands (1 = on the caller's thread; more start a pool). 0, or -1
// after an allocation or thread failure (the context is then freed).
int lowres_search_init(lowres_search_t *s, const lorv_param_t *param, const lowres_tables_t *tables, int mb_width,
                       int mb_height, int threads);
void lowres_search_free(lowres_search_t *s);

// Macroblocks that count in frame costs: the interior ((w - 2) * (h - 2)),
// or all of them when the grid is under 3 wide or high.
int lowres_scored_mb_count(int mb_width, int mb_height);

// The cost of frame b of `frames` predicted from p0 (past) and p1 (future):
// p0 = p1 = b intra only, b = p1 > p0 a P-frame, p0 < b < p1 a B-frame
// (scaled by 100 / (120 + b_bias)). Cached in frames[b]; with `intra_penalty`
// the result (not the cache) is raised by cost * intra_mb_count[b - p0] /
// (8 N).
int frame_cost(lowres_search_t *s, lorv_frame_t **frames, int p0, int p1, int b, int intra_penalty);
