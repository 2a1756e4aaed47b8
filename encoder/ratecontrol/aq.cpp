// Adaptive quantisation: per-macroblock QP offsets from the AC energy of the source, the caller's offsets, and the fixed-point log and exp helpers the macroblock-tree shares.
#include "encoder/ratecontrol/aq.h"

#include <math.h>
#include <string.h>

#include "dsp/block.h"
#include "encoder/lookahead/lookahead_frame.h"

namespace {

struct tables_t {
  float log2_mantissa[128];  // log2(1 + i / 128), five decimal places
  uint8_t exp2_fraction[64]; // 256 * (2^(j / 64) - 1), rounded
  tables_t() {
    for (int i = 0; i < 128; i++) log2_mantissa[i] = (float)(floor(log2(1.0 + i / 128.0) * 1e5 + 0.5) / 1e5);
    for (int j = 0; j < 64; j++) exp2_fraction[j] = (uint8_t)floor(256.0 * (pow(2.0, j / 64.0) - 1.0) + 0.5);
  }
};

const tables_t &tables() {
  static const tables_t t;
  return t;
}

// Sum of squares minus squared sum >> shift of one block.
uint32_t block_energy(pixel_sums_t sums, const uint8_t *pix, intptr_t stride, int shift) {
  const uint64_t s = sums(pix, stride);
  const uint64_t sum = (uint32_t)s, sqr = s >> 32;
  return (uint32_t)(sqr - ((sum * sum) >> shift));
}

uint32_t energy_of(const aq_config_t *c, const lorv_frame_t *f, int x, int y, int field) {
  const pixel_metric_table_t *pf = c->pixf;
  const intptr_t ls = f->stride[0];
  const int row = field ? 16 * (y & ~1) + (y & 1) : 16 * y;
  uint32_t e = block_energy(pf->pixel_sums[BLOCK_16x16], f->plane[0] + row * ls + 16 * x, field ? 2 * ls : ls, 8);
  if (c->chroma_format == 3) {
    for (int p = 1; p < 3; p++) {
      const intptr_t s = f->stride[p];
      e += block_energy(pf->pixel_sums[BLOCK_16x16], f->plane[p] + row * s + 16 * x, field ? 2 * s : s, 8);
    }
    return e;
  }
  // Interleaved chroma, taken apart into U | V side by side.
  const int height = c->chroma_format == 2 ? 16 : 8;
  const intptr_t cs = f->stride[1];
  const intptr_t step = field ? 2 * cs : cs;
  const int crow = field ? height * (y & ~1) + (y & 1) : height * y;
  const uint8_t *src = f->plane[1] + crow * cs + 16 * x;
  alignas(16) uint8_t buf[16 * SRC_STRIDE];
  for (int j = 0; j < height; j++, src += step)
    for (int i = 0; i < 8; i++) {
      buf[j * SRC_STRIDE + i] = src[2 * i];
      buf[j * SRC_STRIDE + 8 + i] = src[2 * i + 1];
    }
  const pixel_sums_t sums = pf->pixel_sums[height == 16 ? BLOCK_8x16 : BLOCK_8x8];
  const int shift = height == 16 ? 7 : 6;
  return e + block_energy(sums, buf, SRC_STRIDE, shift) + block_energy(sums, buf + 8, SRC_STRIDE, shift);
}

}  // namespace

float log2_approx(uint32_t x) {
  const int lz = __builtin_clz(x);
  return (float)(31 - lz) + tables().log2_mantissa[((x << lz) >> 24) & 0x7F];
}

uint16_t exp2_fix8(float x) {
  // Far outside the table the result is saturated anyway (and the index
  // would not fit an int).
  if (x > 100.f) return 0;
  if (x < -100.f) return 0xFFFF;
  const int i = (int)(x * (-64.0 / 6.0) + 512.5);
  if (i < 0) return 0;
  if (i > 1023) return 0xFFFF;
  return (uint16_t)(((tables().exp2_fraction[i & 63] + 256) << (i >> 6)) >> 8);
}

uint32_t mb_ac_energy(const aq_config_t *c, const lorv_frame_t *f, int x, int y) {
  if (!c->interlaced) return energy_of(c, f, x, y, 0);
  const uint32_t field = energy_of(c, f, x, y, 1);
  if (!c->adaptive_mbaff) return field;
  const uint32_t frame = energy_of(c, f, x, y, 0);
  return frame < field ? frame : field;
}

// The caller's offset of macroblock i; one that is not a number counts as 0.
static float caller_offset(const float *offsets, int i) {
  return offsets && isfinite(offsets[i]) ? offsets[i] : 0.f;
}

void aq_frame(const aq_config_t *c, lorv_frame_t *f, const float *offsets) {
  lookahead_frame_t *la = f->la;
  if (!la->qp_offset) return;
  const int w = c->mb_width, count = c->mb_width * c->mb_height;
  uint16_t *factor = c->have_lowres ? la->inv_qscale_factor : nullptr;
  if (c->mode == 0 || c->strength == 0) {
    // Only the caller's offsets (the macroblock-tree's base without AQ).
    for (int i = 0; i < count; i++) {
      const float o = caller_offset(offsets, i);
      la->qp_offset[i] = la->qp_offset_aq[i] = o;
      if (factor) factor[i] = offsets ? exp2_fix8(o) : 256;
    }
    return;
  }
  float *out = la->qp_offset;
  if (c->mode == 2) {
    float sum = 0.f, sum2 = 0.f;
    for (int i = 0; i < count; i++) {
      const float a = powf((float)mb_ac_energy(c, f, i % w, i / w) + 1.f, 0.125f);
      out[i] = a;
      sum += a;
      sum2 += a * a;
    }
    const float avg = sum / (float)count, avg2 = sum2 / (float)count;
    const float strength = c->strength * avg;
    const float centre = avg - 0.5f * (avg2 - 14.f) / avg;
    for (int i = 0; i < count; i++) out[i] = strength * (out[i] - centre);
  } else {
    const float strength = c->strength * 1.0397f;
    for (int i = 0; i < count; i++) {
      const uint32_t e = mb_ac_energy(c, f, i % w, i / w);
      out[i] = strength * (log2_approx(e > 1 ? e : 1) - 14.427f);
    }
  }
  for (int i = 0; i < count; i++) {
    out[i] += caller_offset(offsets, i);
    la->qp_offset_aq[i] = out[i];
    if (factor) factor[i] = exp2_fix8(out[i]);
  }
}
