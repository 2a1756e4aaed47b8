// checkdsp family: forward and inverse transforms.
#include "dsp/dct.h"

#include <stdio.h>
#include <string.h>

#include "tests/checkdsp/checkdsp.h"

namespace {

template <typename F>
struct args;
template <typename R, typename A, typename B, typename... Rest>
struct args<R (*)(A, B, Rest...)> {
  using first = A;
  using second = B;
};

// Pairs of source and prediction patterns; 0 against 255 gives the largest
// residuals of either sign.
const int residual_pairs[][2] = {
    {CHECKDSP_RANDOM, CHECKDSP_RANDOM},   {CHECKDSP_FLAT_255, CHECKDSP_FLAT_0},
    {CHECKDSP_FLAT_0, CHECKDSP_FLAT_255}, {CHECKDSP_CHECKER, CHECKDSP_CHECKER_INV},
    {CHECKDSP_CHECKER, CHECKDSP_FLAT_0},  {CHECKDSP_FLAT_255, CHECKDSP_CHECKER},
};
const int residual_pair_count = sizeof(residual_pairs) / sizeof(residual_pairs[0]);

// Reconstruction buffer (stride REC_STRIDE) with guard rows above and
// below; blocks start at column 16, the rest of each row is guard.
enum { REC_ROWS = 2 + 16 + 2, REC_COL = 16, COEF_GUARD = 16 };
struct rec_t {
  alignas(64) uint8_t mem[REC_ROWS * REC_STRIDE];
  uint8_t *block() { return mem + 2 * REC_STRIDE + REC_COL; }
};

// Forward forms: coefficients of src - pred into a guarded array.
template <typename F>
void check_sub(F ref, F tested, int ncoef) {
  alignas(64) uint8_t src[16 * SRC_STRIDE];
  rec_t pred;
  alignas(64) int16_t out_r[256 + COEF_GUARD], out_n[256 + COEF_GUARD];
  using out_t = typename args<F>::first;
  for (int p = 0; p < residual_pair_count; p++)
    for (int t = 0; t < (p ? 1 : 16); t++) {
      checkdsp_fill(src, SRC_STRIDE, 16, 16, residual_pairs[p][0]);
      checkdsp_fill(pred.mem, REC_STRIDE, REC_STRIDE, REC_ROWS, residual_pairs[p][1]);
      memset(out_r, CHECKDSP_CANARY, sizeof(out_r));
      memset(out_n, CHECKDSP_CANARY, sizeof(out_n));
      ref((out_t)(void *)out_r, src, pred.block());
      tested((out_t)(void *)out_n, src, pred.block());
      ptrdiff_t d = checkdsp_first_diff(out_r, out_n, sizeof(out_r));
      if (d >= 0)
        return checkdsp_fail("source %s, prediction %s: coefficient %td%s: %d, portable %d",
                             checkdsp_pattern_names[residual_pairs[p][0]],
                             checkdsp_pattern_names[residual_pairs[p][1]], d / 2,
                             d / 2 >= ncoef ? " (guard)" : "", out_n[d / 2], out_r[d / 2]);
    }
  checkdsp_bench([&] { ref((out_t)(void *)out_r, src, pred.block()); },
                 [&] { tested((out_t)(void *)out_n, src, pred.block()); });
}

// Coefficient inputs of the inverse forms, kept to what a conforming stream
// can carry (every intermediate value within 16 bits, clause 8.5.12.2):
// `limit` bounds arbitrary blocks; DC-only blocks go up to +-64 * 255.
enum { COEF_RANDOM, COEF_SMALL, COEF_ALTERNATING, COEF_DC_ONLY, COEF_KIND_COUNT };
const char *const coef_names[COEF_KIND_COUNT] = {"random", "small random", "alternating +-limit",
                                                 "DC only at +-16320"};

void make_coefs(int16_t *c, int n, int block, int limit, int kind) {
  switch (kind) {
    case COEF_SMALL:
      checkdsp_fill_coefs(c, n, 32, false);
      break;
    case COEF_ALTERNATING:
      checkdsp_fill_coefs(c, n, limit, true);
      break;
    case COEF_DC_ONLY:
      for (int i = 0; i < n; i++)
        c[i] = (int16_t)(i % block ? 0 : (i / block) & 1 ? -16320 : 16320);
      break;
    default:
      checkdsp_fill_coefs(c, n, limit, false);
      break;
  }
}

// Inverse forms add into the reconstruction; `block` is the coefficients
// per transform (1 for the DC-only forms).
template <typename F>
void check_add(F ref, F tested, int ncoef, int block, int limit) {
  using in_t = typename args<F>::second;
  rec_t r, n;
  alignas(64) int16_t coef[256], coef0[256];
  for (int kind = 0; kind < COEF_KIND_COUNT; kind++)
    for (int pattern = 0; pattern < CHECKDSP_PATTERN_COUNT; pattern++)
      for (int t = 0; t < (kind == COEF_RANDOM && pattern == CHECKDSP_RANDOM ? 16 : 1); t++) {
        make_coefs(coef, ncoef, block, limit, kind);
        memcpy(coef0, coef, sizeof(coef));
        checkdsp_fill(r.mem, REC_STRIDE, REC_STRIDE, REC_ROWS, pattern);
        n = r;
        ref(r.block(), (in_t)(const void *)coef);
        tested(n.block(), (in_t)(const void *)coef);
        ptrdiff_t d = checkdsp_first_diff(r.mem, n.mem, sizeof(r.mem));
        if (d >= 0)
          return checkdsp_fail("%s coefficients on %s: x=%d y=%d is %d, portable %d",
                               coef_names[kind], checkdsp_pattern_names[pattern],
                               (int)(d % REC_STRIDE) - REC_COL, (int)(d / REC_STRIDE) - 2, n.mem[d],
                               r.mem[d]);
        if (memcmp(coef, coef0, sizeof(coef)))
          return checkdsp_fail("%s coefficients: the coefficients were written to",
                               coef_names[kind]);
      }
  make_coefs(coef, ncoef, block, limit, COEF_SMALL);
  checkdsp_bench([&] { ref(r.block(), (in_t)(const void *)coef); },
                 [&] { tested(n.block(), (in_t)(const void *)coef); });
}

// The luma DC transforms work in place on 16 values.
void check_dc16(void (*ref)(int16_t *), void (*tested)(int16_t *), int limit) {
  alignas(64) int16_t r[16 + COEF_GUARD], n[16 + COEF_GUARD];
  for (int kind = 0; kind < 4; kind++)
    for (int t = 0; t < (kind ? 1 : 16); t++) {
      memset(r, CHECKDSP_CANARY, sizeof(r));
      if (kind == 0) checkdsp_fill_coefs(r, 16, limit, false);
      if (kind == 1) checkdsp_fill_coefs(r, 16, limit, true);
      for (int i = 0; i < 16 && kind >= 2; i++) r[i] = (int16_t)(kind == 2 ? limit : -limit);
      memcpy(n, r, sizeof(r));
      ref(r);
      tested(n);
      ptrdiff_t d = checkdsp_first_diff(r, n, sizeof(r));
      if (d >= 0)
        return checkdsp_fail("input %s: value %td: %d, portable %d",
                             kind == 0   ? "random"
                             : kind == 1 ? "alternating"
                             : kind == 2 ? "all +limit"
                                         : "all -limit",
                             d / 2, n[d / 2], r[d / 2]);
    }
  checkdsp_bench([&] { ref(r); }, [&] { tested(n); });
}

void check_dct2x4dc(void (*ref)(int16_t[8], int16_t[8][16]),
                    void (*tested)(int16_t[8], int16_t[8][16])) {
  alignas(64) int16_t blocks_r[8][16], blocks_n[8][16];
  alignas(64) int16_t dc_r[8 + COEF_GUARD], dc_n[8 + COEF_GUARD];
  for (int kind = 0; kind < 3; kind++)
    for (int t = 0; t < (kind ? 1 : 16); t++) {
      // Block DCs of 4:2:2 chroma reach +-16 * 255.
      checkdsp_fill_coefs(&blocks_r[0][0], 128, 4080, kind == 1);
      if (kind == 2)
        for (int b = 0; b < 8; b++) blocks_r[b][0] = 4080;
      memcpy(blocks_n, blocks_r, sizeof(blocks_r));
      memset(dc_r, CHECKDSP_CANARY, sizeof(dc_r));
      memset(dc_n, CHECKDSP_CANARY, sizeof(dc_n));
      ref(dc_r, blocks_r);
      tested(dc_n, blocks_n);
      if (memcmp(dc_r, dc_n, sizeof(dc_r)) || memcmp(blocks_r, blocks_n, sizeof(blocks_r)))
        return checkdsp_fail("input %s: results differ", kind == 0   ? "random"
                                                         : kind == 1 ? "alternating"
                                                                     : "equal DCs");
    }
  checkdsp_bench([&] { ref(dc_r, blocks_r); }, [&] { tested(dc_n, blocks_n); });
}

// Self-check forms: pass 1, a forward 4x4 transform storing one value past
// its block; pass 2, an inverse 8x8 that wraps instead of clipping above
// 255 (a flat 255 reconstruction exposes it); pass 3, a luma DC transform
// that halves after a 16-bit second pass: no rounding, and the largest DCs
// overflow.
dct_function_t portable;

void wrong_sub4x4(int16_t dct[16], const uint8_t *src, const uint8_t *pred) {
  portable.sub4x4_dct(dct, src, pred);
  dct[16] = 0;
}
void wrong_add8x8_idct8(uint8_t *dst, const int16_t dct[64]) {
  uint8_t before[8][8];
  for (int y = 0; y < 8; y++) memcpy(before[y], dst + y * REC_STRIDE, 8);
  portable.add8x8_idct8(dst, dct);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++)
      if (dst[x + y * REC_STRIDE] == 255 && before[y][x] == 255 && dct[0] > 0)
        dst[x + y * REC_STRIDE] = 0;
}
void wrong_dct4x4dc(int16_t d[16]) {
  portable.idct4x4dc(d);  // the same Hadamard, kept in 16 bits
  for (int i = 0; i < 16; i++) d[i] = (int16_t)(d[i] >> 1);
}

void check_dct() {
  dct_function_t t;
  dct_init(checkdsp_cpu(), &t);
  dct_init(0, &portable);
  switch (checkdsp_fault_pass()) {
    case 1:
      t.sub4x4_dct = wrong_sub4x4;
      checkdsp_inject();
      break;
    case 2:
      t.add8x8_idct8 = wrong_add8x8_idct8;
      checkdsp_inject();
      break;
    case 3:
      t.dct4x4dc = wrong_dct4x4dc;
      checkdsp_inject();
      break;
  }
  if (auto ref = checkdsp_func(t.sub4x4_dct, "sub4x4_dct")) check_sub(ref, t.sub4x4_dct, 16);
  if (auto ref = checkdsp_func(t.sub8x8_dct, "sub8x8_dct")) check_sub(ref, t.sub8x8_dct, 64);
  if (auto ref = checkdsp_func(t.sub8x8_dct_dc, "sub8x8_dct_dc"))
    check_sub(ref, t.sub8x8_dct_dc, 4);
  if (auto ref = checkdsp_func(t.sub8x16_dct_dc, "sub8x16_dct_dc"))
    check_sub(ref, t.sub8x16_dct_dc, 8);
  if (auto ref = checkdsp_func(t.sub16x16_dct, "sub16x16_dct")) check_sub(ref, t.sub16x16_dct, 256);
  if (auto ref = checkdsp_func(t.sub8x8_dct8, "sub8x8_dct8")) check_sub(ref, t.sub8x8_dct8, 64);
  if (auto ref = checkdsp_func(t.sub16x16_dct8, "sub16x16_dct8"))
    check_sub(ref, t.sub16x16_dct8, 256);

  // Limits: a 4-point inverse pass gains at most 3.5, an 8-point one at
  // most 8, so 2600 and 500 keep both passes within 16 bits.
  if (auto ref = checkdsp_func(t.add4x4_idct, "add4x4_idct"))
    check_add(ref, t.add4x4_idct, 16, 16, 2600);
  if (auto ref = checkdsp_func(t.add8x8_idct, "add8x8_idct"))
    check_add(ref, t.add8x8_idct, 64, 16, 2600);
  if (auto ref = checkdsp_func(t.add8x8_idct_dc, "add8x8_idct_dc"))
    check_add(ref, t.add8x8_idct_dc, 4, 1, 16320);
  if (auto ref = checkdsp_func(t.add16x16_idct, "add16x16_idct"))
    check_add(ref, t.add16x16_idct, 256, 16, 2600);
  if (auto ref = checkdsp_func(t.add16x16_idct_dc, "add16x16_idct_dc"))
    check_add(ref, t.add16x16_idct_dc, 16, 1, 16320);
  if (auto ref = checkdsp_func(t.add8x8_idct8, "add8x8_idct8"))
    check_add(ref, t.add8x8_idct8, 64, 64, 500);
  if (auto ref = checkdsp_func(t.add16x16_idct8, "add16x16_idct8"))
    check_add(ref, t.add16x16_idct8, 256, 64, 500);

  // Forward luma DC inputs are block DCs (at most 16 * 255); the inverse
  // Hadamard sums 16 values, so 2047 keeps it within 16 bits.
  if (auto ref = checkdsp_func(t.dct4x4dc, "dct4x4dc")) check_dc16(ref, t.dct4x4dc, 4080);
  if (auto ref = checkdsp_func(t.idct4x4dc, "idct4x4dc")) check_dc16(ref, t.idct4x4dc, 2047);
  if (auto ref = checkdsp_func(t.dct2x4dc, "dct2x4dc")) check_dct2x4dc(ref, t.dct2x4dc);
}

}  // namespace

CHECKDSP_FAMILY("dct", check_dct);
