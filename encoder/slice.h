// The slice writer: slice boundaries, the macroblock loop with its size limit and re-encoding, and the row filter behind it.
#pragma once
#include <stdint.h>

#include "encoder/state.h"

// Writes every slice of the context's band of the frame set up in the job
// (slice header sh filled, reconstruction frame fdec, rate control started)
// and filters its rows; with slice threads in the passes that hand the band
// borders over (see slices_write in slice.cpp). 0 or -1.
int slices_write(const slice_context_t *c);

// Slice threads with interlaced coding: the reference planes of the whole
// picture (frame and field planes) once every band is coded and deblocked.
void slice_picture_references(const slice_context_t *c);

// The cabac_zero_words the picture's bins and slice bytes (NAL headers
// included) need after its last slice.
int slice_cabac_zero_words(const mb_t *mb, int64_t bins, int64_t bytes);

// Last macroblock of the slice that starts at `first` in a band of
// macroblocks first_band..last_band: by macroblock count, by slice count
// (slice number n, counted from 1, of `slices` in the frame), or the band's
// end. Exposed for tests.
int slice_last_mb(int first, int last_band, int n, int slices, int slice_max_mbs, int mb_width, int mb_height);

// Macroblock rows start..end (end excluded) of band `band` of `bands` when
// slice threads cut a frame of mb_height rows: whole pair rows with
// macroblock pairs.
void slice_band_rows(int mb_height, int mbaff, int bands, int band, int *start, int *end);

// Bits the emulation-prevention bytes of bytes [start, end) will add: 8 per
// 00 00 0x with x <= 3, the scan moving on one byte after each. Exposed for
// tests.
// *next receives where the next scan must start.
int slice_emulation_bits(const uint8_t *start, const uint8_t *end, const uint8_t **next);
