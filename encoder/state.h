// The encoder state by owner and lifetime: sequence, frame job, slice worker, serial pipeline; and its log function.
#pragma once
#include <stdarg.h>
#include <stdint.h>

#include "api/lorv.h"
#include "core/frame.h"
#include "core/nal.h"
#include "dsp/deblock.h"
#include "encoder/analyse/analyse.h"
#include "encoder/entropy/entropy.h"
#include "encoder/recon/macroblock.h"
#include "encoder/analyse/metrics.h"
#include "encoder/reference.h"
#include "encoder/ratecontrol/ratecontrol.h"
#include "encoder/syntax/slice_header.h"
#include "encoder/syntax/parameter_sets.h"
#include "encoder/stats.h"

// Frame threads (and slice threads) at most.
#define LORV_THREAD_MAX 128
// Lookahead worker threads at most.
#define LORV_LOOKAHEAD_THREAD_MAX 16
// Frames the threaded lookahead may buffer at most.
#define LORV_LOOKAHEAD_MAX 250

// ---- The encoder state, by owner and lifetime ----------------------------------
//
// The sequence (encoder_sequence_t) is decided at open and read-only while
// frames are coded: a frame thread or slice thread reads it through a const
// pointer. Reconfiguration never edits it: it builds a new record and swaps
// it in between frames, once the new settings are valid. A frame job
// (frame_job_t) is what one frame thread owns while it codes a frame; a
// slice worker (slice_worker_t) is what one slice thread owns while it codes
// slices of that frame. The rest of lorv_t is the serial pipeline: input and
// pending frames, pools, the decoded picture buffer, GOP counters and
// timestamps, touched by one thread at a time in frame order.
//
// Frame records (core/frame.h) belong to the frame pool and are shared by
// reference count; the job's fenc and fdec are held for as long as the job
// codes them. The records hung on a frame belong to their subsystem and live
// as long as the frame: the lookahead's (frame->la, written by the lookahead
// until the frame is decided, read by frame jobs after) and rate control's
// (frame->rc, its plan written by the lookahead, its row figures by the job
// that codes the frame).

struct encoder_sequence_t {
  // The encoder's own copy of the parameter block (validated and completed
  // at open).
  lorv_param_t param;
  // Private copies of the statistics file names (the caller's strings are
  // needed only during open).
  char *stat_out_name;
  char *stat_in_name;

  int thread_frames;  // frame threads; 1 with sliced threads
  int mb_width, mb_height, mb_count;
  int chroma_h_shift, chroma_v_shift;
  int adaptive_mbaff;
  int lossless;
  int psy_rd_fixed;       // psy_rd in 8.8 fixed point, 0 when inactive
  int psy_trellis_fixed;  // psy_trellis / 4 in 8.8 fixed point, 0 when inactive

  // Frame-list sizes.
  int lookahead_decision_length;  // frames the frame-type decision looks at
  int frame_delay;                // input frames before the first output
  int bframe_delay;               // 0, 1, or 2 with a B-pyramid
  int max_ref0, max_ref1, max_dpb;
  int have_lowres;       // the lookahead needs half-resolution planes
  int allow_sub8x8_esa;  // exhaustive search may cover P 4x4 partitions
  int const_qp[3];       // constant QP per slice type (P, B, I)

  // Luma QP -> chroma QP (H.264 Table 8-15) with the PPS offset applied;
  // valid for luma QP 0..LORV_QP_MAX.
  const uint8_t *chroma_qp_table;

  sps_t sps;
  pps_t pps;

  // ---- Primitives and tables, filled at open ------------------------------
  nal_func_t nal_func;
  pixel_metric_table_t pixf;
  metric_choice_t metric;  // the analysis metrics among pixf's entries
  intra_predict_table_t predict;
  dct_function_t dctf;
  quant_function_t quantf;
  scan_function_t scan[2];  // progressive, interlaced
  deblock_function_t deblockf;
  struct mc_function_t *mcf;  // allocated (encoder/tables.cpp)
  mb_functions_t mbf;         // what the macroblock layer sees of the above
  struct quant_tables_t *quant_tables;
  analyse_costs_t *analyse_costs;
};

struct frame_job_t {
  // The frame being coded and how: its source, and its reconstruction
  // (owned by the decoded picture buffer, which the job does not touch).
  lorv_frame_t *fenc;
  lorv_frame_t *fdec;
  slice_header_t sh;
  int frame_qp;  // global QP of the frame
  rc_frame_t rc;  // rate control's view of the frame being coded
  int nal_type, nal_ref_idc, slice_type;
  int frame_has_output;  // this job holds the NAL units of a finished frame
  int coded_number;      // the frame's place in coding order

  // NAL output of the frame: records, raw buffer and writer; the framing
  // buffer is used only by the first job.
  nal_output_t out;

  // Buffering-period values of the current keyframe (set by rate control
  // right before the SEI is written).
  int initial_cpb_removal_delay;
  int initial_cpb_removal_delay_offset;

  frame_stats_t stat_frame;  // counters of the frame being coded
  // Microseconds the frame's slice loop ran, and of them waited for rows of
  // its references (frame threads; the threading summary adds them up).
  int64_t coding_time, ref_wait_time;
  // CABAC bins and slice bytes of the picture so far (the bound of clause
  // 7.4.2.10 holds over the whole picture).
  int64_t cabac_bins, cabac_bytes;
  void *ssim_scratch;
  int16_t *filter_scratch;  // row buffer of the half-sample filter
};

struct slice_worker_t {
  mb_t mb;
  int mb_open;
  analyse_t analyse;
  int analyse_open;
  entropy_t entropy;
  // Noise reduction: coefficient sums and block counts per category since
  // the last update, and the offsets they give (refreshed at frame end).
  uint32_t nr_sum[NR_CATEGORY_COUNT][64];
  uint32_t nr_count[NR_CATEGORY_COUNT];
  uint16_t nr_offset[NR_CATEGORY_COUNT][64];
};

// What the slice writer works on: the sequence it reads, the frame job whose
// slices it writes, and the slice worker it codes them with. A slice thread
// has its own worker and job copy, and a band of the frame's rows.
struct slice_context_t {
  const encoder_sequence_t *seq;
  frame_job_t *job;
  slice_worker_t *worker;
  const ratecontrol_t *rc;  // the model the rows are predicted with
  rc_frame_t *frame_rc;     // the rows' rate-control state: the job's, or a band's share
  // The band of macroblock rows [band_first_row, band_end_row) this worker
  // codes: the whole frame without slice threads.
  int band_index, band_first_row, band_end_row;
  // Slice threads: this band's filter pass (0 coding, 1 its rows final,
  // 2 its reference rows done) and the band above's (null for the first).
  struct progress_t *pass;
  struct progress_t *prev_pass;
};

// One frame thread: the frame job and slice worker it codes a frame with,
// its view of the decoded picture buffer (the references its frame holds
// until the thread codes again), and its copy of the rate-control model as
// the frame started (the pipeline's model moves on while the frame is
// coded). With one frame thread the frame is coded on the caller's thread.
struct frame_thread_t {
  frame_job_t job;
  slice_worker_t worker;
  dpb_t dpb;
  int dpb_open;
  ratecontrol_t *rc_view;  // frame threads only
  slice_context_t slices;  // what the pool job codes
  int active;              // a pool job codes the frame; cleared when its result is taken
  int failed;              // the job's result: the slices could not be written
  struct lorv_pool_t *pool;  // the pool its job runs on (frame threads only)
};

// The encoder: the sequence, the frame threads, and the serial pipeline
// state. job, worker and dpb are those of the frame thread the pipeline
// works on (the current one while a frame is set up, the oldest at frame
// end).
struct lorv_t {
  encoder_sequence_t seq;
  frame_job_t *job;
  slice_worker_t *worker;
  dpb_t *dpb;

  // Frame threads: thread_frames entries, owned here; the pool runs their
  // slice loops (frame threads only).
  frame_thread_t *thread[LORV_THREAD_MAX];
  int thread_phase;
  struct lorv_pool_t *thread_pool;
  // Sliced threads: the bands' workers and their pool, or null.
  struct slice_threads_t *slice_threads;
  lorv_t *lookahead_thread[LORV_LOOKAHEAD_THREAD_MAX];

  int frame_counter;  // frames started; -1 before the first
  int frame_num;
  int idr_pic_id;

  // GOP state.
  int last_idr, last_keyframe;
  int input_count;
  int64_t largest_pts, second_largest_pts;
  int last_open_gop_poc;
  uint64_t prev_duration;  // duration of the previous frame in ticks

  // CPB delay of the keyframe that started the current intra refresh,
  // subtracted in picture timing SEI.
  int64_t intra_refresh_cpb_offset;
  int64_t next_intra_refresh_cpb_offset;  // becomes intra_refresh_cpb_offset at the next call
  int queued_intra_refresh;               // a refresh was asked for before the current one ends

  // Slice header saved for the decoded reference picture marking
  // repetition SEI (reference B-frames with bluray_compat).
  struct {
    int pending;
    int frame_num;
    int mmco_count;
    int difference_of_pic_nums[16];
  } saved_marking;

  // ---- Frames ----------------------------------------------------------------
  frame_pool_t pool;
  int pool_open;
  // Input frames go to the lookahead, which hands decided mini-GOPs in
  // coding order to pool.current.
  struct lookahead_t *lookahead;
  // Rate control's sequence-wide model; the buffer level it holds is the
  // authoritative one, updated as frames finish in coded order.
  ratecontrol_t *rc;
  int header_bytes_pending;  // parameter sets written on their own, booked with the next frame

  // Timestamps.
  int64_t first_pts;
  int64_t bframe_delay_time;
  int64_t reordered_pts_delay;
  int64_t last_idr_pts;
  int64_t bframe_delay_pts[2];  // ring of the last bframe_delay reordered PTS values

  encode_stats_t stat;  // totals

  // Where the time of a threaded encode went, in microseconds: the caller
  // inside the encode calls and waiting there for the oldest frame or for
  // decided frames, and the frame jobs' totals (the debug summary).
  struct {
    int64_t open, caller, frame_wait, lookahead_wait, coding, ref_wait;
    int frames;
  } times;
};

// Logs through the block's log callback when level <= log_level. With no
// encoder (h null) it uses the default log function and info level.
void lorv_log(lorv_t *h, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void lorv_vlog(lorv_t *h, int level, const char *fmt, va_list ap);

// Test seam: when > 0, the processor count used for automatic thread
// counts instead of the real one.
extern int lorv_processor_count_override;

// ---- Open and validation (encoder/validate.cpp) ----------------------------

// One row of the level limits of H.264 Table A-1.
struct level_limits_t {
  uint32_t level_idc;
  uint32_t mbps;         // max macroblocks per second
  uint32_t frame_size;   // max frame size in macroblocks
  uint32_t dpb;          // max DPB size in bytes (MaxDpbMbs * 384)
  uint32_t bitrate;      // max bit rate, kbit/s (Baseline/Main units)
  uint32_t cpb;          // max CPB size, kbit
  uint32_t mv_range;     // max vertical MV component range
  uint32_t mvs_per_2mb;  // max motion vectors per two consecutive macroblocks
  uint32_t slice_rate;
  uint32_t mincr;        // minimum compression ratio
  uint32_t bipred8x8;    // no bi-prediction below 8x8
  uint32_t direct8x8;    // direct_8x8_inference required
  uint32_t frame_only;   // frame_mbs_only required
};

// Levels in the order the automatic choice tries them (10, 9 = 1b, 11 ...
// 52), ended by an all-zero row.
extern const level_limits_t level_table[];

// Repairs the parameter block of the sequence record `seq` in place (the
// encoder's own at open, a new record being built at reconfiguration; `h`
// only logs). 0, or -1 after logging why the settings are impossible.
int validate_parameters(lorv_t *h, encoder_sequence_t *seq, int at_open);
// 0 when the stream of `seq` fits the limits of its level, 1 otherwise
// (warnings only when verbose).
int validate_levels(lorv_t *h, const encoder_sequence_t *seq, int verbose);
// Reduces the sample aspect ratio of `param` into the block of `seq` and
// derives its SPS again when it changed (or at open).
void set_aspect_ratio(lorv_t *h, encoder_sequence_t *seq, const lorv_param_t *param, int initial);
