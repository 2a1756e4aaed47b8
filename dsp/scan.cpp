// Portable forms of the coefficient scans, the lossless difference scans and the CAVLC 8x8 interleave.
#include "dsp/scan.h"

#include <assert.h>

#include "base/intops.h"
#include "dsp/cpu.h"
#if defined(__x86_64__) || defined(__i386__)
#include "dsp/x86/scan.h"
#endif

// Clause 8.5.6 (Table 8-12) and clause 8.5.7 (Table 8-13), with each raster
// position 4y + x (8y + x) of the standard written as the layout index
// 4x + y (8x + y).
const uint8_t scan_frame_4x4[16] = {0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15};
const uint8_t scan_field_4x4[16] = {0, 1, 4, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t scan_frame_8x8[64] = {
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40, 33, 26, 19, 12, 5,  6,
    13, 20, 27, 34, 41, 48, 56, 49, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58,
    51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};
const uint8_t scan_field_8x8[64] = {
    0,  1,  2,  8,  9,  3,  4,  10, 16, 11, 5,  6,  7,  12, 17, 24, 18, 13, 14, 15, 19, 25,
    32, 26, 20, 21, 22, 23, 27, 33, 40, 34, 28, 29, 30, 31, 35, 41, 48, 42, 36, 37, 38, 39,
    43, 49, 50, 44, 45, 46, 47, 51, 56, 57, 52, 53, 54, 55, 58, 59, 60, 61, 62, 63};

namespace {

template <const uint8_t *scan, int n>
void scan_block(int16_t *level, const int16_t *dct) {
  assert(aligned16(level) && aligned16(dct));
  for (int k = 0; k < n; k++) level[k] = dct[scan[k]];
}

// Layout index 8x + y (4x + y) is the sample at column x, row y.
template <const uint8_t *scan, int size>
int sub_block(int16_t *level, const uint8_t *src, uint8_t *dst) {
  assert(aligned16(level));
  int nz = 0;
  for (int k = 0; k < size * size; k++) {
    int x = scan[k] / size, y = scan[k] % size;
    level[k] = (int16_t)(src[x + y * SRC_STRIDE] - dst[x + y * REC_STRIDE]);
    nz |= level[k];
  }
  for (int y = 0; y < size; y++)
    for (int x = 0; x < size; x++) dst[x + y * REC_STRIDE] = src[x + y * SRC_STRIDE];
  return nz != 0;
}

template <const uint8_t *scan>
int sub_4x4ac(int16_t level[16], const uint8_t *src, uint8_t *dst, int16_t *dc) {
  *dc = (int16_t)(src[0] - dst[0]);
  sub_block<scan, 4>(level, src, dst);
  level[0] = 0;
  int nz = 0;
  for (int k = 1; k < 16; k++) nz |= level[k];
  return nz != 0;
}

void interleave_8x8_cavlc(int16_t dst[4][16], const int16_t src[64], uint8_t nnz[4]) {
  for (int i = 0; i < 4; i++) {
    int count = 0;
    for (int k = 0; k < 16; k++) {
      dst[i][k] = src[4 * k + i];
      count += src[4 * k + i] != 0;
    }
    nnz[i] = (uint8_t)count;
  }
}

}  // namespace

void scan_init(uint32_t cpu, scan_function_t *progressive, scan_function_t *interlaced) {
  progressive->scan_8x8 = scan_block<scan_frame_8x8, 64>;
  progressive->scan_4x4 = scan_block<scan_frame_4x4, 16>;
  progressive->sub_8x8 = sub_block<scan_frame_8x8, 8>;
  progressive->sub_4x4 = sub_block<scan_frame_4x4, 4>;
  progressive->sub_4x4ac = sub_4x4ac<scan_frame_4x4>;
  progressive->interleave_8x8_cavlc = interleave_8x8_cavlc;

  interlaced->scan_8x8 = scan_block<scan_field_8x8, 64>;
  interlaced->scan_4x4 = scan_block<scan_field_4x4, 16>;
  interlaced->sub_8x8 = sub_block<scan_field_8x8, 8>;
  interlaced->sub_4x4 = sub_block<scan_field_4x4, 4>;
  interlaced->sub_4x4ac = sub_4x4ac<scan_field_4x4>;
  interlaced->interleave_8x8_cavlc = interleave_8x8_cavlc;

  // Vector forms replace entries, capability level by level upwards.
#if defined(__x86_64__) || defined(__i386__)
  if (cpu & CPU_SSSE3) scan_init_ssse3(progressive, interlaced);
#else
  (void)cpu;
#endif
}
