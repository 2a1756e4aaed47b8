// CABAC arithmetic coder (clause 9.3.4): context set-up, decision, bypass and terminating bins, flushing, and the size-estimation mode.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "encoder/entropy/cabac_tables.h"

// Builds the tables of encoder/entropy/cabac_tables.h. Called at encoder
// open; later calls, from any thread, do nothing.
void cabac_init(void);

// Coder state of one slice worker. `low` holds the bits not yet emitted:
// the standard's 10-bit codILow in bits 0..9 and queue + 8 bits above it;
// the first bit the standard's encoder would put is never emitted (its
// firstBitFlag), hence queue starts at -9. Bytes of 0xFF are held back in
// bytes_outstanding until a carry is settled, and so is the last byte before
// them (`prev`, -1 before the first): a carry changes only bytes the record
// holds, so a copy of it is a complete back-up of what was written.
struct cabac_t {
  int low;
  int range;              // 256..510 between bins
  int queue;
  int bytes_outstanding;
  int prev;
  uint8_t *start, *cur, *end;  // output: bytes are stored at cur
  int bits_encoded;       // size-estimation mode: 1/256 bit
  int bins;               // bins coded since cabac_encode_init (clause 7.4.2.10 bound)
  alignas(16) uint8_t state[CABAC_CONTEXT_COUNT];
};

// Loads the contexts of the slice (I slices use the I model whatever
// `cabac_init_idc`); `contexts` is 460, or 1024 for 4:4:4.
void cabac_context_init(cabac_t *cb, int slice_type_is_i, int qp, int cabac_init_idc, int contexts);

// Starts the coder at `start` (the byte after the aligned slice header).
void cabac_encode_init(cabac_t *cb, uint8_t *start, uint8_t *end);

// Emits the byte above the queue (queue >= 0), holding back 0xFF bytes
// until the next byte tells whether a carry runs through them.
void cabac_emit_byte(cabac_t *cb);
static inline void cabac_put_byte(cabac_t *cb) {
  if (cb->queue >= 0) cabac_emit_byte(cb);
}
static inline void cabac_renormalise(cabac_t *cb) {
  const int shift = cabac_renorm_shift[cb->range >> 3];
  cb->range <<= shift;
  cb->low <<= shift;
  cb->queue += shift;
  cabac_put_byte(cb);
}

// The bins, inline: the macroblock writers code hundreds a macroblock.
static inline void cabac_encode_decision(cabac_t *cb, int ctx, int b) {
  const int s = cb->state[ctx];
  const int r_lps = cabac_range_lps[s >> 1][(cb->range >> 6) - 4];
  cb->range -= r_lps;
  if (b != (s & 1)) {
    cb->low += cb->range;
    cb->range = r_lps;
  }
  cb->state[ctx] = cabac_transition[s][b];
  cb->bins++;
  cabac_renormalise(cb);
}
static inline void cabac_encode_bypass(cabac_t *cb, int b) {
  cb->low = 2 * cb->low + (b ? cb->range : 0);
  cb->queue += 1;
  cb->bins++;
  cabac_put_byte(cb);
}
// k-th order Exp-Golomb code word of clause 9.3.2.3 (UEGk suffix) as
// bypass bins; v < 2^16.
void cabac_encode_ue_bypass(cabac_t *cb, int k, int v);
// A terminating bin equal to 0 (end_of_slice_flag 0, mb_type not I_PCM).
void cabac_encode_terminal(cabac_t *cb);
// A terminating bin equal to 1 and the flush of clause 9.3.4.5: the last bit
// written is rbsp_stop_one_bit, the rest of its byte zero; cur is left on
// the first free byte.
void cabac_encode_flush(cabac_t *cb);

// Bits the coded bins have taken so far, including those not yet emitted.
static inline int cabac_pos(const cabac_t *cb) {
  return (int)(cb->cur - cb->start + (cb->prev >= 0) + cb->bytes_outstanding) * 8 + cb->queue + 10;
}

// cabac_zero_words (clauses 7.3.4, 9.3.4.6) to append to the slice data of
// a picture whose slices code `bins` bins in `nal_bytes` bytes of VCL NAL
// units over `mbs` macroblocks of `raw_mb_bits` bits each (2048 + 2 *
// chroma samples * 8), so that it meets the bound of clause 7.4.2.10:
// bins <= 32/3 * bytes + raw_mb_bits * mbs / 32. A word is counted as its
// two bytes; the emulation-prevention byte that follows it in the unit only
// adds margin.
int cabac_zero_words(int64_t bins, int64_t nal_bytes, int mbs, int raw_mb_bits);

// ---- Size-estimation mode: nothing is written, bits_encoded grows --------
static inline void cabac_size_decision(cabac_t *cb, int ctx, int b) {
  int s = cb->state[ctx];
  cb->state[ctx] = cabac_transition[s][b];
  cb->bits_encoded += cabac_entropy[s ^ b];
}
static inline void cabac_size_bypass(cabac_t *cb, int b) {
  (void)b;
  cb->bits_encoded += 256;
}
static inline int cabac_size_ue_bypass_bits(int k, int v) {
  unsigned x = (unsigned)v + (1u << k);
  int top = 31 - __builtin_clz(x);
  return 2 * (top - k) + k + 1;
}
static inline void cabac_size_ue_bypass(cabac_t *cb, int k, int v) { cb->bits_encoded += 256 * cabac_size_ue_bypass_bits(k, v); }
static inline void cabac_size_terminal(cabac_t *cb) { cb->bits_encoded += cabac_entropy[0]; }

// Both modes behind one name for the writers that are compiled twice.
template <bool SIZE> struct cabac_coder;
template <> struct cabac_coder<false> {
  static void decision(cabac_t *cb, int ctx, int b) { cabac_encode_decision(cb, ctx, b); }
  static void bypass(cabac_t *cb, int b) { cabac_encode_bypass(cb, b); }
  static void ue_bypass(cabac_t *cb, int k, int v) { cabac_encode_ue_bypass(cb, k, v); }
  static void terminal(cabac_t *cb) { cabac_encode_terminal(cb); }
};
template <> struct cabac_coder<true> {
  static void decision(cabac_t *cb, int ctx, int b) { cabac_size_decision(cb, ctx, b); }
  static void bypass(cabac_t *cb, int b) { cabac_size_bypass(cb, b); }
  static void ue_bypass(cabac_t *cb, int k, int v) { cabac_size_ue_bypass(cb, k, v); }
  static void terminal(cabac_t *cb) { cabac_size_terminal(cb); }
};
