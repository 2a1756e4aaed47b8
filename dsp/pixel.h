// Pixel metrics: the table of every block comparison the encoder makes, and plane helpers.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "dsp/block.h"

// Row strides of the macroblock working buffers: the copy of the source
// samples, and the reconstruction whose row above and column to the left
// hold the neighbouring reconstructed samples.
enum { SRC_STRIDE = 16, REC_STRIDE = 32 };

// Entry types. Samples are 8-bit; strides are signed, in samples. Unless said
// otherwise a metric is symmetric in its two blocks, and differences are
// pix1 - pix2.
typedef int (*pixel_cmp_t)(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2,
                           intptr_t stride2);
// The source block has stride SRC_STRIDE; scores follow the reference order.
typedef void (*pixel_cmp_x3_t)(const uint8_t *src, const uint8_t *ref0, const uint8_t *ref1,
                               const uint8_t *ref2, intptr_t ref_stride, int scores[3]);
typedef void (*pixel_cmp_x4_t)(const uint8_t *src, const uint8_t *ref0, const uint8_t *ref1,
                               const uint8_t *ref2, const uint8_t *ref3, intptr_t ref_stride,
                               int scores[4]);
// Low 32 bits: the sum of the samples; high 32 bits: the sum of their squares.
typedef uint64_t (*pixel_sums_t)(const uint8_t *pix, intptr_t stride);
// Returns SSD - (sum of differences)^2 / count; the SSD goes to *ssd_out.
typedef int (*pixel_diff_variance_t)(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2,
                                     intptr_t stride2, int *ssd_out);
// Low 32 bits: the 4x4-Hadamard AC energy; high 32 bits: the 8x8 one.
typedef uint64_t (*pixel_ac_energy_t)(const uint8_t *pix, intptr_t stride);
// Sum of |p(x, y) - p(x, y - 1)| over 16 columns and rows 1..height-1.
typedef int (*pixel_vertical_sad_t)(const uint8_t *pix, intptr_t stride, int height);
// |sum of (pix1 - pix2)| over 8 columns and `height` rows.
typedef int (*pixel_sum_diff8_t)(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2,
                                 intptr_t stride2, int height);
// Interleaved U,V planes, `width` pairs by `height` rows; stores the U and V SSDs.
typedef void (*pixel_ssd_uv_core_t)(const uint8_t *pixuv1, intptr_t stride1, const uint8_t *pixuv2,
                                    intptr_t stride2, int width, int height, uint64_t *ssd_u,
                                    uint64_t *ssd_v);
// For two side-by-side 4x4 blocks: sums[b] = {sum pix1, sum pix2,
// sum pix1^2 + pix2^2, sum pix1 * pix2}.
typedef void (*pixel_ssim_core_t)(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2,
                                  intptr_t stride2, int sums[2][4]);
// Sum of the SSIM of `count` (1..4) overlapping 8x8 windows built from two
// rows of 4x4-block sums.
typedef float (*pixel_ssim_windows_t)(const int sums0[5][4], const int sums1[5][4], int count);
// Candidate filter of the exhaustive searches: writes each i < count whose
// DC distance plus mv_cost[i] is below `threshold` to out_index; returns how
// many were written.
typedef int (*pixel_dc_filter_t)(const int dc[4], const uint16_t *sums, int delta,
                                 const uint16_t *mv_cost, int16_t *out_index, int count,
                                 int threshold);
// Three intra modes measured against the source block (stride SRC_STRIDE);
// the predictions are built in the reconstruction block `rec` (stride
// REC_STRIDE), which holds the last one afterwards.
typedef void (*pixel_intra3_t)(const uint8_t *src, uint8_t *rec, int res[3]);
// Same for 8x8 luma from the filtered 36-sample edge; the predictions are
// built in a private buffer.
typedef void (*pixel_intra3_8x8_t)(const uint8_t *src, const uint8_t *edge, int res[3]);
// Nine-mode searchers (vector forms only): best cost in the low 16 bits,
// best mode above; the best prediction is left in `rec`.
typedef int (*pixel_intra9_4x4_t)(const uint8_t *src, uint8_t *rec, const uint16_t *bitcosts);
typedef int (*pixel_intra9_8x8_t)(const uint8_t *src, uint8_t *rec, const uint8_t *edge,
                                  const uint16_t *bitcosts, uint16_t satds[9]);

// Arrays are indexed by block-size index. An entry not filled for a size stays
// empty and is never called.
typedef struct {
  pixel_cmp_t sad[8];   // sizes 0..7
  pixel_cmp_t ssd[8];   // sizes 0..7
  pixel_cmp_t satd[8];  // sizes 0..7
  pixel_cmp_t sa8d[4];  // BLOCK_16x16 and BLOCK_8x8 only

  pixel_cmp_t sad_a16[8];  // pix1 rows start on 16-byte boundaries; same result as sad

  pixel_vertical_sad_t vertical_sad;
  pixel_sum_diff8_t sum_diff8;

  pixel_sums_t pixel_sums[4];              // BLOCK_16x16, BLOCK_8x16, BLOCK_8x8
  pixel_diff_variance_t diff_variance[4];  // BLOCK_8x16, BLOCK_8x8
  pixel_ac_energy_t ac_energy[4];          // BLOCK_16x16 .. BLOCK_8x8

  pixel_ssd_uv_core_t ssd_uv_core;
  pixel_ssim_core_t ssim_core;
  pixel_ssim_windows_t ssim_windows;

  pixel_cmp_x3_t sad3[7];  // sizes 0..6
  pixel_cmp_x4_t sad4[7];
  pixel_cmp_x3_t satd3[7];
  pixel_cmp_x4_t satd4[7];

  pixel_dc_filter_t dc_filter[7];  // sizes 0..6

  // Mode orders of res[]: 16x16, 4x4 and 8x8 (vertical, horizontal, DC);
  // chroma (DC, horizontal, vertical), one plane per call.
  pixel_intra3_t intra_satd3_16x16, intra_sad3_16x16;
  pixel_intra3_t intra_satd3_4x4, intra_sad3_4x4;
  pixel_intra3_t intra_satd3_8x16c, intra_sad3_8x16c;
  pixel_intra3_t intra_satd3_8x8c, intra_sad3_8x8c;
  pixel_intra3_8x8_t intra_sa8d3_8x8, intra_sad3_8x8;

  // No portable form: empty unless a vector form fills them.
  pixel_intra9_4x4_t intra_satd9_4x4, intra_sad9_4x4;
  pixel_intra9_8x8_t intra_sa8d9_8x8, intra_sad9_8x8;
} pixel_metric_table_t;

// Fills the table once at encoder open: the portable form of every entry,
// then the forms the capability word `cpu` allows. Which entry serves which
// decision is the analyser's choice (encoder/analyse/metrics.h), not the table's.
void pixel_init(uint32_t cpu, pixel_metric_table_t *t);

// The block-size index of the chroma block co-located with a luma partition
// (indices BLOCK_16x16..BLOCK_4x4), for chroma_format_idc 1 (4:2:0), 2
// (4:2:2) or 3 (4:4:4). Returns a 7-entry table.
const uint8_t *pixel_luma_to_chroma_size(int chroma_format_idc);

// Sum of squared differences over a width x height area.
uint64_t ssd_plane(const pixel_metric_table_t *t, const uint8_t *pix1, intptr_t stride1,
                   const uint8_t *pix2, intptr_t stride2, int width, int height);
// Same for interleaved U,V planes, `width` pairs per row.
void ssd_plane_uv(const pixel_metric_table_t *t, const uint8_t *pixuv1, intptr_t stride1,
                  const uint8_t *pixuv2, intptr_t stride2, int width, int height, uint64_t *ssd_u,
                  uint64_t *ssd_v);

// Bytes of scratch that ssim_plane needs for a plane `width` samples wide.
size_t ssim_plane_scratch_size(int width);
// Sum of the SSIM values of all 8x8 windows on the 4-sample grid of a
// width x height area; *count receives the number of windows (the caller
// divides). Reads only the width x height samples of each plane.
float ssim_plane(const pixel_metric_table_t *t, const uint8_t *pix1, intptr_t stride1,
                 const uint8_t *pix2, intptr_t stride2, int width, int height, void *scratch,
                 int *count);
