// A small frame with the macroblock layer and mode decision set up, for the mode decision tests.
#pragma once
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/quant_tables.h"
#include "dsp/dct.h"
#include "dsp/mc.h"
#include "dsp/pixel.h"
#include "dsp/predict.h"
#include "dsp/quant.h"
#include "dsp/scan.h"
#include "encoder/analyse/analyse.h"
#include "encoder/state.h"
#include "encoder/recon/macroblock_encode.h"

namespace analyse_test {

// Luma QP -> chroma QP (Table 8-15), extended to QP 69 with 39.
inline const uint8_t *chroma_qp_table() {
  static uint8_t t[LORV_QP_MAX + 1];
  static const uint8_t high[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                   36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
  for (int q = 0; q <= LORV_QP_MAX; q++) t[q] = (uint8_t)(q < 30 ? q : q <= 51 ? high[q - 30] : 39);
  return t;
}

// Padded 8-bit plane.
struct plane_t {
  enum { PAD = 32 };
  int width = 0, height = 0, stride = 0;
  std::vector<uint8_t> data;
  void init(int w, int h) {
    width = w;
    height = h;
    stride = w + 2 * PAD;
    data.assign((size_t)stride * (h + 2 * PAD), 0);
  }
  uint8_t *at(int x, int y) { return data.data() + (size_t)(y + PAD) * stride + PAD + x; }
  // Replicates the edge samples into the padding (pair = 2: U,V pairs).
  void expand(int pair = 1) {
    for (int y = 0; y < height; y++) {
      uint8_t *row = at(0, y);
      for (int x = -PAD; x < 0; x++) row[x] = row[(x % pair + pair) % pair];
      for (int x = width; x < width + PAD; x++) row[x] = row[width - pair + (x - width) % pair];
    }
    for (int y = -PAD; y < 0; y++) memcpy(at(-PAD, y), at(-PAD, 0), (size_t)stride);
    for (int y = height; y < height + PAD; y++) memcpy(at(-PAD, y), at(-PAD, height - 1), (size_t)stride);
  }
};

// One picture: luma and interleaved 4:2:0 chroma.
struct picture_t {
  plane_t luma, chroma;
  void init(int w, int h) {
    luma.init(w, h);
    chroma.init(w, h / 2);
  }
  void expand() {
    luma.expand();
    chroma.expand(2);
  }
};

class AnalyseTest : public ::testing::Test {
 protected:
  lorv_param_t param{};
  pixel_metric_table_t pixf{};
  metric_choice_t metric{};
  intra_predict_table_t predict{};
  dct_function_t dctf{};
  quant_function_t quantf{};
  scan_function_t scan[2]{};
  mc_function_t mcf{};
  mb_functions_t mbf{};
  quant_tables_t *quant = nullptr;
  analyse_costs_t *costs = nullptr;
  mb_t mb{};
  analyse_t a{};
  bool open_ = false;
  picture_t src, rec, ref0, ref1;
  int width = 0, height = 0;
  std::string log;

  static void log_cb(void *priv, int level, const char *fmt, va_list args) {
    (void)level;
    char buf[512];
    vsnprintf(buf, sizeof(buf), fmt, args);
    static_cast<AnalyseTest *>(priv)->log += buf;
  }

  void SetUp() override {
    lorv_param_default(&param);
    param.log_callback = log_cb;
    param.log_private = this;
    param.log_level = LORV_LOG_DEBUG;
    param.mv_range = 512;
    param.psy = 0;
  }

  void TearDown() override { close(); }

  void close() {
    if (!open_) return;
    mb_context_free(&mb);
    quant_tables_free(quant);
    analyse_costs_free(costs);
    quant = nullptr;
    costs = nullptr;
    open_ = false;
  }

  // Sets up a w x h frame (whole macroblocks) with the current `param`.
  void open(int w, int h, int lossless = 0) {
    close();
    width = w;
    height = h;
    pixel_init(0, &pixf);
    metrics_choose(&metric, &pixf, lossless, param.subme, param.me == LORV_ME_TESA, 1, 1);
    predict_init(0, &predict);
    dct_init(0, &dctf);
    quant_init(0, &quantf);
    scan_init(0, &scan[0], &scan[1]);
    mc_init(0, &mcf);
    mc_select_chroma(&mcf, 1);
    mbf.dct = &dctf;
    mbf.quant = &quantf;
    mbf.scan = &scan[0];
    mbf.predict = &predict;
    mbf.pixel = &pixf;
    mbf.metric = &metric;
    mbf.mc = &mcf;
    mbf.deblock = nullptr;

    quant_setup_t setup{};
    for (int i = 0; i < 4; i++) setup.scaling4[i] = quant_flat16;
    setup.scaling8[CQM_8IY] = setup.scaling8[CQM_8PY] = quant_flat16;
    setup.lossless = lossless;
    setup.profile_idc = 100;
    setup.chroma_qp = chroma_qp_table();
    ASSERT_EQ(0, quant_tables_init(&quant, &param, &setup));
    ASSERT_EQ(0, analyse_costs_init(&param, &costs, 0, LORV_QP_MAX));
    ASSERT_EQ(0, mb_context_init(&mb, &param, &mbf, quant, chroma_qp_table(), w, h, 1, lossless));
    open_ = true;

    src.init(w, h);
    rec.init(w, h);
    ref0.init(w, h);
    ref1.init(w, h);
    mb.fenc_plane[0] = src.luma.at(0, 0);
    mb.fenc_stride[0] = src.luma.stride;
    mb.fenc_plane[1] = src.chroma.at(0, 0);
    mb.fenc_stride[1] = src.chroma.stride;
    mb.fdec_plane[0] = rec.luma.at(0, 0);
    mb.fdec_stride[0] = rec.luma.stride;
    mb.fdec_plane[1] = rec.chroma.at(0, 0);
    mb.fdec_stride[1] = rec.chroma.stride;
    analyse_init(&a, costs);
  }

  static void bind_ref(mb_ref_t *r, picture_t *p, int poc) {
    for (int i = 0; i < 4; i++) r->luma[i] = p->luma.at(0, 0);
    r->plane[0] = p->luma.at(0, 0);
    r->plane[1] = p->chroma.at(0, 0);
    r->stride[0] = p->luma.stride;
    r->stride[1] = p->chroma.stride;
    r->poc = poc;
    r->id = poc;
  }

  // Starts a slice covering the frame. P and B slices get one reference in
  // each list they use (ref0, ref1), whose borders are expanded first.
  void start_slice(int slice_type, int transform_8x8_allowed = 1, int deblock_on = 0) {
    mb.ref_count[0] = slice_type == SLICE_TYPE_I ? 0 : 1;
    mb.ref_count[1] = slice_type == SLICE_TYPE_B ? 1 : 0;
    if (mb.ref_count[0]) {
      ref0.expand();
      bind_ref(&mb.ref[0][0], &ref0, 0);
    }
    if (mb.ref_count[1]) {
      ref1.expand();
      bind_ref(&mb.ref[1][0], &ref1, 4);
    }
    mb.poc = 2;  // between the references (implicit bi-prediction weights)
    mb_slice_init(&mb, slice_type, 0, transform_8x8_allowed, deblock_on);
    analyse_slice_init(&a, &mb);
    mb.last_qp = 26;
  }

  // Analyses, encodes and stores every macroblock in raster order; returns
  // the types the analysis chose (and in *qps the QPs of its lambdas).
  std::vector<int> code_frame(int qp, std::vector<int> *qps = nullptr) {
    std::vector<int> types;
    for (int y = 0; y < mb.mb_height; y++)
      for (int x = 0; x < mb.mb_width; x++) {
        mb_cache_load(&mb, x, y);
        macroblock_analyse(&mb, &a, qp);
        types.push_back(mb.type);
        if (qps) qps->push_back(a.d.qp);
        macroblock_encode(&mb);
        mb_cache_save(&mb);
        mb.last_qp = mb.qp;
      }
    return types;
  }

  // Fills luma and chroma of a picture from f(x, y) (chroma a flat 128).
  template <typename F>
  static void fill(picture_t *p, F f) {
    for (int y = 0; y < p->luma.height; y++)
      for (int x = 0; x < p->luma.width; x++) *p->luma.at(x, y) = (uint8_t)f(x, y);
    for (int y = 0; y < p->chroma.height; y++) memset(p->chroma.at(0, y), 128, (size_t)p->chroma.width);
  }
};

// Deterministic noise.
inline uint32_t noise(uint32_t x, uint32_t y, uint32_t seed = 1) {
  uint32_t h = x * 374761393u + y * 668265263u + seed * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return h ^ (h >> 16);
}

}  // namespace analyse_test
