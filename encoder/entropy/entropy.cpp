// The entropy interface and its two forms: CAVLC (skip runs, the CAVLC writer) and CABAC (the arithmetic coder started after the aligned header), with statistics.
#include "encoder/entropy/entropy.h"

#include <string.h>

namespace {

// Sets only what changes per slice. The quantiser functions, profile, chroma format and transform
// settings stay as entropy_init left them, and the totals in e->bits_inter and e->bits_texture run
// on across slices.
void cavlc_slice_begin(entropy_t *e, const entropy_slice_t *s) {
  cavlc_t *w = &e->cavlc;
  w->bs = s->bs;
  w->slice_type = s->slice_type;
  w->mbaff = s->mbaff;
  w->ref_count[0] = s->ref_count[0];
  w->ref_count[1] = s->ref_count[1];
  w->overflow = 0;
  e->slice_type = s->slice_type;
  e->skip_run = 0;
}

// Writes nothing yet: the run goes out before the next coded macroblock or in cavlc_slice_end.
void cavlc_skip(entropy_t *e, mb_t *) { e->skip_run++; }

int cavlc_macroblock(entropy_t *e, mb_syntax_t *m) {
  cavlc_t *w = &e->cavlc;
  // I slices have no mb_skip_run.
  if (e->slice_type != SLICE_TYPE_I) {
    // Written even when the run is 0, since P and B syntax has it before every coded macroblock.
    // Its bits enter neither statistic, because the writer measures from its own start position.
    cavlc_write_skip_run(w, e->skip_run);
    e->skip_run = 0;
  }
  // Cleared for each macroblock so that the result speaks of this one alone. When overflow is
  // returned, the run and the macroblock are already in the stream and skip_run is 0, so coding it
  // again needs both restored.
  w->overflow = 0;
  w->bits_inter = w->bits_texture = 0;
  cavlc_macroblock_write(w, m);
  e->bits_inter += w->bits_inter;
  e->bits_texture += w->bits_texture;
  return w->overflow ? ENTROPY_LEVEL_OVERFLOW : ENTROPY_OK;
}

// Size of the run not yet written: 1 bit for a run of 0, 3 bits for 1 or 2.
int cavlc_pending_bits(const entropy_t *e) { return cavlc_skip_run_size(e->skip_run); }

const uint8_t *cavlc_data_end(const entropy_t *e) { return e->cavlc.bs->cur; }

void cavlc_buffer_moved(entropy_t *, ptrdiff_t, uint8_t *) {}  // the bit writer is the caller's

void cavlc_slice_end(entropy_t *e) {
  bit_writer_t *bs = e->cavlc.bs;
  // Skips at the end of the slice have no coded macroblock to carry them, so their run must
  // precede the trailing bits.
  if (e->skip_run) cavlc_write_skip_run(&e->cavlc, e->skip_run);
  e->skip_run = 0;
  bs_rbsp_trailing(bs);
  bs_flush(bs);
}

// Scaled to 1/256 bit, the unit of the CABAC costs: 10 bits give 2560. The skip run is left out,
// and counting clears bits_encoded in the slice's bit writer.
int cavlc_bits(entropy_t *e, mb_syntax_t *m) { return 256 * cavlc_macroblock_size(&e->cavlc, m); }

int cavlc_skip_bits(entropy_t *, const mb_t *) { return 0; }

// ---- CABAC ----------------------------------------------------------------------

void cabac_slice_begin(entropy_t *e, const entropy_slice_t *s) {
  cabac_writer_t *w = &e->cabac;
  // The CAVLC state also holds the bit writer in CABAC mode; cabac_slice_end fetches it from
  // there.
  e->cavlc.bs = s->bs;
  e->slice_type = s->slice_type;
  w->slice_type = s->slice_type;
  w->mbaff = s->mbaff;
  w->ref_count[0] = s->ref_count[0];
  w->ref_count[1] = s->ref_count[1];
  w->first_in_slice = 1;
  w->last_dqp = 0;
  // cabac_alignment_one_bit up to the byte boundary; the coder writes bytes
  // from there.
  bs_align_1(s->bs);
  cabac_context_init(&w->cb, s->slice_type == SLICE_TYPE_I, s->qp, s->cabac_init_idc,
                     w->chroma_format == 3 ? CABAC_CONTEXT_COUNT : CABAC_CONTEXT_COUNT_420);
  // Must follow the alignment, which settles where the slice data starts. From here the coder
  // advances its own pointer, and bs->cur is stale until cabac_slice_end.
  cabac_encode_init(&w->cb, s->bs->cur, s->bs->end);
}

void cabac_skip(entropy_t *e, mb_t *mb) {
  cabac_writer_t *w = &e->cabac;
  w->bits_inter = 0;
  cabac_mb_skip(w, mb);
  e->bits_inter += w->bits_inter;
}

int cabac_macroblock(entropy_t *e, mb_syntax_t *m) {
  cabac_writer_t *w = &e->cabac;
  w->bits_inter = w->bits_texture = 0;
  cabac_mb_write(w, m);
  e->bits_inter += w->bits_inter;
  e->bits_texture += w->bits_texture;
  return ENTROPY_OK;
}

int cabac_pending_bits(const entropy_t *e) { return cabac_pos(&e->cabac.cb); }

const uint8_t *cabac_data_end(const entropy_t *e) { return e->cabac.cb.cur; }

// Moving start and cur by the same distance keeps the coded length; end is passed outright because
// the new buffer may differ in size.
void cabac_buffer_moved(entropy_t *e, ptrdiff_t shift, uint8_t *end) {
  cabac_t *cb = &e->cabac.cb;
  cb->start += shift;
  cb->cur += shift;
  cb->end = end;
}

void cabac_slice_end(entropy_t *e) {
  cabac_t *cb = &e->cabac.cb;
  bit_writer_t *bs = e->cavlc.bs;
  // end_of_slice_flag 1 and the flush, whose last bit is the stop bit.
  cabac_encode_flush(cb);
  // Hands the position back to the bit writer. 32 free bits mean an empty cache, and as a multiple
  // of 8 also a byte boundary.
  bs->cur = cb->cur;
  bs->bits_left = 32;
}

int cabac_bits(entropy_t *e, mb_syntax_t *m) {
  int bits = cabac_mb_size(&e->cabac, m);
  if (e->slice_type != SLICE_TYPE_I) bits += cabac_mb_skip_size(&e->cabac, m->cache, 0);
  return bits;
}

int cabac_skip_bits(entropy_t *e, const mb_t *mb) { return cabac_mb_skip_size(&e->cabac, mb, 1); }

int cavlc_block_bits(const entropy_t *e, int cat, int nc, const int16_t *coef) {
  return 256 * cavlc_block_size(&e->cavlc, cat, nc, coef);
}

// From a copy of the contexts' current states. The coded_block_flag context
// is taken from nC (a neighbour coded or none), and frame scan contexts;
// chroma DC has the stream's count (8 in 4:2:2).
int cabac_block_bits(const entropy_t *e, int cat, int nc, const int16_t *coef) {
  const int chroma422 = cat == DCT_CHROMA_DC && e->cabac.chroma_format == 2;
  const int count = chroma422 ? 8 : dct_category_size[cat];
  // nC 0 selects increment 0, any other value 3, as if the left (1) and top (2) blocks were both
  // coded. The negative nC of chroma DC therefore counts as coded too.
  return cabac_block_size_of(&e->cabac.cb, cat, nc ? 3 : 0, coef, count, 0, chroma422);
}

}  // namespace

// Entries are matched by position. The macroblock and bits functions share a signature, so
// swapping them would still compile.
const entropy_coder_t entropy_cavlc = {cavlc_slice_begin,  cavlc_skip,     cavlc_macroblock, cavlc_pending_bits,
                                       cavlc_data_end,     cavlc_buffer_moved, cavlc_slice_end, cavlc_bits,
                                       cavlc_skip_bits,    cavlc_block_bits};

const entropy_coder_t entropy_cabac = {cabac_slice_begin,  cabac_skip,     cabac_macroblock, cabac_pending_bits,
                                       cabac_data_end,     cabac_buffer_moved, cabac_slice_end, cabac_bits,
                                       cabac_skip_bits,    cabac_block_bits};

// ctx must point to an entropy_t that has been through entropy_init; the result is in 1/256 bit
// with either coder.
int entropy_trellis_bits(const void *ctx, int cat, int nc, const int16_t *coef) {
  const entropy_t *e = (const entropy_t *)ctx;
  return e->coder->block_bits(e, cat, nc, coef);
}

void entropy_init(entropy_t *e, const entropy_coder_t *coder, const quant_function_t *quant, int profile_idc,
                  int chroma_format, int transform_8x8_mode, int direct_8x8_inference) {
  // Also drops the bit writer and the statistics, so a slice_begin must follow before anything is
  // coded. The coder and quant pointers are kept, not copied, and must outlive e.
  memset(e, 0, sizeof(*e));
  e->coder = coder;
  cavlc_t *w = &e->cavlc;
  w->quant = quant;
  w->profile_idc = profile_idc;
  w->chroma_format = chroma_format;
  w->transform_8x8_mode = transform_8x8_mode;
  w->direct_8x8_inference = direct_8x8_inference;
  cabac_writer_t *c = &e->cabac;
  c->chroma_format = chroma_format;
  c->transform_8x8_mode = transform_8x8_mode;
  c->direct_8x8_inference = direct_8x8_inference;
}
