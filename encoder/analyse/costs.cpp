// Cost tables of mode decision and motion search.
#include "encoder/analyse/costs.h"

#include <math.h>
#include <string.h>

#include "base/mem.h"
#include "core/quant_tables.h"
#include "encoder/analyse/analyse.h"

// Scales bit counts by the lambda of each QP into ready-made cost tables for mode decision and
// motion search. Init fills the reference and intra mode tables for every QP, then evaluates the
// vector bit formula once per distance and scales that list for each wanted QP. Any failure
// releases the partial result, so the caller gets a complete set or null.
int ue_bits(int v) {
  int bits = 1;
  unsigned t = (unsigned)v + 1;
  // Each halving of v + 1 adds two bits: v = 3 goes 4, 2, 1 and gives 5.
  while (t > 1) {
    t >>= 1;
    bits += 2;
  }
  return bits;
}

// b(n) in single precision, as the vector costs are defined.
static float mv_bits(int n) {
  if (n == 0) return 0.718f;
  return 2.0f * log2f((float)(n + 1)) + 1.718f;
}

static int build_mv_cost(analyse_costs_t *c, int qp, const float *bits) {
  // QP 12 is built first and may lie in the range too; its table must not be allocated twice.
  if (c->mv_cost[qp]) return 0;
  uint16_t *table = (uint16_t *)lorv_malloc((2 * MV_COST_RANGE + 1) * sizeof(uint16_t));
  if (!table) return -1;
  c->mv_cost[qp] = table + MV_COST_RANGE;
  float lambda = (float)lambda_by_qp[qp];
  for (int d = 0; d <= MV_COST_RANGE; d++) {
    float v = lambda * bits[d] + 0.5f;
    // Saturates before the cast, as converting a larger float to uint16_t is undefined.
    uint16_t cost = v >= 65535.0f ? 65535 : (uint16_t)v;
    c->mv_cost[qp][d] = cost;
    c->mv_cost[qp][-d] = cost;
  }
  return 0;
}

int analyse_costs_init(const lorv_param_t *param, analyse_costs_t **out, int qpmin, int qpmax) {
  *out = nullptr;
  analyse_costs_t *c = (analyse_costs_t *)lorv_calloc(sizeof(analyse_costs_t));
  if (!c) return -1;
  if (qpmax > LORV_QP_MAX) qpmax = LORV_QP_MAX;
  if (qpmax < 0) qpmax = 0;
  c->mv_qp_min = qpmin < QUANT_QP_MAX_H264 ? qpmin : QUANT_QP_MAX_H264;
  if (c->mv_qp_min < 0) c->mv_qp_min = 0;
  // Keeps the range non-empty: qpmin 60 with qpmax 40 becomes 51, then 40.
  if (c->mv_qp_min > qpmax) c->mv_qp_min = qpmax;
  c->mv_qp_max = qpmax;

  for (int qp = 0; qp < TRELLIS_QP_COUNT; qp++) {
    int lambda = lambda_by_qp[qp];
    for (int i = 0; i < REF_COST_COUNT; i++) {
      int b2 = lambda * ue_bits(i);
      c->ref_cost[qp][0][i] = 0;
      c->ref_cost[qp][1][i] = (uint16_t)lambda;
      c->ref_cost[qp][2][i] = (uint16_t)(b2 > 65535 ? 65535 : b2);
    }
    for (int i = 0; i < INTRA_MODE_COST_SIZE; i++) c->intra_mode_cost[qp][i] = (uint16_t)(i == 8 ? 0 : lambda * 3);
  }

  float *bits = (float *)lorv_malloc((MV_COST_RANGE + 1) * sizeof(float));
  if (!bits) {
    analyse_costs_free(c);
    return -1;
  }
  for (int i = 0; i <= MV_COST_RANGE; i++) bits[i] = mv_bits(i);
  int fail = build_mv_cost(c, 12, bits);
  for (int qp = c->mv_qp_min; qp <= c->mv_qp_max && !fail; qp++) fail = build_mv_cost(c, qp, bits);
  lorv_free(bits);
  if (fail) {
    analyse_costs_free(c);
    return -1;
  }
  // With a lambda of 1, 2 * log2(2014) + 1.718 is about 23.67, and adding 0.5 truncates to 24.
  if (c->mv_cost[12][2013] != 24) {
    analyse_log(param, LORV_LOG_ERROR, "MV cost test failed: lorv has been miscompiled!\n");
    analyse_costs_free(c);
    return -1;
  }
  *out = c;
  return 0;
}

// Stored pointers address the centre entry, so the allocation starts MV_COST_RANGE entries
// earlier.
void analyse_costs_free(analyse_costs_t *c) {
  if (!c) return;
  for (int qp = 0; qp < TRELLIS_QP_COUNT; qp++)
    if (c->mv_cost[qp]) lorv_free(c->mv_cost[qp] - MV_COST_RANGE);
  lorv_free(c);
}

const uint16_t *analyse_mv_cost(const analyse_costs_t *c, int qp) {
  if (qp < c->mv_qp_min) qp = c->mv_qp_min;
  if (qp > c->mv_qp_max) qp = c->mv_qp_max;
  return c->mv_cost[qp];
}
