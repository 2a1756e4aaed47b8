// Residual decoding of H.264 clause 8.5 from coded levels, written from the standard for checking the encoder's reconstruction.
#pragma once
#include <stdint.h>

// Everything here uses the standard's notation: c[i][j] and r[i][j] with i
// the row and j the column, flat scaling matrices (weightScale 16), frame
// scans. Levels are in scan order as the bitstream carries them.
namespace refdec {

// Tables 8-12 and 8-13 (frame): raster position 4*y + x (8*y + x) of each
// scan position.
extern const uint8_t zigzag4[16];
extern const uint8_t zigzag8[64];

// Clause 8.5.12: scaled and inverse-transformed residual of a 4x4 block.
// With `dc_given`, level[0] is ignored and `dc` is the already scaled DC
// (Intra 16x16 and chroma); `qp` is the block's QP (luma or chroma).
void residual4x4(const int16_t level[16], int qp, bool dc_given, int dc, int r[4][4]);
// Clause 8.5.13: the same for an 8x8 block.
void residual8x8(const int16_t level[64], int qp, int r[8][8]);

// Clause 8.5.10: the scaled luma DC of each 4x4 block, dc[by][bx].
void luma_dc(const int16_t level[16], int qp, int dc[4][4]);
// Clause 8.5.11: the scaled chroma DC of each 4x4 block, dc[row][column]
// (two rows for 4:2:0, four for 4:2:2). `qpc` is the chroma QP.
void chroma_dc(const int16_t *level, int chroma_format, int qpc, int dc[4][2]);

// Transform bypass (clauses 8.5.10 to 8.5.13 with TransformBypassModeFlag):
// the inverse-scanned levels are the residual. For Intra 16x16 and chroma
// the DC matrix c of the DC levels gives the block DCs directly.
void bypass4x4(const int16_t level[16], bool dc_given, int dc, int r[4][4]);
void bypass8x8(const int16_t level[64], int r[8][8]);
void bypass_luma_dc(const int16_t level[16], int dc[4][4]);
void bypass_chroma_dc(const int16_t *level, int chroma_format, int dc[4][2]);
// Clause 8.5.15 on a w x h residual (row stride `stride`): vertical
// prediction accumulates down the columns, horizontal along the rows.
void bypass_dpcm(int *r, int stride, int w, int h, bool horizontal);

}  // namespace refdec
