// Macroblock encode: reconstruction against an independent decode of the coded levels, lossless coding, decimation, the chroma DC-only shortcut, skips and motion compensation.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "encoder/recon/macroblock_encode.h"
#include "tests/unit/mbenc/fixture.h"

using mbtest::DecoderView;
using mbtest::Mb;
using mbtest::Rng;

namespace {

bool planes_match(Mb &f, DecoderView &dec) {
  const mb_t *mb = &f.mb;
  for (int p = 0; p < mb->plane_count; p++)
    if (!mbtest::same_plane(mb, dec, p, 16, 16)) return false;
  if (mb->plane_count == 1)
    for (int c = 1; c <= 2; c++)
      if (!mbtest::same_plane(mb, dec, c, 8, f.chroma_rows())) return false;
  return true;
}

bool reconstruction_is_source(Mb &f) {
  const mb_t *mb = &f.mb;
  for (int p = 0; p < mb->plane_count; p++)
    for (int y = 0; y < 16; y++)
      if (memcmp(mb->fdec[p] + y * REC_STRIDE, mb->fenc[p] + y * SRC_STRIDE, 16)) return false;
  if (mb->plane_count == 1)
    for (int c = 1; c <= 2; c++)
      for (int y = 0; y < f.chroma_rows(); y++)
        if (memcmp(mb->fdec[c] + y * REC_STRIDE, mb->fenc[c] + y * SRC_STRIDE, 8)) return false;
  return true;
}

// The reconstruction of every plane equals list-0 reference 0 at vector 0.
bool reconstruction_is_reference(Mb &f) {
  const mb_t *mb = &f.mb;
  for (int p = 0; p < mb->plane_count; p++)
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++)
        if (mb->fdec[p][x + y * REC_STRIDE] != f.ref_sample(0, 0, p, 16 * mb->mb_x + x, 16 * mb->mb_y + y))
          return false;
  if (mb->plane_count == 1)
    for (int c = 1; c <= 2; c++)
      for (int y = 0; y < f.chroma_rows(); y++)
        for (int x = 0; x < 8; x++)
          if (mb->fdec[c][x + y * REC_STRIDE] !=
              f.ref_sample(0, 0, c, 8 * mb->mb_x + x, f.chroma_rows() * mb->mb_y + y))
            return false;
  return true;
}

// Sets an inter decision: list-0 reference 0 at vector 0, whole macroblock.
void set_inter_16x16(mb_t *mb, int type) {
  mb->type = type;
  mb->partition = PART_16x16;
  mb_cache_set_ref(mb, 0, 0, 0, 4, 4, 0);
  mb_cache_set_mv(mb, 0, 0, 0, 4, 4, 0, 0);
  mb_cache_set_ref(mb, 1, 0, 0, 4, 4, -1);
}

// ---- Reconstruction equals the decoder's -------------------------------------------

struct RecCase {
  const char *name;
  int format;  // chroma_format_idc
  int type;
  int t8x8;
  int qp;
  int slice;  // SLICE_TYPE_*
  int lossless;
  int mb_x, mb_y;
  int mode;         // Intra 16x16 mode; for I_4x4 / I_8x8 a seed of the block modes
  int chroma_mode;
};

const RecCase rec_cases[] = {
    {"i16_dc_420_qp12", 1, I_16x16, 0, 12, SLICE_TYPE_I, 0, 1, 1, INTRA_16x16_DC, INTRA_CHROMA_DC},
    {"i16_plane_420_qp26", 1, I_16x16, 0, 26, SLICE_TYPE_I, 0, 1, 1, INTRA_16x16_PLANE, INTRA_CHROMA_PLANE},
    {"i16_v_422_qp30", 2, I_16x16, 0, 30, SLICE_TYPE_I, 0, 1, 1, INTRA_16x16_V, INTRA_CHROMA_H},
    {"i16_h_444_qp40", 3, I_16x16, 0, 40, SLICE_TYPE_I, 0, 1, 1, INTRA_16x16_H, 0},
    {"i16_corner_420_qp44", 1, I_16x16, 0, 44, SLICE_TYPE_I, 0, 0, 0, INTRA_16x16_DC_128, INTRA_CHROMA_DC_128},
    {"i16_in_p_slice_422_qp24", 2, I_16x16, 0, 24, SLICE_TYPE_P, 0, 1, 1, INTRA_16x16_DC, INTRA_CHROMA_V},
    {"i4_420_qp26", 1, I_4x4, 0, 26, SLICE_TYPE_I, 0, 1, 1, 1, INTRA_CHROMA_DC},
    {"i4_no_topright_420_qp20", 1, I_4x4, 0, 20, SLICE_TYPE_I, 0, 2, 1, 3, INTRA_CHROMA_V},
    {"i4_444_qp34", 3, I_4x4, 0, 34, SLICE_TYPE_I, 0, 1, 1, 5, 0},
    {"i8_420_qp26", 1, I_8x8, 1, 26, SLICE_TYPE_I, 0, 1, 1, 3, INTRA_CHROMA_H},
    {"i8_no_topright_422_qp22", 2, I_8x8, 1, 22, SLICE_TYPE_I, 0, 2, 1, 7, INTRA_CHROMA_PLANE},
    {"i8_444_qp30", 3, I_8x8, 1, 30, SLICE_TYPE_I, 0, 1, 1, 2, 0},
    {"p4_420_qp26", 1, P_L0, 0, 26, SLICE_TYPE_P, 0, 1, 1, 0, 0},
    {"p8_420_qp26", 1, P_L0, 1, 26, SLICE_TYPE_P, 0, 1, 1, 0, 0},
    {"p4_422_qp36", 2, P_L0, 0, 36, SLICE_TYPE_P, 0, 1, 1, 0, 0},
    {"p8_444_qp40", 3, P_L0, 1, 40, SLICE_TYPE_P, 0, 1, 1, 0, 0},
    {"p4_420_qp10", 1, P_L0, 0, 10, SLICE_TYPE_P, 0, 1, 1, 0, 0},
    {"b4_420_qp30", 1, B_L0_L0, 0, 30, SLICE_TYPE_B, 0, 1, 1, 0, 0},
    {"pcm_420", 1, I_PCM, 0, 26, SLICE_TYPE_I, 0, 1, 1, 0, 0},
    {"pcm_444", 3, I_PCM, 0, 26, SLICE_TYPE_I, 0, 1, 1, 0, 0},
    // Lossless: the levels are the differences, which decode to the source.
    {"lossless_i16_v_420", 1, I_16x16, 0, 0, SLICE_TYPE_I, 1, 1, 1, INTRA_16x16_V, INTRA_CHROMA_V},
    {"lossless_i16_h_422", 2, I_16x16, 0, 0, SLICE_TYPE_I, 1, 1, 1, INTRA_16x16_H, INTRA_CHROMA_H},
    {"lossless_i16_plane_420", 1, I_16x16, 0, 0, SLICE_TYPE_I, 1, 1, 1, INTRA_16x16_PLANE, INTRA_CHROMA_PLANE},
    {"lossless_i16_dc_444", 3, I_16x16, 0, 0, SLICE_TYPE_I, 1, 1, 1, INTRA_16x16_DC, 0},
    {"lossless_i4_420", 1, I_4x4, 0, 0, SLICE_TYPE_I, 1, 1, 1, 0, INTRA_CHROMA_DC},
    {"lossless_i4_422", 2, I_4x4, 0, 0, SLICE_TYPE_I, 1, 2, 1, 4, INTRA_CHROMA_H},
    {"lossless_i8_444", 3, I_8x8, 1, 0, SLICE_TYPE_I, 1, 1, 1, 0, 0},
    {"lossless_p4_420", 1, P_L0, 0, 0, SLICE_TYPE_P, 1, 1, 1, 0, 0},
    {"lossless_p8_422", 2, P_L0, 1, 0, SLICE_TYPE_P, 1, 1, 1, 0, 0},
};

void PrintTo(const RecCase &c, std::ostream *os) { *os << c.name; }

class Reconstruction : public testing::TestWithParam<RecCase> {};

TEST_P(Reconstruction, EqualsDecodeOfTheCodedLevels) {
  const RecCase &c = GetParam();
  Mb f(c.format, c.lossless);
  ASSERT_NE(f.tables, nullptr);
  Rng rng(c.qp * 131 + c.type * 7 + c.format);
  f.fill_reference(0, 0, rng, 30, 220);
  f.start(c.mb_x, c.mb_y, c.slice, c.qp);
  f.fill_neighbours(rng, 50, 200);
  const bool intra = mb_is_intra(c.type);
  if (intra) {
    f.fill_source(rng, 40, 220);
  } else {
    f.source_from_reference(0, 0);
    mb_t *mb = &f.mb;
    const int noise = c.qp < 30 ? 14 : 40;  // enough to survive decimation
    for (int p = 0; p < mb->plane_count; p++)
      for (int i = 0; i < 256; i++) {
        uint8_t &s = mb->fenc[p][(i & 15) + (i >> 4) * SRC_STRIDE];
        s = mbtest::clip_pixel(s + rng.range(-noise, noise));
      }
    if (mb->plane_count == 1)
      for (int ch = 1; ch <= 2; ch++)
        for (int y = 0; y < f.chroma_rows(); y++)
          for (int x = 0; x < 8; x++) {
            uint8_t &s = mb->fenc[ch][x + y * SRC_STRIDE];
            s = mbtest::clip_pixel(s + rng.range(-10, 10));
          }
  }

  mb_t *mb = &f.mb;
  mb->allow_skip = 0;
  if (intra) {
    mb->type = c.type;
    mb->intra16x16_mode = c.mode;
    mb->chroma_pred_mode = c.chroma_mode;
    mb->transform_8x8 = c.type == I_8x8;
    for (int i = 0; i < 16; i++) {
      int m = c.lossless ? (i + c.mode) % 3 : (3 * i + c.mode) % 9;  // lossless: V, H and DC
      if (c.type == I_4x4) mb_set_intra4x4_mode(mb, i, m);
      if (c.type == I_8x8 && i < 4) mb_set_intra8x8_mode(mb, i, c.lossless ? i % 3 : (2 * i + c.mode) % 9);
    }
  } else {
    set_inter_16x16(mb, c.type);
    mb->transform_8x8 = c.t8x8;
  }

  DecoderView dec(mb);
  macroblock_encode(mb);
  ASSERT_EQ(mb->type, c.type);
  mbtest::decode_macroblock(f, dec);
  EXPECT_TRUE(planes_match(f, dec));
  if (c.type != I_PCM) {
    EXPECT_EQ(mbtest::check_coded_flags(mb), "");
  }
  if (c.lossless || c.type == I_PCM) {
    EXPECT_TRUE(reconstruction_is_source(f));
  }
  if (c.type == I_PCM) {
    EXPECT_EQ(mb->non_zero_count[0][mb_cache_pos4x4[5]], 16);
    EXPECT_EQ(mb->cbp_luma, 15);
  }
  // A random residual leaves something to code at these QPs.
  if (c.type != I_PCM && c.qp < 40) {
    EXPECT_NE(mb->cbp_luma, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Reconstruction, testing::ValuesIn(rec_cases),
                         [](const testing::TestParamInfo<RecCase> &i) { return std::string(i.param.name); });

// ---- Intra 16x16 of flat blocks ---------------------------------------------------

// Flat 4x4 blocks of different values over a flat prediction leave only DC
// levels: the reconstruction is the prediction plus the dequantised DC of
// each block, flat per block and close to the source at a fine QP.
TEST(Intra16x16, FlatBlocksReconstructFromTheDcAlone) {
  const int qps[] = {12, 30};
  for (int qp : qps) {
    SCOPED_TRACE(qp);
    Mb f(1);
    f.start(0, 0, SLICE_TYPE_I, qp);
    mb_t *mb = &f.mb;
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) mb->fenc[0][x + y * SRC_STRIDE] = (uint8_t)(40 + 12 * (x / 4) + 3 * (y / 4) * (y / 4));
    for (int c = 1; c <= 2; c++)
      for (int y = 0; y < 8; y++) memset(mb->fenc[c] + y * SRC_STRIDE, 128, 8);
    mb->type = I_16x16;
    mb->intra16x16_mode = INTRA_16x16_DC_128;
    mb->chroma_pred_mode = INTRA_CHROMA_DC_128;
    DecoderView dec(mb);
    macroblock_encode(mb);
    EXPECT_EQ(mb->cbp_luma, 0);
    EXPECT_EQ(mb->cbp_chroma, 0);
    EXPECT_EQ(mb->dc_coded, 1);
    EXPECT_EQ(mbtest::check_coded_flags(mb), "");
    mbtest::decode_macroblock(f, dec);
    EXPECT_TRUE(planes_match(f, dec));
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) {
        const uint8_t *rec = mb->fdec[0];
        ASSERT_EQ(rec[x + y * REC_STRIDE], rec[(x & ~3) + (y & ~3) * REC_STRIDE]) << x << "," << y;
        if (qp == 12) {
          ASSERT_LE(abs(rec[x + y * REC_STRIDE] - mb->fenc[0][x + y * SRC_STRIDE]), 2) << x << "," << y;
        }
      }
  }
}

// ---- Decimation ------------------------------------------------------------------

// A luma (plane 0) or U (plane 1) offset added to the reference: constant, or
// +delta on the left half and -delta on the right half of the rectangle.
struct Patch {
  int plane, x, y, w, h, delta, split;
};

struct DecimateCase {
  const char *name;
  int slice;
  int type;  // P_L0 or I_16x16
  int t8x8;
  int dct_decimate;
  int qp;
  Patch patch[3];
  int patches;
  int cbp_luma, cbp_chroma;
  int final_type;
};

// At QP 26 a constant 4x4 offset of 3 codes one DC level of 1, of 6 a level
// of 2; a constant 8x8 offset of 2 (3) one 8x8 DC level of 1 (2); a split
// 4x4 of 3 one level of 1 right after the DC. At QP 17 a split chroma block
// of 1 codes one AC level of 1.
const DecimateCase decimate_cases[] = {
    {"4x4_one_level_dropped", SLICE_TYPE_P, P_L0, 0, 1, 26, {{0, 0, 0, 4, 4, 3, 0}}, 1, 0, 0, P_SKIP},
    {"4x4_one_level_kept_without_decimation", SLICE_TYPE_P, P_L0, 0, 0, 26, {{0, 0, 0, 4, 4, 3, 0}}, 1, 1, 0, P_L0},
    {"4x4_two_levels_one_8x8_kept", SLICE_TYPE_P, P_L0, 0, 1, 26, {{0, 0, 0, 4, 4, 3, 0}, {0, 4, 0, 4, 4, -3, 0}}, 2, 1, 0,
     P_L0},
    {"4x4_two_levels_apart_dropped", SLICE_TYPE_P, P_L0, 0, 1, 26, {{0, 0, 0, 4, 4, 3, 0}, {0, 12, 12, 4, 4, 3, 0}}, 2,
     0, 0, P_SKIP},
    {"4x4_level_2_kept", SLICE_TYPE_P, P_L0, 0, 1, 26, {{0, 0, 0, 4, 4, 6, 0}}, 1, 1, 0, P_L0},
    {"4x4_group_of_5_alone_dropped", SLICE_TYPE_P, P_L0, 0, 1, 26, {{0, 0, 0, 4, 4, 3, 0}, {0, 4, 0, 4, 4, 3, 1}}, 2, 0,
     0, P_SKIP},
    {"4x4_group_of_5_kept_beside_3", SLICE_TYPE_P, P_L0, 0, 1, 26,
     {{0, 0, 0, 4, 4, 3, 0}, {0, 4, 0, 4, 4, 3, 1}, {0, 8, 8, 4, 4, 3, 0}}, 3, 1, 0, P_L0},
    {"8x8_one_level_dropped", SLICE_TYPE_P, P_L0, 1, 1, 26, {{0, 0, 0, 8, 8, 2, 0}}, 1, 0, 0, P_SKIP},
    {"8x8_four_levels_each_dropped", SLICE_TYPE_P, P_L0, 1, 1, 26, {{0, 0, 0, 16, 16, 2, 0}}, 1, 0, 0, P_SKIP},
    {"8x8_level_2_kept", SLICE_TYPE_P, P_L0, 1, 1, 26, {{0, 8, 8, 8, 8, 3, 0}}, 1, 8, 0, P_L0},
    {"8x8_one_level_kept_without_decimation", SLICE_TYPE_P, P_L0, 1, 0, 26, {{0, 0, 0, 8, 8, 2, 0}}, 1, 1, 0, P_L0},
    {"b_slice_decimates_regardless", SLICE_TYPE_B, B_L0_L0, 0, 0, 26, {{0, 0, 0, 4, 4, 3, 0}}, 1, 0, 0, B_L0_L0},
    {"i16_ac_dropped_in_p_slice", SLICE_TYPE_P, I_16x16, 0, 1, 26, {{0, 4, 4, 4, 4, 3, 1}}, 1, 0, 0, I_16x16},
    {"i16_ac_kept_in_p_slice_without_decimation", SLICE_TYPE_P, I_16x16, 0, 0, 26, {{0, 4, 4, 4, 4, 3, 1}}, 1, 15, 0,
     I_16x16},
    {"i16_ac_kept_in_i_slice", SLICE_TYPE_I, I_16x16, 0, 1, 26, {{0, 4, 4, 4, 4, 3, 1}}, 1, 15, 0, I_16x16},
    {"chroma_ac_dropped", SLICE_TYPE_P, P_L0, 0, 1, 17, {{1, 0, 0, 4, 4, 1, 1}}, 1, 0, 0, P_SKIP},
    // At chroma QP 14 these block DCs code one level whose reconstruction
    // rounds to nothing: the level is dropped.
    {"chroma_dc_without_effect_dropped", SLICE_TYPE_P, P_L0, 0, 1, 14, {{1, 0, 0, 8, 4, -1, 0}, {1, 0, 4, 4, 4, -1, 0}},
     2, 0, 0, P_SKIP},
    {"chroma_ac_kept_without_decimation", SLICE_TYPE_P, P_L0, 0, 0, 17, {{1, 0, 0, 4, 4, 1, 1}}, 1, 0, 2, P_L0},
};

void PrintTo(const DecimateCase &c, std::ostream *os) { *os << c.name; }

class Decimation : public testing::TestWithParam<DecimateCase> {};

TEST_P(Decimation, DropsOrKeepsSmallResiduals) {
  const DecimateCase &c = GetParam();
  Mb f(1);
  const bool intra = c.type == I_16x16;
  // Intra 16x16 at the corner predicts 128 everywhere.
  f.flat_reference(0, 0, intra ? 128 : 100, 128, 128);
  f.start(intra ? 0 : 1, intra ? 0 : 1, c.slice, c.qp, c.dct_decimate);
  f.source_from_reference(0, 0);
  mb_t *mb = &f.mb;
  for (int k = 0; k < c.patches; k++) {
    const Patch &p = c.patch[k];
    uint8_t *s = p.plane ? mb->fenc[1] : mb->fenc[0];
    for (int y = p.y; y < p.y + p.h; y++)
      for (int x = p.x; x < p.x + p.w; x++) {
        int d = p.split && x >= p.x + p.w / 2 ? -p.delta : p.delta;
        s[x + y * SRC_STRIDE] = (uint8_t)(s[x + y * SRC_STRIDE] + d);
      }
  }
  if (intra) {
    mb->type = I_16x16;
    mb->intra16x16_mode = INTRA_16x16_DC_128;
    mb->chroma_pred_mode = INTRA_CHROMA_DC_128;
  } else {
    set_inter_16x16(mb, c.type);
    mb->transform_8x8 = c.t8x8;
  }
  DecoderView dec(mb);
  macroblock_encode(mb);
  EXPECT_EQ(mb->cbp_luma, c.cbp_luma);
  EXPECT_EQ(mb->cbp_chroma, c.cbp_chroma);
  EXPECT_EQ(mb->type, c.final_type);
  EXPECT_EQ(mbtest::check_coded_flags(mb), "");
  if (mb->type != P_SKIP) {
    mbtest::decode_macroblock(f, dec);
    EXPECT_TRUE(planes_match(f, dec));
  }
  if (!c.cbp_luma && !c.cbp_chroma && !intra) {
    EXPECT_TRUE(reconstruction_is_reference(f));
  }
  // Without luma levels no transform_size_8x8_flag is coded: the decoder,
  // and so deblocking, take the 4x4 transform.
  if (!c.cbp_luma && !intra) {
    EXPECT_EQ(mb->transform_8x8, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Decimation, testing::ValuesIn(decimate_cases),
                         [](const testing::TestParamInfo<DecimateCase> &i) { return std::string(i.param.name); });

// ---- The chroma DC-only shortcut ---------------------------------------------------

struct ShortcutCase {
  const char *name;
  int format;
  int qp;
  int delta_u, delta_v;
  int below_threshold;  // both planes' SSD is at most the threshold
};

const ShortcutCase shortcut_cases[] = {
    {"420_qp20", 1, 20, 4, -3, 0},  {"420_qp30", 1, 30, 6, 2, 0},   {"420_qp40", 1, 40, -9, 12, 0},
    {"422_qp20", 2, 20, 3, -4, 0},  {"422_qp33", 2, 33, -7, 5, 0},  {"422_qp44", 2, 44, 14, -11, 0},
    {"422_qp44_below_threshold", 2, 44, 4, -4, 1},
};

void PrintTo(const ShortcutCase &c, std::ostream *os) { *os << c.name; }

class ChromaShortcut : public testing::TestWithParam<ShortcutCase> {};

// With no AC to code (a flat chroma difference), skipping the AC transform
// must give what the full path gives; denoising with zero offsets turns the
// shortcut off without changing any coefficient. Planes whose difference is
// too small for their bits are left uncoded, unlike in the full path.
TEST_P(ChromaShortcut, AgreesWithTheFullPathWithoutAC) {
  const ShortcutCase &c = GetParam();
  Mb fast(c.format), full(c.format);
  Mb *both[2] = {&fast, &full};
  for (Mb *f : both) {
    Rng rng(7);
    f->fill_reference(0, 0, rng, 40, 200);
    f->start(1, 1, SLICE_TYPE_P, c.qp);
    f->source_from_reference(0, 0);
    for (int ch = 0; ch < 2; ch++)
      for (int y = 0; y < f->chroma_rows(); y++)
        for (int x = 0; x < 8; x++) {
          uint8_t &s = f->mb.fenc[1 + ch][x + y * SRC_STRIDE];
          s = mbtest::clip_pixel(s + (ch ? c.delta_v : c.delta_u));
        }
    set_inter_16x16(&f->mb, P_L0);
    f->mb.allow_skip = 0;
  }
  full.mb.denoise = 1;
  DecoderView dec(&fast.mb);
  macroblock_encode(&fast.mb);
  macroblock_encode(&full.mb);
  EXPECT_EQ(full.mb.cbp_chroma, 1);
  mbtest::decode_macroblock(fast, dec);
  EXPECT_TRUE(planes_match(fast, dec));
  EXPECT_EQ(mbtest::check_coded_flags(&fast.mb), "");
  if (c.below_threshold) {
    EXPECT_EQ(fast.mb.cbp_chroma, 0);
    EXPECT_TRUE(reconstruction_is_reference(fast));
    return;
  }
  EXPECT_EQ(fast.mb.cbp_chroma, 1);
  EXPECT_EQ(fast.mb.dc_coded, full.mb.dc_coded);
  for (int ch = 0; ch < 2; ch++) {
    EXPECT_EQ(0, memcmp(fast.mb.chroma_dc[ch], full.mb.chroma_dc[ch], sizeof(fast.mb.chroma_dc[ch]))) << ch;
    for (int y = 0; y < fast.chroma_rows(); y++)
      EXPECT_EQ(0, memcmp(fast.mb.fdec[1 + ch] + y * REC_STRIDE, full.mb.fdec[1 + ch] + y * REC_STRIDE, 8))
          << "plane " << ch << " row " << y;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChromaShortcut, testing::ValuesIn(shortcut_cases),
                         [](const testing::TestParamInfo<ShortcutCase> &i) { return std::string(i.param.name); });

// ---- The skip probes -----------------------------------------------------------------

struct ProbeCase {
  const char *name;
  int format;
  Patch patch[2];
  int patches;
  int noise;  // random luma difference of up to +-noise
  int expect;
};

const ProbeCase probe_cases[] = {
    {"identical", 1, {}, 0, 0, 1},
    {"luma_texture", 1, {}, 0, 20, 0},
    {"luma_one_small_level", 1, {{0, 0, 0, 4, 4, 3, 0}}, 1, 0, 1},
    {"luma_two_small_levels_apart", 1, {{0, 0, 0, 4, 4, 3, 0}, {0, 8, 8, 4, 4, 3, 0}}, 2, 0, 0},
    {"chroma_dc_420", 1, {{1, 0, 0, 8, 8, 20, 0}}, 1, 0, 0},
    {"chroma_dc_422", 2, {{1, 0, 0, 8, 16, 20, 0}}, 1, 0, 0},
    {"chroma_below_threshold", 1, {{1, 0, 0, 8, 8, 1, 0}}, 1, 0, 1},
    {"chroma_ac_texture", 1, {{1, 0, 0, 8, 8, 30, 1}}, 1, 0, 0},
    {"chroma_plane_444", 3, {{1, 0, 0, 16, 16, 12, 1}}, 1, 0, 0},
};

void PrintTo(const ProbeCase &c, std::ostream *os) { *os << c.name; }

class SkipProbe : public testing::TestWithParam<ProbeCase> {};

TEST_P(SkipProbe, AcceptsOnlyResidualsThatWouldBeDropped) {
  const ProbeCase &c = GetParam();
  Mb f(c.format);
  Rng rng(11);
  f.fill_reference(0, 0, rng, 40, 200);
  f.start(1, 1, SLICE_TYPE_P, 26);
  f.source_from_reference(0, 0);
  mb_t *mb = &f.mb;
  for (int k = 0; k < c.patches; k++) {
    const Patch &p = c.patch[k];
    uint8_t *s = mb->fenc[p.plane];
    for (int y = p.y; y < p.y + p.h; y++)
      for (int x = p.x; x < p.x + p.w; x++) {
        int d = p.split && ((x - p.x) & 2) ? -p.delta : p.delta;
        s[x + y * SRC_STRIDE] = mbtest::clip_pixel(s[x + y * SRC_STRIDE] + d);
      }
  }
  for (int i = 0; c.noise && i < 256; i++) {
    uint8_t &s = mb->fenc[0][(i & 15) + (i >> 4) * SRC_STRIDE];
    s = mbtest::clip_pixel(s + rng.range(-c.noise, c.noise));
  }
  mb->skip_mc_done = 0;
  EXPECT_EQ(macroblock_probe_pskip(mb), c.expect);
  EXPECT_EQ(mb->skip_mc_done, c.expect);
  // The skip prediction is in place either way (here: vector 0).
  EXPECT_TRUE(reconstruction_is_reference(f));
}

INSTANTIATE_TEST_SUITE_P(Cases, SkipProbe, testing::ValuesIn(probe_cases),
                         [](const testing::TestParamInfo<ProbeCase> &i) { return std::string(i.param.name); });

// ---- Skip handling -------------------------------------------------------------------

struct SkipCase {
  const char *name;
  int slice;
  int type;
  int allow_skip;
  int textured;  // the source differs from the prediction
  int mvx;       // list-0 vector of P_L0 (the skip vector here is 0)
  int final_type;
  int coded;  // expects a non-zero pattern
};

const SkipCase skip_cases[] = {
    {"pskip_kept", SLICE_TYPE_P, P_SKIP, 1, 1, 0, P_SKIP, 0},
    {"pskip_not_allowed_codes_p16x16", SLICE_TYPE_P, P_SKIP, 0, 1, 0, P_L0, 1},
    {"p16x16_at_skip_vector_without_residual", SLICE_TYPE_P, P_L0, 1, 0, 0, P_SKIP, 0},
    {"p16x16_elsewhere_without_residual", SLICE_TYPE_P, P_L0, 1, 0, 8, P_L0, 0},
    {"p16x16_without_residual_not_allowed", SLICE_TYPE_P, P_L0, 0, 0, 0, P_L0, 0},
    {"bskip_kept", SLICE_TYPE_B, B_SKIP, 1, 1, 0, B_SKIP, 0},
    {"bskip_not_allowed_codes_direct", SLICE_TYPE_B, B_SKIP, 0, 1, 0, B_DIRECT, 1},
    {"direct_without_residual", SLICE_TYPE_B, B_DIRECT, 1, 0, 0, B_SKIP, 0},
};

void PrintTo(const SkipCase &c, std::ostream *os) { *os << c.name; }

class SkipHandling : public testing::TestWithParam<SkipCase> {};

TEST_P(SkipHandling, TypeResidualAndQp) {
  const SkipCase &c = GetParam();
  Mb f(1);
  Rng rng(5);
  f.flat_reference(0, 0, 90, 120, 140);
  f.start(1, 1, c.slice, 30);
  mb_t *mb = &f.mb;
  mb->last_qp = 24;  // the previous macroblock's
  f.source_from_reference(0, 0);
  if (c.textured)
    for (int i = 0; i < 256; i++) mb->fenc[0][(i & 15) + (i >> 4) * SRC_STRIDE] = (uint8_t)rng.range(40, 200);
  mb->type = c.type;
  mb->partition = PART_16x16;
  mb->allow_skip = c.allow_skip;
  if (c.type == P_L0) {
    set_inter_16x16(mb, P_L0);
    mb_cache_set_mv(mb, 0, 0, 0, 4, 4, c.mvx, 0);
  }
  // Direct prediction: list 0 reference 0 at vector 0.
  for (int i = 0; i < 4; i++) {
    mb->direct_ref[0][i] = 0;
    mb->direct_ref[1][i] = -1;
  }
  memset(mb->direct_mv, 0, sizeof(mb->direct_mv));

  DecoderView dec(mb);
  macroblock_encode(mb);
  EXPECT_EQ(mb->type, c.final_type);
  EXPECT_EQ(mb->cbp_luma != 0 || mb->cbp_chroma != 0, c.coded != 0);
  EXPECT_EQ(mbtest::check_coded_flags(mb), "");
  // A macroblock without mb_qp_delta has the previous QP.
  EXPECT_EQ(mb->qp, c.coded ? 30 : 24);
  const int pos = mb_cache_pos(0, 0);
  if (c.final_type == P_SKIP || (c.type == P_SKIP && c.final_type == P_L0)) {
    EXPECT_EQ(mb->ref_index[0][pos], 0);
    EXPECT_EQ(mb->mv[0][pos][0], 0);
    EXPECT_EQ(mb->mv[0][pos][1], 0);
  }
  if (c.coded) {
    mbtest::decode_macroblock(f, dec);
    EXPECT_TRUE(planes_match(f, dec));
  } else {
    EXPECT_TRUE(reconstruction_is_reference(f));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SkipHandling, testing::ValuesIn(skip_cases),
                         [](const testing::TestParamInfo<SkipCase> &i) { return std::string(i.param.name); });

// ---- Motion compensation ---------------------------------------------------------------

// Vectors in quarter samples, multiples of 8 so that luma and chroma land on
// whole samples; the expected prediction then reads the references with
// the decoder's clamping to the picture.
struct McCase {
  const char *name;
  int format;
  int slice;
  int type;
  int partition;
  int sub[4];
  // Per 4x4 block in raster order: reference (-1 unused) and vector, per list.
  int ref[2][16];
  int mv[2][16][2];
  int direct;  // B_8x8 sub-blocks of SUB_DIRECT_8x8 use list 1 ref 1 at (16, 8)
  int weighted;  // list-0 references carry explicit weights (P slices)
  int weightb;   // implicit bi-prediction weights
};

// Fills a case's per-block motion from per-partition values.
McCase make_case(const char *name, int format, int slice, int type, int partition, const int sub[4],
                 const int (*refs)[2], const int (*mvs)[2][2], int direct = 0, int weighted = 0, int weightb = 0) {
  McCase c;
  memset(&c, 0, sizeof(c));
  c.name = name;
  c.format = format;
  c.slice = slice;
  c.type = type;
  c.partition = partition;
  for (int i = 0; i < 4; i++) c.sub[i] = sub ? sub[i] : SUB_L0_8x8;
  c.direct = direct;
  c.weighted = weighted;
  c.weightb = weightb;
  for (int b = 0; b < 16; b++) {
    int x = b & 3, y = b >> 2;
    int part;  // which entry of refs/mvs serves block (x, y)
    if (type == P_8x8 || type == B_8x8) {
      int i8 = (y >> 1) * 2 + (x >> 1);
      int s = c.sub[i8] % 4;  // 8x8, 8x4, 4x8, 4x4
      int k = s == 0 ? 0 : s == 1 ? (y & 1) : s == 2 ? (x & 1) : (y & 1) * 2 + (x & 1);
      part = i8 * 4 + k;
    } else {
      part = partition == PART_16x8 ? y >> 1 : partition == PART_8x16 ? x >> 1 : 0;
    }
    for (int l = 0; l < 2; l++) {
      c.ref[l][b] = refs[part][l];
      c.mv[l][b][0] = mvs[part][l][0];
      c.mv[l][b][1] = mvs[part][l][1];
    }
  }
  return c;
}

std::vector<McCase> mc_cases() {
  std::vector<McCase> v;
  const int r16[1][2] = {{0, -1}};
  const int m16[1][2][2] = {{{8, -16}, {0, 0}}};
  v.push_back(make_case("p16x16_420", 1, SLICE_TYPE_P, P_L0, PART_16x16, nullptr, r16, m16));
  v.push_back(make_case("p16x16_422", 2, SLICE_TYPE_P, P_L0, PART_16x16, nullptr, r16, m16));
  v.push_back(make_case("p16x16_444", 3, SLICE_TYPE_P, P_L0, PART_16x16, nullptr, r16, m16));
  const int rfar[1][2] = {{1, -1}};
  const int mfar[1][2][2] = {{{-4000, 3000}, {0, 0}}};
  v.push_back(make_case("far_outside_420", 1, SLICE_TYPE_P, P_L0, PART_16x16, nullptr, rfar, mfar));
  const int r2[2][2] = {{0, -1}, {1, -1}};
  const int m2[2][2][2] = {{{16, 8}, {0, 0}}, {{-24, 32}, {0, 0}}};
  v.push_back(make_case("p16x8_420", 1, SLICE_TYPE_P, P_L0, PART_16x8, nullptr, r2, m2));
  v.push_back(make_case("p8x16_422", 2, SLICE_TYPE_P, P_L0, PART_8x16, nullptr, r2, m2));
  const int subs[4] = {SUB_L0_8x8, SUB_L0_8x4, SUB_L0_4x8, SUB_L0_4x4};
  int r8[16][2], m8[16][2][2];
  for (int i = 0; i < 16; i++) {
    r8[i][0] = i & 1;
    r8[i][1] = -1;
    m8[i][0][0] = 8 * (i % 5) - 16;
    m8[i][0][1] = 8 * (i % 3) - 8;
    m8[i][1][0] = m8[i][1][1] = 0;
  }
  v.push_back(make_case("p8x8_sub_partitions_420", 1, SLICE_TYPE_P, P_8x8, PART_8x8, subs, r8, m8));
  v.push_back(make_case("p8x8_sub_partitions_422", 2, SLICE_TYPE_P, P_8x8, PART_8x8, subs, r8, m8));
  const int rbi[1][2] = {{0, 1}};
  const int mbi[1][2][2] = {{{8, 8}, {-16, 24}}};
  v.push_back(make_case("b_bi_16x16_420", 1, SLICE_TYPE_B, B_BI_BI, PART_16x16, nullptr, rbi, mbi));
  v.push_back(make_case("b_bi_16x16_444", 3, SLICE_TYPE_B, B_BI_BI, PART_16x16, nullptr, rbi, mbi));
  const int rb2[2][2] = {{-1, 0}, {1, -1}};
  const int mb2[2][2][2] = {{{0, 0}, {8, -8}}, {{-8, 16}, {0, 0}}};
  v.push_back(make_case("b_l1_l0_16x8_422", 2, SLICE_TYPE_B, B_L1_L0, PART_16x8, nullptr, rb2, mb2));
  const int bsubs[4] = {SUB_DIRECT_8x8, SUB_L1_8x8, SUB_BI_8x8, SUB_L0_8x8};
  int rb8[16][2], mb8[16][2][2];
  for (int i = 0; i < 16; i++) {
    int i8 = i / 4;
    rb8[i][0] = i8 == 1 ? -1 : 0;
    rb8[i][1] = i8 == 3 ? -1 : 1;
    mb8[i][0][0] = 8 * i8;
    mb8[i][0][1] = -8 * i8;
    mb8[i][1][0] = -8 * i8;
    mb8[i][1][1] = 16;
  }
  v.push_back(make_case("b8x8_with_direct_420", 1, SLICE_TYPE_B, B_8x8, PART_8x8, bsubs, rb8, mb8, 1));
  v.push_back(make_case("p16x8_weighted_420", 1, SLICE_TYPE_P, P_L0, PART_16x8, nullptr, r2, m2, 0, 1));
  v.push_back(make_case("p8x8_weighted_422", 2, SLICE_TYPE_P, P_8x8, PART_8x8, subs, r8, m8, 0, 1));
  v.push_back(make_case("p16x16_weighted_444", 3, SLICE_TYPE_P, P_L0, PART_16x16, nullptr, r16, m16, 0, 1));
  // Weights of list 0 apply to P slices only.
  v.push_back(make_case("b_l0_unweighted_420", 1, SLICE_TYPE_B, B_L0_L0, PART_16x16, nullptr, r16, m16, 0, 1));
  const int rfar0[1][2] = {{1, 0}};  // POCs -4 and 2 around 0: weights 22 and 42
  v.push_back(make_case("b_bi_implicit_420", 1, SLICE_TYPE_B, B_BI_BI, PART_16x16, nullptr, rfar0, mbi, 0, 0, 1));
  v.push_back(make_case("b_bi_implicit_off_420", 1, SLICE_TYPE_B, B_BI_BI, PART_16x16, nullptr, rfar0, mbi, 0, 0, 0));
  return v;
}

void PrintTo(const McCase &c, std::ostream *os) { *os << c.name; }

class MotionCompensation : public testing::TestWithParam<McCase> {};

TEST_P(MotionCompensation, PredictsEveryBlockFromItsVectors) {
  const McCase &c = GetParam();
  Mb f(c.format);
  Rng rng(3);
  for (int l = 0; l < 2; l++)
    for (int r = 0; r < 2; r++) f.fill_reference(l, r, rng, 0, 255);
  f.param.weightb = c.weightb;
  f.start(1, 1, c.slice, 26);
  mb_t *mb = &f.mb;
  mb->poc = 0;
  // Explicit weights per list-0 reference: luma, U, V (clause 8.4.2.3.2).
  mc_weight_t weights[2][3];
  const int wt[2][3][3] = {{{1, 3, 5}, {0, 1, -7}, {2, 5, 2}}, {{3, 7, -20}, {1, 1, 30}, {0, 2, 0}}};
  for (int r = 0; r < 2; r++)
    for (int p = 0; p < 3; p++) {
      mc_weight_t *w = &weights[r][p];
      mc_weight_none(w);
      w->denom = wt[r][p][0], w->scale = wt[r][p][1], w->offset = wt[r][p][2];
      f.mc.weight_cache(&f.mc, w);
    }
  for (int r = 0; r < 2; r++) mb->ref[0][r].weight = c.weighted ? weights[r] : nullptr;
  mb->type = c.type;
  mb->partition = c.partition;
  for (int i = 0; i < 4; i++) mb->sub_partition[i] = c.sub[i];
  int ref[2][16], mv[2][16][2];
  memcpy(ref, c.ref, sizeof(ref));
  memcpy(mv, c.mv, sizeof(mv));
  for (int b = 0; b < 16; b++) {
    const int x = b & 3, y = b >> 2;
    const bool direct = c.direct && mb->sub_partition[(y >> 1) * 2 + (x >> 1)] == SUB_DIRECT_8x8;
    if (direct) {
      ref[0][b] = -1, ref[1][b] = 1;
      mv[1][b][0] = 16, mv[1][b][1] = 8;
    }
    for (int l = 0; l < 2; l++) {
      mb_cache_set_ref(mb, l, x, y, 1, 1, direct ? -1 : ref[l][b]);
      mb_cache_set_mv(mb, l, x, y, 1, 1, mv[l][b][0], mv[l][b][1]);
    }
  }
  // The direct prediction, per 4x4 block in coding order.
  for (int i8 = 0; i8 < 4; i8++) {
    mb->direct_ref[0][i8] = -1;
    mb->direct_ref[1][i8] = 1;
  }
  for (int i = 0; i < 16; i++) {
    mb->direct_mv[1][i][0] = 16, mb->direct_mv[1][i][1] = 8;
    mb->direct_mv[0][i][0] = mb->direct_mv[0][i][1] = 0;
  }

  macroblock_mc(mb);

  const int rows = mb->plane_count == 3 ? 16 : f.chroma_rows();
  const int cw = mb->plane_count == 3 ? 1 : 2, chh = mb->plane_count == 3 ? 1 : 16 / rows;
  for (int b = 0; b < 16; b++) {
    const int bx = b & 3, by = b >> 2;
    // Components: luma, then U and V (their own planes in 4:4:4).
    for (int comp = 0; comp < 3; comp++) {
      const bool luma_like = comp == 0 || mb->plane_count == 3;
      const int sx = luma_like ? 1 : cw, sy = luma_like ? 1 : chh;
      const int w = 4 / sx, h = 4 / sy;
      const int x0 = 4 * bx / sx, y0 = 4 * by / sy;
      const int mbw = 16 / sx, mbh = 16 / sy;
      const uint8_t *got = mb->fdec[comp] + x0 + y0 * REC_STRIDE;
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
          int pred[2], n = 0;
          for (int l = 0; l < 2; l++) {
            if (ref[l][b] < 0) continue;
            int dx = mv[l][b][0] / 4 / sx, dy = mv[l][b][1] / 4 / sy;
            pred[n++] = f.ref_sample(l, ref[l][b], comp, mbw * mb->mb_x + x0 + x + dx, mbh * mb->mb_y + y0 + y + dy);
          }
          int expect = pred[0];
          if (n == 2) {
            // Clause 8.4.2.3: implicit weights from the POC distances, or
            // the plain average.
            int w0 = 32, w1 = 32;
            if (c.weightb) {
              int poc0 = mb->ref[0][ref[0][b]].poc, poc1 = mb->ref[1][ref[1][b]].poc;
              int tb = 0 - poc0, td = poc1 - poc0;
              int tx = (16384 + abs(td / 2)) / td;
              int dsf = (tb * tx + 32) >> 6;
              if (dsf >> 2 >= -64 && dsf >> 2 <= 128) w0 = 64 - (dsf >> 2), w1 = dsf >> 2;
            }
            expect = mbtest::clip_pixel((pred[0] * w0 + pred[1] * w1 + 32) >> 6);
          } else if (c.weighted && c.slice == SLICE_TYPE_P && ref[0][b] >= 0) {
            const int *w = wt[ref[0][b]][comp];
            int s = pred[0];
            expect = w[0] ? mbtest::clip_pixel(((s * w[1] + (1 << (w[0] - 1))) >> w[0]) + w[2])
                          : mbtest::clip_pixel(s * w[1] + w[2]);
          }
          ASSERT_EQ(got[x + y * REC_STRIDE], expect) << "block " << b << " component " << comp << " at " << x << ","
                                                     << y;
        }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MotionCompensation, testing::ValuesIn(mc_cases()),
                         [](const testing::TestParamInfo<McCase> &i) { return std::string(i.param.name); });


// ---- Partition encoders of rate-distortion -------------------------------------------

struct PartitionCase {
  const char *name;
  int format;
  int t8x8;
  int by_4x4;  // encode 4x4 block by 4x4 block (else 8x8 by 8x8)
  int qp;
  int dct_decimate;
  int lossless;
};

const PartitionCase partition_cases[] = {
    {"p8x8_4x4_transform_420", 1, 0, 0, 26, 1, 0}, {"p8x8_8x8_transform_422", 2, 1, 0, 30, 1, 0},
    {"p8x8_8x8_transform_444", 3, 1, 0, 34, 0, 0}, {"p4x4_420", 1, 0, 1, 22, 1, 0},
    {"p4x4_444", 3, 0, 1, 28, 1, 0},               {"p8x8_lossless_420", 1, 0, 0, 0, 1, 1},
    {"p8x8_lossless_422", 2, 1, 0, 0, 1, 1},
};

void PrintTo(const PartitionCase &c, std::ostream *os) { *os << c.name; }

class Partitions : public testing::TestWithParam<PartitionCase> {};

// Each block's luma is coded exactly as a decoder reads it back, and the
// pattern of the macroblock follows the blocks.
TEST_P(Partitions, LumaMatchesTheDecoderBlockByBlock) {
  const PartitionCase &c = GetParam();
  Mb f(c.format, c.lossless);
  Rng rng(c.qp + 100 * c.by_4x4);
  f.fill_reference(0, 0, rng, 30, 220);
  f.start(1, 1, SLICE_TYPE_P, c.qp, c.dct_decimate);
  f.source_from_reference(0, 0);
  mb_t *mb = &f.mb;
  // Texture in three of the four 8x8 blocks, none in block 2 (chroma
  // everywhere).
  for (int ch = 1; mb->plane_count == 1 && ch <= 2; ch++)
    for (int y = 0; y < f.chroma_rows(); y++)
      for (int x = 0; x < 8; x++) {
        uint8_t &s = mb->fenc[ch][x + y * SRC_STRIDE];
        s = mbtest::clip_pixel(s + rng.range(-20, 20));
      }
  for (int p = 0; p < mb->plane_count; p++)
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) {
        if (x < 8 && y >= 8) continue;
        uint8_t &s = mb->fenc[p][x + y * SRC_STRIDE];
        s = mbtest::clip_pixel(s + rng.range(-30, 30));
      }
  set_inter_16x16(mb, P_L0);
  mb->transform_8x8 = c.t8x8;
  macroblock_mc(mb);
  DecoderView dec(mb);
  mb->cbp_luma = 0;
  if (c.by_4x4) {
    for (int i = 0; i < 16; i++) macroblock_encode_p4x4(mb, i);
  } else {
    for (int i = 0; i < 4; i++) macroblock_encode_p8x8(mb, i);
  }
  EXPECT_EQ(mb->cbp_luma, 0xb);
  // The chroma pattern is the whole macroblock's business.
  EXPECT_EQ(mbtest::check_coded_flags(mb, false), "");
  mbtest::decode_macroblock(f, dec);
  for (int p = 0; p < mb->plane_count; p++) EXPECT_TRUE(mbtest::same_plane(mb, dec, p, 16, 16)) << "plane " << p;
  // Lossless partitions reconstruct the source, chroma included.
  if (c.lossless) {
    EXPECT_TRUE(reconstruction_is_source(f));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Partitions, testing::ValuesIn(partition_cases),
                         [](const testing::TestParamInfo<PartitionCase> &i) { return std::string(i.param.name); });

}  // namespace
