// Frame types by a fixed pattern (keyframes at the keyframe interval, runs of B-frames between P frames) with the frame timing the pipeline needs.
#pragma once
#include <stdint.h>

#include "core/frame.h"
#include "encoder/syntax/parameter_sets.h"

// State of the decision, carried from mini-GOP to mini-GOP.
typedef struct slicetype_fixed_t {
  int last_keyframe;         // display number of the last keyframe; -keyint at start
  int64_t prev_duration;     // duration of the previous frame, in SPS ticks (two per frame)
  int64_t displayed_fields;  // fields shown before the next counted frame
  int last_counted;          // display number that last advanced displayed_fields
  int64_t cpb_delay;         // CPB removal delay counter
  int64_t coded_fields;      // fields of the frames coded so far
  int next_coded_number;
} slicetype_fixed_t;

void slicetype_fixed_init(slicetype_fixed_t *st, int keyint, int64_t prev_duration);

// Fields shown by a picture of the given structure (PIC_STRUCT_*).
int slicetype_pic_struct_fields(int pic_struct);

// Decides the next mini-GOP from the `count` pending frames (display order):
// up to `bframes` B-frames (the middle one a reference with a B-pyramid)
// and the P or I frame that closes them; keyframes at the keyframe
// interval; forced types kept where they fit, with the warnings of the
// frame-type decision. Waits (returns 0) until the mini-GOP is complete,
// unless `flush` (no more input). Otherwise writes the frames of the
// mini-GOP in coding order to out[] and returns their number; they are the
// first ones of `pending`. Sets each frame's type, keyframe_flag,
// bframes_before (the anchor), last_minigop_bframe, coded_number,
// reordered_pts, duration, duration_seconds, field_count, cpb_delay,
// cpb_duration and dpb_output_delay.
int slicetype_fixed_next(slicetype_fixed_t *st, const lorv_param_t *param, const sps_t *sps,
                         lorv_frame_t *const *pending, int count, int flush, lorv_frame_t **out,
                         void (*log)(void *opaque, const char *fmt, ...), void *opaque);
