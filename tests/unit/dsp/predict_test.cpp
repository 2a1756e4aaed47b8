// Intra predictors checked against values worked out from the H.264 clause 8.3 formulas.
#include "dsp/predict.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

namespace {

// A reconstruction buffer with one block in it and its neighbours around it:
// the row above is row 0 of the buffer, the column to the left column 7.
struct RecBuffer {
  // One row above the block, up to 16 rows of block and three spare rows below, so that a
  // predictor writing slightly past the bottom still lands inside buf, where
  // PredictorsWriteOnlyTheirBlock can notice it.
  static constexpr int kRows = 20;
  alignas(16) uint8_t buf[REC_STRIDE * kRows];
  // Points into this object's own buf: a copied RecBuffer would keep pointing at the original's
  // samples, so the tests declare each buffer in place. Starting at row 1, column 8 keeps the
  // negative offsets for the top row, the left column and the corner (buf[7]) inside the array.
  uint8_t *blk = buf + REC_STRIDE + 8;

  // buf has no initial value, so a test has to fill it before anything reads a sample it did not
  // set itself.
  void fill(uint8_t v) { memset(buf, v, sizeof(buf)); }
  // A vector longer than the block is wide also sets the top-right neighbours: eight values above
  // a 4x4 block put p(4..7,-1) in place as well.
  void set_top(const std::vector<int> &v) {
    // The cast keeps the index signed, since the offset from blk is negative for the row above.
    for (size_t x = 0; x < v.size(); x++) blk[-REC_STRIDE + (int)x] = (uint8_t)v[x];
  }
  void set_left(const std::vector<int> &v) {
    for (size_t y = 0; y < v.size(); y++) blk[(int)y * REC_STRIDE - 1] = (uint8_t)v[y];
  }
  void set_corner(int v) { blk[-REC_STRIDE - 1] = (uint8_t)v; }
  // Widened to int so that failures print numbers instead of characters and values compare
  // directly with the int vectors of the tests.
  int at(int x, int y) const { return blk[y * REC_STRIDE + x]; }
  // Collects the samples row by row, the order in which the expected lists are written, so a whole
  // block can be compared with one EXPECT_EQ.
  std::vector<int> block(int w, int h) const {
    std::vector<int> out;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) out.push_back(at(x, y));
    return out;
  }
};

// The parentheses matter: braces would build a vector of the two values w * h and v instead of w *
// h copies of v.
std::vector<int> flat(int w, int h, int v) { return std::vector<int>(w * h, v); }

// Tests that run a predictor get their table here, always with 0 as the first argument of
// predict_init, so they all exercise the same set of functions.
intra_predict_table_t portable_tables() {
  intra_predict_table_t t;
  predict_init(0, &t);
  return t;
}

// --- 4x4 ---------------------------------------------------------------------

// p(-1,-1) = 60, p(0..7,-1) and p(-1,0..3) below; the expected blocks follow
// clause 8.3.1.2.1-9 (e.g. down-left (0,0) = (10 + 2*30 + 45 + 2) >> 2 = 29,
// (3,3) = (200 + 3*255 + 2) >> 2 = 241; horizontal-up (3,1) = (150 + 3*33 + 2) >> 2 = 62).
const std::vector<int> kTop4 = {10, 30, 45, 90, 100, 140, 200, 255};
// The two edges have different sums, 175 for the first four top samples and 274 for the left, so a
// DC variant that averages the wrong edge gives a wrong value.
const std::vector<int> kLeft4 = {20, 71, 150, 33};

// Runs each listed mode on the same neighbours and compares all 16 samples. The half-sample modes
// mix two roundings: vertical-right (0,0) is the two-tap (60 + 10 + 1) >> 1 = 35, while (0,1) is
// the three-tap (20 + 2*60 + 10 + 2) >> 2 = 38.
TEST(Predict4x4, EveryModeMatchesTheStandard) {
  struct Case {
    int mode;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {INTRA_NxN_V, {10, 30, 45, 90, 10, 30, 45, 90, 10, 30, 45, 90, 10, 30, 45, 90}},
      {INTRA_NxN_H, {20, 20, 20, 20, 71, 71, 71, 71, 150, 150, 150, 150, 33, 33, 33, 33}},
      {INTRA_NxN_DC, flat(4, 4, 56)},       // (175 + 274 + 4) >> 3
      {INTRA_NxN_DC_LEFT, flat(4, 4, 69)},  // (274 + 2) >> 2
      {INTRA_NxN_DC_TOP, flat(4, 4, 44)},   // (175 + 2) >> 2
      {INTRA_NxN_DC_128, flat(4, 4, 128)},
      {INTRA_NxN_DDL, {29, 53, 81, 108, 53, 81, 108, 145, 81, 108, 145, 199, 108, 145, 199, 241}},
      {INTRA_NxN_DDR, {38, 28, 29, 53, 43, 38, 28, 29, 78, 43, 38, 28, 101, 78, 43, 38}},
      {INTRA_NxN_VR, {35, 20, 38, 68, 38, 28, 29, 53, 43, 35, 20, 38, 78, 38, 28, 29}},
      {INTRA_NxN_HD, {40, 38, 28, 29, 46, 43, 40, 38, 111, 78, 46, 43, 92, 101, 111, 78}},
      {INTRA_NxN_VL, {20, 38, 68, 95, 29, 53, 81, 108, 38, 68, 95, 120, 53, 81, 108, 145}},
      {INTRA_NxN_HU, {46, 78, 111, 101, 111, 101, 92, 62, 92, 62, 33, 33, 33, 33, 33, 33}},
  };
  const intra_predict_table_t t = portable_tables();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    // A new buffer per mode keeps one prediction from being mistaken for the result of the next
    // when a predictor leaves samples unwritten.
    RecBuffer rb;
    rb.fill(0);
    rb.set_top(kTop4);
    rb.set_left(kLeft4);
    rb.set_corner(60);
    // The 4x4 predictors get no edge argument; they read their neighbours straight from the
    // picture at negative offsets from blk, which is why the setters run first.
    t.predict_4x4[c.mode](rb.blk);
    EXPECT_EQ(rb.block(4, 4), c.expected);
  }
}

// --- 8x8 ---------------------------------------------------------------------

// Unfiltered neighbours of an 8x8 block: corner 90, p(0..15,-1), p(-1,0..7).
const std::vector<int> kTop8 = {12,  40, 41, 77,  130, 128, 200, 180,
                                160, 90, 60, 255, 250, 3,   17,  99};
const std::vector<int> kLeft8 = {33, 66, 120, 121, 80, 250, 7, 64};

// Pins down the edge layout that the 8x8 predictors rely on: the left column runs upwards from
// entry 7 to 14, the corner is 15, the top row 16..23 and the top-right 24..31. Entries 6 and 32
// repeat the outermost samples, here 50 and 79. Entry 15 is (33 + 2*90 + 12 + 2) >> 2 = 56 in all
// four cases, since the corner sample stays in the buffer even when the flag for it is absent.
TEST(Predict8x8, EdgeFilterFollowsClause83221) {
  // Entries 6..32. With the top-left: edge[14] = (90 + 2*33 + 66 + 2) >> 2 = 56
  // and edge[16] = (90 + 2*12 + 40 + 2) >> 2 = 39; without it the first
  // sample stands in: (3*33 + 66 + 2) >> 2 = 41 and (3*12 + 40 + 2) >> 2 = 19.
  // Without the top-right, p(8..15,-1) are p(7,-1) = 180: edge[23] =
  // (200 + 3*180 + 2) >> 2 = 185 and entries 24..32 stay 180.
  struct Case {
    int neighbours;
    std::vector<int> expected;
  };
  // Left and top are present in each case; only the two optional neighbours vary, which gives four
  // combinations.
  const int base = INTRA_NB_LEFT | INTRA_NB_TOP;
  // clang-format off
  // Entries 6..23 (left column, corner, top), then 24..32 (top-right).
  const Case cases[] = {
      {base | INTRA_NB_TOPLEFT | INTRA_NB_TOPRIGHT,
       {50, 50, 82, 147, 133, 111, 107, 71, 56, 56, 39, 33, 50, 81, 116, 147, 177, 180,
        148, 100, 116, 205, 190, 68, 34, 79, 79}},
      {base | INTRA_NB_TOPLEFT,
       {50, 50, 82, 147, 133, 111, 107, 71, 56, 56, 39, 33, 50, 81, 116, 147, 177, 185,
        180, 180, 180, 180, 180, 180, 180, 180, 180}},
      {base | INTRA_NB_TOPRIGHT,
       {50, 50, 82, 147, 133, 111, 107, 71, 41, 56, 19, 33, 50, 81, 116, 147, 177, 180,
        148, 100, 116, 205, 190, 68, 34, 79, 79}},
      {base,
       {50, 50, 82, 147, 133, 111, 107, 71, 41, 56, 19, 33, 50, 81, 116, 147, 177, 185,
        180, 180, 180, 180, 180, 180, 180, 180, 180}},
  };
  // clang-format on
  const intra_predict_table_t t = portable_tables();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.neighbours);
    RecBuffer rb;
    rb.fill(0);
    rb.set_top(kTop8);
    rb.set_left(kLeft8);
    rb.set_corner(90);
    uint8_t edge[INTRA_8x8_EDGE_SIZE];
    // 0xEE is 238, a value that no expected entry has, so an entry the filter leaves alone stays
    // recognisable.
    memset(edge, 0xEE, sizeof(edge));
    // The third argument says which neighbours exist and the last which parts of the edge to
    // produce. The top-left is never requested on its own; it only changes how the ends next to
    // the corner are filtered.
    t.predict_8x8_filter(rb.blk, edge, c.neighbours,
                         INTRA_NB_LEFT | INTRA_NB_TOP | INTRA_NB_TOPRIGHT);
    EXPECT_EQ(std::vector<int>(edge + 6, edge + 33), c.expected);
    // The entries on both sides of 6..32 must keep the marker, which catches a filter that writes
    // beyond the range it owns.
    for (int i : {0, 1, 2, 3, 4, 5, 33, 34, 35}) EXPECT_EQ(edge[i], 0xEE) << "entry " << i;
  }
}

// A caller may ask for just the part of the edge its mode needs. The corner, entry 15, comes with
// the left request, so a mode that reads the corner has to request the left part.
TEST(Predict8x8, EdgeFilterFillsOnlyTheRequestedParts) {
  struct Case {
    int request, first, last;  // the entries [first, last] that get written
  };
  const Case cases[] = {
      {INTRA_NB_LEFT, 6, 15},
      {INTRA_NB_TOP, 16, 23},
      {INTRA_NB_TOPRIGHT, 24, 32},
  };
  const intra_predict_table_t t = portable_tables();
  RecBuffer rb;
  rb.fill(0);
  rb.set_top(kTop8);
  rb.set_left(kLeft8);
  rb.set_corner(90);
  // With the full neighbour set, only the request can decide which entries are written.
  const int all = INTRA_NB_LEFT | INTRA_NB_TOP | INTRA_NB_TOPLEFT | INTRA_NB_TOPRIGHT;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    uint8_t edge[INTRA_8x8_EDGE_SIZE];
    memset(edge, 0xEE, sizeof(edge));
    t.predict_8x8_filter(rb.blk, edge, all, c.request);
    for (int i = 0; i < INTRA_8x8_EDGE_SIZE; i++) {
      // Comparing with the marker works because none of the filtered values for these neighbours
      // is 238; new sample values in kTop8 or kLeft8 must keep it that way.
      const bool written = i >= c.first && i <= c.last;
      EXPECT_EQ(edge[i] != 0xEE, written) << "entry " << i;
    }
  }
}

// The filtered edge with every neighbour present (first row of the filter
// table above), written out as p'(x,-1) and p'(-1,y).
std::vector<uint8_t> filtered_edge() {
  const int entries[] = {50,  50,  82,  147, 133, 111, 107, 71,  56,  56, 39, 33, 50, 81,
                         116, 147, 177, 180, 148, 100, 116, 205, 190, 68, 34, 79, 79};
  // The 27 values go to entries 6..32 and the rest stays 0, so a predictor that reads outside the
  // filled range picks up zeros and misses its expected block.
  std::vector<uint8_t> edge(INTRA_8x8_EDGE_SIZE, 0);
  for (int i = 0; i < 27; i++) edge[6 + i] = (uint8_t)entries[i];
  return edge;
}

// Feeds the predictors a fixed edge instead of one made by the filter, so a filter error cannot
// show up here as a predictor error. First samples to check by hand: vertical-right (56 + 39 + 1)
// >> 1 = 48, vertical-left (39 + 33 + 1) >> 1 = 36 and horizontal-up (56 + 71 + 1) >> 1 = 64.
TEST(Predict8x8, EveryModeMatchesTheStandard) {
  // p'(x,-1) = 39 33 50 81 116 147 177 180 | 148 100 116 205 190 68 34 79,
  // p'(-1,y) = 56 71 107 111 133 147 82 50, p'(-1,-1) = 56. E.g. down-left
  // (7,7) = (34 + 3*79 + 2) >> 2 = 68, down-right (0,0) = (39 + 2*56 + 56 + 2) >> 2 = 52,
  // horizontal-up (7,3) = (82 + 3*50 + 2) >> 2 = 58.
  struct Case {
    int mode;
    std::vector<int> expected;
  };
  // clang-format off
  const Case cases[] = {
      {INTRA_NxN_DC, flat(8, 8, 99)},       // (823 + 757 + 8) >> 4
      {INTRA_NxN_DC_LEFT, flat(8, 8, 95)},  // (757 + 4) >> 3
      {INTRA_NxN_DC_TOP, flat(8, 8, 103)},  // (823 + 4) >> 3
      {INTRA_NxN_DC_128, flat(8, 8, 128)},
    {INTRA_NxN_DDL,
     {39,  54,  82, 115, 147, 170, 171, 144,
      54,  82, 115, 147, 170, 171, 144, 116,
      82, 115, 147, 170, 171, 144, 116, 134,
      115, 147, 170, 171, 144, 116, 134, 179,
      147, 170, 171, 144, 116, 134, 179, 163,
      170, 171, 144, 116, 134, 179, 163,  90,
      171, 144, 116, 134, 179, 163,  90,  54,
      144, 116, 134, 179, 163,  90,  54,  68}},
    {INTRA_NxN_DDR,
     {52,  42,  39,  54,  82, 115, 147, 170,
      60,  52,  42,  39,  54,  82, 115, 147,
      76,  60,  52,  42,  39,  54,  82, 115,
      99,  76,  60,  52,  42,  39,  54,  82,
      116,  99,  76,  60,  52,  42,  39,  54,
      131, 116,  99,  76,  60,  52,  42,  39,
      127, 131, 116,  99,  76,  60,  52,  42,
      90, 127, 131, 116,  99,  76,  60,  52}},
    {INTRA_NxN_VR,
     {48,  36,  42,  66,  99, 132, 162, 179,
      52,  42,  39,  54,  82, 115, 147, 170,
      60,  48,  36,  42,  66,  99, 132, 162,
      76,  52,  42,  39,  54,  82, 115, 147,
      99,  60,  48,  36,  42,  66,  99, 132,
      116,  76,  52,  42,  39,  54,  82, 115,
      131,  99,  60,  48,  36,  42,  66,  99,
      127, 116,  76,  52,  42,  39,  54,  82}},
    {INTRA_NxN_HD,
     {56,  52,  42,  39,  54,  82, 115, 147,
      64,  60,  56,  52,  42,  39,  54,  82,
      89,  76,  64,  60,  56,  52,  42,  39,
      109,  99,  89,  76,  64,  60,  56,  52,
      122, 116, 109,  99,  89,  76,  64,  60,
      140, 131, 122, 116, 109,  99,  89,  76,
      115, 127, 140, 131, 122, 116, 109,  99,
      66,  90, 115, 127, 140, 131, 122, 116}},
    {INTRA_NxN_VL,
     {36,  42,  66,  99, 132, 162, 179, 164,
      39,  54,  82, 115, 147, 170, 171, 144,
      42,  66,  99, 132, 162, 179, 164, 124,
      54,  82, 115, 147, 170, 171, 144, 116,
      66,  99, 132, 162, 179, 164, 124, 108,
      82, 115, 147, 170, 171, 144, 116, 134,
      99, 132, 162, 179, 164, 124, 108, 161,
      115, 147, 170, 171, 144, 116, 134, 179}},
    {INTRA_NxN_HU,
     {64,  76,  89,  99, 109, 116, 122, 131,
      89,  99, 109, 116, 122, 131, 140, 127,
      109, 116, 122, 131, 140, 127, 115,  90,
      122, 131, 140, 127, 115,  90,  66,  58,
      140, 127, 115,  90,  66,  58,  50,  50,
      115,  90,  66,  58,  50,  50,  50,  50,
      66,  58,  50,  50,  50,  50,  50,  50,
      50,  50,  50,  50,  50,  50,  50,  50}},
  };
  // clang-format on
  const intra_predict_table_t t = portable_tables();
  const std::vector<uint8_t> edge = filtered_edge();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    RecBuffer rb;
    // The neighbours in the picture are all 0, so a directional or averaging predictor that read
    // them instead of the filtered edge would not match.
    rb.fill(0);
    t.predict_8x8[c.mode](rb.blk, edge.data());
    EXPECT_EQ(rb.block(8, 8), c.expected);
  }
  RecBuffer rb;
  // Vertical and horizontal are plain copies, so they are compared with the edge itself. The left
  // column is stored bottom to top, hence 14 - y: row 0 repeats edge[14] = 56 and row 7 repeats
  // edge[7] = 50.
  t.predict_8x8[INTRA_NxN_V](rb.blk, edge.data());
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) EXPECT_EQ(rb.at(x, y), edge[16 + x]);
  t.predict_8x8[INTRA_NxN_H](rb.blk, edge.data());
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) EXPECT_EQ(rb.at(x, y), edge[14 - y]);
}

// --- 16x16 -------------------------------------------------------------------

TEST(Predict16x16, DcVariantsAverageTheirEdges) {
  RecBuffer rb;
  rb.fill(0);
  // The top rises while the left falls and their sums are far apart, so swapped edges or a missing
  // sample change the averages.
  std::vector<int> top(16), left(16);
  for (int i = 0; i < 16; i++) {
    top[i] = 3 * i + 1;  // sum 376
    left[i] = 200 - i;   // sum 3080
  }
  rb.set_top(top);
  rb.set_left(left);
  rb.set_corner(0);
  const intra_predict_table_t t = portable_tables();
  struct Case {
    int mode, value;
  };
  const Case cases[] = {
      {INTRA_16x16_DC, 108},       // (376 + 3080 + 16) >> 5
      {INTRA_16x16_DC_LEFT, 193},  // (3080 + 8) >> 4
      {INTRA_16x16_DC_TOP, 24},    // (376 + 8) >> 4
      {INTRA_16x16_DC_128, 128},
  };
  // One buffer serves all the cases, because a predictor changes only the block and the neighbours
  // survive from one mode to the next.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    t.predict_16x16[c.mode](rb.blk);
    EXPECT_EQ(rb.block(16, 16), flat(16, 16, c.value));
  }
}

TEST(Predict16x16, PlaneReproducesALinearRamp) {
  // p(x,y) = 10 + 3x + 2y on the neighbours: H = 1224, V = 816, b = 96,
  // c = 64, a = 1440, so pred = (336 + 96x + 64y) >> 5 = 10 + 3x + 2y.
  RecBuffer rb;
  rb.fill(0);
  std::vector<int> top(16), left(16);
  for (int i = 0; i < 16; i++) {
    // The ramp formula at y = -1; the left column below is the same formula at x = -1 and the
    // corner has both. The largest prediction is 10 + 45 + 30 = 85, so clipping plays no part in
    // this test.
    top[i] = 10 + 3 * i - 2;
    left[i] = 10 - 3 + 2 * i;
  }
  rb.set_top(top);
  rb.set_left(left);
  rb.set_corner(10 - 3 - 2);
  portable_tables().predict_16x16[INTRA_16x16_PLANE](rb.blk);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) EXPECT_EQ(rb.at(x, y), 10 + 3 * x + 2 * y) << x << "," << y;
}

TEST(Predict16x16, PlaneRoundsDownAndClips) {
  // p(x,-1) = 20 + 15x, p(-1,y) = 240 - 15y, p(-1,-1) = 128:
  // H = 5136, b = (5*5136 + 32) >> 6 = 401; V = -5104,
  // c = (5*-5104 + 32) >> 6 = -399 (rounded down, not toward zero);
  // a = 16 * (15 + 245) = 4160. pred = clip((a + b(x-7) + c(y-7) + 16) >> 5).
  RecBuffer rb;
  rb.fill(0);
  std::vector<int> top(16), left(16);
  for (int i = 0; i < 16; i++) {
    top[i] = 20 + 15 * i;
    left[i] = 240 - 15 * i;
  }
  rb.set_top(top);
  rb.set_left(left);
  // The corner is off both ramps, which would need 5 for the top and 255 for the left. It enters H
  // and V with weight 8, so H is 6120 - 8 * 123 = 5136, and a predictor that ignores the corner
  // fails.
  rb.set_corner(128);
  portable_tables().predict_16x16[INTRA_16x16_PLANE](rb.blk);
  struct Sample {
    int x, y, value;
  };
  // Spot checks instead of a whole block: the four corners reach both clipping limits and the
  // rounding of c, and the two middle samples lie around the centre of the gradient at x = 7, y =
  // 7.
  const Sample samples[] = {
      {0, 0, 130},    // 4162 >> 5 (129 if c were -398)
      {15, 0, 255},   // 10177 >> 5 = 318, clipped
      {0, 15, 0},     // -1823 >> 5 = -57, clipped
      {15, 15, 131},  // 4192 >> 5
      {7, 7, 130},    // 4176 >> 5
      {8, 7, 143},    // 4577 >> 5
  };
  for (const Sample &s : samples) EXPECT_EQ(rb.at(s.x, s.y), s.value) << s.x << "," << s.y;
}

// --- chroma ------------------------------------------------------------------

// One DC value per 4x4 block, listed in raster order of the blocks
// (two per row of blocks).
std::vector<int> per_block(const std::vector<int> &dc, int height) {
  std::vector<int> out;
  // Spreads each DC value over its 4x4 block: sample (5, 9) takes dc[2 * 2 + 1], the right block
  // of the third row of blocks.
  for (int y = 0; y < height; y++)
    for (int x = 0; x < 8; x++) out.push_back(dc[(y / 4) * 2 + x / 4]);
  return out;
}

TEST(PredictChroma, DcIsChosenPerBlockPosition) {
  // Top: 10 20 30 41 | 100 110 120 131 (sums 101, 461).
  // Left: 200 201 202 203 | 50 60 70 81 | 5 6 7 9 | 250 251 252 255
  // (sums 806, 261, 27, 1008). The top-left block and blocks off both edges
  // average both edges, top-edge blocks use the top, left-edge blocks the
  // left. In 4:2:2 the blocks at x = 4 below row 0 therefore use both edges.
  struct Case {
    int height, mode;
    std::vector<int> dc;
  };
  const Case cases[] = {
      {8, INTRA_CHROMA_DC, {113, 115, 65, 90}},
      {8, INTRA_CHROMA_DC_LEFT, {202, 202, 65, 65}},
      {8, INTRA_CHROMA_DC_TOP, {25, 115, 25, 115}},
      {8, INTRA_CHROMA_DC_128, {128, 128, 128, 128}},
      {16, INTRA_CHROMA_DC, {113, 115, 65, 90, 7, 61, 252, 184}},
      {16, INTRA_CHROMA_DC_LEFT, {202, 202, 65, 65, 7, 7, 252, 252}},
      {16, INTRA_CHROMA_DC_TOP, {25, 115, 25, 115, 25, 115, 25, 115}},
      {16, INTRA_CHROMA_DC_128, {128, 128, 128, 128, 128, 128, 128, 128}},
  };
  const intra_predict_table_t t = portable_tables();
  // Traced for height 16: block 0 is (101 + 806 + 4) >> 3 = 113, block 1 uses only the top, (461 +
  // 2) >> 2 = 115, block 2 only the left, (261 + 2) >> 2 = 65, and block 5 both, (461 + 27 + 4) >>
  // 3 = 61.
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "height " << c.height << " mode " << c.mode);
    RecBuffer rb;
    rb.fill(0);
    rb.set_top({10, 20, 30, 41, 100, 110, 120, 131});
    // All 16 left samples are set even for the 8-row block, whose expected values must not depend
    // on the last eight.
    rb.set_left({200, 201, 202, 203, 50, 60, 70, 81, 5, 6, 7, 9, 250, 251, 252, 255});
    // The corner has no part in any DC value; a non-zero sample here exposes a predictor that adds
    // it in.
    rb.set_corner(77);
    (c.height == 8 ? t.predict_8x8c : t.predict_8x16c)[c.mode](rb.blk);
    EXPECT_EQ(rb.block(8, c.height), per_block(c.dc, c.height));
  }
}

TEST(PredictChroma, PlaneFollowsClause8344) {
  // Top 30 60 20 100 140 90 230 250, corner 70, left below. 4:2:0: H = 1500,
  // b = (34*1500 + 32) >> 6 = 797; V = -1150, c = (34*-1150 + 32) >> 6 = -611;
  // a = 16 * (10 + 250). 4:2:2: V over eight pairs = -3433,
  // c = (5*-3433 + 32) >> 6 = -268, a = 16 * (2 + 250), centred on y = 7.
  const std::vector<int> left = {200, 180, 150, 160, 60, 40, 20, 10, 5, 30, 0, 9, 70, 100, 30, 2};
  struct Case {
    int height;
    std::vector<int> expected;
  };
  // clang-format off
  const Case cases[] = {
      {8,
       {113, 137, 162, 187, 212, 237, 255, 255,
        93, 118, 143, 168, 193, 218, 243, 255,
        74, 99, 124, 149, 174, 199, 224, 249,
        55, 80, 105, 130, 155, 180, 205, 230,
        36, 61, 86, 111, 136, 161, 186, 211,
        17, 42, 67, 92, 117, 142, 167, 191,
        0, 23, 48, 73, 98, 123, 147, 172,
        0, 4, 29, 54, 79, 103, 128, 153}},
      {16,
       {110, 135, 160, 185, 210, 234, 255, 255,
        102, 126, 151, 176, 201, 226, 251, 255,
        93, 118, 143, 168, 193, 218, 243, 255,
        85, 110, 135, 160, 184, 209, 234, 255,
        76, 101, 126, 151, 176, 201, 226, 251,
        68, 93, 118, 143, 168, 193, 217, 242,
        60, 85, 109, 134, 159, 184, 209, 234,
        51, 76, 101, 126, 151, 176, 201, 226,
        43, 68, 93, 118, 143, 167, 192, 217,
        35, 59, 84, 109, 134, 159, 184, 209,
        26, 51, 76, 101, 126, 151, 176, 201,
        18, 43, 68, 93, 117, 142, 167, 192,
        9, 34, 59, 84, 109, 134, 159, 184,
        1, 26, 51, 76, 101, 126, 150, 175,
        0, 18, 42, 67, 92, 117, 142, 167,
        0, 9, 34, 59, 84, 109, 134, 159}},
  };
  // clang-format on
  const intra_predict_table_t t = portable_tables();
  // The first sample shows the two centres. Height 8 gives (4160 - 3*797 + 3*611 + 16) >> 5 = 113;
  // height 16 counts seven rows up from its centre, (4032 - 3*797 + 7*268 + 16) >> 5 = 110.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.height);
    RecBuffer rb;
    rb.fill(0);
    rb.set_top({30, 60, 20, 100, 140, 90, 230, 250});
    // Rows below the block keep the 0 from fill, so the 4:2:0 case has its last left sample at y =
    // 7 (10) and the 4:2:2 case at y = 15 (2).
    rb.set_left(std::vector<int>(left.begin(), left.begin() + c.height));
    rb.set_corner(70);
    (c.height == 8 ? t.predict_8x8c : t.predict_8x16c)[INTRA_CHROMA_PLANE](rb.blk);
    EXPECT_EQ(rb.block(8, c.height), c.expected);
  }
}

// --- every table -------------------------------------------------------------

// One predictor of any table, run on a buffer (8x8 modes filter the edge
// first with the given neighbours).
struct Kind {
  const char *name;
  int width, height, topright;  // topright: samples right of the top row that the block may read
  // Number of modes in the table, DC variants included; the DC of 128 is expected at count - 1.
  int count;
  // Returns the modes that can be tried with the given neighbour flags, as a list that ends with a
  // negative entry.
  const int8_t *(*modes)(int neighbours);
};

// Both chroma sizes share one mode list, as do 8x8 and 4x4. run() tells the two 8x8 kinds apart by
// topright alone, so a new entry has to keep that field different.
const Kind kKinds[] = {
    {"16x16", 16, 16, 0, INTRA_16x16_COUNT, intra_16x16_modes},
    {"8x8c", 8, 8, 0, INTRA_CHROMA_COUNT, intra_chroma_modes},
    {"8x16c", 8, 16, 0, INTRA_CHROMA_COUNT, intra_chroma_modes},
    {"8x8", 8, 8, 8, INTRA_NxN_COUNT, intra_nxn_modes},
    {"4x4", 4, 4, 4, INTRA_NxN_COUNT, intra_nxn_modes},
};

// Picks the table from the size of the kind; topright == 0 marks chroma among the kinds that are
// not 16 wide. The neighbours argument matters only for the luma 8x8 blocks, where the edge filter
// replaces missing samples.
void run(const intra_predict_table_t &t, const Kind &k, int mode, uint8_t *blk, int neighbours) {
  if (k.width == 16) {
    t.predict_16x16[mode](blk);
  } else if (k.topright == 0) {
    (k.height == 8 ? t.predict_8x8c : t.predict_8x16c)[mode](blk);
  } else if (k.width == 8) {
    uint8_t edge[INTRA_8x8_EDGE_SIZE] = {};
    // Requests every part of the edge whatever the mode, so the predictor finds all entries it
    // could read filled in.
    t.predict_8x8_filter(blk, edge, neighbours, INTRA_NB_LEFT | INTRA_NB_TOP | INTRA_NB_TOPRIGHT);
    t.predict_8x8[mode](blk, edge);
  } else {
    t.predict_4x4[mode](blk);
  }
}

TEST(PredictModes, ListedModesReadOnlyAvailableNeighbours) {
  // For every neighbour set, every mode the analysis may try must give the
  // same prediction whatever the missing neighbours hold.
  const intra_predict_table_t t = portable_tables();
  // A fixed seed repeats the same samples on each run, which keeps a failure reproducible.
  std::mt19937 rng(1234);
  for (const Kind &k : kKinds) {
    // Counts through all 16 combinations of the four neighbour flags, which relies on the flags
    // being the lowest four bits.
    for (int nb = 0; nb < 16; nb++) {
      for (const int8_t *m = k.modes(nb); *m >= 0; m++) {
        SCOPED_TRACE(testing::Message() << k.name << " neighbours " << nb << " mode " << (int)*m);
        RecBuffer rb;
        for (uint8_t &b : rb.buf) b = (uint8_t)rng();
        std::vector<int> results[2];
        // Runs the mode twice on the same buffer, with the missing neighbours set to 0 and then to
        // 255. The available ones keep their random values, so any difference between the two
        // blocks must come from a sample the mode should not have read.
        for (int poison = 0; poison < 2; poison++) {
          const uint8_t v = poison ? 255 : 0;
          if (!(nb & INTRA_NB_LEFT))
            for (int y = 0; y < k.height; y++) rb.blk[y * REC_STRIDE - 1] = v;
          if (!(nb & INTRA_NB_TOP))
            for (int x = 0; x < k.width; x++) rb.blk[-REC_STRIDE + x] = v;
          // For kinds with topright 0 this loop is empty, since their blocks use nothing to the
          // right of the top row.
          if (!(nb & INTRA_NB_TOPRIGHT))
            for (int x = k.width; x < k.width + k.topright; x++) rb.blk[-REC_STRIDE + x] = v;
          if (!(nb & INTRA_NB_TOPLEFT)) rb.blk[-REC_STRIDE - 1] = v;
          run(t, k, *m, rb.blk, nb);
          results[poison] = rb.block(k.width, k.height);
        }
        EXPECT_EQ(results[0], results[1]);
      }
    }
  }
}

// Without any neighbour there is nothing to predict from, so each list must hold one mode, the
// constant 128, directly followed by the -1 that ends it.
TEST(PredictModes, TopLeftMacroblockHasOnlyDc128) {
  for (const Kind &k : kKinds) {
    SCOPED_TRACE(k.name);
    const int8_t *m = k.modes(0);
    EXPECT_EQ(m[0], k.count - 1);  // the DC of 128 is the last mode of every table
    EXPECT_EQ(m[1], -1);
  }
}

TEST(PredictModes, MissingTopRightDropsTheLeftwardDiagonals) {
  // Here the set deliberately lacks the top-right flag; the loops add it themselves for the
  // comparison.
  const int all = INTRA_NB_LEFT | INTRA_NB_TOP | INTRA_NB_TOPLEFT;
  // The cast gives the braced list a single element type, which the range loop needs to deduce it.
  for (int nb : {(int)INTRA_NB_TOP, INTRA_NB_TOP | INTRA_NB_LEFT, all}) {
    SCOPED_TRACE(nb);
    bool with[INTRA_NxN_COUNT] = {}, without[INTRA_NxN_COUNT] = {};
    for (const int8_t *m = intra_nxn_modes(nb | INTRA_NB_TOPRIGHT); *m >= 0; m++) with[*m] = true;
    for (const int8_t *m = intra_nxn_modes(nb); *m >= 0; m++) without[*m] = true;
    // Down-left and vertical-left read samples to the right of the block, so they may be listed
    // only with the top-right flag; both halves are checked to show that the flag makes the
    // difference.
    EXPECT_TRUE(with[INTRA_NxN_DDL] && with[INTRA_NxN_VL]);
    EXPECT_FALSE(without[INTRA_NxN_DDL] || without[INTRA_NxN_VL]);
  }
  // All nine standard modes with every neighbour present.
  int n = 0;
  for (const int8_t *m = intra_nxn_modes(all | INTRA_NB_TOPRIGHT); *m >= 0; m++) n++;
  EXPECT_EQ(n, 9);
}

// The DC variants differ only in which neighbours they average. They exist as separate table
// entries for prediction, but map back to the one DC mode when coded, while the plane and
// horizontal-up modes map to themselves.
TEST(PredictModes, DcVariantsAreCodedAsDc) {
  for (int m : {INTRA_16x16_DC_LEFT, INTRA_16x16_DC_TOP, INTRA_16x16_DC_128})
    EXPECT_EQ(intra_16x16_coded_mode(m), INTRA_16x16_DC);
  for (int m : {INTRA_CHROMA_DC_LEFT, INTRA_CHROMA_DC_TOP, INTRA_CHROMA_DC_128})
    EXPECT_EQ(intra_chroma_coded_mode(m), INTRA_CHROMA_DC);
  for (int m : {INTRA_NxN_DC_LEFT, INTRA_NxN_DC_TOP, INTRA_NxN_DC_128})
    EXPECT_EQ(intra_nxn_coded_mode(m), INTRA_NxN_DC);
  EXPECT_EQ(intra_16x16_coded_mode(INTRA_16x16_PLANE), INTRA_16x16_PLANE);
  EXPECT_EQ(intra_nxn_coded_mode(INTRA_NxN_HU), INTRA_NxN_HU);
}

TEST(PredictModes, PredictorsWriteOnlyTheirBlock) {
  const intra_predict_table_t t = portable_tables();
  std::mt19937 rng(99);
  for (const Kind &k : kKinds) {
    // Goes through the whole table, not just the modes listed for some neighbour set, so the DC
    // variants are covered too.
    for (int mode = 0; mode < k.count; mode++) {
      SCOPED_TRACE(testing::Message() << k.name << " mode " << mode);
      RecBuffer rb;
      for (uint8_t &b : rb.buf) b = (uint8_t)rng();
      uint8_t before[sizeof(rb.buf)];
      memcpy(before, rb.buf, sizeof(before));
      // 15 sets all four neighbour flags.
      run(t, k, mode, rb.blk, 15);
      // Recovers the block's position from the pointer, column 8 and row 1, so that x and y below
      // are relative to the block and the row above has y = -1.
      const int bx = (int)(rb.blk - rb.buf) % REC_STRIDE, by = (int)(rb.blk - rb.buf) / REC_STRIDE;
      for (int i = 0; i < (int)sizeof(rb.buf); i++) {
        const int x = i % REC_STRIDE - bx, y = i / REC_STRIDE - by;
        if (x >= 0 && x < k.width && y >= 0 && y < k.height) continue;
        // ASSERT ends the test at the first changed sample, which avoids a message for each of the
        // many samples a stray write could touch.
        ASSERT_EQ(rb.buf[i], before[i]) << "sample " << x << "," << y;
      }
    }
  }
}

// --- lossless ----------------------------------------------------------------

// Vertical and horizontal lossless prediction is the source shifted by one
// (the residual DPCM of clause 8.3.5); for 8x8 blocks the first row or
// column comes from the filtered reference samples instead (8.3.2.2.1).
TEST(PredictLossless, VerticalAndHorizontalCopyTheSourceShiftedByOne) {
  const intra_predict_table_t t = portable_tables();
  // A source picture whose samples encode their position.
  enum { kStride = 40 };
  uint8_t picture[kStride * 20];
  // Moving one sample right changes the value by 7 and one row down by 7 * 40 + 1 = 281, which is
  // 25 modulo 256, so a copy shifted in the wrong direction does not match.
  for (int i = 0; i < (int)sizeof(picture); i++) picture[i] = (uint8_t)(i * 7 + i / kStride);
  // Two rows down and four columns in, so the row above and the column to the left, which the
  // shifted copy reads, are inside the picture, as are the 16 rows of the tallest block.
  const uint8_t *src = picture + 2 * kStride + 4;
  uint8_t edge[INTRA_8x8_EDGE_SIZE];
  // The reference entries differ from the source samples they stand in for: at (0,0) the vertical
  // 8x8 case expects edge[16] = 216, where the source row above holds 53.
  for (int i = 0; i < INTRA_8x8_EDGE_SIZE; i++) edge[i] = (uint8_t)(200 + i);

  struct Case {
    const char *kind;
    int width, height, mode;
    bool horizontal;
  };
  const Case cases[] = {
      {"4x4", 4, 4, INTRA_NxN_V, false},       {"4x4", 4, 4, INTRA_NxN_H, true},
      {"8x8", 8, 8, INTRA_NxN_V, false},       {"8x8", 8, 8, INTRA_NxN_H, true},
      {"16x16", 16, 16, INTRA_16x16_V, false}, {"16x16", 16, 16, INTRA_16x16_H, true},
      {"8x8c", 8, 8, INTRA_CHROMA_V, false},   {"8x8c", 8, 8, INTRA_CHROMA_H, true},
      {"8x16c", 8, 16, INTRA_CHROMA_V, false}, {"8x16c", 8, 16, INTRA_CHROMA_H, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << (c.horizontal ? " horizontal" : " vertical"));
    RecBuffer rb;
    // The reconstructed neighbours are all 0, so a prediction taken from them instead of the
    // source shows up at once.
    rb.fill(0);
    // As a std::string the comparisons below look at the text, not at pointer values.
    const std::string kind = c.kind;
    if (kind == "4x4") predict_lossless_4x4(t.predict_4x4, rb.blk, src, kStride, c.mode);
    if (kind == "8x8") predict_lossless_8x8(t.predict_8x8, rb.blk, edge, src, kStride, c.mode);
    if (kind == "16x16") predict_lossless_16x16(t.predict_16x16, rb.blk, src, kStride, c.mode);
    if (kind == "8x8c") predict_lossless_chroma(t.predict_8x8c, rb.blk, src, kStride, 8, c.mode);
    if (kind == "8x16c") predict_lossless_chroma(t.predict_8x16c, rb.blk, src, kStride, 16, c.mode);
    for (int y = 0; y < c.height; y++)
      for (int x = 0; x < c.width; x++) {
        int expected = c.horizontal ? src[y * kStride + x - 1] : src[(y - 1) * kStride + x];
        // Only the first column, or the first row in the line below, comes from the edge; the
        // remaining samples of the 8x8 block follow the shifted source like the other kinds.
        if (kind == "8x8" && c.horizontal && x == 0) expected = edge[14 - y];
        if (kind == "8x8" && !c.horizontal && y == 0) expected = edge[16 + x];
        ASSERT_EQ(rb.at(x, y), expected) << x << "," << y;
      }
  }
}

TEST(PredictLossless, OtherModesUseTheNormalPredictor) {
  const intra_predict_table_t t = portable_tables();
  // The source is all 0 while the reconstruction is not, so using the source for these modes would
  // change the result.
  uint8_t picture[64 * 4] = {};
  RecBuffer a, b;
  // Both buffers start out identical, neighbours included, so the lossless call on a and the
  // direct call on b must give the same block.
  for (int i = 0; i < (int)sizeof(a.buf); i++) a.buf[i] = b.buf[i] = (uint8_t)(i * 13);
  predict_lossless_4x4(t.predict_4x4, a.blk, picture + 64, 64, INTRA_NxN_DDR);
  t.predict_4x4[INTRA_NxN_DDR](b.blk);
  EXPECT_EQ(a.block(4, 4), b.block(4, 4));
  // Reusing the buffers is fine: the 4x4 predictions lie inside the 16x16 block and the plane mode
  // reads only the neighbours around it.
  predict_lossless_16x16(t.predict_16x16, a.blk, picture + 64, 64, INTRA_16x16_PLANE);
  t.predict_16x16[INTRA_16x16_PLANE](b.blk);
  EXPECT_EQ(a.block(16, 16), b.block(16, 16));
}

}  // namespace
