// The lookahead's record of a frame: half-resolution planes, frame cost
// estimates and their per-row and per-macroblock costs, half-resolution
// motion vectors, adaptive-quantiser offsets, weighted-prediction analysis.
#pragma once
#include <stdint.h>

#include "core/frame.h"

// Owner: the lookahead. It is created with the frame (frame_new, through the
// hooks below in the frame pool's configuration), lives as long as the frame
// record and is freed with it; a weighted duplicate points at the record of
// the frame it copies and frees nothing. The lookahead thread writes it while
// the frame is in its queues; once the frame is decided, frame jobs only read
// it (motion-vector predictors, adaptive-quantiser offsets) and rate control
// reads the costs.
struct lookahead_frame_t {
  // half-resolution planes (input frames when the lookahead needs them)
  int lowres_stride, lowres_width, lowres_lines;
  uint8_t *lowres[4];  // full, right, down, diagonal half-sample
  uint8_t *buffer_lowres;

  // frame costs
  int cost_est[LORV_BFRAME_MAX + 2][LORV_BFRAME_MAX + 2];  // [b - p0][p1 - b], -1 = not computed
  int cost_est_aq[LORV_BFRAME_MAX + 2][LORV_BFRAME_MAX + 2];
  int intra_mb_count[LORV_BFRAME_MAX + 2];
  int *row_cost[LORV_BFRAME_MAX + 2][LORV_BFRAME_MAX + 2];      // per macroblock row
  uint16_t *mb_cost[LORV_BFRAME_MAX + 2][LORV_BFRAME_MAX + 2];  // per macroblock
  int intra_done;
  uint16_t *intra_cost;  // the storage of mb_cost[0][0]
  uint16_t *propagate_cost;
  int scenecut_flag;

  // half-resolution motion: [list][distance - 1], per macroblock
  int16_t (*lowres_mv[2][LORV_BFRAME_MAX + 1])[2];
  int *lowres_mv_cost[2][LORV_BFRAME_MAX + 1];

  // adaptive quantisation (input frames with aq_mode > 0), per macroblock
  float *qp_offset;
  float *qp_offset_aq;
  uint16_t *inv_qscale_factor;

  // weighted-prediction analysis
  float weighted_cost_delta[LORV_BFRAME_MAX + 2];
  uint8_t *weighted_lowres;  // the weighted half-resolution reference the cost search compares against, or null
  uint32_t pixel_sum[3];
  uint64_t pixel_ssd[3];
};

// The hooks that give every frame of a pool its lookahead record.
extern const frame_hooks_t lookahead_frame_hooks;
