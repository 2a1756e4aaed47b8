// Coding statistics: per-frame counters, per-slice-type totals, the closing summary, PSNR and the reconstruction dump.
#pragma once
#include <stdint.h>

#include "encoder/recon/macroblock.h"

// Partition counters: SUB_* for the sub-partitions of 8x8 splits, then the
// whole-macroblock partitions.
enum {
  STAT_PART_16x16 = SUB_COUNT,
  STAT_PART_16x8,
  STAT_PART_8x16,
  STAT_PART_COUNT
};

// Coded-block counters: [intra, inter] x (luma 8x8 blocks, chroma DC,
// chroma AC); in 4:4:4 (luma, U, V) 8x8 blocks.
enum { STAT_CBP_LUMA = 0, STAT_CBP_DC, STAT_CBP_AC };

// Counters of one frame, filled by the slice writer.
typedef struct frame_stats_t {
  // Bits: header and motion, residual, everything else of the frame.
  int bits_inter, bits_texture, bits_misc;
  int mb_count[MB_TYPE_COUNT];
  int mb_count_8x8dct[2];  // inter macroblocks with coded luma; of these with the 8x8 transform
  int mb_partition[STAT_PART_COUNT];
  int mb_cbp[2][3];
  int mb_ref[2][32];  // 8x8 blocks per list and reference index
  // List-0 8x8 blocks per reference frame: a field macroblock's use of
  // either field of a frame counts for the frame.
  int ref0_frame_use[32];
  int i16x16_mode[4];
  int i8x8_mode[9];
  int i4x4_mode[9];
  int chroma_mode[4];
  int mb_field[3];  // field-coded macroblocks: intra, inter, skip
  int direct_score[2];  // B-skip results of (temporal, spatial) direct
  // Quality, accumulated by the row filter.
  int64_t ssd[3];
  double ssim;
  int ssim_count;
} frame_stats_t;

enum { STAT_TYPE_I = 0, STAT_TYPE_P, STAT_TYPE_B, STAT_TYPE_COUNT };

// Totals over the encode, in the main encoder state.
typedef struct encode_stats_t {
  int64_t frame_count[STAT_TYPE_COUNT];
  double frame_size[STAT_TYPE_COUNT];  // bytes
  double qp_sum[STAT_TYPE_COUNT];
  double duration[STAT_TYPE_COUNT];  // seconds
  int64_t mb_count[STAT_TYPE_COUNT][MB_TYPE_COUNT];
  int64_t mb_partition[STAT_TYPE_COUNT][STAT_PART_COUNT];
  int64_t mb_count_8x8dct[2];
  int64_t mb_cbp[2][3];
  int64_t mb_ref[2][2][32];  // [P, B][list][index]
  int64_t i16x16_mode[4];
  int64_t i8x8_mode[9];
  int64_t i4x4_mode[9];
  int64_t chroma_mode[4];
  int64_t mb_field[3];
  int64_t weighted_p[2];  // P frames with a luma, a chroma weight
  int64_t direct_frames[2];  // B frames coded with temporal, spatial direct
  int direct_score[2];
  int64_t consecutive_b[17];  // runs of B frames before each non-B frame
  // Duration-weighted PSNR (Y, U, V, average) and the global SSD.
  double psnr_sum[STAT_TYPE_COUNT][4];
  double ssd_global[STAT_TYPE_COUNT];
  double ssim_sum[STAT_TYPE_COUNT];
} encode_stats_t;

// What the totals of one frame are folded from.
typedef struct frame_result_t {
  int stat_type;      // STAT_TYPE_*
  int frame_size;     // bytes
  double qp_avg;      // average QP after AQ
  double duration;    // seconds
  int bframes_before; // consecutive B frames coded before this non-B frame
  int weighted[2];    // P: luma, chroma weight on the first reference
  int direct_spatial; // B: spatial direct
  int direct_auto;    // B: automatic direct-mode decision writes scores
  int mb_total;       // macroblocks per frame
  // PSNR results of the frame (set by stats_frame_end when psnr is on).
  double psnr[3], psnr_avg;
  double ssim;
} frame_result_t;

// psnr(ssd, n) = -10 log10(ssd / (n * 255^2)), 100 when the ratio is at most 1e-10.
double stats_psnr(double ssd, double samples);
// -10 log10(1 - s), 100 when 1 - s is at most 1e-10.
double stats_ssim_db(double ssim);

// Folds one frame into the totals; with psnr (ssim) computes the frame's
// values from its counters into `result` and adds the weighted sums.
// `luma_samples` is width * height; chroma counts follow the shifts.
void stats_frame_end(encode_stats_t *total, const frame_stats_t *frame, frame_result_t *result, int psnr, int ssim,
                     int64_t luma_samples, int chroma_h_shift, int chroma_v_shift, int chroma444);

// Everything the summary needs besides the totals.
typedef struct stats_summary_info_t {
  int bframes;
  int psnr, ssim;
  int interlaced;
  int transform_8x8;  // the PPS allows the 8x8 transform
  int direct_auto;    // `direct` automatic
  int weightp;
  int chroma444;
  int mb_total;       // macroblocks per frame
  int64_t luma_samples;  // width * height
  int chroma_h_shift, chroma_v_shift;
} stats_summary_info_t;

// Writes the summary lines through `log` (info level). `rate_control`
// prints the rate-control line between the macroblock lines and the rest
// when non-null.
void stats_print_summary(const encode_stats_t *total, const stats_summary_info_t *info,
                         void (*log)(void *opaque, const char *fmt, ...), void *opaque,
                         void (*rate_control)(void *opaque), void *rc_opaque);

// Writes one reconstructed frame into the dump file at its display
// position: luma rows of `width` bytes (all three planes for 4:4:4), then
// the interleaved chroma split into a U and a V block. Nothing happens
// when the file cannot be opened. 0, or -1 when writing failed.
int stats_dump_frame(const char *name, int frame_number, int width, int height, int chroma_format,
                     uint8_t *const plane[3], const int stride[3]);
