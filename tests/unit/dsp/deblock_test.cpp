// Deblocking against edges worked out by hand from H.264 clause 8.7 and its tables.
#include "dsp/deblock.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/table_file.h"

namespace {

deblock_function_t portable() {
  deblock_function_t t;
  deblock_init(0, &t);
  return t;
}

std::vector<std::vector<int>> load_table(const char *name) { return lorv_test::table_rows("deblock", name); }

TEST(DeblockTables, MatchTheStandardAndClipOutside) {
  const auto ab = load_table("deblock_alpha_beta.txt");
  const auto tc = load_table("deblock_tc0.txt");
  ASSERT_EQ(ab.size(), 52u);
  ASSERT_EQ(tc.size(), 52u);
  for (int i = -DEBLOCK_INDEX_PAD; i < 52 + DEBLOCK_INDEX_PAD; i++) {
    const int c = i < 0 ? 0 : i > 51 ? 51 : i;  // Clip3(0, 51, qPav + offset)
    EXPECT_EQ(deblock_alpha(i), ab[c][1]) << "alpha at " << i;
    EXPECT_EQ(deblock_beta(i), ab[c][2]) << "beta at " << i;
    EXPECT_EQ(deblock_tc0(i, 0), -1) << "bS 0 at " << i;
    for (int bs = 1; bs <= 3; bs++) EXPECT_EQ(deblock_tc0(i, bs), tc[c][bs]) << i << " bS " << bs;
  }
}

TEST(DeblockTables, QpThreshold) {
  EXPECT_EQ(deblock_qp_threshold(0, 0, 0), 15);
  EXPECT_EQ(deblock_qp_threshold(4, -2, 3), 14);  // 15 - (-2) - 3
  EXPECT_EQ(deblock_qp_threshold(6, 2, -4), 13);  // a negative chroma offset does not count
  // At the threshold no edge of the macroblock's own passes: alpha or beta is 0.
  for (int a = -12; a <= 12; a += 2)
    for (int b = -12; b <= 12; b += 2)
      for (int c = -12; c <= 12; c++) {
        const int t = deblock_qp_threshold(a, b, c);
        if (t >= 0 && t <= 51) {
          EXPECT_TRUE(deblock_alpha(t + a) == 0 || deblock_beta(t + b) == 0) << a << " " << b;
        }
      }
  EXPECT_FALSE(deblock_filter_inner(15, 15, 0));
  EXPECT_TRUE(deblock_filter_inner(16, 15, 0));
  EXPECT_FALSE(deblock_filter_inner(30, 15, 1));
}

// One line across an edge: p3 p2 p1 p0 | q0 q1 q2 q3.
typedef std::vector<int> Line;

// indexA = indexB = 36: alpha 50, beta 11, tC0 2 / 3 / 4 for bS 1 / 2 / 3.
// On 60 62 64 66 | 90 92 94 96: ap = aq = 4 < beta, so tC = tC0 + 2 and p1,
// q1 move by Clip3(-tC0, tC0, (62 + 78 - 128) >> 1 = 6) and by -6 clipped;
// delta = Clip3(-tC, tC, (96 - 28 + 4) >> 3 = 9). bS 4: |p0 - q0| = 24 is
// not below (50 >> 2) + 2, so only p0 = (128 + 66 + 92 + 2) >> 2 and
// q0 = (184 + 90 + 64 + 2) >> 2 change. The second line has a gap of 8 and
// takes the strong filter's three-sample forms.
const Line kStep = {60, 62, 64, 66, 90, 92, 94, 96};
const Line kSmallStep = {74, 76, 78, 80, 88, 90, 92, 94};
struct StrengthCase {
  int bs;
  Line in, out;
};
const StrengthCase kLumaCases[] = {
    {1, kStep, {60, 62, 66, 70, 86, 90, 94, 96}},
    {2, kStep, {60, 62, 67, 71, 85, 89, 94, 96}},
    {3, kStep, {60, 62, 68, 72, 84, 88, 94, 96}},
    {4, kStep, {60, 62, 64, 72, 85, 92, 94, 96}},
    // (76 + 156 + 160 + 176 + 90 + 4) >> 3 = 82, (76 + 78 + 80 + 88 + 2) >> 2 = 81,
    // (148 + 228 + 78 + 80 + 88 + 4) >> 3 = 78, and the mirror images.
    {4, kSmallStep, {74, 78, 81, 82, 86, 88, 90, 94}},
    // bS 1 with tC 4: delta (32 - 12 + 4) >> 3 = 3, p1 + 2, q1 - 2.
    {1, kSmallStep, {74, 76, 80, 83, 85, 88, 92, 94}},
    // ap = 16 is not below beta: p1 stays and tC is only tC0 + 1 = 3.
    {1, {60, 50, 64, 66, 90, 92, 94, 96}, {60, 50, 64, 69, 87, 90, 94, 96}},
    // bS 4 at a gap of (alpha >> 2) + 2 = 14: not small, p0 = (156 + 80 + 96 + 2) >> 2.
    {4, {74, 76, 78, 80, 94, 96, 98, 100}, {74, 76, 78, 83, 91, 96, 98, 100}},
    // A gap of 13 is small: (76 + 156 + 160 + 186 + 95 + 4) >> 3 = 84 ...
    {4, {74, 76, 78, 80, 93, 95, 97, 99}, {74, 78, 82, 84, 89, 91, 95, 99}},
    // ap = 18: the p side takes (2 p1 + p0 + q1 + 2) >> 2, the q side the long forms.
    {4, {74, 60, 78, 80, 88, 90, 92, 94}, {74, 60, 78, 82, 86, 88, 90, 94}},
};

// A 16x16 area with a vertical (dir 0) or horizontal (dir 1) edge at its
// middle: every line across it is `line`, flat beyond.
struct EdgeBuffer {
  static constexpr int kStride = 40;
  uint8_t buf[kStride * 40];
  int dir;
  EdgeBuffer(int dir_, const Line &line) : dir(dir_) {
    for (int a = -16; a < 16; a++)   // across the edge
      for (int l = -4; l < 20; l++)  // along it
        at(a, l) = (uint8_t)line[a < -4 ? 0 : a > 3 ? 7 : a + 4];
  }
  // `across` counts from q0 (0) backwards to p0 (-1); `along` the line.
  uint8_t &at(int across, int along) {
    return dir ? buf[(across + 16) * kStride + along + 4]
               : buf[(along + 4) * kStride + across + 16];
  }
  uint8_t *edge() { return &at(0, 0); }
  Line line(int along) {
    Line l;
    for (int i = -4; i < 4; i++) l.push_back(at(i, along));
    return l;
  }
};

TEST(DeblockLuma, EdgeAtEachStrength) {
  const deblock_function_t t = portable();
  for (const StrengthCase &c : kLumaCases)
    for (int dir = 0; dir < 2; dir++) {
      SCOPED_TRACE(testing::Message() << "bS " << c.bs << " dir " << dir);
      EdgeBuffer e(dir, c.in);
      const int alpha = deblock_alpha(36), beta = deblock_beta(36);
      ASSERT_EQ(alpha, 50);
      ASSERT_EQ(beta, 11);
      if (c.bs == 4) {
        t.luma_intra[dir](e.edge(), EdgeBuffer::kStride, alpha, beta);
      } else {
        const int8_t tc0 = (int8_t)deblock_tc0(36, c.bs);
        const int8_t tc[4] = {tc0, tc0, tc0, tc0};
        t.luma[dir](e.edge(), EdgeBuffer::kStride, alpha, beta, tc);
      }
      for (int l = -2; l < 18; l++) EXPECT_EQ(e.line(l), l >= 0 && l < 16 ? c.out : c.in) << l;
    }
}

// filterSamplesFlag: |p0 - q0| < alpha, |p1 - p0| < beta, |q1 - q0| < beta.
TEST(DeblockLuma, FilterSamplesConditions) {
  const deblock_function_t t = portable();
  struct Case {
    Line in;
    int alpha, beta;
    bool filtered;
  } cases[] = {
      {kStep, 24, 11, false},  // |p0 - q0| = 24 = alpha
      {kStep, 25, 11, true},
      {kStep, 50, 2, false},  // |p1 - p0| = 2 = beta
      {kStep, 50, 3, true},
      {{60, 62, 64, 66, 90, 95, 94, 96}, 50, 5, false},  // |q1 - q0| = 5 = beta
      {{60, 62, 64, 66, 90, 95, 94, 96}, 50, 6, true},
      {{60, 62, 50, 66, 90, 92, 94, 96}, 50, 16, false},  // |p1 - p0| = 16
  };
  const int8_t tc[4] = {2, 2, 2, 2};
  for (const Case &c : cases)
    for (int dir = 0; dir < 2; dir++) {
      EdgeBuffer e(dir, c.in);
      t.luma[dir](e.edge(), EdgeBuffer::kStride, c.alpha, c.beta, tc);
      EXPECT_EQ(e.line(5) != c.in, c.filtered) << "alpha " << c.alpha << " beta " << c.beta;
      EdgeBuffer s(dir, c.in);
      t.luma_intra[dir](s.edge(), EdgeBuffer::kStride, c.alpha, c.beta);
      EXPECT_EQ(s.line(5) != c.in, c.filtered) << "strong, alpha " << c.alpha << " beta " << c.beta;
    }
}

TEST(DeblockLuma, QuartersFollowTheirOwnStrength) {
  const deblock_function_t t = portable();
  EdgeBuffer e(0, kStep);
  const int8_t tc[4] = {-1, 2, 3, 4};  // bS 0, 1, 2, 3
  t.luma[0](e.edge(), EdgeBuffer::kStride, 50, 11, tc);
  for (int l = 0; l < 16; l++) EXPECT_EQ(e.line(l), l < 4 ? kStep : kLumaCases[l / 4 - 1].out) << l;
}

// --- chroma --------------------------------------------------------------------

// Interleaved U,V across an edge: p1 p0 | q0 q1 of U, then of V.
// U 64 66 | 90 92 at tC0 2: tC 3, delta Clip3(-3, 3, 9) = 3; p1 and q1 stay.
// V 100 110 | 120 118: delta (40 - 18 + 4) >> 3 = 3.
// bS 4: U p0 (128 + 66 + 92 + 2) >> 2 = 72, q0 (184 + 90 + 64 + 2) >> 2 = 85;
//       V p0 (200 + 110 + 118 + 2) >> 2 = 107, q0 (236 + 120 + 100 + 2) >> 2 = 114.
const int kChromaIn[2][4] = {{64, 66, 90, 92}, {100, 110, 120, 118}};
const int kChromaNormal[2][4] = {{64, 69, 87, 92}, {100, 113, 117, 118}};
const int kChromaStrong[2][4] = {{64, 72, 85, 92}, {100, 107, 114, 118}};

struct ChromaBuffer {
  static constexpr int kStride = 64;
  uint8_t buf[kStride * 40];
  int dir;
  explicit ChromaBuffer(int dir_) : dir(dir_) {
    for (int a = -8; a < 8; a++)
      for (int l = -4; l < 20; l++)
        for (int c = 0; c < 2; c++)
          at(a, l, c) = (uint8_t)kChromaIn[c][a < -2 ? 0 : a > 1 ? 3 : a + 2];
  }
  // `across` in samples of one component from q0 (0); `along` likewise.
  uint8_t &at(int across, int along, int c) {
    const int x = dir ? 2 * along + c : 2 * across + c, y = dir ? across : along;
    return buf[(y + 10) * kStride + x + 16];
  }
  uint8_t *edge() { return &at(0, 0, 0); }
  bool line_is(int along, const int expected[2][4]) {
    for (int c = 0; c < 2; c++)
      for (int i = 0; i < 4; i++)
        if (at(i - 2, along, c) != expected[c][i]) return false;
    return true;
  }
};

TEST(DeblockChroma, EdgesOfEveryFormat) {
  const deblock_function_t t = portable();
  struct Case {
    const char *name;
    int dir, lines;
    deblock_inter_t normal;
    deblock_intra_t strong;
  } cases[] = {
      {"4:2:0 vertical", 0, 8, t.chroma_420_v, t.chroma_420_intra_v},
      {"4:2:2 vertical", 0, 16, t.chroma_422_v, t.chroma_422_intra_v},
      {"horizontal", 1, 8, t.chroma[1], t.chroma_intra[1]},
      {"4:2:0 field pair", 0, 4, t.chroma_420_mbaff, t.chroma_420_intra_mbaff},
      {"4:2:2 field pair", 0, 8, t.chroma_422_mbaff, t.chroma_422_intra_mbaff},
  };
  const int8_t tc[4] = {2, 2, 2, 2};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChromaBuffer n(c.dir), s(c.dir);
    c.normal(n.edge(), ChromaBuffer::kStride, 50, 11, tc);
    c.strong(s.edge(), ChromaBuffer::kStride, 50, 11);
    for (int l = -2; l < c.lines + 2; l++) {
      const bool inside = l >= 0 && l < c.lines;
      EXPECT_TRUE(n.line_is(l, inside ? kChromaNormal : kChromaIn)) << "normal, line " << l;
      EXPECT_TRUE(s.line_is(l, inside ? kChromaStrong : kChromaIn)) << "strong, line " << l;
    }
  }
  // Each quarter of a 4:2:0 vertical edge is two rows, of the horizontal edge two pairs.
  for (int dir = 0; dir < 2; dir++) {
    ChromaBuffer n(dir);
    const int8_t quarters[4] = {2, -1, 2, -1};
    (dir ? t.chroma[1] : t.chroma_420_v)(n.edge(), ChromaBuffer::kStride, 50, 11, quarters);
    for (int l = 0; l < 8; l++)
      EXPECT_TRUE(n.line_is(l, (l / 2) % 2 ? kChromaIn : kChromaNormal)) << dir << " line " << l;
  }
  // The generic entries follow the chroma format.
  deblock_function_t g = portable();
  EXPECT_EQ(g.chroma[0], g.chroma_420_v);
  deblock_select_chroma(&g, 2);
  EXPECT_EQ(g.chroma[0], g.chroma_422_v);
  EXPECT_EQ(g.chroma_intra[0], g.chroma_422_intra_v);
  EXPECT_EQ(g.chroma_mbaff, g.chroma_422_mbaff);
}

// --- strengths -------------------------------------------------------------------

struct Cache {
  uint8_t nnz[DEBLOCK_CACHE_SIZE] = {};
  int8_t ref[2][DEBLOCK_CACHE_SIZE];
  int16_t mv[2][DEBLOCK_CACHE_SIZE][2] = {};
  Cache() {
    memset(ref[0], 0, sizeof(ref[0]));
    memset(ref[1], -1, sizeof(ref[1]));
  }
  int i(int x, int y) { return deblock_cache_index(x, y); }
};

TEST(DeblockStrength, InterMacroblocks) {
  const deblock_function_t t = portable();
  struct Where {
    int dir, edge, seg;
  };
  struct Case {
    const char *name;
    void (*setup)(Cache &);
    int mvy_limit, bframe, expected;
    std::vector<Where> where;  // the strengths that become `expected`; all others 0
  } cases[] = {
      {"coefficients inside",
       [](Cache &c) { c.nnz[c.i(1, 2)] = 1; },
       4,
       0,
       2,
       {{0, 1, 2}, {0, 2, 2}, {1, 2, 1}, {1, 3, 1}}},
      {"coefficients in the left neighbour",
       [](Cache &c) { c.nnz[c.i(-1, 3)] = 1; },
       4,
       0,
       2,
       {{0, 0, 3}}},
      {"coefficients in the top neighbour",
       [](Cache &c) { c.nnz[c.i(2, -1)] = 1; },
       4,
       0,
       2,
       {{1, 0, 2}}},
      {"another picture",
       [](Cache &c) { c.ref[0][c.i(2, 0)] = 1; },
       4,
       0,
       1,
       {{0, 2, 0}, {0, 3, 0}, {1, 0, 2}, {1, 1, 2}}},
      {"horizontal difference 4",
       [](Cache &c) { c.mv[0][c.i(0, 0)][0] = -4; },
       4,
       0,
       1,
       {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}}},
      {"horizontal difference 3", [](Cache &c) { c.mv[0][c.i(0, 0)][0] = 3; }, 4, 0, 1, {}},
      {"vertical difference 4 in a frame",
       [](Cache &c) { c.mv[0][c.i(3, 3)][1] = 4; },
       4,
       0,
       1,
       {{0, 3, 3}, {1, 3, 3}}},
      {"vertical difference 3 in a frame",
       [](Cache &c) { c.mv[0][c.i(3, 3)][1] = -3; },
       4,
       0,
       1,
       {}},
      {"vertical difference 2 in a field",
       [](Cache &c) { c.mv[0][c.i(3, 3)][1] = 2; },
       2,
       0,
       1,
       {{0, 3, 3}, {1, 3, 3}}},
      {"vertical difference 1 in a field",
       [](Cache &c) { c.mv[0][c.i(3, 3)][1] = 1; },
       2,
       0,
       1,
       {}},
      {"list 1 in a B slice", [](Cache &c) { c.ref[1][c.i(-1, 1)] = 3; }, 4, 1, 1, {{0, 0, 1}}},
      {"list 1 in a P slice", [](Cache &c) { c.ref[1][c.i(-1, 1)] = 3; }, 4, 0, 1, {}},
      {"list 1 vector in a B slice",
       [](Cache &c) {
         for (int k = 0; k < DEBLOCK_CACHE_SIZE; k++) c.ref[1][k] = 2;
         c.mv[1][c.i(1, 1)][0] = 5;
       },
       4,
       1,
       1,
       {{0, 1, 1}, {0, 2, 1}, {1, 1, 1}, {1, 2, 1}}},
      {"coefficients win over vectors",
       [](Cache &c) {
         c.nnz[c.i(0, 0)] = 1;
         c.mv[0][c.i(0, 0)][0] = 64;
       },
       4,
       0,
       2,
       {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}}},
  };
  for (const Case &c : cases) {
    Cache cache;
    c.setup(cache);
    deblock_bs_t bs;
    memset(bs, 0xee, sizeof(bs));
    t.strength(cache.nnz, cache.ref, cache.mv, bs, c.mvy_limit, c.bframe);
    deblock_bs_t expected = {};
    for (const Where &w : c.where) expected[w.dir][w.edge][w.seg] = (uint8_t)c.expected;
    for (int d = 0; d < 2; d++)
      for (int e = 0; e < 4; e++)
        for (int s = 0; s < 4; s++)
          EXPECT_EQ(bs[d][e][s], expected[d][e][s])
              << c.name << ": dir " << d << " edge " << e << " segment " << s;
  }
}

// --- one macroblock ----------------------------------------------------------------

// Luma of a macroblock at (16, 16) of a 48x48 area and its neighbours, and
// an interleaved chroma plane (8 pairs by up to 16 rows) at (8, 16) pairs.
struct MbBuffer {
  static constexpr int kStride = 48, kCStride = 48;
  uint8_t luma[kStride * 48];
  uint8_t chroma[kCStride * 48];
  deblock_bs_t bs = {};
  deblock_mb_t mb = {};
  MbBuffer(int chroma_format = 0) {
    memset(luma, 100, sizeof(luma));
    memset(chroma, 100, sizeof(chroma));
    mb.plane[0] = luma + 16 * kStride + 16;
    mb.stride[0] = kStride;
    mb.plane[1] = chroma + 16 * kCStride + 16;
    mb.stride[1] = kCStride;
    mb.chroma_format = chroma_format;
    mb.qp = mb.qpc = 36;
    mb.inner = 1;
    mb.bs = bs;
  }
  uint8_t &y(int x, int yy) { return mb.plane[0][yy * kStride + x]; }
  uint8_t &c(int x, int yy, int comp) { return mb.plane[1][yy * kCStride + 2 * x + comp]; }
  // Every row (dir 0) or column (dir 1) of the macroblock crosses the edge
  // at `at` with `line`, flat on either side.
  void luma_step(int dir, int at, const Line &line, int from = -8, int to = 24) {
    for (int a = -16; a < 32; a++)
      for (int l = from; l < to; l++) {
        const int d = a - at, i = d < -4 ? 0 : d > 3 ? 7 : d + 4;
        (dir ? y(l, a) : y(a, l)) = (uint8_t)line[i];
      }
  }
  Line luma_line(int dir, int at, int along) {
    Line l;
    for (int d = -4; d < 4; d++) l.push_back(dir ? y(along, at + d) : y(at + d, along));
    return l;
  }
  int run() {
    const deblock_function_t t = portable();
    return deblock_macroblock(&t, &mb);
  }
};

deblock_neighbour_t neighbour(int qp, int intra = 0) { return {qp, qp, intra}; }

TEST(DeblockMacroblock, MacroblockEdges) {
  struct Case {
    const char *name;
    int dir;
    Line in;
    int qp, nqp, alpha_offset, intra, nintra, bs, bs3;
    Line out;
  } cases[] = {
      {"strengths from the table", 0, kStep, 36, 36, 0, 0, 0, 2, 0, kLumaCases[1].out},
      {"QP averaged with the neighbour's", 1, kStep, 30, 42, 0, 0, 0, 3, 0, kLumaCases[2].out},
      {"offset added to the index", 0, kStep, 34, 34, 2, 0, 0, 1, 0, kLumaCases[0].out},
      {"intra neighbour: bS 4", 0, kSmallStep, 36, 36, 0, 0, 1, 0, 0, kLumaCases[4].out},
      {"intra on top: bS 4", 1, kStep, 36, 36, 0, 1, 0, 0, 0, kLumaCases[3].out},
      {"intra on top beside a field macroblock: bS 3", 1, kStep, 36, 36, 0, 1, 0, 0, 1,
       kLumaCases[2].out},
      {"QP at the threshold", 0, kStep, 15, 15, 0, 1, 1, 3, 0, kStep},
      // |p0 - q0| = 52: alpha is 50 at 36 and 56 at 37; (36 + 37 + 1) >> 1 = 37.
      {"averaged QP rounds up", 0, {60, 62, 64, 66, 118, 120, 122, 124}, 36, 37, 0, 0, 0, 2, 0, {}},
      {"average of equal QPs",
       0,
       {60, 62, 64, 66, 118, 120, 122, 124},
       36,
       36,
       0,
       0,
       0,
       2,
       0,
       {60, 62, 64, 66, 118, 120, 122, 124}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MbBuffer b;
    b.luma_step(c.dir, 0, c.in);
    b.mb.qp = c.qp;
    b.mb.intra = c.intra;
    b.mb.inner = 0;
    b.mb.alpha_offset = b.mb.beta_offset = c.alpha_offset;
    b.mb.top_intra_bs3 = c.bs3;
    (c.dir ? b.mb.top : b.mb.left) = DEBLOCK_EDGE_NORMAL;
    (c.dir ? b.mb.top_mb : b.mb.left_mb)[0] = neighbour(c.nqp, c.nintra);
    memset(b.bs[c.dir][0], c.bs, 4);
    // Filters run (and are reported) wherever alpha and beta are above 0.
    const int ran = c.qp == 15 ? 0 : c.dir ? DEBLOCK_FILTERED_TOP : DEBLOCK_FILTERED_LEFT;
    EXPECT_EQ(b.run(), ran);
    for (int l = 0; l < 16; l++) {
      if (c.out.empty())
        EXPECT_NE(b.luma_line(c.dir, 0, l), c.in) << l;
      else
        EXPECT_EQ(b.luma_line(c.dir, 0, l), c.out) << l;
    }
  }
}

TEST(DeblockMacroblock, InternalEdges) {
  struct Case {
    const char *name;
    int dir, edge, intra, transform_8x8, inner;
    bool filtered;
    Line out;
  } cases[] = {
      {"edge 1", 0, 1, 0, 0, 1, true, kLumaCases[1].out},
      {"edge 3", 1, 3, 0, 0, 1, true, kLumaCases[1].out},
      {"edge 1 with the 8x8 transform", 0, 1, 0, 1, 1, false, kStep},
      {"edge 2 with the 8x8 transform", 1, 2, 0, 1, 1, true, kLumaCases[1].out},
      {"edge 3 with the 8x8 transform", 1, 3, 0, 1, 1, false, kStep},
      {"boundary edges only", 0, 2, 0, 0, 0, false, kStep},
      // (with the 8x8 transform, so that edges 1 and 3 leave the line alone)
      {"intra: bS 3 inside", 1, 2, 1, 1, 1, true, kLumaCases[2].out},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MbBuffer b;
    b.luma_step(c.dir, 4 * c.edge, kStep, 0, 16);
    b.mb.intra = c.intra;
    b.mb.transform_8x8 = c.transform_8x8;
    b.mb.inner = c.inner;
    memset(b.bs[c.dir][c.edge], 2, 4);
    EXPECT_EQ(b.run(), c.filtered ? DEBLOCK_FILTERED_INNER : 0);
    for (int l = 0; l < 16; l++) EXPECT_EQ(b.luma_line(c.dir, 4 * c.edge, l), c.out) << l;
  }
}

// Which chroma edge a luma edge's strengths reach: in 4:2:0 the chroma
// edges lie on luma edges 0 and 2 only, in 4:2:2 the horizontal ones on all
// four; 4:4:4 chroma is filtered like luma.
TEST(DeblockMacroblock, ChromaEdgesOfEachFormat) {
  struct Case {
    int format, dir, luma_edge, chroma_at;  // chroma sample of the edge, -1 none
    int transform_8x8;                      // chroma keeps its 4x4 edges
  } cases[] = {
      {1, 0, 2, 4, 1},  {1, 1, 2, 4, 1},  {2, 1, 1, 4, 1},  {2, 1, 3, 12, 1}, {1, 0, 0, 0, 0},
      {1, 0, 1, -1, 0}, {1, 0, 2, 4, 0},  {1, 0, 3, -1, 0}, {1, 1, 0, 0, 0},  {1, 1, 1, -1, 0},
      {1, 1, 2, 4, 0},  {1, 1, 3, -1, 0}, {2, 0, 0, 0, 0},  {2, 0, 1, -1, 0}, {2, 0, 2, 4, 0},
      {2, 0, 3, -1, 0}, {2, 1, 0, 0, 0},  {2, 1, 1, 4, 0},  {2, 1, 2, 8, 0},  {2, 1, 3, 12, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "format " << c.format << " dir " << c.dir << " edge " << c.luma_edge);
    MbBuffer b(c.format);
    b.mb.transform_8x8 = c.transform_8x8;
    const int rows = c.format == 2 ? 16 : 8;
    // Chroma 4x4 blocks alternate between 80 and 86 (U) and 120 and 112 (V).
    for (int y = -8; y < 24; y++)
      for (int x = -8; x < 16; x++) {
        const int odd = ((x + 8) / 4 + (y + 8) / 4) & 1;
        b.c(x, y, 0) = (uint8_t)(odd ? 86 : 80);
        b.c(x, y, 1) = (uint8_t)(odd ? 112 : 120);
      }
    uint8_t before[sizeof(b.chroma)];
    memcpy(before, b.chroma, sizeof(before));
    memset(b.bs[c.dir][c.luma_edge], 2, 4);
    if (c.luma_edge == 0) {
      (c.dir ? b.mb.top : b.mb.left) = DEBLOCK_EDGE_NORMAL;
      (c.dir ? b.mb.top_mb : b.mb.left_mb)[0] = neighbour(36);
    }
    b.run();
    for (int y = -8; y < 24; y++)
      for (int x = -8; x < 16; x++)
        for (int comp = 0; comp < 2; comp++) {
          const int across = c.dir ? y : x, along = c.dir ? x : y;
          const bool at_edge = c.chroma_at >= 0 &&
                               (across == c.chroma_at || across == c.chroma_at - 1) && along >= 0 &&
                               along < (c.dir ? 8 : rows);
          const uint8_t was = before[(y + 16) * MbBuffer::kCStride + 2 * (x + 8) + comp];
          EXPECT_EQ(b.c(x, y, comp) != was, at_edge) << "sample " << x << "," << y << " " << comp;
        }
  }
}

TEST(DeblockMacroblock, FourFourFourChromaIsLumaStyle) {
  MbBuffer b(3);
  uint8_t cb[48 * 48], cr[48 * 48];
  for (uint8_t *p : {cb, cr}) {
    memset(p, 100, 48 * 48);
    for (int y = 0; y < 16; y++)
      for (int i = 0; i < 8; i++)
        p[(16 + y) * 48 + 16 + 4 + i] = (uint8_t)kStep[i];  // edge 2 at x = 8
  }
  b.mb.plane[1] = cb + 16 * 48 + 16;
  b.mb.plane[2] = cr + 16 * 48 + 16;
  b.mb.stride[1] = b.mb.stride[2] = 48;
  b.mb.qp = 20;  // luma would not filter; chroma QP 36 does
  b.mb.qpc = 36;
  memset(b.bs[0][2], 2, 4);
  b.run();
  for (uint8_t *p : {cb, cr})
    for (int y = 0; y < 16; y++) {
      Line l;
      for (int i = 0; i < 8; i++) l.push_back(p[(16 + y) * 48 + 16 + 4 + i]);
      EXPECT_EQ(l, kLumaCases[1].out) << y;  // p1 and q1 move: the luma form
    }
}

// Field macroblock pairs: the left edge against two neighbours (by row
// parity, or by upper and lower half), the top edge of a frame pair below a
// field pair once per field.
TEST(DeblockMacroblock, MixedEdgesOfFieldPairs) {
  // Half 0 at bS 2, half 1 at bS 1 (both QP 36), or half 0 left alone by its
  // neighbour's QP ((36 + 10 + 1) >> 1 = 23: alpha 10 is below the gap of 24).
  struct Halves {
    int qp0, qp1;
    Line out0, out1;
    int chroma0, chroma1;  // U p0 after filtering: bS 2 gives 66 + 4, bS 1 66 + 3
  } halves[] = {
      {36, 36, kLumaCases[1].out, kLumaCases[0].out, 70, 69},
      {10, 36, kStep, kLumaCases[0].out, 66, 69},
  };
  for (int kind : {DEBLOCK_EDGE_LEFT_FIELD_PAIR, DEBLOCK_EDGE_LEFT_FRAME_PAIR})
    for (const Halves &c : halves) {
      const bool by_parity = kind == DEBLOCK_EDGE_LEFT_FIELD_PAIR;
      SCOPED_TRACE(testing::Message() << (by_parity ? "beside a field pair" : "beside a frame pair")
                                      << ", neighbour QPs " << c.qp0 << " " << c.qp1);
      MbBuffer b(1);
      b.luma_step(0, 0, kStep);
      for (int y = 0; y < 8; y++)
        for (int d = -2; d < 2; d++)
          for (int comp = 0; comp < 2; comp++) b.c(d, y, comp) = (uint8_t)kChromaIn[0][d + 2];
      b.mb.left = kind;
      b.mb.inner = 0;
      b.mb.left_mb[0] = neighbour(c.qp0);
      b.mb.left_mb[1] = neighbour(c.qp1);
      memset(b.mb.left_bs[0], 2, 4);
      memset(b.mb.left_bs[1], 1, 4);
      b.run();
      for (int y = 0; y < 16; y++) {
        const bool first = by_parity ? y % 2 == 0 : y < 8;
        EXPECT_EQ(b.luma_line(0, 0, y), first ? c.out0 : c.out1) << "luma row " << y;
      }
      for (int y = 0; y < 8; y++) {
        const bool first = by_parity ? y % 2 == 0 : y < 4;
        EXPECT_EQ(b.c(-1, y, 0), first ? c.chroma0 : c.chroma1) << "chroma row " << y;
      }
    }

  // Top field rows -2, -4, ... against rows 0, 2, ... with the intra top
  // field macroblock (bS 3, not 4); bottom field rows -1, -3, ... against
  // 1, 3, ... at bS 1 with the other line.
  MbBuffer b;
  for (int x = 0; x < 16; x++)
    for (int i = 0; i < 8; i++) {
      b.y(x, 2 * (i - 4)) = (uint8_t)kStep[i];
      b.y(x, 2 * (i - 4) + 1) = (uint8_t)kSmallStep[i];
    }
  b.mb.top = DEBLOCK_EDGE_TOP_FIELD_PAIR;
  b.mb.inner = 0;
  b.mb.top_mb[0] = neighbour(36, 1);
  b.mb.top_mb[1] = neighbour(36);
  memset(b.mb.top_bs[1], 1, 4);
  b.run();
  for (int x = 0; x < 16; x++) {
    Line top, bottom;
    for (int i = 0; i < 8; i++) {
      top.push_back(b.y(x, 2 * (i - 4)));
      bottom.push_back(b.y(x, 2 * (i - 4) + 1));
    }
    EXPECT_EQ(top, kLumaCases[2].out) << x;
    EXPECT_EQ(bottom, kLumaCases[5].out) << x;
  }
}

}  // namespace
