// Portable 8x8 luma intra predictors and their reference-sample filter (H.264 clause 8.3.2).
#include <string.h>

#include "dsp/predict.h"

#include "dsp/cpu.h"
#if defined(__x86_64__) || defined(__i386__)
#include "dsp/x86/predict.h"
#endif

namespace {

// Filtered neighbours in the standard's notation: top(x) = p'(x, -1) for
// x = -1..15, left(y) = p'(-1, y) for y = -1..7; both meet at edge[15].
struct edge_t {
  // Entries ascend from the bottom of the left column (e[7]), through the corner (e[15]), to the
  // end of the top row (e[31]), so top(-1) and left(-1) are the same sample. Diagonal modes can
  // therefore step round the corner with consecutive indices.
  const uint8_t *e;
  int top(int x) const { return e[16 + x]; }
  int left(int y) const { return e[14 - y]; }
};

// The weights add up to 4, so 8-bit inputs give at most (4 * 255 + 2) >> 2 = 255 and no clip is
// needed.
inline uint8_t filter3(int a, int b, int c) { return (uint8_t)((a + 2 * b + c + 2) >> 2); }

void fill(uint8_t *dst, int v) {
  for (int y = 0; y < 8; y++) memset(dst + y * REC_STRIDE, v, 8);
}

int sum_top(const edge_t &n) {
  int s = 0;
  for (int x = 0; x < 8; x++) s += n.top(x);
  return s;
}

int sum_left(const edge_t &n) {
  int s = 0;
  for (int y = 0; y < 8; y++) s += n.left(y);
  return s;
}

void store(uint8_t *dst, const uint8_t pred[8][8]) {
  for (int y = 0; y < 8; y++) memcpy(dst + y * REC_STRIDE, pred[y], 8);
}

}  // namespace

// Clause 8.3.2.2.1. The filtered corner (entry 15) assumes both edges exist:
// only modes that need left, top and top-left together read it.
void predict_8x8_filter_c(const uint8_t *src, uint8_t edge[INTRA_8x8_EDGE_SIZE], int neighbours,
                          int request) {
  const uint8_t *top = src - REC_STRIDE;
  auto left = [src](int y) -> int { return src[y * REC_STRIDE - 1]; };
  // Loaded whatever the flags say, so this byte must be readable even for a block without a
  // top-left neighbour.
  const int corner = src[-REC_STRIDE - 1];
  const bool have_topleft = neighbours & INTRA_NB_TOPLEFT;
  const bool have_topright = neighbours & INTRA_NB_TOPRIGHT;

  // Only the top-left and top-right flags of `neighbours` are consulted. Left and top are filtered
  // on request alone, so the caller must request only edges that exist. Entry 15 is written here
  // and nowhere else: a top request without left leaves it unset.
  if (request & INTRA_NB_LEFT) {
    edge[15] = filter3(top[0], corner, left(0));
    // Without a corner, left(0) takes its place and weighs three quarters: left(0) = 100 and
    // left(1) = 104 give (100 + 200 + 104 + 2) >> 2 = 101.
    edge[14] = filter3(have_topleft ? corner : left(0), left(0), left(1));
    for (int y = 1; y <= 6; y++) edge[14 - y] = filter3(left(y - 1), left(y), left(y + 1));
    edge[7] = edge[6] = (uint8_t)((left(6) + 3 * left(7) + 2) >> 2);
  }
  if (request & INTRA_NB_TOP) {
    edge[16] = filter3(have_topleft ? corner : top[0], top[0], top[1]);
    for (int x = 1; x <= 6; x++) edge[16 + x] = filter3(top[x - 1], top[x], top[x + 1]);
    // Depends on the top-right flag even when top-right is not requested, so `neighbours` must be
    // right for a plain top request too.
    edge[23] = filter3(top[6], top[7], have_topright ? top[8] : top[7]);
  }
  if (request & INTRA_NB_TOPRIGHT) {
    if (have_topright) {
      for (int x = 8; x <= 14; x++) edge[16 + x] = filter3(top[x - 1], top[x], top[x + 1]);
      edge[31] = edge[32] = (uint8_t)((top[14] + 3 * top[15] + 2) >> 2);
    } else {
      // p(8..15, -1) are substituted by p(7, -1), which the filter keeps.
      memset(edge + 24, top[7], 9);
    }
  }
}

// Clause 8.3.2.2.2 to 8.3.2.2.10.

void predict_8x8_v_c(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]) {
  for (int y = 0; y < 8; y++) memcpy(dst + y * REC_STRIDE, edge + 16, 8);
}

void predict_8x8_h_c(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]) {
  const edge_t n{edge};
  for (int y = 0; y < 8; y++) memset(dst + y * REC_STRIDE, n.left(y), 8);
}

void predict_8x8_dc_c(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]) {
  const edge_t n{edge};
  // Sixteen samples with rounding: a top row of 100s and a left column of 103s give (800 + 824 +
  // 8) >> 4 = 102.
  fill(dst, (sum_top(n) + sum_left(n) + 8) >> 4);
}

void predict_8x8_dc_left_c(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]) {
  // Reads entries 7..14 only, so the top part of `edge` may be left unfilled.
  fill(dst, (sum_left(edge_t{edge}) + 4) >> 3);
}

void predict_8x8_dc_top_c(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]) {
  fill(dst, (sum_top(edge_t{edge}) + 4) >> 3);
}

void predict_8x8_dc_128_c(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]) {
  (void)edge;
  fill(dst, 128);
}

void predict_8x8_ddl_c(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]) {
  const edge_t n{edge};
  uint8_t pred[8][8];
  // Pixels with equal x + y share a value, e.g. x = 2, y = 1 filters top(3), top(4), top(5).
  // Entries 16..31 must all be filled, by substitution if need be. The last pixel would reach
  // top(16), so top(15) is counted three times instead.
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++)
      pred[y][x] = x == 7 && y == 7 ? (uint8_t)((n.top(14) + 3 * n.top(15) + 2) >> 2)
                                    : filter3(n.top(x + y), n.top(x + y + 1), n.top(x + y + 2));
  store(dst, pred);
}

void predict_8x8_ddr_c(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]) {
  const edge_t n{edge};
  uint8_t pred[8][8];
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) {
      // All three cases are one window centred on edge[15 + x - y]: x = 3, y = 1 filters
      // top(0..2), and x == y centres on the corner. Entries 7..23 are read, so left, top and
      // corner must all be filled.
      if (x > y)
        pred[y][x] = filter3(n.top(x - y - 2), n.top(x - y - 1), n.top(x - y));
      else if (x < y)
        pred[y][x] = filter3(n.left(y - x - 2), n.left(y - x - 1), n.left(y - x));
      else
        pred[y][x] = filter3(n.top(0), n.top(-1), n.left(0));
    }
  store(dst, pred);
}

void predict_8x8_vr_c(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]) {
  const edge_t n{edge};
  uint8_t pred[8][8];
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) {
      // The direction moves one sample sideways every two rows. Even z averages two top samples,
      // odd z filters three: x = 3, y = 2 gives z = 4, i = 2 and averages top(1) and top(2); y = 3
      // gives z = 3 and filters top(0..2). At z = -1 the window straddles the corner, and below
      // that it runs down the left column, as far as left(6).
      const int z = 2 * x - y, i = x - (y >> 1);
      if (z >= 0 && !(z & 1))
        pred[y][x] = (uint8_t)((n.top(i - 1) + n.top(i) + 1) >> 1);
      else if (z >= 0)
        pred[y][x] = filter3(n.top(i - 2), n.top(i - 1), n.top(i));
      else if (z == -1)
        pred[y][x] = filter3(n.left(0), n.left(-1), n.top(0));
      else
        pred[y][x] = filter3(n.left(y - 2 * x - 1), n.left(y - 2 * x - 2), n.left(y - 2 * x - 3));
    }
  store(dst, pred);
}

void predict_8x8_hd_c(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]) {
  const edge_t n{edge};
  uint8_t pred[8][8];
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) {
      // The transpose of predict_8x8_vr_c, with x and y, and top and left, exchanged: x = 1, y = 2
      // gives z = 3, i = 2 and filters left(0..2). A change to one usually belongs in both.
      const int z = 2 * y - x, i = y - (x >> 1);
      if (z >= 0 && !(z & 1))
        pred[y][x] = (uint8_t)((n.left(i - 1) + n.left(i) + 1) >> 1);
      else if (z >= 0)
        pred[y][x] = filter3(n.left(i - 2), n.left(i - 1), n.left(i));
      else if (z == -1)
        pred[y][x] = filter3(n.left(0), n.left(-1), n.top(0));
      else
        pred[y][x] = filter3(n.top(x - 2 * y - 1), n.top(x - 2 * y - 2), n.top(x - 2 * y - 3));
    }
  store(dst, pred);
}

void predict_8x8_vl_c(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]) {
  const edge_t n{edge};
  uint8_t pred[8][8];
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) {
      // The start moves right one sample every two rows: x = 2, y = 3 gives i = 3 and filters
      // top(3..5). The furthest read is top(12), at x = y = 7, so the top-right part must be
      // filled.
      const int i = x + (y >> 1);
      pred[y][x] = !(y & 1) ? (uint8_t)((n.top(i) + n.top(i + 1) + 1) >> 1)
                            : filter3(n.top(i), n.top(i + 1), n.top(i + 2));
    }
  store(dst, pred);
}

void predict_8x8_hu_c(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]) {
  const edge_t n{edge};
  uint8_t pred[8][8];
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) {
      // i equals z >> 1. The left column ends at left(7): z = 12 still averages left(6) and
      // left(7), z = 13 would need left(8) and weights left(7) by three instead, and anything
      // beyond repeats left(7).
      const int z = x + 2 * y, i = y + (x >> 1);
      if (z > 13)
        pred[y][x] = (uint8_t)n.left(7);
      else if (z == 13)
        pred[y][x] = (uint8_t)((n.left(6) + 3 * n.left(7) + 2) >> 2);
      else if (!(z & 1))
        pred[y][x] = (uint8_t)((n.left(i) + n.left(i + 1) + 1) >> 1);
      else
        pred[y][x] = filter3(n.left(i), n.left(i + 1), n.left(i + 2));
    }
  store(dst, pred);
}

void predict_8x8_init(uint32_t cpu, predict8x8_fn_t pf[INTRA_NxN_COUNT],
                      predict8x8_filter_fn_t *filter) {
  // Every mode gets its portable form before the SSE2 step, which must stay last or its entries
  // would be overwritten. That step receives only `pf`, so the filter stored here stays the
  // portable one.
  pf[INTRA_NxN_V] = predict_8x8_v_c;
  pf[INTRA_NxN_H] = predict_8x8_h_c;
  pf[INTRA_NxN_DC] = predict_8x8_dc_c;
  pf[INTRA_NxN_DDL] = predict_8x8_ddl_c;
  pf[INTRA_NxN_DDR] = predict_8x8_ddr_c;
  pf[INTRA_NxN_VR] = predict_8x8_vr_c;
  pf[INTRA_NxN_HD] = predict_8x8_hd_c;
  pf[INTRA_NxN_VL] = predict_8x8_vl_c;
  pf[INTRA_NxN_HU] = predict_8x8_hu_c;
  pf[INTRA_NxN_DC_LEFT] = predict_8x8_dc_left_c;
  pf[INTRA_NxN_DC_TOP] = predict_8x8_dc_top_c;
  pf[INTRA_NxN_DC_128] = predict_8x8_dc_128_c;
  *filter = predict_8x8_filter_c;
  // Vector forms replace entries, capability level by level upwards.
#if defined(__x86_64__) || defined(__i386__)
  if (cpu & CPU_SSE2) predict_8x8_init_sse2(pf);
#else
  (void)cpu;
#endif
}
