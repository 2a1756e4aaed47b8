// Mode decision: the QP rule, lambdas per macroblock, skips, 16x16 inter candidates, B lists, intra refresh and the
// cache update.
#include "tests/unit/analyse/fixture.h"

namespace analyse_test {
namespace {

// Adaptive quantisation below --subme 10 keeps the previous QP when the
// new one differs from it by exactly 1.
TEST_F(AnalyseTest, QpOfAdaptiveQuantisation) {
  struct {
    int aq_mode, subme, rc_qp, qp;
  } cases[] = {
      {LORV_AQ_VARIANCE, 7, 27, 26}, {LORV_AQ_VARIANCE, 7, 25, 26},  {LORV_AQ_VARIANCE, 7, 28, 28},
      {LORV_AQ_VARIANCE, 7, 26, 26}, {LORV_AQ_VARIANCE, 10, 27, 27}, {LORV_AQ_NONE, 7, 27, 27},
  };
  open(32, 32);
  for (auto &c : cases) {
    param.aq_mode = c.aq_mode;
    param.subme = c.subme;
    mb.last_qp = 26;
    EXPECT_EQ(c.qp, analyse_choose_qp(&mb, &a, c.rc_qp)) << c.aq_mode << " " << c.subme << " " << c.rc_qp;
  }
}

// Above 51 the macroblock is coded at 51, the lambdas keep the higher QP and
// the fixed noise-reduction offsets of that QP apply to every macroblock.
TEST_F(AnalyseTest, EmergencyQp) {
  uint32_t sum[NR_CATEGORY_COUNT][64] = {};
  uint32_t count[NR_CATEGORY_COUNT] = {};
  uint16_t offset[NR_CATEGORY_COUNT][64] = {};
  param.nr = 0;
  open(32, 32);
  a.nr_sum = sum;
  a.nr_count = count;
  a.nr_offset = offset;
  start_slice(SLICE_TYPE_I);

  mb_cache_load(&mb, 0, 0);
  macroblock_analyse(&mb, &a, 60);
  EXPECT_EQ(51, mb.qp);
  EXPECT_EQ(lambda_by_qp[60], a.d.lambda);
  EXPECT_EQ(lambda2_by_qp[60], a.d.lambda2);
  EXPECT_EQ(trellis_lambda2_by_qp[1][60], a.d.trellis_lambda2[0][1]);
  EXPECT_EQ(trellis_lambda2_by_qp[0][39], a.d.trellis_lambda2[1][0]);  // chroma QP of 60
  EXPECT_EQ(&quant->nr_offset_emergency[60 - 52][0], &mb.nr_offset[0]);
  EXPECT_EQ(a.nr_sum_emergency, mb.nr_residual_sum);
  EXPECT_EQ(1, mb.denoise);  // even intra, even without --nr

  mb_cache_load(&mb, 1, 0);
  macroblock_analyse(&mb, &a, 30);
  EXPECT_EQ(30, mb.qp);
  EXPECT_EQ(lambda_by_qp[30], a.d.lambda);
  EXPECT_EQ(&offset[0], &mb.nr_offset[0]);
  EXPECT_EQ(sum, mb.nr_residual_sum);
  EXPECT_EQ(0, mb.denoise);
}

struct skip_case_t {
  const char *name;
  int subme, fast_pskip;
  int first, rest;  // types the analysis chooses for the first and the other macroblocks
};

// A P frame identical to its reference: with --fast-pskip the analysis
// skips (at subme >= 3 after the 16x16 candidate, below 3 by probing next to
// a skipped neighbour); without it the analysis codes P 16x16 at the zero
// vector, which the encode turns into a skip.
TEST_F(AnalyseTest, StaticContentIsSkipped) {
  const skip_case_t cases[] = {
      {"subme 7", 7, 1, P_SKIP, P_SKIP},
      {"subme 1", 1, 1, P_L0, P_SKIP},
      {"no fast-pskip", 7, 0, P_L0, P_L0},
  };
  auto texture = [](int x, int y) { return (int)(noise((uint32_t)x, (uint32_t)y) % 200) + 20; };
  for (const skip_case_t &c : cases) {
    SCOPED_TRACE(c.name);
    param.subme = c.subme;
    param.fast_pskip = c.fast_pskip;
    open(48, 32);
    fill(&src, texture);
    fill(&ref0, texture);
    start_slice(SLICE_TYPE_P);
    std::vector<int> types = code_frame(26);
    EXPECT_EQ(c.first, types[0]);
    for (size_t i = 1; i < types.size(); i++) EXPECT_EQ(c.rest, types[i]) << "macroblock " << i;
    for (size_t i = 0; i < types.size(); i++) EXPECT_EQ(P_SKIP, mb.type_of[i]) << "macroblock " << i;
    EXPECT_EQ(0, mb.mv[0][mb_cache_pos(0, 0)][0]);
  }
}

// A macroblock close to its reference but with a residual that survives
// quantisation is not skipped, however cheap its 16x16 candidate.
TEST_F(AnalyseTest, SkipNeedsTheProbe) {
  param.subme = 7;
  open(48, 32);
  auto texture = [](int x, int y) { return (int)(noise((uint32_t)x, (uint32_t)y) % 200) + 20; };
  fill(&ref0, texture);
  // One 4x4 block of macroblock (1, 0) brighter by 12: small against the
  // skip threshold of 300 * lambda, but coded at QP 10.
  fill(&src, [&](int x, int y) { return texture(x, y) + (x >= 20 && x < 24 && y >= 4 && y < 8 ? 12 : 0); });
  start_slice(SLICE_TYPE_P);
  mb_cache_load(&mb, 1, 0);
  macroblock_analyse(&mb, &a, 10);
  EXPECT_EQ(P_L0, mb.type);
  EXPECT_LT(a.d.me16x16[0].cost - a.d.me16x16[0].cost_mv, 300 * a.d.lambda);
}

// The 16x16 candidate at the predicted vector: neighbours moving by (2, 1)
// samples over a reference shifted the same way give P 16x16 at that
// vector with no vector difference.
TEST_F(AnalyseTest, Inter16x16AtThePredictedVector) {
  param.subme = 0;  // whole-sample planes only
  param.fast_pskip = 0;
  open(48, 48);
  auto texture = [](int x, int y) { return (int)(noise((uint32_t)(x + 40), (uint32_t)(y + 40)) % 200) + 20; };
  fill(&src, texture);
  fill(&ref0, [&](int x, int y) { return texture(x - 2, y - 1); });
  start_slice(SLICE_TYPE_P);
  // Left, top and top-right neighbours of macroblock (1, 1) used reference
  // 0 with vector (8, 4).
  for (int n : {1 * 3 + 0, 0 * 3 + 1, 0 * 3 + 2}) {
    int x = n % 3, y = n / 3;
    mb.type_of[n] = P_L0;
    for (int j = 0; j < 4; j++)
      for (int i = 0; i < 4; i++) {
        int16_t *v = mb.mv_of[0][(y * 4 + j) * 4 * 3 + x * 4 + i];
        v[0] = 8;
        v[1] = 4;
      }
    for (int j = 0; j < 2; j++)
      for (int i = 0; i < 2; i++) mb.ref_of[0][(y * 2 + j) * 2 * 3 + x * 2 + i] = 0;
  }
  mb_cache_load(&mb, 1, 1);
  macroblock_analyse(&mb, &a, 26);
  ASSERT_EQ(P_L0, mb.type);
  EXPECT_EQ(PART_16x16, mb.partition);
  EXPECT_EQ(8, mb.mv[0][mb_cache_pos(3, 3)][0]);
  EXPECT_EQ(4, mb.mv[0][mb_cache_pos(3, 3)][1]);
  EXPECT_EQ(0, mb.ref_index[0][mb_cache_pos(2, 1)]);
  EXPECT_EQ(-1, mb.ref_index[1][mb_cache_pos(0, 0)]);
  EXPECT_EQ(0, mb.mvd[0][mb_cache_pos(0, 0)][0]);
  EXPECT_EQ(0, mb.mvd[0][mb_cache_pos(0, 0)][1]);
  EXPECT_EQ(0, a.d.me16x16[0].cost_mv - a.d.mv_cost[0] * 2);

  // Where the content is not shifted the zero vector wins over the
  // prediction, and its difference is coded.
  for (int y = 0; y < 48; y++)
    for (int x = 16; x < 32; x++) *ref0.luma.at(x, y) = (uint8_t)texture(x, y);
  ref0.expand();
  mb_cache_load(&mb, 1, 1);
  macroblock_analyse(&mb, &a, 26);
  ASSERT_EQ(P_L0, mb.type);
  EXPECT_EQ(0, mb.mv[0][mb_cache_pos(0, 0)][0]);
  EXPECT_EQ(0, mb.mv[0][mb_cache_pos(0, 0)][1]);
  EXPECT_EQ(8, mb.mvd[0][mb_cache_pos(0, 0)][0]);
  EXPECT_EQ(4, mb.mvd[0][mb_cache_pos(0, 0)][1]);
}

// Unrelated reference content: intra wins in a P slice.
TEST_F(AnalyseTest, IntraBeatsAUselessReference) {
  param.subme = 7;
  open(48, 32);
  fill(&src, [](int x, int y) { return 30 + 4 * x + 2 * y; });
  fill(&ref0, [](int x, int y) { return (int)(noise((uint32_t)x, (uint32_t)y) % 256); });
  start_slice(SLICE_TYPE_P);
  std::vector<int> types = code_frame(26);
  for (size_t i = 0; i < types.size(); i++) EXPECT_TRUE(mb_is_intra(types[i])) << "macroblock " << i;
}

// B slices: the list whose reference equals the source wins; a source that
// is the average of both references is bi-predicted.
TEST_F(AnalyseTest, BListChoice) {
  auto a_pic = [](int x, int y) { return (int)(noise((uint32_t)x, (uint32_t)y, 3) % 200) + 20; };
  auto b_pic = [](int x, int y) { return (int)(noise((uint32_t)x, (uint32_t)y, 4) % 200) + 20; };
  struct {
    const char *name;
    int source;  // 0 = like ref0, 1 = like ref1, 2 = their average
    int type;
  } cases[] = {{"list 0", 0, B_L0_L0}, {"list 1", 1, B_L1_L1}, {"both", 2, B_BI_BI}};
  param.subme = 7;
  param.weightb = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    open(32, 32);
    fill(&ref0, a_pic);
    fill(&ref1, b_pic);
    fill(&src, [&](int x, int y) {
      return c.source == 0 ? a_pic(x, y) : c.source == 1 ? b_pic(x, y) : (a_pic(x, y) + b_pic(x, y) + 1) >> 1;
    });
    start_slice(SLICE_TYPE_B);
    mb_cache_load(&mb, 1, 1);
    macroblock_analyse(&mb, &a, 26);
    EXPECT_EQ(c.type, mb.type);
    EXPECT_EQ(PART_16x16, mb.partition);
    const int lists = mb_type_info[c.type].lists[0];
    EXPECT_EQ(lists & 1 ? 0 : -1, mb.ref_index[0][mb_cache_pos(1, 1)]);
    EXPECT_EQ(lists & 2 ? 0 : -1, mb.ref_index[1][mb_cache_pos(1, 1)]);
  }
}

// Intra refresh: a column inside the refresh range is coded intra even
// where a skip costs nothing; the last column of the range may not use its
// top-right neighbour.
TEST_F(AnalyseTest, IntraRefreshColumnIsIntra) {
  param.subme = 7;
  param.ipratio = 1.4f;
  open(64, 32);
  auto texture = [](int x, int y) { return (int)(noise((uint32_t)x, (uint32_t)y) % 200) + 20; };
  fill(&src, texture);
  fill(&ref0, texture);
  start_slice(SLICE_TYPE_P);
  a.refresh_col_first = 1;
  a.refresh_col_last = 2;
  std::vector<int> qps;
  std::vector<int> types = code_frame(30, &qps);
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 4; x++) {
      int t = types[(size_t)(y * 4 + x)];
      // Forced intra macroblocks are coded at the QP of an I frame.
      if (x == 1 || x == 2) {
        EXPECT_TRUE(mb_is_intra(t)) << x << "," << y << " type " << t;
        EXPECT_EQ(30 - 3, qps[(size_t)(y * 4 + x)]);
      } else {
        EXPECT_EQ(P_SKIP, t) << x << "," << y;
      }
    }
}

// Decisions the cache cannot hold are reported and change nothing.
TEST_F(AnalyseTest, UpdateCacheRefusesImpossibleDecisions) {
  open(32, 32);
  start_slice(SLICE_TYPE_P);
  mb_cache_load(&mb, 0, 0);
  mb.type = I_16x16;
  mb.partition = PART_16x16;
  struct {
    int type, partition;
    const char *message;
  } cases[] = {
      {P_L0, PART_8x8, "internal error P_L0 and partition=3\n"},
      {P_L0, PART_COUNT, "internal error P_L0 and partition=4\n"},
      {P_8x8, PART_16x8, "internal error (invalid MB type)\n"},
      {B_8x8, PART_16x16, "internal error (invalid MB type)\n"},
      {B_L0_L1, PART_16x16, "internal error (invalid MB type)\n"},
      {MB_TYPE_COUNT, PART_16x16, "internal error (invalid MB type)\n"},
  };
  for (auto &c : cases) {
    log.clear();
    a.d.type = c.type;
    a.d.partition = c.partition;
    mb_cache_set_mv(&mb, 0, 0, 0, 4, 4, 5, 6);
    EXPECT_EQ(-1, analyse_update_cache(&mb, &a)) << c.type;
    EXPECT_EQ(c.message, log);
    EXPECT_EQ(I_16x16, mb.type);
    EXPECT_EQ(PART_16x16, mb.partition);
    EXPECT_EQ(5, mb.mv[0][mb_cache_pos(0, 0)][0]);
  }
}

}  // namespace
}  // namespace analyse_test
