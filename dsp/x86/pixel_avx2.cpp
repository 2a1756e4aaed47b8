// Pixel metrics, AVX2 forms: SAD and its multi-candidate forms, SSD, SATD and SA8D of blocks 8 or 16 wide.
#include <immintrin.h>

#include "dsp/predict.h"
#include "dsp/x86/pixel.h"

namespace {

// Provides 256-bit block-comparison metrics and installs them in the metric table through
// pixel_init_avx2. SAD gathers 32 samples per load whatever the block width, while SSD and the
// Hadamard metrics widen samples to 16-bit differences first. The Hadamard metrics transform, fold
// the last butterfly into a maximum and add up lanes. The multi-candidate and intra forms reuse
// these metrics with a source block at the fixed SRC_STRIDE. The 16-bit accumulators set the
// limits: block sizes and the points where lanes are summed are chosen so that they do not
// overflow.
__m128i load8(const uint8_t *p) { return _mm_loadl_epi64((const __m128i *)p); }
__m128i load16(const uint8_t *p) { return _mm_loadu_si128((const __m128i *)p); }

// 32 samples of a block W (8 or 16) wide: two rows of 16 or four of 8.
template <int W>
__m256i load_rows(const uint8_t *p, intptr_t stride) {
  // Rows 0 and 1 of an 8 wide block land in the low lane, rows 2 and 3 in the high one. The order
  // does not matter to a SAD as long as both blocks are loaded the same way.
  if constexpr (W == 16) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load16(p)), load16(p + stride), 1);
  } else {
    const __m128i lo = _mm_unpacklo_epi64(load8(p), load8(p + stride));
    const __m128i hi = _mm_unpacklo_epi64(load8(p + 2 * stride), load8(p + 3 * stride));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
  }
}
template <int W>
constexpr int rows_per_load = 32 / W;

// Folds eight lanes to four, two and one. It also serves sad_total: each 64-bit SAD sum is far
// below 2^32, so the upper halves are zero and add nothing.
int hsum_epi32(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(s);
}
// psadbw leaves four 64-bit sums.
int sad_total(__m256i s) { return hsum_epi32(s); }

// --- SAD ---------------------------------------------------------------------

template <int W, int H>
int sad_avx2(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
  // H must be a multiple of R, which is 2 rows for width 16 and 4 for width 8; otherwise the last
  // load would take in rows beyond the block.
  constexpr int R = rows_per_load<W>;
  __m256i acc = _mm256_setzero_si256();
  for (int y = 0; y < H; y += R, pix1 += R * stride1, pix2 += R * stride2)
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(load_rows<W>(pix1, stride1), load_rows<W>(pix2, stride2)));
  return sad_total(acc);
}

template <int W, int H>
void sad_x3_avx2(const uint8_t *src, const uint8_t *ref0, const uint8_t *ref1, const uint8_t *ref2,
                 intptr_t ref_stride, int scores[3]) {
  constexpr int R = rows_per_load<W>;
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0;
  // The source rows are loaded once per step and compared with all candidates, which is the gain
  // over separate calls. One offset serves every candidate because they share a stride.
  for (int y = 0; y < H; y += R) {
    const intptr_t o = y * ref_stride;
    const __m256i s = load_rows<W>(src + y * SRC_STRIDE, SRC_STRIDE);
    a0 = _mm256_add_epi64(a0, _mm256_sad_epu8(s, load_rows<W>(ref0 + o, ref_stride)));
    a1 = _mm256_add_epi64(a1, _mm256_sad_epu8(s, load_rows<W>(ref1 + o, ref_stride)));
    a2 = _mm256_add_epi64(a2, _mm256_sad_epu8(s, load_rows<W>(ref2 + o, ref_stride)));
  }
  scores[0] = sad_total(a0);
  scores[1] = sad_total(a1);
  scores[2] = sad_total(a2);
}

template <int W, int H>
void sad_x4_avx2(const uint8_t *src, const uint8_t *ref0, const uint8_t *ref1, const uint8_t *ref2,
                 const uint8_t *ref3, intptr_t ref_stride, int scores[4]) {
  constexpr int R = rows_per_load<W>;
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  for (int y = 0; y < H; y += R) {
    const intptr_t o = y * ref_stride;
    const __m256i s = load_rows<W>(src + y * SRC_STRIDE, SRC_STRIDE);
    a0 = _mm256_add_epi64(a0, _mm256_sad_epu8(s, load_rows<W>(ref0 + o, ref_stride)));
    a1 = _mm256_add_epi64(a1, _mm256_sad_epu8(s, load_rows<W>(ref1 + o, ref_stride)));
    a2 = _mm256_add_epi64(a2, _mm256_sad_epu8(s, load_rows<W>(ref2 + o, ref_stride)));
    a3 = _mm256_add_epi64(a3, _mm256_sad_epu8(s, load_rows<W>(ref3 + o, ref_stride)));
  }
  // Pack the four totals into one register: each psadbw lane pair summed.
  const __m256i p01 = _mm256_add_epi64(_mm256_unpacklo_epi64(a0, a1), _mm256_unpackhi_epi64(a0, a1));
  const __m256i p23 = _mm256_add_epi64(_mm256_unpacklo_epi64(a2, a3), _mm256_unpackhi_epi64(a2, a3));
  // p01 holds partial totals of a0 and a1 side by side in each 128-bit lane, so adding the two
  // lanes finishes both. The second total is a 64-bit value, and its low half is 32-bit element 2,
  // hence the index in the extracts.
  const __m128i s01 = _mm_add_epi64(_mm256_castsi256_si128(p01), _mm256_extracti128_si256(p01, 1));
  const __m128i s23 = _mm_add_epi64(_mm256_castsi256_si128(p23), _mm256_extracti128_si256(p23, 1));
  scores[0] = _mm_cvtsi128_si32(s01);
  scores[1] = _mm_extract_epi32(s01, 2);
  scores[2] = _mm_cvtsi128_si32(s23);
  scores[3] = _mm_extract_epi32(s23, 2);
}

// --- SSD ---------------------------------------------------------------------

template <int H>
int ssd_16_avx2(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
  __m256i acc = _mm256_setzero_si256();
  for (int y = 0; y < H; y++, pix1 += stride1, pix2 += stride2) {
    // Differences need a sign, so samples are widened to 16 bits before subtracting. The
    // multiply-add squares them and adds neighbours, at most 2 * 65025 per lane and row.
    const __m256i d = _mm256_sub_epi16(_mm256_cvtepu8_epi16(load16(pix1)), _mm256_cvtepu8_epi16(load16(pix2)));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(d, d));
  }
  return hsum_epi32(acc);
}

// --- SATD, SA8D --------------------------------------------------------------

// Row of 16-bit differences: sixteen columns, or eight columns of two rows
// four apart (the 4x4 blocks of an 8 wide block stacked in the two lanes).
__m256i diff16(const uint8_t *p1, const uint8_t *p2) {
  return _mm256_sub_epi16(_mm256_cvtepu8_epi16(load16(p1)), _mm256_cvtepu8_epi16(load16(p2)));
}
// Rows 0 and 4 relative to p1 go to the low and high lane. Called for four successive rows, this
// covers an 8x8 block as two 4-row halves.
__m256i diff8x2(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2) {
  const __m128i a = _mm_unpacklo_epi64(load8(p1), load8(p1 + 4 * s1));
  const __m128i b = _mm_unpacklo_epi64(load8(p2), load8(p2 + 4 * s2));
  return _mm256_sub_epi16(_mm256_cvtepu8_epi16(a), _mm256_cvtepu8_epi16(b));
}

// Four side-by-side 4x4 Hadamards, two per 128-bit lane, as in the SSE2
// form: lanes sum to the SATD of the four blocks, each at most 4080.
__m256i satd_16x4_lanes(__m256i r0, __m256i r1, __m256i r2, __m256i r3) {
  // Two butterfly stages transform the columns, the unpacks transpose each 4x4 block inside its
  // lane, and one more stage starts on the rows. The unpacks work per 128-bit lane, so blocks in
  // different lanes do not mix.
  const __m256i a0 = _mm256_add_epi16(r0, r1), a1 = _mm256_sub_epi16(r0, r1);
  const __m256i a2 = _mm256_add_epi16(r2, r3), a3 = _mm256_sub_epi16(r2, r3);
  const __m256i b0 = _mm256_add_epi16(a0, a2), b2 = _mm256_sub_epi16(a0, a2);
  const __m256i b1 = _mm256_add_epi16(a1, a3), b3 = _mm256_sub_epi16(a1, a3);
  const __m256i t0 = _mm256_unpacklo_epi16(b0, b1), t1 = _mm256_unpackhi_epi16(b0, b1);
  const __m256i t2 = _mm256_unpacklo_epi16(b2, b3), t3 = _mm256_unpackhi_epi16(b2, b3);
  const __m256i u0 = _mm256_unpacklo_epi32(t0, t2), u1 = _mm256_unpackhi_epi32(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi32(t1, t3), u3 = _mm256_unpackhi_epi32(t1, t3);
  const __m256i v0 = _mm256_unpacklo_epi64(u0, u2), v1 = _mm256_unpackhi_epi64(u0, u2);
  const __m256i v2 = _mm256_unpacklo_epi64(u1, u3), v3 = _mm256_unpackhi_epi64(u1, u3);
  const __m256i w0 = _mm256_add_epi16(v0, v1), w1 = _mm256_sub_epi16(v0, v1);
  const __m256i w2 = _mm256_add_epi16(v2, v3), w3 = _mm256_sub_epi16(v2, v3);
  // The last butterfly is folded: |a + b| + |a - b| equals 2 * max(|a|, |b|). With 5 and -3 that
  // is 2 + 8 = 10 = 2 * 5. Leaving out the factor 2 yields the halved sum directly, without a
  // final shift.
  return _mm256_add_epi16(_mm256_max_epi16(_mm256_abs_epi16(w0), _mm256_abs_epi16(w2)),
                          _mm256_max_epi16(_mm256_abs_epi16(w1), _mm256_abs_epi16(w3)));
}

// The multiply-add reads lanes as signed, so a lane of 2^15 or more would count as negative.
int sum_lanes16(__m256i v) { return hsum_epi32(_mm256_madd_epi16(v, _mm256_set1_epi16(1))); }

// 16 wide: one 16x4 strip per step; 8 wide: an 8x8 per step. At most four
// steps, so lane sums stay below 2^15.
template <int W, int H>
int satd_avx2(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
  // Height must be a multiple of 4 for width 16 and of 8 for width 8. The largest case, 16x16,
  // adds four strips of at most 4080 per lane, or 16320.
  __m256i acc = _mm256_setzero_si256();
  if constexpr (W == 16) {
    for (int y = 0; y < H; y += 4, pix1 += 4 * stride1, pix2 += 4 * stride2)
      acc = _mm256_add_epi16(acc, satd_16x4_lanes(diff16(pix1, pix2), diff16(pix1 + stride1, pix2 + stride2),
                                                  diff16(pix1 + 2 * stride1, pix2 + 2 * stride2),
                                                  diff16(pix1 + 3 * stride1, pix2 + 3 * stride2)));
  } else {
    for (int y = 0; y < H; y += 8, pix1 += 8 * stride1, pix2 += 8 * stride2)
      acc = _mm256_add_epi16(
          acc, satd_16x4_lanes(diff8x2(pix1, stride1, pix2, stride2),
                               diff8x2(pix1 + stride1, stride1, pix2 + stride2, stride2),
                               diff8x2(pix1 + 2 * stride1, stride1, pix2 + 2 * stride2, stride2),
                               diff8x2(pix1 + 3 * stride1, stride1, pix2 + 3 * stride2, stride2)));
  }
  return sum_lanes16(acc);
}

// The metric is a template argument, so each instance calls one fixed function. Scores come out in
// the order of the candidates.
template <pixel_cmp_t cmp>
void cmp_x3_avx2(const uint8_t *src, const uint8_t *ref0, const uint8_t *ref1, const uint8_t *ref2,
                 intptr_t ref_stride, int scores[3]) {
  scores[0] = cmp(src, SRC_STRIDE, ref0, ref_stride);
  scores[1] = cmp(src, SRC_STRIDE, ref1, ref_stride);
  scores[2] = cmp(src, SRC_STRIDE, ref2, ref_stride);
}

template <pixel_cmp_t cmp>
void cmp_x4_avx2(const uint8_t *src, const uint8_t *ref0, const uint8_t *ref1, const uint8_t *ref2,
                 const uint8_t *ref3, intptr_t ref_stride, int scores[4]) {
  scores[0] = cmp(src, SRC_STRIDE, ref0, ref_stride);
  scores[1] = cmp(src, SRC_STRIDE, ref1, ref_stride);
  scores[2] = cmp(src, SRC_STRIDE, ref2, ref_stride);
  scores[3] = cmp(src, SRC_STRIDE, ref3, ref_stride);
}

// A real call would pass the by-reference vectors through memory; forced inlining lets them stay
// in registers.
#define INLINE inline __attribute__((always_inline))

INLINE void butterfly(__m256i &a, __m256i &b) {
  // The sum goes to a temporary because the difference still needs the old a.
  const __m256i s = _mm256_add_epi16(a, b);
  b = _mm256_sub_epi16(a, b);
  a = s;
}

// 8-point Hadamard across eight registers, butterflies at distance 4, 2 and
// (unless `last` is false) 1.
INLINE void hadamard8(__m256i &r0, __m256i &r1, __m256i &r2, __m256i &r3, __m256i &r4, __m256i &r5, __m256i &r6, __m256i &r7,
                      bool last) {
  butterfly(r0, r4), butterfly(r1, r5), butterfly(r2, r6), butterfly(r3, r7);
  butterfly(r0, r2), butterfly(r1, r3), butterfly(r4, r6), butterfly(r5, r7);
  // Without this stage the pairs r0,r1 to r6,r7 are left unfinished, ready for absmax to fold.
  if (last) butterfly(r0, r1), butterfly(r2, r3), butterfly(r4, r5), butterfly(r6, r7);
}

// Transpose of an 8x8 block of 16-bit values (per 128-bit lane).
INLINE void transpose8(__m256i &r0, __m256i &r1, __m256i &r2, __m256i &r3, __m256i &r4, __m256i &r5, __m256i &r6, __m256i &r7) {
  const __m256i t0 = _mm256_unpacklo_epi16(r0, r1), t1 = _mm256_unpackhi_epi16(r0, r1);
  const __m256i t2 = _mm256_unpacklo_epi16(r2, r3), t3 = _mm256_unpackhi_epi16(r2, r3);
  const __m256i t4 = _mm256_unpacklo_epi16(r4, r5), t5 = _mm256_unpackhi_epi16(r4, r5);
  const __m256i t6 = _mm256_unpacklo_epi16(r6, r7), t7 = _mm256_unpackhi_epi16(r6, r7);
  const __m256i u0 = _mm256_unpacklo_epi32(t0, t2), u1 = _mm256_unpackhi_epi32(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi32(t1, t3), u3 = _mm256_unpackhi_epi32(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi32(t4, t6), u5 = _mm256_unpackhi_epi32(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi32(t5, t7), u7 = _mm256_unpackhi_epi32(t5, t7);
  r0 = _mm256_unpacklo_epi64(u0, u4), r1 = _mm256_unpackhi_epi64(u0, u4);
  r2 = _mm256_unpacklo_epi64(u1, u5), r3 = _mm256_unpackhi_epi64(u1, u5);
  r4 = _mm256_unpacklo_epi64(u2, u6), r5 = _mm256_unpackhi_epi64(u2, u6);
  r6 = _mm256_unpacklo_epi64(u3, u7), r7 = _mm256_unpackhi_epi64(u3, u7);
}

INLINE __m256i absmax(__m256i a, __m256i b) { return _mm256_max_epi16(_mm256_abs_epi16(a), _mm256_abs_epi16(b)); }

// Two side-by-side 8x8 Hadamards (one per lane), last butterfly folded:
// lanes sum to half the two blocks' absolute coefficient sums.
INLINE __m256i sa8d_16x8_lanes(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
  __m256i r0 = diff16(pix1, pix2), r1 = diff16(pix1 + stride1, pix2 + stride2);
  __m256i r2 = diff16(pix1 + 2 * stride1, pix2 + 2 * stride2), r3 = diff16(pix1 + 3 * stride1, pix2 + 3 * stride2);
  __m256i r4 = diff16(pix1 + 4 * stride1, pix2 + 4 * stride2), r5 = diff16(pix1 + 5 * stride1, pix2 + 5 * stride2);
  __m256i r6 = diff16(pix1 + 6 * stride1, pix2 + 6 * stride2), r7 = diff16(pix1 + 7 * stride1, pix2 + 7 * stride2);
  // One full pass covers the columns; after the transpose the second pass stops before its last
  // stage, which absmax replaces.
  hadamard8(r0, r1, r2, r3, r4, r5, r6, r7, true);
  transpose8(r0, r1, r2, r3, r4, r5, r6, r7);
  hadamard8(r0, r1, r2, r3, r4, r5, r6, r7, false);
  // Before the fold a value is at most 255 * 8 * 4 = 8160, so four maxima reach 32640, just inside
  // a signed 16-bit lane.
  return _mm256_add_epi16(_mm256_add_epi16(absmax(r0, r1), absmax(r2, r3)),
                         _mm256_add_epi16(absmax(r4, r5), absmax(r6, r7)));
}
#undef INLINE

// The two 16x8 halves are summed to 32 bits separately, because adding their lanes first could
// exceed 16 bits.
int sa8d_16x16_avx2(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
  const int sum = sum_lanes16(sa8d_16x8_lanes(pix1, stride1, pix2, stride2)) +
                  sum_lanes16(sa8d_16x8_lanes(pix1 + 8 * stride1, stride1, pix2 + 8 * stride2, stride2));
  // The lanes carry half the absolute sum, so it is doubled before the rounded division by 4; a
  // sum of 101 gives (202 + 2) >> 2 = 51.
  return (2 * sum + 2) >> 2;
}

// --- three-mode intra costs ----------------------------------------------------

// As the portable forms: the three predictions built with the portable
// predictors, in the order given, each measured with this level's metric;
// the last one stays in `rec`.
typedef void (*predict_rec_fn_t)(uint8_t *rec);
template <pixel_cmp_t cmp, predict_rec_fn_t first, predict_rec_fn_t second, predict_rec_fn_t third>
void intra3_avx2(const uint8_t *src, uint8_t *rec, int res[3]) {
  // Each predictor overwrites the previous prediction in rec, so every cost must be taken before
  // the next call.
  first(rec);
  res[0] = cmp(src, SRC_STRIDE, rec, REC_STRIDE);
  second(rec);
  res[1] = cmp(src, SRC_STRIDE, rec, REC_STRIDE);
  third(rec);
  res[2] = cmp(src, SRC_STRIDE, rec, REC_STRIDE);
}

}  // namespace

// Entries not assigned here keep the forms installed earlier, so this has to run after the lower
// levels.
void pixel_init_avx2(pixel_metric_table_t *t) {
#define WIDE(F, name)               \
  t->name[BLOCK_16x16] = F<16, 16>; \
  t->name[BLOCK_16x8] = F<16, 8>;   \
  t->name[BLOCK_8x16] = F<8, 16>;   \
  t->name[BLOCK_8x8] = F<8, 8>;
  // Plain and sad_a16 entries share one form, as its loads accept any alignment.
  WIDE(sad_avx2, sad)
  WIDE(sad_avx2, sad_a16)
  WIDE(sad_x3_avx2, sad3)
  WIDE(sad_x4_avx2, sad4)
  WIDE(satd_avx2, satd)
#undef WIDE
  t->sad3[BLOCK_8x4] = sad_x3_avx2<8, 4>;
  // Height 4 suits the SAD loads, which take four rows of 8 at once. The 8 wide SATD consumes
  // eight rows per step and cannot serve this size.
  t->sad4[BLOCK_8x4] = sad_x4_avx2<8, 4>;
  t->ssd[BLOCK_16x16] = ssd_16_avx2<16>;
  t->ssd[BLOCK_16x8] = ssd_16_avx2<8>;
  t->satd3[BLOCK_16x16] = cmp_x3_avx2<satd_avx2<16, 16>>;
  t->satd3[BLOCK_16x8] = cmp_x3_avx2<satd_avx2<16, 8>>;
  t->satd3[BLOCK_8x16] = cmp_x3_avx2<satd_avx2<8, 16>>;
  t->satd3[BLOCK_8x8] = cmp_x3_avx2<satd_avx2<8, 8>>;
  t->satd4[BLOCK_16x16] = cmp_x4_avx2<satd_avx2<16, 16>>;
  t->satd4[BLOCK_16x8] = cmp_x4_avx2<satd_avx2<16, 8>>;
  t->satd4[BLOCK_8x16] = cmp_x4_avx2<satd_avx2<8, 16>>;
  t->satd4[BLOCK_8x8] = cmp_x4_avx2<satd_avx2<8, 8>>;
  t->sa8d[BLOCK_16x16] = sa8d_16x16_avx2;
  t->intra_satd3_16x16 = intra3_avx2<satd_avx2<16, 16>, predict_16x16_v_c, predict_16x16_h_c, predict_16x16_dc_c>;
  // The chroma forms report DC, horizontal, vertical, whereas the 16x16 form above reports
  // vertical, horizontal, DC. Code reading res by index depends on these orders.
  t->intra_satd3_8x16c = intra3_avx2<satd_avx2<8, 16>, predict_8x16c_dc_c, predict_8x16c_h_c, predict_8x16c_v_c>;
  t->intra_satd3_8x8c = intra3_avx2<satd_avx2<8, 8>, predict_8x8c_dc_c, predict_8x8c_h_c, predict_8x8c_v_c>;
}
