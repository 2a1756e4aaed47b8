// Motion compensation and reference planes against hand values from H.264 clause 8.4.2.
#include "dsp/mc.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

namespace {

mc_function_t portable() {
  mc_function_t t;
  mc_init(0, &t);
  return t;
}

// A padded plane of w x h picture samples, MC_PAD on every side, and
// optionally the three half-sample planes and integral sums beside it.
struct Plane {
  int w, h, pad;
  intptr_t stride;
  std::vector<uint8_t> mem[4];
  std::vector<uint16_t> sums[2];
  Plane(int w_, int h_, int pad_ = MC_PAD) : w(w_), h(h_), pad(pad_) {
    stride = ((w + 2 * pad) + 15) & ~15;
    for (auto &m : mem) m.assign((size_t)stride * (h + 2 * pad + 1), 0xcc);
    for (auto &s : sums) s.assign((size_t)stride * (h + 2 * pad + 1), 0x5a5a);
  }
  uint8_t *at(int i, int x, int y) { return mem[i].data() + (y + pad) * stride + x + pad; }
  uint8_t *pix() { return at(0, 0, 0); }
  uint16_t *sum(int i) { return sums[i].data() + pad * stride + pad; }
  // The picture sample nearest to (x, y): the plane extended by replication.
  int s(int x, int y) const {
    x = x < 0 ? 0 : x >= w ? w - 1 : x;
    y = y < 0 ? 0 : y >= h ? h - 1 : y;
    return mem[0][(y + pad) * stride + x + pad];
  }
  void fill_random(uint32_t seed) {
    std::mt19937 rng(seed);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) *at(0, x, y) = (uint8_t)rng();
  }
  mc_plane_t desc(bool hpel, bool integral, bool integral4) {
    mc_plane_t p = {};
    p.pix = pix();
    for (int i = 0; i < 3 && hpel; i++) p.hpel[i] = at(i + 1, 0, 0);
    p.sum8 = integral ? sum(0) : nullptr;
    p.sum4 = integral4 ? sum(1) : nullptr;
    p.stride = stride;
    p.width = w;
    p.height = h;
    p.pad_x = p.pad_y = pad;
    p.pair = 1;
    return p;
  }
  // Every macroblock row in order, as the row filter calls it.
  void prepare(const mc_function_t &mc, bool hpel, bool integral = false, bool integral4 = false) {
    mc_plane_t p = desc(hpel, integral, integral4);
    std::vector<int16_t> buf(w + 2 * MC_HPEL_MARGIN + 32);
    const int rows = h / 16;
    for (int mb_y = 1; mb_y <= rows; mb_y++)
      mc_prepare_rows(&mc, &p, mb_y, mb_y == 1, mb_y == rows, buf.data());
  }
};

int clip(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// The six-tap filter of clause 8.4.2.2.1 written out, on the extended plane.
int tap(int e, int f, int g, int h, int i, int j) {
  return e - 5 * f + 20 * g + 20 * h - 5 * i + j;
}
int b1(const Plane &p, int x, int y) {
  return tap(p.s(x - 2, y), p.s(x - 1, y), p.s(x, y), p.s(x + 1, y), p.s(x + 2, y), p.s(x + 3, y));
}
int h1(const Plane &p, int x, int y) {
  return tap(p.s(x, y - 2), p.s(x, y - 1), p.s(x, y), p.s(x, y + 1), p.s(x, y + 2), p.s(x, y + 3));
}
int half_b(const Plane &p, int x, int y) { return clip((b1(p, x, y) + 16) >> 5); }
int half_h(const Plane &p, int x, int y) { return clip((h1(p, x, y) + 16) >> 5); }
int half_j(const Plane &p, int x, int y) {
  const int j1 = tap(h1(p, x - 2, y), h1(p, x - 1, y), h1(p, x, y), h1(p, x + 1, y),
                     h1(p, x + 2, y), h1(p, x + 3, y));
  return clip((j1 + 512) >> 10);
}
int avg(int a, int b) { return (a + b + 1) >> 1; }

// The luma sample at quarter position (xf, yf) right of and below (x, y),
// by equations 8-250 to 8-261: G, b, h, j and their neighbours H (right),
// M (below), m (V one right), s (H one down).
int quarter_sample(const Plane &p, int x, int y, int xf, int yf) {
  const int G = p.s(x, y), H = p.s(x + 1, y), M = p.s(x, y + 1);
  const int b = half_b(p, x, y), h = half_h(p, x, y), j = half_j(p, x, y);
  const int m = half_h(p, x + 1, y), s = half_b(p, x, y + 1);
  const int table[4][4] = {
      // xf = 0     1             2             3
      {G, avg(G, b), b, avg(b, H)},                  // yf = 0: G a b c
      {avg(G, h), avg(b, h), avg(b, j), avg(b, m)},  // d e f g
      {h, avg(h, j), j, avg(j, m)},                  // h i j k
      {avg(h, M), avg(h, s), avg(j, s), avg(m, s)},  // n p q r
  };
  return table[yf][xf];
}

uint8_t *const *planes(Plane &p, int x, int y) {
  static uint8_t *src[4];
  for (int i = 0; i < 4; i++) src[i] = p.at(i, x, y);
  return src;
}

// --- half-sample and quarter-sample luma ------------------------------------

// One sample of 255 at (16, 16) on a plane of zeros. By hand: b = h =
// (20 * 255 + 16) >> 5 = 159; j = (20 * 20 * 255 + 512) >> 10 = 100; then
// the averages of 8-250 .. 8-261 with H = M = m = s = 0.
TEST(McLuma, QuarterPositionsAroundAnImpulse) {
  const mc_function_t mc = portable();
  Plane p(32, 32);
  memset(p.mem[0].data(), 0, p.mem[0].size());
  *p.at(0, 16, 16) = 255;
  p.prepare(mc, true);
  const int expected[16] = {255, 207, 159, 80,  // G a b c
                            207, 159, 130, 80,  // d e f g
                            159, 130, 100, 50,  // h i j k
                            80,  80,  50,  0};  // n p q r
  for (int q = 0; q < 16; q++) {
    uint8_t dst[16 * 16];
    const int mvx = 16 * 4 + (q & 3), mvy = 16 * 4 + (q >> 2);
    mc.mc_luma(dst, 16, planes(p, 0, 0), p.stride, mvx, mvy, 1, 1, nullptr);
    EXPECT_EQ(dst[0], expected[q]) << "quarter position " << q;
  }
}

// Clipping, and the centre sample from the unclipped intermediate values:
// taps -5 (vertical) and -5 (horizontal) of the impulse give h1 = -1275 in
// one column, which clips to an h of 0, yet j = (25 * 255 + 512) >> 10 = 6.
TEST(McLuma, HalfSamplesClipAndCentreUsesUnclippedSums) {
  const mc_function_t mc = portable();
  Plane p(32, 32);
  memset(p.mem[0].data(), 0, p.mem[0].size());
  *p.at(0, 16, 16) = 255;
  p.prepare(mc, true);
  struct Case {
    int plane, x, y, expected;
    const char *why;
  } cases[] = {
      {1, 14, 16, 0, "b with the impulse under tap -5: (-1275 + 16) >> 5 clips to 0"},
      {1, 13, 16, 8, "b with the impulse under tap 1: (255 + 16) >> 5"},
      {2, 16, 17, 0, "h with the impulse under tap -5 clips to 0"},
      {3, 17, 17, 6, "j with taps -5, -5 from the unclipped -1275"},
      {3, 16, 14, 0, "j with taps 20, -5: (-25500 + 512) >> 10 clips to 0"},
      {3, 13, 16, 5, "j with taps 1, 20: (5100 + 512) >> 10"},
  };
  for (const Case &c : cases) EXPECT_EQ(*p.at(c.plane, c.x, c.y), c.expected) << c.why;

  // Above 255: 0 0 255 255 0 0 gives (10200 + 16) >> 5 = 319, clipped.
  Plane q(32, 32);
  memset(q.mem[0].data(), 0, q.mem[0].size());
  *q.at(0, 10, 5) = *q.at(0, 11, 5) = 255;
  q.prepare(mc, true);
  EXPECT_EQ(*q.at(1, 10, 5), 255);
  // A hand case of b: 10 60 100 120 80 30 -> (10 - 300 + 2000 + 2400 - 400 + 30 + 16) >> 5 = 117.
  const int row[6] = {10, 60, 100, 120, 80, 30};
  for (int i = 0; i < 6; i++) *q.at(0, 20 + i, 20) = (uint8_t)row[i];
  q.prepare(mc, true);
  EXPECT_EQ(*q.at(1, 22, 20), 117);
}

// Every quarter position on random samples, near and beyond the picture
// edges, against the equations of the standard.
TEST(McLuma, EveryQuarterPositionMatchesTheStandard) {
  const mc_function_t mc = portable();
  Plane p(32, 32);
  p.fill_random(7);
  p.prepare(mc, true);
  uint8_t dst[16 * 16];
  for (int y0 : {-20, -3, 0, 9, 30, 40})
    for (int x0 : {-20, -1, 0, 13, 29, 44})
      for (int q = 0; q < 16; q++) {
        const int xf = q & 3, yf = q >> 2;
        mc.mc_luma(dst, 16, planes(p, 0, 0), p.stride, 4 * x0 + xf, 4 * y0 + yf, 4, 4, nullptr);
        for (int y = 0; y < 4; y++)
          for (int x = 0; x < 4; x++)
            ASSERT_EQ(dst[y * 16 + x], quarter_sample(p, x0 + x, y0 + y, xf, yf))
                << "block at " << x0 << "," << y0 << " position " << q << " sample " << x << ","
                << y;
      }
}

TEST(McLuma, PlaneSelectionTableFollowsTheStandard) {
  // (first plane, second plane) for G a b c / d e f g / h i j k / n p q r.
  const int8_t expected[16][2] = {{0, -1}, {1, 0}, {1, -1}, {1, 0}, {0, 2}, {1, 2}, {1, 3}, {1, 2},
                                  {2, -1}, {3, 2}, {3, -1}, {3, 2}, {0, 2}, {1, 2}, {1, 3}, {1, 2}};
  EXPECT_EQ(memcmp(mc_hpel_plane, expected, sizeof(expected)), 0);
}

TEST(McLuma, GetRefPointsIntoTheReferenceOnlyWhenNothingIsComputed) {
  const mc_function_t mc = portable();
  Plane p(32, 32);
  p.fill_random(3);
  p.prepare(mc, true);
  alignas(16) uint8_t buf[16 * 16];
  mc_weight_t w;
  mc_weight_none(&w);
  w.scale = 3;
  w.denom = 1;
  mc.weight_cache(&mc, &w);
  struct Case {
    int mvx, mvy;
    const mc_weight_t *weight;
    int plane;  // plane returned, or -1 for the buffer
  } cases[] = {
      {8, 4, nullptr, 0},  {10, 4, nullptr, 1},  {8, 6, nullptr, 2}, {10, 6, nullptr, 3},
      {9, 4, nullptr, -1}, {11, 7, nullptr, -1}, {8, 4, &w, -1},     {10, 6, &w, -1},
  };
  for (const Case &c : cases) {
    intptr_t stride = 16;
    uint8_t *r = mc.get_ref(buf, &stride, planes(p, 0, 0), p.stride, c.mvx, c.mvy, 8, 8, c.weight);
    uint8_t expect[8 * 8];
    mc.mc_luma(expect, 8, planes(p, 0, 0), p.stride, c.mvx, c.mvy, 8, 8, c.weight);
    if (c.plane >= 0) {
      EXPECT_EQ(r, p.at(c.plane, c.mvx >> 2, c.mvy >> 2)) << c.mvx << "," << c.mvy;
      EXPECT_EQ(stride, p.stride);
    } else {
      EXPECT_EQ(r, buf) << c.mvx << "," << c.mvy;
      EXPECT_EQ(stride, 16);
    }
    for (int y = 0; y < 8; y++)
      EXPECT_EQ(memcmp(r + y * stride, expect + 8 * y, 8), 0) << c.mvx << "," << c.mvy;
  }
}

// --- chroma ------------------------------------------------------------------

// U: A B C D = 10 50 90 200 at dx 3, dy 5: (15*10 + 9*50 + 25*90 + 15*200 + 32) >> 6 = 91.
// V: 200 0 0 100 at dx 7, dy 1: (7*200 + 0 + 0 + 7*100 + 32) >> 6 = 33.
TEST(McChroma, BilinearAtEighthPositions) {
  const mc_function_t mc = portable();
  uint8_t src[4 * 32] = {};
  const intptr_t stride = 32;
  uint8_t *o = src + stride + 8;  // pair (4, 1)
  auto set = [&](int px, int py, int u, int v) {
    o[py * stride + 2 * px] = (uint8_t)u;
    o[py * stride + 2 * px + 1] = (uint8_t)v;
  };
  set(0, 0, 10, 200);
  set(1, 0, 50, 0);
  set(0, 1, 90, 0);
  set(1, 1, 200, 100);
  uint8_t u[16], v[16];
  struct Case {
    int mvx, mvy, u, v;
  } cases[] = {
      {3, 5, 91, (15 * 200 + 0 + 0 + 15 * 100 + 32) >> 6},
      {7, 1, (7 * 10 + 49 * 50 + 1 * 90 + 7 * 200 + 32) >> 6, 33},
      {0, 0, 10, 200},
      {8, 8, 200, 100},  // whole pair (1, 1)
      // From pair (5, 2) = (200, 100) back by -5/8, -3/8: integer parts -1, fractions 3, 5.
      {8 - 5, 8 - 3, 91, (15 * 200 + 0 + 0 + 15 * 100 + 32) >> 6},
  };
  for (const Case &c : cases) {
    mc.mc_chroma(u, v, 8, o, stride, c.mvx, c.mvy, 1, 1);
    EXPECT_EQ(u[0], c.u) << c.mvx << "," << c.mvy;
    EXPECT_EQ(v[0], c.v) << c.mvx << "," << c.mvy;
  }
  // The same block reached from pair (5, 2) with a negative vector.
  mc.mc_chroma(u, v, 8, o + stride + 2, stride, -5, -3, 1, 1);
  EXPECT_EQ(u[0], 91);
}

TEST(McChroma, VectorForTheChromaFormat) {
  struct Case {
    int mvy, format, opposite, bottom, expected;
  } cases[] = {
      {7, 1, 0, 0, 7},    {7, 2, 0, 0, 14},
      {7, 3, 0, 0, 7},                      // 4:2:0, 4:2:2 doubles, 4:4:4 luma-style
      {7, 1, 1, 0, 5},    {7, 1, 1, 1, 9},  // opposite-parity fields in 4:2:0
      {-6, 2, 1, 1, -12},                   // no parity offset outside 4:2:0
  };
  for (const Case &c : cases)
    EXPECT_EQ(mc_chroma_mvy(c.mvy, c.format, c.opposite, c.bottom), c.expected)
        << c.mvy << " format " << c.format;
}

// --- weights -----------------------------------------------------------------

TEST(McWeight, ExplicitWeightingRounding) {
  const mc_function_t mc = portable();
  struct Case {
    int scale, denom, offset, sample, expected;
  } cases[] = {
      {3, 2, -7, 100, 68},                            // ((300 + 2) >> 2) - 7
      {3, 2, -7, 101, 69},                            // (303 + 2) >> 2 = 76
      {3, 1, 0, 1, 2},                                // (3 + 1) >> 1
      {1, 1, 0, 1, 1},                                // (1 + 1) >> 1
      {127, 6, 127, 255, 255},                        // (32385 + 32) >> 6 = 506, + 127 clipped
      {2, 0, 60, 100, 255},                           // denominator 0: 200 + 60 clipped
      {-2, 0, 10, 3, 4},                              // negative scale
      {-2, 0, 10, 10, 0},                             // clipped below
      {0, 0, 10, 201, 10},                            // a zero scale gives the offset
      {0, 5, -3, 99, 0},       {4, 2, -20, 100, 80},  // offset only (scale = 2^denom)
      {4, 2, -20, 10, 0},      {1, 0, 30, 240, 255},
  };
  for (const Case &c : cases) {
    mc_weight_t w;
    mc_weight_none(&w);
    w.scale = c.scale;
    w.denom = c.denom;
    w.offset = c.offset;
    mc.weight_cache(&mc, &w);
    ASSERT_NE(w.weightfn, nullptr);
    for (int wc = 0; wc < MC_WEIGHT_CLASSES; wc++) {
      const int width = wc ? 4 * wc : 2;
      uint8_t src[20 * 2], dst[20 * 2];
      memset(src, c.sample, sizeof(src));
      memset(dst, 0xee, sizeof(dst));
      w.weightfn[wc](dst, 20, src, 20, &w, 2);
      for (int y = 0; y < 2; y++)
        for (int x = 0; x < 20; x++)
          EXPECT_EQ(dst[y * 20 + x], x < width ? c.expected : 0xee)
              << "scale " << c.scale << " denom " << c.denom << " offset " << c.offset << " width "
              << width;
    }
  }
}

TEST(McWeight, CacheChoosesOffsetFormsAndDropsNeutralWeights) {
  const mc_function_t mc = portable();
  struct Case {
    int scale, denom, offset;
    const mc_weight_fn_t *expected;
  } cases[] = {
      {1, 0, 5, mc.offset_add}, {8, 3, -5, mc.offset_sub}, {1, 0, 0, nullptr},
      {64, 6, 0, nullptr},      {3, 1, 0, mc.weight},      {2, 0, 0, mc.weight},
  };
  for (const Case &c : cases) {
    mc_weight_t w;
    mc_weight_none(&w);
    w.scale = c.scale;
    w.denom = c.denom;
    w.offset = c.offset;
    mc.weight_cache(&mc, &w);
    EXPECT_EQ(w.weightfn, c.expected) << c.scale << "/" << c.denom << "+" << c.offset;
  }
}

TEST(McWeight, LumaMcAppliesTheWeightAfterTheAverage) {
  const mc_function_t mc = portable();
  Plane p(32, 32);
  p.fill_random(11);
  p.prepare(mc, true);
  mc_weight_t w;
  mc_weight_none(&w);
  w.scale = 5;
  w.denom = 2;
  w.offset = 3;
  mc.weight_cache(&mc, &w);
  uint8_t dst[16 * 16];
  mc.mc_luma(dst, 16, planes(p, 0, 0), p.stride, 4 * 8 + 1, 4 * 8 + 3, 8, 8, &w);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) {
      const int s = quarter_sample(p, 8 + x, 8 + y, 1, 3);
      ASSERT_EQ(dst[y * 16 + x], clip(((s * 5 + 2) >> 2) + 3)) << x << "," << y;
    }
}

TEST(McBiPred, AveragesAndImplicitWeights) {
  const mc_function_t mc = portable();
  struct Case {
    int a, b, weight, expected;
  } cases[] = {
      {1, 2, 32, 2},                             // (1 + 2 + 1) >> 1
      {254, 255, 32, 255}, {100, 200, 40, 138},  // (4000 + 4800 + 32) >> 6
      {200, 10, -10, 0},                         // (-2000 + 740 + 32) >> 6 = -20, clipped
      {200, 0, 100, 255},                        // (20000 + 32) >> 6 = 312, clipped
      {10, 250, 64, 10},
  };
  for (const Case &c : cases)
    for (int size = 0; size < BLOCK_COUNT; size++) {
      uint8_t a[16 * 16], b[16 * 16], dst[16 * 17];
      memset(a, c.a, sizeof(a));
      memset(b, c.b, sizeof(b));
      memset(dst, 0xee, sizeof(dst));
      mc.avg[size](dst, 17, a, 16, b, 16, c.weight);
      for (int y = 0; y < 16; y++)
        for (int x = 0; x < 17; x++) {
          const bool inside = x < block_width[size] && y < block_height[size];
          ASSERT_EQ(dst[y * 17 + x], inside ? c.expected : 0xee)
              << c.a << "," << c.b << " weight " << c.weight << " size " << size;
        }
    }
}

// DistScaleFactor = Clip3(-1024, 1023, (tb * tx + 32) >> 6) with tx =
// (16384 + Abs(td / 2)) / td (clause 8.4.1.2.3), w = 64 - (DSF >> 2).
TEST(McBiPred, ImplicitWeightsFromPocDistances) {
  struct Case {
    int cur, poc0, poc1, dsf, weight;
  } cases[] = {
      {4, 0, 8, 128, 32},  // tx 2048: (4 * 2048 + 32) >> 6
      {2, 0, 8, 64, 48},     {6, 0, 8, 192, 16}, {2, 8, 0, 192, 16},  // td -8: tx -2048, tb -6
      {1, 0, 3, 85, 43},                                              // tx 5461: (5461 + 32) >> 6
      {-2, 0, 3, -171, 107},  // (-10922 + 32) >> 6 floors to -171, >> 2 to -43
      {10, 0, 2, 1023, 32},   // 1280 clipped; 255 is beyond 128
      {5, 3, 3, 256, 32},     // same POC: no scaling, plain average
      {300, 0, 1, 1023, 32},  // tb clipped to 127
      {32, 0, 99, 83, 44},    // tx 165: (5280 + 32) >> 6 is exactly 83
      {64, 0, 99, 165, 23},   // tx = 16433 / 99 = 165
      {35, 99, 0, 165, 23},   // td -99: tx -165 (division truncates toward zero)
  };
  for (const Case &c : cases) {
    EXPECT_EQ(mc_dist_scale_factor(c.cur, c.poc0, c.poc1), c.dsf)
        << c.cur << " " << c.poc0 << " " << c.poc1;
    EXPECT_EQ(mc_implicit_weight(c.cur, c.poc0, c.poc1, 1), c.weight)
        << c.cur << " " << c.poc0 << " " << c.poc1;
    EXPECT_EQ(mc_implicit_weight(c.cur, c.poc0, c.poc1, 0), 32);
  }
}

// --- reference planes --------------------------------------------------------

TEST(McPlanes, BorderSamplesEqualTheNearestEdgeSample) {
  const mc_function_t mc = portable();
  Plane p(5, 3, 4);
  p.fill_random(5);
  mc_plane_t d = p.desc(false, false, false);
  (void)mc;
  plane_expand_border(d.pix, d.stride, d.width, d.height, 4, 4, 0, 3, 1);
  for (int y = -4; y < 3 + 4; y++)
    for (int x = -4; x < 5 + 4; x++) ASSERT_EQ(*p.at(0, x, y), p.s(x, y)) << x << "," << y;
  EXPECT_EQ(*p.at(0, -5, 0), 0xcc);  // nothing beyond the border
  EXPECT_EQ(*p.at(0, 9, 0), 0xcc);

  // Interleaved pairs: the first and last U,V pair are repeated.
  Plane c(6, 2, 4);
  c.fill_random(6);
  plane_expand_border(c.pix(), c.stride, 6, 2, 4, 2, 0, 2, 2);
  for (int y = -2; y < 4; y++)
    for (int x = -4; x < 10; x++) {
      const int yy = y < 0 ? 0 : y > 1 ? 1 : y;
      const int xx = x < 0 ? (x & 1) : x >= 6 ? 4 + (x & 1) : x;
      ASSERT_EQ(*c.at(0, x, y), *c.at(0, xx, yy)) << x << "," << y;
    }

  // A band leaves the other rows alone, and copies nothing up or down.
  Plane b(5, 6, 4);
  b.fill_random(8);
  plane_expand_border(b.pix(), b.stride, 5, 6, 4, 4, 2, 4, 1);
  EXPECT_EQ(*b.at(0, -1, 1), 0xcc);
  EXPECT_EQ(*b.at(0, -1, 2), *b.at(0, 0, 2));
  EXPECT_EQ(*b.at(0, 7, 3), *b.at(0, 4, 3));
  EXPECT_EQ(*b.at(0, -1, 4), 0xcc);
  EXPECT_EQ(*b.at(0, 0, -1), 0xcc);
  EXPECT_EQ(*b.at(0, 0, 6), 0xcc);
}

// Row by row as the encoder does it, the reference planes end up with
// borders and half-sample planes that are the six-tap filter of the
// replicated picture everywhere, borders included.
TEST(McPlanes, RowPreparationGivesTheFilterEverywhere) {
  const mc_function_t mc = portable();
  Plane p(24, 48);
  p.fill_random(9);
  p.prepare(mc, true);
  for (int y = -MC_PAD; y < p.h + MC_PAD; y++)
    for (int x = -MC_PAD; x < p.w + MC_PAD; x++) {
      ASSERT_EQ(*p.at(0, x, y), p.s(x, y)) << "full plane at " << x << "," << y;
      ASSERT_EQ(*p.at(1, x, y), half_b(p, x, y)) << "H plane at " << x << "," << y;
      ASSERT_EQ(*p.at(2, x, y), half_h(p, x, y)) << "V plane at " << x << "," << y;
      ASSERT_EQ(*p.at(3, x, y), half_j(p, x, y)) << "centre plane at " << x << "," << y;
    }
}

TEST(McPlanes, ChromaRowsFollowTheSubsampling) {
  const mc_function_t mc = portable();
  Plane c(16, 16, 16);  // 8 pairs wide, two 4:2:0 macroblock rows
  c.fill_random(10);
  mc_plane_t d = c.desc(false, false, false);
  d.pad_x = 16;
  d.pad_y = 16;
  d.v_shift = 1;
  d.pair = 2;
  std::vector<int16_t> buf(64);
  mc_prepare_rows(&mc, &d, 1, 1, 0, buf.data());
  // Rows 0..5 (8 - 2, deblocking may still change rows 6 and 7) and the top border.
  EXPECT_EQ(*c.at(0, -2, 5), *c.at(0, 0, 5));
  EXPECT_EQ(*c.at(0, -1, 5), *c.at(0, 1, 5));
  EXPECT_EQ(*c.at(0, -2, 6), 0xcc);
  EXPECT_EQ(*c.at(0, 17, -16), *c.at(0, 15, 0));
  mc_prepare_rows(&mc, &d, 2, 0, 1, buf.data());
  for (int y = -16; y < 32; y++)
    for (int x = -16; x < 32; x++) {
      const int yy = y < 0 ? 0 : y > 15 ? 15 : y;
      const int xx = x < 0 ? (x & 1) : x >= 16 ? 14 + (x & 1) : x;
      ASSERT_EQ(*c.at(0, x, y), *c.at(0, xx, yy)) << x << "," << y;
    }
}

TEST(McPlanes, IntegralSumsAreBlockSums) {
  const mc_function_t mc = portable();
  for (bool four : {false, true}) {
    SCOPED_TRACE(four ? "4x4 and 8x8 sums" : "8x8 sums");
    Plane p(16, 32);
    p.fill_random(12);
    p.prepare(mc, false, true, four);
    auto block = [&](int x0, int y0, int n) {
      int s = 0;
      for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) s += p.s(x0 + x, y0 + y);
      return s;
    };
    const int last_x = (int)p.stride - 8 - MC_PAD - 1;
    for (int y = -MC_PAD; y <= p.h + MC_PAD - 8; y++)
      for (int x = -MC_PAD; x <= last_x; x++) {
        if (x + 8 > p.w + MC_PAD) break;
        ASSERT_EQ(p.sum(0)[y * p.stride + x], block(x, y, 8)) << x << "," << y;
        if (four) {
          ASSERT_EQ(p.sum(1)[y * p.stride + x], block(x, y, 4)) << x << "," << y;
        }
      }
  }
}

// downscale_half: plane 0 at (x, y) averages the 2x2 block at (2x, 2y),
// first vertically, then horizontally; planes 1..3 are shifted by one full
// sample right, down, both.
TEST(McPlanes, LowResolutionPlanes) {
  const mc_function_t mc = portable();
  Plane full(16, 16);
  full.fill_random(13);
  // By hand for plane 0 at (0, 0): 10 21 / 30 40 -> avg(avg(10, 30), avg(21, 40)) = avg(20, 31)
  // = 26.
  *full.at(0, 0, 0) = 10;
  *full.at(0, 1, 0) = 21;
  *full.at(0, 0, 1) = 30;
  *full.at(0, 1, 1) = 40;
  Plane low(8, 8);
  uint8_t *lowres[4] = {low.at(0, 0, 0), low.at(1, 0, 0), low.at(2, 0, 0), low.at(3, 0, 0)};
  mc_build_lowres(&mc, full.pix(), full.stride, 16, 16, lowres, low.stride, MC_PAD);
  EXPECT_EQ(*low.at(0, 0, 0), 26);
  auto s = [&](int x, int y) { return full.s(x, y); };  // column 16 and row 16 repeat 15
  for (int i = 0; i < 4; i++) {
    const int dx = i & 1, dy = i >> 1;
    for (int y = -MC_PAD; y < 8 + MC_PAD; y++)
      for (int x = -MC_PAD; x < 8 + MC_PAD; x++) {
        const int cx = x < 0 ? 0 : x > 7 ? 7 : x, cy = y < 0 ? 0 : y > 7 ? 7 : y;
        const int X = 2 * cx + dx, Y = 2 * cy + dy;
        const int e = avg(avg(s(X, Y), s(X, Y + 1)), avg(s(X + 1, Y), s(X + 1, Y + 1)));
        ASSERT_EQ(*low.at(i, x, y), e) << "plane " << i << " at " << x << "," << y;
      }
  }
}

// --- copies and the working buffers --------------------------------------------

TEST(McCopies, ChromaLayoutOfTheWorkingBuffers) {
  const mc_function_t mc = portable();
  uint8_t plane[8 * 32];
  for (int i = 0; i < (int)sizeof(plane); i++) plane[i] = (uint8_t)i;
  alignas(16) uint8_t fenc[8 * SRC_STRIDE], fdec[8 * REC_STRIDE];
  memset(fdec, 0, sizeof(fdec));
  mc.load_deinterleave_chroma_fenc(fenc, plane, 32, 8);
  mc.load_deinterleave_chroma_fdec(fdec, plane, 32, 8);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) {
      EXPECT_EQ(fenc[y * SRC_STRIDE + x], plane[y * 32 + 2 * x]);
      EXPECT_EQ(fenc[y * SRC_STRIDE + MC_FENC_V_OFFSET + x], plane[y * 32 + 2 * x + 1]);
      EXPECT_EQ(fdec[y * REC_STRIDE + x], plane[y * 32 + 2 * x]);
      EXPECT_EQ(fdec[y * REC_STRIDE + MC_FDEC_V_OFFSET + x], plane[y * 32 + 2 * x + 1]);
    }
  uint8_t back[8 * 32];
  memset(back, 0xee, sizeof(back));
  mc.store_interleave_chroma(back, 32, fdec, fdec + MC_FDEC_V_OFFSET, 8);
  for (int y = 0; y < 8; y++) {
    EXPECT_EQ(memcmp(back + 32 * y, plane + 32 * y, 16), 0) << y;
    EXPECT_EQ(back[32 * y + 16], 0xee);
  }

  // Packed samples to planes.
  const uint8_t rgb[2 * 12] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                               13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  uint8_t a[8], b[8], c[8];
  mc.plane_copy_deinterleave_rgb(a, 4, b, 4, c, 4, rgb, 12, 4, 3, 2);
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(b[1], 6);
  EXPECT_EQ(c[2], 11);
  EXPECT_EQ(a[4], 13);
  mc.plane_copy_deinterleave_rgb(a, 4, b, 4, c, 4, rgb, 12, 3, 4, 2);
  EXPECT_EQ(a[3], 10);
  EXPECT_EQ(c[3], 12);
  EXPECT_EQ(b[5], 17);
}

// --- macroblock-tree -----------------------------------------------------------

TEST(McMbtree, PropagateAmounts) {
  const mc_function_t mc = portable();
  struct Case {
    int propagate, intra, inter, inv_qscale;
    float fps;
    int expected;
  } cases[] = {
      {100, 1000, 400, 256, 1.0f, 660},           // (100 + 1000) * 600 / 1000 + 0.5
      {100, 1000, 0xc000 | 400, 256, 1.0f, 660},  // list bits are not cost
      {0, 1000, 400, 128, 2.0f, 600},             // 1000 * 128 * 2 / 256 = 1000
      {100, 1000, 1200, 256, 1.0f, -219},         // inter above intra: nothing to give
      {500, 0, 0, 256, 1.0f, 0},
  };
  for (const Case &c : cases) {
    const uint16_t in = (uint16_t)c.propagate, intra = (uint16_t)c.intra, inter = (uint16_t)c.inter,
                   q = (uint16_t)c.inv_qscale;
    int32_t out = 12345;
    mc.mbtree_propagate_cost(&out, &in, &intra, &inter, &q, c.fps, 1);
    EXPECT_EQ(out, c.expected) << c.propagate << " " << c.intra << " " << c.inter;
  }
}

}  // namespace
