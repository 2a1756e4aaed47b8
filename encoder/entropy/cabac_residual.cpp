// CABAC context selection of residual blocks: the tables of encoder/entropy/cabac_residual.h.
#include "encoder/entropy/cabac_residual.h"

// ctxIdx bases by ctxBlockCat (Tables 9-34, 9-40): coded_block_flag,
// significant_coeff_flag and last_significant_coeff_flag [frame, field],
// coeff_abs_level_minus1.
const int16_t cabac_cbf_base[14] = {85, 89, 93, 97, 101, 1012, 460, 464, 468, 1016, 472, 476, 480, 1020};
const int16_t cabac_sig_base[2][14] = {{105, 120, 134, 149, 152, 402, 484, 499, 513, 660, 528, 543, 557, 718},
                                 {277, 292, 306, 321, 324, 436, 776, 791, 805, 675, 820, 835, 849, 733}};
const int16_t cabac_last_base[2][14] = {{166, 181, 195, 210, 213, 417, 572, 587, 601, 690, 616, 631, 645, 748},
                                  {338, 353, 367, 382, 385, 451, 864, 879, 893, 699, 908, 923, 937, 757}};
const int16_t cabac_abs_base[14] = {227, 237, 247, 257, 266, 426, 952, 962, 972, 708, 982, 992, 1002, 766};

// Table 9-43: ctxIdxInc of significant_coeff_flag (frame, field) and of
// last_significant_coeff_flag in 8x8 blocks by scanning position.
const uint8_t cabac_sig_8x8[2][63] = {
    {0, 1,  2,  3,  4,  5,  5,  4,  4,  3,  3, 4,  4,  4,  5,  5,  4,  4,  4,  4,  3,  3,
     6, 7,  7,  7,  8,  9,  10, 9,  8,  7,  7, 6,  11, 12, 13, 11, 6,  7,  8,  9,  14, 10,
     9, 8,  6,  11, 12, 13, 11, 6,  9,  14, 10, 9, 11, 12, 13, 11, 14, 10, 12},
    {0,  1,  1,  2, 2,  3,  3,  4,  5,  6,  7, 7, 7,  8,  4,  5,  6,  9,  10, 10, 8,  11,
     12, 11, 9,  9, 10, 10, 8,  11, 12, 11, 9, 9, 10, 10, 8,  11, 12, 11, 9,  9,  10, 10,
     8,  13, 13, 9, 9,  10, 10, 8,  13, 13, 9, 9, 10, 10, 14, 14, 14, 14, 14}};
const uint8_t cabac_last_8x8[63] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2,
                              2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4,
                              4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8};

// coeff_abs_level_minus1 (9.3.3.1.3) as a walk over eight nodes: 0..3 no
// level above 1 yet and 0, 1, 2, 3+ levels equal to 1; 4..7 one, two,
// three, four or more above 1. Context of the first bin, of the others, and
// the next node after a level of 1 or of more.
const uint8_t cabac_level1_ctx[8] = {1, 2, 3, 4, 0, 0, 0, 0};
const uint8_t cabac_gt1_ctx[2][8] = {{5, 5, 5, 5, 6, 7, 8, 9}, {5, 5, 5, 5, 6, 7, 8, 8}};  // [chroma DC]
const uint8_t cabac_next_eq1[8] = {1, 2, 3, 3, 4, 5, 6, 7};
const uint8_t cabac_next_gt1[8] = {4, 4, 4, 4, 5, 6, 7, 7};

