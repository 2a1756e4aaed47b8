// The analysis metrics: which pixel comparison mode decision and motion search use, chosen from the pixel table.
#pragma once
#include "dsp/pixel.h"

// Chosen once at open (and again when reconfiguration changes subme), then
// read-only. The entries point into a pixel_metric_table_t, which holds the
// primitives only.
typedef struct metric_choice_t {
  pixel_cmp_t mode_cmp[8];  // mode decision; the first block's rows are 16-byte aligned
  pixel_cmp_t mode_cmp_unaligned[8];
  pixel_cmp_t search_cmp[8];  // full-sample search
  pixel_cmp_x3_t search_cmp3[7];
  pixel_cmp_x4_t search_cmp4[7];

  // Three-mode intra costs in the mode-decision metric; chroma is that of
  // the stream's chroma format (8x16 blocks for 4:2:2).
  pixel_intra3_t intra_cmp3_16x16, intra_cmp3_4x4, intra_cmp3_chroma;
  pixel_intra3_8x8_t intra_cmp3_8x8;
  // Nine-mode searchers; empty when the table has none, or the coding is
  // lossless or must not depend on the processor.
  pixel_intra9_4x4_t intra_cmp9_4x4;
  pixel_intra9_8x8_t intra_cmp9_8x8;
} metric_choice_t;

// SATD serves mode decision when the coding is not lossless and subme > 1,
// otherwise SAD; the full-sample search uses SATD only when SATD serves mode
// decision and the search method is the transformed exhaustive one
// (`me_tesa`). The nine-mode searchers are left empty when `cpu_independent`
// or `lossless`.
void metrics_choose(metric_choice_t *m, const pixel_metric_table_t *t, int lossless, int subme, int me_tesa,
                    int cpu_independent, int chroma_format_idc);
