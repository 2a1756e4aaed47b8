// Coefficient scans, SSSE3 forms of the 4x4 scans: each group of eight scanned coefficients gathered by byte shuffles.
#include <tmmintrin.h>

#include "dsp/x86/scan.h"

namespace {

// How a scan gathers: output group j (coefficients 8j..8j+7 in coding
// order) is the OR of the shuffles of the input groups listed for it (the
// layout's coefficients 8r..8r+7), each shuffle moving the words it needs
// into place and zeroing the rest.
template <int N>
struct scan_plan_t {
  static constexpr int GROUPS = N / 8;
  alignas(16) int8_t shuffle[GROUPS][GROUPS][16];
  uint8_t count[GROUPS];
  uint8_t from[GROUPS][GROUPS];
};

template <int N>
scan_plan_t<N> make_plan(const uint8_t *scan) {
  scan_plan_t<N> p;
  bool used[N / 8][N / 8] = {};
  for (auto &j : p.shuffle)
    for (auto &r : j)
      for (int8_t &b : r) b = -128;
  for (int k = 0; k < N; k++) {
    const int j = k / 8, lane = k % 8, r = scan[k] / 8, at = scan[k] % 8;
    p.shuffle[j][r][2 * lane] = (int8_t)(2 * at);
    p.shuffle[j][r][2 * lane + 1] = (int8_t)(2 * at + 1);
    used[j][r] = true;
  }
  for (int j = 0; j < N / 8; j++) {
    p.count[j] = 0;
    for (int r = 0; r < N / 8; r++)
      if (used[j][r]) p.from[j][p.count[j]++] = (uint8_t)r;
  }
  return p;
}

template <int N>
void gather(const scan_plan_t<N> &p, int16_t *level, const int16_t *dct) {
  for (int j = 0; j < N / 8; j++) {
    __m128i acc = _mm_setzero_si128();
    for (int i = 0; i < p.count[j]; i++) {
      const int r = p.from[j][i];
      const __m128i in = _mm_load_si128((const __m128i *)(dct + 8 * r));
      acc = _mm_or_si128(acc, _mm_shuffle_epi8(in, _mm_load_si128((const __m128i *)p.shuffle[j][r])));
    }
    _mm_store_si128((__m128i *)(level + 8 * j), acc);
  }
}

// One plan per scan, made on first use (thread-safe initialisation).
template <const uint8_t *scan, int N>
void scan_ssse3(int16_t *level, const int16_t *dct) {
  static const scan_plan_t<N> plan = make_plan<N>(scan);
  gather<N>(plan, level, dct);
}

}  // namespace

// The 8x8 scans keep their portable forms: their forty shuffles are slower
// than the portable form's sixty-four moves with constant indices.
void scan_init_ssse3(scan_function_t *progressive, scan_function_t *interlaced) {
  progressive->scan_4x4 = scan_ssse3<scan_frame_4x4, 16>;
  interlaced->scan_4x4 = scan_ssse3<scan_field_4x4, 16>;
}
