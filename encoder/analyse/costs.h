// Cost tables of mode decision and motion search: intra mode, reference and vector bit costs (lambdas in recon/lambda.h).
#pragma once
#include <stdint.h>

#include "api/lorv.h"
#include "encoder/recon/lambda.h"

// The "infinite" cost of every decision.
#define COST_MAX (1 << 28)

// Bits of the unsigned Exp-Golomb code of v (v >= 0).
int ue_bits(int v);

// Intra 4x4 / 8x8 mode signalling: entry 8 + m - p is the cost of mode m
// when the predicted mode is p, 0 when they agree and lambda * 3 otherwise
// (the flag plus the 3-bit remainder of clause 7.3.5.1). A nine-mode
// searcher gets &intra_mode_cost[qp][8 - p] as its per-mode cost list.
#define INTRA_MODE_COST_SIZE 17

// Vector-cost tables reach component differences of +-16384 quarter samples.
#define MV_COST_RANGE 16384
// References a reference-cost table covers (field pictures double 16).
#define REF_COST_COUNT 32

// Built once at encoder open and shared, read-only, by every thread.
typedef struct analyse_costs_t {
  // Lowest and highest QP with a vector-cost table (QP 12 always has one,
  // for the lookahead).
  int mv_qp_min, mv_qp_max;
  // mv_cost[qp][d], d = -MV_COST_RANGE..MV_COST_RANGE: the cost of a vector
  // component differing by d from its prediction, min(round(lambda * b(|d|)),
  // 65535) with b(0) = 0.718 and b(n) = 2 * log2(n + 1) + 1.718. Points at
  // the centre entry; null for QPs without a table.
  uint16_t *mv_cost[TRELLIS_QP_COUNT];
  // ref_cost[qp][c][i]: bits of reference index i times lambda, for c = 0
  // (one active reference: nothing coded), 1 (two: te(v) is one bit) and 2
  // (three or more: ue(v)).
  uint16_t ref_cost[TRELLIS_QP_COUNT][3][REF_COST_COUNT];
  uint16_t intra_mode_cost[TRELLIS_QP_COUNT][INTRA_MODE_COST_SIZE];
} analyse_costs_t;

// Builds the tables for QPs min(qpmin, 51)..qpmax and QP 12, then checks the
// vector cost of QP 12 at distance 2013 (24): on a mismatch logs "MV cost
// test failed: lorv has been miscompiled!\n" through the log callback of
// `param` and fails. Returns 0, or -1 with *out null.
int analyse_costs_init(const lorv_param_t *param, analyse_costs_t **out, int qpmin, int qpmax);
void analyse_costs_free(analyse_costs_t *costs);

// The vector-cost table of `qp` (pointing at difference 0), the nearest
// built one when `qp` has none.
const uint16_t *analyse_mv_cost(const analyse_costs_t *costs, int qp);

// Cost of vector (mx, my) predicted as (px, py) with a centred table;
// differences beyond the table cost as much as its last entry.
static inline int mv_cost_of(const uint16_t *mv_cost, int mx, int my, int px, int py) {
  int dx = mx - px, dy = my - py;
  dx = dx < -MV_COST_RANGE ? -MV_COST_RANGE : dx > MV_COST_RANGE ? MV_COST_RANGE : dx;
  dy = dy < -MV_COST_RANGE ? -MV_COST_RANGE : dy > MV_COST_RANGE ? MV_COST_RANGE : dy;
  return mv_cost[dx] + mv_cost[dy];
}
