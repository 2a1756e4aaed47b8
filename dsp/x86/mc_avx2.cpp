// Motion compensation, AVX2 forms: the half-sample filter, sixteen columns at a time.
#include <immintrin.h>
#include <string.h>

#include "dsp/x86/mc.h"

namespace {

// The widening conversion fills both 128-bit halves in column order, so lane i holds p[i]; no
// reordering is needed until the pack.
__m256i widen16(const uint8_t *p) { return _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)p)); }
__m256i load16x16(const int16_t *p) { return _mm256_loadu_si256((const __m256i *)p); }

// As the SSE2 form: (a + f) - 5 (b + e) + 20 (c + d), exact in 16 bits.
__m256i tap6_16(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e, __m256i f) {
  // For byte inputs the result stays within -2550 (5 * 510) and 10710 (21 * 510). The products are
  // built from shifts: 5x = x + 4x and 20x = 16x + 4x.
  const __m256i s0 = _mm256_add_epi16(a, f), s1 = _mm256_add_epi16(b, e), s2 = _mm256_add_epi16(c, d);
  return _mm256_add_epi16(_mm256_sub_epi16(s0, _mm256_add_epi16(s1, _mm256_slli_epi16(s1, 2))),
                          _mm256_add_epi16(_mm256_slli_epi16(s2, 4), _mm256_slli_epi16(s2, 2)));
}

// Sixteen 16-bit lanes to sixteen bytes, clipped.
__m128i pack16(__m256i v) {
  // The pack works inside each 128-bit half, so columns 0-7 and 8-15 end up in separate halves;
  // joining the low eight bytes of each restores column order.
  const __m256i p = _mm256_packus_epi16(v, v);  // per lane: 8 bytes twice
  return _mm_unpacklo_epi64(_mm256_castsi256_si128(p), _mm256_extracti128_si256(p, 1));
}

// The arithmetic shift keeps negative sums negative, and the unsigned pack then turns them into 0.
__m128i round5(__m256i v) { return pack16(_mm256_srai_epi16(_mm256_add_epi16(v, _mm256_set1_epi16(16)), 5)); }

// Runs the six-tap filter across unrounded vertical sums and rounds once, by 10 bits. Reads v[-2]
// to v[18]. A pair of sums reaches at most 21420 and fits 16 bits, but 20 times that does not,
// hence the 32-bit products.
__m128i centre16(const int16_t *v) {
  const __m256i a = _mm256_add_epi16(load16x16(v - 2), load16x16(v + 3));
  const __m256i b = _mm256_add_epi16(load16x16(v - 1), load16x16(v + 2));
  const __m256i c = _mm256_add_epi16(load16x16(v), load16x16(v + 1));
  // Each 32-bit weight holds 1 in its low word and -5 (0xfffb) in its high word, matching the a, b
  // interleave, so madd gives a - 5b. Pairing c with itself at weight 10 gives 20c.
  const __m256i w_ab = _mm256_set1_epi32(1 | (int)(0xfffbu << 16)), w_cc = _mm256_set1_epi16(10);
  const __m256i round = _mm256_set1_epi32(512);
  const __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), w_ab),
                                      _mm256_madd_epi16(_mm256_unpacklo_epi16(c, c), w_cc));
  const __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), w_ab),
                                      _mm256_madd_epi16(_mm256_unpackhi_epi16(c, c), w_cc));
  // packs keeps the lane order of the unpacks, so the pair is in column order.
  return pack16(_mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(lo, round), 10),
                                   _mm256_srai_epi32(_mm256_add_epi32(hi, round), 10)));
}

// The half sample between p[0] and p[step]: step 1 filters along a row, step = stride down a
// column.
int tap6_scalar(const uint8_t *p, intptr_t step) {
  return p[-2 * step] - 5 * p[-step] + 20 * p[0] + 20 * p[step] - 5 * p[2 * step] + p[3 * step];
}
int tap6_scalar16(const int16_t *p) { return p[-2] - 5 * p[-1] + 20 * p[0] + 20 * p[1] - 5 * p[2] + p[3]; }
uint8_t clip_pixel(int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

// Reads src from two rows and columns before the block to three rows below and three columns right
// of the last sample. The source and all three outputs share one stride, and buf needs width + 5
// entries, reused for each row.
void hpel_filter_avx2(uint8_t *dsth, uint8_t *dstv, uint8_t *dstc, const uint8_t *src, intptr_t stride,
                      int width, int height, int16_t *buf) {
  int16_t *v = buf + 2;  // vertical sums of columns -2 .. width + 2
  for (int y = 0; y < height; y++) {
    // The whole row of sums must be ready before the centre pass, which looks up to three columns
    // ahead. With width 16, one vector step covers columns -2 to 13 and the scalar loop covers 14
    // to 18.
    int x = -2;
    for (; x + 16 <= width + 3; x += 16) {
      const uint8_t *p = src + x;
      _mm256_storeu_si256((__m256i *)(v + x),
                          tap6_16(widen16(p - 2 * stride), widen16(p - stride), widen16(p), widen16(p + stride),
                                  widen16(p + 2 * stride), widen16(p + 3 * stride)));
    }
    for (; x < width + 3; x++) v[x] = (int16_t)tap6_scalar(src + x, stride);
    x = 0;
    for (; x + 16 <= width; x += 16) {
      _mm_storeu_si128((__m128i *)(dstv + x), round5(load16x16(v + x)));
      _mm_storeu_si128((__m128i *)(dstc + x), centre16(v + x));
      const uint8_t *p = src + x;
      _mm_storeu_si128((__m128i *)(dsth + x), round5(tap6_16(widen16(p - 2), widen16(p - 1), widen16(p),
                                                             widen16(p + 1), widen16(p + 2), widen16(p + 3))));
    }
    for (; x < width; x++) {
      dstv[x] = clip_pixel((v[x] + 16) >> 5);
      dstc[x] = clip_pixel((tap6_scalar16(v + x) + 512) >> 10);
      dsth[x] = clip_pixel((tap6_scalar(src + x, 1) + 16) >> 5);
    }
    dsth += stride;
    dstv += stride;
    dstc += stride;
    src += stride;
  }
}

// The macroblock-tree row eight macroblocks a step, in the reference's
// order of exact single-precision operations; the rest through a padded
// copy.
void propagate8(int32_t *dst, const uint16_t *propagate_in, const uint16_t *intra_costs,
                const uint16_t *inter_costs, const uint16_t *inv_qscales, __m256 f) {
  auto widen = [](const uint16_t *p) { return _mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i *)p)); };
  const __m256i intra = widen(intra_costs);
  // Only the low 14 bits of an inter cost enter the arithmetic.
  const __m256i inter = _mm256_and_si256(widen(inter_costs), _mm256_set1_epi32(0x3fff));
  const __m256 amount = _mm256_add_ps(_mm256_cvtepi32_ps(widen(propagate_in)),
                                      _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_mullo_epi32(intra, widen(inv_qscales))), f));
  // With f = 1/256, input 100, intra 200, inter 50 and scale 256, amount is 100 + 200 = 300 and
  // share is 300 * 150 / 200 = 225.
  const __m256 share = _mm256_div_ps(_mm256_mul_ps(amount, _mm256_cvtepi32_ps(_mm256_sub_epi32(intra, inter))),
                                     _mm256_cvtepi32_ps(intra));
  const __m256i v = _mm256_cvttps_epi32(_mm256_add_ps(share, _mm256_set1_ps(0.5f)));
  // A zero intra cost makes the division meaningless, so those lanes are forced to 0.
  _mm256_storeu_si256((__m256i *)dst, _mm256_andnot_si256(_mm256_cmpeq_epi32(intra, _mm256_setzero_si256()), v));
}

void mbtree_propagate_cost_avx2(int32_t *dst, const uint16_t *propagate_in, const uint16_t *intra_costs,
                                const uint16_t *inter_costs, const uint16_t *inv_qscales, float fps_factor,
                                int len) {
  const __m256 f = _mm256_set1_ps(fps_factor / 256.0f);
  int i = 0;
  for (; i + 8 <= len; i += 8)
    propagate8(dst + i, propagate_in + i, intra_costs + i, inter_costs + i, inv_qscales + i, f);
  if (i == len) return;
  // The zeroed padding lanes have intra cost 0 and yield 0. For len 13, five entries go through
  // these copies, so nothing past len is read or written.
  uint16_t in[8] = {}, intra[8] = {}, inter[8] = {}, q[8] = {};
  int32_t out[8];
  const size_t n = (size_t)(len - i) * sizeof(uint16_t);
  memcpy(in, propagate_in + i, n);
  memcpy(intra, intra_costs + i, n);
  memcpy(inter, inter_costs + i, n);
  memcpy(q, inv_qscales + i, n);
  propagate8(out, in, intra, inter, q, f);
  memcpy(dst + i, out, (size_t)(len - i) * sizeof(int32_t));
}

}  // namespace

void mc_init_avx2(mc_function_t *pf) {
  // Entries not assigned here keep what earlier levels installed.
  pf->hpel_filter = hpel_filter_avx2;
  pf->mbtree_propagate_cost = mbtree_propagate_cost_avx2;
}
