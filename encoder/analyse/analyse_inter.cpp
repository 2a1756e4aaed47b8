// Steps the P and B inter decisions share: 16x16 predictions and candidates, search set-up, transform size, the
// intra comparison and the final choice.
#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "base/intops.h"
#include "dsp/mc.h"
#include "encoder/analyse/analyse.h"
#include "encoder/analyse/analyse_inter.h"
#include "encoder/state.h"
#include "encoder/recon/macroblock_encode.h"

namespace analyse_inter {

// Copies a prediction; one held in the source's own buffer moves into the
// copy's, as the source may not outlive it.
void copy_pred(pred16_t *dst, const pred16_t *src) {
  if (src->pix == src->buf) {
    memcpy(dst->buf, src->buf, sizeof(dst->buf));
    dst->pix = dst->buf;
  } else {
    dst->pix = src->pix;
  }
  dst->stride = src->stride;
}

void ref_planes(const mb_ref_t *r, intptr_t off, uint8_t *planes[4]) {
  assert(r->luma[0]);
  for (int i = 0; i < 4; i++) planes[i] = (r->luma[i] ? r->luma[i] : r->luma[0]) + off;
}

void predict16x16(const mb_t *mb, int list, int ref, int mvx, int mvy, pred16_t *p) {
  const mb_ref_t *r = &mb->ref[list][ref];
  const intptr_t s = r->stride[0];
  const intptr_t off = 16 * mb->mb_x + 16 * mb->view_mb_y * s;
  uint8_t *src[4];
  ref_planes(r, off, src);
  p->stride = 16;
  p->pix = mb->func->mc->get_ref(p->buf, &p->stride, src, s, mvx, mvy, 16, 16, nullptr);
}

// The cost of the 16x16 luma block of reference `ref` at vector (mvx, mvy)
// clipped to the macroblock's range, into *m when lower than m->cost.
// Returns whether it was.
int try_vector(const mb_t *mb, const analyse_t *a, int list, int ref, int mvx, int mvy, mb_motion_t *m,
               pred16_t *best_pred) {
  const mb_decision_t *d = &a->d;
  mvx = clip3(mb->mv_min[0], mb->mv_max[0], mvx);
  mvy = clip3(mb->mv_min[1], mb->mv_max[1], mvy);
  pred16_t p;
  predict16x16(mb, list, ref, mvx, mvy, &p);
  const int cost_mv = mv_cost_of(d->mv_cost, mvx, mvy, m->mvp[0], m->mvp[1]);
  const int cost = mb->func->metric->mode_cmp[BLOCK_16x16](mb->fenc[0], SRC_STRIDE, p.pix, p.stride) + cost_mv +
                   d->ref_cost[list][ref];
  if (cost >= m->cost) return 0;
  m->cost = cost;
  m->cost_mv = cost_mv;
  m->mv[0] = (int16_t)mvx;
  m->mv[1] = (int16_t)mvy;
  if (best_pred) {
    for (int y = 0; y < 16; y++) memcpy(best_pred->buf + 16 * y, p.pix + y * p.stride, 16);
    best_pred->pix = best_pred->buf;
    best_pred->stride = 16;
  }
  return 1;
}

// The 16x16 candidates of one reference: the predicted vector (rounded to
// whole samples where no sub-sample refinement follows) and the zero
// vector. A motion search replaces this with its full-sample search and
// refinement over the same record.
void search16x16(const mb_t *mb, const analyse_t *a, int list, int ref, mb_motion_t *m, pred16_t *pred) {
  m->ref = ref;
  m->cost = COST_MAX;
  m->cost_mv = 0;
  mb_predict_mv_16x16(mb, list, ref, m->mvp);
  int px = m->mvp[0], py = m->mvp[1];
  if (a->subme == 0) {
    px = (px + 2) & ~3;
    py = (py + 2) & ~3;
  }
  try_vector(mb, a, list, ref, px, py, m, pred);
  if (px != 0 || py != 0) try_vector(mb, a, list, ref, 0, 0, m, pred);
}

// The best 16x16 result of a list over its references; `first` was done
// already (reference 0).
void search_list(const mb_t *mb, const analyse_t *a, int list, mb_motion_t *best, pred16_t *best_pred) {
  for (int ref = 1; ref < mb->ref_count[list]; ref++) {
    mb_motion_t m;
    pred16_t p;
    search16x16(mb, a, list, ref, &m, &p);
    if (m.cost < best->cost) {
      *best = m;
      copy_pred(best_pred, &p);
    }
  }
}

// Sets up the search of the block of 4x4 blocks at (bx, by) of size `pixel`
// against list-0 reference `ref`, with its predicted vector (w x h in 4x4
// blocks).
void me_setup_list(const mb_t *mb, const analyse_t *a, int list, int ref, int pixel, int bx, int by, int w, int h,
                   me_result_t *m) {
  memset(m, 0, sizeof(*m));
  const mb_decision_t *d = &a->d;
  const mb_ref_t *r = &mb->ref[list][ref];
  const int ox = 4 * bx, oy = 4 * by;
  m->pixel = pixel;
  m->fenc[0] = mb->fenc[0] + ox + oy * SRC_STRIDE;
  const intptr_t off = 16 * mb->mb_x + ox + (intptr_t)(16 * mb->view_mb_y + oy) * r->stride[0];
  ref_planes(r, off, m->ref);
  m->stride = r->stride[0];
  if (mb->chroma_format == 3) {
    const intptr_t off444 = 16 * mb->mb_x + ox + (intptr_t)(16 * mb->view_mb_y + oy) * r->stride[1];
    for (int p = 0; p < 2; p++) {
      m->fenc[1 + p] = mb->fenc[1 + p] + ox + oy * SRC_STRIDE;
      for (int i = 0; i < 4; i++) m->ref444[p][i] = r->plane444[p + 1][i] ? r->plane444[p + 1][i] + off444 : nullptr;
    }
    m->stride_chroma = r->stride[1];
  } else if (mb->chroma_format) {
    // Interleaved U,V: two bytes per chroma column.
    const int cx = ox >> 1, cy = oy >> mb->chroma_v_shift;
    m->fenc[1] = mb->fenc[1] + cx + cy * SRC_STRIDE;
    m->fenc[2] = mb->fenc[2] + cx + cy * SRC_STRIDE;
    m->ref_chroma =
        r->plane[1] + ((16 >> mb->chroma_v_shift) * mb->view_mb_y + cy) * (intptr_t)r->stride[1] + 16 * mb->mb_x + 2 * cx;
    m->stride_chroma = r->stride[1];
  }
  m->chroma_mvy_offset = r->chroma_mvy_offset;
  m->weight = list == 0 && mb->slice_type == SLICE_TYPE_P ? r->weight : nullptr;  // explicit weights: P only
  m->ref_index = ref;
  m->ref_cost = d->ref_cost[list][ref];
  m->mv_cost = d->mv_cost;
  if (pixel == BLOCK_16x16)
    mb_predict_mv_16x16(mb, list, ref, m->mvp);
  else
    mb_predict_mv(mb, list, bx, by, w, h, ref, m->mvp);
}

void keep_result(mb_motion_t *o, const me_result_t *m) {
  o->ref = m->ref_index;
  o->mv[0] = m->mv[0];
  o->mv[1] = m->mv[1];
  o->mvp[0] = m->mvp[0];
  o->mvp[1] = m->mvp[1];
  o->cost = m->cost;
  o->cost_mv = m->cost_mv;
}

// Whether the 8x8 transform may code the inter 16x16 prediction and does
// better by the transform-size rule: SA8D of the residual strictly below its
// SATD.
int choose_transform(const mb_t *mb, const pred16_t *p) {
  if (!mb->transform_8x8_allowed || !mb->param->dct8x8 || mb->lossless) return 0;
  const pixel_metric_table_t *px = mb->func->pixel;
  const int sa8d = px->sa8d[BLOCK_16x16](mb->fenc[0], SRC_STRIDE, p->pix, p->stride);
  const int satd = px->satd[BLOCK_16x16](mb->fenc[0], SRC_STRIDE, p->pix, p->stride);
  return sa8d < satd;
}

// Intra candidates against the inter cost `inter`: with chroma motion
// estimation the intra totals carry their chroma cost.
void intra_against(mb_t *mb, analyse_t *a, int inter) {
  mb_decision_t *d = &a->d;
  if (a->chroma_me && mb->chroma_format != 3) {
    analyse_intra_chroma(mb, a);
    int bound = inter == COST_MAX ? COST_MAX : inter - d->chroma_cost;
    analyse_intra(mb, a, bound < 0 ? 0 : bound);
    int *costs[3] = {&d->i16x16_cost, &d->i8x8_cost, &d->i4x4_cost};
    for (int i = 0; i < 3; i++)
      if (*costs[i] < COST_MAX) *costs[i] += d->chroma_cost;
  } else {
    analyse_intra(mb, a, inter);
  }
}

// Final choice: the inter candidate, then intra 16x16, 8x8, 4x4 and PCM,
// each by strict improvement.
void choose_final(analyse_t *a) {
  mb_decision_t *d = &a->d;
  int best = d->inter_cost;
  int type = d->inter_type;
  const int costs[4] = {d->i16x16_cost, d->i8x8_cost, d->i4x4_cost, d->pcm_cost};
  const int types[4] = {I_16x16, I_8x8, I_4x4, I_PCM};
  for (int i = 0; i < 4; i++)
    if (costs[i] < best) best = costs[i], type = types[i];
  d->type = type;
  d->partition = PART_16x16;
}

}  // namespace analyse_inter
