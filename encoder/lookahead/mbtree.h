// Macroblock-tree: the lookahead's inter costs propagated backwards through the window, turned into QP offsets of the macroblocks later frames inherit from.
#pragma once
#include "core/frame.h"
#include "encoder/lookahead/slicetype.h"

// Runs the propagation over frames[0..num] of an analysis array (frames[0]
// the last decided non-B frame, the rest with their proposed types) and
// fixes the final qp_offset of the first mini-GOP's anchor (frames[0] itself
// in keyframe mode), and of its reference B-frame with a pyramid and no VBV.
// num 0: only the lookahead-less carry-over of frames[0].
void mbtree_analyse(slicetype_t *st, lorv_frame_t **frames, int num, int keyframe_mode);

// qp_offset of `f` from its propagate_cost: qp_offset_aq - 5 (1 - qcomp)
// log2((intra + propagate) / intra) per macroblock. ref0_distance > 0 takes
// the weighted-prediction gain of that distance into account.
void mbtree_finish(const slicetype_t *st, lorv_frame_t *f, float average_duration, int ref0_distance);
