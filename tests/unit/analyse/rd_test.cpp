// Rate-distortion decisions and trellis quantisation: I_PCM where it is cheaper, the RD choice against the costs of
// forced candidates, and trellis (CAVLC and CABAC) never costing more than plain rounding.
#include <stdlib.h>

#include "dsp/deblock.h"
#include "encoder/analyse/rd.h"
#include "encoder/entropy/cabac.h"
#include "encoder/entropy/entropy.h"
#include "encoder/recon/trellis.h"
#include "tests/unit/analyse/fixture.h"

namespace analyse_test {
namespace {

// The analysis with a CAVLC coder counting its bits.
class RdTest : public AnalyseTest {
 protected:
  entropy_t entropy{};
  bit_writer_t bs{};
  std::vector<uint8_t> out = std::vector<uint8_t>(1 << 16);

  void start_rd_slice(int slice_type, int deblock_on = 0) {
    cavlc_init();
    param.cabac = 0;  // the coder counting the bits is CAVLC
    start_slice(slice_type, 1, deblock_on);
    entropy_init(&entropy, &entropy_cavlc, &quantf, 100, 1, 1, 1);
    bs_init(&bs, out.data(), (int)out.size());
    const entropy_slice_t es = {&bs, slice_type, 0, {mb.ref_count[0], mb.ref_count[1]}, 26, 0};
    entropy_cavlc.slice_begin(&entropy, &es);
    a.entropy = &entropy;
    mb.trellis_bits = entropy_trellis_bits;
    mb.trellis_bits_ctx = &entropy;
  }
};

// Noise at QP 1 costs more bits coded than as raw samples: I_PCM. A smooth
// picture at the same QP is predicted, not sent raw.
TEST_F(RdTest, PcmWhereItIsCheaper) {
  const struct {
    const char *name;
    int noisy, pcm;
  } cases[] = {{"noise", 1, 1}, {"gradient", 0, 0}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    param.subme = 7;
    open(32, 32);
    fill(&src, [&](int x, int y) { return c.noisy ? (int)(noise((uint32_t)x, (uint32_t)y) % 256) : 4 * x + 2 * y; });
    start_rd_slice(SLICE_TYPE_I);
    mb_cache_load(&mb, 1, 1);
    macroblock_analyse(&mb, &a, 1);
    EXPECT_EQ(c.pcm, mb.type == I_PCM) << mb.type;
  }
}

// The intra type RD picks is the one whose own RD cost, measured alone, is
// the lowest of the candidates (16x16 first, then 4x4, then 8x8, by strict
// improvement), on several textures.
TEST_F(RdTest, IntraChoiceIsTheCheapestRdCandidate) {
  param.subme = 11;  // every candidate measured
  for (uint32_t seed = 1; seed <= 6; seed++) {
    SCOPED_TRACE(seed);
    open(32, 32);
    fill(&src, [&](int x, int y) { return (int)(noise((uint32_t)x / (seed % 3 + 1), (uint32_t)y, seed) % 64) + 8 * x; });
    start_rd_slice(SLICE_TYPE_I);
    // The neighbours coded first.
    for (int i = 0; i < 3; i++) {
      mb_cache_load(&mb, i & 1, i >> 1);
      macroblock_analyse(&mb, &a, 26);
      macroblock_encode(&mb);
      mb_cache_save(&mb);
      mb.last_qp = mb.qp;
    }
    mb_cache_load(&mb, 1, 1);
    macroblock_analyse(&mb, &a, 20 + 2 * (int)seed);
    const int chosen = mb.type;
    ASSERT_NE(I_PCM, chosen);
    mb_decision_t saved = a.d;
    mb.trellis = param.trellis == 2;  // as inside the analysis
    int best = COST_MAX, best_type = -1;
    for (int type : {I_16x16, I_4x4, I_8x8}) {
      a.d = saved;
      a.d.type = type;
      const int cost = rd_mb_cost(&mb, &a, nullptr);
      if (cost < best) best = cost, best_type = type;
    }
    EXPECT_EQ(best_type, chosen);
  }
}

// The deblocked reconstruction RD measures (subme 9) is what the real filter
// makes of the macroblock's inner edges, luma and chroma: the macroblock's
// planes run through the filter of the slice (chroma as U,V pairs) give the
// same samples and so the same distortion, and the chroma edges do change.
TEST_F(RdTest, DeblockedDistortionIsTheRealFilters) {
  deblock_function_t df{};
  deblock_init(0, &df);
  deblock_select_chroma(&df, 1);
  int chroma_changed = 0;
  for (int qp : {30, 38, 46}) {
    SCOPED_TRACE(qp);
    param.subme = 9;
    open(32, 32);
    mbf.deblock = &df;
    fill(&src, [&](int x, int y) { return (int)(noise((uint32_t)x / 2, (uint32_t)y, (uint32_t)qp) % 96) + 3 * x; });
    for (int y = 0; y < src.chroma.height; y++)
      for (int x = 0; x < src.chroma.width; x++) *src.chroma.at(x, y) = (uint8_t)(60 + 3 * x + 2 * y + noise((uint32_t)x, (uint32_t)y, 7) % 24);
    start_rd_slice(SLICE_TYPE_I, 1);
    mb_cache_load(&mb, 1, 1);
    macroblock_analyse(&mb, &a, qp);
    ASSERT_TRUE(a.deblock_rd);
    ASSERT_EQ(0, analyse_update_cache(&mb, &a));
    macroblock_encode(&mb);
    // The unfiltered macroblock as the slice holds it: luma, U,V pairs.
    uint8_t luma[16 * 16], pairs[16 * 8];
    for (int y = 0; y < 16; y++) memcpy(luma + 16 * y, mb.fdec[0] + y * REC_STRIDE, 16);
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++) {
        pairs[16 * y + 2 * x] = mb.fdec[1][x + y * REC_STRIDE];
        pairs[16 * y + 2 * x + 1] = mb.fdec[2][x + y * REC_STRIDE];
      }
    deblock_mb_t d{};
    d.plane[0] = luma;
    d.stride[0] = 16;
    d.plane[1] = pairs;
    d.stride[1] = 16;
    d.chroma_format = 1;
    d.qp = mb.qp;
    d.qpc = chroma_qp_table()[mb.qp];
    d.intra = 1;
    d.transform_8x8 = mb.transform_8x8;
    d.inner = 1;
    d.alpha_offset = d.beta_offset = 0;
    deblock_macroblock(&df, &d);
    uint8_t before[2][64];
    for (int y = 0; y < 8; y++)
      for (int pl = 0; pl < 2; pl++) memcpy(before[pl] + 8 * y, mb.fdec[1 + pl] + y * REC_STRIDE, 8);
    rd_deblock_inner(&mb);
    uint64_t ssd_luma = 0, ssd_chroma = 0;
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) {
        ASSERT_EQ(luma[16 * y + x], mb.fdec[0][x + y * REC_STRIDE]) << x << "," << y;
        const int e = mb.fenc[0][x + y * SRC_STRIDE] - luma[16 * y + x];
        ssd_luma += (uint64_t)(e * e);
      }
    for (int pl = 0; pl < 2; pl++)
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
          const int v = pairs[16 * y + 2 * x + pl];
          ASSERT_EQ(v, mb.fdec[1 + pl][x + y * REC_STRIDE]) << "plane " << pl + 1 << " " << x << "," << y;
          chroma_changed += v != before[pl][8 * y + x];
          const int e = mb.fenc[1 + pl][x + y * SRC_STRIDE] - v;
          ssd_chroma += (uint64_t)(e * e);
        }
    EXPECT_EQ(ssd_luma + ((ssd_chroma * a.d.chroma_lambda2_offset + 128) >> 8), rd_distortion(&mb, &a));
  }
  EXPECT_GT(chroma_changed, 0) << "the chroma edges should be filtered";
}

// Trellis never ends above the RD cost of the nearest rounding nor of the
// deadzone quantiser, and never rounds a level above its nearest value, with
// and without psy-trellis, for both coders (CABAC with the state-cost
// trellis). The CABAC trellis reaches the best of all choices between each
// coefficient's nearest level and the one below it (searched exhaustively on
// 4x4 blocks of at most 10 levels) in nearly every block, and in no block
// does it end further from that optimum than a plain rounding.
TEST_F(RdTest, TrellisNeverCostsMoreThanRounding) {
  for (int cabac = 0; cabac <= 1; cabac++) {
    SCOPED_TRACE(cabac ? "CABAC" : "CAVLC");
    open(16, 16);
    start_rd_slice(SLICE_TYPE_P);
    if (cabac) {
      cabac_init();
      entropy_init(&entropy, &entropy_cabac, &quantf, 100, 1, 1, 1);
      bs_init(&bs, out.data(), (int)out.size());
      const entropy_slice_t es = {&bs, SLICE_TYPE_P, 0, {1, 0}, 26, 0};
      entropy_cabac.slice_begin(&entropy, &es);
    }
    uint32_t r = 12345;
    auto rnd = [&]() { return (r = r * 1664525u + 1013904223u) >> 8; };
    int exhaustive = 0, optimal = 0, improved = 0;
    for (int size : {16, 64}) {
      uint8_t scanpos[64];
      trellis_scan_positions(size == 16 ? scan[0].scan_4x4 : scan[0].scan_8x8, size, scanpos);
      for (int t = 0; t < 300; t++) {
        const int qp = 10 + (int)(rnd() % 35);
        const int intra = (int)(rnd() & 1);
        const uint16_t *qmul = size == 16 ? quant->list4[intra ? CQM_4IY : CQM_4PY]->qmul[qp]
                                          : quant->list8[intra ? CQM_8IY : CQM_8PY]->qmul[qp];
        const uint16_t *qround = size == 16 ? quant->list4[intra ? CQM_4IY : CQM_4PY]->qround[qp]
                                            : quant->list8[intra ? CQM_8IY : CQM_8PY]->qround[qp];
        const uint32_t *qinv = size == 16 ? quant->list4[intra ? CQM_4IY : CQM_4PY]->qmul_inverse[qp]
                                          : quant->list8[intra ? CQM_8IY : CQM_8PY]->qmul_inverse[qp];
        const int ac = size == 16 && (rnd() % 4 == 0);
        // A third of the blocks with psy-trellis against a random source.
        int16_t source[64];
        for (int i = 0; i < size; i++) source[i] = (int16_t)((int)(rnd() % 4001) - 2000);
        const int psy = t % 3 == 0 ? 1 + (int)(rnd() % 64) : 0;
        const int cat = size == 64 ? DCT_LUMA_8x8 : ac ? DCT_LUMA_AC : DCT_LUMA_4x4;
        const trellis_block_t b = {size,
                                   ac,
                                   qmul,
                                   qround,
                                   qinv,
                                   scanpos,
                                   trellis_lambda2_by_qp[intra][qp],
                                   entropy_trellis_bits,
                                   &entropy,
                                   0,
                                   psy ? source : nullptr,
                                   psy,
                                   cabac ? entropy.cabac.cb.state : nullptr,
                                   cat,
                                   0,
                                   0};
        int16_t coef[64], trellis[64], nearest[64], deadzone[64];
        const int amp = 1 + (int)(rnd() % 3000);
        for (int i = 0; i < size; i++) {
          // Mostly small values, the low frequencies larger.
          const int scale = i < size / 4 ? amp : amp / 4 + 1;
          coef[i] = (int16_t)((int)(rnd() % (2 * scale + 1)) - scale);
        }
        if (ac) coef[scanpos[0]] = 0;
        memcpy(trellis, coef, sizeof(coef));
        trellis_quant(&b, trellis);
        for (int i = 0; i < size; i++) {
          const int c = abs(coef[i]), sign = coef[i] < 0 ? -1 : 1;
          nearest[i] = (int16_t)(sign * (int)(((int64_t)c * qmul[i] + (1 << 15)) >> 16));
          deadzone[i] = (int16_t)(sign * (int)(((int64_t)(c + qround[i]) * qmul[i]) >> 16));
          EXPECT_LE(abs(trellis[i]), abs(nearest[i]));
          EXPECT_TRUE(trellis[i] == 0 || (trellis[i] < 0) == (coef[i] < 0));
        }
        if (ac) nearest[scanpos[0]] = deadzone[scanpos[0]] = 0;
        const int64_t ct = trellis_cost(&b, coef, trellis);
        const int64_t cn = trellis_cost(&b, coef, nearest), cd = trellis_cost(&b, coef, deadzone);
        EXPECT_LE(ct, cn) << "size " << size << " qp " << qp << " case " << t;
        EXPECT_LE(ct, cd) << "size " << size << " qp " << qp << " case " << t;
        improved += ct < cn && ct < cd;
        // Every choice between the nearest level and the one below it.
        int where[16], count = 0;
        for (int i = 0; i < size; i++)
          if (nearest[i]) where[count < 16 ? count : 15] = i, count++;
        if (!cabac || size != 16 || count > 10) continue;
        int64_t best = INT64_MAX;
        for (int m = 0; m < 1 << count; m++) {
          int16_t levels[16];
          memcpy(levels, nearest, sizeof(levels));
          for (int k = 0; k < count; k++)
            if (m >> k & 1) levels[where[k]] = (int16_t)(nearest[where[k]] + (coef[where[k]] < 0 ? 1 : -1));
          const int64_t c = trellis_cost(&b, coef, levels);
          if (c < best) best = c;
        }
        exhaustive++;
        optimal += ct == best;
        EXPECT_LE(ct - best, (cn < cd ? cn : cd) - best) << "qp " << qp << " case " << t;
      }
    }
    EXPECT_GT(improved, 100) << "the trellis should beat both roundings on many blocks";
    if (cabac) {
      EXPECT_GT(exhaustive, 50);
      EXPECT_GE(optimal * 100, exhaustive * 95) << optimal << " of " << exhaustive << " blocks optimal";
    }
  }
}

// The CABAC trellis of DC blocks (chroma DC of 4 and 8 coefficients, the
// 16x16 luma DC; every position with the DC quantiser, unweighted) never
// costs more than either rounding, never rounds above the nearest level,
// and reaches the best of all choices between each coefficient's nearest
// level and the one below it in nearly every block.
TEST_F(RdTest, CabacTrellisOfDcBlocks) {
  open(16, 16);
  start_rd_slice(SLICE_TYPE_P);
  cabac_init();
  uint32_t r = 777;
  auto rnd = [&]() { return (r = r * 1664525u + 1013904223u) >> 8; };
  static const uint8_t identity[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const struct {
    int size, cat, chroma_format;
  } kinds[] = {{4, DCT_CHROMA_DC, 1}, {8, DCT_CHROMA_DC, 2}, {16, DCT_LUMA_DC, 1}};
  for (const auto &kind : kinds) {
    SCOPED_TRACE(kind.size);
    entropy_init(&entropy, &entropy_cabac, &quantf, 122, kind.chroma_format, 1, 1);
    bs_init(&bs, out.data(), (int)out.size());
    const entropy_slice_t es = {&bs, SLICE_TYPE_P, 0, {1, 0}, 26, 0};
    entropy_cabac.slice_begin(&entropy, &es);
    int optimal = 0, blocks = 0;
    for (int t = 0; t < 300; t++) {
      const int qp = 12 + (int)(rnd() % 35);
      const quant4_list_t *l = quant->list4[kind.cat == DCT_CHROMA_DC ? CQM_4PC : CQM_4IY];
      uint16_t qmul[16], qround[16];
      uint32_t qinv[16];
      for (int i = 0; i < 16; i++) {
        qmul[i] = (uint16_t)(l->qmul[qp][0] >> 1);
        qround[i] = (uint16_t)(l->qround[qp][0] << 1);
        qinv[i] = 2 * l->qmul_inverse[qp][0];
      }
      trellis_block_t b = {kind.size, 0, qmul, qround, qinv, identity, trellis_lambda2_by_qp[0][qp],
                           entropy_trellis_bits, &entropy, 0, nullptr, 0, entropy.cabac.cb.state, kind.cat, 0, 1};
      int16_t coef[16], levels[16], nearest[16], deadzone[16];
      const int amp = 1 + (int)(rnd() % (kind.size == 16 ? 1000u : 6000u));
      for (int i = 0; i < kind.size; i++) coef[i] = (int16_t)((int)(rnd() % (2 * amp + 1)) - amp);
      memcpy(levels, coef, sizeof(coef));
      trellis_quant_cabac(&b, levels);
      int count = 0, where[16];
      for (int i = 0; i < kind.size; i++) {
        const int c = abs(coef[i]), sign = coef[i] < 0 ? -1 : 1;
        nearest[i] = (int16_t)(sign * (int)(((int64_t)c * qmul[i] + (1 << 15)) >> 16));
        deadzone[i] = (int16_t)(sign * (int)(((int64_t)(c + qround[i]) * qmul[i]) >> 16));
        EXPECT_LE(abs(levels[i]), abs(nearest[i]));
        if (nearest[i]) where[count++] = i;
      }
      const int64_t ct = trellis_cost(&b, coef, levels);
      EXPECT_LE(ct, trellis_cost(&b, coef, nearest)) << "qp " << qp << " case " << t;
      EXPECT_LE(ct, trellis_cost(&b, coef, deadzone)) << "qp " << qp << " case " << t;
      if (count > 10) continue;
      int64_t best = INT64_MAX;
      for (int m = 0; m < 1 << count; m++) {
        int16_t alt[16];
        memcpy(alt, nearest, sizeof(alt));
        for (int k = 0; k < count; k++)
          if (m >> k & 1) alt[where[k]] = (int16_t)(nearest[where[k]] + (coef[where[k]] < 0 ? 1 : -1));
        const int64_t c = trellis_cost(&b, coef, alt);
        if (c < best) best = c;
      }
      blocks++;
      optimal += ct == best;
    }
    EXPECT_GT(blocks, 50);
    EXPECT_GE(optimal * 100, blocks * 95) << optimal << " of " << blocks << " blocks optimal";
  }
}

}  // namespace
}  // namespace analyse_test
