// Quantiser selection: constant QP, constant rate factor and one-pass average bitrate, the frame QP at frame start and the model update at frame end.
#include "encoder/ratecontrol/ratecontrol.h"

#include <math.h>
#include <string.h>

#include "base/intops.h"
#include "base/mem.h"
#include "core/quant_tables.h"
#include "encoder/lookahead/lookahead_frame.h"
#include "encoder/ratecontrol/aq.h"
#include "encoder/ratecontrol/ratecontrol_frame.h"
#include "encoder/ratecontrol/twopass.h"
#include "encoder/ratecontrol/vbv.h"

// ---- Conversions and predictors -------------------------------------------------

float qscale_of_qp(float qp) { return 0.85f * powf(2.0f, (qp - 12.0f) / 6.0f); }
// Inverse of qscale_of_qp: a qscale of 0.85 is QP 12 and each doubling adds 6, so 1.7 gives 18.
// The input must be above zero for a finite result.
float qp_of_qscale(float qscale) { return 12.0f + 6.0f * log2f(qscale / 0.85f); }

// coeff, offset and count are sums decayed alike, so dividing by count yields their weighted
// means. A fresh predictor with coeff 2 puts a cost of 1000 at q 2 at 2 * 1000 / 2 = 1000 bits.
float predictor_size(const size_predictor_t *p, float q, float cost) {
  return (p->coeff * cost + p->offset) / (q * p->count);
}

// Learns bits * q as a straight line over cost: a slope in coeff and a constant part in offset,
// which predictor_size reads back.
void predictor_update(size_predictor_t *p, float q, float cost, float bits) {
  // A tiny cost would make the slope below meaningless, and zero would divide by zero, so such a
  // frame leaves the predictor as it was.
  if (cost < 10) return;
  const float old = p->coeff / p->count;
  const float fresh = bits * q / cost;
  // One frame moves the slope by at most a factor of 1.5 from the mean; the remainder goes to the
  // offset. With a mean of 2, q 1, cost 1000 and 5000 bits, fresh is 5, clipped is 3 and off is
  // 2000.
  float clipped = fresh < old / 1.5f ? old / 1.5f : fresh > old * 1.5f ? old * 1.5f : fresh;
  float off = bits * q - clipped * cost;
  // The clamped slope alone already exceeds the real size, so the measured slope is taken whole
  // instead of storing a negative offset. Drops are therefore learnt faster than rises.
  if (off < 0) {
    clipped = fresh;
    off = 0;
  }
  // All three sums must age by the same factor or the means drift. At a decay of 0.5 count runs 1,
  // 1.5, 1.75 towards 2, so the newest frame weighs about half.
  p->count = p->count * p->decay + 1;
  p->coeff = p->coeff * p->decay + clipped;
  p->offset = p->offset * p->decay + off;
}

// A count of 1 makes the starting guess weigh like one observed frame and keeps the division in
// predictor_size valid before anything is learnt.
static void predictor_init(size_predictor_t *p, float coeff) {
  p->coeff = coeff;
  p->count = 1;
  p->decay = 0.5f;
  p->offset = 0;
}

static double clipd(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

// ---- Open -------------------------------------------------------------------------

static double crf_base(const ratecontrol_t *rc) { return rc->mb_total * (rc->param.bframes > 0 ? 120.0 : 80.0); }
// QP shift that goes with the macroblock-tree: a qcomp of 0.6 gives 5.4. crf_factor_update adds it
// and ratecontrol_report takes it off again, so the reported figure stays on the caller's CRF
// scale.
static double mbtree_offset(const ratecontrol_t *rc) { return rc->mbtree ? (1 - rc->param.qcomp) * 13.5 : 0; }

// Solves the rate equation for its divisor: without the macroblock-tree, a frame whose blurred
// complexity equals crf_base comes out of rate_eq at exactly the qscale of crf. Must run again
// whenever crf changes.
static void crf_factor_update(ratecontrol_t *rc) {
  if (rc->rc_method != LORV_RC_CRF) return;
  rc->crf_factor =
      pow(crf_base(rc), 1 - rc->qcomp_eff) / qscale_of_qp((float)(rc->param.crf + mbtree_offset(rc)));
}

// QPs above 51 are open only under VBV; otherwise the caller's qpmax is cut to 51.
int rc_qp_max(const ratecontrol_t *rc) {
  const int cap = rc->vbv ? LORV_QP_MAX : 51;
  return rc->param.qpmax < cap ? rc->param.qpmax : cap;
}

// On failure the result is -1, *out stays null and what was allocated is released; *out is set
// only once everything has succeeded.
int ratecontrol_open(ratecontrol_t **out, const ratecontrol_config_t *config) {
  *out = nullptr;
  ratecontrol_t *rc = (ratecontrol_t *)lorv_calloc(sizeof(ratecontrol_t));
  if (!rc) return -1;
  // The parameters are copied, so ratecontrol_reconfigure can change them without touching the
  // caller's. The pointers inside config are not: the SPS is read at each frame start and must
  // outlive this object.
  rc->config = *config;
  rc->param = *config->param;
  const lorv_param_t *p = &rc->param;
  rc->rc_method = p->rc_method;
  // abr covers one-pass CRF as well as one-pass bitrate, since both use the rate equation.
  // Constant QP sets neither flag, even when it reads stats.
  rc->abr = p->rc_method != LORV_RC_CQP && !p->stat_read;
  rc->two_pass = p->rc_method == LORV_RC_ABR && p->stat_read;
  rc->stat_read = p->stat_read;
  rc->mbtree = p->mbtree;
  rc->aq = p->aq_mode > 0;
  rc->fps = p->fps_num > 0 && p->fps_den > 0 ? (float)p->fps_num / (float)p->fps_den : 25.0;
  // At 1 the exponent 1 - qcomp_eff becomes 0, so blurred complexity no longer steers the
  // quantiser; with the macroblock-tree, qcomp acts through frame duration and mbtree_offset
  // instead.
  rc->qcomp_eff = rc->mbtree ? 1 : p->qcomp;
  rc->pbratio = rc->mbtree ? 1 : p->pbratio;
  rc->bitrate_bps = p->bitrate * 1000.0;
  rc->rate_tol = p->ratetol;
  rc->mb_width = config->mb_width;
  rc->mb_height = config->mb_height;
  rc->mb_total = config->mb_width * config->mb_height;
  rc->last_anchor_type = -1;
  rc->decay = 1;

  if (p->rc_method == LORV_RC_CRF && p->stat_read) {
    RC_LOG(rc, LORV_LOG_ERROR, "constant rate-factor is incompatible with 2pass.\n");
    lorv_free(rc);
    return -1;
  }
  if (vbv_configure(rc, 1) < 0) {
    lorv_free(rc);
    return -1;
  }
  if (rc->rate_tol < 0.01) {
    RC_LOG(rc, LORV_LOG_WARNING, "bitrate tolerance too small, using .01\n");
    rc->rate_tol = 0.01;
  }
  if (rc->abr) {
    const double init_qp = p->rc_method == LORV_RC_CRF ? p->crf : 24;
    // The tiny weight gives the anchor mean a defined value from the start, yet the first real
    // frame, which adds a weight of 1, outvotes it almost entirely.
    rc->anchor_qp_weight = 0.01;
    rc->anchor_qp_sum = init_qp * 0.01;
    // Must be non-zero, as estimate_qscale divides the bit window by it for the first frame's rate
    // factor.
    rc->cplx_ratio_sum = 0.01 * pow(700000.0, rc->qcomp_eff) * sqrt((double)rc->mb_total);
    rc->target_bits_window = rc->bitrate_bps / rc->fps;
    rc->last_anchor_type = RC_SLICE_I;
  }
  // Ratios between qscales become QP distances here: a ratio of 2 is 6 QP, 1.4 about 2.9, and 1 is
  // no offset.
  rc->ip_offset = 6.0 * log2(p->ipratio);
  rc->pb_offset = 6.0 * log2(rc->pbratio);
  rc->const_qp[RC_SLICE_P] = p->qp;
  rc->const_qp[RC_SLICE_I] = clip3(0, LORV_QP_MAX, (int)(p->qp - rc->ip_offset + 0.5));
  rc->const_qp[RC_SLICE_B] = clip3(0, LORV_QP_MAX, (int)(p->qp + rc->pb_offset + 0.5));
  // The per-frame QP step as a qscale factor: a qpstep of 4 gives about 1.59, by which
  // estimate_qscale multiplies and divides the previous value.
  rc->qscale_step = pow(2.0, p->qpstep / 6.0);
  rc->last_qscale = qscale_of_qp(26);
  const float start_qp = p->rc_method == LORV_RC_CRF ? p->crf : 24;
  for (int t = 0; t < 3; t++) {
    rc->last_qscale_by_type[t] = qscale_of_qp(start_qp);
    rc->qscale_min[t] = qscale_of_qp((float)p->qpmin);
    rc->qscale_max[t] = qscale_of_qp((float)rc_qp_max(rc));
    predictor_init(&rc->size_pred[t], 2);
    predictor_init(&rc->row_pred[t][0], 0.25f);
    predictor_init(&rc->row_pred[t][1], 0.25f);
  }
  rc->b_from_p_pred = rc->size_pred[RC_SLICE_P];
  crf_factor_update(rc);
  if (zones_parse(&rc->zones, p, config->log, config->log_opaque) < 0) {
    RC_LOG(rc, LORV_LOG_ERROR, "failed to parse zones\n");
    // From here on the object may own zones, stats entries and an output file, so failures go
    // through ratecontrol_close rather than a plain free.
    ratecontrol_close(rc);
    return -1;
  }
  if ((p->stat_read && twopass_open(rc) < 0) || (p->stat_write && stats_out_open(rc) < 0)) {
    ratecontrol_close(rc);
    return -1;
  }
  if (rc->two_pass) {
    // The plan's walk left its marks; the pass starts from the I/P anchors.
    for (int t = 0; t < 3; t++) rc->last_qscale_by_type[t] = qscale_of_qp(24);
  }
  *out = rc;
  return 0;
}

// Accepts null, and also a half-opened object, since ratecontrol_open calls it on its later
// failures. The object itself goes last because the rest hangs off it.
void ratecontrol_close(ratecontrol_t *rc) {
  if (!rc) return;
  stats_out_close(rc);
  zones_free(&rc->zones);
  lorv_free(rc->entries);
  lorv_free(rc);
}

int ratecontrol_type_of(ratecontrol_t *rc, int frame_number) {
  return rc->stat_read ? twopass_type_of(rc, frame_number) : FRAME_TYPE_AUTO;
}

// Null without a stats file or for a frame number beyond it, so users of f->entry test it first.
// The pointer is into rc->entries and ends with ratecontrol_close.
const ratecontrol_entry_t *ratecontrol_entry_of(const ratecontrol_t *rc, int frame_number) {
  return rc->stat_read && frame_number >= 0 && frame_number < rc->num_entries ? &rc->entries[frame_number] : nullptr;
}

// Reports settings only where they change, by comparing with the zone of the previous call. It
// therefore has to be called in frame order; null means keep the current settings.
const lorv_param_t *ratecontrol_zone_settings(ratecontrol_t *rc, int frame_number) {
  if (rc->zones.count <= 1) return nullptr;
  const rc_zone_t *z = zones_find(&rc->zones, frame_number);
  const rc_zone_t *prev = rc->prev_zone;
  // Stored before the early returns, so that leaving a zone or staying in one is remembered too.
  rc->prev_zone = z;
  if (!z || (prev && prev->param == z->param)) return nullptr;
  // The very first zone seen needs no switch when it carries the base settings of list[0].
  if (!prev && z->param == rc->zones.list[0].param) return nullptr;
  return z->param;
}

// Only these five fields are taken over; changes elsewhere in param are ignored. Values derived
// from them are recomputed below.
void ratecontrol_reconfigure(ratecontrol_t *rc, const lorv_param_t *param) {
  rc->param.crf = param->crf;
  rc->param.crf_max = param->crf_max;
  rc->param.bitrate = param->bitrate;
  rc->param.vbv_maxrate = param->vbv_maxrate;
  rc->param.vbv_bufsize = param->vbv_bufsize;
  rc->bitrate_bps = param->bitrate * 1000.0;
  crf_factor_update(rc);
  vbv_configure(rc, 0);
}

// With neither, ratecontrol_mb_quant has no offset to add and every macroblock gets the frame QP.
int ratecontrol_varies_qp(const ratecontrol_t *rc) { return rc->vbv || rc->aq; }

// ---- Frame start ------------------------------------------------------------------

static int clamp_index(int v) { return v < 0 ? 0 : v > LORV_BFRAME_MAX + 1 ? LORV_BFRAME_MAX + 1 : v; }

// The intra-refresh columns of a P frame are coded intra whatever the
// lookahead found cheaper: each of their macroblocks costs its intra
// estimate, scaled to the P level, instead of its inter one, in the frame and
// row costs the buffer is planned with.
static void refresh_columns_cost(const ratecontrol_t *rc, rc_frame_t *f, const rc_frame_in_t *in, int d0, int rows) {
  const lookahead_frame_t *la = in->fenc->la;
  const uint16_t *inter = la->mb_cost[d0][0], *intra = la->intra_cost;
  const uint16_t *factor = rc->param.aq_mode ? la->inv_qscale_factor : nullptr;
  const int first = in->fdec->pir_start_col, last = in->fdec->pir_end_col;
  // Missing costs or a column range outside the frame leave the lookahead's costs untouched.
  if (!inter || !intra || first < 0 || last >= rc->mb_width || first > last) return;
  // In 1/256 steps as the costs are; validation bounds the ratio below only.
  const double ipratio_q8 = floor(256.0 * fmin(rc->param.ipratio, 1e6));
  int64_t frame = f->frame_satd;
  for (int y = 0; y < rc->mb_height; y++) {
    int64_t row = 0;
    for (int x = first; x <= last; x++) {
      const int i = x + y * rc->mb_width;
      // Intra 1000 at a ratio of 1.4 (358 in 1/256 steps) becomes 1398; against inter 900 that
      // adds 498, and a weight of 128 halves it to 249. The result is negative where intra is
      // cheaper.
      int64_t diff = (int64_t)floor((intra[i] * ipratio_q8 + 128) / 256) - (inter[i] & 0x3fff);  // below the list bits
      if (factor) diff = (diff * factor[i] + 128) >> 8;
      row += diff;
    }
    frame += row;
    // Without valid row costs the rows were zeroed by frame_cost_of and stay so; only the frame
    // cost is corrected.
    if (rows) {
      const int64_t r = in->fdec->rc->row_satd[y] + row;
      in->fdec->rc->row_satd[y] = (int)(r < 0 ? 0 : r > INT32_MAX ? INT32_MAX : r);
    }
  }
  f->frame_satd = (int)(frame < 0 ? 0 : frame > INT32_MAX ? INT32_MAX : frame);
}

// The lookahead's costs of the frame as it is coded, weighted by the
// macroblock-tree's offsets (B-frames by their AQ offsets, which the cached
// weights already are): the frame cost over the scored macroblocks, and the
// row costs (the intra rows too under VBV, for a frame that is not I).
static void mbtree_weighted_costs(const ratecontrol_t *rc, lorv_frame_t *fenc, int d0, int d1, int slice_type) {
  mbtree_weight_costs(fenc, d0, d1, fenc->type == FRAME_TYPE_B, rc->mb_width, rc->mb_height, rc->vbv,
                      rc->vbv && slice_type != RC_SLICE_I);
}

// Overwrites the cached row costs and cost_est_aq, but reads only the unweighted macroblock costs
// and the offsets, so repeating the call does not weight twice.
void mbtree_weight_costs(lorv_frame_t *fenc, int d0, int d1, int aq_only, int w, int h, int with_rows,
                         int with_intra_rows) {
  lookahead_frame_t *la = fenc->la;
  const uint16_t *costs = la->mb_cost[d0][d1];
  if (!costs || !la->qp_offset) return;
  const int small = w <= 2 || h <= 2;
  const int rows = with_rows && la->row_cost[d0][d1];
  const int intra_rows = rows && with_intra_rows && la->row_cost[0][0];
  const float *offset = aq_only ? la->qp_offset_aq : la->qp_offset;
  int64_t total = 0;
  for (int y = 0; y < h; y++) {
    int64_t row = 0, intra_row = 0;
    for (int x = 0; x < w; x++) {
      const int i = x + y * w;
      const int weight = exp2_fix8(offset[i]);
      // The mask drops the two bits above the cost. A weight of 256 is 1: an offset of +6 gives
      // 128 and turns a cost of 1000 into 500, while -6 gives 512 and 2000.
      const int c = ((costs[i] & 0x3FFF) * weight + 128) >> 8;
      row += c;
      if (intra_rows) intra_row += (la->intra_cost[i] * weight + 128) >> 8;
      // The frame total skips the border macroblocks, while the row sums include them, so the rows
      // add up to more. A frame at most two macroblocks wide or high has no interior and counts
      // them all.
      if (small || (x > 0 && x < w - 1 && y > 0 && y < h - 1)) total += c;
    }
    if (rows) la->row_cost[d0][d1][y] = (int)(row < INT32_MAX ? row : INT32_MAX);
    if (intra_rows) la->row_cost[0][0][y] = (int)(intra_row < INT32_MAX ? intra_row : INT32_MAX);
  }
  la->cost_est_aq[d0][d1] = (int)(total < INT32_MAX ? total : INT32_MAX);
}

// The lookahead's cost of the frame as it is coded, and its row costs.
static void frame_cost_of(const ratecontrol_t *rc, rc_frame_t *f, const rc_frame_in_t *in) {
  lorv_frame_t *fenc = in->fenc;
  int d0 = 0, d1 = 0;
  if (in->slice_type == RC_SLICE_P) {
    d0 = clamp_index(fenc->bframes_before + 1);
  } else if (in->slice_type == RC_SLICE_B && in->ref0 && in->ref1) {
    // POC advances by two per frame, hence the halving: POC 4 between references at 0 and 8 gives
    // d0 = d1 = 2.
    d0 = clamp_index((fenc->poc - in->ref0->poc) / 2);
    d1 = clamp_index((in->ref1->poc - fenc->poc) / 2);
  }
  f->cost_d0 = d0;
  f->cost_d1 = d1;
  const int cost = fenc->la->cost_est_aq[d0][d1];
  if (rc->mbtree && !rc->param.stat_read && cost >= 0) mbtree_weighted_costs(rc, fenc, d0, d1, in->slice_type);
  // Read again rather than taken from `cost`, because the weighting above may have replaced it. A
  // negative entry means no estimate and counts as 0.
  f->frame_satd = fenc->la->cost_est_aq[d0][d1] > 0 ? fenc->la->cost_est_aq[d0][d1] : 0;
  f->intra_row_cost = nullptr;
  const int *rows = fenc->la->row_cost[d0][d1];
  // A first row of -1 marks row costs that were never computed; they must not reach the row
  // planning.
  const int have_rows = rc->vbv && rows && rows[0] != -1 && cost >= 0;
  if (have_rows) {
    memcpy(in->fdec->rc->row_satd, rows, sizeof(int) * (size_t)rc->mb_height);
    const int *intra = fenc->la->row_cost[0][0];
    if (intra && intra[0] != -1 && fenc->la->cost_est[0][0] >= 0) f->intra_row_cost = intra;
  } else {
    memset(in->fdec->rc->row_satd, 0, sizeof(int) * (size_t)rc->mb_height);
  }
  // Has to follow the copy of the row costs, which it adjusts in place.
  if (rc->vbv && rc->param.intra_refresh && in->slice_type == RC_SLICE_P && cost >= 0)
    refresh_columns_cost(rc, f, in, d0, have_rows);
}

// q of the rate equation for a frame of complexity `blurred` (texture bits
// `satd`) of slice type `type`.
static double rate_eq(ratecontrol_t *rc, int type, int satd, double blurred, double duration, double rate_factor) {
  double q = rc->mbtree ? pow(0.04 / duration, 1 - rc->param.qcomp) : pow(blurred, 1 - rc->qcomp_eff);
  // A frame without cost, or a result that is not finite, repeats the last quantiser of its type
  // and leaves last_rc_eq as it was.
  if (!isfinite(q) || satd == 0) return rc->last_qscale_by_type[type];
  // Kept before the rate factor is applied: ratecontrol_end divides by it to measure bits against
  // complexity alone.
  rc->last_rc_eq = q;
  q /= rate_factor;
  rc->last_qscale = q;
  return q;
}

// The QP limits come after the VBV and so have the last word. With a crf_max_step of 3, a frame
// wanting QP 23 before VBV goes no higher than 26; if the limits cross, the minimum wins.
static double limit_qscale(ratecontrol_t *rc, rc_frame_t *f, int type, double q) {
  if (rc->vbv && f->frame_satd > 0) q = vbv_limit_qscale(rc, f, q);
  double lmin = rc->qscale_min[type], lmax = rc->qscale_max[type];
  if (rc->crf_max_step != 0) {
    double m = qscale_of_qp((float)(f->qp_before_vbv + rc->crf_max_step));
    if (m < lmax) lmax = m;
  }
  if (lmin >= lmax) return lmin;
  return clipd(q, lmin, lmax);
}

static double clipped_duration(double seconds) { return clipd(seconds, 0.01, 1.0); }

// Takes one of three routes: B-frames derive their QP from their references, a second pass follows
// its plan, and other frames use the rate equation. Only the last two update last_qscale_by_type.
static double estimate_qscale(ratecontrol_t *rc, rc_frame_t *f, const rc_frame_in_t *in) {
  const int type = in->slice_type;
  lorv_frame_t *fenc = in->fenc;
  // A mismatch with the first pass is only logged; coding goes on with the planned entry.
  if (rc->two_pass && f->entry && f->entry->slice_type != type) {
    const char names[3] = {'P', 'B', 'I'};
    RC_LOG(rc, LORV_LOG_ERROR, "slice=%c but 2pass stats say %c\n", names[type], names[f->entry->slice_type]);
  }
  if (type == RC_SLICE_B) {
    const lorv_frame_t *r0 = in->ref0, *r1 = in->ref1;
    double q;
    if (!r0 || !r1) {
      q = qp_of_qscale((float)rc->last_qscale_by_type[RC_SLICE_P]);
    } else {
      // ratecontrol_begin_frame stores the frame QP here provisionally, so a reference that is
      // still being coded has a usable value. A B reference carries half the B offset, which is
      // removed to reach the P level.
      double q0 = r0->qp_avg_rc, q1 = r1->qp_avg_rc;
      if (r0->type == FRAME_TYPE_BREF) q0 -= rc->pb_offset / 2;
      if (r1->type == FRAME_TYPE_BREF) q1 -= rc->pb_offset / 2;
      // Intra references sit ip_offset lower than P frames. If only one is intra, the other alone
      // is used; if both are, the offset is added back to their mean.
      const int i0 = FRAME_TYPE_IS_INTRA(r0->type), i1 = FRAME_TYPE_IS_INTRA(r1->type);
      // The nearer reference weighs more, as each QP is multiplied by the other's distance: QP 20
      // at distance 2 and 26 at distance 4 give (20 * 4 + 26 * 2) / 6 = 22.
      const int dt0 = abs(fenc->poc - r0->poc), dt1 = abs(fenc->poc - r1->poc);
      if (i0 && i1)
        q = (q0 + q1) / 2 + rc->ip_offset;
      else if (i0)
        q = q1;
      else if (i1)
        q = q0;
      else
        q = dt0 + dt1 > 0 ? (q0 * dt1 + q1 * dt0) / (dt0 + dt1) : (q0 + q1) / 2;
    }
    q += fenc->type == FRAME_TYPE_BREF ? rc->pb_offset / 2 : rc->pb_offset;
    // A B-frame's size is predicted from the cost of the last anchor, the same input b_from_p_pred
    // is trained on in ratecontrol_end.
    f->planned_size = predictor_size(&rc->b_from_p_pred, qscale_of_qp((float)q), (float)rc->last_satd);
    if (rc->vbv && f->planned_size > f->max_frame_size) f->planned_size = f->max_frame_size;
    f->qp_before_vbv = (float)q;
    return qscale_of_qp((float)q);
  }

  double abr_buffer = 2 * rc->rate_tol * rc->bitrate_bps;
  const double duration = clipped_duration(fenc->duration_seconds > 0 ? fenc->duration_seconds : 1.0 / rc->fps);
  // Both sums halve each frame, giving weights of 1, 1/2, 1/4 and so on. Costs of 1000 then 2000
  // at 0.04 s each blur to 2500 / 1.5 = 1667.
  rc->recent_cplx_sum = rc->recent_cplx_sum * 0.5 + f->frame_satd / (duration / 0.04);
  rc->recent_cplx_count = rc->recent_cplx_count * 0.5 + 1;
  const double blurred = rc->recent_cplx_sum / rc->recent_cplx_count;
  double q, overflow = 1;
  if (rc->two_pass) {
    q = f->entry ? twopass_estimate_qscale(rc, f, in) : rc->last_qscale_by_type[type];
    f->qp_before_vbv = qp_of_qscale((float)q);
    rc->last_qscale_by_type[type] = rc->last_qscale = q;
    f->planned_size = f->entry ? twopass_entry_bits(f->entry, q) : 0;
    if (rc->vbv && f->planned_size > f->max_frame_size) f->planned_size = f->max_frame_size;
    f->estimated_size = f->planned_size;
    return q;
  }
  if (rc->rc_method == LORV_RC_CRF) {
    q = rate_eq(rc, type, f->frame_satd, blurred, duration, rc->crf_factor);
    q = zone_apply_qscale(rc, f->frame_number, q);
  } else {
    // The rate factor is wanted bits over measured bits * qscale per complexity. Frames that turn
    // out larger than expected grow the divisor, so the factor falls and q rises.
    q = rate_eq(rc, type, f->frame_satd, blurred, duration, rc->target_bits_window / rc->cplx_ratio_sum);
    q = zone_apply_qscale(rc, f->frame_number, q);
    if (!rc->cbr_mode && f->frame_satd > 0) {
      // Frames other frame threads are still coding count at their planned
      // sizes, as if they had finished.
      const int frames_done = rc->frames_coded + in->in_flight_count;
      double predicted_bits = (double)rc->total_bits;
      for (int i = 0; i < in->in_flight_count; i++) predicted_bits += in->in_flight[i]->planned_size;
      double time_done = frames_done / rc->fps;
      if (in->vfr && frames_done > 0 && rc->config.sps->vui.time_scale)
        time_done = (double)in->elapsed_ticks * rc->param.timebase_num / rc->param.timebase_den;
      const double wanted = time_done * rc->bitrate_bps;
      if (wanted > 0) {
        // The tolerance widens with the square root of time. At 1 Mbit/s and a tolerance of 1,
        // four seconds in, the buffer is 4 Mbit; being 2 Mbit over gives an overflow of 1.5, about
        // 3.5 QP more.
        abr_buffer *= time_done > 1 ? sqrt(time_done) : 1;
        overflow = clipd(1 + (predicted_bits - wanted) / abr_buffer, 0.5, 2);
        q *= overflow;
      }
    }
  }
  const double ipratio = fabs(rc->param.ipratio);
  if (type == RC_SLICE_I && rc->param.keyint > 1 && rc->last_anchor_type != RC_SLICE_I) {
    q = qscale_of_qp((float)(rc->anchor_qp_sum / rc->anchor_qp_weight)) / ipratio;
  } else if (rc->frames_started > 0 && rc->rc_method != LORV_RC_CRF) {
    // Holds the change from the last frame of this type to one step either way. A clear overshoot
    // doubles the step upwards, a clear undershoot downwards: a qpstep of 4 then allows 8.
    double lmin = rc->last_qscale_by_type[type] / rc->qscale_step;
    double lmax = rc->last_qscale_by_type[type] * rc->qscale_step;
    if (overflow > 1.1 && rc->frames_coded + in->in_flight_count > 3)
      lmax *= rc->qscale_step;
    else if (overflow < 0.9)
      lmin /= rc->qscale_step;
    q = clipd(q, lmin, lmax);
  } else if (rc->frames_started == 0 && rc->rc_method == LORV_RC_CRF && rc->qcomp_eff != 1) {
    // The first frame has no complexity history to blur, so it starts straight from the CRF.
    q = qscale_of_qp(rc->param.crf) / ipratio;
  }
  // Must be set before limit_qscale, which measures crf_max_step from it.
  f->qp_before_vbv = qp_of_qscale((float)q);
  q = limit_qscale(rc, f, type, q);

  rc->last_qscale_by_type[type] = rc->last_qscale = q;
  if (rc->frames_started == 0) rc->last_qscale_by_type[RC_SLICE_P] = q * ipratio;
  f->planned_size = predictor_size(&rc->size_pred[type], (float)q, (float)f->frame_satd);
  if (rc->vbv) {
    if (rc->one_frame_vbv) f->planned_size = f->vbv_frame_bits;
    if (f->planned_size > f->max_frame_size) f->planned_size = f->max_frame_size;
  }
  f->estimated_size = f->planned_size;
  return q;
}

// Order matters: frame_cost_of supplies the frame cost and vbv_frame_setup the size limits that
// estimate_qscale reads, and the final QP is known only after the forced value and the clip.
void ratecontrol_begin_frame(ratecontrol_t *rc, rc_frame_t *f, const rc_frame_in_t *in) {
  const lorv_param_t *p = &rc->param;
  lorv_frame_t *fenc = in->fenc;
  memset(f, 0, sizeof(*f));
  f->slice_type = in->slice_type;
  f->frame_type = fenc->type;
  f->frame_number = fenc->frame_number;
  f->fenc = fenc;
  f->fdec = in->fdec;
  f->ref0 = in->ref0;
  f->ref1 = in->ref1;
  f->mb_width = rc->mb_width;
  f->mb_height = rc->mb_height;
  f->vbv = rc->vbv;
  f->cpb_duration_ticks = fenc->cpb_duration;
  f->cpb_removal_delay = fenc->cpb_delay - in->cpb_delay_offset;
  f->dpb_output_delay = fenc->dpb_output_delay;
  f->keyframe = fenc->keyframe_flag;
  const sps_t *sps = rc->config.sps;
  // Duration in seconds from the VUI clock: 2 ticks of 1/50 s are 0.04. Without timing information
  // it is one frame at the nominal rate.
  f->cpb_duration = sps->vui.time_scale && fenc->cpb_duration > 0
                        ? (double)fenc->cpb_duration * sps->vui.num_units_in_tick / sps->vui.time_scale
                        : 1.0 / rc->fps;
  f->entry = ratecontrol_entry_of(rc, fenc->frame_number);
  // Constant QP leaves frame_satd at 0, which also keeps ratecontrol_end from training the size
  // predictor.
  if (rc->rc_method != LORV_RC_CQP) frame_cost_of(rc, f, in);
  if (rc->vbv) vbv_frame_setup(rc, f, in);
  if (in->slice_type != RC_SLICE_B) rc->pending_bframes = fenc->bframes_before;

  double q;
  if (rc->abr || rc->two_pass) {
    q = qp_of_qscale((float)estimate_qscale(rc, f, in));
  } else {
    if (fenc->type == FRAME_TYPE_BREF)
      q = (rc->const_qp[RC_SLICE_B] + rc->const_qp[RC_SLICE_P]) / 2;
    else
      q = rc->const_qp[in->slice_type];
    // Entry 0 holds the base settings and needs no change. A forced QP moves every slice type by
    // its distance from the constant P QP; a bitrate factor of 2 lowers the QP by 6.
    const rc_zone_t *z = rc->zones.count > 1 ? zones_find(&rc->zones, fenc->frame_number) : nullptr;
    if (z && z != &rc->zones.list[0])
      q = z->force_qp ? q + z->qp - rc->const_qp[RC_SLICE_P] : q - 6 * log2(z->bitrate_factor);
  }
  // Zero means not forced, so a stored 1 asks for QP 0. It replaces the computed QP but still
  // passes through the limits below.
  if (fenc->qp_plus_1) q = fenc->qp_plus_1 - 1;
  q = clipd(q, p->qpmin < rc_qp_max(rc) ? p->qpmin : rc_qp_max(rc), rc_qp_max(rc));
  f->frame_qp = (float)q;
  f->frame_qp_int = clip3(0, LORV_QP_MAX, (int)(q + 0.5));
  f->first_row_qp = f->frame_qp;
  if (f->entry) {
    ratecontrol_entry_t *e = &rc->entries[fenc->frame_number];
    e->new_qp = f->frame_qp_int;
    if (rc->two_pass) e->new_qscale = qscale_of_qp((float)q);
  }
  if (rc->aq && fenc->la->qp_offset)
    f->qp_offset = fenc->type == FRAME_TYPE_B ? fenc->la->qp_offset_aq : fenc->la->qp_offset;
  if (f->qp_offset && rc->rc_method != LORV_RC_CQP) f->mb_cost = fenc->la->mb_cost[f->cost_d0][f->cost_d1];
  in->fdec->qp_avg_rc = in->fdec->qp_avg_aq = f->frame_qp;
  fenc->qp_avg_rc = fenc->qp_avg_aq = f->frame_qp;

  rc->anchor_qp_sum *= 0.95;
  rc->anchor_qp_weight = rc->anchor_qp_weight * 0.95 + 1;
  rc->anchor_qp_sum += q + (in->slice_type == RC_SLICE_I ? rc->ip_offset : 0);
  if (in->slice_type != RC_SLICE_B) {
    rc->last_anchor_type = in->slice_type;
    rc->last_satd = f->frame_satd;
  }
  // Counted last, because estimate_qscale recognises the first frame by a count of 0.
  rc->frames_started++;
}

int ratecontrol_mb_quant(const ratecontrol_t *rc, const rc_frame_t *f, int x, int y) {
  const int hi = rc_qp_max(rc);
  float qp = f->frame_qp;
  if (f->qp_offset) {
    float offset = f->qp_offset[x + y * f->mb_width];
    // In the emergency range the offsets fade out towards the top.
    if (qp > QUANT_QP_MAX_H264) offset *= (LORV_QP_MAX - qp) / (LORV_QP_MAX - QUANT_QP_MAX_H264);
    qp += offset;
  }
  // When qpmin lies above the upper limit, the upper limit wins, as in the frame QP.
  const int lo = rc->param.qpmin < hi ? rc->param.qpmin : hi;
  qp = qp < lo ? lo : qp > hi ? hi : qp;  // before the conversion: a caller's offset may be huge
  return clip3(lo, hi, (int)(qp + 0.5f));
}

int ratecontrol_frame_qp(const ratecontrol_t *rc, const rc_frame_t *f) {
  const int hi = rc_qp_max(rc);
  return clip3(rc->param.qpmin < hi ? rc->param.qpmin : hi, hi, (int)(f->frame_qp + 0.5f));
}

// ---- Frame end --------------------------------------------------------------------

int ratecontrol_end(ratecontrol_t *rc, rc_frame_t *f, int bits, lorv_hrd_t *timing) {
  // qp_sum_rc holds one QP per macroblock, so the sums must be complete by now; with slice-thread
  // bands that means after ratecontrol_bands_merge.
  const float qp_avg = f->qp_sum_rc / (float)rc->mb_total;
  f->fdec->qp_avg_rc = qp_avg;
  f->fdec->qp_avg_aq = (float)f->qp_sum_aq / (float)rc->mb_total;
  f->fenc->qp_avg_rc = f->fdec->qp_avg_rc;
  f->fenc->qp_avg_aq = f->fdec->qp_avg_aq;

  if (rc->abr) {
    double r = bits * (double)qscale_of_qp(qp_avg) / rc->last_rc_eq;
    // B-frames are quantised more coarsely by pbratio; dividing it out puts them on the same scale
    // as the other frames.
    if (f->slice_type == RC_SLICE_B) r /= fabs(rc->pbratio);
    if (rc->last_rc_eq > 0 && isfinite(r)) rc->cplx_ratio_sum += r;
    // Both sums decay by the same factor, so their ratio, the rate factor, is unchanged by it
    // while older frames lose weight.
    rc->cplx_ratio_sum *= rc->decay;
    rc->target_bits_window += f->cpb_duration * rc->bitrate_bps;
    rc->target_bits_window *= rc->decay;
  }
  if (rc->vbv && f->slice_type == RC_SLICE_B) {
    rc->bframe_bits_sum += bits;
    // The predictor learns the mean size once per group: three B-frames of 6000 bits together
    // teach 2000 against the cost of their anchor. The sum then restarts.
    if (f->fenc->last_minigop_bframe && rc->pending_bframes > 0) {
      predictor_update(&rc->b_from_p_pred, qscale_of_qp(qp_avg), (float)rc->last_satd,
                       (float)rc->bframe_bits_sum / rc->pending_bframes);
      rc->bframe_bits_sum = 0;
    }
  }
  // The frame's size at its average QP teaches the predictor of its type.
  if (f->frame_satd >= rc->mb_total)
    predictor_update(&rc->size_pred[f->slice_type], qscale_of_qp(qp_avg),
                     (float)coded_cost(f->frame_satd, f->cost_coded, f->cost_planned), (float)bits);
  if (rc->vbv) {
    rc->row_pred[f->slice_type][0] = f->row_pred[0];
    rc->row_pred[f->slice_type][1] = f->row_pred[1];
  }
  if (rc->two_pass && f->entry) rc->expected_bits_sum += twopass_entry_bits(f->entry, qscale_of_qp((float)f->entry->new_qp));
  // The filler is in bytes, hence the 8 below. It is kept apart from total_bits, so the bitrate
  // control does not count it as spent on pictures.
  const int filler = vbv_update_buffer(rc, f, bits);
  rc->filler_bits_sum += (int64_t)filler * 8;
  hrd_frame_timing(rc, f, bits, filler, timing);
  rc->total_bits += bits;
  rc->frames_coded++;
  return filler;
}

int ratecontrol_write_stats(ratecontrol_t *rc, const rc_frame_t *f, stats_line_t *line) {
  // Having no stats file to write is success, not an error.
  if (!rc->stat_file) return 0;
  // A later pass writes the reference use it read, so a third pass keeps
  // the first pass's ordering.
  if (f->entry && f->entry->ref_count_n > 1) {
    line->ref_n = f->entry->ref_count_n;
    for (int i = 0; i < line->ref_n; i++) line->refs[i] = f->entry->ref_counts[i];
  }
  return stats_out_frame(rc, f->fenc, line);
}

void ratecontrol_report(const ratecontrol_t *rc) {
  // Only with practically no decay do the sums describe the whole encode, so otherwise no final
  // factor is printed.
  if (rc->abr && rc->decay > 0.9999 && rc->target_bits_window > 0) {
    const double mbtree_off = mbtree_offset(rc);
    // Reverses crf_factor_update with the measured rate factor, so the printed value is the CRF
    // that would give about this bitrate.
    const double f = pow(crf_base(rc), 1 - rc->qcomp_eff) * rc->cplx_ratio_sum / rc->target_bits_window;
    RC_LOG(rc, LORV_LOG_INFO, "final ratefactor: %.2f\n", qp_of_qscale((float)f) - mbtree_off);
  }
  if (rc->vbv && rc->frames_coded)
    RC_LOG(rc, LORV_LOG_DEBUG, "VBV lowest fullness: %.0f of %.0f bits (%.1f%%)\n", rc->worst_fill, rc->vbv_size,
           100.0 * rc->worst_fill / rc->vbv_size);
}
