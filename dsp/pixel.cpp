// Portable pixel metrics, their table's initialiser and selection, plane-wide SSD and SSIM.
#include "dsp/pixel.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "dsp/cpu.h"
#include "dsp/predict.h"
#if defined(__x86_64__) || defined(__i386__)
#include "dsp/x86/pixel.h"
#endif

namespace {

// --- SAD, SSD ----------------------------------------------------------------

template <int W, int H>
int sad_c(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
  // The largest result, 16x16 samples differing by 255 each, is 65280, so an int has ample room.
  int sum = 0;
  for (int y = 0; y < H; y++, pix1 += stride1, pix2 += stride2)
    for (int x = 0; x < W; x++) sum += abs(pix1[x] - pix2[x]);
  return sum;
}

// Sum of squared differences of a W x H block. The worst case for 16x16 is 256 * 65025 = 16646400,
// which fits an int; sums over whole planes have to be gathered in 64 bits, as ssd_plane does.
template <int W, int H>
int ssd_c(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
  int sum = 0;
  for (int y = 0; y < H; y++, pix1 += stride1, pix2 += stride2)
    for (int x = 0; x < W; x++) {
      const int d = pix1[x] - pix2[x];
      sum += d * d;
    }
  return sum;
}

// --- Hadamard sums -----------------------------------------------------------

// Unnormalised Walsh-Hadamard transforms of the rows, then of the columns,
// of a 4x4 or 8x8 block; the sums of the absolute coefficients. The order
// of the basis functions does not change the sums. Every coefficient fits
// 16 bits (at most 64 * 255), which the vector forms rely on.
inline void hadamard4(int &a, int &b, int &c, int &d) {
  // All four inputs are read into temporaries before the first write, because a to d are
  // references into the caller's block and are overwritten in place.
  const int s0 = a + b, d0 = a - b, s1 = c + d, d1 = c - d;
  a = s0 + s1;
  b = d0 + d1;
  c = s0 - s1;
  d = d0 - d1;
}

// Eight-point transform in place over v[0], v[step], ... v[7 * step]: step 1 walks a row of an 8x8
// block, step 8 a column. One butterfly stage pairs entries four apart, then each half is finished
// by hadamard4.
inline void hadamard8(int *v, int step) {
  int a[8];
  for (int i = 0; i < 4; i++) {
    a[i] = v[i * step] + v[(i + 4) * step];
    a[i + 4] = v[i * step] - v[(i + 4) * step];
  }
  // The first half holds the sums and the second the differences of the stage above. Both are
  // independent four-point transforms from here on.
  hadamard4(a[0], a[1], a[2], a[3]);
  hadamard4(a[4], a[5], a[6], a[7]);
  for (int i = 0; i < 8; i++) v[i * step] = a[i];
}

// Transforms blk in place, so the caller's differences or samples are gone afterwards. A block
// holding 1 everywhere yields one coefficient of 16 and fifteen zeros, sum 16.
int hadamard4_abs_sum(int blk[16]) {
  for (int i = 0; i < 4; i++) hadamard4(blk[4 * i], blk[4 * i + 1], blk[4 * i + 2], blk[4 * i + 3]);
  int sum = 0;
  for (int i = 0; i < 4; i++) {
    // The column pass must follow the complete row pass. Each column is final once transformed, so
    // its magnitudes can be added at once.
    hadamard4(blk[i], blk[4 + i], blk[8 + i], blk[12 + i]);
    sum += abs(blk[i]) + abs(blk[4 + i]) + abs(blk[8 + i]) + abs(blk[12 + i]);
  }
  return sum;
}

// The 8x8 counterpart of hadamard4_abs_sum, also destroying its input. A block holding 1
// everywhere gives 64, all of it in the DC coefficient.
int hadamard8_abs_sum(int blk[64]) {
  for (int i = 0; i < 8; i++) hadamard8(blk + 8 * i, 1);
  int sum = 0;
  for (int i = 0; i < 8; i++) {
    hadamard8(blk + i, 8);
    for (int j = 0; j < 8; j++) sum += abs(blk[8 * j + i]);
  }
  return sum;
}

// Hadamard sum of the difference of two N x N blocks. N must be 4 or 8: any other value would take
// the 8x8 branch, which works on 64 entries.
template <int N>
int hadamard_diff(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
  int blk[N * N];
  for (int y = 0; y < N; y++, pix1 += stride1, pix2 += stride2)
    for (int x = 0; x < N; x++) blk[y * N + x] = pix1[x] - pix2[x];
  if constexpr (N == 4)
    return hadamard4_abs_sum(blk);
  else
    return hadamard8_abs_sum(blk);
}

// Same transform on the samples themselves instead of a difference. The DC coefficient is then the
// plain sample sum, which ac_energy_c subtracts to keep the AC part.
template <int N>
int hadamard_samples(const uint8_t *pix, intptr_t stride) {
  int blk[N * N];
  for (int y = 0; y < N; y++, pix += stride)
    for (int x = 0; x < N; x++) blk[y * N + x] = pix[x];
  if constexpr (N == 4)
    return hadamard4_abs_sum(blk);
  else
    return hadamard8_abs_sum(blk);
}

// SATD: half the 4x4-Hadamard sum, halved once per 8x4 unit for blocks 8 or
// 16 wide and once per 4x4 block for blocks 4 wide.
template <int W, int H>
int satd_c(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
  int sum = 0;
  // The block is cut into 4-row bands, so H has to be a multiple of 4, and W has to be 4 or a
  // multiple of 8.
  for (int y = 0; y < H; y += 4) {
    if (W == 4) {
      // The halving loses nothing: the 16 coefficients of a 4x4 block all have the parity of its
      // sample sum, so their total is even. A single sample differing by 1 gives 16 coefficients
      // of magnitude 1, hence 16 >> 1 = 8.
      sum += hadamard_diff<4>(pix1 + y * stride1, stride1, pix2 + y * stride2, stride2) >> 1;
      continue;
    }
    for (int x = 0; x < W; x += 8) {
      const uint8_t *a = pix1 + y * stride1 + x, *b = pix2 + y * stride2 + x;
      sum += (hadamard_diff<4>(a, stride1, b, stride2) + hadamard_diff<4>(a + 4, stride1, b + 4, stride2)) >> 1;
    }
  }
  return sum;
}

// The 8x8 Hadamard sum divided by 4 with rounding. A uniform difference of 1 gives (64 + 2) >> 2 =
// 16.
int sa8d_8x8_c(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
  return (hadamard_diff<8>(pix1, stride1, pix2, stride2) + 2) >> 2;
}

// The four 8x8 sums are added at full precision and rounded once at the end, not once per 8x8
// block. Vector forms have to round at the same place to give equal results.
int sa8d_16x16_c(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
  int sum = 0;
  for (int y = 0; y < 16; y += 8)
    for (int x = 0; x < 16; x += 8)
      sum += hadamard_diff<8>(pix1 + y * stride1 + x, stride1, pix2 + y * stride2 + x, stride2);
  return (sum + 2) >> 2;
}

// --- multi-candidate forms ---------------------------------------------------

template <pixel_cmp_t cmp>
void cmp_x3_c(const uint8_t *src, const uint8_t *ref0, const uint8_t *ref1, const uint8_t *ref2,
              intptr_t ref_stride, int scores[3]) {
  // The source block is read with the fixed SRC_STRIDE, while the candidates share ref_stride. cmp
  // is bound at compile time, so these forms keep calling the portable metric even if the table's
  // single-block entry is replaced.
  scores[0] = cmp(src, SRC_STRIDE, ref0, ref_stride);
  scores[1] = cmp(src, SRC_STRIDE, ref1, ref_stride);
  scores[2] = cmp(src, SRC_STRIDE, ref2, ref_stride);
}

// As cmp_x3_c with a fourth candidate; scores[i] belongs to ref i.
template <pixel_cmp_t cmp>
void cmp_x4_c(const uint8_t *src, const uint8_t *ref0, const uint8_t *ref1, const uint8_t *ref2,
              const uint8_t *ref3, intptr_t ref_stride, int scores[4]) {
  scores[0] = cmp(src, SRC_STRIDE, ref0, ref_stride);
  scores[1] = cmp(src, SRC_STRIDE, ref1, ref_stride);
  scores[2] = cmp(src, SRC_STRIDE, ref2, ref_stride);
  scores[3] = cmp(src, SRC_STRIDE, ref3, ref_stride);
}

// --- sums, variance, AC energy -----------------------------------------------

template <int W, int H>
uint64_t pixel_sums_c(const uint8_t *pix, intptr_t stride) {
  uint32_t sum = 0, sqr = 0;
  for (int y = 0; y < H; y++, pix += stride)
    for (int x = 0; x < W; x++) {
      sum += pix[x];
      sqr += pix[x] * pix[x];
    }
  // The sample sum sits in the low 32 bits and the sum of squares in the high 32. The sum is at
  // most 65280 for 16x16, so it cannot carry into the upper half. An 8x8 block of 10s packs 640
  // and 6400.
  return sum + ((uint64_t)sqr << 32);
}

// The shift is log2 of the sample count.
template <int W, int H, int SHIFT>
int diff_variance_c(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2,
                    int *ssd_out) {
  static_assert(W * H == 1 << SHIFT, "shift must be log2 of the block area");
  int sum = 0, ssd = 0;
  for (int y = 0; y < H; y++, pix1 += stride1, pix2 += stride2)
    for (int x = 0; x < W; x++) {
      const int d = pix1[x] - pix2[x];
      sum += d;
      ssd += d * d;
    }
  *ssd_out = ssd;
  // Energy of the difference without its mean: ssd - sum^2 / (W * H). For an 8x8 block that
  // differs by 3 everywhere, ssd is 576 and sum 192, so 576 - (36864 >> 6) = 0, while *ssd_out
  // still reports 576.
  return ssd - (int)(((int64_t)sum * sum) >> SHIFT);
}

// Per 8x8 block: (4x4-Hadamard sum - DC, 8x8-Hadamard sum - DC) of the
// samples, where DC is the sample sum (the DC coefficients' total).
template <int W, int H>
uint64_t ac_energy_c(const uint8_t *pix, intptr_t stride) {
  // Totals over all 8x8 blocks are kept unscaled, so the shifts in the return value truncate once
  // for the whole block. W and H must be multiples of 8.
  uint32_t energy4 = 0, energy8 = 0;
  for (int y = 0; y < H; y += 8)
    for (int x = 0; x < W; x += 8) {
      const uint8_t *p = pix + y * stride + x;
      // One sample sum serves both transforms: the DC coefficients of the four 4x4 blocks add up
      // to the DC coefficient of the 8x8 block.
      int dc = 0;
      for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++) dc += p[i * stride + j];
      int s4 = 0;
      for (int i = 0; i < 8; i += 4)
        for (int j = 0; j < 8; j += 4) s4 += hadamard_samples<4>(p + i * stride + j, stride);
      // Cannot go negative, since the DC coefficients are themselves part of s4 and samples are
      // never below zero.
      energy4 += s4 - dc;
      energy8 += hadamard_samples<8>(p, stride) - dc;
    }
  // The 4x4 energy goes to the low 32 bits, halved as in SATD, and the 8x8 energy to the high 32,
  // quartered as in SA8D but without rounding. A flat block gives zero in both halves.
  return (energy4 >> 1) + ((uint64_t)(energy8 >> 2) << 32);
}

// --- activity and chroma SSD -------------------------------------------------

int vertical_sad_c(const uint8_t *pix, intptr_t stride, int height) {
  assert(height >= 1);
  int sum = 0;
  // Each row of 16 samples is compared with the row above it, starting at row 1 so that nothing
  // above the block is read. A height of 1 gives 0.
  for (int y = 1; y < height; y++)
    for (int x = 0; x < 16; x++) sum += abs(pix[y * stride + x] - pix[(y - 1) * stride + x]);
  return sum;
}

int sum_diff8_c(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2,
                int height) {
  assert(height >= 0);
  int sum = 0;
  for (int y = 0; y < height; y++, pix1 += stride1, pix2 += stride2)
    for (int x = 0; x < 8; x++) sum += pix1[x] - pix2[x];
  // The absolute value is taken once, of the signed total, so opposite differences cancel: +5 and
  // -5 give 0, where a SAD would give 10. Height 0 also gives 0.
  return abs(sum);
}

// width counts U,V pairs, so each row reads 2 * width bytes. The outputs are overwritten, not
// added to.
void ssd_uv_core_c(const uint8_t *pixuv1, intptr_t stride1, const uint8_t *pixuv2, intptr_t stride2,
                   int width, int height, uint64_t *ssd_u, uint64_t *ssd_v) {
  assert(width >= 0 && height >= 0);
  uint64_t u = 0, v = 0;
  for (int y = 0; y < height; y++, pixuv1 += stride1, pixuv2 += stride2)
    for (int x = 0; x < width; x++) {
      const int du = pixuv1[2 * x] - pixuv2[2 * x];
      const int dv = pixuv1[2 * x + 1] - pixuv2[2 * x + 1];
      u += du * du;
      v += dv * dv;
    }
  *ssd_u = u;
  *ssd_v = v;
}

// --- SSIM --------------------------------------------------------------------

void ssim_block_sums(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2,
                     int sums[4]) {
  // The squares of both blocks share one total because ssim_window needs just their sum. The order
  // first sum, second sum, squares, cross products is what ssim_windows_c passes on by index.
  int s1 = 0, s2 = 0, ss = 0, s12 = 0;
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      const int a = pix1[y * stride1 + x], b = pix2[y * stride2 + x];
      s1 += a;
      s2 += b;
      ss += a * a + b * b;
      s12 += a * b;
    }
  sums[0] = s1;
  sums[1] = s2;
  sums[2] = ss;
  sums[3] = s12;
}

// Handles two horizontally adjacent 4x4 blocks, so it reads 8 columns. A caller with a single
// block left must use ssim_block_sums instead, as ssim_plane does.
void ssim_core_c(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2,
                 int sums[2][4]) {
  ssim_block_sums(pix1, stride1, pix2, stride2, sums[0]);
  ssim_block_sums(pix1 + 4, stride1, pix2 + 4, stride2, sums[1]);
}

// One 8x8 window from the sums of its four 4x4 blocks. The constants are
// 0.01^2 * 255^2 * 64 and 0.03^2 * 255^2 * 64 * 63, rounded. Every factor
// is rounded to float before the products; vector forms must round alike.
float ssim_window(int s1, int s2, int ss, int s12) {
  // The integer terms fit 32 bits for 64 samples: s1 and s2 reach 16320, and ss * 64 reaches
  // 532684800. For identical blocks s1 equals s2 and vars equals 2 * covar, so numerator and
  // denominator have the same factors and the result is 1.
  const int c1 = 416, c2 = 235963;
  const int vars = ss * 64 - s1 * s1 - s2 * s2;
  const int covar = s12 * 64 - s1 * s2;
  return (float)(2 * s1 * s2 + c1) * (float)(2 * covar + c2) /
         ((float)(s1 * s1 + s2 * s2 + c1) * (float)(vars + c2));
}

// Returns the sum of `count` window values, not their mean. Window i joins block columns i and i +
// 1 of two block rows, so neighbouring windows overlap by half and count + 1 entries of each row
// are needed; four windows use all five.
float ssim_windows_c(const int sums0[5][4], const int sums1[5][4], int count) {
  assert(count >= 1 && count <= 4);
  float ssim = 0.0f;
  for (int i = 0; i < count; i++) {
    int s[4];
    for (int k = 0; k < 4; k++)
      s[k] = sums0[i][k] + sums0[i + 1][k] + sums1[i][k] + sums1[i + 1][k];
    ssim += ssim_window(s[0], s[1], s[2], s[3]);
  }
  return ssim;
}

// --- DC candidate filters ----------------------------------------------------

int dc_filter_four_c(const int dc[4], const uint16_t *sums, int delta, const uint16_t *mv_cost,
                     int16_t *out_index, int count, int threshold) {
  // The bound on count keeps every index within int16_t, up to 32767. out_index must have room for
  // count entries, as all candidates may pass.
  assert(count >= 0 && count <= 32768);
  int n = 0;
  for (int i = 0; i < count; i++) {
    // With sample sums of matching sub-blocks in dc and sums, each absolute difference is at most
    // the SAD of that sub-block. The score is therefore a lower bound of SAD plus vector cost, and
    // a candidate it rejects could not have got below the threshold.
    const int score = abs(dc[0] - sums[i]) + abs(dc[1] - sums[i + 8]) +
                      abs(dc[2] - sums[i + delta]) + abs(dc[3] - sums[i + delta + 8]) + mv_cost[i];
    if (score < threshold) out_index[n++] = (int16_t)i;
  }
  return n;
}

// For blocks made of two halves: delta is the distance in elements from the first half's sum to
// the second's, be it to the right or below. dc[2] and dc[3] are not read.
int dc_filter_two_c(const int dc[4], const uint16_t *sums, int delta, const uint16_t *mv_cost,
                    int16_t *out_index, int count, int threshold) {
  assert(count >= 0 && count <= 32768);
  int n = 0;
  for (int i = 0; i < count; i++) {
    const int score = abs(dc[0] - sums[i]) + abs(dc[1] - sums[i + delta]) + mv_cost[i];
    if (score < threshold) out_index[n++] = (int16_t)i;
  }
  return n;
}

// For blocks covered by a single sum. delta and dc[1] to dc[3] go unused; the parameters stay so
// that the signature matches the other dc_filter entries.
int dc_filter_one_c(const int dc[4], const uint16_t *sums, int delta, const uint16_t *mv_cost,
                    int16_t *out_index, int count, int threshold) {
  (void)delta;
  assert(count >= 0 && count <= 32768);
  int n = 0;
  for (int i = 0; i < count; i++) {
    const int score = abs(dc[0] - sums[i]) + mv_cost[i];
    // The comparison is strict, so ties are dropped. With dc[0] = 500, sums[i] = 470 and a cost of
    // 6 the score is 36: a threshold of 37 keeps the candidate, 36 does not. Survivors are listed
    // in ascending order.
    if (score < threshold) out_index[n++] = (int16_t)i;
  }
  return n;
}

// --- three-mode intra costs --------------------------------------------------

// The metric of three predictions in the order given; the last one is left
// in `rec`.
typedef void (*predict_rec_fn_t)(uint8_t *rec);
// The predictors receive nothing but rec, so the neighbouring samples they predict from must
// already lie around it. Each prediction overwrites the previous one and has to be measured before
// the next call.
template <pixel_cmp_t cmp, predict_rec_fn_t first, predict_rec_fn_t second, predict_rec_fn_t third>
void intra3_c(const uint8_t *src, uint8_t *rec, int res[3]) {
  first(rec);
  res[0] = cmp(src, SRC_STRIDE, rec, REC_STRIDE);
  second(rec);
  res[1] = cmp(src, SRC_STRIDE, rec, REC_STRIDE);
  third(rec);
  res[2] = cmp(src, SRC_STRIDE, rec, REC_STRIDE);
}

// Luma tries vertical, horizontal, DC; chroma DC, horizontal, vertical.
template <pixel_cmp_t cmp>
constexpr auto intra3_16x16_c = intra3_c<cmp, predict_16x16_v_c, predict_16x16_h_c, predict_16x16_dc_c>;
template <pixel_cmp_t cmp>
constexpr auto intra3_4x4_c = intra3_c<cmp, predict_4x4_v_c, predict_4x4_h_c, predict_4x4_dc_c>;
// Here res[0] is the DC cost and res[2] the vertical one, the reverse of the luma forms, and the
// vertical prediction is what remains in rec.
template <pixel_cmp_t cmp>
constexpr auto intra3_8x8c_c = intra3_c<cmp, predict_8x8c_dc_c, predict_8x8c_h_c, predict_8x8c_v_c>;
template <pixel_cmp_t cmp>
constexpr auto intra3_8x16c_c = intra3_c<cmp, predict_8x16c_dc_c, predict_8x16c_h_c, predict_8x16c_v_c>;

// Unlike intra3_c this predicts from the separate `edge` array into a local buffer, so the caller
// gets the three costs (vertical, horizontal, DC) and no prediction.
template <pixel_cmp_t cmp>
void intra3_8x8_c(const uint8_t *src, const uint8_t *edge, int res[3]) {
  // Eight rows at REC_STRIDE, the spacing at which the metric reads the predictions back.
  alignas(16) uint8_t pred[8 * REC_STRIDE];
  predict_8x8_v_c(pred, edge);
  res[0] = cmp(src, SRC_STRIDE, pred, REC_STRIDE);
  predict_8x8_h_c(pred, edge);
  res[1] = cmp(src, SRC_STRIDE, pred, REC_STRIDE);
  predict_8x8_dc_c(pred, edge);
  res[2] = cmp(src, SRC_STRIDE, pred, REC_STRIDE);
}

// --- chroma sizes ------------------------------------------------------------

const uint8_t chroma_size_420[7] = {BLOCK_8x8, BLOCK_8x4, BLOCK_4x8, BLOCK_4x4,
                                    BLOCK_4x2, BLOCK_2x4, BLOCK_2x2};
// 4:2:2 halves the width and keeps the height, so a 16x8 luma block at index 1 maps to 8x8 chroma.
const uint8_t chroma_size_422[7] = {BLOCK_8x16, BLOCK_8x8, BLOCK_4x16, BLOCK_4x8,
                                    BLOCK_4x4,  BLOCK_2x8, BLOCK_2x4};
// 4:4:4 chroma has the luma size, so this is the identity and shows the luma size that each index
// of the three tables stands for.
const uint8_t chroma_size_444[7] = {BLOCK_16x16, BLOCK_16x8, BLOCK_8x16, BLOCK_8x8,
                                    BLOCK_8x4,   BLOCK_4x8,  BLOCK_4x4};

}  // namespace

// Installs the portable forms for all supported sizes first, then lets the vector initialisers
// overwrite what they provide. The order matters: portable assignments made later would undo the
// faster ones.
void pixel_init(uint32_t cpu, pixel_metric_table_t *t) {
  // Sizes without a form stay null, for example sa8d for anything but 16x16 and 8x8, so callers
  // may use just the slots filled for each metric.
  memset(t, 0, sizeof(*t));

// Covers the seven sizes from 16x16 to 4x4. The 4x16 slot is set by hand for sad, ssd and satd.
#define SIZES(F, name)              \
  t->name[BLOCK_16x16] = F<16, 16>; \
  t->name[BLOCK_16x8] = F<16, 8>;   \
  t->name[BLOCK_8x16] = F<8, 16>;   \
  t->name[BLOCK_8x8] = F<8, 8>;     \
  t->name[BLOCK_8x4] = F<8, 4>;     \
  t->name[BLOCK_4x8] = F<4, 8>;     \
  t->name[BLOCK_4x4] = F<4, 4>;
// As SIZES, but wraps the metric of each size in a multi-candidate form. No 4x16 slot is filled
// for these.
#define MULTI(F, cmp, name)              \
  t->name[BLOCK_16x16] = F<cmp<16, 16>>; \
  t->name[BLOCK_16x8] = F<cmp<16, 8>>;   \
  t->name[BLOCK_8x16] = F<cmp<8, 16>>;   \
  t->name[BLOCK_8x8] = F<cmp<8, 8>>;     \
  t->name[BLOCK_8x4] = F<cmp<8, 4>>;     \
  t->name[BLOCK_4x8] = F<cmp<4, 8>>;     \
  t->name[BLOCK_4x4] = F<cmp<4, 4>>;

  SIZES(sad_c, sad)
  t->sad[BLOCK_4x16] = sad_c<4, 16>;
  SIZES(ssd_c, ssd)
  t->ssd[BLOCK_4x16] = ssd_c<4, 16>;
  SIZES(satd_c, satd)
  t->satd[BLOCK_4x16] = satd_c<4, 16>;
  t->sa8d[BLOCK_16x16] = sa8d_16x16_c;
  t->sa8d[BLOCK_8x8] = sa8d_8x8_c;
  // Must come after all sad entries, 4x16 included, are set. It is a one-time copy: a vector level
  // that replaces sad does not change sad_a16 unless it sets that as well.
  memcpy(t->sad_a16, t->sad, sizeof(t->sad));

  t->vertical_sad = vertical_sad_c;
  t->sum_diff8 = sum_diff8_c;

  t->pixel_sums[BLOCK_16x16] = pixel_sums_c<16, 16>;
  t->pixel_sums[BLOCK_8x16] = pixel_sums_c<8, 16>;
  t->pixel_sums[BLOCK_8x8] = pixel_sums_c<8, 8>;
  // The last argument is log2 of the area: 128 samples give 7, 64 give 6.
  t->diff_variance[BLOCK_8x16] = diff_variance_c<8, 16, 7>;
  t->diff_variance[BLOCK_8x8] = diff_variance_c<8, 8, 6>;
  t->ac_energy[BLOCK_16x16] = ac_energy_c<16, 16>;
  t->ac_energy[BLOCK_16x8] = ac_energy_c<16, 8>;
  t->ac_energy[BLOCK_8x16] = ac_energy_c<8, 16>;
  t->ac_energy[BLOCK_8x8] = ac_energy_c<8, 8>;

  t->ssd_uv_core = ssd_uv_core_c;
  t->ssim_core = ssim_core_c;
  t->ssim_windows = ssim_windows_c;

  MULTI(cmp_x3_c, sad_c, sad3)
  MULTI(cmp_x4_c, sad_c, sad4)
  MULTI(cmp_x3_c, satd_c, satd3)
  MULTI(cmp_x4_c, satd_c, satd4)
#undef SIZES
#undef MULTI

  t->dc_filter[BLOCK_16x16] = dc_filter_four_c;
  // The two-part filter serves both split directions, as the caller's delta decides where the
  // second half lies. 16x16 needs four sums, while 8x8 and 4x4 need one.
  t->dc_filter[BLOCK_16x8] = dc_filter_two_c;
  t->dc_filter[BLOCK_8x16] = dc_filter_two_c;
  t->dc_filter[BLOCK_8x8] = dc_filter_one_c;
  t->dc_filter[BLOCK_8x4] = dc_filter_two_c;
  t->dc_filter[BLOCK_4x8] = dc_filter_two_c;
  t->dc_filter[BLOCK_4x4] = dc_filter_one_c;

  t->intra_satd3_16x16 = intra3_16x16_c<satd_c<16, 16>>;
  t->intra_sad3_16x16 = intra3_16x16_c<sad_c<16, 16>>;
  t->intra_satd3_4x4 = intra3_4x4_c<satd_c<4, 4>>;
  t->intra_sad3_4x4 = intra3_4x4_c<sad_c<4, 4>>;
  t->intra_satd3_8x16c = intra3_8x16c_c<satd_c<8, 16>>;
  t->intra_sad3_8x16c = intra3_8x16c_c<sad_c<8, 16>>;
  t->intra_satd3_8x8c = intra3_8x8c_c<satd_c<8, 8>>;
  t->intra_sad3_8x8c = intra3_8x8c_c<sad_c<8, 8>>;
  // The 8x8 luma entries use the form with an explicit edge array, and the transform cost here is
  // SA8D, not SATD.
  t->intra_sa8d3_8x8 = intra3_8x8_c<sa8d_8x8_c>;
  t->intra_sad3_8x8 = intra3_8x8_c<sad_c<8, 8>>;

  // Vector forms replace entries, capability level by level upwards.
#if defined(__x86_64__) || defined(__i386__)
  if (cpu & CPU_SSE2) pixel_init_sse2(t);
  // Runs after the SSE2 step so that its entries win where both levels have one; entries it leaves
  // alone keep the earlier form.
  if (cpu & CPU_AVX2) pixel_init_avx2(t);
#else
  (void)cpu;
#endif
}

// Returns a static table indexed by luma block size. Format 0, which has no chroma, is excluded by
// the assertion; in a build without assertions any value other than 2 or 3 selects the 4:2:0
// table.
const uint8_t *pixel_luma_to_chroma_size(int chroma_format_idc) {
  assert(chroma_format_idc >= 1 && chroma_format_idc <= 3);
  return chroma_format_idc == 3   ? chroma_size_444
         : chroma_format_idc == 2 ? chroma_size_422
                                  : chroma_size_420;
}

// --- plane helpers -----------------------------------------------------------

namespace {

// Plain loop for the edges that no block size covers. A width or height of 0 returns 0, which lets
// ssd_plane call it without checking for a remainder.
uint64_t ssd_scalar(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2,
                    int width, int height) {
  uint64_t sum = 0;
  for (int y = 0; y < height; y++, pix1 += stride1, pix2 += stride2)
    for (int x = 0; x < width; x++) {
      const int d = pix1[x] - pix2[x];
      sum += d * d;
    }
  return sum;
}

}  // namespace

// Tiles the plane with the largest blocks that fit and leaves the rest to ssd_scalar. For 30x26
// the first 16 rows use a 16x16, an 8x16 and 6 scalar columns, the next 8 rows three 8x8 and 6
// scalar columns, and the last 2 rows are scalar.
uint64_t ssd_plane(const pixel_metric_table_t *t, const uint8_t *pix1, intptr_t stride1,
                   const uint8_t *pix2, intptr_t stride2, int width, int height) {
  assert(width >= 0 && height >= 0);
  // Each block result fits an int, but a plane's total may not: 1920x1080 samples at the maximum
  // difference exceed 2^32 many times over.
  uint64_t sum = 0;
  int y = 0;
  for (; y + 16 <= height; y += 16) {
    const uint8_t *a = pix1 + y * stride1, *b = pix2 + y * stride2;
    int x = 0;
    for (; x + 16 <= width; x += 16) sum += t->ssd[BLOCK_16x16](a + x, stride1, b + x, stride2);
    if (x + 8 <= width) {
      sum += t->ssd[BLOCK_8x16](a + x, stride1, b + x, stride2);
      x += 8;
    }
    sum += ssd_scalar(a + x, stride1, b + x, stride2, width - x, 16);
  }
  // Fewer than 16 rows are left here, so one 8-row band at most is possible and no loop is needed.
  if (y + 8 <= height) {
    const uint8_t *a = pix1 + y * stride1, *b = pix2 + y * stride2;
    int x = 0;
    for (; x + 8 <= width; x += 8) sum += t->ssd[BLOCK_8x8](a + x, stride1, b + x, stride2);
    sum += ssd_scalar(a + x, stride1, b + x, stride2, width - x, 8);
    y += 8;
  }
  // Covers the last 0 to 7 rows over the full width; the bands above have already handled their
  // own right edges.
  sum += ssd_scalar(pix1 + y * stride1, stride1, pix2 + y * stride2, stride2, width, height - y);
  return sum;
}

void ssd_plane_uv(const pixel_metric_table_t *t, const uint8_t *pixuv1, intptr_t stride1,
                  const uint8_t *pixuv2, intptr_t stride2, int width, int height, uint64_t *ssd_u,
                  uint64_t *ssd_v) {
  assert(width >= 0 && height >= 0);
  // The core gets a multiple of 8 pairs and the loop below the remaining 0 to 7. For a width of 21
  // that is 16 and 5.
  const int whole = width & ~7;
  uint64_t u = 0, v = 0;
  // The core stores its totals instead of adding to them, so it must run before the remainder
  // loop. When it is skipped, u and v keep their zeros.
  if (whole) t->ssd_uv_core(pixuv1, stride1, pixuv2, stride2, whole, height, &u, &v);
  for (int y = 0; y < height; y++)
    for (int x = whole; x < width; x++) {
      const int du = pixuv1[y * stride1 + 2 * x] - pixuv2[y * stride2 + 2 * x];
      const int dv = pixuv1[y * stride1 + 2 * x + 1] - pixuv2[y * stride2 + 2 * x + 1];
      u += du * du;
      v += dv * dv;
    }
  *ssd_u = u;
  *ssd_v = v;
}

// Must match the row spacing of w + 3 entries used by ssim_plane. A width of 100 gives 2 * 28
// entries of 16 bytes, 896 bytes with a 4-byte int.
size_t ssim_plane_scratch_size(int width) {
  // Two rows of per-4x4-block sums, rounded up to whole pairs with room to spare.
  return 2 * (size_t)(width / 4 + 3) * sizeof(int[4]);
}

// Returns the sum of SSIM over 8x8 windows placed every 4 samples, with their number in *count for
// the caller to average. Up to 3 columns and rows beyond the last whole 4x4 block are ignored.
// scratch needs ssim_plane_scratch_size(width) bytes, aligned for int.
float ssim_plane(const pixel_metric_table_t *t, const uint8_t *pix1, intptr_t stride1,
                 const uint8_t *pix2, intptr_t stride2, int width, int height, void *scratch,
                 int *count) {
  assert(width >= 0 && height >= 0);
  const int w = width / 4, h = height / 4;
  *count = 0;
  // A window spans two blocks each way, so planes under 8 samples in either direction have none.
  // *count is already 0 then, and the caller must not divide by it.
  if (w < 2 || h < 2) return 0.0f;
  int(*rows[2])[4] = {(int(*)[4])scratch, (int(*)[4])scratch + (w + 3)};

  // Sums of 4x4-block row `by` into `row`. ssim_core covers two blocks; an
  // odd last block is summed alone so that no sample beyond the width is read.
  auto row_sums = [&](int by, int(*row)[4]) {
    const uint8_t *a = pix1 + 4 * by * stride1, *b = pix2 + 4 * by * stride2;
    for (int x = 0; x < w; x += 2) {
      if (x + 1 < w)
        t->ssim_core(a + 4 * x, stride1, b + 4 * x, stride2, row + x);
      else
        ssim_block_sums(a + 4 * x, stride1, b + 4 * x, stride2, row[x]);
    }
  };

  float ssim = 0.0f;
  // The first block row has no row above it, so it is summed ahead of the loop and serves as
  // `above` for y = 1.
  row_sums(0, rows[0]);
  for (int y = 1; y < h; y++) {
    // The two buffers swap roles by parity, so each block row is summed once and used twice. At y
    // = 2 row 1 is above, and row 2 overwrites row 0, which is no longer needed.
    int(*above)[4] = rows[(y - 1) & 1];
    int(*below)[4] = rows[y & 1];
    row_sums(y, below);
    // w blocks make w - 1 windows, handed over at most four at a time. With w = 7 the calls take 4
    // and then 2 windows.
    for (int x = 0; x < w - 1; x += 4)
      ssim += t->ssim_windows(above + x, below + x, w - x - 1 < 4 ? w - x - 1 : 4);
  }
  *count = (w - 1) * (h - 1);
  return ssim;
}
