// Integer helpers shared by every layer: clipping, sample range, alignment tests.
#pragma once
#include <stdint.h>

// v limited to [lo, hi] (the Clip3 of H.264 clause 5.7: bounds first).
constexpr int clip3(int lo, int hi, int v) { return v < lo ? lo : v > hi ? hi : v; }
// nan becomes the lower bound: a setting read as nan is as far out as any.
constexpr float clip3(float lo, float hi, float v) { return !(v >= lo) ? lo : v > hi ? hi : v; }

// v limited to the 8-bit sample range (Clip1 of clause 5.7 at bit depth 8).
constexpr uint8_t clip_pixel(int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

// Whether p is 16-byte aligned (the alignment vector forms may rely on).
inline bool aligned16(const void *p) { return ((uintptr_t)p & 15) == 0; }
