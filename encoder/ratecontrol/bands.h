// Rate control of slice-thread bands: the frame's budget split over the bands before they are coded, their results merged after.
#pragma once
#include "encoder/ratecontrol/ratecontrol.h"

// One band's share of a frame, owned by its slice thread: its copy of the
// frame's state while the band is coded, and the predictors it learns its
// rows and its size with from frame to frame.
// Bands a frame is cut into at most (one per slice thread).
#define LORV_BAND_MAX 128

typedef struct rc_band_t {
  rc_frame_t f;
  int first_row, end_row;           // macroblock rows [first_row, end_row)
  size_predictor_t size_pred[3];    // the band's bits by slice type
  size_predictor_t row_pred[3][2];  // its row predictors by slice type
  int row_pred_set;                 // taken from the model (at the first frame)
} rc_band_t;

void ratecontrol_band_init(rc_band_t *b, int first_row, int end_row);
// Before the bands are coded: each starts from the frame's state; under VBV
// each gets a planned size (its rows' predicted share of the frame's plan)
// and sees the other bands at their plans. Deterministic: no band reads
// another's running figures.
void ratecontrol_bands_split(const ratecontrol_t *rc, const rc_frame_t *frame, rc_band_t *const *bands, int n);
// After every band is coded: the frame's sums from the bands' (the row QPs
// summed in row order, as one thread codes them), the frame's estimate, and
// the bands' predictors learn from their rows.
void ratecontrol_bands_merge(const ratecontrol_t *rc, rc_frame_t *frame, rc_band_t *const *bands, int n);
