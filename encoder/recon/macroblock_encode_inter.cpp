// Inter residual: luma with the 8x8 or 4x4 transform and its decimation, the skip probes, and the partition encoders of rate-distortion.
#include <string.h>

#include "encoder/recon/macroblock_encode.h"
#include "encoder/recon/macroblock_encode_internal.h"

using namespace mbenc;

namespace {

// Decimation thresholds: an 8x8 block scoring below 4 is dropped, a
// macroblock (or a luma-style plane) scoring below 6 drops all its luma.
enum { DECIMATE_8x8 = 4, DECIMATE_MB = 6, DECIMATE_CHROMA = 7 };

void clear_8x8(mb_t *mb, int p, int idx) {
  memset(mb->luma8x8[p][idx], 0, sizeof(mb->luma8x8[p][idx]));
  for (int i = 0; i < 4; i++) {
    memset(mb->luma4x4[p][4 * idx + i], 0, sizeof(mb->luma4x4[p][0]));
    *nnz_luma(mb, p, 4 * idx + i) = 0;
  }
}

// Lossless luma of one plane: the differences are the levels.
int lossless_plane(mb_t *mb, int p) {
  int cbp = 0;
  if (mb->transform_8x8) {
    for (int i = 0; i < 4; i++) {
      int nz = mb_scan(mb)->sub_8x8(mb->luma8x8[p][i], mb->fenc[p] + fenc_off8(i), mb->fdec[p] + fdec_off8(i));
      if (nz) {
        store_nnz_8x8(mb, p, i, mb->luma8x8[p][i], 1);
        cbp |= 1 << i;
      } else {
        clear_8x8(mb, p, i);
      }
    }
  } else {
    for (int i = 0; i < 16; i++) {
      int16_t *level = mb->luma4x4[p][i];
      int nz = mb_scan(mb)->sub_4x4(level, mb->fenc[p] + fenc_off4(i), mb->fdec[p] + fdec_off4(i));
      *nnz_luma(mb, p, i) = (uint8_t)(nz ? count_nonzero(level, 16) : 0);
      if (nz) cbp |= 1 << (i >> 2);
    }
  }
  return cbp;
}

// One plane with four 8x8 transforms.
int inter_plane_8x8(mb_t *mb, int p) {
  const int qp = plane_qp(mb, p);
  const quant8_list_t *l = list8(mb, p, 0);
  alignas(16) int16_t dct[4][64];
  mb_dct(mb)->sub16x16_dct8(dct, mb->fenc[p], mb->fdec[p]);
  int cbp = 0, score = 0;
  for (int i = 0; i < 4; i++) {
    denoise(mb, dct[i], p ? NR_CHROMA_8x8 : NR_LUMA_8x8, 64);
    int16_t *level = mb->luma8x8[p][i];
    int nz = quant_8x8(mb, dct[i], qp, l);
    if (nz) {
      mb_scan(mb)->scan_8x8(level, dct[i]);
      mb_quant(mb)->dequant_8x8(dct[i], l->dqmul, qp);
      if (mb->decimate) {
        int s = mb_quant(mb)->decimate_score64(level);
        score += s;
        if (s < DECIMATE_8x8) nz = 0;
      }
    }
    if (nz) {
      store_nnz_8x8(mb, p, i, level, 1);
      cbp |= 1 << i;
    } else {
      clear_8x8(mb, p, i);
    }
  }
  if (mb->decimate && score < DECIMATE_MB && cbp) {
    for (int i = 0; i < 4; i++) clear_8x8(mb, p, i);
    cbp = 0;
  }
  for (int i = 0; i < 4; i++)
    if (cbp & (1 << i)) mb_dct(mb)->add8x8_idct8(mb->fdec[p] + fdec_off8(i), dct[i]);
  return cbp;
}

// The four 4x4 blocks of 8x8 block i8 (dct: the block's four transforms):
// quantised, scanned and dequantised in place. Returns their decimation
// score (counted while below 6; 9 for any large level) and sets *nz.
int quant_group_4x4(mb_t *mb, int p, int i8, int16_t dct[4][16], int *nz) {
  const int qp = plane_qp(mb, p);
  const quant4_list_t *l = list4(mb, p, 0);
  int score = 0;
  *nz = 0;
  for (int k = 0; k < 4; k++) {
    const int idx = 4 * i8 + k;
    denoise(mb, dct[k], p ? NR_CHROMA_4x4 : NR_LUMA_4x4, 16);
    int16_t *level = mb->luma4x4[p][idx];
    if (quant_4x4(mb, dct[k], qp, l)) {
      mb_scan(mb)->scan_4x4(level, dct[k]);
      mb_quant(mb)->dequant_4x4(dct[k], l->dqmul, qp);
      if (mb->decimate && score < DECIMATE_MB) score += mb_quant(mb)->decimate_score16(level);
      *nnz_luma(mb, p, idx) = (uint8_t)count_nonzero(level, 16);
      *nz = 1;
    } else {
      memset(level, 0, 16 * sizeof(*level));
      *nnz_luma(mb, p, idx) = 0;
    }
  }
  return score;
}

// One plane with sixteen 4x4 transforms, decimated per 8x8 group.
int inter_plane_4x4(mb_t *mb, int p) {
  alignas(16) int16_t dct[16][16];
  mb_dct(mb)->sub16x16_dct(dct, mb->fenc[p], mb->fdec[p]);
  int cbp = 0, score = 0;
  for (int i8 = 0; i8 < 4; i8++) {
    int nz;
    int s = quant_group_4x4(mb, p, i8, &dct[4 * i8], &nz);
    if (nz && mb->decimate && s < DECIMATE_8x8) {
      clear_8x8(mb, p, i8);
      nz = 0;
    }
    if (mb->decimate) score += s;
    if (nz) cbp |= 1 << i8;
  }
  if (mb->decimate && score < DECIMATE_MB && cbp) {
    for (int i8 = 0; i8 < 4; i8++) clear_8x8(mb, p, i8);
    cbp = 0;
  }
  for (int i8 = 0; i8 < 4; i8++)
    if (cbp & (1 << i8)) mb_dct(mb)->add8x8_idct(mb->fdec[p] + fdec_off8(i8), &dct[4 * i8]);
  return cbp;
}

// The luma-style planes of the probe: 1 while the residual would be dropped.
int probe_plane(mb_t *mb, int p) {
  const int qp = plane_qp(mb, p);
  const quant4_list_t *l = list4(mb, p, 0);
  int score = 0;
  for (int i8 = 0; i8 < 4; i8++) {
    alignas(16) int16_t dct[4][16];
    alignas(16) int16_t level[16];
    mb_dct(mb)->sub8x8_dct(dct, mb->fenc[p] + fenc_off8(i8), mb->fdec[p] + fdec_off8(i8));
    for (int k = 0; k < 4; k++) {
      denoise(mb, dct[k], p ? NR_CHROMA_4x4 : NR_LUMA_4x4, 16);
      if (!quant_4x4(mb, dct[k], qp, l)) continue;
      mb_scan(mb)->scan_4x4(level, dct[k]);
      score += mb_quant(mb)->decimate_score16(level);
      if (score >= DECIMATE_MB) return 0;
    }
  }
  return 1;
}

// Chroma of the probe (4:2:0, 4:2:2), the prediction in fdec.
int probe_chroma(mb_t *mb) {
  const int n = chroma_blocks(mb);
  const int size = n == 8 ? BLOCK_8x16 : BLOCK_8x8;
  const int thresh = chroma_threshold(mb);
  const quant4_list_t *l = list4(mb, 1, 0);
  for (int ch = 0; ch < 2; ch++) {
    const uint8_t *src = mb->fenc[1 + ch];
    uint8_t *dst = mb->fdec[1 + ch];
    const int qp = mb->chroma_qp[ch];
    const int qp_dc = qp + (n == 8 ? 3 : 0);
    int ssd = mb->func->pixel->ssd[size](src, SRC_STRIDE, dst, REC_STRIDE);
    if (ssd < thresh) continue;

    alignas(16) int16_t dct[8][16];
    alignas(16) int16_t dc[8];
    // With noise reduction the DC depends on the denoised blocks.
    int full = mb->denoise;
    if (full) {
      chroma_transform(mb, src, dst, dct, dc);
    } else if (n == 8) {
      mb_dct(mb)->sub8x16_dct_dc(dc, src, dst);
    } else {
      mb_dct(mb)->sub8x8_dct_dc(dc, src, dst);
    }
    if (quant_chroma_dc(mb, dc, n, qp_dc, l)) return 0;
    if (ssd < 4 * thresh) continue;

    if (!full) {
      mb_dct(mb)->sub8x8_dct(&dct[0], src, dst);
      if (n == 8) mb_dct(mb)->sub8x8_dct(&dct[4], src + 8 * SRC_STRIDE, dst + 8 * REC_STRIDE);
      for (int b = 0; b < n; b++) dct[b][0] = 0;
    }
    int score = 0;
    for (int b = 0; b < n; b++) {
      alignas(16) int16_t level[16];
      if (!quant_4x4(mb, dct[b], qp, l)) continue;
      mb_scan(mb)->scan_4x4(level, dct[b]);
      score += mb_quant(mb)->decimate_score15(level + 1);
      if (score >= DECIMATE_CHROMA) return 0;
    }
  }
  return 1;
}

int probe(mb_t *mb) {
  for (int p = 0; p < mb->plane_count; p++)
    if (!probe_plane(mb, p)) return 0;
  if (mb->plane_count == 1 && mb->chroma_format && !probe_chroma(mb)) return 0;
  return 1;
}

// Chroma of one 8x8 partition: the 4x4 chroma blocks it covers. Their DC is
// quantised as the chroma DC transform would see it with the other blocks
// empty: every DC coefficient is then +-dc, the inverse gives the block
// n * level back (n = 4 or 8) and nothing to the others.
void chroma_partition(mb_t *mb, int i8) {
  const int n = chroma_blocks(mb);
  const int per = n == 8 ? 2 : 1;  // chroma blocks of one 8x8 partition
  const quant4_list_t *l = list4(mb, 1, 0);
  for (int ch = 0; ch < 2; ch++) {
    const int qp = mb->chroma_qp[ch];
    const int qp_dc = qp + (n == 8 ? 3 : 0);
    for (int k = 0; k < per; k++) {
      // 4:2:0: block i8; 4:2:2: the two blocks, one above the other, of
      // the 4x8 chroma area under the partition.
      const int b = n == 8 ? (i8 & 1) + 4 * (i8 >> 1) + 2 * k : i8;
      const uint8_t *src = mb->fenc[1 + ch] + fenc_offc(b);
      uint8_t *dst = mb->fdec[1 + ch] + fdec_offc(b);
      int16_t *level = mb->chroma_ac[ch][b];
      if (mb->lossless) {
        int16_t *dc = &mb->chroma_dc[ch][n == 8 ? chroma422_dc_order[b] : b];
        int nz = mb_scan(mb)->sub_4x4ac(level, src, dst, dc);
        *nnz_chroma(mb, ch, b) = (uint8_t)(nz ? count_nonzero(level + 1, 15) : 0);
        continue;
      }
      alignas(16) int16_t dct[16];
      mb_dct(mb)->sub4x4_dct(dct, src, dst);
      denoise(mb, dct, NR_CHROMA_4x4, 16);
      alignas(16) int16_t dc[4] = {dct[0], 0, 0, 0};
      dct[0] = 0;
      int nz = quant_4x4(mb, dct, qp, l);
      if (nz) {
        mb_scan(mb)->scan_4x4(level, dct);
        mb_quant(mb)->dequant_4x4(dct, l->dqmul, qp);
        *nnz_chroma(mb, ch, b) = (uint8_t)count_nonzero(level + 1, 15);
      } else {
        memset(level, 0, 16 * sizeof(*level));
        *nnz_chroma(mb, ch, b) = 0;
      }
      int dc_nz = mb_quant(mb)->quant_2x2_dc(dc, l->qmul[qp_dc][0] >> 1, l->qround[qp_dc][0] << 1);
      int dq0 = chroma_dc_dq0(l, qp_dc);
      dct[0] = (int16_t)(n == 8 ? (8 * dc[0] * dq0 + 32) >> 6 : (4 * dc[0] * dq0) >> 5);
      if (nz || dc_nz) mb_dct(mb)->add4x4_idct(dst, dct);
    }
  }
}

}  // namespace

void mbenc::encode_inter_luma(mb_t *mb) {
  int cbp = 0;
  for (int p = 0; p < mb->plane_count; p++) {
    if (mb->lossless)
      cbp |= lossless_plane(mb, p);
    else if (mb->transform_8x8)
      cbp |= inter_plane_8x8(mb, p);
    else
      cbp |= inter_plane_4x4(mb, p);
  }
  mb->cbp_luma = cbp;
}

int macroblock_probe_pskip(mb_t *mb) {
  if (!mb->skip_mc_done) {
    int16_t mvp[2];
    mb_predict_mv_pskip(mb, mvp);
    mc_pskip(mb, mvp);
  }
  if (!probe(mb)) return 0;
  mb->skip_mc_done = 1;
  return 1;
}

int macroblock_probe_bskip(mb_t *mb) { return probe(mb); }

// ---- Partitions ------------------------------------------------------------------

void macroblock_encode_p8x8(mb_t *mb, int i8) {
  int coded = 0;
  for (int p = 0; p < mb->plane_count; p++) {
    uint8_t *dst = mb->fdec[p] + fdec_off8(i8);
    const uint8_t *src = mb->fenc[p] + fenc_off8(i8);
    if (mb->lossless) {
      if (mb->transform_8x8) {
        int16_t *level = mb->luma8x8[p][i8];
        int nz = mb_scan(mb)->sub_8x8(level, src, dst);
        store_nnz_8x8(mb, p, i8, level, nz);
        coded |= nz;
      } else {
        for (int k = 0; k < 4; k++) {
          int idx = 4 * i8 + k;
          int16_t *level = mb->luma4x4[p][idx];
          int nz = mb_scan(mb)->sub_4x4(level, mb->fenc[p] + fenc_off4(idx), mb->fdec[p] + fdec_off4(idx));
          *nnz_luma(mb, p, idx) = (uint8_t)(nz ? count_nonzero(level, 16) : 0);
          coded |= nz;
        }
      }
      continue;
    }
    if (mb->transform_8x8) {
      const int qp = plane_qp(mb, p);
      const quant8_list_t *l = list8(mb, p, 0);
      alignas(16) int16_t dct[64];
      int16_t *level = mb->luma8x8[p][i8];
      mb_dct(mb)->sub8x8_dct8(dct, src, dst);
      denoise(mb, dct, p ? NR_CHROMA_8x8 : NR_LUMA_8x8, 64);
      int nz = quant_8x8(mb, dct, qp, l);
      if (nz) {
        mb_scan(mb)->scan_8x8(level, dct);
        if (mb->decimate && mb_quant(mb)->decimate_score64(level) < DECIMATE_8x8) nz = 0;
      }
      if (nz) {
        mb_quant(mb)->dequant_8x8(dct, l->dqmul, qp);
        mb_dct(mb)->add8x8_idct8(dst, dct);
        store_nnz_8x8(mb, p, i8, level, 1);
        coded = 1;
      } else {
        clear_8x8(mb, p, i8);
      }
    } else {
      alignas(16) int16_t dct[4][16];
      mb_dct(mb)->sub8x8_dct(dct, src, dst);
      int nz;
      int s = quant_group_4x4(mb, p, i8, dct, &nz);
      if (nz && mb->decimate && s < DECIMATE_8x8) {
        clear_8x8(mb, p, i8);
        nz = 0;
      }
      if (nz) {
        mb_dct(mb)->add8x8_idct(dst, dct);
        coded = 1;
      }
    }
  }
  if (coded)
    mb->cbp_luma |= 1 << i8;
  else
    mb->cbp_luma &= ~(1 << i8);
  if (mb->plane_count == 1 && mb->chroma_format) chroma_partition(mb, i8);
}

void macroblock_encode_p4x4(mb_t *mb, int idx) {
  for (int p = 0; p < mb->plane_count; p++) residual_4x4(mb, p, idx, 0);
  // The cbp bit of the 8x8 block follows all four of its 4x4 blocks.
  const int i8 = idx >> 2;
  int any = 0;
  for (int p = 0; p < mb->plane_count; p++)
    for (int k = 0; k < 4; k++) any |= *nnz_luma(mb, p, 4 * i8 + k);
  if (any)
    mb->cbp_luma |= 1 << i8;
  else
    mb->cbp_luma &= ~(1 << i8);
}
