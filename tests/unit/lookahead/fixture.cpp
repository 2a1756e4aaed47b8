// Test fixture of the lookahead tests: input frames with half-resolution planes from synthetic pictures or a real clip, and the tables of the estimation.
#include "tests/unit/lookahead/fixture.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include "encoder/lookahead/lookahead_frame.h"
#include "encoder/lookahead/lowres.h"

// Turns a clip on disk or deterministic noise into pictures, and pictures into encoder frames with
// half-resolution planes ready for cost estimation. The constructor fills the function tables
// once; open_for then builds the cost tables and search context from the current param. It must
// run before frame, because it sets the macroblock dimensions by which config sizes the allocation
// and frame pads the picture.
std::vector<Picture> read_y4m(const std::string &path, int max_frames) {
  std::vector<Picture> out;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char line[256];
  int w = 0, h = 0;
  if (fgets(line, sizeof line, f)) {
    const char *p = strstr(line, " W"), *q = strstr(line, " H");
    if (p && q) {
      w = atoi(p + 2);
      h = atoi(q + 2);
    }
  }
  // Each picture has its own header line, which fgets consumes before the planes. Without a parsed
  // size w stays 0 and the result is empty; a short read drops the partial picture.
  while (w > 0 && (int)out.size() < max_frames && fgets(line, sizeof line, f)) {
    Picture pic(w, h);
    if (fread(pic.y.data(), 1, pic.y.size(), f) != pic.y.size() || fread(pic.u.data(), 1, pic.u.size(), f) != pic.u.size() ||
        fread(pic.v.data(), 1, pic.v.size(), f) != pic.v.size())
      break;
    out.push_back(std::move(pic));
  }
  fclose(f);
  return out;
}

static uint32_t hash(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352d;
  x ^= x >> 15;
  x *= 0x846ca68b;
  x ^= x >> 16;
  return x;
}

// Value noise on a grid of 8 samples, bilinearly interpolated, plus a little
// fine noise: content with texture at several scales.
static int noise(unsigned seed, int x, int y) {
  // Corner values depend only on seed and grid position, so neighbouring cells share corners and
  // shifted pictures sample the same pattern.
  auto at = [&](int gx, int gy) { return (int)(hash(seed * 7919u + (uint32_t)gx * 92821u + (uint32_t)gy * 68917u) & 255); };
  int gx = x >> 3, gy = y >> 3, fx = x & 7, fy = y & 7;
  // Shifts make coordinates negative, and the cell must round down to keep the fraction in 0..7: x
  // = -3 gives gx = -1 and fx = 5.
  if (x < 0) gx = -((-x + 7) >> 3), fx = x - 8 * gx;
  if (y < 0) gy = -((-y + 7) >> 3), fy = y - 8 * gy;
  int a = at(gx, gy), b = at(gx + 1, gy), c = at(gx, gy + 1), d = at(gx + 1, gy + 1);
  int top = a * (8 - fx) + b * fx, bot = c * (8 - fx) + d * fx;
  // The weights sum to 64, so adding 32 rounds to nearest and the result stays in 0..255.
  return (top * (8 - fy) + bot * fy + 32) >> 6;
}

Picture texture(int w, int h, unsigned seed, int dx, int dy, int mean, int grain) {
  Picture p(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      // Noise and grain both use the displaced coordinates, so they move together. The mask needs
      // a power of 2: grain 8 adds -4..3, which with mean 128 gives luma 60..194, short of the
      // clipping limits.
      int v = mean + (noise(seed, x - dx, y - dy) - 128) / 2 + (int)(hash(seed + 1 + (uint32_t)(x - dx) * 31u + (uint32_t)(y - dy) * 977u) & (uint32_t)(grain - 1)) - grain / 2;
      p.y[(size_t)y * w + x] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  for (int y = 0; y < h / 2; y++)
    for (int x = 0; x < w / 2; x++) {
      // Chroma moves by half the luma shift, truncated: dx = 3 moves it by 1. Values lie in
      // 96..159.
      p.u[(size_t)y * (w / 2) + x] = (uint8_t)(96 + noise(seed + 2, x - dx / 2, y - dy / 2) / 4);
      p.v[(size_t)y * (w / 2) + x] = (uint8_t)(96 + noise(seed + 3, x - dx / 2, y - dy / 2) / 4);
    }
  return p;
}

Picture map(const Picture &p, const std::function<int(int)> &f, const std::function<int(int)> &g) {
  Picture out = p;
  auto clip = [](int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); };
  for (auto &s : out.y) s = clip(f(s));
  if (g) {
    for (auto &s : out.u) s = clip(g(s));
    for (auto &s : out.v) s = clip(g(s));
  }
  return out;
}

Estimation::Estimation() {
  lorv_param_default(&param);
  param.log_level = LORV_LOG_NONE;
  // The macroblock-tree is not part of these tests; it would only widen the
  // estimation to the frame edges and the window to --rc-lookahead.
  param.mbtree = 0;
  pixel_init(0, &pixf);
  mc_init(0, &mc);
  predict_init(0, &predict);
}

Estimation::~Estimation() {
  // The search was set up with a pointer obtained from costs, so it goes first; open guards
  // against freeing a context never initialised.
  if (open) lowres_search_free(&search);
  analyse_costs_free(costs);
}

void Estimation::open_for(int w, int h, int threads) {
  if (open) lowres_search_free(&search);
  analyse_costs_free(costs);
  costs = nullptr;
  // Chosen here rather than in the constructor, so that a test can change param first.
  metrics_choose(&metric, &pixf, 0, param.subme, 0, 1, 1);
  ASSERT_EQ(analyse_costs_init(&param, &costs, 12, 12), 0);
  mb_width = (w + 15) / 16;
  mb_height = (h + 15) / 16;
  lowres_tables_t t = {&pixf, &metric, &mc, &predict, analyse_mv_cost(costs, 12)};
  ASSERT_EQ(lowres_search_init(&search, &param, &t, mb_width, mb_height, threads), 0);
  open = true;
}

frame_config_t Estimation::config() const {
  frame_config_t c;
  memset(&c, 0, sizeof(c));
  c.csp = LORV_CSP_NV12;
  c.mb_width = mb_width;
  c.mb_height = mb_height;
  c.bframes = param.bframes;
  c.have_lowres = 1;
  c.records[FRAME_RECORD_LOOKAHEAD] = lookahead_frame_hooks;
  return c;
}

FramePtr Estimation::frame(const Picture &p, int number) {
  frame_config_t c = config();
  FramePtr f(frame_new(&c, 0));
  if (!f) return f;
  const int W = 16 * mb_width, H = 16 * mb_height;
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      // Samples beyond the picture repeat its last column or row: a width of 18 pads to 32, with
      // columns 18..31 copying column 17.
      int sx = x < p.width ? x : p.width - 1, sy = y < p.height ? y : p.height - 1;
      f->plane[0][y * f->stride[0] + x] = p.y[(size_t)sy * p.width + sx];
    }
  for (int y = 0; y < H / 2; y++)
    for (int x = 0; x < W / 2; x++) {
      int sx = x < p.width / 2 ? x : p.width / 2 - 1, sy = y < p.height / 2 ? y : p.height / 2 - 1;
      // NV12 keeps chroma in one plane, U and V alternating.
      f->plane[1][y * f->stride[1] + 2 * x] = p.u[(size_t)sy * (p.width / 2) + sx];
      f->plane[1][y * f->stride[1] + 2 * x + 1] = p.v[(size_t)sy * (p.width / 2) + sx];
    }
  f->frame_number = number;
  f->type = FRAME_TYPE_AUTO;
  f->la->intra_done = 0;
  f->la->scenecut_flag = 1;
  f->pic_struct = 1;
  f->pts = number;
  f->reference_count = 1;
  for (int i = 0; i < LORV_REF_MAX; i++)
    for (int q = 0; q < 3; q++) mc_weight_none(&f->weight[i][q]);
  // Must follow the luma fill, since the half-resolution planes are computed from it.
  lowres_build(&mc, f.get(), param.bframes);
  return f;
}
