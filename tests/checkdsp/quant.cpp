// checkdsp family: quantisation, scaling, chroma DC, denoising, decimation, coefficient helpers.
#include "dsp/quant.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "api/lorv.h"
#include "tests/checkdsp/checkdsp.h"

namespace {

// Runs entries of a quant function table against reference forms on equal input and demands equal
// results, return values and guard elements. check_quant_family fills the table, may swap in a
// deliberately wrong form, and passes each entry through checkdsp_func; a null reference skips
// that entry. The check templates give the reference and the tested form separate copies wherever
// the call works in place, with GUARD canary elements behind the data. They stop at the first
// mismatch and time both forms only when all rounds agree. The portable table must be filled
// before wrong_dequant_4x4 can run, as that form calls through it.
enum { GUARD = 16 };

// normAdjust of clauses 8.5.9 (4x4, three position classes) and 8.5.13
// (8x8, six classes), by qp % 6.
const int norm4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                         {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
// The column order must match the class numbers class8 returns, just as norm4's columns follow
// class4.
const int norm8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26},
                         {26, 23, 42, 24, 33, 31}, {28, 25, 45, 26, 35, 33},
                         {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};
// Both indices even gives class 0, both odd class 1, mixed class 2. Position (0,1) at qp % 6 == 0
// therefore takes norm4[0][2] = 13, or 208 after a flat weight of 16.
int class4(int i, int j) {
  return (i % 2 == 0 && j % 2 == 0) ? 0 : (i % 2 == 1 && j % 2 == 1) ? 1 : 2;
}
// The tests partition all 64 positions by i and j modulo 4. What falls through to class 5 has one
// odd index and the other equal to 2 modulo 4: (2,1) ends there and takes 24 from the first row of
// norm8.
int class8(int i, int j) {
  if (i % 4 == 0 && j % 4 == 0) return 0;
  if (i % 2 == 1 && j % 2 == 1) return 1;
  if (i % 4 == 2 && j % 4 == 2) return 2;
  if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0)) return 3;
  if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0)) return 4;
  return 5;
}

// LevelScale tables of a flat (weight 16) or a random custom matrix.
struct dequant_tables {
  alignas(16) int32_t mf4[6][16];
  alignas(16) int32_t mf8[6][64];
  // Weights are drawn once and shared by all six rows, so the rows differ only in their norm
  // factor. A flat table has mf4[0][0] = 16 * 10 = 160. Every call overwrites both tables, so
  // levels sized for an earlier table no longer apply.
  void make(bool flat) {
    int w4[16], w8[64];
    for (int i = 0; i < 16; i++) w4[i] = flat ? 16 : checkdsp_rand_range(1, 255);
    for (int i = 0; i < 64; i++) w8[i] = flat ? 16 : checkdsp_rand_range(1, 255);
    for (int q = 0; q < 6; q++) {
      for (int i = 0; i < 16; i++) mf4[q][i] = w4[i] * norm4[q][class4(i / 4, i % 4)];
      for (int i = 0; i < 64; i++) mf8[q][i] = w8[i] * norm8[q][class8(i / 8, i % 8)];
    }
  }
};

// What a scaling yields in exact arithmetic; levels are drawn so that this
// fits in 16 bits, as it does for levels the encoder produces.
long long scaled(int level, int mf, int qp, int base) {
  // A negative shift means a rounded right shift. With base 4 that holds below qp 24, with base 6
  // below qp 36.
  int shift = qp / 6 - base;
  long long v = (long long)level * mf;
  // Half the divisor is added before shifting right: level 1 with mf 10 at qp 0 and base 4 gives
  // (10 + 8) >> 4 = 1. The 64-bit value lets fitting_level probe levels whose result overflows 16
  // bits.
  return shift >= 0 ? v << shift : (v + (1ll << (-shift - 1))) >> -shift;
}
// Doubles the limit from 1 while the next power of two still scales into 16 bits, so the limit is
// a power of two and not the exact maximum. With mf 160, qp 0 and base 4 a level is scaled by 10:
// 2048 gives 20480 and fits, 4096 gives 40960 and does not, so the limit is 2048.
int fitting_level(int mf, int qp, int base, int extreme) {
  int limit = 1;
  while (limit < 32767 && llabs(scaled(limit * 2, mf, qp, base)) <= 32767) limit *= 2;
  while (limit > 1 && llabs(scaled(limit, mf, qp, base)) > 32767) limit--;
  // Only the sign of extreme matters; zero asks for a random level within the limit.
  if (extreme) return extreme > 0 ? limit : -limit;
  return checkdsp_rand_range(-limit, limit);
}

// Returns 0 on a match and -1 after reporting. Both arrays must hold count + GUARD initialised
// elements with equal guards beforehand, since guards are compared with each other and not with
// the canary. Callers whose functions return nothing pass 0 for both return values.
int compare16(const int16_t *r, const int16_t *n, int count, int ret_r, int ret_n,
              const char *what) {
  if (ret_r != ret_n) return checkdsp_fail("%s: returned %d, portable %d", what, ret_n, ret_r), -1;
  // The difference is a byte offset, hence the factor 2 here and the halving below. With count 16,
  // byte 33 is element 16, the first guard element.
  ptrdiff_t d = checkdsp_first_diff(r, n, (size_t)(count + GUARD) * 2);
  if (d >= 0)
    return checkdsp_fail("%s: value %td%s: %d, portable %d", what, d / 2,
                         d / 2 >= count ? " (guard)" : "", n[d / 2], r[d / 2]),
           -1;
  return 0;
}

// --- quantisers ---------------------------------------------------------------

// Coefficients reach 36 * 255 (4x4) and 64 * 255 (8x8) in magnitude; with
// offsets up to 32767 and multipliers up to 65535 the product stays in 32
// bits.
template <int N>
void check_quant(int (*ref)(int16_t *, const uint16_t *, const uint16_t *),
                 int (*tested)(int16_t *, const uint16_t *, const uint16_t *), int cmax) {
  // The tested form gets an array 16 bytes off a 32-byte boundary: the
  // coefficient arrays of the encoder are only 16-byte aligned.
  alignas(64) int16_t r[N + GUARD], n_mem[N + GUARD + 8];
  // The 8 extra elements of n_mem make up for this offset, so a copy of sizeof(r) bytes to n ends
  // exactly at the end of n_mem.
  int16_t *const n = n_mem + 8;
  alignas(64) uint16_t mf[N], bias[N];
  // Kind 0 is random and gets 32 rounds; the special kinds run once each. The order must match the
  // labels in what[].
  for (int kind = 0; kind < 4; kind++)
    for (int t = 0; t < (kind ? 1 : 32); t++) {
      for (int i = 0; i < N; i++) {
        // Kind 1 takes the largest multiplier and offset together. For an 8x8 coefficient of 64 *
        // 255 that is (16320 + 32767) * 65535 = 3216916545, which fits in 32 bits unsigned but not
        // signed.
        mf[i] = (uint16_t)(kind == 1 ? 65535 : checkdsp_rand_range(1, 65535));
        bias[i] = (uint16_t)(kind == 1 ? 32767 : checkdsp_rand_range(0, kind == 2 ? 0 : 32767));
      }
      // The canary goes in before the coefficients, and the copy below takes the whole array, so
      // both forms start with the same guard.
      memset(r, CHECKDSP_CANARY, sizeof(r));
      checkdsp_fill_coefs(r, N, kind == 3 ? 1 : cmax, kind == 1);
      memcpy(n, r, sizeof(r));
      int rr = ref(r, mf, bias), nn = tested(n, mf, bias);
      static const char *const what[] = {"random", "largest coefficients and scales", "no offset",
                                         "coefficients +-1"};
      if (compare16(r, n, N, rr, nn, what[kind])) return;
    }
  // The quantisers work in place, so the timed calls start from what the last round left behind
  // and keep requantising their own output.
  checkdsp_bench([&] { ref(r, mf, bias); }, [&] { tested(n, mf, bias); });
}

// Unlike check_quant, one multiplier and one offset serve the whole block. They are passed as int,
// and the largest offset, 65536, would not fit in the uint16_t used for the per-coefficient
// tables.
template <int N>
void check_quant_dc(int (*ref)(int16_t *, int, int), int (*tested)(int16_t *, int, int), int cmax) {
  // The tested form gets an array 16 bytes off a 32-byte boundary: the
  // coefficient arrays of the encoder are only 16-byte aligned.
  alignas(64) int16_t r[N + GUARD], n_mem[N + GUARD + 8];
  int16_t *const n = n_mem + 8;
  for (int kind = 0; kind < 3; kind++)
    for (int t = 0; t < (kind ? 1 : 32); t++) {
      int mf = kind == 1 ? 32767 : checkdsp_rand_range(1, 32767);
      int bias = kind == 1 ? 65536 : kind == 2 ? 0 : checkdsp_rand_range(0, 65536);
      memset(r, CHECKDSP_CANARY, sizeof(r));
      checkdsp_fill_coefs(r, N, cmax, kind == 1);
      memcpy(n, r, sizeof(r));
      int rr = ref(r, mf, bias), nn = tested(n, mf, bias);
      if (compare16(r, n, N, rr, nn,
                    kind == 1   ? "largest values"
                    : kind == 2 ? "no offset"
                                : "random"))
        return;
    }
  checkdsp_bench([&] { ref(r, 1000, 300); }, [&] { tested(n, 1000, 300); });
}

// --- scaling --------------------------------------------------------------------

template <int N, int BASE, typename F>
void check_dequant(F ref, F tested, bool flat, bool dc) {
  dequant_tables tab;
  // The tested form gets an array 16 bytes off a 32-byte boundary: the
  // coefficient arrays of the encoder are only 16-byte aligned.
  alignas(64) int16_t r[N + GUARD], n_mem[N + GUARD + 8];
  int16_t *const n = n_mem + 8;
  // Running through the whole qp range reaches all six table rows and, through qp / 6, the
  // different shifts.
  for (int qp = 0; qp <= LORV_QP_MAX; qp++)
    for (int kind = 0; kind < 3; kind++) {
      // The table has to be made before the levels, because fitting_level sizes each level by its
      // own scale factor.
      tab.make(flat);
      const int32_t *mf = N == 64 ? tab.mf8[qp % 6] : tab.mf4[qp % 6];
      memset(r, CHECKDSP_CANARY, sizeof(r));
      // For DC blocks every level is sized by mf[0]. Kind 1 alternates the sign, starting positive
      // at i = 0; kind 2 makes every level negative.
      for (int i = 0; i < N; i++)
        r[i] = (int16_t)fitting_level(mf[dc ? 0 : i], qp, BASE,
                                      kind == 0   ? 0
                                      : kind == 1 ? 1 - 2 * (i & 1)
                                                  : -1);
      memcpy(n, r, sizeof(r));
      // The choice must be made at compile time: F takes a table with rows of either 64 or 16
      // entries, and the call with the other table would not compile.
      if constexpr (N == 64) {
        ref(r, tab.mf8, qp);
        tested(n, tab.mf8, qp);
      } else {
        ref(r, tab.mf4, qp);
        tested(n, tab.mf4, qp);
      }
      char what[64];
      snprintf(what, sizeof(what), "qp %d, %s levels", qp, kind == 0 ? "random" : "largest");
      if (compare16(r, n, N, 0, 0, what)) return;
    }
  if constexpr (N == 64)
    checkdsp_bench([&] { ref(r, tab.mf8, 20); }, [&] { tested(n, tab.mf8, 20); });
  else
    checkdsp_bench([&] { ref(r, tab.mf4, 20); }, [&] { tested(n, tab.mf4, 20); });
}

// Serves two function shapes; a caller passes one pair and null for the other. The first shape
// writes DCs into separate blocks, the second works on the level array alone. The timing at the
// end assumes the second pair is set whenever the first is not.
template <int N>
void check_idct_dequant_dc(void (*ref)(int16_t *, int16_t (*)[16], const int32_t (*)[16], int),
                           void (*tested)(int16_t *, int16_t (*)[16], const int32_t (*)[16], int),
                           void (*ref_only)(int16_t *, const int32_t (*)[16], int),
                           void (*tested_only)(int16_t *, const int32_t (*)[16], int)) {
  dequant_tables tab;
  alignas(64) int16_t lev[N], br[N][16], bn[N][16], dr[N + GUARD], dn[N + GUARD];
  for (int qp = 0; qp <= LORV_QP_MAX; qp++)
    for (int kind = 0; kind < 2; kind++) {
      // Kind 0 pairs a flat matrix with random levels, kind 1 a custom matrix with the largest
      // levels in alternating signs.
      tab.make(kind == 0);
      // The transform sums N levels, then scales by dq0 >> 6: keep the
      // result within 16 bits.
      long long dq0 = (long long)tab.mf4[qp % 6][0] << (qp / 6);
      // Using 32 where the scaling divides by 64 leaves a factor of two in hand. For N = 8, flat,
      // qp 0, dq0 is 160 and the limit 1048544 / 1280 = 819; eight such levels give 819 * 8 * 160
      // >> 6 = 16380. Once N * dq0 exceeds 1048544 the limit is 0 and so are all levels.
      int limit = (int)(32767ll * 32 / (N * dq0));
      if (limit > 32767) limit = 32767;
      for (int i = 0; i < N; i++)
        lev[i] = (int16_t)(kind ? (i & 1 ? -limit : limit) : checkdsp_rand_range(-limit, limit));
      char what[64];
      snprintf(what, sizeof(what), "qp %d, %s levels", qp, kind ? "largest" : "random");
      if (ref && tested) {
        // The blocks start with random content in all 16 positions, so the full memcmp below also
        // finds a form that disturbs anything besides the DC.
        checkdsp_fill_coefs(&br[0][0], N * 16, 100, false);
        memcpy(bn, br, sizeof(br));
        memcpy(dr, lev, sizeof(lev));
        memcpy(dn, lev, sizeof(lev));
        ref(dr, br, tab.mf4, qp);
        tested(dn, bn, tab.mf4, qp);
        if (memcmp(br, bn, sizeof(br)) || memcmp(dr, dn, sizeof(lev)))
          return checkdsp_fail("%s: block DCs differ", what);
      }
      if (ref_only && tested_only) {
        memset(dr, CHECKDSP_CANARY, sizeof(dr));
        memcpy(dr, lev, sizeof(lev));
        // Copies all of dr, guard included, because compare16 looks at the guard too.
        memcpy(dn, dr, sizeof(dr));
        ref_only(dr, tab.mf4, qp);
        tested_only(dn, tab.mf4, qp);
        if (compare16(dr, dn, N, 0, 0, what)) return;
      }
    }
  if (ref && tested)
    checkdsp_bench([&] { ref(dr, br, tab.mf4, 20); }, [&] { tested(dn, bn, tab.mf4, 20); });
  else
    checkdsp_bench([&] { ref_only(dr, tab.mf4, 20); }, [&] { tested_only(dn, tab.mf4, 20); });
}

// The forms change the levels in place and return a value; both are compared. The first four
// rounds use the fixed scales, including both ends of the range 1 to 2048, and the rest draw at
// random.
template <int N>
void check_optimize_dc(int (*ref)(int16_t *, int), int (*tested)(int16_t *, int)) {
  // The tested form gets an array 16 bytes off a 32-byte boundary: the
  // coefficient arrays of the encoder are only 16-byte aligned.
  alignas(64) int16_t r[N + GUARD], n_mem[N + GUARD + 8];
  int16_t *const n = n_mem + 8;
  for (int t = 0; t < 300; t++) {
    static const int fixed[] = {1, 16, 2047, 2048};
    int dq0 = t < 4 ? fixed[t] : checkdsp_rand_range(1, 2048);
    memset(r, CHECKDSP_CANARY, sizeof(r));
    // About a third of the levels are forced to zero, so blocks mix zeros with small levels of
    // either sign.
    for (int i = 0; i < N; i++)
      r[i] = (int16_t)(checkdsp_rand() % 3 ? checkdsp_rand_range(-40, 40) : 0);
    memcpy(n, r, sizeof(r));
    int rr = ref(r, dq0), nn = tested(n, dq0);
    char what[48];
    snprintf(what, sizeof(what), "dq0 %d", dq0);
    if (compare16(r, n, N, rr, nn, what)) return;
  }
  checkdsp_bench([&] { ref(r, 300); }, [&] { tested(n, 300); });
}

void check_denoise(void (*ref)(int16_t *, uint32_t *, const uint16_t *, int),
                   void (*tested)(int16_t *, uint32_t *, const uint16_t *, int)) {
  alignas(64) int16_t r[64 + GUARD], n[64 + GUARD];
  alignas(64) uint32_t sr[64 + GUARD], sn[64 + GUARD];
  alignas(64) uint16_t offset[64];
  // One function handles both sizes. For size 16 the guard is elements 16 to 31 of the same array,
  // which still hold the canary.
  for (int size : {16, 64})
    for (int kind = 0; kind < 3; kind++)
      for (int t = 0; t < (kind ? 1 : 16); t++) {
        memset(r, CHECKDSP_CANARY, sizeof(r));
        memset(sr, CHECKDSP_CANARY, sizeof(sr));
        checkdsp_fill_coefs(r, size, kind == 1 ? 32767 : 3000, kind == 1);
        for (int i = 0; i < size; i++) {
          // Kind 2 starts the sums 65536 below the 32-bit wrap, where a sum taken as signed would
          // be negative.
          sr[i] = kind == 2 ? 0xffff0000u : checkdsp_rand();
          // In kind 1 the offset of 65535 exceeds the magnitude of any 16-bit coefficient.
          offset[i] = (uint16_t)(kind == 1 ? 65535 : checkdsp_rand_range(0, 2000));
        }
        memcpy(n, r, sizeof(r));
        memcpy(sn, sr, sizeof(sr));
        ref(r, sr, offset, size);
        tested(n, sn, offset, size);
        char what[48];
        snprintf(what, sizeof(what), "size %d, input %d", size, kind);
        if (compare16(r, n, size, 0, 0, what)) return;
        // Compares the entire sum array, so for size 16 a write to any sum past the block shows up
        // as well.
        if (memcmp(sr, sn, sizeof(sr))) return checkdsp_fail("%s: sums differ", what);
      }
  checkdsp_bench([&] { ref(r, sr, offset, 64); }, [&] { tested(n, sn, offset, 64); });
}

// --- scanned-block helpers -------------------------------------------------------

// Scanned blocks as they come out of quantisation: mostly zeros, some +-1,
// the odd larger level; plus the edge cases of the finders.
enum { BLK_SPARSE, BLK_ONES, BLK_ZERO, BLK_FIRST, BLK_LAST, BLK_FULL, BLK_EXTREME, BLK_KIND_COUNT };
// Indexed by the BLK_ kind, so the order must follow the enum.
const char *const blk_names[BLK_KIND_COUNT] = {
    "sparse",    "+-1 only",     "all zero",          "first only",
    "last only", "all non-zero", "+-32767 and -32768"};
// Draws one random number per coefficient for every kind, and takes the zero test and the value
// from different parts of it where both are random.
void make_block(int16_t *c, int n, int kind) {
  for (int i = 0; i < n; i++) {
    uint32_t r = checkdsp_rand();
    switch (kind) {
      case BLK_SPARSE:
        // Three in four are zero at once; the rest fall in -2..2, which includes zero again. For r
        // = 1032, r % 4 is 0 and r >> 8 is 4, giving 4 % 5 - 2 = 2.
        c[i] = (int16_t)(r % 4 ? 0 : (int)(r >> 8) % 5 - 2);
        break;
      case BLK_ONES:
        c[i] = (int16_t)(r % 3 ? 0 : (r & 256) ? 1 : -1);
        break;
      case BLK_ZERO:
        c[i] = 0;
        break;
      case BLK_FIRST:
        c[i] = (int16_t)(i == 0 ? 1 : 0);
        break;
      case BLK_LAST:
        c[i] = (int16_t)(i == n - 1 ? -1 : 0);
        break;
      case BLK_FULL:
        // Values run from 1 to 7, so no position is zero.
        c[i] = (int16_t)((r % 7) + 1);
        break;
      default:
        // -32768 is the one 16-bit value whose negation does not fit in 16 bits, which tests forms
        // that take magnitudes.
        c[i] = (int16_t)(r % 3 == 0 ? 0 : (r & 1) ? 32767 : -32768);
        break;
    }
  }
}

// The 15-coefficient forms get a pointer to position 1 of an aligned
// 16-coefficient block, as the encoder calls them.
template <typename R, typename F>
void check_block_fn(F run, int n) {
  alignas(64) int16_t blk[64 + 1];
  for (int kind = 0; kind < BLK_KIND_COUNT; kind++)
    for (int t = 0; t < (kind == BLK_SPARSE || kind == BLK_ONES ? 64 : 1); t++) {
      int16_t *c = n == 15 ? blk + 1 : blk;
      // Must come before make_block: for n other than 15, c is blk itself and the first
      // coefficient replaces the 77.
      blk[0] = 77;  // an AC block's DC position holds something else
      make_block(c, n, kind);
      // A non-zero result means run has already reported a mismatch, so the remaining blocks and
      // the timing are skipped.
      if (run(c, blk_names[kind])) return;
    }
  int16_t *c = n == 15 ? blk + 1 : blk;
  make_block(c, n, BLK_SPARSE);
  run(c, nullptr);  // timed: the last sparse block
}

// For functions that only read the block, so both forms share the same one.
void check_int_fn(int (*ref)(const int16_t *), int (*tested)(const int16_t *), int n) {
  check_block_fn<int>(
      [&](const int16_t *c, const char *what) {
        // A null label is check_block_fn's request for timing. The comma expression supplies the
        // int the lambda has to return.
        if (!what) return checkdsp_bench([&] { ref(c); }, [&] { tested(c); }), 0;
        int r = ref(c), m = tested(c);
        if (r != m) return checkdsp_fail("%s block: %d, portable %d", what, m, r), 1;
        return 0;
      },
      n);
}

// Both records are filled with the same canary before the calls, so comparing the two guards is
// enough to find a write past the end by one form.
void check_level_run(int (*ref)(const int16_t *, run_level_t *),
                     int (*tested)(const int16_t *, run_level_t *), int n) {
  check_block_fn<int>(
      [&](const int16_t *c, const char *what) {
        // Levels past the count are not part of the result; the record
        // must not be overrun.
        struct {
          run_level_t rl;
          uint8_t guard[16];
        } r, m;
        if (!what) return checkdsp_bench([&] { ref(c, &r.rl); }, [&] { tested(c, &m.rl); }), 0;
        memset(&r, CHECKDSP_CANARY, sizeof(r));
        memset(&m, CHECKDSP_CANARY, sizeof(m));
        int tr = ref(c, &r.rl), tm = tested(c, &m.rl);
        // The counts are compared first, so tr stands for both forms when the levels are reached:
        // a count of 3 compares 6 bytes. A count outside 1..16 compares none, which keeps memcmp
        // within the level array.
        if (tr != tm || r.rl.last != m.rl.last || r.rl.mask != m.rl.mask ||
            memcmp(r.rl.level, m.rl.level, (size_t)(tr > 0 && tr <= 16 ? tr : 0) * 2) ||
            memcmp(r.guard, m.guard, sizeof(r.guard)))
          return checkdsp_fail(
                     "%s block: count %d last %d mask 0x%x, portable count %d last %d mask 0x%x",
                     what, tm, m.rl.last, m.rl.mask, tr, r.rl.last, r.rl.mask),
                 1;
        return 0;
      },
      n);
}

// Self-check forms: pass 1, a 4x4 quantiser that rounds negative values
// like positive ones (one off only where the offset decides); pass 2, a
// last-coefficient finder that misses position 63; pass 3, a
// dequantiser that takes the class of position 0 for every coefficient.
quant_function_t portable;

int wrong_quant_4x4(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16]) {
  int nz = 0;
  for (int i = 0; i < 16; i++) {
    int c = dct[i];
    // With mf 16384 and bias 1, the value 3 gives 4 * 16384 >> 16 = 1, while -3 loses one first
    // and gives 0. A negative c has a magnitude of at least 1, so the subtraction cannot wrap
    // below zero.
    uint32_t q = ((uint32_t)abs(c) + bias[i] - (c < 0)) * mf[i] >> 16;
    dct[i] = (int16_t)(c > 0 ? (int)q : -(int)q);
    nz |= dct[i];
  }
  return nz != 0;
}
// For a block whose only level is at 63, as BLK_LAST makes, the loop runs down to -1, the same
// answer as for an empty block.
int wrong_coeff_last64(const int16_t *dct) {
  int i = 62;
  while (i >= 0 && dct[i] == 0) i--;
  return i;
}
// Copies entry 0 of each row over the whole row and lets the portable form do the scaling. In a
// flat table's first row, position 5 then gets 160 in place of 256.
void wrong_dequant_4x4(int16_t dct[16], const int32_t dequant_mf[6][16], int qp) {
  int32_t same[6][16];
  for (int q = 0; q < 6; q++)
    for (int i = 0; i < 16; i++) same[q][i] = dequant_mf[q][0];
  portable.dequant_4x4(dct, same, qp);
}

// The set suffix keeps the reported names of the two runs apart. flat only reaches the
// dequantisers: the quantiser checks draw their own multipliers, and check_idct_dequant_dc uses
// both matrix kinds itself.
void check_one_set(const quant_function_t &q, const char *set, bool flat) {
  if (auto ref = checkdsp_func(q.quant_8x8, "quant_8x8%s", set))
    check_quant<64>(ref, q.quant_8x8, 64 * 255);
  if (auto ref = checkdsp_func(q.quant_4x4, "quant_4x4%s", set))
    check_quant<16>(ref, q.quant_4x4, 36 * 255);
  if (auto ref = checkdsp_func(q.quant_4x4_dc, "quant_4x4_dc%s", set))
    check_quant_dc<16>(ref, q.quant_4x4_dc, 32640);
  if (auto ref = checkdsp_func(q.quant_2x2_dc, "quant_2x2_dc%s", set))
    check_quant_dc<4>(ref, q.quant_2x2_dc, 16320);
  if (auto ref = checkdsp_func(q.dequant_8x8, "dequant_8x8%s", set))
    check_dequant<64, 6>(ref, q.dequant_8x8, flat, false);
  if (auto ref = checkdsp_func(q.dequant_4x4, "dequant_4x4%s", set))
    check_dequant<16, 4>(ref, q.dequant_4x4, flat, false);
  // Base 6 instead of the 4 used for dequant_4x4, and dc = true so that all 16 levels are sized by
  // mf[0].
  if (auto ref = checkdsp_func(q.dequant_4x4_dc, "dequant_4x4_dc%s", set))
    check_dequant<16, 6>(ref, q.dequant_4x4_dc, flat, true);
  if (auto ref = checkdsp_func(q.idct_dequant_2x4_dc, "idct_dequant_2x4_dc%s", set))
    check_idct_dequant_dc<8>(ref, q.idct_dequant_2x4_dc, nullptr, nullptr);
  if (auto ref = checkdsp_func(q.idct_dequant_2x4_dconly, "idct_dequant_2x4_dconly%s", set))
    check_idct_dequant_dc<8>(nullptr, nullptr, ref, q.idct_dequant_2x4_dconly);
}

void check_quant_family() {
  // One table for every matrix: its entries are checked on flat and on
  // custom matrices alike.
  quant_function_t tested;
  quant_init(checkdsp_cpu(), &tested);
  // wrong_dequant_4x4 calls through this table, so it has to be filled before any check runs.
  quant_init(0, &portable);
  // The swaps come after quant_init, which would otherwise overwrite them. Any other pass number
  // leaves the table as it is.
  switch (checkdsp_fault_pass()) {
    // The quantiser entries are checked on flat and on custom matrices: a
    // wrong form there must be reported twice.
    case 1:
      tested.quant_4x4 = wrong_quant_4x4;
      checkdsp_inject();
      checkdsp_inject();
      break;
    case 2:
      // This entry is checked outside check_one_set, hence once, so one checkdsp_inject matches
      // its single report.
      tested.coeff_last[DCT_LUMA_8x8] = wrong_coeff_last64;
      checkdsp_inject();
      break;
    case 3:
      tested.dequant_4x4 = wrong_dequant_4x4;
      checkdsp_inject();
      checkdsp_inject();
      break;
  }
  check_one_set(tested, "", true);
  check_one_set(tested, "_cqm", false);

  const quant_function_t &q = tested;
  if (auto ref = checkdsp_func(q.optimize_chroma_2x2_dc, "optimize_chroma_2x2_dc"))
    check_optimize_dc<4>(ref, q.optimize_chroma_2x2_dc);
  if (auto ref = checkdsp_func(q.optimize_chroma_2x4_dc, "optimize_chroma_2x4_dc"))
    check_optimize_dc<8>(ref, q.optimize_chroma_2x4_dc);
  if (auto ref = checkdsp_func(q.denoise_dct, "denoise_dct")) check_denoise(ref, q.denoise_dct);
  if (auto ref = checkdsp_func(q.decimate_score15, "decimate_score15"))
    check_int_fn(ref, q.decimate_score15, 15);
  if (auto ref = checkdsp_func(q.decimate_score16, "decimate_score16"))
    check_int_fn(ref, q.decimate_score16, 16);
  if (auto ref = checkdsp_func(q.decimate_score64, "decimate_score64"))
    check_int_fn(ref, q.decimate_score64, 64);
  for (int cat = 0; cat < DCT_CATEGORY_COUNT; cat++) {
    int n = dct_category_size[cat];
    if (auto ref = checkdsp_func(q.coeff_last[cat], "coeff_last_cat%d", cat))
      check_int_fn(ref, q.coeff_last[cat], n);
    // The 64-coefficient category is run on 16 coefficients, in line with the 16 levels
    // check_level_run compares at most. A size of 15 makes check_block_fn start at position 1.
    if (auto ref = checkdsp_func(q.coeff_level_run[cat], "coeff_level_run_cat%d", cat))
      check_level_run(ref, q.coeff_level_run[cat], n == 64 ? 16 : n);
  }
  if (auto ref = checkdsp_func(q.coeff_last4, "coeff_last4")) check_int_fn(ref, q.coeff_last4, 4);
  if (auto ref = checkdsp_func(q.coeff_last8, "coeff_last8")) check_int_fn(ref, q.coeff_last8, 8);
  if (auto ref = checkdsp_func(q.coeff_level_run4, "coeff_level_run4"))
    check_level_run(ref, q.coeff_level_run4, 4);
  if (auto ref = checkdsp_func(q.coeff_level_run8, "coeff_level_run8"))
    check_level_run(ref, q.coeff_level_run8, 8);
}

}  // namespace

CHECKDSP_FAMILY("quant", check_quant_family);
