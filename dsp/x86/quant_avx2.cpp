// Quantisation, AVX2 forms: the 8x8 quantiser sixteen levels at a time and the 8x8 and 4x4 scaling (the 4x4 quantiser gains nothing over SSE2).
#include <immintrin.h>

#include "dsp/x86/quant.h"

namespace {

// As the SSE2 form: the portable quantiser in 16-bit arithmetic modulo 2^16.
__m256i quant16(__m256i c, __m256i mf, __m256i bias) {
  const __m256i flip = _mm256_set1_epi16((int16_t)0x8000);
  const __m256i neg = _mm256_cmpgt_epi16(_mm256_set1_epi16(1), c);  // c <= 0
  const __m256i mag = _mm256_abs_epi16(c);                           // 32768 as 0x8000
  const __m256i low = _mm256_add_epi16(mag, bias);
  const __m256i carry = _mm256_cmpgt_epi16(_mm256_xor_si256(bias, flip), _mm256_xor_si256(low, flip));
  __m256i q = _mm256_add_epi16(_mm256_mulhi_epu16(low, mf), _mm256_and_si256(carry, mf));
  return _mm256_sub_epi16(_mm256_xor_si256(q, neg), neg);
}

template <int N>
int quant_avx2(int16_t *dct, const uint16_t *mf, const uint16_t *bias) {
  __m256i nz = _mm256_setzero_si256();
  for (int i = 0; i < N; i += 16) {
    const __m256i q = quant16(_mm256_loadu_si256((const __m256i *)(dct + i)),
                              _mm256_loadu_si256((const __m256i *)(mf + i)),
                              _mm256_loadu_si256((const __m256i *)(bias + i)));
    _mm256_storeu_si256((__m256i *)(dct + i), q);
    nz = _mm256_or_si256(nz, q);
  }
  return !_mm256_testz_si256(nz, nz);
}

// Eight scaled levels: the low 16 bits of level * scale shifted as the
// portable form does (left, or right with rounding), in 32-bit lanes.
__m128i scale8(const int16_t *dct, __m256i mf, int shift) {
  __m256i x = _mm256_mullo_epi32(_mm256_cvtepi16_epi32(_mm_load_si128((const __m128i *)dct)), mf);
  if (shift >= 0) {
    x = _mm256_sll_epi32(x, _mm_cvtsi32_si128(shift));
  } else {
    x = _mm256_add_epi32(x, _mm256_set1_epi32(1 << (-shift - 1)));
    x = _mm256_sra_epi32(x, _mm_cvtsi32_si128(-shift));
  }
  // Keep the low halves: sign-extend them so that the saturating pack is exact.
  x = _mm256_srai_epi32(_mm256_slli_epi32(x, 16), 16);
  const __m256i p = _mm256_packs_epi32(x, x);
  return _mm256_castsi256_si128(_mm256_permute4x64_epi64(p, 0x08));
}

template <int N, int BASE>
void dequant_avx2(int16_t *dct, const int32_t (*dequant_mf)[N], int qp) {
  const int32_t *mf = dequant_mf[qp % 6];
  const int shift = qp / 6 - BASE;
  for (int i = 0; i < N; i += 8)
    _mm_store_si128((__m128i *)(dct + i), scale8(dct + i, _mm256_loadu_si256((const __m256i *)(mf + i)), shift));
}

}  // namespace

void quant_init_avx2(quant_function_t *pf) {
  pf->quant_8x8 = quant_avx2<64>;
  pf->dequant_8x8 = dequant_avx2<64, 6>;
  pf->dequant_4x4 = dequant_avx2<16, 4>;
}
