// Residual decoding of H.264 clause 8.5 from coded levels, written from the standard for checking the encoder's reconstruction.
#include "tests/unit/mbenc/reference_decoder.h"

namespace refdec {

// Turns coded levels into residual samples one block at a time, in plain integer arithmetic and
// with no state beyond constant tables. The residual functions place levels by zigzag, scale them
// by QP and run the inverse transform on rows, then columns. Where a block's DC is coded
// separately, luma_dc or chroma_dc must run first, and its scaled output goes into residual4x4 as
// `dc`. The bypass functions share the scan order and DC layout but skip scaling and transform;
// bypass_dpcm then accumulates their output in place.
const uint8_t zigzag4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
const uint8_t zigzag8[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

namespace {

// Clause 8.5.9, normAdjust4x4 and normAdjust8x8.
const int v4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
const int v8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                      {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

// `m` is QP % 6. Both coordinates even picks column 0, both odd column 1, mixed parity column 2;
// the 16 is the flat weight.
int level_scale4(int m, int i, int j) {
  int v = (i % 2 == 0 && j % 2 == 0) ? v4[m][0] : (i % 2 == 1 && j % 2 == 1) ? v4[m][1] : v4[m][2];
  return 16 * v;
}

// The class depends on i and j modulo 4 and is symmetric in them. What reaches the last branch
// pairs an odd index with one that is 2 modulo 4, such as (2, 5).
int level_scale8(int m, int i, int j) {
  int k;
  if (i % 4 == 0 && j % 4 == 0)
    k = 0;
  else if (i % 2 == 1 && j % 2 == 1)
    k = 1;
  else if (i % 4 == 2 && j % 4 == 2)
    k = 2;
  else if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0))
    k = 3;
  else if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0))
    k = 4;
  else
    k = 5;
  return 16 * v8[m][k];
}

// Scaling with base shift 4 (4x4) or 6 (8x8 and DC blocks).
int scale(int c, int ls, int qp, int base) {
  // Multiplies by a power of two rather than shifting, because c may be negative.
  if (qp / 6 >= base) return c * ls * (1 << (qp / 6 - base));
  // Adds half the divisor before shifting. With base 4, QP 12, c = 1 and ls = 160 this gives (160
  // + 2) >> 2 = 40.
  return (c * ls + (1 << (base - 1 - qp / 6))) >> (base - qp / 6);
}

void idct4(const int d[4][4], int r[4][4]) {
  int f[4][4], h[4][4];
  // Rows go before columns: the >> 1 terms drop bits, so swapping the passes can change the
  // result.
  for (int i = 0; i < 4; i++) {
    int e0 = d[i][0] + d[i][2], e1 = d[i][0] - d[i][2];
    int e2 = (d[i][1] >> 1) - d[i][3], e3 = d[i][1] + (d[i][3] >> 1);
    f[i][0] = e0 + e3;
    f[i][1] = e1 + e2;
    f[i][2] = e1 - e2;
    f[i][3] = e0 - e3;
  }
  for (int j = 0; j < 4; j++) {
    int g0 = f[0][j] + f[2][j], g1 = f[0][j] - f[2][j];
    int g2 = (f[1][j] >> 1) - f[3][j], g3 = f[1][j] + (f[3][j] >> 1);
    h[0][j] = g0 + g3;
    h[1][j] = g1 + g2;
    h[2][j] = g1 - g2;
    h[3][j] = g0 - g3;
  }
  // Rounds away the transform's gain of 64: a lone DC of 64 reaches every h as 64 and yields
  // residual 1 everywhere.
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) r[i][j] = (h[i][j] + 32) >> 6;
}

// One 8-point pass: even inputs form b0 to b6, odd inputs b1 to b7, and the outputs mirror as sum
// and difference, f[0] with f[7].
void idct8_1d(const int d[8], int f[8]) {
  int a0 = d[0] + d[4], a4 = d[0] - d[4];
  int a2 = (d[2] >> 1) - d[6], a6 = d[2] + (d[6] >> 1);
  int b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
  int a1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
  int a3 = d[1] + d[7] - d[3] - (d[3] >> 1);
  int a5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
  int a7 = d[3] + d[5] + d[1] + (d[1] >> 1);
  int b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2);
  int b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
  f[0] = b0 + b7;
  f[1] = b2 + b5;
  f[2] = b4 + b3;
  f[3] = b6 + b1;
  f[4] = b6 - b1;
  f[5] = b4 - b3;
  f[6] = b2 - b5;
  f[7] = b0 - b7;
}

void inverse_scan4(const int16_t level[16], int c[4][4]) {
  for (int k = 0; k < 16; k++) c[zigzag4[k] / 4][zigzag4[k] % 4] = level[k];
}

const int hadamard4[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};

// Chroma DC matrix c of clause 8.5.11.1 from the levels.
void chroma_dc_matrix(const int16_t *level, int chroma_format, int c[4][2]) {
  // Format 1 fills only rows 0 and 1 from four levels; any other value reads eight levels in the
  // 4:2:2 order.
  if (chroma_format == 1) {
    c[0][0] = level[0], c[0][1] = level[1], c[1][0] = level[2], c[1][1] = level[3];
  } else {
    c[0][0] = level[0], c[0][1] = level[2];
    c[1][0] = level[1], c[1][1] = level[5];
    c[2][0] = level[3], c[2][1] = level[6];
    c[3][0] = level[4], c[3][1] = level[7];
  }
}

}  // namespace

void residual4x4(const int16_t level[16], int qp, bool dc_given, int dc, int r[4][4]) {
  int c[4][4], d[4][4];
  inverse_scan4(level, c);
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) d[i][j] = scale(c[i][j], level_scale4(qp % 6, i, j), qp, 4);
  // Must follow the scaling loop, since `dc` is already scaled and would otherwise be overwritten.
  if (dc_given) d[0][0] = dc;
  idct4(d, r);
}

void residual8x8(const int16_t level[64], int qp, int r[8][8]) {
  int d[8][8], f[8][8];
  for (int k = 0; k < 64; k++) {
    int i = zigzag8[k] / 8, j = zigzag8[k] % 8;
    d[i][j] = scale(level[k], level_scale8(qp % 6, i, j), qp, 6);
  }
  for (int i = 0; i < 8; i++) idct8_1d(d[i], f[i]);
  for (int j = 0; j < 8; j++) {
    int col[8], m[8];
    for (int i = 0; i < 8; i++) col[i] = f[i][j];
    idct8_1d(col, m);
    for (int i = 0; i < 8; i++) r[i][j] = (m[i] + 32) >> 6;
  }
}

void luma_dc(const int16_t level[16], int qp, int dc[4][4]) {
  int c[4][4], t[4][4];
  inverse_scan4(level, c);
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) {
      t[i][j] = 0;
      for (int k = 0; k < 4; k++) t[i][j] += hadamard4[i][k] * c[k][j];
    }
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) {
      int f = 0;
      // hadamard4 is symmetric, so the same table serves for the right-hand product without a
      // transpose.
      for (int k = 0; k < 4; k++) f += t[i][k] * hadamard4[k][j];
      // All DCs use the scale of position (0, 0). At QP 24 a single level[0] = 1 gives (160 + 2)
      // >> 2 = 40 in every entry.
      dc[i][j] = scale(f, level_scale4(qp % 6, 0, 0), qp, 6);
    }
}

void chroma_dc(const int16_t *level, int chroma_format, int qpc, int dc[4][2]) {
  int c[4][2];
  chroma_dc_matrix(level, chroma_format, c);
  if (chroma_format == 1) {
    int f[2][2];
    f[0][0] = c[0][0] + c[0][1] + c[1][0] + c[1][1];
    f[0][1] = c[0][0] - c[0][1] + c[1][0] - c[1][1];
    f[1][0] = c[0][0] + c[0][1] - c[1][0] - c[1][1];
    f[1][1] = c[0][0] - c[0][1] - c[1][0] + c[1][1];
    int ls = level_scale4(qpc % 6, 0, 0);
    // Shifts down without a rounding offset, unlike scale(): at QP 0 a lone first level of 1 gives
    // 160 >> 5 = 5.
    for (int i = 0; i < 2; i++)
      for (int j = 0; j < 2; j++) dc[i][j] = (f[i][j] * ls * (1 << (qpc / 6))) >> 5;
    return;
  }
  int t[4][2];
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 2; j++) {
      t[i][j] = 0;
      for (int k = 0; k < 4; k++) t[i][j] += hadamard4[i][k] * c[k][j];
    }
  // The offset of 3 affects both the table row and the shift: qpc 21 becomes 24, so row 0 and
  // shift 4.
  const int qp_dc = qpc + 3;
  const int ls = level_scale4(qp_dc % 6, 0, 0);
  for (int i = 0; i < 4; i++) {
    int f0 = t[i][0] + t[i][1], f1 = t[i][0] - t[i][1];
    dc[i][0] = scale(f0, ls, qp_dc, 6);
    dc[i][1] = scale(f1, ls, qp_dc, 6);
  }
}

void bypass4x4(const int16_t level[16], bool dc_given, int dc, int r[4][4]) {
  inverse_scan4(level, r);
  if (dc_given) r[0][0] = dc;
}

void bypass8x8(const int16_t level[64], int r[8][8]) {
  for (int k = 0; k < 64; k++) r[zigzag8[k] / 8][zigzag8[k] % 8] = level[k];
}

void bypass_luma_dc(const int16_t level[16], int dc[4][4]) { inverse_scan4(level, dc); }

void bypass_chroma_dc(const int16_t *level, int chroma_format, int dc[4][2]) {
  chroma_dc_matrix(level, chroma_format, dc);
}

void bypass_dpcm(int *r, int stride, int w, int h, bool horizontal) {
  if (horizontal) {
    // Starts at column 1 and runs left to right so each sample adds an already accumulated
    // neighbour: 3, 1, -2 becomes 3, 4, 2.
    for (int i = 0; i < h; i++)
      for (int j = 1; j < w; j++) r[i * stride + j] += r[i * stride + j - 1];
  } else {
    for (int i = 1; i < h; i++)
      for (int j = 0; j < w; j++) r[i * stride + j] += r[(i - 1) * stride + j];
  }
}

}  // namespace refdec
