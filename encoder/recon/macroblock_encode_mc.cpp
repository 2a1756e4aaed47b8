// Motion compensation of a decided macroblock: partitions, sub-partitions, bi-prediction and direct blocks into the reconstruction buffer.
#include <string.h>

#include "base/intops.h"
#include "dsp/mc.h"
#include "encoder/recon/macroblock_encode.h"
#include "encoder/recon/macroblock_encode_internal.h"

using namespace mbenc;

namespace {

// Block-size index of a w x h block.
int block_size(int w, int h) {
  for (int i = 0; i < BLOCK_COUNT; i++)
    if (block_width[i] == w && block_height[i] == h) return i;
  return -1;
}

// Explicit weights of plane `plane` of list-0 reference `ref` (P slices
// only), or null.
const mc_weight_t *ref_weight(const mb_t *mb, int ref, int plane) {
  const mc_weight_t *w = mb->ref[0][ref].weight;
  return w && w[plane].weightfn ? &w[plane] : nullptr;
}

// Weight of the list-0 prediction in bi-prediction (the list-1 one gets
// 64 minus it): implicit weights from the POC distances (clause 8.4.2.3.1).
int bipred_weight(const mb_t *mb, int ref0, int ref1) {
  return mc_implicit_weight(mb->view_poc, mb->ref[0][ref0].poc, mb->ref[1][ref1].poc, mb->param->weightb);
}

// One list's motion of a block.
struct motion_t {
  int ref;  // < 0: the list is not used
  int mv[2];
};

// Vectors beyond the padded border read replicated samples only, so limiting
// them to 24 samples into that border changes no sample of the prediction.
// mb->mv_min / mv_max do not serve: mode decision narrows them (vector
// range, intra refresh), yet a skip takes its predicted vector whatever it is.
void clip_mv(const mb_t *mb, const int in[2], int out[2]) {
  const int x = mb->mb_x;
  int min_y, max_y;
  mb_vertical_range(mb, &min_y, &max_y);
  out[0] = clip3(-4 * (16 * x + 24), 4 * (16 * (mb->mb_width - x - 1) + 24), in[0]);
  out[1] = clip3(min_y, max_y, in[1]);
}

// The four planes (full and half samples) of a luma-style plane of a
// reference: luma, or a chroma plane of 4:4:4.
void ref_planes(const mb_ref_t *r, int p, uint8_t *planes[4]) {
  for (int k = 0; k < 4; k++) planes[k] = p == 0 ? r->luma[k] : r->plane444[p][k];
}

// Prediction of one list for a block of w x h luma samples at (x, y) of the
// macroblock: luma-style planes into dst[p] (stride dst_stride), chroma of
// 4:2:0 / 4:2:2 into dstu, dstv (stride dst_stride). With `weighted` the
// explicit weights of the reference apply.
void predict_list(const mb_t *mb, int list, const motion_t *m, int x, int y, int w, int h, uint8_t *const dst[3],
                  intptr_t dst_stride, uint8_t *dstu, uint8_t *dstv, int weighted) {
  const mc_function_t *mc = mb->func->mc;
  const mb_ref_t *r = &mb->ref[list][m->ref];
  int mv[2];
  clip_mv(mb, m->mv, mv);
  for (int p = 0; p < mb->plane_count; p++) {
    uint8_t *planes[4];
    ref_planes(r, p, planes);
    const intptr_t stride = r->stride[p];
    const intptr_t offset = (16 * mb->view_mb_y + y) * stride + 16 * mb->mb_x + x;
    uint8_t *src[4] = {planes[0] + offset, planes[1] + offset, planes[2] + offset, planes[3] + offset};
    mc->mc_luma(dst[p], dst_stride, src, stride, mv[0], mv[1], w, h, weighted ? ref_weight(mb, m->ref, p) : nullptr);
  }
  if (mb->plane_count == 1 && mb->chroma_format) {
    const int cw = w >> 1, ch = h >> mb->chroma_v_shift;
    const int cx = x >> 1, cy = y >> mb->chroma_v_shift;
    const intptr_t stride = r->stride[1];
    const uint8_t *src = r->plane[1] + ((16 >> mb->chroma_v_shift) * mb->view_mb_y + cy) * stride + 16 * mb->mb_x + 2 * cx;
    int mvy = mc_chroma_mvy(mv[1], mb->chroma_format, 0, 0) + r->chroma_mvy_offset;
    mc->mc_chroma(dstu, dstv, dst_stride, src, stride, mv[0], mvy, cw, ch);
    if (weighted) {
      for (int c = 0; c < 2; c++) {
        const mc_weight_t *wt = ref_weight(mb, m->ref, 1 + c);
        uint8_t *d = c ? dstv : dstu;
        if (wt) wt->weightfn[cw >> 2](d, dst_stride, d, dst_stride, wt, ch);
      }
    }
  }
}

// Prediction of a w x h block at (x, y) from one or both lists into fdec.
void mc_block(mb_t *mb, int x, int y, int w, int h, const motion_t m[2]) {
  uint8_t *dst[3] = {mb->fdec[0] + x + y * REC_STRIDE, mb->fdec[1] + x + y * REC_STRIDE,
                     mb->fdec[2] + x + y * REC_STRIDE};
  const int cx = x >> 1, cy = y >> mb->chroma_v_shift;
  uint8_t *dstu = mb->fdec[1] + cx + cy * REC_STRIDE, *dstv = mb->fdec[2] + cx + cy * REC_STRIDE;
  const int weighted = mb->slice_type == 0;  // explicit weights apply to P slices

  if (m[0].ref >= 0 && m[1].ref >= 0) {
    const mc_function_t *mc = mb->func->mc;
    const int weight = bipred_weight(mb, m[0].ref, m[1].ref);
    const int size = block_size(w, h);
    for (int p = 0; p < mb->plane_count; p++) {
      alignas(16) uint8_t buf[2][16 * 16];
      uint8_t *pred[2];
      intptr_t stride[2];
      for (int l = 0; l < 2; l++) {
        const mb_ref_t *r = &mb->ref[l][m[l].ref];
        int mv[2];
        clip_mv(mb, m[l].mv, mv);
        uint8_t *planes[4];
        ref_planes(r, p, planes);
        const intptr_t rs = r->stride[p];
        const intptr_t offset = (16 * mb->view_mb_y + y) * rs + 16 * mb->mb_x + x;
        uint8_t *src[4] = {planes[0] + offset, planes[1] + offset, planes[2] + offset, planes[3] + offset};
        stride[l] = 16;
        pred[l] = mc->get_ref(buf[l], &stride[l], src, rs, mv[0], mv[1], w, h, nullptr);
      }
      mc->avg[size](dst[p], REC_STRIDE, pred[0], stride[0], pred[1], stride[1], weight);
    }
    if (mb->plane_count == 1 && mb->chroma_format) {
      const int cw = w >> 1, chh = h >> mb->chroma_v_shift;
      const int csize = block_size(cw, chh);
      alignas(16) uint8_t buf[2][2][8 * 16];  // [list][U, V], stride 8
      for (int l = 0; l < 2; l++) {
        const mb_ref_t *r = &mb->ref[l][m[l].ref];
        int mv[2];
        clip_mv(mb, m[l].mv, mv);
        const intptr_t rs = r->stride[1];
        const uint8_t *src = r->plane[1] + ((16 >> mb->chroma_v_shift) * mb->view_mb_y + cy) * rs + 16 * mb->mb_x + 2 * cx;
        mc->mc_chroma(buf[l][0], buf[l][1], 8, src, rs, mv[0], mc_chroma_mvy(mv[1], mb->chroma_format, 0, 0) + r->chroma_mvy_offset, cw,
                      chh);
      }
      mc->avg[csize](dstu, REC_STRIDE, buf[0][0], 8, buf[1][0], 8, weight);
      mc->avg[csize](dstv, REC_STRIDE, buf[0][1], 8, buf[1][1], 8, weight);
    }
    return;
  }
  const int list = m[0].ref >= 0 ? 0 : 1;
  predict_list(mb, list, &m[list], x, y, w, h, dst, REC_STRIDE, dstu, dstv, weighted && list == 0);
}

// Motion of the cache at 4x4 block (bx, by).
void cache_motion(const mb_t *mb, int bx, int by, motion_t m[2]) {
  const int pos = mb_cache_pos(bx, by);
  for (int l = 0; l < 2; l++) {
    m[l].ref = mb->ref_index[l][pos];
    m[l].mv[0] = mb->mv[l][pos][0];
    m[l].mv[1] = mb->mv[l][pos][1];
  }
}

// Motion of the direct prediction at 4x4 block idx (coding order).
void direct_motion(const mb_t *mb, int idx, motion_t m[2]) {
  for (int l = 0; l < 2; l++) {
    m[l].ref = mb->direct_ref[l][idx >> 2];
    m[l].mv[0] = mb->direct_mv[l][idx][0];
    m[l].mv[1] = mb->direct_mv[l][idx][1];
  }
}

// Direct prediction of 8x8 block i8: one block when its four 4x4 blocks
// share their motion (always with direct_8x8_inference), else four.
void mc_direct_8x8(mb_t *mb, int i8) {
  motion_t m[4][2];
  int same = 1;
  for (int k = 0; k < 4; k++) {
    direct_motion(mb, 4 * i8 + k, m[k]);
    for (int l = 0; l < 2; l++)
      same &= m[k][l].ref < 0 || (m[k][l].mv[0] == m[0][l].mv[0] && m[k][l].mv[1] == m[0][l].mv[1]);
  }
  const int x = 8 * (i8 & 1), y = 8 * (i8 >> 1);
  if (same) {
    mc_block(mb, x, y, 8, 8, m[0]);
    return;
  }
  for (int k = 0; k < 4; k++) mc_block(mb, x + 4 * (k & 1), y + 4 * (k >> 1), 4, 4, m[k]);
}

// Whether the direct motion is one for the whole macroblock: every sample
// of a prediction depends on its vector alone, so one 16x16 prediction then
// equals the sixteen small ones.
int direct_uniform(const mb_t *mb) {
  for (int l = 0; l < 2; l++) {
    const int ref = mb->direct_ref[l][0];
    for (int i8 = 1; i8 < 4; i8++)
      if (mb->direct_ref[l][i8] != ref) return 0;
    if (ref < 0) continue;
    for (int idx = 1; idx < 16; idx++)
      if (mb->direct_mv[l][idx][0] != mb->direct_mv[l][0][0] || mb->direct_mv[l][idx][1] != mb->direct_mv[l][0][1])
        return 0;
  }
  return 1;
}

// Sub-partition sizes of 8x8 blocks, in 4x4 blocks: SUB_* % 4 is the shape
// (8x8, 8x4, 4x8, 4x4).
const int sub_w[4] = {2, 2, 1, 1};
const int sub_h[4] = {2, 1, 2, 1};

}  // namespace

void mbenc::mc_pskip(mb_t *mb, const int16_t mv[2]) {
  motion_t m[2] = {{0, {mv[0], mv[1]}}, {-1, {0, 0}}};
  mc_block(mb, 0, 0, 16, 16, m);
}

void macroblock_mc(mb_t *mb) {
  motion_t m[2];
  // P_SKIP and every type of 16x16, 16x8 or 8x16 partitions are one case.
  switch (mb->type == P_SKIP || mb_is_halves(mb->type) ? (int)P_L0 : mb->type) {
    case P_L0:
      if (mb->type == P_SKIP || mb->partition == PART_16x16) {
        cache_motion(mb, 0, 0, m);
        mc_block(mb, 0, 0, 16, 16, m);
      } else if (mb->partition == PART_16x8) {
        for (int i = 0; i < 2; i++) {
          cache_motion(mb, 0, 2 * i, m);
          mc_block(mb, 0, 8 * i, 16, 8, m);
        }
      } else {
        for (int i = 0; i < 2; i++) {
          cache_motion(mb, 2 * i, 0, m);
          mc_block(mb, 8 * i, 0, 8, 16, m);
        }
      }
      break;
    case P_8x8:
    case B_8x8:
      for (int i8 = 0; i8 < 4; i8++) {
        const int sub = mb->sub_partition[i8];
        if (sub == SUB_DIRECT_8x8) {
          mc_direct_8x8(mb, i8);
          continue;
        }
        const int w = sub_w[sub % 4], h = sub_h[sub % 4];
        const int bx0 = 2 * (i8 & 1), by0 = 2 * (i8 >> 1);
        for (int by = by0; by < by0 + 2; by += h)
          for (int bx = bx0; bx < bx0 + 2; bx += w) {
            cache_motion(mb, bx, by, m);
            mc_block(mb, 4 * bx, 4 * by, 4 * w, 4 * h, m);
          }
      }
      break;
    case B_SKIP:
    case B_DIRECT:
      if (direct_uniform(mb)) {
        direct_motion(mb, 0, m);
        mc_block(mb, 0, 0, 16, 16, m);
        break;
      }
      for (int i8 = 0; i8 < 4; i8++) mc_direct_8x8(mb, i8);
      break;
    default:
      break;
  }
}
