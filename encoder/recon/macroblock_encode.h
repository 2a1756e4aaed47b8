// Macroblock encode: transform, quantisation and reconstruction of a decided macroblock, the skip probes, and the block encoders mode decision shares.
#pragma once
#include <stdint.h>

#include "dsp/predict.h"
#include "encoder/recon/macroblock.h"

// Every call works on the current macroblock of `mb` after mb_cache_load:
// the source in fenc, the prediction (or its neighbours) in fdec. Results
// go into the context: the scanned coefficients, the non-zero counts of the
// cache grid (the number of non-zero levels of each 4x4 block; Intra 16x16
// and chroma blocks count their AC levels; an 8x8 transform block gives each
// of its 4x4 blocks the count of its CAVLC-interleaved part, or with CABAC
// the count of the whole block), cbp_luma, cbp_chroma, dc_coded and the
// reconstruction in fdec. Blocks that code nothing hold zero levels, so the
// entropy writers may read any block a coded-block-pattern bit covers.

// The final encode of the decision. A P_SKIP that is not allowed becomes
// P 16x16 at the skip vector and a B_SKIP becomes B_DIRECT; when skipping is
// allowed, a P 16x16 macroblock of reference 0 at the skip vector and a
// B_DIRECT one that code no coefficient become P_SKIP / B_SKIP. A
// macroblock that codes no mb_qp_delta (skips, and types other than I_16x16
// and I_PCM with a zero pattern) takes the previous macroblock's QP, as the
// decoder does; an inter macroblock without luma levels drops the 8x8
// transform flag, which it cannot code. The prediction of inter types is
// made here unless mb->skip_mc_done vouches for it (skip or direct
// prediction of the same motion); intra_done keeps the luma of I_4x4 /
// I_8x8 as the analysis left it.
void macroblock_encode(mb_t *mb);

// Skip probes: 1 when the residual of the skip prediction would be dropped
// entirely (so the macroblock can be coded as a skip), else 0. The P probe
// predicts at the skip vector unless mb->skip_mc_done, and sets it on
// success; the B probe needs the direct prediction in fdec.
int macroblock_probe_pskip(mb_t *mb);
int macroblock_probe_bskip(mb_t *mb);

// Motion compensation of the decided inter macroblock (every partition,
// both lists, direct blocks from the direct prediction) into fdec.
void macroblock_mc(mb_t *mb);

// ---- Intra blocks -------------------------------------------------------------

// Intra prediction of one block into fdec for `plane` (0 luma; 1, 2 the
// chroma planes of 4:4:4), lossless forms included. 4x4 blocks with a top
// but no top-right neighbour get the last top sample as their top-right
// samples first.
void macroblock_predict_intra16x16(mb_t *mb, int plane, int mode);
void macroblock_predict_intra4x4(mb_t *mb, int plane, int idx, int mode);
void macroblock_predict_intra8x8(mb_t *mb, int plane, int idx, int mode,
                                 const uint8_t edge[INTRA_8x8_EDGE_SIZE]);
// Both chroma planes of 4:2:0 / 4:2:2.
void macroblock_predict_intra_chroma(mb_t *mb, int mode);
// The filtered edge of 8x8 block idx of `plane` from its reconstructed
// neighbours.
void macroblock_intra8x8_edge(mb_t *mb, int plane, int idx, uint8_t edge[INTRA_8x8_EDGE_SIZE]);

// Encodes 4x4 block idx (coding order) or 8x8 block idx of every plane with
// `mode`: predicts first when `predict` (else fdec already holds the
// prediction), then transforms, quantises and reconstructs in place, so the
// next block can be predicted. `edge` is the luma edge of the 8x8 block, or
// null to build it. Returns whether any plane coded a level; the block's
// non-zero counts are stored, cbp_luma is not changed.
int macroblock_encode_i4x4(mb_t *mb, int idx, int mode, int predict);
int macroblock_encode_i8x8(mb_t *mb, int idx, int mode, const uint8_t *edge, int predict);

// Chroma residual of 4:2:0 / 4:2:2 on the prediction in fdec (intra or
// inter lists), with the DC-only shortcut for inter macroblocks; sets
// cbp_chroma and the chroma bits of dc_coded.
void macroblock_encode_chroma(mb_t *mb, int intra);

// ---- Inter partitions for rate-distortion -------------------------------------

// Residual of one 8x8 block (luma planes and the chroma it covers) or one
// 4x4 luma block on the prediction in fdec, as the whole-macroblock encode
// would code it without the macroblock-wide decimation. Sets the cbp bit of
// the 8x8 block. The 8x8 transform is used when mb->transform_8x8.
void macroblock_encode_p8x8(mb_t *mb, int idx);
void macroblock_encode_p4x4(mb_t *mb, int idx);
