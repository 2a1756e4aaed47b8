// Adaptive quantisation: per-macroblock QP offsets from the AC energy of the source, the caller's offsets, and the fixed-point log and exp helpers the macroblock-tree shares.
#pragma once
#include <stdint.h>

#include "core/frame.h"
#include "dsp/pixel.h"

// What the pass needs of the encode; filled once at open.
typedef struct aq_config_t {
  int mode;        // LORV_AQ_*
  float strength;  // aq_strength
  int mb_width, mb_height;
  int chroma_format;  // 1 4:2:0, 2 4:2:2, 3 4:4:4
  int interlaced;     // blocks are read from one field
  int adaptive_mbaff; // field and frame are both measured, the smaller energy kept
  int have_lowres;    // the lookahead's weights (inv_qscale_factor) exist
  const pixel_metric_table_t *pixf;
} aq_config_t;

// log2(x) for x >= 1 from a 128-entry table of the mantissa (about 1e-5
// accuracy, exact at powers of two).
float log2_approx(uint32_t x);
// 256 * 2^(-x / 6) in 8.8 fixed point: 0 below about -48, 0xFFFF above
// about +48.
uint16_t exp2_fix8(float x);

// AC energy of macroblock (x, y) of `f`: sum of squares minus the squared
// sum over the block size, luma plus both chroma planes.
uint32_t mb_ac_energy(const aq_config_t *c, const lorv_frame_t *f, int x, int y);

// The pass over one input frame: fills f->la->qp_offset, qp_offset_aq and
// (with have_lowres) inv_qscale_factor from the energies and the caller's
// per-macroblock offsets (`offsets`, raster order, or null). Nothing to do
// when the frame has no offset arrays (aq_mode 0).
void aq_frame(const aq_config_t *c, lorv_frame_t *f, const float *offsets);
