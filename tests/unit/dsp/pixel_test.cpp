// Pixel metrics on hand-checked blocks and extremes, at every block size they are filled for.
#include "dsp/pixel.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "dsp/predict.h"

namespace {

// Each test calls this for its own table, returned by value, so no test depends on another's
// state. The table is not zeroed before pixel_init runs, so tests may call only entries that
// pixel_init fills when its first argument is 0.
pixel_metric_table_t portable_metrics() {
  pixel_metric_table_t t;
  pixel_init(0, &t);
  return t;
}

// Two 16x16 blocks with their own strides (odd for the reference, so that a
// metric that assumes a stride shows it).
struct Blocks {
  // Each array holds 16 whole strides, so b has 21 spare bytes after column 15 of every row. What
  // those bytes hold decides whether a metric that reads too wide gives a different result.
  static constexpr int kStride1 = SRC_STRIDE, kStride2 = 37;
  alignas(16) uint8_t a[16 * kStride1];
  alignas(16) uint8_t b[16 * kStride2];
  // Sets the spare bytes past column 15 as well, so a test that needs a difference inside the
  // block alone has to write it afterwards through pa or pb.
  void fill(int va, int vb) {
    memset(a, va, sizeof(a));
    memset(b, vb, sizeof(b));
  }
  // Returns a reference so that tests can write single samples. Nothing checks the range: y must
  // stay within 0..15, and x within the row.
  uint8_t &pa(int x, int y) { return a[y * kStride1 + x]; }
  uint8_t &pb(int x, int y) { return b[y * kStride2 + x]; }
  // Keeps the low byte of each draw, filling a before b. With a fixed seed mt19937 yields the same
  // sequence everywhere, so a failing block can be reproduced.
  void randomise(std::mt19937 &rng) {
    for (uint8_t &v : a) v = (uint8_t)rng();
    for (uint8_t &v : b) v = (uint8_t)rng();
  }
};

// Sizes of the sad/ssd/satd arrays.
constexpr int kCmpSizes = 8;

TEST(PixelMetrics, IdenticalBlocksScoreZero) {
  const pixel_metric_table_t t = portable_metrics();
  std::mt19937 rng(7);
  Blocks bl;
  bl.randomise(rng);
  // Only the 16x16 samples are copied. The spare bytes of the two arrays keep unrelated random
  // values, so a metric that reads past column 15 or steps by a wrong stride would very likely
  // score above zero.
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) bl.pb(x, y) = bl.pa(x, y);
  for (int i = 0; i < kCmpSizes; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t.sad[i](bl.a, bl.kStride1, bl.b, bl.kStride2), 0);
    EXPECT_EQ(t.sad_a16[i](bl.a, bl.kStride1, bl.b, bl.kStride2), 0);
    EXPECT_EQ(t.ssd[i](bl.a, bl.kStride1, bl.b, bl.kStride2), 0);
    EXPECT_EQ(t.satd[i](bl.a, bl.kStride1, bl.b, bl.kStride2), 0);
  }
  EXPECT_EQ(t.sa8d[BLOCK_16x16](bl.a, bl.kStride1, bl.b, bl.kStride2), 0);
  EXPECT_EQ(t.sa8d[BLOCK_8x8](bl.a, bl.kStride1, bl.b, bl.kStride2), 0);
  for (int i : {BLOCK_8x16, BLOCK_8x8}) {
    // Starting at -1 makes an output that was not written show up, as zero is the expected answer.
    int ssd = -1;
    EXPECT_EQ(t.diff_variance[i](bl.a, bl.kStride1, bl.b, bl.kStride2, &ssd), 0);
    EXPECT_EQ(ssd, 0);
  }
  EXPECT_EQ(t.sum_diff8(bl.a, bl.kStride1, bl.b, bl.kStride2, 16), 0);
}

// Every metric at every size on the extremes: all 0 against all 255 (both
// ways round), a full-swing checkerboard against 0, and a single differing
// sample at every position. A flat difference d has only a DC coefficient,
// 16d per 4x4 block, so SATD = N * d / 2 for N samples; a single difference d
// has |coefficient| d everywhere, so one 4x4 block gives (16d) >> 1 = 8d at
// every size and an 8x8 block (64d + 2) >> 2 = 16d.
TEST(PixelMetrics, ExtremesAtEverySize) {
  const pixel_metric_table_t t = portable_metrics();
  for (int i = 0; i < kCmpSizes; i++) {
    SCOPED_TRACE(testing::Message() << "size " << block_width[i] << "x" << block_height[i]);
    // Expected values scale with the sample count: a 4x4 block has n = 16 and a flat SATD of 8, a
    // 16x16 block n = 256 and 128.
    const int n = block_width[i] * block_height[i];
    Blocks bl;
    bl.fill(101, 100);  // flat +1: only the DC coefficient, 16 per 4x4 block
    EXPECT_EQ(t.sad[i](bl.a, bl.kStride1, bl.b, bl.kStride2), n);
    EXPECT_EQ(t.ssd[i](bl.a, bl.kStride1, bl.b, bl.kStride2), n);
    EXPECT_EQ(t.satd[i](bl.a, bl.kStride1, bl.b, bl.kStride2), n / 2);
    for (int flip = 0; flip < 2; flip++) {
      // The two directions give differences of -255 and +255, so a metric that loses the sign or
      // saturates on one side fails one of them. At 16x16 the SAD is 65280, which still fits 16
      // unsigned bits, while the SSD is 16646400 and does not.
      bl.fill(flip ? 255 : 0, flip ? 0 : 255);
      EXPECT_EQ(t.sad[i](bl.a, bl.kStride1, bl.b, bl.kStride2), 255 * n);
      EXPECT_EQ(t.ssd[i](bl.a, bl.kStride1, bl.b, bl.kStride2), 65025 * n);
      EXPECT_EQ(t.satd[i](bl.a, bl.kStride1, bl.b, bl.kStride2), 255 * n / 2);
    }

    // Checkerboard: 4x4 coefficients DC = 2040 and one at the highest
    // frequency = -2040, so each 4x4 block has SATD 2040 = 255 * 16 / 2.
    bl.fill(0, 0);
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) bl.pa(x, y) = (x + y) & 1 ? 255 : 0;
    // Exactly half of the samples differ by 255 at each size, since both block dimensions are
    // even. SAD and SSD are therefore half of the flat extreme, while SATD stays equal to it.
    EXPECT_EQ(t.sad[i](bl.a, bl.kStride1, bl.b, bl.kStride2), 255 * n / 2);
    EXPECT_EQ(t.ssd[i](bl.a, bl.kStride1, bl.b, bl.kStride2), 65025 * n / 2);
    EXPECT_EQ(t.satd[i](bl.a, bl.kStride1, bl.b, bl.kStride2), 255 * n / 2);

    struct Impulse {
      int base, value;
    };
    // The signed differences are +1, -200 and +255. The last two lie outside the range of a signed
    // byte, so they catch a difference narrowed to 8 bits.
    for (const Impulse &im : {Impulse{100, 101}, Impulse{230, 30}, Impulse{0, 255}}) {
      const int d = abs(im.value - im.base);
      for (int y = 0; y < block_height[i]; y++)
        for (int x = 0; x < block_width[i]; x++) {
          // Refilling both arrays removes the sample changed in the previous step. Without it the
          // impulses would pile up and the expected cost would no longer be that of one sample.
          bl.fill(im.base, im.base);
          bl.pa(x, y) = (uint8_t)im.value;
          EXPECT_EQ(t.sad[i](bl.a, bl.kStride1, bl.b, bl.kStride2), d);
          EXPECT_EQ(t.ssd[i](bl.a, bl.kStride1, bl.b, bl.kStride2), d * d);
          // The rounding happens per transform, so one sample costs the same at every size: for d
          // = 200 the sum is 16 * 200 = 3200, halved to 1600, and the other 4x4 blocks add
          // nothing.
          EXPECT_EQ(t.satd[i](bl.a, bl.kStride1, bl.b, bl.kStride2), 8 * d) << x << "," << y;
          if (i == BLOCK_16x16 || i == BLOCK_8x8) {
            EXPECT_EQ(t.sa8d[i](bl.a, bl.kStride1, bl.b, bl.kStride2), 16 * d) << x << "," << y;
          }
        }
    }
  }
}

TEST(PixelMetrics, Sa8dOnExtremes) {
  const pixel_metric_table_t t = portable_metrics();
  Blocks bl;
  bl.fill(255, 0);  // S8 = 64 * 255 per 8x8 block
  // The 8x8 value is 16322 >> 2 = 4080. For 16x16 the four sums are added before rounding, 65282
  // >> 2 = 16320, and that total is already beyond the range of a signed 16-bit integer.
  EXPECT_EQ(t.sa8d[BLOCK_8x8](bl.a, bl.kStride1, bl.b, bl.kStride2), (16320 + 2) >> 2);
  EXPECT_EQ(t.sa8d[BLOCK_16x16](bl.a, bl.kStride1, bl.b, bl.kStride2), (4 * 16320 + 2) >> 2);
  bl.fill(0, 0);
  // Here the pattern goes into b, so the differences are 0 and -255, and the transform sums have
  // to take absolute values of negative input.
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) bl.pb(x, y) = (x + y) & 1 ? 255 : 0;
  // DC 8160 and one coefficient -8160 per 8x8 block.
  EXPECT_EQ(t.sa8d[BLOCK_8x8](bl.a, bl.kStride1, bl.b, bl.kStride2), 4080);
  EXPECT_EQ(t.sa8d[BLOCK_16x16](bl.a, bl.kStride1, bl.b, bl.kStride2), 16320);
}

TEST(PixelMetrics, HadamardSums) {
  // Difference x = 0..7 along every row. 4x4 rows [0 1 2 3] transform to
  // 6 -4 0 -2 and [4 5 6 7] to 22 -4 0 -2; the column transform multiplies
  // by 4, so S = 48 and 112, one 8x4 unit = (48 + 112) >> 1 = 80. The 8-point
  // transform of 0..7 is 28 -4 -8 0 -16 0 0 0, so S8 = 8 * 56 = 448.
  const pixel_metric_table_t t = portable_metrics();
  Blocks bl;
  bl.fill(0, 0);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) bl.pa(x, y) = (uint8_t)(x % 8);
  // One 4x4 block gives 48 >> 1 = 24, and 4x16 stacks four such blocks of columns 0..3 for 96. The
  // larger sizes repeat the 8x4 unit of 80: two units make 160 for 8x8, eight make 640 for 16x16.
  EXPECT_EQ(t.satd[BLOCK_4x4](bl.a, bl.kStride1, bl.b, bl.kStride2), 24);
  EXPECT_EQ(t.satd[BLOCK_8x4](bl.a, bl.kStride1, bl.b, bl.kStride2), 80);
  EXPECT_EQ(t.satd[BLOCK_8x8](bl.a, bl.kStride1, bl.b, bl.kStride2), 160);
  EXPECT_EQ(t.satd[BLOCK_16x16](bl.a, bl.kStride1, bl.b, bl.kStride2), 640);
  EXPECT_EQ(t.satd[BLOCK_4x16](bl.a, bl.kStride1, bl.b, bl.kStride2), 96);
  EXPECT_EQ(t.sa8d[BLOCK_8x8](bl.a, bl.kStride1, bl.b, bl.kStride2), (448 + 2) >> 2);
  EXPECT_EQ(t.sa8d[BLOCK_16x16](bl.a, bl.kStride1, bl.b, bl.kStride2), (4 * 448 + 2) >> 2);

  // Difference (x * y) % 3 has S8 = 346 (worked out separately), which is
  // 2 mod 4: the 8x8 value rounds up to 87, and two such blocks in a 16x16
  // round once, (692 + 2) >> 2 = 173, not 87 + 87.
  bl.fill(0, 0);
  // The product is formed before the modulo, as % and * associate left to right. Rows 8..15 keep a
  // zero difference, so just the upper two 8x8 blocks of the 16x16 contribute.
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 16; x++) bl.pa(x, y) = (uint8_t)((x % 8) * y % 3);
  EXPECT_EQ(t.sa8d[BLOCK_8x8](bl.a, bl.kStride1, bl.b, bl.kStride2), 87);
  EXPECT_EQ(t.sa8d[BLOCK_16x16](bl.a, bl.kStride1, bl.b, bl.kStride2), 173);
}

// The single-candidate metrics serve as the reference here: the x3 and x4 forms must return, in
// candidate order, what separate calls give on the same random data.
TEST(PixelMetrics, MultiCandidateFormsAgreeWithSingleForms) {
  const pixel_metric_table_t t = portable_metrics();
  std::mt19937 rng(42);
  enum { kRefStride = 53 };
  // The x3 and x4 forms take no source stride, so src must be laid out with SRC_STRIDE. The
  // reference has 40 rows because the last candidate starts at row 20, column 30, and a 16x16
  // block there ends at row 35, column 45.
  std::vector<uint8_t> src(16 * SRC_STRIDE), ref(40 * kRefStride);
  for (uint8_t &v : src) v = (uint8_t)rng();
  for (uint8_t &v : ref) v = (uint8_t)rng();
  // The candidates start at byte offsets 0, 164, 600 and 1090, which mixes different alignments in
  // one call.
  const uint8_t *r[4] = {&ref[0], &ref[3 * kRefStride + 5], &ref[11 * kRefStride + 17],
                         &ref[20 * kRefStride + 30]};
  for (int i = 0; i < 7; i++) {
    SCOPED_TRACE(i);
    int s3[3], s4[4];
    struct Family {
      pixel_cmp_x3_t x3;
      pixel_cmp_x4_t x4;
      pixel_cmp_t one;
    };
    for (const Family &f :
         {Family{t.sad3[i], t.sad4[i], t.sad[i]}, Family{t.satd3[i], t.satd4[i], t.satd[i]}}) {
      f.x3(src.data(), r[0], r[1], r[2], kRefStride, s3);
      f.x4(src.data(), r[0], r[1], r[2], r[3], kRefStride, s4);
      for (int k = 0; k < 4; k++) {
        const int one = f.one(src.data(), SRC_STRIDE, r[k], kRefStride);
        // The x3 form has just three outputs, so the fourth candidate is compared for x4 alone.
        if (k < 3) {
          EXPECT_EQ(s3[k], one) << "x3 candidate " << k;
        }
        EXPECT_EQ(s4[k], one) << "x4 candidate " << k;
      }
    }
  }
}

TEST(PixelMetrics, PixelSumsPackSumAndSquares) {
  const pixel_metric_table_t t = portable_metrics();
  Blocks bl;
  struct Case {
    int size;
    uint32_t sum, sqr;
  };
  bl.fill(255, 0);
  for (const Case &c : {Case{BLOCK_16x16, 65280, 16646400}, Case{BLOCK_8x16, 32640, 8323200},
                        Case{BLOCK_8x8, 16320, 4161600}}) {
    // The low 32 bits carry the sum of the samples and the high 32 bits the sum of their squares.
    // At 16x16 with all samples 255 these are 256 * 255 = 65280 and 256 * 65025 = 16646400.
    const uint64_t r = t.pixel_sums[c.size](bl.a, bl.kStride1);
    EXPECT_EQ((uint32_t)r, c.sum) << c.size;
    EXPECT_EQ((uint32_t)(r >> 32), c.sqr) << c.size;
  }
  // Samples 0..63 in an 8x8 block: sum 2016, squares 63 * 64 * 127 / 6.
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) bl.pa(x, y) = (uint8_t)(8 * y + x);
  // The cast to uint64_t must come before the shift, because shifting a 32-bit integer by 32 is
  // undefined.
  EXPECT_EQ(t.pixel_sums[BLOCK_8x8](bl.a, bl.kStride1), 2016u + ((uint64_t)85344 << 32));
}

// The expected variance is Q - (D * D >> log2 of the sample count), with D the sum of the
// differences and Q the sum of their squares. For a constant difference of 3 in 8x8, D = 192 and Q
// = 576, and 36864 >> 6 = 576 leaves 0. Q itself comes back through the last pointer.
TEST(PixelMetrics, DiffVariance) {
  const pixel_metric_table_t t = portable_metrics();
  Blocks bl;
  struct Case {
    int size, va, vb;
    bool alternate;  // add 2 to every other sample of a
    int variance, ssd;
  };
  const Case cases[] = {
      {BLOCK_8x8, 10, 7, false, 0, 64 * 9},  // constant difference: no variance
      {BLOCK_8x16, 10, 7, false, 0, 128 * 9},
      {BLOCK_8x8, 255, 0, false, 0, 64 * 65025},
      {BLOCK_8x16, 0, 255, false, 0, 128 * 65025},
      {BLOCK_8x8, 5, 5, true, 128 - ((64 * 64) >> 6), 128},  // D = 64, Q = 128
      {BLOCK_8x16, 5, 5, true, 256 - ((128 * 128) >> 7), 256},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " " << c.va << " " << c.vb);
    bl.fill(c.va, c.vb);
    // Half of the samples in the 8-wide block gain 2, so 8x8 has D = 32 * 2 = 64 and Q = 32 * 4 =
    // 128, leaving a variance of 128 - 64 = 64. The 8x16 block doubles this to 128.
    if (c.alternate)
      for (int y = 0; y < 16; y++)
        for (int x = 0; x < 8; x++) bl.pa(x, y) += (x + y) & 1 ? 2 : 0;
    int ssd = -1;
    EXPECT_EQ(t.diff_variance[c.size](bl.a, bl.kStride1, bl.b, bl.kStride2, &ssd), c.variance);
    EXPECT_EQ(ssd, c.ssd);
  }
}

TEST(PixelMetrics, AcEnergy) {
  const pixel_metric_table_t t = portable_metrics();
  Blocks bl;
  // Expected values drop the DC from each transform sum, then halve the 4x4 part and quarter the
  // 8x8 part. The checkerboard pair (8160, 8160) becomes (4080, 2040) and the ramp pair (96, 224)
  // becomes (48, 56); larger sizes add up their 8x8 blocks.
  struct Case {
    const char *pattern;
    int size;
    uint32_t ac4, ac8;
  };
  // Checkerboard per 8x8: S4 = 4 * 4080, S8 = 16320, DC = 8160, so the pair
  // is (8160, 8160). Ramp 0..7 per row: S4 = 2 * 48 + 2 * 112 = 320,
  // S8 = 448, DC = 224, so (96, 224).
  const Case cases[] = {
      {"flat", BLOCK_16x16, 0, 0},         {"flat", BLOCK_16x8, 0, 0},
      {"flat", BLOCK_8x16, 0, 0},          {"flat", BLOCK_8x8, 0, 0},
      {"checker", BLOCK_8x8, 4080, 2040},  {"checker", BLOCK_16x8, 8160, 4080},
      {"checker", BLOCK_8x16, 8160, 4080}, {"checker", BLOCK_16x16, 16320, 8160},
      {"ramp", BLOCK_8x8, 48, 56},         {"ramp", BLOCK_16x16, 192, 224},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.pattern << " " << c.size);
    const std::string p = c.pattern;
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++)
        bl.pa(x, y) = p == "flat"      ? 201
                      : p == "checker" ? ((x + y) & 1 ? 255 : 0)
                                       : (uint8_t)(x % 8);
    // The 4x4 energy sits in the low 32 bits and the 8x8 energy in the high 32 bits. The flat
    // pattern has nothing but DC, so both halves must be zero whatever the sample value.
    const uint64_t r = t.ac_energy[c.size](bl.a, bl.kStride1);
    EXPECT_EQ((uint32_t)r, c.ac4);
    EXPECT_EQ((uint32_t)(r >> 32), c.ac8);
  }
}

TEST(PixelMetrics, VerticalSad) {
  const pixel_metric_table_t t = portable_metrics();
  enum { kStride = 40 };
  uint8_t pix[kStride * 16];
  // Neighbouring rows differ by 255 in each of the first 16 columns. The columns to the right hold
  // 77 in every row and so add no vertical change.
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < kStride; x++) pix[y * kStride + x] = x < 16 ? (y & 1 ? 255 : 0) : 77;
  // A height of h has h - 1 pairs of neighbouring rows: none for 1, so the result is 0, seven for
  // 8 and fifteen for 16. Each pair adds 16 * 255.
  EXPECT_EQ(t.vertical_sad(pix, kStride, 1), 0);
  EXPECT_EQ(t.vertical_sad(pix, kStride, 8), 7 * 16 * 255);
  EXPECT_EQ(t.vertical_sad(pix, kStride, 16), 15 * 16 * 255);
  // Field rows (stride doubled) of the same block do not change.
  EXPECT_EQ(t.vertical_sad(pix, 2 * kStride, 8), 0);
}

TEST(PixelMetrics, SumDiff8TakesTheAbsoluteValueLast) {
  const pixel_metric_table_t t = portable_metrics();
  Blocks bl;
  bl.fill(100, 100);
  // The differences are +1 and -1 in equal number, 32 of each over 8 rows, so they cancel in the
  // signed sum before the absolute value is taken.
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 8; x++) bl.pa(x, y) = (x + y) & 1 ? 101 : 99;
  EXPECT_EQ(t.sum_diff8(bl.a, bl.kStride1, bl.b, bl.kStride2, 8), 0);  // SAD would be 64
  bl.fill(0, 2);
  // The signed sum is -80 here, so this checks that the sign is dropped at the end. The height of
  // 5 also shows that it need not be a multiple of 4 or 8.
  EXPECT_EQ(t.sum_diff8(bl.a, bl.kStride1, bl.b, bl.kStride2, 5), 2 * 8 * 5);
  bl.fill(255, 0);
  EXPECT_EQ(t.sum_diff8(bl.a, bl.kStride1, bl.b, bl.kStride2, 16), 255 * 128);
}

TEST(PixelMetrics, SsdUvCoreSeparatesThePlanes) {
  const pixel_metric_table_t t = portable_metrics();
  enum { kStride = 24 };
  uint8_t a[kStride * 3], b[kStride * 3];
  memset(a, 0, sizeof(a));
  memset(b, 0, sizeof(b));
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 11; x++) {
      a[y * kStride + 2 * x] = 10;  // U difference 1
      b[y * kStride + 2 * x] = 11;
      a[y * kStride + 2 * x + 1] = 255;  // V difference 255
    }
  uint64_t u = 0, v = 0;
  // The width counts U/V pairs, not bytes: 11 pairs take 22 bytes of each 24-byte row. Over 3 rows
  // that makes 33 samples per plane, so U sums to 33 * 1 and V to 33 * 65025.
  t.ssd_uv_core(a, kStride, b, kStride, 11, 3, &u, &v);
  EXPECT_EQ(u, 33u);
  EXPECT_EQ(v, 33u * 65025);
}

TEST(PixelMetrics, SsimCoreSumsTwoBlocks) {
  const pixel_metric_table_t t = portable_metrics();
  Blocks bl;
  bl.fill(0, 0);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      bl.pa(x, y) = 1;
      bl.pb(x, y) = 2;
      bl.pa(x + 4, y) = 3;
      bl.pb(x + 4, y) = (uint8_t)(x == 0 && y == 0 ? 255 : 0);
    }
  int sums[2][4];
  t.ssim_core(bl.a, bl.kStride1, bl.b, bl.kStride2, sums);
  // Each block's sums are ordered as sum of a, sum of b, sum of both squares, sum of products. The
  // left block has a = 1 and b = 2, giving 16, 32, 16 + 64 = 80 and 32. In the right block one
  // sample of b is 255 against a = 3, so the product sum is 765.
  EXPECT_EQ(std::vector<int>(sums[0], sums[0] + 4), (std::vector<int>{16, 32, 80, 32}));
  EXPECT_EQ(std::vector<int>(sums[1], sums[1] + 4), (std::vector<int>{48, 255, 144 + 65025, 765}));
}

// The four ssim_core sums of one 4x4 block of samples a(x, y) against b(x, y).
template <typename A, typename B>
void block_sums(A a, B b, int sums[4]) {
  // The array parameter is really a pointer, so sizeof(sums) would give the size of a pointer; the
  // length is spelled out instead.
  memset(sums, 0, 4 * sizeof(int));
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      sums[0] += a(x, y);
      sums[1] += b(x, y);
      sums[2] += a(x, y) * a(x, y) + b(x, y) * b(x, y);
      sums[3] += a(x, y) * b(x, y);
    }
}

TEST(PixelMetrics, SsimWindows) {
  const pixel_metric_table_t t = portable_metrics();
  // The inner lambda captures its value by copy, as it outlives the call that made it and a
  // reference to the parameter would dangle.
  auto flat = [](int v) { return [v](int, int) { return v; }; };
  auto checker = [](int lo, int hi) {
    return [lo, hi](int x, int y) { return (x + y) & 1 ? hi : lo; };
  };
  struct Case {
    const char *name;
    std::function<int(int, int)> a, b;
    double expected;
  };
  // Window sums are four times the block sums (s1, s2 for 64 samples).
  const Case cases[] = {
      // s1 = 0, s2 = 16320, no variance: 416 / (16320^2 + 416).
      {"0 against 255", flat(0), flat(255), 416.0 / 266342816.0},
      // No variance: (2 * 6400 * 7040 + 416) / (6400^2 + 7040^2 + 416).
      {"100 against 110", flat(100), flat(110), 90112416.0 / 90522016.0},
      // s1 = s2 = 8128, vars = 64 * 3096768 - 2 * 8128^2 = 66064384,
      // covar = 0: the means agree and SSIM = 235963 / (66064384 + 235963).
      {"0/254 against 127", checker(0, 254), flat(127), 235963.0 / 66300347.0},
      // Inverted checkerboards: covar = -8128^2, vars = 132128768:
      // SSIM = (-132128768 + 235963) / (132128768 + 235963).
      {"0/254 against 254/0", checker(0, 254), checker(254, 0), -131892805.0 / 132364731.0},
  };
  for (const Case &c : cases) {
    // Each window spans two neighbouring blocks in both rows of sums, so four windows need five
    // entries per row. All entries are equal, which makes every window score the same.
    int s0[5][4], s1[5][4];
    for (int i = 0; i < 5; i++) {
      block_sums(c.a, c.b, s0[i]);
      block_sums(c.a, c.b, s1[i]);
    }
    for (int count = 1; count <= 4; count++) {
      const float r = t.ssim_windows(s0, s1, count);
      // The function returns the sum over the windows, not their mean, hence the factor count. The
      // tolerance is relative because the first case is only about 1.6e-6, which a fixed margin
      // could swallow; fabs keeps it positive for the inverted checkerboards.
      EXPECT_NEAR(r, count * c.expected, 1e-6 * count * fabs(c.expected))
          << c.name << " count " << count;
    }
  }
  // A window against itself is exactly 1: the factors of numerator and
  // denominator agree.
  int same[5][4];
  for (int i = 0; i < 5; i++) block_sums(checker(3, 250), checker(3, 250), same[i]);
  for (int count = 1; count <= 4; count++)
    EXPECT_EQ(t.ssim_windows(same, same, count), (float)count);
}

// A candidate is kept when its score is strictly below the threshold, and its index goes to out in
// rising order. For 4x4 with threshold 2 the scores 1, 2, 5, 8 keep index 0 only, and for 16x16
// with threshold 1 the best score of 1 is not enough.
TEST(PixelMetrics, DcFilter) {
  const pixel_metric_table_t t = portable_metrics();
  enum { kDelta = 20 };
  uint16_t sums[64];
  for (int i = 0; i < 64; i++) sums[i] = (uint16_t)(100 + i);
  uint16_t mv_cost[16];
  for (int i = 0; i < 16; i++) mv_cost[i] = (uint16_t)(i * 2);
  // Scores for i = 0..3:
  //  one sum, dc0 = 101: |101 - (100 + i)| + 2i = 1, 2, 5, 8
  //  two sums, dc1 = 120 against sums[i + 20] = 120 + i: adds i (1, 3, 7, 11)
  //  four sums, 108, 120, 128 against sums[i + 8], [i + 20], [i + 28]: adds 3i (1, 5, 11, 17)
  const int dc[4] = {101, 108, 120, 128};
  // With two sums the second one sits at index 1 and is compared kDelta entries further on. With
  // four, index 1 pairs with an offset of 8, index 2 with kDelta and index 3 with kDelta + 8.
  const int dc_two[4] = {101, 120, 0, 0};
  struct Case {
    int size, threshold;
    std::vector<int> indices;
  };
  const Case cases[] = {
      {BLOCK_8x8, 6, {0, 1, 2}}, {BLOCK_4x4, 2, {0}},        {BLOCK_8x8, 0, {}},
      {BLOCK_16x8, 5, {0, 1}},   {BLOCK_8x16, 8, {0, 1, 2}}, {BLOCK_4x8, 0, {}},
      {BLOCK_16x16, 6, {0, 1}},  {BLOCK_16x16, 1, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " threshold " << c.threshold);
    int16_t out[16];
    // Presets each entry to 0x7f7f, so an index that is counted in n but not stored cannot pass
    // for a valid one.
    memset(out, 0x7f, sizeof(out));
    const int *d = c.size == BLOCK_16x16 ? dc : dc_two;
    const int n = t.dc_filter[c.size](d, sums, kDelta, mv_cost, out, 4, c.threshold);
    EXPECT_EQ(std::vector<int>(out, out + n), c.indices);
  }
}

// --- plane helpers -------------------------------------------------------------

struct Planes {
  // The stride equals the width, so the planes have no padding and an index into the vectors runs
  // through the samples row by row.
  int width, height, stride;
  std::vector<uint8_t> a, b;
  Planes(int w, int h, std::mt19937 &rng) : width(w), height(h), stride(w), a(w * h), b(w * h) {
    for (uint8_t &v : a) v = (uint8_t)rng();
    // Each sample of b lies within 20 of its partner in a, clamped to 0..255: 250 with an offset
    // of +20 becomes 255. The cast to int matters, as subtracting 20 from the unsigned remainder
    // would wrap. a must be filled first.
    for (size_t i = 0; i < b.size(); i++)
      b[i] = (uint8_t)std::min(255, std::max(0, a[i] + (int)(rng() % 41) - 20));
  }
};

TEST(PixelPlanes, SsdPlaneIsThePlainSum) {
  const pixel_metric_table_t t = portable_metrics();
  std::mt19937 rng(5);
  // Exact-size planes: any tile reaching past the edge reads outside them.
  for (auto wh :
       {std::pair<int, int>{37, 23}, {16, 16}, {24, 8}, {8, 40}, {5, 3}, {1, 1}, {0, 0}}) {
    SCOPED_TRACE(testing::Message() << wh.first << "x" << wh.second);
    Planes p(wh.first, wh.second, rng);
    uint64_t expected = 0;
    // The samples are promoted to int, so a negative difference squares correctly before it joins
    // the 64-bit total. For the 0x0 plane the loop does not run and the expected sum is 0.
    for (size_t i = 0; i < p.a.size(); i++) expected += (p.a[i] - p.b[i]) * (p.a[i] - p.b[i]);
    EXPECT_EQ(ssd_plane(&t, p.a.data(), p.stride, p.b.data(), p.stride, p.width, p.height),
              expected);
  }
}

TEST(PixelPlanes, SsdPlaneUvSplitsTheInterleavedPlanes) {
  const pixel_metric_table_t t = portable_metrics();
  std::mt19937 rng(6);
  for (int pairs : {13, 8, 3}) {
    SCOPED_TRACE(pairs);
    // The row length in bytes is twice the number of pairs and hence even, so odd vector indices
    // are V samples in every row. This is what lets the loop below split the planes by i & 1.
    Planes p(2 * pairs, 5, rng);
    uint64_t eu = 0, ev = 0;
    for (size_t i = 0; i < p.a.size(); i++)
      (i & 1 ? ev : eu) += (p.a[i] - p.b[i]) * (p.a[i] - p.b[i]);
    uint64_t u = 0, v = 0;
    ssd_plane_uv(&t, p.a.data(), p.stride, p.b.data(), p.stride, pairs, p.height, &u, &v);
    EXPECT_EQ(u, eu);
    EXPECT_EQ(v, ev);
  }
}

// SSIM of one 8x8 window straight from its samples.
double window_ssim(const Planes &p, int x0, int y0) {
  long s1 = 0, s2 = 0, ss = 0, s12 = 0;
  for (int y = y0; y < y0 + 8; y++)
    for (int x = x0; x < x0 + 8; x++) {
      const int a = p.a[y * p.stride + x], b = p.b[y * p.stride + x];
      s1 += a;
      s2 += b;
      ss += a * a + b * b;
      s12 += a * b;
    }
  // Both terms are left multiplied by 64 * 64 instead of being divided down to per-sample values.
  // The 64.0 moves the arithmetic to double before the subtraction.
  const double vars = ss * 64.0 - s1 * s1 - s2 * s2, covar = s12 * 64.0 - s1 * s2;
  return (2.0 * s1 * s2 + 416) * (2 * covar + 235963) /
         ((1.0 * s1 * s1 + 1.0 * s2 * s2 + 416) * (vars + 235963));
}

TEST(PixelPlanes, SsimPlaneCoversEveryWindowOnTheFourSampleGrid) {
  const pixel_metric_table_t t = portable_metrics();
  std::mt19937 rng(8);
  // Widths with an odd number of 4x4 blocks and ragged edges; the planes
  // are exactly their size.
  for (auto wh : {std::pair<int, int>{22, 13}, {20, 8}, {64, 48}, {36, 9}, {8, 8}, {7, 30}}) {
    SCOPED_TRACE(testing::Message() << wh.first << "x" << wh.second);
    Planes p(wh.first, wh.second, rng);
    // The caller owns the scratch memory, whose size depends on the width alone, and both
    // ssim_plane calls below share it.
    std::vector<uint8_t> scratch(ssim_plane_scratch_size(p.width));
    int count = -1;
    const float got = ssim_plane(&t, p.a.data(), p.stride, p.b.data(), p.stride, p.width, p.height,
                                 scratch.data(), &count);
    // Division drops partial 4x4 blocks at the right and bottom. A 22x13 plane has 5x3 blocks and
    // so 4 * 2 = 8 windows; a 7x30 plane has one block column and no window, so both the score and
    // the count must be 0.
    const int w = p.width / 4, h = p.height / 4;
    double expected = 0;
    int windows = 0;
    for (int by = 0; by + 1 < h; by++)
      for (int bx = 0; bx + 1 < w; bx++, windows++) expected += window_ssim(p, 4 * bx, 4 * by);
    EXPECT_EQ(count, windows);
    // The result is a sum over windows, so the allowed error grows with their number; the lower
    // limit of 1 keeps a usable margin when there are none.
    EXPECT_NEAR(got, expected, 1e-5 * std::max(1, windows));

    // A plane against itself scores exactly one per window.
    EXPECT_EQ(ssim_plane(&t, p.a.data(), p.stride, p.a.data(), p.stride, p.width, p.height,
                         scratch.data(), &count),
              (float)windows);
  }
}

// --- three-mode intra costs ----------------------------------------------------

// A reconstruction buffer laid out like the macroblock cache: luma at column
// 8 of row 1 with its neighbours around it.
struct IntraFixture {
  alignas(16) uint8_t rec[REC_STRIDE * 18];
  alignas(16) uint8_t src[SRC_STRIDE * 16];
  // Points into this object's own rec, so a copied fixture would keep pointing at the original's
  // buffer. Construct a new one instead of copying.
  uint8_t *blk = rec + REC_STRIDE + 8;
  explicit IntraFixture(int height) {
    memset(rec, 0, sizeof(rec));
    // Neighbours chosen so that vertical, horizontal and DC all differ.
    for (int x = -1; x < 16; x++) blk[-REC_STRIDE + x] = (uint8_t)(40 + 11 * (x + 1));
    // The left column falls from 230 to 35 over 16 rows, while the top row rises from 40 at the
    // corner to 216. All values fit a byte without wrapping. Rows below the given height keep a
    // zero left neighbour.
    for (int y = 0; y < height; y++) blk[y * REC_STRIDE - 1] = (uint8_t)(230 - 13 * y);
  }
  // Call this after a predictor has written to blk; it copies the prediction, making the source a
  // perfect match for that mode.
  void source_from_prediction(int width, int height) {
    for (int y = 0; y < height; y++) memcpy(src + y * SRC_STRIDE, blk + y * REC_STRIDE, width);
  }
};

// With the source equal to the prediction of mode k, result k must be 0 and the other two
// positive, which ties each output slot to one mode. The order depends on the family: V, H, DC for
// luma, but DC, H, V for chroma.
TEST(PixelIntraCost3, EachResultBelongsToItsMode) {
  pixel_metric_table_t t = portable_metrics();
  intra_predict_table_t p;
  predict_init(0, &p);
  struct Case {
    const char *name;
    pixel_intra3_t fn;
    int width, height;
    const predict_fn_t *table;
    int modes[3];
  };
  const Case cases[] = {
      {"satd 16x16",
       t.intra_satd3_16x16,
       16,
       16,
       p.predict_16x16,
       {INTRA_16x16_V, INTRA_16x16_H, INTRA_16x16_DC}},
      {"sad 16x16",
       t.intra_sad3_16x16,
       16,
       16,
       p.predict_16x16,
       {INTRA_16x16_V, INTRA_16x16_H, INTRA_16x16_DC}},
      {"satd 4x4",
       t.intra_satd3_4x4,
       4,
       4,
       p.predict_4x4,
       {INTRA_NxN_V, INTRA_NxN_H, INTRA_NxN_DC}},
      {"sad 4x4", t.intra_sad3_4x4, 4, 4, p.predict_4x4, {INTRA_NxN_V, INTRA_NxN_H, INTRA_NxN_DC}},
      {"satd 8x8c",
       t.intra_satd3_8x8c,
       8,
       8,
       p.predict_8x8c,
       {INTRA_CHROMA_DC, INTRA_CHROMA_H, INTRA_CHROMA_V}},
      {"sad 8x8c",
       t.intra_sad3_8x8c,
       8,
       8,
       p.predict_8x8c,
       {INTRA_CHROMA_DC, INTRA_CHROMA_H, INTRA_CHROMA_V}},
      {"satd 8x16c",
       t.intra_satd3_8x16c,
       8,
       16,
       p.predict_8x16c,
       {INTRA_CHROMA_DC, INTRA_CHROMA_H, INTRA_CHROMA_V}},
      {"sad 8x16c",
       t.intra_sad3_8x16c,
       8,
       16,
       p.predict_8x16c,
       {INTRA_CHROMA_DC, INTRA_CHROMA_H, INTRA_CHROMA_V}},
  };
  for (const Case &c : cases) {
    for (int k = 0; k < 3; k++) {
      SCOPED_TRACE(testing::Message() << c.name << " result " << k);
      // A new fixture for each k, because both the predictor and the cost function write
      // predictions into blk.
      IntraFixture f(c.height);
      c.table[c.modes[k]](f.blk);
      f.source_from_prediction(c.width, c.height);
      int res[3] = {-1, -1, -1};
      c.fn(f.src, f.blk, res);
      for (int j = 0; j < 3; j++) {
        if (j == k)
          EXPECT_EQ(res[j], 0);
        else
          EXPECT_GT(res[j], 0) << "result " << j;
      }
      // The buffer is left holding the last mode's prediction.
      IntraFixture last(c.height);
      // Runs the third mode alone on identical neighbours to get the expected buffer contents,
      // which must be the same whichever mode matched the source.
      c.table[c.modes[2]](last.blk);
      for (int y = 0; y < c.height; y++)
        EXPECT_EQ(memcmp(f.blk + y * REC_STRIDE, last.blk + y * REC_STRIDE, c.width), 0)
            << "row " << y;
    }
  }
}

TEST(PixelIntraCost3, EightByEightUsesTheEdgeAndSa8dRounding) {
  const pixel_metric_table_t t = portable_metrics();
  intra_predict_table_t p;
  predict_init(0, &p);
  IntraFixture f(8);
  uint8_t edge[INTRA_8x8_EDGE_SIZE] = {};
  // The 8x8 predictors read the filtered edge, not the neighbours in the reconstruction buffer, so
  // the filter must run first. The top-right samples come from columns 8..15 of the fixture's top
  // row.
  p.predict_8x8_filter(f.blk, edge, 15, INTRA_NB_LEFT | INTRA_NB_TOP | INTRA_NB_TOPRIGHT);
  const int modes[3] = {INTRA_NxN_V, INTRA_NxN_H, INTRA_NxN_DC};
  for (int k = 0; k < 3; k++) {
    SCOPED_TRACE(k);
    alignas(16) uint8_t pred[8 * REC_STRIDE];
    p.predict_8x8[modes[k]](pred, edge);
    alignas(16) uint8_t src[8 * SRC_STRIDE];
    for (int y = 0; y < 8; y++) memcpy(src + y * SRC_STRIDE, pred + y * REC_STRIDE, 8);
    // Flipping the lowest bit changes the sample by exactly 1 whatever its value, where adding 1
    // would wrap at 255.
    src[0] ^= 1;  // one sample off by one: SA8D (64 + 2) >> 2 = 16, SAD 1
    int sa8d[3], sad[3];
    t.intra_sa8d3_8x8(src, edge, sa8d);
    t.intra_sad3_8x8(src, edge, sad);
    for (int j = 0; j < 3; j++) {
      if (j == k) {
        EXPECT_EQ(sa8d[j], 16);
        EXPECT_EQ(sad[j], 1);
      } else {
        EXPECT_GT(sa8d[j], 16) << "result " << j;
        EXPECT_GT(sad[j], 1) << "result " << j;
      }
    }
  }
}

// --- selection -----------------------------------------------------------------

TEST(PixelSelection, ChromaSizesAreTheLumaSizesSubsampled) {
  struct Case {
    int idc, shift_x, shift_y;
  };
  // Each shift halves one dimension: 16x16 luma becomes 8x8 for idc 1 and 8x16 for idc 2, and
  // keeps its size for idc 3. The check goes through the block dimensions, so it does not depend
  // on the numbering of the sizes.
  for (const Case &c : {Case{1, 1, 1}, Case{2, 1, 0}, Case{3, 0, 0}}) {
    const uint8_t *map = pixel_luma_to_chroma_size(c.idc);
    for (int i = 0; i < 7; i++) {
      SCOPED_TRACE(testing::Message() << "idc " << c.idc << " luma " << i);
      EXPECT_EQ(block_width[map[i]], block_width[i] >> c.shift_x);
      EXPECT_EQ(block_height[map[i]], block_height[i] >> c.shift_y);
    }
  }
}

}  // namespace
