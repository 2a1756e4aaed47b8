// Deblocking, SSE2 forms: luma and interleaved-chroma edge filters, normal and strong, both directions; boundary strengths.
#include <emmintrin.h>
#include <string.h>

#include "dsp/x86/deblock.h"

namespace {

// The high eight bytes of v to p (no alignment needed).
inline void store_high8(void *p, __m128i v) { _mm_storel_epi64((__m128i *)p, _mm_unpackhi_epi64(v, v)); }

#define INLINE inline __attribute__((always_inline))

// The filters work on sixteen lines at once: lane i of each register is
// one line across the edge (a column of a horizontal edge, a row of a
// vertical one after a transpose), in 16-bit halves.
struct half_t {
  __m128i v[8];  // p3 p2 p1 p0 q0 q1 q2 q3
};

INLINE __m128i absdiff(__m128i a, __m128i b) {
  const __m128i d = _mm_sub_epi16(a, b);
  return _mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), d));
}
INLINE __m128i clip3(__m128i lo, __m128i hi, __m128i v) { return _mm_min_epi16(_mm_max_epi16(v, lo), hi); }
INLINE __m128i sel(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// filterSamplesFlag of clause 8.7.2 (bS > 0).
INLINE __m128i filter_mask(const half_t &h, __m128i alpha, __m128i beta) {
  const __m128i p1 = h.v[2], p0 = h.v[3], q0 = h.v[4], q1 = h.v[5];
  return _mm_and_si128(_mm_cmplt_epi16(absdiff(p0, q0), alpha),
                       _mm_and_si128(_mm_cmplt_epi16(absdiff(p1, p0), beta), _mm_cmplt_epi16(absdiff(q1, q0), beta)));
}

// Clause 8.7.2.3; `tc0` is -1 in lines that are left alone.
INLINE void luma_normal(half_t &h, __m128i alpha, __m128i beta, __m128i tc0) {
  const __m128i p2 = h.v[1], p1 = h.v[2], p0 = h.v[3], q0 = h.v[4], q1 = h.v[5], q2 = h.v[6];
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
  const __m128i mask = _mm_and_si128(filter_mask(h, alpha, beta), _mm_cmpgt_epi16(tc0, _mm_set1_epi16(-1)));
  const __m128i ap = _mm_and_si128(mask, _mm_cmplt_epi16(absdiff(p2, p0), beta));
  const __m128i aq = _mm_and_si128(mask, _mm_cmplt_epi16(absdiff(q2, q0), beta));
  const __m128i avg = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(p0, q0), one), 1);
  const __m128i ntc0 = _mm_sub_epi16(zero, tc0);
  const __m128i dp1 = clip3(ntc0, tc0, _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(p2, avg), _mm_add_epi16(p1, p1)), 1));
  const __m128i dq1 = clip3(ntc0, tc0, _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(q2, avg), _mm_add_epi16(q1, q1)), 1));
  // tc = tc0 + 1 for each side whose |p2 - p0| (|q2 - q0|) test holds.
  const __m128i tc = _mm_sub_epi16(_mm_sub_epi16(tc0, ap), aq);
  const __m128i d0 = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1));
  const __m128i delta = clip3(_mm_sub_epi16(zero, tc), tc, _mm_srai_epi16(_mm_add_epi16(d0, _mm_set1_epi16(4)), 3));
  h.v[2] = sel(ap, _mm_add_epi16(p1, dp1), p1);
  h.v[5] = sel(aq, _mm_add_epi16(q1, dq1), q1);
  h.v[3] = sel(mask, _mm_add_epi16(p0, delta), p0);  // clipped by the final pack
  h.v[4] = sel(mask, _mm_sub_epi16(q0, delta), q0);
}

// Clause 8.7.2.3 with chromaStyleFilteringFlag 1: tC = tC0 + 1, p1 and q1 kept.
INLINE void chroma_normal(half_t &h, __m128i alpha, __m128i beta, __m128i tc0) {
  const __m128i p1 = h.v[2], p0 = h.v[3], q0 = h.v[4], q1 = h.v[5];
  const __m128i mask = _mm_and_si128(filter_mask(h, alpha, beta), _mm_cmpgt_epi16(tc0, _mm_set1_epi16(-1)));
  const __m128i tc = _mm_add_epi16(tc0, _mm_set1_epi16(1));
  const __m128i d0 = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1));
  const __m128i delta =
      clip3(_mm_sub_epi16(_mm_setzero_si128(), tc), tc, _mm_srai_epi16(_mm_add_epi16(d0, _mm_set1_epi16(4)), 3));
  h.v[3] = sel(mask, _mm_add_epi16(p0, delta), p0);
  h.v[4] = sel(mask, _mm_sub_epi16(q0, delta), q0);
}

INLINE __m128i avg_sum(__m128i s, int round, int shift) {
  return _mm_srai_epi16(_mm_add_epi16(s, _mm_set1_epi16((int16_t)round)), shift);
}

// Clause 8.7.2.4.
INLINE void luma_strong(half_t &h, __m128i alpha, __m128i beta) {
  const __m128i p3 = h.v[0], p2 = h.v[1], p1 = h.v[2], p0 = h.v[3], q0 = h.v[4], q1 = h.v[5], q2 = h.v[6],
                q3 = h.v[7];
  const __m128i mask = filter_mask(h, alpha, beta);
  const __m128i gap = _mm_cmplt_epi16(absdiff(p0, q0), _mm_add_epi16(_mm_srai_epi16(alpha, 2), _mm_set1_epi16(2)));
  const __m128i ap = _mm_and_si128(_mm_and_si128(mask, gap), _mm_cmplt_epi16(absdiff(p2, p0), beta));
  const __m128i aq = _mm_and_si128(_mm_and_si128(mask, gap), _mm_cmplt_epi16(absdiff(q2, q0), beta));
  const __m128i p0q0 = _mm_add_epi16(p0, q0);
  // p side
  const __m128i p0s = avg_sum(_mm_add_epi16(_mm_add_epi16(p2, q1), _mm_slli_epi16(_mm_add_epi16(p1, p0q0), 1)), 4, 3);
  const __m128i p1s = avg_sum(_mm_add_epi16(_mm_add_epi16(p2, p1), p0q0), 2, 2);
  const __m128i p2s = avg_sum(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p3, 1), _mm_add_epi16(p2, _mm_slli_epi16(p2, 1))),
                                            _mm_add_epi16(p1, p0q0)),
                              4, 3);
  const __m128i p0w = avg_sum(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p1, 1), p0), q1), 2, 2);
  // q side
  const __m128i q0s = avg_sum(_mm_add_epi16(_mm_add_epi16(p1, q2), _mm_slli_epi16(_mm_add_epi16(q1, p0q0), 1)), 4, 3);
  const __m128i q1s = avg_sum(_mm_add_epi16(_mm_add_epi16(q2, q1), p0q0), 2, 2);
  const __m128i q2s = avg_sum(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q3, 1), _mm_add_epi16(q2, _mm_slli_epi16(q2, 1))),
                                            _mm_add_epi16(q1, p0q0)),
                              4, 3);
  const __m128i q0w = avg_sum(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q1, 1), q0), p1), 2, 2);
  h.v[3] = sel(mask, sel(ap, p0s, p0w), p0);
  h.v[2] = sel(ap, p1s, p1);
  h.v[1] = sel(ap, p2s, p2);
  h.v[4] = sel(mask, sel(aq, q0s, q0w), q0);
  h.v[5] = sel(aq, q1s, q1);
  h.v[6] = sel(aq, q2s, q2);
}

// Clause 8.7.2.4 with chromaStyleFilteringFlag 1.
INLINE void chroma_strong(half_t &h, __m128i alpha, __m128i beta) {
  const __m128i p1 = h.v[2], p0 = h.v[3], q0 = h.v[4], q1 = h.v[5];
  const __m128i mask = filter_mask(h, alpha, beta);
  h.v[3] = sel(mask, avg_sum(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p1, 1), p0), q1), 2, 2), p0);
  h.v[4] = sel(mask, avg_sum(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q1, 1), q0), p1), 2, 2), q0);
}

// Sixteen lines as bytes: r[0..7] = p3 .. q3. The filter runs on both
// 16-bit halves and packs back.
enum kind_t { LUMA_NORMAL, CHROMA_NORMAL, LUMA_STRONG, CHROMA_STRONG };

template <kind_t K>
INLINE void filter16(__m128i r[8], int alpha, int beta, __m128i tc0_bytes) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i a = _mm_set1_epi16((int16_t)alpha), b = _mm_set1_epi16((int16_t)beta);
  half_t lo, hi;
  for (int i = 0; i < 8; i++) {
    lo.v[i] = _mm_unpacklo_epi8(r[i], zero);
    hi.v[i] = _mm_unpackhi_epi8(r[i], zero);
  }
  // tc0 bytes are signed (-1 for lines left alone).
  const __m128i sign = _mm_cmpgt_epi8(zero, tc0_bytes);
  const __m128i tlo = _mm_unpacklo_epi8(tc0_bytes, sign), thi = _mm_unpackhi_epi8(tc0_bytes, sign);
  if (K == LUMA_NORMAL) luma_normal(lo, a, b, tlo), luma_normal(hi, a, b, thi);
  if (K == CHROMA_NORMAL) chroma_normal(lo, a, b, tlo), chroma_normal(hi, a, b, thi);
  if (K == LUMA_STRONG) luma_strong(lo, a, b), luma_strong(hi, a, b);
  if (K == CHROMA_STRONG) chroma_strong(lo, a, b), chroma_strong(hi, a, b);
  for (int i = 0; i < 8; i++) r[i] = _mm_packus_epi16(lo.v[i], hi.v[i]);
}

// tc0[i] for each group of 16 / 4 lanes.
__m128i tc0_lanes4(const int8_t tc0[4]) {
  int32_t v;
  memcpy(&v, tc0, 4);
  const __m128i t = _mm_cvtsi32_si128(v);
  const __m128i t2 = _mm_unpacklo_epi8(t, t);
  return _mm_unpacklo_epi16(t2, t2);
}

// --- horizontal edges: lines are the columns --------------------------------------

template <kind_t K>
void horizontal(uint8_t *pix, intptr_t stride, int alpha, int beta, __m128i tc0) {
  // Rows the filter reads: p3..q3 for the strong luma filter, p2..q2 for
  // the normal one, p1..q1 for chroma; the others are copies, never used.
  __m128i r[8];
  const int first = K == LUMA_STRONG ? 0 : K == LUMA_NORMAL ? 1 : 2, last = 8 - first;
  for (int i = first; i < last; i++) r[i] = _mm_loadu_si128((const __m128i *)(pix + (i - 4) * stride));
  for (int i = 0; i < first; i++) r[i] = r[first], r[7 - i] = r[last - 1];
  filter16<K>(r, alpha, beta, tc0);
  for (int i = first; i < last; i++) _mm_storeu_si128((__m128i *)(pix + (i - 4) * stride), r[i]);
}

void luma_h_sse2(uint8_t *pix, intptr_t stride, int alpha, int beta, const int8_t tc0[4]) {
  horizontal<LUMA_NORMAL>(pix, stride, alpha, beta, tc0_lanes4(tc0));
}
void luma_intra_h_sse2(uint8_t *pix, intptr_t stride, int alpha, int beta) {
  horizontal<LUMA_STRONG>(pix, stride, alpha, beta, _mm_setzero_si128());
}
// Interleaved chroma: 8 pairs, tc0[i] for pairs 2i and 2i + 1.
void chroma_h_sse2(uint8_t *pix, intptr_t stride, int alpha, int beta, const int8_t tc0[4]) {
  horizontal<CHROMA_NORMAL>(pix, stride, alpha, beta, tc0_lanes4(tc0));
}
void chroma_intra_h_sse2(uint8_t *pix, intptr_t stride, int alpha, int beta) {
  horizontal<CHROMA_STRONG>(pix, stride, alpha, beta, _mm_setzero_si128());
}

// --- vertical edges: sixteen rows of eight bytes, transposed ------------------------

// rows[0..15] (8 bytes each, low halves) to cols[0..7] (16 rows each).
INLINE void transpose_16x8(const __m128i rows[16], __m128i cols[8]) {
  __m128i a[8], b[8], c[8];
  for (int k = 0; k < 8; k++) a[k] = _mm_unpacklo_epi8(rows[2 * k], rows[2 * k + 1]);
  for (int k = 0; k < 4; k++) {
    b[2 * k] = _mm_unpacklo_epi16(a[2 * k], a[2 * k + 1]);      // 4 rows, columns 0-3
    b[2 * k + 1] = _mm_unpackhi_epi16(a[2 * k], a[2 * k + 1]);  // columns 4-7
  }
  for (int k = 0; k < 2; k++) {
    c[4 * k] = _mm_unpacklo_epi32(b[4 * k], b[4 * k + 2]);          // 8 rows, columns 0, 1
    c[4 * k + 1] = _mm_unpackhi_epi32(b[4 * k], b[4 * k + 2]);      // columns 2, 3
    c[4 * k + 2] = _mm_unpacklo_epi32(b[4 * k + 1], b[4 * k + 3]);  // columns 4, 5
    c[4 * k + 3] = _mm_unpackhi_epi32(b[4 * k + 1], b[4 * k + 3]);  // columns 6, 7
  }
  for (int k = 0; k < 4; k++) {
    cols[2 * k] = _mm_unpacklo_epi64(c[k], c[4 + k]);
    cols[2 * k + 1] = _mm_unpackhi_epi64(c[k], c[4 + k]);
  }
}

// cols[0..7] back to 16 rows of 8 bytes, stored at pix + y * stride.
INLINE void store_transposed(uint8_t *pix, intptr_t stride, const __m128i cols[8]) {
  __m128i e[8], f[8];
  for (int k = 0; k < 4; k++) {
    e[2 * k] = _mm_unpacklo_epi8(cols[2 * k], cols[2 * k + 1]);      // rows 0-7, columns 2k, 2k+1
    e[2 * k + 1] = _mm_unpackhi_epi8(cols[2 * k], cols[2 * k + 1]);  // rows 8-15
  }
  for (int h = 0; h < 2; h++) {
    f[4 * h] = _mm_unpacklo_epi16(e[h], e[2 + h]);          // rows 0-3 (8h..), columns 0-3
    f[4 * h + 1] = _mm_unpackhi_epi16(e[h], e[2 + h]);      // rows 4-7, columns 0-3
    f[4 * h + 2] = _mm_unpacklo_epi16(e[4 + h], e[6 + h]);  // rows 0-3, columns 4-7
    f[4 * h + 3] = _mm_unpackhi_epi16(e[4 + h], e[6 + h]);  // rows 4-7, columns 4-7
  }
  for (int h = 0; h < 2; h++)
    for (int q = 0; q < 2; q++) {
      const __m128i lo = _mm_unpacklo_epi32(f[4 * h + q], f[4 * h + 2 + q]);  // two rows
      const __m128i hi = _mm_unpackhi_epi32(f[4 * h + q], f[4 * h + 2 + q]);
      uint8_t *row = pix + (8 * h + 4 * q) * stride;
      _mm_storel_epi64((__m128i *)row, lo);
      store_high8(row + stride, lo);
      _mm_storel_epi64((__m128i *)(row + 2 * stride), hi);
      store_high8(row + 3 * stride, hi);
    }
}

template <kind_t K>
void luma_vertical(uint8_t *pix, intptr_t stride, int alpha, int beta, __m128i tc0) {
  __m128i rows[16], cols[8];
  for (int y = 0; y < 16; y++) rows[y] = _mm_loadl_epi64((const __m128i *)(pix - 4 + y * stride));
  transpose_16x8(rows, cols);
  filter16<K>(cols, alpha, beta, tc0);
  store_transposed(pix - 4, stride, cols);
}

void luma_v_sse2(uint8_t *pix, intptr_t stride, int alpha, int beta, const int8_t tc0[4]) {
  luma_vertical<LUMA_NORMAL>(pix, stride, alpha, beta, tc0_lanes4(tc0));
}
void luma_intra_v_sse2(uint8_t *pix, intptr_t stride, int alpha, int beta) {
  luma_vertical<LUMA_STRONG>(pix, stride, alpha, beta, _mm_setzero_si128());
}

// Interleaved chroma, vertical edge of 8 rows: each row's p1 p0 q0 q1 pairs
// (8 bytes from pix - 4) as lanes of 16-bit units. Lanes: row r holds U at
// 2r and V at 2r + 1; tc0[i] covers rows 2i, 2i + 1.
template <kind_t K>
void chroma_v8(uint8_t *pix, intptr_t stride, int alpha, int beta, __m128i tc0) {
  __m128i rows[8];
  for (int y = 0; y < 8; y++) rows[y] = _mm_loadl_epi64((const __m128i *)(pix - 4 + y * stride));
  // Transpose 8 rows x 4 pairs to 4 registers of 8 pairs.
  const __m128i a0 = _mm_unpacklo_epi16(rows[0], rows[1]), a1 = _mm_unpacklo_epi16(rows[2], rows[3]);
  const __m128i a2 = _mm_unpacklo_epi16(rows[4], rows[5]), a3 = _mm_unpacklo_epi16(rows[6], rows[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a1), b1 = _mm_unpackhi_epi32(a0, a1);
  const __m128i b2 = _mm_unpacklo_epi32(a2, a3), b3 = _mm_unpackhi_epi32(a2, a3);
  __m128i r[8];
  r[2] = _mm_unpacklo_epi64(b0, b2);  // p1
  r[3] = _mm_unpackhi_epi64(b0, b2);  // p0
  r[4] = _mm_unpacklo_epi64(b1, b3);  // q0
  r[5] = _mm_unpackhi_epi64(b1, b3);  // q1
  r[0] = r[1] = r[2];
  r[6] = r[7] = r[5];
  filter16<K>(r, alpha, beta, tc0);
  // Back: only p0 and q0 change; rebuild the rows from the four registers.
  const __m128i c0 = _mm_unpacklo_epi16(r[2], r[3]), c1 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i c2 = _mm_unpacklo_epi16(r[4], r[5]), c3 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i d0 = _mm_unpacklo_epi32(c0, c2), d1 = _mm_unpackhi_epi32(c0, c2);
  const __m128i d2 = _mm_unpacklo_epi32(c1, c3), d3 = _mm_unpackhi_epi32(c1, c3);
  const __m128i out[4] = {d0, d1, d2, d3};
  for (int k = 0; k < 4; k++) {
    _mm_storel_epi64((__m128i *)(pix - 4 + 2 * k * stride), out[k]);
    store_high8(pix - 4 + (2 * k + 1) * stride, out[k]);
  }
}

// tc0[i] for 4 bytes (2 rows of a U,V pair), as 8-row chroma edges want.
__m128i tc0_rows2(const int8_t tc0[4]) { return tc0_lanes4(tc0); }
// 16-row edges: rows 4i..4i+3 take tc0[i]; each 8-row half gets two values.
__m128i tc0_rows4(const int8_t *tc0) {
  const int8_t t[4] = {tc0[0], tc0[0], tc0[1], tc0[1]};
  return tc0_lanes4(t);
}

void chroma_420_v_sse2(uint8_t *pix, intptr_t stride, int alpha, int beta, const int8_t tc0[4]) {
  chroma_v8<CHROMA_NORMAL>(pix, stride, alpha, beta, tc0_rows2(tc0));
}
void chroma_422_v_sse2(uint8_t *pix, intptr_t stride, int alpha, int beta, const int8_t tc0[4]) {
  chroma_v8<CHROMA_NORMAL>(pix, stride, alpha, beta, tc0_rows4(tc0));
  chroma_v8<CHROMA_NORMAL>(pix + 8 * stride, stride, alpha, beta, tc0_rows4(tc0 + 2));
}
void chroma_420_intra_v_sse2(uint8_t *pix, intptr_t stride, int alpha, int beta) {
  chroma_v8<CHROMA_STRONG>(pix, stride, alpha, beta, _mm_setzero_si128());
}
void chroma_422_intra_v_sse2(uint8_t *pix, intptr_t stride, int alpha, int beta) {
  chroma_v8<CHROMA_STRONG>(pix, stride, alpha, beta, _mm_setzero_si128());
  chroma_v8<CHROMA_STRONG>(pix + 8 * stride, stride, alpha, beta, _mm_setzero_si128());
}

// --- boundary strengths ------------------------------------------------------------

// Byte flags (non-zero where set) of the 32 cache entries from index 8 on
// (rows 0..3 of the macroblock with their padding columns) against the
// entries `back` before them: their vectors differ by 4 or more
// horizontally or by `mvy_limit` or more vertically.
INLINE void mv_flags(const int16_t (*mv)[2], int back, __m128i thr, __m128i out[2]) {
  __m128i words[4];
  for (int i = 0; i < 8; i++) {
    const __m128i q = _mm_loadu_si128((const __m128i *)mv[8 + 4 * i]);
    const __m128i p = _mm_loadu_si128((const __m128i *)mv[8 + 4 * i - back]);
    const __m128i f = _mm_cmpgt_epi16(absdiff(q, p), thr);
    // Either half of a vector: non-zero in the low 16 bits of its lane.
    const __m128i pair = _mm_or_si128(f, _mm_srli_epi32(f, 16));
    if (i & 1)
      words[i >> 1] = _mm_packs_epi32(words[i >> 1], pair);
    else
      words[i >> 1] = pair;
  }
  out[0] = _mm_packs_epi16(words[0], words[1]);
  out[1] = _mm_packs_epi16(words[2], words[3]);
}

INLINE __m128i load_bytes(const void *p) { return _mm_loadu_si128((const __m128i *)p); }

// The strengths of one direction for the 32 entries, as bytes: 2 where
// either block has coefficients, else 1 where the motion differs.
INLINE void strengths(const uint8_t *nnz, const int8_t (*ref)[DEBLOCK_CACHE_SIZE], const int16_t (*mv)[DEBLOCK_CACHE_SIZE][2],
                      int back, __m128i thr, int lists, uint8_t out[32]) {
  const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi8(2), one = _mm_set1_epi8(1);
  __m128i moved[2] = {zero, zero};
  for (int l = 0; l < lists; l++) {
    __m128i f[2];
    mv_flags(mv[l], back, thr, f);
    for (int h = 0; h < 2; h++) {
      const __m128i same_ref = _mm_cmpeq_epi8(load_bytes(ref[l] + 8 + 16 * h), load_bytes(ref[l] + 8 + 16 * h - back));
      moved[h] = _mm_or_si128(moved[h], _mm_or_si128(f[h], _mm_andnot_si128(same_ref, _mm_set1_epi8(-1))));
    }
  }
  for (int h = 0; h < 2; h++) {
    const __m128i coded = _mm_or_si128(load_bytes(nnz + 8 + 16 * h), load_bytes(nnz + 8 + 16 * h - back));
    const __m128i uncoded = _mm_cmpeq_epi8(coded, zero);
    const __m128i still = _mm_cmpeq_epi8(moved[h], zero);
    const __m128i s = _mm_or_si128(_mm_andnot_si128(uncoded, two), _mm_and_si128(uncoded, _mm_andnot_si128(still, one)));
    _mm_storeu_si128((__m128i *)(out + 16 * h), s);
  }
}

void strength_sse2(const uint8_t nnz[DEBLOCK_CACHE_SIZE], const int8_t ref[2][DEBLOCK_CACHE_SIZE],
                   const int16_t mv[2][DEBLOCK_CACHE_SIZE][2], deblock_bs_t bs, int mvy_limit, int bframe) {
  const __m128i thr = _mm_set_epi16((int16_t)(mvy_limit - 1), 3, (int16_t)(mvy_limit - 1), 3, (int16_t)(mvy_limit - 1),
                                    3, (int16_t)(mvy_limit - 1), 3);
  const int lists = bframe ? 2 : 1;
  // Entry 8y + x + 1 of the results is block (x, y).
  alignas(16) uint8_t v[32], h[32];
  strengths(nnz, ref, mv, 1, thr, lists, v);
  strengths(nnz, ref, mv, DEBLOCK_CACHE_STRIDE, thr, lists, h);
  for (int e = 0; e < 4; e++) {
    memcpy(bs[1][e], h + 8 * e + 1, 4);
    for (int seg = 0; seg < 4; seg++) bs[0][e][seg] = v[8 * seg + e + 1];
  }
}

#undef INLINE

}  // namespace

void deblock_init_sse2(deblock_function_t *pf) {
  pf->luma[0] = luma_v_sse2;
  pf->luma[1] = luma_h_sse2;
  pf->luma_intra[0] = luma_intra_v_sse2;
  pf->luma_intra[1] = luma_intra_h_sse2;
  pf->chroma[1] = chroma_h_sse2;
  pf->chroma_intra[1] = chroma_intra_h_sse2;
  pf->chroma_420_v = chroma_420_v_sse2;
  pf->chroma_422_v = chroma_422_v_sse2;
  pf->chroma_420_intra_v = chroma_420_intra_v_sse2;
  pf->chroma_422_intra_v = chroma_422_intra_v_sse2;
  pf->strength = strength_sse2;
}
