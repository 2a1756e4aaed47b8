// Quantiser tables, QP limits, quantisation, scaling (clauses 8.5.9 to 8.5.13), chroma DC, decimation and coefficient helpers.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/mem.h"
#include "core/quant_tables.h"
#include "dsp/dct.h"
#include "dsp/quant.h"
#include "dsp/scan.h"

std::vector<std::vector<int>> load_h264_table(const char *name);  // dct_test.cpp

namespace {

std::string g_log;
void capture_log(void *, int level, const char *fmt, va_list args) {
  char buf[512];
  vsnprintf(buf, sizeof(buf), fmt, args);
  if (level == LORV_LOG_ERROR) g_log += buf;
}

// Layout index (4x + y, 8x + y) of raster position 4y + x (8y + x).
int layout_of_raster(int raster, int n) { return (raster % n) * n + raster / n; }

// A parameter block with the settings the tables read, eight scaling
// matrices (flat unless a case changes them) and a chroma QP table built
// like the encoder's: Table 8-15 addressed with the chroma QP offset, zero
// below QP 0, 39 for the twelve QPs past 51, zero beyond.
struct TableSetup {
  lorv_param_t param;
  uint8_t m4[4][16];
  uint8_t m8[4][64];
  uint8_t chroma_qp[QUANT_QP_COUNT];
  quant_setup_t setup;

  TableSetup() {
    memset(&param, 0, sizeof(param));
    param.deadzone_intra = 11;
    param.deadzone_inter = 21;
    param.qpmin = 0;
    param.qpmax = LORV_QP_MAX;
    param.cabac = 1;
    param.log_callback = capture_log;
    param.log_level = LORV_LOG_DEBUG;
    memset(m4, 16, sizeof(m4));
    memset(m8, 16, sizeof(m8));
    memset(&setup, 0, sizeof(setup));
    for (int i = 0; i < 4; i++) {
      setup.scaling4[i] = m4[i];
      setup.scaling8[i] = m8[i];
    }
    setup.profile_idc = 100;
    setup.chroma_qp = chroma_qp;
    set_chroma_offset(0);
  }
  void set_chroma_offset(int offset) {
    auto rows = load_h264_table("chroma_qp.txt");
    for (int q = 0; q < QUANT_QP_COUNT; q++) {
      int i = q + offset;
      chroma_qp[q] = (uint8_t)(i < 0 ? 0 : i <= 51 ? rows[i][1] : i < 64 ? 39 : 0);
    }
  }
};

struct Tables : TableSetup {
  quant_tables_t *t = nullptr;
  int init() {
    g_log.clear();
    return quant_tables_init(&t, &param, &setup);
  }
  ~Tables() { quant_tables_free(t); }
};

// ---- Tables ----------------------------------------------------------------

// The dequantisation scale is the standard's LevelScale = weight *
// normAdjust (clause 8.5.9), for flat and for the default matrices, read
// from the standard's tables and moved into the transposed layout.
TEST(QuantTables, DequantScalesAreLevelScale) {
  auto norm4 = load_h264_table("quant_normadjust4x4.txt");
  auto norm8 = load_h264_table("quant_normadjust8x8.txt");
  auto def4 = load_h264_table("scaling_default_4x4.txt");
  auto def8 = load_h264_table("scaling_default_8x8.txt");
  for (bool jvt : {false, true}) {
    Tables tb;
    if (jvt) {
      for (int i = 0; i < 4; i++) tb.setup.scaling4[i] = i % 2 ? quant_default4_inter : quant_default4_intra;
      for (int i = 0; i < 4; i++) tb.setup.scaling8[i] = i % 2 ? quant_default8_inter : quant_default8_intra;
    }
    ASSERT_EQ(tb.init(), 0);
    for (int list = 0; list < 4; list++) {
      for (int m = 0; m < 6; m++)
        for (int raster = 0; raster < 16; raster++) {
          int x = raster % 4, y = raster / 4;
          int v = (x % 2 == 0 && y % 2 == 0) ? norm4[m][1] : (x % 2 == 1 && y % 2 == 1) ? norm4[m][2] : norm4[m][3];
          int w = jvt ? def4[raster][list % 2 ? 4 : 3] : 16;
          ASSERT_EQ(tb.t->list4[list]->dqmul[m][layout_of_raster(raster, 4)], w * v)
              << "list " << list << " m " << m << " raster " << raster;
        }
    }
    for (int list = 0; list < 2; list++) {
      for (int m = 0; m < 6; m++)
        for (int raster = 0; raster < 64; raster++) {
          int i = raster / 8, j = raster % 8;
          int k = (i % 4 == 0 && j % 4 == 0)   ? 0
                  : (i % 2 == 1 && j % 2 == 1) ? 1
                  : (i % 4 == 2 && j % 4 == 2) ? 2
                  : ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0)) ? 3
                  : ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0)) ? 4
                                                                                : 5;
          int w = jvt ? def8[raster][list % 2 ? 4 : 3] : 16;
          ASSERT_EQ(tb.t->list8[list]->dqmul[m][layout_of_raster(raster, 8)], w * norm8[m][1 + k])
              << "list " << list << " m " << m << " raster " << raster;
        }
    }
  }
}

// The default matrices are Tables 7-3 and 7-4; they are symmetric, so the
// raster and the transposed layout agree.
TEST(QuantTables, DefaultMatricesMatchTheStandard) {
  auto def4 = load_h264_table("scaling_default_4x4.txt");
  auto def8 = load_h264_table("scaling_default_8x8.txt");
  for (int r = 0; r < 16; r++) {
    EXPECT_EQ(quant_default4_intra[r], def4[r][3]) << r;
    EXPECT_EQ(quant_default4_inter[r], def4[r][4]) << r;
    EXPECT_EQ(quant_default4_intra[layout_of_raster(r, 4)], def4[r][3]) << r;
  }
  for (int r = 0; r < 64; r++) {
    EXPECT_EQ(quant_default8_intra[r], def8[r][3]) << r;
    EXPECT_EQ(quant_default8_inter[r], def8[r][4]) << r;
    EXPECT_EQ(quant_default8_inter[layout_of_raster(r, 8)], def8[r][4]) << r;
  }
}

// Flat multipliers worked out from the forward scales: 4x4 base = scale,
// shifted by qp / 6 - 1; 8x8 shifted by qp / 6; qmul_inverse =
// 2^(qp / 6 + 23 or 24) / base.
TEST(QuantTables, FlatMultipliers) {
  Tables tb;
  ASSERT_EQ(tb.init(), 0);
  struct Case {
    bool is8;
    int qp, index, qmul;
    uint32_t qmul_inverse;
  } cases[] = {
      {false, 0, 0, 26214, (1u << 23) / 13107},  // 13107 << 1
      {false, 28, 0, 1024, 16384},               // (8192 + 4) >> 3
      {false, 51, 0, 73, (1u << 31) / 9362},     // (9362 + 64) >> 7
      {false, 51, 5, 28, (1u << 31) / 3647},     // both odd: (3647 + 64) >> 7
      {false, 51, 1, 46, (1u << 31) / 5825},     // mixed: (5825 + 64) >> 7
      {true, 28, 0, 512, (1u << 28) / 8192},     // (8192 + 8) >> 4
      {true, 0, 18, 20972, (1u << 24) / 20972},  // class 2 at qp 0, unshifted
  };
  for (const Case &c : cases) {
    int qmul = c.is8 ? tb.t->list8[CQM_8PY]->qmul[c.qp][c.index] : tb.t->list4[CQM_4PY]->qmul[c.qp][c.index];
    uint32_t inv = c.is8 ? tb.t->list8[CQM_8PY]->qmul_inverse[c.qp][c.index]
                         : tb.t->list4[CQM_4PY]->qmul_inverse[c.qp][c.index];
    EXPECT_EQ(qmul, c.qmul) << c.is8 << " qp " << c.qp << " index " << c.index;
    EXPECT_EQ(inv, c.qmul_inverse) << c.is8 << " qp " << c.qp << " index " << c.index;
  }
}

// Deadzones at QP 28 (qmul 1024 at the DC): the rounding offset is
// (deadzone * 1024 + 512) / 1024, i.e. deadzone / 64 of a step, and at most
// half a step (32). Intra luma 32 - 11 = 21, inter luma 32 - 21 = 11,
// chroma 21 / 11 whatever the options; 8x8 lists follow their luma
// counterpart.
TEST(QuantTables, Deadzones) {
  struct Case {
    int deadzone_intra, deadzone_inter;
    int round[4];  // 4IY, 4PY, 4IC, 4PC at QP 28, DC
    int round8;    // 8IY at QP 28 (qmul 512, cap 64), DC
  } cases[] = {
      {11, 21, {21, 11, 21, 11}, 42},
      {6, 6, {26, 26, 21, 11}, 52},
      {0, 32, {32, 0, 21, 11}, 64},
  };
  for (const Case &c : cases) {
    Tables tb;
    tb.param.deadzone_intra = c.deadzone_intra;
    tb.param.deadzone_inter = c.deadzone_inter;
    ASSERT_EQ(tb.init(), 0);
    for (int list = 0; list < 4; list++) {
      EXPECT_EQ(tb.t->list4[list]->qround[28][0], c.round[list]) << "list " << list;
      EXPECT_EQ(tb.t->list4[list]->qround_half[28][0], 32) << "list " << list;
    }
    EXPECT_EQ(tb.t->list8[CQM_8IY]->qround[28][0], c.round8);
  }
}

// The edge settings hold at every QP and position: --deadzone-inter 32
// leaves no rounding offset for inter luma, --deadzone-intra 0 gives the
// half-step cap for intra luma.
TEST(QuantTables, DeadzoneLimits) {
  Tables tb;
  tb.param.deadzone_intra = 0;
  tb.param.deadzone_inter = 32;
  ASSERT_EQ(tb.init(), 0);
  for (int q = 0; q < QUANT_QP_COUNT; q++) {
    for (int i = 0; i < 16; i++) {
      ASSERT_EQ(tb.t->list4[CQM_4PY]->qround[q][i], 0) << q << "/" << i;
      ASSERT_EQ(tb.t->list4[CQM_4IY]->qround[q][i], tb.t->list4[CQM_4IY]->qround_half[q][i]) << q << "/" << i;
      ASSERT_EQ(tb.t->list4[CQM_4IY]->qround_half[q][i], 32768 / tb.t->list4[CQM_4IY]->qmul[q][i]);
    }
    for (int i = 0; i < 64; i++) {
      ASSERT_EQ(tb.t->list8[CQM_8PY]->qround[q][i], 0) << q << "/" << i;
      ASSERT_EQ(tb.t->list8[CQM_8IY]->qround[q][i], tb.t->list8[CQM_8IY]->qround_half[q][i]) << q << "/" << i;
    }
  }
}

// Lists with the same matrix and deadzone share one record.
TEST(QuantTables, ListsShareEqualTables) {
  {
    Tables tb;  // defaults: intra luma and intra chroma both 21, inter both 11
    ASSERT_EQ(tb.init(), 0);
    EXPECT_EQ(tb.t->list4[CQM_4IY], tb.t->list4[CQM_4IC]);
    EXPECT_EQ(tb.t->list4[CQM_4PY], tb.t->list4[CQM_4PC]);
    EXPECT_NE(tb.t->list4[CQM_4IY], tb.t->list4[CQM_4PY]);
    EXPECT_NE(tb.t->list8[CQM_8IY], tb.t->list8[CQM_8PY]);
    EXPECT_EQ(tb.t->list8[CQM_8IC], nullptr);
  }
  {
    Tables tb;
    tb.param.deadzone_intra = 10;
    tb.m4[CQM_4PC][3] = 17;
    tb.setup.chroma444 = 1;
    ASSERT_EQ(tb.init(), 0);
    EXPECT_NE(tb.t->list4[CQM_4IY], tb.t->list4[CQM_4IC]);
    EXPECT_NE(tb.t->list4[CQM_4PY], tb.t->list4[CQM_4PC]);
    EXPECT_EQ(tb.t->list8[CQM_8PY], tb.t->list8[CQM_8PC]);
    EXPECT_NE(tb.t->list8[CQM_8IC], nullptr);
  }
}

// QP limits. Hand results: with every 4x4 weight 1 the largest QP whose
// multiplier exceeds 16 bits is 16 ((16 * 8192 + 1) >> 1 = 65536); with every
// 8x8 weight 1 it is 13 ((16 * 19174 + 2) >> 2); with every 4x4 weight 255
// the first zero multiplier is at QP 63 (base 229, (229 + 256) >> 9).
TEST(QuantTables, QpLimits) {
  enum Matrix { FLAT, ONES_4IY, ONES_8PY, ONES_4IC, ONES_8IC, MAX_4PY };
  struct Case {
    const char *name;
    Matrix matrix;
    int cabac, profile, chroma_offset, chroma444, lossless, qpmin, qpmax;
    int want_min, want_max;  // want_min < 0: open fails
  } cases[] = {
      {"flat", FLAT, 1, 100, 0, 0, 0, 0, 69, 0, 69},
      {"flat cavlc main", FLAT, 0, 77, 0, 0, 0, 0, 10, 0, 13},
      {"flat cavlc main chroma -2", FLAT, 0, 77, -2, 0, 0, 0, 10, 0, 15},
      {"flat cavlc high", FLAT, 0, 100, 0, 0, 0, 0, 10, 0, 10},
      {"4x4 luma ones", ONES_4IY, 1, 100, 0, 0, 0, 0, 69, 17, 69},
      {"8x8 luma ones", ONES_8PY, 1, 100, 0, 0, 0, 0, 69, 14, 69},
      {"4x4 chroma ones", ONES_4IC, 1, 100, 0, 0, 0, 0, 69, 17, 69},
      {"4x4 chroma ones, chroma +5", ONES_4IC, 1, 100, 5, 0, 0, 0, 69, 12, 69},
      {"8x8 chroma ones, 4:2:0", ONES_8IC, 1, 100, 0, 0, 0, 0, 69, 0, 69},
      {"8x8 chroma ones, 4:4:4", ONES_8IC, 1, 100, 0, 1, 0, 0, 69, 14, 69},
      {"4x4 inter 255", MAX_4PY, 1, 100, 0, 0, 0, 0, 69, 0, 62},
      {"4x4 inter 255, max 51", MAX_4PY, 1, 100, 0, 0, 0, 0, 51, 0, 51},
      {"lossless skips limits", ONES_4IY, 1, 100, 0, 0, 1, 0, 69, 0, 69},
      {"impossible", ONES_4IY, 1, 100, 0, 0, 0, 0, 16, -1, -1},
  };
  for (const Case &c : cases) {
    Tables tb;
    switch (c.matrix) {
      case FLAT: break;
      case ONES_4IY: memset(tb.m4[CQM_4IY], 1, 16); break;
      case ONES_8PY: memset(tb.m8[CQM_8PY], 1, 64); break;
      case ONES_4IC: memset(tb.m4[CQM_4IC], 1, 16); break;
      case ONES_8IC: memset(tb.m8[CQM_8IC], 1, 64); break;
      case MAX_4PY: memset(tb.m4[CQM_4PY], 255, 16); break;
    }
    tb.param.cabac = c.cabac;
    tb.setup.profile_idc = c.profile;
    tb.set_chroma_offset(c.chroma_offset);
    tb.setup.chroma444 = c.chroma444;
    tb.setup.lossless = c.lossless;
    tb.param.qpmin = c.qpmin;
    tb.param.qpmax = c.qpmax;
    int ret = tb.init();
    if (c.want_min < 0) {
      EXPECT_EQ(ret, -1) << c.name;
      EXPECT_EQ(tb.t, nullptr) << c.name;
      EXPECT_EQ(g_log, "Impossible QP constraints for CQM (min=17, max=16)\n") << c.name;
      continue;
    }
    ASSERT_EQ(ret, 0) << c.name << ": " << g_log;
    EXPECT_EQ(tb.param.qpmin, c.want_min) << c.name;
    EXPECT_EQ(tb.param.qpmax, c.want_max) << c.name;
  }
}

// Each allocation of the build failing in turn: -1 and nothing left behind
// (the sanitizer build checks for leaks).
TEST(QuantTables, AllocationFailures) {
  for (int n = 1; n < 12; n++) {
    Tables tb;
    tb.param.log_callback = nullptr;
    lorv_mem_fail_after(n);
    int ret = tb.init();
    lorv_mem_fail_after(0);
    if (ret == 0) {
      EXPECT_GT(n, 3) << "tables need at least the record and a list of each size";
      break;
    }
    EXPECT_EQ(tb.t, nullptr) << n;
  }
}

// Emergency offsets for QP 52 + e. At the last step every coefficient goes;
// below e = 12 only chroma AC is touched. Values from
// (2^(1.8 p) * 0.003 - 0.003) * start + 0.5 with start the inter luma
// qmul_inverse at QP 51 (flat: 2^31 / base, 2^32 / base for 8x8):
// - e 11, 4x4 chroma, index 1: p = 2/3, start 2^31 / 5825 = 368666 -> 1435;
// - e 12, 4x4 luma, DC: p = 1/6, start 2^31 / 9362 = 229383 -> 159;
// - e 16, 8x8 luma, index 9: p = 5/6, start 2^32 / 8228 = 521993 -> 2863;
// - e 0, 8x8 chroma, index 1: p = 1/18, start 2^32 / 8931 = 480905 -> 104.
TEST(QuantTables, EmergencyNoiseReduction) {
  Tables tb;
  ASSERT_EQ(tb.init(), 0);
  const auto &nr = tb.t->nr_offset_emergency;
  for (int cat = 0; cat < NR_CATEGORY_COUNT; cat++) {
    int size = (cat == NR_LUMA_8x8 || cat == NR_CHROMA_8x8) ? 64 : 16;
    bool luma = cat == NR_LUMA_4x4 || cat == NR_LUMA_8x8;
    for (int i = 0; i < size; i++) {
      EXPECT_EQ(nr[NR_EMERGENCY_STEPS - 1][cat][i], 32767) << cat << "/" << i;
      for (int e = 0; e < 12; e++) {
        if (luma || i == 0) {
          ASSERT_EQ(nr[e][cat][i], 0) << e << "/" << cat << "/" << i;
        } else {
          ASSERT_GT(nr[e][cat][i], 0) << e << "/" << cat << "/" << i;
        }
      }
    }
  }
  EXPECT_EQ(nr[11][NR_CHROMA_4x4][1], 1435);
  EXPECT_EQ(nr[12][NR_LUMA_4x4][0], 159);
  EXPECT_EQ(nr[16][NR_LUMA_8x8][9], 2863);
  EXPECT_EQ(nr[0][NR_CHROMA_8x8][1], 104);
}

// Per-frame noise-reduction offsets, strength 100 and count 10:
// index 5 (weight 128), sum 100: (1000 + 50) / (100 * 128 / 256 + 1) = 20;
// index 2 (weight 800), sum 0: 1000 / 1; index 1 (weight 320), sum 1000:
// 1500 / 1251 = 1; the DC is never denoised.
TEST(QuantTables, NoiseReductionOffsets) {
  uint32_t sum[16] = {};
  uint32_t count = 10;
  uint16_t offset[16];
  sum[0] = 5000;
  sum[1] = 1000;
  sum[5] = 100;
  nr_update_offsets(100, 16, sum, &count, offset);
  EXPECT_EQ(offset[0], 0);
  EXPECT_EQ(offset[1], 1);
  EXPECT_EQ(offset[2], 1000);
  EXPECT_EQ(offset[5], 20);
  EXPECT_EQ(count, 10u);

  // Past 2^18 blocks the history is halved; a huge quotient saturates.
  count = (1u << 18) + 2;
  sum[1] = 1001;
  nr_update_offsets(1000, 16, sum, &count, offset);
  EXPECT_EQ(count, (1u << 17) + 1);
  EXPECT_EQ(sum[1], 500u);
  EXPECT_EQ(offset[2], 65535);

  uint32_t sum8[64] = {};
  uint32_t count8 = (1u << 16) + 1;
  uint16_t offset8[64];
  sum8[18] = 6560;  // weight 656
  nr_update_offsets(10, 64, sum8, &count8, offset8);
  EXPECT_EQ(count8, 1u << 15);
  EXPECT_EQ(sum8[18], 3280u);
  // (10 * 32768 + 1640) / (3280 * 656 / 256 + 1) = 329320 / 8406 = 39
  EXPECT_EQ(offset8[18], 39);
}

// ---- Quantisation ----------------------------------------------------------

class Quant : public ::testing::Test {
 protected:
  void SetUp() override { quant_init(0, &pf); }
  lorv_param_t param = {};
  quant_function_t pf;
};

TEST_F(Quant, FillsEveryEntry) {
  quant_function_t q;
  memset(&q, 0, sizeof(q));
  quant_init(0, &q);
  void *entries[sizeof(q) / sizeof(void *)];
  memcpy(entries, &q, sizeof(q));
  for (size_t i = 0; i < sizeof(q) / sizeof(void *); i++) EXPECT_NE(entries[i], nullptr) << "entry " << i;
}

// Thresholds of the deadzone quantiser with multiplier 1024 (a step of 64):
// offset 11 turns 53 into 1 and leaves 52 at 0, symmetrically for negative
// values; offset 0 needs a whole step. The largest magnitudes stay in range.
TEST_F(Quant, DeadzoneThresholds) {
  struct Case {
    int c, mf, bias, level;
  } cases[] = {
      {52, 1024, 11, 0},      {53, 1024, 11, 1},    {-52, 1024, 11, 0},    {-53, 1024, 11, -1},
      {63, 1024, 0, 0},       {64, 1024, 0, 1},     {-64, 1024, 0, -1},    {0, 1024, 32, 0},
      {116, 1024, 11, 1},     {117, 1024, 11, 2},   {32767, 65535, 0, 32766},
      {-32768, 65535, 0, -32767}, {32767, 1, 32768, 0}, {-1000, 26214, 0, -399},
  };
  for (const Case &c : cases) {
    alignas(16) int16_t dct4[16], dct8[64];
    alignas(16) uint16_t mf[64], bias[64];
    for (int i = 0; i < 64; i++) {
      dct8[i] = (int16_t)c.c;
      mf[i] = (uint16_t)c.mf;
      bias[i] = (uint16_t)c.bias;
    }
    for (int i = 0; i < 16; i++) dct4[i] = (int16_t)c.c;
    EXPECT_EQ(pf.quant_4x4(dct4, mf, bias), c.level != 0) << c.c;
    EXPECT_EQ(pf.quant_8x8(dct8, mf, bias), c.level != 0) << c.c;
    for (int i = 0; i < 16; i++) ASSERT_EQ(dct4[i], c.level) << c.c << " mf " << c.mf << " bias " << c.bias;
    for (int i = 0; i < 64; i++) ASSERT_EQ(dct8[i], c.level) << c.c << " mf " << c.mf << " bias " << c.bias;
  }
}

// DC forms take one multiplier and offset: (qmul / 2, 2 qround) as the
// macroblock code passes them, here 512 and 22 (a step of 128).
TEST_F(Quant, DcForms) {
  alignas(16) int16_t dc16[16];
  alignas(16) int16_t dc4[4] = {105, 106, -106, 0};
  for (int i = 0; i < 16; i++) dc16[i] = (int16_t)(i * 20 - 150);
  EXPECT_EQ(pf.quant_4x4_dc(dc16, 512, 22), 1);
  for (int i = 0; i < 16; i++) {
    int c = i * 20 - 150;
    int expect = c > 0 ? (c + 22) * 512 >> 16 : -((22 - c) * 512 >> 16);
    EXPECT_EQ(dc16[i], expect) << i;
  }
  EXPECT_EQ(pf.quant_2x2_dc(dc4, 512, 22), 1);
  EXPECT_EQ(dc4[0], 0);
  EXPECT_EQ(dc4[1], 1);
  EXPECT_EQ(dc4[2], -1);
  EXPECT_EQ(dc4[3], 0);
  alignas(16) int16_t small[4] = {105, -105, 1, -1};
  EXPECT_EQ(pf.quant_2x2_dc(small, 512, 22), 0);
}

// A zero block stays zero and reports nothing at every QP of every list.
TEST_F(Quant, ZeroBlockStaysZero) {
  Tables tb;
  ASSERT_EQ(tb.init(), 0);
  for (int q = 0; q < QUANT_QP_COUNT; q++) {
    for (int list = 0; list < 4; list++) {
      alignas(16) int16_t dct[16] = {};
      ASSERT_EQ(pf.quant_4x4(dct, tb.t->list4[list]->qmul[q], tb.t->list4[list]->qround[q]), 0) << q;
      for (int i = 0; i < 16; i++) ASSERT_EQ(dct[i], 0);
    }
    for (int list = 0; list < 2; list++) {
      alignas(16) int16_t dct[64] = {};
      ASSERT_EQ(pf.quant_8x8(dct, tb.t->list8[list]->qmul[q], tb.t->list8[list]->qround[q]), 0) << q;
      for (int i = 0; i < 64; i++) ASSERT_EQ(dct[i], 0);
    }
  }
}

// ---- Scaling (dequantisation) ------------------------------------------------

// Hand values from clauses 8.5.12.1, 8.5.13.1 and 8.5.10 with flat matrices
// (LevelScale = 16 normAdjust):
// 4x4: qp 28 has shift 0 (3 * 256, 3 * 16 * 25 both odd, 3 * 16 * 20 mixed);
//      qp 7 rounds (c * 176 + 4) >> 3: 22 and, for -1, -172 >> 3 = -22;
//      qp 51 scales up: 224 << 4.
// 8x8: qp 36 shift 0 (320, class 2: 512); qp 13 rounds (c * 352 + 8) >> 4.
//      qp 0, class 1 (16 * 18): (288 + 32) >> 6 = 5 and (-288 + 32) >> 6 =
//      -4, where dropping the rounding would give 4 and -5.
// DC:  qp 30 rounds (f * 160 + 1) >> 1; qp 0 (f * 160 + 32) >> 6.
// With flat matrices every 4x4 product is a multiple of 16, so the 4x4
// rounding shows only with the default intra matrix (DC weight 6,
// LevelScale 60 at qp 0): (60 + 8) >> 4 = 4 and (-60 + 8) >> 4 = -4.
TEST_F(Quant, DequantByHand) {
  Tables tb;
  ASSERT_EQ(tb.init(), 0);
  const auto &dq4 = tb.t->list4[CQM_4IY]->dqmul;
  const auto &dq8 = tb.t->list8[CQM_8IY]->dqmul;
  Tables jvt;
  jvt.setup.scaling4[CQM_4IY] = quant_default4_intra;
  ASSERT_EQ(jvt.init(), 0);
  enum Form { D4, D8, DC, D4_JVT };
  struct Case {
    Form form;
    int qp, index, level, expected;
  } cases[] = {
      {D4, 28, 0, 3, 768},   {D4, 28, 5, 3, 1200},  {D4, 28, 1, 3, 960},   {D4, 7, 0, 1, 22},
      {D4, 7, 0, -1, -22},   {D4, 51, 0, 1, 3584},  {D4, 0, 15, -2, -32},  {D8, 36, 0, 1, 320},
      {D8, 36, 18, 1, 512},  {D8, 13, 0, 1, 22},    {D8, 13, 0, -1, -22},  {D8, 51, 9, 2, 3200},
      {DC, 30, 0, 1, 80},    {DC, 30, 7, -3, -240}, {DC, 0, 3, 1, 3},      {DC, 0, 3, -1, -2},
      {DC, 42, 0, 1, 320},   {D8, 0, 9, 1, 5},      {D8, 0, 9, -1, -4},    {D4_JVT, 0, 0, 1, 4},
      {D4_JVT, 0, 0, -1, -4},
  };
  for (const Case &c : cases) {
    alignas(16) int16_t dct[64] = {};
    dct[c.index] = (int16_t)c.level;
    if (c.form == D4) pf.dequant_4x4(dct, dq4, c.qp);
    if (c.form == D8) pf.dequant_8x8(dct, dq8, c.qp);
    if (c.form == DC) pf.dequant_4x4_dc(dct, dq4, c.qp);
    if (c.form == D4_JVT) pf.dequant_4x4(dct, jvt.t->list4[CQM_4IY]->dqmul, c.qp);
    EXPECT_EQ(dct[c.index], c.expected) << "form " << c.form << " qp " << c.qp << " index " << c.index;
    for (int i = 0; i < (c.form == D8 ? 64 : 16); i++) {
      if (i != c.index) {
        ASSERT_EQ(dct[i], 0);
      }
    }
  }
}

// 4:2:0 chroma DC (clause 8.5.11): c = [[c0 c1] [c2 c3]], f = H c H, and
// dcC = ((f * LevelScale(qp % 6, 0, 0)) << (qp / 6)) >> 5; block k in
// raster order. c1 is horizontal: it changes sign between the columns.
TEST_F(Quant, ChromaDc2x2Dequant) {
  Tables tb;
  ASSERT_EQ(tb.init(), 0);
  const auto &dq = tb.t->list4[CQM_4IC]->dqmul;
  struct Case {
    int qp;
    int16_t level[4];
    int16_t expected[4];
  } cases[] = {
      {0, {1, 0, 0, 0}, {5, 5, 5, 5}},           // 160 >> 5
      {0, {0, 1, 0, 0}, {5, -5, 5, -5}},         // left - right
      {0, {0, 0, 1, 0}, {5, 5, -5, -5}},         // top - bottom
      {0, {0, 0, 0, 1}, {5, -5, -5, 5}},
      {20, {2, 0, 0, 0}, {104, 104, 104, 104}},  // 2 * 208 * 8 >> 5
      {1, {-1, 0, 0, 0}, {-6, -6, -6, -6}},      // -176 >> 5 floors -5.5
  };
  for (const Case &c : cases) {
    alignas(16) int16_t blocks[4][16] = {};
    alignas(16) int16_t dc[4];
    memcpy(dc, c.level, sizeof(dc));
    idct_dequant_2x2_dc(dc, blocks, dq, c.qp);
    for (int k = 0; k < 4; k++) EXPECT_EQ(blocks[k][0], c.expected[k]) << "qp " << c.qp << " block " << k;
    memcpy(dc, c.level, sizeof(dc));
    idct_dequant_2x2_dconly(dc, dq, c.qp);
    for (int k = 0; k < 4; k++) EXPECT_EQ(dc[k], c.expected[k]) << "qp " << c.qp << " block " << k;
  }
}

// 4:2:2 chroma DC (clauses 8.5.11.1, 8.5.11.2) at qp = chroma QP + 3:
// c = [[c0 c2] [c1 c5] [c3 c6] [c4 c7]], f = A c B with A the 4-point
// Hadamard rows, B = [[1 1] [1 -1]]; below qp 36 dcC = (f * LS + 2^(5 - qp/6))
// >> (6 - qp/6), from 36 on (f * LS) << (qp/6 - 6). Blocks in raster order,
// two per row.
TEST_F(Quant, ChromaDc2x4Dequant) {
  Tables tb;
  ASSERT_EQ(tb.init(), 0);
  const auto &dq = tb.t->list4[CQM_4PC]->dqmul;
  struct Case {
    int qp;  // chroma QP + 3
    int16_t level[8];
    int16_t expected[8];
  } cases[] = {
      {3, {1, 0, 0, 0, 0, 0, 0, 0}, {4, 4, 4, 4, 4, 4, 4, 4}},          // (224 + 32) >> 6
      {3, {0, 1, 0, 0, 0, 0, 0, 0}, {4, 4, 4, 4, -3, -3, -3, -3}},      // c10: A column 1
      {3, {0, 0, 1, 0, 0, 0, 0, 0}, {4, -3, 4, -3, 4, -3, 4, -3}},      // c01: B column 1
      {3, {0, 0, 0, 1, 0, 0, 0, 0}, {4, 4, -3, -3, -3, -3, 4, 4}},      // c20
      {3, {0, 0, 0, 0, 1, 0, 0, 0}, {4, 4, -3, -3, 4, 4, -3, -3}},      // c30
      {3, {0, 0, 0, 0, 0, 1, 0, 0}, {4, -3, 4, -3, -3, 4, -3, 4}},      // c11
      {36, {1, 0, 0, 0, 0, 0, 0, 0}, {160, 160, 160, 160, 160, 160, 160, 160}},
      {42, {-1, 0, 0, 0, 0, 0, 0, 0}, {-320, -320, -320, -320, -320, -320, -320, -320}},
      {20, {3, 0, 0, 0, 0, 0, 0, 0}, {78, 78, 78, 78, 78, 78, 78, 78}},  // (3*208 + 4) >> 3
  };
  for (const Case &c : cases) {
    alignas(16) int16_t blocks[8][16] = {};
    alignas(16) int16_t dc[8];
    memcpy(dc, c.level, sizeof(dc));
    pf.idct_dequant_2x4_dc(dc, blocks, dq, c.qp);
    for (int k = 0; k < 8; k++) EXPECT_EQ(blocks[k][0], c.expected[k]) << "qp " << c.qp << " block " << k;
    memcpy(dc, c.level, sizeof(dc));
    pf.idct_dequant_2x4_dconly(dc, dq, c.qp);
    for (int k = 0; k < 8; k++) EXPECT_EQ(dc[k], c.expected[k]) << "qp " << c.qp << " block " << k;
  }
}

// Rounding of chroma DC levels at dq0 = 160 (QP 0), where a level v alone
// changes every block by (5 v + 32) >> 6:
// - (1) changes nothing: dropped;
// - (25) -> (20): 20 still gives 2, 19 gives 1;
// - (25, 3) -> (20, 0): the second level can go entirely;
// - (25, 10) -> (25, 7): at 6 the left blocks would change, and so they
//   would with 24 for the first level;
// - (-25) -> (-20).
// 4:2:2 at dq0 = 224: (10) -> (9), (1) dropped.
TEST_F(Quant, ChromaDcRounding) {
  struct Case {
    int n, dq0;
    int16_t level[8];
    int16_t expected[8];
    int nz;
  } cases[] = {
      {4, 160, {1}, {0}, 0},
      {4, 160, {25}, {20}, 1},
      {4, 160, {25, 3}, {20, 0}, 1},
      {4, 160, {25, 10}, {25, 7}, 1},
      {4, 160, {-25}, {-20}, 1},
      {4, 160, {0, 0, 0, 0}, {0}, 0},
      {8, 224, {10}, {9}, 1},
      {8, 224, {1, 0, 0, 0, 0, 0, 0, -1}, {0}, 0},
  };
  for (const Case &c : cases) {
    alignas(16) int16_t dc[8];
    memcpy(dc, c.level, sizeof(dc));
    int nz = c.n == 4 ? pf.optimize_chroma_2x2_dc(dc, c.dq0) : pf.optimize_chroma_2x4_dc(dc, c.dq0);
    EXPECT_EQ(nz, c.nz) << "first level " << c.level[0];
    for (int i = 0; i < c.n; i++) EXPECT_EQ(dc[i], c.expected[i]) << "first level " << c.level[0] << " index " << i;
  }
}

// ---- Decimation, last coefficient, run-level ----------------------------------

TEST_F(Quant, DecimationScores) {
  struct Case {
    int n;  // 15, 16 or 64
    std::vector<std::pair<int, int>> levels;  // (index, level)
    int score;
  } cases[] = {
      {16, {}, 0},
      {16, {{0, 1}}, 3},
      {16, {{3, -1}}, 1},
      {16, {{4, 1}}, 1},
      {16, {{5, -1}}, 1},
      {16, {{6, 1}}, 0},
      {16, {{10, 1}}, 0},             // a lone +-1 far from the start
      {16, {{0, 1}, {1, 1}}, 6},      // runs 0 and 0
      {16, {{0, 1}, {3, -1}}, 5},     // runs 0 and 2
      {16, {{15, 2}}, 9},             // any magnitude above 1
      {16, {{0, 1}, {9, -2}}, 9},
      {15, {{0, 1}}, 3},              // first AC coefficient
      {15, {{14, 1}}, 0},
      {64, {{3, 1}}, 3},
      {64, {{4, 1}}, 2},
      {64, {{23, -1}}, 1},
      {64, {{24, 1}}, 0},             // one +-1 after 24 zeros
      {64, {{0, 1}, {12, 1}}, 5},     // runs 0 and 11
      {64, {{63, -3}}, 9},
  };
  for (const Case &c : cases) {
    alignas(16) int16_t block[64] = {};
    for (auto &l : c.levels) block[l.first] = (int16_t)l.second;
    int score = c.n == 15 ? pf.decimate_score15(block) : c.n == 16 ? pf.decimate_score16(block) : pf.decimate_score64(block);
    EXPECT_EQ(score, c.score) << "n " << c.n << " first index " << (c.levels.empty() ? -1 : c.levels[0].first);
  }
}

// Each category's finder reads exactly its coefficient count; the level-run
// extraction lists the levels from the last one down with their mask.
TEST_F(Quant, LastCoefficientAndRunLevel) {
  for (int cat = 0; cat < DCT_CATEGORY_COUNT; cat++) {
    int size = dct_category_size[cat];
    alignas(16) int16_t block[65] = {};
    block[size] = 7;  // just past the block: must be ignored
    EXPECT_EQ(pf.coeff_last[cat](block), -1) << "category " << cat;
    block[size - 1] = -1;
    EXPECT_EQ(pf.coeff_last[cat](block), size - 1) << "category " << cat;
  }
  alignas(16) int16_t dc8[9] = {0, 0, 0, 0, 0, 3, 0, 0, 9};
  EXPECT_EQ(pf.coeff_last4(dc8), -1);
  EXPECT_EQ(pf.coeff_last8(dc8), 5);

  alignas(16) int16_t block[16] = {5, 0, 0, -1, 0, 0, 0, 2};
  run_level_t rl;
  EXPECT_EQ(pf.coeff_level_run[DCT_LUMA_4x4](block, &rl), 3);
  EXPECT_EQ(rl.last, 7);
  EXPECT_EQ(rl.mask, 0x89u);
  EXPECT_EQ(rl.level[0], 2);
  EXPECT_EQ(rl.level[1], -1);
  EXPECT_EQ(rl.level[2], 5);

  // An AC block starts at scan position 1: indices count from there.
  EXPECT_EQ(pf.coeff_level_run[DCT_LUMA_AC](block + 1, &rl), 2);
  EXPECT_EQ(rl.last, 6);
  EXPECT_EQ(rl.mask, 0x44u);

  alignas(16) int16_t full[16];
  for (int i = 0; i < 16; i++) full[i] = (int16_t)(i + 1);
  EXPECT_EQ(pf.coeff_level_run[DCT_CHROMAU_4x4](full, &rl), 16);
  EXPECT_EQ(rl.mask, 0xffffu);
  EXPECT_EQ(rl.level[0], 16);
  EXPECT_EQ(rl.level[15], 1);

  alignas(16) int16_t zero[16] = {};
  EXPECT_EQ(pf.coeff_level_run[DCT_CHROMA_AC](zero, &rl), 0);
  EXPECT_EQ(rl.last, -1);
  EXPECT_EQ(rl.mask, 0u);

  alignas(16) int16_t dc[8] = {1, 0, -2, 0, 0, 0, 0, 4};
  EXPECT_EQ(pf.coeff_level_run4(dc, &rl), 2);
  EXPECT_EQ(rl.last, 2);
  EXPECT_EQ(pf.coeff_level_run8(dc, &rl), 3);
  EXPECT_EQ(rl.last, 7);
  EXPECT_EQ(rl.level[0], 4);
}

// Noise reduction: |c| goes into the sums, then shrinks by the offset down
// to 0, keeping the sign.
TEST_F(Quant, Denoise) {
  alignas(16) int16_t dct[16] = {100, -100, 5, -5, 0, 8, -8, 32767};
  uint32_t sum[16] = {1, 2, 3, 4};
  const uint16_t offset[16] = {0, 30, 10, 3, 7, 8, 9, 65535};
  pf.denoise_dct(dct, sum, offset, 16);
  const int16_t expected[16] = {100, -70, 0, -2, 0, 0, 0, 0};
  const uint32_t expected_sum[16] = {101, 102, 8, 9, 0, 8, 8, 32767};
  for (int i = 0; i < 16; i++) {
    EXPECT_EQ(dct[i], expected[i]) << i;
    EXPECT_EQ(sum[i], expected_sum[i]) << i;
  }
}

// ---- Transform and quantisation together ----------------------------------------

// Near-lossless QP: forward, plain rounding, scaling and inverse bring every
// sample back within 1, for smooth and for full-swing content.
TEST_F(Quant, RoundTripAtLowQp) {
  Tables tb;
  ASSERT_EQ(tb.init(), 0);
  dct_function_t dct;
  dct_init(0, &dct);
  alignas(16) uint8_t src[16 * SRC_STRIDE];
  alignas(16) uint8_t rec[16 * REC_STRIDE];
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return (int)((seed >> 16) & 0xff);
  };
  for (int trial = 0; trial < 40; trial++) {
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++) {
        int s = trial % 4 == 0 ? ((x + y) % 2 ? 255 : 0) : trial % 4 == 1 ? 16 * x + 8 * y : next();
        src[x + y * SRC_STRIDE] = (uint8_t)s;
        rec[x + y * REC_STRIDE] = (uint8_t)(trial % 4 == 0 ? 255 - s : 128);
      }
    uint8_t pred[8 * REC_STRIDE];
    memcpy(pred, rec, sizeof(pred));
    for (int qp = 0; qp <= 1; qp++) {
      // 8x8 transform.
      alignas(16) int16_t c8[64];
      memcpy(rec, pred, sizeof(pred));
      dct.sub8x8_dct8(c8, src, rec);
      pf.quant_8x8(c8, tb.t->list8[CQM_8IY]->qmul[qp], tb.t->list8[CQM_8IY]->qround_half[qp]);
      pf.dequant_8x8(c8, tb.t->list8[CQM_8IY]->dqmul, qp);
      dct.add8x8_idct8(rec, c8);
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
          ASSERT_LE(abs(rec[x + y * REC_STRIDE] - src[x + y * SRC_STRIDE]), 1)
              << "8x8 trial " << trial << " qp " << qp << " at " << x << "," << y;
      // Four 4x4 transforms.
      alignas(16) int16_t c4[4][16];
      memcpy(rec, pred, sizeof(pred));
      dct.sub8x8_dct(c4, src, rec);
      for (int k = 0; k < 4; k++) {
        pf.quant_4x4(c4[k], tb.t->list4[CQM_4IY]->qmul[qp], tb.t->list4[CQM_4IY]->qround_half[qp]);
        pf.dequant_4x4(c4[k], tb.t->list4[CQM_4IY]->dqmul, qp);
      }
      dct.add8x8_idct(rec, c4);
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
          ASSERT_LE(abs(rec[x + y * REC_STRIDE] - src[x + y * SRC_STRIDE]), 1)
              << "4x4 trial " << trial << " qp " << qp << " at " << x << "," << y;
    }
  }
}

}  // namespace
