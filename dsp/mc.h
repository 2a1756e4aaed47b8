// Motion compensation and reference planes: entry types, function table, init, plane helpers.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "dsp/block.h"
#include "dsp/pixel.h"

// Samples are 8-bit; strides are signed, in bytes. A luma reference is four
// planes sharing one stride and one padding: [0] full samples, [1] the
// half-sample positions to the right of each sample (H), [2] below it (V),
// [3] below and to the right (centre), all from the six-tap filter of clause
// 8.4.2.2.1. Interleaved chroma (4:2:0, 4:2:2) is one plane of U,V pairs.

// Border around every reference plane: MC_PAD samples left and right, and
// MC_PAD rows above and below (shifted down by the vertical chroma
// subsampling for interleaved chroma, doubled with interlaced coding).
// Vectors are limited so that every read, filter taps included, stays in it.
enum { MC_PAD = 32 };
// The half-sample planes are filtered MC_HPEL_MARGIN samples beyond the
// picture on every side; the rest of their border is replicated from there.
enum { MC_HPEL_MARGIN = 8 };

// Where the chroma of one macroblock lies in the working buffers: U in the
// left half of each row, V starting at these offsets.
enum { MC_FENC_V_OFFSET = SRC_STRIDE / 2, MC_FDEC_V_OFFSET = REC_STRIDE / 2 };

struct mc_function_t;
struct mc_weight_t;

// Explicit weighting of a block `width class` samples wide (see weight[]),
// from src into dst (which may be the same block).
typedef void (*mc_weight_fn_t)(uint8_t *dst, intptr_t dst_stride, const uint8_t *src,
                               intptr_t src_stride, const struct mc_weight_t *w, int height);

// Explicit weighted prediction of one plane of one reference (clause
// 8.4.2.3.2): s' = clip(((s * scale + 2^(denom-1)) >> denom) + offset), or
// clip(s * scale + offset) when denom is 0. `weightfn` points at the width
// classes of the form chosen by the table's weight_cache for these values;
// it is null when the plane is not weighted. The caches belong to the
// chosen forms (filled by weight_cache, read by nothing else).
typedef struct mc_weight_t {
  int16_t cachea[8], cacheb[8];
  int32_t denom, scale, offset;
  const mc_weight_fn_t *weightfn;
} mc_weight_t;

// The empty weight: scale 1, denominator 0, offset 0, no function.
void mc_weight_none(mc_weight_t *w);

// Width classes of the weighting forms: index = width >> 2 for the widths 2,
// 4, 8, 12, 16 and 20.
enum { MC_WEIGHT_CLASSES = 6 };

typedef struct mc_function_t {
  // Luma at quarter-sample vector (mvx, mvy) from the four planes (src[]
  // point at the block's full-sample position in each plane): the plane, or
  // the rounded average of the two planes, that the position selects; then
  // the weight when `weight` has a function. Any width and height up to 16
  // (20 wide for the searches' extended blocks); `weight` may be null.
  void (*mc_luma)(uint8_t *dst, intptr_t dst_stride, uint8_t *const src[4], intptr_t src_stride,
                  int mvx, int mvy, int width, int height, const mc_weight_t *weight);
  // Same, but may return a pointer into the reference instead of copying:
  // when one plane serves the position and no weight applies it returns
  // that plane's block and sets *dst_stride to src_stride; otherwise it
  // fills dst (stride *dst_stride) and returns dst.
  uint8_t *(*get_ref)(uint8_t *dst, intptr_t *dst_stride, uint8_t *const src[4],
                      intptr_t src_stride, int mvx, int mvy, int width, int height,
                      const mc_weight_t *weight);
  // Chroma at eighth-sample vector (mvx, mvy) from an interleaved plane
  // (src at the block's U,V pair), bilinear (clause 8.4.2.2.2), into
  // separate U and V blocks of `width` (2, 4 or 8) x `height` samples.
  void (*mc_chroma)(uint8_t *dstu, uint8_t *dstv, intptr_t dst_stride, const uint8_t *src,
                    intptr_t src_stride, int mvx, int mvy, int width, int height);

  // Bi-prediction (clause 8.4.2.3): weight 32 gives (a + b + 1) >> 1,
  // otherwise clip((a * weight + b * (64 - weight) + 32) >> 6). Every size.
  void (*avg[BLOCK_COUNT])(uint8_t *dst, intptr_t dst_stride, const uint8_t *src1,
                           intptr_t src1_stride, const uint8_t *src2, intptr_t src2_stride,
                           int weight);

  // Block copies: filled for BLOCK_16x16, BLOCK_8x8 and BLOCK_4x4 (rows of
  // 16, 8, 4 samples, `height` rows), the other slots stay empty. The
  // aligned forms may rely on 16-byte aligned rows for 16-wide copies.
  void (*copy[7])(uint8_t *dst, intptr_t dst_stride, const uint8_t *src, intptr_t src_stride,
                  int height);
  void (*copy_16x16_unaligned)(uint8_t *dst, intptr_t dst_stride, const uint8_t *src,
                               intptr_t src_stride, int height);

  // Chroma between the interleaved plane and the working buffers (8 pairs
  // per row, `height` rows): store from the reconstruction (U at srcu, V at
  // srcv, stride REC_STRIDE); load into the source copy (stride SRC_STRIDE)
  // or the reconstruction, U at dst and V at dst + MC_FENC_V_OFFSET or
  // dst + MC_FDEC_V_OFFSET.
  void (*store_interleave_chroma)(uint8_t *dst, intptr_t dst_stride, const uint8_t *srcu,
                                  const uint8_t *srcv, int height);
  void (*load_deinterleave_chroma_fenc)(uint8_t *dst, const uint8_t *src, intptr_t src_stride,
                                        int height);
  void (*load_deinterleave_chroma_fdec)(uint8_t *dst, const uint8_t *src, intptr_t src_stride,
                                        int height);

  // Plane copies of width x height samples (width in samples of one
  // component for the chroma forms, i.e. pairs of the interleaved plane).
  void (*plane_copy)(uint8_t *dst, intptr_t dst_stride, const uint8_t *src, intptr_t src_stride,
                     int width, int height);
  void (*plane_copy_interleave)(uint8_t *dst, intptr_t dst_stride, const uint8_t *srcu,
                                intptr_t srcu_stride, const uint8_t *srcv, intptr_t srcv_stride,
                                int width, int height);
  void (*plane_copy_deinterleave)(uint8_t *dstu, intptr_t dstu_stride, uint8_t *dstv,
                                  intptr_t dstv_stride, const uint8_t *src, intptr_t src_stride,
                                  int width, int height);
  // Packed samples of `pixel_width` (3 or 4) bytes: byte 0, 1, 2 of each
  // go to dsta, dstb, dstc.
  void (*plane_copy_deinterleave_rgb)(uint8_t *dsta, intptr_t dsta_stride, uint8_t *dstb,
                                      intptr_t dstb_stride, uint8_t *dstc, intptr_t dstc_stride,
                                      const uint8_t *src, intptr_t src_stride, int pixel_width,
                                      int width, int height);

  // The three half-sample planes of a width x height area (clause
  // 8.4.2.2.1): H = clip((taps over the row + 16) >> 5), V likewise over the
  // column, centre = clip((taps over the unclipped V sums + 512) >> 10).
  // All planes share `stride`; reads src two samples before and three after
  // the area in both directions. `buf` is scratch of width + 32 values.
  void (*hpel_filter)(uint8_t *dsth, uint8_t *dstv, uint8_t *dstc, const uint8_t *src,
                      intptr_t stride, int width, int height, int16_t *buf);

  // Prefetch hints; they change nothing. The generic source hint points at
  // the form for the stream's chroma format (mc_select_chroma).
  void (*prefetch_fenc)(const uint8_t *pix_y, intptr_t stride_y, const uint8_t *pix_uv,
                        intptr_t stride_uv, int mb_x);
  void (*prefetch_fenc_420)(const uint8_t *pix_y, intptr_t stride_y, const uint8_t *pix_uv,
                            intptr_t stride_uv, int mb_x);
  void (*prefetch_fenc_422)(const uint8_t *pix_y, intptr_t stride_y, const uint8_t *pix_uv,
                            intptr_t stride_uv, int mb_x);
  void (*prefetch_ref)(const uint8_t *pix, intptr_t stride, int parity);

  // dst and src 16-byte aligned, n a multiple of 16 (memcpy_aligned) or of
  // 32 (memzero_aligned).
  void *(*memcpy_aligned)(void *dst, const void *src, size_t n);
  void (*memzero_aligned)(void *dst, size_t n);

  // Integral sums for the exhaustive searches, in 16-bit arithmetic modulo
  // 2^16 (only differences are used; every 8x8 sum fits). `stride` is in
  // elements and equals the luma stride; each form covers a whole padded
  // row (stride - 4 or stride - 8 entries). Horizontal forms: sum[x] =
  // sum[x - stride] + pix[x] + ... + pix[x + 3] (or + 7): sums of 4 (8)
  // samples, accumulated down the rows. Vertical forms turn the
  // accumulated rows into blocks: init8v: sum8[x] = sum8[x + 8*stride] -
  // sum8[x]; init4v (on accumulated 4-wide sums): sum4[x] = sum8[x +
  // 4*stride] - sum8[x], then sum8[x] = 8x8 sum from the 4-wide sums at x
  // and x + 4.
  void (*integral_init4h)(uint16_t *sum, const uint8_t *pix, intptr_t stride);
  void (*integral_init8h)(uint16_t *sum, const uint8_t *pix, intptr_t stride);
  void (*integral_init4v)(uint16_t *sum8, uint16_t *sum4, intptr_t stride);
  void (*integral_init8v)(uint16_t *sum8, intptr_t stride);

  // Half-resolution planes of a width x height low-resolution area from the
  // full plane (reads 2*width + 1 columns and 2*height + 1 rows): with
  // avg(a, b) = (a + b + 1) >> 1, dst0 (x, y) = avg(avg(s(2x, 2y),
  // s(2x, 2y+1)), avg(s(2x+1, 2y), s(2x+1, 2y+1))); dsth one full sample
  // right of that, dstv one down, dstc both.
  void (*downscale_half)(const uint8_t *src, uint8_t *dst0, uint8_t *dsth, uint8_t *dstv,
                         uint8_t *dstc, intptr_t src_stride, intptr_t dst_stride, int width,
                         int height);

  // Sum and sum of squares of every `step`-th sample (1, or 2 for one
  // component of an interleaved chroma plane) of a width x height area:
  // out[0] the sum, out[1] the squares. Reads (width - 1) * step + 1 bytes
  // of each row.
  void (*plane_sum_sqr)(const uint8_t *pix, intptr_t stride, int step, int width, int height,
                        uint64_t out[2]);

  // Weighting forms by width class: general weights, and the offset-only
  // forms for scale = 2^denom (s' = clip(s + offset); offset_add for
  // offset >= 0, offset_sub for offset <= 0).
  mc_weight_fn_t weight[MC_WEIGHT_CLASSES];
  mc_weight_fn_t offset_add[MC_WEIGHT_CLASSES];
  mc_weight_fn_t offset_sub[MC_WEIGHT_CLASSES];
  // Chooses the forms for w's denom, scale and offset and fills the caches
  // they read; a weight that changes nothing (scale = 2^denom, offset 0)
  // gets no function.
  void (*weight_cache)(const struct mc_function_t *mc, mc_weight_t *w);

  // One row of the macroblock-tree propagation, single precision: amount =
  // propagate_in + intra * inv_qscale * (fps_factor / 256); dst = (int)
  // (amount * (intra - (inter & 0x3fff)) / intra + 0.5); 0 where intra is
  // 0.
  void (*mbtree_propagate_cost)(int32_t *dst, const uint16_t *propagate_in,
                                const uint16_t *intra_costs, const uint16_t *inter_costs,
                                const uint16_t *inv_qscales, float fps_factor, int len);
} mc_function_t;

// Fills every entry for the capability word `cpu` (CPU_* of dsp/cpu.h): the
// portable forms first, then the forms of each level the word has. The
// generic prefetch entry starts at the 4:2:0 form.
void mc_init(uint32_t cpu, mc_function_t *pf);
// Points the generic chroma entries at the forms for chroma_format_idc
// (1 4:2:0, 2 4:2:2, 3 4:4:4).
void mc_select_chroma(mc_function_t *pf, int chroma_format_idc);

// Half-sample plane and partner plane (or -1) for quarter position
// 4 * (mvy & 3) + (mvx & 3), planes numbered as src[] of mc_luma.
extern const int8_t mc_hpel_plane[16][2];

// --- vectors and weights -----------------------------------------------------

// The chroma vector of a luma vector, in eighth samples of the chroma plane:
// unchanged for 4:2:0, vertical component doubled for 4:2:2. Between fields
// of opposite parity in 4:2:0 (clause 8.4.1.4, Table 8-9) the vertical
// component moves by -2 for a top-field block and +2 for a bottom-field one.
int mc_chroma_mvy(int mvy, int chroma_format_idc, int opposite_parity, int bottom);

// DistScaleFactor of clause 8.4.1.2.3 for the current picture and the two
// references: 256 when the references have the same POC.
int mc_dist_scale_factor(int poc_cur, int poc0, int poc1);
// Implicit bi-prediction weight of the L0 prediction (clause 8.4.2.3.1; the
// L1 prediction gets 64 - w): 32 unless `weightb` is set, the references'
// POCs differ and DistScaleFactor >> 2 lies in [-64, 128], then 64 -
// (DistScaleFactor >> 2).
int mc_implicit_weight(int poc_cur, int poc0, int poc1, int weightb);

// --- reference planes --------------------------------------------------------

// Replicates the first and last sample (`pair` = 2: U,V pair) of rows
// [y0, y1) of a width x height plane (pix at sample (0, 0); width in
// bytes) pad_x bytes outwards; when y0 is 0 copies row 0 with its side
// borders into the pad_y rows above, when y1 is height the last row into
// the pad_y rows below.
void plane_expand_border(uint8_t *pix, intptr_t stride, int width, int height, int pad_x, int pad_y,
                         int y0, int y1, int pair);

// Half-sample planes of rows [y0, y1) clipped to [-MC_HPEL_MARGIN, height +
// MC_HPEL_MARGIN), over the columns [-MC_HPEL_MARGIN, width +
// MC_HPEL_MARGIN), then their borders: each row replicated sideways to pad_x,
// the first filtered row copied up to -pad_y when the band starts the plane,
// the last one down to height + pad_y when it ends it. The full plane must be
// final and border-expanded for rows y0 - 2 .. y1 + 2. With this, every
// sample of the half-sample planes, borders included, is the six-tap filter
// of the full plane extended by replication. `buf` holds width + 2 *
// MC_HPEL_MARGIN + 32 values.
void plane_hpel_rows(const mc_function_t *mc, uint8_t *const hpel[3], const uint8_t *pix,
                     intptr_t stride, int width, int height, int pad_x, int pad_y, int y0, int y1,
                     int16_t *buf);

// Integral sums of padded rows [y0, y1) (from -pad_y to height + pad_y) of a
// luma plane (pix at (0, 0)), over each row from column -pad_x. sum8 (and
// sum4) have the luma stride and rows -pad_y .. height + pad_y. Afterwards
// sum8 at (x, y) is the sum of the 8x8 block whose top-left sample is (x, y)
// (sum4 likewise of the 4x4 block) wherever that block lies in the rows done
// so far. Row -pad_y of sum8 is cleared by the call with y0 = -pad_y, which
// comes first; the rows follow in order.
void plane_integral_rows(const mc_function_t *mc, uint16_t *sum8, uint16_t *sum4,
                         const uint8_t *pix, intptr_t stride, int height, int pad_x, int pad_y,
                         int y0, int y1);

// One plane of a reference picture, for the row preparation.
typedef struct mc_plane_t {
  uint8_t *pix;           // sample (0, 0)
  uint8_t *hpel[3];       // H, V, centre planes, same stride and padding; null: none
  uint16_t *sum8, *sum4;  // integral sums (luma only) or null; sum4 only with 4x4 search
  intptr_t stride;
  int width, height;  // in bytes (pairs count twice) and rows, whole macroblocks
  int pad_x, pad_y;
  int v_shift;  // rows per macroblock = 16 >> v_shift
  int pair;     // 2 for interleaved U,V
} mc_plane_t;

// Reference preparation once the macroblock rows above `mb_y` are deblocked:
// borders of the rows from 4 rows above row mb_y - 1 (from its top when
// `band_start`) to 4 rows above row mb_y (to the band's end when
// `band_end`), scaled by the plane's rows per macroblock; then, with
// half-sample planes, those planes from 8 rows above row mb_y - 1 to 8 rows
// below it (to the end of the picture at `band_end`); then the integral
// sums of the rows whose borders were done. Deblocking changes at most 3
// rows above a macroblock row, so the 4 rows left out are final only after
// the next call. `buf` is the scratch of plane_hpel_rows.
void mc_prepare_rows(const mc_function_t *mc, const mc_plane_t *p, int mb_y, int band_start,
                     int band_end, int16_t *buf);

// Low-resolution planes of a padded luma plane of width x height (whole
// macroblocks): copies column width - 1 into column width and then row
// height - 1 into row height, writes the four half-resolution planes
// (width / 2 x height / 2) and replicates their borders by `pad` on every
// side.
void mc_build_lowres(const mc_function_t *mc, uint8_t *pix, intptr_t stride, int width, int height,
                     uint8_t *const lowres[4], intptr_t lowres_stride, int pad);
