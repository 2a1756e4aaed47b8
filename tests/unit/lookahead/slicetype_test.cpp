// Adaptive frame types over synthetic and real half-resolution frames: scene cuts at the right frame, flashes left alone, B-frames by content, keyframe limits.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "encoder/lookahead/slicetype.h"
#include "tests/unit/lookahead/fixture.h"

namespace {

std::vector<std::string> messages;
void collect(void *, int level, const char *fmt, va_list ap) {
  char buf[256];
  vsnprintf(buf, sizeof buf, fmt, ap);
  if (level == LORV_LOG_WARNING) messages.push_back(buf);
}

// Types in display order as letters (I IDR, i I, P, B reference B, b B) of
// the clip decided mini-GOP by mini-GOP, each decision seeing at most
// `window` frames.
std::string decide_all(Estimation &e, const std::vector<Picture> &clip, const std::vector<int> &forced = {},
                       int window = 250) {
  e.open_for(clip[0].width, clip[0].height);
  std::vector<FramePtr> frames;
  for (size_t i = 0; i < clip.size(); i++) {
    frames.push_back(e.frame(clip[i], (int)i));
    if (i < forced.size()) frames.back()->type = forced[i];
  }
  sps_t sps = {};
  sps.vui.time_scale = 50;
  sps.vui.num_units_in_tick = 1;
  slicetype_fixed_t gop;
  slicetype_fixed_init(&gop, e.param.keyint, 2);
  slicetype_t st = {};
  st.param = &e.param;
  st.sps = &sps;
  st.search = &e.search;
  st.gop = &gop;
  st.decision_length = window - 1;
  st.log = collect;
  messages.clear();

  std::vector<lorv_frame_t *> pending;
  for (auto &f : frames) pending.push_back(f.get());
  lorv_frame_t *last_nonb = nullptr;
  size_t head = 0;
  std::string types(clip.size(), '?');
  while (head < pending.size()) {
    lorv_frame_t *out[LORV_BFRAME_MAX + 1];
    const int count = (int)std::min(pending.size() - head, (size_t)window);
    const int n = decide_frame_types(&st, last_nonb, pending.data() + head, count, out);
    EXPECT_GT(n, 0);
    if (n <= 0) break;
    for (int i = 0; i < n; i++) {
      const char *letters = "?IiPBb";
      types[out[i]->frame_number] = letters[out[i]->type];
    }
    last_nonb = out[0];
    head += n;
  }
  return types;
}

// A slow pan over texture `seed`; another seed and mean make another scene.
std::vector<Picture> pan(int count, unsigned seed, int step, int from = 0, int mean = 128, int grain = 8) {
  std::vector<Picture> clip;
  for (int i = 0; i < count; i++)
    clip.push_back(texture(192, 128, seed, step * (i + from), (step * (i + from)) / 3, mean, grain));
  return clip;
}

struct Adapt {
  int b_adapt, bframes;
};
class SceneCut : public ::testing::TestWithParam<Adapt> {};

// A cut in the middle of what would be a mini-GOP makes exactly that frame
// an intra frame; a one-frame flash makes none.
TEST_P(SceneCut, CutBecomesIntraFlashDoesNot) {
  Estimation e;
  e.param.bframes = GetParam().bframes;
  e.param.b_adapt = GetParam().b_adapt;
  e.param.keyint = 250;
  // Random textures predict each other a little; the threshold at 7 frames
  // from the keyframe must be low enough for such a cut.
  e.param.keyint_min = 8;
  std::vector<Picture> clip = pan(7, 1, 1);
  for (Picture &p : pan(9, 2, 2, 7, 60, 64)) clip.push_back(p);
  std::string types = decide_all(e, clip);
  EXPECT_EQ(types[0], 'I') << types;
  EXPECT_EQ(types[7], 'i') << types;  // before the minimum keyframe interval: I, not IDR
  EXPECT_EQ(std::count_if(types.begin(), types.end(), [](char c) { return c == 'I' || c == 'i'; }), 2) << types;

  std::vector<Picture> flash = pan(16, 1, 1);
  flash[7] = map(flash[7], [](int v) { return v / 3 + 170; });
  types = decide_all(e, flash);
  EXPECT_EQ(std::count_if(types.begin(), types.end(), [](char c) { return c == 'I' || c == 'i'; }), 1) << types;
}

INSTANTIATE_TEST_SUITE_P(Adaptive, SceneCut, ::testing::Values(Adapt{1, 3}, Adapt{2, 3}, Adapt{2, 8}, Adapt{0, 3}),
                         [](const ::testing::TestParamInfo<Adapt> &i) {
                           return "adapt" + std::to_string(i.param.b_adapt) + "_b" + std::to_string(i.param.bframes);
                         });

// A real clip cut to the same clip turned upside down, at frame 5.
TEST(SceneCutReal, CutBetweenRealScenes) {
  std::vector<Picture> real = read_y4m("tests/data/media/blackswan_cif_10f.y4m", 10);
  ASSERT_EQ(real.size(), 10u);
  std::vector<Picture> clip(real.begin(), real.begin() + 5);
  for (int i = 5; i < 10; i++) {
    Picture p = real[i];
    std::reverse(p.y.begin(), p.y.end());
    std::reverse(p.u.begin(), p.u.end());
    std::reverse(p.v.begin(), p.v.end());
    clip.push_back(p);
  }
  for (int adapt : {1, 2}) {
    Estimation e;
    e.param.bframes = 3;
    e.param.b_adapt = adapt;
    e.param.keyint_min = 25;
    std::string types = decide_all(e, clip);
    EXPECT_EQ(types.substr(0, 1), "I") << types;
    EXPECT_EQ(types[5], 'i') << types;
    EXPECT_EQ(std::count_if(types.begin(), types.end(), [](char c) { return c == 'I' || c == 'i'; }), 2) << types;
    // The uncut clip has no cut.
    types = decide_all(e, real);
    EXPECT_EQ(std::count_if(types.begin(), types.end(), [](char c) { return c == 'I' || c == 'i'; }), 1) << types;
  }
}

int count_b(const std::string &t) { return (int)std::count_if(t.begin(), t.end(), [](char c) { return c == 'B' || c == 'b'; }); }

// The trellis takes more B-frames where little moves than in a fast pan;
// the fast mode as well.
TEST(BAdapt, MoreBFramesOnStaticContent) {
  for (int adapt : {1, 2}) {
    Estimation e;
    e.param.bframes = 8;
    e.param.b_adapt = adapt;
    e.param.scenecut = 0;
    std::vector<Picture> still;
    for (int i = 0; i < 24; i++) still.push_back(texture(192, 128, 5, i / 8, 0));
    std::vector<Picture> fast;
    for (int i = 0; i < 24; i++) fast.push_back(texture(192, 128, 5 + (i % 3) * 0, 28 * i, 11 * i));
    const std::string s = decide_all(e, still), f = decide_all(e, fast);
    EXPECT_GT(count_b(s), count_b(f)) << "adapt " << adapt << ": " << s << " vs " << f;
    EXPECT_GE(count_b(s), 16) << s;
    // Never more than 8 B-frames in a row.
    EXPECT_EQ(s.find("bbbbbbbbb"), std::string::npos) << s;
  }
}

// Keyframes at the keyframe interval, closed or open GOP; an infinite
// interval places none after the first; B-frames without adaptation follow
// the fixed pattern; forced frames end the analysis and keep their type.
TEST(FrameTypes, KeyframeLimitsAndForcedTypes) {
  struct {
    const char *name;
    int keyint, keyint_min, open_gop, b_adapt, bframes, pyramid;
    std::vector<int> forced;
    const char *want;
  } cases[] = {
      {"keyint5", 5, 1, 0, 2, 3, 0, {}, "IbbbPIbbbPIbbbP"},
      {"keyint5_open", 5, 1, 1, 2, 3, 0, {}, "IbbbPibbbPibbbP"},
      {"keyint1", 1, 1, 0, 2, 3, 0, {}, "IIIIIIIIIIIIIII"},
      {"infinite", LORV_KEYINT_MAX_INFINITE, 25, 0, 0, 3, 0, {}, "IbbbPbbbPbbbPbP"},
      {"pyramid", LORV_KEYINT_MAX_INFINITE, 25, 0, 0, 3, 2, {}, "IbBbPbBbPbBbPbP"},
      {"forced_idr", 250, 25, 0, 2, 3, 0, {0, 0, 0, 0, 0, 0, FRAME_TYPE_IDR}, "IbbbPPIbbbPbbbP"},
      // The frame before a forced P is all the analysis sees: it becomes P.
      {"forced_p", 250, 25, 0, 1, 3, 0, {0, 0, FRAME_TYPE_P}, "IPPbbbPbbbPbbbP"},
  };
  for (auto &c : cases) {
    Estimation e;
    e.param.keyint = c.keyint;
    e.param.keyint_min = c.keyint_min;
    e.param.open_gop = c.open_gop;
    e.param.b_adapt = c.b_adapt;
    e.param.bframes = c.bframes;
    e.param.b_pyramid = c.pyramid;
    e.param.scenecut = 0;
    std::vector<Picture> still;
    for (int i = 0; i < 15; i++) still.push_back(texture(128, 96, 8, 0, 0));
    EXPECT_EQ(decide_all(e, still, c.forced), c.want) << c.name;
  }
}

// Odd frames of frame-alternation packing are never cuts.
TEST(FrameTypes, FrameAlternationIgnoresOddCuts) {
  Estimation e;
  e.param.bframes = 0;
  e.param.keyint_min = 8;
  e.param.frame_packing = 5;
  std::vector<Picture> clip = pan(5, 1, 1);
  for (Picture &p : pan(5, 2, 1, 5, 60)) clip.push_back(p);
  std::string types = decide_all(e, clip);
  EXPECT_EQ(types, "IPPPPPPPPP");
  clip.insert(clip.begin(), clip[0]);  // the cut moves to frame 6
  types = decide_all(e, clip);
  EXPECT_EQ(types, "IPPPPPiPPPP");
}

}  // namespace
