// Intra macroblocks: prediction of every block size, Intra 16x16 with its DC transform, Intra 4x4 and 8x8 block by block, lossless forms.
#include <string.h>

#include "encoder/recon/macroblock_encode.h"
#include "encoder/recon/macroblock_encode_internal.h"

using namespace mbenc;

namespace mbenc {

void lossless_source(const uint8_t *fenc, const uint8_t *fdec, int width, int height, lossless_source_t *s) {
  s->origin = s->buf + LOSSLESS_STRIDE + 1;
  memcpy(s->origin - LOSSLESS_STRIDE - 1, fdec - REC_STRIDE - 1, (size_t)width + 1);
  for (int y = 0; y < height; y++) {
    s->origin[y * LOSSLESS_STRIDE - 1] = fdec[y * REC_STRIDE - 1];
    memcpy(s->origin + y * LOSSLESS_STRIDE, fenc + y * SRC_STRIDE, (size_t)width);
  }
}

int residual_4x4(mb_t *mb, int p, int idx, int intra) {
  uint8_t *dst = mb->fdec[p] + fdec_off4(idx);
  const uint8_t *src = mb->fenc[p] + fenc_off4(idx);
  int16_t *level = mb->luma4x4[p][idx];
  int nz;
  if (mb->lossless) {
    nz = mb_scan(mb)->sub_4x4(level, src, dst);
  } else {
    alignas(16) int16_t dct[16];
    const int qp = plane_qp(mb, p);
    const quant4_list_t *l = list4(mb, p, intra);
    mb_dct(mb)->sub4x4_dct(dct, src, dst);
    denoise(mb, dct, p ? NR_CHROMA_4x4 : NR_LUMA_4x4, 16);
    nz = quant_4x4_coded(mb, dct, qp, l, p, intra, 0, src);
    if (nz) {
      mb_scan(mb)->scan_4x4(level, dct);
      mb_quant(mb)->dequant_4x4(dct, l->dqmul, qp);
      mb_dct(mb)->add4x4_idct(dst, dct);
    } else {
      memset(level, 0, 16 * sizeof(*level));
    }
  }
  *nnz_luma(mb, p, idx) = (uint8_t)(nz ? count_nonzero(level, 16) : 0);
  return nz;
}

}  // namespace mbenc

namespace {

// Lossless source of the 16x16 area of a luma-style plane, with the block at
// offset (x, y) of it.
const uint8_t *lossless_block(const mb_t *mb, int p, int x, int y, lossless_source_t *s) {
  lossless_source(mb->fenc[p], mb->fdec[p], 16, 16, s);
  return s->origin + x + y * LOSSLESS_STRIDE;
}

int encode_8x8_block(mb_t *mb, int p, int idx) {
  uint8_t *dst = mb->fdec[p] + fdec_off8(idx);
  const uint8_t *src = mb->fenc[p] + fenc_off8(idx);
  int16_t *level = mb->luma8x8[p][idx];
  int nz;
  if (mb->lossless) {
    nz = mb_scan(mb)->sub_8x8(level, src, dst);
  } else {
    alignas(16) int16_t dct[64];
    const int qp = plane_qp(mb, p);
    const quant8_list_t *l = list8(mb, p, 1);
    mb_dct(mb)->sub8x8_dct8(dct, src, dst);
    denoise(mb, dct, p ? NR_CHROMA_8x8 : NR_LUMA_8x8, 64);
    nz = quant_8x8_coded(mb, dct, qp, l, p, 1, src);
    if (nz) {
      mb_scan(mb)->scan_8x8(level, dct);
      mb_quant(mb)->dequant_8x8(dct, l->dqmul, qp);
      mb_dct(mb)->add8x8_idct8(dst, dct);
    } else {
      memset(level, 0, 64 * sizeof(*level));
    }
  }
  store_nnz_8x8(mb, p, idx, level, nz);
  return nz;
}

// Intra 16x16 of one plane (prediction in fdec). Returns 15 when AC levels
// remain, else 0; sets bit p of dc_coded when the DC has a level.
int encode_16x16_plane(mb_t *mb, int p) {
  uint8_t *dst = mb->fdec[p];
  const uint8_t *src = mb->fenc[p];
  alignas(16) int16_t dc[16];  // the DC matrix, entry 4 * bx + by
  int ac_any = 0;

  if (mb->lossless) {
    for (int i = 0; i < 16; i++) {
      int16_t *level = mb->luma4x4[p][i];
      int nz = mb_scan(mb)->sub_4x4ac(level, src + fenc_off4(i), dst + fdec_off4(i),
                                 &dc[4 * mb_block4x4_x[i] + mb_block4x4_y[i]]);
      *nnz_luma(mb, p, i) = (uint8_t)(nz ? count_nonzero(level + 1, 15) : 0);
      ac_any |= nz;
    }
    mb_scan(mb)->scan_4x4(mb->luma_dc[p], dc);
    if (count_nonzero(mb->luma_dc[p], 16)) mb->dc_coded |= 1 << p;
    return ac_any ? 15 : 0;
  }

  const int qp = plane_qp(mb, p);
  const quant4_list_t *l = list4(mb, p, 1);
  alignas(16) int16_t dct[16][16];
  mb_dct(mb)->sub16x16_dct(dct, src, dst);

  int score = 0;
  for (int i = 0; i < 16; i++) {
    denoise(mb, dct[i], p ? NR_CHROMA_4x4 : NR_LUMA_4x4, 16);
    dc[4 * mb_block4x4_x[i] + mb_block4x4_y[i]] = dct[i][0];
    dct[i][0] = 0;
    int16_t *level = mb->luma4x4[p][i];
    int nz = quant_4x4_coded(mb, dct[i], qp, l, p, 1, 1, src + fenc_off4(i));
    if (nz) {
      mb_scan(mb)->scan_4x4(level, dct[i]);
      mb_quant(mb)->dequant_4x4(dct[i], l->dqmul, qp);
      if (mb->decimate && score < 6) score += mb_quant(mb)->decimate_score15(level + 1);
      *nnz_luma(mb, p, i) = (uint8_t)count_nonzero(level + 1, 15);
      ac_any = 1;
    } else {
      memset(level, 0, 16 * sizeof(*level));
      *nnz_luma(mb, p, i) = 0;
    }
  }
  // A few scattered +-1 levels are not worth their bits.
  if (ac_any && mb->decimate && score < 6) {
    ac_any = 0;
    for (int i = 0; i < 16; i++) {
      memset(mb->luma4x4[p][i], 0, 16 * sizeof(int16_t));
      *nnz_luma(mb, p, i) = 0;
    }
  }

  mb_dct(mb)->dct4x4dc(dc);
  int dc_nz = quant_luma_dc_coded(mb, dc, qp, l, p);
  mb_scan(mb)->scan_4x4(mb->luma_dc[p], dc);
  if (dc_nz) {
    mb->dc_coded |= 1 << p;
    mb_dct(mb)->idct4x4dc(dc);
    mb_quant(mb)->dequant_4x4_dc(dc, l->dqmul, qp);
  }
  if (ac_any) {
    for (int i = 0; i < 16; i++) dct[i][0] = dc_nz ? dc[4 * mb_block4x4_x[i] + mb_block4x4_y[i]] : 0;
    mb_dct(mb)->add16x16_idct(dst, dct);
  } else if (dc_nz) {
    mb_dct(mb)->add16x16_idct_dc(dst, dc);
  }
  return ac_any ? 15 : 0;
}

int cbp_from_nnz(const mb_t *mb) {
  int cbp = 0;
  for (int p = 0; p < mb->plane_count; p++)
    for (int i = 0; i < 16; i++)
      if (mb->non_zero_count[p][mb_cache_pos4x4[i]]) cbp |= 1 << (i >> 2);
  return cbp;
}

}  // namespace

// ---- Prediction ------------------------------------------------------------------

void macroblock_predict_intra16x16(mb_t *mb, int plane, int mode) {
  const predict_fn_t *pf = mb->func->predict->predict_16x16;
  if (mb->lossless && (mode == INTRA_16x16_V || mode == INTRA_16x16_H)) {
    lossless_source_t s;
    predict_lossless_16x16(pf, mb->fdec[plane], lossless_block(mb, plane, 0, 0, &s), LOSSLESS_STRIDE, mode);
  } else {
    pf[mode](mb->fdec[plane]);
  }
}

void macroblock_predict_intra4x4(mb_t *mb, int plane, int idx, int mode) {
  uint8_t *dst = mb->fdec[plane] + fdec_off4(idx);
  const predict_fn_t *pf = mb->func->predict->predict_4x4;
  // Clause 8.3.1.2: missing top-right samples repeat the last top sample.
  // Those bytes belong to a block not coded yet, or lie outside the
  // macroblock, so overwriting them is harmless.
  int nb = mb_intra4x4_neighbours(mb, idx);
  if ((nb & INTRA_NB_TOP) && !(nb & INTRA_NB_TOPRIGHT)) memset(dst - REC_STRIDE + 4, dst[-REC_STRIDE + 3], 4);
  if (mb->lossless && (mode == INTRA_NxN_V || mode == INTRA_NxN_H)) {
    lossless_source_t s;
    const uint8_t *src = lossless_block(mb, plane, 4 * mb_block4x4_x[idx], 4 * mb_block4x4_y[idx], &s);
    predict_lossless_4x4(pf, dst, src, LOSSLESS_STRIDE, mode);
  } else {
    pf[mode](dst);
  }
}

void macroblock_intra8x8_edge(mb_t *mb, int plane, int idx, uint8_t edge[INTRA_8x8_EDGE_SIZE]) {
  int nb = mb_intra8x8_neighbours(mb, idx);
  int request = 0;
  if (nb & INTRA_NB_LEFT) request |= INTRA_NB_LEFT;
  if (nb & INTRA_NB_TOP) request |= INTRA_NB_TOP | INTRA_NB_TOPRIGHT;
  mb->func->predict->predict_8x8_filter(mb->fdec[plane] + fdec_off8(idx), edge, nb, request);
}

void macroblock_predict_intra8x8(mb_t *mb, int plane, int idx, int mode, const uint8_t edge[INTRA_8x8_EDGE_SIZE]) {
  uint8_t *dst = mb->fdec[plane] + fdec_off8(idx);
  const predict8x8_fn_t *pf = mb->func->predict->predict_8x8;
  if (mb->lossless && (mode == INTRA_NxN_V || mode == INTRA_NxN_H)) {
    // Intra 8x8 predicts its first row (column) from the filtered edge
    // (clause 8.3.2.2) also in transform bypass, so the source around the
    // block is the filtered edge and only the rows (columns) inside it
    // come from the source.
    uint8_t buf[9 * LOSSLESS_STRIDE];
    uint8_t *src = buf + LOSSLESS_STRIDE + 1;
    const uint8_t *fenc = mb->fenc[plane] + fenc_off8(idx);
    for (int i = 0; i < 8; i++) {
      src[i - LOSSLESS_STRIDE] = edge[16 + i];
      src[i * LOSSLESS_STRIDE - 1] = edge[14 - i];
      memcpy(src + i * LOSSLESS_STRIDE, fenc + i * SRC_STRIDE, 8);
    }
    predict_lossless_8x8(pf, dst, edge, src, LOSSLESS_STRIDE, mode);
  } else {
    pf[mode](dst, edge);
  }
}

void macroblock_predict_intra_chroma(mb_t *mb, int mode) {
  const int height = 16 >> mb->chroma_v_shift;
  const predict_fn_t *pf = height == 16 ? mb->func->predict->predict_8x16c : mb->func->predict->predict_8x8c;
  for (int ch = 0; ch < 2; ch++) {
    uint8_t *dst = mb->fdec[1 + ch];
    if (mb->lossless && (mode == INTRA_CHROMA_V || mode == INTRA_CHROMA_H)) {
      lossless_source_t s;
      lossless_source(mb->fenc[1 + ch], dst, 8, height, &s);
      predict_lossless_chroma(pf, dst, s.origin, LOSSLESS_STRIDE, height, mode);
    } else {
      pf[mode](dst);
    }
  }
}

// ---- Block encoders ------------------------------------------------------------

int macroblock_encode_i4x4(mb_t *mb, int idx, int mode, int predict) {
  int nz = 0;
  for (int p = 0; p < mb->plane_count; p++) {
    if (predict) macroblock_predict_intra4x4(mb, p, idx, mode);
    nz |= residual_4x4(mb, p, idx, 1);
  }
  return nz;
}

int macroblock_encode_i8x8(mb_t *mb, int idx, int mode, const uint8_t *edge, int predict) {
  int nz = 0;
  for (int p = 0; p < mb->plane_count; p++) {
    if (predict) {
      alignas(16) uint8_t own[INTRA_8x8_EDGE_SIZE + 12];
      if (p > 0 || !edge) {
        macroblock_intra8x8_edge(mb, p, idx, own);
        macroblock_predict_intra8x8(mb, p, idx, mode, own);
      } else {
        macroblock_predict_intra8x8(mb, p, idx, mode, edge);
      }
    }
    nz |= encode_8x8_block(mb, p, idx);
  }
  return nz;
}

// ---- The intra luma of a macroblock -----------------------------------------------

void mbenc::encode_intra_luma(mb_t *mb) {
  if (mb->type == I_16x16) {
    int cbp = 0;
    for (int p = 0; p < mb->plane_count; p++) {
      macroblock_predict_intra16x16(mb, p, mb->intra16x16_mode);
      cbp |= encode_16x16_plane(mb, p);
    }
    mb->cbp_luma = cbp;
    return;
  }
  // The analysis may leave the final blocks of I_4x4 / I_8x8 behind; the
  // reconstruction of each block must be complete before the next one is
  // predicted, which it then already is.
  if (!mb->intra_done) {
    if (mb->type == I_8x8) {
      for (int i = 0; i < 4; i++)
        macroblock_encode_i8x8(mb, i, mb->intra_mode[mb_cache_pos4x4[4 * i]], nullptr, 1);
    } else {
      for (int i = 0; i < 16; i++) macroblock_encode_i4x4(mb, i, mb->intra_mode[mb_cache_pos4x4[i]], 1);
    }
  }
  mb->cbp_luma = cbp_from_nnz(mb);
}
