// The encoder's public calls: open, parameters, headers, reconfiguration, close.
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "api/param_internal.h"
#include "base/mem.h"
#include "base/osdep.h"
#include "core/dsp_check.h"
#include "dsp/cpu.h"
#include "encoder/state.h"
#include "encoder/frame_threads.h"
#include "encoder/slice_threads.h"
#include "encoder/lookahead/lookahead.h"
#include "encoder/lookahead/lookahead_frame.h"
#include "encoder/ratecontrol/ratecontrol_frame.h"
#include "encoder/syntax/cqm_file.h"
#include "encoder/tables.h"
#include "encoder/syntax/sei.h"

// Luma QP -> chroma QP (H.264 Table 8-15) over QP -12..81, so that the
// table can be addressed from entry 12 + chroma_qp_index_offset (-12..12)
// for any luma QP 0..69.
static const uint8_t chroma_qp_lookup[94] = {
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,                                  // QP -12..-1
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,  // 0..19
    20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 29, 30, 31, 32, 32, 33, 34, 34, 35, 35,  // 20..39
    36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39,                                  // 40..51
    39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39,                                  // 52..63
};

// With an encoder, the message goes through the logging settings in its parameters. Without one,
// the default logger is used and anything more verbose than LORV_LOG_INFO is dropped.
void lorv_vlog(lorv_t *h, int level, const char *fmt, va_list ap) {
  if (h)
    param_vlog(&h->seq.param, level, fmt, ap);
  else if (level <= LORV_LOG_INFO)
    lorv_log_default(nullptr, level, fmt, ap);
}

void lorv_log(lorv_t *h, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  lorv_vlog(h, level, fmt, ap);
  va_end(ap);
}

static void log_capabilities(lorv_t *h) {
  uint32_t cpu = h->seq.param.cpu;
  char line[1024] = "using cpu capabilities:";
  size_t len = strlen(line);
  if (!cpu) {
    snprintf(line + len, sizeof(line) - len, " none!");
  } else {
    // The list ends at the entry whose flags are zero.
    for (int i = 0; capability_names[i].flags; i++) {
      const cpu_name_t *c = &capability_names[i];
      // An entry may combine several flags, and all of them must be present.
      if ((cpu & c->flags) != c->flags) continue;
      if (i > 0 && c->flags == capability_names[i - 1].flags) continue;  // an alias
      // These names are dropped when another flag makes them redundant or less exact, as SSE4.2
      // does for SSE4.1. SSE3 is also printed only with CPU_CACHE64 set.
      if (!strcmp(c->name, "SSE2") && (cpu & (CPU_SSE2_IS_SLOW | CPU_SSE2_IS_FAST))) continue;
      if (!strcmp(c->name, "SSE3") && ((cpu & CPU_SSSE3) || !(cpu & CPU_CACHE64))) continue;
      if (!strcmp(c->name, "SSE4.1") && (cpu & CPU_SSE42)) continue;
      // snprintf returns the length it wanted to write, so len can pass the end of the buffer. The
      // loop must stop then, or sizeof(line) - len would wrap to a huge size.
      len += (size_t)snprintf(line + len, sizeof(line) - len, " %s", c->name);
      if (len >= sizeof(line)) break;
    }
  }
  lorv_log(h, LORV_LOG_INFO, "%s\n", line);
}

static void log_profile(lorv_t *h) {
  const sps_t *sps = &h->seq.sps;
  const char *profile;
  // From profile 110 up, constraint_set3 marks the intra-only variant of the profile.
  switch (sps->profile_idc) {
    case 66: profile = "Constrained Baseline"; break;
    case 77: profile = "Main"; break;
    case 100: profile = "High"; break;
    case 110: profile = sps->constraint_set3 ? "High 10 Intra" : "High 10"; break;
    case 122: profile = sps->constraint_set3 ? "High 4:2:2 Intra" : "High 4:2:2"; break;
    default: profile = sps->constraint_set3 ? "High 4:4:4 Intra" : "High 4:4:4 Predictive"; break;
  }
  char level[16];
  // Level 1b is signalled as level_idc 9, or as 11 with constraint_set3 in profiles up to 77. In
  // higher profiles that flag means intra-only, so 11 stays "1.1". Other values split into digits:
  // 31 prints as "3.1".
  if (sps->level_idc == 9 || (sps->level_idc == 11 && sps->constraint_set3 && sps->profile_idc <= 77))
    snprintf(level, sizeof(level), "1b");
  else
    snprintf(level, sizeof(level), "%d.%d", sps->level_idc / 10, sps->level_idc % 10);
  if (sps->profile_idc < 110) {
    lorv_log(h, LORV_LOG_INFO, "profile %s, level %s\n", profile, level);
  } else {
    static const char *const format[4] = {"4:0:0", "4:2:0", "4:2:2", "4:4:4"};
    lorv_log(h, LORV_LOG_INFO, "profile %s, level %s, %s %d-bit\n", profile, level, format[sps->chroma_format_idc], 8);
  }
}

// Euclid's algorithm: the pair is replaced by (b, a mod b) until b is zero.
static uint64_t gcd64(uint64_t a, uint64_t b) {
  while (b) {
    uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Divides both terms by their common divisor: 50000/2000 has divisor 2000 and becomes 25/1. A
// fraction with a zero term is left as it is, which also keeps 0/0 from dividing by zero.
static void reduce_fraction(uint32_t *n, uint32_t *d) {
  if (!*n || !*d) return;
  uint64_t g = gcd64(*n, *d);
  *n = (uint32_t)(*n / g);
  *d = (uint32_t)(*d / g);
}

// The dump file is created (or emptied) now so that a name that cannot be
// written fails the open instead of the first frame. A name that exists and
// is not a regular file is refused before opening it: opening a FIFO for
// writing would wait for a reader.
static int check_dump_file(lorv_t *h) {
  const char *name = h->seq.param.dump_yuv;
  struct stat st;
  // A failing stat is not an error here: the file may just not exist yet, and the fopen below
  // creates it or reports why it can't.
  if (stat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
    lorv_log(h, LORV_LOG_ERROR, "dump_yuv: incompatible with non-regular file %s\n", name);
    return -1;
  }
  FILE *f = fopen(name, "wb");
  if (!f) {
    lorv_log(h, LORV_LOG_ERROR, "dump_yuv: can't write to %s\n", name);
    return -1;
  }
  // Checked again on the open handle, since the name may have come to refer to something else
  // after the stat. The file is closed before the result is examined, so no path leaks it.
  int regular = lorv_is_regular_file(f);
  fclose(f);
  if (!regular) {
    lorv_log(h, LORV_LOG_ERROR, "dump_yuv: incompatible with non-regular file %s\n", name);
    return -1;
  }
  return 0;
}

// Matches the lookahead's callback, which passes a va_list; opaque is the encoder set as
// log_opaque in pipeline_open.
static void lookahead_log(void *opaque, int level, const char *fmt, va_list ap) {
  lorv_vlog((lorv_t *)opaque, level, fmt, ap);
}

// The variadic counterpart of lookahead_log, given to rate control and to the scaling-matrix
// parser.
static void ratecontrol_log(void *opaque, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  lorv_vlog((lorv_t *)opaque, level, fmt, ap);
  va_end(ap);
}

// Used both by close and by an open that failed at any step, so each piece may still be unset; the
// zeroed allocation of h makes that work. Threads are stopped first, before the lookahead, frames
// and tables are released.
static void encoder_free(lorv_t *h) {
  if (!h) return;
  slice_threads_close(h);
  frame_threads_close(h);
  lookahead_close(h->lookahead);
  ratecontrol_close(h->rc);
  h->lookahead = nullptr;
  // The pool is embedded in h, so there is no pointer to test; pool_open records that its init
  // succeeded.
  if (h->pool_open) frame_pool_close(&h->pool);
  tables_quant_free(h->seq.quant_tables);
  analyse_costs_free(h->seq.analyse_costs);
  tables_mc_free(h->seq.mcf);
  for (int i = 0; i < LORV_LOOKAHEAD_THREAD_MAX; i++) lorv_free(h->lookahead_thread[i]);
  lorv_free(h->seq.stat_out_name);
  lorv_free(h->seq.stat_in_name);
  lorv_free(h);
}

// Primitives, tables, frames and the macroblock layer.
static int pipeline_open(lorv_t *h, int raw_size) {
  // Returns -1 at the first failure and undoes nothing: lorv_encoder_open then calls encoder_free,
  // which releases whatever was built. Later steps take pointers to earlier results, so the order
  // matters.
  lorv_param_t *p = &h->seq.param;
  const int chroma_format = h->seq.sps.chroma_format_idc;
  const uint32_t cpu = p->cpu;

  // Function tables, filled once in this order; the selections that depend
  // on the stream (entropy tables, metric choice, chroma-format forms) follow.
  predict_init(cpu, &h->seq.predict);
  pixel_init(cpu, &h->seq.pixf);
  dct_init(cpu, &h->seq.dctf);
  scan_init(cpu, &h->seq.scan[0], &h->seq.scan[1]);
  h->seq.mcf = tables_mc_new(cpu, chroma_format);
  if (!h->seq.mcf) return -1;
  quant_init(cpu, &h->seq.quantf);
  deblock_init(cpu, &h->seq.deblockf);
  nal_func_init(cpu, &h->seq.nal_func);
  // Runs on the tables as their init calls left them, before the chroma entries below are chosen.
  if (dsp_check_enabled()) {
    dsp_check_predict(&h->seq.predict);
    dsp_check_pixel(&h->seq.pixf);
    dsp_check_dct(&h->seq.dctf);
    dsp_check_mc(h->seq.mcf);
    dsp_check_quant(&h->seq.quantf);
    dsp_check_scan(&h->seq.scan[0], &h->seq.scan[1]);
    dsp_check_deblock(&h->seq.deblockf);
    dsp_check_nal(&h->seq.nal_func);
  }

  cavlc_init();
  cabac_init();
  // lorv_encoder_reconfig repeats this choice when settings change, so the two calls must pass the
  // same arguments.
  metrics_choose(&h->seq.metric, &h->seq.pixf, h->seq.lossless, p->subme, p->me == LORV_ME_TESA, p->cpu_independent,
                 chroma_format);
  // A chroma DC block has 8 coefficients in 4:2:2 and 4 in 4:2:0, so the scan-back and run-level
  // functions must match that size.
  if (chroma_format == 2) {
    h->seq.quantf.coeff_last[DCT_CHROMA_DC] = h->seq.quantf.coeff_last8;
    h->seq.quantf.coeff_level_run[DCT_CHROMA_DC] = h->seq.quantf.coeff_level_run8;
  } else {
    h->seq.quantf.coeff_last[DCT_CHROMA_DC] = h->seq.quantf.coeff_last4;
    h->seq.quantf.coeff_level_run[DCT_CHROMA_DC] = h->seq.quantf.coeff_level_run4;
  }
  deblock_select_chroma(&h->seq.deblockf, chroma_format);

  // Keep this ahead of analyse_costs_init: quantiser set-up receives the parameter record and may
  // narrow qpmin and qpmax, which choose the vector-cost tables built next.
  if (tables_quant_init(&h->seq.quant_tables, p, h->seq.pps.scaling_list, chroma_format == 3, h->seq.lossless,
                             h->seq.sps.profile_idc, h->seq.chroma_qp_table) < 0)
    return -1;
  if (analyse_costs_init(p, &h->seq.analyse_costs, p->qpmin, p->qpmax) < 0) return -1;

  // These pointers lead back into h->seq itself. They survive a reconfiguration because the new
  // record is assigned over the old one in place; h->seq must not move.
  h->seq.mbf.dct = &h->seq.dctf;
  h->seq.mbf.quant = &h->seq.quantf;
  // Frame macroblocks (pairs too) use the frame scans, field macroblocks
  // the field scans.
  h->seq.mbf.scan = &h->seq.scan[0];
  h->seq.mbf.scan_field = &h->seq.scan[1];
  h->seq.mbf.predict = &h->seq.predict;
  h->seq.mbf.pixel = &h->seq.pixf;
  h->seq.mbf.metric = &h->seq.metric;
  h->seq.mbf.mc = h->seq.mcf;
  h->seq.mbf.deblock = &h->seq.deblockf;
  // Frames.
  frame_config_t config;
  frame_config_init(&config, p, h->seq.mb_width, h->seq.mb_height, h->seq.have_lowres, h->seq.allow_sub8x8_esa);
  // The hooks attach the lookahead's and rate control's own records to the frames, so they must be
  // in the configuration before the pool is created from it.
  config.records[FRAME_RECORD_LOOKAHEAD] = lookahead_frame_hooks;
  config.records[FRAME_RECORD_RATECONTROL] = ratecontrol_frame_hooks;
  int delay = h->seq.frame_delay;
  // The frame counts grow with the delay and the number of frame threads. The fifth argument is
  // zero unless weighted prediction is on.
  if (frame_pool_init(&h->pool, &config, delay + 3, h->seq.thread_frames + 20, p->weightp > 0 ? h->seq.thread_frames * 4 : 0,
                      p->sync_lookahead + p->bframes + h->seq.thread_frames + 3) < 0)
    return -1;
  // Set only after success, because encoder_free closes the pool on this flag alone.
  h->pool_open = 1;
  {
    lookahead_config_t lc;
    memset(&lc, 0, sizeof(lc));
    lc.param = p;
    lc.sps = &h->seq.sps;
    lc.tables = {&h->seq.pixf, &h->seq.metric, h->seq.mcf, &h->seq.predict, analyse_mv_cost(h->seq.analyse_costs, 12)};
    lc.mb_width = h->seq.mb_width;
    lc.mb_height = h->seq.mb_height;
    lc.decision_length = h->seq.lookahead_decision_length;
    lc.frame_delay = delay;
    lc.prev_duration = (int64_t)h->prev_duration;
    lc.pool = &h->pool;
    lc.log = lookahead_log;
    lc.log_opaque = h;
    // Opened after the pool, whose address it is given, and closed before it in encoder_free.
    if (lookahead_open(&h->lookahead, &lc) < 0) return -1;
  }
  {
    ratecontrol_config_t rcc = {};
    rcc.param = p;
    rcc.sps = &h->seq.sps;
    rcc.mb_width = h->seq.mb_width;
    rcc.mb_height = h->seq.mb_height;
    // The table ends at a zero level_idc. If no entry matches, both limits keep the zero from the
    // initialiser above.
    for (const level_limits_t *l = level_table; l->level_idc; l++)
      if ((int)l->level_idc == p->level_idc) {
        rcc.level_mbps = (int)l->mbps;
        rcc.level_mincr = (int)l->mincr;
      }
    rcc.log = ratecontrol_log;
    rcc.log_opaque = h;
    if (ratecontrol_open(&h->rc, &rcc) < 0) return -1;
    // The buffer settings rate control settled on (one frame at least).
    p->vbv_bufsize = h->rc->param.vbv_bufsize;
    p->vbv_maxrate = h->rc->param.vbv_maxrate;
    p->vbv_init = h->rc->param.vbv_init;
  }

  // Threads come last, once the tables, frames, lookahead and rate control exist.
  if (frame_threads_open(h, raw_size) < 0 || slice_threads_open(h, raw_size) < 0) return -1;

  // Constant QP by slice type.
  // Clamped before converting: a ratio far from 1 puts them beyond any int.
  double ip_offset = 6.0 * log2(p->ipratio), pb_offset = 6.0 * log2(p->pbratio);
  // A ratio of 2 is worth 6 QP, and 0.5 rounds to nearest. With QP 23, an I/P ratio of 1.4 gives
  // 20.59 and so QP 20, and a P/B ratio of 1.3 gives 25.77 and so QP 25.
  double qp_i = p->qp - ip_offset + 0.5, qp_b = p->qp + pb_offset + 0.5;
  h->seq.const_qp[SLICE_TYPE_P] = p->qp;
  // Written as !(x >= 0) so that a NaN, which the logarithm of a negative ratio yields, also ends
  // at 0 and is never converted to int.
  h->seq.const_qp[SLICE_TYPE_I] = !(qp_i >= 0) ? 0 : qp_i > LORV_QP_MAX ? LORV_QP_MAX : (int)qp_i;
  h->seq.const_qp[SLICE_TYPE_B] = !(qp_b >= 0) ? 0 : qp_b > LORV_QP_MAX ? LORV_QP_MAX : (int)qp_b;
  return 0;
}

// Copies the settings, validates them, derives the headers and sequence values, then builds the
// pipeline. Returns null on any failure with everything released. Once the copy is made,
// param_free runs even if a later step fails.
lorv_t *lorv_encoder_open(lorv_param_t *param) {
  if (!param) return nullptr;
  lorv_t *h = (lorv_t *)lorv_calloc(sizeof(lorv_t));
  if (!h) return nullptr;
  memcpy(&h->seq.param, param, sizeof(*param));
  // The caller's block may be gone after this.
  if (param->param_free) param->param_free(param);
  // From here on only the encoder's copy p may be used.
  param = nullptr;
  lorv_param_t *p = &h->seq.param;
  // Declared before the first goto because C++ does not allow a jump past an initialised variable
  // into its scope. Later locals sit in their own blocks for the same reason.
  int raw_size = 0;

  if (lorv_threading_init() < 0) {
    lorv_log(h, LORV_LOG_ERROR, "unable to initialize threading\n");
    goto fail;
  }
  if (validate_parameters(h, &h->seq, 1) < 0) goto fail;
  if (p->cqm_file) {
    // Must precede pps_init, which builds the PPS from p.
    if (cqm_parse_file(p, p->cqm_file, csp_chroma_format(p->csp) == 3, ratecontrol_log, h) < 0) goto fail;
    // The lists are the encoder's now; the caller's name may be gone.
    p->cqm_file = nullptr;
  }

  if (p->psz_stat_out) {
    h->seq.stat_out_name = lorv_strdup(p->psz_stat_out);
    if (!h->seq.stat_out_name) goto fail;
  }
  if (p->psz_stat_in) {
    h->seq.stat_in_name = lorv_strdup(p->psz_stat_in);
    if (!h->seq.stat_in_name) goto fail;
  }
  // The parameters now point at the encoder's own strings, which encoder_free releases; a name
  // that was not given stays null.
  p->psz_stat_out = h->seq.stat_out_name;
  p->psz_stat_in = h->seq.stat_in_name;

  // Reduced before the limit check below, so 2/4000000000 becomes 1/2000000000 and is accepted.
  reduce_fraction(&p->fps_num, &p->fps_den);
  reduce_fraction(&p->timebase_num, &p->timebase_den);

  h->frame_counter = -1;
  h->frame_num = 0;
  h->idr_pic_id = 0;
  if ((uint64_t)p->timebase_den >= (1ull << 31)) {
    // time_scale is twice the denominator and has 32 bits.
    lorv_log(h, LORV_LOG_ERROR, "Effective timebase denominator %u exceeds H.264 maximum\n", p->timebase_den);
    goto fail;
  }

  // The SPS comes first because the PPS is built against it.
  sps_init(&h->seq.sps, p->sps_id, p);
  pps_init(&h->seq.pps, p->sps_id, p, &h->seq.sps);
  set_aspect_ratio(h, &h->seq, p, 1);
  validate_levels(h, &h->seq, 1);  // advisory only
  if (h->seq.sps.vui.nal_hrd_present)
    sps_init_hrd(&h->seq.sps, p->vbv_bufsize, p->vbv_maxrate, p->keyint, p->nal_hrd == LORV_NAL_HRD_CBR);

  // Indexing with a luma QP now includes the offset. With offset -2, luma QP 30 reads the entry
  // for QP 28 and gives chroma QP 28, where offset 0 would give 29.
  h->seq.chroma_qp_table = chroma_qp_lookup + 12 + h->seq.pps.chroma_qp_index_offset;

  h->seq.mb_width = h->seq.sps.mb_width;
  h->seq.mb_height = h->seq.sps.mb_height;
  h->seq.mb_count = h->seq.mb_width * h->seq.mb_height;
  // Both shifts are 1 in 4:2:0, only the horizontal one in 4:2:2, and neither in 4:4:4.
  h->seq.chroma_h_shift = h->seq.sps.chroma_format_idc == 1 || h->seq.sps.chroma_format_idc == 2;
  h->seq.chroma_v_shift = h->seq.sps.chroma_format_idc == 1;
  h->seq.adaptive_mbaff = p->interlaced && p->subme > 0;
  h->seq.lossless = h->seq.sps.lossless;

  {
    // Also fills in the decision length; pipeline_open sizes the frame pool and the lookahead from
    // these two values.
    h->seq.frame_delay = lookahead_frame_delay(p, h->seq.thread_frames, &h->seq.lookahead_decision_length);
    h->seq.bframe_delay = p->bframes ? (p->b_pyramid ? 2 : 1) : 0;
    // This limit lasts for the encoder's life: a reconfiguration cannot raise the reference count
    // above it.
    h->seq.max_ref0 = p->ref;
    h->seq.max_ref1 = h->seq.sps.vui.num_reorder_frames < p->ref ? h->seq.sps.vui.num_reorder_frames : p->ref;
    h->seq.max_dpb = h->seq.sps.vui.max_dec_frame_buffering;
    h->seq.have_lowres = lookahead_needs_lowres(p);
    h->seq.allow_sub8x8_esa = !!(p->analyse_inter & LORV_ANALYSE_PSUB8x8);
    // Places the last keyframe a whole interval before frame 0, so with keyint 250 the first frame
    // is already 250 frames past it.
    h->last_idr = h->last_keyframe = -p->keyint;
    h->input_count = 0;
    h->largest_pts = h->second_largest_pts = -1;
    h->last_open_gop_poc = -1;
    // One frame's duration in time_scale ticks. At 25/1 fps with time_scale 50 and one unit per
    // tick it is 50 / 25 = 2. The products are 64-bit, and a zero divisor gives 0.
    uint64_t den = (uint64_t)p->fps_num * h->seq.sps.vui.num_units_in_tick;
    h->prev_duration = den ? (uint64_t)p->fps_den * h->seq.sps.vui.time_scale / den : 0;
  }

  log_capabilities(h);

  {
    // An I/P ratio beyond the one that brings I frames to QP 0 sizes nothing
    // more: I frames stay at QP 0.
    double ipratio = fmin(p->ipratio > 1 ? p->ipratio : 1, exp2(p->qp / 6.0));
    // Estimates the bitstream buffer as four bytes per pixel shrunk by 5% per QP step. ABR uses
    // qpmin, the lowest QP it may reach. At 1920x1080 with QP 23 and ratio 1.4 this is about 3.57
    // million bytes; small pictures get at least 1000000.
    double f = p->rc_method == LORV_RC_ABR ? pow(0.95, p->qpmin) : pow(0.95, p->qp) * ipratio;
    double raw = (double)p->width * p->height * 4 * f;
    if (raw < 1000000) raw = 1000000;
    // The size is kept in an int, and half as much again plus 4 bytes must fit one too.
    if (raw * 3 / 2 + 4 > 2147483647.0) {
      lorv_log(h, LORV_LOG_ERROR, "malloc of size %.0f failed\n", raw);
      goto fail;
    }
    raw_size = (int)raw;
  }

  if (p->nal_hrd) {
    lorv_log(h, LORV_LOG_DEBUG, "HRD bitrate: %i bits/sec\n", h->seq.sps.vui.hrd.bit_rate_unscaled);
    lorv_log(h, LORV_LOG_DEBUG, "CPB size: %i bits\n", h->seq.sps.vui.hrd.cpb_size_unscaled);
  }

  // Runs only once the settings are accepted, because it empties an existing file, and before the
  // costly pipeline set-up.
  if (p->dump_yuv && check_dump_file(h) < 0) goto fail;
  if (pipeline_open(h, raw_size) < 0) goto fail;
  h->times.open = lorv_mdate();

  log_profile(h);
  return h;

fail:
  encoder_free(h);
  return nullptr;
}

// A plain copy of the record: pointers in it, such as the stat file names, still belong to the
// encoder and end with it.
void lorv_encoder_parameters(lorv_t *h, lorv_param_t *param) {
  if (h && param) memcpy(param, &h->seq.param, sizeof(*param));
}

// Writes SPS, PPS and version SEI and returns their total size in bytes, or -1. The returned array
// belongs to the current job's output: the caller must not free it, and it lasts only until that
// output is used again.
int lorv_encoder_headers(lorv_t *h, lorv_nal_t **pp_nal, int *pi_nal) {
  if (!h || !pp_nal || !pi_nal) return -1;
  *pi_nal = 0;
  nal_output_t *out = &h->job->out;
  nal_output_reset(out);
  out->nalu_opaque = nullptr;

  // The SPS goes first because the PPS refers to it by id.
  nal_start(out, NAL_SPS, NAL_PRIORITY_HIGHEST);
  sps_write(&out->bs, &h->seq.sps);
  if (nal_end(out) < 0) return -1;

  nal_start(out, NAL_PPS, NAL_PRIORITY_HIGHEST);
  pps_write(&out->bs, &h->seq.sps, &h->seq.pps);
  if (nal_end(out) < 0) return -1;

  nal_start(out, NAL_SEI, NAL_PRIORITY_DISPOSABLE);
  if (sei_version_write(h, &out->bs) < 0) return -1;
  if (nal_end(out) < 0) return -1;

  // Converts all units from index 0 into their final form, with start codes when annexb is set. It
  // must run before the array is handed out.
  int size = nal_encapsulate(out, 0, h->seq.param.annexb);
  if (size < 0) return -1;
  // They reach the decoder's buffer with the next access unit.
  h->header_bytes_pending += size;
  *pp_nal = out->nal;
  *pi_nal = out->nal_count;
  // The caller has its count already; clearing it here keeps these units out of the next output,
  // while the array itself stays readable.
  out->nal_count = 0;
  return size;
}

// Copies over only the settings that can change while coding and ignores the rest without an
// error. Returns the validation result, or -1 for a null argument or failed allocation; on failure
// the live settings stay in force.
int lorv_encoder_reconfig(lorv_t *h, lorv_param_t *param) {
  if (!h || !param) return -1;
  // Frames being coded read the live record: they finish first.
  frame_threads_wait_all(h);
  // The new settings go into a new sequence record, a copy of the live one
  // (the tables it points at stay the live record's), which replaces the
  // live one only once it is valid. This runs between frames: nothing reads
  // the sequence record while it is swapped.
  encoder_sequence_t *next = (encoder_sequence_t *)lorv_malloc(sizeof(encoder_sequence_t));
  if (!next) return -1;
  *next = h->seq;
  lorv_param_t *p = &next->param;

  set_aspect_ratio(h, next, param, 0);
#define COPY(field) p->field = param->field
  COPY(ref);
  if (p->ref > next->max_ref0) p->ref = next->max_ref0;  // never more references than at open
  COPY(b_bias);
  // A value of 0 is final: scene-cut detection can be tuned or turned off here, but not turned on
  // again.
  if (p->scenecut) COPY(scenecut);
  COPY(deblock);
  COPY(deblock_alpha);
  COPY(deblock_beta);
  COPY(frame_packing);
  COPY(analyse_intra);
  COPY(analyse_inter);
  COPY(direct);
  // An exhaustive search may only shrink its range, while other methods may change it freely. This
  // tests the method in force so far, so it must stay above COPY(me).
  if (p->me < LORV_ME_ESA || param->me_range < p->me_range) COPY(me_range);
  COPY(nr);
  if (p->subme) COPY(subme);
  COPY(trellis);
  COPY(chroma_me);
  COPY(dct_decimate);
  COPY(fast_pskip);
  COPY(mixed_refs);
  COPY(psy_rd);
  COPY(psy_trellis);
  COPY(crop_left);
  COPY(crop_top);
  COPY(crop_right);
  COPY(crop_bottom);
  // A switch from a faster method to an exhaustive one is refused, as the frames were configured
  // at open; every other change of method goes through.
  if ((p->me < LORV_ME_ESA && param->me < LORV_ME_ESA) || p->me >= LORV_ME_ESA) COPY(me);
  // allow_sub8x8_esa was fixed at open and passed to the frame configuration, so an exhaustive
  // search cannot gain sub-8x8 partitions later.
  if (p->me >= LORV_ME_ESA && !next->allow_sub8x8_esa) p->analyse_inter &= ~(uint32_t)LORV_ANALYSE_PSUB8x8;
  // The PPS is not rewritten here, so the 8x8 transform can be enabled only if it already signals
  // it.
  if (next->pps.transform_8x8_mode) COPY(dct8x8);
  if (next->max_ref1 > 1) COPY(b_pyramid);
  COPY(slice_max_size);
  COPY(slice_max_mbs);
  COPY(slices);
  COPY(tff);
  // Buffer limits can be changed but not switched on or off: both the current and new values must
  // be positive. The bitrate is taken only together with them.
  if (p->vbv_maxrate > 0 && p->vbv_bufsize > 0 && param->vbv_maxrate > 0 && param->vbv_bufsize > 0) {
    COPY(vbv_maxrate);
    COPY(vbv_bufsize);
    COPY(bitrate);
  }
  COPY(crf);
  COPY(crf_max);
#undef COPY

  // Works on the new record, so any adjustment or rejection leaves the live one untouched.
  int ret = validate_parameters(h, next, 0);
  // Invalid settings: keep coding with the live record, whose settings were valid.
  if (ret >= 0) {
    // The mode-decision metric follows subme.
    if (h->worker->mb_open)
      metrics_choose(&next->metric, &next->pixf, next->lossless, p->subme, p->me == LORV_ME_TESA, p->cpu_independent,
                     next->sps.chroma_format_idc);
    // Overwrites the record in place, which keeps the pointers into h->seq valid. Rate control is
    // told afterwards, so it reads the accepted settings.
    h->seq = *next;
    if (h->rc) ratecontrol_reconfigure(h->rc, &h->seq.param);
  }
  // Frees only the record: the tables it points at are shared with h->seq and still in use.
  lorv_free(next);
  return ret;
}

// Handed to stats_print_summary as a callback, so that rate control's lines appear within the
// summary.
static void report_ratecontrol(void *opaque) {
  lorv_t *h = (lorv_t *)opaque;
  if (h->rc) ratecontrol_report(h->rc);
}

// The summary's callback carries no level, so its lines are logged as information.
static void summary_log(void *opaque, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  lorv_vlog((lorv_t *)opaque, LORV_LOG_INFO, fmt, ap);
  va_end(ap);
}

// Reports the statistics and then frees the encoder. The order matters, since the reports read
// rate control and the lookahead, which encoder_free releases. A null encoder is accepted.
void lorv_encoder_close(lorv_t *h) {
  if (!h) return;
  h->frame_counter++;
  stats_summary_info_t info = {};
  info.bframes = h->seq.param.bframes;
  info.psnr = h->seq.param.psnr;
  info.ssim = h->seq.param.ssim;
  info.interlaced = h->seq.param.interlaced;
  info.transform_8x8 = h->seq.pps.transform_8x8_mode;
  info.direct_auto = h->seq.param.direct == LORV_DIRECT_PRED_AUTO;
  info.weightp = h->seq.param.weightp;
  info.chroma444 = h->seq.sps.chroma_format_idc == 3;
  info.mb_total = h->seq.mb_count;
  // Widened before multiplying, so a large picture cannot overflow an int.
  info.luma_samples = (int64_t)h->seq.param.width * h->seq.param.height;
  info.chroma_h_shift = h->seq.chroma_h_shift;
  info.chroma_v_shift = h->seq.chroma_v_shift;
  stats_print_summary(&h->stat, &info, summary_log, h, report_ratecontrol, h);
  frame_threads_report(h, lookahead_times(h->lookahead));
  encoder_free(h);
}
