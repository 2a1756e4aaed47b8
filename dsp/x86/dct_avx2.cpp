// Transforms, AVX2 forms: the 16x16 groupings, four 4x4 or two 8x8 transforms side by side.
#include <immintrin.h>

#include "dsp/x86/dct.h"

namespace {

// The high eight bytes of v to p (no alignment needed).
inline void store_high8(void *p, __m128i v) { _mm_storel_epi64((__m128i *)p, _mm_unpackhi_epi64(v, v)); }

#define INLINE inline __attribute__((always_inline))

// Sixteen 16-bit lanes in two 128-bit halves. The unpack and pack instructions used below work
// inside each half, so the left eight samples of a row stay in the low half and the right eight in
// the high half.
typedef __m256i V;

// Sums and differences wrap at 16 bits without saturation. The shift in sra is arithmetic and
// rounds towards minus infinity, so -1 >> 1 stays -1.
INLINE V add(V a, V b) { return _mm256_add_epi16(a, b); }
INLINE V sub(V a, V b) { return _mm256_sub_epi16(a, b); }
INLINE V sra(V a, int n) { return _mm256_srai_epi16(a, n); }

// A row of 16 differences: source minus prediction.
INLINE V diff_row16(const uint8_t *src, const uint8_t *pred) {
  // Samples are widened to 16 bits before subtracting, since a difference spans -255..255 and does
  // not fit a byte.
  return sub(_mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)src)),
             _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)pred)));
}

// Per 128-bit lane, as the SSE2 forms: two 4x4 blocks' rows to columns.
INLINE void transpose4x4_pairs(V &r0, V &r1, V &r2, V &r3) {
  // The first interleave separates the two blocks of a half: t0 and t2 hold the left one, t1 and
  // t3 the right one. The last step joins them again, so register k ends with column k of four
  // blocks, one per 64-bit quarter.
  const V t0 = _mm256_unpacklo_epi16(r0, r1), t1 = _mm256_unpackhi_epi16(r0, r1);
  const V t2 = _mm256_unpacklo_epi16(r2, r3), t3 = _mm256_unpackhi_epi16(r2, r3);
  const V u0 = _mm256_unpacklo_epi32(t0, t2), u1 = _mm256_unpackhi_epi32(t0, t2);
  const V u2 = _mm256_unpacklo_epi32(t1, t3), u3 = _mm256_unpackhi_epi32(t1, t3);
  r0 = _mm256_unpacklo_epi64(u0, u2);
  r1 = _mm256_unpackhi_epi64(u0, u2);
  r2 = _mm256_unpacklo_epi64(u1, u3);
  r3 = _mm256_unpackhi_epi64(u1, u3);
}

// One forward pass over four registers, each lane on its own, using only sums and doublings, so
// nothing is rounded. Inputs 4, 3, 2, 1 give s03 = 5, s12 = 5, t03 = 3, t12 = 1 and outputs 10, 7,
// 0, 1.
INLINE void fdct4(V &x0, V &x1, V &x2, V &x3) {
  const V s03 = add(x0, x3), s12 = add(x1, x2), t03 = sub(x0, x3), t12 = sub(x1, x2);
  x0 = add(s03, s12);
  x1 = add(add(t03, t03), t12);
  x2 = sub(s03, s12);
  x3 = sub(t03, add(t12, t12));
}

// One inverse pass, lane by lane. The halvings of d1 and d3 drop a bit, so swapping the horizontal
// and vertical passes could change the result.
INLINE void idct4(V &d0, V &d1, V &d2, V &d3) {
  const V e0 = add(d0, d2), e1 = sub(d0, d2), e2 = sub(sra(d1, 1), d3), e3 = add(d1, sra(d3, 1));
  d0 = add(e0, e3);
  d1 = add(e1, e2);
  d2 = sub(e1, e2);
  d3 = sub(e0, e3);
}

// Block of the 16x16 coding order at 4x4 position (bx, by).
INLINE int block4(int bx, int by) { return (by >> 1) * 8 + (bx >> 1) * 4 + (by & 1) * 2 + (bx & 1); }

// Hands each 64-bit quarter, four coefficients, to its own block, left to right. load_quarters is
// the inverse and must keep the same order.
INLINE void store_quarters(int16_t *b0, int16_t *b1, int16_t *b2, int16_t *b3, V v) {
  const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
  _mm_storel_epi64((__m128i *)b0, lo);
  store_high8(b1, lo);
  _mm_storel_epi64((__m128i *)b2, hi);
  store_high8(b3, hi);
}

// One strip of four 4x4 blocks per step; the transform is exact, so
// columns go first as in the SSE2 form.
void sub16x16_dct_avx2(int16_t dct[16][16], const uint8_t *src, const uint8_t *pred) {
  for (int by = 0; by < 4; by++, src += 4 * SRC_STRIDE, pred += 4 * REC_STRIDE) {
    V r0 = diff_row16(src, pred), r1 = diff_row16(src + SRC_STRIDE, pred + REC_STRIDE);
    V r2 = diff_row16(src + 2 * SRC_STRIDE, pred + 2 * REC_STRIDE);
    V r3 = diff_row16(src + 3 * SRC_STRIDE, pred + 3 * REC_STRIDE);
    // The first pass is vertical and leaves frequency v in register v. After the transpose the
    // second pass is horizontal, so register u holds lanes v, which is already the stored layout
    // 4u + v and needs no second transpose.
    fdct4(r0, r1, r2, r3);
    transpose4x4_pairs(r0, r1, r2, r3);
    fdct4(r0, r1, r2, r3);
    // The four blocks of a strip are not consecutive in coding order: by = 1 gives blocks 2, 3, 6
    // and 7.
    int16_t *b[4] = {dct[block4(0, by)], dct[block4(1, by)], dct[block4(2, by)], dct[block4(3, by)]};
    store_quarters(b[0], b[1], b[2], b[3], r0);
    store_quarters(b[0] + 4, b[1] + 4, b[2] + 4, b[3] + 4, r1);
    store_quarters(b[0] + 8, b[1] + 8, b[2] + 8, b[3] + 8, r2);
    store_quarters(b[0] + 12, b[1] + 12, b[2] + 12, b[3] + 12, r3);
  }
}

INLINE V load_quarters(const int16_t *b0, const int16_t *b1, const int16_t *b2, const int16_t *b3) {
  const __m128i lo = _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i *)b0), _mm_loadl_epi64((const __m128i *)b1));
  const __m128i hi = _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i *)b2), _mm_loadl_epi64((const __m128i *)b3));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// (x + 32) >> 6 added to sixteen reconstructed samples of one row.
INLINE void add_row16(uint8_t *dst, V x) {
  // Rounds to nearest: 95 gives 127 >> 6 = 1, while 96 gives 128 >> 6 = 2.
  const V r = sra(add(x, _mm256_set1_epi16(32)), 6);
  const V s = add(_mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)dst)), r);
  // Unsigned saturation clips the samples to 0..255. Packing works per half, so samples 0-7 land
  // in quarter 0 and 8-15 in quarter 2; the permute with 0x08 brings these two together in the low
  // 128 bits.
  const V p = _mm256_packus_epi16(s, s);
  _mm_storeu_si128((__m128i *)dst, _mm256_castsi256_si128(_mm256_permute4x64_epi64(p, 0x08)));
}

void add16x16_idct_avx2(uint8_t *dst, const int16_t dct[16][16]) {
  for (int by = 0; by < 4; by++, dst += 4 * REC_STRIDE) {
    const int16_t *b[4] = {dct[block4(0, by)], dct[block4(1, by)], dct[block4(2, by)], dct[block4(3, by)]};
    // Register k takes coefficients 4k..4k + 3 of each block, that is horizontal frequency k, so
    // the horizontal pass can run without a transpose before it.
    V x0 = load_quarters(b[0], b[1], b[2], b[3]), x1 = load_quarters(b[0] + 4, b[1] + 4, b[2] + 4, b[3] + 4);
    V x2 = load_quarters(b[0] + 8, b[1] + 8, b[2] + 8, b[3] + 8);
    V x3 = load_quarters(b[0] + 12, b[1] + 12, b[2] + 12, b[3] + 12);
    idct4(x0, x1, x2, x3);  // horizontal pass first
    transpose4x4_pairs(x0, x1, x2, x3);
    idct4(x0, x1, x2, x3);
    // After the vertical pass register y is row y of all four blocks in picture order. dst
    // supplies the prediction and receives the reconstruction.
    add_row16(dst, x0);
    add_row16(dst + REC_STRIDE, x1);
    add_row16(dst + 2 * REC_STRIDE, x2);
    add_row16(dst + 3 * REC_STRIDE, x3);
  }
}

// --- 8x8 ---------------------------------------------------------------------

INLINE void transpose8(V r[8]) {
  // Transposes an independent 8x8 block in each half by interleaving 16, 32 and then 64-bit units.
  // All inputs are read into temporaries before r is overwritten.
  const V t0 = _mm256_unpacklo_epi16(r[0], r[1]), t1 = _mm256_unpackhi_epi16(r[0], r[1]);
  const V t2 = _mm256_unpacklo_epi16(r[2], r[3]), t3 = _mm256_unpackhi_epi16(r[2], r[3]);
  const V t4 = _mm256_unpacklo_epi16(r[4], r[5]), t5 = _mm256_unpackhi_epi16(r[4], r[5]);
  const V t6 = _mm256_unpacklo_epi16(r[6], r[7]), t7 = _mm256_unpackhi_epi16(r[6], r[7]);
  const V u0 = _mm256_unpacklo_epi32(t0, t2), u1 = _mm256_unpackhi_epi32(t0, t2);
  const V u2 = _mm256_unpacklo_epi32(t1, t3), u3 = _mm256_unpackhi_epi32(t1, t3);
  const V u4 = _mm256_unpacklo_epi32(t4, t6), u5 = _mm256_unpackhi_epi32(t4, t6);
  const V u6 = _mm256_unpacklo_epi32(t5, t7), u7 = _mm256_unpackhi_epi32(t5, t7);
  r[0] = _mm256_unpacklo_epi64(u0, u4), r[1] = _mm256_unpackhi_epi64(u0, u4);
  r[2] = _mm256_unpacklo_epi64(u1, u5), r[3] = _mm256_unpackhi_epi64(u1, u5);
  r[4] = _mm256_unpacklo_epi64(u2, u6), r[5] = _mm256_unpackhi_epi64(u2, u6);
  r[6] = _mm256_unpacklo_epi64(u3, u7), r[7] = _mm256_unpackhi_epi64(u3, u7);
}

// Sums of mirrored inputs (a) feed the even outputs, differences (b) the odd ones. A term such as
// sra(b0, 1) + b0 is 1.5 times b0 rounded down; these shifts lose bits, so unlike fdct4 the order
// of the two passes matters.
INLINE void fdct8(V d[8]) {
  const V a0 = add(d[0], d[7]), a1 = add(d[1], d[6]), a2 = add(d[2], d[5]), a3 = add(d[3], d[4]);
  const V b0 = sub(d[0], d[7]), b1 = sub(d[1], d[6]), b2 = sub(d[2], d[5]), b3 = sub(d[3], d[4]);
  const V a8 = add(a0, a3), a9 = add(a1, a2), a10 = sub(a0, a3), a11 = sub(a1, a2);
  const V b12 = add(add(b1, b2), add(sra(b0, 1), b0));
  const V b13 = sub(sub(b0, b3), add(sra(b2, 1), b2));
  const V b14 = sub(add(b0, b3), add(sra(b1, 1), b1));
  const V b15 = add(sub(b1, b2), add(sra(b3, 1), b3));
  d[0] = add(a8, a9);
  d[1] = add(b12, sra(b15, 2));
  d[2] = add(a10, sra(a11, 1));
  d[3] = add(b13, sra(b14, 2));
  d[4] = sub(a8, a9);
  d[5] = sub(b14, sra(b13, 2));
  d[6] = sub(sra(a10, 1), a11);
  d[7] = sub(sra(b12, 2), b15);
}

// Even inputs build b0, b2, b4, b6 and odd inputs b1, b3, b5, b7; outputs k and 7 - k are the sum
// and difference of one pair. With only d[0] = 64 every output is 64, and after both passes
// add_row16 adds (64 + 32) >> 6 = 1 to each sample.
INLINE void idct8(V d[8]) {
  const V a0 = add(d[0], d[4]), a4 = sub(d[0], d[4]);
  const V a2 = sub(sra(d[2], 1), d[6]), a6 = add(d[2], sra(d[6], 1));
  const V a1 = sub(sub(sub(d[5], d[3]), d[7]), sra(d[7], 1));
  const V a3 = sub(sub(add(d[1], d[7]), d[3]), sra(d[3], 1));
  const V a5 = add(add(sub(d[7], d[1]), d[5]), sra(d[5], 1));
  const V a7 = add(add(add(d[3], d[5]), d[1]), sra(d[1], 1));
  const V b0 = add(a0, a6), b2 = add(a4, a2), b4 = sub(a4, a2), b6 = sub(a0, a6);
  const V b1 = add(a1, sra(a7, 2)), b7 = sub(a7, sra(a1, 2));
  const V b3 = add(a3, sra(a5, 2)), b5 = sub(sra(a3, 2), a5);
  d[0] = add(b0, b7);
  d[1] = add(b2, b5);
  d[2] = add(b4, b3);
  d[3] = add(b6, b1);
  d[4] = sub(b6, b1);
  d[5] = sub(b4, b3);
  d[6] = sub(b2, b5);
  d[7] = sub(b0, b7);
}

// Two 8x8 blocks side by side, one per lane; rows first as the portable form.
void sub16x8_dct8(int16_t *left, int16_t *right, const uint8_t *src, const uint8_t *pred) {
  V r[8];
  for (int y = 0; y < 8; y++) r[y] = diff_row16(src + y * SRC_STRIDE, pred + y * REC_STRIDE);
  // Turns columns into registers so that the lane-wise pass acts along the rows. The second
  // transpose restores rows for the vertical pass, and the third gives the stored layout 8u + v.
  transpose8(r);
  fdct8(r);
  transpose8(r);
  fdct8(r);
  transpose8(r);
  for (int u = 0; u < 8; u++) {
    // The low half is the left block and the high half the right one; the stores accept unaligned
    // destinations.
    _mm_storeu_si128((__m128i *)(left + 8 * u), _mm256_castsi256_si128(r[u]));
    _mm_storeu_si128((__m128i *)(right + 8 * u), _mm256_extracti128_si256(r[u], 1));
  }
}

void sub16x16_dct8_avx2(int16_t dct[4][64], const uint8_t *src, const uint8_t *pred) {
  // The four 8x8 blocks are in raster order: 0 and 1 on top, 2 and 3 below.
  sub16x8_dct8(dct[0], dct[1], src, pred);
  sub16x8_dct8(dct[2], dct[3], src + 8 * SRC_STRIDE, pred + 8 * REC_STRIDE);
}

void add16x8_idct8(uint8_t *dst, const int16_t *left, const int16_t *right) {
  V r[8];
  // Register u joins horizontal frequency u of both blocks, left in the low half, so the
  // horizontal pass comes first and a single transpose is enough.
  for (int u = 0; u < 8; u++)
    r[u] = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)(left + 8 * u))),
                                   _mm_loadu_si128((const __m128i *)(right + 8 * u)), 1);
  idct8(r);
  transpose8(r);
  idct8(r);
  for (int y = 0; y < 8; y++) add_row16(dst + y * REC_STRIDE, r[y]);
}

void add16x16_idct8_avx2(uint8_t *dst, const int16_t dct[4][64]) {
  add16x8_idct8(dst, dct[0], dct[1]);
  add16x8_idct8(dst + 8 * REC_STRIDE, dct[2], dct[3]);
}

#undef INLINE

}  // namespace

void dct_init_avx2(dct_function_t *pf) {
  // Only the four 16x16 groupings are replaced; the table's other entries keep what was set
  // before. These forms need a processor with AVX2.
  pf->sub16x16_dct = sub16x16_dct_avx2;
  pf->add16x16_idct = add16x16_idct_avx2;
  pf->sub16x16_dct8 = sub16x16_dct8_avx2;
  pf->add16x16_idct8 = add16x16_idct8_avx2;
}
