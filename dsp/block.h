// Block-size index shared by every metric and motion-compensation table.
#pragma once

enum {
  BLOCK_16x16 = 0,
  BLOCK_16x8,
  BLOCK_8x16,
  BLOCK_8x8,
  BLOCK_8x4,
  BLOCK_4x8,
  BLOCK_4x4,
  BLOCK_4x16,
  BLOCK_4x2,
  BLOCK_2x8,
  BLOCK_2x4,
  BLOCK_2x2,
  BLOCK_COUNT
};

// Width and height of each block size, in samples.
static const int block_width[BLOCK_COUNT] = {16, 16, 8, 8, 8, 4, 4, 4, 4, 2, 2, 2};
static const int block_height[BLOCK_COUNT] = {16, 8, 16, 8, 4, 8, 4, 16, 2, 8, 4, 2};
