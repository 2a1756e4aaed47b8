// checkdsp family: coefficient scans, lossless difference scans, CAVLC interleave.
#include "dsp/scan.h"

#include <stdio.h>
#include <string.h>

#include "tests/checkdsp/checkdsp.h"

namespace {

// Each helper hands the same input to a reference function and a tested one, then compares every
// byte both wrote. check_scans builds the tables, check_set asks checkdsp_func for the reference
// of each entry, and the check_ helper for that signature runs the comparison and then a
// benchmark. Output arrays are longer than the result and prefilled with the canary, so a write
// past the end shows up as a difference. The portable tables are globals because the deliberately
// wrong functions call through them, so they must be filled before check_set runs.
enum { GUARD = 16, REC_ROWS = 2 + 8 + 2, REC_COL = 16 };

void check_scan(void (*ref)(int16_t *, const int16_t *), void (*tested)(int16_t *, const int16_t *),
                int n) {
  alignas(64) int16_t in[64], out_r[64 + GUARD], out_n[64 + GUARD];
  // Kind 0 draws values within the 2000 limit and is repeated eight times; kinds 1 and 2 run once
  // each.
  for (int kind = 0; kind < 3; kind++)
    for (int t = 0; t < (kind ? 1 : 8); t++) {
      checkdsp_fill_coefs(in, n, kind == 2 ? 32767 : 2000, kind == 1);
      memset(out_r, CHECKDSP_CANARY, sizeof(out_r));
      memset(out_n, CHECKDSP_CANARY, sizeof(out_n));
      ref(out_r, in);
      tested(out_n, in);
      // The whole buffer is compared, so for n = 16 the 48 unused elements act as guard too. The
      // offset is in bytes and halved to an int16_t index: byte 33 is position 16, already in the
      // guard.
      ptrdiff_t d = checkdsp_first_diff(out_r, out_n, sizeof(out_r));
      if (d >= 0)
        return checkdsp_fail("input %d: position %td%s: %d, portable %d", kind, d / 2,
                             d / 2 >= n ? " (guard)" : "", out_n[d / 2], out_r[d / 2]);
    }
  // Timing is reached only when all comparisons agreed, since a mismatch returns above.
  checkdsp_bench([&] { ref(out_r, in); }, [&] { tested(out_n, in); });
}

// Source/prediction pairs of the lossless scans; "equal" makes every
// difference zero.
const int pairs[][2] = {{CHECKDSP_RANDOM, CHECKDSP_RANDOM},
                        {CHECKDSP_FLAT_255, CHECKDSP_FLAT_0},
                        {CHECKDSP_FLAT_0, CHECKDSP_FLAT_255},
                        {CHECKDSP_CHECKER, CHECKDSP_CHECKER_INV},
                        {CHECKDSP_RANDOM, -1}};

// Holds one source block and a separate reconstruction and level array for each side, because the
// functions take their destination as writable memory and neither may see what the other wrote.
struct sub_case {
  alignas(64) uint8_t src[16 * SRC_STRIDE];
  alignas(64) uint8_t rec_r[REC_ROWS * REC_STRIDE], rec_n[REC_ROWS * REC_STRIDE];
  alignas(64) int16_t lev_r[64 + GUARD], lev_n[64 + GUARD];
  // The block starts two rows down and REC_COL columns in, which leaves margin on every side; an
  // 8x8 block fills rows 2 to 9 of the 12.
  uint8_t *blk_r() { return rec_r + 2 * REC_STRIDE + REC_COL; }
  uint8_t *blk_n() { return rec_n + 2 * REC_STRIDE + REC_COL; }
  // A negative second entry in the pair means the prediction is copied from the source. The
  // margins stay random there, and the 8x8 copy also covers the 4x4 functions.
  void fill(int p) {
    checkdsp_fill(src, SRC_STRIDE, 16, 16, pairs[p][0]);
    if (pairs[p][1] < 0) {
      checkdsp_fill(rec_r, REC_STRIDE, REC_STRIDE, REC_ROWS, CHECKDSP_RANDOM);
      for (int y = 0; y < 8; y++) memcpy(blk_r() + y * REC_STRIDE, src + y * SRC_STRIDE, 8);
    } else {
      checkdsp_fill(rec_r, REC_STRIDE, REC_STRIDE, REC_ROWS, pairs[p][1]);
    }
    memcpy(rec_n, rec_r, sizeof(rec_r));
    memset(lev_r, CHECKDSP_CANARY, sizeof(lev_r));
    memset(lev_n, CHECKDSP_CANARY, sizeof(lev_n));
  }
  // Returns 0 on a match and -1 once a mismatch is reported, so callers stop at the first failure.
  int compare(int p, int ret_r, int ret_n, int n) {
    // The last pair has the same source pattern as the first, so it needs a label of its own.
    const char *what = pairs[p][1] < 0 ? "equal blocks" : checkdsp_pattern_names[pairs[p][0]];
    if (ret_r != ret_n)
      return checkdsp_fail("%s: returned %d, portable %d", what, ret_n, ret_r), -1;
    ptrdiff_t d = checkdsp_first_diff(lev_r, lev_n, sizeof(lev_r));
    if (d >= 0)
      return checkdsp_fail("%s: level %td%s differs", what, d / 2, d / 2 >= n ? " (guard)" : ""),
             -1;
    // The offset is turned into coordinates relative to the block, so negative values, or values
    // beyond its size, mean the margin was overwritten.
    d = checkdsp_first_diff(rec_r, rec_n, sizeof(rec_r));
    if (d >= 0)
      return checkdsp_fail("%s: reconstruction differs at x=%d y=%d", what,
                           (int)(d % REC_STRIDE) - REC_COL, (int)(d / REC_STRIDE) - 2),
             -1;
    return 0;
  }
};

void check_sub(int (*ref)(int16_t *, const uint8_t *, uint8_t *),
               int (*tested)(int16_t *, const uint8_t *, uint8_t *), int n) {
  sub_case c;
  for (int p = 0; p < (int)(sizeof(pairs) / sizeof(pairs[0])); p++)
    for (int t = 0; t < (p ? 1 : 8); t++) {
      c.fill(p);
      int r = ref(c.lev_r, c.src, c.blk_r());
      int m = tested(c.lev_n, c.src, c.blk_n());
      if (c.compare(p, r, m, n)) return;
    }
  // Equal blocks but for one sample, at every position in turn: the result
  // must see a lone difference wherever it is scanned.
  const int equal = (int)(sizeof(pairs) / sizeof(pairs[0])) - 1, size = n == 64 ? 8 : 4;
  // i runs over the block in raster order: for size 8, i = 13 is x = 5, y = 1. The XOR always
  // changes the sample by exactly 16, so the difference is never zero.
  for (int i = 0; i < n; i++) {
    c.fill(equal);
    c.blk_r()[i % size + i / size * REC_STRIDE] ^= 0x10;
    // Only rec_r was altered, so it is copied again to give both sides the same prediction.
    memcpy(c.rec_n, c.rec_r, sizeof(c.rec_r));
    int r = ref(c.lev_r, c.src, c.blk_r());
    int m = tested(c.lev_n, c.src, c.blk_n());
    if (c.compare(equal, r, m, n)) return;
  }
  checkdsp_bench([&] { ref(c.lev_r, c.src, c.blk_r()); },
                 [&] { tested(c.lev_n, c.src, c.blk_n()); });
}

void check_sub_ac(int (*ref)(int16_t *, const uint8_t *, uint8_t *, int16_t *),
                  int (*tested)(int16_t *, const uint8_t *, uint8_t *, int16_t *)) {
  sub_case c;
  for (int p = 0; p < (int)(sizeof(pairs) / sizeof(pairs[0])); p++)
    for (int t = 0; t < (p ? 1 : 8); t++) {
      c.fill(p);
      // Only the DC position differs: the result must still be 0.
      if (t == 1) c.rec_r[2 * REC_STRIDE + REC_COL] ^= 1, memcpy(c.rec_n, c.rec_r, sizeof(c.rec_r));
      // Both start from the same marker, so a function that forgets to store its DC is noticed
      // whenever the other stores a different value.
      int16_t dc_r = 0x5a5a, dc_n = 0x5a5a;
      int r = ref(c.lev_r, c.src, c.blk_r(), &dc_r);
      int m = tested(c.lev_n, c.src, c.blk_n(), &dc_n);
      if (c.compare(p, r, m, 16)) return;
      if (dc_r != dc_n) return checkdsp_fail("DC %d, portable %d", dc_n, dc_r);
    }
  int16_t dc;
  checkdsp_bench([&] { ref(c.lev_r, c.src, c.blk_r(), &dc); },
                 [&] { tested(c.lev_n, c.src, c.blk_n(), &dc); });
}

void check_interleave(void (*ref)(int16_t[4][16], const int16_t[64], uint8_t[4]),
                      void (*tested)(int16_t[4][16], const int16_t[64], uint8_t[4])) {
  alignas(64) int16_t in[64];
  alignas(64) int16_t out_r[4 * 16 + GUARD], out_n[4 * 16 + GUARD];
  uint8_t nnz_r[4 + 4], nnz_n[4 + 4];
  for (int kind = 0; kind < 4; kind++)
    for (int t = 0; t < (kind ? 1 : 8); t++) {
      // Kind 3 keeps this fill as it is, and kind 2 replaces it with zeros. Kind 0 keeps about one
      // value in four, reduced to -39..39 with its sign: -32767 becomes -7.
      checkdsp_fill_coefs(in, 64, 32767, kind == 1);
      if (kind == 0)  // sparse, as after quantisation
        for (int i = 0; i < 64; i++) in[i] = (int16_t)(checkdsp_rand() % 4 ? 0 : in[i] % 40);
      if (kind == 2) memset(in, 0, sizeof(in));
      memset(out_r, CHECKDSP_CANARY, sizeof(out_r));
      memset(out_n, CHECKDSP_CANARY, sizeof(out_n));
      memset(nnz_r, CHECKDSP_CANARY, sizeof(nnz_r));
      memset(nnz_n, CHECKDSP_CANARY, sizeof(nnz_n));
      ref((int16_t(*)[16])out_r, in, nnz_r);
      tested((int16_t(*)[16])out_n, in, nnz_n);
      // Both compares cover the guard elements, including the four bytes after the four counts.
      if (memcmp(out_r, out_n, sizeof(out_r)) || memcmp(nnz_r, nnz_n, sizeof(nnz_r)))
        return checkdsp_fail("input %d: lists or counts differ", kind);
    }
  checkdsp_bench([&] { ref((int16_t(*)[16])out_r, in, nnz_r); },
                 [&] { tested((int16_t(*)[16])out_n, in, nnz_n); });
}

// Self-check forms: pass 1, a 4x4 frame scan with two positions swapped;
// pass 2, a lossless 8x8 scan that reports "all zero" when only the last
// scanned difference is non-zero.
scan_function_t portable_frame, portable_field;

void wrong_scan_4x4(int16_t level[16], const int16_t dct[16]) {
  portable_frame.scan_4x4(level, dct);
  int16_t t = level[2];
  level[2] = level[3];
  level[3] = t;
}
// Levels and reconstruction stay correct and only the return value is wrong. That is what the
// lone-difference loop in check_sub is there to catch.
int wrong_sub_8x8(int16_t level[64], const uint8_t *src, uint8_t *dst) {
  portable_frame.sub_8x8(level, src, dst);
  int nz = 0;
  for (int k = 0; k < 63; k++) nz |= level[k];
  return nz != 0;
}

// A null reference skips the entry. The 64 or 16 passed along is the number of coefficients,
// beyond which the buffers count as guard.
void check_set(const scan_function_t &s, const char *set) {
  if (auto ref = checkdsp_func(s.scan_8x8, "scan_%s_8x8", set)) check_scan(ref, s.scan_8x8, 64);
  if (auto ref = checkdsp_func(s.scan_4x4, "scan_%s_4x4", set)) check_scan(ref, s.scan_4x4, 16);
  if (auto ref = checkdsp_func(s.sub_8x8, "sub_%s_8x8", set)) check_sub(ref, s.sub_8x8, 64);
  if (auto ref = checkdsp_func(s.sub_4x4, "sub_%s_4x4", set)) check_sub(ref, s.sub_4x4, 16);
  if (auto ref = checkdsp_func(s.sub_4x4ac, "sub_%s_4x4ac", set)) check_sub_ac(ref, s.sub_4x4ac);
  if (auto ref = checkdsp_func(s.interleave_8x8_cavlc, "interleave_8x8_cavlc_%s", set))
    check_interleave(ref, s.interleave_8x8_cavlc);
}

void check_scans() {
  scan_function_t frame, field;
  scan_init(checkdsp_cpu(), &frame, &field);
  scan_init(0, &portable_frame, &portable_field);
  // Faults are put in after both tables are built, since scan_init would otherwise overwrite them.
  // Any other pass number leaves the tables as they are.
  switch (checkdsp_fault_pass()) {
    case 1:
      frame.scan_4x4 = wrong_scan_4x4;
      checkdsp_inject();
      break;
    case 2:
      frame.sub_8x8 = wrong_sub_8x8;
      checkdsp_inject();
      break;
  }
  check_set(frame, "frame");
  check_set(field, "field");
}

}  // namespace

CHECKDSP_FAMILY("scan", check_scans);
