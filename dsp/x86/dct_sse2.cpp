// Transforms, SSE2 forms: 4x4 and 8x8 forward and inverse transforms, their groupings, DC-only inverses.
#include <emmintrin.h>
#include <string.h>

#include "dsp/x86/dct.h"

namespace {

// The high eight bytes of v to p (no alignment needed).
inline void store_high8(void *p, __m128i v) { _mm_storel_epi64((__m128i *)p, _mm_unpackhi_epi64(v, v)); }

#define INLINE inline __attribute__((always_inline))

__m128i load4(const uint8_t *p) {
  int v;
  memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
__m128i load8(const uint8_t *p) { return _mm_loadl_epi64((const __m128i *)p); }
__m128i widen(__m128i v) { return _mm_unpacklo_epi8(v, _mm_setzero_si128()); }

// Row y of two side-by-side 4x4 blocks: source minus prediction, 8 lanes.
__m128i diff_row8(const uint8_t *src, const uint8_t *pred) { return _mm_sub_epi16(widen(load8(src)), widen(load8(pred))); }
__m128i diff_row4(const uint8_t *src, const uint8_t *pred) { return _mm_sub_epi16(widen(load4(src)), widen(load4(pred))); }

// Per half (two 4x4 blocks): rows r0..r3 with lanes 0-3 and 4-7 become
// columns, each register holding column k of both blocks.
INLINE void transpose4x4_pair(__m128i &r0, __m128i &r1, __m128i &r2, __m128i &r3) {
  const __m128i t0 = _mm_unpacklo_epi16(r0, r1), t1 = _mm_unpackhi_epi16(r0, r1);
  const __m128i t2 = _mm_unpacklo_epi16(r2, r3), t3 = _mm_unpackhi_epi16(r2, r3);
  const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
  const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
  r0 = _mm_unpacklo_epi64(u0, u2);
  r1 = _mm_unpackhi_epi64(u0, u2);
  r2 = _mm_unpacklo_epi64(u1, u3);
  r3 = _mm_unpackhi_epi64(u1, u3);
}

// Forward core transform across four registers (lane-wise).
INLINE void fdct4(__m128i &x0, __m128i &x1, __m128i &x2, __m128i &x3) {
  const __m128i s03 = _mm_add_epi16(x0, x3), s12 = _mm_add_epi16(x1, x2);
  const __m128i t03 = _mm_sub_epi16(x0, x3), t12 = _mm_sub_epi16(x1, x2);
  x0 = _mm_add_epi16(s03, s12);
  x1 = _mm_add_epi16(_mm_add_epi16(t03, t03), t12);
  x2 = _mm_sub_epi16(s03, s12);
  x3 = _mm_sub_epi16(t03, _mm_add_epi16(t12, t12));
}

// Inverse core transform of clause 8.5.12.2 across four registers.
INLINE void idct4(__m128i &d0, __m128i &d1, __m128i &d2, __m128i &d3) {
  const __m128i e0 = _mm_add_epi16(d0, d2), e1 = _mm_sub_epi16(d0, d2);
  const __m128i e2 = _mm_sub_epi16(_mm_srai_epi16(d1, 1), d3), e3 = _mm_add_epi16(d1, _mm_srai_epi16(d3, 1));
  d0 = _mm_add_epi16(e0, e3);
  d1 = _mm_add_epi16(e1, e2);
  d2 = _mm_sub_epi16(e1, e2);
  d3 = _mm_sub_epi16(e0, e3);
}

// Two 4x4 difference blocks whose rows are r0..r3 (block a in lanes 0-3,
// block b in 4-7). The transform is exact, so columns go first here.
INLINE void fdct4x4_pair(int16_t a[16], int16_t b[16], __m128i r0, __m128i r1, __m128i r2, __m128i r3) {
  fdct4(r0, r1, r2, r3);
  transpose4x4_pair(r0, r1, r2, r3);
  fdct4(r0, r1, r2, r3);  // r_u: frequency u, lanes v
  _mm_storel_epi64((__m128i *)(a + 0), r0);
  _mm_storel_epi64((__m128i *)(a + 4), r1);
  _mm_storel_epi64((__m128i *)(a + 8), r2);
  _mm_storel_epi64((__m128i *)(a + 12), r3);
  store_high8(b + 0, r0);
  store_high8(b + 4, r1);
  store_high8(b + 8, r2);
  store_high8(b + 12, r3);
}

INLINE void sub8x4_dct(int16_t a[16], int16_t b[16], const uint8_t *src, const uint8_t *pred) {
  fdct4x4_pair(a, b, diff_row8(src, pred), diff_row8(src + SRC_STRIDE, pred + REC_STRIDE),
               diff_row8(src + 2 * SRC_STRIDE, pred + 2 * REC_STRIDE),
               diff_row8(src + 3 * SRC_STRIDE, pred + 3 * REC_STRIDE));
}

void sub4x4_dct_sse2(int16_t dct[16], const uint8_t *src, const uint8_t *pred) {
  alignas(16) int16_t unused[16];
  fdct4x4_pair(dct, unused, diff_row4(src, pred), diff_row4(src + SRC_STRIDE, pred + REC_STRIDE),
               diff_row4(src + 2 * SRC_STRIDE, pred + 2 * REC_STRIDE),
               diff_row4(src + 3 * SRC_STRIDE, pred + 3 * REC_STRIDE));
}

void sub8x8_dct_sse2(int16_t dct[4][16], const uint8_t *src, const uint8_t *pred) {
  sub8x4_dct(dct[0], dct[1], src, pred);
  sub8x4_dct(dct[2], dct[3], src + 4 * SRC_STRIDE, pred + 4 * REC_STRIDE);
}

void sub16x16_dct_sse2(int16_t dct[16][16], const uint8_t *src, const uint8_t *pred) {
  sub8x8_dct_sse2(&dct[0], src, pred);
  sub8x8_dct_sse2(&dct[4], src + 8, pred + 8);
  sub8x8_dct_sse2(&dct[8], src + 8 * SRC_STRIDE, pred + 8 * REC_STRIDE);
  sub8x8_dct_sse2(&dct[12], src + 8 * SRC_STRIDE + 8, pred + 8 * REC_STRIDE + 8);
}

// (x + 32) >> 6 added to eight reconstructed samples of one row.
INLINE void add_row8(uint8_t *dst, __m128i x) {
  const __m128i r = _mm_srai_epi16(_mm_add_epi16(x, _mm_set1_epi16(32)), 6);
  _mm_storel_epi64((__m128i *)dst, _mm_packus_epi16(_mm_add_epi16(widen(load8(dst)), r), r));
}
INLINE void add_row4(uint8_t *dst, __m128i x) {
  const __m128i r = _mm_srai_epi16(_mm_add_epi16(x, _mm_set1_epi16(32)), 6);
  const int v = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_add_epi16(widen(load4(dst)), r), r));
  memcpy(dst, &v, 4);
}

// Two 4x4 blocks a (left) and b (right): the horizontal pass first, as the
// standard orders them (the halvings make the order matter).
INLINE void idct4x4_pair(__m128i &x0, __m128i &x1, __m128i &x2, __m128i &x3, const int16_t *a, const int16_t *b) {
  auto pair = [](const int16_t *p, const int16_t *q) {
    return _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i *)p), _mm_loadl_epi64((const __m128i *)q));
  };
  x0 = pair(a, b), x1 = pair(a + 4, b + 4), x2 = pair(a + 8, b + 8), x3 = pair(a + 12, b + 12);
  idct4(x0, x1, x2, x3);  // x_x: column x, lanes i
  transpose4x4_pair(x0, x1, x2, x3);
  idct4(x0, x1, x2, x3);  // x_y: row y of both blocks
}

INLINE void add8x4_idct(uint8_t *dst, const int16_t *a, const int16_t *b) {
  __m128i x0, x1, x2, x3;
  idct4x4_pair(x0, x1, x2, x3, a, b);
  add_row8(dst, x0);
  add_row8(dst + REC_STRIDE, x1);
  add_row8(dst + 2 * REC_STRIDE, x2);
  add_row8(dst + 3 * REC_STRIDE, x3);
}

void add4x4_idct_sse2(uint8_t *dst, const int16_t dct[16]) {
  __m128i x0, x1, x2, x3;
  idct4x4_pair(x0, x1, x2, x3, dct, dct);
  add_row4(dst, x0);
  add_row4(dst + REC_STRIDE, x1);
  add_row4(dst + 2 * REC_STRIDE, x2);
  add_row4(dst + 3 * REC_STRIDE, x3);
}

void add8x8_idct_sse2(uint8_t *dst, const int16_t dct[4][16]) {
  add8x4_idct(dst, dct[0], dct[1]);
  add8x4_idct(dst + 4 * REC_STRIDE, dct[2], dct[3]);
}

void add16x16_idct_sse2(uint8_t *dst, const int16_t dct[16][16]) {
  add8x8_idct_sse2(dst, &dct[0]);
  add8x8_idct_sse2(dst + 8, &dct[4]);
  add8x8_idct_sse2(dst + 8 * REC_STRIDE, &dct[8]);
  add8x8_idct_sse2(dst + 8 * REC_STRIDE + 8, &dct[12]);
}

// DC-only inverses: (dc + 32) >> 6 added to every sample of its 4x4 block.
INLINE void add_dc_rows(uint8_t *dst, int dc0, int dc1) {
  const __m128i v = _mm_unpacklo_epi64(_mm_set1_epi16((int16_t)((dc0 + 32) >> 6)),
                                       _mm_set1_epi16((int16_t)((dc1 + 32) >> 6)));
  for (int y = 0; y < 4; y++, dst += REC_STRIDE)
    _mm_storel_epi64((__m128i *)dst, _mm_packus_epi16(_mm_add_epi16(widen(load8(dst)), v), v));
}

void add8x8_idct_dc_sse2(uint8_t *dst, const int16_t dct[4]) {
  add_dc_rows(dst, dct[0], dct[1]);
  add_dc_rows(dst + 4 * REC_STRIDE, dct[2], dct[3]);
}

void add16x16_idct_dc_sse2(uint8_t *dst, const int16_t dct[16]) {
  for (int by = 0; by < 4; by++, dst += 4 * REC_STRIDE) {
    add_dc_rows(dst, dct[by], dct[4 + by]);
    add_dc_rows(dst + 8, dct[8 + by], dct[12 + by]);
  }
}

// --- 8x8 ---------------------------------------------------------------------

INLINE void transpose8(__m128i r[8]) {
  const __m128i t0 = _mm_unpacklo_epi16(r[0], r[1]), t1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i t2 = _mm_unpacklo_epi16(r[2], r[3]), t3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i t4 = _mm_unpacklo_epi16(r[4], r[5]), t5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i t6 = _mm_unpacklo_epi16(r[6], r[7]), t7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
  const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
  const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
  const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
  r[0] = _mm_unpacklo_epi64(u0, u4), r[1] = _mm_unpackhi_epi64(u0, u4);
  r[2] = _mm_unpacklo_epi64(u1, u5), r[3] = _mm_unpackhi_epi64(u1, u5);
  r[4] = _mm_unpacklo_epi64(u2, u6), r[5] = _mm_unpackhi_epi64(u2, u6);
  r[6] = _mm_unpacklo_epi64(u3, u7), r[7] = _mm_unpackhi_epi64(u3, u7);
}

INLINE __m128i add(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }
INLINE __m128i sub(__m128i a, __m128i b) { return _mm_sub_epi16(a, b); }
INLINE __m128i sra(__m128i a, int n) { return _mm_srai_epi16(a, n); }

// One pass of the forward 8x8 transform, lane-wise over d[0..7].
INLINE void fdct8(__m128i d[8]) {
  const __m128i a0 = add(d[0], d[7]), a1 = add(d[1], d[6]), a2 = add(d[2], d[5]), a3 = add(d[3], d[4]);
  const __m128i b0 = sub(d[0], d[7]), b1 = sub(d[1], d[6]), b2 = sub(d[2], d[5]), b3 = sub(d[3], d[4]);
  const __m128i a8 = add(a0, a3), a9 = add(a1, a2), a10 = sub(a0, a3), a11 = sub(a1, a2);
  const __m128i b12 = add(add(b1, b2), add(sra(b0, 1), b0));
  const __m128i b13 = sub(sub(b0, b3), add(sra(b2, 1), b2));
  const __m128i b14 = sub(add(b0, b3), add(sra(b1, 1), b1));
  const __m128i b15 = add(sub(b1, b2), add(sra(b3, 1), b3));
  d[0] = add(a8, a9);
  d[1] = add(b12, sra(b15, 2));
  d[2] = add(a10, sra(a11, 1));
  d[3] = add(b13, sra(b14, 2));
  d[4] = sub(a8, a9);
  d[5] = sub(b14, sra(b13, 2));
  d[6] = sub(sra(a10, 1), a11);
  d[7] = sub(sra(b12, 2), b15);
}

// One pass of the inverse 8x8 transform of clause 8.5.13.2.
INLINE void idct8(__m128i d[8]) {
  const __m128i a0 = add(d[0], d[4]), a4 = sub(d[0], d[4]);
  const __m128i a2 = sub(sra(d[2], 1), d[6]), a6 = add(d[2], sra(d[6], 1));
  const __m128i a1 = sub(sub(sub(d[5], d[3]), d[7]), sra(d[7], 1));
  const __m128i a3 = sub(sub(add(d[1], d[7]), d[3]), sra(d[3], 1));
  const __m128i a5 = add(add(sub(d[7], d[1]), d[5]), sra(d[5], 1));
  const __m128i a7 = add(add(add(d[3], d[5]), d[1]), sra(d[1], 1));
  const __m128i b0 = add(a0, a6), b2 = add(a4, a2), b4 = sub(a4, a2), b6 = sub(a0, a6);
  const __m128i b1 = add(a1, sra(a7, 2)), b7 = sub(a7, sra(a1, 2));
  const __m128i b3 = add(a3, sra(a5, 2)), b5 = sub(sra(a3, 2), a5);
  d[0] = add(b0, b7);
  d[1] = add(b2, b5);
  d[2] = add(b4, b3);
  d[3] = add(b6, b1);
  d[4] = sub(b6, b1);
  d[5] = sub(b4, b3);
  d[6] = sub(b2, b5);
  d[7] = sub(b0, b7);
}

// Rows first, as the portable form: the differences are transposed so
// that the row pass runs lane-wise, then transposed back for the columns.
void sub8x8_dct8_sse2(int16_t dct[64], const uint8_t *src, const uint8_t *pred) {
  __m128i r[8];
  for (int y = 0; y < 8; y++) r[y] = diff_row8(src + y * SRC_STRIDE, pred + y * REC_STRIDE);
  transpose8(r);  // r[x]: column x, lanes y
  fdct8(r);       // r[u]: lanes y
  transpose8(r);  // r[y]: lanes u
  fdct8(r);       // r[v]: lanes u
  transpose8(r);  // r[u]: lanes v
  for (int u = 0; u < 8; u++) _mm_store_si128((__m128i *)(dct + 8 * u), r[u]);
}

void sub16x16_dct8_sse2(int16_t dct[4][64], const uint8_t *src, const uint8_t *pred) {
  sub8x8_dct8_sse2(dct[0], src, pred);
  sub8x8_dct8_sse2(dct[1], src + 8, pred + 8);
  sub8x8_dct8_sse2(dct[2], src + 8 * SRC_STRIDE, pred + 8 * REC_STRIDE);
  sub8x8_dct8_sse2(dct[3], src + 8 * SRC_STRIDE + 8, pred + 8 * REC_STRIDE + 8);
}

// Horizontal pass first: the coefficient rows dct[8u .. 8u + 7] already
// hold frequency u with lanes v, so that pass runs lane-wise directly.
void add8x8_idct8_sse2(uint8_t *dst, const int16_t dct[64]) {
  __m128i r[8];
  for (int u = 0; u < 8; u++) r[u] = _mm_load_si128((const __m128i *)(dct + 8 * u));
  idct8(r);       // r[x]: lanes i
  transpose8(r);  // r[i]: lanes x
  idct8(r);       // r[y]: lanes x
  for (int y = 0; y < 8; y++) add_row8(dst + y * REC_STRIDE, r[y]);
}

void add16x16_idct8_sse2(uint8_t *dst, const int16_t dct[4][64]) {
  add8x8_idct8_sse2(dst, dct[0]);
  add8x8_idct8_sse2(dst + 8, dct[1]);
  add8x8_idct8_sse2(dst + 8 * REC_STRIDE, dct[2]);
  add8x8_idct8_sse2(dst + 8 * REC_STRIDE + 8, dct[3]);
}

#undef INLINE

}  // namespace

void dct_init_sse2(dct_function_t *pf) {
  pf->sub4x4_dct = sub4x4_dct_sse2;
  pf->add4x4_idct = add4x4_idct_sse2;
  pf->sub8x8_dct = sub8x8_dct_sse2;
  pf->add8x8_idct = add8x8_idct_sse2;
  pf->add8x8_idct_dc = add8x8_idct_dc_sse2;
  pf->sub16x16_dct = sub16x16_dct_sse2;
  pf->add16x16_idct = add16x16_idct_sse2;
  pf->add16x16_idct_dc = add16x16_idct_dc_sse2;
  pf->sub8x8_dct8 = sub8x8_dct8_sse2;
  pf->add8x8_idct8 = add8x8_idct8_sse2;
  pf->sub16x16_dct8 = sub16x16_dct8_sse2;
  pf->add16x16_idct8 = add16x16_idct8_sse2;
}
