// Per-macroblock quantisers through the public calls: adaptive quantisation gives flat areas a lower QP
// than busy ones, the caller's offsets move the QPs they cover (clamped to the QP range), and the
// macroblock-tree lowers the QP of what later frames inherit; the propagation is deterministic.
// The QPs are read back from the macroblock layer's record of the frame just coded (the QP each
// macroblock's mb_qp_delta carries).
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "encoder/state.h"

namespace {

const int W = 128, H = 64, MBW = W / 16, MBH = H / 16;

// Luma of picture n at (x, y); chroma is flat grey.
using luma_fn = std::function<uint8_t(int n, int x, int y)>;

// What one encode gives: the stream, and each output frame's per-macroblock
// QPs by display number.
struct encode_t {
  std::string stream;
  std::map<int64_t, std::vector<int>> qps;
  int frees = 0;  // calls of quant_offsets_free
};

int frees_seen;
void count_free(void *p) {
  frees_seen++;
  delete[] static_cast<float *>(p);
}

// Encodes `frames` pictures of `luma` with `setup` applied to the parameter
// block; `offsets` (may be null) gives picture n's caller offsets.
encode_t encode(int frames, const luma_fn &luma, const std::function<void(lorv_param_t *)> &setup,
                const std::function<void(int n, float *offsets)> &offsets = nullptr) {
  lorv_param_t param;
  lorv_param_default(&param);
  param.width = W;
  param.height = H;
  param.fps_num = 25;
  param.fps_den = 1;
  param.threads = 1;
  param.vfr_input = 0;
  param.log_level = LORV_LOG_ERROR;
  param.rc_method = LORV_RC_CRF;
  param.crf = 26;
  setup(&param);
  encode_t out;
  frees_seen = 0;
  lorv_t *h = lorv_encoder_open(&param);
  EXPECT_NE(h, nullptr);
  if (!h) return out;
  std::vector<uint8_t> planes[3];
  for (int n = 0;; n++) {
    const bool flush = n >= frames;
    if (flush && lorv_encoder_delayed_frames(h) == 0) break;
    lorv_picture_t pic;
    lorv_picture_init(&pic);
    if (!flush) {
      pic.img.csp = LORV_CSP_I420;
      pic.img.planes = 3;
      for (int p = 0; p < 3; p++) {
        const int w = p ? W / 2 : W, hh = p ? H / 2 : H;
        planes[p].assign((size_t)w * hh, 128);
        if (!p)
          for (int y = 0; y < hh; y++)
            for (int x = 0; x < w; x++) planes[p][y * w + x] = luma(n, x, y);
        pic.img.plane[p] = planes[p].data();
        pic.img.stride[p] = w;
      }
      pic.pts = n;
      if (offsets) {
        pic.prop.quant_offsets = new float[MBW * MBH];
        pic.prop.quant_offsets_free = count_free;
        offsets(n, pic.prop.quant_offsets);
      }
    }
    lorv_picture_t pic_out;
    lorv_nal_t *nal = nullptr;
    int count = 0;
    const int size = lorv_encoder_encode(h, &nal, &count, flush ? nullptr : &pic, &pic_out);
    EXPECT_GE(size, 0);
    if (size <= 0) continue;
    for (int i = 0; i < count; i++) out.stream.append((const char *)nal[i].payload, (size_t)nal[i].payload_size);
    const int8_t *qp_of = h->worker->mb.qp_of;
    out.qps[pic_out.pts] = std::vector<int>(qp_of, qp_of + MBW * MBH);
  }
  lorv_encoder_close(h);
  out.frees = frees_seen;
  return out;
}

double mean(const std::vector<int> &qp, const std::function<bool(int mbx, int mby)> &in) {
  double sum = 0;
  int n = 0;
  for (int i = 0; i < MBW * MBH; i++)
    if (in(i % MBW, i / MBW)) sum += qp[i], n++;
  return n ? sum / n : 0;
}

// Deterministic sample noise.
uint8_t noise(uint32_t seed) {
  seed = seed * 2654435761u ^ (seed >> 13);
  seed *= 2246822519u;
  return (uint8_t)(seed >> 24);
}

// A nearly flat left half (faint grain, which still leaves a residual to
// code, so that every macroblock carries its QP) beside a noisy right half
// of one intra frame: every flat macroblock is coded at a lower QP than
// every noisy one under both AQ modes; without AQ they share the frame's QP.
TEST(AdaptiveQuant, FlatAreasGetLowerQpThanNoisyOnes) {
  const luma_fn luma = [](int, int x, int y) {
    const uint8_t n = noise((uint32_t)(x + y * W));
    return x < W / 2 ? (uint8_t)(100 + (n & 7)) : n;
  };
  for (int mode : {LORV_AQ_NONE, LORV_AQ_VARIANCE, LORV_AQ_AUTOVARIANCE}) {
    SCOPED_TRACE("aq-mode " + std::to_string(mode));
    const encode_t e = encode(1, luma, [&](lorv_param_t *p) {
      p->aq_mode = mode;
      p->mbtree = 0;
      p->crf = 18;
    });
    ASSERT_EQ(e.qps.size(), 1u);
    const std::vector<int> &qp = e.qps.begin()->second;
    int flat_max = 0, noisy_min = 99;
    for (int i = 0; i < MBW * MBH; i++) {
      if (i % MBW < MBW / 2)
        flat_max = std::max(flat_max, qp[i]);
      else
        noisy_min = std::min(noisy_min, qp[i]);
    }
    if (mode == LORV_AQ_NONE) {
      EXPECT_EQ(flat_max, noisy_min);
    } else {
      EXPECT_LT(flat_max + 4, noisy_min) << "flat " << flat_max << ", noisy " << noisy_min;
    }
  }
}

// +10 over the top half and -10 over the bottom half of a textured intra
// frame move each macroblock's QP by that much, clamped to 0..51 (at a high
// rate factor the top half sits at 51); mode decision may keep a QP one step
// from its neighbour's, so a single macroblock may differ by one. Every
// picture's offsets are released.
TEST(AdaptiveQuant, CallerOffsetsMoveTheQpsTheyCover) {
  const luma_fn luma = [](int, int x, int y) { return (uint8_t)(((x * 5 + y * 3) & 63) + (noise((uint32_t)(x + 7 * y)) & 15)); };
  const auto half = [](int, float *o) {
    for (int i = 0; i < MBW * MBH; i++) o[i] = i / MBW < MBH / 2 ? 10.f : -10.f;
  };
  for (float crf : {24.f, 44.f}) {
    SCOPED_TRACE("crf " + std::to_string(crf));
    const auto setup = [&](lorv_param_t *p) {
      p->crf = crf;
      p->mbtree = 0;
    };
    const encode_t base = encode(1, luma, setup);
    const encode_t moved = encode(1, luma, setup, half);
    EXPECT_EQ(moved.frees, 1);
    ASSERT_EQ(base.qps.size(), 1u);
    ASSERT_EQ(moved.qps.size(), 1u);
    const std::vector<int> &a = base.qps.begin()->second, &b = moved.qps.begin()->second;
    int off_by_one = 0, clamped = 0;
    for (int i = 0; i < MBW * MBH; i++) {
      const int shift = i / MBW < MBH / 2 ? 10 : -10;
      const int want = std::min(51, std::max(0, a[i] + shift));
      clamped += want != a[i] + shift;
      EXPECT_LE(std::abs(b[i] - want), 1) << "macroblock " << i << ": " << a[i] << " -> " << b[i];
      off_by_one += b[i] != want;
    }
    EXPECT_LE(off_by_one, 2);
    if (crf > 40) {
      EXPECT_GT(clamped, 0) << "the top half reaches the top of the range";
    }
  }
}

// A long static shot with a patch in the middle whose content is new in
// every frame: the macroblock-tree codes the static background of the intra
// frame (inherited by every later frame) at a lower QP than the patch (which
// nothing inherits). Without it all macroblocks share the frame's QP.
TEST(MacroblockTree, StaticBackgroundGetsLowerQpThanChangingForeground) {
  const auto in_patch = [](int mbx, int mby) { return mbx >= 3 && mbx < 5 && mby >= 1 && mby < 3; };
  const luma_fn luma = [&](int n, int x, int y) {
    if (in_patch(x / 16, y / 16)) return noise((uint32_t)(x + y * W + n * 7919));
    return (uint8_t)(64 + ((x * 3 + y * 5) & 31) + (noise((uint32_t)(x * 31 + y)) & 31));
  };
  for (int mbtree : {0, 1}) {
    SCOPED_TRACE(mbtree ? "mbtree" : "no mbtree");
    const encode_t e = encode(24, luma, [&](lorv_param_t *p) {
      p->aq_mode = LORV_AQ_NONE;
      p->mbtree = mbtree;
    });
    ASSERT_EQ(e.qps.size(), 24u);
    const std::vector<int> &intra = e.qps.at(0);
    const double background = mean(intra, [&](int x, int y) { return !in_patch(x, y); });
    const double patch = mean(intra, in_patch);
    if (mbtree) {
      EXPECT_LT(background + 3, patch) << "background " << background << ", patch " << patch;
    } else {
      EXPECT_EQ(background, patch);
    }
  }
}

// The same input and settings give the same stream, with the lookahead on
// the caller's thread and on its own thread with two workers.
TEST(MacroblockTree, PropagationIsDeterministic) {
  const luma_fn luma = [](int n, int x, int y) { return (uint8_t)(((x + 2 * n) * 3 + y * 5) & 127) + (noise((uint32_t)(x + y * W)) & 63); };
  for (int threads : {1, 4}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const auto setup = [&](lorv_param_t *p) {
      p->threads = threads;
      p->lookahead_threads = threads > 1 ? 2 : 1;
      p->bframes = 3;
      p->b_pyramid = LORV_B_PYRAMID_NORMAL;
    };
    const encode_t a = encode(16, luma, setup), b = encode(16, luma, setup);
    ASSERT_FALSE(a.stream.empty());
    EXPECT_TRUE(a.stream == b.stream);
    EXPECT_EQ(a.qps, b.qps);
  }
}

}  // namespace

namespace {

// Offsets that are not numbers count as none; huge ones pin the QP to the
// ends of the range.
TEST(AdaptiveQuant, CallerOffsetsOutOfAnyRange) {
  const luma_fn luma = [](int, int x, int y) { return (uint8_t)((x * 5 + y * 3) & 127); };
  const auto wild = [](int, float *o) {
    for (int i = 0; i < MBW * MBH; i++) o[i] = i % 3 == 0 ? NAN : i % 3 == 1 ? 1e30f : -INFINITY;
  };
  const encode_t e = encode(3, luma, [](lorv_param_t *p) { p->mbtree = 1; }, wild);
  ASSERT_EQ(e.qps.size(), 3u);
  EXPECT_EQ(e.frees, 3);
  const std::vector<int> &qp = e.qps.at(0);
  for (int i = 0; i < MBW * MBH; i++) {
    EXPECT_GE(qp[i], 0);
    EXPECT_LE(qp[i], 51);
  }
  EXPECT_EQ(qp[1], 51) << "+1e30 pins the macroblock to the coarsest QP";
}

}  // namespace
