// Motion compensation, AVX2 forms: the half-sample filter, sixteen columns at a time.
#include <immintrin.h>

#include "dsp/x86/mc.h"

namespace {

__m256i widen16(const uint8_t *p) { return _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)p)); }
__m256i load16x16(const int16_t *p) { return _mm256_loadu_si256((const __m256i *)p); }

// As the SSE2 form: (a + f) - 5 (b + e) + 20 (c + d), exact in 16 bits.
__m256i tap6_16(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e, __m256i f) {
  const __m256i s0 = _mm256_add_epi16(a, f), s1 = _mm256_add_epi16(b, e), s2 = _mm256_add_epi16(c, d);
  return _mm256_add_epi16(_mm256_sub_epi16(s0, _mm256_add_epi16(s1, _mm256_slli_epi16(s1, 2))),
                          _mm256_add_epi16(_mm256_slli_epi16(s2, 4), _mm256_slli_epi16(s2, 2)));
}

// Sixteen 16-bit lanes to sixteen bytes, clipped.
__m128i pack16(__m256i v) {
  const __m256i p = _mm256_packus_epi16(v, v);  // per lane: 8 bytes twice
  return _mm_unpacklo_epi64(_mm256_castsi256_si128(p), _mm256_extracti128_si256(p, 1));
}

__m128i round5(__m256i v) { return pack16(_mm256_srai_epi16(_mm256_add_epi16(v, _mm256_set1_epi16(16)), 5)); }

__m128i centre16(const int16_t *v) {
  const __m256i a = _mm256_add_epi16(load16x16(v - 2), load16x16(v + 3));
  const __m256i b = _mm256_add_epi16(load16x16(v - 1), load16x16(v + 2));
  const __m256i c = _mm256_add_epi16(load16x16(v), load16x16(v + 1));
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

int tap6_scalar(const uint8_t *p, intptr_t step) {
  return p[-2 * step] - 5 * p[-step] + 20 * p[0] + 20 * p[step] - 5 * p[2 * step] + p[3 * step];
}
int tap6_scalar16(const int16_t *p) { return p[-2] - 5 * p[-1] + 20 * p[0] + 20 * p[1] - 5 * p[2] + p[3]; }
uint8_t clip_pixel(int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

void hpel_filter_avx2(uint8_t *dsth, uint8_t *dstv, uint8_t *dstc, const uint8_t *src, intptr_t stride,
                      int width, int height, int16_t *buf) {
  int16_t *v = buf + 2;  // vertical sums of columns -2 .. width + 2
  for (int y = 0; y < height; y++) {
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

}  // namespace

void mc_init_avx2(mc_function_t *pf) { pf->hpel_filter = hpel_filter_avx2; }
