// Cost tables: lambdas against their formulas, vector, reference and intra-mode costs, and their construction.
#include <gtest/gtest.h>
#include <math.h>
#include <stdarg.h>

#include <string>

#include "base/mem.h"
#include "encoder/analyse/costs.h"

namespace {

// The lambda tables against the formulas they come from, at QPs spread
// over the whole range, and the values worked out by hand at a few.
TEST(CostTables, LambdasFollowTheirFormulas) {
  for (int q : {0, 5, 11, 12, 15, 18, 21, 26, 33, 40, 51, 52, 60, 69, 78, 79}) {
    SCOPED_TRACE("QP " + std::to_string(q));
    long lambda = lround(pow(2.0, (q - 12) / 6.0));
    EXPECT_EQ(lambda < 1 ? 1 : lambda, lambda_by_qp[q]);
    double l2 = floor(0.9 * 256 * pow(2.0, (q - 12) / 3.0));
    EXPECT_EQ((int32_t)(l2 > 134217727 ? 134217727 : l2), lambda2_by_qp[q]);
  }
  // Above QP 79 the last two entries repeat.
  EXPECT_EQ(2048, lambda_by_qp[80]);
  EXPECT_EQ(2299, lambda_by_qp[81]);
  EXPECT_EQ(134217727, lambda2_by_qp[81]);

  struct {
    int qp, lambda, lambda2;
  } hand[] = {{12, 1, 230}, {18, 2, 921}, {24, 4, 3686}, {51, 91, 1887436}};
  for (auto &h : hand) {
    EXPECT_EQ(h.lambda, lambda_by_qp[h.qp]) << h.qp;
    EXPECT_EQ(h.lambda2, lambda2_by_qp[h.qp]) << h.qp;
  }
}

// The stored trellis lambdas lie within one of their formulas (some entries
// sit one below the nearest integer) and reach the cap at the top.
TEST(CostTables, TrellisLambdasMatchTheirFormulas) {
  for (int q = 0; q < TRELLIS_QP_COUNT; q++) {
    double inter = fmin(0.85 * 0.85 * pow(2.0, q / 3.0 + 6), 134217727);
    double intra = fmin(0.65 * 0.65 * pow(2.0, q / 3.0 + 6), 134217727);
    EXPECT_NEAR(inter, trellis_lambda2_by_qp[0][q], 1.0) << "inter QP " << q;
    EXPECT_NEAR(intra, trellis_lambda2_by_qp[1][q], 1.0) << "intra QP " << q;
  }
  EXPECT_EQ(46, trellis_lambda2_by_qp[0][0]);
  EXPECT_EQ(27, trellis_lambda2_by_qp[1][0]);
  EXPECT_EQ(134217727, trellis_lambda2_by_qp[0][65]);
  EXPECT_EQ(113413980, trellis_lambda2_by_qp[1][66]);
}

TEST(CostTables, ChromaWeightByQpDifference) {
  struct {
    int qp, chroma_qp, psy, weight;
  } cases[] = {
      {26, 26, 1, 256},    // d = 12
      {20, 32, 1, 16},     // d = 0
      {51, 39, 1, 4096},   // d = 24
      {60, 30, 1, 65535},  // d capped at 36: 65536 capped
      {51, 39, 0, 256},    // without psy the weight is 1.0
  };
  for (auto &c : cases)
    EXPECT_EQ(c.weight, chroma_lambda2_offset(c.qp, c.chroma_qp, c.psy)) << c.qp << " " << c.chroma_qp;
}

TEST(CostTables, ExpGolombLengths) {
  const int lengths[] = {1, 3, 3, 5, 5, 5, 5, 7, 7};
  for (int v = 0; v < 9; v++) EXPECT_EQ(lengths[v], ue_bits(v)) << v;
  EXPECT_EQ(15, ue_bits(254));
  EXPECT_EQ(17, ue_bits(255));
}

class CostBuild : public ::testing::Test {
 protected:
  lorv_param_t param{};
  std::string log;
  static void log_cb(void *priv, int, const char *fmt, va_list args) {
    char buf[256];
    vsnprintf(buf, sizeof(buf), fmt, args);
    static_cast<CostBuild *>(priv)->log += buf;
  }
  void SetUp() override {
    lorv_param_default(&param);
    param.log_callback = log_cb;
    param.log_private = this;
  }
};

// Vector costs: lambda * b(|d|) rounded, symmetric, capped at 65535; the
// tables cover min(qpmin, 51)..qpmax and QP 12, and other QPs use the
// nearest table.
TEST_F(CostBuild, VectorCosts) {
  analyse_costs_t *c = nullptr;
  ASSERT_EQ(0, analyse_costs_init(&param, &c, 20, 40));
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(24, c->mv_cost[12][2013]);
  EXPECT_EQ(1, c->mv_cost[12][0]);   // 0.718
  EXPECT_EQ(4, c->mv_cost[12][1]);   // 2 + 1.718
  EXPECT_EQ(5, c->mv_cost[12][-2]);  // 2 log2(3) + 1.718 = 4.89
  EXPECT_EQ(2, c->mv_cost[20][0]);   // lambda 3: 2.15
  EXPECT_EQ(11, c->mv_cost[20][1]);  // 11.15
  const int l40 = lambda_by_qp[40];
  EXPECT_EQ((int)(l40 * (2 * log2f(101.f) + 1.718f) + 0.5f), c->mv_cost[40][100]);
  for (int d : {1, 7, 300, 16384}) EXPECT_EQ(c->mv_cost[30][d], c->mv_cost[30][-d]) << d;
  EXPECT_EQ(nullptr, c->mv_cost[19]);
  EXPECT_EQ(nullptr, c->mv_cost[41]);
  EXPECT_EQ(c->mv_cost[20], analyse_mv_cost(c, 5));
  EXPECT_EQ(c->mv_cost[40], analyse_mv_cost(c, 69));
  EXPECT_EQ(c->mv_cost[33], analyse_mv_cost(c, 33));
  // Differences beyond the table cost its last entry.
  const uint16_t *t = c->mv_cost[30];
  EXPECT_EQ(t[MV_COST_RANGE] + t[0], mv_cost_of(t, 30000, 0, -3000, 0));
  analyse_costs_free(c);

  // A qpmin above 51 still gets a table from 51 up.
  ASSERT_EQ(0, analyse_costs_init(&param, &c, 60, 69));
  EXPECT_NE(nullptr, c->mv_cost[51]);
  EXPECT_NE(nullptr, c->mv_cost[69]);
  EXPECT_EQ(nullptr, c->mv_cost[50]);
  analyse_costs_free(c);
  EXPECT_EQ("", log);
}

TEST_F(CostBuild, ReferenceAndIntraModeCosts) {
  analyse_costs_t *c = nullptr;
  ASSERT_EQ(0, analyse_costs_init(&param, &c, 0, 51));
  const int lambda = lambda_by_qp[30];
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(0, c->ref_cost[30][0][i]) << i;
    EXPECT_EQ(lambda, c->ref_cost[30][1][i]) << i;
    EXPECT_EQ(lambda * ue_bits(i), c->ref_cost[30][2][i]) << i;
  }
  // Entry 8 is the predicted mode: free; every other mode costs 3 bits.
  for (int i = 0; i < INTRA_MODE_COST_SIZE; i++) EXPECT_EQ(i == 8 ? 0 : 3 * lambda, c->intra_mode_cost[30][i]) << i;
  analyse_costs_free(c);
}

// A failed allocation fails the build without leaking (checked under the
// sanitizers) and leaves no table behind.
TEST_F(CostBuild, AllocationFailure) {
  for (int n = 1; n <= 4; n++) {
    analyse_costs_t *c = reinterpret_cast<analyse_costs_t *>(&param);
    lorv_mem_fail_after(n);
    EXPECT_EQ(-1, analyse_costs_init(&param, &c, 26, 28)) << n;
    EXPECT_EQ(nullptr, c) << n;
    lorv_mem_fail_after(0);
  }
}

}  // namespace
