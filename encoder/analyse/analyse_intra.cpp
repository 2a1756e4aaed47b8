// Intra mode decision: 16x16, 8x8 and 4x4 luma modes with their early exits, and the chroma mode.
#include <string.h>

#include "encoder/analyse/analyse.h"
#include "encoder/state.h"
#include "encoder/recon/macroblock_encode.h"

namespace {

// Fast intra: the plane mode and the smaller partitions are tried only while
// the best 16x16 cost stays within (t * bound) >> 1, by subme level.
const int i16x16_thresh_mul[11] = {2, 2, 2, 3, 3, 4, 4, 4, 4, 4, 4};
// Early exit after 8x8: give up when both 8x8 and 16x16 exceed
// (bound * u) >> 2.
const int i8x8_exit_mul[11] = {4, 4, 4, 5, 5, 5, 6, 6, 6, 6, 6};
// Full-cost estimate (/256) of 8x8 when 1, 2, 3 or 4 blocks were measured.
const int i8x8_partial_scale[4] = {1024, 512, 341, 256};

// Both multiplier tables have 11 entries, so higher levels share the last one. Only the upper end
// is clamped: subme must not be negative.
inline int level_index(int subme) { return subme > 10 ? 10 : subme; }

// Works in 64 bits so that the 4x4 bound can still be multiplied by up to 10 before its division
// without overflowing.
inline int64_t min3(int64_t a, int64_t b, int64_t c) {
  int64_t m = a < b ? a : b;
  return m < c ? m : c;
}

// Modes tried after DC, H and V when only a few are (rows of the shortcut
// table): [all modes possible][top-right available][favour vertical].
const int8_t shortcut_all_tr_h[] = {INTRA_NxN_DDR, INTRA_NxN_HD, INTRA_NxN_HU, -1};
const int8_t shortcut_all_tr_v[] = {INTRA_NxN_DDL, INTRA_NxN_DDR, INTRA_NxN_VR, INTRA_NxN_VL, -1};
// Without top-right samples DDL and VL drop out of the vertical list, as both run down from the
// upper right.
const int8_t shortcut_all_h[] = {INTRA_NxN_DDR, INTRA_NxN_HD, INTRA_NxN_HU, -1};
const int8_t shortcut_all_v[] = {INTRA_NxN_DDR, INTRA_NxN_VR, -1};
// The rows without a top-left sample leave out DDR, VR and HD, which read that corner. HU needs
// only the left column.
const int8_t shortcut_some_tr_h[] = {INTRA_NxN_HU, -1};
const int8_t shortcut_some_tr_v[] = {INTRA_NxN_DDL, INTRA_NxN_VL, -1};
const int8_t shortcut_some_h[] = {INTRA_NxN_HU, -1};
const int8_t shortcut_none[] = {-1};

// Called by search_nxn only once left and top are known to be there, so `all` being false means
// that just the top-left is missing. With neither top-left nor top-right, a vertical preference
// leaves nothing to add to DC, H and V.
const int8_t *shortcut_modes(int neighbours, int favour_vertical) {
  const int all = (neighbours & (INTRA_NB_LEFT | INTRA_NB_TOP | INTRA_NB_TOPLEFT)) ==
                  (INTRA_NB_LEFT | INTRA_NB_TOP | INTRA_NB_TOPLEFT);
  const int tr = neighbours & INTRA_NB_TOPRIGHT;
  if (all) {
    if (tr) return favour_vertical ? shortcut_all_tr_v : shortcut_all_tr_h;
    return favour_vertical ? shortcut_all_v : shortcut_all_h;
  }
  if (tr) return favour_vertical ? shortcut_some_tr_v : shortcut_some_tr_h;
  return favour_vertical ? shortcut_none : shortcut_some_h;
}

inline int has_left_top(int neighbours) {
  return (neighbours & (INTRA_NB_LEFT | INTRA_NB_TOP)) == (INTRA_NB_LEFT | INTRA_NB_TOP);
}

// Plane p of the macroblock (w x h samples) with its row above and column
// to the left, as the lossless predictors read it. In lossless coding every
// reconstruction equals its source, so the neighbours come from fdec and the
// block itself from fenc.
enum { LOSSLESS_STRIDE = 32 };
// `origin` points into the struct's own `buf`, so a plain copy of the struct would still refer to
// the first one's samples. The 17 rows are one neighbour row plus up to 16 block rows.
struct lossless_src_t {
  uint8_t buf[17 * LOSSLESS_STRIDE];
  const uint8_t *origin;  // sample (0, 0) of the plane block
};

// Must run before any prediction is written to fdec for the block row or column it borders. The
// row above is copied for w samples plus the corner, with no top-right samples beyond them.
void lossless_source(const mb_t *mb, int p, int w, int h, lossless_src_t *s) {
  // One row and one column in, at byte 33, so that the corner sample at origin - 33 is buf[0].
  uint8_t *o = s->buf + LOSSLESS_STRIDE + 1;
  const uint8_t *dec = mb->fdec[p];
  memcpy(o - LOSSLESS_STRIDE - 1, dec - REC_STRIDE - 1, (size_t)w + 1);
  for (int y = 0; y < h; y++) {
    o[y * LOSSLESS_STRIDE - 1] = dec[y * REC_STRIDE - 1];
    memcpy(o + y * LOSSLESS_STRIDE, mb->fenc[p] + y * SRC_STRIDE, (size_t)w);
  }
  s->origin = o;
}

// ---- 16x16 -----------------------------------------------------------------

void analyse_i16x16(mb_t *mb, analyse_t *a, int64_t thresh16) {
  mb_decision_t *d = &a->d;
  const metric_choice_t *metric = mb->func->metric;
  const intra_predict_table_t *pr = mb->func->predict;
  const int nb = mb->neighbour_intra;
  const int lambda = d->lambda;
  const uint8_t *src = mb->fenc[0];
  uint8_t *dst = mb->fdec[0];
  const int8_t *modes = intra_16x16_modes(nb);
  const int all = (nb & (MB_LEFT | MB_TOP | MB_TOPLEFT)) == (MB_LEFT | MB_TOP | MB_TOPLEFT);

  // Modes that are unavailable or cut off below keep COST_MAX, so a reader of the table can tell
  // them from measured ones.
  for (int m = 0; m < INTRA_16x16_COUNT; m++) d->i16x16_mode_cost[m] = COST_MAX;
  int best = COST_MAX, best_mode = modes[0];

  // The three-way compare is used only when left, top and top-left all exist, which is also what
  // the plane mode needs. Otherwise the list from intra_16x16_modes decides what may be predicted.
  if (all && !mb->lossless) {
    int res[3];
    metric->intra_cmp3_16x16(src, dst, res);
    const int three[3] = {INTRA_16x16_V, INTRA_16x16_H, INTRA_16x16_DC};
    for (int i = 0; i < 3; i++) {
      int cost = res[i] + lambda * ue_bits(three[i]);
      d->i16x16_mode_cost[three[i]] = cost;
      if (cost < best) best = cost, best_mode = three[i];
    }
    // With quick_intra set, plane is worth a prediction only if V, H or DC came close enough to
    // the bound. At level 3, a bound of 1000 gives a threshold of 1500.
    if (!d->quick_intra || best <= thresh16) {
      pr->predict_16x16[INTRA_16x16_PLANE](dst);
      int cost = metric->mode_cmp[BLOCK_16x16](src, SRC_STRIDE, dst, REC_STRIDE) + lambda * ue_bits(INTRA_16x16_PLANE);
      d->i16x16_mode_cost[INTRA_16x16_PLANE] = cost;
      if (cost < best) best = cost, best_mode = INTRA_16x16_PLANE;
    }
  } else {
    lossless_src_t ls;
    if (mb->lossless) lossless_source(mb, 0, 16, 16, &ls);
    for (int i = 0; modes[i] >= 0; i++) {
      const int m = modes[i];
      if (mb->lossless)
        predict_lossless_16x16(pr->predict_16x16, dst, ls.origin, LOSSLESS_STRIDE, m);
      else
        pr->predict_16x16[m](dst);
      int cost = metric->mode_cmp[BLOCK_16x16](src, SRC_STRIDE, dst, REC_STRIDE) + lambda * ue_bits(m);
      d->i16x16_mode_cost[m] = cost;
      if (cost < best) best = cost, best_mode = m;
    }
  }
  // Added after the mode is picked, as it is the same for each mode. The stored per-mode costs
  // therefore lack it, while the total that analyse_intra compares has it.
  if (a->slice_type == SLICE_TYPE_B) best += lambda * 9;
  d->i16x16_cost = best;
  d->i16x16_mode = best_mode;
}

// ---- 4x4 and 8x8 mode search -------------------------------------------------

// The modes a block may use: with `no_topright` the top-right samples of
// the macroblock to the right are not to be relied on.
inline int search_neighbours(int nb, int drop_topright) { return drop_topright ? nb & ~INTRA_NB_TOPRIGHT : nb; }

// One 4x4 or 8x8 block: measures its modes and returns the best cost,
// mode-signalling discount of the predicted mode included (the caller adds
// lambda * 3 for every block). `measure` predicts mode m into the block and
// returns its metric; `three` measures V, H and DC at once. With
// `take_free` (4x4) nothing more is tried once a cost is not above 0.
template <typename Measure, typename Three>
int search_nxn(const analyse_t *a, int nb, int pred, int lossless, int take_free, Measure measure, Three three,
               int *best_mode, int *mode_costs) {
  const mb_decision_t *d = &a->d;
  // Together with the caller's 3 * lambda per block, the predicted mode ends up paying nothing for
  // signalling and any other mode pays 3 * lambda.
  const int discount = 3 * d->lambda;
  const int8_t *modes = intra_nxn_modes(nb);
  int best = COST_MAX;
  *best_mode = modes[0];

  // The three-way compare reads both edges, so blocks lacking one are measured mode by mode. The
  // list can then hold DC variants, which is why the mode goes through intra_nxn_coded_mode before
  // it is compared with `pred`.
  if (lossless || !has_left_top(nb)) {
    for (int i = 0; modes[i] >= 0; i++) {
      const int m = modes[i];
      int cost = measure(m) - (intra_nxn_coded_mode(m) == pred ? discount : 0);
      if (mode_costs) mode_costs[m] = cost;
      if (cost < best) best = cost, *best_mode = m;
    }
    return best;
  }

  int res[3];
  three(res);  // V, H, DC
  int cost[3] = {res[0], res[1], res[2]};
  // V, H and DC are modes 0, 1 and 2, so the index doubles as the mode number.
  for (int i = 0; i < 3; i++)
    if (pred == i) cost[i] -= discount;
  if (mode_costs)
    for (int i = 0; i < 3; i++) mode_costs[i] = cost[i];
  // Uses the discounted costs, so the predicted mode also pulls the shortcut towards its own
  // direction. A tie favours horizontal.
  const int favour_vertical = cost[INTRA_NxN_H] > cost[INTRA_NxN_V];
  best = cost[INTRA_NxN_DC];
  *best_mode = INTRA_NxN_DC;
  if (cost[INTRA_NxN_H] < best) best = cost[INTRA_NxN_H], *best_mode = INTRA_NxN_H;
  if (cost[INTRA_NxN_V] < best) best = cost[INTRA_NxN_V], *best_mode = INTRA_NxN_V;
  if (take_free && best <= 0) return best;

  // The full list is used from rd_level 1 up, or from 2 up when quick_intra is 1. It contains V, H
  // and DC again, hence the skip in the loop.
  const int8_t *rest = d->rd_level < 1 + d->quick_intra ? shortcut_modes(nb, favour_vertical) : modes;
  for (int i = 0; rest[i] >= 0; i++) {
    const int m = rest[i];
    if (m == INTRA_NxN_V || m == INTRA_NxN_H || m == INTRA_NxN_DC) continue;
    int c = measure(m);
    if (mode_costs) mode_costs[m] = c - (m == pred ? discount : 0);
    // Only the predicted mode gets the discount, so the early return is tested for it alone. With
    // lambda 4 and a metric of 10 it comes to -2 and is taken at once; the caller's 12 brings the
    // block back to 10.
    if (m == pred) {
      c -= discount;
      if (take_free && c <= 0) {
        *best_mode = m;
        return c;
      }
    }
    if (c < best) best = c, *best_mode = m;
  }
  return best;
}

// ---- 8x8 ---------------------------------------------------------------------

void analyse_i8x8(mb_t *mb, analyse_t *a, int bound) {
  mb_decision_t *d = &a->d;
  const pixel_metric_table_t *px = mb->func->pixel;
  const metric_choice_t *choice = mb->func->metric;
  const intra_predict_table_t *pr = mb->func->predict;
  const int lambda = d->lambda;
  // With rate-distortion levels all four blocks are measured, so that a complete 8x8 cost and its
  // modes exist. Otherwise the search stops once it can no longer beat the inter bound or 16x16.
  const int64_t bound8 = d->rd_level > 0 ? COST_MAX : (bound < d->i16x16_cost ? bound : d->i16x16_cost);
  const pixel_cmp_t metric = a->use_satd ? px->sa8d[BLOCK_8x8] : choice->mode_cmp_unaligned[BLOCK_8x8];
  lossless_src_t ls;
  if (mb->lossless) lossless_source(mb, 0, 16, 16, &ls);

  // Fixed side cost of the type. With the 3 * lambda per block it comes to 16 * lambda before any
  // predicted-mode discount, outside B slices.
  int64_t cost = lambda * 4 + (a->slice_type == SLICE_TYPE_B ? lambda * 9 : 0);
  int idx;
  for (idx = 0; idx < 4; idx++) {
    const int x = 8 * (idx & 1), y = 8 * (idx >> 1);
    const uint8_t *src = mb->fenc[0] + x + y * SRC_STRIDE;
    uint8_t *dst = mb->fdec[0] + x + y * REC_STRIDE;
    const int pred = mb_predict_intra8x8_mode(mb, idx);
    const int nb = mb_intra8x8_neighbours(mb, idx);
    alignas(16) uint8_t edge[INTRA_8x8_EDGE_SIZE];
    int request = 0;
    if (nb & INTRA_NB_LEFT) request |= INTRA_NB_LEFT;
    // The top-right is requested along with the top even if it is missing; `nb` tells the filter
    // which samples really exist. The edge is built once, before `measure` starts overwriting dst.
    if (nb & INTRA_NB_TOP) request |= INTRA_NB_TOP | INTRA_NB_TOPRIGHT;
    pr->predict_8x8_filter(dst, edge, nb, request);

    for (int m = 0; m < INTRA_NxN_COUNT; m++) d->i8x8_mode_cost[idx][m] = COST_MAX;
    // Each call leaves its prediction in dst, so after the search dst holds the last mode
    // measured, which need not be the best.
    auto measure = [&](int m) {
      if (mb->lossless)
        predict_lossless_8x8(pr->predict_8x8, dst, edge, ls.origin + x + y * LOSSLESS_STRIDE, LOSSLESS_STRIDE, m);
      else
        pr->predict_8x8[m](dst, edge);
      return metric(src, SRC_STRIDE, dst, REC_STRIDE);
    };
    auto three = [&](int res[3]) { choice->intra_cmp3_8x8(src, edge, res); };
    int mode;
    // Block 1 is the upper right one, whose top-right samples lie outside this macroblock.
    // Dropping them limits the modes only; `edge` was built with the full `nb`.
    int best = search_nxn(a, search_neighbours(nb, d->no_topright && idx == 1), pred, mb->lossless, 0, measure, three,
                          &mode, d->i8x8_mode_cost[idx]);
    cost += best + 3 * lambda;
    // Leaving here keeps idx at the block just measured, so idx + 1 blocks are in `cost`. The
    // scaling after the loop relies on that.
    if (cost > bound8) break;
    d->i8x8_mode[idx] = mode;
    // The mode and the reconstruction must both be stored before the next block, which predicts
    // its mode from the one and its samples from the other.
    mb_set_intra8x8_mode(mb, idx, mode);
    macroblock_encode_i8x8(mb, idx, mode, edge, 1);
  }
  if (idx == 4) {
    d->i8x8_cost = (int)cost;
    d->i8x8_estimate = (int)cost;
  } else {
    // Extrapolates to four blocks: stopping at idx 1 with a cost of 3000 gives 3000 * 512 / 256 =
    // 6000. The estimate serves the exit test in analyse_intra, while COST_MAX keeps the
    // unfinished 8x8 from being chosen.
    int64_t est = (cost * i8x8_partial_scale[idx]) >> 8;
    d->i8x8_cost = COST_MAX;
    d->i8x8_estimate = est > COST_MAX ? COST_MAX : (int)est;
  }
}

// ---- 4x4 ---------------------------------------------------------------------

void analyse_i4x4(mb_t *mb, analyse_t *a, int bound) {
  mb_decision_t *d = &a->d;
  const metric_choice_t *metric = mb->func->metric;
  const intra_predict_table_t *pr = mb->func->predict;
  const int lambda = d->lambda;
  int64_t bound4 = COST_MAX;
  if (d->early_exit) {
    bound4 = min3(bound, d->i16x16_cost, d->i8x8_cost);
    // Leaves slack for types whose metric is slightly worse: a bound of 800 becomes 1000, or 900
    // when quick_intra is 1.
    if (d->rd_level > 0) bound4 = bound4 * (10 - d->quick_intra) / 8;
  }
  lossless_src_t ls;
  if (mb->lossless) lossless_source(mb, 0, 16, 16, &ls);

  // With 3 * lambda for each of 16 blocks the side cost is 88 * lambda, falling to 40 * lambda if
  // every block uses its predicted mode.
  int64_t cost = lambda * 40 + (a->slice_type == SLICE_TYPE_B ? lambda * 9 : 0);
  int idx;
  for (idx = 0; idx < 16; idx++) {
    const int x = 4 * mb_block4x4_x[idx], y = 4 * mb_block4x4_y[idx];
    const uint8_t *src = mb->fenc[0] + x + y * SRC_STRIDE;
    uint8_t *dst = mb->fdec[0] + x + y * REC_STRIDE;
    const int pred = mb_predict_intra4x4_mode(mb, idx);
    const int nb = mb_intra4x4_neighbours(mb, idx);
    // Clause 8.3.1.2: missing top-right samples are replaced by the last
    // top sample.
    if ((nb & INTRA_NB_TOP) && !(nb & INTRA_NB_TOPRIGHT)) memset(dst - REC_STRIDE + 4, dst[-REC_STRIDE + 3], 4);

    // Unlike the 8x8 predictors, these get no separate edge and read the samples around dst in
    // fdec, so the top-right must be filled in before the first call.
    auto measure = [&](int m) {
      if (mb->lossless)
        predict_lossless_4x4(pr->predict_4x4, dst, ls.origin + x + y * LOSSLESS_STRIDE, LOSSLESS_STRIDE, m);
      else
        pr->predict_4x4[m](dst);
      return metric->mode_cmp_unaligned[BLOCK_4x4](src, SRC_STRIDE, dst, REC_STRIDE);
    };
    auto three = [&](int res[3]) { metric->intra_cmp3_4x4(src, dst, res); };
    int mode;
    // Block 5 is the one in the upper right corner of the macroblock. No per-mode costs are kept
    // for 4x4.
    int best = search_nxn(a, search_neighbours(nb, d->no_topright && idx == 5), pred, mb->lossless, 1, measure, three,
                          &mode, nullptr);
    cost += best + 3 * lambda;
    if (cost > bound4) break;
    d->i4x4_mode[idx] = mode;
    mb_set_intra4x4_mode(mb, idx, mode);
    // Later blocks predict from this reconstruction, so it cannot be put off until the type is
    // chosen.
    macroblock_encode_i4x4(mb, idx, mode, 1);
  }
  d->i4x4_cost = idx == 16 ? (int)cost : COST_MAX;
}

}  // namespace

// ---- Chroma ----------------------------------------------------------------------

void analyse_intra_chroma(mb_t *mb, analyse_t *a) {
  mb_decision_t *d = &a->d;
  // intra_against may have run this already for the same macroblock. Whoever changes the source or
  // the QP must clear chroma_done first, as force_intra does.
  if (d->chroma_done) return;
  const metric_choice_t *metric = mb->func->metric;
  const intra_predict_table_t *pr = mb->func->predict;
  const int nb = mb->neighbour_intra;
  const int lambda = d->lambda;
  const int height = 16 >> mb->chroma_v_shift;
  const int size = height == 16 ? BLOCK_8x16 : BLOCK_8x8;
  const predict_fn_t *pf = height == 16 ? pr->predict_8x16c : pr->predict_8x8c;
  const int8_t *modes = intra_chroma_modes(nb);

  int cost[INTRA_CHROMA_COUNT];
  for (int m = 0; m < INTRA_CHROMA_COUNT; m++) cost[m] = COST_MAX;
  // One mode is coded for both chroma planes, so their distortions are summed and the mode bits
  // counted once.
  auto measure = [&](int m, const lossless_src_t *ls) {
    int sum = 0;
    for (int p = 1; p <= 2; p++) {
      if (ls)
        predict_lossless_chroma(pf, mb->fdec[p], ls[p - 1].origin, LOSSLESS_STRIDE, height, m);
      else
        pf[m](mb->fdec[p]);
      sum += metric->mode_cmp_unaligned[size](mb->fenc[p], SRC_STRIDE, mb->fdec[p], REC_STRIDE);
    }
    return sum + lambda * ue_bits(m);
  };

  if (!mb->lossless && (nb & (MB_LEFT | MB_TOP)) == (MB_LEFT | MB_TOP)) {
    int sum[3] = {0, 0, 0};
    for (int p = 1; p <= 2; p++) {
      int res[3];
      metric->intra_cmp3_chroma(mb->fenc[p], mb->fdec[p], res);  // DC, H, V
      for (int i = 0; i < 3; i++) sum[i] += res[i];
    }
    // The chroma compare returns DC, H, V, not the V, H, DC order of the luma ones.
    cost[INTRA_CHROMA_DC] = sum[0] + lambda * ue_bits(INTRA_CHROMA_DC);
    cost[INTRA_CHROMA_H] = sum[1] + lambda * ue_bits(INTRA_CHROMA_H);
    cost[INTRA_CHROMA_V] = sum[2] + lambda * ue_bits(INTRA_CHROMA_V);
    // Left and top alone do not make plane available, so it is measured only if the mode list has
    // it.
    for (int i = 0; modes[i] >= 0; i++)
      if (modes[i] == INTRA_CHROMA_PLANE) cost[INTRA_CHROMA_PLANE] = measure(INTRA_CHROMA_PLANE, nullptr);
  } else {
    lossless_src_t ls[2];
    if (mb->lossless)
      for (int p = 1; p <= 2; p++) lossless_source(mb, p, 8, height, &ls[p - 1]);
    for (int i = 0; modes[i] >= 0; i++) cost[modes[i]] = measure(modes[i], mb->lossless ? ls : nullptr);
  }

  int best = COST_MAX, best_mode = modes[0];
  for (int i = 0; modes[i] >= 0; i++)
    if (cost[modes[i]] < best) best = cost[modes[i]], best_mode = modes[i];
  d->chroma_cost = best;
  d->chroma_mode = best_mode;
  d->chroma_done = 1;
}

// ---- Luma --------------------------------------------------------------------------

void analyse_intra(mb_t *mb, analyse_t *a, int bound) {
  mb_decision_t *d = &a->d;
  const int level = level_index(a->subme);
  // Each early return below leaves the types not reached at COST_MAX, where choose_final cannot
  // pick them.
  d->i16x16_cost = d->i8x8_cost = d->i4x4_cost = COST_MAX;
  d->i8x8_estimate = COST_MAX;

  // Computed in 64 bits because the bound may be COST_MAX. The smallest multiplier, 2, gives the
  // bound itself, so an unlimited bound cuts nothing.
  const int64_t thresh16 = ((int64_t)i16x16_thresh_mul[level] * bound) >> 1;
  analyse_i16x16(mb, a, thresh16);
  if (d->quick_intra && d->i16x16_cost > thresh16) return;

  if ((a->partitions & LORV_ANALYSE_I8x8) && mb->transform_8x8_allowed) {
    analyse_i8x8(mb, a, bound);
    if (d->early_exit) {
      // The estimate lets an 8x8 search that stopped early still count. At level 3 and a bound of
      // 1000, 4x4 is skipped when the lower of the two costs is above 1250.
      int64_t m = d->i8x8_estimate < d->i16x16_cost ? d->i8x8_estimate : d->i16x16_cost;
      if (m > (((int64_t)bound * i8x8_exit_mul[level]) >> 2)) return;
    }
  }
  // Comes last because its own bound uses the 16x16 and 8x8 costs.
  if (a->partitions & LORV_ANALYSE_I4x4) analyse_i4x4(mb, a, bound);
}
