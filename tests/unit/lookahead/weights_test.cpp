// Weighted-prediction analysis: fades and brightness changes found within one step of their true weights, identical frames left alone.
#include <gtest/gtest.h>

#include "encoder/lookahead/lookahead_frame.h"
#include "encoder/lookahead/weights.h"
#include "tests/unit/lookahead/fixture.h"

namespace {

struct Fade {
  const char *name;
  int num, shift, offset;  // luma = v * num >> shift + offset (chroma around 128 likewise)
  bool weighted;
  bool v_only = false;  // U stays as it is, only V fades
};

class WeightSearch : public ::testing::TestWithParam<Fade> {};

TEST_P(WeightSearch, FindsTheFade) {
  const Fade c = GetParam();
  Estimation e;
  e.param.bframes = 0;
  e.param.weightp = LORV_WEIGHTP_SMART;
  e.open_for(192, 128);
  Picture ref = texture(192, 128, 11, 0, 0, 150);
  const int round = c.shift ? 1 << (c.shift - 1) : 0;
  Picture cur = map(
      ref, [&](int v) { return ((v * c.num + round) >> c.shift) + c.offset; },
      [&](int v) { return (((v - 128) * c.num + round) >> c.shift) + 128; });
  if (c.v_only) cur.u = ref.u;
  FramePtr r = e.frame(ref, 0), f = e.frame(cur, 1);
  weights_analyse(&e.search, f.get(), r.get(), 0);
  const mc_weight_t *w = f->weight[0];
  ASSERT_EQ(frame_weight_is_set(&w[0]), c.weighted) << c.name;
  if (!c.weighted) return;
  // Scale in units of 1/2^shift, within one step; offset within one.
  const int scale = c.shift >= w[0].denom ? w[0].scale << (c.shift - w[0].denom) : w[0].scale >> (w[0].denom - c.shift);
  EXPECT_NEAR(scale, c.num, 1 << (c.shift > w[0].denom ? c.shift - w[0].denom : 0)) << c.name;
  EXPECT_NEAR(w[0].offset, c.offset, 1) << c.name;
  if (c.num != 1 << c.shift) {
    // The chroma fade about 128 is found too.
    EXPECT_EQ(frame_weight_is_set(&w[1]), !c.v_only) << c.name;
    for (int p = c.v_only ? 2 : 1; p < 3; p++) {
      ASSERT_TRUE(frame_weight_is_set(&w[p])) << c.name << " plane " << p;
      EXPECT_NEAR((double)w[p].scale / (1 << w[p].denom), (double)c.num / (1 << c.shift), 1.5 / 64) << c.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fades, WeightSearch,
                         ::testing::Values(Fade{"to_black", 45, 6, 0, true}, Fade{"to_black_lifted", 45, 6, 10, true},
                                           Fade{"brighter", 1, 0, 10, true}, Fade{"darker", 1, 0, -7, true},
                                           Fade{"from_white", 77, 6, -30, true},
                                           Fade{"chroma_v_only", 45, 6, 4, true, true}, Fade{"identical", 1, 0, 0, false}),
                         [](const ::testing::TestParamInfo<Fade> &i) { return std::string(i.param.name); });

// In lookahead mode only luma is weighted, with one offset, and the weighted
// reference the P search compares against is the weight applied to the
// reference's half-resolution plane; the weighted search costs less than
// an unweighted one would.
TEST(WeightSearch, LookaheadModeWeighsTheReference) {
  Estimation e;
  e.param.bframes = 0;
  e.param.weightp = LORV_WEIGHTP_SIMPLE;
  e.open_for(192, 128);
  Picture ref = texture(192, 128, 12, 0, 0, 140);
  Picture cur = map(ref, [](int v) { return (v * 45 + 32) / 64; }, [](int v) { return v; });
  FramePtr r = e.frame(ref, 0), f = e.frame(cur, 1);
  lorv_frame_t *frames[2] = {r.get(), f.get()};
  const int weighted = frame_cost(&e.search, frames, 0, 1, 1, 0);
  const mc_weight_t *w = &f->weight[0][0];
  ASSERT_TRUE(frame_weight_is_set(w));
  EXPECT_FALSE(frame_weight_is_set(&f->weight[0][1]));
  ASSERT_NE(f->la->weighted_lowres, nullptr);
  const intptr_t s = r->la->lowres_stride;
  for (int y : {-32, 0, 40})
    for (int x : {-32, 0, 77}) {
      const int v = r->la->lowres[0][y * s + x];
      const int want = ((v * w->scale + (w->denom ? 1 << (w->denom - 1) : 0)) >> w->denom) + w->offset;
      EXPECT_EQ(f->la->weighted_lowres[y * s + x], std::min(255, std::max(0, want)));
    }

  Estimation plain;
  plain.param.bframes = 0;
  plain.param.weightp = 0;
  plain.open_for(192, 128);
  FramePtr r2 = plain.frame(ref, 0), f2 = plain.frame(cur, 1);
  lorv_frame_t *frames2[2] = {r2.get(), f2.get()};
  EXPECT_LT(weighted * 2, frame_cost(&plain.search, frames2, 0, 1, 1, 0));
}

}  // namespace
