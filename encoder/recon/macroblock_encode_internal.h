// Helpers shared by the macroblock encode files: lists and QPs per plane, quantiser front ends, block positions.
#pragma once
#include <stdint.h>
#include <string.h>

#include "core/quant_tables.h"
#include "dsp/quant.h"
#include "encoder/recon/macroblock.h"
#include "encoder/recon/trellis.h"

namespace mbenc {

inline const quant_function_t *mb_quant(const mb_t *mb) { return mb->func->quant; }
inline const dct_function_t *mb_dct(const mb_t *mb) { return mb->func->dct; }
inline const scan_function_t *mb_scan(const mb_t *mb) { return mb->scan ? mb->scan : mb->func->scan; }

// QP of a luma-style plane (the chroma planes of 4:4:4 use the chroma QP).
inline int plane_qp(const mb_t *mb, int p) { return p ? mb->chroma_qp[p - 1] : mb->qp; }

// Quantiser lists: luma or chroma, intra or inter.
inline const quant4_list_t *list4(const mb_t *mb, int chroma, int intra) {
  return mb->quant->list4[(chroma ? CQM_4IC : CQM_4IY) + !intra];
}
inline const quant8_list_t *list8(const mb_t *mb, int chroma, int intra) {
  return mb->quant->list8[(chroma ? CQM_8IC : CQM_8IY) + !intra];
}

// Residual categories of a luma-style plane.
inline int cat_4x4(int p) { return p == 0 ? DCT_LUMA_4x4 : p == 1 ? DCT_CHROMAU_4x4 : DCT_CHROMAV_4x4; }
inline int cat_8x8(int p) { return p == 0 ? DCT_LUMA_8x8 : p == 1 ? DCT_CHROMAU_8x8 : DCT_CHROMAV_8x8; }

// Offsets of luma 4x4 block idx (coding order) and 8x8 block idx (raster)
// in the working buffers.
inline int fenc_off4(int idx) { return 4 * mb_block4x4_x[idx] + 4 * mb_block4x4_y[idx] * SRC_STRIDE; }
inline int fdec_off4(int idx) { return 4 * mb_block4x4_x[idx] + 4 * mb_block4x4_y[idx] * REC_STRIDE; }
inline int fenc_off8(int idx) { return 8 * (idx & 1) + 8 * (idx >> 1) * SRC_STRIDE; }
inline int fdec_off8(int idx) { return 8 * (idx & 1) + 8 * (idx >> 1) * REC_STRIDE; }
// Chroma 4x4 block b of 4:2:0 / 4:2:2, raster order two wide.
inline int fenc_offc(int b) { return 4 * (b & 1) + 4 * (b >> 1) * SRC_STRIDE; }
inline int fdec_offc(int b) { return 4 * (b & 1) + 4 * (b >> 1) * REC_STRIDE; }

// Chroma blocks per plane outside 4:4:4: 4 (4:2:0) or 8 (4:2:2).
inline int chroma_blocks(const mb_t *mb) { return mb->chroma_format == 2 ? 8 : 4; }

inline int count_nonzero(const int16_t *level, int n) {
  int c = 0;
  for (int i = 0; i < n; i++) c += level[i] != 0;
  return c;
}

inline uint8_t *nnz_luma(mb_t *mb, int p, int idx) { return &mb->non_zero_count[p][mb_cache_pos4x4[idx]]; }
inline uint8_t *nnz_chroma(mb_t *mb, int ch, int b) { return &mb->non_zero_count[1 + ch][mb_cache_pos_chroma[b]]; }

// Noise reduction of one block of category `cat` (NR_*) when the
// macroblock is denoised; every block counts once.
inline void denoise(mb_t *mb, int16_t *dct, int cat, int size) {
  if (!mb->denoise) return;
  mb_quant(mb)->denoise_dct(dct, mb->nr_residual_sum[cat], mb->nr_offset[cat], size);
  mb->nr_count[cat]++;
}

// The quantisers. Trellis quantisation replaces these when mb->trellis is
// set and a trellis quantiser exists; until then the deadzone quantiser
// serves every encode.
inline int quant_4x4(const mb_t *mb, int16_t dct[16], int qp, const quant4_list_t *l) {
  return mb_quant(mb)->quant_4x4(dct, l->qmul[qp], l->qround[qp]);
}
inline int quant_8x8(const mb_t *mb, int16_t dct[64], int qp, const quant8_list_t *l) {
  return mb_quant(mb)->quant_8x8(dct, l->qmul[qp], l->qround[qp]);
}
// The quantisers of coded blocks: trellis when the macroblock asks for it
// (`chroma`, `intra` choose its lambda; `ac`: a 15-coefficient block),
// else the deadzone quantiser. `src`: the source block of a luma-style
// plane, for psy-trellis (null: none). Probes keep the deadzone quantiser.
inline int trellis_on(const mb_t *mb) { return mb->trellis && mb->trellis_bits && !mb->lossless; }
// Predictions of zero (row stride REC_STRIDE), whose transform is the source's.
extern const uint8_t zero_prediction[16 * REC_STRIDE];
inline trellis_block_t trellis_block(const mb_t *mb, int size, int ac, const uint16_t *qmul, const uint16_t *qround,
                                     const uint32_t *qinv, const uint8_t *scan, int chroma, int intra) {
  // The block's category: 4:4:4's planes are counted with luma's contexts.
  const int cat = size == 64                            ? DCT_LUMA_8x8
                  : ac && chroma && mb->chroma_format != 3 ? DCT_CHROMA_AC
                  : ac                                  ? DCT_LUMA_AC
                                                        : DCT_LUMA_4x4;
  return {size,    ac, qmul, qround, qinv, scan, mb->trellis_lambda2[!!chroma][!!intra], mb->trellis_bits,
          mb->trellis_bits_ctx, 0, nullptr, 0, mb->trellis_cabac_state, cat, mb->field};
}
inline int quant_4x4_coded(const mb_t *mb, int16_t dct[16], int qp, const quant4_list_t *l, int chroma, int intra,
                           int ac, const uint8_t *src) {
  if (!trellis_on(mb)) return quant_4x4(mb, dct, qp, l);
  uint8_t scan[16];
  trellis_scan_positions(mb_scan(mb)->scan_4x4, 16, scan);
  trellis_block_t b = trellis_block(mb, 16, ac, l->qmul[qp], l->qround[qp], l->qmul_inverse[qp], scan, chroma, intra);
  alignas(16) int16_t source[16];
  if (mb->psy_trellis && src && !chroma) {
    mb_dct(mb)->sub4x4_dct(source, src, zero_prediction);
    b.source = source;
    b.psy = mb->psy_trellis;
  }
  return trellis_quant(&b, dct);
}
inline int quant_8x8_coded(const mb_t *mb, int16_t dct[64], int qp, const quant8_list_t *l, int chroma, int intra,
                           const uint8_t *src) {
  if (!trellis_on(mb)) return quant_8x8(mb, dct, qp, l);
  uint8_t scan[64];
  trellis_scan_positions(mb_scan(mb)->scan_8x8, 64, scan);
  trellis_block_t b = trellis_block(mb, 64, 0, l->qmul[qp], l->qround[qp], l->qmul_inverse[qp], scan, chroma, intra);
  alignas(16) int16_t source[64];
  if (mb->psy_trellis && src && !chroma) {
    mb_dct(mb)->sub8x8_dct8(source, src, zero_prediction);
    b.source = source;
    b.psy = mb->psy_trellis;
  }
  return trellis_quant(&b, dct);
}
// DC blocks quantise with half the multiplier and twice the offset of
// position 0 (their transform has twice the gain).
inline int quant_luma_dc(const mb_t *mb, int16_t dct[16], int qp, const quant4_list_t *l) {
  return mb_quant(mb)->quant_4x4_dc(dct, l->qmul[qp][0] >> 1, l->qround[qp][0] << 1);
}
// `n` is 4 (4:2:0) or 8 (4:2:2, two groups of four); `qp` is the QP of the
// DC (chroma QP + 3 for 4:2:2).
inline int quant_chroma_dc(const mb_t *mb, int16_t *dct, int n, int qp, const quant4_list_t *l) {
  int mf = l->qmul[qp][0] >> 1, bias = l->qround[qp][0] << 1;
  int nz = mb_quant(mb)->quant_2x2_dc(dct, mf, bias);
  if (n == 8) nz |= mb_quant(mb)->quant_2x2_dc(dct + 4, mf, bias);
  return nz;
}

// LevelScale(qp % 6, 0, 0) << (qp / 6) of a chroma DC.
inline int chroma_dc_dq0(const quant4_list_t *l, int qp) { return l->dqmul[qp % 6][0] << (qp / 6); }

// A plane's source with its reconstructed neighbours, for lossless
// prediction, which predicts from source samples: row -1 and column -1
// from fdec, the block from fenc. `origin` is sample (0, 0), stride
// LOSSLESS_STRIDE.
enum { LOSSLESS_STRIDE = 32 };
struct lossless_source_t {
  uint8_t buf[17 * LOSSLESS_STRIDE];
  uint8_t *origin;
};
void lossless_source(const uint8_t *fenc, const uint8_t *fdec, int width, int height, lossless_source_t *s);

// The 4x4 transforms of a chroma plane of 4:2:0 (4 blocks) or 4:2:2 (8)
// with noise reduction, and the DC transform of their DCs into dc.
void chroma_transform(mb_t *mb, const uint8_t *src, uint8_t *dst, int16_t dct[8][16], int16_t dc[8]);

// Luma-style 4x4 block idx of plane p on the prediction in fdec: residual,
// transform, noise reduction, quantisation with the intra or inter lists,
// levels in scan order, reconstruction and the block's non-zero count (the
// lossless form takes the residual as the levels). Returns whether any level
// is non-zero.
int residual_4x4(mb_t *mb, int p, int idx, int intra);

// Non-zero counts of 8x8 transform block idx of plane p (levels in scan
// order, nz: whether any is non-zero) for its four 4x4 blocks: CAVLC codes
// the block as four interleaved lists, each neighbour seeing the count of
// its own; for CABAC each 4x4 block stands for the whole block.
void store_nnz_8x8(mb_t *mb, int p, int idx, const int16_t level[64], int nz);

// Chroma SSD at or below which a plane of an inter macroblock is not worth
// coding (4:2:0, 4:2:2), from lambda2 of the chroma QP (of the DC QP for
// 4:2:2).
int chroma_threshold(const mb_t *mb);

// Chroma DC of the coding order from a lossless 4:2:2 block in raster order
// two wide (for 4:2:0 the two orders agree).
extern const uint8_t chroma422_dc_order[8];

// Prediction of the whole macroblock from list-0 reference 0 at vector mv
// (the P-skip prediction), explicit weights included.
void mc_pskip(mb_t *mb, const int16_t mv[2]);

// Luma residual of inter macroblocks (every luma-style plane) on the
// prediction in fdec; sets cbp_luma.
void encode_inter_luma(mb_t *mb);
// Intra luma of the macroblock's type on every luma-style plane; sets
// cbp_luma and the luma bits of dc_coded.
void encode_intra_luma(mb_t *mb);

}  // namespace mbenc
