// Adaptive frame-type decision: B-frame placement (fast and trellis), scene cuts and flashes, keyframe limits, and the cost priming of the decided mini-GOP.
#pragma once
#include <stdarg.h>

#include "api/lorv.h"
#include "core/frame.h"
#include "encoder/lookahead/cost.h"
#include "encoder/syntax/parameter_sets.h"
#include "encoder/lookahead/slicetype_fixed.h"

// Most frames one analysis looks at.
#define LOOKAHEAD_WINDOW_MAX 250
// Rows of best paths the trellis keeps (bframes at most 16, plus 1).
#define TRELLIS_ROWS (LORV_BFRAME_MAX + 1)

// The decision of one lookahead context: the settings, the estimation
// context, the GOP and timing counters, and where messages go.
typedef struct slicetype_t {
  const lorv_param_t *param;
  const sps_t *sps;
  lowres_search_t *search;
  slicetype_fixed_t *gop;   // last keyframe, timing and HRD counters
  int decision_length;      // frames a decision may look at
  // Messages at a level (LORV_LOG_*); the decision's warnings and the
  // debug line of each scene cut.
  void (*log)(void *opaque, int level, const char *fmt, va_list ap);
  void *log_opaque;
  // Scratch of the trellis: the best path of each length modulo TRELLIS_ROWS.
  char best_paths[TRELLIS_ROWS][LOOKAHEAD_WINDOW_MAX + 1];
} slicetype_t;

// Whether decide_frame_types runs the analysis at all (adaptive B-frames,
// scene cuts, macroblock-tree or VBV lookahead).
int slicetype_analyses(const lorv_param_t *param);

// Proposes types for the leading automatic frames of `pending` (`count`
// frames, display order) after the last decided non-B frame `last_nonb`:
// scene cuts become I, B-frames are placed by --b-adapt, keyframes at the
// keyframe limit. Only the first mini-GOP's proposal is kept; the types of
// the frames after it return to FRAME_TYPE_AUTO. Keyframe mode (after an I
// frame was released) keeps nothing. Without `last_nonb` it does nothing.
void analyse_frame_types(slicetype_t *st, lorv_frame_t *last_nonb, lorv_frame_t *const *pending, int count,
                         int keyframe_mode);

// Decides the next mini-GOP at the head of `pending` (count > 0): the
// analysis when slicetype_analyses says so, then the GOP rules of
// slicetype_fixed_next with the forced types' warnings, then (rate control
// other than constant QP) the frame costs rate control reads, and for a P
// anchor with --weightp its explicit weights against `last_nonb`. Writes the
// mini-GOP in coding order to out[] and returns its size.
int decide_frame_types(slicetype_t *st, lorv_frame_t *last_nonb, lorv_frame_t *const *pending, int count,
                       lorv_frame_t **out);

// Scene-cut test between frames[p0] and frames[p1] of an analysis array;
// `real` for the decision itself (it logs), 0 for the flash checks.
int scenecut_test(slicetype_t *st, lorv_frame_t **frames, int p0, int p1, int real);
// The scene-cut decision with flash and short-scene suppression over the
// `num_frames` frames after frames[0]; `max_search` frames are available.
int detect_scenecut(slicetype_t *st, lorv_frame_t **frames, int p0, int p1, int real, int num_frames,
                    int max_search);
