// Quantisation, SSE2 forms: the deadzone quantisers, the last-non-zero finders, the decimation scores and the run-level extraction.
#include <emmintrin.h>

#include "dsp/x86/quant.h"

namespace {

// Eight levels of the portable quantiser in 16-bit arithmetic. The portable
// form computes ((|c| + bias) * mf mod 2^32) >> 16 and keeps 16 bits; with
// s = |c| + bias = carry * 2^16 + low that is (mulhi(low, mf) + carry * mf)
// mod 2^16, negated for c <= 0. `bias_hi` is 1 for the DC forms' offset of
// 65536, which has no 16-bit low part.
__m128i quant8(__m128i c, __m128i mf, __m128i bias, __m128i bias_hi) {
  const __m128i zero = _mm_setzero_si128(), flip = _mm_set1_epi16((int16_t)0x8000);
  const __m128i neg = _mm_cmpgt_epi16(_mm_set1_epi16(1), c);  // c <= 0
  const __m128i mag = _mm_max_epi16(c, _mm_sub_epi16(zero, c));  // |c|, 32768 as 0x8000
  const __m128i low = _mm_add_epi16(mag, bias);
  // Unsigned low < bias means the addition carried.
  const __m128i carry = _mm_cmplt_epi16(_mm_xor_si128(low, flip), _mm_xor_si128(bias, flip));
  __m128i q = _mm_mulhi_epu16(low, mf);
  q = _mm_add_epi16(q, _mm_and_si128(_mm_or_si128(carry, bias_hi), mf));
  return _mm_sub_epi16(_mm_xor_si128(q, neg), neg);
}

template <int N>
int quant_sse2(int16_t *dct, const uint16_t *mf, const uint16_t *bias) {
  const __m128i zero = _mm_setzero_si128();
  __m128i nz = zero;
  for (int i = 0; i < N; i += 8) {
    const __m128i q = quant8(_mm_load_si128((const __m128i *)(dct + i)), _mm_loadu_si128((const __m128i *)(mf + i)),
                             _mm_loadu_si128((const __m128i *)(bias + i)), zero);
    _mm_store_si128((__m128i *)(dct + i), q);
    nz = _mm_or_si128(nz, q);
  }
  return _mm_movemask_epi8(_mm_cmpeq_epi16(nz, zero)) != 0xffff;
}

int quant_4x4_dc_sse2(int16_t dct[16], int mf, int bias) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i m = _mm_set1_epi16((int16_t)mf), b = _mm_set1_epi16((int16_t)(bias & 0xffff));
  const __m128i b_hi = bias >> 16 ? _mm_set1_epi16(-1) : zero;
  const __m128i q0 = quant8(_mm_load_si128((const __m128i *)dct), m, b, b_hi);
  const __m128i q1 = quant8(_mm_load_si128((const __m128i *)(dct + 8)), m, b, b_hi);
  _mm_store_si128((__m128i *)dct, q0);
  _mm_store_si128((__m128i *)(dct + 8), q1);
  return _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_or_si128(q0, q1), zero)) != 0xffff;
}

// --- last non-zero ---------------------------------------------------------------

// Bit i set when coefficient i of the 16 at p is non-zero.
unsigned nonzero16(const int16_t *p) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128((const __m128i *)p), zero);
  const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128((const __m128i *)(p + 8)), zero);
  return ~(unsigned)_mm_movemask_epi8(_mm_packs_epi16(a, b)) & 0xffff;
}

int last_of(unsigned mask) { return mask ? 31 - __builtin_clz(mask) : -1; }

int coeff_last16_sse2(const int16_t *dct) { return last_of(nonzero16(dct)); }

// The 15 AC coefficients follow the DC of their 16-coefficient block, which
// is read and left out so that nothing past the block is touched.
int coeff_last15_sse2(const int16_t *dct) {
  const unsigned m = nonzero16(dct - 1) & ~1u;
  return m ? last_of(m) - 1 : -1;
}

int coeff_last64_sse2(const int16_t *dct) {
  for (int i = 48; i >= 0; i -= 16) {
    const unsigned m = nonzero16(dct + i);
    if (m) return i + last_of(m);
  }
  return -1;
}

// --- decimation scores ---------------------------------------------------------------

// Bit i set when coefficient i of the 16 at p is not -1, 0 or 1: c + 1 as
// an unsigned 16-bit value above 2 (-32768 and 32767 included).
unsigned large16(const int16_t *p) {
  const __m128i one = _mm_set1_epi16(1), two = _mm_set1_epi16(2), zero = _mm_setzero_si128();
  auto small = [&](const int16_t *q) {
    return _mm_cmpeq_epi16(_mm_subs_epu16(_mm_add_epi16(_mm_loadu_si128((const __m128i *)q), one), two), zero);
  };
  return ~(unsigned)_mm_movemask_epi8(_mm_packs_epi16(small(p), small(p + 8))) & 0xffff;
}

// The score of +-1 levels from their non-zero mask: each adds the table
// entry of the run of zeros below it.
template <typename M>
int score_of(M mask, const uint8_t *table) {
  const int top = (int)sizeof(M) * 8 - 1;
  int score = 0;
  while (mask) {
    const int i = top - (sizeof(M) == 8 ? __builtin_clzll((unsigned long long)mask) : __builtin_clz((unsigned)mask));
    mask &= ~((M)1 << i);
    const int next = mask ? top - (sizeof(M) == 8 ? __builtin_clzll((unsigned long long)mask)
                                                  : __builtin_clz((unsigned)mask))
                          : -1;
    score += table[i - next - 1];
  }
  return score;
}

const uint8_t decimate_runs4[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const uint8_t decimate_runs8[64] = {3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                    1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

int decimate_score16_sse2(const int16_t *dct) {
  if (large16(dct)) return 9;
  return score_of<uint32_t>(nonzero16(dct), decimate_runs4);
}
// As coeff_last15: the DC before the block is read and left out.
int decimate_score15_sse2(const int16_t *dct) {
  if (large16(dct - 1) & ~1u) return 9;
  return score_of<uint32_t>((nonzero16(dct - 1) & ~1u) >> 1, decimate_runs4);
}
int decimate_score64_sse2(const int16_t *dct) {
  uint64_t mask = 0;
  for (int i = 0; i < 64; i += 16) {
    if (large16(dct + i)) return 9;
    mask |= (uint64_t)nonzero16(dct + i) << i;
  }
  return score_of<uint64_t>(mask, decimate_runs8);
}

// --- run-level ----------------------------------------------------------------------

// From the non-zero mask: the levels from the last one down.
int level_run(const int16_t *dct, unsigned mask, run_level_t *runlevel) {
  runlevel->last = last_of(mask);
  runlevel->mask = mask;
  int total = 0;
  while (mask) {
    const int i = 31 - __builtin_clz(mask);
    runlevel->level[total++] = dct[i];
    mask &= ~(1u << i);
  }
  return total;
}

int coeff_level_run16_sse2(const int16_t *dct, run_level_t *runlevel) {
  return level_run(dct, nonzero16(dct), runlevel);
}
int coeff_level_run15_sse2(const int16_t *dct, run_level_t *runlevel) {
  return level_run(dct, (nonzero16(dct - 1) & ~1u) >> 1, runlevel);
}
int coeff_level_run8_sse2(const int16_t *dct, run_level_t *runlevel) {
  const __m128i z = _mm_cmpeq_epi16(_mm_loadu_si128((const __m128i *)dct), _mm_setzero_si128());
  return level_run(dct, ~(unsigned)_mm_movemask_epi8(_mm_packs_epi16(z, z)) & 0xff, runlevel);
}
int coeff_level_run4_sse2(const int16_t *dct, run_level_t *runlevel) {
  const __m128i z = _mm_cmpeq_epi16(_mm_loadl_epi64((const __m128i *)dct), _mm_setzero_si128());
  return level_run(dct, ~(unsigned)_mm_movemask_epi8(_mm_packs_epi16(z, z)) & 0xf, runlevel);
}

}  // namespace

void quant_init_sse2(quant_function_t *pf) {
  pf->quant_8x8 = quant_sse2<64>;
  pf->quant_4x4 = quant_sse2<16>;
  pf->quant_4x4_dc = quant_4x4_dc_sse2;
  for (int cat = 0; cat < DCT_CATEGORY_COUNT; cat++) {
    switch (dct_category_size[cat]) {
      case 4:
        pf->coeff_level_run[cat] = coeff_level_run4_sse2;
        break;
      case 15:
        pf->coeff_last[cat] = coeff_last15_sse2;
        pf->coeff_level_run[cat] = coeff_level_run15_sse2;
        break;
      case 16:
        pf->coeff_last[cat] = coeff_last16_sse2;
        pf->coeff_level_run[cat] = coeff_level_run16_sse2;
        break;
      case 64:  // run-level coded as interleaved 4x4 parts
        pf->coeff_last[cat] = coeff_last64_sse2;
        pf->coeff_level_run[cat] = coeff_level_run16_sse2;
        break;
    }
  }
  pf->coeff_level_run4 = coeff_level_run4_sse2;
  pf->coeff_level_run8 = coeff_level_run8_sse2;
  pf->decimate_score15 = decimate_score15_sse2;
  pf->decimate_score16 = decimate_score16_sse2;
  pf->decimate_score64 = decimate_score64_sse2;
}
