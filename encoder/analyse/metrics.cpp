// The analysis metrics: SAD or SATD for mode decision and motion search by the coding settings.
#include "encoder/analyse/metrics.h"

#include <string.h>

// Fills the metric choice by copying function pointers from the pixel table, so searches need not
// test the settings again. Two flags drive it: subme 2 without me_tesa gives SATD for mode
// decision but SAD for the search.
void metrics_choose(metric_choice_t *m, const pixel_metric_table_t *t, int lossless, int subme, int me_tesa,
                    int cpu_independent, int chroma_format_idc) {
  const bool use_satd = !lossless && subme > 1;
  const bool search_satd = use_satd && me_tesa;

  // Only this SAD list takes the aligned variants, so its callers must pass a first block with
  // 16-byte aligned rows.
  memcpy(m->mode_cmp, use_satd ? t->satd : t->sad_a16, sizeof(m->mode_cmp));
  memcpy(m->mode_cmp_unaligned, use_satd ? t->satd : t->sad, sizeof(m->mode_cmp_unaligned));
  memcpy(m->search_cmp, search_satd ? t->satd : t->sad, sizeof(m->search_cmp));
  memcpy(m->search_cmp3, search_satd ? t->satd3 : t->sad3, sizeof(m->search_cmp3));
  memcpy(m->search_cmp4, search_satd ? t->satd4 : t->sad4, sizeof(m->search_cmp4));

  m->intra_cmp3_16x16 = use_satd ? t->intra_satd3_16x16 : t->intra_sad3_16x16;
  m->intra_cmp3_4x4 = use_satd ? t->intra_satd3_4x4 : t->intra_sad3_4x4;
  m->intra_cmp3_8x8 = use_satd ? t->intra_sa8d3_8x8 : t->intra_sad3_8x8;
  // Only 4:2:2 takes the 8x16 chroma functions; every other format value, 0 and 3 included, gets
  // the 8x8 ones.
  if (chroma_format_idc == 2)
    m->intra_cmp3_chroma = use_satd ? t->intra_satd3_8x16c : t->intra_sad3_8x16c;
  else
    m->intra_cmp3_chroma = use_satd ? t->intra_satd3_8x8c : t->intra_sad3_8x8c;

  const bool nine_modes = !cpu_independent && !lossless;
  m->intra_cmp9_4x4 = !nine_modes ? nullptr : use_satd ? t->intra_satd9_4x4 : t->intra_sad9_4x4;
  m->intra_cmp9_8x8 = !nine_modes ? nullptr : use_satd ? t->intra_sa8d9_8x8 : t->intra_sad9_8x8;
}
