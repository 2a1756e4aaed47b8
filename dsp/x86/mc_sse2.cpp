// Motion compensation, SSE2 forms: quarter-sample luma, chroma, bi-prediction averages, weights, half-sample filter, plane copies, the half-resolution planes.
#include <emmintrin.h>
#include <string.h>

#include "dsp/x86/mc.h"

namespace {

// Fills a function table with 128-bit motion-compensation routines and holds the small load and
// store helpers they share. Luma prediction turns a motion vector into one or two of four
// reference planes, averages or copies them, then scales the result through the weight's own
// function table. The half-sample filter writes three filtered planes from a source plane, and the
// remaining routines handle chroma, plane layout, downscaling, window sums, statistics and cost
// propagation. No routine keeps state between calls: each works on the caller's buffers, and
// mc_init_sse2 at the end connects them to the table.
__m128i load2(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return _mm_cvtsi32_si128(v);
}
__m128i load4(const uint8_t *p) {
  int v;
  memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
__m128i load8(const uint8_t *p) { return _mm_loadl_epi64((const __m128i *)p); }
__m128i load16(const uint8_t *p) { return _mm_loadu_si128((const __m128i *)p); }
void store2(uint8_t *p, __m128i v) {
  const uint16_t x = (uint16_t)_mm_cvtsi128_si32(v);
  memcpy(p, &x, 2);
}
void store4(uint8_t *p, __m128i v) {
  const int x = _mm_cvtsi128_si32(v);
  memcpy(p, &x, 4);
}
void store8(uint8_t *p, __m128i v) { _mm_storel_epi64((__m128i *)p, v); }
void store16(uint8_t *p, __m128i v) { _mm_storeu_si128((__m128i *)p, v); }

// (a + b + 1) >> 1 over a row of any width up to 20, in pieces of 16, 8, 4
// and 2 samples (widths are even).
void avg_row(uint8_t *dst, const uint8_t *a, const uint8_t *b, int width) {
  // Width 12 skips the first loop, takes 8 samples at x = 0 and 4 at x = 8, and leaves nothing for
  // the scalar loop; width 2 is done by the scalar loop alone.
  int x = 0;
  for (; x + 16 <= width; x += 16) store16(dst + x, _mm_avg_epu8(load16(a + x), load16(b + x)));
  if (x + 8 <= width) {
    store8(dst + x, _mm_avg_epu8(load8(a + x), load8(b + x)));
    x += 8;
  }
  if (x + 4 <= width) {
    store4(dst + x, _mm_avg_epu8(load4(a + x), load4(b + x)));
    x += 4;
  }
  for (; x < width; x++) dst[x] = (uint8_t)((a[x] + b[x] + 1) >> 1);
}

// Fixed widths, two rows a step (heights are even); the sub-sample
// refinement spends most of its prediction time here.
template <int W>
void avg_rows(uint8_t *dst, intptr_t dst_stride, const uint8_t *a, intptr_t sa, const uint8_t *b, intptr_t sb,
              int height) {
  auto row = [](uint8_t *d, const uint8_t *x, const uint8_t *y) {
    if (W == 16) store16(d, _mm_avg_epu8(load16(x), load16(y)));
    if (W == 8) store8(d, _mm_avg_epu8(load8(x), load8(y)));
    if (W == 4) store4(d, _mm_avg_epu8(load4(x), load4(y)));
  };
  // An odd height would make the last step write one row too many, so avg_block checks the height
  // before it comes here.
  for (int y = 0; y < height; y += 2, dst += 2 * dst_stride, a += 2 * sa, b += 2 * sb) {
    row(dst, a, b);
    row(dst + dst_stride, a + sa, b + sb);
  }
}

// Widths 16, 8 and 4 with an even height take the fixed-width loops; widths 2, 12 and 20, or an
// odd height, go row by row. Both ways round alike, so the choice affects speed only.
void avg_block(uint8_t *dst, intptr_t dst_stride, const uint8_t *a, intptr_t sa, const uint8_t *b,
               intptr_t sb, int width, int height) {
  if (!(height & 1)) {
    if (width == 16) return avg_rows<16>(dst, dst_stride, a, sa, b, sb, height);
    if (width == 8) return avg_rows<8>(dst, dst_stride, a, sa, b, sb, height);
    if (width == 4) return avg_rows<4>(dst, dst_stride, a, sa, b, sb, height);
  }
  for (int y = 0; y < height; y++, dst += dst_stride, a += sa, b += sb) avg_row(dst, a, b, width);
}

void copy_block(uint8_t *dst, intptr_t dst_stride, const uint8_t *src, intptr_t src_stride, int width,
                int height) {
  for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride) {
    int x = 0;
    for (; x + 16 <= width; x += 16) store16(dst + x, load16(src + x));
    if (x + 8 <= width) {
      store8(dst + x, load8(src + x));
      x += 8;
    }
    if (x + 4 <= width) {
      store4(dst + x, load4(src + x));
      x += 4;
    }
    for (; x < width; x++) dst[x] = src[x];
  }
}

// The class index is width >> 2: 2, 4, 8, 12, 16 and 20 give 0 to 5, the order in which
// mc_init_sse2 fills its weight tables. Callers check weightfn for null first. They may pass dst
// as src too, which works because weight_rows loads each piece before storing it.
void apply_weight(uint8_t *dst, intptr_t dst_stride, const uint8_t *src, intptr_t src_stride, int width,
                  int height, const mc_weight_t *w) {
  w->weightfn[width >> 2](dst, dst_stride, src, src_stride, w, height);
}

void mc_luma_sse2(uint8_t *dst, intptr_t dst_stride, uint8_t *const src[4], intptr_t src_stride, int mvx,
                  int mvy, int width, int height, const mc_weight_t *weight) {
  // Vectors count quarter samples: the low two bits are the fraction, the rest whole samples,
  // rounded down for negatives. With mvx = 7 and mvy = -3 the fractions are 3 and 1, so qpel is 7,
  // and the offset is one row up and one column right.
  const int qpel = ((mvy & 3) << 2) | (mvx & 3);
  const intptr_t offset = (mvy >> 2) * src_stride + (mvx >> 2);
  // A fraction of 3 lies nearer the next whole sample, so the first plane is then read one row
  // lower, and below the second plane one column further right.
  const uint8_t *src1 = src[mc_hpel_plane[qpel][0]] + offset + ((mvy & 3) == 3) * src_stride;
  const bool weighted = weight && weight->weightfn;
  // A negative second index means that one plane already holds this position and no averaging is
  // needed.
  if (mc_hpel_plane[qpel][1] >= 0) {
    const uint8_t *src2 = src[mc_hpel_plane[qpel][1]] + offset + ((mvx & 3) == 3);
    avg_block(dst, dst_stride, src1, src_stride, src2, src_stride, width, height);
    // Weighting has to follow the average, because it rounds and clips the finished prediction; it
    // runs in place on dst.
    if (weighted) apply_weight(dst, dst_stride, dst, dst_stride, width, height, weight);
  } else if (weighted) {
    apply_weight(dst, dst_stride, src1, src_stride, width, height, weight);
  } else {
    copy_block(dst, dst_stride, src1, src_stride, width, height);
  }
}

// Like mc_luma_sse2, but it avoids the copy where one unweighted plane is enough. dst_stride is
// read and written: on entry it is the stride of dst, on return the stride of the returned
// pointer. Callers must read through that pointer, since dst stays unwritten when a plane is
// returned directly.
uint8_t *get_ref_sse2(uint8_t *dst, intptr_t *dst_stride, uint8_t *const src[4], intptr_t src_stride,
                      int mvx, int mvy, int width, int height, const mc_weight_t *weight) {
  const int qpel = ((mvy & 3) << 2) | (mvx & 3);
  const intptr_t offset = (mvy >> 2) * src_stride + (mvx >> 2);
  uint8_t *src1 = src[mc_hpel_plane[qpel][0]] + offset + ((mvy & 3) == 3) * src_stride;
  const bool weighted = weight && weight->weightfn;
  if (mc_hpel_plane[qpel][1] >= 0) {
    const uint8_t *src2 = src[mc_hpel_plane[qpel][1]] + offset + ((mvx & 3) == 3);
    avg_block(dst, *dst_stride, src1, src_stride, src2, src_stride, width, height);
    if (weighted) apply_weight(dst, *dst_stride, dst, *dst_stride, width, height, weight);
    return dst;
  }
  if (weighted) {
    apply_weight(dst, *dst_stride, src1, src_stride, width, height, weight);
    return dst;
  }
  *dst_stride = src_stride;
  // This points into the reference plane itself, so writing through it would alter the reference.
  return src1;
}

// --- chroma ------------------------------------------------------------------

// Bilinear chroma on the interleaved row (2 * width + 2 bytes of each of
// two rows): at most 64 * 255 + 32 before the shift, so 16 bits suffice.
// The U,V lanes are separated at the end.
template <int W>
void mc_chroma_w(uint8_t *dstu, uint8_t *dstv, intptr_t dst_stride, const uint8_t *src, intptr_t src_stride,
                 int ca, int cb, int cc, int cd, int height) {
  const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi16(32);
  const __m128i wa = _mm_set1_epi16((int16_t)ca), wb = _mm_set1_epi16((int16_t)cb);
  const __m128i wc = _mm_set1_epi16((int16_t)cc), wd = _mm_set1_epi16((int16_t)cd);
  // W counts U,V pairs, so twice W bytes are loaded.
  auto load = [](const uint8_t *p) { return W == 8 ? load16(p) : W == 4 ? load8(p) : load4(p); };
  auto filter = [&](__m128i a, __m128i b, __m128i c, __m128i d) {
    __m128i s = _mm_add_epi16(_mm_mullo_epi16(a, wa), _mm_mullo_epi16(b, wb));
    s = _mm_add_epi16(s, _mm_add_epi16(_mm_mullo_epi16(c, wc), _mm_mullo_epi16(d, wd)));
    return _mm_srli_epi16(_mm_add_epi16(s, round), 6);
  };
  for (int y = 0; y < height; y++, dstu += dst_stride, dstv += dst_stride, src += src_stride) {
    const uint8_t *next = src + src_stride;
    // The right-hand neighbour of the same component is two bytes on. The extra pair and the row
    // below are read even when their weights are zero, so height + 1 rows must be readable.
    const __m128i a = load(src), b = load(src + 2), c = load(next), d = load(next + 2);
    const __m128i lo = filter(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                              _mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(d, zero));
    // For widths 4 and 2 the low half holds every pair, and the zero half only fills result bytes
    // that are not stored.
    __m128i hi = zero;
    if (W == 8)
      hi = filter(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero),
                  _mm_unpackhi_epi8(d, zero));
    // U in the low 16 bits of each 32-bit lane, V in the high ones.
    const __m128i mask = _mm_set1_epi32(0xffff);
    // Filtered values are at most (64 * 255 + 32) >> 6 = 255, so neither pack saturates.
    const __m128i u = _mm_packs_epi32(_mm_and_si128(lo, mask), _mm_and_si128(hi, mask));
    const __m128i v = _mm_packs_epi32(_mm_srli_epi32(lo, 16), _mm_srli_epi32(hi, 16));
    const __m128i u8 = _mm_packus_epi16(u, u), v8 = _mm_packus_epi16(v, v);
    if (W == 8) {
      store8(dstu, u8);
      store8(dstv, v8);
    } else if (W == 4) {
      store4(dstu, u8);
      store4(dstv, v8);
    } else {
      store2(dstu, u8);
      store2(dstv, v8);
    }
  }
}

// Vectors count eighths of a chroma sample. The four weights are products of the distances to the
// opposite corners and add up to 64: dx = 3, dy = 2 gives 30, 18, 10 and 6.
void mc_chroma_sse2(uint8_t *dstu, uint8_t *dstv, intptr_t dst_stride, const uint8_t *src, intptr_t src_stride,
                    int mvx, int mvy, int width, int height) {
  const int dx = mvx & 7, dy = mvy & 7;
  const int ca = (8 - dx) * (8 - dy), cb = dx * (8 - dy), cc = (8 - dx) * dy, cd = dx * dy;
  // The shift rounds down while the mask above stays positive, so mvx = -3 means one pair to the
  // left plus 5/8. A column step is two bytes because U and V alternate.
  src += (mvy >> 3) * src_stride + (mvx >> 3) * 2;
  if (width == 8)
    mc_chroma_w<8>(dstu, dstv, dst_stride, src, src_stride, ca, cb, cc, cd, height);
  else if (width == 4)
    mc_chroma_w<4>(dstu, dstv, dst_stride, src, src_stride, ca, cb, cc, cd, height);
  else
    mc_chroma_w<2>(dstu, dstv, dst_stride, src, src_stride, ca, cb, cc, cd, height);
}

// --- averages and copies -----------------------------------------------------

// Weighted: a * w + b * (64 - w) needs 17 bits, so pairs of samples go
// through a 32-bit multiply-add.
__m128i avg_weighted8(__m128i a, __m128i b, __m128i wpair) {
  // Interleaving puts each a beside its b, so one multiply-add yields a * w + b * (64 - w). For a
  // = 100, b = 50, w = 40 that is 5200, and (5200 + 32) >> 6 = 81. The shift is arithmetic because
  // a weight outside 0 to 64 can make the sum negative; the packs then clip it.
  const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi32(32);
  const __m128i ab = _mm_unpacklo_epi8(a, b);
  const __m128i lo = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(ab, zero), wpair), round), 6);
  const __m128i hi = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi8(ab, zero), wpair), round), 6);
  const __m128i s = _mm_packs_epi32(lo, hi);
  return _mm_packus_epi16(s, s);
}

// The weight belongs to src1 and 64 - weight to src2. At 32 the formula (32a + 32b + 32) >> 6
// equals (a + b + 1) >> 1, so the plain average gives the same samples faster.
template <int W, int H>
void avg_sse2(uint8_t *dst, intptr_t dst_stride, const uint8_t *src1, intptr_t s1, const uint8_t *src2,
              intptr_t s2, int weight) {
  if (weight == 32) return avg_block(dst, dst_stride, src1, s1, src2, s2, W, H);
  // The casts to 16 bits stop the sign bits of a negative weight from spilling into the other
  // half.
  const __m128i wpair = _mm_set1_epi32((int)(uint16_t)weight | (int)((uint32_t)(uint16_t)(64 - weight) << 16));
  for (int y = 0; y < H; y++, dst += dst_stride, src1 += s1, src2 += s2) {
    if (W == 16) {
      store8(dst, avg_weighted8(load8(src1), load8(src2), wpair));
      store8(dst + 8, avg_weighted8(load8(src1 + 8), load8(src2 + 8), wpair));
    } else if (W == 8) {
      store8(dst, avg_weighted8(load8(src1), load8(src2), wpair));
    } else if (W == 4) {
      store4(dst, avg_weighted8(load4(src1), load4(src2), wpair));
    } else {
      store2(dst, avg_weighted8(load2(src1), load2(src2), wpair));
    }
  }
}


// --- half-sample planes --------------------------------------------------------

// Six taps over 16-bit lanes: (a + f) - 5 (b + e) + 20 (c + d), exact in 16
// bits for samples (-2550 .. 10710).
__m128i tap6_16(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i f) {
  // The factors are built from shifts: 5x as x + 4x and 20x as 16x + 4x.
  const __m128i s0 = _mm_add_epi16(a, f), s1 = _mm_add_epi16(b, e), s2 = _mm_add_epi16(c, d);
  return _mm_add_epi16(_mm_sub_epi16(s0, _mm_add_epi16(s1, _mm_slli_epi16(s1, 2))),
                       _mm_add_epi16(_mm_slli_epi16(s2, 4), _mm_slli_epi16(s2, 2)));
}

__m128i widen8(const uint8_t *p) { return _mm_unpacklo_epi8(load8(p), _mm_setzero_si128()); }

// Step is 1 for a horizontal filter and the stride for a vertical one; samples from two steps
// before p to three after it are read.
int tap6_scalar(const uint8_t *p, intptr_t step) {
  return p[-2 * step] - 5 * p[-step] + 20 * p[0] + 20 * p[step] - 5 * p[2 * step] + p[3 * step];
}
int tap6_scalar16(const int16_t *p) { return p[-2] - 5 * p[-1] + 20 * p[0] + 20 * p[1] - 5 * p[2] + p[3]; }
uint8_t clip_pixel(int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

// Centre taps over the vertical sums: the pair sums fit 16 bits, the
// weighted total needs 32.
__m128i centre8(const int16_t *v) {
  // Each vertical sum is at most 10710, so a pair reaches 21420 and stays within a signed 16-bit
  // lane.
  const __m128i a = _mm_add_epi16(_mm_loadu_si128((const __m128i *)(v - 2)), _mm_loadu_si128((const __m128i *)(v + 3)));
  const __m128i b = _mm_add_epi16(_mm_loadu_si128((const __m128i *)(v - 1)), _mm_loadu_si128((const __m128i *)(v + 2)));
  const __m128i c = _mm_add_epi16(_mm_loadu_si128((const __m128i *)v), _mm_loadu_si128((const __m128i *)(v + 1)));
  // 0xfffb is -5 as a 16-bit value, so the first multiply-add gives a - 5b. Pairing c with itself
  // at weight 10 gives 20c. On a flat area of value 100 each vertical sum is 3200, the total is
  // 102400, and (102400 + 512) >> 10 returns 100.
  const __m128i w_ab = _mm_set1_epi32(1 | (int)(0xfffbu << 16)), w_cc = _mm_set1_epi16(10);
  const __m128i round = _mm_set1_epi32(512);
  const __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), w_ab),
                                   _mm_madd_epi16(_mm_unpacklo_epi16(c, c), w_cc));
  const __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), w_ab),
                                   _mm_madd_epi16(_mm_unpackhi_epi16(c, c), w_cc));
  const __m128i s = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(lo, round), 10),
                                    _mm_srai_epi32(_mm_add_epi32(hi, round), 10));
  return _mm_packus_epi16(s, s);
}

// The six taps add up to 32, hence the 16 and the shift by 5. The pack clips, since the outer taps
// can push a sum below 0 or above 255.
__m128i round5(__m128i v) {
  const __m128i s = _mm_srai_epi16(_mm_add_epi16(v, _mm_set1_epi16(16)), 5);
  return _mm_packus_epi16(s, s);
}

// Source samples from two columns left to three right, and from two rows above to three below,
// must be readable around the area. buf needs width + 5 entries and is refilled for each row, so
// it carries nothing from one row to the next.
void hpel_filter_sse2(uint8_t *dsth, uint8_t *dstv, uint8_t *dstc, const uint8_t *src, intptr_t stride,
                      int width, int height, int16_t *buf) {
  int16_t *v = buf + 2;  // vertical sums of columns -2 .. width + 2
  for (int y = 0; y < height; y++) {
    int x = -2;
    // The centre filter needs sums from column -2 to width + 2, and the bound stops the vector
    // stores there. For width 16 vectors start at -2 and 6, and the scalar loop fills columns 14
    // to 18.
    for (; x + 8 <= width + 3; x += 8) {
      const uint8_t *p = src + x;
      _mm_storeu_si128((__m128i *)(v + x),
                       tap6_16(widen8(p - 2 * stride), widen8(p - stride), widen8(p), widen8(p + stride),
                               widen8(p + 2 * stride), widen8(p + 3 * stride)));
    }
    for (; x < width + 3; x++) v[x] = (int16_t)tap6_scalar(src + x, stride);
    x = 0;
    // The whole row of sums must be ready first, because centre8 looks up to three columns beyond
    // its eight. It uses the unrounded sums; filtering the rounded dstv samples instead would give
    // other results.
    for (; x + 8 <= width; x += 8) {
      store8(dstv + x, round5(_mm_loadu_si128((const __m128i *)(v + x))));
      store8(dstc + x, centre8(v + x));
      const uint8_t *p = src + x;
      store8(dsth + x, round5(tap6_16(widen8(p - 2), widen8(p - 1), widen8(p), widen8(p + 1), widen8(p + 2),
                                      widen8(p + 3))));
    }
    for (; x < width; x++) {
      dstv[x] = clip_pixel((v[x] + 16) >> 5);
      dstc[x] = clip_pixel((tap6_scalar16(v + x) + 512) >> 10);
      dsth[x] = clip_pixel((tap6_scalar(src + x, 1) + 16) >> 5);
    }
    dsth += stride;
    dstv += stride;
    dstc += stride;
    src += stride;
  }
}

// --- explicit weights ------------------------------------------------------------

// A row of W samples in pieces of 8, then 4 and 2 (W is a width class).
template <int W, typename F>
void weight_rows(uint8_t *dst, intptr_t dst_stride, const uint8_t *src, intptr_t src_stride, int height, F f) {
  // The callback takes eight samples and returns eight, of which only the piece's width is stored.
  // W = 20 runs as 8, 8, 4 and W = 2 as a single store.
  for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride) {
    int x = 0;
    for (; x + 8 <= W; x += 8) store8(dst + x, f(load8(src + x)));
    if (W - x >= 4) {
      store4(dst + x, f(load4(src + x)));
      x += 4;
    }
    if (W - x >= 2) store2(dst + x, f(load2(src + x)));
  }
}

// s * scale + rounding in 32 bits through a multiply-add of (s, 1) pairs
// with (scale, 2^(denom-1)); the saturating packs are the clip.
template <int W>
void weight_sse2(uint8_t *dst, intptr_t dst_stride, const uint8_t *src, intptr_t src_stride, const mc_weight_t *w,
                 int height) {
  // Each sample becomes ((s * scale + round) >> denom) + offset. With s = 100, scale = 40, denom =
  // 5 and offset = 3 that is (4016 >> 5) + 3 = 128. A zero denom gets no rounding term, as a shift
  // by -1 is undefined.
  const int denom = w->denom;
  const int round = denom ? 1 << (denom - 1) : 0;
  // The rounding term occupies a signed 16-bit half, so denom may be at most 15.
  const __m128i pair = _mm_set1_epi32((int)(uint16_t)w->scale | (int)((uint32_t)round << 16));
  const __m128i offset = _mm_set1_epi32(w->offset), shift = _mm_cvtsi32_si128(denom);
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
  weight_rows<W>(dst, dst_stride, src, src_stride, height, [&](__m128i v) {
    const __m128i s = _mm_unpacklo_epi8(v, zero);
    const __m128i lo = _mm_add_epi32(_mm_sra_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(s, one), pair), shift), offset);
    const __m128i hi = _mm_add_epi32(_mm_sra_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(s, one), pair), shift), offset);
    const __m128i p = _mm_packs_epi32(lo, hi);
    return _mm_packus_epi16(p, p);
  });
}

// Offsets of magnitude 255 or more already saturate every sample.
template <int W>
void offset_add_sse2(uint8_t *dst, intptr_t dst_stride, const uint8_t *src, intptr_t src_stride,
                     const mc_weight_t *w, int height) {
  // Meant for offsets of zero or more. The saturating add does the clipping, so 250 with offset 10
  // becomes 255.
  const __m128i o = _mm_set1_epi8((char)(w->offset < 255 ? w->offset : 255));
  weight_rows<W>(dst, dst_stride, src, src_stride, height, [&](__m128i v) { return _mm_adds_epu8(v, o); });
}

template <int W>
void offset_sub_sse2(uint8_t *dst, intptr_t dst_stride, const uint8_t *src, intptr_t src_stride,
                     const mc_weight_t *w, int height) {
  // Meant for negative offsets, whose magnitude is subtracted; 10 with offset -20 stops at 0.
  const __m128i o = _mm_set1_epi8((char)(-w->offset < 255 ? -w->offset : 255));
  weight_rows<W>(dst, dst_stride, src, src_stride, height, [&](__m128i v) { return _mm_subs_epu8(v, o); });
}

// --- plane copies ------------------------------------------------------------

// U and V rows to one interleaved row, sixteen pairs a step, the rest one
// by one (nothing past the width is read or written).
void plane_copy_interleave_sse2(uint8_t *dst, intptr_t dst_stride, const uint8_t *srcu, intptr_t srcu_stride,
                                const uint8_t *srcv, intptr_t srcv_stride, int width, int height) {
  for (int y = 0; y < height; y++, dst += dst_stride, srcu += srcu_stride, srcv += srcv_stride) {
    int x = 0;
    for (; x + 16 <= width; x += 16) {
      const __m128i u = load16(srcu + x), v = load16(srcv + x);
      store16(dst + 2 * x, _mm_unpacklo_epi8(u, v));
      store16(dst + 2 * x + 16, _mm_unpackhi_epi8(u, v));
    }
    for (; x < width; x++) {
      dst[2 * x] = srcu[x];
      dst[2 * x + 1] = srcv[x];
    }
  }
}

void plane_copy_deinterleave_sse2(uint8_t *dstu, intptr_t dstu_stride, uint8_t *dstv, intptr_t dstv_stride,
                                  const uint8_t *src, intptr_t src_stride, int width, int height) {
  // Masking keeps the even bytes (U) and shifting by 8 keeps the odd ones (V). Either way each
  // word is at most 255, so the unsigned pack does not clip.
  const __m128i low = _mm_set1_epi16(0xff);
  for (int y = 0; y < height; y++, dstu += dstu_stride, dstv += dstv_stride, src += src_stride) {
    int x = 0;
    for (; x + 16 <= width; x += 16) {
      const __m128i a = load16(src + 2 * x), b = load16(src + 2 * x + 16);
      store16(dstu + x, _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
      store16(dstv + x, _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
    }
    for (; x < width; x++) {
      dstu[x] = src[2 * x];
      dstv[x] = src[2 * x + 1];
    }
  }
}

// --- half resolution ---------------------------------------------------------------

// Sixteen samples of each half-resolution plane a step: the rows averaged
// in pairs, then neighbouring columns; even bytes of the column average
// are the full-sample plane, odd ones the plane one full sample right.
void downscale_half_sse2(const uint8_t *src, uint8_t *dst0, uint8_t *dsth, uint8_t *dstv, uint8_t *dstc,
                         intptr_t src_stride, intptr_t dst_stride, int width, int height) {
  const __m128i low = _mm_set1_epi16(0xff);
  auto split = [&](__m128i lo, __m128i hi, uint8_t *even, uint8_t *odd) {
    store16(even, _mm_packus_epi16(_mm_and_si128(lo, low), _mm_and_si128(hi, low)));
    store16(odd, _mm_packus_epi16(_mm_srli_epi16(lo, 8), _mm_srli_epi16(hi, 8)));
  };
  for (int y = 0; y < height; y++) {
    // Output row y uses source rows 2y to 2y + 2, and the last sample of a row reaches column 2 *
    // width. The source therefore needs one extra row and one extra column beyond twice the output
    // size.
    const uint8_t *r0 = src + 2 * y * src_stride, *r1 = r0 + src_stride, *r2 = r1 + src_stride;
    int x = 0;
    for (; x + 16 <= width; x += 16) {
      const int c = 2 * x;
      __m128i top[2], bottom[2];
      for (int k = 0; k < 2; k++) {
        const int o = c + 16 * k;
        const __m128i a1 = load16(r1 + o), b1 = load16(r1 + o + 1);
        // Rows must be averaged before columns, as in the scalar tail, because each step rounds
        // up. With 0 above 1 and, beside them, 2 above 1, rows first gives 1 and 2, then 2;
        // columns first would give 1 and 1, then 1.
        top[k] = _mm_avg_epu8(_mm_avg_epu8(load16(r0 + o), a1), _mm_avg_epu8(load16(r0 + o + 1), b1));
        bottom[k] = _mm_avg_epu8(_mm_avg_epu8(a1, load16(r2 + o)), _mm_avg_epu8(b1, load16(r2 + o + 1)));
      }
      split(top[0], top[1], dst0 + x, dsth + x);
      split(bottom[0], bottom[1], dstv + x, dstc + x);
    }
    for (; x < width; x++) {
      const int c = 2 * x;
      auto avg2 = [](int a, int b) { return (a + b + 1) >> 1; };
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

// --- integral sums -----------------------------------------------------------------

// Eight sums a step, each window added up directly from eight-byte loads at
// the N offsets (which read no further than the portable form), in 16-bit
// arithmetic modulo 2^16 like the portable form's stores.
template <int N>
void integral_inith_sse2(uint16_t *sum, const uint8_t *pix, intptr_t stride) {
  // The last N columns are not written, as a window there would run past the stride. A stride of N
  // or less writes nothing.
  const __m128i zero = _mm_setzero_si128();
  const intptr_t count = stride - N;
  intptr_t x = 0;
  for (; x + 8 <= count; x += 8) {
    // Each sum builds on the entry one stride earlier, so the row above must already be filled.
    __m128i v = _mm_loadu_si128((const __m128i *)(sum + x - stride));
    for (int k = 0; k < N; k++) v = _mm_add_epi16(v, _mm_unpacklo_epi8(load8(pix + x + k), zero));
    _mm_storeu_si128((__m128i *)(sum + x), v);
  }
  // The tail slides its window: it adds the entering sample and drops the leaving one. For N = 4
  // over 1, 2, 3, 4, 5 the sum goes from 10 to 10 + 5 - 1 = 14.
  if (x < count) {
    int v = 0;
    for (int k = 0; k < N; k++) v += pix[x + k];
    for (; x < count; x++) {
      sum[x] = (uint16_t)(v + sum[x - stride]);
      v += pix[x + N] - pix[x];
    }
  }
}

// --- plane statistics --------------------------------------------------------------

// Sixteen samples a step as 16-bit words; sums and squares by multiply-add
// into 32-bit lanes for a row (at most width / 4 squares of 255 per lane),
// then added into 64-bit totals.
void plane_sum_sqr_sse2(const uint8_t *pix, intptr_t stride, int step, int width, int height, uint64_t out[2]) {
  const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi16(1), low = _mm_set1_epi16(0xff);
  // Interleaved rows: the last vector of a row may not read the byte after
  // the row's last sample, hence one sample to spare.
  const int vector_width = step == 1 ? width : width - 1;
  uint64_t sum = 0, sqr = 0;
  for (int y = 0; y < height; y++, pix += stride) {
    // The 32-bit lanes start again at zero for each row; carried through a whole plane, the
    // squares could overflow them.
    __m128i s = zero, q = zero;
    int x = 0;
    for (; x + 16 <= vector_width; x += 16) {
      __m128i a, b;
      if (step == 1) {
        const __m128i v = load16(pix + x);
        a = _mm_unpacklo_epi8(v, zero);
        b = _mm_unpackhi_epi8(v, zero);
      } else {
        a = _mm_and_si128(load16(pix + 2 * x), low);
        b = _mm_and_si128(load16(pix + 2 * x + 16), low);
      }
      s = _mm_add_epi32(s, _mm_madd_epi16(_mm_add_epi16(a, b), ones));
      q = _mm_add_epi32(q, _mm_add_epi32(_mm_madd_epi16(a, a), _mm_madd_epi16(b, b)));
    }
    alignas(16) uint32_t ls[4], lq[4];
    _mm_store_si128((__m128i *)ls, s);
    _mm_store_si128((__m128i *)lq, q);
    // The row totals are 32-bit too, which holds for rows of up to 66051 samples of 255.
    uint32_t rs = ls[0] + ls[1] + ls[2] + ls[3], rq = lq[0] + lq[1] + lq[2] + lq[3];
    for (; x < width; x++) {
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

// The macroblock-tree row four macroblocks a step, in the reference's
// order of single-precision operations (every one exact to IEEE, so the
// result is the reference's); the last one to three go through a padded
// copy.
void propagate4(int32_t *dst, const uint16_t *propagate_in, const uint16_t *intra_costs,
                const uint16_t *inter_costs, const uint16_t *inv_qscales, __m128 f) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i intra16 = load8((const uint8_t *)intra_costs), invq16 = load8((const uint8_t *)inv_qscales);
  // Only the low 14 bits of an inter cost take part; the top two are dropped.
  const __m128i inter16 = _mm_and_si128(load8((const uint8_t *)inter_costs), _mm_set1_epi16(0x3fff));
  // intra * inv_qscale in 32 bits from the low and high halves of the products.
  const __m128i prod = _mm_unpacklo_epi16(_mm_mullo_epi16(intra16, invq16), _mm_mulhi_epu16(intra16, invq16));
  const __m128i intra = _mm_unpacklo_epi16(intra16, zero);
  const __m128i diff = _mm_sub_epi32(intra, _mm_unpacklo_epi16(inter16, zero));
  // The amount is the incoming value plus intra * inv_qscale * f, and the share is amount * (intra
  // - inter) / intra. For propagate_in = 100, intra = 200, inter = 50, inv_qscale = 256 and f =
  // 1/256, the amount is 300 and the result 300 * 150 / 200 = 225.
  const __m128 amount = _mm_add_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(load8((const uint8_t *)propagate_in), zero)),
                                   _mm_mul_ps(_mm_cvtepi32_ps(prod), f));
  const __m128 share = _mm_div_ps(_mm_mul_ps(amount, _mm_cvtepi32_ps(diff)), _mm_cvtepi32_ps(intra));
  const __m128i v = _mm_cvttps_epi32(_mm_add_ps(share, _mm_set1_ps(0.5f)));
  // A zero intra cost divides by zero above, and the infinity or NaN converts to a meaningless
  // integer. The mask turns those lanes into 0.
  _mm_storeu_si128((__m128i *)dst, _mm_andnot_si128(_mm_cmpeq_epi32(intra, zero), v));
}

void mbtree_propagate_cost_sse2(int32_t *dst, const uint16_t *propagate_in, const uint16_t *intra_costs,
                                const uint16_t *inter_costs, const uint16_t *inv_qscales, float fps_factor,
                                int len) {
  const __m128 f = _mm_set1_ps(fps_factor / 256.0f);
  int i = 0;
  for (; i + 4 <= len; i += 4)
    propagate4(dst + i, propagate_in + i, intra_costs + i, inter_costs + i, inv_qscales + i, f);
  if (i == len) return;
  // The copies keep reads and writes within len. Unused lanes have a zero intra cost, so they
  // yield 0 and are not copied back.
  uint16_t in[4] = {}, intra[4] = {}, inter[4] = {}, q[4] = {};
  int32_t out[4];
  const size_t n = (size_t)(len - i) * sizeof(uint16_t);
  memcpy(in, propagate_in + i, n);
  memcpy(intra, intra_costs + i, n);
  memcpy(inter, inter_costs + i, n);
  memcpy(q, inv_qscales + i, n);
  propagate4(out, in, intra, inter, q, f);
  memcpy(dst + i, out, (size_t)(len - i) * sizeof(int32_t));
}

}  // namespace

// Entries not assigned here keep the value they had before the call.
void mc_init_sse2(mc_function_t *pf) {
  pf->mc_luma = mc_luma_sse2;
  pf->get_ref = get_ref_sse2;
  pf->mc_chroma = mc_chroma_sse2;
  pf->avg[BLOCK_16x16] = avg_sse2<16, 16>;
  pf->avg[BLOCK_16x8] = avg_sse2<16, 8>;
  pf->avg[BLOCK_8x16] = avg_sse2<8, 16>;
  pf->avg[BLOCK_8x8] = avg_sse2<8, 8>;
  pf->avg[BLOCK_8x4] = avg_sse2<8, 4>;
  pf->avg[BLOCK_4x8] = avg_sse2<4, 8>;
  pf->avg[BLOCK_4x4] = avg_sse2<4, 4>;
  pf->avg[BLOCK_4x16] = avg_sse2<4, 16>;
  pf->avg[BLOCK_4x2] = avg_sse2<4, 2>;
  pf->avg[BLOCK_2x8] = avg_sse2<2, 8>;
  pf->avg[BLOCK_2x4] = avg_sse2<2, 4>;
  pf->avg[BLOCK_2x2] = avg_sse2<2, 2>;
  pf->hpel_filter = hpel_filter_sse2;
  pf->plane_copy_interleave = plane_copy_interleave_sse2;
  pf->plane_copy_deinterleave = plane_copy_deinterleave_sse2;
  pf->downscale_half = downscale_half_sse2;
  pf->plane_sum_sqr = plane_sum_sqr_sse2;
  pf->integral_init4h = integral_inith_sse2<4>;
  pf->integral_init8h = integral_inith_sse2<8>;
  pf->mbtree_propagate_cost = mbtree_propagate_cost_sse2;
// The position in each table must equal width >> 2, because apply_weight selects by that number.
#define WEIGHT_CLASSES(name, F) \
  pf->name[0] = F<2>;           \
  pf->name[1] = F<4>;           \
  pf->name[2] = F<8>;           \
  pf->name[3] = F<12>;          \
  pf->name[4] = F<16>;          \
  pf->name[5] = F<20>;
  WEIGHT_CLASSES(weight, weight_sse2)
  WEIGHT_CLASSES(offset_add, offset_add_sse2)
  WEIGHT_CLASSES(offset_sub, offset_sub_sse2)
#undef WEIGHT_CLASSES
}
