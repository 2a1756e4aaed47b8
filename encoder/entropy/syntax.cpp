// The coder-neutral macroblock record filled from the macroblock cache: modes, references, vector differences, residual.
#include "encoder/entropy/syntax.h"

#include <string.h>

namespace {

// Motion-vector differences of every partition of the current macroblock,
// in the layout of mb_syntax_t, with the predictions of clause 8.4.1.3 from
// the vectors in the cache.
void partition_mvd(const mb_t *mb, int list, int bx, int by, int w, int h, int16_t mvd[16][2]) {
  int pos = mb_cache_pos(bx, by);
  int ref = mb->ref_index[list][pos];
  // A negative reference means this partition does not use the list; its entry keeps the zero the
  // record was cleared to.
  if (ref < 0) return;
  int16_t mvp[2];
  mb_predict_mv(mb, list, bx, by, w, h, ref, mvp);
  // Raster position to block index: the 8x8 block comes from the high bits, the 4x4 block inside
  // it from the low ones. At bx = 3, by = 2 this gives 8 + 4 + 0 + 1 = 13, block 1 of 8x8 block 3.
  int i = (by >> 1) * 8 + (bx >> 1) * 4 + (by & 1) * 2 + (bx & 1);
  mvd[i][0] = (int16_t)(mb->mv[list][pos][0] - mvp[0]);
  mvd[i][1] = (int16_t)(mb->mv[list][pos][1] - mvp[1]);
}

// Returns a mask, bit 0 for list 0 and bit 1 for list 1. The comparisons depend on the SUB_*
// values being ordered list 0, list 1, bi-predicted, direct; direct blocks give 0 as they carry no
// differences.
int sub_lists(int sub) {
  if (sub >= SUB_DIRECT_8x8) return 0;
  if (sub >= SUB_BI_8x8) return 3;
  if (sub >= SUB_L1_8x8) return 2;
  return 1;
}

}  // namespace

void mb_syntax_from_cache(mb_syntax_t *c, mb_t *mb, int bottom, int top_skipped) {
  // Whatever the branches below pass over, such as the differences of intra and direct
  // macroblocks, reads as zero.
  memset(c, 0, sizeof(*c));
  c->type = mb->type;
  c->partition = mb->partition;
  for (int i = 0; i < 4; i++) c->sub_partition[i] = mb->sub_partition[i];
  c->transform_8x8 = mb->transform_8x8;
  c->intra16x16_mode = mb->intra16x16_mode;
  c->chroma_pred_mode = mb->chroma_pred_mode;
  if (mb->type == I_4x4) {
    for (int i = 0; i < 16; i++) {
      c->intra_mode[i] = mb->intra_mode[mb_cache_pos4x4[i]];
      c->intra_pred_mode[i] = (int8_t)mb_predict_intra4x4_mode(mb, i);
    }
  } else if (mb->type == I_8x8) {
    for (int i = 0; i < 4; i++) {
      // An 8x8 block's mode is read at its first 4x4 block, index 4i.
      c->intra_mode[i] = mb->intra_mode[mb_cache_pos4x4[4 * i]];
      c->intra_pred_mode[i] = (int8_t)mb_predict_intra8x8_mode(mb, i);
    }
  }
  for (int l = 0; l < 2; l++)
    for (int i = 0; i < 4; i++) {
      int r = mb->ref_index[l][mb_cache_pos((i & 1) * 2, (i >> 1) * 2)];
      // Every negative cache value becomes -1, so the record has a single mark for an unused list.
      c->ref[l][i] = (int8_t)(r < 0 ? -1 : r);
    }
  if (!mb_is_intra(mb->type) && mb->type != B_DIRECT) {
    for (int l = 0; l < 2; l++) {
      if (mb->type == P_8x8 || mb->type == B_8x8) {
        for (int i = 0; i < 4; i++) {
          int sub = mb->sub_partition[i];
          if (!(sub_lists(sub) & (1 << l))) continue;
          int bx = (i & 1) * 2, by = (i >> 1) * 2;
          // The low two bits give the shape whichever list is used, so the SUB_L0_* labels also
          // serve list 1 and bi-predicted blocks.
          switch (sub & 3) {
            case SUB_L0_8x8: partition_mvd(mb, l, bx, by, 2, 2, c->mvd[l]); break;
            case SUB_L0_8x4:
              partition_mvd(mb, l, bx, by, 2, 1, c->mvd[l]);
              partition_mvd(mb, l, bx, by + 1, 2, 1, c->mvd[l]);
              break;
            case SUB_L0_4x8:
              partition_mvd(mb, l, bx, by, 1, 2, c->mvd[l]);
              partition_mvd(mb, l, bx + 1, by, 1, 2, c->mvd[l]);
              break;
            default:
              for (int k = 0; k < 4; k++) partition_mvd(mb, l, bx + (k & 1), by + (k >> 1), 1, 1, c->mvd[l]);
              break;
          }
        }
      } else if (mb->partition == PART_16x8) {
        partition_mvd(mb, l, 0, 0, 4, 2, c->mvd[l]);
        // Row 2 lands at index 8; the right half of 8x16 below, column 2, at index 4.
        partition_mvd(mb, l, 0, 2, 4, 2, c->mvd[l]);
      } else if (mb->partition == PART_8x16) {
        partition_mvd(mb, l, 0, 0, 2, 4, c->mvd[l]);
        partition_mvd(mb, l, 2, 0, 2, 4, c->mvd[l]);
      } else {
        partition_mvd(mb, l, 0, 0, 4, 4, c->mvd[l]);
      }
    }
  }
  c->cbp_luma = mb->cbp_luma;
  c->cbp_chroma = mb->cbp_chroma;
  c->qp = mb->qp;
  c->last_qp = mb->last_qp;
  // From here the record points into the macroblock context instead of copying, so the context
  // must outlive it, and counts stored through nnz change the context itself.
  c->luma_dc = mb->luma_dc;
  c->luma4x4 = mb->luma4x4;
  c->luma8x8 = mb->luma8x8;
  c->chroma_dc = mb->chroma_dc;
  c->chroma_ac = mb->chroma_ac;
  c->nnz = mb->non_zero_count;
  for (int p = 0; p < 3; p++) c->pcm[p] = mb->fenc[p];
  c->pcm_stride = SRC_STRIDE;
  c->cache = mb;
  c->bottom = bottom;
  c->top_skipped = top_skipped;
  c->field = mb->field;
}
