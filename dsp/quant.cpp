// Portable forms of quantisation, scaling, chroma DC reconstruction, noise reduction, decimation and coefficient helpers.
#include "dsp/quant.h"

#include <assert.h>
#include <stdlib.h>

#include "base/intops.h"
#include "dsp/cpu.h"
#if defined(__x86_64__) || defined(__i386__)
#include "dsp/x86/quant.h"
#endif

const uint8_t dct_category_size[DCT_CATEGORY_COUNT] = {16, 15, 16, 4, 15, 64, 16, 15, 16, 64, 16, 15, 16, 64};

namespace {

// Products of a level and a scale wrap modulo 2^32 instead of overflowing:
// only their low bits are kept in the 16-bit result, and those are the same
// either way. Conforming levels never come near the wrap.
inline int32_t mul32(int a, int b) { return (int32_t)((uint32_t)a * (uint32_t)b); }
inline int32_t add32(int32_t a, int b) { return (int32_t)((uint32_t)a + (uint32_t)b); }

inline int16_t quant_one(int c, uint32_t mf, uint32_t bias) {
  if (c > 0) return (int16_t)(((uint32_t)c + bias) * mf >> 16);
  return (int16_t)(-(int32_t)((bias + (uint32_t)-c) * mf >> 16));
}

template <int n>
int quant_block(int16_t *dct, const uint16_t *mf, const uint16_t *bias) {
  assert(aligned16(dct));
  int nz = 0;
  for (int i = 0; i < n; i++) {
    dct[i] = quant_one(dct[i], mf[i], bias[i]);
    nz |= dct[i];
  }
  return nz != 0;
}

template <int n>
int quant_dc(int16_t *dct, int mf, int bias) {
  assert(mf >= 0 && mf < 32768 && bias >= 0 && bias <= 65536);
  int nz = 0;
  for (int i = 0; i < n; i++) {
    dct[i] = quant_one(dct[i], (uint32_t)mf, (uint32_t)bias);
    nz |= dct[i];
  }
  return nz != 0;
}

// Clause 8.5.12.1 for 4x4 (base shift 4) and 8.5.13.1 for 8x8 (base 6): at
// qp / 6 >= base the product is scaled up, below it rounded down.
template <int n, int base>
void dequant_block(int16_t *dct, const int32_t (*dequant_mf)[n], int qp) {
  assert(aligned16(dct) && qp >= 0 && qp <= QUANT_QP_MAX);
  const int32_t *mf = dequant_mf[qp % 6];
  int shift = qp / 6 - base;
  if (shift >= 0) {
    for (int i = 0; i < n; i++) dct[i] = (int16_t)(mul32(dct[i], mf[i]) * (1u << shift));
  } else {
    int round = 1 << (-shift - 1);
    for (int i = 0; i < n; i++) dct[i] = (int16_t)(add32(mul32(dct[i], mf[i]), round) >> -shift);
  }
}

// Luma DC of Intra 16x16 (clause 8.5.10): one scale, base shift 6.
void dequant_4x4_dc(int16_t dct[16], const int32_t dequant_mf[6][16], int qp) {
  assert(aligned16(dct) && qp >= 0 && qp <= QUANT_QP_MAX);
  int mf = dequant_mf[qp % 6][0];
  int shift = qp / 6 - 6;
  if (shift >= 0) {
    for (int i = 0; i < 16; i++) dct[i] = (int16_t)(mul32(dct[i], mf) * (1u << shift));
  } else {
    int round = 1 << (-shift - 1);
    for (int i = 0; i < 16; i++) dct[i] = (int16_t)(add32(mul32(dct[i], mf), round) >> -shift);
  }
}

inline int chroma_dq0(const int32_t dequant_mf[6][16], int qp) {
  assert(qp >= 0 && qp <= QUANT_QP_MAX);
  return dequant_mf[qp % 6][0] * (1 << (qp / 6));
}

// Inverse 2x2 transform of clause 8.5.11.1: levels in coding order, results
// for the four blocks in raster order.
inline void idct2x2(int f[4], const int16_t c[4]) {
  f[0] = c[0] + c[1] + c[2] + c[3];
  f[1] = c[0] - c[1] + c[2] - c[3];
  f[2] = c[0] + c[1] - c[2] - c[3];
  f[3] = c[0] - c[1] - c[2] + c[3];
}

// Inverse 2x4 transform of clause 8.5.11.1: f = A c B over the 4x2 matrix c
// filled from the levels in coding order (c00, c10, c01, c20, c30, c11,
// c21, c31); results for the eight blocks in raster order, two per row.
inline void idct2x4(int f[8], const int16_t dct[8]) {
  int c0[4] = {dct[0], dct[1], dct[3], dct[4]};  // column 0, rows 0..3
  int c1[4] = {dct[2], dct[5], dct[6], dct[7]};  // column 1
  int g0[4], g1[4];
  const int *cols[2] = {c0, c1};
  int *outs[2] = {g0, g1};
  for (int j = 0; j < 2; j++) {
    const int *c = cols[j];
    int *g = outs[j];
    g[0] = c[0] + c[1] + c[2] + c[3];
    g[1] = c[0] + c[1] - c[2] - c[3];
    g[2] = c[0] - c[1] - c[2] + c[3];
    g[3] = c[0] - c[1] + c[2] - c[3];
  }
  for (int i = 0; i < 4; i++) {
    f[2 * i + 0] = g0[i] + g1[i];
    f[2 * i + 1] = g0[i] - g1[i];
  }
}

inline int dequant_2x2_value(int f, int dq0) { return mul32(f, dq0) >> 5; }
inline int dequant_2x4_value(int f, int dq0) { return add32(mul32(f, dq0), 32) >> 6; }

void idct_dequant_2x4_dc(int16_t dct[8], int16_t dct4x4[8][16], const int32_t dequant_mf[6][16], int qp) {
  int dq0 = chroma_dq0(dequant_mf, qp);
  int f[8];
  idct2x4(f, dct);
  for (int k = 0; k < 8; k++) dct4x4[k][0] = (int16_t)dequant_2x4_value(f[k], dq0);
}

void idct_dequant_2x4_dconly(int16_t dct[8], const int32_t dequant_mf[6][16], int qp) {
  int dq0 = chroma_dq0(dequant_mf, qp);
  int f[8];
  idct2x4(f, dct);
  for (int k = 0; k < 8; k++) dct[k] = (int16_t)dequant_2x4_value(f[k], dq0);
}

// The DC each 4x4 block of the reconstruction receives from the levels,
// (value + 32) >> 6 as the DC-only inverse adds it.
template <int n>
void chroma_dc_changes(int out[n], const int16_t dct[n], int dq0) {
  int f[n];
  if (n == 4) {
    idct2x2(f, dct);
    for (int k = 0; k < n; k++) out[k] = (dequant_2x2_value(f[k], dq0) + 32) >> 6;
  } else {
    idct2x4(f, dct);
    for (int k = 0; k < n; k++) out[k] = (dequant_2x4_value(f[k], dq0) + 32) >> 6;
  }
}

template <int n>
int optimize_chroma_dc(int16_t dct[n], int dq0) {
  int target[n];
  chroma_dc_changes<n>(target, dct, dq0);
  int any = 0;
  for (int k = 0; k < n; k++) any |= target[k];
  if (!any) {
    for (int k = 0; k < n; k++) dct[k] = 0;
    return 0;
  }
  int nz = 0;
  for (int i = n - 1; i >= 0; i--) {
    int level = dct[i];
    if (!level) continue;
    int sign = level < 0 ? -1 : 1;
    // Step towards zero while every block keeps its change.
    while (level != 0) {
      dct[i] = (int16_t)(level - sign);
      int now[n];
      chroma_dc_changes<n>(now, dct, dq0);
      bool same = true;
      for (int k = 0; k < n; k++) same &= now[k] == target[k];
      if (!same) break;
      level -= sign;
    }
    dct[i] = (int16_t)level;
    nz |= level;
  }
  return nz != 0;
}

void denoise_dct(int16_t *dct, uint32_t *sum, const uint16_t *offset, int size) {
  assert(size == 16 || size == 64);
  for (int i = 0; i < size; i++) {
    int level = dct[i];
    int mag = abs(level);
    sum[i] += (uint32_t)mag;
    mag -= offset[i];
    if (mag < 0) mag = 0;
    dct[i] = (int16_t)(level < 0 ? -mag : mag);
  }
}

// Weight of a +-1 level by the run of zeros before it.
const uint8_t decimate_table4[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const uint8_t decimate_table8[64] = {3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                     1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

template <int n>
int decimate_score(const int16_t *dct) {
  const uint8_t *table = n == 64 ? decimate_table8 : decimate_table4;
  int i = n - 1;
  while (i >= 0 && dct[i] == 0) i--;
  int score = 0;
  while (i >= 0) {
    if (abs(dct[i]) > 1) return 9;
    int run = 0;
    i--;
    while (i >= 0 && dct[i] == 0) {
      i--;
      run++;
    }
    score += table[run];
  }
  return score;
}

template <int n>
int coeff_last(const int16_t *dct) {
  int i = n - 1;
  while (i >= 0 && dct[i] == 0) i--;
  return i;
}

template <int n>
int coeff_level_run(const int16_t *dct, run_level_t *runlevel) {
  int last = coeff_last<n>(dct);
  runlevel->last = last;
  runlevel->mask = 0;
  int total = 0;
  for (int i = last; i >= 0; i--) {
    if (dct[i]) {
      runlevel->level[total++] = dct[i];
      runlevel->mask |= 1u << i;
    }
  }
  return total;
}

}  // namespace

void idct_dequant_2x2_dc(int16_t dct[4], int16_t dct4x4[4][16], const int32_t dequant_mf[6][16], int qp) {
  int dq0 = chroma_dq0(dequant_mf, qp);
  int f[4];
  idct2x2(f, dct);
  for (int k = 0; k < 4; k++) dct4x4[k][0] = (int16_t)dequant_2x2_value(f[k], dq0);
}

void idct_dequant_2x2_dconly(int16_t dct[4], const int32_t dequant_mf[6][16], int qp) {
  int dq0 = chroma_dq0(dequant_mf, qp);
  int f[4];
  idct2x2(f, dct);
  for (int k = 0; k < 4; k++) dct[k] = (int16_t)dequant_2x2_value(f[k], dq0);
}

void quant_init(uint32_t cpu, quant_function_t *pf) {
  pf->quant_8x8 = quant_block<64>;
  pf->quant_4x4 = quant_block<16>;
  pf->quant_4x4_dc = quant_dc<16>;
  pf->quant_2x2_dc = quant_dc<4>;
  pf->dequant_8x8 = dequant_block<64, 6>;
  pf->dequant_4x4 = dequant_block<16, 4>;
  pf->dequant_4x4_dc = dequant_4x4_dc;
  pf->idct_dequant_2x4_dc = idct_dequant_2x4_dc;
  pf->idct_dequant_2x4_dconly = idct_dequant_2x4_dconly;
  pf->optimize_chroma_2x2_dc = optimize_chroma_dc<4>;
  pf->optimize_chroma_2x4_dc = optimize_chroma_dc<8>;
  pf->denoise_dct = denoise_dct;
  pf->decimate_score15 = decimate_score<15>;
  pf->decimate_score16 = decimate_score<16>;
  pf->decimate_score64 = decimate_score<64>;
  pf->coeff_last4 = coeff_last<4>;
  pf->coeff_last8 = coeff_last<8>;
  pf->coeff_level_run4 = coeff_level_run<4>;
  pf->coeff_level_run8 = coeff_level_run<8>;
  for (int cat = 0; cat < DCT_CATEGORY_COUNT; cat++) {
    switch (dct_category_size[cat]) {
      case 4:
        pf->coeff_last[cat] = coeff_last<4>;
        pf->coeff_level_run[cat] = coeff_level_run<4>;
        break;
      case 15:
        pf->coeff_last[cat] = coeff_last<15>;
        pf->coeff_level_run[cat] = coeff_level_run<15>;
        break;
      case 16:
        pf->coeff_last[cat] = coeff_last<16>;
        pf->coeff_level_run[cat] = coeff_level_run<16>;
        break;
      default:
        pf->coeff_last[cat] = coeff_last<64>;
        pf->coeff_level_run[cat] = coeff_level_run<16>;
        break;
    }
  }

  // Vector forms replace entries, capability level by level upwards.
#if defined(__x86_64__) || defined(__i386__)
  if (cpu & CPU_SSE2) quant_init_sse2(pf);
  if (cpu & CPU_AVX2) quant_init_avx2(pf);
#else
  (void)cpu;
#endif
}
