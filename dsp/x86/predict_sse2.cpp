// Intra prediction, SSE2 forms: the diagonal 8x8 luma predictors (filtered edge lines computed whole, rows as shifted windows), the 16x16 luma predictors (vertical stays a plain copy) and the chroma plane predictors.
#include <emmintrin.h>
#include <stdint.h>
#include <string.h>

#include "dsp/x86/predict.h"

namespace {

// The edge read as one line from the bottom of the left column (entry 7)
// over the corner (15) to the end of the top row (31): entry k of `f` is
// (e[k-1] + 2 e[k] + e[k+1] + 2) >> 2 for k = 8..31 and entry k of `g` is
// (e[k] + e[k+1] + 1) >> 1 for k = 7..30. Every entry of the edge the
// predictor does not use only reaches entries it does not read.
struct lines_t {
  alignas(16) uint8_t f[48];
  alignas(16) uint8_t g[48];
};

inline __m128i load16(const uint8_t *p) { return _mm_loadu_si128((const __m128i *)p); }

// (a + 2b + c + 2) >> 2 as avg(avg(a, c) - ((a ^ c) & 1), b), exact.
inline __m128i filter3(__m128i a, __m128i b, __m128i c) {
  const __m128i ac = _mm_sub_epi8(_mm_avg_epu8(a, c), _mm_and_si128(_mm_xor_si128(a, c), _mm_set1_epi8(1)));
  return _mm_avg_epu8(ac, b);
}

void edge_lines(const uint8_t *e, lines_t *l) {
  _mm_storeu_si128((__m128i *)(l->f + 8), filter3(load16(e + 7), load16(e + 8), load16(e + 9)));
  _mm_storeu_si128((__m128i *)(l->f + 16), filter3(load16(e + 15), load16(e + 16), load16(e + 17)));
  _mm_storeu_si128((__m128i *)(l->g + 7), _mm_avg_epu8(load16(e + 7), load16(e + 8)));
  _mm_storeu_si128((__m128i *)(l->g + 15), _mm_avg_epu8(load16(e + 15), load16(e + 16)));
}

inline uint64_t row_at(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
inline void put_row(uint8_t *dst, int y, uint64_t v) { memcpy(dst + y * REC_STRIDE, &v, 8); }

// Rows are little-endian words: sample x is byte x.
void ddl_sse2(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]) {
  lines_t l;
  edge_lines(edge, &l);
  l.f[31] = (uint8_t)((edge[30] + 3 * edge[31] + 2) >> 2);  // entry 32 is not read
  for (int y = 0; y < 8; y++) put_row(dst, y, row_at(l.f + 17 + y));
}

void ddr_sse2(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]) {
  lines_t l;
  edge_lines(edge, &l);
  for (int y = 0; y < 8; y++) put_row(dst, y, row_at(l.f + 15 - y));
}

// Each row pair moves one sample right and takes its first sample from the
// left column.
void vr_sse2(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]) {
  lines_t l;
  edge_lines(edge, &l);
  uint64_t r[8];
  r[0] = row_at(l.g + 15);
  r[1] = row_at(l.f + 15);
  for (int y = 2; y < 8; y++) r[y] = r[y - 2] << 8 | l.f[16 - y];
  for (int y = 0; y < 8; y++) put_row(dst, y, r[y]);
}

// Each row moves two samples right and takes two new ones from the left
// column.
void hd_sse2(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]) {
  lines_t l;
  edge_lines(edge, &l);
  uint64_t r = (row_at(l.f + 14) & ~(uint64_t)0xffff) | l.g[14] | (uint64_t)l.f[15] << 8;
  put_row(dst, 0, r);
  for (int y = 1; y < 8; y++) {
    r = r << 16 | l.g[14 - y] | (uint64_t)l.f[15 - y] << 8;
    put_row(dst, y, r);
  }
}

void vl_sse2(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]) {
  lines_t l;
  edge_lines(edge, &l);
  for (int j = 0; j < 4; j++) {
    put_row(dst, 2 * j, row_at(l.g + 16 + j));
    put_row(dst, 2 * j + 1, row_at(l.f + 17 + j));
  }
}

// Each row moves two samples left and takes two new ones at its end, the
// last left sample once the column is used up.
void hu_sse2(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]) {
  lines_t l;
  edge_lines(edge, &l);
  uint64_t r = 0;
  for (int k = 0; k < 4; k++) r |= (uint64_t)l.g[13 - k] << (16 * k) | (uint64_t)l.f[13 - k] << (16 * k + 8);
  put_row(dst, 0, r);
  const uint64_t last = edge[7];
  for (int y = 1; y < 8; y++) {
    const uint64_t p6 = y <= 3 ? l.g[10 - y] : last;
    const uint64_t p7 = y <= 2 ? l.f[10 - y] : y == 3 ? (uint64_t)((edge[8] + 3 * edge[7] + 2) >> 2) : last;
    r = r >> 16 | p6 << 48 | p7 << 56;
    put_row(dst, y, r);
  }
}

// --- 16x16 luma and chroma ------------------------------------------------------

inline void store16(uint8_t *p, __m128i v) { _mm_storeu_si128((__m128i *)p, v); }

void fill16(uint8_t *dst, int v) {
  const __m128i x = _mm_set1_epi8((char)v);
  for (int y = 0; y < 16; y++) store16(dst + y * REC_STRIDE, x);
}
int sum_top16(const uint8_t *dst) {
  const __m128i s = _mm_sad_epu8(load16(dst - REC_STRIDE), _mm_setzero_si128());
  return _mm_cvtsi128_si32(s) + _mm_extract_epi16(s, 4);
}
int sum_left16(const uint8_t *dst) {
  int s = 0;
  for (int y = 0; y < 16; y++) s += dst[y * REC_STRIDE - 1];
  return s;
}

void predict_16x16_h_sse2(uint8_t *dst) {
  for (int y = 0; y < 16; y++) store16(dst + y * REC_STRIDE, _mm_set1_epi8((char)dst[y * REC_STRIDE - 1]));
}
void predict_16x16_dc_sse2(uint8_t *dst) { fill16(dst, (sum_top16(dst) + sum_left16(dst) + 16) >> 5); }
void predict_16x16_dc_left_sse2(uint8_t *dst) { fill16(dst, (sum_left16(dst) + 8) >> 4); }
void predict_16x16_dc_top_sse2(uint8_t *dst) { fill16(dst, (sum_top16(dst) + 8) >> 4); }

// Plane prediction: the gradients as the portable form computes them, then
// rows of a + b (x - xc) + c (y - yc) + 16 in 16-bit lanes (every value of
// the sum lies within -11472..19648), shifted and clipped by the pack.
void plane_rows(uint8_t *dst, int width, int height, int first, int b, int c) {
  alignas(16) int16_t lane[16];
  for (int x = 0; x < 16; x++) lane[x] = (int16_t)(first + b * x);
  __m128i v0 = _mm_load_si128((const __m128i *)lane), v1 = _mm_load_si128((const __m128i *)(lane + 8));
  const __m128i step = _mm_set1_epi16((int16_t)c);
  for (int y = 0; y < height; y++, dst += REC_STRIDE) {
    const __m128i p = _mm_packus_epi16(_mm_srai_epi16(v0, 5), _mm_srai_epi16(v1, 5));
    if (width == 16)
      store16(dst, p);
    else
      _mm_storel_epi64((__m128i *)dst, p);
    v0 = _mm_add_epi16(v0, step);
    v1 = _mm_add_epi16(v1, step);
  }
}

void predict_16x16_p_sse2(uint8_t *dst) {
  const uint8_t *top = dst - REC_STRIDE;
  int h = 0, v = 0;
  for (int i = 0; i <= 7; i++) {
    h += (i + 1) * (top[8 + i] - top[6 - i]);
    v += (i + 1) * (dst[(8 + i) * REC_STRIDE - 1] - dst[(6 - i) * REC_STRIDE - 1]);
  }
  const int a = 16 * (dst[15 * REC_STRIDE - 1] + top[15]);
  const int b = (5 * h + 32) >> 6, c = (5 * v + 32) >> 6;
  plane_rows(dst, 16, 16, a + 16 - 7 * b - 7 * c, b, c);
}

template <int HEIGHT>
void predict_chroma_p_sse2(uint8_t *dst) {
  const uint8_t *top = dst - REC_STRIDE;
  const int ycf = HEIGHT == 16 ? 4 : 0;
  int h = 0, v = 0;
  for (int x = 0; x <= 3; x++) h += (x + 1) * (top[4 + x] - top[2 - x]);
  for (int y = 0; y <= 3 + ycf; y++)
    v += (y + 1) * (dst[(4 + ycf + y) * REC_STRIDE - 1] - dst[(2 + ycf - y) * REC_STRIDE - 1]);
  const int a = 16 * (dst[(HEIGHT - 1) * REC_STRIDE - 1] + top[7]);
  const int b = (34 * h + 32) >> 6;
  const int c = ((HEIGHT == 16 ? 5 : 34) * v + 32) >> 6;
  plane_rows(dst, 8, HEIGHT, a + 16 - 3 * b - (3 + ycf) * c, b, c);
}

}  // namespace

void predict_16x16_init_sse2(predict_fn_t pf[INTRA_16x16_COUNT]) {
  pf[INTRA_16x16_H] = predict_16x16_h_sse2;
  pf[INTRA_16x16_DC] = predict_16x16_dc_sse2;
  pf[INTRA_16x16_PLANE] = predict_16x16_p_sse2;
  pf[INTRA_16x16_DC_LEFT] = predict_16x16_dc_left_sse2;
  pf[INTRA_16x16_DC_TOP] = predict_16x16_dc_top_sse2;
}

void predict_chroma_init_sse2(predict_fn_t pf8x8c[INTRA_CHROMA_COUNT], predict_fn_t pf8x16c[INTRA_CHROMA_COUNT]) {
  if (pf8x8c) pf8x8c[INTRA_CHROMA_PLANE] = predict_chroma_p_sse2<8>;
  if (pf8x16c) pf8x16c[INTRA_CHROMA_PLANE] = predict_chroma_p_sse2<16>;
}

void predict_8x8_init_sse2(predict8x8_fn_t pf[INTRA_NxN_COUNT]) {
  pf[INTRA_NxN_DDL] = ddl_sse2;
  pf[INTRA_NxN_DDR] = ddr_sse2;
  pf[INTRA_NxN_VR] = vr_sse2;
  pf[INTRA_NxN_HD] = hd_sse2;
  pf[INTRA_NxN_VL] = vl_sse2;
  pf[INTRA_NxN_HU] = hu_sse2;
}
