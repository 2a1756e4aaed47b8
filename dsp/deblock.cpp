// Portable deblocking forms, their table's initialiser, the thresholds, the macroblock routine.
#include "dsp/deblock.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "base/intops.h"
#include "dsp/cpu.h"
#if defined(__x86_64__) || defined(__i386__)
#include "dsp/x86/deblock.h"
#endif

namespace {

// One line across an edge: p0 at pix[-step], q0 at pix[0].

// filterSamplesFlag of clause 8.7.2 for bS > 0.
inline bool filter_samples(const uint8_t *pix, intptr_t step, int alpha, int beta) {
  // Two samples on each side decide. The comparisons are strict, so an alpha or beta of 0 rejects
  // every line, which is what lets thresholds() skip such edges outright.
  const int p1 = pix[-2 * step], p0 = pix[-step], q0 = pix[0], q1 = pix[step];
  return abs(p0 - q0) < alpha && abs(p1 - p0) < beta && abs(q1 - q0) < beta;
}

// Clause 8.7.2.3 with chromaStyleFilteringFlag 0.
inline void luma_line_normal(uint8_t *pix, intptr_t step, int alpha, int beta, int tc0) {
  if (!filter_samples(pix, step, alpha, beta)) return;
  // Everything is read before anything is written, so each formula below sees unfiltered samples
  // even after p1 or q1 has been stored.
  const int p2 = pix[-3 * step], p1 = pix[-2 * step], p0 = pix[-step];
  const int q0 = pix[0], q1 = pix[step], q2 = pix[2 * step];
  const int ap = abs(p2 - p0), aq = abs(q2 - q0);
  // The limit on delta grows by one for each flat side, from tc0 to at most tc0 + 2. With tc0 = 0,
  // p1 and q1 stay put but p0 and q0 can still move.
  int tc = tc0;
  if (ap < beta) {
    // The correction pulls p1 towards the mean of p2 and the rounded middle of p0 and q0, so the
    // result stays within 0..255 without a pixel clip. The clip to tc0 needs tc0 >= 0; callers
    // skip quarters marked -1.
    pix[-2 * step] = (uint8_t)(p1 + clip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1));
    tc++;
  }
  if (aq < beta) {
    pix[step] = (uint8_t)(q1 + clip3(-tc0, tc0, (q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1));
    tc++;
  }
  // Example with 60 60 60 | 68 68 68, tc0 = 2, beta = 6 and a large enough alpha: p1 gains 2, q1
  // loses 2, tc becomes 4, and delta = (32 - 8 + 4) >> 3 = 3. The line becomes 60 62 63 | 65 66
  // 68.
  const int delta = clip3(-tc, tc, ((q0 - p0) * 4 + (p1 - q1) + 4) >> 3);
  // Here the clip is needed, because p1 - q1 can push past the range: p1 = p0 = q0 = 255 and q1 =
  // 245 give delta = 14 >> 3 = 1, hence 256 before clipping.
  pix[-step] = clip_pixel(p0 + delta);
  pix[0] = clip_pixel(q0 - delta);
}

// Clause 8.7.2.3 with chromaStyleFilteringFlag 1: tC = tC0 + 1, p1 and q1 kept.
inline void chroma_line_normal(uint8_t *pix, intptr_t step, int alpha, int beta, int tc0) {
  if (!filter_samples(pix, step, alpha, beta)) return;
  const int p1 = pix[-2 * step], p0 = pix[-step], q0 = pix[0], q1 = pix[step];
  // The extra 1 means that a tc0 of 0 still allows a change of one step.
  const int tc = tc0 + 1;
  const int delta = clip3(-tc, tc, ((q0 - p0) * 4 + (p1 - q1) + 4) >> 3);
  pix[-step] = clip_pixel(p0 + delta);
  pix[0] = clip_pixel(q0 - delta);
}

// Clause 8.7.2.4 with chromaStyleFilteringFlag 0.
inline void luma_line_strong(uint8_t *pix, intptr_t step, int alpha, int beta) {
  if (!filter_samples(pix, step, alpha, beta)) return;
  const int p3 = pix[-4 * step], p2 = pix[-3 * step], p1 = pix[-2 * step], p0 = pix[-step];
  const int q0 = pix[0], q1 = pix[step], q2 = pix[2 * step], q3 = pix[3 * step];
  // Tighter test than filter_samples: with alpha = 40 the gap must be below 12. A larger step is
  // more likely picture content, so only p0 and q0 are then touched.
  const bool small_gap = abs(p0 - q0) < ((alpha >> 2) + 2);
  // Each side picks its long or short form independently. With 60 60 60 60 | 68 68 68 68 and both
  // sides long, the result is the ramp 60 61 62 63 | 65 66 67 68.
  if (small_gap && abs(p2 - p0) < beta) {
    // The weights in each formula sum to 8 or 4, matching the shift, so these are true averages
    // and need no clip. p3 and q3 are read but never changed.
    pix[-step] = (uint8_t)((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
    pix[-2 * step] = (uint8_t)((p2 + p1 + p0 + q0 + 2) >> 2);
    pix[-3 * step] = (uint8_t)((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
  } else {
    pix[-step] = (uint8_t)((2 * p1 + p0 + q1 + 2) >> 2);
  }
  if (small_gap && abs(q2 - q0) < beta) {
    pix[0] = (uint8_t)((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
    pix[step] = (uint8_t)((p0 + q0 + q1 + q2 + 2) >> 2);
    pix[2 * step] = (uint8_t)((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
  } else {
    pix[0] = (uint8_t)((2 * q1 + q0 + p1 + 2) >> 2);
  }
}

// Clause 8.7.2.4 with chromaStyleFilteringFlag 1.
inline void chroma_line_strong(uint8_t *pix, intptr_t step, int alpha, int beta) {
  if (!filter_samples(pix, step, alpha, beta)) return;
  const int p1 = pix[-2 * step], p0 = pix[-step], q0 = pix[0], q1 = pix[step];
  // Same short form as in luma_line_strong; only p0 and q0 change, and both are computed from the
  // values loaded above.
  pix[-step] = (uint8_t)((2 * p1 + p0 + q1 + 2) >> 2);
  pix[0] = (uint8_t)((2 * q1 + q0 + p1 + 2) >> 2);
}

// An edge of `lines` lines of luma, quarter i with tc0[i].
template <int LINES, bool VERTICAL>
void luma_normal_c(uint8_t *pix, intptr_t stride, int alpha, int beta, const int8_t tc0[4]) {
  assert(alpha > 0 && beta > 0);
  // `step` crosses the edge and `next` runs along it, so one body serves both directions.
  const intptr_t step = VERTICAL ? 1 : stride, next = VERTICAL ? stride : 1;
  for (int i = 0; i < 4; i++) {
    // 25 is the largest entry of deblock_tc0_table; -1 marks a quarter to leave alone.
    assert(tc0[i] >= -1 && tc0[i] <= 25);
    // The advance of pix sits in the loop header so that a skipped quarter still moves on to the
    // next one. A quarter is 4 lines for LINES = 16 and 2 for LINES = 8.
    for (int d = 0; d < LINES / 4; d++, pix += next)
      if (tc0[i] >= 0) luma_line_normal(pix, step, alpha, beta, tc0[i]);
  }
}

// Strong edges have no per-quarter strengths: the whole edge is filtered alike, and each line
// reads four samples on either side.
template <int LINES, bool VERTICAL>
void luma_strong_c(uint8_t *pix, intptr_t stride, int alpha, int beta) {
  assert(alpha > 0 && beta > 0);
  const intptr_t step = VERTICAL ? 1 : stride, next = VERTICAL ? stride : 1;
  for (int d = 0; d < LINES; d++, pix += next) luma_line_strong(pix, step, alpha, beta);
}

// Interleaved chroma. A vertical edge runs down LINES rows with the U,V
// pairs two bytes apart across it; a horizontal edge runs along 8 pairs.
template <int LINES>
void chroma_v_normal_c(uint8_t *pix, intptr_t stride, int alpha, int beta, const int8_t tc0[4]) {
  assert(alpha > 0 && beta > 0);
  for (int i = 0; i < 4; i++) {
    assert(tc0[i] >= -1 && tc0[i] <= 25);
    // A quarter covers LINES / 4 rows: 4, 2 or 1 for the instantiated heights 16, 8 and 4.
    for (int d = 0; d < LINES / 4; d++, pix += stride)
      if (tc0[i] >= 0) {
        // Step 2 keeps U with U and V with V; the second call handles the other component of the
        // same pair.
        chroma_line_normal(pix, 2, alpha, beta, tc0[i]);
        chroma_line_normal(pix + 1, 2, alpha, beta, tc0[i]);
      }
  }
}

// Strong counterpart of chroma_v_normal_c, with the same walk but no strengths to consult.
template <int LINES>
void chroma_v_strong_c(uint8_t *pix, intptr_t stride, int alpha, int beta) {
  assert(alpha > 0 && beta > 0);
  for (int d = 0; d < LINES; d++, pix += stride) {
    chroma_line_strong(pix, 2, alpha, beta);
    chroma_line_strong(pix + 1, 2, alpha, beta);
  }
}

// Across a horizontal edge the step is a whole row, so U and V need no separate treatment and the
// 16 bytes are simply 16 columns. Each strength covers 4 bytes, or two pairs: byte 5 uses tc0[1].
void chroma_h_normal_c(uint8_t *pix, intptr_t stride, int alpha, int beta, const int8_t tc0[4]) {
  assert(alpha > 0 && beta > 0);
  for (int x = 0; x < 16; x++)
    if (tc0[x >> 2] >= 0) chroma_line_normal(pix + x, stride, alpha, beta, tc0[x >> 2]);
}

// Same 16-byte walk as the normal form, without strengths.
void chroma_h_strong_c(uint8_t *pix, intptr_t stride, int alpha, int beta) {
  assert(alpha > 0 && beta > 0);
  for (int x = 0; x < 16; x++) chroma_line_strong(pix + x, stride, alpha, beta);
}

// Clause 8.7.2.1 for inter macroblocks (see the header).
void strength_c(const uint8_t nnz[DEBLOCK_CACHE_SIZE], const int8_t ref[2][DEBLOCK_CACHE_SIZE],
                const int16_t mv[2][DEBLOCK_CACHE_SIZE][2], deblock_bs_t bs, int mvy_limit,
                int bframe) {
  assert(mvy_limit == 2 || mvy_limit == 4);
  for (int dir = 0; dir < 2; dir++)
    for (int edge = 0; edge < 4; edge++)
      for (int seg = 0; seg < 4; seg++) {
        // dir 0 is vertical edges, where `edge` counts columns and `seg` runs down; dir 1 swaps
        // the roles.
        const int x = dir ? seg : edge, y = dir ? edge : seg;
        const int q = deblock_cache_index(x, y);
        // For edge 0 this reaches x = -1 or y = -1, so the caches must hold the left and upper
        // neighbours' data as well as the macroblock's own.
        const int p = dir ? deblock_cache_index(x, y - 1) : deblock_cache_index(x - 1, y);
        uint8_t s = 0;
        // Coefficients on either side settle the strength at 2 before motion is looked at. Results
        // are 0..2 only; the strengths for intra macroblocks are supplied by filter_plane.
        if (nnz[q] || nnz[p]) {
          s = 2;
        } else {
          // List 1 is read only when bframe is set. One differing reference or one large enough
          // vector difference in a compared list is enough for strength 1.
          for (int l = 0; l <= (bframe ? 1 : 0); l++)
            if (ref[l][p] != ref[l][q] || abs(mv[l][p][0] - mv[l][q][0]) >= 4 ||
                abs(mv[l][p][1] - mv[l][q][1]) >= mvy_limit)
              s = 1;
        }
        bs[dir][edge][seg] = s;
      }
}

}  // namespace

// --- tables ------------------------------------------------------------------

// Table 8-16 (alpha', beta') and Table 8-17 (tC0' for bS 1, 2, 3, with -1 for bS 0),
// for indexes -12..63: index i is entry i + DEBLOCK_INDEX_PAD.
const uint8_t deblock_alpha_table[DEBLOCK_INDEX_COUNT] = {
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   4,   4,   5,   6,   7,   8,   9,   10,  12,  13,
    15,  17,  20,  22,  25,  28,  32,  36,  40,  45,  50,  56,  63,  71,  80,  90,  101, 113, 127,
    144, 162, 182, 203, 226, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
};
// Like alpha, beta is 0 up to index 15 and constant from index 51 on. The padding at both ends
// lets qp plus offset be looked up without clamping.
const uint8_t deblock_beta_table[DEBLOCK_INDEX_COUNT] = {
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
    0,  0,  0,  0,  0,  0,  0,  0,  0,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,
    6,  6,  7,  7,  8,  8,  9,  9,  10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15,
    15, 16, 16, 17, 17, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18,
};
// The column is bS. The -1 of column 0 means "do not filter", while a 0 in the other columns still
// filters with a small limit. Index 17 with bS 3 is the first nonzero limit, and index 51 gives
// 13, 17, 25.
const int8_t deblock_tc0_table[DEBLOCK_INDEX_COUNT][4] = {
    {-1, 0, 0, 0},    {-1, 0, 0, 0},    {-1, 0, 0, 0},    {-1, 0, 0, 0},    {-1, 0, 0, 0},
    {-1, 0, 0, 0},    {-1, 0, 0, 0},    {-1, 0, 0, 0},    {-1, 0, 0, 0},    {-1, 0, 0, 0},
    {-1, 0, 0, 0},    {-1, 0, 0, 0},    {-1, 0, 0, 0},    {-1, 0, 0, 0},    {-1, 0, 0, 0},
    {-1, 0, 0, 0},    {-1, 0, 0, 0},    {-1, 0, 0, 0},    {-1, 0, 0, 0},    {-1, 0, 0, 0},
    {-1, 0, 0, 0},    {-1, 0, 0, 0},    {-1, 0, 0, 0},    {-1, 0, 0, 0},    {-1, 0, 0, 0},
    {-1, 0, 0, 0},    {-1, 0, 0, 0},    {-1, 0, 0, 0},    {-1, 0, 0, 0},    {-1, 0, 0, 1},
    {-1, 0, 0, 1},    {-1, 0, 0, 1},    {-1, 0, 0, 1},    {-1, 0, 1, 1},    {-1, 0, 1, 1},
    {-1, 1, 1, 1},    {-1, 1, 1, 1},    {-1, 1, 1, 1},    {-1, 1, 1, 1},    {-1, 1, 1, 2},
    {-1, 1, 1, 2},    {-1, 1, 1, 2},    {-1, 1, 1, 2},    {-1, 1, 2, 3},    {-1, 1, 2, 3},
    {-1, 2, 2, 3},    {-1, 2, 2, 4},    {-1, 2, 3, 4},    {-1, 2, 3, 4},    {-1, 3, 3, 5},
    {-1, 3, 4, 6},    {-1, 3, 4, 6},    {-1, 4, 5, 7},    {-1, 4, 5, 8},    {-1, 4, 6, 9},
    {-1, 5, 7, 10},   {-1, 6, 8, 11},   {-1, 6, 8, 13},   {-1, 7, 10, 14},  {-1, 8, 11, 16},
    {-1, 9, 12, 18},  {-1, 10, 13, 20}, {-1, 11, 15, 23}, {-1, 13, 17, 25}, {-1, 13, 17, 25},
    {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25},
    {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25},
    {-1, 13, 17, 25},
};

// Fills the table in three steps whose order matters: portable forms, then vector replacements,
// then the chroma selection that copies from the entries settled by the first two.
void deblock_init(uint32_t cpu, deblock_function_t *pf) {
  memset(pf, 0, sizeof(*pf));
  pf->luma[0] = luma_normal_c<16, true>;
  pf->luma[1] = luma_normal_c<16, false>;
  pf->luma_intra[0] = luma_strong_c<16, true>;
  pf->luma_intra[1] = luma_strong_c<16, false>;
  // The template argument is the number of chroma rows: 8 for 4:2:0 and 16 for 4:2:2. The mbaff
  // entries below take half of that, since each call covers half of a left edge.
  pf->chroma_420_v = chroma_v_normal_c<8>;
  pf->chroma_422_v = chroma_v_normal_c<16>;
  pf->chroma[1] = chroma_h_normal_c;
  pf->chroma_420_intra_v = chroma_v_strong_c<8>;
  pf->chroma_422_intra_v = chroma_v_strong_c<16>;
  pf->chroma_intra[1] = chroma_h_strong_c;
  pf->luma_mbaff = luma_normal_c<8, true>;
  pf->luma_intra_mbaff = luma_strong_c<8, true>;
  pf->chroma_420_mbaff = chroma_v_normal_c<4>;
  pf->chroma_420_intra_mbaff = chroma_v_strong_c<4>;
  pf->chroma_422_mbaff = chroma_v_normal_c<8>;
  pf->chroma_422_intra_mbaff = chroma_v_strong_c<8>;
  pf->strength = strength_c;
  // Vector forms replace entries, capability level by level upwards.
#if defined(__x86_64__) || defined(__i386__)
  if (cpu & CPU_SSE2) deblock_init_sse2(pf);
#else
  (void)cpu;
#endif
  // Must stay last: it copies pointers, so running it before the vector init would leave the
  // generic chroma entries on the portable forms. The table starts out set for 4:2:0.
  deblock_select_chroma(pf, 1);
}

// Points the generic vertical-edge entries at one format's forms; any value but 2 selects 4:2:0.
// Call it after deblock_init. Horizontal edges are 8 pairs wide in both formats, so chroma[1] and
// chroma_intra[1] stay as they are.
void deblock_select_chroma(deblock_function_t *pf, int chroma_format_idc) {
  const bool is422 = chroma_format_idc == 2;
  pf->chroma[0] = is422 ? pf->chroma_422_v : pf->chroma_420_v;
  pf->chroma_intra[0] = is422 ? pf->chroma_422_intra_v : pf->chroma_420_intra_v;
  pf->chroma_mbaff = is422 ? pf->chroma_422_mbaff : pf->chroma_420_mbaff;
  pf->chroma_intra_mbaff = is422 ? pf->chroma_422_intra_mbaff : pf->chroma_420_intra_mbaff;
}

// Highest QP at which no edge of that QP can change. Alpha and beta are both 0 up to index 15, and
// either being 0 is enough, so the smaller offset counts. Offsets 0 and -2 give 17: QP 17 has beta
// index 15, QP 18 has 16. A positive chroma offset lowers the result because chroma may then run
// at a higher QP than luma.
int deblock_qp_threshold(int alpha_offset, int beta_offset, int chroma_qp_offset) {
  const int low = alpha_offset < beta_offset ? alpha_offset : beta_offset;
  return 15 - low - (chroma_qp_offset > 0 ? chroma_qp_offset : 0);
}

// Inner edges use the macroblock's own QP, so the threshold applies directly. An inter 16x16
// macroblock without luma coefficients has uniform motion, which makes all its inner strengths 0.
int deblock_filter_inner(int qp, int qp_threshold, int inter_16x16_without_luma) {
  return qp > qp_threshold && !inter_16x16_without_luma;
}

namespace {

// What one edge of one plane needs: QP (averaged across macroblock edges),
// the strengths of its quarters, and whether it is a strong (bS 4) edge.
struct edge_t {
  int qp;
  const uint8_t *bs;  // 4 strengths, unused when strong
  bool strong;
};

// Thresholds from indexA = qp + alpha offset and indexB = qp + beta offset
// (clause 8.7.2.2); returns false when the edge cannot change.
bool thresholds(const deblock_mb_t *mb, const edge_t &e, int *alpha, int *beta, int8_t tc0[4]) {
  const int index_a = e.qp + mb->alpha_offset, index_b = e.qp + mb->beta_offset;
  // Indexes are not clamped, so this range check is what keeps the lookups inside the padded
  // tables.
  assert(index_a >= -DEBLOCK_INDEX_PAD && index_a < 52 + DEBLOCK_INDEX_PAD);
  assert(index_b >= -DEBLOCK_INDEX_PAD && index_b < 52 + DEBLOCK_INDEX_PAD);
  *alpha = deblock_alpha(index_a);
  *beta = deblock_beta(index_b);
  // Also upholds the precondition of the filter forms, which assert that both are positive.
  if (!*alpha || !*beta) return false;
  // tc0 stays unset here; the strong forms do not take it.
  if (e.strong) return true;
  bool any = false;
  for (int i = 0; i < 4; i++) {
    // The table has columns for bS 0..3 only; bS 4 is expressed by e.strong instead.
    assert(e.bs[i] <= 3);
    tc0[i] = (int8_t)deblock_tc0(index_a, e.bs[i]);
    any |= e.bs[i] != 0;
  }
  // False when all four strengths are 0, which saves the call.
  return any;
}

// Returns whether a filter ran.
bool filter_edge(const deblock_mb_t *mb, const edge_t &e, deblock_inter_t normal,
                 deblock_intra_t strong, uint8_t *pix, intptr_t stride) {
  int alpha, beta;
  int8_t tc0[4];
  if (!thresholds(mb, e, &alpha, &beta, tc0)) return false;
  if (e.strong)
    strong(pix, stride, alpha, beta);
  else
    normal(pix, stride, alpha, beta, tc0);
  // True means that a form was called, not that samples changed: each line may still fail its own
  // test.
  return true;
}

// Rounds halves up: 26 and 29 give 28.
inline int average_qp(int a, int b) { return (a + b + 1) >> 1; }

// Forms for one plane: luma-style planes (luma, 4:4:4 chroma) or
// interleaved chroma of the given format.
struct plane_forms_t {
  // Index 0 is for vertical edges, 1 for horizontal ones; mbaff forms filter half of a left edge
  // per call.
  deblock_inter_t normal[2], mbaff;
  deblock_intra_t strong[2], strong_mbaff;
};

// One plane of the macroblock: `luma_style` with 16x16 samples, otherwise
// interleaved chroma of 8 pairs by `rows` rows. `chroma_qp` selects the QPs.
// Returns the DEBLOCK_FILTERED_* edges.
int filter_plane(const deblock_mb_t *mb, const plane_forms_t &f, uint8_t *pix, intptr_t stride,
                 bool luma_style, int rows, bool chroma_qp) {
  // Despite the name, these are bS 3 strengths for the normal filter, used on intra edges that do
  // not qualify for bS 4.
  static const uint8_t strong_bs[4] = {3, 3, 3, 3};
  const int qp = chroma_qp ? mb->qpc : mb->qp;
  const int bytes_per_col = luma_style ? 1 : 2;  // bytes per sample column of the plane
  const int cols = luma_style ? 16 : 8;          // sample columns
  const bool inner = mb->inner;
  auto nqp = [&](const deblock_neighbour_t &n) { return average_qp(qp, chroma_qp ? n.qpc : n.qp); };
  // For intra macroblocks mb->bs is not consulted here.
  auto inner_bs = [&](int dir, int edge) { return mb->intra ? strong_bs : mb->bs[dir][edge]; };
  // Luma edge of the 4-sample grid that an edge of this plane at sample
  // offset `at` uses: the one at the co-located luma position.
  const int v_luma_per_col = 16 / cols, h_luma_per_row = 16 / rows;
  int done = 0;

  // Vertical edges: the left one, then the internal ones every 4 samples.
  if (mb->left == DEBLOCK_EDGE_NORMAL) {
    const deblock_neighbour_t &n = mb->left_mb[0];
    // If either side is intra the edge is strong and the strengths go unused.
    edge_t e = {nqp(n), mb->bs[0][0], mb->intra || n.intra};
    if (filter_edge(mb, e, f.normal[0], f.strong[0], pix, stride)) done |= DEBLOCK_FILTERED_LEFT;
  } else if (mb->left == DEBLOCK_EDGE_LEFT_FIELD_PAIR || mb->left == DEBLOCK_EDGE_LEFT_FRAME_PAIR) {
    const bool by_parity = mb->left == DEBLOCK_EDGE_LEFT_FIELD_PAIR;
    for (int h = 0; h < 2; h++) {
      const deblock_neighbour_t &n = mb->left_mb[h];
      edge_t e = {nqp(n), mb->left_bs[h], mb->intra || n.intra};
      // The left edge is split in two, each half with its own neighbour, QP and strengths. By
      // parity, half h takes every second row from row h; otherwise it takes consecutive rows, so
      // for 16 rows half 1 starts at row 8.
      uint8_t *start = pix + (by_parity ? h : h * rows / 2) * stride;
      if (filter_edge(mb, e, f.mbaff, f.strong_mbaff, start, by_parity ? 2 * stride : stride))
        done |= DEBLOCK_FILTERED_LEFT;
    }
  }
  for (int x = 4; x < cols && inner; x += 4) {
    // Luma-style columns 4, 8, 12 map to edges 1, 2, 3. Interleaved chroma has only column 4,
    // which lies at luma column 8 and so uses edge 2.
    const int luma_edge = x * v_luma_per_col / 4;
    // With the 8x8 transform, odd edges fall inside a transform block and have no boundary to
    // smooth.
    if (luma_edge & 1 && mb->transform_8x8) continue;  // only luma-style planes have these
    edge_t e = {qp, inner_bs(0, luma_edge), false};
    if (filter_edge(mb, e, f.normal[0], f.strong[0], pix + x * bytes_per_col, stride))
      done |= DEBLOCK_FILTERED_INNER;
  }

  // Horizontal edges: the top one, then the internal ones every 4 rows.
  if (mb->top == DEBLOCK_EDGE_NORMAL) {
    const deblock_neighbour_t &n = mb->top_mb[0];
    const bool intra = mb->intra || n.intra;
    // top_intra_bs3 keeps an intra top edge on the normal filter with bS 3 instead of the strong
    // one.
    edge_t e = {nqp(n), intra ? strong_bs : mb->bs[1][0], intra && !mb->top_intra_bs3};
    if (filter_edge(mb, e, f.normal[1], f.strong[1], pix, stride)) done |= DEBLOCK_FILTERED_TOP;
  } else if (mb->top == DEBLOCK_EDGE_TOP_FIELD_PAIR) {
    // Mixed edge: bS 3 at most (clause 8.7.2.1), each field on its own.
    for (int h = 0; h < 2; h++) {
      const deblock_neighbour_t &n = mb->top_mb[h];
      const bool intra = mb->intra || n.intra;
      edge_t e = {nqp(n), intra ? strong_bs : mb->top_bs[h], false};
      // Doubling the stride keeps each pass within one parity: h = 0 pairs rows 0, 2, 4 with rows
      // -2, -4, -6, and h = 1 pairs rows 1, 3, 5 with rows -1, -3, -5.
      if (filter_edge(mb, e, f.normal[1], f.strong[1], pix + h * stride, 2 * stride))
        done |= DEBLOCK_FILTERED_TOP;
    }
  }
  for (int y = 4; y < rows && inner; y += 4) {
    // Row 4 of 4:2:0 chroma maps to luma edge 2, while in 4:2:2, with 16 rows, it maps to edge 1.
    const int luma_edge = y * h_luma_per_row / 4;
    // The luma_style test matters for 4:2:2, whose odd edges are kept because interleaved chroma
    // is still made of 4x4 blocks.
    if (luma_style && luma_edge & 1 && mb->transform_8x8) continue;
    edge_t e = {qp, inner_bs(1, luma_edge), false};
    if (filter_edge(mb, e, f.normal[1], f.strong[1], pix + y * stride, stride))
      done |= DEBLOCK_FILTERED_INNER;
  }
  return done;
}

}  // namespace

// Filters the macroblock in place, plane by plane, and returns the union of the DEBLOCK_FILTERED_*
// bits over its planes. Within a plane all vertical edges come before the horizontal ones, which
// therefore work on already filtered samples; swapping them would change the output.
int deblock_macroblock(const deblock_function_t *pf, const deblock_mb_t *mb) {
  assert(mb->chroma_format >= 0 && mb->chroma_format <= 3);
  // Strengths may be absent only for intra macroblocks, or when neither inner edges nor a normal
  // left or top edge will be filtered.
  assert(mb->intra || mb->bs ||
         (!mb->inner && mb->left != DEBLOCK_EDGE_NORMAL && mb->top != DEBLOCK_EDGE_NORMAL));
  const plane_forms_t luma = {{pf->luma[0], pf->luma[1]},
                              pf->luma_mbaff,
                              {pf->luma_intra[0], pf->luma_intra[1]},
                              pf->luma_intra_mbaff};
  int done = filter_plane(mb, luma, mb->plane[0], mb->stride[0], true, 16, false);
  // 4:4:4 chroma planes are full size and take the luma forms, but with the chroma QPs. Format 0
  // has no chroma and skips both branches.
  if (mb->chroma_format == 3) {
    for (int p = 1; p < 3; p++)
      done |= filter_plane(mb, luma, mb->plane[p], mb->stride[p], true, 16, true);
  } else if (mb->chroma_format) {
    const bool is422 = mb->chroma_format == 2;
    // Picks from the per-format entries by the macroblock's own format, so the result does not
    // depend on the last deblock_select_chroma call.
    const plane_forms_t chroma = {
        {is422 ? pf->chroma_422_v : pf->chroma_420_v, pf->chroma[1]},
        is422 ? pf->chroma_422_mbaff : pf->chroma_420_mbaff,
        {is422 ? pf->chroma_422_intra_v : pf->chroma_420_intra_v, pf->chroma_intra[1]},
        is422 ? pf->chroma_422_intra_mbaff : pf->chroma_420_intra_mbaff};
    // A single call covers both components, as plane[1] holds the interleaved pairs.
    done |= filter_plane(mb, chroma, mb->plane[1], mb->stride[1], false, is422 ? 16 : 8, true);
  }
  return done;
}
