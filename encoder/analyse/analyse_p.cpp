// Inter mode decision of P slices: skip, partitions with their motion search, and the comparison with intra.
#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "base/intops.h"
#include "dsp/mc.h"
#include "encoder/analyse/analyse.h"
#include "encoder/analyse/analyse_inter.h"
#include "encoder/analyse/rd.h"
#include "encoder/state.h"
#include "encoder/recon/macroblock_encode.h"

namespace {

using namespace analyse_inter;

// ---- Motion search of P partitions ----------------------------------------------

// Bits of the sub-partition of a P 8x8 block by shape: 8x8, 8x4, 4x8, 4x4.
const int sub_bits[4] = {1, 3, 3, 5};

void me_setup(const mb_t *mb, const analyse_t *a, int ref, int pixel, int bx, int by, int w, int h, me_result_t *m) {
  me_setup_list(mb, a, 0, ref, pixel, bx, by, w, h, m);
}

void cache_block(mb_t *mb, int bx, int by, int w, int h, const me_result_t *m) {
  mb_cache_set_ref(mb, 0, bx, by, w, h, m->ref_index);
  mb_cache_set_mv(mb, 0, bx, by, w, h, m->mv[0], m->mv[1]);
}

// Distortion alone of a search result.
int cost_nomv(const me_result_t *m) { return m->cost - m->cost_mv - m->ref_cost; }

// The searches of one P macroblock. Per reference: the 16x16 result and the
// vectors later partitions start from (the 16x16 result, then the 8x8
// blocks as they are searched).
struct p_search_t {
  me_result_t m16[ANALYSE_REF_MAX];
  int16_t mvc[ANALYSE_REF_MAX][5][2];
  int best16;
  me_result_t m8[4];
  me_result_t m4x4[4][4], m8x4[4][2], m4x8[4][2];
  int cost_sub[4];  // chosen shape's cost per 8x8 block, with its sub-partition bits
  me_result_t m16x8[2], m8x16[2];
};

// 16x16 over every reference. Returns 1 when the fast skip test of
// reference 0 makes the macroblock P-skip.
int search_p16x16(mb_t *mb, analyse_t *a, p_search_t *ps) {
  mb_decision_t *d = &a->d;
  const int nref = mb->ref_count[0] < ANALYSE_REF_MAX ? mb->ref_count[0] : ANALYSE_REF_MAX;
  const int nb = mb->neighbour, x = mb->mb_x;
  const int columns = x + 1 < ANALYSE_MVR_COLUMNS;
  int thresh = COST_MAX;
  ps->best16 = 0;
  for (int ref = 0; ref < nref; ref++) {
    me_result_t *m = &ps->m16[ref];
    me_setup(mb, a, ref, BLOCK_16x16, 0, 0, 4, 4, m);
    me_candidate_input_t in;
    memset(&in, 0, sizeof(in));
    const struct {
      int valid;
      const int16_t *mv;
    } nbs[4] = {{!!(nb & MB_LEFT), a->mvr_left[ref]},
                {columns && (nb & MB_TOP), a->mvr_row[columns ? x : 0][ref]},
                {columns && (nb & MB_TOPLEFT) && x > 0, a->mvr_row[columns && x > 0 ? x - 1 : 0][ref]},
                {columns && (nb & MB_TOPRIGHT), a->mvr_row[columns ? x + 1 : 0][ref]}};
    for (int i = 0; i < 4; i++) {
      in.neighbour_valid[i] = nbs[i].valid;
      in.neighbour_mv[i][0] = nbs[i].mv[0];
      in.neighbour_mv[i][1] = nbs[i].mv[1];
    }
    if (mb->ref[0][ref].lowres_mv) {
      in.lowres_valid = 1;
      in.lowres_mv[0] = mb->ref[0][ref].lowres_mv[mb->mb_xy][0];
      in.lowres_mv[1] = mb->ref[0][ref].lowres_mv[mb->mb_xy][1];
    }
    int16_t mvc[ME_CANDIDATES_MAX][2];
    const int n = me_candidates_16x16(&in, mvc);
    me_search(&a->me, m, mvc, n, nref > 1 ? &thresh : nullptr);
    a->mvr_cur[ref][0] = m->mv[0];
    a->mvr_cur[ref][1] = m->mv[1];
    for (int k = 0; k < 5; k++) {
      ps->mvc[ref][k][0] = m->mv[0];
      ps->mvc[ref][k][1] = m->mv[1];
    }
    if (ref == 0 && d->skip_candidate) {
      const int dist = abs(m->mv[0] - d->skip_mv[0]) + abs(m->mv[1] - d->skip_mv[1]);
      if (m->cost - m->cost_mv < 300 * d->lambda && dist <= 1 && macroblock_probe_pskip(mb)) return 1;
    }
    if (m->cost < ps->m16[ps->best16].cost) ps->best16 = ref;
  }
  keep_result(&d->me16x16[0], &ps->m16[ps->best16]);
  d->cost16x16 = ps->m16[ps->best16].cost;
  return 0;
}

// The references a partition tries: every one with mixed references (the
// 8x8 blocks), else that of the best 16x16.
int refs_8x8(const mb_t *mb, const p_search_t *ps, int refs[ANALYSE_REF_MAX]) {
  if (!mb->param->mixed_refs) {
    refs[0] = ps->best16;
    return 1;
  }
  const int nref = mb->ref_count[0] < ANALYSE_REF_MAX ? mb->ref_count[0] : ANALYSE_REF_MAX;
  for (int r = 0; r < nref; r++) refs[r] = r;
  return nref;
}

// The best of block (bx, by) of size `pixel` (w x h in 4x4 blocks) over
// `refs`, each reference starting from its candidates `mvc_of(ref)`.
template <typename Candidates>
void search_block(mb_t *mb, analyse_t *a, int pixel, int bx, int by, int w, int h, const int *refs, int nref,
                  Candidates mvc_of, me_result_t *best) {
  int thresh = COST_MAX;
  best->cost = COST_MAX;
  for (int j = 0; j < nref; j++) {
    me_result_t m;
    me_setup(mb, a, refs[j], pixel, bx, by, w, h, &m);
    int16_t mvc[3][2];
    const int n = mvc_of(refs[j], mvc);
    me_search(&a->me, &m, mvc, n, nref > 1 ? &thresh : nullptr);
    if (j == 0 || m.cost < best->cost) *best = m;
  }
}

void search_p8x8(mb_t *mb, analyse_t *a, p_search_t *ps) {
  mb_decision_t *d = &a->d;
  int refs[ANALYSE_REF_MAX];
  const int nref = refs_8x8(mb, ps, refs);
  d->cost8x8 = 0;
  for (int i = 0; i < 4; i++) {
    const int bx = 2 * (i & 1), by = 2 * (i >> 1);
    int thresh = COST_MAX;
    me_result_t *best = &ps->m8[i];
    for (int j = 0; j < nref; j++) {
      const int r = refs[j];
      me_result_t m;
      me_setup(mb, a, r, BLOCK_8x8, bx, by, 2, 2, &m);
      me_search(&a->me, &m, ps->mvc[r], i + 1, nref > 1 ? &thresh : nullptr);
      ps->mvc[r][i + 1][0] = m.mv[0];
      ps->mvc[r][i + 1][1] = m.mv[1];
      if (j == 0 || m.cost < best->cost) *best = m;
    }
    cache_block(mb, bx, by, 2, 2, best);
    d->sub_partition[i] = SUB_L0_8x8;
    ps->cost_sub[i] = best->cost + d->lambda * sub_bits[SUB_L0_8x8];
    d->cost8x8 += ps->cost_sub[i];
  }
}

// 4x4, then 8x4 and 4x8 sub-partitions of 8x8 block i on its reference.
void search_p_sub8x8(mb_t *mb, analyse_t *a, p_search_t *ps, int i) {
  mb_decision_t *d = &a->d;
  const int bx = 2 * (i & 1), by = 2 * (i >> 1);
  const int ref = ps->m8[i].ref_index;
  const int16_t *mv8 = ps->m8[i].mv;
  int cost4 = d->lambda * sub_bits[SUB_L0_4x4];
  for (int k = 0; k < 4; k++) {
    const int sx = bx + (k & 1), sy = by + (k >> 1);
    me_result_t *m = &ps->m4x4[i][k];
    me_setup(mb, a, ref, BLOCK_4x4, sx, sy, 1, 1, m);
    const int16_t mvc[1][2] = {{mv8[0], mv8[1]}};
    me_search(&a->me, m, mvc, 1, nullptr);
    cache_block(mb, sx, sy, 1, 1, m);
    cost4 += m->cost;
  }
  int best_sub = SUB_L0_8x8, best_cost = ps->cost_sub[i];
  int cost84 = COST_MAX, cost48 = COST_MAX;
  if (!d->early_exit || cost4 < best_cost + ps->m4x4[i][1].cost_mv + ps->m4x4[i][2].cost_mv) {
    cost84 = d->lambda * sub_bits[SUB_L0_8x4];
    for (int k = 0; k < 2; k++) {
      me_result_t *m = &ps->m8x4[i][k];
      me_setup(mb, a, ref, BLOCK_8x4, bx, by + k, 2, 1, m);
      const int16_t mvc[2][2] = {{ps->m4x4[i][2 * k].mv[0], ps->m4x4[i][2 * k].mv[1]},
                                 {ps->m4x4[i][2 * k + 1].mv[0], ps->m4x4[i][2 * k + 1].mv[1]}};
      me_search(&a->me, m, mvc, 2, nullptr);
      cache_block(mb, bx, by + k, 2, 1, m);
      cost84 += m->cost;
    }
    cost48 = d->lambda * sub_bits[SUB_L0_4x8];
    for (int k = 0; k < 2; k++) {
      me_result_t *m = &ps->m4x8[i][k];
      me_setup(mb, a, ref, BLOCK_4x8, bx + k, by, 1, 2, m);
      const int16_t mvc[2][2] = {{ps->m4x4[i][k].mv[0], ps->m4x4[i][k].mv[1]},
                                 {ps->m4x4[i][k + 2].mv[0], ps->m4x4[i][k + 2].mv[1]}};
      me_search(&a->me, m, mvc, 2, nullptr);
      cache_block(mb, bx + k, by, 1, 2, m);
      cost48 += m->cost;
    }
  }
  // 4x4, 8x4, 4x8 by strict improvement, then against the 8x8.
  int sub = SUB_L0_4x4, cost = cost4;
  if (cost84 < cost) sub = SUB_L0_8x4, cost = cost84;
  if (cost48 < cost) sub = SUB_L0_4x8, cost = cost48;
  if (cost < best_cost) best_sub = sub, best_cost = cost;

  // The cache holds the chosen shape for the blocks that follow.
  switch (best_sub) {
    case SUB_L0_8x8:
      cache_block(mb, bx, by, 2, 2, &ps->m8[i]);
      break;
    case SUB_L0_8x4:
      for (int k = 0; k < 2; k++) cache_block(mb, bx, by + k, 2, 1, &ps->m8x4[i][k]);
      break;
    case SUB_L0_4x8:
      for (int k = 0; k < 2; k++) cache_block(mb, bx + k, by, 1, 2, &ps->m4x8[i][k]);
      break;
    default:
      for (int k = 0; k < 4; k++) cache_block(mb, bx + (k & 1), by + (k >> 1), 1, 1, &ps->m4x4[i][k]);
      break;
  }
  d->cost8x8 += best_cost - ps->cost_sub[i];
  ps->cost_sub[i] = best_cost;
  d->sub_partition[i] = best_sub;
}

// 16x8 (vertical = 0) or 8x16 (vertical = 1) against the best cost so far;
// COST_MAX when the first half plus the estimate of the second is too far
// above it.
int search_p_halves(mb_t *mb, analyse_t *a, p_search_t *ps, int vertical, int best_cost) {
  const mb_decision_t *d = &a->d;
  me_result_t *out = vertical ? ps->m8x16 : ps->m16x8;
  const int pixel = vertical ? BLOCK_8x16 : BLOCK_16x8;
  int cost = 0;
  for (int p = 0; p < 2; p++) {
    // The two 8x8 blocks the half covers.
    const int b0 = vertical ? p : 2 * p, b1 = vertical ? p + 2 : 2 * p + 1;
    int refs[2], nref = 1;
    if (mb->param->mixed_refs) {
      refs[0] = ps->m8[b0].ref_index;
      if (ps->m8[b1].ref_index != refs[0]) refs[nref++] = ps->m8[b1].ref_index;
    } else {
      refs[0] = ps->best16;
    }
    const int bx = vertical ? 2 * p : 0, by = vertical ? 0 : 2 * p;
    const int w = vertical ? 2 : 4, h = vertical ? 4 : 2;
    search_block(
        mb, a, pixel, bx, by, w, h, refs, nref,
        [&](int r, int16_t(*mvc)[2]) {
          const int from[3] = {0, b0 + 1, b1 + 1};
          for (int k = 0; k < 3; k++) {
            mvc[k][0] = ps->mvc[r][from[k]][0];
            mvc[k][1] = ps->mvc[r][from[k]][1];
          }
          return 3;
        },
        &out[p]);
    cache_block(mb, bx, by, w, h, &out[p]);
    cost += out[p].cost;
    if (p == 0) {
      // The second half guessed from its 8x8 blocks.
      const int o0 = vertical ? 1 : 2, o1 = 3;
      const me_result_t *e0 = &ps->m8[o0], *e1 = &ps->m8[o1];
      const int estimate =
          cost_nomv(e0) + cost_nomv(e1) + ((e0->cost_mv + e0->ref_cost + e1->cost_mv + e1->ref_cost + 1) >> 1);
      if ((int64_t)cost + estimate > (int64_t)best_cost * (4 + (d->rd_level > 0)) / 4) return COST_MAX;
    }
  }
  return cost;
}

// The luma prediction of the chosen inter partitions into p.
void predict_p(const mb_t *mb, const mb_decision_t *d, pred16_t *p) {
  struct part_t {
    int x, y, w, h;
    const mb_motion_t *m;
  } parts[16];
  int n = 0;
  if (d->partition == PART_16x16) {
    parts[n++] = {0, 0, 16, 16, &d->me16x16[0]};
  } else if (d->partition == PART_16x8) {
    for (int i = 0; i < 2; i++) parts[n++] = {0, 8 * i, 16, 8, &d->me16x8[i]};
  } else if (d->partition == PART_8x16) {
    for (int i = 0; i < 2; i++) parts[n++] = {8 * i, 0, 8, 16, &d->me8x16[i]};
  } else {
    for (int i = 0; i < 4; i++) {
      const int x = 8 * (i & 1), y = 8 * (i >> 1);
      switch (d->sub_partition[i]) {
        case SUB_L0_8x8:
          parts[n++] = {x, y, 8, 8, &d->me8x8[i]};
          break;
        case SUB_L0_8x4:
          for (int k = 0; k < 2; k++) parts[n++] = {x, y + 4 * k, 8, 4, &d->me8x4[i][k]};
          break;
        case SUB_L0_4x8:
          for (int k = 0; k < 2; k++) parts[n++] = {x + 4 * k, y, 4, 8, &d->me4x8[i][k]};
          break;
        default:
          for (int k = 0; k < 4; k++) parts[n++] = {x + 4 * (k & 1), y + 4 * (k >> 1), 4, 4, &d->me4x4[i][k]};
          break;
      }
    }
  }
  for (int i = 0; i < n; i++) {
    const part_t *q = &parts[i];
    const mb_ref_t *r = &mb->ref[0][q->m->ref];
    const intptr_t s = r->stride[0];
    const intptr_t off = 16 * mb->mb_x + q->x + (16 * mb->view_mb_y + q->y) * s;
    uint8_t *src[4];
    for (int k = 0; k < 4; k++) src[k] = (r->luma[k] ? r->luma[k] : r->luma[0]) + off;
    const int mvx = clip3(mb->mv_min[0], mb->mv_max[0], q->m->mv[0]);
    const int mvy = clip3(mb->mv_min[1], mb->mv_max[1], q->m->mv[1]);
    alignas(16) uint8_t tmp[16 * 16];
    intptr_t ts = 16;
    const uint8_t *pix = mb->func->mc->get_ref(tmp, &ts, src, s, mvx, mvy, q->w, q->h, nullptr);
    for (int y = 0; y < q->h; y++) memcpy(p->buf + 16 * (q->y + y) + q->x, pix + y * ts, q->w);
  }
  p->pix = p->buf;
  p->stride = 16;
}

// Every searched shape kept in the decision, for RD to code any of them.
void keep_all(mb_decision_t *d, const p_search_t *ps) {
  keep_result(&d->me16x16[0], &ps->m16[ps->best16]);
  for (int i = 0; i < 2; i++) {
    keep_result(&d->me16x8[i], &ps->m16x8[i]);
    keep_result(&d->me8x16[i], &ps->m8x16[i]);
  }
  for (int i = 0; i < 4; i++) {
    keep_result(&d->me8x8[i], &ps->m8[i]);
    for (int k = 0; k < 2; k++) {
      keep_result(&d->me8x4[i][k], &ps->m8x4[i][k]);
      keep_result(&d->me4x8[i][k], &ps->m4x8[i][k]);
    }
    for (int k = 0; k < 4; k++) keep_result(&d->me4x4[i][k], &ps->m4x4[i][k]);
  }
}

// Whether the decided inter shape may use the 8x8 transform.
int transform_8x8_possible(const mb_t *mb, const mb_decision_t *d) {
  if (!mb->transform_8x8_allowed || !mb->param->dct8x8 || mb->lossless) return 0;
  if (d->partition != PART_8x8) return 1;
  for (int i = 0; i < 4; i++)
    if (d->sub_partition[i] != SUB_L0_8x8) return 0;
  return 1;
}

// RD choice among the shapes whose metric cost lies within a quarter of the
// best (16x16, 16x8, 8x16, 8x8 by strict improvement), then the other
// transform size for the winner, kept when it costs no more. The inter
// candidate's cost becomes its RD cost; d->inter_metric keeps the metric
// one. `rd16x16`: the 16x16 RD cost already known, or COST_MAX.
void rd_choose_p(mb_t *mb, analyse_t *a, const p_search_t *ps, int best_metric, int rd16x16, int *partition) {
  mb_decision_t *d = &a->d;
  keep_all(d, ps);
  const int64_t bound = d->early_exit ? (int64_t)best_metric * 5 / 4 + 1 : (int64_t)COST_MAX;
  const struct {
    int cost, type, part;
  } cands[4] = {{d->cost16x16, P_L0, PART_16x16},
                {d->cost16x8, P_L0, PART_16x8},
                {d->cost8x16, P_L0, PART_8x16},
                {d->cost8x8, P_8x8, PART_8x8}};
  int best = COST_MAX, type = P_L0, part = PART_16x16;
  d->transform_8x8 = 0;
  for (int i = 0; i < 4; i++) {
    if (cands[i].cost >= COST_MAX || cands[i].cost > bound) continue;
    d->type = cands[i].type;
    d->partition = cands[i].part;
    const int c = i == 0 && rd16x16 < COST_MAX ? rd16x16 : rd_mb_cost(mb, a, nullptr);
    if (c < best) best = c, type = cands[i].type, part = cands[i].part;
  }
  d->type = type;
  d->partition = part;
  if (best < COST_MAX && transform_8x8_possible(mb, d)) {
    d->transform_8x8 = 1;
    const int c = rd_mb_cost(mb, a, nullptr);
    if (c <= best)
      best = c;
    else
      d->transform_8x8 = 0;
  }
  d->inter_metric = best_metric;
  d->inter_type = type;
  d->inter_cost = best;
  *partition = part;
}

// Motion search, partitions and refinement of a P macroblock; the inter
// candidate lands in d->inter_cost / inter_type / partition. Returns 1 when
// the macroblock became P-skip.
int analyse_p_inter(mb_t *mb, analyse_t *a, int *inter_partition) {
  mb_decision_t *d = &a->d;
  const int lambda = d->lambda;
  me_set_range(&a->me, mb->mv_min, mb->mv_max);
  p_search_t ps;
  if (search_p16x16(mb, a, &ps)) return 1;
  int rd16x16 = COST_MAX;
  if (d->rd_level > 0 && !d->refresh_intra && ps.best16 == 0 && d->me16x16[0].mv[0] == d->skip_mv[0] &&
      d->me16x16[0].mv[1] == d->skip_mv[1]) {
    // At the skip vector: a P 16x16 that codes nothing is the skip.
    d->type = P_L0;
    d->partition = PART_16x16;
    d->transform_8x8 = 0;
    int coded;
    rd16x16 = rd_mb_cost(mb, a, &coded);
    if (!coded) return 1;
  }

  int best = d->cost16x16, part = PART_16x16;
  d->cost8x8 = d->cost16x8 = d->cost8x16 = COST_MAX;
  if (a->partitions & LORV_ANALYSE_PSUB16x16) {
    search_p8x8(mb, a, &ps);
    if (a->partitions & LORV_ANALYSE_PSUB8x8)
      for (int i = 0; i < 4; i++) search_p_sub8x8(mb, a, &ps, i);
    if (!d->early_exit || d->cost8x8 < best) best = d->cost8x8, part = PART_8x8;
    if (!d->early_exit || d->cost8x8 < d->cost16x16 + ps.m8[1].cost_mv + ps.m8[2].cost_mv) {
      d->cost16x8 = search_p_halves(mb, a, &ps, 0, best);
      if (d->cost16x8 < best) best = d->cost16x8, part = PART_16x8;
      d->cost8x16 = search_p_halves(mb, a, &ps, 1, best);
      if (d->cost8x16 < best) best = d->cost8x16, part = PART_8x16;
    }
  }

  if (d->rd_level > 0) {
    rd_choose_p(mb, a, &ps, best, rd16x16, inter_partition);
    return 0;
  }

  // Quarter-sample refinement of what was chosen.
  const int refine = d->rd_level == 0 && a->subme > 0;
  switch (part) {
    case PART_16x16:
      if (refine) me_refine_qpel(&a->me, &ps.m16[ps.best16]);
      keep_result(&d->me16x16[0], &ps.m16[ps.best16]);
      best = d->me16x16[0].cost;
      break;
    case PART_16x8:
    case PART_8x16: {
      me_result_t *h = part == PART_16x8 ? ps.m16x8 : ps.m8x16;
      mb_motion_t *o = part == PART_16x8 ? d->me16x8 : d->me8x16;
      best = 0;
      for (int i = 0; i < 2; i++) {
        if (refine) me_refine_qpel(&a->me, &h[i]);
        keep_result(&o[i], &h[i]);
        best += h[i].cost;
      }
      break;
    }
    default:
      best = 0;
      for (int i = 0; i < 4; i++) {
        const int sub = d->sub_partition[i];
        const int n = sub == SUB_L0_8x8 ? 1 : sub == SUB_L0_4x4 ? 4 : 2;
        me_result_t *ms = sub == SUB_L0_8x8   ? &ps.m8[i]
                          : sub == SUB_L0_8x4 ? ps.m8x4[i]
                          : sub == SUB_L0_4x8 ? ps.m4x8[i]
                                              : ps.m4x4[i];
        mb_motion_t *o = sub == SUB_L0_8x8   ? &d->me8x8[i]
                         : sub == SUB_L0_8x4 ? d->me8x4[i]
                         : sub == SUB_L0_4x8 ? d->me4x8[i]
                                             : d->me4x4[i];
        best += lambda * sub_bits[sub];
        for (int k = 0; k < n; k++) {
          if (refine) me_refine_qpel(&a->me, &ms[k]);
          keep_result(&o[k], &ms[k]);
          best += ms[k].cost;
        }
      }
      break;
  }
  d->inter_type = part == PART_8x8 ? P_8x8 : P_L0;
  d->inter_cost = best;
  *inter_partition = part;
  return 0;
}

void set_pskip(analyse_t *a) {
  a->d.type = P_SKIP;
  a->d.partition = PART_16x16;
  a->d.transform_8x8 = 0;
}

int neighbour_is_pskip(const mb_t *mb) {
  const int nb = mb->neighbour;
  return ((nb & MB_LEFT) && mb->type_of[mb->mb_left_xy] == P_SKIP) ||
         ((nb & MB_TOP) && mb->type_of[mb->mb_top_xy] == P_SKIP) ||
         ((nb & MB_TOPLEFT) && mb->type_of[mb->mb_topleft_xy] == P_SKIP) ||
         ((nb & MB_TOPRIGHT) && mb->type_of[mb->mb_topright_xy] == P_SKIP);
}

// An intra-refresh macroblock that inter coding won: its inter
// reconstruction becomes the source, which is then coded intra at the QP of
// an I frame.
void force_intra(mb_t *mb, analyse_t *a) {
  mb_decision_t *d = &a->d;
  analyse_update_cache(mb, a);
  macroblock_encode(mb);
  for (int y = 0; y < 16; y++) memcpy(mb->fenc[0] + y * SRC_STRIDE, mb->fdec[0] + y * REC_STRIDE, 16);
  const int cw = mb->chroma_format == 3 ? 16 : 8, ch = 16 >> mb->chroma_v_shift;
  for (int p = 1; p <= 2; p++)
    for (int y = 0; y < ch; y++) memcpy(mb->fenc[p] + y * SRC_STRIDE, mb->fdec[p] + y * REC_STRIDE, cw);
  int qp = d->qp - a->ip_offset;
  if (qp < mb->param->qpmin) qp = mb->param->qpmin;
  analyse_init_qp(mb, a, qp);
  d->chroma_done = 0;
  d->skip_candidate = 0;
  mb->skip_mc_done = 0;
  analyse_slice_i(mb, a);
}

// ---- P slices ----------------------------------------------------------------------

// The P decision; the 16x16 vectors searched per reference are left in
// a->mvr_cur (zero when none was searched).
void decide_p(mb_t *mb, analyse_t *a) {
  mb_decision_t *d = &a->d;
  const lorv_param_t *param = mb->param;
  mb_predict_mv_pskip(mb, d->skip_mv);

  // The skip is invalid when its vector reaches rows of the reference that
  // another frame thread has not finished.
  const int skip_invalid = mb->mv_limit_y_max > 0 && d->skip_mv[1] > mb->mv_limit_y_max;
  int skip = 0;
  if (!mb->field && 16 * mb->view_mb_y >= mb->height) {
    // Padding rows below the picture: never shown.
    skip = !skip_invalid;
  } else if (param->fast_pskip && !skip_invalid && !d->refresh_intra) {
    if (a->subme >= 3)
      d->skip_candidate = 1;
    else if (neighbour_is_pskip(mb))
      skip = macroblock_probe_pskip(mb);
  }
  if (skip) {
    set_pskip(a);
    return;
  }

  analyse_load_costs(mb, a);
  int partition = PART_16x16;
  pred16_t pred;
  int have_pred = 0;
  if (a->me_ready) {
    if (analyse_p_inter(mb, a, &partition)) {
      set_pskip(a);
      return;
    }
  } else {
    // No search context: the predicted and the zero vector only.
    mb_motion_t *m = &d->me16x16[0];
    search16x16(mb, a, 0, 0, m, &pred);
    search_list(mb, a, 0, m, &pred);
    have_pred = 1;
    d->inter_type = P_L0;
    d->inter_cost = m->cost;
  }

  const int rd = d->rd_level > 0 && a->me_ready;
  intra_against(mb, a, rd ? d->inter_metric : d->inter_cost);
  if (rd) {
    const int64_t bound = (int64_t)d->inter_metric * 5 / 4 + 1;
    rd_intra_candidates(mb, a, bound < COST_MAX ? (int)bound : COST_MAX);
  }
  const int t8 = d->transform_8x8;
  choose_final(a);
  if (d->type == d->inter_type && rd) {
    d->partition = partition;
    d->transform_8x8 = t8;
    if (d->refresh_intra) force_intra(mb, a);
  } else if (d->type == d->inter_type) {
    d->partition = partition;
    const int all_8x8 =
        partition != PART_8x8 || (d->sub_partition[0] == SUB_L0_8x8 && d->sub_partition[1] == SUB_L0_8x8 &&
                                  d->sub_partition[2] == SUB_L0_8x8 && d->sub_partition[3] == SUB_L0_8x8);
    if (all_8x8) {
      if (!have_pred) predict_p(mb, d, &pred);
      d->transform_8x8 = choose_transform(mb, &pred);
    }
    if (d->refresh_intra) force_intra(mb, a);
  }
}

}  // namespace

void analyse_slice_p(mb_t *mb, analyse_t *a) {
  memset(a->mvr_cur, 0, sizeof(a->mvr_cur));
  decide_p(mb, a);
  // The row above keeps its entries until the macroblock right of them no
  // longer needs them as top-left.
  const int x = mb->mb_x;
  if (x < ANALYSE_MVR_COLUMNS) {
    if (x > 0) memcpy(a->mvr_row[x - 1], a->mvr_left, sizeof(a->mvr_left));
    memcpy(a->mvr_left, a->mvr_cur, sizeof(a->mvr_left));
    if (x == mb->mb_width - 1) memcpy(a->mvr_row[x], a->mvr_cur, sizeof(a->mvr_cur));
  }
}
