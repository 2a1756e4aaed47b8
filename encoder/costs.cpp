// Cost tables of mode decision and motion search.
#include "encoder/costs.h"

#include <math.h>
#include <string.h>

#include "base/mem.h"
#include "core/quant_tables.h"
#include "encoder/analyse.h"

// clang-format off
const uint16_t lambda_by_qp[LAMBDA_QP_COUNT] = {
       1,    1,    1,    1,    1,    1,    1,    1,    1,    1,  // QP 0..9
       1,    1,    1,    1,    1,    1,    2,    2,    2,    2,  // QP 10..19
       3,    3,    3,    4,    4,    4,    5,    6,    6,    7,  // QP 20..29
       8,    9,   10,   11,   13,   14,   16,   18,   20,   23,  // QP 30..39
      25,   29,   32,   36,   40,   45,   51,   57,   64,   72,  // QP 40..49
      81,   91,  102,  114,  128,  144,  161,  181,  203,  228,  // QP 50..59
     256,  287,  323,  362,  406,  456,  512,  575,  645,  724,  // QP 60..69
     813,  912, 1024, 1149, 1290, 1448, 1625, 1825, 2048, 2299,  // QP 70..79
    2048, 2299,  // QP 80..81
};
// clang-format on

const int32_t lambda2_by_qp[LAMBDA_QP_COUNT] = {
    14,        18,        22,        28,        36,        45,        57,        72,        91,        115,
    145,       182,       230,       290,       365,       460,       580,       731,       921,       1161,
    1462,      1843,      2322,      2925,      3686,      4644,      5851,      7372,      9289,      11703,
    14745,     18578,     23407,     29491,     37156,     46814,     58982,     74313,     93628,     117964,
    148626,    187257,    235929,    297252,    374514,    471859,    594505,    749029,    943718,    1189010,
    1498059,   1887436,   2378021,   2996119,   3774873,   4756042,   5992238,   7549747,   9512085,   11984476,
    15099494,  19024170,  23968953,  30198988,  38048341,  47937906,  60397977,  76096683,  95875813,  120795955,
    134217727, 134217727, 134217727, 134217727, 134217727, 134217727, 134217727, 134217727, 134217727, 134217727,
    134217727, 134217727,
};

// Two rows of 70 multipliers, the first about 1.7 times the second at the same QP. Entries grow
// fourfold every 6 QP and stop at 134217727 (2^27 - 1), reached at QP 65 in the first row and QP
// 67 in the second.
const int32_t trellis_lambda2_by_qp[2][TRELLIS_QP_COUNT] = {
    {
        46,       58,       73,       92,       117,       147,       185,       233,       294,       370,
        466,      587,      740,      932,      1174,      1480,      1864,      2349,      2959,      3728,
        4697,     5918,     7457,     9395,     11837,     14914,     18790,     23674,     29828,     37581,
        47349,    59656,    75163,    94699,    119313,    150326,    189399,    238627,    300652,    378798,
        477255,   601304,   757596,   954511,   1202608,   1515192,   1909022,   2405217,   3030384,   3818045,
        4810435,  6060769,  7636091,  9620872,  12121539,  15272182,  19241743,  24243077,  30544363,  38483486,
        48486154, 61088726, 76966972, 96972308, 122177453, 134217727, 134217727, 134217727, 134217727, 134217727,
    },
    {
        27,       34,       43,       54,       68,       86,       108,       136,       172,       216,
        273,      343,      433,      545,      687,      865,      1090,      1374,      1731,      2180,
        2747,     3461,     4361,     5494,     6922,     8721,     10988,     13844,     17442,     21976,
        27688,    34885,    43953,    55377,    69771,    87906,    110755,    139543,    175813,    221511,
        279087,   351627,   443023,   558174,   703255,   886046,   1116348,   1406511,   1772093,   2232697,
        2813022,  3544186,  4465396,  5626046,  7088374,  8930791,  11252092,  14176748,  17861583,  22504184,
        28353495, 35723165, 45008368, 56706990, 71446330, 90016736, 113413980, 134217727, 134217727, 134217727,
    },
};

// Fixed-point weights with 256 as 1.0, doubling every three entries: entry 12 is 256 and entry 15
// is 512. The last entry is 65535 instead of 65536 so that it fits 16 bits.
const uint16_t chroma_lambda2_offset_by_diff[CHROMA_LAMBDA2_DIFF_COUNT] = {
    16,   20,   25,    32,    40,    50,    64,    80,    101,   128,   161,   203,  256,
    322,  406,  512,   645,   812,   1024,  1290,  1625,  2048,  2580,  3250,  4096, 5160,
    6501, 8192, 10321, 13003, 16384, 20642, 26007, 32768, 41285, 52015, 65535,
};

int chroma_lambda2_offset(int qp, int chroma_qp, int psy) {
  if (!psy) return 256;
  int d = qp - chroma_qp + 12;
  if (d > CHROMA_LAMBDA2_DIFF_COUNT - 1) d = CHROMA_LAMBDA2_DIFF_COUNT - 1;
  if (d < 0) d = 0;
  return chroma_lambda2_offset_by_diff[d];
}

// Length of the unsigned Exp-Golomb code of v: one bit plus two for each halving of v + 1. For v =
// 5, 6 goes to 3 and then 1, giving 5 bits. The addition is unsigned so that the largest int does
// not overflow.
int ue_bits(int v) {
  int bits = 1;
  unsigned t = (unsigned)v + 1;
  while (t > 1) {
    t >>= 1;
    bits += 2;
  }
  return bits;
}

// b(n) in single precision, as the vector costs are defined.
static float mv_bits(int n) {
  // The formula below would give 1.718 here, so a zero difference is priced exactly one bit lower.
  if (n == 0) return 0.718f;
  return 2.0f * log2f((float)(n + 1)) + 1.718f;
}

// Builds the table of one QP from the shared bit counts. A QP that already has its table is left
// alone, so QP 12 is not allocated twice when it also lies in the range. Returns -1 on allocation
// failure with the entry still null.
static int build_mv_cost(analyse_costs_t *c, int qp, const float *bits) {
  if (c->mv_cost[qp]) return 0;
  uint16_t *table = (uint16_t *)lorv_malloc((2 * MV_COST_RANGE + 1) * sizeof(uint16_t));
  if (!table) return -1;
  // The stored pointer is the middle of the allocation, so signed differences index it directly.
  // Freeing must step back by MV_COST_RANGE.
  c->mv_cost[qp] = table + MV_COST_RANGE;
  float lambda = (float)lambda_by_qp[qp];
  for (int d = 0; d <= MV_COST_RANGE; d++) {
    // Adding 0.5 rounds to nearest. Saturation comes before the conversion, since a float beyond
    // 65535 has no defined uint16_t value.
    float v = lambda * bits[d] + 0.5f;
    uint16_t cost = v >= 65535.0f ? 65535 : (uint16_t)v;
    c->mv_cost[qp][d] = cost;
    c->mv_cost[qp][-d] = cost;
  }
  return 0;
}

// Leaves *out null unless every table is built and the self-test passes; the caller then owns the
// result and releases it with analyse_costs_free.
int analyse_costs_init(const lorv_param_t *param, analyse_costs_t **out, int qpmin, int qpmax) {
  *out = nullptr;
  analyse_costs_t *c = (analyse_costs_t *)lorv_calloc(sizeof(analyse_costs_t));
  if (!c) return -1;
  if (qpmax > LORV_QP_MAX) qpmax = LORV_QP_MAX;
  if (qpmax < 0) qpmax = 0;
  // The low end is held to QUANT_QP_MAX_H264 even if qpmin is higher, then to qpmax, so the range
  // has at least one QP.
  c->mv_qp_min = qpmin < QUANT_QP_MAX_H264 ? qpmin : QUANT_QP_MAX_H264;
  if (c->mv_qp_min < 0) c->mv_qp_min = 0;
  if (c->mv_qp_min > qpmax) c->mv_qp_min = qpmax;
  c->mv_qp_max = qpmax;

  for (int qp = 0; qp < TRELLIS_QP_COUNT; qp++) {
    int lambda = lambda_by_qp[qp];
    for (int i = 0; i < REF_COST_COUNT; i++) {
      // Three prices for a reference index: nothing, a flat bit, or its Exp-Golomb length. At QP
      // 30 lambda is 8, so index 3 costs 0, 8 or 40. The product is capped to fit 16 bits.
      int b2 = lambda * ue_bits(i);
      c->ref_cost[qp][0][i] = 0;
      c->ref_cost[qp][1][i] = (uint16_t)lambda;
      c->ref_cost[qp][2][i] = (uint16_t)(b2 > 65535 ? 65535 : b2);
    }
    for (int i = 0; i < INTRA_MODE_COST_SIZE; i++) c->intra_mode_cost[qp][i] = (uint16_t)(i == 8 ? 0 : lambda * 3);
  }

  // The logarithms are taken once per magnitude and shared, since each QP only scales them by its
  // lambda.
  float *bits = (float *)lorv_malloc((MV_COST_RANGE + 1) * sizeof(float));
  if (!bits) {
    analyse_costs_free(c);
    return -1;
  }
  for (int i = 0; i <= MV_COST_RANGE; i++) bits[i] = mv_bits(i);
  // QP 12 is built even outside the requested range because the self-test below reads it.
  int fail = build_mv_cost(c, 12, bits);
  for (int qp = c->mv_qp_min; qp <= c->mv_qp_max && !fail; qp++) fail = build_mv_cost(c, qp, bits);
  lorv_free(bits);
  if (fail) {
    analyse_costs_free(c);
    return -1;
  }
  // Lambda is 1 at QP 12 and 2 * log2(2014) + 1.718 is about 23.67, which rounds to 24. Any other
  // value means the floating-point code did not compute as expected.
  if (c->mv_cost[12][2013] != 24) {
    analyse_log(param, LORV_LOG_ERROR, "MV cost test failed: lorv has been miscompiled!\n");
    analyse_costs_free(c);
    return -1;
  }
  *out = c;
  return 0;
}

// Also clears up after a partial init: QPs without a table are null and skipped.
void analyse_costs_free(analyse_costs_t *c) {
  if (!c) return;
  for (int qp = 0; qp < TRELLIS_QP_COUNT; qp++)
    if (c->mv_cost[qp]) lorv_free(c->mv_cost[qp] - MV_COST_RANGE);
  lorv_free(c);
}

// Clamps qp to the range built at init, so the result is not null. Index it with a signed
// difference within MV_COST_RANGE; the memory stays with c.
const uint16_t *analyse_mv_cost(const analyse_costs_t *c, int qp) {
  if (qp < c->mv_qp_min) qp = c->mv_qp_min;
  if (qp > c->mv_qp_max) qp = c->mv_qp_max;
  return c->mv_cost[qp];
}
