// checkdsp family: pixel metrics.
#include "dsp/pixel.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "dsp/predict.h"
#include "tests/checkdsp/checkdsp.h"

namespace {

// Tests the pixel metrics of a CPU-specific function table against their portable forms.
// check_pixel() fills the table and asks the harness for the reference to compare each entry with;
// a null reference skips the comparison. The check functions then give both forms the same data
// and compare results, along with guard values and input copies where a form could write too far.
// The first mismatch ends that check before its timing run. In numbered fault passes one entry is
// first replaced by a deliberately wrong form, and those forms rely on portable_table having been
// filled beforehand.
const char *size_name(int i) {
  // The order must match the BLOCK_ constants, because the same index also selects block_width,
  // block_height and the table entry under test. If BLOCK_COUNT grew without a new string here,
  // the last entries would be null pointers rather than a compile error.
  static const char *const names[BLOCK_COUNT] = {"16x16", "16x8", "8x16", "8x8", "8x4", "4x8",
                                                 "4x4",   "4x16", "4x2",  "2x8", "2x4", "2x2"};
  return names[i];
}

// Pairs of input patterns: random first, then the extremes, the largest
// differences (0 against 255) among them.
const int pattern_pairs[][2] = {
    {CHECKDSP_RANDOM, CHECKDSP_RANDOM},     {CHECKDSP_FLAT_0, CHECKDSP_FLAT_255},
    {CHECKDSP_FLAT_255, CHECKDSP_FLAT_0},   {CHECKDSP_CHECKER, CHECKDSP_CHECKER_INV},
    {CHECKDSP_CHECKER, CHECKDSP_FLAT_0},    {CHECKDSP_FLAT_255, CHECKDSP_CHECKER},
    {CHECKDSP_FLAT_255, CHECKDSP_FLAT_255},
};
// Pair 0 must stay the random one: trials() repeats only that pair, fill(0) prepares data for
// timing, and check_ssim_windows() alters its second input.
const int pair_count = sizeof(pattern_pairs) / sizeof(pattern_pairs[0]);

// Random inputs are drawn several times, the fixed patterns once.
int trials(int pair) { return pair == 0 ? 16 : 1; }

// Fills both planes for pattern pair p; keeps pristine copies so that a
// form writing into its inputs is caught.
struct input_pair {
  // The forms under test work on a and b; a0 and b0 hold the state from before the calls.
  checkdsp_plane a, b, a0, b0;
  input_pair(int w, int h, bool aligned = false)
      : a(w, h, 16, aligned), b(w, h, 16, aligned), a0(w, h, 16, aligned), b0(w, h, 16, aligned) {}
  // The copies are taken from the filled planes instead of being filled themselves, since a second
  // random fill would draw different samples.
  void fill(int p) {
    a.fill(pattern_pairs[p][0]);
    b.fill(pattern_pairs[p][1]);
    a0.copy_from(a);
    b0.copy_from(b);
  }
  // Returns 0 while both planes equal their copies and -1 after a change, so a nonzero result
  // tells the caller to stop. The second plane is not compared once the first has differed. Valid
  // only if nothing but the tested forms wrote to a or b since fill().
  int untouched() { return a0.compare(a, "first input") || b0.compare(b, "second input") ? -1 : 0; }
  // The text lives in one static buffer that the next call overwrites, so use it at once and at
  // most once per message. Longer text is cut to 63 characters.
  const char *what(int p) const {
    static char buf[64];
    snprintf(buf, sizeof(buf), "%s against %s", checkdsp_pattern_names[pattern_pairs[p][0]],
             checkdsp_pattern_names[pattern_pairs[p][1]]);
    return buf;
  }
};

// Serves the metrics that take two planes and return one int. Pass aligned = true only for entries
// that may demand aligned input, as the sad_a16 group does; the others should also face planes
// without that promise.
void check_cmp(pixel_cmp_t ref, pixel_cmp_t tested, int size, bool aligned) {
  input_pair in(block_width[size], block_height[size], aligned);
  // Pair 0 runs sixteen times and the other six pairs once, which makes 22 rounds per function.
  for (int p = 0; p < pair_count; p++)
    for (int t = 0; t < trials(p); t++) {
      in.fill(p);
      int r = ref(in.a.origin(), in.a.stride, in.b.origin(), in.b.stride);
      int n = tested(in.a.origin(), in.a.stride, in.b.origin(), in.b.stride);
      if (r != n) return checkdsp_fail("%s: %d, portable %d", in.what(p), n, r);
      // One comparison after both calls is enough to notice a write by either form, even when the
      // returned values agree.
      if (in.untouched()) return;
    }
  // The loop leaves flat 255 in both planes, so random samples are restored before timing.
  in.fill(0);
  checkdsp_bench([&] { ref(in.a.origin(), in.a.stride, in.b.origin(), in.b.stride); },
                 [&] { tested(in.a.origin(), in.a.stride, in.b.origin(), in.b.stride); });
}

// The multi-candidate forms: the source block has stride SRC_STRIDE; the
// candidates lie at different offsets of one reference plane. `scores` is
// followed by a canary that must survive.
template <typename F, int N>
void check_multi(F ref, F tested, int size) {
  // F is the function pointer type and N the number of candidates, 3 or 4. N cannot be deduced
  // from the arguments, so callers name both.
  const int w = block_width[size], h = block_height[size];
  alignas(64) uint8_t src[16 * SRC_STRIDE];
  // Two extra columns and rows make room for the shifted candidates, whose top left corners are at
  // (1,1), (2,1), (1,2) and (0,0). For an 8x4 block the second one covers columns 2 to 9 of a
  // plane 10 wide.
  checkdsp_plane plane(w + 2, h + 2);
  const intptr_t s = plane.stride;
  for (int p = 0; p < pair_count; p++)
    for (int t = 0; t < trials(p); t++) {
      checkdsp_fill(src, SRC_STRIDE, SRC_STRIDE, 16, pattern_pairs[p][0]);
      plane.fill(pattern_pairs[p][1]);
      uint8_t *o = plane.origin() + s + 1;
      const uint8_t *refs[4] = {o, o + 1, o + s, o - s - 1};
      int sr[N + 1], sn[N + 1];
      // Both arrays start with the same value, so slot N stays equal only if neither form writes
      // there. A tested form that skips a score leaves -12345 in it, which then differs from the
      // portable score.
      for (int i = 0; i <= N; i++) sr[i] = sn[i] = -12345;
      // The two function types take different numbers of pointers. With a plain if, the branch for
      // the other type would still have to compile, and it could not.
      if constexpr (N == 3) {
        ref(src, refs[0], refs[1], refs[2], s, sr);
        tested(src, refs[0], refs[1], refs[2], s, sn);
      } else {
        ref(src, refs[0], refs[1], refs[2], refs[3], s, sr);
        tested(src, refs[0], refs[1], refs[2], refs[3], s, sn);
      }
      // Runs to N inclusive, so the guard slot is compared together with the scores.
      for (int i = 0; i <= N; i++)
        if (sr[i] != sn[i])
          return checkdsp_fail("%s against %s: %s %d is %d, portable %d",
                               checkdsp_pattern_names[pattern_pairs[p][0]],
                               checkdsp_pattern_names[pattern_pairs[p][1]],
                               i < N ? "score" : "guard past score", i, sn[i], sr[i]);
    }
  uint8_t *o = plane.origin() + s + 1;
  // No guard slot is needed here: a form that stores an extra score has changed the one above and
  // returned already.
  int sc[N];
  if constexpr (N == 3)
    checkdsp_bench([&] { ref(src, o, o + 1, o + s, s, sc); },
                   [&] { tested(src, o, o + 1, o + s, s, sc); });
  else
    checkdsp_bench([&] { ref(src, o, o + 1, o + s, o - s - 1, s, sc); },
                   [&] { tested(src, o, o + 1, o + s, o - s - 1, s, sc); });
}

// Serves metrics that read a single plane. Results are widened to 64 bits, so one template covers
// functions with different return types.
template <typename R>
void check_one_plane(R ref, R tested, int w, int h) {
  checkdsp_plane a(w, h), a0(w, h);
  // Sixteen rounds for pattern 0 and one for the rest, which is useful only while pattern 0 is the
  // random one.
  for (int pattern = 0; pattern < CHECKDSP_PATTERN_COUNT; pattern++)
    for (int t = 0; t < (pattern ? 1 : 16); t++) {
      a.fill(pattern);
      a0.copy_from(a);
      uint64_t r = ref(a.origin(), a.stride), n = tested(a.origin(), a.stride);
      if (r != n)
        return checkdsp_fail("%s: 0x%llx, portable 0x%llx", checkdsp_pattern_names[pattern],
                             (unsigned long long)n, (unsigned long long)r);
      if (a0.compare(a, "input")) return;
    }
  a.fill(0);
  checkdsp_bench([&] { ref(a.origin(), a.stride); }, [&] { tested(a.origin(), a.stride); });
}

void check_diff_variance(pixel_diff_variance_t ref, pixel_diff_variance_t tested, int size) {
  input_pair in(block_width[size], block_height[size]);
  for (int p = 0; p < pair_count; p++)
    for (int t = 0; t < trials(p); t++) {
      in.fill(p);
      // The starting values differ on purpose: if neither form stored the ssd, -1 against -2 would
      // still be reported.
      int ssd_r = -1, ssd_n = -2;
      int r = ref(in.a.origin(), in.a.stride, in.b.origin(), in.b.stride, &ssd_r);
      int n = tested(in.a.origin(), in.a.stride, in.b.origin(), in.b.stride, &ssd_n);
      if (r != n || ssd_r != ssd_n)
        return checkdsp_fail("%s: %d (ssd %d), portable %d (ssd %d)", in.what(p), n, ssd_n, r,
                             ssd_r);
      if (in.untouched()) return;
    }
  int ssd;
  checkdsp_bench([&] { ref(in.a.origin(), in.a.stride, in.b.origin(), in.b.stride, &ssd); },
                 [&] { tested(in.a.origin(), in.a.stride, in.b.origin(), in.b.stride, &ssd); });
}

// The plane has 16 rows, so no height in the list may exceed 16. It is refilled for every height,
// which gives the random pattern six different draws. Odd heights reach the leftover row of a form
// that works on rows in pairs.
void check_vertical_sad(pixel_vertical_sad_t ref, pixel_vertical_sad_t tested) {
  checkdsp_plane a(16, 16);
  for (int height : {1, 2, 3, 8, 15, 16})
    for (int pattern = 0; pattern < CHECKDSP_PATTERN_COUNT; pattern++) {
      a.fill(pattern);
      int r = ref(a.origin(), a.stride, height), n = tested(a.origin(), a.stride, height);
      if (r != n)
        return checkdsp_fail("%s, height %d: %d, portable %d", checkdsp_pattern_names[pattern],
                             height, n, r);
    }
  checkdsp_bench([&] { ref(a.origin(), a.stride, 16); }, [&] { tested(a.origin(), a.stride, 16); });
}

// Height 0 is part of the contract tested here: both forms must return the same value without any
// rows to sum. Heights 1 and 7 leave a remainder for forms that take several rows at a time.
void check_sum_diff8(pixel_sum_diff8_t ref, pixel_sum_diff8_t tested) {
  input_pair in(8, 16);
  for (int height : {0, 1, 4, 7, 8, 16})
    for (int p = 0; p < pair_count; p++) {
      in.fill(p);
      int r = ref(in.a.origin(), in.a.stride, in.b.origin(), in.b.stride, height);
      int n = tested(in.a.origin(), in.a.stride, in.b.origin(), in.b.stride, height);
      if (r != n) return checkdsp_fail("%s, height %d: %d, portable %d", in.what(p), height, n, r);
    }
  checkdsp_bench([&] { ref(in.a.origin(), in.a.stride, in.b.origin(), in.b.stride, 16); },
                 [&] { tested(in.a.origin(), in.a.stride, in.b.origin(), in.b.stride, 16); });
}

void check_ssd_uv(pixel_ssd_uv_core_t ref, pixel_ssd_uv_core_t tested) {
  for (int width : {0, 1, 3, 8, 15, 16, 33})
    for (int height : {0, 1, 4, 17}) {
      // Width counts pairs of samples, so 33 pairs use 66 of the 67 columns. The additional column
      // keeps the plane from being zero columns wide when width is 0.
      input_pair in(2 * width + 1, height);
      for (int p = 0; p < pair_count; p++) {
        in.fill(p);
        // Four distinct values make sure that both forms store both results. With width or height
        // 0, a form that returns early without writing would leave its 3 and 4 behind and fail.
        uint64_t ur = 1, vr = 2, un = 3, vn = 4;
        ref(in.a.origin(), in.a.stride, in.b.origin(), in.b.stride, width, height, &ur, &vr);
        tested(in.a.origin(), in.a.stride, in.b.origin(), in.b.stride, width, height, &un, &vn);
        if (ur != un || vr != vn)
          return checkdsp_fail("%s, %dx%d pairs: u %llu v %llu, portable u %llu v %llu", in.what(p),
                               width, height, (unsigned long long)un, (unsigned long long)vn,
                               (unsigned long long)ur, (unsigned long long)vr);
      }
    }
  input_pair in(2 * 16, 16);
  in.fill(0);
  uint64_t u, v;
  checkdsp_bench(
      [&] { ref(in.a.origin(), in.a.stride, in.b.origin(), in.b.stride, 16, 16, &u, &v); },
      [&] { tested(in.a.origin(), in.a.stride, in.b.origin(), in.b.stride, 16, 16, &u, &v); });
}

void check_ssim_core(pixel_ssim_core_t ref, pixel_ssim_core_t tested) {
  input_pair in(8, 4);
  for (int p = 0; p < pair_count; p++)
    for (int t = 0; t < trials(p); t++) {
      in.fill(p);
      int r[2][4], n[2][4];
      // Equal filler in both arrays turns an element left unwritten by the tested form into a
      // difference, and avoids comparing indeterminate values.
      memset(r, 0x55, sizeof(r));
      memset(n, 0x55, sizeof(n));
      ref(in.a.origin(), in.a.stride, in.b.origin(), in.b.stride, r);
      tested(in.a.origin(), in.a.stride, in.b.origin(), in.b.stride, n);
      ptrdiff_t d = checkdsp_first_diff(r, n, sizeof(r));
      // Converts a byte offset into indices, with 16 bytes per row of four ints. Offset 24 gives
      // row 24 / 16 = 1 and column 24 % 16 / 4 = 2.
      if (d >= 0) return checkdsp_fail("%s: sums[%td][%td] differ", in.what(p), d / 16, d % 16 / 4);
    }
  int sums[2][4];
  checkdsp_bench([&] { ref(in.a.origin(), in.a.stride, in.b.origin(), in.b.stride, sums); },
                 [&] { tested(in.a.origin(), in.a.stride, in.b.origin(), in.b.stride, sums); });
}

// Window sums come from the portable block sums of real sample pairs, so
// that they stay in the range the encoder produces.
void check_ssim_windows(pixel_ssim_windows_t ref, pixel_ssim_windows_t tested) {
  // Each block sum comes from an 8x4 area, and five areas start 4 columns apart. The last one
  // starts at column 16 and ends at 23, hence 24 columns; two rows of areas need 8 lines.
  input_pair in(24, 8);
  int sums[2][5][4];
  for (int p = 0; p < pair_count; p++)
    for (int t = 0; t < trials(p); t++) {
      in.fill(p);
      if (p == 0) {  // also uncorrelated halves
        // Overwrites the right half of the second input, columns 12 to 23, after fill() has taken
        // its copies. From here on b differs from b0, so untouched() cannot be used in this check.
        checkdsp_fill(in.b.origin() + 12, in.b.stride, 12, 8, CHECKDSP_FLAT_255);
      }
      for (int row = 0; row < 2; row++)
        for (int b = 0; b < 5; b++) {
          int s[2][4];
          pixel_metric_table_t portable;
          // The sums are inputs to both forms and must not depend on the code under test, so they
          // come from a table initialised with no CPU features.
          pixel_init(0, &portable);
          portable.ssim_core(in.a.origin() + 4 * row * in.a.stride + 4 * b, in.a.stride,
                             in.b.origin() + 4 * row * in.b.stride + 4 * b, in.b.stride, s);
          // Only the first of the two sets that ssim_core() writes is kept, because every block
          // start gets a call of its own.
          memcpy(sums[row][b], s[0], sizeof(s[0]));
        }
      for (int count = 1; count <= 4; count++) {
        float r = ref(sums[0], sums[1], count), n = tested(sums[0], sums[1], count);
        // Compares the bits of the floats, not their values. A form that adds in another order and
        // rounds differently fails, and so would 0.0 against -0.0.
        if (memcmp(&r, &n, sizeof(r)))
          return checkdsp_fail("%s, %d windows: %.9g, portable %.9g", in.what(p), count, n, r);
      }
    }
  checkdsp_bench([&] { ref(sums[0], sums[1], 4); }, [&] { tested(sums[0], sums[1], 4); });
}

void check_dc_filter(pixel_dc_filter_t ref, pixel_dc_filter_t tested) {
  const int max_count = 600, delta = 64, guard = 32;
  // The arrays extend past max_count, so a form may index sums up to delta + 8 beyond a candidate
  // and still load some entries past the last one.
  std::vector<uint16_t> sums(max_count + delta + 8 + 16), mv_cost(max_count + 16);
  std::vector<int16_t> out_r(max_count + guard), out_n(max_count + guard);
  for (int kind = 0; kind < 3; kind++)  // random, extremes, all equal
    for (int count : {0, 1, 7, 8, 15, 16, 17, 100, 599, 600})
      for (int threshold : {0, 1, 500, 4000, 30000, 1 << 20}) {
        int dc[4];
        // Kind 1 sets dc to 0, 65535, 0, 65535 while sums begins with 65535, 0, giving the largest
        // possible differences. Since 65535 does not fit a signed 16-bit value, forms that treat
        // the numbers as signed are exposed.
        for (int i = 0; i < 4; i++)
          dc[i] = kind == 1 ? (i & 1) * 65535 : checkdsp_rand_range(0, 16320);
        for (size_t i = 0; i < sums.size(); i++)
          sums[i] = (uint16_t)(kind == 1   ? (i & 1 ? 0 : 65535)
                               : kind == 2 ? dc[0]
                                           : checkdsp_rand_range(0, 16320));
        for (size_t i = 0; i < mv_cost.size(); i++)
          mv_cost[i] = (uint16_t)(kind == 1   ? 65535 * (i & 1)
                                  : kind == 2 ? 0
                                              : checkdsp_rand_range(0, 2000));
        for (int i = 0; i < max_count + guard; i++) out_r[i] = out_n[i] = (int16_t)0xa5a5;
        int r = ref(dc, sums.data(), delta, mv_cost.data(), out_r.data(), count, threshold);
        int n = tested(dc, sums.data(), delta, mv_cost.data(), out_n.data(), count, threshold);
        // Compares the whole index arrays, guard included, and not just the first r entries. A
        // form that leaves scratch values behind its last accepted candidate therefore fails even
        // if its count and list are right.
        ptrdiff_t d = checkdsp_first_diff(out_r.data(), out_n.data(), out_r.size() * 2);
        if (r != n || d >= 0)
          return checkdsp_fail("input %d, count %d, threshold %d: %d candidates, portable %d%s",
                               kind, count, threshold, n, r, d >= 0 ? ", index lists differ" : "");
      }
  int dc[4] = {1000, 2000, 3000, 4000};
  checkdsp_bench([&] { ref(dc, sums.data(), delta, mv_cost.data(), out_r.data(), 256, 4000); },
                 [&] { tested(dc, sums.data(), delta, mv_cost.data(), out_n.data(), 256, 4000); });
}

// Three-mode intra costs: the source block (stride SRC_STRIDE) and the
// reconstruction buffer around the block, compared whole afterwards.
enum { REC_ROWS = 2 + 1 + 16 + 2, REC_COL = 16 };
void check_intra3(pixel_intra3_t ref, pixel_intra3_t tested) {
  alignas(64) uint8_t src[16 * SRC_STRIDE];
  alignas(64) uint8_t rec_r[REC_ROWS * REC_STRIDE], rec_n[REC_ROWS * REC_STRIDE];
  // The block starts in row 3, column REC_COL. A block of 16 rows then has three rows above it and
  // two below, 3 + 16 + 2 = REC_ROWS, so stray writes on any side land inside the compared buffer.
  uint8_t *blk_r = rec_r + 3 * REC_STRIDE + REC_COL, *blk_n = rec_n + 3 * REC_STRIDE + REC_COL;
  for (int p = 0; p < pair_count; p++)
    for (int t = 0; t < trials(p); t++) {
      checkdsp_fill(src, SRC_STRIDE, SRC_STRIDE, 16, pattern_pairs[p][0]);
      checkdsp_fill(rec_r, REC_STRIDE, REC_STRIDE, REC_ROWS, pattern_pairs[p][1]);
      // Copied rather than filled again, so that random neighbours are identical for both forms.
      memcpy(rec_n, rec_r, sizeof(rec_r));
      // The first three entries receive the costs; the fourth is a guard that has to keep its -7.
      int r[4] = {-1, -1, -1, -7}, n[4] = {-1, -1, -1, -7};
      ref(src, blk_r, r);
      tested(src, blk_n, n);
      if (memcmp(r, n, sizeof(r)))
        return checkdsp_fail("%s against %s: costs %d %d %d (guard %d), portable %d %d %d",
                             checkdsp_pattern_names[pattern_pairs[p][0]],
                             checkdsp_pattern_names[pattern_pairs[p][1]], n[0], n[1], n[2], n[3],
                             r[0], r[1], r[2]);
      // Requires the same final contents everywhere, including the prediction left inside the
      // block, so matching costs alone do not pass.
      ptrdiff_t d = checkdsp_first_diff(rec_r, rec_n, sizeof(rec_r));
      if (d >= 0)
        return checkdsp_fail("%s against %s: reconstruction differs at x=%d y=%d",
                             checkdsp_pattern_names[pattern_pairs[p][0]],
                             checkdsp_pattern_names[pattern_pairs[p][1]],
                             (int)(d % REC_STRIDE) - REC_COL, (int)(d / REC_STRIDE) - 3);
    }
  int res[3];
  checkdsp_bench([&] { ref(src, blk_r, res); }, [&] { tested(src, blk_n, res); });
}

// Differs from check_intra3() in that the neighbouring samples come from a separate edge array, so
// there is no reconstruction to compare, only the three costs and their guard.
void check_intra3_8x8(pixel_intra3_8x8_t ref, pixel_intra3_8x8_t tested) {
  alignas(64) uint8_t src[16 * SRC_STRIDE];
  uint8_t edge[INTRA_8x8_EDGE_SIZE];
  for (int p = 0; p < pair_count; p++)
    for (int t = 0; t < trials(p); t++) {
      checkdsp_fill(src, SRC_STRIDE, SRC_STRIDE, 16, pattern_pairs[p][0]);
      checkdsp_fill(edge, sizeof(edge), sizeof(edge), 1, pattern_pairs[p][1]);
      int r[4] = {-1, -1, -1, -7}, n[4] = {-1, -1, -1, -7};
      ref(src, edge, r);
      tested(src, edge, n);
      if (memcmp(r, n, sizeof(r)))
        return checkdsp_fail("%s against %s: costs %d %d %d (guard %d), portable %d %d %d",
                             checkdsp_pattern_names[pattern_pairs[p][0]],
                             checkdsp_pattern_names[pattern_pairs[p][1]], n[0], n[1], n[2], n[3],
                             r[0], r[1], r[2]);
    }
  int res[3];
  checkdsp_bench([&] { ref(src, edge, res); }, [&] { tested(src, edge, res); });
}

// Self-check forms. Pass 1: a SAD that is off by one only at its largest
// value (reached by flat 0 against flat 255 alone); pass 2: a four-candidate
// SAD storing one score too many; pass 3: a DC filter that drops the last
// candidate of odd counts; pass 4: a three-mode cost that leaves the wrong
// prediction in the reconstruction.
pixel_metric_table_t portable_table;

// The value 64 * 255 = 16320 requires all 64 samples to differ by 255. Random trials practically
// never get there, so this fault shows that the fixed extreme pairs do their work.
int wrong_sad_8x8(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2) {
  int v = portable_table.sad[BLOCK_8x8](p1, s1, p2, s2);
  return v == 64 * 255 ? v - 1 : v;
}
// The extra store stays inside the array only because check_multi() passes N + 1 = 5 slots. It
// turns the guard from -12345 into 0 while all four scores remain correct.
void wrong_sad4_8x4(const uint8_t *src, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,
                    const uint8_t *r3, intptr_t stride, int scores[4]) {
  portable_table.sad4[BLOCK_8x4](src, r0, r1, r2, r3, stride, scores);
  scores[4] = 0;
}
// Clearing the lowest bit turns a count of 7 into 6 and leaves 8 alone, so only the odd counts in
// check_dc_filter() can reveal it, and only when the dropped candidate would have been accepted.
int wrong_dc_filter(const int dc[4], const uint16_t *sums, int delta, const uint16_t *mv_cost,
                    int16_t *out_index, int count, int threshold) {
  return portable_table.dc_filter[BLOCK_16x16](dc, sums, delta, mv_cost, out_index, count & ~1,
                                               threshold);
}
// The costs are computed correctly first and the block is overwritten afterwards, so only the
// comparison of the reconstruction buffers can notice.
void wrong_intra_satd3_4x4(const uint8_t *src, uint8_t *rec, int res[3]) {
  portable_table.intra_satd3_4x4(src, rec, res);
  predict_4x4_v_c(rec);
}

void check_pixel() {
  pixel_metric_table_t t;
  pixel_init(checkdsp_cpu(), &t);
  // Must come before any check runs, because the wrong forms call through this table.
  pixel_init(0, &portable_table);
  // The replacement has to happen before the lookups below, which read the entries of t. A pass
  // number without a case leaves the table as it was initialised.
  switch (checkdsp_fault_pass()) {
    case 1:
      t.sad[BLOCK_8x8] = wrong_sad_8x8;
      checkdsp_inject();
      break;
    case 2:
      t.sad4[BLOCK_8x4] = wrong_sad4_8x4;
      checkdsp_inject();
      break;
    case 3:
      t.dc_filter[BLOCK_16x16] = wrong_dc_filter;
      checkdsp_inject();
      break;
    case 4:
      t.intra_satd3_4x4 = wrong_intra_satd3_4x4;
      checkdsp_inject();
      break;
  }

  for (int i = 0; i < 8; i++) {
    if (auto ref = checkdsp_func(t.sad[i], "sad_%s", size_name(i)))
      check_cmp(ref, t.sad[i], i, false);
    // This is the one group that gets aligned planes.
    if (auto ref = checkdsp_func(t.sad_a16[i], "sad_a16_%s", size_name(i)))
      check_cmp(ref, t.sad_a16[i], i, true);
    if (auto ref = checkdsp_func(t.ssd[i], "ssd_%s", size_name(i)))
      check_cmp(ref, t.ssd[i], i, false);
    if (auto ref = checkdsp_func(t.satd[i], "satd_%s", size_name(i)))
      check_cmp(ref, t.satd[i], i, false);
  }
  for (int i : {BLOCK_16x16, BLOCK_8x8})
    if (auto ref = checkdsp_func(t.sa8d[i], "sa8d_%s", size_name(i)))
      check_cmp(ref, t.sa8d[i], i, false);
  // Stops at 4x4, index 6, one size short of the loop above, which also takes 4x16.
  for (int i = 0; i < 7; i++) {
    if (auto ref = checkdsp_func(t.sad3[i], "sad_x3_%s", size_name(i)))
      check_multi<pixel_cmp_x3_t, 3>(ref, t.sad3[i], i);
    if (auto ref = checkdsp_func(t.sad4[i], "sad_x4_%s", size_name(i)))
      check_multi<pixel_cmp_x4_t, 4>(ref, t.sad4[i], i);
    if (auto ref = checkdsp_func(t.satd3[i], "satd_x3_%s", size_name(i)))
      check_multi<pixel_cmp_x3_t, 3>(ref, t.satd3[i], i);
    if (auto ref = checkdsp_func(t.satd4[i], "satd_x4_%s", size_name(i)))
      check_multi<pixel_cmp_x4_t, 4>(ref, t.satd4[i], i);
    // The block size only selects the table entry and the name here; check_dc_filter() runs the
    // same inputs for every size.
    if (auto ref = checkdsp_func(t.dc_filter[i], "dc_filter_%s", size_name(i)))
      check_dc_filter(ref, t.dc_filter[i]);
  }
  for (int i : {BLOCK_16x16, BLOCK_8x16, BLOCK_8x8})
    if (auto ref = checkdsp_func(t.pixel_sums[i], "pixel_sums_%s", size_name(i)))
      check_one_plane(ref, t.pixel_sums[i], block_width[i], block_height[i]);
  for (int i : {BLOCK_8x16, BLOCK_8x8})
    if (auto ref = checkdsp_func(t.diff_variance[i], "diff_variance_%s", size_name(i)))
      check_diff_variance(ref, t.diff_variance[i], i);
  for (int i = 0; i < 4; i++)
    if (auto ref = checkdsp_func(t.ac_energy[i], "ac_energy_%s", size_name(i)))
      check_one_plane(ref, t.ac_energy[i], block_width[i], block_height[i]);
  if (auto ref = checkdsp_func(t.vertical_sad, "vertical_sad"))
    check_vertical_sad(ref, t.vertical_sad);
  if (auto ref = checkdsp_func(t.sum_diff8, "sum_diff8")) check_sum_diff8(ref, t.sum_diff8);
  if (auto ref = checkdsp_func(t.ssd_uv_core, "ssd_uv_core")) check_ssd_uv(ref, t.ssd_uv_core);
  if (auto ref = checkdsp_func(t.ssim_core, "ssim_core")) check_ssim_core(ref, t.ssim_core);
  if (auto ref = checkdsp_func(t.ssim_windows, "ssim_windows"))
    check_ssim_windows(ref, t.ssim_windows);

  // These eight functions share one signature, so a list of pointers and names replaces eight
  // separate lookups. It is built after the fault switch and therefore holds the replaced 4x4
  // entry in pass 4.
  const struct {
    pixel_intra3_t fn;
    const char *name;
  } intra3[] = {
      {t.intra_satd3_16x16, "intra_satd_x3_16x16"}, {t.intra_sad3_16x16, "intra_sad_x3_16x16"},
      {t.intra_satd3_4x4, "intra_satd_x3_4x4"},     {t.intra_sad3_4x4, "intra_sad_x3_4x4"},
      {t.intra_satd3_8x16c, "intra_satd_x3_8x16c"}, {t.intra_sad3_8x16c, "intra_sad_x3_8x16c"},
      {t.intra_satd3_8x8c, "intra_satd_x3_8x8c"},   {t.intra_sad3_8x8c, "intra_sad_x3_8x8c"},
  };
  for (const auto &e : intra3)
    if (auto ref = checkdsp_func(e.fn, "%s", e.name)) check_intra3(ref, e.fn);
  // Kept out of the list above because the 8x8 forms take an edge array instead of a
  // reconstruction pointer and so need the other check.
  if (auto ref = checkdsp_func(t.intra_sa8d3_8x8, "intra_sa8d_x3_8x8"))
    check_intra3_8x8(ref, t.intra_sa8d3_8x8);
  if (auto ref = checkdsp_func(t.intra_sad3_8x8, "intra_sad_x3_8x8"))
    check_intra3_8x8(ref, t.intra_sad3_8x8);

  // The nine-mode searchers have no portable form; the harness only notes
  // when one appears.
  checkdsp_func(t.intra_satd9_4x4, "intra_satd_x9_4x4");
  checkdsp_func(t.intra_sad9_4x4, "intra_sad_x9_4x4");
  checkdsp_func(t.intra_sa8d9_8x8, "intra_sa8d_x9_8x8");
  checkdsp_func(t.intra_sad9_8x8, "intra_sad_x9_8x8");
}

}  // namespace

CHECKDSP_FAMILY("pixel", check_pixel);
