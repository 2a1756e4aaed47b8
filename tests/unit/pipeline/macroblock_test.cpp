// The macroblock cache: neighbour availability at frame and slice edges, the
// neighbour data it loads, intra-mode, motion-vector and direct prediction.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "encoder/recon/macroblock.h"

namespace {

// A context over a small frame with planes of its own.
class Cache : public ::testing::Test {
 protected:
  void open(int width, int height, int chroma_format = 1) {
    lorv_param_default(&param);
    ASSERT_EQ(mb_context_init(&mb, &param, &func, nullptr, chroma_qp, width, height, chroma_format, 0), 0);
    int w = mb.mb_width * 16, hgt = mb.mb_height * 16;
    stride = w + 64;
    for (int p = 0; p < 3; p++) {
      src[p].assign((size_t)stride * (hgt + 2), 0);
      rec[p].assign((size_t)stride * (hgt + 2), 0);
      mb.fenc_plane[p] = src[p].data() + stride + 32;
      mb.fdec_plane[p] = rec[p].data() + stride + 32;
      mb.fenc_stride[p] = mb.fdec_stride[p] = stride;
    }
    mb_slice_init(&mb, 0, 0, 0, 1);
  }
  void TearDown() override { mb_context_free(&mb); }

  // Loads, decides `type` with the given reference/vector and saves.
  void code(int x, int y, int type, int ref = 0, int mvx = 0, int mvy = 0) {
    mb_cache_load(&mb, x, y);
    mb.type = type;
    if (!mb_is_intra(type)) {
      mb_cache_set_ref(&mb, 0, 0, 0, 4, 4, ref);
      mb_cache_set_mv(&mb, 0, 0, 0, 4, 4, mvx, mvy);
    }
    mb_cache_save(&mb);
  }

  lorv_param_t param;
  mb_functions_t func = {};
  uint8_t chroma_qp[LORV_QP_MAX + 1] = {};
  mb_t mb;
  int stride = 0;
  std::vector<uint8_t> src[3], rec[3];
};

TEST_F(Cache, NeighboursExistInsideTheFrameAndTheSlice) {
  open(64, 48);  // 4 x 3 macroblocks
  struct Case {
    int first_mb, x, y, neighbours;
  } cases[] = {
      {0, 0, 0, 0},
      {0, 1, 0, MB_LEFT},
      {0, 0, 1, MB_TOP | MB_TOPRIGHT},
      {0, 1, 1, MB_LEFT | MB_TOP | MB_TOPLEFT | MB_TOPRIGHT},
      {0, 3, 1, MB_LEFT | MB_TOP | MB_TOPLEFT},  // the last column has no top-right
      {5, 1, 1, 0},                      // the slice starts here
      {5, 2, 1, MB_LEFT},                // top row (addresses 1..3) lies in the previous slice
      {2, 1, 1, MB_LEFT | MB_TOPRIGHT},  // top (1) and top-left (0) are in the previous slice
      {4, 0, 2, MB_TOP | MB_TOPRIGHT},
  };
  for (const Case &c : cases) {
    mb_slice_init(&mb, 2, c.first_mb, 0, 1);
    mb_cache_load(&mb, c.x, c.y);
    EXPECT_EQ(mb.neighbour, c.neighbours) << "slice at " << c.first_mb << ", macroblock " << c.x << "," << c.y;
  }
}

// Macroblock pairs: coded top, bottom, then the next pair; a bottom
// macroblock's top-right pair comes later.
TEST_F(Cache, NeighboursInPairOrder) {
  open(48, 64);  // 3 x 4 macroblocks, 3 x 2 pairs
  mb.mbaff = 1;
  struct Case {
    int first_mb, x, y, neighbours;
  } cases[] = {
      {0, 1, 1, MB_LEFT | MB_TOP | MB_TOPLEFT},               // bottom of pair 1: no top-right
      {0, 1, 2, MB_LEFT | MB_TOP | MB_TOPLEFT | MB_TOPRIGHT},  // top of pair 4
      {0, 1, 3, MB_LEFT | MB_TOP | MB_TOPLEFT},
      {0, 0, 1, MB_TOP},
      {2, 2, 0, 0},       // slice from pair 2 (macroblock 2): pair 1 lies before it
      {2, 2, 1, MB_TOP},  // its own top macroblock only
      {6, 0, 2, 0},                                            // slice from pair 3 (address 6)
      {6, 1, 2, MB_LEFT},
  };
  for (const Case &c : cases) {
    mb_slice_init(&mb, 2, c.first_mb, 0, 1);
    mb_cache_load(&mb, c.x, c.y);
    EXPECT_EQ(mb.neighbour, c.neighbours) << "slice at " << c.first_mb << ", macroblock " << c.x << "," << c.y;
  }
  EXPECT_EQ(mb_coding_index(&mb, 2, 1), 5);
  EXPECT_EQ(mb_coding_index(&mb, 0, 2), 6);
}

TEST_F(Cache, ConstrainedIntraHidesInterNeighbours) {
  open(48, 32);
  param.constrained_intra = 1;
  mb_slice_init(&mb, 0, 0, 0, 1);
  code(0, 0, P_L0);
  code(1, 0, I_16x16);
  code(2, 0, P_SKIP);
  code(0, 1, I_4x4);
  mb_cache_load(&mb, 1, 1);
  EXPECT_EQ(mb.neighbour, MB_LEFT | MB_TOP | MB_TOPLEFT | MB_TOPRIGHT);
  EXPECT_EQ(mb.neighbour_intra, MB_LEFT | MB_TOP);
  // Block 0: the corner belongs to the inter top-left macroblock; its
  // top-right samples to the (intra) top one.
  EXPECT_EQ(mb_intra4x4_neighbours(&mb, 0), INTRA_NB_LEFT | INTRA_NB_TOP | INTRA_NB_TOPRIGHT);
  // Block 5 (top row, right column): the top-right macroblock is inter.
  EXPECT_EQ(mb_intra4x4_neighbours(&mb, 5), INTRA_NB_LEFT | INTRA_NB_TOP | INTRA_NB_TOPLEFT);
  EXPECT_EQ(mb_intra8x8_neighbours(&mb, 0), INTRA_NB_LEFT | INTRA_NB_TOP | INTRA_NB_TOPRIGHT);
}

TEST_F(Cache, BlockNeighboursInsideTheMacroblock) {
  open(48, 48);
  mb_slice_init(&mb, 2, 0, 0, 1);
  mb_cache_load(&mb, 1, 1);  // every neighbour present
  const int all = INTRA_NB_LEFT | INTRA_NB_TOP | INTRA_NB_TOPLEFT | INTRA_NB_TOPRIGHT;
  // Blocks whose top-right is decoded later (or lies right of the macroblock).
  const int no_topright[] = {3, 7, 11, 13, 15};
  for (int i = 0; i < 16; i++) {
    int want = all;
    for (int k : no_topright)
      if (k == i) want &= ~INTRA_NB_TOPRIGHT;
    EXPECT_EQ(mb_intra4x4_neighbours(&mb, i), want) << "4x4 block " << i;
  }
  EXPECT_EQ(mb_intra8x8_neighbours(&mb, 1), all);
  EXPECT_EQ(mb_intra8x8_neighbours(&mb, 3), all & ~INTRA_NB_TOPRIGHT);
  mb_cache_load(&mb, 2, 1);  // right column: no top-right macroblock
  EXPECT_EQ(mb_intra4x4_neighbours(&mb, 5), all & ~INTRA_NB_TOPRIGHT);
  EXPECT_EQ(mb_intra4x4_neighbours(&mb, 4), all);
  EXPECT_EQ(mb_intra8x8_neighbours(&mb, 1), all & ~INTRA_NB_TOPRIGHT);
}

TEST_F(Cache, IntraModePrediction) {
  open(32, 32);
  mb_slice_init(&mb, 2, 0, 0, 1);
  // Macroblock 0: I_4x4 with mode 8 everywhere except block 5 (right column,
  // top row) = 1; macroblock 1 at its right: I_16x16.
  mb_cache_load(&mb, 0, 0);
  mb.type = I_4x4;
  for (int i = 0; i < 16; i++) mb_set_intra4x4_mode(&mb, i, i == 5 ? INTRA_NxN_H : INTRA_NxN_HU);
  // Block 0 has no neighbours: DC. Block 1: left is block 0 (8), top missing: DC.
  EXPECT_EQ(mb_predict_intra4x4_mode(&mb, 0), INTRA_NxN_DC);
  EXPECT_EQ(mb_predict_intra4x4_mode(&mb, 1), INTRA_NxN_DC);
  EXPECT_EQ(mb_predict_intra4x4_mode(&mb, 3), INTRA_NxN_HU);
  mb_cache_save(&mb);

  mb_cache_load(&mb, 1, 0);
  mb.type = I_16x16;
  mb_cache_save(&mb);

  // Macroblock (0, 1): its top neighbour row holds modes 8, 8, 8, 8 (row 3 of
  // macroblock 0).
  mb_cache_load(&mb, 0, 1);
  mb.type = I_8x8;
  EXPECT_EQ(mb_predict_intra8x8_mode(&mb, 0), INTRA_NxN_DC);  // no left
  mb_set_intra8x8_mode(&mb, 0, INTRA_NxN_V);
  EXPECT_EQ(mb_predict_intra8x8_mode(&mb, 1), INTRA_NxN_V);  // min(left 0, top 8)
  mb_set_intra8x8_mode(&mb, 1, INTRA_NxN_V);
  mb_cache_save(&mb);

  // Macroblock (1, 1): the I_16x16 on top counts as DC (not as missing), so
  // the vertical mode on the left wins.
  mb_cache_load(&mb, 1, 1);
  EXPECT_EQ(mb_predict_intra4x4_mode(&mb, 0), INTRA_NxN_V);
}

TEST_F(Cache, NonZeroCountsOfNeighbours) {
  open(32, 32);
  mb_slice_init(&mb, 2, 0, 0, 1);
  mb_cache_load(&mb, 0, 0);
  mb.type = I_16x16;
  for (int i = 0; i < 16; i++) mb.non_zero_count[0][mb_cache_pos4x4[i]] = (uint8_t)i;
  for (int i = 0; i < 4; i++) mb.non_zero_count[1][mb_cache_pos_chroma[i]] = (uint8_t)(20 + i);
  mb_cache_save(&mb);
  mb_cache_load(&mb, 1, 0);
  // Left column: the right column of the left macroblock, raster rows.
  for (int y = 0; y < 4; y++) {
    int blk = (y >> 1) * 8 + 4 + (y & 1) * 2 + 1;  // coding index of block (3, y)
    EXPECT_EQ(mb.non_zero_count[0][mb_cache_pos(-1, y)], blk) << "row " << y;
  }
  EXPECT_EQ(mb.non_zero_count[0][mb_cache_pos(0, -1)], MB_CACHE_NNZ_NA);
  EXPECT_EQ(mb.non_zero_count[1][mb_cache_pos(-1, 0)], 21);
  EXPECT_EQ(mb.non_zero_count[1][mb_cache_pos(-1, 1)], 23);
  // A new slice hides them again.
  mb_slice_init(&mb, 2, 1, 0, 1);
  mb_cache_load(&mb, 1, 0);
  EXPECT_EQ(mb.non_zero_count[0][mb_cache_pos(-1, 0)], MB_CACHE_NNZ_NA);

  // I_PCM counts as 16 everywhere.
  mb_slice_init(&mb, 2, 0, 0, 1);
  mb_cache_load(&mb, 0, 1);
  mb.type = I_PCM;
  mb_cache_save(&mb);
  mb_cache_load(&mb, 1, 1);
  EXPECT_EQ(mb.non_zero_count[0][mb_cache_pos(-1, 2)], 16);
  EXPECT_EQ(mb.non_zero_count[2][mb_cache_pos(-1, 1)], 16);
}

TEST_F(Cache, NeighbourSamplesAreTheUnfilteredOnes) {
  open(32, 32);
  mb_slice_init(&mb, 2, 0, 0, 1);
  mb_cache_load(&mb, 0, 0);
  for (int r = 0; r < 16; r++) memset(mb.fdec[0] + r * REC_STRIDE, 100 + r, 16);
  mb_cache_save(&mb);
  mb_cache_load(&mb, 1, 0);
  for (int r = 0; r < 16; r++) memset(mb.fdec[0] + r * REC_STRIDE, 50, 16);
  mb_cache_save(&mb);
  // A filter changes the frame's bottom row of macroblock 0 afterwards.
  memset(mb.fdec_plane[0] + 15 * stride, 7, 32);
  mb_cache_load(&mb, 0, 1);
  EXPECT_EQ(mb.fdec[0][-REC_STRIDE], 115);
  EXPECT_EQ(mb.fdec[0][-REC_STRIDE + 15], 115);
  EXPECT_EQ(mb.fdec[0][-REC_STRIDE + 16], 50);  // top-right from macroblock 1
  mb_cache_load(&mb, 1, 1);
  EXPECT_EQ(mb.fdec[0][-REC_STRIDE - 1], 115);  // top-left corner
  EXPECT_EQ(mb.fdec[0][-REC_STRIDE + 16], 50);   // no top-right: the last top sample repeated
}

// Motion-vector prediction (clause 8.4.1.3) on hand-made neighbourhoods.
TEST_F(Cache, MotionVectorPrediction) {
  open(64, 48);
  mb_slice_init(&mb, 0, 0, 0, 1);
  // Row 0: (0,0) ref 0 (4,0); (1,0) ref 0 (8,4); (2,0) ref 1 (-12,0); (3,0) intra.
  code(0, 0, P_L0, 0, 4, 0);
  code(1, 0, P_L0, 0, 8, 4);
  code(2, 0, P_L0, 1, -12, 0);
  code(3, 0, I_16x16);
  code(0, 1, P_L0, 0, 0, 16);
  int16_t mvp[2];

  // (1,1): A = (0,1) (0,16), B = (1,0) (8,4), C = (2,0) ref 1: median.
  mb_cache_load(&mb, 1, 1);
  mb_predict_mv_16x16(&mb, 0, 0, mvp);
  EXPECT_EQ(mvp[0], 0);
  EXPECT_EQ(mvp[1], 4);
  // Only C uses reference 1: its vector alone.
  mb_predict_mv_16x16(&mb, 0, 1, mvp);
  EXPECT_EQ(mvp[0], -12);
  EXPECT_EQ(mvp[1], 0);
  // 16x8 top partition takes B when B shares the reference.
  mb_predict_mv(&mb, 0, 0, 0, 4, 2, 0, mvp);
  EXPECT_EQ(mvp[0], 8);
  EXPECT_EQ(mvp[1], 4);
  // 8x16 left partition takes A.
  mb_predict_mv(&mb, 0, 0, 0, 2, 4, 0, mvp);
  EXPECT_EQ(mvp[0], 0);
  EXPECT_EQ(mvp[1], 16);
  // 8x16 right partition: C is the top-right macroblock (2,0), ref 1.
  mb_cache_set_ref(&mb, 0, 0, 0, 2, 4, 0);
  mb_cache_set_mv(&mb, 0, 0, 0, 2, 4, 2, 2);
  mb_predict_mv(&mb, 0, 2, 0, 2, 4, 1, mvp);
  EXPECT_EQ(mvp[0], -12);
  EXPECT_EQ(mvp[1], 0);
  // 16x8 bottom partition: C (right of the macroblock) is missing, D is
  // the left macroblock: A = D = (0,16), B = the top partition.
  mb_cache_set_ref(&mb, 0, 0, 0, 4, 2, 1);
  mb_cache_set_mv(&mb, 0, 0, 0, 4, 2, 40, 40);
  mb_predict_mv(&mb, 0, 0, 2, 4, 2, 1, mvp);
  EXPECT_EQ(mvp[0], 40);  // only B uses reference 1
  EXPECT_EQ(mvp[1], 40);

  // An 8x8 block 3 has no C inside the macroblock: D (block 0) instead.
  mb_cache_load(&mb, 1, 1);
  mb_cache_set_ref(&mb, 0, 0, 0, 2, 2, 0);
  mb_cache_set_mv(&mb, 0, 0, 0, 2, 2, 100, 0);  // block 0 = D
  mb_cache_set_ref(&mb, 0, 2, 0, 2, 2, 1);      // block 1 = B
  mb_cache_set_ref(&mb, 0, 0, 2, 2, 2, 1);      // block 2 = A
  mb_predict_mv(&mb, 0, 2, 2, 2, 2, 0, mvp);
  EXPECT_EQ(mvp[0], 100);
  EXPECT_EQ(mvp[1], 0);

  // Top row of the frame: B and C missing, A stands for all.
  mb_cache_load(&mb, 1, 0);
  mb_predict_mv_16x16(&mb, 0, 1, mvp);
  EXPECT_EQ(mvp[0], 4);
  EXPECT_EQ(mvp[1], 0);
}

// Where a frame and a field pair meet, the neighbour D of a 16x8 bottom
// partition (the sample left of its top row, one row up) lies in another
// macroblock or block row than neighbour A one row further down
// (clause 6.4.12.2).
TEST_F(Cache, MotionVectorPredictionAcrossMixedPairs) {
  open(32, 32);  // one row of two pairs
  mb.mbaff = 1;
  mb_slice_init(&mb, 2, 0, 0, 1);
  // Codes macroblock (x, y) of a pair of the given field coding as 16x8
  // halves with per 4x4 row vectors: rows[r] = {ref, mvx, mvy}.
  auto code_rows = [&](int x, int y, int field, const int (*rows)[3]) {
    mb.field_of[x + y * mb.mb_stride] = (int8_t)field;
    mb_cache_load(&mb, x, y);
    mb.type = P_L0;
    mb.partition = PART_16x8;
    for (int r = 0; r < 4; r++) {
      mb_cache_set_ref(&mb, 0, 0, r, 4, 1, rows[r][0]);
      mb_cache_set_mv(&mb, 0, 0, r, 4, 1, rows[r][1], rows[r][2]);
    }
    mb_cache_save(&mb);
  };
  const int none[4][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  struct Case {
    const char *what;
    int left_field, current_bottom;
    int left_top[4][3], left_bottom[4][3];
    int top_half[3];  // the current macroblock's own top partition (B)
    int ref, mvx, mvy;
  } cases[] = {
      // Frame bottom macroblock, left field pair: A (frame row 24) is row 12
      // of the top field, D (row 23) row 11 of the bottom field, its field
      // reference 2 the frame reference 1 and its vertical vector doubled.
      {"frame beside field", 1, 1,
       {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 9, 9}},
       {{0, 0, 0}, {0, 0, 0}, {2, 6, 3}, {2, 0, 0}},
       {0, 1, 1}, 1, 6, 6},
      // Top field macroblock, left frame pair: A (frame row 16) is row 0 of
      // the bottom frame macroblock, D (row 14) row 14 of the top one; B
      // and D share the reference, A's frame reference 1 is field
      // reference 2: the median of the three.
      {"field beside frame", 0, 0,
       {{0, 0, 0}, {0, 0, 0}, {0, 20, 40}, {0, 5, 10}},
       {{1, 0, 0}, {1, 0, 0}, {0, 0, 0}, {0, 0, 0}},
       {0, 10, 20}, 0, 5, 5},
  };
  for (const Case &c : cases) {
    memset(mb.field_of, 0, (size_t)mb.mb_stride * mb.mb_height);
    code_rows(0, 0, c.left_field, c.left_top);
    code_rows(0, 1, c.left_field, c.left_bottom);
    if (c.current_bottom) code_rows(1, 0, !c.left_field, none);
    mb.field_of[1] = mb.field_of[1 + mb.mb_stride] = (int8_t)!c.left_field;
    mb_cache_load(&mb, 1, c.current_bottom);
    mb_cache_set_ref(&mb, 0, 0, 0, 4, 2, c.top_half[0]);
    mb_cache_set_mv(&mb, 0, 0, 0, 4, 2, c.top_half[1], c.top_half[2]);
    int16_t mvp[2];
    mb_predict_mv(&mb, 0, 0, 2, 4, 2, c.ref, mvp);
    EXPECT_EQ(mvp[0], c.mvx) << c.what;
    EXPECT_EQ(mvp[1], c.mvy) << c.what;
  }
}

TEST_F(Cache, SkipVector) {
  open(48, 48);
  mb_slice_init(&mb, 0, 0, 0, 1);
  int16_t mvp[2];
  struct Case {
    int left_ref, left_x, top_ref, top_x;
    int want_x;
  } cases[] = {
      {0, 8, 0, 12, 8},    // median of A, B and the intra C (refIdx -1, zero vector)
      {0, 0, 0, 12, 0},    // A is reference 0 with a zero vector
      {0, 8, 0, 0, 0},     // B likewise
      {1, 0, 1, 0, 0},     // zero vectors of other references count as vectors: median 0
      {-1, 0, 0, 12, 12},  // intra A: refIdx -1, the rest decides
  };
  for (const Case &c : cases) {
    code(0, 0, P_L0, 0, 0, 0);  // top-left
    c.top_ref >= 0 ? code(1, 0, P_L0, c.top_ref, c.top_x, 0) : code(1, 0, I_16x16);
    code(2, 0, I_16x16);  // top-right intra
    c.left_ref >= 0 ? code(0, 1, P_L0, c.left_ref, c.left_x, 0) : code(0, 1, I_16x16);
    mb_cache_load(&mb, 1, 1);
    mb_predict_mv_pskip(&mb, mvp);
    EXPECT_EQ(mvp[0], c.want_x) << "left " << c.left_ref << "/" << c.left_x << ", top " << c.top_ref << "/"
                                << c.top_x;
  }
  // No top macroblock (first row, or a slice starting in this row): zero.
  code(0, 1, P_L0, 0, 20, 0);
  mb_cache_load(&mb, 0, 0);
  mb_predict_mv_pskip(&mb, mvp);
  EXPECT_EQ(mvp[0], 0);
}

// Direct prediction of macroblock (1, 1) of a 3x3 B picture between a list-0
// picture at POC 0 and a list-1 picture at POC 8, the current one at POC 2,
// over a co-located picture whose every block has the same motion.
class Direct : public Cache {
 protected:
  void SetUp() override {
    open(48, 48);
    mb_slice_init(&mb, 1, 0, 0, 1);
    mb.poc = 2;
    mb.ref_count[0] = 2;
    mb.ref_count[1] = 1;
    mb.ref[0][0].poc = 0;
    mb.ref[0][1].poc = -4;
    mb.ref[1][0].poc = 8;
    mb.direct_8x8_inference = 1;
    for (int i = 0; i < 2; i++) mb.mv_min[i] = -512, mb.mv_max[i] = 511;
    col_type.assign(mb.mb_count, P_L0);
    for (int l = 0; l < 2; l++) {
      col_mv[l].assign(16 * mb.mb_count * 2, 0);
      col_ref[l].assign(4 * mb.mb_count, -1);
      mb.col_mv[l] = (const int16_t(*)[2])col_mv[l].data();
      mb.col_ref[l] = col_ref[l].data();
      mb.col_ref_count[l] = 2;
    }
    mb.col_type = col_type.data();
    // The co-located picture's own references: POC 0 and -8.
    mb.col_ref_poc[0][0] = mb.col_ref_poc[1][0] = 0;
    mb.col_ref_poc[0][1] = mb.col_ref_poc[1][1] = -8;
  }
  // Every co-located block uses list `list` (-1: intra) with ref and mv.
  void colocated(int list, int ref, int mvx, int mvy) {
    std::fill(col_type.begin(), col_type.end(), list < 0 ? I_16x16 : P_L0);
    for (int l = 0; l < 2; l++) {
      std::fill(col_ref[l].begin(), col_ref[l].end(), l == list ? ref : -1);
      for (size_t i = 0; i < col_mv[l].size(); i += 2) {
        col_mv[l][i] = (int16_t)(l == list ? mvx : 0);
        col_mv[l][i + 1] = (int16_t)(l == list ? mvy : 0);
      }
    }
  }
  // A neighbour coded with list-0 reference ref0 at (mvx, mvy), list 1
  // unused; ref0 < 0: intra.
  void neighbour(int x, int y, int ref0, int mvx, int mvy) {
    mb_cache_load(&mb, x, y);
    mb.type = ref0 < 0 ? I_16x16 : B_L0_L0;
    if (ref0 >= 0) {
      mb_cache_set_ref(&mb, 0, 0, 0, 4, 4, ref0);
      mb_cache_set_mv(&mb, 0, 0, 0, 4, 4, mvx, mvy);
      mb_cache_set_ref(&mb, 1, 0, 0, 4, 4, -1);
      mb_cache_set_mv(&mb, 1, 0, 0, 4, 4, 0, 0);
    }
    mb_cache_save(&mb);
  }
  std::vector<int8_t> col_type;
  std::vector<int16_t> col_mv[2];
  std::vector<int8_t> col_ref[2];
};

TEST_F(Direct, TemporalScalesTheColocatedVector) {
  struct Case {
    const char *what;
    int list, ref, mvx, mvy;  // co-located motion (list -1: intra)
    int ok, ref0;
    int mv0[2], mv1[2];
  } cases[] = {
      // tb = 2, td = 8: scale 64/256 of the vector; floor division of
      // negative components.
      {"list-0 reference 0", 0, 0, 32, -12, 1, 0, {8, -3}, {-24, 9}},
      {"list 1 when list 0 is unused", 1, 0, 32, -12, 1, 0, {8, -3}, {-24, 9}},
      // POC -8 is not in list 0: direct cannot be used.
      {"reference missing from list 0", 0, 1, 32, -12, 0, 0, {0, 0}, {0, 0}},
      {"intra: reference 0, zero vectors", -1, 0, 0, 0, 1, 0, {0, 0}, {0, 0}},
      // Vectors beyond the macroblock's range are refused.
      {"out of range", 0, 0, 4000, 0, 0, 0, {0, 0}, {0, 0}},
  };
  for (const Case &c : cases) {
    colocated(c.list, c.ref, c.mvx, c.mvy);
    mb_cache_load(&mb, 1, 1);
    ASSERT_EQ(mb_predict_mv_direct16x16(&mb, 0), c.ok) << c.what;
    if (!c.ok) continue;
    for (int idx = 0; idx < 16; idx++) {
      EXPECT_EQ(mb.direct_ref[0][idx >> 2], c.ref0) << c.what;
      EXPECT_EQ(mb.direct_ref[1][idx >> 2], 0) << c.what;
      EXPECT_EQ(mb.direct_mv[0][idx][0], c.mv0[0]) << c.what;
      EXPECT_EQ(mb.direct_mv[0][idx][1], c.mv0[1]) << c.what;
      EXPECT_EQ(mb.direct_mv[1][idx][0], c.mv1[0]) << c.what;
      EXPECT_EQ(mb.direct_mv[1][idx][1], c.mv1[1]) << c.what;
    }
  }
  // Without a co-located picture there is no direct prediction.
  mb.col_type = nullptr;
  mb_cache_load(&mb, 1, 1);
  EXPECT_EQ(mb_predict_mv_direct16x16(&mb, 1), 0);
}

TEST_F(Direct, SpatialTakesTheNeighboursReferences) {
  struct Case {
    const char *what;
    int left_ref, top_ref;  // list 0 of the left and top neighbours (-1 intra); top-left and top-right intra
    int col_ref, col_mv;    // co-located list-0 motion (x = y = col_mv)
    int ref[2];
    int mv0[2];
  } cases[] = {
      // MinPositive of 1 and 0 is 0; only the top has reference 0, so it is
      // the prediction; list 1 is unused by every neighbour.
      {"smallest reference", 1, 0, 1, 9, {0, -1}, {4, 6}},
      // colZeroFlag: the co-located block rests on its reference 0.
      {"still co-located block", 1, 0, 0, 1, {0, -1}, {0, 0}},
      // A moving co-located block keeps the prediction.
      {"moving co-located block", 1, 0, 0, 2, {0, -1}, {4, 6}},
      // No neighbour references anything: both lists at reference 0, zero.
      {"intra neighbours", -1, -1, 1, 9, {0, 0}, {0, 0}},
  };
  for (const Case &c : cases) {
    neighbour(0, 0, -1, 0, 0);
    neighbour(1, 0, c.top_ref, 4, 6);
    neighbour(2, 0, -1, 0, 0);
    neighbour(0, 1, c.left_ref, 8, 0);
    colocated(0, c.col_ref, c.col_mv, c.col_mv);
    mb_cache_load(&mb, 1, 1);
    ASSERT_EQ(mb_predict_mv_direct16x16(&mb, 1), 1) << c.what;
    for (int idx = 0; idx < 16; idx++) {
      EXPECT_EQ(mb.direct_ref[0][idx >> 2], c.ref[0]) << c.what;
      EXPECT_EQ(mb.direct_ref[1][idx >> 2], c.ref[1]) << c.what;
      EXPECT_EQ(mb.direct_mv[0][idx][0], c.mv0[0]) << c.what;
      EXPECT_EQ(mb.direct_mv[0][idx][1], c.mv0[1]) << c.what;
    }
  }
}

}  // namespace

// The type table and the two comparisons that stand beside it agree, and
// every two-partition B type names its lists as its name does (B_<half 0>_<half 1>).
TEST(MacroblockTypes, TableAgreesWithTheTypeNames) {
  for (int t = 0; t < MB_TYPE_COUNT; t++) {
    SCOPED_TRACE(t);
    EXPECT_EQ(mb_type_info[t].intra != 0, mb_is_intra(t) != 0);
    EXPECT_EQ(mb_type_info[t].skip != 0, mb_is_skip(t) != 0);
  }
  const int lists[3] = {1, 2, 3};  // L0, L1, BI
  for (int t = B_L0_L0; t <= B_BI_BI; t++) {
    EXPECT_EQ(mb_type_info[t].partitions, 2);
    EXPECT_EQ(mb_type_info[t].lists[0], lists[(t - B_L0_L0) / 3]);
    EXPECT_EQ(mb_type_info[t].lists[1], lists[(t - B_L0_L0) % 3]);
  }
  EXPECT_EQ(mb_type_info[P_8x8].partitions, 4);
  EXPECT_EQ(mb_type_info[B_8x8].partitions, 4);
  EXPECT_TRUE(mb_type_info[B_DIRECT].direct && mb_type_info[B_SKIP].direct && !mb_type_info[P_SKIP].direct);
}
