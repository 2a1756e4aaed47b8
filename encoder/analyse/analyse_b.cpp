// Inter mode decision of B slices: direct and skip, 16x16 per list with bi-prediction, 16x8, 8x16 and 8x8, and the
// comparison with intra.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "dsp/mc.h"
#include "encoder/analyse/analyse.h"
#include "encoder/analyse/analyse_inter.h"
#include "encoder/analyse/rd.h"
#include "encoder/state.h"
#include "encoder/recon/macroblock_encode.h"

using namespace analyse_inter;

namespace {

// The 16x16 searches of one B macroblock, per list and reference.
struct b_search_t {
  me_result_t m16[2][ANALYSE_REF_MAX];
  int best[2];
};

// Searches 16x16 of list `list`, reference `ref`, from the vectors the
// coded neighbours used for the same reference.
void search_b16x16(mb_t *mb, analyse_t *a, b_search_t *bs, int list, int ref, int *thresh) {
  me_result_t *m = &bs->m16[list][ref];
  me_setup_list(mb, a, list, ref, BLOCK_16x16, 0, 0, 4, 4, m);
  me_candidate_input_t in;
  memset(&in, 0, sizeof(in));
  const int pos[4] = {mb_cache_pos(-1, 0), mb_cache_pos(0, -1), mb_cache_pos(-1, -1), mb_cache_pos(4, -1)};
  for (int i = 0; i < 4; i++) {
    in.neighbour_valid[i] = mb->ref_index[list][pos[i]] == ref;
    in.neighbour_mv[i][0] = mb->mv[list][pos[i]][0];
    in.neighbour_mv[i][1] = mb->mv[list][pos[i]][1];
  }
  if (mb->ref[list][ref].lowres_mv) {
    in.lowres_valid = 1;
    in.lowres_mv[0] = mb->ref[list][ref].lowres_mv[mb->mb_xy][0];
    in.lowres_mv[1] = mb->ref[list][ref].lowres_mv[mb->mb_xy][1];
  }
  int16_t mvc[ME_CANDIDATES_MAX][2];
  const int n = me_candidates_16x16(&in, mvc);
  me_search(&a->me, m, mvc, n, thresh);
  if (m->cost < bs->m16[list][bs->best[list]].cost) bs->best[list] = ref;
}

// 16x16 of both lists with the motion search: list 1 reference 0, list 0
// reference 0, then the other references of list 0 and of list 1; the best
// of each list refined to quarter samples. Leaves the results in
// d->me16x16 and their predictions in pred. Returns 1, without the rest,
// when the macroblock is a skip candidate whose two reference-0 vectors lie
// within one quarter sample of the direct ones (B-skip).
int search_b_lists(mb_t *mb, analyse_t *a, b_search_t *bs, pred16_t pred[2]) {
  mb_decision_t *d = &a->d;
  me_set_range(&a->me, mb->mv_min, mb->mv_max);
  int nref[2], thresh[2] = {COST_MAX, COST_MAX};
  for (int l = 0; l < 2; l++) {
    nref[l] = mb->ref_count[l] < ANALYSE_REF_MAX ? mb->ref_count[l] : ANALYSE_REF_MAX;
    bs->best[l] = 0;
  }
  for (int l = 1; l >= 0; l--)
    if (nref[l] > 0) search_b16x16(mb, a, bs, l, 0, nref[l] > 1 ? &thresh[l] : nullptr);
  if (d->skip_candidate && d->direct_ok && nref[0] > 0 && nref[1] > 0) {
    int near = 1;
    for (int l = 0; l < 2; l++) {
      const int16_t *mv = bs->m16[l][0].mv, *dmv = mb->direct_mv[l][0];
      near &= mb->direct_ref[l][0] == 0 && abs(mv[0] - dmv[0]) + abs(mv[1] - dmv[1]) <= 1;
    }
    if (near) return 1;
  }
  for (int l = 0; l < 2; l++)
    for (int ref = 1; ref < nref[l]; ref++) search_b16x16(mb, a, bs, l, ref, &thresh[l]);
  for (int l = 0; l < 2; l++) {
    if (nref[l] <= 0) continue;
    me_result_t *m = &bs->m16[l][bs->best[l]];
    if (d->rd_level == 0 && a->subme > 0) me_refine_qpel(&a->me, m);
    keep_result(&d->me16x16[l], m);
    predict16x16(mb, l, m->ref_index, m->mv[0], m->mv[1], &pred[l]);
  }
  return 0;
}

// Direct vectors that reach rows of a reference another frame thread has
// not finished cannot be used.
static int direct_within_thread_range(const mb_t *mb) {
  if (mb->mv_limit_y_max <= 0) return 1;
  for (int l = 0; l < 2; l++)
    for (int i = 0; i < 16; i++)
      if (mb->direct_ref[l][i >> 2] >= 0 && mb->direct_mv[l][i][1] > mb->mv_limit_y_max) return 0;
  return 1;
}

// The direct prediction of the slice's mode into fdec; with --direct auto
// both modes are tried first and their B-skip results counted for the
// choice of later frames. Returns whether direct may be used.
int prepare_direct(mb_t *mb, analyse_t *a) {
  const lorv_param_t *param = mb->param;
  if (param->direct == LORV_DIRECT_PRED_NONE) return 0;
  const int saved = mb->type;
  mb->type = B_DIRECT;
  if (param->direct == LORV_DIRECT_PRED_AUTO)
    for (int spatial = 0; spatial < 2; spatial++)
      if (mb_predict_mv_direct16x16(mb, spatial) && direct_within_thread_range(mb)) {
        macroblock_mc(mb);
        a->direct_score[spatial] += macroblock_probe_bskip(mb);
      }
  const int ok = mb_predict_mv_direct16x16(mb, mb->direct_spatial) && direct_within_thread_range(mb);
  if (ok) macroblock_mc(mb);
  mb->type = saved;
  return ok;
}

// Luma prediction of the w x h block at (x, y) of the macroblock from
// reference `ref` of `list` at vector mv, into buf (stride 16) or in place.
void predict_block(const mb_t *mb, int list, int ref, const int16_t mv[2], int x, int y, int w, int h, uint8_t *buf,
                   const uint8_t **pix, intptr_t *stride) {
  const mb_ref_t *r = &mb->ref[list][ref];
  const intptr_t s = r->stride[0];
  const intptr_t off = 16 * mb->mb_x + x + (16 * mb->view_mb_y + y) * s;
  uint8_t *src[4];
  ref_planes(r, off, src);
  *stride = 16;
  *pix = mb->func->mc->get_ref(buf, stride, src, s, mv[0], mv[1], w, h, nullptr);
}

// Bits of the B 8x8 sub-partitions L0, L1, bi and direct.
const int b_sub_bits[4] = {3, 3, 5, 1};

// B 8x8: per 8x8 block list 0 and list 1 searched at the best 16x16
// reference of each, their bi-prediction and direct (dpred, when
// d->direct_ok), the cheapest kept in coding order so that later blocks
// predict their vectors from it. Returns the total cost with the type's
// bits; the prediction of the choice goes into out.
int analyse_b8x8(mb_t *mb, analyse_t *a, const b_search_t *bs, const pred16_t *dpred, pred16_t *out) {
  mb_decision_t *d = &a->d;
  const int lambda = d->lambda;
  const metric_choice_t *metric = mb->func->metric;
  int total = 9 * lambda;
  out->pix = out->buf;
  out->stride = 16;
  const int weight = mc_implicit_weight(mb->view_poc, mb->ref[0][bs->best[0]].poc, mb->ref[1][bs->best[1]].poc,
                                        mb->param->weightb);
  for (int i = 0; i < 4; i++) {
    const int bx = 2 * (i & 1), by = 2 * (i >> 1), x = 4 * bx, y = 4 * by;
    const uint8_t *fenc = mb->fenc[0] + x + y * SRC_STRIDE;
    me_result_t m[2];
    alignas(16) uint8_t buf[3][16 * 8];
    const uint8_t *pix[3];
    intptr_t stride[3];
    int cost[4];
    for (int l = 0; l < 2; l++) {
      const me_result_t *m16 = &bs->m16[l][bs->best[l]];
      me_setup_list(mb, a, l, bs->best[l], BLOCK_8x8, bx, by, 2, 2, &m[l]);
      const int16_t mvc[2][2] = {{m16->mv[0], m16->mv[1]}, {0, 0}};
      me_search(&a->me, &m[l], mvc, 2, nullptr);
      if (d->rd_level == 0 && a->subme > 0) me_refine_qpel(&a->me, &m[l]);
      predict_block(mb, l, m[l].ref_index, m[l].mv, x, y, 8, 8, buf[l], &pix[l], &stride[l]);
      cost[l] = m[l].cost + lambda * b_sub_bits[l];
    }
    mb->func->mc->avg[BLOCK_8x8](buf[2], 16, pix[0], stride[0], pix[1], stride[1], weight);
    pix[2] = buf[2];
    stride[2] = 16;
    cost[2] = metric->mode_cmp[BLOCK_8x8](fenc, SRC_STRIDE, buf[2], 16) + m[0].cost_mv + m[1].cost_mv + m[0].ref_cost +
              m[1].ref_cost + lambda * b_sub_bits[2];
    cost[3] = d->direct_ok ? metric->mode_cmp[BLOCK_8x8](fenc, SRC_STRIDE, dpred->pix + x + y * dpred->stride,
                                                      dpred->stride) + lambda * b_sub_bits[3]
                           : COST_MAX;
    int k = 0;
    for (int j = 1; j < 4; j++)
      if (cost[j] < cost[k]) k = j;
    total += cost[k];
    static const int subs[4] = {SUB_L0_8x8, SUB_L1_8x8, SUB_BI_8x8, SUB_DIRECT_8x8};
    d->sub_partition[i] = subs[k];
    for (int l = 0; l < 2; l++) keep_result(&d->b8x8[l][i], &m[l]);
    const uint8_t *src = k == 3 ? dpred->pix + x + y * dpred->stride : pix[k];
    const intptr_t ss = k == 3 ? dpred->stride : stride[k];
    for (int r = 0; r < 8; r++) memcpy(out->buf + x + (y + r) * 16, src + r * ss, 8);
    // The cache holds the choice for the vector prediction of the blocks
    // after it (the final cache update writes it again).
    for (int l = 0; l < 2; l++) {
      const int used = k == 2 || k == l;
      if (k == 3) {
        for (int q = 0; q < 4; q++) {
          const int idx = 4 * i + q, ref = mb->direct_ref[l][i];
          mb_cache_set_ref(mb, l, mb_block4x4_x[idx], mb_block4x4_y[idx], 1, 1, ref);
          mb_cache_set_mv(mb, l, mb_block4x4_x[idx], mb_block4x4_y[idx], 1, 1, ref >= 0 ? mb->direct_mv[l][idx][0] : 0,
                          ref >= 0 ? mb->direct_mv[l][idx][1] : 0);
        }
      } else {
        mb_cache_set_ref(mb, l, bx, by, 2, 2, used ? m[l].ref_index : -1);
        mb_cache_set_mv(mb, l, bx, by, 2, 2, used ? m[l].mv[0] : 0, used ? m[l].mv[1] : 0);
      }
    }
  }
  return total;
}

// Bits of B 16x8 / 8x16 by the list use (L0, L1, bi) of the first and the
// second half.
const int b_half_bits[3][3] = {{5, 7, 7}, {7, 5, 7}, {9, 9, 9}};

// A B 16x8 or 8x16 candidate: its type, cost, motion and prediction.
struct b_half_t {
  int type;
  int cost;
  mb_motion_t m[2][2];  // [list][half]
  pred16_t pred;
};

// B 16x8 (vertical 0) or 8x16 (1): per half both lists searched at the
// best 16x16 reference of each, from the 16x16 vector and the 8x8 vectors
// of the covered blocks, and their bi-prediction. The first half takes its
// cheapest list use, the second the one cheapest with the bits of the pair.
void analyse_b_halves(mb_t *mb, analyse_t *a, const b_search_t *bs, int vertical, b_half_t *r) {
  mb_decision_t *d = &a->d;
  const int lambda = d->lambda;
  const metric_choice_t *metric = mb->func->metric;
  const int pixel = vertical ? BLOCK_8x16 : BLOCK_16x8;
  const int w = vertical ? 2 : 4, h = vertical ? 4 : 2;
  const int weight = mc_implicit_weight(mb->view_poc, mb->ref[0][bs->best[0]].poc, mb->ref[1][bs->best[1]].poc,
                                        mb->param->weightb);
  r->cost = 0;
  r->pred.pix = r->pred.buf;
  r->pred.stride = 16;
  int first = 0;
  for (int i = 0; i < 2; i++) {
    const int bx = vertical ? 2 * i : 0, by = vertical ? 0 : 2 * i, x = 4 * bx, y = 4 * by;
    const int blocks[2] = {vertical ? i : 2 * i, vertical ? i + 2 : 2 * i + 1};
    const uint8_t *fenc = mb->fenc[0] + x + y * SRC_STRIDE;
    me_result_t m[2];
    alignas(16) uint8_t buf[3][16 * 16];
    const uint8_t *pix[3];
    intptr_t stride[3];
    int cost[3];
    for (int l = 0; l < 2; l++) {
      const me_result_t *m16 = &bs->m16[l][bs->best[l]];
      me_setup_list(mb, a, l, bs->best[l], pixel, bx, by, w, h, &m[l]);
      int16_t mvc[3][2] = {{m16->mv[0], m16->mv[1]}, {0, 0}, {0, 0}};
      int n = 1;
      for (int k = 0; k < 2; k++) {
        const mb_motion_t *b8 = &d->b8x8[l][blocks[k]];
        mvc[n][0] = b8->mv[0];
        mvc[n][1] = b8->mv[1];
        n++;
      }
      me_search(&a->me, &m[l], mvc, n, nullptr);
      if (d->rd_level == 0 && a->subme > 0) me_refine_qpel(&a->me, &m[l]);
      predict_block(mb, l, m[l].ref_index, m[l].mv, x, y, 4 * w, 4 * h, buf[l], &pix[l], &stride[l]);
      cost[l] = m[l].cost;
    }
    mb->func->mc->avg[pixel](buf[2], 16, pix[0], stride[0], pix[1], stride[1], weight);
    pix[2] = buf[2];
    stride[2] = 16;
    cost[2] = metric->mode_cmp[pixel](fenc, SRC_STRIDE, buf[2], 16) + m[0].cost_mv + m[1].cost_mv + m[0].ref_cost +
              m[1].ref_cost;
    int k = 0;
    if (i == 0) {
      for (int j = 1; j < 3; j++)
        if (cost[j] < cost[k]) k = j;
      first = k;
    } else {
      for (int j = 1; j < 3; j++)
        if (cost[j] + lambda * b_half_bits[first][j] < cost[k] + lambda * b_half_bits[first][k]) k = j;
      r->cost += lambda * b_half_bits[first][k];
      r->type = B_L0_L0 + 3 * first + k;
    }
    r->cost += cost[k];
    for (int l = 0; l < 2; l++) keep_result(&r->m[l][i], &m[l]);
    for (int row = 0; row < 4 * h; row++) memcpy(r->pred.buf + x + (y + row) * 16, pix[k] + row * stride[k], 4 * w);
    // The first half's choice is the neighbour of the second's prediction.
    for (int l = 0; l < 2; l++) {
      const int used = k == 2 || k == l;
      mb_cache_set_ref(mb, l, bx, by, w, h, used ? m[l].ref_index : -1);
      mb_cache_set_mv(mb, l, bx, by, w, h, used ? m[l].mv[0] : 0, used ? m[l].mv[1] : 0);
    }
  }
}

// A B candidate for RD decisions: its metric cost, type, partition and
// (16x8, 8x16) the motion of its halves.
struct b_candidate_t {
  int cost, type, partition;
  mb_motion_t half[2][2];
};

// Whether the decided B type may use the 8x8 transform.
int b_transform_8x8_possible(const mb_t *mb, const mb_decision_t *d) {
  if (!mb->transform_8x8_allowed || !mb->param->dct8x8 || mb->lossless) return 0;
  if (d->type == B_DIRECT) return mb->direct_8x8_inference;
  if (d->type == B_8x8)
    for (int i = 0; i < 4; i++)
      if (d->sub_partition[i] == SUB_DIRECT_8x8 && !mb->direct_8x8_inference) return 0;
  return 1;
}

// RD decision of a B macroblock: the candidates within a quarter of the
// best metric cost by RD cost (strict improvement in the order found), the
// other transform size for the winner, B-skip when its cost is below every
// RD cost, then the intra candidates by RD.
void rd_decide_b(mb_t *mb, analyse_t *a, const b_candidate_t *cands, int n, int best_metric, int bskip_cost) {
  mb_decision_t *d = &a->d;
  const int64_t bound = d->early_exit ? (int64_t)best_metric * 5 / 4 + 1 : (int64_t)COST_MAX;
  int best = COST_MAX, k = -1;
  d->transform_8x8 = 0;
  for (int i = 0; i < n; i++) {
    if (cands[i].cost > bound) continue;
    d->type = cands[i].type;
    d->partition = cands[i].partition;
    if (d->partition == PART_16x8 || d->partition == PART_8x16) memcpy(d->bhalf, cands[i].half, sizeof(d->bhalf));
    const int c = rd_mb_cost(mb, a, nullptr);
    if (c < best) best = c, k = i;
  }
  if (k < 0) k = 0;
  d->type = cands[k].type;
  d->partition = cands[k].partition;
  if (d->partition == PART_16x8 || d->partition == PART_8x16) memcpy(d->bhalf, cands[k].half, sizeof(d->bhalf));
  if (best < COST_MAX && b_transform_8x8_possible(mb, d)) {
    d->transform_8x8 = 1;
    const int c = rd_mb_cost(mb, a, nullptr);
    if (c <= best)
      best = c;
    else
      d->transform_8x8 = 0;
  }
  if (bskip_cost < best) {
    d->type = B_SKIP;
    d->partition = PART_16x16;
    d->transform_8x8 = 0;
    return;
  }
  const int type = d->type, partition = d->partition, t8 = d->transform_8x8;
  d->inter_type = type;
  d->inter_cost = best;
  intra_against(mb, a, best_metric);
  const int64_t ibound = (int64_t)best_metric * 17 / 16 + 1;
  rd_intra_candidates(mb, a, ibound < COST_MAX ? (int)ibound : COST_MAX);
  choose_final(a);
  if (d->type == type) {
    d->partition = partition;
    d->transform_8x8 = t8;
  }
}

// B-skip: the direct prediction of the slice's mode is in fdec.
void set_bskip(mb_t *mb, analyse_t *a) {
  a->d.type = B_SKIP;
  a->d.partition = PART_16x16;
  a->d.transform_8x8 = 0;
  mb->skip_mc_done = 1;
}

}  // namespace

void analyse_slice_b(mb_t *mb, analyse_t *a) {
  mb_decision_t *d = &a->d;
  const lorv_param_t *param = mb->param;
  const int lambda = d->lambda;
  analyse_load_costs(mb, a);

  mb->skip_mc_done = 0;
  d->direct_ok = prepare_direct(mb, a);
  pred16_t dpred;
  int direct_cost = COST_MAX;
  int bskip_cost = COST_MAX;
  if (d->direct_ok) {
    // The padding rows below the picture are never shown.
    int skip = !mb->field && 16 * mb->view_mb_y >= mb->height;
    if (!skip && d->rd_level > 0) {
      // By distortion: the direct prediction against the smallest coded
      // macroblock.
      skip = rd_skip_by_ssd(mb, a);
      bskip_cost = (int)std::min<uint64_t>(rd_distortion(mb, a) + ((d->lambda2 + 128) >> 8), COST_MAX);
    } else if (!skip) {
      d->skip_candidate = macroblock_probe_bskip(mb);
      skip = a->subme < 3 && d->skip_candidate;
    }
    if (skip) {
      set_bskip(mb, a);
      return;
    }
    for (int y = 0; y < 16; y++) memcpy(dpred.buf + 16 * y, mb->fdec[0] + y * REC_STRIDE, 16);
    dpred.pix = dpred.buf;
    dpred.stride = 16;
    direct_cost = lambda + mb->func->metric->mode_cmp[BLOCK_16x16](mb->fenc[0], SRC_STRIDE, dpred.buf, 16);
  }

  pred16_t pred[2];
  int have[2] = {0, 0};
  b_search_t bs;
  if (a->me_ready) {
    if (search_b_lists(mb, a, &bs, pred)) {
      set_bskip(mb, a);
      return;
    }
    for (int l = 0; l < 2; l++) have[l] = mb->ref_count[l] > 0;
  } else {
    // No search context: the predicted and the zero vector only.
    for (int l = 1; l >= 0; l--)
      if (mb->ref_count[l] > 0) {
        search16x16(mb, a, l, 0, &d->me16x16[l], &pred[l]);
        have[l] = 1;
      }
    for (int l = 0; l < 2; l++)
      if (have[l]) search_list(mb, a, l, &d->me16x16[l], &pred[l]);
  }

  int best = COST_MAX, type = B_L0_L0;
  pred16_t *best_pred = nullptr;
  // Every candidate with its metric cost, for RD decisions.
  b_candidate_t cands[7];
  int ncand = 0;
  if (have[0]) cands[ncand++] = {d->me16x16[0].cost + 3 * lambda, B_L0_L0, PART_16x16, {}};
  if (have[1]) cands[ncand++] = {d->me16x16[1].cost + 3 * lambda, B_L1_L1, PART_16x16, {}};
  if (have[0] && d->me16x16[0].cost + 3 * lambda < best) {
    best = d->me16x16[0].cost + 3 * lambda;
    type = B_L0_L0;
    best_pred = &pred[0];
  }
  if (have[1] && d->me16x16[1].cost + 3 * lambda < best) {
    best = d->me16x16[1].cost + 3 * lambda;
    type = B_L1_L1;
    best_pred = &pred[1];
  }

  pred16_t bi;
  if (have[0] && have[1]) {
  const metric_choice_t *metric = mb->func->metric;
    const mb_motion_t *m0 = &d->me16x16[0], *m1 = &d->me16x16[1];
    const int w = mc_implicit_weight(mb->view_poc, mb->ref[0][m0->ref].poc, mb->ref[1][m1->ref].poc, param->weightb);
    mb->func->mc->avg[BLOCK_16x16](bi.buf, 16, pred[0].pix, pred[0].stride, pred[1].pix, pred[1].stride, w);
    bi.pix = bi.buf;
    bi.stride = 16;
    d->bi16x16[0] = *m0;
    d->bi16x16[1] = *m1;
    d->bi16x16_cost = metric->mode_cmp[BLOCK_16x16](mb->fenc[0], SRC_STRIDE, bi.buf, 16) + m0->cost_mv + m1->cost_mv +
                      d->ref_cost[0][m0->ref] + d->ref_cost[1][m1->ref];
    if (a->me_ready && a->subme >= 9) {
      // Joint refinement of the pair from the two best single-list vectors.
      me_result_t r0 = bs.m16[0][bs.best[0]], r1 = bs.m16[1][bs.best[1]];
      const int cost = me_refine_bidir(&a->me, &r0, &r1, w, nullptr) + r0.ref_cost + r1.ref_cost;
      if (cost < d->bi16x16_cost) {
        d->bi16x16_cost = cost;
        keep_result(&d->bi16x16[0], &r0);
        keep_result(&d->bi16x16[1], &r1);
        pred16_t p0, p1;
        predict16x16(mb, 0, r0.ref_index, r0.mv[0], r0.mv[1], &p0);
        predict16x16(mb, 1, r1.ref_index, r1.mv[0], r1.mv[1], &p1);
        mb->func->mc->avg[BLOCK_16x16](bi.buf, 16, p0.pix, p0.stride, p1.pix, p1.stride, w);
      }
    }
    if (m0->mv[0] || m0->mv[1] || m1->mv[0] || m1->mv[1]) {
      pred16_t z0, z1, zb;
      predict16x16(mb, 0, m0->ref, 0, 0, &z0);
      predict16x16(mb, 1, m1->ref, 0, 0, &z1);
      mb->func->mc->avg[BLOCK_16x16](zb.buf, 16, z0.pix, z0.stride, z1.pix, z1.stride, w);
      const int c0 = mv_cost_of(d->mv_cost, 0, 0, m0->mvp[0], m0->mvp[1]);
      const int c1 = mv_cost_of(d->mv_cost, 0, 0, m1->mvp[0], m1->mvp[1]);
      const int cost = metric->mode_cmp[BLOCK_16x16](mb->fenc[0], SRC_STRIDE, zb.buf, 16) + c0 + c1 +
                       d->ref_cost[0][m0->ref] + d->ref_cost[1][m1->ref];
      if (cost < d->bi16x16_cost) {
        d->bi16x16_cost = cost;
        d->bi16x16[0].mv[0] = d->bi16x16[0].mv[1] = 0;
        d->bi16x16[1].mv[0] = d->bi16x16[1].mv[1] = 0;
        d->bi16x16[0].cost_mv = c0;
        d->bi16x16[1].cost_mv = c1;
        memcpy(bi.buf, zb.buf, sizeof(bi.buf));
      }
    }
    cands[ncand++] = {d->bi16x16_cost + 5 * lambda, B_BI_BI, PART_16x16, {}};
    if (d->bi16x16_cost + 5 * lambda < best) {
      best = d->bi16x16_cost + 5 * lambda;
      type = B_BI_BI;
      best_pred = &bi;
    }
  }

  if (direct_cost < COST_MAX) cands[ncand++] = {direct_cost, B_DIRECT, PART_16x16, {}};
  if (direct_cost < best) {
    best = direct_cost;
    type = B_DIRECT;
    best_pred = mb->direct_8x8_inference ? &dpred : nullptr;
  }
  pred16_t p8;
  b_half_t halves[2];
  int partition = PART_16x16;
  if ((a->partitions & LORV_ANALYSE_BSUB16x16) && a->me_ready && have[0] && have[1]) {
    const int cost = analyse_b8x8(mb, a, &bs, &dpred, &p8);
    if (cost < COST_MAX) cands[ncand++] = {cost, B_8x8, PART_8x8, {}};
    if (cost < best) {
      best = cost;
      type = B_8x8;
      partition = PART_8x8;
      int t8 = 1;  // direct blocks take the 8x8 transform only with direct_8x8_inference
      for (int i = 0; i < 4; i++) t8 &= d->sub_partition[i] != SUB_DIRECT_8x8 || mb->direct_8x8_inference;
      best_pred = t8 ? &p8 : nullptr;
    }
    // 16x8 and 8x16 from the 8x8 results.
    for (int vertical = 0; vertical < 2; vertical++) {
      b_half_t &h = halves[vertical];
      analyse_b_halves(mb, a, &bs, vertical, &h);
      if (h.cost < COST_MAX) {
        cands[ncand] = {h.cost, h.type, vertical ? PART_8x16 : PART_16x8, {}};
        memcpy(cands[ncand++].half, h.m, sizeof(h.m));
      }
      if (h.cost < best) {
        best = h.cost;
        type = h.type;
        partition = vertical ? PART_8x16 : PART_16x8;
        best_pred = &h.pred;
        memcpy(d->bhalf, h.m, sizeof(d->bhalf));
      }
    }
  }

  if (d->rd_level > 0 && a->me_ready && best < COST_MAX) {
    rd_decide_b(mb, a, cands, ncand, best, bskip_cost);
    return;
  }
  d->inter_type = type;
  d->inter_cost = best;
  intra_against(mb, a, best);
  choose_final(a);
  if (d->type == type) d->partition = partition;
  if (!mb_is_intra(d->type) && best_pred) d->transform_8x8 = choose_transform(mb, best_pred);
}
