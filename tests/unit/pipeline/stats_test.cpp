// The closing summary, the per-frame PSNR and the reconstruction dump.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "encoder/stats.h"

namespace {

std::vector<std::string> lines;
void collect(void *, const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  lines.push_back(buf);
}

bool has_prefix(const std::string &prefix) {
  for (const std::string &l : lines)
    if (l.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

// Totals of a small encode: 4 macroblocks per frame, 25 fps.
class Summary : public ::testing::Test {
 protected:
  void SetUp() override {
    lines.clear();
    info.mb_total = 4;
    info.luma_samples = 32 * 32;
    info.chroma_h_shift = info.chroma_v_shift = 1;
  }
  // Adds one frame with the given macroblock types.
  void frame(int stat_type, std::vector<int> types, int bytes, int64_t ssd_y = 0) {
    frame_stats_t f = {};
    for (int t : types) {
      f.mb_count[t]++;
      if (t == I_16x16) {
        f.i16x16_mode[INTRA_16x16_DC]++;
        f.chroma_mode[INTRA_CHROMA_DC]++;
        f.mb_cbp[0][STAT_CBP_LUMA] += 2;
        f.mb_cbp[0][STAT_CBP_DC]++;
      }
      if (t == P_L0) f.mb_partition[STAT_PART_16x16] += 4;
    }
    f.ssd[0] = ssd_y;
    frame_result_t r = {};
    r.stat_type = stat_type;
    r.frame_size = bytes;
    r.qp_avg = 26;
    r.duration = 0.04;
    r.mb_total = 4;
    stats_frame_end(&total, &f, &r, info.psnr, info.ssim, info.luma_samples, 1, 1, 0);
  }
  void print() { stats_print_summary(&total, &info, collect, nullptr, nullptr, nullptr); }

  encode_stats_t total = {};
  stats_summary_info_t info = {};
};

TEST_F(Summary, AllIntraWithoutPsnr) {
  frame(STAT_TYPE_I, {I_16x16, I_16x16, I_16x16, I_16x16}, 1000);
  frame(STAT_TYPE_I, {I_16x16, I_16x16, I_16x16, I_16x16}, 3000);
  print();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "frame I:2     Avg QP:26.00  size:  2000\n");
  EXPECT_TRUE(has_prefix("mb I  I16..4: 100.0%  0.0%  0.0%\n"));
  EXPECT_FALSE(has_prefix("mb P"));
  EXPECT_FALSE(has_prefix("mb B"));
  EXPECT_FALSE(has_prefix("consecutive B-frames"));
  // 2 coded 8x8 blocks of 4 and chroma DC in every macroblock; no inter part.
  EXPECT_TRUE(has_prefix("coded y,uvDC,uvAC intra: 50.0% 100.0% 0.0%\n"));
  EXPECT_TRUE(has_prefix("i16 v,h,dc,p:  0%  0% 100%  0%\n"));
  // 4000 bytes in 0.08 s.
  EXPECT_EQ(lines.back(), "kb/s:400.00\n");
}

TEST_F(Summary, PcmAddsItsShareToEveryIntraPart) {
  frame(STAT_TYPE_I, {I_16x16, I_16x16, I_PCM, I_4x4}, 100);
  frame(STAT_TYPE_P, {P_SKIP, P_SKIP, P_L0, I_16x16}, 100);
  print();
  EXPECT_TRUE(has_prefix("mb I  I16..4..PCM: 50.0%  0.0% 25.0% 25.0%\n"));
  EXPECT_TRUE(has_prefix("mb P  I16..4..PCM: 25.0%  0.0%  0.0%  0.0%  P16..4: 25.0%  0.0%  0.0%  0.0%  0.0%    skip:50.0%\n"));
  // Inter macroblocks exist: the coded line gets its inter part.
  bool inter = false;
  for (const std::string &l : lines)
    if (l.compare(0, 18, "coded y,uvDC,uvAC ") == 0) inter = l.find(" inter: ") != std::string::npos;
  EXPECT_TRUE(inter);
}

TEST_F(Summary, PsnrLinesAgreeWithTheFrames) {
  info.psnr = 1;
  // One frame with luma SSD 1024 (one unit per sample): 48.13 dB; chroma
  // identical: 100.
  frame(STAT_TYPE_I, {I_16x16, I_16x16, I_16x16, I_16x16}, 500, 1024);
  print();
  EXPECT_EQ(lines[0],
            "frame I:1     Avg QP:26.00  size:   500  PSNR Mean Y:48.13 U:100.00 V:100.00 Avg:49.89 Global:49.89\n");
  EXPECT_EQ(lines.back(),
            "PSNR Mean Y:48.131 U:100.000 V:100.000 Avg:49.892 Global:49.892 kb/s:100.00\n");
}

TEST(StatsPsnr, IdenticalIsAHundred) {
  EXPECT_EQ(stats_psnr(0, 1000), 100);
  EXPECT_NEAR(stats_psnr(1000, 1000), 48.1308, 1e-4);
  EXPECT_EQ(stats_ssim_db(1.0), 100);
  EXPECT_NEAR(stats_ssim_db(0.99), 20.0, 1e-9);
}

TEST(DumpYuv, FramesLandAtTheirDisplayPosition) {
  char name[] = "/tmp/lorv-dump-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  // 4x2 luma, interleaved chroma 2 pairs x 1 row.
  const int stride = 8;
  uint8_t luma[2][stride * 2], chroma[2][stride];
  for (int k = 0; k < 2; k++) {
    for (int i = 0; i < stride * 2; i++) luma[k][i] = (uint8_t)(10 * k + i);
    for (int i = 0; i < stride; i++) chroma[k][i] = (uint8_t)(100 + 10 * k + i);
  }
  const int strides[3] = {stride, stride, 0};
  // Coded order 1, then 0.
  for (int k : {1, 0}) {
    uint8_t *planes[3] = {luma[k], chroma[k], nullptr};
    ASSERT_EQ(stats_dump_frame(name, k, 4, 2, 1, planes, strides), 0);
  }
  FILE *f = fopen(name, "rb");
  ASSERT_NE(f, nullptr);
  uint8_t got[24];
  ASSERT_EQ(fread(got, 1, sizeof(got), f), sizeof(got));
  EXPECT_EQ(fgetc(f), EOF);
  fclose(f);
  unlink(name);
  for (int k = 0; k < 2; k++) {
    const uint8_t *g = got + 12 * k;
    // Rows of 4 luma samples (the stride's extra samples left out).
    for (int i = 0; i < 4; i++) EXPECT_EQ(g[i], 10 * k + i);
    for (int i = 0; i < 4; i++) EXPECT_EQ(g[4 + i], 10 * k + stride + i);
    // U then V, split from the pairs.
    EXPECT_EQ(g[8], 100 + 10 * k + 0);
    EXPECT_EQ(g[9], 100 + 10 * k + 2);
    EXPECT_EQ(g[10], 100 + 10 * k + 1);
    EXPECT_EQ(g[11], 100 + 10 * k + 3);
  }
}

}  // namespace
