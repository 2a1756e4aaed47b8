// The analysis metrics: SAD or SATD for mode decision and search by lossless coding, subme and the search method.
#include <gtest/gtest.h>

#include "dsp/pixel.h"
#include "encoder/analyse/metrics.h"

namespace {

// Runs metrics_choose over a small table of settings and checks that each chosen function pointer
// equals the expected entry of the table filled by pixel_init. Mode decision and search have
// separate expectations, because one can use SATD while the other stays on SAD.
TEST(Metrics, ChoiceFollowsTheSettings) {
  pixel_metric_table_t t;
  pixel_init(0, &t);
  struct Case {
    int lossless, subme, tesa, cpu_independent, chroma;
    bool mode_satd, search_satd, chroma422;
  };
  // The rows show that SATD search needs tesa as well as SATD mode decision, that subme 1 or
  // lossless forces SAD even with tesa, and that only chroma format 2 selects the 8x16 chroma
  // functions.
  const Case cases[] = {
      {0, 7, 0, 0, 1, true, false, false},  {0, 7, 1, 0, 2, true, true, true},
      {0, 1, 1, 0, 1, false, false, false}, {1, 7, 1, 0, 2, false, false, true},
      {0, 2, 1, 1, 3, true, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "lossless " << c.lossless << " subme " << c.subme << " tesa " << c.tesa);
    metric_choice_t m;
    metrics_choose(&m, &t, c.lossless, c.subme, c.tesa, c.cpu_independent, c.chroma);
    for (int i = 0; i < 8; i++) {
      // Only the SAD case distinguishes the aligned from the unaligned entry.
      EXPECT_EQ(m.mode_cmp[i], c.mode_satd ? t.satd[i] : t.sad_a16[i]);
      EXPECT_EQ(m.mode_cmp_unaligned[i], c.mode_satd ? t.satd[i] : t.sad[i]);
      EXPECT_EQ(m.search_cmp[i], c.search_satd ? t.satd[i] : t.sad[i]);
    }
    for (int i = 0; i < 7; i++) {
      EXPECT_EQ(m.search_cmp3[i], c.search_satd ? t.satd3[i] : t.sad3[i]);
      EXPECT_EQ(m.search_cmp4[i], c.search_satd ? t.satd4[i] : t.sad4[i]);
    }
    EXPECT_EQ(m.intra_cmp3_16x16, c.mode_satd ? t.intra_satd3_16x16 : t.intra_sad3_16x16);
    EXPECT_EQ(m.intra_cmp3_4x4, c.mode_satd ? t.intra_satd3_4x4 : t.intra_sad3_4x4);
    EXPECT_EQ(m.intra_cmp3_8x8, c.mode_satd ? t.intra_sa8d3_8x8 : t.intra_sad3_8x8);
    const pixel_intra3_t chroma_satd = c.chroma422 ? t.intra_satd3_8x16c : t.intra_satd3_8x8c;
    const pixel_intra3_t chroma_sad = c.chroma422 ? t.intra_sad3_8x16c : t.intra_sad3_8x8c;
    EXPECT_EQ(m.intra_cmp3_chroma, c.mode_satd ? chroma_satd : chroma_sad);
  }
}

}  // namespace
