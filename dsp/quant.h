// Quantisation, dequantisation, decimation scores and coefficient helpers: entry types, the function table and its init.
#pragma once
#include <stdint.h>

// Highest QP the dequantisers take (the encoder's LORV_QP_MAX: QP plus the
// offsets of higher bit depths).
#define QUANT_QP_MAX 69


// Residual block categories, numbered as the standard's ctxBlockCat
// (clause 9.3.3.1.1.9). In 4:4:4 the chroma planes have luma-style blocks of
// their own categories.
enum {
  DCT_LUMA_DC = 0,  // Intra 16x16 DC, 16 coefficients
  DCT_LUMA_AC,      // Intra 16x16 AC, 15
  DCT_LUMA_4x4,     // 16
  DCT_CHROMA_DC,    // 4 (4:2:0) or 8 (4:2:2)
  DCT_CHROMA_AC,    // 15
  DCT_LUMA_8x8,     // 64
  DCT_CHROMAU_DC,
  DCT_CHROMAU_AC,
  DCT_CHROMAU_4x4,
  DCT_CHROMAU_8x8,
  DCT_CHROMAV_DC,
  DCT_CHROMAV_AC,
  DCT_CHROMAV_4x4,
  DCT_CHROMAV_8x8,
  DCT_CATEGORY_COUNT
};

// Coefficients of a block of each category (chroma DC: the 4:2:0 count).
extern const uint8_t dct_category_size[DCT_CATEGORY_COUNT];

// Blocks of 15 coefficients (the AC categories) are passed as a pointer to
// their first AC coefficient, scan position 1 of the 16-coefficient block;
// indices and masks below then count from that coefficient.

// Result of a run-level extraction, as CAVLC needs it.
typedef struct run_level_t {
  int last;          // index of the last non-zero coefficient, -1 if none
  uint32_t mask;     // bit k set when coefficient k is non-zero
  int16_t level[16]; // the non-zero levels, from the last one down
} run_level_t;

typedef struct quant_function_t {
  // Deadzone quantisers: for each coefficient c with multiplier mf and
  // rounding offset bias, c > 0 gives ((c + bias) * mf) >> 16 and c <= 0
  // gives -(((bias - c) * mf) >> 16). Each returns whether any level is
  // non-zero. The DC forms take one multiplier (below 32768) and one offset
  // (at most 65536) for every value.
  int (*quant_8x8)(int16_t dct[64], const uint16_t mf[64], const uint16_t bias[64]);
  int (*quant_4x4)(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16]);
  int (*quant_4x4_dc)(int16_t dct[16], int mf, int bias);
  int (*quant_2x2_dc)(int16_t dct[4], int mf, int bias);

  // Scaling of clause 8.5.12.1 (4x4), 8.5.13.1 (8x8) and 8.5.10 (luma DC,
  // position 0 of the table for every value). `dequant_mf` is a list's
  // table of LevelScale values per qp % 6, in the coefficient layout.
  void (*dequant_8x8)(int16_t dct[64], const int32_t dequant_mf[6][64], int qp);
  void (*dequant_4x4)(int16_t dct[16], const int32_t dequant_mf[6][16], int qp);
  void (*dequant_4x4_dc)(int16_t dct[16], const int32_t dequant_mf[6][16], int qp);

  // 4:2:2 chroma DC (clauses 8.5.11.1, 8.5.11.2): inverse 2x4 transform of
  // the levels (in coding order) and scaling at `qp`, which is the chroma QP
  // + 3. The full form stores the results as the DCs of the eight 4x4
  // blocks; the DC-only form leaves them in dct[], blocks in raster order.
  void (*idct_dequant_2x4_dc)(int16_t dct[8], int16_t dct4x4[8][16], const int32_t dequant_mf[6][16],
                              int qp);
  void (*idct_dequant_2x4_dconly)(int16_t dct[8], const int32_t dequant_mf[6][16], int qp);

  // Chroma DC rounding: with dq0 = LevelScale(qp % 6, 0, 0) << (qp / 6),
  // lowers level magnitudes (last coefficient first) as far as the DC
  // change of every reconstructed 4x4 block stays the same, and clears all
  // levels when every block's change is zero. Returns whether any level
  // remains. Meant for dq0 <= 2048 (the caller's choice).
  int (*optimize_chroma_2x2_dc)(int16_t dct[4], int dq0);
  int (*optimize_chroma_2x4_dc)(int16_t dct[8], int dq0);

  // Noise reduction of one block of `size` (16 or 64) coefficients: adds
  // each |c| to sum[i], then shrinks |c| by offset[i] down to 0 at most,
  // keeping the sign.
  void (*denoise_dct)(int16_t *dct, uint32_t *sum, const uint16_t *offset, int size);

  // Decimation scores of a scanned block (15 AC, 16 or 64 coefficients):
  // 9 as soon as a level has magnitude above 1, else the sum over the +-1
  // levels of a weight that falls with the run of zeros before each.
  int (*decimate_score15)(const int16_t *dct);
  int (*decimate_score16)(const int16_t *dct);
  int (*decimate_score64)(const int16_t *dct);

  // Index of the last non-zero coefficient of a scanned block, -1 if none:
  // per category, and for the 4 and 8 coefficients of chroma DC.
  int (*coeff_last[DCT_CATEGORY_COUNT])(const int16_t *dct);
  int (*coeff_last4)(const int16_t *dct);
  int (*coeff_last8)(const int16_t *dct);

  // Run-level extraction of a scanned block; returns the number of non-zero
  // coefficients. Blocks of 8x8 categories are run-level coded as their
  // four interleaved 4x4 parts (dsp/scan.h), so their entries hold the
  // 16-coefficient form.
  int (*coeff_level_run[DCT_CATEGORY_COUNT])(const int16_t *dct, run_level_t *runlevel);
  int (*coeff_level_run4)(const int16_t *dct, run_level_t *runlevel);
  int (*coeff_level_run8)(const int16_t *dct, run_level_t *runlevel);
} quant_function_t;

// Fills every entry for the capability word `cpu`. The chroma DC entries
// are those of 4:2:0; the encoder points them at the 4 or 8 coefficient
// forms for its chroma format.
void quant_init(uint32_t cpu, quant_function_t *pf);

// 4:2:0 chroma DC, the counterparts of the 2x4 entries above (plain
// functions: four values do not profit from vector forms). Scaling is
// (f * dq0) >> 5 with dq0 = dequant_mf[qp % 6][0] << (qp / 6).
void idct_dequant_2x2_dc(int16_t dct[4], int16_t dct4x4[4][16], const int32_t dequant_mf[6][16], int qp);
void idct_dequant_2x2_dconly(int16_t dct[4], const int32_t dequant_mf[6][16], int qp);
