// CAVLC writer: the macroblock layer of clause 7.3.5 with the residual blocks of clause 9.2, and its bit-counting mode.
#pragma once
#include <stdint.h>

#include "core/bitstream.h"
#include "dsp/quant.h"
#include "encoder/entropy/syntax.h"
#include "encoder/recon/macroblock.h"

// Builds the level and run_before tables (encoder/entropy/cavlc_tables.h). Called at
// encoder open; later calls, from any thread, do nothing.
void cavlc_init(void);

// Writer state of one slice (one per encoder thread). The settings are set
// per slice; the outputs accumulate until the caller clears them.
struct cavlc_t {
  bit_writer_t *bs;                // written to, or counted in bs->bits_encoded
  const quant_function_t *quant;   // run-level extraction of the blocks

  int slice_type;           // SLICE_TYPE_P, _B, _I
  int profile_idc;          // below 100 a level_prefix above 15 is not allowed
  int chroma_format;        // ChromaArrayType: 0 none, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int transform_8x8_mode;   // PPS transform_8x8_mode_flag
  int direct_8x8_inference; // SPS direct_8x8_inference_flag
  int mbaff;                // the slice pairs macroblocks (MBAFF)
  int ref_count[2];         // active references per list (frame references)

  // Outputs of the writing mode (the bit-counting mode leaves them alone).
  int overflow;        // a level needed a level_prefix this profile lacks
  int field_decoding;  // mb_field_decoding_flag last written or inferred
  int bits_inter;      // macroblock header and motion bits
  int bits_texture;    // residual bits: cbp, transform flag, mb_qp_delta, blocks
};

// Writes the macroblock (after the skip run) at w->bs, adds its bits to
// bits_inter and bits_texture, and sets w->overflow when a level cannot be
// coded in the profile (the stream is then unusable: the caller restores its
// back-up and codes the macroblock again at a higher QP). A macroblock that
// carries no mb_qp_delta, or must write 0 (Intra 16x16 without any
// coefficient), leaves mb->qp at mb->last_qp: the QP the decoder will use.
void cavlc_macroblock_write(cavlc_t *w, mb_syntax_t *mb);

// The bit-counting mode: the same syntax counted in w->bs->bits_encoded
// (cleared first) and returned; nothing is written and mb->qp, overflow and
// the statistics are left alone. The non-zero counts are stored as by the
// writing mode. A level the profile cannot code costs 2000 bits extra.
// I_PCM counts its samples but not the alignment bits.
int cavlc_macroblock_size(cavlc_t *w, mb_syntax_t *mb);

// mb_skip_run (clause 7.3.4): the skipped macroblocks before a coded one,
// or before the end of the slice. A run may exceed 254 macroblocks.
static inline void cavlc_write_skip_run(cavlc_t *w, int run) { bs_write_ue_big(w->bs, (uint32_t)run); }
static inline int cavlc_skip_run_size(int run) { return bs_size_ue_big((uint32_t)run); }

// nC of clause 9.2.1 from the counts of the left and top blocks
// (MB_CACHE_NNZ_NA when unavailable).
static inline int cavlc_nc(int na, int nb) {
  int avail = (na != MB_CACHE_NNZ_NA) + (nb != MB_CACHE_NNZ_NA);
  if (avail == 2) return (na + nb + 1) >> 1;
  if (avail == 1) return na != MB_CACHE_NNZ_NA ? na : nb;
  return 0;
}

// One residual block of category `cat` (DCT_*; 8x8 categories take one of
// the four interleaved 16-coefficient lists) with context nC (-1 chroma DC
// 4:2:0, -2 4:2:2). Blocks of 15 coefficients are passed from their first AC
// coefficient. Returns TotalCoeff. May set w->overflow.
int cavlc_block_residual(cavlc_t *w, int cat, int nc, const int16_t *coef);
// The same block's size in bits (with the 2000-bit penalty), written nowhere.
int cavlc_block_size(const cavlc_t *w, int cat, int nc, const int16_t *coef);
