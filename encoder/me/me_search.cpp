// Full-sample search patterns: diamond, hexagon, uneven multi-hexagon and the exhaustive searches with their DC filter.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "api/lorv.h"
#include "encoder/me/me_internal.h"

namespace {

// The radius-2 hexagon, in order; a move towards point d makes d - 1, d
// and d + 1 (mod 6) the new points around the new centre.
const int8_t hex2[6][2] = {{-2, 0}, {-1, 2}, {1, 2}, {2, 0}, {1, -2}, {-1, -2}};
// Diamond neighbours: up, down, left, right.
const int8_t dia1[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
const int8_t square1[8][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};

// One diamond step around (cx, cy): the four neighbours, one call of the
// four-reference metric. Returns whether the best moved.
int diamond_step(me_state_t *s, int cx, int cy) {
  const uint8_t *p = s->fref + cx + cy * s->stride;
  int sc[4];
  s->cmp4(s->fenc, p - s->stride, p + s->stride, p - 1, p + 1, s->stride, sc);
  int moved = 0;
  for (int i = 0; i < 4; i++) {
    const int mx = cx + dia1[i][0], my = cy + dia1[i][1];
    const int cost = sc[i] + me_mv_cost(s->m, 4 * mx, 4 * my);
    if (cost < s->bcost) {
      s->bcost = cost;
      s->bmx = mx;
      s->bmy = my;
      moved = 1;
    }
  }
  return moved;
}

// Points around (cx, cy), each only when inside the limits.
int check_points(me_state_t *s, int cx, int cy, const int8_t (*pts)[2], int count, int scale) {
  int moved = 0;
  for (int i = 0; i < count; i++) {
    const int mx = cx + scale * pts[i][0], my = cy + scale * pts[i][1];
    if (me_fpel_inside(s, mx, my)) moved |= me_check_fpel(s, mx, my);
  }
  return moved;
}

// Takes the measured points in order, each when strictly cheaper than the
// best so far, as one me_check_fpel after the other would. Returns the index
// of the last point taken, or -1.
int take_points(me_state_t *s, const int (*pt)[2], const int *sc, int count) {
  int last = -1;
  for (int i = 0; i < count; i++) {
    const int cost = sc[i] + me_mv_cost(s->m, 4 * pt[i][0], 4 * pt[i][1]);
    if (cost < s->bcost) {
      s->bcost = cost;
      s->bmx = pt[i][0];
      s->bmy = pt[i][1];
      last = i;
    }
  }
  return last;
}

const uint8_t *fpel_at(const me_state_t *s, const int pt[2]) { return s->fref + pt[0] + pt[1] * s->stride; }

// Three or four points through one call of the multi-reference metric.
void measure3(const me_state_t *s, const int (*pt)[2], int *sc) {
  s->cmp3(s->fenc, fpel_at(s, pt[0]), fpel_at(s, pt[1]), fpel_at(s, pt[2]), s->stride, sc);
}
void measure4(const me_state_t *s, const int (*pt)[2], int *sc) {
  s->cmp4(s->fenc, fpel_at(s, pt[0]), fpel_at(s, pt[1]), fpel_at(s, pt[2]), fpel_at(s, pt[3]), s->stride, sc);
}

// Hexagon search from the best, at most `max_steps` moves after the first
// hexagon, then the 8-neighbour square.
void hex_from_best(me_state_t *s, int max_steps) {
  int pt[8][2], sc[8];
  int cx = s->bmx, cy = s->bmy;
  for (int k = 0; k < 6; k++) {
    pt[k][0] = cx + hex2[k][0];
    pt[k][1] = cy + hex2[k][1];
  }
  measure3(s, pt, sc);
  measure3(s, pt + 3, sc + 3);
  int dir = take_points(s, pt, sc, 6);
  for (int i = 0; dir >= 0 && i < max_steps && me_fpel_inside(s, s->bmx, s->bmy); i++) {
    cx = s->bmx;
    cy = s->bmy;
    int ks[3];
    for (int j = 0; j < 3; j++) {
      ks[j] = (dir + j + 5) % 6;
      pt[j][0] = cx + hex2[ks[j]][0];
      pt[j][1] = cy + hex2[ks[j]][1];
    }
    measure3(s, pt, sc);
    const int t = take_points(s, pt, sc, 3);
    dir = t < 0 ? -1 : ks[t];
  }
  cx = s->bmx;
  cy = s->bmy;
  for (int k = 0; k < 8; k++) {
    pt[k][0] = cx + square1[k][0];
    pt[k][1] = cy + square1[k][1];
  }
  measure4(s, pt, sc);
  measure4(s, pt + 4, sc + 4);
  take_points(s, pt, sc, 8);
}

}  // namespace

void me_search_dia(me_state_t *s) {
  for (int i = 0; i < s->c->me_range; i++) {
    if (!diamond_step(s, s->bmx, s->bmy)) break;
    if (!me_fpel_inside(s, s->bmx, s->bmy)) break;
  }
}

void me_search_hex(me_state_t *s) { hex_from_best(s, s->c->me_range / 2 - 1); }

namespace {

// The cross of the uneven multi-hexagon: horizontal offsets start, start +
// 2, ... below `range_x`, vertical ones below `range_y`.
void cross(me_state_t *s, int cx, int cy, int start, int range_x, int range_y) {
  for (int i = start; i < range_x; i += 2) {
    if (me_fpel_inside(s, cx - i, cy)) me_check_fpel(s, cx - i, cy);
    if (me_fpel_inside(s, cx + i, cy)) me_check_fpel(s, cx + i, cy);
  }
  for (int i = start; i < range_y; i += 2) {
    if (me_fpel_inside(s, cx, cy - i)) me_check_fpel(s, cx, cy - i);
    if (me_fpel_inside(s, cx, cy + i)) me_check_fpel(s, cx, cy + i);
  }
}

const int8_t diamond2[8][2] = {{0, -2}, {-1, -1}, {1, -1}, {-2, 0}, {2, 0}, {-1, 1}, {1, 1}, {0, 2}};
const int8_t knight[8][2] = {{-1, -2}, {1, -2}, {-2, -1}, {2, -1}, {-2, 1}, {2, 1}, {-1, 2}, {1, 2}};
const int8_t corners2[4][2] = {{-2, -2}, {2, -2}, {-2, 2}, {2, 2}};
const int8_t hex4[16][2] = {{0, -4}, {0, 4},  {-2, -3}, {2, -3}, {-4, -2}, {4, -2}, {-4, -1}, {4, -1},
                            {-4, 0}, {4, 0},  {-4, 1},  {4, 1},  {-4, 2},  {4, 2},  {-2, 3},  {2, 3}};
// Adaptive range multipliers (/4) by [vector spread class][cost class].
const uint8_t range_mul[4][4] = {{3, 3, 4, 4}, {3, 4, 4, 4}, {4, 4, 4, 5}, {4, 4, 5, 6}};
// Cost thresholds scale down with the block area.
const uint8_t size_shift[7] = {0, 1, 1, 2, 3, 3, 4};

}  // namespace

void me_search_umh(me_state_t *s, const int16_t (*mvc)[2], int mvc_count) {
  const me_context_t *c = s->c;
  const me_result_t *m = s->m;
  const int shift = size_shift[m->pixel];
  auto below = [&](int v) { return s->bcost < (v >> shift); };

  // 1. The neighbourhoods of the prediction and of zero.
  if (me_fpel_inside(s, s->pmx, s->pmy)) diamond_step(s, s->pmx, s->pmy);
  if ((s->pmx || s->pmy) && me_fpel_inside(s, 0, 0)) diamond_step(s, 0, 0);
  if (m->pixel == BLOCK_4x4) {
    hex_from_best(s, c->me_range / 2 - 1);
    return;
  }
  const int cost1 = s->bcost;
  const int b1x = s->bmx, b1y = s->bmy;

  // 2. The neighbourhood of a best found elsewhere.
  if ((s->bmx || s->bmy) && !(s->bmx == s->pmx && s->bmy == s->pmy) && me_fpel_inside(s, s->bmx, s->bmy))
    diamond_step(s, s->bmx, s->bmy);
  const int unchanged = s->bmx == b1x && s->bmy == b1y;
  int cross_start = unchanged ? 3 : 1;
  const int cost2 = s->bcost;

  // 3. Early exits for a good match near the start.
  if (unchanged && below(2000)) {
    check_points(s, s->bmx, s->bmy, diamond2, 8, 1);
    if (s->bcost == cost1 && below(500)) return;
    if (s->bcost == cost2) {
      const int r = (c->me_range / 2) | 1;
      const int cx = s->bmx, cy = s->bmy;
      cross(s, cx, cy, 3, r, r);
      check_points(s, cx, cy, knight, 8, 1);
      if (s->bcost == cost2) return;
      cross_start = r + 2;
    }
  }

  // 4. Range by how well the candidates agree with the prediction and how
  // good the match is already.
  int range = c->me_range;
  if (mvc_count > 0) {
    int mvd, denom;
    if (m->pixel == BLOCK_16x16 && mvc_count == 1) {
      mvd = 25;
      denom = 1;
    } else {
      mvd = 0;
      for (int i = 0; i < mvc_count; i++) mvd += abs(m->mvp[0] - mvc[i][0]) + abs(m->mvp[1] - mvc[i][1]);
      denom = mvc_count;
    }
    const int sad_class = below(1000) ? 0 : below(2000) ? 1 : below(4000) ? 2 : 3;
    const int mvd_class = mvd < 10 * denom ? 0 : mvd < 20 * denom ? 1 : mvd < 40 * denom ? 2 : 3;
    range = c->me_range * range_mul[mvd_class][sad_class] >> 2;
  }

  // 5. Cross, 6. multi-hexagon grid, around the best so far.
  const int cx = s->bmx, cy = s->bmy;
  cross(s, cx, cy, cross_start, range, range / 2);
  check_points(s, cx, cy, corners2, 4, 1);
  for (int i = 1; i <= range / 4; i++) check_points(s, cx, cy, hex4, 16, i);

  // 7. Local refinement.
  if (me_fpel_inside(s, s->bmx, s->bmy)) hex_from_best(s, c->me_range / 2 - 1);
}

// ---- Exhaustive searches -------------------------------------------------------------

namespace {

int block_sum(const uint8_t *p, int w, int h) {
  int sum = 0;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) sum += p[x + y * SRC_STRIDE];
  return sum;
}

// The source sums the DC filter of the block size compares, the integral
// plane and the offset of the second row of sums.
const uint16_t *source_dc(const me_state_t *s, int dc[4], intptr_t *delta) {
  const me_result_t *m = s->m;
  const uint8_t *f = s->fenc;
  const intptr_t is = m->integral_stride;
  switch (m->pixel) {
    case BLOCK_16x16:
      dc[0] = block_sum(f, 8, 8);
      dc[1] = block_sum(f + 8, 8, 8);
      dc[2] = block_sum(f + 8 * SRC_STRIDE, 8, 8);
      dc[3] = block_sum(f + 8 + 8 * SRC_STRIDE, 8, 8);
      *delta = 8 * is;
      return m->integral8;
    case BLOCK_16x8:
      dc[0] = block_sum(f, 8, 8);
      dc[1] = block_sum(f + 8, 8, 8);
      *delta = 8;
      return m->integral8;
    case BLOCK_8x16:
      dc[0] = block_sum(f, 8, 8);
      dc[1] = block_sum(f + 8 * SRC_STRIDE, 8, 8);
      *delta = 8 * is;
      return m->integral8;
    case BLOCK_8x8:
      dc[0] = block_sum(f, 8, 8);
      *delta = 0;
      return m->integral8;
    case BLOCK_8x4:
      dc[0] = block_sum(f, 4, 4);
      dc[1] = block_sum(f + 4, 4, 4);
      *delta = 4;
      return m->integral4;
    case BLOCK_4x8:
      dc[0] = block_sum(f, 4, 4);
      dc[1] = block_sum(f + 4 * SRC_STRIDE, 4, 4);
      *delta = 4 * is;
      return m->integral4;
    default:
      dc[0] = block_sum(f, 4, 4);
      *delta = 0;
      return m->integral4;
  }
}

// Halves the distance between *thresh and the best tesa candidate while
// more than `keep` remain and the threshold is above the best, dropping
// those above it. Returns the new count.
int halve_threshold(me_candidate_t *cand, int n, int keep, int *thresh) {
  if (n == 0) return 0;
  int best = cand[0].cost;
  for (int i = 1; i < n; i++)
    if (cand[i].cost < best) best = cand[i].cost;
  while (n > keep && *thresh > best) {
    *thresh = best + ((*thresh - best) >> 1);
    int k = 0;
    for (int i = 0; i < n; i++)
      if (cand[i].cost <= *thresh) cand[k++] = cand[i];
    n = k;
  }
  return n;
}

// Keeps the `keep` cheapest candidates, the earlier scanned first among
// equal costs.
int keep_cheapest(me_candidate_t *cand, int n, int keep) {
  if (n <= keep) return n;
  std::stable_sort(cand, cand + n, [](const me_candidate_t &x, const me_candidate_t &y) { return x.cost < y.cost; });
  return keep;
}

}  // namespace

void me_search_exhaustive(me_state_t *s) {
  const me_context_t *c = s->c;
  const me_result_t *m = s->m;
  const pixel_metric_table_t *px = c->pixel;
  const int r = c->me_range;
  const int min_x = s->bmx - r > c->mv_min_fpel[0] ? s->bmx - r : c->mv_min_fpel[0];
  const int max_x = s->bmx + r < c->mv_max_fpel[0] ? s->bmx + r : c->mv_max_fpel[0];
  const int min_y = s->bmy - r > c->mv_min_fpel[1] ? s->bmy - r : c->mv_min_fpel[1];
  const int max_y = s->bmy + r < c->mv_max_fpel[1] ? s->bmy + r : c->mv_max_fpel[1];
  // Rows are measured four positions at a time: up to 3 positions beyond
  // max_x, still well inside the vector range.
  int width = (max_x - min_x + 1 + 3) & ~3;
  if (width > c->row_capacity) width = c->row_capacity & ~3;
  if (width <= 0) return;

  for (int i = 0; i < width; i++) c->row_cost[i] = (uint16_t)me_mv_cost_x(m, 4 * (min_x + i));

  int dc[4] = {0, 0, 0, 0};
  intptr_t delta = 0;
  const uint16_t *sums = source_dc(s, dc, &delta);
  const int tesa = c->method == LORV_ME_TESA;
  const pixel_cmp_t sad = px->sad[m->pixel];
  const int t = r <= 16 ? 10 : r <= 24 ? 11 : 12;
  const int bcost0 = s->bcost;
  int keep_thresh = (int)((int64_t)bcost0 * t / 8);
  const int filter_thresh = tesa ? (int)((int64_t)bcost0 * 17 / 16) : 0;
  int n_cand = 0;

  for (int my = min_y; my <= max_y; my++) {
    const int ycost = me_mv_cost_y(m, 4 * my);
    if (ycost >= s->bcost) continue;
    const uint8_t *row = s->fref + min_x + my * s->stride;
    const int thresh = (tesa ? filter_thresh : s->bcost) - ycost;
    int n;
    if (sums) {
      n = px->dc_filter[m->pixel](dc, sums + min_x + my * m->integral_stride, (int)delta, c->row_cost, c->row_index,
                                  width, thresh);
    } else {
      for (int i = 0; i < width; i++) c->row_index[i] = (int16_t)i;
      n = width;
    }
    if (!tesa) {
      int i = 0;
      for (; i + 3 <= n; i += 3) {
        int sc[3];
        const int i0 = c->row_index[i], i1 = c->row_index[i + 1], i2 = c->row_index[i + 2];
        s->cmp3(s->fenc, row + i0, row + i1, row + i2, s->stride, sc);
        const int idx[3] = {i0, i1, i2};
        for (int k = 0; k < 3; k++) {
          const int cost = sc[k] + c->row_cost[idx[k]] + ycost;
          if (cost < s->bcost) {
            s->bcost = cost;
            s->bmx = min_x + idx[k];
            s->bmy = my;
          }
        }
      }
      for (; i < n; i++) {
        const int ix = c->row_index[i];
        const int cost = s->cmp(s->fenc, SRC_STRIDE, row + ix, s->stride) + c->row_cost[ix] + ycost;
        if (cost < s->bcost) {
          s->bcost = cost;
          s->bmx = min_x + ix;
          s->bmy = my;
        }
      }
    } else {
      for (int i = 0; i < n; i++) {
        const int ix = c->row_index[i];
        const int cost = sad(s->fenc, SRC_STRIDE, row + ix, s->stride) + c->row_cost[ix] + ycost;
        if (cost >= keep_thresh) continue;
        if (n_cand == c->tesa_capacity) {
          // More near-equal positions than the buffer holds (flat areas,
          // huge ranges): thin them now against the best so far.
          n_cand = halve_threshold(c->tesa, n_cand, c->tesa_capacity / 2, &keep_thresh);
          n_cand = keep_cheapest(c->tesa, n_cand, c->tesa_capacity / 2);
          if (cost >= keep_thresh) continue;
        }
        c->tesa[n_cand].mx = (int16_t)(min_x + ix);
        c->tesa[n_cand].my = (int16_t)my;
        c->tesa[n_cand].cost = cost;
        n_cand++;
      }
    }
  }

  if (tesa) {
    int thresh = keep_thresh;
    n_cand = halve_threshold(c->tesa, n_cand, r, &thresh);
    n_cand = keep_cheapest(c->tesa, n_cand, r / 2 > 0 ? r / 2 : 1);
    for (int i = 0; i < n_cand; i++) me_check_fpel(s, c->tesa[i].mx, c->tesa[i].my);
  }
}
