// Intra predictors (H.264 clause 8.3): mode numbers, availability lists and predictor tables.
#pragma once
#include <stdint.h>

#include "dsp/pixel.h"

// Every predictor writes its block in place in the macroblock reconstruction
// buffer (row stride REC_STRIDE). The neighbour samples are read from the same
// buffer: the row above at dst[-REC_STRIDE + x], the column to the left at
// dst[y * REC_STRIDE - 1] and the top-left corner at dst[-REC_STRIDE - 1]; 4x4
// blocks also read the four top-right samples dst[-REC_STRIDE + 4..7].

// 16x16 luma modes: the standard's Intra16x16PredMode (0..3) plus three DC
// variants for missing neighbours, which are coded as DC.
enum {
  INTRA_16x16_V = 0,
  INTRA_16x16_H,
  INTRA_16x16_DC,
  INTRA_16x16_PLANE,
  INTRA_16x16_DC_LEFT,
  INTRA_16x16_DC_TOP,
  INTRA_16x16_DC_128,
  INTRA_16x16_COUNT
};

// Chroma modes (8x8 blocks in 4:2:0, 8x16 in 4:2:2): intra_chroma_pred_mode
// (0..3; note DC is 0 and vertical 2) plus the same three DC variants.
enum {
  INTRA_CHROMA_DC = 0,
  INTRA_CHROMA_H,
  INTRA_CHROMA_V,
  INTRA_CHROMA_PLANE,
  INTRA_CHROMA_DC_LEFT,
  INTRA_CHROMA_DC_TOP,
  INTRA_CHROMA_DC_128,
  INTRA_CHROMA_COUNT
};

// 4x4 and 8x8 luma modes: Intra4x4PredMode / Intra8x8PredMode (0..8) plus the
// three DC variants.
enum {
  INTRA_NxN_V = 0,
  INTRA_NxN_H,
  INTRA_NxN_DC,
  INTRA_NxN_DDL,  // diagonal down-left
  INTRA_NxN_DDR,  // diagonal down-right
  INTRA_NxN_VR,   // vertical-right
  INTRA_NxN_HD,   // horizontal-down
  INTRA_NxN_VL,   // vertical-left
  INTRA_NxN_HU,   // horizontal-up
  INTRA_NxN_DC_LEFT,
  INTRA_NxN_DC_TOP,
  INTRA_NxN_DC_128,
  INTRA_NxN_COUNT
};

// Neighbour flags of a block (the macroblock cache's intra availability mask
// uses the same bits). The 8x8 edge filter takes its request in the same bits.
enum {
  INTRA_NB_LEFT = 1,
  INTRA_NB_TOP = 2,
  INTRA_NB_TOPRIGHT = 4,
  INTRA_NB_TOPLEFT = 8,
};

// The mode written in the bitstream: DC variants become DC.
int intra_16x16_coded_mode(int mode);
int intra_chroma_coded_mode(int mode);
int intra_nxn_coded_mode(int mode);

// The modes the analysis tries for a block with the given neighbour flags, in
// the order it tries them, ended by -1. 16x16 and chroma ignore the top-right
// flag; 4x4 and 8x8 drop the modes that read top-right samples without it.
const int8_t *intra_16x16_modes(int neighbours);
const int8_t *intra_chroma_modes(int neighbours);
const int8_t *intra_nxn_modes(int neighbours);

// Filtered reference samples of an 8x8 luma block (clause 8.3.2.2.1), 36
// entries: edge[14 - y] = p'[-1, y] for y = 0..7 (edge[6] repeats edge[7]),
// edge[15] = p'[-1, -1], edge[16 + x] = p'[x, -1] for x = 0..15 (edge[32]
// repeats edge[31]). Entries 0..5 and 33..35 are never read.
enum { INTRA_8x8_EDGE_SIZE = 36 };

typedef void (*predict_fn_t)(uint8_t *dst);
typedef void (*predict8x8_fn_t)(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]);
// Fills the parts of `edge` named in `request` (INTRA_NB_LEFT: entries 6..15,
// INTRA_NB_TOP: 16..23, INTRA_NB_TOPRIGHT: 24..32) from the unfiltered
// neighbours of the block at `src` (stride REC_STRIDE); `neighbours` says
// which of them exist (top-left and top-right substitution).
typedef void (*predict8x8_filter_fn_t)(const uint8_t *src, uint8_t edge[INTRA_8x8_EDGE_SIZE],
                                       int neighbours, int request);

// One table per block kind, filled once at open and read-only afterwards.
// The initialisers store the portable form of every entry; vector forms
// chosen from the capability word `cpu` replace entries later.
void predict_16x16_init(uint32_t cpu, predict_fn_t pf[INTRA_16x16_COUNT]);
void predict_8x8c_init(uint32_t cpu, predict_fn_t pf[INTRA_CHROMA_COUNT]);
void predict_8x16c_init(uint32_t cpu, predict_fn_t pf[INTRA_CHROMA_COUNT]);
void predict_8x8_init(uint32_t cpu, predict8x8_fn_t pf[INTRA_NxN_COUNT],
                      predict8x8_filter_fn_t *filter);
void predict_4x4_init(uint32_t cpu, predict_fn_t pf[INTRA_NxN_COUNT]);

// All five tables together, for callers that keep them side by side.
typedef struct {
  predict_fn_t predict_16x16[INTRA_16x16_COUNT];
  predict_fn_t predict_8x8c[INTRA_CHROMA_COUNT];
  predict_fn_t predict_8x16c[INTRA_CHROMA_COUNT];
  predict8x8_fn_t predict_8x8[INTRA_NxN_COUNT];
  predict8x8_filter_fn_t predict_8x8_filter;
  predict_fn_t predict_4x4[INTRA_NxN_COUNT];
} intra_predict_table_t;

// Runs the five initialisers in the order of encoder open: 16x16, 4:2:0
// chroma, 4:2:2 chroma, 8x8 with its edge filter, 4x4.
void predict_init(uint32_t cpu, intra_predict_table_t *t);

// Portable forms (what the initialisers store); the portable three-mode
// intra costs call them directly.
void predict_16x16_v_c(uint8_t *dst);
void predict_16x16_h_c(uint8_t *dst);
void predict_16x16_dc_c(uint8_t *dst);
void predict_16x16_p_c(uint8_t *dst);
void predict_16x16_dc_left_c(uint8_t *dst);
void predict_16x16_dc_top_c(uint8_t *dst);
void predict_16x16_dc_128_c(uint8_t *dst);

void predict_8x8c_dc_c(uint8_t *dst);
void predict_8x8c_h_c(uint8_t *dst);
void predict_8x8c_v_c(uint8_t *dst);
void predict_8x8c_p_c(uint8_t *dst);
void predict_8x8c_dc_left_c(uint8_t *dst);
void predict_8x8c_dc_top_c(uint8_t *dst);
void predict_8x8c_dc_128_c(uint8_t *dst);

void predict_8x16c_dc_c(uint8_t *dst);
void predict_8x16c_h_c(uint8_t *dst);
void predict_8x16c_v_c(uint8_t *dst);
void predict_8x16c_p_c(uint8_t *dst);
void predict_8x16c_dc_left_c(uint8_t *dst);
void predict_8x16c_dc_top_c(uint8_t *dst);
void predict_8x16c_dc_128_c(uint8_t *dst);

void predict_8x8_v_c(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]);
void predict_8x8_h_c(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]);
void predict_8x8_dc_c(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]);
void predict_8x8_ddl_c(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]);
void predict_8x8_ddr_c(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]);
void predict_8x8_vr_c(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]);
void predict_8x8_hd_c(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]);
void predict_8x8_vl_c(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]);
void predict_8x8_hu_c(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]);
void predict_8x8_dc_left_c(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]);
void predict_8x8_dc_top_c(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]);
void predict_8x8_dc_128_c(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]);
void predict_8x8_filter_c(const uint8_t *src, uint8_t edge[INTRA_8x8_EDGE_SIZE], int neighbours,
                          int request);

void predict_4x4_v_c(uint8_t *dst);
void predict_4x4_h_c(uint8_t *dst);
void predict_4x4_dc_c(uint8_t *dst);
void predict_4x4_ddl_c(uint8_t *dst);
void predict_4x4_ddr_c(uint8_t *dst);
void predict_4x4_vr_c(uint8_t *dst);
void predict_4x4_hd_c(uint8_t *dst);
void predict_4x4_vl_c(uint8_t *dst);
void predict_4x4_hu_c(uint8_t *dst);
void predict_4x4_dc_left_c(uint8_t *dst);
void predict_4x4_dc_top_c(uint8_t *dst);
void predict_4x4_dc_128_c(uint8_t *dst);

// Lossless (transform-bypass, clause 8.5.15) prediction: in
// vertical mode every row of the prediction is the source row just above it,
// in horizontal mode every column the source column just to its left. `src`
// is the block's top-left sample in the source picture (which equals the
// reconstruction in lossless coding). Other modes use the normal predictor of
// the given table. `dst` is the block in the reconstruction buffer.
void predict_lossless_4x4(const predict_fn_t pf[INTRA_NxN_COUNT], uint8_t *dst, const uint8_t *src,
                          intptr_t src_stride, int mode);
void predict_lossless_8x8(const predict8x8_fn_t pf[INTRA_NxN_COUNT], uint8_t *dst,
                          const uint8_t edge[INTRA_8x8_EDGE_SIZE], const uint8_t *src,
                          intptr_t src_stride, int mode);
void predict_lossless_16x16(const predict_fn_t pf[INTRA_16x16_COUNT], uint8_t *dst,
                            const uint8_t *src, intptr_t src_stride, int mode);
// `height` is 8 (4:2:0) or 16 (4:2:2); `pf` is the matching chroma table.
void predict_lossless_chroma(const predict_fn_t pf[INTRA_CHROMA_COUNT], uint8_t *dst,
                             const uint8_t *src, intptr_t src_stride, int height, int mode);
