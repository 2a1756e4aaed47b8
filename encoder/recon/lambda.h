// Lagrange multipliers by QP, shared by mode decision and the quantisers: lambda, lambda2, trellis and chroma weights.
#pragma once
#include <stdint.h>

#include "api/lorv.h"

// Lambda tables cover QP 0..81: the 70 QPs of the encoder plus the chroma
// QPs 4:2:2 derives above them.
#define LAMBDA_QP_COUNT 82
#define TRELLIS_QP_COUNT (LORV_QP_MAX + 1)
#define CHROMA_LAMBDA2_DIFF_COUNT 37

// lambda_by_qp[q] = max(1, round(2^((q - 12) / 6))), 2048 and 2299 above QP 79.
extern const uint16_t lambda_by_qp[LAMBDA_QP_COUNT];
// lambda2_by_qp[q] = floor(0.9 * 256 * 2^((q - 12) / 3)), at most 2^27 - 1:
// the squared lambda in 1/256 units, for costs of SSD + lambda2 * bits.
extern const int32_t lambda2_by_qp[LAMBDA_QP_COUNT];
// Trellis lambda2 of inter ([0]) and intra ([1]) blocks, with 4 more
// fractional bits: about 0.85^2 and 0.65^2 times 2^(q / 3 + 6).
extern const int32_t trellis_lambda2_by_qp[2][TRELLIS_QP_COUNT];
// Chroma distortion weight (256 = 1.0) by d = QP - chroma QP + 12, 0..36.
extern const uint16_t chroma_lambda2_offset_by_diff[CHROMA_LAMBDA2_DIFF_COUNT];

// The chroma distortion weight of a macroblock at luma `qp` whose chroma
// QP is `chroma_qp`; 256 unless `psy` is on.
int chroma_lambda2_offset(int qp, int chroma_qp, int psy);
