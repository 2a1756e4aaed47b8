// Transforms and scans against values worked out by hand from H.264 clauses 8.5.6 to 8.5.13.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/dct.h"
#include "dsp/scan.h"

#include "tests/support/table_file.h"

// Rows of integers of one of the standard's tables in tests/data/transform.
std::vector<std::vector<int>> load_h264_table(const char *name) { return lorv_test::table_rows("transform", name); }

namespace {

// Source block (stride SRC_STRIDE) and prediction / reconstruction (stride
// REC_STRIDE) as the macroblock buffers hold them.
struct Buffers {
  alignas(16) uint8_t src[16 * SRC_STRIDE];
  alignas(16) uint8_t rec[16 * REC_STRIDE];
  void fill(int src_value, int rec_value) {
    memset(src, src_value, sizeof(src));
    memset(rec, rec_value, sizeof(rec));
  }
  uint8_t &s(int x, int y) { return src[x + y * SRC_STRIDE]; }
  uint8_t &r(int x, int y) { return rec[x + y * REC_STRIDE]; }
};

class Dct : public ::testing::Test {
 protected:
  void SetUp() override { dct_init(0, &pf); }
  dct_function_t pf;
  Buffers b;
};

// Every entry is filled (a missing one would crash its first caller).
TEST(DctInit, FillsEveryEntry) {
  dct_function_t pf;
  memset(&pf, 0, sizeof(pf));
  dct_init(0, &pf);
  void *entries[sizeof(pf) / sizeof(void *)];
  memcpy(entries, &pf, sizeof(pf));
  for (size_t i = 0; i < sizeof(pf) / sizeof(void *); i++) EXPECT_NE(entries[i], nullptr) << "entry " << i;
}

// ---- Inverse 4x4 (clause 8.5.12.2) -----------------------------------------

// A lone DC gives every sample (dc + 32) >> 6, rounding towards minus
// infinity for negative values, and the sum is clipped to 0..255.
TEST_F(Dct, Inverse4x4DcOnly) {
  struct Case {
    int dc, pred, expected;
  } cases[] = {
      {64, 100, 101},  {95, 100, 101},  {96, 100, 102},  {-32, 100, 100}, {-33, 100, 99},
      {-96, 100, 99},  {-97, 100, 98},  {640, 250, 255}, {-640, 5, 0},
  };
  for (const Case &c : cases) {
    alignas(16) int16_t dct[16] = {};
    dct[0] = (int16_t)c.dc;
    b.fill(0, c.pred);
    pf.add4x4_idct(b.rec, dct);
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) ASSERT_EQ(b.r(x, y), c.expected) << "dc " << c.dc << " at " << x << "," << y;
    EXPECT_EQ(b.r(4, 0), c.pred) << "wrote outside the block";
    EXPECT_EQ(b.r(0, 4), c.pred) << "wrote outside the block";
  }
}

// One coefficient of horizontal frequency 1 (layout entry 4) with value X:
// row 0 gives f = (X, X >> 1, -(X >> 1), -X), the vertical pass copies it to
// every row. X = -65 shows the floor of X >> 1 (-33, not -32). Entry 1 is
// vertical frequency 1: the same pattern runs down the columns.
TEST_F(Dct, Inverse4x4FirstFrequency) {
  struct Case {
    int x;
    int expected[4];
  } cases[] = {
      {100, {2, 1, -1, -2}},
      {-65, {-1, -1, 1, 1}},
  };
  for (const Case &c : cases) {
    for (int entry : {4, 1}) {
      alignas(16) int16_t dct[16] = {};
      dct[entry] = (int16_t)c.x;
      b.fill(0, 128);
      pf.add4x4_idct(b.rec, dct);
      for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
          int k = entry == 4 ? x : y;
          ASSERT_EQ(b.r(x, y) - 128, c.expected[k]) << "X " << c.x << " entry " << entry << " at " << x << "," << y;
        }
    }
  }
}

// Entry 5 (both frequencies 1) = 128: row 1 gives (128, 64, -64, -128), and
// each column j of that row becomes (a, a >> 1, -(a >> 1), -a).
TEST_F(Dct, Inverse4x4MixedFrequency) {
  const int expected[4][4] = {{2, 1, -1, -2}, {1, 1, 0, -1}, {-1, 0, 1, 1}, {-2, -1, 1, 2}};
  alignas(16) int16_t dct[16] = {};
  dct[5] = 128;
  b.fill(0, 128);
  pf.add4x4_idct(b.rec, dct);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) EXPECT_EQ(b.r(x, y) - 128, expected[y][x]) << x << "," << y;
}

// ---- Inverse 8x8 (clause 8.5.13.2) -----------------------------------------

// Basis functions through the standard's butterflies:
// - horizontal frequency 1 (entry 8), X = 640: a3 = 640, a5 = -640, a7 = 960,
//   b1 = 240, b3 = 480, b5 = 800, b7 = 960, so f = (960, 800, 480, 240, -240,
//   -480, -800, -960), every row alike; -208 >> 6 and -928 >> 6 floor to -4
//   and -15;
// - horizontal frequency 3 (entry 24), X = 100: a1 = -100, a3 = -150,
//   a7 = 100, b1 = -75, b3 = -150, b5 = (-150 >> 2) = -38, b7 = 125, so
//   f = (125, -38, -150, -75, 75, 150, 38, -125);
// - horizontal frequency 3, X = 87: a3 = -130, so b5 = -130 >> 2 = -33
//   (not -32), f1 = -33 and -1 >> 6 = -1 where truncation would give 0;
// - DC (entry 0), X = 6400: every sample + 100.
TEST_F(Dct, Inverse8x8Basis) {
  struct Case {
    int entry, x;
    int expected[8];
  } cases[] = {
      {8, 640, {15, 13, 8, 4, -4, -7, -12, -15}},
      {24, 100, {2, -1, -2, -1, 1, 2, 1, -2}},
      {24, 87, {2, -1, -2, -1, 1, 2, 1, -2}},
      {0, 6400, {100, 100, 100, 100, 100, 100, 100, 100}},
  };
  for (const Case &c : cases) {
    for (bool transposed : {false, true}) {
      int entry = transposed ? (c.entry % 8) * 8 + c.entry / 8 : c.entry;
      alignas(16) int16_t dct[64] = {};
      dct[entry] = (int16_t)c.x;
      b.fill(0, 128);
      pf.add8x8_idct8(b.rec, dct);
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
          ASSERT_EQ(b.r(x, y) - 128, c.expected[transposed ? y : x])
              << "entry " << entry << " at " << x << "," << y;
      EXPECT_EQ(b.r(8, 0), 128);
      EXPECT_EQ(b.r(0, 8), 128);
    }
  }
}

// ---- Forward transforms ----------------------------------------------------

// Residual rows (1, 2, 3, 4): each row gives (10, -7, 0, -1), identical rows
// give four times that at vertical frequency 0 (entries 4u).
TEST_F(Dct, Forward4x4HorizontalRamp) {
  b.fill(0, 10);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) b.s(x, y) = (uint8_t)(11 + x);
  alignas(16) int16_t dct[16];
  pf.sub4x4_dct(dct, b.src, b.rec);
  const int16_t expected[16] = {40, 0, 0, 0, -28, 0, 0, 0, 0, 0, 0, 0, -4, 0, 0, 0};
  for (int i = 0; i < 16; i++) EXPECT_EQ(dct[i], expected[i]) << i;
}

// Extremes: flat +-255 is all DC (16 * 255); the full-swing checkerboard
// (+255 / -255) gives rows (0, 510, 0, 1530) with alternating sign and
// then 1020, 3060, 3060 and the largest coefficient, 9180.
TEST_F(Dct, Forward4x4Extremes) {
  alignas(16) int16_t dct[16];
  b.fill(255, 0);
  pf.sub4x4_dct(dct, b.src, b.rec);
  EXPECT_EQ(dct[0], 4080);
  for (int i = 1; i < 16; i++) EXPECT_EQ(dct[i], 0) << i;

  b.fill(0, 255);
  pf.sub4x4_dct(dct, b.src, b.rec);
  EXPECT_EQ(dct[0], -4080);

  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      bool even = (x + y) % 2 == 0;
      b.s(x, y) = even ? 255 : 0;
      b.r(x, y) = even ? 0 : 255;
    }
  pf.sub4x4_dct(dct, b.src, b.rec);
  const int16_t expected[16] = {0, 0, 0, 0, 0, 1020, 0, 3060, 0, 0, 0, 0, 0, 3060, 0, 9180};
  for (int i = 0; i < 16; i++) EXPECT_EQ(dct[i], expected[i]) << i;
}

// Residual rows 0..7: a = (7, 7, 7, 7), b = (-7, -5, -3, -1); with the
// floors -7 >> 1 = -4, -3 >> 1 = -2, -5 >> 1 = -3: b12 = -19, b13 = -1,
// b14 = 0, b15 = -4, so each row gives (28, -20, 0, -1, 0, 1, 0, -1) and the
// eight equal rows give eight times that at vertical frequency 0.
TEST_F(Dct, Forward8x8HorizontalRamp) {
  b.fill(0, 10);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) b.s(x, y) = (uint8_t)(10 + x);
  alignas(16) int16_t dct[64];
  pf.sub8x8_dct8(dct, b.src, b.rec);
  const int row[8] = {28, -20, 0, -1, 0, 1, 0, -1};
  for (int u = 0; u < 8; u++)
    for (int v = 0; v < 8; v++) EXPECT_EQ(dct[8 * u + v], v == 0 ? 8 * row[u] : 0) << u << "," << v;

  b.fill(255, 0);
  pf.sub8x8_dct8(dct, b.src, b.rec);
  EXPECT_EQ(dct[0], 64 * 255);
  for (int i = 1; i < 64; i++) EXPECT_EQ(dct[i], 0) << i;
}

// ---- Groups of blocks --------------------------------------------------------

// Block positions in coding order (luma4x4BlkIdx, clause 6.4.3).
const int blk_x[16] = {0, 4, 0, 4, 8, 12, 8, 12, 0, 4, 0, 4, 8, 12, 8, 12};
const int blk_y[16] = {0, 0, 4, 4, 0, 0, 4, 4, 8, 8, 12, 12, 8, 8, 12, 12};

// Each 4x4 block gets a constant residual k + 1, k its coding index: the
// forward 16x16 puts DC 16 (k + 1) in dct[k] and nothing else; the inverse
// of DCs 64 (k + 1) adds k + 1 to block k again.
TEST_F(Dct, Groups16x16UseCodingOrder) {
  b.fill(0, 50);
  for (int k = 0; k < 16; k++)
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) b.s(blk_x[k] + x, blk_y[k] + y) = (uint8_t)(51 + k);
  alignas(16) int16_t dct[16][16];
  pf.sub16x16_dct(dct, b.src, b.rec);
  for (int k = 0; k < 16; k++) {
    EXPECT_EQ(dct[k][0], 16 * (k + 1)) << k;
    for (int i = 1; i < 16; i++) EXPECT_EQ(dct[k][i], 0) << k << "/" << i;
  }
  for (int k = 0; k < 16; k++) {
    memset(dct[k], 0, sizeof(dct[k]));
    dct[k][0] = (int16_t)(64 * (k + 1));
  }
  b.fill(0, 50);
  pf.add16x16_idct(b.rec, dct);
  for (int k = 0; k < 16; k++)
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) ASSERT_EQ(b.r(blk_x[k] + x, blk_y[k] + y), 51 + k) << k;
}

// 16x16 as four 8x8 transforms: 8x8 blocks in raster order.
TEST_F(Dct, Groups16x16Of8x8) {
  b.fill(0, 50);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) b.s(x, y) = (uint8_t)(51 + (x / 8) + 2 * (y / 8));
  alignas(16) int16_t dct[4][64];
  pf.sub16x16_dct8(dct, b.src, b.rec);
  for (int k = 0; k < 4; k++) {
    EXPECT_EQ(dct[k][0], 64 * (k + 1)) << k;
    for (int i = 1; i < 64; i++) EXPECT_EQ(dct[k][i], 0) << k << "/" << i;
  }
  b.fill(0, 50);
  pf.add16x16_idct8(b.rec, dct);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) ASSERT_EQ(b.r(x, y), 51 + (x / 8) + 2 * (y / 8)) << x << "," << y;
}

// The DC-only inverses: four DCs in raster order for 8x8; sixteen in the
// DC-matrix layout (entry 4 bx + by) for 16x16. DC 64 k adds k.
TEST_F(Dct, DcOnlyInverseLayouts) {
  alignas(16) int16_t dc4[4] = {64, 128, 192, 256};
  b.fill(0, 10);
  pf.add8x8_idct_dc(b.rec, dc4);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) ASSERT_EQ(b.r(x, y), 10 + 1 + x / 4 + 2 * (y / 4)) << x << "," << y;

  alignas(16) int16_t dc16[16];
  for (int k = 0; k < 16; k++) dc16[k] = (int16_t)(64 * k);
  b.fill(0, 10);
  pf.add16x16_idct_dc(b.rec, dc16);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) ASSERT_EQ(b.r(x, y), 10 + 4 * (x / 4) + y / 4) << x << "," << y;
}

// ---- DC transforms -------------------------------------------------------------

// Luma DC Hadamard (clause 8.5.10 rows (1 1 1 1), (1 1 -1 -1), (1 -1 -1 1),
// (1 -1 1 -1)). A lone DC of 16 in block (bx 1, by 0), entry 4, gives
// +-16 halved to 8 with the sign of row u at column 1: (+, +, -, -).
// Halving rounds (x + 1) >> 1: 3 -> 2, -1 -> 0, -3 -> -1.
TEST_F(Dct, LumaDcHadamard) {
  alignas(16) int16_t d[16] = {};
  d[4] = 16;
  pf.dct4x4dc(d);
  const int sign[4] = {1, 1, -1, -1};
  for (int u = 0; u < 4; u++)
    for (int v = 0; v < 4; v++) EXPECT_EQ(d[4 * u + v], 8 * sign[u]) << u << "," << v;

  struct Case {
    int in, out;
  } halving[] = {{3, 2}, {-1, 0}, {-3, -1}, {2, 1}};
  for (const Case &c : halving) {
    alignas(16) int16_t one[16] = {};
    one[0] = (int16_t)c.in;
    pf.dct4x4dc(one);
    for (int i = 0; i < 16; i++) ASSERT_EQ(one[i], c.out) << c.in;
  }

  // The inverse is the plain Hadamard: with an even sum nothing is lost to
  // halving, so inverse(forward(d)) is exactly 8 d, here near the largest
  // block DCs.
  alignas(16) int16_t m[16], orig[16];
  for (int i = 0; i < 16; i++) m[i] = orig[i] = (int16_t)((i % 3 == 0 ? 4000 : -4000) + 4 * i);
  pf.dct4x4dc(m);
  pf.idct4x4dc(m);
  for (int i = 0; i < 16; i++) EXPECT_EQ(m[i], 8 * orig[i]) << i;
}

// Chroma DC 4:2:0. Blocks with constant residual 1, 2, 3, 4 (raster) have
// DCs b = 16, 32, 48, 64: sum 160, left - right -32, top - bottom -64,
// diagonal 0, in that (coding) order.
TEST_F(Dct, ChromaDc2x2) {
  b.fill(0, 20);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) b.s(x, y) = (uint8_t)(21 + x / 4 + 2 * (y / 4));
  alignas(16) int16_t dc[4];
  pf.sub8x8_dct_dc(dc, b.src, b.rec);
  const int16_t expected[4] = {160, -32, -64, 0};
  for (int i = 0; i < 4; i++) EXPECT_EQ(dc[i], expected[i]) << i;

  alignas(16) int16_t dct4x4[4][16];
  pf.sub8x8_dct(dct4x4, b.src, b.rec);
  alignas(16) int16_t dc2[4];
  dct2x2dc(dc2, dct4x4);
  for (int i = 0; i < 4; i++) EXPECT_EQ(dc2[i], expected[i]) << i;
  for (int k = 0; k < 4; k++) EXPECT_EQ(dct4x4[k][0], 0) << "block DC not cleared " << k;
}

// Chroma DC 4:2:2. Blocks k = 0..7 (raster, two per row) with constant
// residual k + 1: row sums r = 48, 112, 176, 240, differences q = -16 each.
// c00 = 576, c10 = -256, c01 = -64, c20 = 0, c30 = -128, c11 = c21 = c31 = 0,
// stored c00, c10, c01, c20, c30, c11, c21, c31.
TEST_F(Dct, ChromaDc2x4) {
  b.fill(0, 20);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 8; x++) b.s(x, y) = (uint8_t)(21 + x / 4 + 2 * (y / 4));
  alignas(16) int16_t dc[8];
  pf.sub8x16_dct_dc(dc, b.src, b.rec);
  const int16_t expected[8] = {576, -256, -64, 0, -128, 0, 0, 0};
  for (int i = 0; i < 8; i++) EXPECT_EQ(dc[i], expected[i]) << i;

  alignas(16) int16_t dct4x4[8][16];
  pf.sub8x8_dct(&dct4x4[0], b.src, b.rec);
  pf.sub8x8_dct(&dct4x4[4], b.src + 8 * SRC_STRIDE, b.rec + 8 * REC_STRIDE);
  alignas(16) int16_t dc2[8];
  pf.dct2x4dc(dc2, dct4x4);
  for (int i = 0; i < 8; i++) EXPECT_EQ(dc2[i], expected[i]) << i;
  for (int k = 0; k < 8; k++) EXPECT_EQ(dct4x4[k][0], 0) << "block DC not cleared " << k;

  // The largest value, all eight blocks at 255: 8 * 16 * 255 fits.
  b.fill(255, 0);
  pf.sub8x16_dct_dc(dc, b.src, b.rec);
  EXPECT_EQ(dc[0], 32640);
  for (int i = 1; i < 8; i++) EXPECT_EQ(dc[i], 0) << i;
}

// ---- Scans -------------------------------------------------------------------

// The scan tables are the standard's (tests/data/transform, raster
// positions 4y + x) written in the transposed layout (4x + y).
TEST(Scan, TablesMatchTheStandard) {
  struct Case {
    const char *file;
    int n, column;
    const uint8_t *table;
  } cases[] = {
      {"scan_4x4.txt", 4, 1, scan_frame_4x4},
      {"scan_4x4.txt", 4, 2, scan_field_4x4},
      {"scan_8x8.txt", 8, 1, scan_frame_8x8},
      {"scan_8x8.txt", 8, 2, scan_field_8x8},
  };
  for (const Case &c : cases) {
    auto rows = load_h264_table(c.file);
    ASSERT_EQ(rows.size(), (size_t)(c.n * c.n)) << c.file;
    for (int k = 0; k < c.n * c.n; k++) {
      int raster = rows[k][c.column];
      int x = raster % c.n, y = raster / c.n;
      EXPECT_EQ(c.table[k], x * c.n + y) << c.file << " column " << c.column << " index " << k;
    }
  }
}

class ScanSet : public ::testing::Test {
 protected:
  void SetUp() override { scan_init(0, &frame, &field); }
  scan_function_t frame, field;
  Buffers b;
};

TEST_F(ScanSet, FillsEveryEntry) {
  for (scan_function_t *pf : {&frame, &field}) {
    void *entries[sizeof(*pf) / sizeof(void *)];
    memcpy(entries, pf, sizeof(*pf));
    for (size_t i = 0; i < sizeof(*pf) / sizeof(void *); i++) EXPECT_NE(entries[i], nullptr) << i;
  }
}

TEST_F(ScanSet, ScansReadTheirOrder) {
  alignas(16) int16_t dct[64], level[64];
  for (int i = 0; i < 64; i++) dct[i] = (int16_t)(i * 3 - 50);
  frame.scan_4x4(level, dct);
  for (int k = 0; k < 16; k++) EXPECT_EQ(level[k], dct[scan_frame_4x4[k]]) << k;
  field.scan_4x4(level, dct);
  for (int k = 0; k < 16; k++) EXPECT_EQ(level[k], dct[scan_field_4x4[k]]) << k;
  frame.scan_8x8(level, dct);
  for (int k = 0; k < 64; k++) EXPECT_EQ(level[k], dct[scan_frame_8x8[k]]) << k;
  field.scan_8x8(level, dct);
  for (int k = 0; k < 64; k++) EXPECT_EQ(level[k], dct[scan_field_8x8[k]]) << k;
}

// Lossless scans: the k-th value is the difference at the raster position
// the standard's table gives for scan index k (transform bypass, clause
// 8.5.12 with TransformBypassModeFlag: r = c); the reconstruction becomes the
// source.
TEST_F(ScanSet, LosslessScansFollowTheStandardPositions) {
  struct Case {
    const char *file;
    int n, column;
    scan_function_t *pf;
  } cases[] = {
      {"scan_4x4.txt", 4, 1, &frame},
      {"scan_4x4.txt", 4, 2, &field},
      {"scan_8x8.txt", 8, 1, &frame},
      {"scan_8x8.txt", 8, 2, &field},
  };
  for (const Case &c : cases) {
    auto rows = load_h264_table(c.file);
    b.fill(0, 0);
    for (int y = 0; y < c.n; y++)
      for (int x = 0; x < c.n; x++) {
        b.s(x, y) = (uint8_t)(100 + 2 * x + 17 * y);
        b.r(x, y) = (uint8_t)(110 + 3 * y);  // difference 2x + 14y - 10
      }
    alignas(16) int16_t level[64];
    int nz = c.n == 4 ? c.pf->sub_4x4(level, b.src, b.rec) : c.pf->sub_8x8(level, b.src, b.rec);
    EXPECT_EQ(nz, 1);
    for (int k = 0; k < c.n * c.n; k++) {
      int raster = rows[k][c.column];
      int x = raster % c.n, y = raster / c.n;
      ASSERT_EQ(level[k], 2 * x + 14 * y - 10) << c.file << " column " << c.column << " index " << k;
    }
    for (int y = 0; y < c.n; y++)
      for (int x = 0; x < c.n; x++) ASSERT_EQ(b.r(x, y), b.s(x, y));
  }

  // Equal source and prediction: nothing to code.
  b.fill(77, 77);
  alignas(16) int16_t level[64];
  EXPECT_EQ(frame.sub_4x4(level, b.src, b.rec), 0);
  EXPECT_EQ(frame.sub_8x8(level, b.src, b.rec), 0);
}

// Intra 16x16 lossless: the DC position goes out separately and does not
// count as coded AC.
TEST_F(ScanSet, LosslessAcKeepsTheDcApart) {
  b.fill(90, 80);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) b.r(x, y) = 90;
  b.r(0, 0) = 60;  // only the DC position differs: +30
  alignas(16) int16_t level[16];
  int16_t dc = 0;
  EXPECT_EQ(frame.sub_4x4ac(level, b.src, b.rec, &dc), 0);
  EXPECT_EQ(dc, 30);
  for (int k = 0; k < 16; k++) EXPECT_EQ(level[k], 0) << k;
  EXPECT_EQ(b.r(0, 0), 90);

  b.r(1, 0) = 91;  // frame scan index 1 is (x 1, y 0): -1
  EXPECT_EQ(frame.sub_4x4ac(level, b.src, b.rec, &dc), 1);
  EXPECT_EQ(dc, 0);
  EXPECT_EQ(level[1], -1);
}

// CAVLC interleave: list i holds scan positions 4k + i; counts per list.
TEST_F(ScanSet, Interleave8x8ForCavlc) {
  alignas(16) int16_t src[64] = {};
  for (int j = 0; j < 64; j += 3) src[j] = (int16_t)(j + 1);
  src[63] = -5;
  alignas(16) int16_t dst[4][16];
  uint8_t nnz[4];
  frame.interleave_8x8_cavlc(dst, src, nnz);
  int counts[4] = {};
  for (int i = 0; i < 4; i++)
    for (int k = 0; k < 16; k++) {
      ASSERT_EQ(dst[i][k], src[4 * k + i]) << i << "/" << k;
      counts[i] += src[4 * k + i] != 0;
    }
  // j = 0, 3, ..., 63 by threes and 63: list 0 gets 0, 12, ..., 60 (6),
  // list 1 gets 9, 21, 33, 45, 57 (5), and so on.
  const int expected[4] = {6, 5, 5, 6};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(nnz[i], counts[i]) << i;
    EXPECT_EQ(nnz[i], expected[i]) << i;
  }
}

}  // namespace
