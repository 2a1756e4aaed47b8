// Frame cost estimation: intra, P and B estimates, their caches, the found vectors and the B scaling.
#include <gtest/gtest.h>

#include "encoder/lookahead/cost.h"
#include "encoder/lookahead/lookahead_frame.h"
#include "encoder/lookahead/lowres.h"
#include "tests/unit/lookahead/fixture.h"

namespace {

TEST(LowresCost, ScoredMacroblocks) {
  struct {
    int w, h, n;
  } cases[] = {{22, 18, 20 * 16}, {2, 9, 18}, {9, 2, 18}, {3, 3, 1}, {1, 1, 1}};
  for (auto c : cases) EXPECT_EQ(lowres_scored_mb_count(c.w, c.h), c.n) << c.w << "x" << c.h;
}

TEST(LowresCost, HalfResolutionPlanesAndCacheReset) {
  Estimation e;
  e.param.bframes = 2;
  e.open_for(64, 48);
  Picture p = texture(64, 48, 3);
  FramePtr f = e.frame(p, 0);
  ASSERT_TRUE(f);
  // Plane 3 at (x, y) averages the 2x2 blocks one sample right and down.
  auto s = [&](int x, int y) { return (int)f->plane[0][y * f->stride[0] + x]; };
  auto avg = [](int a, int b) { return (a + b + 1) >> 1; };
  for (int y : {0, 5, 23})
    for (int x : {0, 7, 31}) {
      int want = avg(avg(s(2 * x + 1, 2 * y + 1), s(2 * x + 1, 2 * y + 2)), avg(s(2 * x + 2, 2 * y + 1), s(2 * x + 2, 2 * y + 2)));
      EXPECT_EQ(f->la->lowres[3][y * f->la->lowres_stride + x], want) << x << "," << y;
    }
  // The borders repeat the edge samples.
  EXPECT_EQ(f->la->lowres[0][-32 * f->la->lowres_stride - 32], f->la->lowres[0][0]);
  EXPECT_EQ(f->la->lowres[0][(23 + 32) * f->la->lowres_stride + 31 + 32], f->la->lowres[0][23 * f->la->lowres_stride + 31]);
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) EXPECT_EQ(f->la->cost_est[i][j], -1);
  EXPECT_EQ(f->la->lowres_mv[0][2][0][0], 0x7FFF);
  EXPECT_EQ(f->la->lowres_mv[1][2][0][0], 0x7FFF);
  EXPECT_EQ(f->la->row_cost[3][3][0], -1);
}

// A textured picture moving right by 8 samples per frame: the P search
// finds -16 quarter samples (8 full samples at half resolution, backwards),
// the P cost is far below the intra cost, and asking again changes nothing.
TEST(LowresCost, PanIsFoundAndCached) {
  Estimation e;
  e.param.bframes = 1;
  e.open_for(256, 160);
  FramePtr f0 = e.frame(texture(256, 160, 9, 0), 0), f1 = e.frame(texture(256, 160, 9, 8), 1);
  lorv_frame_t *frames[2] = {f0.get(), f1.get()};
  const int intra = frame_cost(&e.search, frames, 1, 1, 1, 0);
  EXPECT_EQ(f1->la->intra_done, 1);
  EXPECT_EQ(f1->la->intra_mb_count[0], lowres_scored_mb_count(16, 10));
  const int p = frame_cost(&e.search, frames, 0, 1, 1, 0);
  EXPECT_LT(p * 3, intra);
  int matching = 0;
  for (int y = 1; y < 9; y++)
    for (int x = 1; x < 15; x++) {
      const int16_t *mv = f1->la->lowres_mv[0][0][x + y * 16];
      matching += mv[0] == -16 && mv[1] == 0;
    }
  EXPECT_GE(matching, 14 * 8 - 4);
  // Cached: damage the planes, the answer stays.
  memset(f1->la->lowres[0], 0, 8);
  EXPECT_EQ(frame_cost(&e.search, frames, 0, 1, 1, 0), p);
  EXPECT_EQ(frame_cost(&e.search, frames, 1, 1, 1, 0), intra);
  // The intra penalty raises the answer by cost * intra count / (8 N), not the cache.
  const int64_t n = lowres_scored_mb_count(16, 10);
  EXPECT_EQ(frame_cost(&e.search, frames, 0, 1, 1, 1), p + (int)((int64_t)p * f1->la->intra_mb_count[1] / (8 * n)));
  EXPECT_EQ(f1->la->cost_est[1][0], p);
}

// The B estimate is scaled by 100 / (120 + b_bias); the same raw sum with
// b_bias 0 and 100 gives both scaled values. Worker bands give the same
// numbers as one band.
TEST(LowresCost, BScalingAndBandsAgree) {
  int cost[2][2];
  for (int threads : {1, 3})
    for (int bias : {0, 100}) {
      Estimation e;
      e.param.bframes = 2;
      e.param.b_bias = bias;
      e.open_for(160, 128, threads);
      FramePtr f[3];
      for (int i = 0; i < 3; i++) f[i] = e.frame(texture(160, 128, 4, 3 * i, i), i);
      lorv_frame_t *frames[3] = {f[0].get(), f[1].get(), f[2].get()};
      frame_cost(&e.search, frames, 0, 2, 2, 0);
      cost[threads == 3][bias == 100] = frame_cost(&e.search, frames, 0, 2, 1, 0);
      EXPECT_LT(cost[threads == 3][bias == 100], f[1]->la->cost_est[0][0]);
    }
  EXPECT_EQ(cost[0][0], cost[1][0]);
  EXPECT_EQ(cost[0][1], cost[1][1]);
  bool found = false;
  for (int raw = cost[0][0] * 120 / 100 - 2; raw <= cost[0][0] * 120 / 100 + 2; raw++)
    found |= raw * 100 / 120 == cost[0][0] && raw * 100 / 220 == cost[0][1];
  EXPECT_TRUE(found) << cost[0][0] << " " << cost[0][1];
}

// A picture two macroblocks high scores every macroblock, edges included;
// with VBV the row costs are kept and sum to the frame cost.
TEST(LowresCost, SmallFramesAndRowCosts) {
  Estimation e;
  e.param.bframes = 0;
  e.param.vbv_bufsize = 1000;
  e.param.vbv_maxrate = 1000;
  e.open_for(96, 32);
  FramePtr f0 = e.frame(texture(96, 32, 5), 0), f1 = e.frame(texture(96, 32, 5, 2, 1), 1);
  lorv_frame_t *frames[2] = {f0.get(), f1.get()};
  const int p = frame_cost(&e.search, frames, 0, 1, 1, 0);
  EXPECT_EQ(f1->la->intra_mb_count[1] <= 12, true);
  EXPECT_EQ(f1->la->row_cost[1][0][0] + f1->la->row_cost[1][0][1], p);
  EXPECT_EQ(f1->la->row_cost[0][0][0] + f1->la->row_cost[0][0][1], f1->la->cost_est[0][0]);
}

}  // namespace
