// Rate-distortion decisions and trellis quantisation: I_PCM where it is cheaper, the RD choice against the costs of
// forced candidates, and trellis (CAVLC and CABAC) never costing more than plain rounding.
#include <stdlib.h>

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

  void start_rd_slice(int slice_type) {
    cavlc_init();
    param.cabac = 0;  // the coder counting the bits is CAVLC
    start_slice(slice_type);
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

}  // namespace
}  // namespace analyse_test
