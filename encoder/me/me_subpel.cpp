// Sub-sample refinement of searched vectors, chroma in their costs, and the joint refinement of bi-predicted pairs.
#include <stdint.h>
#include <string.h>

#include "encoder/me/me_internal.h"

namespace {

// mode_cmp may assume a 16-byte aligned first block.
pixel_cmp_t mode_metric(const metric_choice_t *metric, int size, const uint8_t *fenc) {
  return ((uintptr_t)fenc & 15) ? metric->mode_cmp_unaligned[size] : metric->mode_cmp[size];
}

// Whether chroma counts in the mode-metric costs of this block.
int with_chroma(const me_context_t *c, const me_result_t *m) {
  if (!c->chroma_me || c->chroma_format == 0) return 0;
  if (c->chroma_format == 3) return m->ref444[0][0] && m->ref444[1][0];
  if (m->pixel < BLOCK_8x8 || !m->ref_chroma) return 0;
  // The metric table has no forms for the 4x2, 2x4 and 2x2 chroma blocks of
  // sub-8x8 partitions in 4:2:0.
  return pixel_luma_to_chroma_size(c->chroma_format)[m->pixel] < 8;
}

// Sums the mode metric over both chroma planes at the luma vector (mx, my). with_chroma has to be
// asked first, since the reference planes read here can be null.
int chroma_cost(const me_context_t *c, const me_result_t *m, int mx, int my) {
  alignas(16) uint8_t buf[2][16 * 16];
  int cost = 0;
  if (c->chroma_format == 3) {
    const int bw = block_width[m->pixel], bh = block_height[m->pixel];
    for (int p = 0; p < 2; p++) {
      intptr_t stride = 16;
      // get_ref takes the stride by pointer and may change it, so the metric must get the returned
      // pix and stride, not buf[p] and 16. Entry 0 of m->weight is luma, hence 1 + p.
      const uint8_t *pix = c->mc->get_ref(buf[p], &stride, m->ref444[p], m->stride_chroma, mx, my, bw, bh,
                                          m->weight ? &m->weight[1 + p] : nullptr);
      cost += mode_metric(c->metric, m->pixel, m->fenc[1 + p])(m->fenc[1 + p], SRC_STRIDE, pix, stride);
    }
    return cost;
  }
  const int size = pixel_luma_to_chroma_size(c->chroma_format)[m->pixel];
  const int cw = block_width[size], ch = block_height[size];
  c->mc->mc_chroma(buf[0], buf[1], 16, m->ref_chroma, m->stride_chroma, mx, mc_chroma_mvy(my, c->chroma_format, 0, 0),
                   cw, ch);
  for (int p = 0; p < 2; p++) {
    const mc_weight_t *w = m->weight ? &m->weight[1 + p] : nullptr;
    // mc_chroma takes no weight, so weighting follows as a second pass, in place. The function
    // table goes by width in fours: an 8-wide block uses entry 2, a 4-wide one entry 1.
    if (w && w->weightfn) w->weightfn[cw >> 2](buf[p], 16, buf[p], 16, w, ch);
    cost += mode_metric(c->metric, size, m->fenc[1 + p])(m->fenc[1 + p], SRC_STRIDE, buf[p], 16);
  }
  return cost;
}

// The luma prediction at quarter-sample vector (mx, my).
const uint8_t *luma_pred(const me_context_t *c, const me_result_t *m, int mx, int my, uint8_t *buf,
                         intptr_t *stride) {
  *stride = 16;
  return c->mc->get_ref(buf, stride, m->ref, m->stride, mx, my, block_width[m->pixel], block_height[m->pixel],
                        m->weight ? &m->weight[0] : nullptr);
}

// Luma alone, on the full-sample metric. These costs must not be compared with those of
// me_mode_cost unless both use the same function and chroma does not count.
int search_metric_cost(const me_context_t *c, const me_result_t *m, int mx, int my) {
  alignas(16) uint8_t buf[16 * 16];
  intptr_t stride;
  const uint8_t *pix = luma_pred(c, m, mx, my, buf, &stride);
  return c->metric->search_cmp[m->pixel](m->fenc[0], SRC_STRIDE, pix, stride) + me_mv_cost(m, mx, my);
}

int inside(const me_context_t *c, int mx, int my) {
  return mx >= c->mv_min[0] && mx <= c->mv_max[0] && my >= c->mv_min[1] && my <= c->mv_max[1];
}

// Opposite steps sit side by side, 0 with 1 and 2 with 3, so that dir ^ 1 in me_subpel is the way
// back. Keep this order.
const int8_t dia[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};

}  // namespace

int me_mode_cost(const me_context_t *c, const me_result_t *m, int mx, int my) {
  alignas(16) uint8_t buf[16 * 16];
  intptr_t stride;
  const uint8_t *pix = luma_pred(c, m, mx, my, buf, &stride);
  int cost = mode_metric(c->metric, m->pixel, m->fenc[0])(m->fenc[0], SRC_STRIDE, pix, stride) + me_mv_cost(m, mx, my);
  if (with_chroma(c, m)) cost += chroma_cost(c, m, mx, my);
  return cost;
}

// Refines m->mv, in quarter samples, starting from bcost, the cost the caller already has for it.
// With refine_only set that cost is not measured again, so it has to be on the metric the
// quarter-sample step compares with.
void me_subpel(const me_context_t *c, me_result_t *m, int bcost, int hpel, int qpel, int *halfpel_thresh,
               int refine_only) {
  int bmx = m->mv[0], bmy = m->mv[1];
  // A tie keeps the earlier vector, so the order in which points are tried matters.
  auto take = [&](int mx, int my, int cost) {
    if (cost >= bcost) return 0;
    bcost = cost;
    bmx = mx;
    bmy = my;
    return 1;
  };

  // 1. At low subme the prediction itself, kept 2 inside the range so that
  // the half-sample steps around it stay inside.
  if (c->subme < 3 && hpel > 0) {
    const int px = clip3(c->mv_min[0] + 2, c->mv_max[0] - 2, m->mvp[0]);
    const int py = clip3(c->mv_min[1] + 2, c->mv_max[1] - 2, m->mvp[1]);
    if ((px != bmx || py != bmy) && inside(c, px, py)) take(px, py, search_metric_cost(c, m, px, py));
  }

  // 2. Half-sample diamond with the full-sample metric; the four points in
  // one call of the four-reference metric when they share a stride.
  for (int i = 0; i < hpel; i++) {
    // take moves bmx and bmy in the middle of a round, so the centre is held here and the four
    // points stay around the same position.
    const int ox = bmx, oy = bmy;
    int moved = 0;
    int all_inside = 1;
    for (int k = 0; k < 4; k++) all_inside &= inside(c, ox + 2 * dia[k][0], oy + 2 * dia[k][1]);
    if (all_inside) {
      alignas(16) uint8_t buf[4][16 * 16];
      const uint8_t *pix[4];
      intptr_t stride[4];
      for (int k = 0; k < 4; k++) pix[k] = luma_pred(c, m, ox + 2 * dia[k][0], oy + 2 * dia[k][1], buf[k], &stride[k]);
      int sc[4];
      if (stride[0] == stride[1] && stride[0] == stride[2] && stride[0] == stride[3]) {
        c->metric->search_cmp4[m->pixel](m->fenc[0], pix[0], pix[1], pix[2], pix[3], stride[0], sc);
      } else {
        for (int k = 0; k < 4; k++) sc[k] = c->metric->search_cmp[m->pixel](m->fenc[0], SRC_STRIDE, pix[k], stride[k]);
      }
      for (int k = 0; k < 4; k++) {
        const int mx = ox + 2 * dia[k][0], my = oy + 2 * dia[k][1];
        moved |= take(mx, my, sc[k] + me_mv_cost(m, mx, my));
      }
    } else {
      for (int k = 0; k < 4; k++) {
        const int mx = ox + 2 * dia[k][0], my = oy + 2 * dia[k][1];
        if (inside(c, mx, my)) moved |= take(mx, my, search_metric_cost(c, m, mx, my));
      }
    }
    if (!moved) break;
  }

  // 3. From here on the mode metric (with chroma where it counts).
  const int chroma = with_chroma(c, m);
  const metric_choice_t *metric = c->metric;
  const int same_metric = metric->search_cmp[m->pixel] == metric->mode_cmp[m->pixel] &&
                          metric->search_cmp[m->pixel] == metric->mode_cmp_unaligned[m->pixel];
  // Later steps compare bcost with me_mode_cost, so the best point is measured again on that
  // scale. This is skipped when both metrics are one function and chroma adds nothing, as the
  // value would come out the same.
  if (!refine_only && !(same_metric && !chroma)) bcost = me_mode_cost(c, m, bmx, bmy);

  // 4. Reference early exit: a reference far worse than the best one so far
  // is not refined further.
  int stop = 0;
  if (halfpel_thresh) {
    // The threshold includes the reference cost, bcost does not. With a threshold of 1000 and
    // ref_cost 20, thresh is 980: a bcost of 1122 gives 981 and stops, 1121 gives 980 and goes on,
    // and 900 lowers the shared threshold to 920.
    const int thresh = *halfpel_thresh - m->ref_cost;
    if ((int64_t)bcost * 7 / 8 > thresh)
      stop = 1;
    else if (bcost < thresh)
      *halfpel_thresh = bcost + m->ref_cost;
  }

  if (!stop && c->subme == 1 && refine_only) {
    // 6. subme 1: one look at the quarter-sample neighbours, full-sample
    // metric.
    const int ox = bmx, oy = bmy;
    // bcost is still on the full-sample metric here, since refine_only skipped the new measurement
    // above.
    for (int k = 0; k < 4; k++) {
      const int mx = ox + dia[k][0], my = oy + dia[k][1];
      if (inside(c, mx, my)) take(mx, my, search_metric_cost(c, m, mx, my));
    }
  } else if (!stop) {
    // 5. Quarter-sample diamond; the search does not look back where it came
    // from.
    int from = -1;
    for (int i = 0; i < qpel; i++) {
      // Strictly inside the range, the four neighbours are legal as well, so the loop below needs
      // no test of its own.
      if (bmx <= c->mv_min[0] || bmx >= c->mv_max[0] || bmy <= c->mv_min[1] || bmy >= c->mv_max[1]) break;
      const int ox = bmx, oy = bmy;
      int dir = -1;
      for (int k = 0; k < 4; k++) {
        if (!refine_only && k == from) continue;
        const int mx = ox + dia[k][0], my = oy + dia[k][1];
        if (take(mx, my, me_mode_cost(c, m, mx, my))) dir = k;
      }
      if (dir < 0) break;
      from = dir ^ 1;
    }
  }

  m->mv[0] = (int16_t)bmx;
  m->mv[1] = (int16_t)bmy;
  m->cost = bcost;
  m->cost_mv = me_mv_cost(m, bmx, bmy);
}

// ---- Bi-directional refinement ------------------------------------------------------

int me_refine_bidir(const me_context_t *c, me_result_t *m0, me_result_t *m1, int weight, const me_rd_t *rd) {
  // Refines both vectors together and returns the best cost, an RD cost when rd is given and a
  // metric cost otherwise. m0 gives block size and source for the pair; of the stored costs just
  // cost_mv is updated.
  const int pixel = m0->pixel;
  const int bw = block_width[pixel], bh = block_height[pixel];
  const pixel_cmp_t cmp = mode_metric(c->metric, pixel, m0->fenc[0]);
  me_result_t *mr[2] = {m0, m1};
  int bm[2][2] = {{m0->mv[0], m0->mv[1]}, {m1->mv[0], m1->mv[1]}};

  // For both lists, the nine predictions around the current vector, entry 4 being the centre. The
  // pairs of a pass then need averaging but no further interpolation.
  alignas(16) uint8_t cache[2][9][16 * 16];
  const uint8_t *pix[2][9];
  intptr_t pstride[2][9];
  alignas(16) uint8_t avg[16 * 16];
  auto pair_cost = [&](int j0, int j1, const int v0[2], const int v1[2]) {
    c->mc->avg[pixel](avg, 16, pix[0][j0], pstride[0][j0], pix[1][j1], pstride[1][j1], weight);
    return cmp(m0->fenc[0], SRC_STRIDE, avg, 16) + me_mv_cost(m0, v0[0], v0[1]) + me_mv_cost(m1, v1[0], v1[1]);
  };
  auto fill = [&](int l) {
    for (int j = 0; j < 9; j++) {
      pstride[l][j] = 16;
      pix[l][j] = c->mc->get_ref(cache[l][j], &pstride[l][j], mr[l]->ref, mr[l]->stride, bm[l][0] + j % 3 - 1,
                                 bm[l][1] + j / 3 - 1, bw, bh, nullptr);
    }
  };

  // A pass moves a component by at most 1 and there are at most 8 passes, so a margin of 8 keeps
  // the vectors in range without a test in the loop. Nearer to the border the starting pair is
  // scored but not refined.
  int ok = 1;
  for (int l = 0; l < 2; l++)
    for (int i = 0; i < 2; i++)
      if (bm[l][i] < c->mv_min[i] + 8 || bm[l][i] > c->mv_max[i] - 8) ok = 0;
  fill(0);
  fill(1);
  int bcost = pair_cost(4, 4, bm[0], bm[1]);
  // With RD: bcost is the best RD cost, bmetric the best metric cost seen.
  int bmetric = bcost;
  auto rd_cost = [&](const int v0[2], const int v1[2]) {
    const int16_t mv[2][2] = {{(int16_t)v0[0], (int16_t)v0[1]}, {(int16_t)v1[0], (int16_t)v1[1]}};
    return rd->cost(rd->opaque, mv);
  };
  if (rd) bcost = rd_cost(bm[0], bm[1]);
  if (!ok) return bcost;

  // The moves: none, one of the four components by +-1, or two of them.
  int8_t moves[33][4];
  int n = 0;
  memset(moves, 0, sizeof(moves));
  n++;
  for (int i = 0; i < 4; i++)
    for (int d = -1; d <= 1; d += 2) moves[n++][i] = (int8_t)d;
  // Six pairs of components with four sign choices give 24 moves; with the empty move and the 8
  // single ones that fills the 33 entries. Components 0 and 1 belong to list 0, 2 and 3 to list 1.
  for (int i = 0; i < 4; i++)
    for (int j = i + 1; j < 4; j++)
      for (int di = -1; di <= 1; di += 2)
        for (int dj = -1; dj <= 1; dj += 2) {
          moves[n][i] = (int8_t)di;
          moves[n][j] = (int8_t)dj;
          n++;
        }

  // Visited pairs by the low 3 bits of each component.
  uint8_t visited[8][8][8];
  memset(visited, 0, sizeof(visited));
  // The starting pair is already measured. Component values share a slot when they are 8 apart,
  // and -3 maps to 5.
  visited[bm[0][0] & 7][bm[0][1] & 7][bm[1][0] & 7] |= (uint8_t)(1 << (bm[1][1] & 7));
  for (int pass = 0; pass < 8; pass++) {
    int best = 0;
    for (int k = 1; k < 33; k++) {
      const int v0[2] = {bm[0][0] + moves[k][0], bm[0][1] + moves[k][1]};
      const int v1[2] = {bm[1][0] + moves[k][2], bm[1][1] + moves[k][3]};
      uint8_t *vis = &visited[v0[0] & 7][v0[1] & 7][v1[0] & 7];
      const uint8_t bit = (uint8_t)(1 << (v1[1] & 7));
      if (*vis & bit) continue;
      *vis |= bit;
      // The move {1, 0, 0, -1} gives j0 = 3 + 1 + 1 = 5 and j1 = 0 + 0 + 1 = 1.
      const int j0 = (moves[k][1] + 1) * 3 + moves[k][0] + 1, j1 = (moves[k][3] + 1) * 3 + moves[k][2] + 1;
      int cost = pair_cost(j0, j1, v0, v1);
      if (rd) {
        // Pairs more than 1/16 above the best metric cost are not worth an RD cost: with bmetric
        // 1600, 1700 is still tried and 1701 is not. The 64-bit products avoid overflow.
        if ((int64_t)cost * 16 > (int64_t)bmetric * 17) continue;
        if (cost < bmetric) bmetric = cost;
        cost = rd_cost(v0, v1);
      }
      if (cost < bcost) {
        bcost = cost;
        best = k;
      }
    }
    if (!best) break;
    const int moved0 = moves[best][0] || moves[best][1], moved1 = moves[best][2] || moves[best][3];
    bm[0][0] += moves[best][0];
    bm[0][1] += moves[best][1];
    bm[1][0] += moves[best][2];
    bm[1][1] += moves[best][3];
    // The nine predictions of a list that stayed put are still valid, so they are not interpolated
    // again.
    if (moved0) fill(0);
    if (moved1) fill(1);
  }
  for (int l = 0; l < 2; l++) {
    mr[l]->mv[0] = (int16_t)bm[l][0];
    mr[l]->mv[1] = (int16_t)bm[l][1];
    mr[l]->cost_mv = me_mv_cost(mr[l], bm[l][0], bm[l][1]);
  }
  return bcost;
}

// ---- RD refinement of one vector ------------------------------------------------------

int me_refine_rd(const me_context_t *c, me_result_t *m, const me_rd_t *rd, int rd_known) {
  // Refines one vector by RD cost and returns the best found; m->cost is not updated, just the
  // vector and cost_mv. A negative rd_known asks for the start to be scored here.
  int bmx = m->mv[0], bmy = m->mv[1];
  int bmetric = me_mode_cost(c, m, bmx, bmy);
  int brd = rd_known;
  if (brd < 0) {
    const int16_t mv[2][2] = {{(int16_t)bmx, (int16_t)bmy}, {0, 0}};
    brd = rd->cost(rd->opaque, mv);
  }
  // Scores (mx, my) when its metric cost is within 17/16 of the best seen;
  // 1 when it became the best.
  auto try_at = [&](int mx, int my) {
    if (!inside(c, mx, my)) return 0;
    const int metric = me_mode_cost(c, m, mx, my);
    if ((int64_t)metric * 16 > (int64_t)bmetric * 17) return 0;
    if (metric < bmetric) bmetric = metric;
    const int16_t mv[2][2] = {{(int16_t)mx, (int16_t)my}, {0, 0}};
    const int cost = rd->cost(rd->opaque, mv);
    if (cost >= brd) return 0;
    brd = cost;
    bmx = mx;
    bmy = my;
    return 1;
  };
  auto near_border = [&]() {
    // The hexagon reaches 2 in both directions, so a margin of 3 keeps its points in range.
    return bmx < c->mv_min[0] + 3 || bmx > c->mv_max[0] - 3 || bmy < c->mv_min[1] + 3 || bmy > c->mv_max[1] - 3;
  };
  if (m->mvp[0] != bmx || m->mvp[1] != bmy) try_at(m->mvp[0], m->mvp[1]);
  if (!near_border()) {
    static const int8_t hex[6][2] = {{-2, 0}, {-1, 2}, {1, 2}, {2, 0}, {1, -2}, {-1, -2}};
    int dir = -1;
    int ox = bmx, oy = bmy;
    for (int k = 0; k < 6; k++)
      if (try_at(ox + hex[k][0], oy + hex[k][1])) dir = k;
    // Onwards in the direction of the move: its point and the two beside it.
    for (int i = 0; i < 9 && dir >= 0 && !near_border(); i++) {
      ox = bmx;
      oy = bmy;
      const int from = dir;
      dir = -1;
      for (int j = -1; j <= 1; j++) {
        // Adding 6 keeps the remainder from going negative: from 0 with j = -1 gives 5. The other
        // three points of the moved hexagon are the old centre and two points tried around it.
        const int k = (from + j + 6) % 6;
        if (try_at(ox + hex[k][0], oy + hex[k][1])) dir = k;
      }
    }
    ox = bmx;
    oy = bmy;
    for (int k = 0; k < 9; k++)
      if (k != 4) try_at(ox + k % 3 - 1, oy + k / 3 - 1);
  }
  m->mv[0] = (int16_t)bmx;
  m->mv[1] = (int16_t)bmy;
  m->cost_mv = me_mv_cost(m, bmx, bmy);
  return brd;
}
