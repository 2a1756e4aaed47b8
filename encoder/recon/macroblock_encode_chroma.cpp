// Chroma residual of 4:2:0 and 4:2:2 macroblocks: DC transform and quantisation, AC decimation, the DC-only shortcut, lossless chroma.
#include <string.h>

#include "encoder/recon/macroblock_encode.h"
#include "encoder/recon/macroblock_encode_internal.h"

using namespace mbenc;

const uint8_t mbenc::chroma422_dc_order[8] = {0, 2, 1, 5, 3, 6, 4, 7};

void mbenc::chroma_transform(mb_t *mb, const uint8_t *src, uint8_t *dst, int16_t dct[8][16], int16_t dc[8]) {
  const int n = chroma_blocks(mb);
  mb_dct(mb)->sub8x8_dct(&dct[0], src, dst);
  if (n == 8) mb_dct(mb)->sub8x8_dct(&dct[4], src + 8 * SRC_STRIDE, dst + 8 * REC_STRIDE);
  for (int b = 0; b < n; b++) denoise(mb, dct[b], NR_CHROMA_4x4, 16);
  if (n == 8)
    mb_dct(mb)->dct2x4dc(dc, dct);
  else
    dct2x2dc(dc, dct);
}

namespace {

// The DC of a plane whose AC is dropped: levels that reconstruct to nothing
// are removed (unless the scale is so coarse that every level matters), and
// the rest is reconstructed with the DC-only inverse. Returns whether a DC
// level remains; dc[] holds the levels in coding order on entry and is
// used up.
int chroma_dc_only(mb_t *mb, int ch, int16_t *dc, int qp_dc, const quant4_list_t *l, int nz) {
  const int n = chroma_blocks(mb);
  uint8_t *dst = mb->fdec[1 + ch];
  if (nz && chroma_dc_dq0(l, qp_dc) <= 2048)
    nz = n == 8 ? mb_quant(mb)->optimize_chroma_2x4_dc(dc, chroma_dc_dq0(l, qp_dc))
                : mb_quant(mb)->optimize_chroma_2x2_dc(dc, chroma_dc_dq0(l, qp_dc));
  if (!nz) {
    memset(mb->chroma_dc[ch], 0, sizeof(mb->chroma_dc[ch]));
    return 0;
  }
  memcpy(mb->chroma_dc[ch], dc, (size_t)n * sizeof(*dc));
  if (n == 8) {
    mb_quant(mb)->idct_dequant_2x4_dconly(dc, l->dqmul, qp_dc);
    mb_dct(mb)->add8x8_idct_dc(dst, dc);
    mb_dct(mb)->add8x8_idct_dc(dst + 8 * REC_STRIDE, dc + 4);
  } else {
    idct_dequant_2x2_dconly(dc, l->dqmul, qp_dc);
    mb_dct(mb)->add8x8_idct_dc(dst, dc);
  }
  return 1;
}

void clear_chroma_ac(mb_t *mb, int ch) {
  memset(mb->chroma_ac[ch], 0, sizeof(mb->chroma_ac[ch]));
  for (int b = 0; b < chroma_blocks(mb); b++) *nnz_chroma(mb, ch, b) = 0;
}

// Lossless: the differences are the levels, the DCs gathered in coding order.
void chroma_lossless(mb_t *mb, int *ac_any, int *dc_any) {
  const int n = chroma_blocks(mb);
  for (int ch = 0; ch < 2; ch++) {
    memset(mb->chroma_dc[ch], 0, sizeof(mb->chroma_dc[ch]));
    for (int b = 0; b < n; b++) {
      int16_t *level = mb->chroma_ac[ch][b];
      int16_t *dc = &mb->chroma_dc[ch][n == 8 ? chroma422_dc_order[b] : b];
      int nz = mb_scan(mb)->sub_4x4ac(level, mb->fenc[1 + ch] + fenc_offc(b), mb->fdec[1 + ch] + fdec_offc(b), dc);
      *nnz_chroma(mb, ch, b) = (uint8_t)(nz ? count_nonzero(level + 1, 15) : 0);
      *ac_any |= nz;
    }
    if (count_nonzero(mb->chroma_dc[ch], n)) {
      *dc_any = 1;
      mb->dc_coded |= 2 << ch;
    }
  }
}

// The full path of one plane: AC and DC quantised; decimation or an empty AC
// leaves the DC path. Sets *ac and *dc when levels remain.
void chroma_plane(mb_t *mb, int ch, int intra, int *ac, int *dc_out) {
  const int n = chroma_blocks(mb);
  const int qp = mb->chroma_qp[ch];
  const int qp_dc = qp + (n == 8 ? 3 : 0);
  const quant4_list_t *l = list4(mb, 1, intra);
  const uint8_t *src = mb->fenc[1 + ch];
  uint8_t *dst = mb->fdec[1 + ch];
  alignas(16) int16_t dct[8][16];
  alignas(16) int16_t dc[8];

  chroma_transform(mb, src, dst, dct, dc);

  int score = 0, ac_nz = 0;
  for (int b = 0; b < n; b++) {
    int16_t *level = mb->chroma_ac[ch][b];
    if (quant_4x4_coded(mb, dct[b], qp, l, 1, intra, 1, nullptr)) {
      mb_scan(mb)->scan_4x4(level, dct[b]);
      mb_quant(mb)->dequant_4x4(dct[b], l->dqmul, qp);
      if (mb->decimate) score += mb_quant(mb)->decimate_score15(level + 1);
      *nnz_chroma(mb, ch, b) = (uint8_t)count_nonzero(level + 1, 15);
      ac_nz = 1;
    } else {
      memset(level, 0, 16 * sizeof(*level));
      *nnz_chroma(mb, ch, b) = 0;
    }
  }
  int dc_nz = quant_chroma_dc_coded(mb, dc, n, qp_dc, l, intra);

  if (!ac_nz || (mb->decimate && score < 7)) {
    if (ac_nz) clear_chroma_ac(mb, ch);
    if (chroma_dc_only(mb, ch, dc, qp_dc, l, dc_nz)) {
      *dc_out = 1;
      mb->dc_coded |= 2 << ch;
    }
    return;
  }

  *ac = 1;
  memset(mb->chroma_dc[ch], 0, sizeof(mb->chroma_dc[ch]));
  memcpy(mb->chroma_dc[ch], dc, (size_t)n * sizeof(*dc));
  if (dc_nz) {
    *dc_out = 1;
    mb->dc_coded |= 2 << ch;
  }
  if (n == 8) {
    mb_quant(mb)->idct_dequant_2x4_dc(dc, dct, l->dqmul, qp_dc);
    mb_dct(mb)->add8x8_idct(dst, &dct[0]);
    mb_dct(mb)->add8x8_idct(dst + 8 * REC_STRIDE, &dct[4]);
  } else {
    idct_dequant_2x2_dc(dc, dct, l->dqmul, qp_dc);
    mb_dct(mb)->add8x8_idct(dst, &dct[0]);
  }
}

}  // namespace

void macroblock_encode_chroma(mb_t *mb, int intra) {
  const int n = chroma_blocks(mb);
  int ac_any = 0, dc_any = 0;
  mb->dc_coded &= ~6;

  if (mb->lossless) {
    chroma_lossless(mb, &ac_any, &dc_any);
    mb->cbp_chroma = ac_any ? 2 : dc_any ? 1 : 0;
    return;
  }

  // Inter macroblocks at coarse quantisers rarely keep chroma AC: judge it
  // from the variance of the difference before transforming anything.
  const int min_qp = mb->trellis ? 12 : 18;
  if (!intra && mb->decimate && !mb->denoise && mb->chroma_qp[0] >= min_qp) {
    const int thresh = chroma_threshold(mb);
    const int size = n == 8 ? BLOCK_8x16 : BLOCK_8x8;
    pixel_diff_variance_t var = mb->func->pixel->diff_variance[size];
    int ssd[2] = {0, 0};
    int sum = var(mb->fenc[1], SRC_STRIDE, mb->fdec[1], REC_STRIDE, &ssd[0]);
    if (sum < 4 * thresh) sum += var(mb->fenc[2], SRC_STRIDE, mb->fdec[2], REC_STRIDE, &ssd[1]);
    if (sum < 4 * thresh) {
      for (int ch = 0; ch < 2; ch++) {
        clear_chroma_ac(mb, ch);
        memset(mb->chroma_dc[ch], 0, sizeof(mb->chroma_dc[ch]));
        if (ssd[ch] <= thresh) continue;
        const int qp_dc = mb->chroma_qp[ch] + (n == 8 ? 3 : 0);
        const quant4_list_t *l = list4(mb, 1, 0);
        alignas(16) int16_t dc[8];
        if (n == 8)
          mb_dct(mb)->sub8x16_dct_dc(dc, mb->fenc[1 + ch], mb->fdec[1 + ch]);
        else
          mb_dct(mb)->sub8x8_dct_dc(dc, mb->fenc[1 + ch], mb->fdec[1 + ch]);
        int nz = quant_chroma_dc_coded(mb, dc, n, qp_dc, l, 0);
        if (chroma_dc_only(mb, ch, dc, qp_dc, l, nz)) {
          dc_any = 1;
          mb->dc_coded |= 2 << ch;
        }
      }
      mb->cbp_chroma = dc_any ? 1 : 0;
      return;
    }
  }

  for (int ch = 0; ch < 2; ch++) chroma_plane(mb, ch, intra, &ac_any, &dc_any);
  mb->cbp_chroma = ac_any ? 2 : dc_any ? 1 : 0;
}
