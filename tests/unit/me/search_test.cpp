// Full-sample searches: known translations found by every method, the exhaustive optimum, vector ranges at the picture edges.
#include "tests/unit/me/fixture.h"

namespace me_test {
namespace {

const char *method_name[] = {"dia", "hex", "umh", "esa", "tesa"};

struct translation_case_t {
  int method, pixel, ox, oy;  // block and its offset in the macroblock
  int subme;
  texture_t tex;
  int mvx, mvy;  // the true vector, quarter samples
  int pmx, pmy;  // the prediction
};

// Each method finds a known translation from a prediction within its
// reach; the exhaustive ones across a noise texture where only the true
// vector matches, for every shape of their DC filter.
TEST_F(MeTest, FindsKnownTranslation) {
  const translation_case_t cases[] = {
      {LORV_ME_DIA, BLOCK_16x16, 0, 0, 0, TEX_SMOOTH, 4 * 3, 4 * -2, 0, 0},
      {LORV_ME_DIA, BLOCK_8x8, 8, 8, 0, TEX_SMOOTH, 4 * -2, 4 * 1, 4, 0},
      {LORV_ME_HEX, BLOCK_16x16, 0, 0, 0, TEX_SMOOTH, 4 * 7, 4 * -5, 0, 0},
      {LORV_ME_HEX, BLOCK_16x8, 0, 8, 0, TEX_SMOOTH, 4 * -6, 4 * 4, 0, 0},
      {LORV_ME_UMH, BLOCK_16x16, 0, 0, 0, TEX_SMOOTH, 4 * 11, 4 * 6, 0, 0},
      {LORV_ME_UMH, BLOCK_8x16, 8, 0, 0, TEX_SMOOTH, 4 * -9, 4 * -3, 0, 0},
      {LORV_ME_UMH, BLOCK_4x4, 4, 12, 0, TEX_SMOOTH, 4 * 2, 4 * 2, 0, 0},
      {LORV_ME_ESA, BLOCK_16x16, 0, 0, 0, TEX_NOISE, 4 * 13, 4 * -10, 0, 0},
      {LORV_ME_ESA, BLOCK_16x8, 0, 8, 0, TEX_NOISE, 4 * -12, 4 * 9, 0, 0},
      {LORV_ME_ESA, BLOCK_8x16, 8, 0, 0, TEX_NOISE, 4 * 5, 4 * 14, 0, 0},
      {LORV_ME_ESA, BLOCK_8x8, 8, 8, 0, TEX_NOISE, 4 * -15, 4 * -15, 0, 0},
      {LORV_ME_ESA, BLOCK_8x4, 0, 4, 0, TEX_NOISE, 4 * 9, 4 * -11, 0, 0},
      {LORV_ME_ESA, BLOCK_4x8, 12, 8, 0, TEX_NOISE, 4 * -7, 4 * 6, 0, 0},
      {LORV_ME_ESA, BLOCK_4x4, 4, 4, 0, TEX_NOISE, 4 * 10, 4 * 3, 0, 0},
      {LORV_ME_TESA, BLOCK_16x16, 0, 0, 9, TEX_NOISE, 4 * -14, 4 * 12, 0, 0},
      {LORV_ME_TESA, BLOCK_8x8, 0, 8, 9, TEX_NOISE, 4 * 11, 4 * -6, 0, 0},
      // Quarter-sample vectors through the in-search refinement.
      {LORV_ME_HEX, BLOCK_16x16, 0, 0, 7, TEX_SMOOTH, 4 * 5 + 1, 4 * -2 - 3, 0, 0},
      {LORV_ME_UMH, BLOCK_16x16, 0, 0, 9, TEX_SMOOTH, 4 * -8 + 3, 4 * 3 + 2, 0, 0},
      {LORV_ME_ESA, BLOCK_16x16, 0, 0, 9, TEX_NOISE, 4 * 12 + 1, 4 * -9 + 3, 0, 0},
  };
  picture(TEX_SMOOTH);
  texture_t built = TEX_SMOOTH;
  for (const auto &k : cases) {
    if (k.tex != built) {
      picture(k.tex);
      built = k.tex;
    }
    open(k.method, 16, k.subme);
    const int x = 48, y = 48;
    range_of(3, 3);
    source(k.pixel, x, y, k.ox, k.oy, k.mvx, k.mvy);
    me_result_t m = record(k.pixel, x, y, k.ox, k.oy, k.pmx, k.pmy);
    me_search(&c, &m, nullptr, 0, nullptr);
    EXPECT_EQ(k.mvx, m.mv[0]) << method_name[k.method] << " block " << k.pixel << " subme " << k.subme;
    EXPECT_EQ(k.mvy, m.mv[1]) << method_name[k.method] << " block " << k.pixel << " subme " << k.subme;
    EXPECT_EQ(m.cost_mv, m.cost) << method_name[k.method] << ": no distortion left at the true vector";
  }
}

// Across a noise texture a shift far from the prediction is out of the
// diamond's reach, while the exhaustive searches find it; a candidate at the
// true vector leads the diamond there.
TEST_F(MeTest, ExhaustiveFindsWhatDiamondMisses) {
  picture(TEX_NOISE, 11);
  const int mvx = 4 * 10, mvy = 4 * -7;
  source(BLOCK_16x16, 64, 64, 0, 0, mvx, mvy);
  int cost[5];
  for (int method : {LORV_ME_DIA, LORV_ME_ESA, LORV_ME_TESA}) {
    open(method, 16, 4);
    range_of(4, 4);
    me_result_t m = record(BLOCK_16x16, 64, 64, 0, 0, 0, 0);
    me_search(&c, &m, nullptr, 0, nullptr);
    cost[method] = m.cost;
    if (method != LORV_ME_DIA) {
      EXPECT_EQ(mvx, m.mv[0]) << method_name[method];
      EXPECT_EQ(mvy, m.mv[1]) << method_name[method];
    }
  }
  EXPECT_GT(cost[LORV_ME_DIA], cost[LORV_ME_ESA]);
  EXPECT_EQ(cost[LORV_ME_ESA], cost[LORV_ME_TESA]);

  open(LORV_ME_DIA, 16, 4);
  range_of(4, 4);
  me_result_t m = record(BLOCK_16x16, 64, 64, 0, 0, 0, 0);
  const int16_t mvc[2][2] = {{4 * 3, 4 * 3}, {mvx + 4, mvy}};
  me_search(&c, &m, mvc, 2, nullptr);
  EXPECT_EQ(mvx, m.mv[0]);
  EXPECT_EQ(mvy, m.mv[1]);
}

// With a lone reference at --me dia --subme 0 the result is the whole-sample
// diamond optimum: no sub-sample vector, cost = metric + vector cost.
TEST_F(MeTest, SubmeZeroStaysOnWholeSamples) {
  picture(TEX_SMOOTH);
  open(LORV_ME_DIA, 16, 0);
  range_of(3, 3);
  source(BLOCK_16x16, 48, 48, 0, 0, 4 * 3 + 2, 4 * -1 + 1);
  me_result_t m = record(BLOCK_16x16, 48, 48, 0, 0, 5, -3);
  me_search(&c, &m, nullptr, 0, nullptr);
  EXPECT_EQ(0, m.mv[0] & 3);
  EXPECT_EQ(0, m.mv[1] & 3);
  EXPECT_EQ(true_cost(m, px.sad[BLOCK_16x16]), m.cost);
  // A diamond optimum: no whole-sample neighbour is cheaper.
  for (int d = 0; d < 4; d++) {
    me_result_t n = m;
    n.mv[0] = (int16_t)(m.mv[0] + 4 * (d == 0) - 4 * (d == 1));
    n.mv[1] = (int16_t)(m.mv[1] + 4 * (d == 2) - 4 * (d == 3));
    EXPECT_GE(true_cost(n, px.sad[BLOCK_16x16]), m.cost) << d;
  }
}

// Vectors stay inside the macroblock's range at every edge and corner of
// the picture, for every method and with the full sub-sample refinement,
// even when the true motion, the prediction and the candidates point far
// outside; the fixture's planes have exactly the padding, so a read beyond
// it is caught by the sanitizer.
TEST_F(MeTest, VectorsStayInsideTheRange) {
  picture(TEX_SMOOTH, 3);
  const int far = 4 * 200;
  const struct {
    int mb_x, mb_y, dx, dy;
  } where[] = {{0, 0, -1, -1}, {7, 0, 1, -1}, {0, 7, -1, 1}, {7, 7, 1, 1},
               {3, 0, 0, -1},  {0, 4, -1, 0}, {7, 3, 1, 0},  {4, 7, 0, 1}};
  const struct {
    int mv_range, limit_y;
  } limits[] = {{0, 0}, {32, 0}, {0, 4 * 20}};
  for (int method = LORV_ME_DIA; method <= LORV_ME_TESA; method++)
    for (int subme : {0, 1, 5, 9})
      for (const auto &lim : limits)
        for (const auto &w : where) {
          open(method, method >= LORV_ME_ESA ? 24 : 16, subme);
          int lo[2], hi[2];
          me_mv_range(w.mb_x, w.mb_y, mb_width, mb_height, lim.mv_range, lim.limit_y, INT32_MAX, lo, hi);
          me_set_range(&c, lo, hi);
          const int x = 16 * w.mb_x, y = 16 * w.mb_y;
          // The source is the picture's content just inside the edge, so
          // the best match lies towards the border.
          source(BLOCK_16x16, x, y, 0, 0, w.dx * 4 * 20, w.dy * 4 * 20);
          me_result_t m = record(BLOCK_16x16, x, y, 0, 0, w.dx * far, w.dy * far);
          const int16_t mvc[2][2] = {{(int16_t)(w.dx * far), (int16_t)(-w.dy * far)},
                                     {(int16_t)(w.dx * 4 * 30), (int16_t)(w.dy * 4 * 30)}};
          me_search(&c, &m, mvc, 2, nullptr);
          me_refine_qpel(&c, &m);
          for (int i = 0; i < 2; i++) {
            EXPECT_GE(m.mv[i], lo[i]) << method_name[method] << " subme " << subme << " mb " << w.mb_x << ","
                                      << w.mb_y << " mvrange " << lim.mv_range << " limit " << lim.limit_y;
            EXPECT_LE(m.mv[i], hi[i]) << method_name[method] << " subme " << subme << " mb " << w.mb_x << ","
                                      << w.mb_y << " mvrange " << lim.mv_range << " limit " << lim.limit_y;
          }
        }
}

// The range of a macroblock: 24 samples beyond each picture edge, the
// longest vector, the rows other threads have finished and the
// intra-refresh column.
TEST(MeRange, PerMacroblock) {
  const struct {
    int mb_x, mb_y, mv_range, limit_y, right;
    int lo[2], hi[2];
  } cases[] = {
      {0, 0, 0, 0, INT32_MAX, {-96, -96}, {4 * (16 * 9 + 24), 4 * (16 * 5 + 24)}},
      {9, 5, 0, 0, INT32_MAX, {-4 * (16 * 9 + 24), -4 * (16 * 5 + 24)}, {96, 96}},
      {9, 5, 32, 0, INT32_MAX, {-128, -128}, {96, 96}},
      {0, 0, 32, 0, INT32_MAX, {-96, -96}, {127, 127}},
      {4, 2, 0, 40, INT32_MAX, {-4 * (64 + 24), -4 * (32 + 24)}, {4 * (80 + 24), 40}},
      {4, 2, 0, 0, 20, {-4 * (64 + 24), -4 * (32 + 24)}, {20, 4 * (48 + 24)}},
  };
  for (const auto &k : cases) {
    int lo[2], hi[2];
    me_mv_range(k.mb_x, k.mb_y, 10, 6, k.mv_range, k.limit_y, k.right, lo, hi);
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(k.lo[i], lo[i]) << k.mb_x << "," << k.mb_y << " component " << i;
      EXPECT_EQ(k.hi[i], hi[i]) << k.mb_x << "," << k.mb_y << " component " << i;
    }
  }
}

// The 16x16 candidates in their order, zero for missing neighbours, the
// half-resolution vector doubled unless marked invalid, temporal vectors
// scaled with rounding.
TEST(MeCandidates, Order) {
  me_candidate_input_t in;
  memset(&in, 0, sizeof(in));
  in.direct_valid = 1;
  in.direct_mv[0] = 5;
  in.direct_mv[1] = -6;
  in.lowres_valid = 1;
  in.lowres_mv[0] = 7;
  in.lowres_mv[1] = -3;
  in.neighbour_valid[0] = 1;
  in.neighbour_mv[0][0] = 1;
  in.neighbour_mv[0][1] = 2;
  in.neighbour_mv[2][0] = 9;  // not valid: counts as zero
  in.neighbour_valid[3] = 1;
  in.neighbour_mv[3][0] = -4;
  in.neighbour_mv[3][1] = 8;
  in.temporal_count = 2;
  in.temporal_scale = 128;  // half
  in.temporal_mv[0][0] = 3;
  in.temporal_mv[0][1] = -3;
  in.temporal_mv[1][0] = 10;
  in.temporal_mv[1][1] = 0;
  int16_t mvc[9][2];
  ASSERT_EQ(8, me_candidates_16x16(&in, mvc));
  const int16_t want[8][2] = {{5, -6}, {14, -6}, {1, 2}, {0, 0}, {0, 0}, {-4, 8}, {2, -1}, {5, 0}};
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(want[i][0], mvc[i][0]) << i;
    EXPECT_EQ(want[i][1], mvc[i][1]) << i;
  }
  in.direct_valid = 0;
  in.lowres_mv[0] = 0x7fff;
  in.temporal_count = 0;
  EXPECT_EQ(4, me_candidates_16x16(&in, mvc));
}

}  // namespace
}  // namespace me_test
