// Entropy coding of a slice behind one interface: begin a slice, a skipped or coded macroblock, the end; bits for RD.
#pragma once
#include <stdint.h>

#include "core/bitstream.h"
#include "dsp/quant.h"
#include "encoder/entropy/cabac_mb.h"
#include "encoder/entropy/cavlc.h"
#include "encoder/entropy/syntax.h"

// What a coded macroblock may ask of the slice writer.
enum {
  ENTROPY_OK = 0,
  // A level the profile cannot code (CAVLC below High): the stream is
  // unusable from this macroblock on; the writer restores its back-up of
  // the bit writer and the entropy state and codes it again more coarsely.
  ENTROPY_LEVEL_OVERFLOW = 1,
};

// The slice settings a coder needs besides the sequence's.
struct entropy_slice_t {
  bit_writer_t *bs;  // the slice data is written here, after the header
  int slice_type;    // SLICE_TYPE_*
  int mbaff;
  int ref_count[2];  // active references per list
  int qp;            // slice QP (CABAC context initialisation)
  int cabac_init_idc;
};

struct entropy_coder_t;

// The entropy state of one slice worker: a plain record, so that a copy is
// a back-up (the slice writer restores one to code a macroblock again).
struct entropy_t {
  const entropy_coder_t *coder;
  cavlc_t cavlc;  // the CAVLC writer's settings and slice state
  cabac_writer_t cabac;  // the CABAC writer's settings, coder and contexts
  int slice_type;
  int skip_run;  // skipped macroblocks not yet written (CAVLC's mb_skip_run)
  // Statistics of every slice since the caller cleared them: macroblock
  // header and motion bits, residual bits.
  int bits_inter, bits_texture;
};

struct entropy_coder_t {
  // After the slice header: CABAC aligns the writer and starts its coder.
  void (*slice_begin)(entropy_t *e, const entropy_slice_t *s);
  // A skipped macroblock (P_SKIP, B_SKIP) of the macroblock context.
  void (*skip)(entropy_t *e, mb_t *mb);
  // A coded macroblock: ENTROPY_OK or ENTROPY_LEVEL_OVERFLOW. m->qp becomes
  // the QP a decoder gives the macroblock (see cavlc_macroblock_write).
  int (*macroblock)(entropy_t *e, mb_syntax_t *m);
  // Bits the slice data holds beyond the bit writer's position: the pending
  // skip run of CAVLC, everything CABAC coded (it writes past the bit
  // writer), for the slice-size limit.
  int (*pending_bits)(const entropy_t *e);
  // The end of the bytes the slice data has stored so far (for the
  // emulation-prevention estimate).
  const uint8_t *(*data_end)(const entropy_t *e);
  // The raw buffer moved by `shift` bytes and ends at `end`.
  void (*buffer_moved)(entropy_t *e, ptrdiff_t shift, uint8_t *end);
  // The rest of the slice data through rbsp_slice_trailing_bits; the bit
  // writer is left flushed at the end of the slice.
  void (*slice_end)(entropy_t *e);
  // Size of the macroblock, written nowhere (rate-distortion), in 1/256
  // bit: whole bits for CAVLC, the fractional estimate of the contexts'
  // current states for CABAC. Non-zero counts in the cache are updated as
  // by the writing call; nothing else changes.
  int (*macroblock_bits)(entropy_t *e, mb_syntax_t *m);
  // Size of the skip of the macroblock in the cache, 1/256 bit (CAVLC: 0, its
  // skip run is paid by the next coded macroblock).
  int (*skip_bits)(entropy_t *e, const mb_t *mb);
  // Size of one residual block of category `cat` (DCT_*; 15-coefficient
  // categories from their first AC coefficient) in scan order with context
  // nC `nc`, in 1/256 bit, written nowhere (trellis quantisation, intra RD).
  int (*block_bits)(const entropy_t *e, int cat, int nc, const int16_t *coef);
};

// The block count of the coder of `ctx` (an entropy_t), in the form
// mb_t::trellis_bits takes.
int entropy_trellis_bits(const void *ctx, int cat, int nc, const int16_t *coef);

// The coders of CAVLC and CABAC streams.
extern const entropy_coder_t entropy_cavlc;
extern const entropy_coder_t entropy_cabac;

// Sets e up for `coder` with the sequence settings; statistics cleared.
void entropy_init(entropy_t *e, const entropy_coder_t *coder, const quant_function_t *quant, int profile_idc,
                  int chroma_format, int transform_8x8_mode, int direct_8x8_inference);
