// The macroblock encode procedure: skips, PCM, intra and inter macroblocks, the coded-block pattern and the skip decision after coding.
#include "encoder/recon/macroblock_encode.h"

#include <string.h>

#include "encoder/recon/lambda.h"
#include "encoder/recon/macroblock_encode_internal.h"

using namespace mbenc;

void mbenc::store_nnz_8x8(mb_t *mb, int p, int idx, const int16_t level[64], int nz) {
  uint8_t counts[4] = {0, 0, 0, 0};
  if (nz) {
    if (mb->param->cabac) {
      int c = count_nonzero(level, 64);
      counts[0] = counts[1] = counts[2] = counts[3] = (uint8_t)c;
    } else {
      for (int i = 0; i < 4; i++) {
        int c = 0;
        for (int k = 0; k < 16; k++) c += level[4 * k + i] != 0;
        counts[i] = (uint8_t)c;
      }
    }
  }
  for (int i = 0; i < 4; i++) *nnz_luma(mb, p, 4 * idx + i) = counts[i];
}

int mbenc::chroma_threshold(const mb_t *mb) {
  int qp = mb->chroma_qp[0];
  if (mb->chroma_format == 2) return (lambda2_by_qp[qp + 3] + 16) >> 5;
  return (lambda2_by_qp[qp] + 32) >> 6;
}

namespace {

// The number of 4x4 blocks with non-zero counts in the cache grid of plane
// p (16 for luma-style planes, 4 or 8 for chroma).
int plane_blocks(const mb_t *mb, int p) {
  if (p == 0 || mb->plane_count == 3) return 16;
  return chroma_blocks(mb);
}

void set_nnz(mb_t *mb, int value) {
  const int planes = mb->plane_count == 3 ? 3 : mb->chroma_format ? 3 : 1;
  for (int p = 0; p < planes; p++)
    for (int i = 0; i < plane_blocks(mb, p); i++) {
      int pos = p == 0 || mb->plane_count == 3 ? mb_cache_pos4x4[i] : mb_cache_pos_chroma[i];
      mb->non_zero_count[p][pos] = (uint8_t)value;
    }
}

// A macroblock that codes no residual.
void clear_residual(mb_t *mb) {
  set_nnz(mb, 0);
  mb->cbp_luma = mb->cbp_chroma = 0;
  mb->dc_coded = 0;
}

// I_PCM: the source itself is the reconstruction.
void encode_pcm(mb_t *mb) {
  for (int p = 0; p < mb->plane_count; p++)
    for (int y = 0; y < 16; y++) memcpy(mb->fdec[p] + y * REC_STRIDE, mb->fenc[p] + y * SRC_STRIDE, 16);
  if (mb->plane_count == 1 && mb->chroma_format) {
    const int rows = 16 >> mb->chroma_v_shift;
    for (int ch = 1; ch <= 2; ch++)
      for (int y = 0; y < rows; y++) memcpy(mb->fdec[ch] + y * REC_STRIDE, mb->fenc[ch] + y * SRC_STRIDE, 8);
  }
  // Clause 9.2.1: every block of an I_PCM macroblock counts 16 levels.
  set_nnz(mb, 16);
  mb->cbp_luma = 15;
  mb->cbp_chroma = mb->plane_count == 1 && mb->chroma_format ? 2 : 0;
  mb->dc_coded = 7;
}

// P 16x16 from list-0 reference 0 at exactly the skip vector.
int is_pskip_motion(const mb_t *mb) {
  if (mb->type != P_L0 || mb->partition != PART_16x16) return 0;
  const int pos = mb_cache_pos(0, 0);
  if (mb->ref_index[0][pos] != 0) return 0;
  int16_t mvp[2];
  mb_predict_mv_pskip(mb, mvp);
  return mb->mv[0][pos][0] == mvp[0] && mb->mv[0][pos][1] == mvp[1];
}

void set_pskip_motion(mb_t *mb) {
  int16_t mvp[2];
  mb_predict_mv_pskip(mb, mvp);
  mb_cache_set_ref(mb, 0, 0, 0, 4, 4, 0);
  mb_cache_set_mv(mb, 0, 0, 0, 4, 4, mvp[0], mvp[1]);
}

}  // namespace

void macroblock_encode(mb_t *mb) {
  // A skip where the slice writer cannot have one is coded explicitly with
  // the same prediction.
  if (!mb->allow_skip) {
    if (mb->type == P_SKIP) {
      mb->type = P_L0;
      mb->partition = PART_16x16;
      set_pskip_motion(mb);
      int16_t mvp[2];
      const int pos = mb_cache_pos(0, 0);
      mb_predict_mv_16x16(mb, 0, 0, mvp);
      mb_cache_set_mvd(mb, 0, 0, 0, 4, 4, mb->mv[0][pos][0] - mvp[0], mb->mv[0][pos][1] - mvp[1]);
    } else if (mb->type == B_SKIP) {
      mb->type = B_DIRECT;
    }
  }

  const int type = mb->type;
  if (type == P_SKIP) {
    set_pskip_motion(mb);
    mb_cache_set_mvd(mb, 0, 0, 0, 4, 4, 0, 0);
    if (!mb->skip_mc_done) {
      int16_t mv[2] = {mb->mv[0][mb_cache_pos(0, 0)][0], mb->mv[0][mb_cache_pos(0, 0)][1]};
      mc_pskip(mb, mv);
    }
    clear_residual(mb);
    mb_set_qp(mb, mb->last_qp);
    return;
  }
  if (type == B_SKIP) {
    for (int i8 = 0; i8 < 4; i8++) mb_cache_set_direct_8x8(mb, i8);
    if (!mb->skip_mc_done) macroblock_mc(mb);
    clear_residual(mb);
    mb_set_qp(mb, mb->last_qp);
    return;
  }
  if (type == I_PCM) {
    encode_pcm(mb);
    return;
  }

  mb->dc_coded = 0;
  if (mb_is_intra(type)) {
    encode_intra_luma(mb);
    if (mb->plane_count == 1 && mb->chroma_format) {
      macroblock_predict_intra_chroma(mb, mb->chroma_pred_mode);
      macroblock_encode_chroma(mb, 1);
    } else {
      mb->cbp_chroma = 0;
    }
  } else {
    if (type == B_DIRECT) {
      for (int i8 = 0; i8 < 4; i8++) mb_cache_set_direct_8x8(mb, i8);
    } else if (type == B_8x8) {
      for (int i8 = 0; i8 < 4; i8++)
        if (mb->sub_partition[i8] == SUB_DIRECT_8x8) mb_cache_set_direct_8x8(mb, i8);
    }
    // skip_mc_done vouches for the skip or direct prediction only.
    const int predicted = mb->skip_mc_done && (type == B_DIRECT || is_pskip_motion(mb));
    if (!predicted) macroblock_mc(mb);
    encode_inter_luma(mb);
    // transform_size_8x8_flag is coded only with luma levels; without them
    // the decoder takes the 4x4 transform, which deblocking must see too.
    if (!mb->cbp_luma) mb->transform_8x8 = 0;
    if (mb->plane_count == 1 && mb->chroma_format)
      macroblock_encode_chroma(mb, 0);
    else
      mb->cbp_chroma = 0;
  }

  const int coded = mb->cbp_luma || mb->cbp_chroma;
  if (!coded && mb->allow_skip) {
    if (is_pskip_motion(mb)) {
      mb->type = P_SKIP;
      mb_cache_set_mvd(mb, 0, 0, 0, 4, 4, 0, 0);
    } else if (type == B_DIRECT) {
      mb->type = B_SKIP;
    }
  }
  // Without mb_qp_delta the decoder keeps the previous QP.
  if (!coded && mb->type != I_16x16) mb_set_qp(mb, mb->last_qp);
}
