// Mode decision: the per-thread analysis state and the calls the slice writer makes for each macroblock.
#pragma once
#include <stdint.h>

#include "encoder/analyse/costs.h"
#include "encoder/recon/macroblock.h"
#include "encoder/me/me.h"

// One candidate motion of a partition in one list: the searched vector with
// its prediction and cost. The search of a later stage fills the same
// record.
typedef struct mb_motion_t {
  int ref;
  int16_t mv[2];   // quarter samples
  int16_t mvp[2];  // predicted vector (clause 8.4.1.3)
  int cost;        // distortion + vector cost + reference cost
  int cost_mv;     // vector cost alone
} mb_motion_t;

// The decision record of one macroblock.
typedef struct mb_decision_t {
  int qp;                     // the QP the lambdas are taken at (may exceed 51)
  int lambda;                 // lambda_by_qp[qp]
  int lambda2;                // lambda2_by_qp[qp]
  int trellis_lambda2[2][2];  // [luma, chroma][inter, intra]
  int psy_lambda;
  int chroma_lambda2_offset;  // 256 = 1.0
  // 0 metric decisions only, 1 RD mode decision, 2 RD refinement, 3 QP-RD;
  // at most ANALYSE_RD_LEVEL_MAX.
  int rd_level;

  // The choice, written into the cache by analyse_update_cache.
  int type;
  int partition;
  int transform_8x8;

  int early_exit;
  int quick_intra;
  int refresh_intra;  // an intra-refresh column: the macroblock is coded intra
  int no_topright;    // the last refresh column: nothing right of it may be read
  int skip_candidate;
  int direct_ok;

  // Intra. Costs are COST_MAX for candidates not measured.
  int i16x16_cost, i8x8_cost, i4x4_cost, pcm_cost, chroma_cost;
  int i8x8_estimate;  // the full 8x8 cost guessed from the blocks done
  int i16x16_mode_cost[INTRA_16x16_COUNT];
  int i8x8_mode_cost[4][INTRA_NxN_COUNT];
  int i16x16_mode;
  int i8x8_mode[4];
  int i4x4_mode[16];
  int chroma_mode;
  int chroma_mode_cost[INTRA_CHROMA_COUNT];  // metric cost per mode, COST_MAX when not measured
  int chroma_done;  // chroma_cost and chroma_mode are valid

  // Inter: the 16x16 results per list, the bi-predicted pair, the skip
  // vector.
  mb_motion_t me16x16[2];
  mb_motion_t bi16x16[2];  // the pair of the bi-predicted 16x16 candidate
  int bi16x16_cost;
  int inter_cost;  // best inter cost with its mode cost, COST_MAX without
  int inter_type;  // the type of that candidate
  int inter_metric;  // with RD decisions: the metric cost of the inter candidate
  int16_t skip_mv[2];

  // P partitions (list 0): 8x8 blocks with their sub-partitions (SUB_L0_*),
  // 16x8 and 8x16 halves, and the costs of each shape (COST_MAX when not
  // tried).
  mb_motion_t me8x8[4];
  mb_motion_t me4x4[4][4];
  mb_motion_t me8x4[4][2];
  mb_motion_t me4x8[4][2];
  int sub_partition[4];
  mb_motion_t me16x8[2];
  mb_motion_t me8x16[2];
  int cost16x16, cost8x8, cost16x8, cost8x16;

  // B 8x8: per 8x8 block the motion of each list its sub-partition
  // (sub_partition, SUB_L0_8x8 .. SUB_DIRECT_8x8) uses.
  mb_motion_t b8x8[2][4];
  // B 16x8 / 8x16: the motion of each list of the two halves (the type
  // tells which lists a half uses).
  mb_motion_t bhalf[2][2];

  // Bound by analyse_load_costs for the macroblock's QP.
  const uint16_t *mv_cost;      // centred, see analyse_costs_t
  const uint16_t *ref_cost[2];  // per list, by reference index, for the list's size
  const uint16_t *intra_mode_cost;
} mb_decision_t;

// Columns of macroblocks whose 16x16 vectors are kept as search candidates
// for the row below (8192 samples); wider pictures go without them.
#define ANALYSE_MVR_COLUMNS 512
// References of one list.
#define ANALYSE_REF_MAX 16

// Per-thread analysis state, owned by the slice writer.
struct entropy_t;

typedef struct analyse_t {
  const analyse_costs_t *costs;
  // The slice's entropy coder, whose bit count is the rate of RD decisions
  // (set by the slice writer; null: every level decides by metric costs).
  entropy_t *entropy;
  // psy-RD strength in 8.8 fixed point, 0 when off.
  int psy_rd;
  // Deblocking-aware RD (--subme 9 and up with the slice filtering): the
  // distortion of an RD cost is measured after the macroblock's own inner
  // luma edges are filtered.
  int deblock_rd;
  // Cached AC energies of the source macroblock plus 1 (0: not computed).
  uint64_t psy_src16;

  // Per-slice settings (analyse_slice_init).
  int slice_type;
  int subme;  // --subme; in B slices 8 counts as 7 and 6 as 5
  int chroma_me;
  int use_satd;            // the mode metric is SATD (else SAD)
  uint32_t partitions;     // LORV_ANALYSE_* bits of this slice type
  int ref_count_class[2];  // per list: 0, 1 or 2 for one, two or more references

  // Per-frame inputs, set by the slice writer before the first slice of a
  // frame (analyse_frame_init clears them):
  // - macroblock types of the first list-0 reference, or null;
  const int8_t *ref0_type_of;
  // - the intra-refresh columns of a P frame, first..last, or -1.
  int refresh_col_first, refresh_col_last;
  // - noise-reduction sums, counts and offsets of the thread, or null.
  uint32_t (*nr_sum)[64];
  uint32_t *nr_count;
  const uint16_t (*nr_offset)[64];
  // - the picture order count of the frame (implicit bi-prediction weights).
  int frame_poc;
  // QP offset of I frames below P frames, for forced intra refresh.
  int ip_offset;
  // Counted per frame.
  int intra_mb_count;
  // B-skip results of the (temporal, spatial) direct prediction with
  // --direct auto, for the frame statistics.
  int direct_score[2];

  // Sums and counts of the noise reduction above QP 51, whose offsets are
  // fixed.
  uint32_t nr_sum_emergency[NR_CATEGORY_COUNT][64];
  uint32_t nr_count_emergency[NR_CATEGORY_COUNT];

  // Motion search of the thread, set up per slice; its scratch (exhaustive
  // searches only) is released after the picture's last macroblock and by
  // analyse_free.
  me_context_t me;
  int me_ready;

  // The 16x16 vectors searched for each list-0 reference, the candidates of
  // the next macroblocks: one per column for the row above (entries left of
  // the current column already hold the current row's, except the one just
  // left of it), and the macroblock on the left.
  int16_t mvr_row[ANALYSE_MVR_COLUMNS][ANALYSE_REF_MAX][2];
  int16_t mvr_left[ANALYSE_REF_MAX][2];
  int16_t mvr_cur[ANALYSE_REF_MAX][2];

  mb_decision_t d;
} analyse_t;

// Once per thread: binds the shared cost tables.
void analyse_init(analyse_t *a, const analyse_costs_t *costs);
// Releases what the analysis allocated (the motion-search scratch).
void analyse_free(analyse_t *a);
// Start of a frame: clears the per-frame inputs and counters.
void analyse_frame_init(analyse_t *a);
// Start of a slice, after mb_slice_init.
void analyse_slice_init(analyse_t *a, const mb_t *mb);

// Chooses type, partitions, references, vectors, intra modes and transform
// size of the macroblock whose cache mb_cache_load has filled, at the QP
// rate control gives (`rc_qp`, 0..69), and writes the decision into the
// cache. The working buffers hold the prediction of the choice when
// mb->skip_mc_done is set.
void macroblock_analyse(mb_t *mb, analyse_t *a, int rc_qp);

// ---- Steps, shared by the analysis files ------------------------------------

// Logs through the log callback of `param` when `level` is at most its
// log_level.
void analyse_log(const lorv_param_t *param, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Highest rd_level the analysis carries out: RD mode decision, the RD
// refinement of intra modes and of vectors, QP-RD.
#define ANALYSE_RD_LEVEL_MAX 3

// rd_level of --subme `subme` in a slice of `slice_type`, before the limit
// above: (subme >= 6) + (subme >= 8) + (subme >= 10), one less in B slices.
int analyse_rd_level(int subme, int slice_type);

// The QP rule of adaptive quantisation.
int analyse_choose_qp(const mb_t *mb, const analyse_t *a, int rc_qp);
// Lambdas, trellis lambdas, chroma weight and noise-reduction mode for `qp`;
// the macroblock's own QP becomes min(qp, 51).
void analyse_init_qp(mb_t *mb, analyse_t *a, int qp);
// Vector, reference and intra-mode cost tables of the current QP.
void analyse_load_costs(const mb_t *mb, analyse_t *a);

// Intra analysis of the luma planes with the inter cost `bound` to beat
// (COST_MAX: none): fills the intra costs and modes of the decision.
void analyse_intra(mb_t *mb, analyse_t *a, int bound);
// Chroma intra mode and its cost (4:2:0, 4:2:2).
void analyse_intra_chroma(mb_t *mb, analyse_t *a);
// The metric bound below which intra candidates get RD costs.
int analyse_intra_rd_bound(const mb_decision_t *d, int best_metric);
// Intra analysis of an I slice and its choice.
void analyse_slice_i(mb_t *mb, analyse_t *a);
// P and B slices.
void analyse_slice_p(mb_t *mb, analyse_t *a);
void analyse_slice_b(mb_t *mb, analyse_t *a);

// Writes the chosen type and its data into the cache. An impossible
// combination logs "internal error P_L0 and partition=%d\n" or "internal
// error (invalid MB type)\n" and leaves the cache unchanged; returns 0 or -1.
int analyse_update_cache(mb_t *mb, analyse_t *a);
