// Portable forms of the transforms: 4x4 and 8x8 core transforms, their groupings, and the DC transforms.
#include "dsp/dct.h"

#include <assert.h>
#include <stdint.h>

#include "base/intops.h"
#include "dsp/cpu.h"
#if defined(__x86_64__) || defined(__i386__)
#include "dsp/x86/dct.h"
#endif

namespace {

// 4x4 difference transform: the forward counterpart of clause 8.5.12 with
// rows (1 1 1 1), (2 1 -1 -2), (1 -1 -1 1), (1 -2 2 -1) and no scaling. It is
// exact, so the pass order does not matter. Every output fits in 16 bits
// (at most 36 * 255 in magnitude).
void sub4x4_dct(int16_t dct[16], const uint8_t *src, const uint8_t *pred) {
  assert(aligned16(dct));
  int t[4][4];  // [y][u]
  for (int y = 0; y < 4; y++) {
    int d0 = src[0 + y * SRC_STRIDE] - pred[0 + y * REC_STRIDE];
    int d1 = src[1 + y * SRC_STRIDE] - pred[1 + y * REC_STRIDE];
    int d2 = src[2 + y * SRC_STRIDE] - pred[2 + y * REC_STRIDE];
    int d3 = src[3 + y * SRC_STRIDE] - pred[3 + y * REC_STRIDE];
    int s03 = d0 + d3, s12 = d1 + d2, t03 = d0 - d3, t12 = d1 - d2;
    t[y][0] = s03 + s12;
    t[y][1] = 2 * t03 + t12;
    t[y][2] = s03 - s12;
    t[y][3] = t03 - 2 * t12;
  }
  for (int u = 0; u < 4; u++) {
    int s03 = t[0][u] + t[3][u], s12 = t[1][u] + t[2][u];
    int t03 = t[0][u] - t[3][u], t12 = t[1][u] - t[2][u];
    dct[4 * u + 0] = (int16_t)(s03 + s12);
    dct[4 * u + 1] = (int16_t)(2 * t03 + t12);
    dct[4 * u + 2] = (int16_t)(s03 - s12);
    dct[4 * u + 3] = (int16_t)(t03 - 2 * t12);
  }
}

// Inverse 4x4 transform of clause 8.5.12.2: horizontal pass first, then
// vertical, then (x + 32) >> 6 added to the prediction. d[i][j] is the
// standard's d_ij: row i is vertical frequency, column j horizontal.
void add4x4_idct(uint8_t *dst, const int16_t dct[16]) {
  assert(aligned16(dct));
  int f[4][4];
  for (int i = 0; i < 4; i++) {
    int d0 = dct[0 + i], d1 = dct[4 + i], d2 = dct[8 + i], d3 = dct[12 + i];
    int e0 = d0 + d2, e1 = d0 - d2;
    int e2 = (d1 >> 1) - d3, e3 = d1 + (d3 >> 1);
    f[i][0] = e0 + e3;
    f[i][1] = e1 + e2;
    f[i][2] = e1 - e2;
    f[i][3] = e0 - e3;
  }
  for (int j = 0; j < 4; j++) {
    int g0 = f[0][j] + f[2][j], g1 = f[0][j] - f[2][j];
    int g2 = (f[1][j] >> 1) - f[3][j], g3 = f[1][j] + (f[3][j] >> 1);
    int h[4] = {g0 + g3, g1 + g2, g1 - g2, g0 - g3};
    for (int i = 0; i < 4; i++)
      dst[j + i * REC_STRIDE] = clip_pixel(dst[j + i * REC_STRIDE] + ((h[i] + 32) >> 6));
  }
}

// Sum of the differences of one 4x4 block: the DC of its forward transform.
int sub4x4_sum(const uint8_t *src, const uint8_t *pred) {
  int sum = 0;
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) sum += src[x + y * SRC_STRIDE] - pred[x + y * REC_STRIDE];
  return sum;
}

// 2x2 transform of four block DCs in raster order, output in coding order.
void transform2x2(int16_t out[4], int b0, int b1, int b2, int b3) {
  out[0] = (int16_t)(b0 + b1 + b2 + b3);
  out[1] = (int16_t)(b0 - b1 + b2 - b3);
  out[2] = (int16_t)(b0 + b1 - b2 - b3);
  out[3] = (int16_t)(b0 - b1 - b2 + b3);
}

// 2x4 transform of eight block DCs in raster order (two per row): row sums
// r and differences q through the 4-point rows (1 1 1 1), (1 1 -1 -1),
// (1 -1 -1 1), (1 -1 1 -1) of clause 8.5.11.1, output in coding order. The
// largest output, 8 * 16 * 255, still fits in 16 bits.
void transform2x4(int16_t out[8], const int blk[8]) {
  int r0 = blk[0] + blk[1], r1 = blk[2] + blk[3], r2 = blk[4] + blk[5], r3 = blk[6] + blk[7];
  int q0 = blk[0] - blk[1], q1 = blk[2] - blk[3], q2 = blk[4] - blk[5], q3 = blk[6] - blk[7];
  out[0] = (int16_t)(r0 + r1 + r2 + r3);  // c00
  out[1] = (int16_t)(r0 + r1 - r2 - r3);  // c10
  out[2] = (int16_t)(q0 + q1 + q2 + q3);  // c01
  out[3] = (int16_t)(r0 - r1 - r2 + r3);  // c20
  out[4] = (int16_t)(r0 - r1 + r2 - r3);  // c30
  out[5] = (int16_t)(q0 + q1 - q2 - q3);  // c11
  out[6] = (int16_t)(q0 - q1 - q2 + q3);  // c21
  out[7] = (int16_t)(q0 - q1 + q2 - q3);  // c31
}

void sub8x8_dct(int16_t dct[4][16], const uint8_t *src, const uint8_t *pred) {
  sub4x4_dct(dct[0], src, pred);
  sub4x4_dct(dct[1], src + 4, pred + 4);
  sub4x4_dct(dct[2], src + 4 * SRC_STRIDE, pred + 4 * REC_STRIDE);
  sub4x4_dct(dct[3], src + 4 * SRC_STRIDE + 4, pred + 4 * REC_STRIDE + 4);
}

void sub8x8_dct_dc(int16_t dct[4], const uint8_t *src, const uint8_t *pred) {
  int b0 = sub4x4_sum(src, pred);
  int b1 = sub4x4_sum(src + 4, pred + 4);
  int b2 = sub4x4_sum(src + 4 * SRC_STRIDE, pred + 4 * REC_STRIDE);
  int b3 = sub4x4_sum(src + 4 * SRC_STRIDE + 4, pred + 4 * REC_STRIDE + 4);
  transform2x2(dct, b0, b1, b2, b3);
}

void sub8x16_dct_dc(int16_t dct[8], const uint8_t *src, const uint8_t *pred) {
  int blk[8];
  for (int k = 0; k < 8; k++) {
    int x = 4 * (k & 1), y = 4 * (k >> 1);
    blk[k] = sub4x4_sum(src + x + y * SRC_STRIDE, pred + x + y * REC_STRIDE);
  }
  transform2x4(dct, blk);
}

void add8x8_idct(uint8_t *dst, const int16_t dct[4][16]) {
  add4x4_idct(dst, dct[0]);
  add4x4_idct(dst + 4, dct[1]);
  add4x4_idct(dst + 4 * REC_STRIDE, dct[2]);
  add4x4_idct(dst + 4 * REC_STRIDE + 4, dct[3]);
}

// With only the DC, the inverse 4x4 transform gives the DC at every
// position, so each sample gets (dc + 32) >> 6.
void add4x4_idct_dc(uint8_t *dst, int dc) {
  int v = (dc + 32) >> 6;
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) dst[x + y * REC_STRIDE] = clip_pixel(dst[x + y * REC_STRIDE] + v);
}

void add8x8_idct_dc(uint8_t *dst, const int16_t dct[4]) {
  add4x4_idct_dc(dst, dct[0]);
  add4x4_idct_dc(dst + 4, dct[1]);
  add4x4_idct_dc(dst + 4 * REC_STRIDE, dct[2]);
  add4x4_idct_dc(dst + 4 * REC_STRIDE + 4, dct[3]);
}

void sub16x16_dct(int16_t dct[16][16], const uint8_t *src, const uint8_t *pred) {
  sub8x8_dct(&dct[0], src, pred);
  sub8x8_dct(&dct[4], src + 8, pred + 8);
  sub8x8_dct(&dct[8], src + 8 * SRC_STRIDE, pred + 8 * REC_STRIDE);
  sub8x8_dct(&dct[12], src + 8 * SRC_STRIDE + 8, pred + 8 * REC_STRIDE + 8);
}

void add16x16_idct(uint8_t *dst, const int16_t dct[16][16]) {
  add8x8_idct(dst, &dct[0]);
  add8x8_idct(dst + 8, &dct[4]);
  add8x8_idct(dst + 8 * REC_STRIDE, &dct[8]);
  add8x8_idct(dst + 8 * REC_STRIDE + 8, &dct[12]);
}

void add16x16_idct_dc(uint8_t *dst, const int16_t dct[16]) {
  for (int by = 0; by < 4; by++)
    for (int bx = 0; bx < 4; bx++) add4x4_idct_dc(dst + 4 * bx + 4 * by * REC_STRIDE, dct[4 * bx + by]);
}

// One pass of the forward 8x8 transform over eight samples: the integer
// counterpart of the inverse of clause 8.5.13, outputs in frequency order.
inline void dct8_1d(int out[8], const int d[8]) {
  int a0 = d[0] + d[7], a1 = d[1] + d[6], a2 = d[2] + d[5], a3 = d[3] + d[4];
  int b0 = d[0] - d[7], b1 = d[1] - d[6], b2 = d[2] - d[5], b3 = d[3] - d[4];
  int a8 = a0 + a3, a9 = a1 + a2, a10 = a0 - a3, a11 = a1 - a2;
  int b12 = b1 + b2 + ((b0 >> 1) + b0);
  int b13 = b0 - b3 - ((b2 >> 1) + b2);
  int b14 = b0 + b3 - ((b1 >> 1) + b1);
  int b15 = b1 - b2 + ((b3 >> 1) + b3);
  out[0] = a8 + a9;
  out[1] = b12 + (b15 >> 2);
  out[2] = a10 + (a11 >> 1);
  out[3] = b13 + (b14 >> 2);
  out[4] = a8 - a9;
  out[5] = b14 - (b13 >> 2);
  out[6] = (a10 >> 1) - a11;
  out[7] = (b12 >> 2) - b15;
}

// Rows first, then columns. The DC is at most 64 * 255 in magnitude and no
// output exceeds 16 bits.
void sub8x8_dct8(int16_t dct[64], const uint8_t *src, const uint8_t *pred) {
  assert(aligned16(dct));
  int t[8][8];  // [y][u]
  for (int y = 0; y < 8; y++) {
    int d[8];
    for (int x = 0; x < 8; x++) d[x] = src[x + y * SRC_STRIDE] - pred[x + y * REC_STRIDE];
    dct8_1d(t[y], d);
  }
  for (int u = 0; u < 8; u++) {
    int d[8], out[8];
    for (int y = 0; y < 8; y++) d[y] = t[y][u];
    dct8_1d(out, d);
    for (int v = 0; v < 8; v++) dct[8 * u + v] = (int16_t)out[v];
  }
}

// One pass of the inverse 8x8 transform of clause 8.5.13.2.
inline void idct8_1d(int f[8], const int d[8]) {
  int a0 = d[0] + d[4];
  int a4 = d[0] - d[4];
  int a2 = (d[2] >> 1) - d[6];
  int a6 = d[2] + (d[6] >> 1);
  int a1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
  int a3 = d[1] + d[7] - d[3] - (d[3] >> 1);
  int a5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
  int a7 = d[3] + d[5] + d[1] + (d[1] >> 1);
  int b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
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

// Horizontal pass first, as the standard orders them, then vertical.
void add8x8_idct8(uint8_t *dst, const int16_t dct[64]) {
  assert(aligned16(dct));
  int f[8][8];  // [i][x]
  for (int i = 0; i < 8; i++) {
    int d[8];
    for (int j = 0; j < 8; j++) d[j] = dct[8 * j + i];
    idct8_1d(f[i], d);
  }
  for (int x = 0; x < 8; x++) {
    int d[8], m[8];
    for (int i = 0; i < 8; i++) d[i] = f[i][x];
    idct8_1d(m, d);
    for (int y = 0; y < 8; y++)
      dst[x + y * REC_STRIDE] = clip_pixel(dst[x + y * REC_STRIDE] + ((m[y] + 32) >> 6));
  }
}

void sub16x16_dct8(int16_t dct[4][64], const uint8_t *src, const uint8_t *pred) {
  sub8x8_dct8(dct[0], src, pred);
  sub8x8_dct8(dct[1], src + 8, pred + 8);
  sub8x8_dct8(dct[2], src + 8 * SRC_STRIDE, pred + 8 * REC_STRIDE);
  sub8x8_dct8(dct[3], src + 8 * SRC_STRIDE + 8, pred + 8 * REC_STRIDE + 8);
}

void add16x16_idct8(uint8_t *dst, const int16_t dct[4][64]) {
  add8x8_idct8(dst, dct[0]);
  add8x8_idct8(dst + 8, dct[1]);
  add8x8_idct8(dst + 8 * REC_STRIDE, dct[2]);
  add8x8_idct8(dst + 8 * REC_STRIDE + 8, dct[3]);
}

// 4-point Hadamard in the frequency order of clause 8.5.10.
inline void hadamard4(int out[4], int a, int b, int c, int d) {
  int s01 = a + b, s23 = c + d, d01 = a - b, d23 = c - d;
  out[0] = s01 + s23;
  out[1] = s01 - s23;
  out[2] = d01 - d23;
  out[3] = d01 + d23;
}

// Forward luma DC: Hadamard of the sixteen block DCs, each output halved
// with rounding. Block DCs are at most 16 * 255, so the first pass fits in
// 16 bits; the second pass (up to 16 * 16 * 255) is kept in int until it is
// halved, which brings it back into 16 bits.
void dct4x4dc(int16_t d[16]) {
  assert(aligned16(d));
  int t[4][4];
  for (int i = 0; i < 4; i++) hadamard4(t[i], d[4 * i + 0], d[4 * i + 1], d[4 * i + 2], d[4 * i + 3]);
  for (int j = 0; j < 4; j++) {
    int out[4];
    hadamard4(out, t[0][j], t[1][j], t[2][j], t[3][j]);
    for (int i = 0; i < 4; i++) d[4 * i + j] = (int16_t)((out[i] + 1) >> 1);
  }
}

// Inverse luma DC (clause 8.5.10): the plain Hadamard, before scaling.
void idct4x4dc(int16_t d[16]) {
  assert(aligned16(d));
  int t[4][4];
  for (int i = 0; i < 4; i++) hadamard4(t[i], d[4 * i + 0], d[4 * i + 1], d[4 * i + 2], d[4 * i + 3]);
  for (int j = 0; j < 4; j++) {
    int out[4];
    hadamard4(out, t[0][j], t[1][j], t[2][j], t[3][j]);
    for (int i = 0; i < 4; i++) d[4 * i + j] = (int16_t)out[i];
  }
}

void dct2x4dc(int16_t dct[8], int16_t dct4x4[8][16]) {
  int blk[8];
  for (int k = 0; k < 8; k++) {
    blk[k] = dct4x4[k][0];
    dct4x4[k][0] = 0;
  }
  transform2x4(dct, blk);
}

}  // namespace

void dct2x2dc(int16_t dct[4], int16_t dct4x4[4][16]) {
  int b0 = dct4x4[0][0], b1 = dct4x4[1][0], b2 = dct4x4[2][0], b3 = dct4x4[3][0];
  dct4x4[0][0] = dct4x4[1][0] = dct4x4[2][0] = dct4x4[3][0] = 0;
  transform2x2(dct, b0, b1, b2, b3);
}

void dct_init(uint32_t cpu, dct_function_t *pf) {
  pf->sub4x4_dct = sub4x4_dct;
  pf->add4x4_idct = add4x4_idct;
  pf->sub8x8_dct = sub8x8_dct;
  pf->sub8x8_dct_dc = sub8x8_dct_dc;
  pf->add8x8_idct = add8x8_idct;
  pf->add8x8_idct_dc = add8x8_idct_dc;
  pf->sub8x16_dct_dc = sub8x16_dct_dc;
  pf->sub16x16_dct = sub16x16_dct;
  pf->add16x16_idct = add16x16_idct;
  pf->add16x16_idct_dc = add16x16_idct_dc;
  pf->sub8x8_dct8 = sub8x8_dct8;
  pf->add8x8_idct8 = add8x8_idct8;
  pf->sub16x16_dct8 = sub16x16_dct8;
  pf->add16x16_idct8 = add16x16_idct8;
  pf->dct4x4dc = dct4x4dc;
  pf->idct4x4dc = idct4x4dc;
  pf->dct2x4dc = dct2x4dc;

  // Vector forms replace entries, capability level by level upwards.
#if defined(__x86_64__) || defined(__i386__)
  if (cpu & CPU_SSE2) dct_init_sse2(pf);
  if (cpu & CPU_AVX2) dct_init_avx2(pf);
#else
  (void)cpu;
#endif
}
