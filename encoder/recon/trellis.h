// Trellis quantisation: a greedy search over roundings with CAVLC, a Viterbi search over the level contexts with CABAC; distortion + lambda * bits of the coder.
#pragma once
#include <stdint.h>

// Bits of one residual block of category `cat` (DCT_*; 15-coefficient
// categories from their first AC coefficient) in scan order, context nC `nc`.
typedef int (*trellis_bits_t)(const void *ctx, int cat, int nc, const int16_t *coef);

// One block to quantise.
typedef struct trellis_block_t {
  int size;                     // 16 or 64 coefficients
  int ac;                       // a 15-coefficient AC block: position 0 is not coded
  const uint16_t *qmul;         // the list's multipliers at the QP (coefficient layout)
  const uint16_t *qround;       // the deadzone quantiser's offsets (the floor of the search)
  const uint32_t *qmul_inverse; // 256 times the coefficient one level stands for
  const uint8_t *scan;          // scan position k -> coefficient index
  int64_t lambda2;              // trellis lambda2 (4 extra bits)
  trellis_bits_t bits;
  const void *bits_ctx;
  int nc;                       // context of the block's coefficient count
  // psy-trellis (luma): the source block's own transform and the strength
  // in 8.8 fixed point; null / 0 without.
  const int16_t *source;
  int psy;
  // CABAC: the slice coder's context states as they stand before the block
  // and the block's ctxBlockCat (DCT_*); null with CAVLC.
  const uint8_t *cabac_state;
  int cabac_cat;
  int field;  // a field macroblock's block: the field contexts of CABAC
} trellis_block_t;

// Quantises dct in place (coefficient layout) by the trellis of the block's
// coder (trellis_quant_cabac with CABAC states, else trellis_quant_cavlc)
// and returns whether any level is non-zero.
int trellis_quant(const trellis_block_t *b, int16_t *dct);

// CABAC: a Viterbi search over the eight level-context nodes of
// coeff_abs_level_minus1, each path carrying its own copy of the ten level
// contexts, with the nearest level and the one below it as the candidates
// of each coefficient and the costs of the significance, last and level
// bins taken from the coder's states. The result never costs more (by
// trellis_cost) than the nearest rounding or the deadzone quantiser.
int trellis_quant_cabac(const trellis_block_t *b, int16_t *dct);

// CAVLC: quantises dct in place (coefficient layout) and returns whether any level
// is non-zero. The result never costs more than the nearest rounding or the
// deadzone quantiser: when the greedy search ends above either, that one is
// kept.
int trellis_quant_cavlc(const trellis_block_t *b, int16_t *dct);

// The RD cost the search minimises of `levels` (coefficient layout) for the
// unquantised coefficients `coef`: weighted squared error (less, with
// psy-trellis, the energy the reconstruction keeps at the AC positions) +
// bits * lambda2 * 16.
int64_t trellis_cost(const trellis_block_t *b, const int16_t *coef, const int16_t *levels);

// Weighted squared error of `level` at coefficient position i for the
// unquantised coefficient c (with psy-trellis, less the energy kept).
int64_t trellis_distortion(const trellis_block_t *b, int i, int c, int level);

// The plain roundings (nearest and deadzone) replace `level` when one of
// them costs less than `cost` (the cost of `level`).
void trellis_floor(const trellis_block_t *b, const int16_t *coef, int16_t *level, int64_t cost);

// Position index of a scan: scan[k] for 4x4 (16) or 8x8 (64) blocks.
void trellis_scan_positions(void (*scan)(int16_t *, const int16_t *), int size, uint8_t *out);
