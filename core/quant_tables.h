// Quantiser tables per list and QP built from the scaling matrices, deadzones, QP limits and noise-reduction offsets.
#pragma once
#include <stdint.h>

#include "api/lorv.h"

// Quantiser lists: four of 4x4 blocks and up to four of 8x8 blocks (the
// chroma ones only in 4:4:4).
enum { CQM_4IY = 0, CQM_4PY, CQM_4IC, CQM_4PC };
enum { CQM_8IY = 0, CQM_8PY, CQM_8IC, CQM_8PC };

// QPs with tables: the standard's 0..51 and the steps above it that only
// feed the lambdas and the emergency noise reduction.
#define QUANT_QP_COUNT (LORV_QP_MAX + 1)
#define QUANT_QP_MAX_H264 51
#define NR_EMERGENCY_STEPS (LORV_QP_MAX - QUANT_QP_MAX_H264)

// Noise-reduction categories (8x8 chroma only in 4:4:4).
enum { NR_LUMA_4x4 = 0, NR_LUMA_8x8, NR_CHROMA_4x4, NR_CHROMA_8x8, NR_CATEGORY_COUNT };

// One list's tables, per QP (0..LORV_QP_MAX) and coefficient position in the
// layout of dsp/dct.h:
// - qmul: the quantiser multiplier; level = ((|c| + qround) * qmul) >> 16;
// - qround: the deadzone rounding offset, deadzone / 64 of a step, at most
//   half a step; qround_half: the offset of plain rounding (half a step);
// - qmul_inverse: 256 times the coefficient one level stands for, for
//   trellis distortion;
// and per qp % 6 the dequantisation scale dqmul (the standard's
// LevelScale4x4 / LevelScale8x8 of clause 8.5.9).
typedef struct quant4_list_t {
  uint16_t qmul[QUANT_QP_COUNT][16];
  uint16_t qround[QUANT_QP_COUNT][16];
  uint16_t qround_half[QUANT_QP_COUNT][16];
  uint32_t qmul_inverse[QUANT_QP_COUNT][16];
  int32_t dqmul[6][16];
} quant4_list_t;

typedef struct quant8_list_t {
  uint16_t qmul[QUANT_QP_COUNT][64];
  uint16_t qround[QUANT_QP_COUNT][64];
  uint16_t qround_half[QUANT_QP_COUNT][64];
  uint32_t qmul_inverse[QUANT_QP_COUNT][64];
  int32_t dqmul[6][64];
} quant8_list_t;

// Built once at encoder open, read-only afterwards. Lists with the same
// matrix and the same deadzone point at one shared record.
typedef struct quant_tables_t {
  quant4_list_t *list4[4];
  quant8_list_t *list8[4];  // CQM_8IC and CQM_8PC are null outside 4:4:4
  // Offsets that noise reduction uses for QPs above 51: entry e is for QP
  // 52 + e, per category and coefficient position (16 used for 4x4).
  uint16_t nr_offset_emergency[NR_EMERGENCY_STEPS][NR_CATEGORY_COUNT][64];
} quant_tables_t;

// What the tables are built from besides the parameter block.
typedef struct quant_setup_t {
  // The eight scaling matrices in the coefficient layout (the PPS lists):
  // scaling4 indexed by CQM_4*, scaling8 by CQM_8* (chroma ones may be null
  // outside 4:4:4). Weights are 1..255, 16 being flat.
  const uint8_t *scaling4[4];
  const uint8_t *scaling8[4];
  int chroma444;
  int lossless;     // transform bypass: no QP limits
  int profile_idc;  // of the SPS
  // chroma_qp[qp]: the chroma QP for luma QP 0..LORV_QP_MAX, chroma QP
  // offset included (clause 8.5.8).
  const uint8_t *chroma_qp;
} quant_setup_t;

// Builds the tables from `setup` and the deadzones of `param`, and narrows
// param->qpmin and param->qpmax to the QPs at which every multiplier is
// representable. Returns 0, or -1 after logging "Impossible QP constraints
// for CQM (min=%d, max=%d)\n" or an allocation failure; *out is then null.
int quant_tables_init(quant_tables_t **out, lorv_param_t *param, const quant_setup_t *setup);
void quant_tables_free(quant_tables_t *tables);

// Flat and default (Tables 7-3, 7-4) scaling matrices in the coefficient
// layout; the default ones are symmetric, so they read the same in raster
// order.
extern const uint8_t quant_flat16[64];
extern const uint8_t quant_default4_intra[16];
extern const uint8_t quant_default4_inter[16];
extern const uint8_t quant_default8_intra[64];
extern const uint8_t quant_default8_inter[64];

// Noise-reduction weight of each coefficient position (256 = 1.0).
extern const uint16_t nr_weight4[16];
extern const uint16_t nr_weight8[64];

// Once-per-frame update of one noise-reduction category of `size` (16 or
// 64) positions: when *count exceeds 2^18 (4x4) or 2^16 (8x8), every sum
// and the count are halved; then offset[i] = (strength * count + sum[i] / 2)
// / (sum[i] * weight[i] / 256 + 1), limited to 65535, and offset[0] = 0.
void nr_update_offsets(int strength, int size, uint32_t *sum, uint32_t *count, uint16_t *offset);
