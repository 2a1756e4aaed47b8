// Trellis quantisation with CABAC: a Viterbi search over the level-context nodes of coeff_abs_level_minus1 with the coder's own state costs.
#include <stdlib.h>
#include <string.h>

#include "encoder/entropy/cabac.h"
#include "encoder/entropy/cabac_residual.h"
#include "encoder/recon/trellis.h"

namespace {

const int64_t SCORE_NONE = INT64_MAX / 4;

// One path: its score, the last level it chose (an index into the shared
// history, -1 for none) and the ten level contexts as the path left them.
struct node_t {
  int64_t score;
  int history;
  uint8_t ctx[10];
};

// A non-zero level chosen at scanning index `k` after the entry `prev`.
struct choice_t {
  int16_t level;
  int8_t k;
  int16_t prev;
};

// Bits (1/256) of level `level` (>= 1) with the sign from the path's
// contexts at node `n`; updates ctx and returns the node after it.
int level_bits(uint8_t ctx[10], int n, int level, int *bits) {
  const int c1 = cabac_level1_ctx[n];
  const int s = ctx[c1];
  if (level == 1) {
    *bits = cabac_entropy[s] + 256;
    ctx[c1] = cabac_transition[s][0];
    return cabac_next_eq1[n];
  }
  *bits = cabac_entropy[s ^ 1];
  ctx[c1] = cabac_transition[s][1];
  const int g = cabac_gt1_ctx[0][n];
  const int prefix = level < 15 ? level : 15;
  const int s2 = ctx[g];
  *bits += cabac_size_unary[prefix - 1][s2];  // the sign included
  ctx[g] = cabac_transition_unary[prefix - 1][s2];
  if (level >= 15) *bits += 256 * cabac_size_ue_bypass_bits(0, level - 15);
  return cabac_next_gt1[n];
}

}  // namespace

int trellis_quant_cabac(const trellis_block_t *b, int16_t *dct) {
  const int n = b->size, first = b->ac;
  const int count = n - first;  // coded scanning positions: 15, 16 or 64
  const int cat = b->cabac_cat;
  int16_t coef[64];
  memcpy(coef, dct, n * sizeof(int16_t));
  int q[64], last = -1;
  for (int k = 0; k < count; k++) {
    const int p = b->scan[k + first];
    q[k] = (int)(((int64_t)abs(coef[p]) * b->qmul[p] + (1 << 15)) >> 16);
    if (q[k]) last = k;
  }
  if (last < 0) {
    memset(dct, 0, n * sizeof(int16_t));
    return 0;
  }
  const uint8_t *st = b->cabac_state;
  const int field = b->field;
  const int sig = cabac_sig_base[field][cat], lst = cabac_last_base[field][cat];
  const int64_t lambda2 = b->lambda2;
  auto rate = [lambda2](int64_t bits) { return (bits * lambda2) >> 4; };

  node_t nodes[8], next[8];
  for (int i = 0; i < 8; i++) nodes[i].score = SCORE_NONE;
  nodes[0].score = 0;
  nodes[0].history = -1;
  memcpy(nodes[0].ctx, st + cabac_abs_base[cat], 10);
  choice_t history[64 * 16];
  int used = 0;

  for (int k = last; k >= 0; k--) {
    const int p = b->scan[k + first];
    const int c = coef[p];
    const int coded_map = k < count - 1;  // the final position's flags are never coded
    const int s_sig = coded_map ? st[sig + cabac_sig_inc(cat, k, field)] : 0;
    const int s_last = coded_map ? st[lst + cabac_last_inc(cat, k)] : 0;
    for (int i = 0; i < 8; i++) next[i].score = SCORE_NONE;
    // A zero keeps every path where it is: above the last level it is not
    // coded, below it costs a 0 significance flag.
    const int64_t d0 = trellis_distortion(b, p, c, 0);
    const int64_t sig0 = coded_map ? rate(cabac_entropy[s_sig]) : 0;
    for (int i = 0; i < 8; i++)
      if (nodes[i].score < SCORE_NONE) {
        next[i] = nodes[i];
        next[i].score += d0 + (i ? sig0 : 0);
      }
    for (int l = q[k]; l >= q[k] - 1 && l > 0; l--) {
      const int64_t d = trellis_distortion(b, p, c, c < 0 ? -l : l);
      // Significance 1, then last: 1 for the first level of a path.
      const int flags_first = coded_map ? cabac_entropy[s_sig ^ 1] + cabac_entropy[s_last ^ 1] : 0;
      const int flags_more = coded_map ? cabac_entropy[s_sig ^ 1] + cabac_entropy[s_last] : 0;
      for (int i = 0; i < 8; i++) {
        if (nodes[i].score >= SCORE_NONE) continue;
        uint8_t ctx[10];
        memcpy(ctx, nodes[i].ctx, 10);
        int bits;
        const int m = level_bits(ctx, i, l, &bits);
        const int64_t score = nodes[i].score + d + rate(bits + (i ? flags_more : flags_first));
        if (score >= next[m].score) continue;
        history[used] = {(int16_t)l, (int8_t)k, (int16_t)nodes[i].history};
        next[m].score = score;
        next[m].history = used++;
        memcpy(next[m].ctx, ctx, 10);
      }
    }
    memcpy(nodes, next, sizeof(nodes));
  }

  int best = 0;
  for (int i = 1; i < 8; i++)
    if (nodes[i].score < nodes[best].score) best = i;
  int16_t level[64] = {};
  for (int h = nodes[best].history; h >= 0; h = history[h].prev) {
    const int p = b->scan[history[h].k + first];
    level[p] = (int16_t)(coef[p] < 0 ? -history[h].level : history[h].level);
  }
  // The paths share a node once their level contexts differ: the exact
  // count of the result may exceed a plain rounding's, which is then kept.
  trellis_floor(b, coef, level, trellis_cost(b, coef, level));
  int nz = 0;
  for (int i = 0; i < n; i++) {
    dct[i] = level[i];
    nz |= level[i];
  }
  return nz != 0;
}
