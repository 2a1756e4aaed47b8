// Shared fixture of the motion-estimation tests: textured reference planes with half-sample planes and integral sums, source blocks cut from them at known vectors.
#pragma once
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "api/lorv.h"
#include "dsp/mc.h"
#include "dsp/pixel.h"
#include "encoder/me/me.h"

namespace me_test {

enum { PAD = 32 };

// Textures of the reference pictures.
enum texture_t {
  TEX_SMOOTH,  // low frequencies only: a single basin around the true vector
  TEX_NOISE,   // independent samples: nothing but the true vector matches
  TEX_FLAT,    // one value
  TEX_BOWL,    // a paraboloid around sample (60, 30): one minimum for any block near it
};

// One padded plane with its half-sample planes and integral sums, in
// buffers of exactly the padded size so that the sanitizer sees any read
// outside the padding.
struct ref_plane_t {
  int w = 0, h = 0;
  intptr_t stride = 0;
  std::vector<uint8_t> buf[4];
  uint8_t *pix[4] = {};
  std::vector<uint16_t> sums[2];
  uint16_t *sum8 = nullptr, *sum4 = nullptr;

  void build(const mc_function_t *mc, int width, int height, texture_t tex, uint32_t seed, int pair = 1) {
    w = width;
    h = height;
    stride = w + 2 * PAD;
    const size_t size = (size_t)stride * (size_t)(h + 2 * PAD);
    for (int i = 0; i < 4; i++) {
      buf[i].assign(size, 0);
      pix[i] = buf[i].data() + PAD * stride + PAD;
    }
    uint32_t r = seed;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        r = r * 1664525u + 1013904223u;
        int v = 128;
        if (tex == TEX_SMOOTH)
          v = (int)lrint(128 + 50 * sin(x * 0.13 + seed) * cos(y * 0.11) + 40 * sin((x + 2 * y) * 0.07 + 1.0) +
                         20 * cos((3 * x - y) * 0.05));
        else if (tex == TEX_BOWL)
          v = 40 + ((x - 60) * (x - 60) + 4 * (y - 30) * (y - 30)) / 4;
        else if (tex == TEX_NOISE)
          v = (int)(r >> 24);
        pix[0][x + y * stride] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    plane_expand_border(pix[0], stride, w, h, PAD, PAD, 0, h, pair);
    if (pair == 1) {
      std::vector<int16_t> tmp((size_t)w + 2 * MC_HPEL_MARGIN + 32);
      uint8_t *hp[3] = {pix[1], pix[2], pix[3]};
      plane_hpel_rows(mc, hp, pix[0], stride, w, h, PAD, PAD, -MC_HPEL_MARGIN, h + MC_HPEL_MARGIN, tmp.data());
      for (int i = 0; i < 2; i++) sums[i].assign(size + (size_t)stride + 64, 0);
      sum8 = sums[0].data() + PAD * stride + PAD;
      sum4 = sums[1].data() + PAD * stride + PAD;
      plane_integral_rows(mc, sum8, sum4, pix[0], stride, h, PAD, PAD, -PAD, h + PAD);
    }
  }
};

// Vector cost with lambda 1 (see the cost tables of mode decision).
inline const uint16_t *mv_cost_table() {
  static std::vector<uint16_t> t;
  if (t.empty()) {
    t.resize(2 * 16384 + 1);
    for (int d = -16384; d <= 16384; d++) {
      const int n = d < 0 ? -d : d;
      const float b = n == 0 ? 0.718f : 2.0f * log2f((float)(n + 1)) + 1.718f;
      t[d + 16384] = (uint16_t)lrintf(b);
    }
  }
  return t.data() + 16384;
}

class MeTest : public ::testing::Test {
 protected:
  pixel_metric_table_t px;
  metric_choice_t metric;
  mc_function_t mc;
  me_context_t c;
  ref_plane_t ref;
  alignas(16) uint8_t fenc[48 * SRC_STRIDE];
  int mb_width = 8, mb_height = 8;

  void SetUp() override {
    pixel_init(0, &px);
    mc_init(0, &mc);
    memset(&c, 0, sizeof(c));
    memset(fenc, 0, sizeof(fenc));
  }
  void TearDown() override { me_context_free(&c); }

  void open(int method, int me_range, int subme, int chroma_me = 0, int chroma_format = 1) {
    me_context_free(&c);
    metrics_choose(&metric, &px, 0, subme, method == LORV_ME_TESA, 0, 1);
    ASSERT_EQ(0, me_context_init(&c, &px, &metric, &mc, method, me_range, subme, chroma_me, chroma_format, 1));
  }
  void picture(texture_t tex, uint32_t seed = 7) { ref.build(&mc, 16 * mb_width, 16 * mb_height, tex, seed); }

  // The macroblock's range without further limits.
  void range_of(int mb_x, int mb_y, int mv_range = 0) {
    int lo[2], hi[2];
    me_mv_range(mb_x, mb_y, mb_width, mb_height, mv_range, 0, INT32_MAX, lo, hi);
    me_set_range(&c, lo, hi);
  }

  // Source block at (x, y) of the picture: the reference predicted at
  // quarter-sample vector (mvx, mvy) with the normative interpolation.
  void source(int pixel, int x, int y, int ox, int oy, int mvx, int mvy) {
    uint8_t *src[4];
    for (int i = 0; i < 4; i++) src[i] = ref.pix[i] + (x + ox) + (y + oy) * ref.stride;
    mc.mc_luma(fenc + ox + oy * SRC_STRIDE, SRC_STRIDE, src, ref.stride, mvx, mvy, block_width[pixel],
               block_height[pixel], nullptr);
  }

  // A search record for the block at offset (ox, oy) of macroblock (x, y) in samples.
  me_result_t record(int pixel, int x, int y, int ox, int oy, int pmx, int pmy) {
    me_result_t m;
    memset(&m, 0, sizeof(m));
    m.pixel = pixel;
    m.fenc[0] = fenc + ox + oy * SRC_STRIDE;
    for (int i = 0; i < 4; i++) m.ref[i] = ref.pix[i] + (x + ox) + (y + oy) * ref.stride;
    m.stride = ref.stride;
    const intptr_t off = (x + ox) + (y + oy) * ref.stride;
    m.integral8 = ref.sum8 + off;
    m.integral4 = ref.sum4 + off;
    m.integral_stride = ref.stride;
    m.mvp[0] = (int16_t)pmx;
    m.mvp[1] = (int16_t)pmy;
    m.mv_cost = mv_cost_table();
    return m;
  }

  // Distortion of the record's vector by the mode metric plus its vector
  // cost and reference cost: what the record's cost must say.
  int true_cost(const me_result_t &m, pixel_cmp_t cmp) {
    alignas(16) uint8_t buf[16 * 16];
    intptr_t s = 16;
    const uint8_t *p =
        mc.get_ref(buf, &s, (uint8_t *const *)m.ref, m.stride, m.mv[0], m.mv[1], block_width[m.pixel],
                   block_height[m.pixel], nullptr);
    const uint16_t *t = mv_cost_table();
    return cmp(m.fenc[0], SRC_STRIDE, p, s) + t[m.mv[0] - m.mvp[0]] + t[m.mv[1] - m.mvp[1]] + m.ref_cost;
  }
};

}  // namespace me_test
