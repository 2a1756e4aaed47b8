// Pixel metrics, SSE2 forms: SAD and its multi-candidate forms, SSD, SATD, SA8D, variance, sums.
#include <emmintrin.h>
#include <string.h>

#include "dsp/predict.h"
#include "dsp/x86/pixel.h"

namespace {

// Measures how far two pixel blocks differ, sums samples for variance and SSIM, and installs these
// routines in a metric table. Loaders pack the rows of narrow blocks into one register, so a
// single loop body serves widths of 4, 8 and 16. The kernels accumulate in SIMD lanes and reduce
// to scalars at the end, while the transform metrics rely on bounds that keep 16-bit lanes from
// overflowing. Multi-candidate and three-mode routines take a source block at SRC_STRIDE and
// either reuse a single-block metric or load the source once for several references. The functions
// hold no state of their own; callers reach them through the table that pixel_init_sse2 fills.
__m128i load4(const uint8_t *p) {
  int v;
  memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
// The upper eight bytes come back as zero, so widening the low half loses nothing.
__m128i load8(const uint8_t *p) { return _mm_loadl_epi64((const __m128i *)p); }
// The unaligned load lets every metric built on it accept any block address.
__m128i load16(const uint8_t *p) { return _mm_loadu_si128((const __m128i *)p); }

// Sixteen samples of a block that is W wide, starting at row 0: one row of
// 16, two rows of 8 or four rows of 4. `rows` is how many rows that covers.
template <int W>
__m128i load_rows(const uint8_t *p, intptr_t stride) {
  // The stride is ignored here because one row already fills the register.
  if constexpr (W == 16) {
    return load16(p);
  } else if constexpr (W == 8) {
    return _mm_unpacklo_epi64(load8(p), load8(p + stride));
  } else {
    // Rows 0 and 1 fill the low eight bytes and rows 2 and 3 the high eight, so samples stay in
    // raster order. All four rows are read, which is why a block 4 wide needs a height divisible
    // by 4.
    const __m128i a = _mm_unpacklo_epi32(load4(p), load4(p + stride));
    const __m128i b = _mm_unpacklo_epi32(load4(p + 2 * stride), load4(p + 3 * stride));
    return _mm_unpacklo_epi64(a, b);
  }
}
// Loop step matching load_rows: 1 row for width 16, 2 for width 8, 4 for width 4. A different step
// would skip rows or count them twice.
template <int W>
constexpr int rows_per_load = 16 / W;

// _mm_sad_epu8 leaves one sum in each 64-bit half, so the low dword of each half is enough. Even a
// 16x16 block totals at most 256 * 255 = 65280.
int sad_total(__m128i s) { return _mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8)); }

// Adds the swapped halves, then the swapped neighbours. Lanes {1, 2, 3, 4} become {4, 6, 4, 6},
// then 10 in every lane, and the lowest is returned.
int hsum_epi32(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}

// --- SAD ---------------------------------------------------------------------

template <int W, int H>
int sad_sse2(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
  // H must be a multiple of R, since the last step loads R full rows.
  constexpr int R = rows_per_load<W>;
  __m128i acc = _mm_setzero_si128();
  for (int y = 0; y < H; y += R, pix1 += R * stride1, pix2 += R * stride2)
    acc = _mm_add_epi64(acc, _mm_sad_epu8(load_rows<W>(pix1, stride1), load_rows<W>(pix2, stride2)));
  return sad_total(acc);
}

// Compares one source block with three references in a single pass. The source is loaded once per
// step, and the references must share a stride because one offset serves them all.
template <int W, int H>
void sad_x3_sse2(const uint8_t *src, const uint8_t *ref0, const uint8_t *ref1, const uint8_t *ref2,
                 intptr_t ref_stride, int scores[3]) {
  constexpr int R = rows_per_load<W>;
  __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0;
  for (int y = 0; y < H; y += R) {
    // Offsets are computed from y, so the base pointers stay unchanged and no pointer per
    // candidate has to be advanced.
    const intptr_t o = y * ref_stride;
    const __m128i s = load_rows<W>(src + y * SRC_STRIDE, SRC_STRIDE);
    a0 = _mm_add_epi64(a0, _mm_sad_epu8(s, load_rows<W>(ref0 + o, ref_stride)));
    a1 = _mm_add_epi64(a1, _mm_sad_epu8(s, load_rows<W>(ref1 + o, ref_stride)));
    a2 = _mm_add_epi64(a2, _mm_sad_epu8(s, load_rows<W>(ref2 + o, ref_stride)));
  }
  // Scores follow the order of the reference arguments.
  scores[0] = sad_total(a0);
  scores[1] = sad_total(a1);
  scores[2] = sad_total(a2);
}

// Same scheme as sad_x3_sse2 with a fourth accumulator; scores needs room for four values.
template <int W, int H>
void sad_x4_sse2(const uint8_t *src, const uint8_t *ref0, const uint8_t *ref1, const uint8_t *ref2,
                 const uint8_t *ref3, intptr_t ref_stride, int scores[4]) {
  constexpr int R = rows_per_load<W>;
  __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
  for (int y = 0; y < H; y += R) {
    const intptr_t o = y * ref_stride;
    const __m128i s = load_rows<W>(src + y * SRC_STRIDE, SRC_STRIDE);
    a0 = _mm_add_epi64(a0, _mm_sad_epu8(s, load_rows<W>(ref0 + o, ref_stride)));
    a1 = _mm_add_epi64(a1, _mm_sad_epu8(s, load_rows<W>(ref1 + o, ref_stride)));
    a2 = _mm_add_epi64(a2, _mm_sad_epu8(s, load_rows<W>(ref2 + o, ref_stride)));
    a3 = _mm_add_epi64(a3, _mm_sad_epu8(s, load_rows<W>(ref3 + o, ref_stride)));
  }
  scores[0] = sad_total(a0);
  scores[1] = sad_total(a1);
  scores[2] = sad_total(a2);
  scores[3] = sad_total(a3);
}

// --- SSD, variance, sums -----------------------------------------------------

template <int W, int H>
int ssd_sse2(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
  constexpr int R = rows_per_load<W>;
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  for (int y = 0; y < H; y += R, pix1 += R * stride1, pix2 += R * stride2) {
    const __m128i a = load_rows<W>(pix1, stride1), b = load_rows<W>(pix2, stride2);
    // Widening to 16 bits before subtracting keeps the sign: differences span -255..255, which
    // bytes could not hold.
    const __m128i dlo = _mm_sub_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
    const __m128i dhi = _mm_sub_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
    // Multiply-add squares the differences and joins neighbours in 32 bits, at most 2 * 65025 per
    // lane. A whole 16x16 block reaches at most 16646400, so neither the lanes nor the returned
    // int overflow.
    acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(dlo, dlo), _mm_madd_epi16(dhi, dhi)));
  }
  return hsum_epi32(acc);
}

// Returns the squared differences less the part due to their mean, that is, the variance times the
// sample count. SHIFT must be log2(W * H). The plain SSD goes to ssd_out, which must not be null.
template <int W, int H, int SHIFT>
int diff_variance_sse2(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2,
                       int *ssd_out) {
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
  __m128i sum = zero, sqr = zero;
  // The fixed step of two rows matches load_rows only for W equal to 8; any other width needs a
  // different step.
  for (int y = 0; y < H; y += 2, pix1 += 2 * stride1, pix2 += 2 * stride2) {
    const __m128i a = load_rows<W>(pix1, stride1), b = load_rows<W>(pix2, stride2);
    const __m128i dlo = _mm_sub_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
    const __m128i dhi = _mm_sub_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
    // Differences stay signed so that opposite ones cancel. Adding the halves gives at most 510 in
    // magnitude, and the multiply by one widens pairs to 32 bits with their sign.
    sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_add_epi16(dlo, dhi), one));
    sqr = _mm_add_epi32(sqr, _mm_add_epi32(_mm_madd_epi16(dlo, dlo), _mm_madd_epi16(dhi, dhi)));
  }
  const int s = hsum_epi32(sum), q = hsum_epi32(sqr);
  *ssd_out = q;
  // For an 8x8 block whose differences are all 2, s = 128 and q = 256; 128 * 128 >> 6 is 256, so
  // the result is 0. The shift rounds down, and the result cannot be negative because s * s is at
  // most q times the sample count.
  return q - (int)(((int64_t)s * s) >> SHIFT);
}

// Packs two results in one word: the sample sum in the low 32 bits and the sum of squares in the
// high 32. An 8x8 block of tens gives 640 low and 6400 high.
template <int W, int H>
uint64_t pixel_sums_sse2(const uint8_t *pix, intptr_t stride) {
  constexpr int R = rows_per_load<W>;
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = zero, sqr = zero;
  for (int y = 0; y < H; y += R, pix += R * stride) {
    const __m128i a = load_rows<W>(pix, stride);
    const __m128i lo = _mm_unpacklo_epi8(a, zero), hi = _mm_unpackhi_epi8(a, zero);
    // SAD against zero is simply the sum of the bytes.
    sum = _mm_add_epi64(sum, _mm_sad_epu8(a, zero));
    sqr = _mm_add_epi32(sqr, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
  }
  // The casts to unsigned come before widening and shifting, so no sign bits can spill from one
  // half of the word into the other.
  return (uint32_t)sad_total(sum) + ((uint64_t)(uint32_t)hsum_epi32(sqr) << 32);
}

// --- SATD --------------------------------------------------------------------

__m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// Rows of 16-bit differences, eight columns: two 4x4 blocks side by side.
__m128i diff8(const uint8_t *p1, const uint8_t *p2) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_sub_epi16(_mm_unpacklo_epi8(load8(p1), zero), _mm_unpacklo_epi8(load8(p2), zero));
}
// Only the low four lanes carry differences; load4 clears the rest, so the upper four are zero.
__m128i diff4(const uint8_t *p1, const uint8_t *p2) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_sub_epi16(_mm_unpacklo_epi8(load4(p1), zero), _mm_unpacklo_epi8(load4(p2), zero));
}

// A row of a 4 wide block with the row four below it (none for 4x4).
template <int H>
__m128i diff4_pair(const uint8_t *p1, intptr_t stride1, const uint8_t *p2, intptr_t stride2) {
  // For H equal to 4 the upper lanes stay zero, so the second block of the pair adds nothing to
  // the SATD and rows below the block are not read.
  const __m128i top = diff4(p1, p2);
  if constexpr (H == 4)
    return top;
  else
    return _mm_unpacklo_epi64(top, diff4(p1 + 4 * stride1, p2 + 4 * stride2));
}

// Two side-by-side 4x4 blocks (columns 0-3 and 4-7 of four rows of
// differences): the 4x4 Hadamard of each, column pass, transpose, row pass.
// The last butterfly is folded into the sum: |a + b| + |a - b| = 2 max(|a|,
// |b|), so the returned lanes add up to half the sum of the absolute
// coefficients, which is the SATD of the pair (the sum of each 4x4 is even).
// Each lane is at most 4080.
__m128i satd_8x4_lanes(__m128i r0, __m128i r1, __m128i r2, __m128i r3) {
  // Column pass: two rounds of butterflies leave the sums and differences of the four rows in
  // b0..b3. Their order differs from the textbook one, which is harmless because only absolute
  // values are summed.
  const __m128i a0 = _mm_add_epi16(r0, r1), a1 = _mm_sub_epi16(r0, r1);
  const __m128i a2 = _mm_add_epi16(r2, r3), a3 = _mm_sub_epi16(r2, r3);
  const __m128i b0 = _mm_add_epi16(a0, a2), b2 = _mm_sub_epi16(a0, a2);
  const __m128i b1 = _mm_add_epi16(a1, a3), b3 = _mm_sub_epi16(a1, a3);
  // Transposes both blocks at once. Afterwards v0 holds column 0 of the left block in its low half
  // and column 0 of the right block in its high half, and v1..v3 hold columns 1 to 3 likewise.
  const __m128i t0 = _mm_unpacklo_epi16(b0, b1), t1 = _mm_unpackhi_epi16(b0, b1);
  const __m128i t2 = _mm_unpacklo_epi16(b2, b3), t3 = _mm_unpackhi_epi16(b2, b3);
  const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
  const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
  const __m128i v0 = _mm_unpacklo_epi64(u0, u2), v1 = _mm_unpackhi_epi64(u0, u2);
  const __m128i v2 = _mm_unpacklo_epi64(u1, u3), v3 = _mm_unpackhi_epi64(u1, u3);
  const __m128i w0 = _mm_add_epi16(v0, v1), w1 = _mm_sub_epi16(v0, v1);
  const __m128i w2 = _mm_add_epi16(v2, v3), w3 = _mm_sub_epi16(v2, v3);
  // With a difference of 1 everywhere in one 4x4 block, w0 and w2 each hold 8 in one lane and w1
  // and w3 are zero. The result is 8, half of the single coefficient 16.
  return _mm_add_epi16(_mm_max_epi16(abs16(w0), abs16(w2)), _mm_max_epi16(abs16(w1), abs16(w3)));
}

// The multiply-add reads lanes as signed, so each must stay below 32768 before this call.
int sum_lanes16(__m128i v) { return hsum_epi32(_mm_madd_epi16(v, _mm_set1_epi16(1))); }

// Blocks 8 or 16 wide are tiled by 8x4 pairs; blocks 4 wide pair each 4x4
// with the one four rows below it. Lane sums stay below 2^15 for every size
// (at most eight pairs of 4080).
template <int W, int H>
int satd_sse2(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
  __m128i acc = _mm_setzero_si128();
  if constexpr (W == 4) {
    // The step of 8 covers both 4x4 blocks of a pair. For a height of 4 the loop runs once, and
    // diff4_pair leaves the second block empty.
    for (int y = 0; y < H; y += 8) {
      const uint8_t *a = pix1 + y * stride1, *b = pix2 + y * stride2;
      acc = _mm_add_epi16(acc, satd_8x4_lanes(diff4_pair<H>(a, stride1, b, stride2),
                                              diff4_pair<H>(a + stride1, stride1, b + stride2, stride2),
                                              diff4_pair<H>(a + 2 * stride1, stride1, b + 2 * stride2, stride2),
                                              diff4_pair<H>(a + 3 * stride1, stride1, b + 3 * stride2, stride2)));
    }
  } else {
    // A 16x16 block makes four bands of two pairs, so a lane holds at most 8 * 4080 = 32640, just
    // under the signed limit. A larger block would need to be reduced to 32 bits partway.
    for (int y = 0; y < H; y += 4)
      for (int x = 0; x < W; x += 8) {
        const uint8_t *a = pix1 + y * stride1 + x, *b = pix2 + y * stride2 + x;
        acc = _mm_add_epi16(acc, satd_8x4_lanes(diff8(a, b), diff8(a + stride1, b + stride2),
                                                diff8(a + 2 * stride1, b + 2 * stride2),
                                                diff8(a + 3 * stride1, b + 3 * stride2)));
      }
  }
  return sum_lanes16(acc);
}

// Builds a three-reference metric from a single-block one by calling it once per reference. The
// metric is a template argument, so each instance is an ordinary function that fits a table slot.
template <pixel_cmp_t cmp>
void cmp_x3_sse2(const uint8_t *src, const uint8_t *ref0, const uint8_t *ref1, const uint8_t *ref2,
                 intptr_t ref_stride, int scores[3]) {
  scores[0] = cmp(src, SRC_STRIDE, ref0, ref_stride);
  scores[1] = cmp(src, SRC_STRIDE, ref1, ref_stride);
  scores[2] = cmp(src, SRC_STRIDE, ref2, ref_stride);
}

// Four-reference counterpart of cmp_x3_sse2, with scores again in argument order.
template <pixel_cmp_t cmp>
void cmp_x4_sse2(const uint8_t *src, const uint8_t *ref0, const uint8_t *ref1, const uint8_t *ref2,
                 const uint8_t *ref3, intptr_t ref_stride, int scores[4]) {
  scores[0] = cmp(src, SRC_STRIDE, ref0, ref_stride);
  scores[1] = cmp(src, SRC_STRIDE, ref1, ref_stride);
  scores[2] = cmp(src, SRC_STRIDE, ref2, ref_stride);
  scores[3] = cmp(src, SRC_STRIDE, ref3, ref_stride);
}

// --- SA8D --------------------------------------------------------------------

#define INLINE inline __attribute__((always_inline))

// Replaces (a, b) by (a + b, a - b). The sum waits in a temporary because the difference still
// needs the old a.
INLINE void butterfly(__m128i &a, __m128i &b) {
  const __m128i s = _mm_add_epi16(a, b);
  b = _mm_sub_epi16(a, b);
  a = s;
}

// 8-point Hadamard across eight registers, butterflies at distance 4, 2 and
// (unless `last` is false) 1.
INLINE void hadamard8(__m128i &r0, __m128i &r1, __m128i &r2, __m128i &r3, __m128i &r4, __m128i &r5, __m128i &r6, __m128i &r7,
                      bool last) {
  // Each round can double the magnitude: differences of up to 255 grow to 2040 after three rounds.
  butterfly(r0, r4), butterfly(r1, r5), butterfly(r2, r6), butterfly(r3, r7);
  butterfly(r0, r2), butterfly(r1, r3), butterfly(r4, r6), butterfly(r5, r7);
  // The comma operators keep all four butterflies under the one if; semicolons would make the last
  // three unconditional.
  if (last) butterfly(r0, r1), butterfly(r2, r3), butterfly(r4, r5), butterfly(r6, r7);
}

// Transpose of an 8x8 block of 16-bit values (per 128-bit lane).
INLINE void transpose8(__m128i &r0, __m128i &r1, __m128i &r2, __m128i &r3, __m128i &r4, __m128i &r5, __m128i &r6, __m128i &r7) {
  // Interleaves 16-bit, then 32-bit, then 64-bit units. All inputs are consumed into temporaries
  // before any of r0..r7 is overwritten, so the transpose can work in place.
  const __m128i t0 = _mm_unpacklo_epi16(r0, r1), t1 = _mm_unpackhi_epi16(r0, r1);
  const __m128i t2 = _mm_unpacklo_epi16(r2, r3), t3 = _mm_unpackhi_epi16(r2, r3);
  const __m128i t4 = _mm_unpacklo_epi16(r4, r5), t5 = _mm_unpackhi_epi16(r4, r5);
  const __m128i t6 = _mm_unpacklo_epi16(r6, r7), t7 = _mm_unpackhi_epi16(r6, r7);
  const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
  const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
  const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
  const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
  r0 = _mm_unpacklo_epi64(u0, u4), r1 = _mm_unpackhi_epi64(u0, u4);
  r2 = _mm_unpacklo_epi64(u1, u5), r3 = _mm_unpackhi_epi64(u1, u5);
  r4 = _mm_unpacklo_epi64(u2, u6), r5 = _mm_unpackhi_epi64(u2, u6);
  r6 = _mm_unpacklo_epi64(u3, u7), r7 = _mm_unpackhi_epi64(u3, u7);
}

// Stands in for the skipped distance-1 butterfly: for a = 5 and b = -3, |2| + |8| = 10 is twice
// the maximum 5.
INLINE __m128i absmax(__m128i a, __m128i b) { return _mm_max_epi16(abs16(a), abs16(b)); }

// Half the sum of the absolute 8x8-Hadamard coefficients of one block of
// differences (the last butterfly folded as in satd_8x4_lanes), in lanes
// of at most 4 * 8160.
INLINE __m128i sa8d_8x8_lanes(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
  __m128i r0 = diff8(pix1, pix2), r1 = diff8(pix1 + stride1, pix2 + stride2);
  __m128i r2 = diff8(pix1 + 2 * stride1, pix2 + 2 * stride2), r3 = diff8(pix1 + 3 * stride1, pix2 + 3 * stride2);
  __m128i r4 = diff8(pix1 + 4 * stride1, pix2 + 4 * stride2), r5 = diff8(pix1 + 5 * stride1, pix2 + 5 * stride2);
  __m128i r6 = diff8(pix1 + 6 * stride1, pix2 + 6 * stride2), r7 = diff8(pix1 + 7 * stride1, pix2 + 7 * stride2);
  // The first pass runs all three rounds. After the transpose, the second stops before distance 1,
  // leaving r0 with r1, r2 with r3 and so on as the pairs that absmax folds. Both the flag and
  // this pairing must change together.
  hadamard8(r0, r1, r2, r3, r4, r5, r6, r7, true);
  transpose8(r0, r1, r2, r3, r4, r5, r6, r7);
  hadamard8(r0, r1, r2, r3, r4, r5, r6, r7, false);
  // Values reach 2040 * 4 = 8160 here, so four maxima total at most 32640. That leaves no room to
  // add a second block in the same lanes.
  return _mm_add_epi16(_mm_add_epi16(absmax(r0, r1), absmax(r2, r3)),
                         _mm_add_epi16(absmax(r4, r5), absmax(r6, r7)));
}
#undef INLINE

// Doubling restores the full absolute sum, which is then divided by 4 with rounding. A difference
// of 1 everywhere gives one coefficient of 64, lanes summing to 32 and a result of (64 + 2) >> 2 =
// 16.
int sa8d_8x8_sse2(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
  return (2 * sum_lanes16(sa8d_8x8_lanes(pix1, stride1, pix2, stride2)) + 2) >> 2;
}

// Each 8x8 block is reduced to an int before adding, since 16-bit lanes cannot hold two blocks.
// Rounding is applied once, to the total of the four.
int sa8d_16x16_sse2(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
  int sum = 0;
  for (int y = 0; y < 16; y += 8)
    for (int x = 0; x < 16; x += 8)
      sum += sum_lanes16(sa8d_8x8_lanes(pix1 + y * stride1 + x, stride1, pix2 + y * stride2 + x, stride2));
  return (2 * sum + 2) >> 2;
}

// --- three-mode intra costs ----------------------------------------------------

// As the portable forms: the three predictions built with the portable
// predictors, in the order given, each measured with this level's metric;
// the last one stays in `rec`.
typedef void (*predict_rec_fn_t)(uint8_t *rec);
template <pixel_cmp_t cmp, predict_rec_fn_t first, predict_rec_fn_t second, predict_rec_fn_t third>
void intra3_sse2(const uint8_t *src, uint8_t *rec, int res[3]) {
  // Each prediction overwrites the previous one in `rec`, so it has to be measured before the next
  // is built. The predictors receive only `rec`, so the samples they predict from must already be
  // in place around it.
  first(rec);
  res[0] = cmp(src, SRC_STRIDE, rec, REC_STRIDE);
  second(rec);
  res[1] = cmp(src, SRC_STRIDE, rec, REC_STRIDE);
  third(rec);
  res[2] = cmp(src, SRC_STRIDE, rec, REC_STRIDE);
}

// Tries vertical, horizontal and DC in that order, predicting from the `edge` array into a local
// buffer. No prediction survives the call, so the caller must build the chosen one itself.
template <pixel_cmp_t cmp>
void intra3_8x8_sse2(const uint8_t *src, const uint8_t *edge, int res[3]) {
  // Eight rows spaced REC_STRIDE apart, the spacing used when the metric reads the buffer.
  alignas(16) uint8_t pred[8 * REC_STRIDE];
  predict_8x8_v_c(pred, edge);
  res[0] = cmp(src, SRC_STRIDE, pred, REC_STRIDE);
  predict_8x8_h_c(pred, edge);
  res[1] = cmp(src, SRC_STRIDE, pred, REC_STRIDE);
  predict_8x8_dc_c(pred, edge);
  res[2] = cmp(src, SRC_STRIDE, pred, REC_STRIDE);
}

// --- SSIM ----------------------------------------------------------------------

// Two side-by-side 4x4 blocks: the eight columns of four rows in 16-bit
// lanes, squares and products by multiply-add (32-bit lanes 0, 1 belong to
// the left block, 2, 3 to the right one), sums by multiply-add with ones.
void ssim_core_sse2(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2, int sums[2][4]) {
  const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi16(1);
  __m128i s1 = zero, s2 = zero, ss = zero, s12 = zero;
  for (int y = 0; y < 4; y++) {
    const __m128i a = _mm_unpacklo_epi8(load8(pix1 + y * stride1), zero);
    const __m128i b = _mm_unpacklo_epi8(load8(pix2 + y * stride2), zero);
    // Column sums over four rows reach at most 4 * 255 = 1020, so 16-bit lanes suffice until the
    // loop ends.
    s1 = _mm_add_epi16(s1, a);
    s2 = _mm_add_epi16(s2, b);
    // Squares of both images share one accumulator, because the output has a single entry for
    // their combined energy.
    ss = _mm_add_epi32(ss, _mm_add_epi32(_mm_madd_epi16(a, a), _mm_madd_epi16(b, b)));
    s12 = _mm_add_epi32(s12, _mm_madd_epi16(a, b));
  }
  // Joins neighbouring columns into 32-bit lanes, giving s1 and s2 the same left and right layout
  // as ss and s12.
  s1 = _mm_madd_epi16(s1, ones);
  s2 = _mm_madd_epi16(s2, ones);
  // Pairs of lanes added: (s1, s2) and (ss, s12) of each block.
  const __m128i t0 = _mm_unpacklo_epi32(s1, s2), t1 = _mm_unpackhi_epi32(s1, s2);    // s1 0, s2 0, s1 1, s2 1
  const __m128i t2 = _mm_unpacklo_epi32(ss, s12), t3 = _mm_unpackhi_epi32(ss, s12);  // likewise
  // The byte shift brings the second pair of lanes onto the first; only the low half of the sum is
  // meaningful and used.
  const __m128i left_a = _mm_add_epi32(t0, _mm_srli_si128(t0, 8));                    // s1, s2 of the left block
  const __m128i right_a = _mm_add_epi32(t1, _mm_srli_si128(t1, 8));
  const __m128i left_b = _mm_add_epi32(t2, _mm_srli_si128(t2, 8));
  const __m128i right_b = _mm_add_epi32(t3, _mm_srli_si128(t3, 8));
  // Each row of sums receives, in order, the sum of the first image, the sum of the second, the
  // combined squares and the cross products. The unaligned store is needed because an int array
  // promises only int alignment.
  _mm_storeu_si128((__m128i *)sums[0], _mm_unpacklo_epi64(left_a, left_b));
  _mm_storeu_si128((__m128i *)sums[1], _mm_unpacklo_epi64(right_a, right_b));
}

}  // namespace

// Overwrites the table entries that have a form here and leaves the others as they were, so a
// table filled beforehand keeps its earlier functions for the remaining sizes.
void pixel_init_sse2(pixel_metric_table_t *t) {
  t->ssim_core = ssim_core_sse2;
// Assigns the seven sizes from 16x16 to 4x4. The expansion carries its own semicolons, so uses
// need none; 4x16 is assigned separately where a form is installed.
#define SIZES(F, name)              \
  t->name[BLOCK_16x16] = F<16, 16>; \
  t->name[BLOCK_16x8] = F<16, 8>;   \
  t->name[BLOCK_8x16] = F<8, 16>;   \
  t->name[BLOCK_8x8] = F<8, 8>;     \
  t->name[BLOCK_8x4] = F<8, 4>;     \
  t->name[BLOCK_4x8] = F<4, 8>;     \
  t->name[BLOCK_4x4] = F<4, 4>;
// Like SIZES, but wraps the metric of each size in a multi-reference adapter.
#define MULTI(F, cmp, name)              \
  t->name[BLOCK_16x16] = F<cmp<16, 16>>; \
  t->name[BLOCK_16x8] = F<cmp<16, 8>>;   \
  t->name[BLOCK_8x16] = F<cmp<8, 16>>;   \
  t->name[BLOCK_8x8] = F<cmp<8, 8>>;     \
  t->name[BLOCK_8x4] = F<cmp<8, 4>>;     \
  t->name[BLOCK_4x8] = F<cmp<4, 8>>;     \
  t->name[BLOCK_4x4] = F<cmp<4, 4>>;
  SIZES(sad_sse2, sad)
  t->sad[BLOCK_4x16] = sad_sse2<4, 16>;
  // The same functions serve this slot because their loads demand no alignment.
  SIZES(sad_sse2, sad_a16)
  t->sad_a16[BLOCK_4x16] = sad_sse2<4, 16>;
  SIZES(ssd_sse2, ssd)
  t->ssd[BLOCK_4x16] = ssd_sse2<4, 16>;
  SIZES(satd_sse2, satd)
  t->satd[BLOCK_4x16] = satd_sse2<4, 16>;
  // The multi-reference slots get no 4x16 entry here.
  SIZES(sad_x3_sse2, sad3)
  SIZES(sad_x4_sse2, sad4)
  MULTI(cmp_x3_sse2, satd_sse2, satd3)
  MULTI(cmp_x4_sse2, satd_sse2, satd4)
#undef SIZES
#undef MULTI
  t->sa8d[BLOCK_16x16] = sa8d_16x16_sse2;
  t->sa8d[BLOCK_8x8] = sa8d_8x8_sse2;
  t->pixel_sums[BLOCK_16x16] = pixel_sums_sse2<16, 16>;
  t->pixel_sums[BLOCK_8x16] = pixel_sums_sse2<8, 16>;
  t->pixel_sums[BLOCK_8x8] = pixel_sums_sse2<8, 8>;
  // The last argument is log2 of the sample count: 7 for 128 samples, 6 for 64 below.
  t->diff_variance[BLOCK_8x16] = diff_variance_sse2<8, 16, 7>;
  t->diff_variance[BLOCK_8x8] = diff_variance_sse2<8, 8, 6>;
  // Results for 16x16 and 4x4 come in the order vertical, horizontal, DC, so DC is the prediction
  // left in `rec`.
  t->intra_satd3_16x16 = intra3_sse2<satd_sse2<16, 16>, predict_16x16_v_c, predict_16x16_h_c, predict_16x16_dc_c>;
  t->intra_sad3_16x16 = intra3_sse2<sad_sse2<16, 16>, predict_16x16_v_c, predict_16x16_h_c, predict_16x16_dc_c>;
  t->intra_satd3_4x4 = intra3_sse2<satd_sse2<4, 4>, predict_4x4_v_c, predict_4x4_h_c, predict_4x4_dc_c>;
  t->intra_sad3_4x4 = intra3_sse2<sad_sse2<4, 4>, predict_4x4_v_c, predict_4x4_h_c, predict_4x4_dc_c>;
  // Chroma reverses the order to DC, horizontal, vertical, so res[0] is the DC cost and the
  // vertical prediction is left in `rec`. Callers index the results by this order.
  t->intra_satd3_8x16c = intra3_sse2<satd_sse2<8, 16>, predict_8x16c_dc_c, predict_8x16c_h_c, predict_8x16c_v_c>;
  t->intra_sad3_8x16c = intra3_sse2<sad_sse2<8, 16>, predict_8x16c_dc_c, predict_8x16c_h_c, predict_8x16c_v_c>;
  t->intra_satd3_8x8c = intra3_sse2<satd_sse2<8, 8>, predict_8x8c_dc_c, predict_8x8c_h_c, predict_8x8c_v_c>;
  t->intra_sad3_8x8c = intra3_sse2<sad_sse2<8, 8>, predict_8x8c_dc_c, predict_8x8c_h_c, predict_8x8c_v_c>;
  // The 8x8 luma forms take an edge array instead of `rec`, hence the separate wrapper.
  t->intra_sa8d3_8x8 = intra3_8x8_sse2<sa8d_8x8_sse2>;
  t->intra_sad3_8x8 = intra3_8x8_sse2<sad_sse2<8, 8>>;
}
