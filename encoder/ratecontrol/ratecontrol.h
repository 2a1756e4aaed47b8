// Rate control: frame and macroblock quantisers by constant QP, rate factor or average bitrate, the VBV buffer model, filler and the HRD values.
#pragma once
#include <stdarg.h>
#include <stdint.h>

#include "api/lorv.h"
#include "core/frame.h"
#include "encoder/ratecontrol/stats_file.h"
#include "encoder/ratecontrol/zones.h"
#include "encoder/syntax/parameter_sets.h"

// Slice types as rate control indexes them (the H.264 slice types P, B, I).
enum { RC_SLICE_P = 0, RC_SLICE_B = 1, RC_SLICE_I = 2 };

// Predicted bits of a frame, slice or row of complexity c at quantiser scale
// q: (coeff * c + offset) / (q * count), decaying towards recent results.
typedef struct size_predictor_t {
  float coeff, count, decay, offset;
} size_predictor_t;

float qscale_of_qp(float qp);
float qp_of_qscale(float qscale);
float predictor_size(const size_predictor_t *p, float q, float cost);
void predictor_update(size_predictor_t *p, float q, float cost, float bits);

// What rate control is opened with: the validated parameter block, the SPS
// (timing and HRD fields) and the level's limits.
typedef struct ratecontrol_config_t {
  const lorv_param_t *param;
  const sps_t *sps;
  int mb_width, mb_height;
  int level_mbps;   // macroblocks per second of the level
  int level_mincr;  // minimum compression ratio
  void (*log)(void *opaque, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
  void *log_opaque;
} ratecontrol_config_t;

// The sequence-wide model, owned by the pipeline: settings, the size
// predictors and the accumulators that carry from frame to frame in coded
// order, and the authoritative buffer level.
typedef struct ratecontrol_t {
  ratecontrol_config_t config;
  lorv_param_t param;  // the settings it was opened with (reconfigurable ones refreshed)
  int rc_method;
  int abr;            // rate factor or one-pass average bitrate
  int mbtree;         // macroblock-tree offsets take part
  int aq;             // macroblocks carry their own QP offsets
  double fps;
  double bitrate_bps;
  double rate_tol;
  double qcomp_eff;
  double pbratio;
  int mb_total, mb_width, mb_height;
  int last_anchor_type;  // slice type of the last non-B frame; -1 at start
  double decay;
  double anchor_qp_sum, anchor_qp_weight;
  double cplx_ratio_sum, target_bits_window;
  double recent_cplx_sum, recent_cplx_count;
  double ip_offset, pb_offset;
  int const_qp[3];  // by slice type
  double qscale_step;
  double last_qscale, last_qscale_by_type[3];
  double last_rc_eq;
  double qscale_min[3], qscale_max[3];
  size_predictor_t size_pred[3];
  size_predictor_t b_from_p_pred;
  size_predictor_t row_pred[3][2];
  double crf_factor, crf_max_step;
  int frames_coded;
  // Frames begun: ahead of frames_coded while frame threads code several
  // at once; the choices that follow the last frame begun count these.
  int frames_started;
  int64_t total_bits;  // of every coded frame, without filler
  int bframe_bits_sum;
  int pending_bframes;
  int last_satd;      // lookahead cost of the last anchor (B-frame sizes follow it)

  // VBV.
  int vbv;
  int cbr_mode;
  int one_frame_vbv;
  double vbv_rate, vbv_size;
  double vbv_frame_bits;  // at the nominal frame rate
  double vbv_max_rate_unscaled;
  int64_t vbv_fill_exact;  // bits x time_scale
  int64_t rate_unscaled, size_unscaled;
  int64_t filler_bits_sum;
  double worst_fill;  // lowest buffer level seen before a frame's removal, in bits
  double max_frame_size_first, max_frame_size_rate;  // MinCR limits: first frame, per second

  // Multi-pass: the entries read, the plan's running sums and the files written.
  int two_pass;  // average bitrate planned from statistics read
  int stat_read;
  ratecontrol_entry_t *entries;
  int num_entries;
  ratecontrol_entry_t *cur_entry;
  int record_direct;
  double expected_bits_sum;
  int beyond_stats;  // more frames than the first pass: constant QP
  FILE *stat_file;
  char *stat_temp_name;
  int stat_write_failed;
  mbtree_stats_t mbtree_stats;
  // Zones: the list and the zone of the previous frame.
  rc_zones_t zones;
  const rc_zone_t *prev_zone;

  // HRD.
  int nal_hrd, hrd_cbr;
  int hrd_multiply_denom;
  int initial_cpb_removal_delay, initial_cpb_removal_delay_offset;
  double first_au_time, prev_final_arrival;
} ratecontrol_t;

// The state of the frame being coded, owned by its frame job.
typedef struct rc_frame_t {
  int slice_type;
  int frame_type;
  int frame_number;
  float frame_qp;      // fractional; the running row QP under VBV
  int frame_qp_int;    // slice-header QP
  float qp_before_vbv;
  int frame_satd;
  double planned_size, estimated_size;
  float qp_sum_rc;
  int qp_sum_aq;
  float saved_qp_sum_rc, slice_qp_sum_rc_start;
  int saved_qp_sum_aq;
  double cpb_duration;  // seconds
  int64_t cpb_duration_ticks;
  double vbv_fill, vbv_frame_bits, max_frame_size;
  int vbv;
  int mb_width, mb_height;
  int slice_first_mb;                  // the slice being coded
  int band_first_row, band_last_row;   // the rows of the frame this thread codes
  int redo_allowed;
  // Slice threads: the planned size of this thread's band and the bits the
  // other bands are planned to take (0 without them).
  double slice_planned_size, other_bands_bits;
  int mbaff;  // macroblock pairs: the rows of a pair are controlled together
  int64_t cpb_removal_delay;           // ticks, as the picture timing says
  int keyframe;
  int64_t dpb_output_delay;
  float first_row_qp;
  size_predictor_t row_pred[2];
  // The rows: this frame's costs (copied to the reconstruction), bits,
  // QPs and qscales; the first list-0 reference's and the list references'
  // rows (B-frames keep to at least their QP).
  lorv_frame_t *fenc, *fdec;
  const lorv_frame_t *ref0, *ref1;
  const int *intra_row_cost;
  int qp_min, qp_max;
  const ratecontrol_entry_t *entry;  // statistics of this frame (later passes)
  // Rows below the current one whose figures the references have finished
  // (frame threads code references at the same time); 0: every row.
  int ref_rows_ahead;
  // Per-macroblock QP offsets of the frame (macroblock-tree and AQ for
  // references, AQ alone for B-frames), or null.
  const float *qp_offset;
  // The lookahead costs of the frame's macroblocks (unweighted), and, per
  // row and over the frame, those costs weighted as the planning assumes
  // (by the full offsets) and as the macroblocks were really coded (by
  // their QP against the row QP). The offsets cannot take effect where the
  // QP is clamped (a flat frame at QP 0 with offsets of -15) or faded (the
  // emergency range): the predictors learn from the frame's cost scaled by
  // the second over the first.
  const uint16_t *mb_cost;
  double row_cost_planned, row_cost_coded, cost_planned, cost_coded;
  int cost_d0, cost_d1;  // the lookahead distances the costs are of
} rc_frame_t;

// A weighted cost rescaled to the offsets the macroblocks were coded with.
static inline double coded_cost(double cost, double coded, double planned) {
  return planned > 0 ? cost * coded / planned : cost;
}

// What a frame start needs to know of the frame.
typedef struct rc_frame_in_t {
  lorv_frame_t *fenc, *fdec;
  int slice_type;
  const lorv_frame_t *ref0;  // first list-0 reference, or null
  const lorv_frame_t *ref1;  // first list-1 reference, or null
  int overhead_bits;         // non-slice units already written for the frame
  int64_t elapsed_ticks;     // reordered pts minus the reorder delay, in timebase units (variable frame rate)
  int vfr;
  int64_t cpb_delay_offset;  // CPB delay of the keyframe that started the current intra refresh
  // Frames begun but not finished (other frame threads), oldest first.
  const rc_frame_t *const *in_flight;
  int in_flight_count;
} rc_frame_in_t;

// Opens the model. 0, or -1 after logging why (the model is then freed).
int ratecontrol_open(ratecontrol_t **out, const ratecontrol_config_t *config);
void ratecontrol_close(ratecontrol_t *rc);
// Settings changed between frames: the rate factor and the buffer.
void ratecontrol_reconfigure(ratecontrol_t *rc, const lorv_param_t *param);

// Whether macroblocks may carry their own QP (VBV rows, adaptive offsets).
int ratecontrol_varies_qp(const ratecontrol_t *rc);

// Frame start: chooses the frame QP (forced QP from fenc->qp_plus_1).
void ratecontrol_begin_frame(ratecontrol_t *rc, rc_frame_t *f, const rc_frame_in_t *in);
// The QP of macroblock (x, y): the frame's (or the row's, under VBV) with the
// macroblock's offset.
int ratecontrol_mb_quant(const ratecontrol_t *rc, const rc_frame_t *f, int x, int y);
// A slice of the frame starts at macroblock first_mb, inside the band of
// rows first_row..last_row this thread codes (the whole frame without slice
// threads, whatever the slices: the buffer sees the band's bits). Rows may be
// coded again only when `redo` (the slice writer can restore them) and only
// when they start inside the slice.
void ratecontrol_slice_start(rc_frame_t *f, int first_mb, int first_row, int last_row, int redo, int mbaff);
// After each macroblock (column x of row y, coded at qp) with its bits: 0,
// or -1 when the row must be coded again at the new frame_qp.
int ratecontrol_after_mb(const ratecontrol_t *rc, rc_frame_t *f, int x, int y, int qp, int bits);
// Frame end with the frame's bits; returns the filler bytes to append.
int ratecontrol_end(ratecontrol_t *rc, rc_frame_t *f, int bits, lorv_hrd_t *timing);
// Frame end of a pass that writes statistics: the frame's line. 0, or -1
// when the file could not be written (the encode call fails).
int ratecontrol_write_stats(ratecontrol_t *rc, const rc_frame_t *f, stats_line_t *line);
// The first pass's frame type of display frame n in a later pass, else
// FRAME_TYPE_AUTO.
int ratecontrol_type_of(ratecontrol_t *rc, int frame_number);
// The statistics of display frame n read from the first pass, or null.
const ratecontrol_entry_t *ratecontrol_entry_of(const ratecontrol_t *rc, int frame_number);
// Zones with settings of their own: the settings frame n is to be coded
// with when they differ from the previous frame's, else null. Call once
// per frame, in coded order, before ratecontrol_begin_frame.
const lorv_param_t *ratecontrol_zone_settings(ratecontrol_t *rc, int frame_number);
// The QP reported with the output picture.
int ratecontrol_frame_qp(const ratecontrol_t *rc, const rc_frame_t *f);
// The buffering-period values of a keyframe about to be written.
void ratecontrol_hrd_fullness(ratecontrol_t *rc, int *delay, int *offset);
// Closing lines of the summary.
void ratecontrol_report(const ratecontrol_t *rc);

// The cached cost (d0, d1) of fenc, and its row costs (the intra rows too
// with `with_intra_rows`), recomputed from the per-macroblock costs weighted
// by 2^(-offset/6) of the macroblock-tree's offsets (the AQ offsets alone
// with `aq_only`, for B-frames nothing refers to).
void mbtree_weight_costs(lorv_frame_t *fenc, int d0, int d1, int aq_only, int mb_width, int mb_height, int with_rows,
                         int with_intra_rows);

// VBV planning over an analysed lookahead window: frames[1..count - 1] with
// their proposed types (frames[0] the last anchor), keyframe mode k. Stores the plan
// of the frames that follow into the first anchor (frames[0] when k).
// `cost` estimates frame b from p0 and p1 (the lookahead's estimate, which
// caches it in frames[b]->cost_est_aq).
typedef void (*vbv_plan_cost_t)(void *opaque, lorv_frame_t **frames, int p0, int p1, int b);
void vbv_plan(lorv_frame_t **frames, int count, int keyframe_mode, double frame_seconds, vbv_plan_cost_t cost,
              void *opaque);
