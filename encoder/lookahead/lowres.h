// Half-resolution planes of an input frame, their borders, the plane statistics of weighted prediction, and the reset of the lookahead caches.
#pragma once
#include "core/frame.h"
#include "dsp/mc.h"

// Builds the four half-resolution planes of `frame` (allocated with
// have_lowres) from its padded luma plane, extends their borders by
// FRAME_PAD_LOWRES, computes the plane statistics and resets the caches of
// the cost estimation (lowres_reset_caches). The luma plane gets one more
// column and row of replicated samples so that the half-sample positions
// never read unset memory.
void lowres_build(const mc_function_t *mc, lorv_frame_t *frame, int bframes);

// Every cost unknown (-1), every row-cost array marked unfilled, every
// vector array of lists 0 (and 1 when bframes > 0) at distances 1..bframes+1
// marked unsearched (first x component 0x7FFF).
void lowres_reset_caches(lorv_frame_t *frame, int bframes);

// Sample sum and mean-free squared sum of each plane of the frame over its
// macroblock grid (U and V separately; interleaved chroma de-interleaved),
// into pixel_sum[] and pixel_ssd[].
void lowres_plane_stats(const mc_function_t *mc, lorv_frame_t *frame);

// Samples in one row of plane p (0 luma, 1 U, 2 V) and its rows, as the
// statistics and the weight search see them.
int lowres_stats_width(const lorv_frame_t *frame, int p);
int lowres_stats_lines(const lorv_frame_t *frame, int p);
