// Rate control's model on its own: constant QPs by frame type, the buffer set-up and its messages, the HRD delays, the size predictor.
#include <gtest/gtest.h>

#include <math.h>
#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "encoder/ratecontrol/aq.h"
#include "encoder/ratecontrol/ratecontrol.h"
#include "encoder/syntax/parameter_sets.h"

namespace {

std::string g_log;
void capture(void *, int, const char *fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  g_log += line;
}

struct model {
  lorv_param_t param;
  sps_t sps;
  ratecontrol_t *rc = nullptr;
  explicit model(void (*setup)(lorv_param_t *)) {
    lorv_param_default(&param);
    param.width = 320;
    param.height = 240;
    param.fps_num = 25;
    param.fps_den = 1;
    param.timebase_num = 1;
    param.timebase_den = 25;
    setup(&param);
    sps_init(&sps, 0, &param);
    if (param.nal_hrd) sps_init_hrd(&sps, param.vbv_bufsize, param.vbv_maxrate, param.keyint, param.nal_hrd == 2);
    ratecontrol_config_t c = {};
    c.param = &param;
    c.sps = &sps;
    c.mb_width = 20;
    c.mb_height = 15;
    c.level_mbps = 108000;
    c.level_mincr = 2;
    c.log = capture;
    g_log.clear();
    ratecontrol_open(&rc, &c);
  }
  ~model() { ratecontrol_close(rc); }
};

TEST(RateControlModel, ConstantQpByFrameType) {
  // Validation switches the macroblock-tree off at constant QP (with it on,
  // B-frames would take the P quantiser).
  model m([](lorv_param_t *p) {
    p->rc_method = LORV_RC_CQP, p->qp = 23, p->ipratio = 1.4f, p->pbratio = 1.3f, p->mbtree = 0;
  });
  ASSERT_NE(nullptr, m.rc);
  EXPECT_EQ(20, m.rc->const_qp[RC_SLICE_I]);
  EXPECT_EQ(23, m.rc->const_qp[RC_SLICE_P]);
  EXPECT_EQ(25, m.rc->const_qp[RC_SLICE_B]);
}

// The buffer set-up: the kilobit form of --vbv-init, a buffer smaller than a
// frame, the CBR decay, and settings that are refused or corrected.
TEST(RateControlModel, BufferSetUp) {
  {
    model m([](lorv_param_t *p) {
      p->rc_method = LORV_RC_ABR, p->bitrate = p->vbv_maxrate = 1000, p->vbv_bufsize = 1000, p->vbv_init = 500;
    });
    ASSERT_NE(nullptr, m.rc);
    EXPECT_EQ(500000 * m.sps.vui.time_scale, m.rc->vbv_fill_exact);
    EXPECT_TRUE(m.rc->cbr_mode);
    EXPECT_FALSE(m.rc->one_frame_vbv);
  }
  {
    model m([](lorv_param_t *p) {
      p->rc_method = LORV_RC_CRF, p->vbv_maxrate = 1000, p->vbv_bufsize = 10, p->vbv_init = 0.9f;
    });
    ASSERT_NE(nullptr, m.rc);
    EXPECT_NE(std::string::npos, g_log.find("VBV buffer size cannot be smaller than one frame, using 40 kbit"));
    EXPECT_EQ(40, m.rc->param.vbv_bufsize);
    EXPECT_TRUE(m.rc->one_frame_vbv);
    EXPECT_FALSE(m.rc->cbr_mode);
  }
  {
    model m([](lorv_param_t *p) {
      p->rc_method = LORV_RC_CRF, p->crf = 25, p->crf_max = 20, p->vbv_maxrate = 1000, p->vbv_bufsize = 1000;
    });
    EXPECT_NE(std::string::npos, g_log.find("CRF max must be greater than CRF"));
    EXPECT_EQ(0, m.rc->crf_max_step);
  }
  {
    model m([](lorv_param_t *p) { p->rc_method = LORV_RC_CRF, p->stat_read = 1; });
    EXPECT_EQ(nullptr, m.rc);
    EXPECT_NE(std::string::npos, g_log.find("constant rate-factor is incompatible with 2pass."));
  }
}

// Buffering-period values: half a buffer of 1000 kbit at 1000 kbit/s is
// half a second, 45000 ticks of 90 kHz, and the offset fills the rest.
TEST(RateControlModel, InitialRemovalDelay) {
  model m([](lorv_param_t *p) {
    p->rc_method = LORV_RC_ABR, p->bitrate = p->vbv_maxrate = 1024, p->vbv_bufsize = 1024, p->vbv_init = 0.5f;
    p->nal_hrd = 2;
  });
  ASSERT_NE(nullptr, m.rc);
  int delay = 0, offset = 0;
  ratecontrol_hrd_fullness(m.rc, &delay, &offset);
  EXPECT_EQ(45000, delay);
  EXPECT_EQ(45000, offset);
}

TEST(RateControlModel, PredictorFollowsAndBoundsItsSteps) {
  size_predictor_t p = {2, 1, 0.5f, 0};
  EXPECT_FLOAT_EQ(200.f, predictor_size(&p, 1.f, 100.f));
  // Five times the prediction: the coefficient moves by at most 1.5 times
  // (2 -> 3, decayed with the old one), the rest goes to the offset.
  predictor_update(&p, 1.f, 100.f, 1000.f);
  EXPECT_NEAR(4.f / 1.5f, p.coeff / p.count, 1e-4f);
  EXPECT_NEAR(700.f, p.offset, 1e-3f);
  const size_predictor_t before = p;
  predictor_update(&p, 1.f, 5.f, 1e6f);  // below the complexity it learns from
  EXPECT_EQ(before.coeff, p.coeff);
}

}  // namespace

// The fixed-point helpers of the per-macroblock quantisers: 2^(-x/6) in 8.8
// with its saturation, and the table log2 at powers of two and between.
TEST(AdaptiveQuantHelpers, Exp2AndLog2) {
  const struct {
    float x;
    int want;
  } exp2[] = {{0, 256}, {-6, 512}, {6, 128}, {-12, 1024}, {3, 181}, {-60, 0xFFFF}, {60, 0}};
  for (const auto &c : exp2) EXPECT_EQ(c.want, exp2_fix8(c.x)) << "x = " << c.x;
  EXPECT_FLOAT_EQ(0.f, log2_approx(1));
  EXPECT_FLOAT_EQ(16.f, log2_approx(1u << 16));
  EXPECT_FLOAT_EQ(31.f, log2_approx(1u << 31));
  EXPECT_FLOAT_EQ(1.f, log2_approx(2));
  EXPECT_NEAR(7.0f + 0.01123f, log2_approx(129), 1e-6);  // mantissa 1 + 1/128
  EXPECT_NEAR(log2(3000.0), log2_approx(3000), 0.01);
}
