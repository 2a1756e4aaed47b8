// Coefficient scans (frame zig-zag and field), the lossless difference scans and the CAVLC 8x8 interleave.
#pragma once
#include <stdint.h>

#include "dsp/pixel.h"

// Scan order of each set, as indices into the coefficient layout of
// dsp/dct.h (column by column): entry k is the layout index of the k-th
// coefficient in coding order. They are the standard's zig-zag and field
// scans of clauses 8.5.6 and 8.5.7, transposed.
extern const uint8_t scan_frame_4x4[16];
extern const uint8_t scan_field_4x4[16];
extern const uint8_t scan_frame_8x8[64];
extern const uint8_t scan_field_8x8[64];

typedef struct scan_function_t {
  // level[k] = dct[scan[k]].
  void (*scan_8x8)(int16_t level[64], const int16_t dct[64]);
  void (*scan_4x4)(int16_t level[16], const int16_t dct[16]);

  // Lossless (transform bypass) coding: the difference source - prediction
  // of the block, read in scan order as if it were the coefficients, and the
  // source copied into the reconstruction, which becomes exact. `src` has
  // row stride SRC_STRIDE and `dst` (prediction in, reconstruction out) row
  // stride REC_STRIDE. Each returns whether any scanned value is non-zero.
  int (*sub_8x8)(int16_t level[64], const uint8_t *src, uint8_t *dst);
  int (*sub_4x4)(int16_t level[16], const uint8_t *src, uint8_t *dst);
  // The same for a block of Intra 16x16: the difference at the DC position
  // goes to *dc and level[0] is 0; the result covers level[1..15] only.
  int (*sub_4x4ac)(int16_t level[16], const uint8_t *src, uint8_t *dst, int16_t *dc);

  // CAVLC writes an 8x8 block as four 4x4 lists: list i carries the scanned
  // coefficients 4*k + i (k = 0..15). nnz[i] is the number of non-zero
  // coefficients of list i. Identical in both sets.
  void (*interleave_8x8_cavlc)(int16_t dst[4][16], const int16_t src[64], uint8_t nnz[4]);
} scan_function_t;

// Fills both sets for the capability word `cpu`: `progressive` with the
// frame scans and `interlaced` with the field scans. The encoder keeps the
// interlaced set active when coding interlaced material.
void scan_init(uint32_t cpu, scan_function_t *progressive, scan_function_t *interlaced);
