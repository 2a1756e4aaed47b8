// Half-resolution planes of an input frame, their borders, the plane statistics of weighted prediction, and the reset of the lookahead caches.
#include "encoder/lookahead/lookahead_frame.h"
#include "encoder/lookahead/lowres.h"

#include <string.h>

void lowres_reset_caches(lorv_frame_t *frame, int bframes) {
  if (bframes < 0) bframes = 0;
  if (bframes > LORV_BFRAME_MAX) bframes = LORV_BFRAME_MAX;
  for (int i = 0; i < LORV_BFRAME_MAX + 2; i++)
    for (int j = 0; j < LORV_BFRAME_MAX + 2; j++) {
      frame->la->cost_est[i][j] = -1;
      frame->la->cost_est_aq[i][j] = -1;
    }
  for (int i = 0; i <= bframes + 1; i++)
    for (int j = 0; j <= bframes + 1; j++)
      if (frame->la->row_cost[i][j]) frame->la->row_cost[i][j][0] = -1;
  // The outer ring of macroblocks is estimated only with the macroblock-tree
  // or VBV; elsewhere its vectors must read as zero, not as whatever the
  // frame's previous use left there (the full-resolution search takes
  // them as candidates).
  const int w = frame->la->lowres_width / 8, h = frame->la->lowres_lines / 8;
  for (int l = 0; l < (bframes ? 2 : 1); l++)
    for (int d = 0; d <= bframes; d++) {
      int16_t(*mv)[2] = frame->la->lowres_mv[l][d];
      if (!mv) continue;
      memset(mv, 0, sizeof(*mv) * (size_t)w);
      memset(mv + (h - 1) * w, 0, sizeof(*mv) * (size_t)w);
      for (int y = 1; y < h - 1; y++) {
        mv[y * w][0] = mv[y * w][1] = 0;
        mv[y * w + w - 1][0] = mv[y * w + w - 1][1] = 0;
      }
      mv[0][0] = 0x7FFF;
    }
  // Macroblocks the estimation skips keep "no intra estimate", not the
  // values of the frame's previous use.
  if (frame->la->intra_cost)
    memset(frame->la->intra_cost, 0xFF, sizeof(uint16_t) * (size_t)(frame->la->lowres_width / 8) * (size_t)(frame->la->lowres_lines / 8));
}

int lowres_stats_width(const lorv_frame_t *frame, int p) { return frame->width[p ? 1 : 0]; }
int lowres_stats_lines(const lorv_frame_t *frame, int p) { return frame->lines[p ? 1 : 0]; }

void lowres_plane_stats(const mc_function_t *mc, lorv_frame_t *frame) {
  const bool interleaved = frame->csp != LORV_CSP_I444;
  for (int p = 0; p < 3; p++) {
    const int width = lowres_stats_width(frame, p), lines = lowres_stats_lines(frame, p);
    // U and V share the interleaved plane: U at even bytes, V at odd ones.
    const uint8_t *pix = interleaved && p ? frame->plane[1] + (p - 1) : frame->plane[p];
    uint64_t stats[2];
    mc->plane_sum_sqr(pix, frame->stride[interleaved && p ? 1 : p], interleaved && p ? 2 : 1, width, lines, stats);
    const uint64_t sum = stats[0], count = (uint64_t)width * (uint64_t)lines;
    frame->la->pixel_sum[p] = (uint32_t)sum;
    frame->la->pixel_ssd[p] = stats[1] - (sum * sum + count / 2) / count;
  }
}

void lowres_build(const mc_function_t *mc, lorv_frame_t *frame, int bframes) {
  const int width = frame->width[0], lines = frame->lines[0];
  const intptr_t stride = frame->stride[0];
  uint8_t *luma = frame->plane[0];
  // One more column and row so that the half-sample positions of the last
  // low-resolution column and row read real samples.
  for (int y = 0; y < lines; y++) luma[y * stride + width] = luma[y * stride + width - 1];
  memcpy(luma + lines * stride, luma + (lines - 1) * stride, (size_t)width + 1);

  mc->downscale_half(luma, frame->la->lowres[0], frame->la->lowres[1], frame->la->lowres[2], frame->la->lowres[3], stride,
                     frame->la->lowres_stride, frame->la->lowres_width, frame->la->lowres_lines);
  for (int i = 0; i < 4; i++)
    plane_expand_border(frame->la->lowres[i], frame->la->lowres_stride, frame->la->lowres_width, frame->la->lowres_lines,
                        FRAME_PAD_LOWRES, FRAME_PAD_LOWRES, 0, frame->la->lowres_lines, 1);
  lowres_plane_stats(mc, frame);
  lowres_reset_caches(frame, bframes);
}
