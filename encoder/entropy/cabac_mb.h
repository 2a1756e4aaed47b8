// CABAC macroblock writer: the macroblock layer of clause 7.3.5 with the binarisations of 9.3.2 and the context selection of 9.3.3.1.1, writing or counting.
#pragma once
#include <stdint.h>

#include "encoder/entropy/cabac.h"
#include "encoder/entropy/syntax.h"

// Slice state of the writer besides the coder's: settings and the
// mb_qp_delta context.
struct cabac_writer_t {
  cabac_t cb;
  int slice_type;          // SLICE_TYPE_*
  int chroma_format;       // ChromaArrayType
  int transform_8x8_mode;  // PPS transform_8x8_mode_flag
  int direct_8x8_inference;
  int mbaff;
  int ref_count[2];
  int first_in_slice;  // no end_of_slice_flag before the macroblock
  int last_dqp;        // mb_qp_delta of the previous macroblock (0 when it had none)
  int bits_inter, bits_texture;  // statistics, in bits, of the writing mode
};

// mb_skip_flag 1 for a skipped macroblock (after end_of_slice_flag 0 when
// it is not the slice's first). Clears the macroblock's vector differences
// in the cache (its neighbours read them).
void cabac_mb_skip(cabac_writer_t *w, mb_t *mb);

// A coded macroblock: end_of_slice_flag 0 unless first, mb_skip_flag 0 in
// P and B slices, then macroblock_layer(). Stores what later neighbours'
// contexts read: vector differences and non-zero counts in the cache. The
// QP rule is that of cavlc_macroblock_write (mb->qp becomes the decoder's).
void cabac_mb_write(cabac_writer_t *w, mb_syntax_t *mb);

// The size-estimation mode: the same macroblock (without end_of_slice_flag
// and mb_skip_flag) counted in 1/256 bit from a copy of the contexts; the
// writer's state and the record's QP are left alone; the non-zero counts
// are stored as by the writing mode.
int cabac_mb_size(const cabac_writer_t *w, mb_syntax_t *mb);

// The cost in 1/256 bit of mb_skip_flag b for the macroblock in the cache.
int cabac_mb_skip_size(const cabac_writer_t *w, const mb_t *mb, int b);

// One residual block in the size-estimation mode, from the contexts in cb
// (which are updated): `cat` is the ctxBlockCat of Table 9-42 (0..13),
// `coef` its coefficients in scan order (15-coefficient blocks from their
// first AC coefficient), `cbf_ctx` the coded_block_flag ctxIdxInc (-1 when
// the block has none: 8x8 blocks outside 4:4:4).
int cabac_block_size(cabac_t *cb, int cat, int cbf_ctx, const int16_t *coef, int count, int field, int chroma422);
// The same from the contexts in cb, which stay as they are (a scratch copy of
// the block's own contexts is counted).
int cabac_block_size_of(const cabac_t *cb, int cat, int cbf_ctx, const int16_t *coef, int count, int field,
                        int chroma422);
