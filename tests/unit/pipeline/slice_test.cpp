// Slice boundaries by count and by macroblocks, and the escape bytes the size limit books.
#include <gtest/gtest.h>

#include <vector>

#include "encoder/slice.h"

namespace {

// The slices a frame splits into, as their last macroblocks.
std::vector<int> slice_ends(int mb_width, int mb_height, int slices, int slice_max_mbs) {
  std::vector<int> ends;
  int first = 0, n = 0, last_band = mb_width * mb_height - 1;
  while (first <= last_band) {
    if (slice_max_mbs <= 0 && slices > 0) n++;
    int last = slice_last_mb(first, last_band, n, slice_max_mbs > 0 ? 0 : slices, slice_max_mbs, mb_width, mb_height);
    ends.push_back(last);
    first = last + 1;
  }
  return ends;
}

TEST(SliceBoundaries, ByCountAndByMacroblocks) {
  struct Case {
    int mb_width, mb_height, slices, slice_max_mbs;
    std::vector<int> ends;
  } cases[] = {
      {1, 45, 4, 0, {10, 22, 33, 44}},  // 45 rows: slices end after rows 11, 23, 34, 45
      {2, 3, 0, 0, {5}},                // one slice
      {2, 3, 3, 0, {1, 3, 5}},
      {2, 3, 2, 0, {3, 5}},             // (3 + 1) / 2 = 2 rows, then the rest
      {3, 2, 0, 4, {3, 5}},             // by count of macroblocks, across rows
      {3, 2, 0, 1, {0, 1, 2, 3, 4, 5}},
      {3, 2, 5, 4, {3, 5}},             // a macroblock count overrides the slice count
      {3, 2, 0, 100, {5}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(slice_ends(c.mb_width, c.mb_height, c.slices, c.slice_max_mbs), c.ends)
        << c.mb_width << "x" << c.mb_height << " slices " << c.slices << " max mbs " << c.slice_max_mbs;
}

// The bands slice threads cut a frame into, as their first rows and the
// end of the last.
TEST(SliceBoundaries, BandsOfSliceThreads) {
  struct Case {
    int mb_height, mbaff, bands;
    std::vector<int> rows;
  } cases[] = {
      {68, 0, 4, {0, 17, 34, 51, 68}},  // 1080 lines
      {45, 0, 4, {0, 11, 23, 34, 45}},  // the rows the slices by count end after
      {3, 0, 2, {0, 2, 3}},
      {10, 1, 2, {0, 6, 10}},           // 5 pair rows: 3 and 2
      {8, 1, 4, {0, 2, 4, 6, 8}},
  };
  for (const Case &c : cases) {
    std::vector<int> rows;
    for (int b = 0; b < c.bands; b++) {
      int start = -1, end = -1;
      slice_band_rows(c.mb_height, c.mbaff, c.bands, b, &start, &end);
      if (b == 0) rows.push_back(start);
      EXPECT_EQ(start, rows.back()) << "band " << b << " starts where the one above ends";
      rows.push_back(end);
    }
    EXPECT_EQ(rows, c.rows) << c.mb_height << " rows, mbaff " << c.mbaff << ", " << c.bands << " bands";
  }
}

TEST(SliceBoundaries, EscapeBytesOfTheSizeLimit) {
  struct Case {
    std::vector<uint8_t> bytes;
    int bits;
  } cases[] = {
      {{0, 0, 4}, 0},
      {{0, 0, 3}, 8},
      {{0, 0, 0}, 8},
      {{0, 0, 0, 0, 0}, 16},  // 00 00 03 00 00 03 00
      {{0, 0, 1, 0, 0, 2}, 16},
      {{0, 0, 0, 0}, 8},      // 00 00 03 00 00: the second pair ends the buffer
      {{1, 0, 0, 2, 0}, 8},
      {{0, 0}, 0},
  };
  for (const Case &c : cases) {
    const uint8_t *next = nullptr;
    EXPECT_EQ(slice_emulation_bits(c.bytes.data(), c.bytes.data() + c.bytes.size(), &next), c.bits)
        << ::testing::PrintToString(c.bytes);
  }
  // Scanning in two parts finds what one scan finds.
  std::vector<uint8_t> b = {5, 0, 0, 0, 0, 0, 1, 0, 0};
  const uint8_t *next = nullptr;
  int first = slice_emulation_bits(b.data(), b.data() + 4, &next);
  int second = slice_emulation_bits(next, b.data() + b.size(), &next);
  EXPECT_EQ(first + second, slice_emulation_bits(b.data(), b.data() + b.size(), nullptr));
}

}  // namespace
