// Builds the quantiser tables, the QP limits they impose and the emergency noise-reduction offsets.
#include "core/quant_tables.h"

#include <assert.h>
#include <math.h>
#include <stdarg.h>
#include <string.h>

#include "base/mem.h"
#include "dsp/quant.h"

static_assert(QUANT_QP_MAX == LORV_QP_MAX, "the dequantisers take every QP of the encoder");

const uint8_t quant_flat16[64] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                                  16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                                  16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                                  16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};
const uint8_t quant_default4_intra[16] = {6, 13, 20, 28, 13, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42};
const uint8_t quant_default4_inter[16] = {10, 14, 20, 24, 14, 20, 24, 27, 20, 24, 27, 30, 24, 27, 30, 34};
const uint8_t quant_default8_intra[64] = {
    6,  10, 13, 16, 18, 23, 25, 27, 10, 11, 16, 18, 23, 25, 27, 29, 13, 16, 18, 23, 25, 27,
    29, 31, 16, 18, 23, 25, 27, 29, 31, 33, 18, 23, 25, 27, 29, 31, 33, 36, 23, 25, 27, 29,
    31, 33, 36, 38, 25, 27, 29, 31, 33, 36, 38, 40, 27, 29, 31, 33, 36, 38, 40, 42};
const uint8_t quant_default8_inter[64] = {
    9,  13, 15, 17, 19, 21, 22, 24, 13, 13, 17, 19, 21, 22, 24, 25, 15, 17, 19, 21, 22, 24,
    25, 27, 17, 19, 21, 22, 24, 25, 27, 28, 19, 21, 22, 24, 25, 27, 28, 30, 21, 22, 24, 25,
    27, 28, 30, 32, 22, 24, 25, 27, 28, 30, 32, 33, 24, 25, 27, 28, 30, 32, 33, 35};

// Squared norms of the transform basis functions relative to the DC one.
const uint16_t nr_weight4[16] = {800, 320, 800, 320, 320, 128, 320, 128,
                                 800, 320, 800, 320, 320, 128, 320, 128};
const uint16_t nr_weight8[64] = {
    256, 227, 410, 227, 256, 227, 410, 227, 227, 201, 363, 201, 227, 201, 363, 201,
    410, 363, 656, 363, 410, 363, 656, 363, 227, 201, 363, 201, 227, 201, 363, 201,
    256, 227, 410, 227, 256, 227, 410, 227, 227, 201, 363, 201, 227, 201, 363, 201,
    410, 363, 656, 363, 410, 363, 656, 363, 227, 201, 363, 201, 227, 201, 363, 201};

namespace {

// Clause 8.5.9, normAdjust4x4 and normAdjust8x8 (v per qp % 6), and the
// forward multipliers that invert them together with the transform gain
// (2^17 / v for the DC class of 4x4; likewise for the others).
const int norm_adjust4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
const int norm_adjust8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26},
                                {26, 23, 42, 24, 33, 31}, {28, 25, 45, 26, 35, 33},
                                {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};
// Columns in the order of norm_adjust4: both even, both odd, mixed.
const int forward_scale4[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                                  {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};
const int forward_scale8[6][6] = {
    {13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
    {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
    {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640}};

// Position class of layout index i (the classes are symmetric in the two
// frequencies, so the transposed layout does not change them).
int class4(int i) {
  int u = i >> 2, v = i & 3;
  if (!(u & 1) && !(v & 1)) return 0;
  if ((u & 1) && (v & 1)) return 1;
  return 2;
}

int class8(int i) {
  int u = i >> 3, v = i & 7;
  if (u % 4 == 0 && v % 4 == 0) return 0;
  if (u % 2 == 1 && v % 2 == 1) return 1;
  if (u % 4 == 2 && v % 4 == 2) return 2;
  if ((u % 4 == 0 && v % 2 == 1) || (u % 2 == 1 && v % 4 == 0)) return 3;
  if ((u % 4 == 0 && v % 4 == 2) || (u % 4 == 2 && v % 4 == 0)) return 4;
  return 5;
}

void quant_log(const lorv_param_t *param, int level, const char *fmt, ...) {
  if (!param->log_callback || level > param->log_level) return;
  va_list args;
  va_start(args, fmt);
  param->log_callback(param->log_private, level, fmt, args);
  va_end(args);
}

// What building the lists found about representable QPs.
struct qp_errors {
  int low;        // smallest QP with a zero multiplier
  int hi_luma;    // largest QP with a luma multiplier above 16 bits
  int hi_chroma;  // the same for chroma
};

// Fills one list of n positions (16 or 64). `shift_base` is 1 for 4x4 (the
// 4x4 multipliers carry one bit more) and 0 for 8x8; `inverse_bits` is the
// matching 23 or 24.
template <int n>
void build_list(uint16_t (*qmul)[n], uint16_t (*qround)[n], uint16_t (*qround_half)[n],
                uint32_t (*qmul_inverse)[n], int32_t (*dqmul)[n], const uint8_t *matrix, int deadzone,
                bool chroma, qp_errors *err) {
  const int shift_base = n == 16 ? 1 : 0;
  const int inverse_bits = n == 16 ? 23 : 24;
  int base[6][n];
  for (int m = 0; m < 6; m++) {
    for (int i = 0; i < n; i++) {
      int w = matrix[i];
      assert(w > 0);
      int norm = n == 16 ? norm_adjust4[m][class4(i)] : norm_adjust8[m][class8(i)];
      int scale = n == 16 ? forward_scale4[m][class4(i)] : forward_scale8[m][class8(i)];
      dqmul[m][i] = norm * w;
      base[m][i] = (16 * scale + w / 2) / w;
    }
  }
  for (int q = 0; q < QUANT_QP_COUNT; q++) {
    int s = q / 6 - shift_base;
    for (int i = 0; i < n; i++) {
      int b = base[q % 6][i];
      int mul = s <= 0 ? b << -s : (b + (1 << (s - 1))) >> s;
      if (mul == 0 && q < err->low) err->low = q;
      if (mul > 0xffff) {
        int *hi = chroma ? &err->hi_chroma : &err->hi_luma;
        if (q > *hi) *hi = q;
        mul = 0xffff;  // such a QP is excluded by the limits
      }
      qmul[q][i] = (uint16_t)mul;
      qmul_inverse[q][i] = (uint32_t)((1ull << (q / 6 + inverse_bits)) / (uint64_t)b);
      if (mul) {
        int full = (deadzone * 1024 + mul / 2) / mul;
        int half = 32768 / mul;
        qround[q][i] = (uint16_t)(full < half ? full : half);
        qround_half[q][i] = (uint16_t)half;
      } else {
        qround[q][i] = qround_half[q][i] = 0;
      }
    }
  }
}

// Offsets for the QPs above 51, which rate control asks for only to lower
// the rate in an emergency: they grow with the step e above 51 from the
// reciprocal multiplier of inter luma at QP 51, chroma AC first; at the
// last step every coefficient is removed.
void build_emergency_offsets(quant_tables_t *t) {
  for (int e = 0; e < NR_EMERGENCY_STEPS; e++) {
    for (int cat = 0; cat < NR_CATEGORY_COUNT; cat++) {
      bool is8 = cat == NR_LUMA_8x8 || cat == NR_CHROMA_8x8;
      bool luma = cat == NR_LUMA_4x4 || cat == NR_LUMA_8x8;
      int size = is8 ? 64 : 16;
      uint16_t *offset = t->nr_offset_emergency[e][cat];
      memset(offset, 0, 64 * sizeof(*offset));
      for (int i = 0; i < size; i++) {
        if (e == NR_EMERGENCY_STEPS - 1) {
          offset[i] = 32767;
          continue;
        }
        double p;
        if (i == 0 || luma) {
          if (e < 12) continue;
          p = (e - 11) / 6.0;
        } else {
          p = (e + 1) / 18.0;
        }
        uint32_t start = is8 ? t->list8[CQM_8PY]->qmul_inverse[QUANT_QP_MAX_H264][i]
                             : t->list4[CQM_4PY]->qmul_inverse[QUANT_QP_MAX_H264][i];
        double v = (pow(2.0, p * 18 / 10) * 0.003 - 0.003) * start + 0.5;
        offset[i] = (uint16_t)(v < 32767 ? v : 32767);
      }
    }
  }
}

}  // namespace

void quant_tables_free(quant_tables_t *t) {
  if (!t) return;
  for (int i = 0; i < 4; i++) {
    bool first = true;
    for (int j = 0; j < i; j++) first &= t->list4[j] != t->list4[i];
    if (first) lorv_free(t->list4[i]);
  }
  for (int i = 0; i < 4; i++) {
    bool first = true;
    for (int j = 0; j < i; j++) first &= t->list8[j] != t->list8[i];
    if (first) lorv_free(t->list8[i]);
  }
  lorv_free(t);
}

int quant_tables_init(quant_tables_t **out, lorv_param_t *param, const quant_setup_t *setup) {
  *out = NULL;
  quant_tables_t *t = (quant_tables_t *)lorv_calloc(sizeof(quant_tables_t));
  if (!t) return -1;

  // Luma deadzones come from the options; chroma ones are fixed. The 8x8
  // lists use those of their 4x4 counterparts.
  const int deadzone[4] = {32 - param->deadzone_intra, 32 - param->deadzone_inter, 21, 11};
  qp_errors err = {QUANT_QP_COUNT, -1, -1};

  for (int i = 0; i < 4; i++) {
    for (int j = 0; j < i && !t->list4[i]; j++)
      if (deadzone[j] == deadzone[i] && !memcmp(setup->scaling4[j], setup->scaling4[i], 16))
        t->list4[i] = t->list4[j];
    if (t->list4[i]) continue;
    quant4_list_t *l = (quant4_list_t *)lorv_malloc(sizeof(quant4_list_t));
    if (!l) goto fail;
    t->list4[i] = l;
    build_list<16>(l->qmul, l->qround, l->qround_half, l->qmul_inverse, l->dqmul, setup->scaling4[i],
                   deadzone[i], i >= CQM_4IC, &err);
  }
  for (int i = 0; i < (setup->chroma444 ? 4 : 2); i++) {
    for (int j = 0; j < i && !t->list8[i]; j++)
      if (deadzone[j] == deadzone[i] && !memcmp(setup->scaling8[j], setup->scaling8[i], 64))
        t->list8[i] = t->list8[j];
    if (t->list8[i]) continue;
    quant8_list_t *l = (quant8_list_t *)lorv_malloc(sizeof(quant8_list_t));
    if (!l) goto fail;
    t->list8[i] = l;
    build_list<64>(l->qmul, l->qround, l->qround_half, l->qmul_inverse, l->dqmul, setup->scaling8[i],
                   deadzone[i], i >= CQM_8IC, &err);
  }
  build_emergency_offsets(t);

  if (!setup->lossless) {
    int qp_min = param->qpmin, qp_max = param->qpmax;
    // A QP is usable only when its multipliers fit in 16 bits (no higher
    // one), and those of its chroma QP as well, and none of them is 0.
    while (qp_min <= LORV_QP_MAX && setup->chroma_qp[qp_min] <= err.hi_chroma) qp_min++;
    if (err.low <= qp_max) qp_max = err.low - 1;
    if (err.hi_luma >= qp_min) qp_min = err.hi_luma + 1;
    // CAVLC below the High profile cannot code every level at low QPs; the
    // encoder re-codes such a macroblock one QP higher, which needs room.
    if (!param->cabac && setup->profile_idc < 100)
      while (qp_max < LORV_QP_MAX && (qp_max <= 12 || setup->chroma_qp[qp_max] <= 12)) qp_max++;
    if (qp_min > qp_max) {
      quant_log(param, LORV_LOG_ERROR, "Impossible QP constraints for CQM (min=%d, max=%d)\n", qp_min,
                qp_max);
      goto fail;
    }
    param->qpmin = qp_min;
    param->qpmax = qp_max;
  }
  *out = t;
  return 0;

fail:
  quant_tables_free(t);
  return -1;
}

void nr_update_offsets(int strength, int size, uint32_t *sum, uint32_t *count, uint16_t *offset) {
  assert(size == 16 || size == 64);
  const uint16_t *weight = size == 16 ? nr_weight4 : nr_weight8;
  if (*count > (size == 16 ? 1u << 18 : 1u << 16)) {
    for (int i = 0; i < size; i++) sum[i] >>= 1;
    *count >>= 1;
  }
  for (int i = 0; i < size; i++) {
    uint64_t num = (uint64_t)(uint32_t)strength * *count + sum[i] / 2;
    uint64_t den = (uint64_t)sum[i] * weight[i] / 256 + 1;
    uint64_t v = num / den;
    offset[i] = (uint16_t)(v > 0xffff ? 0xffff : v);
  }
  offset[0] = 0;
}
