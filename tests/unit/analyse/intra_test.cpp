// Intra mode decision: modes that fit the content, neighbour availability, partitions and the 8x8 transform.
#include <functional>

#include "tests/unit/analyse/fixture.h"

namespace analyse_test {
namespace {

class IntraTest : public AnalyseTest {
 protected:
  // Loads macroblock (x, y) of an I slice, then replaces its neighbour
  // samples (top row from x = -1, 20 samples; left column, 16) and its
  // source by the given functions of the sample position relative to the
  // macroblock.
  void load(int x, int y, const std::function<int(int, int)> &neighbour, const std::function<int(int, int)> &source) {
    mb_cache_load(&mb, x, y);
    uint8_t *d = mb.fdec[0];
    for (int i = -1; i < 20; i++) d[-REC_STRIDE + i] = (uint8_t)neighbour(i, -1);
    for (int j = 0; j < 16; j++) d[j * REC_STRIDE - 1] = (uint8_t)neighbour(-1, j);
    for (int j = 0; j < 16; j++)
      for (int i = 0; i < 16; i++) mb.fenc[0][j * SRC_STRIDE + i] = (uint8_t)source(i, j);
  }
};

struct mode_case_t {
  const char *name;
  std::function<int(int, int)> neighbour, source;
  int mode;
};

// With all neighbours available and only 16x16 searched, the mode that
// predicts the content exactly wins.
TEST_F(IntraTest, Intra16x16ModeFollowsTheContent) {
  auto columns = [](int x, int) { return (int)(noise((uint32_t)(x + 1), 0) % 200) + 20; };
  auto rows = [](int, int y) { return (int)(noise(0, (uint32_t)(y + 1)) % 200) + 20; };
  auto ramp = [](int x, int y) { return 40 + 3 * x + 2 * y; };
  // Neighbours alternating around 100, source flat at their mean.
  auto alternating = [](int x, int y) { return y < 0 ? (x & 1 ? 60 : 140) : (y & 1 ? 140 : 60); };
  auto flat = [](int, int) { return 100; };
  const mode_case_t cases[] = {
      {"vertical stripes", columns, columns, INTRA_16x16_V},
      {"horizontal stripes", rows, rows, INTRA_16x16_H},
      {"flat inside alternating neighbours", alternating, flat, INTRA_16x16_DC},
      {"plane gradient", ramp, ramp, INTRA_16x16_PLANE},
  };
  for (int subme : {1, 7}) {
    param.subme = subme;
    param.analyse_intra = 0;
    open(48, 48);
    start_slice(SLICE_TYPE_I);
    for (const mode_case_t &c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", subme " + std::to_string(subme));
      load(1, 1, c.neighbour, c.source);
      macroblock_analyse(&mb, &a, 26);
      EXPECT_EQ(I_16x16, mb.type);
      EXPECT_EQ(c.mode, mb.intra16x16_mode);
    }
  }
}

// The same content in 4x4 blocks: the 4x4 search finds the matching mode of
// every block when 4x4 is the only partition searched besides 16x16 and
// 16x16 cannot fit (each 8x8 quadrant has its own direction).
TEST_F(IntraTest, Intra4x4AndIntra8x8FollowQuadrantDirections) {
  // Top half: columns vary (vertical prediction); bottom half: rows vary
  // (horizontal prediction). Both are ramps, which the 8x8 edge filter
  // keeps.
  auto content = [](int x, int y) { return y < 8 ? 60 + 6 * x : 60 + 6 * y; };
  struct partition_case_t {
    uint32_t partitions;
    int transform_8x8_allowed;
    int type;
  };
  const partition_case_t cases[] = {
      {LORV_ANALYSE_I4x4, 1, I_4x4},
      {LORV_ANALYSE_I8x8, 1, I_8x8},
      {LORV_ANALYSE_I4x4 | LORV_ANALYSE_I8x8, 1, I_8x8},
      {LORV_ANALYSE_I4x4 | LORV_ANALYSE_I8x8, 0, I_4x4},  // --no-8x8dct: no 8x8 transform in the PPS
      {0, 1, I_16x16},
  };
  param.subme = 7;
  for (const partition_case_t &c : cases) {
    SCOPED_TRACE("partitions " + std::to_string(c.partitions) + ", 8x8 transform " +
                 std::to_string(c.transform_8x8_allowed));
    param.analyse_intra = c.partitions;
    open(48, 48);
    start_slice(SLICE_TYPE_I, c.transform_8x8_allowed);
    load(1, 1, content, content);
    macroblock_analyse(&mb, &a, 26);
    ASSERT_EQ(c.type, mb.type);
    if (c.type == I_4x4) {
      for (int i = 0; i < 16; i++) {
        SCOPED_TRACE("block " + std::to_string(i));
        int vertical = mb_block4x4_y[i] < 2;
        EXPECT_EQ(vertical ? INTRA_NxN_V : INTRA_NxN_H, a.d.i4x4_mode[i]);
        EXPECT_EQ(a.d.i4x4_mode[i], mb.intra_mode[mb_cache_pos4x4[i]]);
      }
    } else if (c.type == I_8x8) {
      for (int i = 0; i < 4; i++) EXPECT_EQ(i < 2 ? INTRA_NxN_V : INTRA_NxN_H, a.d.i8x8_mode[i]) << "block " << i;
      EXPECT_EQ(1, mb.transform_8x8);
    } else {
      EXPECT_EQ(0, mb.transform_8x8);
    }
  }
}

// Each 4x4 block's predicted mode comes from the blocks chosen before it in
// the same macroblock: on vertical stripes below vertical 4x4 neighbours
// every block predicts vertical, so the 4x4 cost is its fixed part alone,
// lambda * 40 (no residual, no mode bits).
TEST_F(IntraTest, Intra4x4CostUsesTheModesChosenSoFar) {
  param.subme = 11;  // no early termination: all 16 blocks are measured
  param.analyse_intra = LORV_ANALYSE_I4x4;
  open(48, 48);
  start_slice(SLICE_TYPE_I);
  // The macroblocks above and to the left are I_4x4 with vertical modes.
  for (int n : {1, 3}) {
    mb.type_of[n] = I_4x4;
    memset(mb.intra_mode_of[n], INTRA_NxN_V, 16);
  }
  auto columns = [](int x, int) { return (int)(noise((uint32_t)(x + 1), 5) % 200) + 20; };
  load(1, 1, columns, columns);
  macroblock_analyse(&mb, &a, 26);
  for (int i = 0; i < 16; i++) EXPECT_EQ(INTRA_NxN_V, a.d.i4x4_mode[i]) << i;
  EXPECT_EQ(40 * lambda_by_qp[26], a.d.i4x4_cost);
}

// Modes reading samples of a neighbour that is not there, for the 4x4 and
// 8x8 mode numbers (clause 8.3.1.2: DC reads both edges when it has them,
// which its variants do not).
bool needs_left(int m) {
  return m == INTRA_NxN_H || m == INTRA_NxN_DC || m == INTRA_NxN_DDR || m == INTRA_NxN_VR || m == INTRA_NxN_HD ||
         m == INTRA_NxN_HU || m == INTRA_NxN_DC_LEFT;
}
bool needs_top(int m) {
  return m == INTRA_NxN_V || m == INTRA_NxN_DC || m == INTRA_NxN_DDL || m == INTRA_NxN_DDR || m == INTRA_NxN_VR ||
         m == INTRA_NxN_HD || m == INTRA_NxN_VL || m == INTRA_NxN_DC_TOP;
}
bool needs_left_chroma(int m) {
  return m == INTRA_CHROMA_H || m == INTRA_CHROMA_DC || m == INTRA_CHROMA_PLANE || m == INTRA_CHROMA_DC_LEFT;
}
bool needs_top_chroma(int m) {
  return m == INTRA_CHROMA_V || m == INTRA_CHROMA_DC || m == INTRA_CHROMA_PLANE || m == INTRA_CHROMA_DC_TOP;
}
bool needs_left16(int m) {
  return m == INTRA_16x16_H || m == INTRA_16x16_DC || m == INTRA_16x16_PLANE || m == INTRA_16x16_DC_LEFT;
}
bool needs_top16(int m) {
  return m == INTRA_16x16_V || m == INTRA_16x16_DC || m == INTRA_16x16_PLANE || m == INTRA_16x16_DC_TOP;
}

// The samples of a missing neighbour are made to continue the source
// exactly, so a mode reading them would look perfect: it must still not be
// chosen. Every partition is searched; all chosen modes are checked.
TEST_F(IntraTest, MissingNeighboursAreNeverPredictedFrom) {
  struct position_case_t {
    const char *name;
    int x, y;
    int left_inter;  // the left neighbour is inter coded, with constrained intra
    bool left, top;  // availability for intra prediction
  };
  const position_case_t cases[] = {
      {"top-left corner", 0, 0, 0, false, false},
      {"top row", 1, 0, 0, true, false},
      {"left column", 0, 1, 0, false, true},
      {"inter left neighbour, constrained intra", 1, 1, 1, false, true},
  };
  // Smooth texture, so that directional modes matter.
  auto texture = [](int x, int y) {
    return 128 + (int)(noise((uint32_t)(x + 64) / 3, (uint32_t)(y + 64) / 3) % 64) - 32;
  };
  for (int subme : {0, 7}) {
    for (const position_case_t &c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", subme " + std::to_string(subme));
      param.subme = subme;
      param.analyse_intra = LORV_ANALYSE_I4x4 | LORV_ANALYSE_I8x8;
      param.constrained_intra = c.left_inter;
      open(48, 48);
      start_slice(SLICE_TYPE_I);
      if (c.left_inter) mb.type_of[c.y * mb.mb_stride + c.x - 1] = P_L0;
      for (int pass = 0; pass < 3; pass++) {
        // Pass 0: the analysis as configured; pass 1: 4x4 only, without
        // early termination, so every block is searched; pass 2: 8x8 only.
        SCOPED_TRACE("pass " + std::to_string(pass));
        param.analyse_intra = pass == 0   ? LORV_ANALYSE_I4x4 | LORV_ANALYSE_I8x8
                              : pass == 1 ? LORV_ANALYSE_I4x4
                                          : LORV_ANALYSE_I8x8;
        param.subme = pass == 1 ? 11 : subme;
        analyse_slice_init(&a, &mb);
        load(c.x, c.y, texture, texture);
        memset(a.d.i4x4_mode, -1, sizeof(a.d.i4x4_mode));
        memset(a.d.i8x8_mode, -1, sizeof(a.d.i8x8_mode));
        macroblock_analyse(&mb, &a, 26);
        ASSERT_TRUE(mb_is_intra(mb.type));
        if (!c.left) {
          EXPECT_FALSE(needs_left16(a.d.i16x16_mode)) << a.d.i16x16_mode;
        }
        if (!c.top) {
          EXPECT_FALSE(needs_top16(a.d.i16x16_mode)) << a.d.i16x16_mode;
        }
        if (!c.left) {
          EXPECT_FALSE(needs_left_chroma(a.d.chroma_mode)) << a.d.chroma_mode;
        }
        if (!c.top) {
          EXPECT_FALSE(needs_top_chroma(a.d.chroma_mode)) << a.d.chroma_mode;
        }
        for (int i = 0; i < 16; i++) {
          const int m = a.d.i4x4_mode[i];
          if (m < 0) continue;
          if (!c.left && mb_block4x4_x[i] == 0) {
            EXPECT_FALSE(needs_left(m)) << "4x4 block " << i << " mode " << m;
          }
          if (!c.top && mb_block4x4_y[i] == 0) {
            EXPECT_FALSE(needs_top(m)) << "4x4 block " << i << " mode " << m;
          }
        }
        for (int i = 0; i < 4; i++) {
          const int m = a.d.i8x8_mode[i];
          if (m < 0) continue;
          if (!c.left && (i & 1) == 0) {
            EXPECT_FALSE(needs_left(m)) << "8x8 block " << i << " mode " << m;
          }
          if (!c.top && i < 2) {
            EXPECT_FALSE(needs_top(m)) << "8x8 block " << i << " mode " << m;
          }
        }
        if (pass == 1) {
          EXPECT_LT(a.d.i4x4_cost, COST_MAX);
        }
        if (pass == 2) {
          EXPECT_GE(a.d.i8x8_mode[0], 0);
        }
      }
    }
  }
}

// --partitions decides the intra partitions of whole frames: none leaves
// only 16x16 intra, in I slices (analyse_intra) and in P slices
// (analyse_inter); the partitions that are searched do get used on
// textured content.
TEST_F(IntraTest, PartitionsLimitTheIntraTypesOfAFrame) {
  struct frame_case_t {
    int slice_type;
    uint32_t partitions;
    int dct8x8;
    bool i4x4_allowed, i8x8_allowed;
  };
  const frame_case_t cases[] = {
      {SLICE_TYPE_I, LORV_ANALYSE_I4x4 | LORV_ANALYSE_I8x8, 1, true, true},
      {SLICE_TYPE_I, 0, 1, false, false},
      {SLICE_TYPE_I, LORV_ANALYSE_I4x4, 1, true, false},
      {SLICE_TYPE_I, LORV_ANALYSE_I4x4 | LORV_ANALYSE_I8x8, 0, true, false},
      {SLICE_TYPE_P, LORV_ANALYSE_I4x4 | LORV_ANALYSE_I8x8, 1, true, true},
      {SLICE_TYPE_P, 0, 1, false, false},
  };
  auto texture = [](int x, int y) {
    return (int)(noise((uint32_t)x / 2, (uint32_t)y / 2) % 160) + 48 + ((x / 8 + y / 8) & 1 ? 20 : -20);
  };
  for (const frame_case_t &c : cases) {
    SCOPED_TRACE("slice type " + std::to_string(c.slice_type) + ", partitions " + std::to_string(c.partitions) +
                 ", 8x8dct " + std::to_string(c.dct8x8));
    param.subme = 7;
    param.dct8x8 = c.dct8x8;
    if (c.slice_type == SLICE_TYPE_I)
      param.analyse_intra = c.partitions;
    else
      param.analyse_inter = c.partitions;
    open(64, 64);
    fill(&src, texture);
    fill(&ref0, [](int, int) { return 0; });  // nothing to predict from
    start_slice(c.slice_type, c.dct8x8);
    int count[MB_TYPE_COUNT] = {};
    for (int t : code_frame(22)) count[t]++;
    EXPECT_EQ(0, count[I_PCM]);
    if (c.i4x4_allowed)
      EXPECT_GT(count[I_4x4], 0);
    else
      EXPECT_EQ(0, count[I_4x4]);
    if (c.i8x8_allowed)
      EXPECT_GT(count[I_8x8], 0);
    else
      EXPECT_EQ(0, count[I_8x8]);
    EXPECT_EQ(16, count[I_4x4] + count[I_8x8] + count[I_16x16]);
  }
}

// Chroma: with both chroma planes continuing their top row, vertical
// chroma prediction wins; flat chroma with alternating neighbours gives DC.
TEST_F(IntraTest, ChromaModeFollowsTheContent) {
  param.analyse_intra = 0;
  open(48, 48);
  start_slice(SLICE_TYPE_I);
  struct chroma_case_t {
    const char *name;
    std::function<int(int, int)> neighbour, source;
    int mode;
  };
  auto columns = [](int x, int) { return (int)(noise((uint32_t)(x + 1), 7) % 200) + 20; };
  auto rows = [](int, int y) { return (int)(noise(7, (uint32_t)(y + 1)) % 200) + 20; };
  auto alternating = [](int x, int y) { return y < 0 ? (x & 1 ? 60 : 140) : (y & 1 ? 140 : 60); };
  const chroma_case_t cases[] = {
      {"vertical", columns, columns, INTRA_CHROMA_V},
      {"horizontal", rows, rows, INTRA_CHROMA_H},
      {"flat", alternating, [](int, int) { return 100; }, INTRA_CHROMA_DC},
  };
  for (const chroma_case_t &c : cases) {
    SCOPED_TRACE(c.name);
    mb_cache_load(&mb, 1, 1);
    for (int p = 1; p <= 2; p++) {
      uint8_t *d = mb.fdec[p];
      for (int i = -1; i < 8; i++) d[-REC_STRIDE + i] = (uint8_t)c.neighbour(i, -1);
      for (int j = 0; j < 8; j++) d[j * REC_STRIDE - 1] = (uint8_t)c.neighbour(-1, j);
      for (int j = 0; j < 8; j++)
        for (int i = 0; i < 8; i++) mb.fenc[p][j * SRC_STRIDE + i] = (uint8_t)c.source(i, j);
    }
    macroblock_analyse(&mb, &a, 26);
    ASSERT_TRUE(mb_is_intra(mb.type));
    EXPECT_EQ(c.mode, mb.chroma_pred_mode);
  }
}

}  // namespace
}  // namespace analyse_test
