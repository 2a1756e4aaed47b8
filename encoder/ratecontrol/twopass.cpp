// Later passes of a multi-pass encode: the statistics read at open, the quantiser curve planned over the whole clip, the per-frame correction and the frame types of the first pass.
#include "encoder/ratecontrol/twopass.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/intops.h"
#include "base/mem.h"
#include "base/osdep.h"
#include "encoder/ratecontrol/twopass_mbtree.h"
#include "encoder/ratecontrol/vbv.h"

static double clipd(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

double twopass_entry_bits(const ratecontrol_entry_t *e, double q) {
  return (e->tex_bits + 0.1) * pow(e->qscale / fmax(q, 0.1), 1.1) + e->mv_bits * sqrt(fmax(e->qscale, 1) / fmax(q, 1)) +
         e->misc_bits;
}

double zone_apply_qscale(const ratecontrol_t *rc, int n, double q) {
  const rc_zone_t *z = rc->zones.count > 1 ? zones_find(&rc->zones, n) : nullptr;
  // The first zone of the list changes nothing, the same as no zone at all. In the others a
  // bitrate factor of 2 halves the qscale, while a forced QP ignores q.
  if (!z || z == &rc->zones.list[0]) return q;
  return z->force_qp ? qscale_of_qp((float)z->qp) : q / z->bitrate_factor;
}

static double tick_seconds(const ratecontrol_t *rc) {
  const sps_t *sps = rc->config.sps;
  return sps->vui.time_scale ? (double)sps->vui.num_units_in_tick / sps->vui.time_scale : 1.0 / rc->fps;
}

static double entry_seconds(const ratecontrol_t *rc, const ratecontrol_entry_t *e) {
  // The lower bound keeps the callers' divisions finite for an entry with no duration; a frame
  // shown for several seconds counts as one second.
  return clipd(e->duration * tick_seconds(rc), 0.01, 1.0);
}

// The rate equation over an entry.
static double entry_rate_eq(ratecontrol_t *rc, const ratecontrol_entry_t *e, double rate_factor, int n, int zones) {
  // With the tree only the duration counts: a 0.02 s frame at qcomp 0.6 gives 2^0.4, about 1.32,
  // and a 0.04 s frame gives 1. Without it the blurred complexity decides, so blur_complexity has
  // to run first.
  double q = rc->mbtree ? pow(0.04 / entry_seconds(rc, e), 1 - rc->param.qcomp) : pow(e->blurred_cplx, 1 - rc->qcomp_eff);
  if (!isfinite(q) || e->tex_bits + e->mv_bits == 0) {
    // An entry without texture or motion bits says nothing about complexity, so it repeats the
    // last qscale of its type. The plan keeps last_qscale_by_type up to date between these calls
    // for that reason.
    q = rc->last_qscale_by_type[e->slice_type];
  } else {
    rc->last_rc_eq = q;
    q /= rate_factor;
    rc->last_qscale = q;
  }
  return zones ? zone_apply_qscale(rc, n, q) : q;
}

// The planned pass squashes q into the type's range in log space.
static double limit_qscale_2pass(const ratecontrol_t *rc, int type, double q) {
  const double lmin = rc->qscale_min[type], lmax = rc->qscale_max[type];
  if (lmin >= lmax) return lmin;
  const double lo = log(lmin), hi = log(lmax);
  // t runs from -0.5 at lmin to 0.5 at lmax before the logistic curve. The middle of the range
  // stays put, q at lmin lands about 12% of the way up, and no q gets past either limit. Equal
  // limits returned earlier because hi - lo would be 0 here.
  double t = (log(q) - lo) / (hi - lo) - 0.5;
  t = 1 / (1 + exp(-4 * t));
  return exp(t * (hi - lo) + lo);
}

// Ties a frame's qscale to its neighbours. The plan calls this from the last frame to the first,
// so what rc holds as "last" belongs to frames that follow in display order: an I-frame sees the
// P-frames after it, a B-frame the anchor after it. That state has to be reset before each walk.
static double diff_limited_q(ratecontrol_t *rc, const ratecontrol_entry_t *e, double q, int n, double *prev_weight) {
  const int type = e->slice_type;
  const double ipratio = fabs(rc->param.ipratio);
  if (type == RC_SLICE_I) {
    const double iq = q;
    if (rc->anchor_qp_weight <= 0) {
      q = iq;
    } else {
      // The average QP of the P-frames that follow. With a weight of 1 or more it alone sets the
      // I-frame, so a pq of 14 at ipratio 1.4 gives 10; at weight 0.5 half of that result is mixed
      // with half of the frame's own q. A negative ipratio leaves the P-frames out and divides the
      // frame's own q.
      const double pq = qscale_of_qp((float)(rc->anchor_qp_sum / rc->anchor_qp_weight));
      if (rc->param.ipratio < 0)
        q = iq / ipratio;
      else if (rc->anchor_qp_weight >= 1)
        q = pq / ipratio;
      else
        q = rc->anchor_qp_weight * pq / ipratio + (1 - rc->anchor_qp_weight) * iq;
    }
  } else if (type == RC_SLICE_B) {
    // The anchor's qscale replaces the B-frame's own value, unless pbratio is not positive or no
    // anchor has been seen yet. A reference B-frame stays at that level and only the others take
    // the ratio.
    if (rc->pbratio > 0 && rc->last_anchor_type >= 0) q = rc->last_qscale_by_type[rc->last_anchor_type];
    if (!e->is_reference) q *= fabs(rc->pbratio);
  } else if (n > 0 && rc->last_anchor_type == RC_SLICE_P && e[-1].slice_type == RC_SLICE_P && e[-1].tex_bits == 0) {
    // e[-1] is the frame displayed before this one, which the backward walk has not reached yet; n
    // > 0 keeps that read inside the array.
    q = rc->last_qscale_by_type[RC_SLICE_P];
  }
  if (type == rc->last_anchor_type && (type != RC_SLICE_I || *prev_weight < 1)) {
    const double last = rc->last_qscale_by_type[type];
    // For two I-frames in a row the limit holds only if the I-frame visited before had gathered a
    // P-frame weight below 1. With a step of 2 and a last value of 10, q stays within 5 to 20.
    q = clipd(q, last / rc->qscale_step, last * rc->qscale_step);
  }
  // Stored before the zone is applied, so a zone's change does not spread to the frames visited
  // next.
  rc->last_qscale_by_type[type] = q;
  if (type != RC_SLICE_B) rc->last_anchor_type = type;
  if (type == RC_SLICE_I) {
    *prev_weight = rc->anchor_qp_weight;
    rc->anchor_qp_weight = rc->anchor_qp_sum = 0;
  } else if (type == RC_SLICE_P) {
    // m shrinks as more of the P-frame is intra coded, which fades out the P-frames gathered so
    // far. Half intra gives m = 0.75, and a weight of 1 becomes 0.75 x 2 = 1.5; an all-intra frame
    // sets both sums to 0.
    const float r = (float)e->intra_mbs / (float)rc->mb_total;
    const float m = 1 - r * r;
    rc->anchor_qp_sum = m * (qp_of_qscale((float)q) + rc->anchor_qp_sum);
    rc->anchor_qp_weight = m * (1 + rc->anchor_qp_weight);
  }
  return zone_apply_qscale(rc, n, q);
}

// Gives each entry a weighted mean of the complexity around it. The Gaussian lowers the weight
// with distance, to about 0.61 at 10 frames, and w drops at frames with many intra blocks so that
// one scene has little effect on another. With cplxblur 20 the window reaches 39 frames ahead and
// 40 back.
static void blur_complexity(ratecontrol_t *rc) {
  const int n = rc->num_entries;
  const double blur = rc->param.cplxblur;
  const double mbs = rc->mb_total;
  for (int i = 0; i < n; i++) {
    double weight = 0, cplx = 0;
    float w = 1;
    for (int j = 1; j < blur * 2 && i + j < n; j++) {
      const ratecontrol_entry_t *e = &rc->entries[i + j];
      const float r = (float)(e->intra_mbs / mbs);
      // Applied before the frame is added: an all-intra frame ahead ends the loop and is left out
      // itself. The backward loop applies it afterwards, since such a frame belongs with those
      // that follow it.
      w *= 1 - r * r;
      if (w < 0.0001f) break;
      const double g = w * exp(-(double)j * j / 200.0);
      weight += g;
      cplx += g * (twopass_entry_bits(e, 1) - e->misc_bits) / (entry_seconds(rc, e) / 0.04);
    }
    w = 1;
    for (int j = 0; j <= blur * 2 && j <= i; j++) {
      const ratecontrol_entry_t *e = &rc->entries[i - j];
      const double g = w * exp(-(double)j * j / 200.0);
      weight += g;
      // Texture and motion bits at qscale 1, scaled to a 0.04 s frame: 5000 bits in 0.02 s count
      // as 10000.
      cplx += g * (twopass_entry_bits(e, 1) - e->misc_bits) / (entry_seconds(rc, e) / 0.04);
      const float r = (float)(e->intra_mbs / mbs);
      w *= 1 - r * r;
      if (w < 0.0001f) break;
    }
    rc->entries[i].blurred_cplx = (float)(weight > 0 ? cplx / weight : 0);
  }
}

// ---- The buffer over the plan -------------------------------------------------------

// From entry *t0 on, with fills[*t0 - 1] the fullness before it, the buffer
// in direction d (+1 for overflows, -1 for underflows): the first interval
// that starts near empty and reaches near full. 1 when one was found.
static int find_buffer_interval(const ratecontrol_t *rc, double *fills, int *t0, int *t1, int d) {
  const double size = rc->vbv_size, tick = tick_seconds(rc);
  // With *t0 at 0 this reads element -1, which vbv_second_pass provides and fills.
  double fill = fills[*t0 - 1];
  int start = -1, end = -1;
  for (int i = *t0; i < rc->num_entries; i++) {
    const ratecontrol_entry_t *e = &rc->entries[i];
    // A frame period brings in cpb_duration x tick x vbv_rate bits, and the frame takes its own
    // size out. With d at -1 the signs swap and fill counts the empty part of the buffer instead.
    fill += d * (e->cpb_duration * tick * rc->vbv_rate - twopass_entry_bits(e, e->new_qscale));
    fill = clipd(fill, 0, size);
    fills[i] = fill;
    // Entry 0 is a start whatever its fill. The start moves on with each near-empty entry until an
    // end is found; then the end moves on while the buffer is near full, and the next near-empty
    // entry closes the interval.
    if (fill <= 0.1 * size || i == 0) {
      if (end >= 0) break;
      start = i;
    } else if (fill >= 0.9 * size && start >= 0) {
      end = i;
    }
  }
  *t0 = start;
  *t1 = end;
  return start >= 0 && end >= 0;
}

static int scale_buffer_interval(ratecontrol_t *rc, int t0, int t1, double factor) {
  const double qmin = qscale_of_qp((float)rc->param.qpmin), qmax = qscale_of_qp((float)rc_qp_max(rc));
  int changed = 0;
  // The entry at t0 only marks the starting level and is left alone, except at 0, where the first
  // frame belongs to the interval.
  for (int i = t0 + (t0 > 0); i <= t1; i++) {
    ratecontrol_entry_t *e = &rc->entries[i];
    const double old = e->new_qscale;
    e->new_qscale = clipd(clipd(old, qmin, qmax) * factor, qmin, qmax);
    // Stays 0 when the entries already sit at the QP limit, which ends the caller's loop.
    changed |= e->new_qscale != old;
  }
  return changed;
}

// Adjusts new_qscale in rounds: intervals where the buffer runs full get a lower quantiser to use
// the spare bits, intervals where it runs empty a higher one. It stops at 99.5% of the available
// bits, when a round no longer adds bits, or after 1000 rounds.
static int vbv_second_pass(ratecontrol_t *rc, double available) {
  const int n = rc->num_entries;
  double *fills = (double *)lorv_malloc(sizeof(double) * (size_t)(n + 1));
  if (!fills) return -1;
  fills++;  // fills[-1]: the fullness the buffer starts with
  double expected = 0, prev;
  int underflow_changed = 1;
  for (int iteration = 0; iteration < 1000; iteration++) {
    prev = expected;
    int t0, t1;
    // Skipped in the first round, which has no total yet. A plan at 95% of the available bits
    // scales by 0.95, and the bounds keep each cut between 0.1% and 10%.
    if (expected != 0) {
      const double adjustment = clipd(expected / available, 0.9, 0.999);
      fills[-1] = rc->vbv_size * rc->param.vbv_init;
      t0 = 0;
      while (find_buffer_interval(rc, fills, &t0, &t1, 1) && scale_buffer_interval(rc, t0, t1, adjustment)) t0 = t1;
    }
    // The starting level as empty space, to match direction -1.
    fills[-1] = rc->vbv_size * (1 - rc->param.vbv_init);
    t0 = 0;
    underflow_changed = 0;
    // Runs after the overflow step because the lower quantisers set there can cause new
    // underflows.
    while (find_buffer_interval(rc, fills, &t0, &t1, -1) && scale_buffer_interval(rc, t0, t1, 1.001)) {
      underflow_changed = 1;
      t0 = t1;
    }
    expected = 0;
    for (int i = 0; i < n; i++) {
      rc->entries[i].expected_bits = (int64_t)expected;
      expected += twopass_entry_bits(&rc->entries[i], rc->entries[i].new_qscale);
    }
    if (expected >= 0.995 * available || (int64_t)(expected + 0.5) <= (int64_t)(prev + 0.5)) break;
  }
  if (!underflow_changed) RC_LOG(rc, LORV_LOG_WARNING, "vbv-maxrate issue, qpmax or vbv-maxrate too low\n");
  // fills was last written by the underflow walk, where it holds empty space, so the size less
  // that is the fullness.
  for (int i = 0; i < n; i++) rc->entries[i].expected_vbv = rc->vbv_size - fills[i];
  lorv_free(fills - 1);
  return 0;
}

// ---- The plan ----------------------------------------------------------------------

static int plan_second_pass(ratecontrol_t *rc) {
  // Searches for one rate factor whose total fits the bitrate, turns it into a new_qscale per
  // entry, then lets the VBV step bend the result. A returned -1 means a bitrate too low or a
  // failed allocation; a plan that misses its target only logs warnings.
  const lorv_param_t *p = &rc->param;
  const int n = rc->num_entries;
  double total_duration = 0;
  for (int i = 0; i < n; i++) total_duration += rc->entries[i].duration * tick_seconds(rc);
  // The bitrate is in kbit/s: 1000 over 10 seconds gives 10,000,000 bits.
  const double available = (double)(uint64_t)(p->bitrate * 1000.0 * total_duration);
  // Kept odd so that the filter has a centre: qblur 0.5 gives 2 | 1 = 3, and 0.2 gives 1, which
  // skips the blur.
  const int filter_size = (int)(p->qblur * 4) | 1;
  const double base = rc->mb_total * (p->bframes > 0 ? 120.0 : 80.0);

  double const_bits = 0;
  for (int i = 0; i < n; i++) const_bits += rc->entries[i].misc_bits;
  // No quantiser shrinks these bits in the model of twopass_entry_bits, so a target below their
  // sum cannot be met.
  if (available < const_bits) {
    RC_LOG(rc, LORV_LOG_ERROR, "requested bitrate is too low. estimated minimum is %d kbps\n",
           (int)(const_bits * rc->fps / (n * 1000.0)));
    return -1;
  }
  blur_complexity(rc);

  // One block for two arrays, so freeing qscale frees blurred as well.
  double *qscale = (double *)lorv_malloc(sizeof(double) * (size_t)n * 2);
  if (!qscale) return -1;
  double *blurred = qscale + n;

  // Starting at 1 keeps the division for step_mult finite. This trial at rate factor 1 only gives
  // the search its scale.
  double expected = 1;
  for (int i = 0; i < n; i++) {
    ratecontrol_entry_t *e = &rc->entries[i];
    const double q = entry_rate_eq(rc, e, 1, i, 1);
    rc->last_qscale_by_type[e->slice_type] = q;
    expected += twopass_entry_bits(e, q);
  }
  const double step_mult = available / expected;

  double rate_factor = 0;
  // Bisection: a larger rate factor lowers the quantisers and costs more bits, so a step is kept
  // if the plan still fits and taken back at the end of the trial if not. Halving from 1e4 down to
  // 1e-7 times step_mult makes 37 trials.
  for (double step = 1e4 * step_mult; step > 1e-7 * step_mult; step *= 0.5) {
    rate_factor += step;
    expected = 0;
    // Each trial needs the same starting state, or its result would depend on the trial before.
    rc->last_anchor_type = -1;
    double prev_weight = 1;
    rc->anchor_qp_weight = rc->anchor_qp_sum = 0;
    for (int t = 0; t < 3; t++) rc->last_qscale_by_type[t] = pow(base, 1 - rc->qcomp_eff) / rate_factor;
    for (int i = 0; i < n; i++) {
      // Zones are off here because diff_limited_q applies them at its end; a bitrate factor would
      // otherwise count twice.
      qscale[i] = entry_rate_eq(rc, &rc->entries[i], rate_factor, i, 0);
      rc->last_qscale_by_type[rc->entries[i].slice_type] = qscale[i];
    }
    for (int i = n - 1; i >= 0; i--) qscale[i] = diff_limited_q(rc, &rc->entries[i], qscale[i], i, &prev_weight);
    if (filter_size > 1) {
      for (int i = 0; i < n; i++) {
        double q = 0, sum = 0;
        for (int j = 0; j < filter_size; j++) {
          const int k = i + j - filter_size / 2;
          // Frames of other types are left out, so the distances between I, P and B survive the
          // blur. The frame itself always counts, which keeps sum above 0.
          if (k < 0 || k >= n || rc->entries[k].slice_type != rc->entries[i].slice_type) continue;
          const double c = p->qblur == 0 ? 1 : exp(-(double)(k - i) * (k - i) / (p->qblur * p->qblur));
          q += qscale[k] * c;
          sum += c;
        }
        blurred[i] = q / sum;
      }
    } else {
      memcpy(blurred, qscale, sizeof(double) * (size_t)n);
    }
    for (int i = 0; i < n; i++) {
      ratecontrol_entry_t *e = &rc->entries[i];
      e->new_qscale = limit_qscale_2pass(rc, e->slice_type, blurred[i]);
      expected += twopass_entry_bits(e, e->new_qscale);
    }
    if (expected > available) rate_factor -= step;
  }
  lorv_free(qscale);
  if (rc->vbv && vbv_second_pass(rc, available) < 0) return -1;

  // Counted again because vbv_second_pass may have changed the quantisers.
  expected = 0;
  for (int i = 0; i < n; i++) {
    rc->entries[i].expected_bits = (int64_t)expected;
    expected += twopass_entry_bits(&rc->entries[i], rc->entries[i].new_qscale);
  }
  RC_LOG(rc, LORV_LOG_DEBUG, "2pass plan: %.0f bits expected of %.0f available\n", expected, available);
  if (fabs(expected / available - 1) > 0.01) {
    double avgq = 0;
    for (int i = 0; i < n; i++) avgq += rc->entries[i].new_qscale;
    avgq = qp_of_qscale((float)(avgq / n));
    // With the VBV on, falling short is not a failed search, since the buffer limits can hold bits
    // back.
    if (expected > available || !rc->vbv) RC_LOG(rc, LORV_LOG_WARNING, "Error: 2pass curve failed to converge\n");
    RC_LOG(rc, LORV_LOG_WARNING, "target: %.2f kbit/s, expected: %.2f kbit/s, avg QP: %.4f\n", (double)p->bitrate,
           expected * rc->fps / (n * 1000.0), avgq);
    if (expected < available && avgq < p->qpmin + 2) {
      if (p->qpmin > 0)
        RC_LOG(rc, LORV_LOG_WARNING, "try reducing target bitrate or reducing qp_min (currently %d)\n", p->qpmin);
      else
        RC_LOG(rc, LORV_LOG_WARNING, "try reducing target bitrate\n");
    } else if (expected > available && avgq > p->qpmax - 2) {
      if (p->qpmax < LORV_QP_MAX)
        RC_LOG(rc, LORV_LOG_WARNING, "try increasing target bitrate or increasing qp_max (currently %d)\n", p->qpmax);
      else
        RC_LOG(rc, LORV_LOG_WARNING, "try increasing target bitrate\n");
    } else if (!rc->vbv) {
      RC_LOG(rc, LORV_LOG_WARNING, "internal error\n");
    }
  }
  // The plan's walk used the anchor accumulators; the pass starts afresh.
  rc->last_anchor_type = -1;
  rc->anchor_qp_sum = rc->anchor_qp_weight = 0;
  return 0;
}

// Loads the statistics into rc and, for a two_pass encode, plans the clip. The entries are handed
// to rc before the planning, so after a failure there they still belong to rc. A missing file name
// is reported like a file that cannot be read.
int twopass_open(ratecontrol_t *rc) {
  const lorv_param_t *p = &rc->param;
  char *text = p->psz_stat_in ? lorv_read_whole_file(p->psz_stat_in, nullptr) : nullptr;
  if (!text) {
    RC_LOG(rc, LORV_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
    return -1;
  }
  // The tree's offsets come from the first pass's companion file.
  if (rc->mbtree && mbtree_stats_open_read(rc) < 0) {
    lorv_free(text);
    return -1;
  }
  stats_settings_t s = {};
  s.width = p->width;
  s.height = p->height;
  s.timebase_num = p->timebase_num;
  s.timebase_den = p->timebase_den;
  s.weightp = p->weightp;
  s.bframes = p->bframes;
  s.b_pyramid = p->b_pyramid;
  s.intra_refresh = p->intra_refresh;
  s.open_gop = p->open_gop;
  s.bluray_compat = p->bluray_compat;
  s.interlaced = p->interlaced ? (p->tff ? "tff" : "bff") : p->fake_interlaced ? "fake" : "0";
  s.keyint = p->keyint;
  s.rc_method = p->rc_method;
  s.direct_auto = p->direct == LORV_DIRECT_PRED_AUTO;
  s.mbtree = rc->mbtree;
  s.vbv = rc->vbv;
  s.b_adapt = p->b_adapt;
  s.rc_lookahead = p->rc_lookahead;
  s.frame_total = p->frame_total;
  s.mb_total = rc->mb_total;
  stats_read_t r;
  const int ret = stats_parse(text, &s, &r, rc->config.log, rc->config.log_opaque);
  lorv_free(text);
  if (ret < 0) return -1;
  // check_header may have replaced these two with the first pass's values.
  rc->param.b_adapt = s.b_adapt;
  rc->param.rc_lookahead = s.rc_lookahead;
  rc->entries = r.entries;
  rc->num_entries = r.num_entries;
  rc->record_direct = r.record_direct;
  if (rc->two_pass && plan_second_pass(rc) < 0) return -1;
  return 0;
}

// Starts from the planned qscale and corrects it in turn for the bits over or under the plan, for
// the long-term ratio of real to expected size, and for the buffer level. The result always ends
// within the type's range.
double twopass_estimate_qscale(ratecontrol_t *rc, rc_frame_t *f, const rc_frame_in_t *in) {
  const ratecontrol_entry_t *e = f->entry;
  const int type = f->slice_type;
  const double lmin = rc->qscale_min[type], lmax = rc->qscale_max[type];
  // Frames other frame threads are still coding count as if they had
  // finished, at the sizes their statistics give at the QPs chosen; the
  // plan's own figures already hold them (an entry's expected bits are
  // those of every frame before it).
  double predicted = (double)rc->total_bits, expected_sum = rc->expected_bits_sum;
  for (int i = 0; i < in->in_flight_count; i++) {
    const rc_frame_t *o = in->in_flight[i];
    if (!o->entry) {
      // Without an entry there is no estimate from statistics, so the planned size is used and the
      // expected sum gets nothing.
      predicted += o->planned_size;
      continue;
    }
    predicted += twopass_entry_bits(o->entry, qscale_of_qp(o->frame_qp));
    expected_sum += twopass_entry_bits(o->entry, qscale_of_qp((float)o->entry->new_qp));
  }
  const int frames_done = rc->frames_coded + in->in_flight_count;
  // The drift from the plan that is tolerated: 1,000,000 bit/s with rate_tol 1 gives 2,000,000
  // bits.
  double abr_buffer = 2 * rc->rate_tol * rc->bitrate_bps;
  const ratecontrol_entry_t *last = &rc->entries[rc->num_entries - 1];
  // With half of the planned bits to go and 400 entries the factor is 0.5 x sqrt(200), about 7.1.
  // It falls as the clip nears its end, to no less than 0.25.
  if (frames_done < rc->num_entries && last->expected_bits > 0)
    abr_buffer *= 0.5 * fmax(sqrt((1 - (double)e->expected_bits / last->expected_bits) * rc->num_entries), 0.5);
  // Never a buffer larger than the bits the plan has left: a clip of a few
  // seconds still makes up for what its first frames overshot.
  const double left = twopass_entry_bits(last, last->new_qscale) + last->expected_bits - e->expected_bits;
  if (left > 0 && abr_buffer > left) abr_buffer = left;
  // Being over the plan by 20% of the buffer divides by 0.8 and raises q by a quarter. The clip
  // keeps this correction between half and double.
  double q = e->new_qscale / clipd((abr_buffer - (predicted - e->expected_bits)) / abr_buffer, 0.5, 2);
  // After about a second of frames: the bits so far against the bits the
  // plan gave them at the QPs used.
  if (frames_done + 1 >= rc->fps && expected_sum > 0) {
    // The ratio gets its full weight once 1% of the clip is done: 10 frames of 2000 give 0.5, so
    // only the square root of the ratio applies.
    const double w = clipd((double)frames_done / rc->num_entries * 100, 0, 1);
    q *= pow(predicted / expected_sum, w);
  }
  if (rc->vbv) {
    // Keep the buffer near the level the plan expects before this frame.
    const double fullness = e->expected_vbv / rc->vbv_size;
    // The fuller the plan expects the buffer to be, the less q may rise: at half full up to 1.5
    // times. Below 5% the type's own maximum is the only limit.
    const double qmax = fullness < 0.05 ? lmax : fmin(fmax(q * (2 - fullness), e->new_qscale), lmax);
    double vbv = f->vbv_fill + f->vbv_frame_bits - twopass_entry_bits(e, q);
    // Raises q by 5% at a time until the level after this frame comes near the plan's. The second
    // condition goes on past qmax, up to lmax, while the buffer would still run dry.
    while ((vbv < e->expected_vbv / (1 + fullness) && q < qmax) || (vbv < 0 && q < lmax)) {
      q *= 1.05f;
      vbv = f->vbv_fill + f->vbv_frame_bits - twopass_entry_bits(e, q);
    }
    // The buffer keeps its own guard too: the one-pass limit over the
    // lookahead's plan.
    if (f->frame_satd > 0) q = vbv_limit_qscale(rc, f, q);
  }
  return clipd(q, lmin, lmax);
}

// Gives the first pass's frame type, so this pass repeats its decisions. The first number outside
// the statistics switches the whole encode to constant QP; beyond_stats makes that happen once,
// and such frames get FRAME_TYPE_AUTO.
int twopass_type_of(ratecontrol_t *rc, int n) {
  if (n >= 0 && n < rc->num_entries) return rc->entries[n].frame_type;
  if (!rc->beyond_stats) {
    rc->beyond_stats = 1;
    // Constant QP from the average P-frame QP so far.
    double qp = 24;
    int count = 0;
    double sum = 0;
    for (int i = 0; i < rc->num_entries; i++)
      if (rc->entries[i].slice_type == RC_SLICE_P && rc->entries[i].new_qp > 0) {
        sum += rc->entries[i].new_qp;
        count++;
      }
    if (count) qp = 1 + sum / count;
    const double q = qscale_of_qp((float)qp);
    rc->const_qp[RC_SLICE_P] = clip3(0, LORV_QP_MAX, (int)qp);
    rc->const_qp[RC_SLICE_I] =
        clip3(0, LORV_QP_MAX, (int)(qp_of_qscale((float)(q / fabs(rc->param.ipratio))) + 0.5));
    rc->const_qp[RC_SLICE_B] =
        clip3(0, LORV_QP_MAX, (int)(qp_of_qscale((float)(q * fabs(rc->param.pbratio))) + 0.5));
    RC_LOG(rc, LORV_LOG_ERROR, "2nd pass has more frames than 1st pass (%d)\n", rc->num_entries);
    RC_LOG(rc, LORV_LOG_ERROR, "continuing anyway, at constant QP=%d\n", rc->const_qp[RC_SLICE_P]);
    if (rc->param.b_adapt) RC_LOG(rc, LORV_LOG_ERROR, "disabling adaptive B-frames\n");
    // The lookahead switches its analyses off for these frames itself.
    rc->abr = rc->two_pass = 0;
    rc->rc_method = LORV_RC_CQP;
    rc->stat_read = 0;
    rc->mbtree = 0;
  }
  return FRAME_TYPE_AUTO;
}

// ---- Statistics written ---------------------------------------------------------

int stats_out_open(ratecontrol_t *rc) {
  // Writes under a temporary name, which stats_out_close turns into the real one only for a
  // complete file. After a failure here rc still holds the name and the file if it was opened, and
  // that function releases them.
  const lorv_param_t *p = &rc->param;
  const char *name = p->psz_stat_out ? p->psz_stat_out : "";
  const size_t len = strlen(name);
  rc->stat_temp_name = (char *)lorv_malloc(len + 6);
  if (!rc->stat_temp_name) return -1;
  memcpy(rc->stat_temp_name, name, len);
  memcpy(rc->stat_temp_name + len, ".temp", 6);
  rc->stat_file = fopen(rc->stat_temp_name, "wb");
  if (!rc->stat_file) {
    RC_LOG(rc, LORV_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
    return -1;
  }
  char *opts = lorv_param2string(&rc->param, 1);
  // This becomes the line check_header reads in a later pass, and it has to come before the first
  // frame line.
  const int bad = !opts || fprintf(rc->stat_file, "#options: %s\n", opts) < 0;
  free(opts);
  if (bad) {
    if (opts) RC_LOG(rc, LORV_LOG_ERROR, "ratecontrol_end: stats file could not be written to\n");
    rc->stat_write_failed = 1;
    return -1;
  }
  // A pass that runs its own tree writes the offsets beside the statistics.
  if (rc->mbtree && !p->stat_read && mbtree_stats_open_write(rc) < 0) return -1;
  return 0;
}

// Writes the frame's line, then its tree record. Once either fails, stat_write_failed keeps
// stats_out_close from giving the files their final names.
int stats_out_frame(ratecontrol_t *rc, const lorv_frame_t *fenc, const stats_line_t *line) {
  if (!rc->stat_file) return 0;
  if (stats_write_line(rc->stat_file, line) < 0) {
    rc->stat_write_failed = 1;
    RC_LOG(rc, LORV_LOG_ERROR, "ratecontrol_end: stats file could not be written to\n");
    return -1;
  }
  if (mbtree_stats_write(rc, fenc, line->type) < 0) {
    rc->stat_write_failed = 1;
    return -1;
  }
  return 0;
}

void stats_out_close(ratecontrol_t *rc) {
  if (!rc->stat_file) {
    mbtree_stats_close(rc, 0);
    lorv_free(rc->stat_temp_name);
    rc->stat_temp_name = nullptr;
    return;
  }
  // Has to be asked before fclose ends the stream. Output that is not a regular file, a pipe for
  // instance, is not renamed.
  const int regular = lorv_is_regular_file(rc->stat_file);
  // Closing flushes the buffer, so a late write error shows here and stops the rename.
  const int closed = fclose(rc->stat_file) == 0;
  rc->stat_file = nullptr;
  // A file that is not whole (a failed write, an encoder that never coded a
  // frame, an encode stopped before the frames it announced) keeps its
  // temporary name: nothing passes it off as the statistics of the encode.
  const int whole = rc->param.frame_total <= 0 || rc->frames_coded >= rc->param.frame_total;
  // The frames coded also have to cover the entries read from an earlier pass, so a shorter run
  // does not replace longer statistics.
  const int keep = closed && !rc->stat_write_failed && regular && whole && rc->frames_coded > 0 &&
                   rc->frames_coded >= rc->num_entries;
  if (keep) {
    const char *target = rc->param.psz_stat_out;
    // Removed first because rename does not replace an existing file on every platform.
    unlink(target);
    if (rename(rc->stat_temp_name, target) != 0)
      RC_LOG(rc, LORV_LOG_ERROR, "failed to rename \"%s\" to \"%s\"\n", rc->stat_temp_name, target);
  }
  // The tree's file goes with the statistics, or stays temporary with them.
  mbtree_stats_close(rc, keep);
  lorv_free(rc->stat_temp_name);
  rc->stat_temp_name = nullptr;
}
