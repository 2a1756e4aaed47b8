// Rate control of slice-thread bands: the frame's budget split over the bands before they are coded, their results merged after.
#include "encoder/ratecontrol/bands.h"

#include "encoder/ratecontrol/ratecontrol_frame.h"

void ratecontrol_band_init(rc_band_t *b, int first_row, int end_row) {
  b->first_row = first_row;
  b->end_row = end_row;
  for (int t = 0; t < 3; t++) b->size_pred[t] = {2.0f, 1.0f, 0.5f, 0.0f};
  b->row_pred_set = 0;
}

static double band_cost(const rc_frame_t *frame, const rc_band_t *b) {
  double cost = 0;
  for (int r = b->first_row; r < b->end_row; r++) cost += frame->fdec->rc->row_satd[r];
  return cost;
}

void ratecontrol_bands_split(const ratecontrol_t *rc, const rc_frame_t *frame, rc_band_t *const *bands, int n) {
  const int type = frame->slice_type;
  double planned[LORV_BAND_MAX] = {0}, sum = 0;
  const int plan = frame->vbv && frame->planned_size > 0 && n <= LORV_BAND_MAX;
  for (int i = 0; i < n; i++) {
    rc_band_t *b = bands[i];
    b->f = *frame;
    if (!b->row_pred_set) {
      for (int t = 0; t < 3; t++)
        for (int k = 0; k < 2; k++) b->row_pred[t][k] = rc->row_pred[t][k];
      b->row_pred_set = 1;
    }
    b->f.row_pred[0] = b->row_pred[type][0];
    b->f.row_pred[1] = b->row_pred[type][1];
    if (plan) {
      planned[i] = predictor_size(&b->size_pred[type], qscale_of_qp(frame->frame_qp), (float)band_cost(frame, b));
      sum += planned[i];
    }
  }
  if (!plan) return;
  // Shares of the frame's plan; rows of no cost share it by their count.
  for (int i = 0; i < n; i++)
    planned[i] = sum > 0 ? planned[i] * frame->planned_size / sum
                         : frame->planned_size * (bands[i]->end_row - bands[i]->first_row) / frame->mb_height;
  if (rc->one_frame_vbv) {
    // Room for error in each band, then the shares scaled back to the plan.
    sum = 0;
    for (int i = 0; i < n; i++) {
      const int rows = bands[i]->end_row - bands[i]->first_row;
      const double err = rows > 0 ? 1.0 / rows : 1.0;
      planned[i] += 2 * (err > 0.05 ? err : 0.05) * frame->planned_size;
      sum += planned[i];
    }
    for (int i = 0; i < n; i++) planned[i] = sum > 0 ? planned[i] * frame->planned_size / sum : planned[i];
  }
  double total = 0;
  for (int i = 0; i < n; i++) total += planned[i];
  for (int i = 0; i < n; i++) {
    rc_frame_t *f = &bands[i]->f;
    f->slice_planned_size = planned[i];
    f->estimated_size = planned[i];
    f->other_bands_bits = total - planned[i];
  }
}

void ratecontrol_bands_merge(const ratecontrol_t *rc, rc_frame_t *frame, rc_band_t *const *bands, int n) {
  const int type = frame->slice_type;
  float qp_sum_rc = 0;
  int qp_sum_aq = 0;
  double estimated = 0, cost_planned = 0, cost_coded = 0;
  for (int i = 0; i < n; i++) {
    rc_band_t *b = bands[i];
    const rc_frame_t *f = &b->f;
    // Row by row in frame order, as one thread adds them: the frame's
    // average QP is then the one the frame coded on one thread has.
    float band_qp = 0;
    for (int r = b->first_row; r < b->end_row; r++) {
      const float qp = f->vbv ? f->fdec->rc->row_qp[r] : f->frame_qp;
      qp_sum_rc += qp * f->mb_width;
      band_qp += qp * f->mb_width;
    }
    qp_sum_aq += f->qp_sum_aq;
    estimated += f->estimated_size;
    cost_planned += f->cost_planned;
    cost_coded += f->cost_coded;
    const double cost = band_cost(frame, b);
    const int mbs = (b->end_row - b->first_row) * f->mb_width;
    if (f->vbv && cost >= 10 && mbs > 0) {
      double bits = 0;
      for (int r = b->first_row; r < b->end_row; r++) bits += f->fdec->rc->row_bits[r];
      predictor_update(&b->size_pred[type], qscale_of_qp(band_qp / (float)mbs), (float)cost, (float)bits);
    }
    b->row_pred[type][0] = f->row_pred[0];
    b->row_pred[type][1] = f->row_pred[1];
  }
  frame->qp_sum_rc = qp_sum_rc;
  frame->qp_sum_aq = qp_sum_aq;
  frame->cost_planned += cost_planned;
  frame->cost_coded += cost_coded;
  if (frame->vbv) frame->estimated_size = estimated;
  // The model keeps learning from the first band's rows.
  if (n > 0) {
    frame->row_pred[0] = bands[0]->f.row_pred[0];
    frame->row_pred[1] = bands[0]->f.row_pred[1];
  }
  (void)rc;
}
