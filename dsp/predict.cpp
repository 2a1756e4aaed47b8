// Portable 4x4, 16x16 and chroma intra predictors, mode availability, lossless prediction.
#include "dsp/predict.h"

#include <assert.h>
#include <string.h>

#include "base/intops.h"
#include "dsp/cpu.h"
#if defined(__x86_64__) || defined(__i386__)
#include "dsp/x86/predict.h"
#endif

namespace {

// Neighbour access in the standard's notation: p(x, -1) is the row above,
// p(-1, y) the column to the left, p(-1, -1) the corner.
struct neighbours_t {
  // Points at the block's top-left sample inside the reconstruction buffer, so the neighbours sit
  // at negative offsets. top(-1) and left(-1) both resolve to blk[-REC_STRIDE - 1], the corner,
  // which lets the loops below run off either edge into it.
  const uint8_t *blk;
  int top(int x) const { return blk[-REC_STRIDE + x]; }      // p(x, -1), x >= -1
  int left(int y) const { return blk[y * REC_STRIDE - 1]; }  // p(-1, y), y >= -1
};

void fill(uint8_t *dst, int width, int height, int v) {
  for (int y = 0; y < height; y++) memset(dst + y * REC_STRIDE, v, width);
}

// The source row lies just outside the block, so it stays intact while the rows below it are
// written.
void fill_vertical(uint8_t *dst, int width, int height) {
  for (int y = 0; y < height; y++) memcpy(dst + y * REC_STRIDE, dst - REC_STRIDE, width);
}

void fill_horizontal(uint8_t *dst, int width, int height) {
  for (int y = 0; y < height; y++) memset(dst + y * REC_STRIDE, dst[y * REC_STRIDE - 1], width);
}

// The start offset lets chroma_dc sum the four samples over one 4x4 block; the luma DC predictors
// pass 0 and the full width.
int sum_top(const uint8_t *dst, int x0, int n) {
  int s = 0;
  for (int x = x0; x < x0 + n; x++) s += dst[-REC_STRIDE + x];
  return s;
}

int sum_left(const uint8_t *dst, int y0, int n) {
  int s = 0;
  for (int y = y0; y < y0 + n; y++) s += dst[y * REC_STRIDE - 1];
  return s;
}

// Chroma DC (clause 8.3.4.1): one value per 4x4 block. The top-left
// block and blocks off both edges average both neighbours; blocks on the top
// edge (x > 0) prefer the top samples, blocks on the left edge (y > 0) the
// left samples. `has_left`/`has_top` select the DC variant.
void chroma_dc(uint8_t *dst, int height, bool has_left, bool has_top) {
  for (int yo = 0; yo < height; yo += 4) {
    for (int xo = 0; xo < 8; xo += 4) {
      // Both sums are read whatever the flags say, and an unavailable side is then ignored. The
      // row above and the column to the left must therefore be readable memory even when they hold
      // no valid samples.
      const int t = sum_top(dst, xo, 4), l = sum_left(dst, yo, 4);
      int dc;
      // With 16 rows this also covers the blocks at (4, 4), (4, 8) and (4, 12), so the whole right
      // column below the first block averages both sides.
      const bool both_rule = (xo == 0 && yo == 0) || (xo > 0 && yo > 0);
      if (has_left && has_top) {
        // With t = 400 and l = 440, a block using both sides gets (840 + 4) >> 3 = 105. The block
        // at (4, 0) gets (400 + 2) >> 2 = 100 from the top alone, and those at x = 0 below the
        // first use their own four left samples.
        dc = both_rule ? (t + l + 4) >> 3 : xo > 0 ? (t + 2) >> 2 : (l + 2) >> 2;
      } else if (has_left) {
        dc = (l + 2) >> 2;
      } else if (has_top) {
        dc = (t + 2) >> 2;
      } else {
        dc = 128;
      }
      // Writes stay inside the block, so the sums for later 4x4 blocks still see the original
      // neighbours.
      for (int y = yo; y < yo + 4; y++) memset(dst + y * REC_STRIDE + xo, dc, 4);
    }
  }
}

// Chroma plane (clause 8.3.4.4) for 4:2:0 (height 8) and 4:2:2 (height 16).
void chroma_plane(uint8_t *dst, int height) {
  const neighbours_t n{dst};
  // Moves the vertical centre from row 3 to row 7 when the block has 16 rows; the horizontal
  // centre stays at column 3.
  const int ycf = height == 16 ? 4 : 0;
  int h = 0, v = 0;
  // Weighted differences of samples mirrored around column 3. The last step, x = 3, subtracts
  // top(-1), so the corner must be valid.
  for (int x = 0; x <= 3; x++) h += (x + 1) * (n.top(4 + x) - n.top(2 - x));
  // Same for the left column, mirrored around row 3 + ycf. The final step subtracts left(-1): 2 -
  // 3 for 8 rows, 6 - 7 for 16 rows.
  for (int y = 0; y <= 3 + ycf; y++) v += (y + 1) * (n.left(4 + ycf + y) - n.left(2 + ycf - y));
  const int a = 16 * (n.left(height - 1) + n.top(7));
  // Scales the gradient to 1/32 sample per column. A top row rising by 1 per sample gives h = 2 *
  // (1 + 4 + 9 + 16) = 60 and b = (2040 + 32) >> 6 = 32, exactly one sample per column. A falling
  // edge makes h negative, so the shift has to be arithmetic.
  const int b = (34 * h + 32) >> 6;
  // Sixteen rows sum eight weighted differences instead of four, hence the smaller factor: a rise
  // of 1 per row gives v = 408 and c = (5 * 408 + 32) >> 6 = 32, the same slope as 34 gives for 8
  // rows.
  const int c = ((height == 16 ? 5 : 34) * v + 32) >> 6;
  // At the centre the gradient terms vanish and the result is the rounded mean of the two end
  // samples in a. Away from it the plane extrapolates and can leave 0..255, so the clip is
  // required.
  for (int y = 0; y < height; y++)
    for (int x = 0; x < 8; x++)
      dst[y * REC_STRIDE + x] = clip_pixel((a + b * (x - 3) + c * (y - 3 - ycf) + 16) >> 5);
}

}  // namespace

// --- 16x16 luma, clause 8.3.3 ------------------------------------------------

void predict_16x16_v_c(uint8_t *dst) { fill_vertical(dst, 16, 16); }
void predict_16x16_h_c(uint8_t *dst) { fill_horizontal(dst, 16, 16); }
// Averages 32 neighbours with rounding: a top row of 100 and a left column of 103 give (1600 +
// 1648 + 16) >> 5 = 102.
void predict_16x16_dc_c(uint8_t *dst) {
  fill(dst, 16, 16, (sum_top(dst, 0, 16) + sum_left(dst, 0, 16) + 16) >> 5);
}
// Only 16 samples are summed here, so the rounding term and the shift are each one step smaller
// than with both edges.
void predict_16x16_dc_left_c(uint8_t *dst) { fill(dst, 16, 16, (sum_left(dst, 0, 16) + 8) >> 4); }
void predict_16x16_dc_top_c(uint8_t *dst) { fill(dst, 16, 16, (sum_top(dst, 0, 16) + 8) >> 4); }
// Reads no neighbours; 128 is the middle of the 8-bit range.
void predict_16x16_dc_128_c(uint8_t *dst) { fill(dst, 16, 16, 128); }

void predict_16x16_p_c(uint8_t *dst) {
  const neighbours_t n{dst};
  int h = 0, v = 0;
  // Pairs mirror around position 7, and i = 7 reaches index -1 in both directions, so this mode
  // needs the corner as well as both edges.
  for (int i = 0; i <= 7; i++) {
    h += (i + 1) * (n.top(8 + i) - n.top(6 - i));
    v += (i + 1) * (n.left(8 + i) - n.left(6 - i));
  }
  const int a = 16 * (n.left(15) + n.top(15));
  // An edge rising by 1 per sample gives h = 408 and b = (2040 + 32) >> 6 = 32, which the final
  // shift by 5 turns into one sample per column.
  const int b = (5 * h + 32) >> 6;
  const int c = (5 * v + 32) >> 6;
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      dst[y * REC_STRIDE + x] = clip_pixel((a + b * (x - 7) + c * (y - 7) + 16) >> 5);
}

// --- chroma, clause 8.3.4 ----------------------------------------------------

void predict_8x8c_dc_c(uint8_t *dst) { chroma_dc(dst, 8, true, true); }
void predict_8x8c_h_c(uint8_t *dst) { fill_horizontal(dst, 8, 8); }
void predict_8x8c_v_c(uint8_t *dst) { fill_vertical(dst, 8, 8); }
void predict_8x8c_p_c(uint8_t *dst) { chroma_plane(dst, 8); }
void predict_8x8c_dc_left_c(uint8_t *dst) { chroma_dc(dst, 8, true, false); }
void predict_8x8c_dc_top_c(uint8_t *dst) { chroma_dc(dst, 8, false, true); }
// With neither edge every 4x4 block would get the same value, so the per-block rule is bypassed.
void predict_8x8c_dc_128_c(uint8_t *dst) { fill(dst, 8, 8, 128); }

void predict_8x16c_dc_c(uint8_t *dst) { chroma_dc(dst, 16, true, true); }
void predict_8x16c_h_c(uint8_t *dst) { fill_horizontal(dst, 8, 16); }
void predict_8x16c_v_c(uint8_t *dst) { fill_vertical(dst, 8, 16); }
void predict_8x16c_p_c(uint8_t *dst) { chroma_plane(dst, 16); }
void predict_8x16c_dc_left_c(uint8_t *dst) { chroma_dc(dst, 16, true, false); }
void predict_8x16c_dc_top_c(uint8_t *dst) { chroma_dc(dst, 16, false, true); }
void predict_8x16c_dc_128_c(uint8_t *dst) { fill(dst, 8, 16, 128); }

// --- 4x4 luma, clause 8.3.1.2 ------------------------------------------------
// Down-left and vertical-left read the top-right samples p(4..7, -1); the
// analysis tries them only where those samples exist.

void predict_4x4_v_c(uint8_t *dst) { fill_vertical(dst, 4, 4); }
void predict_4x4_h_c(uint8_t *dst) { fill_horizontal(dst, 4, 4); }
void predict_4x4_dc_c(uint8_t *dst) {
  fill(dst, 4, 4, (sum_top(dst, 0, 4) + sum_left(dst, 0, 4) + 4) >> 3);
}
void predict_4x4_dc_left_c(uint8_t *dst) { fill(dst, 4, 4, (sum_left(dst, 0, 4) + 2) >> 2); }
void predict_4x4_dc_top_c(uint8_t *dst) { fill(dst, 4, 4, (sum_top(dst, 0, 4) + 2) >> 2); }
void predict_4x4_dc_128_c(uint8_t *dst) { fill(dst, 4, 4, 128); }

// Each sample depends only on x + y, a (1, 2, 1) filter along the row above. The bottom-right
// sample would need p(8, -1), beyond the eight samples used, so p(7, -1) is counted again, giving
// it weight 3.
void predict_4x4_ddl_c(uint8_t *dst) {
  const neighbours_t n{dst};
  uint8_t pred[4][4];
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++)
      pred[y][x] = x == 3 && y == 3
                       ? (n.top(6) + 3 * n.top(7) + 2) >> 2
                       : (n.top(x + y) + 2 * n.top(x + y + 1) + n.top(x + y + 2) + 2) >> 2;
  for (int y = 0; y < 4; y++) memcpy(dst + y * REC_STRIDE, pred[y], 4);
}

void predict_4x4_ddr_c(uint8_t *dst) {
  const neighbours_t n{dst};
  uint8_t pred[4][4];
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      // Each down-right diagonal holds one value, chosen by x - y. Next to the main diagonal the
      // offset - 2 becomes -1, which picks up the corner through top() or left(); the main
      // diagonal is centred on the corner itself.
      if (x > y)
        pred[y][x] = (n.top(x - y - 2) + 2 * n.top(x - y - 1) + n.top(x - y) + 2) >> 2;
      else if (x < y)
        pred[y][x] = (n.left(y - x - 2) + 2 * n.left(y - x - 1) + n.left(y - x) + 2) >> 2;
      else
        pred[y][x] = (n.top(0) + 2 * n.top(-1) + n.left(0) + 2) >> 2;
    }
  for (int y = 0; y < 4; y++) memcpy(dst + y * REC_STRIDE, pred[y], 4);
}

void predict_4x4_vr_c(uint8_t *dst) {
  const neighbours_t n{dst};
  uint8_t pred[4][4];
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      // z picks the filter and i the position in the row above. Even z takes a two-sample average
      // and odd z a three-sample filter; (0, 0) and (1, 2) both have z = 0, i = 0 and average the
      // corner with top(0). z = -1 bends around the corner, and lower values occur only at x = 0,
      // rows 2 and 3, which filter the left column.
      const int z = 2 * x - y, i = x - (y >> 1);
      if (z >= 0 && !(z & 1))
        pred[y][x] = (n.top(i - 1) + n.top(i) + 1) >> 1;
      else if (z >= 0)
        pred[y][x] = (n.top(i - 2) + 2 * n.top(i - 1) + n.top(i) + 2) >> 2;
      else if (z == -1)
        pred[y][x] = (n.left(0) + 2 * n.left(-1) + n.top(0) + 2) >> 2;
      else
        pred[y][x] = (n.left(y - 1) + 2 * n.left(y - 2) + n.left(y - 3) + 2) >> 2;
    }
  for (int y = 0; y < 4; y++) memcpy(dst + y * REC_STRIDE, pred[y], 4);
}

void predict_4x4_hd_c(uint8_t *dst) {
  const neighbours_t n{dst};
  uint8_t pred[4][4];
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      // The vertical-right rule with x and y, and the top and left edges, exchanged. Here z below
      // -1 occurs only in row 0, at columns 2 and 3, which filter the row above.
      const int z = 2 * y - x, i = y - (x >> 1);
      if (z >= 0 && !(z & 1))
        pred[y][x] = (n.left(i - 1) + n.left(i) + 1) >> 1;
      else if (z >= 0)
        pred[y][x] = (n.left(i - 2) + 2 * n.left(i - 1) + n.left(i) + 2) >> 2;
      else if (z == -1)
        pred[y][x] = (n.left(0) + 2 * n.left(-1) + n.top(0) + 2) >> 2;
      else
        pred[y][x] = (n.top(x - 1) + 2 * n.top(x - 2) + n.top(x - 3) + 2) >> 2;
    }
  for (int y = 0; y < 4; y++) memcpy(dst + y * REC_STRIDE, pred[y], 4);
}

void predict_4x4_vl_c(uint8_t *dst) {
  const neighbours_t n{dst};
  uint8_t pred[4][4];
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      // Every two rows shift the read position by one sample. The largest i is 4, on row 2 or 3,
      // so the furthest sample read is top(6).
      const int i = x + (y >> 1);
      pred[y][x] = !(y & 1) ? (n.top(i) + n.top(i + 1) + 1) >> 1
                            : (n.top(i) + 2 * n.top(i + 1) + n.top(i + 2) + 2) >> 2;
    }
  for (int y = 0; y < 4; y++) memcpy(dst + y * REC_STRIDE, pred[y], 4);
}

void predict_4x4_hu_c(uint8_t *dst) {
  const neighbours_t n{dst};
  uint8_t pred[4][4];
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      // z grows down the left column by half a sample per step. Past left(3) nothing remains, so z
      // = 5 repeats that sample in its filter and larger z copies it. A left column of 10, 20, 30,
      // 40 gives 15 at z = 0, 20 at z = 1, 38 at z = 5 and 40 beyond.
      const int z = x + 2 * y, i = y + (x >> 1);
      if (z > 5)
        pred[y][x] = n.left(3);
      else if (z == 5)
        pred[y][x] = (n.left(2) + 3 * n.left(3) + 2) >> 2;
      else if (!(z & 1))
        pred[y][x] = (n.left(i) + n.left(i + 1) + 1) >> 1;
      else
        pred[y][x] = (n.left(i) + 2 * n.left(i + 1) + n.left(i + 2) + 2) >> 2;
    }
  for (int y = 0; y < 4; y++) memcpy(dst + y * REC_STRIDE, pred[y], 4);
}

// --- coded modes and availability --------------------------------------------

int intra_16x16_coded_mode(int mode) {
  assert(mode >= 0 && mode < INTRA_16x16_COUNT);
  // The edge variants of DC are internal choices that follow from availability, so they all map to
  // the one coded DC mode. This relies on the enum placing the variants after every coded mode,
  // DC_LEFT first.
  return mode >= INTRA_16x16_DC_LEFT ? INTRA_16x16_DC : mode;
}

int intra_chroma_coded_mode(int mode) {
  assert(mode >= 0 && mode < INTRA_CHROMA_COUNT);
  return mode >= INTRA_CHROMA_DC_LEFT ? INTRA_CHROMA_DC : mode;
}

int intra_nxn_coded_mode(int mode) {
  assert(mode >= 0 && mode < INTRA_NxN_COUNT);
  return mode >= INTRA_NxN_DC_LEFT ? INTRA_NxN_DC : mode;
}

namespace {

// Index 4 when left, top and top-left all exist, else the left and top bits.
int availability_index(int neighbours) {
  // A corner without both edges is dropped, leaving index 0 to 3. The tables below fix the bit
  // values: row 1 lists the left-only modes and row 2 the top-only ones, so INTRA_NB_LEFT must be
  // 1 and INTRA_NB_TOP 2.
  const int all = INTRA_NB_LEFT | INTRA_NB_TOP | INTRA_NB_TOPLEFT;
  return (neighbours & all) == all ? 4 : neighbours & (INTRA_NB_LEFT | INTRA_NB_TOP);
}

// Each row lists the modes whose neighbours exist and ends in -1. Rows 3 and 4 differ only in the
// plane mode, which reads the corner.
const int8_t modes_16x16[5][5] = {
    {INTRA_16x16_DC_128, -1},
    {INTRA_16x16_DC_LEFT, INTRA_16x16_H, -1},
    {INTRA_16x16_DC_TOP, INTRA_16x16_V, -1},
    {INTRA_16x16_V, INTRA_16x16_H, INTRA_16x16_DC, -1},
    {INTRA_16x16_V, INTRA_16x16_H, INTRA_16x16_DC, INTRA_16x16_PLANE, -1},
};

const int8_t modes_chroma[5][5] = {
    {INTRA_CHROMA_DC_128, -1},
    {INTRA_CHROMA_DC_LEFT, INTRA_CHROMA_H, -1},
    {INTRA_CHROMA_DC_TOP, INTRA_CHROMA_V, -1},
    {INTRA_CHROMA_V, INTRA_CHROMA_H, INTRA_CHROMA_DC, -1},
    {INTRA_CHROMA_V, INTRA_CHROMA_H, INTRA_CHROMA_DC, INTRA_CHROMA_PLANE, -1},
};

// [top-right available][index]
const int8_t modes_nxn[2][5][10] = {
    {
        {INTRA_NxN_DC_128, -1},
        {INTRA_NxN_DC_LEFT, INTRA_NxN_H, INTRA_NxN_HU, -1},
        {INTRA_NxN_DC_TOP, INTRA_NxN_V, -1},
        {INTRA_NxN_DC, INTRA_NxN_H, INTRA_NxN_V, INTRA_NxN_HU, -1},
        {INTRA_NxN_DC, INTRA_NxN_H, INTRA_NxN_V, INTRA_NxN_DDR, INTRA_NxN_VR, INTRA_NxN_HD,
         INTRA_NxN_HU, -1},
    },
    {
        {INTRA_NxN_DC_128, -1},
        {INTRA_NxN_DC_LEFT, INTRA_NxN_H, INTRA_NxN_HU, -1},
        {INTRA_NxN_DC_TOP, INTRA_NxN_V, INTRA_NxN_DDL, INTRA_NxN_VL, -1},
        {INTRA_NxN_DC, INTRA_NxN_H, INTRA_NxN_V, INTRA_NxN_DDL, INTRA_NxN_VL, INTRA_NxN_HU, -1},
        {INTRA_NxN_DC, INTRA_NxN_H, INTRA_NxN_V, INTRA_NxN_DDL, INTRA_NxN_DDR, INTRA_NxN_VR,
         INTRA_NxN_HD, INTRA_NxN_VL, INTRA_NxN_HU, -1},
    },
};

}  // namespace

// Returns a pointer into a constant table; walk it until -1 and do not modify or free it.
const int8_t *intra_16x16_modes(int neighbours) {
  return modes_16x16[availability_index(neighbours)];
}
const int8_t *intra_chroma_modes(int neighbours) {
  return modes_chroma[availability_index(neighbours)];
}
// Top-right matters only together with top: rows 0 and 1 are the same in both halves, so the flag
// alone adds no mode.
const int8_t *intra_nxn_modes(int neighbours) {
  return modes_nxn[(neighbours & INTRA_NB_TOPRIGHT) ? 1 : 0][availability_index(neighbours)];
}

// --- lossless ----------------------------------------------------------------

namespace {

// Predicts each sample from its direct source neighbour, not from the block edge. A source row 50,
// 52, 55, 55 with 49 to its left is predicted horizontally as 49, 50, 52, 55, leaving the residual
// 1, 2, 3, 0. The source must be readable one column left or one row above the block, and must not
// overlap dst.
void lossless_copy(uint8_t *dst, const uint8_t *src, intptr_t src_stride, int width, int height,
                   bool horizontal) {
  for (int y = 0; y < height; y++) {
    const uint8_t *from = horizontal ? src + y * src_stride - 1 : src + (y - 1) * src_stride;
    memcpy(dst + y * REC_STRIDE, from, width);
  }
}

}  // namespace

void predict_lossless_4x4(const predict_fn_t pf[INTRA_NxN_COUNT], uint8_t *dst, const uint8_t *src,
                          intptr_t src_stride, int mode) {
  // Only the vertical and horizontal modes change in lossless coding; the rest use the ordinary
  // predictor and its reconstructed neighbours.
  if (mode == INTRA_NxN_V || mode == INTRA_NxN_H)
    lossless_copy(dst, src, src_stride, 4, 4, mode == INTRA_NxN_H);
  else
    pf[mode](dst);
}

void predict_lossless_8x8(const predict8x8_fn_t pf[INTRA_NxN_COUNT], uint8_t *dst,
                          const uint8_t edge[INTRA_8x8_EDGE_SIZE], const uint8_t *src,
                          intptr_t src_stride, int mode) {
  if (mode == INTRA_NxN_V || mode == INTRA_NxN_H) {
    // The residual DPCM of clause 8.3.5 runs from the 8x8 predictor's
    // filtered reference samples (8.3.2.2.1), not from the raw neighbours:
    // the first row (vertical) or column (horizontal) predicts from them.
    bool horizontal = mode == INTRA_NxN_H;
    // The copy has to come first: it fills the first row or column from raw source neighbours, and
    // the loop then replaces those eight samples with filtered ones.
    lossless_copy(dst, src, src_stride, 8, 8, horizontal);
    for (int i = 0; i < 8; i++) {
      // The edge array stores the left column bottom to top, row 0 at index 14 and row 7 at index
      // 7, while the row above runs left to right from index 16.
      if (horizontal)
        dst[i * REC_STRIDE] = edge[14 - i];
      else
        dst[i] = edge[16 + i];
    }
  } else {
    pf[mode](dst, edge);
  }
}

void predict_lossless_16x16(const predict_fn_t pf[INTRA_16x16_COUNT], uint8_t *dst,
                            const uint8_t *src, intptr_t src_stride, int mode) {
  if (mode == INTRA_16x16_V || mode == INTRA_16x16_H)
    lossless_copy(dst, src, src_stride, 16, 16, mode == INTRA_16x16_H);
  else
    pf[mode](dst);
}

void predict_lossless_chroma(const predict_fn_t pf[INTRA_CHROMA_COUNT], uint8_t *dst,
                             const uint8_t *src, intptr_t src_stride, int height, int mode) {
  // The block is 8 samples wide in both formats, so height alone tells them apart; pf must be the
  // table for the same format.
  assert(height == 8 || height == 16);
  if (mode == INTRA_CHROMA_V || mode == INTRA_CHROMA_H)
    lossless_copy(dst, src, src_stride, 8, height, mode == INTRA_CHROMA_H);
  else
    pf[mode](dst);
}

// --- tables ------------------------------------------------------------------

void predict_16x16_init(uint32_t cpu, predict_fn_t pf[INTRA_16x16_COUNT]) {
  pf[INTRA_16x16_V] = predict_16x16_v_c;
  pf[INTRA_16x16_H] = predict_16x16_h_c;
  pf[INTRA_16x16_DC] = predict_16x16_dc_c;
  pf[INTRA_16x16_PLANE] = predict_16x16_p_c;
  pf[INTRA_16x16_DC_LEFT] = predict_16x16_dc_left_c;
  pf[INTRA_16x16_DC_TOP] = predict_16x16_dc_top_c;
  pf[INTRA_16x16_DC_128] = predict_16x16_dc_128_c;
#if defined(__x86_64__) || defined(__i386__)
  // Runs after the portable assignments, so entries it sets take precedence and any it leaves
  // alone keep a working function.
  if (cpu & CPU_SSE2) predict_16x16_init_sse2(pf);
#else
  (void)cpu;
#endif
}

void predict_8x8c_init(uint32_t cpu, predict_fn_t pf[INTRA_CHROMA_COUNT]) {
  pf[INTRA_CHROMA_DC] = predict_8x8c_dc_c;
  pf[INTRA_CHROMA_H] = predict_8x8c_h_c;
  pf[INTRA_CHROMA_V] = predict_8x8c_v_c;
  pf[INTRA_CHROMA_PLANE] = predict_8x8c_p_c;
  pf[INTRA_CHROMA_DC_LEFT] = predict_8x8c_dc_left_c;
  pf[INTRA_CHROMA_DC_TOP] = predict_8x8c_dc_top_c;
  pf[INTRA_CHROMA_DC_128] = predict_8x8c_dc_128_c;
#if defined(__x86_64__) || defined(__i386__)
  // One initialiser serves both chroma formats; the null argument stands for the 8x16 table, which
  // is not being filled here.
  if (cpu & CPU_SSE2) predict_chroma_init_sse2(pf, nullptr);
#else
  (void)cpu;
#endif
}

void predict_8x16c_init(uint32_t cpu, predict_fn_t pf[INTRA_CHROMA_COUNT]) {
  pf[INTRA_CHROMA_DC] = predict_8x16c_dc_c;
  pf[INTRA_CHROMA_H] = predict_8x16c_h_c;
  pf[INTRA_CHROMA_V] = predict_8x16c_v_c;
  pf[INTRA_CHROMA_PLANE] = predict_8x16c_p_c;
  pf[INTRA_CHROMA_DC_LEFT] = predict_8x16c_dc_left_c;
  pf[INTRA_CHROMA_DC_TOP] = predict_8x16c_dc_top_c;
  pf[INTRA_CHROMA_DC_128] = predict_8x16c_dc_128_c;
#if defined(__x86_64__) || defined(__i386__)
  // The 8x16 table goes in the second argument, with null in place of the 8x8 one.
  if (cpu & CPU_SSE2) predict_chroma_init_sse2(nullptr, pf);
#else
  (void)cpu;
#endif
}

void predict_4x4_init(uint32_t cpu, predict_fn_t pf[INTRA_NxN_COUNT]) {
  (void)cpu;
  // The portable forms are the only ones installed for 4x4, whatever the capability word says.
  pf[INTRA_NxN_V] = predict_4x4_v_c;
  pf[INTRA_NxN_H] = predict_4x4_h_c;
  pf[INTRA_NxN_DC] = predict_4x4_dc_c;
  pf[INTRA_NxN_DDL] = predict_4x4_ddl_c;
  pf[INTRA_NxN_DDR] = predict_4x4_ddr_c;
  pf[INTRA_NxN_VR] = predict_4x4_vr_c;
  pf[INTRA_NxN_HD] = predict_4x4_hd_c;
  pf[INTRA_NxN_VL] = predict_4x4_vl_c;
  pf[INTRA_NxN_HU] = predict_4x4_hu_c;
  pf[INTRA_NxN_DC_LEFT] = predict_4x4_dc_left_c;
  pf[INTRA_NxN_DC_TOP] = predict_4x4_dc_top_c;
  pf[INTRA_NxN_DC_128] = predict_4x4_dc_128_c;
}

void predict_init(uint32_t cpu, intra_predict_table_t *t) {
  predict_16x16_init(cpu, t->predict_16x16);
  predict_8x8c_init(cpu, t->predict_8x8c);
  predict_8x16c_init(cpu, t->predict_8x16c);
  // The 8x8 predictors take a prepared edge array instead of reading neighbours from dst, so this
  // call also receives the slot for the filter function.
  predict_8x8_init(cpu, t->predict_8x8, &t->predict_8x8_filter);
  predict_4x4_init(cpu, t->predict_4x4);
}
