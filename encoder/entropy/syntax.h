// The coder-neutral record of one macroblock's syntax elements (clause 7.3.5), and its filling from the macroblock cache.
#pragma once
#include <stdint.h>

#include "encoder/recon/macroblock.h"

// One macroblock's syntax elements, filled once from the macroblock context
// and read by whichever entropy coder writes the slice. Types and partitions use the
// values of encoder/recon/macroblock.h; block indices are the standard's
// luma4x4BlkIdx (8x8 blocks in raster order, 4x4 blocks in raster order
// within each). The coefficient arrays are those of the macroblock context:
// scanned, Intra 16x16 and chroma AC at [1..15].
struct mb_syntax_t {
  int type;              // not P_SKIP / B_SKIP: skips are a run of the slice writer
  int partition;         // PART_* of P_L0 and B_L0_L0 .. B_BI_BI
  int sub_partition[4];  // SUB_* per 8x8 block of P_8x8 (SUB_L0_*) and B_8x8
  int transform_8x8;     // transform_size_8x8_flag

  int intra16x16_mode;   // INTRA_16x16_* (DC variants allowed)
  int chroma_pred_mode;  // INTRA_CHROMA_* (DC variants allowed)
  // I_4x4: per 4x4 block, I_8x8: entries 0..3 per 8x8 block: the mode used
  // (DC variants allowed) and the predicted mode of clause 8.3.1.1 / 8.3.2.1.
  int8_t intra_mode[16];
  int8_t intra_pred_mode[16];

  int8_t ref[2][4];        // reference index per 8x8 block and list
  // Motion-vector difference (vector minus its prediction) of each partition
  // and sub-partition, stored at its first 4x4 block: 16x16 at 0, 16x8 at 0
  // and 8, 8x16 at 0 and 4, sub-partitions of 8x8 block i at 4i (8x8),
  // 4i and 4i + 2 (8x4), 4i and 4i + 1 (4x8), 4i .. 4i + 3 (4x4).
  int16_t mvd[2][16][2];

  int cbp_luma;    // 4 bits, one per 8x8 block; Intra 16x16: 0 or 15
  int cbp_chroma;  // 0, 1 (DC only), 2 (DC and AC); 0 in 4:4:4
  int qp;          // the macroblock's QP; see the writing call
  int last_qp;     // QP of the previous macroblock of the slice

  // MBAFF: the macroblock is field coded; it is the bottom one of its pair;
  // the top one of the pair was skipped.
  int field;
  int bottom;
  int top_skipped;

  const int16_t (*luma_dc)[16];       // [plane]
  const int16_t (*luma4x4)[16][16];   // [plane][block]
  const int16_t (*luma8x8)[4][64];    // [plane][8x8 block], with transform_8x8
  const int16_t (*chroma_dc)[8];      // [U, V], coding order
  const int16_t (*chroma_ac)[8][16];  // [U, V][block, raster order two wide]

  // Non-zero counts in the grid of encoder/recon/macroblock.h, per plane (4:2:0
  // and 4:2:2: planes 1, 2 are U and V with the chroma grid). Row 0 and
  // column 0 hold the neighbours (MB_CACHE_NNZ_NA when unavailable); the
  // writer stores the count of every block of the macroblock, 0 for the
  // blocks it does not code.
  uint8_t (*nnz)[MB_CACHE_SIZE];

  // I_PCM: the source samples of each plane, row stride `pcm_stride`
  // (16 x 16 luma; chroma 8 wide and 8 or 16 rows, 16 x 16 in 4:4:4).
  const uint8_t *pcm[3];
  int pcm_stride;

  // The macroblock context the record was filled from. CABAC selects its
  // contexts from the neighbours there and stores the vector differences
  // and DC flags its later neighbours read.
  mb_t *cache;
};

// Fills s from the decided and encoded macroblock in the cache: types, modes
// with their predictions, references, vector differences against the
// predictions of clause 8.4.1.3, coded block patterns, QPs, the coefficient
// and non-zero count arrays and the PCM samples. `bottom` and `top_skipped`
// are the MBAFF pair state.
void mb_syntax_from_cache(mb_syntax_t *s, mb_t *mb, int bottom, int top_skipped);
