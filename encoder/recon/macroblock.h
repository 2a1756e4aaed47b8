// The per-thread macroblock context: the decision of the current macroblock, its neighbour cache, working buffers and the per-frame arrays behind them.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "api/lorv.h"
#include "core/quant_tables.h"
#include "dsp/dct.h"
#include "dsp/pixel.h"
#include "dsp/predict.h"
#include "dsp/quant.h"
#include "dsp/scan.h"

// Slice types (the slice_type values of Table 7-6 modulo 5).
enum { SLICE_TYPE_P = 0, SLICE_TYPE_B = 1, SLICE_TYPE_I = 2 };

// ---- Macroblock types and partitions ---------------------------------------

// Macroblock types. B_L0_L0 .. B_BI_BI name the list of each partition of a
// 16x16, 16x8 or 8x16 B macroblock (a 16x16 one uses the first half only).
enum {
  I_4x4 = 0,
  I_8x8 = 1,
  I_16x16 = 2,
  I_PCM = 3,
  P_L0 = 4,
  P_8x8 = 5,
  P_SKIP = 6,
  B_DIRECT = 7,
  B_L0_L0 = 8,
  B_L0_L1 = 9,
  B_L0_BI = 10,
  B_L1_L0 = 11,
  B_L1_L1 = 12,
  B_L1_BI = 13,
  B_BI_L0 = 14,
  B_BI_L1 = 15,
  B_BI_BI = 16,
  B_8x8 = 17,
  B_SKIP = 18,
  MB_TYPE_COUNT = 19
};


// Partition of an inter macroblock (`partition`).
enum { PART_16x16 = 0, PART_16x8, PART_8x16, PART_8x8, PART_COUNT };

// Sub-macroblock partitions of an 8x8 block (`sub_partition`). SUB_L0_* are
// numbered as the P sub_mb_type of Table 7-17.
enum {
  SUB_L0_8x8 = 0,
  SUB_L0_8x4,
  SUB_L0_4x8,
  SUB_L0_4x4,
  SUB_L1_8x8,
  SUB_L1_8x4,
  SUB_L1_4x8,
  SUB_L1_4x4,
  SUB_BI_8x8,
  SUB_BI_8x4,
  SUB_BI_4x8,
  SUB_BI_4x4,
  SUB_DIRECT_8x8,
  SUB_COUNT
};

// What each macroblock type is, in place of lists of cases.
typedef struct mb_type_info_t {
  uint8_t intra;   // I_4x4, I_8x8, I_16x16, I_PCM
  uint8_t skip;    // P_SKIP, B_SKIP: nothing coded but the skip
  uint8_t direct;  // B_DIRECT, B_SKIP: every 8x8 block takes the direct prediction
  // Partitions: 1 (the whole macroblock), 4 (8x8 blocks with sub-partitions:
  // P_8x8, B_8x8), or 2 for the types whose `partition` says 16x16, 16x8 or
  // 8x16 (P_L0 and B_L0_L0 .. B_BI_BI; 16x16 only where both halves use the
  // same lists).
  uint8_t partitions;
  // Lists of each half of a two-partition type (its only partition at
  // 16x16, and P_SKIP's): bit 0 list 0, bit 1 list 1.
  uint8_t lists[2];
} mb_type_info_t;
extern const mb_type_info_t mb_type_info[MB_TYPE_COUNT];

// The two asked most often, as comparisons (the table agrees): they also
// serve type maps of frames whose entries may not all be set.
static inline int mb_is_intra(int type) { return type >= I_4x4 && type <= I_PCM; }
static inline int mb_is_skip(int type) { return type == P_SKIP || type == B_SKIP; }
// P_L0 and B_L0_L0 .. B_BI_BI: a 16x16, 16x8 or 8x16 partition by `partition`.
static inline int mb_is_halves(int type) { return mb_type_info[type].partitions == 2; }

// ---- The neighbour cache grid ----------------------------------------------

// Per-4x4-block data of the current macroblock and its neighbours sit in a
// grid of MB_CACHE_STRIDE columns by 5 rows. Row 0 holds the bottom blocks of
// the macroblocks above, column 0 the right blocks of the macroblock on the
// left; the macroblock itself covers rows 1..4, columns 1..4. Row 0 column 0
// is the top-left neighbour's corner block, row 0 column 5 the top-right
// neighbour's bottom-left block. Column 5 of rows 1..4 is never available.
// Chroma planes of 4:2:0 and 4:2:2 use the same grid with two columns of
// blocks (two or four rows).
enum { MB_CACHE_STRIDE = 8, MB_CACHE_SIZE = 5 * MB_CACHE_STRIDE };

// Grid position of the 4x4 block bx, by (-1..4) of the macroblock.
static inline int mb_cache_pos(int bx, int by) { return MB_CACHE_STRIDE + 1 + bx + MB_CACHE_STRIDE * by; }
// Grid position of each luma 4x4 block in coding order (luma4x4BlkIdx).
extern const uint8_t mb_cache_pos4x4[16];
// Grid position of each chroma 4x4 block, raster order two wide (4:2:0:
// blocks 0..3, 4:2:2: 0..7).
extern const uint8_t mb_cache_pos_chroma[8];
// x and y (in 4x4 blocks) of each luma 4x4 block in coding order.
extern const uint8_t mb_block4x4_x[16];
extern const uint8_t mb_block4x4_y[16];

// Markers of unavailable neighbours.
enum {
  MB_CACHE_NNZ_NA = 0x80,  // non-zero count
  MB_CACHE_REF_NA = -2,    // reference index; -1 = the list is not used
  MB_CACHE_MODE_NA = -1,   // intra 4x4 / 8x8 prediction mode
};

// Neighbour bits of the availability masks (same values as INTRA_NB_*).
enum { MB_LEFT = 1, MB_TOP = 2, MB_TOPRIGHT = 4, MB_TOPLEFT = 8 };

// ---- Function tables used at macroblock level -------------------------------

struct mc_function_t;       // dsp/mc.h
struct mc_weight_t;         // dsp/mc.h
struct deblock_function_t;  // dsp/deblock.h
struct metric_choice_t;     // encoder/analyse/metrics.h

// Filled once at encoder open; read-only afterwards. `scan` serves frame
// macroblocks, `scan_field` field macroblocks.
typedef struct mb_functions_t {
  const dct_function_t *dct;
  const quant_function_t *quant;
  const scan_function_t *scan;
  const scan_function_t *scan_field;
  const intra_predict_table_t *predict;
  const pixel_metric_table_t *pixel;
  const struct metric_choice_t *metric;  // which entries of `pixel` the analysis uses
  const struct mc_function_t *mc;
  const struct deblock_function_t *deblock;
} mb_functions_t;

// One reference picture as the macroblock code sees it: its planes (full
// sample luma and the three half-sample luma planes, chroma as stored in the
// frame: interleaved U,V for 4:2:0/4:2:2, two more planes for 4:4:4), the row
// strides, its POC and an identity for boundary strengths. Filled per slice
// by the slice writer from the reference lists.
typedef struct mb_ref_t {
  uint8_t *luma[4];  // full, half H, half V, half HV; all share stride[0]
  uint8_t *plane[3];  // plane[0] = luma[0]
  int stride[3];
  int poc;
  int id;  // distinct per picture for boundary strengths
  const void *frame;  // the lorv_frame_t behind it
  // Explicit weights of this list-0 entry: luma, U, V (P slices); null
  // when the reference is not weighted.
  const struct mc_weight_t *weight;
  // The lookahead's half-resolution vectors of the current picture against
  // this reference (entry 0 of each list), per macroblock in quarter samples
  // of the half-resolution plane; null when it has none.
  const int16_t (*lowres_mv)[2];
  // 4:4:4: every plane with its half-sample planes, [plane][full, H, V, HV];
  // plane444[0] is luma[]. Null entries outside 4:4:4.
  uint8_t *plane444[3][4];
  // The same planes with each field bordered and interpolated on its own,
  // the rows at their places in the frame: luma full, H, V, HV samples,
  // then the chroma plane (null without interlaced coding). The field views
  // below use them.
  uint8_t *field_planes[5];
  // 4:4:4: every plane so, as plane444 (null otherwise).
  uint8_t *field_plane444[3][4];
  // Field views: added to the chroma vector's vertical component (quarter
  // chroma samples of 4:2:0) between fields of opposite parity.
  int chroma_mvy_offset;
  // POCs of its top and bottom field (the field views' `poc`).
  int field_poc[2];
} mb_ref_t;

// ---- The context -----------------------------------------------------------

// Coefficient buffers must be 16-byte aligned.
#define MB_ALIGNED alignas(16)

typedef struct mb_t {
  // Encoder settings (the encoder's own block) and tables.
  const lorv_param_t *param;
  const mb_functions_t *func;
  const quant_tables_t *quant;
  const uint8_t *chroma_qp_table;  // luma QP 0..LORV_QP_MAX -> chroma QP

  // Frame geometry and format.
  int mb_width, mb_height, mb_count;
  int mb_stride;  // = mb_width: address = x + y * mb_stride
  int width, height;  // picture size in luma samples (before padding)
  int chroma_format;  // 1 4:2:0, 2 4:2:2, 3 4:4:4
  int chroma_h_shift, chroma_v_shift;
  int plane_count;    // 1 (luma + interleaved chroma) or 3 (4:4:4)
  int lossless;       // transform bypass

  // Per-slice settings, set by mb_slice_init.
  int slice_type;          // SLICE_TYPE_P, _B, _I
  int first_mb;            // address of the slice's first macroblock
  int mbaff;               // macroblock pairs: coding order top, bottom, next pair (set before mb_slice_init)
  int first_index;         // coding index of the slice's first macroblock
  int transform_8x8_allowed;  // the PPS enables the 8x8 transform
  int constrained_intra;
  int decimate;           // coefficient decimation for inter blocks
  int trellis;            // trellis quantisation for the encodes that follow (set by the analysis)
  int trellis_lambda2[2][2];  // [luma, chroma][inter, intra], set with the QP by the analysis
  int psy_trellis;            // psy-trellis strength in 8.8 fixed point, 0 off
  // The entropy coder's bit count of one block, which trellis needs (null:
  // no trellis); set by the slice writer.
  int (*trellis_bits)(const void *ctx, int cat, int nc, const int16_t *coef);
  const void *trellis_bits_ctx;
  // With CABAC, the slice coder's context states (trellis costs its bins
  // from them); null with CAVLC. Set by the slice writer.
  const uint8_t *trellis_cabac_state;
  int deblock_on;         // the slice filters its edges (idc != 1)
  int mv_limit_y_max;     // extra vertical clamp with frame threads (quarter samples), 0 = none
  int poc;                // POC of the picture being coded (implicit bi-prediction weights)
  int field_poc[2];       // of its top and bottom field
  int view_poc;           // of the current macroblock's view: the frame, or its field
  // The references in the view of the current macroblock: ref_view[0] the
  // frames, ref_view[1 + parity] the fields a field macroblock of that
  // parity refers to (index 2i: field of frame i with its own parity, 2i + 1
  // the other), built by mb_bind_field_references. `ref` and `ref_count`
  // are those of the current macroblock's view.
  mb_ref_t ref_view[3][2][32];
  mb_ref_t (*ref)[32];
  int ref_count[2];
  int ref_count_frame[2];
  // Direct prediction of B slices: the slice's mode (spatial, else
  // temporal), the SPS's direct_8x8_inference_flag, and the motion of the
  // co-located picture (list-1 reference 0) as it was coded: types per
  // macroblock, vectors per 4x4 and references per 8x8 block in the layout
  // of the per-frame arrays below, with the POCs its reference indices
  // stood for. col_type is null when there is no co-located picture.
  int direct_spatial;
  int direct_8x8_inference;
  const int8_t *col_type;
  const uint8_t *col_field;  // with pairs: the co-located picture's field macroblocks
  // With pairs: the field of the co-located picture a frame macroblock
  // over a field pair takes its motion from (1: bottom), the one nearer
  // in POC to the current picture, the top one when both are as near.
  int col_parity;
  const int16_t (*col_mv[2])[2];
  const int8_t *col_ref[2];
  int col_ref_poc[2][32];
  int col_ref_count[2];

  // Frame planes of the picture being coded (source) and of its
  // reconstruction, with their strides. Chroma planes of 4:2:0/4:2:2 are
  // interleaved U,V in plane 1.
  uint8_t *fenc_plane[3];
  int fenc_stride[3];
  uint8_t *fdec_plane[3];
  int fdec_stride[3];

  // The current macroblock.
  int mb_x, mb_y, mb_xy;
  int mb_index;  // position in coding order (pair order with mbaff)
  int mb_left_xy, mb_top_xy, mb_topleft_xy, mb_topright_xy;  // -1 when unavailable
  int neighbour;        // MB_* bits of available neighbours
  int neighbour_intra;  // the same, restricted by constrained intra
  int field;            // field macroblock (MBAFF); 0 otherwise
  int field_decoding;   // mb_field_decoding_flag state of the writer
  // Pairs may be coded as fields (set by the slice writer per slice).
  int field_pairs;
  // Row of the macroblock in its own view (frame rows, or the rows of its
  // field for a field macroblock), in macroblocks; the picture is
  // view_mb_height macroblocks high in that view.
  int view_mb_y, view_mb_height;
  // The coefficient scans of the current macroblock (frame or field).
  const scan_function_t *scan;

  // The decision, filled by analysis and consumed by encode and the writers.
  int type;          // macroblock type
  int partition;     // PART_* of inter types
  int sub_partition[4];  // SUB_* per 8x8 block of P_8x8 / B_8x8
  int qp;            // macroblock QP (luma)
  int chroma_qp[2];  // chroma QP of U and V (with the PPS offsets)
  int last_qp;       // QP of the previous macroblock in the slice (for mb_qp_delta)
  int last_dqp;      // mb_qp_delta of the previous macroblock
  int transform_8x8; // transform_size_8x8_flag
  int intra16x16_mode;  // INTRA_16x16_* (DC variants allowed)
  int chroma_pred_mode; // INTRA_CHROMA_* (DC variants allowed)
  int cbp_luma;      // 4 bits, one per 8x8 block (4:4:4: any plane)
  int cbp_chroma;    // 0, 1 (DC only), 2 (DC and AC)

  // Flags between analysis, encode and the slice writer.
  int allow_skip;    // 0: a skip decision must be coded as P 16x16 / B direct
  int skip_mc_done;  // the skip / direct prediction is already in fdec
  int intra_done;    // analysis left the final intra reconstruction and coefficients
  int denoise;       // noise reduction applies to this macroblock
  int reencode;      // re-coding after a slice-size overflow
  int overflow;      // the CAVLC writer met a level it cannot code

  // Neighbour cache (grid layout above). Intra modes hold the predictor
  // used (DC variants allowed); neighbours loaded from the frame arrays
  // hold coded modes. Non-zero counts: planes 0..2 (4:2:0/4:2:2 chroma
  // planes 1, 2 are U, V with the chroma grid).
  int8_t intra_mode[MB_CACHE_SIZE];
  uint8_t non_zero_count[3][MB_CACHE_SIZE];
  // Non-zero flags of the DC blocks (luma DC per plane; U, V chroma DC) for
  // CABAC, bits: 0 luma DC, 1 U DC, 2 V DC; for the current, left and top.
  int dc_coded, dc_coded_left, dc_coded_top;
  int8_t ref_index[2][MB_CACHE_SIZE];
  MB_ALIGNED int16_t mv[2][MB_CACHE_SIZE][2];
  uint8_t mvd[2][MB_CACHE_SIZE][2];  // |mvd| clipped, for CABAC contexts
  // With pairs: the left neighbour D of a partition whose first block is in
  // column 0, row r = 1..3 (the sample (-1, 4r - 1)). Where a frame and a
  // field pair meet it lies in another macroblock or block row than the
  // left column of the cache holds for row r - 1 (clause 6.4.12.2).
  int8_t left_d_ref[2][4];
  int16_t left_d_mv[2][4][2];
  int8_t direct[4];  // the 8x8 blocks coded as direct (B)
  int skip_left, skip_top;  // neighbour was skipped (CABAC contexts)
  // The macroblock left of each 8x8 row and the row of its 8x8 blocks
  // there (they differ from mb_left_xy where pairs of different field
  // coding meet), for coded_block_pattern's contexts.
  int left8_xy[2], left8_row[2];
  // The same per 4x4 row (the row of 4x4 blocks there), for the contexts
  // of ref_idx.
  int left4_xy[4], left4_row[4];
  // CABAC: the neighbours mb_skip_flag's context sees, left and top
  // available and not skipped, as a decoder locates them before it knows
  // the pair's field flag (set by the slice writer).
  int skip_ctx_left, skip_ctx_top;
  MB_ALIGNED int16_t direct_mv[2][16][2];  // direct prediction per 4x4 (coding order)
  int8_t direct_ref[2][4];

  // Working buffers. fenc: source copy, row stride SRC_STRIDE: plane 0 in
  // rows 0..15, plane 1 rows 16..31, plane 2 rows 32..47; for 4:2:0/4:2:2 U
  // at plane 1 column 0 and V at plane 1 column 8 (SRC_STRIDE / 2). fdec:
  // reconstruction, row stride REC_STRIDE, each plane with one row above
  // and a column to the left holding the neighbours (and top-right
  // samples); for 4:2:0/4:2:2 V sits REC_STRIDE / 2 to the right of U.
  MB_ALIGNED uint8_t fenc_buf[48 * SRC_STRIDE];
  MB_ALIGNED uint8_t fdec_buf[52 * REC_STRIDE];
  uint8_t *fenc[3];  // U and V for 4:2:0/4:2:2: fenc[1], fenc[2] = fenc[1] + SRC_STRIDE / 2
  uint8_t *fdec[3];  // likewise + REC_STRIDE / 2

  // Coefficients in coding (scan) order, as the entropy writers take them.
  // luma4x4 holds Intra 16x16 AC at [1..15]; planes 1, 2 only in 4:4:4.
  // luma8x8 holds the 8x8 transform blocks; chroma_* only outside 4:4:4,
  // AC at [1..15], DC in the coding order of dsp/dct.h.
  MB_ALIGNED int16_t luma_dc[3][16];
  MB_ALIGNED int16_t luma4x4[3][16][16];
  MB_ALIGNED int16_t luma8x8[3][4][64];
  MB_ALIGNED int16_t chroma_dc[2][8];
  MB_ALIGNED int16_t chroma_ac[2][8][16];

  // Motion-vector range of the current macroblock, quarter samples, for
  // motion compensation and search: [0] x, [1] y.
  int mv_min[2], mv_max[2];

  // Bit counters of the entropy writer, added to by every written
  // macroblock (header and motion; residual).
  int bits_inter, bits_texture;

  // Noise-reduction state for this macroblock's category sums and offsets.
  uint32_t (*nr_residual_sum)[64];  // [NR_CATEGORY_COUNT]
  uint32_t *nr_count;               // [NR_CATEGORY_COUNT]
  const uint16_t (*nr_offset)[64];  // [NR_CATEGORY_COUNT]

  // ---- Per-frame arrays (owned by the context, one entry per macroblock) --
  int8_t *type_of;    // macroblock type
  int8_t *qp_of;      // QP
  int16_t *cbp_of;    // cbp_luma | cbp_chroma << 4, plus 0x100 with the 8x8 transform
  int8_t *partition_of;
  int8_t (*intra_mode_of)[16];  // coded modes in raster order of the 4x4 blocks
  uint8_t (*nnz_of)[48];        // plane p, 4x4 block (x, y): p * 16 + y * 4 + x
  uint8_t *dc_coded_of;
  uint8_t *skip_of;             // the macroblock was coded as skip (for CABAC)
  // For CABAC contexts: coded intra_chroma_pred_mode (0 for inter), the 8x8
  // blocks coded as direct (bit i: block i; all for B_SKIP, B_DIRECT), and
  // |mvd| per 4x4 block, list and component (capped at 66).
  int8_t *chroma_pred_of;
  uint8_t *direct_of;
  uint8_t (*mvd_of[2])[16][2];
  int8_t *field_of;
  uint8_t *field_out;  // the picture's field flags (later frames read them), or null
  int16_t (*mv_of[2])[2];   // per 4x4 block: (mb_y * 4 + y) * 4 * mb_width + mb_x * 4 + x
  int8_t *ref_of[2];        // per 8x8 block: (mb_y * 2 + y) * 2 * mb_width + mb_x * 2 + x
  int *ref_id_of[2];        // identity of the referenced picture per 8x8 block (deblocking)
  uint8_t (*bs_of)[2][4][4];  // deblocking strengths [direction][edge][segment]
  // Bit y * 4 + x set when the luma 4x4 block (x, y) has coefficients (an
  // 8x8 transform block counts as a whole): deblocking.
  uint16_t *coded4x4_of;
  int *slice_of;  // first macroblock of the slice each macroblock belongs to
  // The context's own storage of the arrays mb_bind_frame may point
  // elsewhere.
  int8_t *own_type_of;
  int8_t *own_partition_of;
  int16_t (*own_mv_of[2])[2];
  int8_t *own_ref_of[2];

  // Unfiltered bottom rows of macroblock rows (intra prediction reads
  // them; the row filter changes the frame planes): [mb_y % 3] is written by
  // row mb_y and read by row mb_y + 1 (three, as macroblock pairs write a
  // row while the row two above is still read); per plane the samples of
  // the padded frame width (interleaved U,V for 4:2:0/4:2:2) plus 32 on
  // each side.
  uint8_t *intra_border[3][3];
  // With macroblock pairs: the unfiltered last row of the top field of each
  // pair row ([pair row % 2]), which field macroblocks below read.
  uint8_t *intra_border_field[2][3];
} mb_t;

// ---- Calls --------------------------------------------------------------------

// Allocates the per-frame arrays and row buffers for the given geometry.
// `param` and the tables must outlive the context. 0 or -1.
int mb_context_init(mb_t *mb, const lorv_param_t *param, const mb_functions_t *func, const quant_tables_t *quant,
                    const uint8_t *chroma_qp_table, int width, int height, int chroma_format, int lossless);
void mb_context_free(mb_t *mb);

// Points the type, partition, motion-vector and reference arrays at those
// of the reconstruction frame (which keeps them for later frames); a null
// argument keeps the context's own array.
void mb_bind_frame(mb_t *mb, int8_t *type, uint8_t *partition, int16_t (*mv0)[2], int16_t (*mv1)[2], int8_t *ref0,
                   int8_t *ref1);

// Start of a slice: type, first macroblock and slice-level flags.
void mb_slice_init(mb_t *mb, int slice_type, int first_mb, int transform_8x8_allowed, int deblock_on);

// Coding index of macroblock (x, y): raster, or pair order with mbaff.
int mb_coding_index(const mb_t *mb, int x, int y);

// Loads the neighbour cache and the working buffers for macroblock (x, y)
// and resets the decision. Neighbours outside the frame, before the
// slice's first macroblock or not yet coded (the top-right of a pair's
// bottom macroblock) are unavailable.
void mb_cache_load(mb_t *mb, int mb_x, int mb_y);
// The vertical vector range of the current macroblock in quarter samples of
// its view: 24 samples into the padded border (of the frame, or of its
// field).
void mb_vertical_range(const mb_t *mb, int *min, int *max);
// Stores the decision of the current macroblock into the per-frame arrays
// and its unfiltered bottom row into the intra border; copies the
// reconstruction into the frame.
void mb_cache_save(mb_t *mb);

// Intra prediction modes: the predicted mode (clause 8.3.1.1 / 8.3.2.1) of
// the 4x4 block (coding order) or of the 8x8 block idx.
int mb_predict_intra4x4_mode(const mb_t *mb, int idx);
int mb_predict_intra8x8_mode(const mb_t *mb, int idx);
// Stores mode for the 4x4 block (coding order) or for the four 4x4 blocks
// of 8x8 block idx.
void mb_set_intra4x4_mode(mb_t *mb, int idx, int mode);
void mb_set_intra8x8_mode(mb_t *mb, int idx, int mode);

// INTRA_NB_* bits of the neighbours of the 4x4 block (coding order) or the
// 8x8 block idx that intra prediction may use (constrained intra applied),
// top-right included only where it is decoded before the block.
int mb_intra4x4_neighbours(const mb_t *mb, int idx);
int mb_intra8x8_neighbours(const mb_t *mb, int idx);

// Motion data in the cache: a rectangle of w x h 4x4 blocks at (bx, by).
void mb_cache_set_ref(mb_t *mb, int list, int bx, int by, int w, int h, int ref);
void mb_cache_set_mv(mb_t *mb, int list, int bx, int by, int w, int h, int mvx, int mvy);
void mb_cache_set_mvd(mb_t *mb, int list, int bx, int by, int w, int h, int mvdx, int mvdy);
// The direct prediction of 8x8 block i8 (direct_ref, direct_mv) into the
// cache of both lists, with no vector difference, where the partitions coded
// after it find it as their neighbour.
void mb_cache_set_direct_8x8(mb_t *mb, int i8);

// Motion-vector prediction of clause 8.4.1.3 for the partition of w 4x4
// blocks whose top-left 4x4 block is at (bx, by) in list `list` with
// reference `ref`: median of the left, top and top-right (else top-left)
// neighbours, with the directional rules of 16x8 and 8x16 partitions.
void mb_predict_mv(const mb_t *mb, int list, int bx, int by, int w, int h, int ref, int16_t mvp[2]);
// The same for the whole macroblock, and the P_Skip vector of clause 8.4.1.1.
void mb_predict_mv_16x16(const mb_t *mb, int list, int ref, int16_t mvp[2]);
void mb_predict_mv_pskip(const mb_t *mb, int16_t mvp[2]);
// The direct prediction of the current macroblock of a B slice (clause
// 8.4.1.2): spatial (8.4.1.2.2) or temporal (8.4.1.2.3), into direct_mv
// and direct_ref. Returns 1 when it can be used: 0 without a co-located
// picture, when a co-located reference has no entry in list 0 (temporal),
// or when a vector leaves the macroblock's range mv_min..mv_max.
int mb_predict_mv_direct16x16(mb_t *mb, int spatial);

// The luma and chroma QPs of the current macroblock for `qp`.
void mb_set_qp(mb_t *mb, int qp);
