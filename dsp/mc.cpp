// Portable motion-compensation forms, their table's initialiser, vectors and implicit weights.
#include "dsp/mc.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "base/intops.h"
#include "dsp/cpu.h"
#if defined(__x86_64__) || defined(__i386__)
#include "dsp/x86/mc.h"
#endif

namespace {

// --- luma --------------------------------------------------------------------

template <int W>
void weight_c(uint8_t *dst, intptr_t dst_stride, const uint8_t *src, intptr_t src_stride,
              const mc_weight_t *w, int height) {
  // The scale range keeps every product within int: 255 * 255 is the largest magnitude, far below
  // the limit even after rounding and offset.
  assert(w->denom >= 0 && w->denom <= 7 && w->scale >= -128 && w->scale <= 255);
  // The offset is added after the shift, so it counts in whole sample steps whatever denom is.
  // With scale 48, denom 5 and offset 3, sample 100 gives (4800 + 16) >> 5 = 150, then 153.
  // Denominator 0 needs its own branch because the rounding term would shift by -1.
  const int denom = w->denom, scale = w->scale, offset = w->offset;
  for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride)
    for (int x = 0; x < W; x++)
      dst[x] = denom ? clip_pixel(((src[x] * scale + (1 << (denom - 1))) >> denom) + offset)
                     : clip_pixel(src[x] * scale + offset);
}

// scale = 2^denom: ((s * 2^d + 2^(d-1)) >> d) is s itself, so only the
// offset is left. The two forms differ only for vector forms (saturating
// add against saturating subtract).
template <int W>
void offset_add_c(uint8_t *dst, intptr_t dst_stride, const uint8_t *src, intptr_t src_stride,
                  const mc_weight_t *w, int height) {
  assert(w->offset >= 0 && w->scale == 1 << w->denom);
  for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride)
    for (int x = 0; x < W; x++) dst[x] = clip_pixel(src[x] + w->offset);
}

// The offset keeps its sign and is added, not subtracted: sample 3 with offset -5 gives -2, which
// clips to 0.
template <int W>
void offset_sub_c(uint8_t *dst, intptr_t dst_stride, const uint8_t *src, intptr_t src_stride,
                  const mc_weight_t *w, int height) {
  assert(w->offset <= 0 && w->scale == 1 << w->denom);
  for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride)
    for (int x = 0; x < W; x++) dst[x] = clip_pixel(src[x] + w->offset);
}

// Chooses the function row that apply_weight later indexes by width, so it has to run again
// whenever scale, denom or offset change. Denominator 5 with scale 32 is the identity: offset 0
// leaves weightfn null (no weighting at all), offset -3 selects offset_sub, while scale 33 needs
// the full formula. weightfn points into the table `mc`, which must therefore outlive `w`.
void weight_cache_c(const mc_function_t *mc, mc_weight_t *w) {
  memset(w->cachea, 0, sizeof(w->cachea));
  memset(w->cacheb, 0, sizeof(w->cacheb));
  // The bounds on denom keep the shift defined for int; a denominator outside them falls through
  // to the general form.
  if (w->denom >= 0 && w->denom < 31 && w->scale == 1 << w->denom) {
    w->weightfn = w->offset > 0 ? mc->offset_add : w->offset < 0 ? mc->offset_sub : nullptr;
    return;
  }
  w->weightfn = mc->weight;
}

// Halves round up: 10 and 11 average to 11.
void pixel_avg_plain(uint8_t *dst, intptr_t dst_stride, const uint8_t *src1, intptr_t s1,
                     const uint8_t *src2, intptr_t s2, int width, int height) {
  for (int y = 0; y < height; y++, dst += dst_stride, src1 += s1, src2 += s2)
    for (int x = 0; x < width; x++) dst[x] = (uint8_t)((src1[x] + src2[x] + 1) >> 1);
}

// Rows go through memcpy, so a source row and its destination row must not overlap.
void copy_block(uint8_t *dst, intptr_t dst_stride, const uint8_t *src, intptr_t src_stride,
                int width, int height) {
  for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride)
    memcpy(dst, src, (size_t)width);
}

// Source and destination may be the same block, as after averaging in mc_luma_c: the portable
// forms read each sample just before writing that same position.
void apply_weight(uint8_t *dst, intptr_t dst_stride, const uint8_t *src, intptr_t src_stride,
                  int width, int height, const mc_weight_t *w) {
  // Only these widths have a function. The index width >> 2 maps 2, 4, 8, 12, 16, 20 to 0..5, the
  // order in which mc_init fills the rows.
  assert(width >= 2 && width <= 20 && (width == 2 || width % 4 == 0));
  w->weightfn[width >> 2](dst, dst_stride, src, src_stride, w, height);
}

// Quarter-sample luma (clause 8.4.2.2.1): positions a, c, d, n, e, g, p, r,
// f, i, k and q are the rounded average of two of the sample, H, V and
// centre planes; b, h and j are a plane of their own.
void mc_luma_c(uint8_t *dst, intptr_t dst_stride, uint8_t *const src[4], intptr_t src_stride,
               int mvx, int mvy, int width, int height, const mc_weight_t *weight) {
  assert(width > 0 && width <= 20 && height > 0 && height <= 16);
  // The two fractions form the table index, vertical in the upper bits. Masking and the arithmetic
  // shift below agree for negative vectors: mvx = -3 splits into whole part -1 and fraction 1,
  // that is -1 + 1/4 = -3/4.
  const int qpel = ((mvy & 3) << 2) | (mvx & 3);
  const intptr_t offset = (mvy >> 2) * src_stride + (mvx >> 2);
  // At vertical fraction 3 the nearer row of the first plane is the one below. For mvx fraction 0
  // and mvy fraction 3 this averages the full sample one row down with the vertical half sample.
  const uint8_t *src1 = src[mc_hpel_plane[qpel][0]] + offset + ((mvy & 3) == 3) * src_stride;
  if (mc_hpel_plane[qpel][1] >= 0) {
    // The second plane moves one column right at horizontal fraction 3, so position c averages H
    // with the full sample to its right.
    const uint8_t *src2 = src[mc_hpel_plane[qpel][1]] + offset + ((mvx & 3) == 3);
    pixel_avg_plain(dst, dst_stride, src1, src_stride, src2, src_stride, width, height);
    // Weighting comes after the quarter-sample average and works on the rounded result in place. A
    // null weightfn means the weight is an identity.
    if (weight && weight->weightfn)
      apply_weight(dst, dst_stride, dst, dst_stride, width, height, weight);
  } else if (weight && weight->weightfn) {
    apply_weight(dst, dst_stride, src1, src_stride, width, height, weight);
  } else {
    copy_block(dst, dst_stride, src1, src_stride, width, height);
  }
}

// Avoids a copy where it can. The caller passes the stride of `dst` in *dst_stride and must go on
// with the returned pointer and the stride left there, since the block may be in `dst` or still in
// the reference plane.
uint8_t *get_ref_c(uint8_t *dst, intptr_t *dst_stride, uint8_t *const src[4], intptr_t src_stride,
                   int mvx, int mvy, int width, int height, const mc_weight_t *weight) {
  assert(width > 0 && width <= 20 && height > 0 && height <= 16);
  const int qpel = ((mvy & 3) << 2) | (mvx & 3);
  const intptr_t offset = (mvy >> 2) * src_stride + (mvx >> 2);
  uint8_t *src1 = src[mc_hpel_plane[qpel][0]] + offset + ((mvy & 3) == 3) * src_stride;
  if (mc_hpel_plane[qpel][1] >= 0) {
    const uint8_t *src2 = src[mc_hpel_plane[qpel][1]] + offset + ((mvx & 3) == 3);
    pixel_avg_plain(dst, *dst_stride, src1, src_stride, src2, src_stride, width, height);
    if (weight && weight->weightfn)
      apply_weight(dst, *dst_stride, dst, *dst_stride, width, height, weight);
    // The block was built in `dst`, so the stride passed in is still the right one.
    return dst;
  }
  if (weight && weight->weightfn) {
    apply_weight(dst, *dst_stride, src1, src_stride, width, height, weight);
    return dst;
  }
  *dst_stride = src_stride;
  // One plane without weighting needs no work, so this points straight into the reference. Writing
  // through it would change the reference picture.
  return src1;
}

// --- chroma ------------------------------------------------------------------

// Clause 8.4.2.2.2: ((8-dx)(8-dy) A + dx(8-dy) B + (8-dx)dy C + dx dy D + 32) >> 6
// with A, B, C, D the four neighbouring samples of one component.
void mc_chroma_c(uint8_t *dstu, uint8_t *dstv, intptr_t dst_stride, const uint8_t *src,
                 intptr_t src_stride, int mvx, int mvy, int width, int height) {
  assert(width > 0 && width <= 8 && height > 0 && height <= 16);
  const int dx = mvx & 7, dy = mvy & 7;
  // The four weights sum to 64, so the result cannot leave 0..255 and needs no clipping. For dx =
  // 2, dy = 4 they are 24, 8, 24 and 8.
  const int ca = (8 - dx) * (8 - dy), cb = dx * (8 - dy), cc = (8 - dx) * dy, cd = dx * dy;
  // Vectors are in eighths of a chroma sample; a whole step to the right skips a U,V pair, hence
  // the factor 2.
  src += (mvy >> 3) * src_stride + (mvx >> 3) * 2;
  for (int y = 0; y < height; y++, dstu += dst_stride, dstv += dst_stride, src += src_stride) {
    // The row below and the pair to the right are read even when their weights are 0, so height +
    // 1 rows of width + 1 pairs must be readable.
    const uint8_t *next = src + src_stride;
    for (int x = 0; x < width; x++) {
      dstu[x] = (uint8_t)((ca * src[2 * x] + cb * src[2 * x + 2] + cc * next[2 * x] +
                           cd * next[2 * x + 2] + 32) >>
                          6);
      dstv[x] = (uint8_t)((ca * src[2 * x + 1] + cb * src[2 * x + 3] + cc * next[2 * x + 1] +
                           cd * next[2 * x + 3] + 32) >>
                          6);
    }
  }
}

// --- averages and copies -----------------------------------------------------

template <int W, int H>
void avg_c(uint8_t *dst, intptr_t dst_stride, const uint8_t *src1, intptr_t s1, const uint8_t *src2,
           intptr_t s2, int weight) {
  // Within this range the other weight, 64 - weight, lies in -64..128 as well.
  assert(weight >= -64 && weight <= 128);
  // Equal weights reduce exactly to the plain average: (32a + 32b + 32) >> 6 is (a + b + 1) >> 1.
  // Other weights can extrapolate and need the clip below: weight 128 with samples 200 and 100
  // gives 300, stored as 255.
  if (weight == 32) return pixel_avg_plain(dst, dst_stride, src1, s1, src2, s2, W, H);
  for (int y = 0; y < H; y++, dst += dst_stride, src1 += s1, src2 += s2)
    for (int x = 0; x < W; x++)
      dst[x] = clip_pixel((src1[x] * weight + src2[x] * (64 - weight) + 32) >> 6);
}

template <int W>
void copy_c(uint8_t *dst, intptr_t dst_stride, const uint8_t *src, intptr_t src_stride,
            int height) {
  copy_block(dst, dst_stride, src, src_stride, W, height);
}

void store_interleave_chroma_c(uint8_t *dst, intptr_t dst_stride, const uint8_t *srcu,
                               const uint8_t *srcv, int height) {
  for (int y = 0; y < height; y++, dst += dst_stride, srcu += REC_STRIDE, srcv += REC_STRIDE)
    for (int x = 0; x < 8; x++) {
      dst[2 * x] = srcu[x];
      dst[2 * x + 1] = srcv[x];
    }
}

// Both components go to one buffer, V in the same rows as U but V_OFFSET bytes further right, so a
// row must have room for V_OFFSET + 8 bytes.
template <int DST_STRIDE, int V_OFFSET>
void load_deinterleave_chroma_c(uint8_t *dst, const uint8_t *src, intptr_t src_stride, int height) {
  for (int y = 0; y < height; y++, dst += DST_STRIDE, src += src_stride)
    for (int x = 0; x < 8; x++) {
      dst[x] = src[2 * x];
      dst[x + V_OFFSET] = src[2 * x + 1];
    }
}

void plane_copy_c(uint8_t *dst, intptr_t dst_stride, const uint8_t *src, intptr_t src_stride,
                  int width, int height) {
  assert(width >= 0 && height >= 0);
  copy_block(dst, dst_stride, src, src_stride, width, height);
}

// The width counts U,V pairs, so each destination row receives 2 * width bytes.
void plane_copy_interleave_c(uint8_t *dst, intptr_t dst_stride, const uint8_t *srcu,
                             intptr_t srcu_stride, const uint8_t *srcv, intptr_t srcv_stride,
                             int width, int height) {
  for (int y = 0; y < height; y++, dst += dst_stride, srcu += srcu_stride, srcv += srcv_stride)
    for (int x = 0; x < width; x++) {
      dst[2 * x] = srcu[x];
      dst[2 * x + 1] = srcv[x];
    }
}

void plane_copy_deinterleave_c(uint8_t *dstu, intptr_t dstu_stride, uint8_t *dstv,
                               intptr_t dstv_stride, const uint8_t *src, intptr_t src_stride,
                               int width, int height) {
  for (int y = 0; y < height; y++, dstu += dstu_stride, dstv += dstv_stride, src += src_stride)
    for (int x = 0; x < width; x++) {
      dstu[x] = src[2 * x];
      dstv[x] = src[2 * x + 1];
    }
}

void plane_copy_deinterleave_rgb_c(uint8_t *dsta, intptr_t dsta_stride, uint8_t *dstb,
                                   intptr_t dstb_stride, uint8_t *dstc, intptr_t dstc_stride,
                                   const uint8_t *src, intptr_t src_stride, int pixel_width,
                                   int width, int height) {
  // The planes receive bytes 0, 1 and 2 of each pixel in memory order; with 4-byte pixels the last
  // byte is dropped.
  assert(pixel_width == 3 || pixel_width == 4);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      dsta[x] = src[x * pixel_width];
      dstb[x] = src[x * pixel_width + 1];
      dstc[x] = src[x * pixel_width + 2];
    }
    dsta += dsta_stride;
    dstb += dstb_stride;
    dstc += dstc_stride;
    src += src_stride;
  }
}

// --- half-sample planes --------------------------------------------------------

// The six-tap filter (1, -5, 20, 20, -5, 1) over p[-2*step] .. p[3*step].
template <typename T>
inline int tap6(const T *p, intptr_t step) {
  // The taps sum to 32, so one pass is normalised by a shift of 5 and two passes by 10.
  return p[-2 * step] - 5 * p[-step] + 20 * p[0] + 20 * p[step] - 5 * p[2 * step] + p[3 * step];
}

// Clause 8.4.2.2.1: b and h from the samples, j from the unclipped vertical
// intermediate values (the standard's h1 of neighbouring columns), which
// need at most 15 bits (-10 * 255 .. 42 * 255).
void hpel_filter_c(uint8_t *dsth, uint8_t *dstv, uint8_t *dstc, const uint8_t *src, intptr_t stride,
                   int width, int height, int16_t *buf) {
  assert(width > 0 && height > 0);
  // The horizontal pass over the sums reaches 2 columns left and 3 right of each output, so `buf`
  // must hold width + 5 entries.
  int16_t *v = buf + 2;  // vertical sums of columns -2 .. width + 2
  for (int y = 0; y < height; y++) {
    for (int x = -2; x < width + 3; x++) v[x] = (int16_t)tap6(src + x, stride);
    // The centre value uses the raw sums, not the clipped dstv, so rounding happens once. On a
    // flat area of 100 the sums are 3200, the second pass gives 102400, and (102400 + 512) >> 10
    // is 100 again.
    for (int x = 0; x < width; x++) {
      dstv[x] = clip_pixel((v[x] + 16) >> 5);
      dstc[x] = clip_pixel((tap6(v + x, 1) + 512) >> 10);
      dsth[x] = clip_pixel((tap6(src + x, 1) + 16) >> 5);
    }
    dsth += stride;
    dstv += stride;
    dstc += stride;
    src += stride;
  }
}

// --- prefetch hints, memory ----------------------------------------------------

void prefetch_fenc_null(const uint8_t *, intptr_t, const uint8_t *, intptr_t, int) {}
// An empty function rather than a null entry lets callers use the table without a test.
void prefetch_ref_null(const uint8_t *, intptr_t, int) {}

void *memcpy_aligned_c(void *dst, const void *src, size_t n) {
  assert(((uintptr_t)dst & 15) == 0 && ((uintptr_t)src & 15) == 0 && n % 16 == 0);
  return memcpy(dst, src, n);
}

void memzero_aligned_c(void *dst, size_t n) {
  // memset itself needs neither condition; checking them here makes a call that breaks the
  // contract fail with the portable form too.
  assert(((uintptr_t)dst & 15) == 0 && n % 32 == 0);
  memset(dst, 0, n);
}

// --- integral sums -------------------------------------------------------------

template <int N>
void integral_inith_c(uint16_t *sum, const uint8_t *pix, intptr_t stride) {
  // `v` is a sliding sum of N pixels: each step adds the one entering and drops the one leaving.
  // Adding the entry one row up makes every column a running total, so the row above must already
  // be filled.
  int v = 0;
  for (int x = 0; x < N; x++) v += pix[x];
  for (intptr_t x = 0; x < stride - N; x++) {
    // Totals wrap modulo 65536. That does no harm, because only differences of rows are used and
    // an 8x8 sum is at most 64 * 255 = 16320.
    sum[x] = (uint16_t)(v + sum[x - stride]);
    v += pix[x + N] - pix[x];
  }
}

// On entry the rows of `sum8` hold running totals of 4-pixel sums. The 4x4 sums must be taken
// first, since the second loop overwrites the row with 8x8 sums built from two 4-wide halves. That
// loop has to run upwards in x: it reads entry x + 4 before replacing it.
void integral_init4v_c(uint16_t *sum8, uint16_t *sum4, intptr_t stride) {
  for (intptr_t x = 0; x < stride - 8; x++) sum4[x] = (uint16_t)(sum8[x + 4 * stride] - sum8[x]);
  for (intptr_t x = 0; x < stride - 8; x++)
    sum8[x] = (uint16_t)(sum8[x + 8 * stride] + sum8[x + 8 * stride + 4] - sum8[x] - sum8[x + 4]);
}

// The row is replaced by its 8x8 sums in place, so its running totals are gone afterwards.
void integral_init8v_c(uint16_t *sum8, intptr_t stride) {
  for (intptr_t x = 0; x < stride - 8; x++) sum8[x] = (uint16_t)(sum8[x + 8 * stride] - sum8[x]);
}

// --- plane statistics ------------------------------------------------------------

void plane_sum_sqr_c(const uint8_t *pix, intptr_t stride, int step, int width, int height, uint64_t out[2]) {
  uint64_t sum = 0, sqr = 0;
  for (int y = 0; y < height; y++, pix += stride) {
    // Row totals fit 32 bits for up to 66051 samples of 255 squared; the 64-bit totals take over
    // at the end of each row.
    uint32_t rs = 0, rq = 0;
    for (int x = 0; x < width; x++) {
      // A step of 2 picks one component out of interleaved pairs.
      const uint32_t v = pix[x * step];
      rs += v;
      rq += v * v;
    }
    sum += rs;
    sqr += rq;
  }
  out[0] = sum;
  out[1] = sqr;
}

// --- half resolution -----------------------------------------------------------

inline int avg2(int a, int b) { return (a + b + 1) >> 1; }

void downscale_half_c(const uint8_t *src, uint8_t *dst0, uint8_t *dsth, uint8_t *dstv,
                      uint8_t *dstc, intptr_t src_stride, intptr_t dst_stride, int width,
                      int height) {
  for (int y = 0; y < height; y++) {
    // Output row y reads source rows 2y to 2y + 2, and columns up to 2x + 2. The last outputs thus
    // need one row and one column beyond the picture, which mc_build_lowres fills in.
    const uint8_t *r0 = src + 2 * y * src_stride, *r1 = r0 + src_stride, *r2 = r1 + src_stride;
    for (int x = 0; x < width; x++) {
      const int c = 2 * x;
      // Vertical pairs are averaged first and every stage rounds up, which differs from a single
      // four-sample average: 0, 0, 0, 1 gives 1 here, but (1 + 2) >> 2 is 0. The other three
      // outputs use the same scheme shifted by one source column, one row, or both.
      dst0[x] = (uint8_t)avg2(avg2(r0[c], r1[c]), avg2(r0[c + 1], r1[c + 1]));
      dsth[x] = (uint8_t)avg2(avg2(r0[c + 1], r1[c + 1]), avg2(r0[c + 2], r1[c + 2]));
      dstv[x] = (uint8_t)avg2(avg2(r1[c], r2[c]), avg2(r1[c + 1], r2[c + 1]));
      dstc[x] = (uint8_t)avg2(avg2(r1[c + 1], r2[c + 1]), avg2(r1[c + 2], r2[c + 2]));
    }
    dst0 += dst_stride;
    dsth += dst_stride;
    dstv += dst_stride;
    dstc += dst_stride;
  }
}

// --- macroblock-tree -----------------------------------------------------------

void mbtree_propagate_cost_c(int32_t *dst, const uint16_t *propagate_in,
                             const uint16_t *intra_costs, const uint16_t *inter_costs,
                             const uint16_t *inv_qscales, float fps_factor, int len) {
  const float f = fps_factor / 256.0f;
  for (int i = 0; i < len; i++) {
    const int intra = intra_costs[i];
    if (!intra) {  // nothing to take a share of (and no division by zero)
      dst[i] = 0;
      continue;
    }
    // Only the low 14 bits are the cost; the two above must not enter the arithmetic.
    const int inter = inter_costs[i] & 0x3fff;
    const float amount = (float)propagate_in[i] + (float)(intra * inv_qscales[i]) * f;
    // Passes on the share of the amount that inter prediction saves over intra. With intra 400,
    // inter 100, incoming 1000, inv_qscale 256 and fps_factor 1, the amount is 1400 and three
    // quarters of it, 1050, is stored. Equal costs pass on 0.
    dst[i] = (int)(amount * (float)(intra - inter) / (float)intra + 0.5f);
  }
}

}  // namespace

// Indexed by (mvy & 3) << 2 | (mvx & 3); the values select src[] planes 0 sample, 1 H, 2 V, 3
// centre, and -1 means no second plane. The order within a pair matters: only the first plane is
// moved down and only the second is moved right.
const int8_t mc_hpel_plane[16][2] = {
    {0, -1}, {1, 0}, {1, -1}, {1, 0},  // vertical fraction 0: G a b c
    {0, 2},  {1, 2}, {1, 3},  {1, 2},  // 1: d e f g
    {2, -1}, {3, 2}, {3, -1}, {3, 2},  // 2: h i j k
    {0, 2},  {1, 2}, {1, 3},  {1, 2},  // 3: n p q r (first plane one row down)
};

// Scale 1 with denominator 0 is the identity, and the cleared weightfn makes the prediction
// functions skip weighting without a call to weight_cache.
void mc_weight_none(mc_weight_t *w) {
  memset(w, 0, sizeof(*w));
  w->scale = 1;
}

void mc_init(uint32_t cpu, mc_function_t *pf) {
  // Entries not assigned below stay null, such as copies of block sizes other than the three set
  // here.
  memset(pf, 0, sizeof(*pf));
  pf->mc_luma = mc_luma_c;
  pf->get_ref = get_ref_c;
  pf->mc_chroma = mc_chroma_c;

  pf->avg[BLOCK_16x16] = avg_c<16, 16>;
  pf->avg[BLOCK_16x8] = avg_c<16, 8>;
  pf->avg[BLOCK_8x16] = avg_c<8, 16>;
  pf->avg[BLOCK_8x8] = avg_c<8, 8>;
  pf->avg[BLOCK_8x4] = avg_c<8, 4>;
  pf->avg[BLOCK_4x8] = avg_c<4, 8>;
  pf->avg[BLOCK_4x4] = avg_c<4, 4>;
  pf->avg[BLOCK_4x16] = avg_c<4, 16>;
  pf->avg[BLOCK_4x2] = avg_c<4, 2>;
  pf->avg[BLOCK_2x8] = avg_c<2, 8>;
  pf->avg[BLOCK_2x4] = avg_c<2, 4>;
  pf->avg[BLOCK_2x2] = avg_c<2, 2>;

  // The block size fixes only the width of a copy; the height comes with each call.
  pf->copy[BLOCK_16x16] = copy_c<16>;
  pf->copy[BLOCK_8x8] = copy_c<8>;
  pf->copy[BLOCK_4x4] = copy_c<4>;
  pf->copy_16x16_unaligned = copy_c<16>;

  pf->store_interleave_chroma = store_interleave_chroma_c;
  pf->load_deinterleave_chroma_fenc = load_deinterleave_chroma_c<SRC_STRIDE, MC_FENC_V_OFFSET>;
  pf->load_deinterleave_chroma_fdec = load_deinterleave_chroma_c<REC_STRIDE, MC_FDEC_V_OFFSET>;
  pf->plane_copy = plane_copy_c;
  pf->plane_copy_interleave = plane_copy_interleave_c;
  pf->plane_copy_deinterleave = plane_copy_deinterleave_c;
  pf->plane_copy_deinterleave_rgb = plane_copy_deinterleave_rgb_c;
  pf->hpel_filter = hpel_filter_c;

  pf->prefetch_fenc_420 = prefetch_fenc_null;
  pf->prefetch_fenc_422 = prefetch_fenc_null;
  pf->prefetch_fenc = pf->prefetch_fenc_420;
  pf->prefetch_ref = prefetch_ref_null;
  pf->memcpy_aligned = memcpy_aligned_c;
  pf->memzero_aligned = memzero_aligned_c;

  pf->integral_init4h = integral_inith_c<4>;
  pf->integral_init8h = integral_inith_c<8>;
  pf->integral_init4v = integral_init4v_c;
  pf->integral_init8v = integral_init8v_c;
  pf->downscale_half = downscale_half_c;
  pf->plane_sum_sqr = plane_sum_sqr_c;

// Slot i serves the width for which width >> 2 is i, as apply_weight expects.
#define WEIGHT_CLASSES(name, F) \
  pf->name[0] = F<2>;           \
  pf->name[1] = F<4>;           \
  pf->name[2] = F<8>;           \
  pf->name[3] = F<12>;          \
  pf->name[4] = F<16>;          \
  pf->name[5] = F<20>;
  WEIGHT_CLASSES(weight, weight_c)
  WEIGHT_CLASSES(offset_add, offset_add_c)
  WEIGHT_CLASSES(offset_sub, offset_sub_c)
#undef WEIGHT_CLASSES
  pf->weight_cache = weight_cache_c;
  pf->mbtree_propagate_cost = mbtree_propagate_cost_c;

  // Vector forms replace entries, capability level by level upwards.
#if defined(__x86_64__) || defined(__i386__)
  if (cpu & CPU_SSE2) mc_init_sse2(pf);
  if (cpu & CPU_AVX2) mc_init_avx2(pf);
#else
  (void)cpu;
#endif
}

void mc_select_chroma(mc_function_t *pf, int chroma_format_idc) {
  // Copies an entry of the table, so it must run after mc_init, which resets the choice to 4:2:0.
  pf->prefetch_fenc = chroma_format_idc == 2 ? pf->prefetch_fenc_422 : pf->prefetch_fenc_420;
}

// Converts a luma vector to the eighth-sample units of mc_chroma_c. A quarter luma row is an
// eighth of a row in half-height 4:2:0 chroma, but a quarter in full-height 4:2:2, hence the
// doubling. The parity shift is for 4:2:0 only: mvy 5 becomes 7 with `bottom` set and 3 without.
int mc_chroma_mvy(int mvy, int chroma_format_idc, int opposite_parity, int bottom) {
  if (chroma_format_idc == 2) return mvy * 2;
  if (chroma_format_idc == 1 && opposite_parity) return mvy + (bottom ? 2 : -2);
  return mvy;
}

int mc_dist_scale_factor(int poc_cur, int poc0, int poc1) {
  const int td = clip3(-128, 127, poc1 - poc0);
  // Equal picture order counts would divide by zero; 256 stands for a factor of one.
  if (td == 0) return 256;
  const int tb = clip3(-128, 127, poc_cur - poc0);
  // Fixed-point reciprocal of td, rounded. For POCs 2, 0 and 8 (current, list 0, list 1), td is 8,
  // tb is 2 and tx is 2048, which gives 4128 >> 6 = 64, a quarter of 256.
  const int tx = (16384 + abs(td / 2)) / td;
  return clip3(-1024, 1023, (tb * tx + 32) >> 6);
}

int mc_implicit_weight(int poc_cur, int poc0, int poc1, int weightb) {
  if (!weightb || poc1 == poc0) return 32;
  const int dsf = mc_dist_scale_factor(poc_cur, poc0, poc1) >> 2;
  // Returns the list-0 weight out of 64. The POCs 2, 0, 8 give dsf 16 and weight 48, favouring the
  // nearer picture. Values outside -64..128 fall back to equal weights, which keeps the result in
  // the range avg_c asserts: current 20 between 0 and 4 gives dsf 255, so 32.
  return dsf < -64 || dsf > 128 ? 32 : 64 - dsf;
}

// --- reference planes ----------------------------------------------------------

void plane_expand_border(uint8_t *pix, intptr_t stride, int width, int height, int pad_x, int pad_y,
                         int y0, int y1, int pair) {
  assert(pair == 1 || pair == 2);
  // Width and pad_x count bytes, so interleaved planes need a padding that holds whole pairs.
  assert(width >= pair && pad_x % pair == 0 && y0 >= 0 && y1 <= height);
  // Fixed-size copies (a fill for single samples): the pair size known at
  // compile time keeps them inline instead of a library call per sample.
  for (int y = y0; y < y1; y++) {
    uint8_t *row = pix + y * stride;
    if (pair == 1) {
      memset(row - pad_x, row[0], (size_t)pad_x);
      memset(row + width, row[width - 1], (size_t)pad_x);
      continue;
    }
    // Repeating a whole pair keeps U and V in their places; a plain byte fill would spread one
    // component over both.
    for (int x = 0; x < pad_x; x += 2) {
      memcpy(row - pad_x + x, row, 2);
      memcpy(row + width + x, row + width - 2, 2);
    }
  }
  // Whole padded rows are copied up and down, which also fills the corners. The side padding above
  // must therefore come first. Only the call that includes row 0 writes the top border, and only
  // the one ending at `height` the bottom.
  const size_t full = (size_t)(width + 2 * pad_x);
  if (y0 == 0 && y1 > 0)
    for (int y = 1; y <= pad_y; y++) memcpy(pix - y * stride - pad_x, pix - pad_x, full);
  if (y1 == height && y0 < y1)
    for (int y = 0; y < pad_y; y++)
      memcpy(pix + (height + y) * stride - pad_x, pix + (height - 1) * stride - pad_x, full);
}

void plane_hpel_rows(const mc_function_t *mc, uint8_t *const hpel[3], const uint8_t *pix,
                     intptr_t stride, int width, int height, int pad_x, int pad_y, int y0, int y1,
                     int16_t *buf) {
  const int m = MC_HPEL_MARGIN;
  // The filter reaches up to 3 samples beyond the rows and columns it produces, so the source
  // border has to exceed the margin by that much and be filled already.
  assert(pad_x >= m + 3 && pad_y >= m + 3);
  if (y0 < -m) y0 = -m;
  if (y1 > height + m) y1 = height + m;
  if (y0 >= y1) return;
  // Filtering starts at column -m. The border expansion below treats (-m, -m) as the plane's
  // origin, which is why its rows are shifted by m and its padding is m smaller.
  const intptr_t start = y0 * stride - m;
  mc->hpel_filter(hpel[0] + start, hpel[1] + start, hpel[2] + start, pix + start, stride,
                  width + 2 * m, y1 - y0, buf);
  // Beyond the filtered margin every filter tap reads replicated samples,
  // so replication gives exactly what the filter would.
  for (int i = 0; i < 3; i++)
    plane_expand_border(hpel[i] - m * stride - m, stride, width + 2 * m, height + 2 * m, pad_x - m,
                        pad_y - m, y0 + m, y1 + m, 1);
}

// Rows must be handed over from top to bottom without gaps or repeats: each row adds to the
// running total left by the previous call, and finished rows no longer hold totals.
void plane_integral_rows(const mc_function_t *mc, uint16_t *sum8, uint16_t *sum4,
                         const uint8_t *pix, intptr_t stride, int height, int pad_x, int pad_y,
                         int y0, int y1) {
  assert(y0 >= -pad_y && y1 <= height + pad_y && stride >= 2 * pad_x + 8);
  (void)height;
  // Row k of the accumulated sums holds the rows above pixel row k, so row
  // -pad_y is zero and pixel row y fills row y + 1.
  if (y0 == -pad_y) memset(sum8 - pad_y * stride - pad_x, 0, (size_t)stride * sizeof(*sum8));
  for (int y = y0; y < y1; y++) {
    uint16_t *acc = sum8 + (y + 1) * stride - pad_x;
    // With 4x4 sums wanted, the totals must be 4 pixels wide, since the vertical step builds both
    // sizes from them.
    if (sum4)
      mc->integral_init4h(acc, pix + y * stride - pad_x, stride);
    else
      mc->integral_init8h(acc, pix + y * stride - pad_x, stride);
    // Pixel row 7 fills total row 8, which completes the blocks starting at row 0. The first 7
    // rows of the padded plane only accumulate, and the last rows of `sum8` remain totals because
    // no full block starts there.
    const int done = y + 1 - 8;  // pixel rows done .. done + 7 are complete
    if (done < -pad_y) continue;
    if (sum4)
      mc->integral_init4v(sum8 + done * stride - pad_x, sum4 + done * stride - pad_x, stride);
    else
      mc->integral_init8v(sum8 + done * stride - pad_x, stride);
  }
}

// Finishes the row above mb_y: borders first, then half-sample planes and sums, both of which read
// the expanded borders.
void mc_prepare_rows(const mc_function_t *mc, const mc_plane_t *p, int mb_y, int band_start,
                     int band_end, int16_t *buf) {
  assert(mb_y >= 1);
  // Each call holds back its last rows for the next one unless the band ends. In luma a band
  // starting at the top covers rows 0..11 for mb_y 1 and 12..27 for mb_y 2, so the ranges join
  // exactly, as the integral sums require.
  const int rows = 16 >> p->v_shift, lag = 4 >> p->v_shift;
  const int min_y = mb_y - 1;
  int y0 = rows * min_y - (band_start ? 0 : lag);
  int y1 = rows * mb_y - (band_end ? 0 : lag);
  if (y1 > p->height) y1 = p->height;
  if (y0 < y1)
    plane_expand_border(p->pix, p->stride, p->width, p->height, p->pad_x, p->pad_y, y0, y1,
                        p->pair);
  if (p->hpel[0]) {
    // The filtered range is centred on the top of the row being finished, because the filter also
    // needs rows below its output. Consecutive ranges meet when `rows` is twice MC_HPEL_MARGIN.
    // Only the end of the picture extends the range into the bottom margin.
    const int h0 = rows * min_y - MC_HPEL_MARGIN;
    const int h1 = band_end && rows * mb_y >= p->height ? p->height + MC_HPEL_MARGIN
                                                        : rows * min_y + MC_HPEL_MARGIN;
    plane_hpel_rows(mc, p->hpel, p->pix, p->stride, p->width, p->height, p->pad_x, p->pad_y, h0, h1,
                    buf);
  }
  if (p->sum8 && y0 < y1) {
    // The sums also cover blocks in the padding, so the first and last ranges are widened to the
    // border rows the expansion has just written.
    const int i0 = y0 == 0 ? -p->pad_y : y0;
    const int i1 = y1 == p->height ? p->height + p->pad_y : y1;
    plane_integral_rows(mc, p->sum8, p->sum4, p->pix, p->stride, p->height, p->pad_x, p->pad_y, i0,
                        i1);
  }
}

void mc_build_lowres(const mc_function_t *mc, uint8_t *pix, intptr_t stride, int width, int height,
                     uint8_t *const lowres[4], intptr_t lowres_stride, int pad) {
  assert(width % 2 == 0 && height % 2 == 0);
  // Writes into the source plane itself, so it needs one writable column and row beyond the
  // picture. The column comes first because the row copy takes width + 1 samples and with them the
  // corner.
  for (int y = 0; y < height; y++) pix[y * stride + width] = pix[y * stride + width - 1];
  memcpy(pix + height * stride, pix + (height - 1) * stride, (size_t)width + 1);
  const int w = width / 2, h = height / 2;
  // The four outputs are in the plane order that mc_luma_c and get_ref_c expect in src[]: sample,
  // H, V, centre.
  mc->downscale_half(pix, lowres[0], lowres[1], lowres[2], lowres[3], stride, lowres_stride, w, h);
  for (int i = 0; i < 4; i++)
    plane_expand_border(lowres[i], lowres_stride, w, h, pad, pad, 0, h, 1);
}
