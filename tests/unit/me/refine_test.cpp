// Sub-sample refinement: never worse, lands on the true quarter-sample vector, chroma in the cost, the reference early exit, bi-predicted pairs.
#include "encoder/analyse/costs.h"
#include "tests/unit/me/fixture.h"

namespace me_test {
namespace {

// After a whole-sample search, the refinement of each subme level keeps or
// lowers the cost, and the cost it reports is the true cost of its vector;
// the levels with in-search refinement land on the true vector.
TEST_F(MeTest, RefinementNeverWorsensAndLandsOnTheTrueVector) {
  picture(TEX_SMOOTH);
  const struct {
    int pixel, ox, oy, mvx, mvy;
  } blocks[] = {{BLOCK_16x16, 0, 0, 4 * 5 + 1, 4 * -2 - 3}, {BLOCK_16x16, 0, 0, 4 * -3 + 2, 4 * 4 + 3},
                {BLOCK_16x8, 0, 8, 4 * 2 + 3, 4 * 1 + 1},   {BLOCK_8x8, 8, 8, 4 * -1 + 2, 4 * 2 + 2},
                {BLOCK_4x4, 4, 4, 4 * 1 + 1, 4 * -1 + 2}};
  for (const auto &b : blocks)
    for (int subme = 1; subme <= 9; subme++) {
      open(LORV_ME_HEX, 16, subme);
      range_of(3, 3);
      source(b.pixel, 48, 48, b.ox, b.oy, b.mvx, b.mvy);
      const pixel_cmp_t metric = subme > 1 ? px.satd[b.pixel] : px.sad[b.pixel];
      me_result_t m = record(b.pixel, 48, 48, b.ox, b.oy, 0, 0);
      m.ref_cost = 3;
      me_search(&c, &m, nullptr, 0, nullptr);
      if (subme >= 2) {
        EXPECT_EQ(true_cost(m, metric), m.cost) << "block " << b.pixel << " subme " << subme;
      }
      const int searched = true_cost(m, metric);
      me_refine_qpel(&c, &m);
      EXPECT_EQ(true_cost(m, metric), m.cost) << "block " << b.pixel << " subme " << subme;
      EXPECT_LE(m.cost, searched) << "block " << b.pixel << " subme " << subme;
      if (subme >= 8 && b.pixel == BLOCK_16x16) {
        EXPECT_EQ(b.mvx, m.mv[0]) << "subme " << subme;
        EXPECT_EQ(b.mvy, m.mv[1]) << "subme " << subme;
      }
    }
}

// With chroma in the cost, a flat luma block is placed by its chroma: the
// sub-sample passes walk to the chroma's true vector, which luma alone
// cannot tell from any other.
TEST_F(MeTest, ChromaDecidesWhereLumaIsFlat) {
  picture(TEX_FLAT);
  ref_plane_t uv;
  uv.build(&mc, 2 * 8 * mb_width, 8 * mb_height, TEX_BOWL, 5, 2);
  const int mvx = 5, mvy = -4;  // eighth samples of chroma = quarter samples of luma
  const int x = 48, y = 48, ox = 8, oy = 8;
  source(BLOCK_8x8, x, y, ox, oy, mvx, mvy);
  uint8_t *fu = fenc + 16 * SRC_STRIDE + ox / 2 + oy / 2 * SRC_STRIDE, *fv = fu + SRC_STRIDE / 2;
  const uint8_t *uvsrc = uv.pix[0] + 2 * ((x + ox) / 2) + (y + oy) / 2 * uv.stride;
  mc.mc_chroma(fu, fv, SRC_STRIDE, uvsrc, uv.stride, mvx, mvy, 4, 4);
  for (int chroma_me = 0; chroma_me <= 1; chroma_me++) {
    open(LORV_ME_DIA, 16, 9, chroma_me, 1);
    range_of(3, 3);
    me_result_t m = record(BLOCK_8x8, x, y, ox, oy, 0, 0);
    m.fenc[1] = fu;
    m.fenc[2] = fv;
    m.ref_chroma = uvsrc;
    m.stride_chroma = uv.stride;
    me_search(&c, &m, nullptr, 0, nullptr);
    if (chroma_me) {
      EXPECT_EQ(mvx, m.mv[0]);
      EXPECT_EQ(mvy, m.mv[1]);
      EXPECT_EQ(m.cost_mv, m.cost);  // luma and chroma both exact
    } else {
      EXPECT_EQ(0, m.mv[0]);
      EXPECT_EQ(0, m.mv[1]);
    }
  }
}

// The reference early exit: a reference far worse than the best so far
// stops after the half-sample pass; a better one becomes the threshold.
TEST_F(MeTest, ReferenceEarlyExit) {
  picture(TEX_SMOOTH);
  open(LORV_ME_HEX, 16, 9);
  range_of(3, 3);
  source(BLOCK_16x16, 48, 48, 0, 0, 4 * 2 + 1, 4 * 1 + 1);
  me_result_t m = record(BLOCK_16x16, 48, 48, 0, 0, 0, 0);
  m.ref_cost = 4;
  int thresh = COST_MAX;
  me_search(&c, &m, nullptr, 0, &thresh);
  EXPECT_EQ(4 * 2 + 1, m.mv[0]);
  EXPECT_EQ(4 * 1 + 1, m.mv[1]);
  EXPECT_LT(thresh, COST_MAX);

  thresh = 10;
  m = record(BLOCK_16x16, 48, 48, 0, 0, 0, 0);
  me_search(&c, &m, nullptr, 0, &thresh);
  EXPECT_EQ(0, m.mv[0] & 1) << "no quarter-sample step after the exit";
  EXPECT_EQ(0, m.mv[1] & 1);
  EXPECT_EQ(10, thresh);
}

// The joint refinement of a bi-predicted pair finds the two vectors whose
// average is the source, from a start one quarter sample off in two
// components; near the range border it leaves the pair alone.
TEST_F(MeTest, BidirectionalRefinement) {
  picture(TEX_SMOOTH, 1);
  ref_plane_t ref1;
  ref1.build(&mc, 16 * mb_width, 16 * mb_height, TEX_SMOOTH, 9);
  open(LORV_ME_HEX, 16, 9);
  range_of(3, 3);
  const int v0[2] = {4 * 2 + 1, -3}, v1[2] = {-6, 4 * 1 + 2};
  alignas(16) uint8_t p0[256], p1[256];
  uint8_t *s0[4], *s1[4];
  for (int i = 0; i < 4; i++) {
    s0[i] = ref.pix[i] + 48 + 48 * ref.stride;
    s1[i] = ref1.pix[i] + 48 + 48 * ref1.stride;
  }
  mc.mc_luma(p0, 16, s0, ref.stride, v0[0], v0[1], 16, 16, nullptr);
  mc.mc_luma(p1, 16, s1, ref1.stride, v1[0], v1[1], 16, 16, nullptr);
  mc.avg[BLOCK_16x16](fenc, SRC_STRIDE, p0, 16, p1, 16, 32);

  me_result_t m0 = record(BLOCK_16x16, 48, 48, 0, 0, 0, 0), m1 = m0;
  for (int i = 0; i < 4; i++) m1.ref[i] = s1[i];
  m0.mv[0] = (int16_t)(v0[0] + 1);
  m0.mv[1] = (int16_t)v0[1];
  m1.mv[0] = (int16_t)v1[0];
  m1.mv[1] = (int16_t)(v1[1] - 1);
  const int cost = me_refine_bidir(&c, &m0, &m1, 32, nullptr);
  EXPECT_EQ(v0[0], m0.mv[0]);
  EXPECT_EQ(v0[1], m0.mv[1]);
  EXPECT_EQ(v1[0], m1.mv[0]);
  EXPECT_EQ(v1[1], m1.mv[1]);
  EXPECT_EQ(m0.cost_mv + m1.cost_mv, cost);

  int lo[2] = {-40, -400}, hi[2] = {400, 400};
  me_set_range(&c, lo, hi);
  m0.mv[0] = -36;
  me_refine_bidir(&c, &m0, &m1, 32, nullptr);
  EXPECT_EQ(-36, m0.mv[0]);
  EXPECT_EQ(v1[1], m1.mv[1]);
}

// RD refinement of one vector with a stand-in RD cost (the mode metric
// itself, so that the 17/16 bound never hides the optimum): it walks from
// two quarter samples off to the true vector, every position it scores
// lies inside the range and within the bound, the cost it returns is the RD
// cost of its vector and never above the start's; within 3 quarter samples
// of the border only the start and the prediction are scored.
struct rd_probe_t {
  const me_context_t *c;
  const me_result_t *m;
  int calls = 0, outside = 0;
};

int probe_cost(void *opaque, const int16_t mv[2][2]) {
  rd_probe_t *p = (rd_probe_t *)opaque;
  p->calls++;
  if (mv[0][0] < p->c->mv_min[0] || mv[0][0] > p->c->mv_max[0] || mv[0][1] < p->c->mv_min[1] ||
      mv[0][1] > p->c->mv_max[1])
    p->outside++;
  return me_mode_cost(p->c, p->m, mv[0][0], mv[0][1]);
}

TEST_F(MeTest, RdRefinementWalksToTheBestRdCost) {
  picture(TEX_SMOOTH);
  const struct {
    int pixel, ox, oy, mvx, mvy, dx, dy;
  } blocks[] = {{BLOCK_16x16, 0, 0, 4 * 2 + 1, -3, 2, -1},
                {BLOCK_16x8, 0, 8, -5, 4 * 1 + 2, -1, 2},
                {BLOCK_8x8, 8, 0, 6, 7, 1, 1},
                {BLOCK_4x4, 4, 4, -2, 3, 2, 0}};
  for (const auto &b : blocks) {
    open(LORV_ME_HEX, 16, 8);
    range_of(3, 3);
    source(b.pixel, 48, 48, b.ox, b.oy, b.mvx, b.mvy);
    me_result_t m = record(b.pixel, 48, 48, b.ox, b.oy, b.mvx, b.mvy);
    m.mv[0] = (int16_t)(b.mvx + b.dx);
    m.mv[1] = (int16_t)(b.mvy + b.dy);
    m.mvp[0] = m.mv[0];  // the prediction does not lead there
    m.mvp[1] = m.mv[1];
    rd_probe_t probe{&c, &m};
    const me_rd_t rd = {probe_cost, &probe};
    const int start = me_mode_cost(&c, &m, m.mv[0], m.mv[1]);
    const int cost = me_refine_rd(&c, &m, &rd, -1);
    EXPECT_EQ(b.mvx, m.mv[0]) << "block " << b.pixel;
    EXPECT_EQ(b.mvy, m.mv[1]) << "block " << b.pixel;
    EXPECT_EQ(me_mode_cost(&c, &m, m.mv[0], m.mv[1]), cost);
    EXPECT_LE(cost, start);
    EXPECT_EQ(0, probe.outside);

    // At the border: the start (known, not scored again) and nothing else.
    m.mvp[0] = m.mv[0];
    m.mvp[1] = m.mv[1];
    int lo[2] = {m.mv[0] - 2, -400}, hi[2] = {400, 400};
    me_set_range(&c, lo, hi);
    rd_probe_t edge{&c, &m};
    const me_rd_t rd_edge = {probe_cost, &edge};
    const int16_t at[2] = {m.mv[0], m.mv[1]};
    EXPECT_EQ(cost, me_refine_rd(&c, &m, &rd_edge, cost));
    EXPECT_EQ(0, edge.calls);
    EXPECT_EQ(at[0], m.mv[0]);
    EXPECT_EQ(at[1], m.mv[1]);
  }
}

// The joint refinement with RD: a stand-in RD cost that prefers the pair
// one quarter sample right of where the metric's optimum lies in list 0 is
// followed there, since that pair's metric cost lies within 17/16 of the
// best; with an RD cost equal to the metric it ends where the metric does.
struct pair_probe_t {
  int target0x;
};

int pair_cost(void *opaque, const int16_t mv[2][2]) {
  const pair_probe_t *p = (const pair_probe_t *)opaque;
  return 1000 + 10 * abs(mv[0][0] - p->target0x) + abs(mv[0][1]) + abs(mv[1][0]) + abs(mv[1][1]);
}

TEST_F(MeTest, BidirectionalRefinementByRdCost) {
  picture(TEX_SMOOTH, 1);
  open(LORV_ME_HEX, 16, 9);
  range_of(3, 3);
  // Flat source and references and no vector costs: every pair has the same
  // metric cost, so the RD cost alone decides.
  memset(fenc, 128, 16 * SRC_STRIDE);
  ref_plane_t flat;
  flat.build(&mc, 16 * mb_width, 16 * mb_height, TEX_FLAT, 1);
  me_result_t m0 = record(BLOCK_16x16, 48, 48, 0, 0, 0, 0), m1 = m0;
  for (int i = 0; i < 4; i++) m0.ref[i] = m1.ref[i] = flat.pix[i] + 48 + 48 * flat.stride;
  static uint16_t no_cost[2 * MV_COST_RANGE + 1];
  m0.mv_cost = m1.mv_cost = no_cost + MV_COST_RANGE;
  pair_probe_t target{3};
  const me_rd_t rd = {pair_cost, &target};
  const int cost = me_refine_bidir(&c, &m0, &m1, 32, &rd);
  EXPECT_EQ(3, m0.mv[0]);
  EXPECT_EQ(0, m0.mv[1]);
  EXPECT_EQ(0, m1.mv[0]);
  EXPECT_EQ(0, m1.mv[1]);
  EXPECT_EQ(1000, cost);
}

}  // namespace
}  // namespace me_test
