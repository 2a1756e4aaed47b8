// Forward and inverse transforms of residual blocks: entry types, the function table and its init.
#pragma once
#include <stdint.h>

#include "dsp/pixel.h"

// Coefficient layout. Coefficients are signed 16-bit. A 4x4 block holds 16
// and an 8x8 block 64, stored column by column: entry 4*u + v (8*u + v for
// 8x8) holds horizontal frequency u and vertical frequency v. The scans of
// dsp/scan.h are stated for this layout. Whole coefficient arrays are
// 16-byte aligned, here and in dsp/scan.h and dsp/quant.h: vector forms
// rely on it.
//
// Groups of blocks. An 8x8 area as four 4x4 blocks, and a 16x16 area as four
// 8x8 blocks (each as four 4x4 or one 8x8 transform), hold their blocks in
// coding order: 8x8 blocks in raster order, 4x4 blocks in raster order inside
// their 8x8 (luma4x4BlkIdx of clause 6.4.3). An 8x16 chroma area (4:2:2)
// holds its eight 4x4 blocks in raster order, two per row.
//
// Buffers. Forward functions read the source block (row stride SRC_STRIDE)
// and the prediction (row stride REC_STRIDE) and transform the difference
// source - prediction. Inverse functions add their result into the
// reconstruction (row stride REC_STRIDE), clipping to 0..255.
//
// Chroma DC order. The DC arrays of chroma hold the coefficients in the
// order they are coded (chromaList of clause 8.5.11.1): for 4:2:0, with the
// DCs b0..b3 of the four 4x4 blocks in raster order, the sum, the left minus
// right difference, the top minus bottom difference and the diagonal; for
// 4:2:2 the 4x2 result c[row][column] of the 2x4 transform in the order
// c00, c10, c01, c20, c30, c11, c21, c31.

typedef struct dct_function_t {
  // One 4x4 block: forward core transform (clause 8.5.12 counterpart), and
  // inverse (clause 8.5.12) added into the reconstruction.
  void (*sub4x4_dct)(int16_t dct[16], const uint8_t *src, const uint8_t *pred);
  void (*add4x4_idct)(uint8_t *dst, const int16_t dct[16]);

  // An 8x8 area as four 4x4 blocks. The DC-only forward form returns the
  // 4:2:0 chroma DC coefficients (the 2x2 transform of the four block DCs);
  // the DC-only inverse reconstructs each 4x4 block from its DC alone, the
  // four scaled DCs given in raster order.
  void (*sub8x8_dct)(int16_t dct[4][16], const uint8_t *src, const uint8_t *pred);
  void (*sub8x8_dct_dc)(int16_t dct[4], const uint8_t *src, const uint8_t *pred);
  void (*add8x8_idct)(uint8_t *dst, const int16_t dct[4][16]);
  void (*add8x8_idct_dc)(uint8_t *dst, const int16_t dct[4]);

  // A 4:2:2 chroma 8x16 area, DC only: the 2x4 transform of its eight block
  // DCs.
  void (*sub8x16_dct_dc)(int16_t dct[8], const uint8_t *src, const uint8_t *pred);

  // A 16x16 area as sixteen 4x4 blocks (coding order). The DC-only inverse
  // takes the sixteen block DCs in the layout of the luma DC matrix:
  // entry 4*bx + by for the block bx columns right and by rows down.
  void (*sub16x16_dct)(int16_t dct[16][16], const uint8_t *src, const uint8_t *pred);
  void (*add16x16_idct)(uint8_t *dst, const int16_t dct[16][16]);
  void (*add16x16_idct_dc)(uint8_t *dst, const int16_t dct[16]);

  // One 8x8 transform (clause 8.5.13), and a 16x16 area as four of them.
  void (*sub8x8_dct8)(int16_t dct[64], const uint8_t *src, const uint8_t *pred);
  void (*add8x8_idct8)(uint8_t *dst, const int16_t dct[64]);
  void (*sub16x16_dct8)(int16_t dct[4][64], const uint8_t *src, const uint8_t *pred);
  void (*add16x16_idct8)(uint8_t *dst, const int16_t dct[4][64]);

  // Luma DC of Intra 16x16: the 4x4 Hadamard over the DC matrix (layout as
  // for add16x16_idct_dc). The forward form halves its outputs with
  // rounding; the inverse is the plain Hadamard of clause 8.5.10.
  void (*dct4x4dc)(int16_t d[16]);
  void (*idct4x4dc)(int16_t d[16]);

  // 4:2:2 chroma DC: moves the DCs of the eight 4x4 blocks into their 2x4
  // transform (order above) and clears them in the blocks.
  void (*dct2x4dc)(int16_t dct[8], int16_t dct4x4[8][16]);
} dct_function_t;

// Fills every entry for the capability word `cpu` (CPU_* of dsp/cpu.h):
// the portable forms first, then the forms of each level the word has.
void dct_init(uint32_t cpu, dct_function_t *pf);

// 4:2:0 chroma DC: moves the DCs of the four 4x4 blocks of an 8x8 area into
// their 2x2 transform (order above) and clears them in the blocks. Plain
// function: it is too small to profit from a vector form.
void dct2x2dc(int16_t dct[4], int16_t dct4x4[4][16]);
