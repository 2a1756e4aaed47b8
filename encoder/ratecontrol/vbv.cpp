// The VBV buffer: set-up and HRD syntax limits, the frame-level limit on the quantiser, row-level control with re-coding, the buffer update with filler, the HRD timing and the lookahead's plan.
#include <math.h>
#include <string.h>

#include "base/intops.h"
#include "core/nal.h"
#include "encoder/lookahead/lookahead_frame.h"
#include "encoder/ratecontrol/aq.h"
#include "encoder/ratecontrol/ratecontrol_frame.h"
#include "encoder/ratecontrol/vbv.h"

// Models the decoder's bit buffer and steers the quantiser so that coded frames fit in it. Set-up
// derives rate and size in bits; each frame then takes a snapshot of the fill, has its qscale
// limited from predicted sizes, and is corrected row by row, with rows coded again if needed. At
// frame end the real bits are charged to the shared fill, from which the HRD delays are derived.
// The lookahead's plan must be written before the frame-level limit reads it. The shared fill is
// an integer in bits times the time scale, so refills add up without rounding error.
static double clipd(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }
static double maxd(double a, double b) { return a > b ? a : b; }
static double mind(double a, double b) { return a < b ? a : b; }

// A time scale that is not positive counts as 1, which keeps the divisions by it defined.
static int64_t time_scale_of(const ratecontrol_t *rc) {
  const int64_t ts = rc->config.sps->vui.time_scale;
  return ts > 0 ? ts : 1;
}
static int64_t tick_of(const ratecontrol_t *rc) {
  const int64_t t = rc->config.sps->vui.num_units_in_tick;
  return t > 0 ? t : 1;
}

static int64_t gcd64(int64_t a, int64_t b) {
  while (b) {
    int64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// ---- Set-up -----------------------------------------------------------------------

int vbv_configure(ratecontrol_t *rc, int first) {
  lorv_param_t *p = &rc->param;
  const int two_pass = p->rc_method == LORV_RC_ABR && p->stat_read;
  // A bitrate pass that reads statistics keeps the limits of its first configuration.
  if (two_pass && !first) return 0;
  if (p->vbv_maxrate > 0 && p->vbv_bufsize > 0) {
    if (rc->cbr_mode) p->vbv_maxrate = p->bitrate;
    // The buffer must hold what arrives in one frame interval: 3000 kbit/s at 25 fps needs at
    // least 120 kbit.
    if (p->vbv_bufsize < (int)(p->vbv_maxrate / rc->fps)) {
      p->vbv_bufsize = (int)(p->vbv_maxrate / rc->fps);
      RC_LOG(rc, LORV_LOG_WARNING, "VBV buffer size cannot be smaller than one frame, using %d kbit\n", p->vbv_bufsize);
    }
    int64_t size = (int64_t)p->vbv_bufsize * 1000, rate = (int64_t)p->vbv_maxrate * 1000;
    if (rc->config.sps->vui.nal_hrd_present) {
      if (!first) {
        RC_LOG(rc, LORV_LOG_WARNING, "VBV parameters cannot be changed when NAL HRD is in use\n");
        return 0;
      }
      // The SPS carries the rate and size in steps of its scales.
      const hrd_t *hrd = &rc->config.sps->vui.hrd;
      rate = hrd->bit_rate_unscaled;
      size = hrd->cpb_size_unscaled;
    }
    rc->rate_unscaled = rate;
    rc->size_unscaled = size;
    if (rc->cbr_mode) rc->bitrate_bps = p->bitrate * 1000.0;
    rc->vbv_frame_bits = rate / rc->fps;
    rc->vbv_rate = (double)rate;
    rc->vbv_size = (double)size;
    // With less than 1.1 frame intervals of room, hardly any bits can move between frames; the
    // limits below loosen or skip their reserves in that case.
    rc->one_frame_vbv = rc->vbv_frame_bits * 1.1 > rc->vbv_size;
    // At 120000 bits per frame, a buffer of 3000000 and a maximum rate equal to the bitrate, this
    // is 1 - 0.04 * 0.5 * 0.5 = 0.99. From 1.5 times the bitrate upwards it is 1.
    rc->decay = rc->bitrate_bps > 0 ? 1 - (rc->vbv_frame_bits / rc->vbv_size) * 0.5 *
                                             maxd(0, 1.5 - rc->vbv_frame_bits * rc->fps / rc->bitrate_bps)
                                    : 1;
    if (p->rc_method == LORV_RC_CRF && p->crf_max > 0) {
      // Kept as a distance above the CRF; 0 means no cap when the rows are controlled.
      rc->crf_max_step = p->crf_max - p->crf;
      if (rc->crf_max_step <= 0) {
        RC_LOG(rc, LORV_LOG_WARNING, "CRF max must be greater than CRF\n");
        rc->crf_max_step = 0;
      }
    }
    if (first) {
      // A value above 1 is an amount in kbit: 900 with a 1000 kbit buffer becomes 0.9. The next
      // line raises it to at least one frame interval's share.
      if (p->vbv_init > 1) p->vbv_init = (float)clipd(p->vbv_init / p->vbv_bufsize, 0, 1);
      p->vbv_init = (float)clipd(maxd(p->vbv_init, rc->vbv_frame_bits / rc->vbv_size), 0, 1);
      rc->vbv_fill_exact = (int64_t)(rc->vbv_size * p->vbv_init) * time_scale_of(rc);
      // Starts at a full buffer so that lower fills replace it as frames are coded.
      rc->worst_fill = rc->vbv_size;
      rc->vbv = 1;
      rc->cbr_mode = !two_pass && p->rc_method == LORV_RC_ABR && p->vbv_maxrate <= p->bitrate;
      // The level's largest frame (minimum compression ratio).
      const int mincr = p->bluray_compat ? 4 : rc->config.level_mincr > 0 ? rc->config.level_mincr : 2;
      if (rc->config.sps->profile_idc > 100) {
        rc->max_frame_size_first = rc->max_frame_size_rate = 1e9;
      } else {
        const double mbps = rc->config.level_mbps;
        // 384 bytes is a raw 8-bit 4:2:0 macroblock: 8160 macroblocks at a ratio of 2 allow
        // 12533760 bits. The second limit is per second and is multiplied by the frame's duration
        // in vbv_frame_setup.
        rc->max_frame_size_first = 384.0 * 8 * maxd(rc->mb_total, mbps / 172) / mincr;
        rc->max_frame_size_rate = 384.0 * 8 * mbps / mincr;
      }
    }
  }
  if (first && rc->config.sps->vui.nal_hrd_present) {
    rc->nal_hrd = 1;
    rc->hrd_cbr = p->nal_hrd == LORV_NAL_HRD_CBR;
    const int64_t ts = time_scale_of(rc);
    // For a 3000 kbit buffer and a time scale of 50 this is gcd(180000, 150000) = 30000.
    const int64_t m = gcd64(180000, (int64_t)p->vbv_bufsize * ts);
    rc->hrd_multiply_denom = (int)(m > 0 ? m : 1);
    // The sum of logarithms tests whether the product of the three factors would reach 2^63,
    // without computing it and overflowing.
    if (log2(180000.0 / rc->hrd_multiply_denom) + log2((double)ts) + log2((double)rc->size_unscaled) >= 63) {
      RC_LOG(rc, LORV_LOG_ERROR, "HRD with very large timescale and bufsize not supported\n");
      return -1;
    }
  }
  return 0;
}

// ---- Frame level ------------------------------------------------------------------

void vbv_frame_setup(ratecontrol_t *rc, rc_frame_t *f, const rc_frame_in_t *in) {
  const int rows = rc->mb_height;
  // The bits of a row are accumulated macroblock by macroblock, so they must start at zero;
  // row_satd is left alone because the size predictions read it.
  memset(in->fdec->rc->row_bits, 0, sizeof(int) * (size_t)rows);
  memset(in->fdec->rc->row_qp, 0, sizeof(float) * (size_t)rows);
  memset(in->fdec->rc->row_qscale, 0, sizeof(float) * (size_t)rows);
  // The frame trains its own copies, so its rows do not alter the shared predictors while other
  // frames use them.
  f->row_pred[0] = rc->row_pred[in->slice_type][0];
  f->row_pred[1] = rc->row_pred[in->slice_type][1];
  f->vbv_frame_bits = f->cpb_duration * rc->vbv_rate;
  // Frames other frame threads are still coding take their planned size
  // out of the buffer before this one. Their running estimates are left
  // out: they move while those frames are coded, and the plan must not
  // depend on how far another thread has come.
  double fill = (double)rc->vbv_fill_exact / time_scale_of(rc);
  for (int i = 0; i < in->in_flight_count; i++) {
    const rc_frame_t *o = in->in_flight[i];
    // Each frame drains before it refills: with a size of 1000, a fill of 900, a plan of 300 and a
    // refill of 200 the result is 800. The floor and the cap apply at every frame, not just at the
    // end.
    fill = mind(maxd(fill - o->planned_size, 0) + o->vbv_frame_bits, rc->vbv_size);
  }
  // Overhead is taken off up front, so later comparisons need only the predicted slice bits.
  f->vbv_fill = mind(fill, rc->vbv_size) - in->overhead_bits;
  f->max_frame_size = rc->frames_started == 0 ? rc->max_frame_size_first : f->cpb_duration * rc->max_frame_size_rate;
}

static int anchor_type_of(int frame_type) {
  return FRAME_TYPE_IS_INTRA(frame_type) ? RC_SLICE_I : FRAME_TYPE_IS_B(frame_type) ? RC_SLICE_B : RC_SLICE_P;
}

// Raises q until the planned frames that follow keep the buffer from
// running low (and, for CBR, lowers it while they would overflow it).
static double plan_qscale(ratecontrol_t *rc, rc_frame_t *f, double q) {
  const lorv_frame_t *fenc = f->fenc;
  const double ipratio = rc->param.ipratio, pbratio = rc->pbratio;
  int raised = 0, lowered = 0;
  // Each round moves q by 1%. Having moved both ways means the target lies between two steps, so
  // the loop stops instead of oscillating.
  for (int iterations = 0; iterations < 1000 && !(raised && lowered); iterations++) {
    double fill = f->vbv_fill - predictor_size(&rc->size_pred[f->slice_type], (float)q, (float)f->frame_satd);
    double t[3];
    // The ratios are kept relative to the current frame: an I-frame at 10 with ratios 1.4 and 1.3
    // puts P at 14, B at 18.2 and later I-frames at 10.
    t[RC_SLICE_P] = q * (f->slice_type == RC_SLICE_I ? ipratio : 1);
    t[RC_SLICE_B] = t[RC_SLICE_P] * pbratio;
    t[RC_SLICE_I] = t[RC_SLICE_P] / ipratio;
    double total = 0;
    for (int j = 0; j < FRAME_PLAN_MAX && fill >= 0 && fill <= rc->vbv_size; j++) {
      total += fenc->rc->planned_cpb_duration[j];
      fill += rc->vbv_rate * fenc->rc->planned_cpb_duration[j];
      // The duration of the closing entry has already been added, so the fill is judged after the
      // last planned frame's interval.
      if (fenc->rc->planned_type[j] == FRAME_TYPE_AUTO) break;
      const int type = anchor_type_of(fenc->rc->planned_type[j]);
      fill -= predictor_size(&rc->size_pred[type], (float)t[type], (float)fenc->rc->planned_cost[j]);
    }
    // With a size of 1000, a fill of 300 and 200 bits arriving over the plan, q rises while the
    // final fill is under min(400, 500) = 400.
    if (fill < mind(f->vbv_fill + total * rc->vbv_rate * 0.5, rc->vbv_size * 0.5)) {
      q *= 1.01;
      raised = 1;
    } else if (rc->cbr_mode &&
               fill > clipd(f->vbv_fill - total * rc->vbv_rate * 0.5, 0.8 * rc->vbv_size, rc->vbv_size)) {
      // Only CBR spends a surplus. In the same example the upper bound is 200 clipped to
      // 800..1000, so q falls while more than 800 would remain.
      q /= 1.01;
      lowered = 1;
    } else {
      break;
    }
  }
  return q;
}

// Applies its limits in turn, each starting from the q left by the one before: buffer, largest
// frame, then room around a P-frame. Outside CBR the result is never below the q passed in.
double vbv_limit_qscale(ratecontrol_t *rc, rc_frame_t *f, double q) {
  const double q0 = q;
  const size_predictor_t *pred = &rc->size_pred[f->slice_type];
  const float satd = (float)f->frame_satd;
  const int planned = rc->param.rc_lookahead > 0 && f->fenc->rc->planned_type[0] != FRAME_TYPE_AUTO;
  if (planned) {
    q = plan_qscale(rc, f, q);
  } else {
    // Without a plan, a buffer under half full raises q in proportion: at 30% it is divided by
    // 0.6, and at most it doubles. An I-frame is included only when the previous anchor was one
    // too.
    if ((f->slice_type == RC_SLICE_P || (f->slice_type == RC_SLICE_I && rc->last_anchor_type == RC_SLICE_I)) &&
        f->vbv_fill / rc->vbv_size < 0.5)
      q /= clipd(2 * f->vbv_fill / rc->vbv_size, 0.5, 1);
    double bits = predictor_size(pred, (float)q, satd);
    // A frame may take half the fill when the buffer holds five frame intervals or more, otherwise
    // all of it.
    const double max_factor = rc->param.vbv_bufsize >= 5 * rc->param.vbv_maxrate / rc->fps ? 2 : 1;
    const double min_factor = rc->one_frame_vbv ? 1 : 2;
    if (bits > f->vbv_fill / max_factor) {
      // Assumes size falls as q rises: 500 bits against a fill of 400 and a factor of 2 give k =
      // 0.4, so q is divided by 0.4 and 200 bits are expected. The floor of 0.2 bounds one raise
      // to five times.
      const double k = clipd(f->vbv_fill / (max_factor * bits), 0.2, 1);
      q /= k;
      bits *= k;
    }
    // A frame expected to be small gives back part of the raise; the next line stops it from going
    // under the incoming q.
    if (bits < f->vbv_frame_bits / min_factor) q *= bits * min_factor / f->vbv_frame_bits;
    q = maxd(q0, q);
  }
  // The level's minimum compression ratio.
  double bits = predictor_size(pred, (float)q, satd);
  if (bits > f->max_frame_size) q *= bits / f->max_frame_size;
  bits = predictor_size(pred, (float)q, satd);

  // A P-frame leaves room for the B-frames that follow it, and spends what
  // would overflow before the next P-frame.
  if (f->slice_type == RC_SLICE_P && !rc->one_frame_vbv) {
    int nb = rc->pending_bframes;
    const double bbits = predictor_size(&rc->b_from_p_pred, (float)(q * rc->pbratio), satd);
    double bdur = 0;
    for (int i = 1; i <= nb && i < FRAME_PLAN_MAX; i++) bdur += f->fenc->rc->planned_cpb_duration[i];
    // B-frames that need more than arrives during their display cannot help to use up a surplus,
    // so they are left out.
    if (bbits * nb > bdur * rc->vbv_rate) nb = 0;
    const double pbbits = bits + nb * bbits;
    // The bits that would overflow unless spent: a fill of 900 plus 200 arriving, in a buffer of
    // 1000, leaves 100 to spend.
    const double space = f->vbv_fill + (bdur + f->fenc->rc->planned_cpb_duration[0]) * rc->vbv_rate - rc->vbv_size;
    // If only 60 of those 100 bits are predicted, q is multiplied by 0.6. The second term keeps
    // the P-frame's own prediction within about half the buffer.
    if (pbbits < space) q *= maxd(pbbits / space, bits / (0.5 * rc->vbv_size));
    q = maxd(q0 / 2, q);
  }
  if (!rc->cbr_mode) q = maxd(q0, q);
  return q;
}

// ---- Rows -------------------------------------------------------------------------

void ratecontrol_slice_start(rc_frame_t *f, int first_mb, int first_row, int last_row, int redo, int mbaff) {
  // The band's rows bound the sums of predict_slice_size, and slice_first_mb later decides whether
  // a row can be coded again as a whole.
  f->mbaff = mbaff;
  f->slice_first_mb = first_mb;
  f->redo_allowed = redo;
  f->band_first_row = first_row;
  f->band_last_row = last_row;
  f->slice_qp_sum_rc_start = f->qp_sum_rc;
}

// Bits of the rows of this band so far plus the prediction of its rows
// after row y at qp, plus the bits the other bands (slice threads) are planned
// to take.
static double predict_slice_size(const ratecontrol_t *rc, const rc_frame_t *f, int y, float qp) {
  const lorv_frame_t *fdec = f->fdec, *ref = f->ref0;
  const float qs = qscale_of_qp(qp);
  double bits = 0;
  for (int r = f->band_first_row; r <= y; r++) bits += fdec->rc->row_bits[r];
  for (int r = y + 1; r <= f->band_last_row; r++) {
    const int c = fdec->rc->row_satd[r];
    double pred_s = predictor_size(&f->row_pred[0], qs, (float)c);
    // A positive ref_rows_ahead bounds how far below row y the reference's row data is consulted;
    // zero or less sets no bound.
    if (f->slice_type != RC_SLICE_I && ref && (f->ref_rows_ahead <= 0 || r <= y + f->ref_rows_ahead)) {
      // A row quantised finer than its reference has to code detail the reference lacks, so the
      // intra estimate is added to the inter one.
      if (qs < ref->rc->row_qscale[r]) {
        if (f->intra_row_cost) pred_s += predictor_size(&f->row_pred[1], qs, (float)f->intra_row_cost[r]);
      } else if (f->slice_type == RC_SLICE_P && ref->type == f->frame_type && ref->rc->row_qscale[r] > 0) {
        const int rcost = ref->rc->row_satd[r];
        if (rcost > 0 && abs(rcost - c) < c / 2) {
          // The reference row's bits, scaled by cost and qscale: 2000 bits at cost 80 and qscale
          // 10 become 2000 for cost 100 at 12.5. The check above admits this because the costs
          // differ by 20, less than half of 100.
          const double t = (double)(ref->rc->row_bits[r] * c / rcost) * ref->rc->row_qscale[r] / qs;
          pred_s = (pred_s + t) / 2;
        }
      }
    }
    bits += pred_s;
  }
  (void)rc;
  return bits + f->other_bands_bits;
}

// Returns -1 when the caller must code the row again (the pair with mbaff) at the new frame_qp,
// otherwise 0. Until the last macroblock of a row it only gathers sums.
int ratecontrol_after_mb(const ratecontrol_t *rc, rc_frame_t *f, int x, int y, int qp, int bits) {
  lorv_frame_t *fdec = f->fdec;
  fdec->rc->row_bits[y] += bits;
  f->qp_sum_aq += qp;
  if (f->mb_cost) {
    const int i = x + y * f->mb_width;
    const int c = f->mb_cost[i] & 0x3FFF;
    // The same cost is weighted by the planned offset and by the QP really used, so the row's
    // training can allow for the difference between them.
    f->row_cost_planned += (double)c * exp2_fix8(f->qp_offset[i]);
    f->row_cost_coded += (double)c * exp2_fix8((float)qp - f->frame_qp);
  }
  if (x != f->mb_width - 1) return 0;
  f->qp_sum_rc += f->frame_qp * f->mb_width;
  const double row_planned = f->row_cost_planned, row_coded = f->row_cost_coded;
  // Cleared before every return below, so the next row, or another attempt at this one, starts
  // from zero.
  f->row_cost_planned = f->row_cost_coded = 0;
  if (!f->vbv) {
    f->cost_planned += row_planned;
    f->cost_coded += row_coded;
    return 0;
  }

  const float qs = qscale_of_qp(f->frame_qp);
  fdec->rc->row_qp[y] = f->frame_qp;
  fdec->rc->row_qscale[y] = qs;
  predictor_update(&f->row_pred[0], qs, (float)coded_cost(fdec->rc->row_satd[y], row_coded, row_planned),
                   (float)fdec->rc->row_bits[y]);
  // Trained where the reference row had the higher QP, matching the case in which
  // predict_slice_size adds this predictor.
  if (f->slice_type == RC_SLICE_P && f->ref0 && f->ref0->rc->row_qp[y] > f->frame_qp && f->intra_row_cost)
    predictor_update(&f->row_pred[1], qs, (float)coded_cost(f->intra_row_cost[y], row_coded, row_planned),
                     (float)fdec->rc->row_bits[y]);

  // Pairs: the upper row of a pair is finished only with the lower one.
  if (f->mbaff && !(y & 1)) return 0;

  const lorv_param_t *p = &rc->param;
  // The slice must have begun no later than this row's first macroblock: at 120 macroblocks per
  // row, row 10 needs a first macroblock of at most 1200.
  const int can_redo = f->redo_allowed && f->slice_first_mb <= y * f->mb_width;
  const float prev = fdec->rc->row_qp[y];
  float abs_max = (float)rc_qp_max(rc);
  if (rc->crf_max_step != 0) abs_max = fminf(abs_max, (float)(f->qp_before_vbv + rc->crf_max_step));
  float qp_max = fminf(prev + p->qpstep, abs_max);
  float qp_min = fmaxf(prev - p->qpstep, (float)p->qpmin);
  const float step = 0.5f;
  const double left = f->vbv_fill - f->planned_size;
  const double planned = f->slice_planned_size > 0 ? f->slice_planned_size : f->planned_size;
  // The reserve is 5%, or one row's share in small frames: 10 rows give 0.1 and 68 rows give 0.05.
  const double max_err = maxd(0.05, 1.0 / f->mb_height);

  if (y < f->band_last_row) {
    if (f->slice_type == RC_SLICE_B) {
      // B rows are kept no finer than the next row of their references.
      if (f->ref0) qp_min = fmaxf(qp_min, f->ref0->rc->row_qp[y + 1]);
      if (f->ref1) qp_min = fmaxf(qp_min, f->ref1->rc->row_qp[y + 1]);
      f->frame_qp = fmaxf(f->frame_qp, qp_min);
    }
    double tol = left * rc->rate_tol;
    if (f->slice_type != RC_SLICE_I) tol /= 2;
    double b1 = predict_slice_size(rc, f, y, f->frame_qp);
    double coded = 0;
    for (int r = f->band_first_row; r <= y; r++) coded += fdec->rc->row_bits[r];
    // Under 5% of the planned size is too little evidence, so none of the loops below may raise
    // the QP yet.
    if (coded < 0.05 * planned) qp_max = abs_max = prev;
    if (!rc->cbr_mode) qp_min = fmaxf(qp_min, f->qp_before_vbv);

    // Raises the QP while the prediction exceeds the plan by more than the tolerance, would eat
    // over half of what the plan leaves in the buffer, or exceeds the plan at a QP below the one
    // before VBV.
    while (f->frame_qp < qp_max && (b1 > f->planned_size + tol || f->vbv_fill - b1 < left * 0.5 ||
                                     (b1 > f->planned_size && f->frame_qp < f->qp_before_vbv))) {
      f->frame_qp += step;
      b1 = predict_slice_size(rc, f, y, f->frame_qp);
    }
    // Lowers it for a frame well under plan or one too small to prevent overflow: with a fill of
    // 950, a size of 1000 and 200 arriving, that is under 150 * 1.1 = 165 bits.
    while (f->frame_qp > qp_min && (f->frame_qp > f->first_row_qp || rc->one_frame_vbv) &&
           ((b1 < f->planned_size * 0.8 && f->frame_qp <= prev) ||
            b1 < (f->vbv_fill - rc->vbv_size + f->vbv_frame_bits) * 1.1)) {
      f->frame_qp -= step;
      b1 = predict_slice_size(rc, f, y, f->frame_qp);
    }
    // Runs last and up to abs_max, so the reserve in the buffer and in the frame limit may push
    // the QP beyond the usual step.
    while (f->frame_qp < abs_max && (f->vbv_fill - b1 < f->vbv_frame_bits * max_err ||
                                     f->max_frame_size - b1 < f->max_frame_size * max_err)) {
      f->frame_qp += step;
      b1 = predict_slice_size(rc, f, y, f->frame_qp);
    }
    f->estimated_size = b1 - f->other_bands_bits;
    if (f->frame_qp > qp_max && prev < qp_max && can_redo) {
      // Takes the midpoint, at least 1 above the old QP and within its step: from 30 with a step
      // of 4, a wanted 35 gives 32.5 and a wanted 38 gives 34. The rise on each attempt is what
      // ends the repetition.
      f->frame_qp = fminf(fmaxf((prev + f->frame_qp) * 0.5f, prev + 1), qp_max);
      goto redo;
    }
  } else {
    const double b1 = predict_slice_size(rc, f, y, f->frame_qp);
    f->estimated_size = b1 - f->other_bands_bits;
    // No later row can make up for an excess here, so the last row itself is repeated at the
    // highest QP allowed.
    if (b1 > f->vbv_fill - f->vbv_frame_bits * max_err && f->frame_qp < qp_max && can_redo) {
      f->frame_qp = qp_max;
      goto redo;
    }
  }
  // The row is accepted: these sums are the state to which a later redo returns.
  f->saved_qp_sum_rc = f->qp_sum_rc;
  f->saved_qp_sum_aq = f->qp_sum_aq;
  f->cost_planned += row_planned;
  f->cost_coded += row_coded;
  return 0;

redo:
  f->qp_sum_rc = f->saved_qp_sum_rc;
  f->qp_sum_aq = f->saved_qp_sum_aq;
  // The repeated macroblocks add their bits again, so the count must restart. What the row
  // predictors learned from the rejected attempt is kept.
  fdec->rc->row_bits[y] = 0;
  return -1;
}

// ---- Frame end --------------------------------------------------------------------

int vbv_update_buffer(ratecontrol_t *rc, rc_frame_t *f, int bits) {
  // Returns the filler needed in bytes, which is 0 without a VBV.
  if (!rc->vbv) return 0;
  const int64_t ts = time_scale_of(rc);
  const double before = (double)rc->vbv_fill_exact / ts - bits;
  // Measured after the frame leaves and before the refill, the lowest point of the interval; it
  // can be negative.
  if (before < rc->worst_fill) rc->worst_fill = before;
  rc->vbv_fill_exact -= (int64_t)bits * ts;
  if (rc->vbv_fill_exact < 0) {
    RC_LOG(rc, LORV_LOG_WARNING, "VBV underflow (frame %d, %.0f bits)\n", rc->frames_coded,
           (double)rc->vbv_fill_exact / ts);
    // The deficit is dropped here and not carried into the following frames.
    rc->vbv_fill_exact = 0;
  }
  const int64_t ticks = f->cpb_duration_ticks > 0 ? f->cpb_duration_ticks : (int64_t)(ts / (tick_of(rc) * rc->fps));
  // In bits times the time scale: 3000000 bit/s for 2 ticks of 1/50 s adds 6000000, which is
  // 120000 bits.
  rc->vbv_fill_exact += rc->rate_unscaled * tick_of(rc) * ticks;
  const int64_t full = rc->size_unscaled * ts;
  if (rc->nal_hrd && rc->hrd_cbr && rc->vbv_fill_exact > full) {
    const int64_t over = rc->vbv_fill_exact - full;
    // Rounded up to whole bytes: an excess of 1001 bits needs 126.
    const int filler = (int)((over + 8 * ts - 1) / (8 * ts));
    const int overhead = FILLER_OVERHEAD(rc->param.annexb);
    // A filler unit cannot be smaller than its overhead, so at least that much is charged;
    // hrd_frame_timing applies the same minimum.
    rc->vbv_fill_exact -= (int64_t)(filler > overhead ? filler : overhead) * 8 * ts;
    return filler;
  }
  if (rc->vbv_fill_exact > full) rc->vbv_fill_exact = full;
  return 0;
}

void ratecontrol_hrd_fullness(ratecontrol_t *rc, int *delay, int *offset) {
  const int64_t ts = time_scale_of(rc);
  const int64_t full = rc->size_unscaled * ts;
  const double denom = (double)rc->rate_unscaled * ts / rc->hrd_multiply_denom;
  if (rc->vbv_fill_exact < 0 || rc->vbv_fill_exact > full)
    RC_LOG(rc, LORV_LOG_WARNING, "CPB %s: %.0lf bits in a %.0lf-bit buffer\n",
           rc->vbv_fill_exact < 0 ? "underflow" : "overflow", (double)rc->vbv_fill_exact / denom,
           (double)full / denom);
  // 90 kHz ticks of the fill at the signalled rate, rounded: in exact
  // arithmetic, since the scaled rate of the SPS need not divide evenly by
  // the multiply denominator.
  const unsigned __int128 rate_ts = (unsigned __int128)rc->rate_unscaled * (uint64_t)ts;
  const int64_t fill = rc->vbv_fill_exact < 0 ? 0 : rc->vbv_fill_exact;
  // Adding half the divisor rounds to nearest: 1500000 bits at 3000000 bit/s are 45000 ticks.
  const int64_t d = (int64_t)(((unsigned __int128)180000 * (uint64_t)fill + rate_ts) / (2 * rate_ts));
  // The offset is the rest of a full buffer, so delay and offset always add up to the same total:
  // 90000 - 45000 for a buffer of 3000000 bits.
  const int64_t o = (int64_t)(((unsigned __int128)180000 * (uint64_t)full + rate_ts) / (2 * rate_ts)) - d;
  // Kept for hrd_frame_timing, which needs the delay before it times the first frame.
  rc->initial_cpb_removal_delay = (int)d;
  rc->initial_cpb_removal_delay_offset = (int)o;
  *delay = (int)d;
  *offset = (int)o;
}

void hrd_frame_timing(ratecontrol_t *rc, const rc_frame_t *f, int bits, int filler, lorv_hrd_t *timing) {
  if (!rc->nal_hrd) return;
  const double t = (double)tick_of(rc) / time_scale_of(rc);
  double initial, removal;
  if (rc->frames_coded == 0) {
    initial = 0;
    removal = rc->first_au_time = rc->initial_cpb_removal_delay / 90000.0;
  } else {
    // The removal delay counts from the last keyframe's removal, so a keyframe computes its own
    // time from the old base before it becomes the new one.
    removal = rc->first_au_time + f->cpb_removal_delay * t;
    double earliest;
    if (f->keyframe) {
      rc->first_au_time = removal;
      earliest = removal - rc->initial_cpb_removal_delay / 90000.0;
    } else {
      earliest = removal - (rc->initial_cpb_removal_delay + rc->initial_cpb_removal_delay_offset) / 90000.0;
    }
    // At constant rate the data arrives without gaps; otherwise a frame waits for its earliest
    // permitted time.
    initial = rc->hrd_cbr ? rc->prev_final_arrival : maxd(rc->prev_final_arrival, earliest);
  }
  const int overhead = FILLER_OVERHEAD(rc->param.annexb);
  const double filler_bits = filler > 0 ? (filler > overhead ? filler : overhead) * 8.0 : 0;
  rc->prev_final_arrival = initial + (bits + filler_bits) / rc->rate_unscaled;
  if (timing) {
    timing->cpb_initial_arrival_time = initial;
    timing->cpb_final_arrival_time = rc->prev_final_arrival;
    timing->cpb_removal_time = removal;
    timing->dpb_output_time = f->dpb_output_delay * t + removal;
  }
}

// ---- The lookahead's plan ---------------------------------------------------------

void vbv_plan(lorv_frame_t **frames, int count, int keyframe_mode, double frame_seconds, vbv_plan_cost_t cost,
              void *opaque) {
  // Index 0 is the frame before the stretch to plan, so the search for the first anchor starts at
  // 1; with no anchor nothing is written.
  int cur = 1;
  while (cur < count && frames[cur]->type == FRAME_TYPE_B) cur++;
  if (cur >= count) return;
  lorv_frame_t *plan = frames[keyframe_mode ? 0 : cur];
  if (!plan) return;
  int last = 0, idx = 0;
  auto seconds = [&](const lorv_frame_t *fr) {
    return fr->duration_seconds > 0 ? (double)fr->duration_seconds : frame_seconds;
  };
  // One slot stays free for the closing entry.
  while (cur < count && idx < FRAME_PLAN_MAX - 1) {
    lorv_frame_t *anchor = frames[cur];
    const int intra = FRAME_TYPE_IS_INTRA(anchor->type);
    // Outside keyframe mode the plan belongs to the first anchor, which is not listed in its own
    // plan.
    if (plan != anchor || keyframe_mode) {
      const int p0 = intra ? cur : last;
      if (!frames[p0]) break;
      cost(opaque, frames, p0, cur, cur);
      plan->rc->planned_cost[idx] = anchor->la->cost_est_aq[cur - p0][0];
      plan->rc->planned_type[idx] = (int8_t)(anchor->type == FRAME_TYPE_AUTO ? FRAME_TYPE_P : anchor->type);
      plan->rc->planned_cpb_duration[idx] = seconds(anchor);
      idx++;
    }
    // B-frames are entered after the anchor they wait for, in coding order: P0 B1 B2 P3 gives P3,
    // B1, B2, with B1's cost at [1][2] and B2's at [2][1].
    for (int i = last + 1; i < cur && idx < FRAME_PLAN_MAX - 1 && frames[last]; i++) {
      cost(opaque, frames, last, cur, i);
      plan->rc->planned_cost[idx] = frames[i]->la->cost_est_aq[i - last][cur - i];
      plan->rc->planned_type[idx] = FRAME_TYPE_B;
      plan->rc->planned_cpb_duration[idx] = seconds(frames[i]);
      idx++;
    }
    last = cur;
    cur++;
    while (cur < count && frames[cur]->type == FRAME_TYPE_B) cur++;
  }
  plan->rc->planned_type[idx] = FRAME_TYPE_AUTO;
  // The closing entry needs a duration as well, because plan_qscale adds it before testing the
  // type.
  plan->rc->planned_cpb_duration[idx] = frame_seconds;
}
