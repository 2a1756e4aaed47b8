// Explicit weighted-prediction analysis of P frames: scale, denominator and offset per plane from the plane statistics and a low-resolution cost search.
#include "encoder/lookahead/lookahead_frame.h"
#include "encoder/lookahead/weights.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "base/mem.h"
#include "encoder/analyse/costs.h"
#include "encoder/lookahead/lowres.h"

// Maps v to an unsigned code number first: 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4, so the length
// grows with the magnitude for either sign.
int weight_se_bits(int v) { return ue_bits(v <= 0 ? -2 * v : 2 * v - 1); }

namespace {

// Marker in the x component of a vector list's first entry. The functions below test that entry
// alone and then treat the whole list as absent.
constexpr int16_t MV_UNSEARCHED = 0x7FFF;

// The slice header carries an offset as a signed 8-bit value, hence the range.
int clip_offset(int o) { return o < -128 ? -128 : o > 127 ? 127 : o; }

// The form of a weight, for its values.
void weight_set(const mc_function_t *mc, mc_weight_t *w, int scale, int denom, int offset) {
  // Clears the old form first; weight_cache comes last because it works from the finished scale,
  // denominator and offset.
  mc_weight_none(w);
  w->scale = scale;
  w->denom = denom;
  w->offset = offset;
  mc->weight_cache(mc, w);
}

// Slice header bits of one plane's weight, times lambda (4 lambda for chroma).
int header_cost(const lowres_search_t *s, const mc_weight_t *w, bool luma) {
  // Chroma pays for the denominator once, not twice, because U and V share one in the slice
  // header. With denom 2, scale 3 and offset -4 the codes take 3, 5 and 7 bits, giving 10 + 6 + 24
  // = 40 bits for luma and 37 for chroma.
  int bits = 10 + ue_bits(w->denom) * (luma ? 2 : 1) + 2 * (weight_se_bits(w->scale) + weight_se_bits(w->offset));
  // Each slice repeats the header. Chroma is compared at full resolution, while luma has half the
  // width and height, so the factor 4 keeps the bits in proportion to the larger distortion sums.
  return s->lambda * (luma ? 1 : 4) * s->slices * bits;
}

// Applies w (when it has a form) to a block `width` wide; returns the block to compare.
const uint8_t *weigh_block(const mc_weight_t *w, uint8_t *buf, intptr_t buf_stride, const uint8_t *src,
                           intptr_t stride, int width, int height, intptr_t *out_stride) {
  // An absent weight returns the source itself without a copy, so the cost loops measure the
  // unweighted baseline through the same path. Callers must go on with *out_stride, which differs
  // between the two cases.
  if (!w || !frame_weight_is_set(w)) {
    *out_stride = stride;
    return src;
  }
  // The functions are indexed by width in units of 4: entry 2 for 8 samples, entry 4 for 16.
  w->weightfn[width >> 2](buf, buf_stride, src, stride, w, height);
  *out_stride = buf_stride;
  return buf;
}

// Whether the cost walk estimated macroblock (x, y), so that its vectors are real.
bool estimated(const lowres_search_t *s, int x, int y) {
  // A frame at most two macroblocks wide or high has no interior, so its border blocks count as
  // estimated whatever s->edges says.
  const int edges = s->edges || s->mb_width <= 2 || s->mb_height <= 2;
  return edges || (x > 0 && y > 0 && x < s->mb_width - 1 && y < s->mb_height - 1);
}

// The luma reference every block of fenc sees: ref's half-resolution plane,
// or with searched vectors each block displaced by its vector.
const uint8_t *prepare_luma(lowres_search_t *s, lorv_frame_t *fenc, lorv_frame_t *ref, int d, intptr_t *stride) {
  int16_t(*mvs)[2] = fenc->la->lowres_mv[0][d];
  if (!mvs || mvs[0][0] == MV_UNSEARCHED) {
    *stride = ref->la->lowres_stride;
    // No copy is made here: the result points into ref's own plane, with ref's stride.
    return ref->la->lowres[0];
  }
  // The displaced blocks are packed into the context's mc_luma without padding, 8 samples per
  // macroblock. The next call that displaces blocks overwrites them.
  const intptr_t ms = 8 * s->mb_width, rs = ref->la->lowres_stride;
  for (int y = 0; y < s->mb_height; y++)
    for (int x = 0; x < s->mb_width; x++) {
      const int i = x + y * s->mb_width;
      const bool real = estimated(s, x, y);
      uint8_t *planes[4];
      for (int k = 0; k < 4; k++) planes[k] = ref->la->lowres[k] + 8 * (x + y * rs);
      s->mc->mc_luma(s->mc_luma + 8 * (x + y * ms), ms, planes, rs, real ? mvs[i][0] : 0, real ? mvs[i][1] : 0, 8, 8,
                     nullptr);
    }
  *stride = ms;
  return s->mc_luma;
}

// Sums the block costs of fenc against the reference from prepare_luma; a null w gives the
// baseline that weighted scores are compared with. intra_cost must already be filled.
int weight_cost_luma(lowres_search_t *s, lorv_frame_t *fenc, const uint8_t *ref, intptr_t ref_stride,
                     const mc_weight_t *w) {
  alignas(16) uint8_t buf[8 * 16];
  const intptr_t fs = fenc->la->lowres_stride;
  int cost = 0;
  for (int y = 0; y < s->mb_height; y++)
    for (int x = 0; x < s->mb_width; x++) {
      intptr_t st;
      const uint8_t *r = weigh_block(w, buf, 16, ref + 8 * (x + y * ref_stride), ref_stride, 8, 8, &st);
      int c = s->metric->mode_cmp[BLOCK_8x8](fenc->la->lowres[0] + 8 * (x + y * fs), fs, r, st);
      int intra = fenc->la->intra_cost[x + y * s->mb_width];
      // A block that is cheaper as intra counts with its intra cost, so areas the reference cannot
      // predict do not sway the choice of weight.
      cost += c < intra ? c : intra;
    }
  if (w && frame_weight_is_set(w)) cost += header_cost(s, w, true);
  return cost;
}

// Chroma of 4:2:0 and 4:2:2 for both planes: ref's U and V displaced by the
// low-resolution vectors (or as they are), and fenc's U and V beside them.
void prepare_chroma(lowres_search_t *s, lorv_frame_t *fenc, lorv_frame_t *ref, int d) {
  const int cw = 8 * s->mb_width, ch = (16 * s->mb_height) >> s->chroma_v_shift, bh = 16 >> s->chroma_v_shift;
  // Each row of mc_chroma holds four quarters: ref U, ref V, fenc U, fenc V. weight_cost_chroma
  // relies on this layout.
  const intptr_t ms = s->mc_chroma_stride, half = ms / 2, quarter = ms / 4;
  int16_t(*mvs)[2] = fenc->la->lowres_mv[0][d];
  if (mvs && mvs[0][0] != MV_UNSEARCHED) {
    // Displaced blocks may read outside the picture, so the border is filled first. U and V are
    // interleaved in plane[1], hence the doubled width and the element size of 2.
    plane_expand_border(ref->plane[1], ref->stride[1], 2 * cw, ch, FRAME_PAD_H, FRAME_PAD_V >> s->chroma_v_shift, 0,
                        ch, 2);
    for (int y = 0; y < s->mb_height; y++)
      for (int x = 0; x < s->mb_width; x++) {
        const int i = x + y * s->mb_width;
        const bool real = estimated(s, x, y);
        // 4:2:2 has twice the chroma lines of 4:2:0, so its vertical component is doubled: 6
        // becomes 12 with shift 0 and stays 6 with shift 1.
        const int mvx = real ? mvs[i][0] : 0, mvy = real ? (mvs[i][1] * 2) >> s->chroma_v_shift : 0;
        uint8_t *dst = s->mc_chroma + bh * y * ms + 8 * x;
        s->mc->mc_chroma(dst, dst + quarter, ms, ref->plane[1] + bh * y * ref->stride[1] + 16 * x, ref->stride[1], mvx,
                         mvy, 8, bh);
      }
  } else {
    s->mc->plane_copy_deinterleave(s->mc_chroma, ms, s->mc_chroma + quarter, ms, ref->plane[1], ref->stride[1], cw, ch);
  }
  s->mc->plane_copy_deinterleave(s->mc_chroma + half, ms, s->mc_chroma + half + quarter, ms, fenc->plane[1],
                                 fenc->stride[1], cw, ch);
}

// Compares the quarters that prepare_chroma laid out, so that must have run for the same pair of
// frames. Unlike luma, there is no intra cap.
int weight_cost_chroma(lowres_search_t *s, int p, const mc_weight_t *w) {
  alignas(16) uint8_t buf[16 * 16];
  const int bh = 16 >> s->chroma_v_shift;
  const intptr_t ms = s->mc_chroma_stride;
  // p is 1 for U and 2 for V; the matching fenc plane lies half a row further on.
  const uint8_t *ref = s->mc_chroma + (p - 1) * (ms / 4), *src = ref + ms / 2;
  int cost = 0;
  for (int y = 0; y < s->mb_height; y++)
    for (int x = 0; x < s->mb_width; x++) {
      intptr_t st;
      const intptr_t o = bh * y * ms + 8 * x;
      const uint8_t *r = weigh_block(w, buf, 16, ref + o, ms, 8, bh, &st);
      cost += s->pixf->sum_diff8(r, st, src + o, ms, bh);
    }
  if (w && frame_weight_is_set(w)) cost += header_cost(s, w, false);
  return cost;
}

// 4:4:4 chroma plane p: 16x16 blocks of ref displaced by half the
// low-resolution vector, in whole samples.
int weight_cost_chroma444(lowres_search_t *s, lorv_frame_t *fenc, lorv_frame_t *ref, int p, int d,
                          const mc_weight_t *w) {
  alignas(16) uint8_t buf[16 * 16];
  int16_t(*mvs)[2] = fenc->la->lowres_mv[0][d];
  const bool moved = mvs && mvs[0][0] != MV_UNSEARCHED;
  const intptr_t rs = ref->stride[p], fs = fenc->stride[p];
  int cost = 0;
  for (int y = 0; y < s->mb_height; y++)
    for (int x = 0; x < s->mb_width; x++) {
      const int i = x + y * s->mb_width;
      const bool real = moved && estimated(s, x, y);
      // Division truncates toward zero, so 5 gives 2 and -5 gives -2. The displaced block may lie
      // partly in the border, which the caller must have extended.
      const int dx = real ? mvs[i][0] / 2 : 0, dy = real ? mvs[i][1] / 2 : 0;
      intptr_t st;
      const uint8_t *r =
          weigh_block(w, buf, 16, ref->plane[p] + (16 * y + dy) * rs + 16 * x + dx, rs, 16, 16, &st);
      cost += s->metric->mode_cmp[BLOCK_16x16](fenc->plane[p] + 16 * (y * fs + x), fs, r, st);
    }
  if (w && frame_weight_is_set(w)) cost += header_cost(s, w, false);
  return cost;
}

// Applies the luma weight to ref's whole half-resolution plane, borders
// included, into the context's buffer.
bool weigh_reference(lowres_search_t *s, lorv_frame_t *fenc, lorv_frame_t *ref) {
  const intptr_t rs = ref->la->lowres_stride;
  const int width = ref->la->lowres_width + 2 * FRAME_PAD_LOWRES, lines = ref->la->lowres_lines + 2 * FRAME_PAD_LOWRES;
  // The buffer is kept between calls while the stride stays the same. A failed allocation leaves
  // weight_stride at 0, so a later call tries again.
  if (s->weight_stride != rs) {
    lorv_free(s->weight_buffer);
    s->weight_buffer = (uint8_t *)lorv_malloc((size_t)rs * (size_t)lines);
    s->weight_stride = s->weight_buffer ? rs : 0;
    if (!s->weight_buffer) return false;
  }
  // Starts at the top left corner of the padding, so vectors that point outside the picture also
  // read weighted samples.
  const uint8_t *src = ref->la->lowres[0] - FRAME_PAD_LOWRES * rs - FRAME_PAD_LOWRES;
  const mc_weight_t *w = &fenc->weight[0][0];
  for (int y = 0; y < lines; y += 16) {
    const int h = lines - y < 16 ? lines - y : 16;
    for (int x = 0; x < width; x += 16) {
      const int bw = width - x < 16 ? width - x : 16;  // widths are multiples of 8
      w->weightfn[bw >> 2](s->weight_buffer + y * rs + x, rs, src + y * rs + x, rs, w, h);
    }
  }
  // Skips the padding again, so the pointer is addressed just like lowres[0]. The context owns the
  // buffer, and the next weighted reference replaces its content.
  fenc->la->weighted_lowres = s->weight_buffer + FRAME_PAD_LOWRES * rs + FRAME_PAD_LOWRES;
  return true;
}

}  // namespace

// For each plane, the statistics fix the scale and a first offset, the unweighted cost is
// measured, and the offsets around the first are tried against it. Planes that drop out on the way
// simply stay unweighted.
void weights_analyse(lowres_search_t *s, lorv_frame_t *fenc, lorv_frame_t *ref, int lookahead_mode) {
  const mc_function_t *mc = s->mc;
  // Clearing everything first means each early exit below leaves a valid unweighted state.
  for (int p = 0; p < 3; p++) mc_weight_none(&fenc->weight[0][p]);
  fenc->la->weighted_lowres = nullptr;
  // Index of the vector list by distance: neighbouring frames give 0, frames 10 and 7 give 2. The
  // clamp keeps it within 0 to bframes.
  int d = fenc->frame_number - ref->frame_number - 1;
  d = d < 0 ? 0 : d > s->bframes ? s->bframes : d;

  bool chroma_ready = false;
  const uint8_t *luma_ref = nullptr;
  intptr_t luma_stride = 0;
  for (int p = 0; p < 3; p++) {
    // Chroma follows only an accepted luma weight, and never in lookahead mode.
    if (p > 0 && (lookahead_mode || !frame_weight_is_set(&fenc->weight[0][0]))) break;
    mc_weight_t *w = &fenc->weight[0][p];
    // When ref's plane is flat, 1 is added to both sides, which avoids a division by zero and
    // makes two flat planes give a ratio of 1.
    const float fvar = (float)(fenc->la->pixel_ssd[p] + (ref->la->pixel_ssd[p] == 0));
    const float rvar = (float)(ref->la->pixel_ssd[p] + (ref->la->pixel_ssd[p] == 0));
    const float guess = sqrtf(fvar / rvar);
    const float count = (float)lowres_stats_width(fenc, p) * (float)lowres_stats_lines(fenc, p);
    const float fmean = (float)fenc->la->pixel_sum[p] / count, rmean = (float)ref->la->pixel_sum[p] / count;
    if (fabsf(rmean - fmean) < WEIGHT_MEAN_TOLERANCE && fabsf(1.f - guess) < WEIGHT_EPSILON) continue;

    int scale, denom;
    if (p) {
      denom = 6;
      scale = (int)lroundf(guess * 64);
      scale = scale < 0 ? 0 : scale > 255 ? 255 : scale;
      // Chroma scales must fit in 7 bits, which a ratio of about 2 already exceeds. U and V are
      // then dropped together, even if U had been accepted.
      if (scale > 127) {
        mc_weight_none(&fenc->weight[0][1]);
        mc_weight_none(&fenc->weight[0][2]);
        break;
      }
    } else {
      scale = (int)lroundf(guess * 128);
      denom = 7;
      // Reduces the fraction to the smallest denominator, which also shortens the header. A ratio
      // of 1.25 starts as 160/128 and ends as 5/4, that is scale 5 with denom 2.
      while (denom > 0 && (scale > 127 || !(scale & 1))) {
        denom--;
        scale >>= 1;
      }
      if (scale > 127) scale = 127;
    }

    // The unweighted score against the prepared reference.
    int orig;
    if (p == 0) {
      // weight_cost_luma caps each block with its intra cost, so those costs are computed now if
      // the frame has none yet.
      if (!fenc->la->intra_done) {
        lorv_frame_t *alone[1] = {fenc};
        frame_cost(s, alone, 0, 0, 0, 0);
      }
      luma_ref = prepare_luma(s, fenc, ref, d, &luma_stride);
      orig = weight_cost_luma(s, fenc, luma_ref, luma_stride, nullptr);
    } else if (s->chroma_format != 3) {
      // Once for both planes, by whichever of them needs it first.
      if (!chroma_ready) prepare_chroma(s, fenc, ref, d);
      chroma_ready = true;
      orig = weight_cost_chroma(s, p, nullptr);
    } else {
      plane_expand_border(ref->plane[p], ref->stride[p], ref->width[p], ref->lines[p], FRAME_PAD_H, FRAME_PAD_V, 0,
                          ref->lines[p], 1);
      orig = weight_cost_chroma444(s, fenc, ref, p, d, nullptr);
    }
    // A perfect match cannot improve, and orig is a divisor below.
    if (orig == 0) continue;

    int min_score = orig, best = 0;
    bool found = false;
    // The offset makes up the mean that scaling leaves over: means 100 and 60 with scale 5/4 give
    // 100 - 75 = 25. Lookahead tries that single value, so it adds a half for rounding; decision
    // mode tries 24, 25 and 26.
    const int cur = (int)(fmean - rmean * (float)scale / (float)(1 << denom) + 0.5f * (float)lookahead_mode);
    const int reach = lookahead_mode ? 0 : 1;
    const int start = clip_offset(cur - reach), end = clip_offset(cur + reach);
    best = start;
    for (int o = start; o <= end; o++) {
      mc_weight_t t;
      weight_set(mc, &t, scale, denom, o);
      int score = p == 0                    ? weight_cost_luma(s, fenc, luma_ref, luma_stride, &t)
                  : s->chroma_format != 3 ? weight_cost_chroma(s, p, &t)
                                          : weight_cost_chroma444(s, fenc, ref, p, d, &t);
      if (score < min_score) {
        min_score = score;
        best = o;
        found = true;
      }
      // If the second offset does not beat the first, the third is skipped, as it lies further the
      // same way.
      if (o > start && best == start) break;
    }
    // Rejects a search without gain, a weight that changes nothing (scale equal to 1 << denom,
    // offset 0) and a gain too small to matter: 9985 against 10000 is refused, 9970 is kept.
    if (!found || (scale == 1 << denom && best == 0) || (float)min_score / (float)orig > WEIGHT_ACCEPT) continue;
    weight_set(mc, w, scale, denom, best);
    if (s->weightp == -1 && p == 0) fenc->la->weighted_cost_delta[d] = (float)min_score / (float)orig;
  }

  mc_weight_t *u = &fenc->weight[0][1], *v = &fenc->weight[0][2];
  if (frame_weight_is_set(u) && frame_weight_is_set(v) && u->denom != v->denom) {
    const int denom = u->denom < v->denom ? u->denom : v->denom;
    for (mc_weight_t *w : std::initializer_list<mc_weight_t *>{u, v}) {
      int scale = w->scale >> (w->denom - denom);
      weight_set(mc, w, scale < 0 ? 0 : scale > 255 ? 255 : scale, denom, w->offset);
    }
  }

  // If the buffer cannot be allocated the weight is withdrawn, so in lookahead mode a set luma
  // weight always comes with a weighted plane.
  if (lookahead_mode && frame_weight_is_set(&fenc->weight[0][0]) && !weigh_reference(s, fenc, ref))
    mc_weight_none(&fenc->weight[0][0]);
}
