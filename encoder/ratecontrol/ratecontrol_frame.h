// Rate control's record of a frame: the per-row figures of row-level VBV
// control and the buffer plan over the frames that follow.
#pragma once
#include <stdint.h>

#include "core/frame.h"

// Entries of the VBV plan of the frames that follow (lookahead window + 1).
#define FRAME_PLAN_MAX 251

// Owner: rate control. It is created with the frame (frame_new, through the
// hooks below in the frame pool's configuration), lives as long as the frame
// record and is freed with it; a weighted duplicate points at the record of
// the frame it copies and frees nothing. The lookahead writes the plan before
// the frame is decided; the frame job that codes the frame owns the row
// figures while it runs.
struct ratecontrol_frame_t {
  // per macroblock row
  int *row_satd;
  int *row_bits;
  float *row_qp;
  float *row_qscale;

  // VBV plan
  int8_t planned_type[FRAME_PLAN_MAX];
  int planned_cost[FRAME_PLAN_MAX];
  double planned_cpb_duration[FRAME_PLAN_MAX];
  int64_t lookahead_coded_fields, lookahead_cpb_delay;  // -1 = unset
};

// The hooks that give every frame of a pool its rate-control record.
extern const frame_hooks_t ratecontrol_frame_hooks;
