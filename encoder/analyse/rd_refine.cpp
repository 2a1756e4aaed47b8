// RD refinement of the chosen inter macroblock's vectors: each partition's vector by RD cost, bi-predicted pairs jointly.
#include "encoder/analyse/rd_refine.h"

#include "dsp/mc.h"
#include "encoder/analyse/analyse_inter.h"
#include "encoder/analyse/rd.h"

namespace {

using namespace analyse_inter;

// The decision's motion records a candidate goes into: o[0] alone for one
// vector, o[0] (list 0) and o[1] (list 1) for a pair.
struct candidate_t {
  mb_t *mb;
  analyse_t *a;
  mb_motion_t *o[2];
};

int candidate_cost(void *opaque, const int16_t mv[2][2]) {
  candidate_t *c = (candidate_t *)opaque;
  for (int i = 0; i < 2; i++)
    if (c->o[i]) {
      c->o[i]->mv[0] = mv[i][0];
      c->o[i]->mv[1] = mv[i][1];
    }
  return rd_mb_cost(c->mb, c->a, nullptr);
}

// A block of (w x h 4x4 blocks at (bx, by)) in the search's terms, its
// prediction taken from the cache as the decision stands now (the
// partitions before it already refined).
void setup(mb_t *mb, analyse_t *a, int list, const mb_motion_t *o, int pixel, int bx, int by, int w, int h,
           me_result_t *m) {
  me_setup_list(mb, a, list, o->ref, pixel, bx, by, w, h, m);
  m->mv[0] = o->mv[0];
  m->mv[1] = o->mv[1];
}

void keep(mb_motion_t *o, const me_result_t *m) {
  o->mv[0] = m->mv[0];
  o->mv[1] = m->mv[1];
  o->mvp[0] = m->mvp[0];
  o->mvp[1] = m->mvp[1];
  o->cost_mv = m->cost_mv;
}

// One vector; `known` the decision's RD cost when known (else below 0).
// Returns the RD cost of the decision afterwards.
int refine_one(mb_t *mb, analyse_t *a, int list, mb_motion_t *o, int pixel, int bx, int by, int w, int h, int known) {
  if (analyse_update_cache(mb, a) < 0) return known;
  me_result_t m;
  setup(mb, a, list, o, pixel, bx, by, w, h, &m);
  candidate_t c = {mb, a, {o, nullptr}};
  const me_rd_t rd = {candidate_cost, &c};
  const int cost = me_refine_rd(&a->me, &m, &rd, known);
  keep(o, &m);
  return cost;
}

// A bi-predicted pair of the same block.
int refine_pair(mb_t *mb, analyse_t *a, mb_motion_t *o0, mb_motion_t *o1, int pixel, int bx, int by, int w, int h) {
  if (analyse_update_cache(mb, a) < 0) return -1;
  me_result_t m0, m1;
  setup(mb, a, 0, o0, pixel, bx, by, w, h, &m0);
  setup(mb, a, 1, o1, pixel, bx, by, w, h, &m1);
  const int weight =
      mc_implicit_weight(a->frame_poc, mb->ref[0][o0->ref].poc, mb->ref[1][o1->ref].poc, mb->param->weightb);
  candidate_t c = {mb, a, {o0, o1}};
  const me_rd_t rd = {candidate_cost, &c};
  const int cost = me_refine_bidir(&a->me, &m0, &m1, weight, &rd);
  keep(o0, &m0);
  keep(o1, &m1);
  return cost;
}

// A block that uses `lists` (bit 0 list 0, bit 1 list 1) with records
// o[0], o[1].
int refine_block(mb_t *mb, analyse_t *a, int lists, mb_motion_t *o0, mb_motion_t *o1, int pixel, int bx, int by,
                 int w, int h, int known) {
  if (lists == 3) return refine_pair(mb, a, o0, o1, pixel, bx, by, w, h);
  return refine_one(mb, a, lists == 2, lists == 2 ? o1 : o0, pixel, bx, by, w, h, known);
}

}  // namespace

void rd_refine_inter(mb_t *mb, analyse_t *a) {
  mb_decision_t *d = &a->d;
  const int type = d->type;
  if (!a->me_ready || !a->entropy || mb_is_intra(type) || mb_type_info[type].direct || mb_is_skip(type)) return;
  int known = -1;
  if (type == P_8x8 || type == B_8x8) {
    for (int i = 0; i < 4; i++) {
      const int bx = 2 * (i & 1), by = 2 * (i >> 1);
      switch (d->sub_partition[i]) {
        case SUB_L0_8x8:
          known = refine_one(mb, a, 0, type == P_8x8 ? &d->me8x8[i] : &d->b8x8[0][i], BLOCK_8x8, bx, by, 2, 2, known);
          break;
        case SUB_L0_8x4:
          for (int k = 0; k < 2; k++) known = refine_one(mb, a, 0, &d->me8x4[i][k], BLOCK_8x4, bx, by + k, 2, 1, known);
          break;
        case SUB_L0_4x8:
          for (int k = 0; k < 2; k++) known = refine_one(mb, a, 0, &d->me4x8[i][k], BLOCK_4x8, bx + k, by, 1, 2, known);
          break;
        case SUB_L0_4x4:
          for (int k = 0; k < 4; k++)
            known = refine_one(mb, a, 0, &d->me4x4[i][k], BLOCK_4x4, bx + (k & 1), by + (k >> 1), 1, 1, known);
          break;
        case SUB_L1_8x8:
          known = refine_one(mb, a, 1, &d->b8x8[1][i], BLOCK_8x8, bx, by, 2, 2, known);
          break;
        case SUB_BI_8x8:
          known = refine_pair(mb, a, &d->b8x8[0][i], &d->b8x8[1][i], BLOCK_8x8, bx, by, 2, 2);
          break;
        default:  // direct
          break;
      }
    }
  } else if (d->partition == PART_16x16) {
    const int lists = mb_type_info[type].lists[0];
    if (type == B_BI_BI)
      refine_pair(mb, a, &d->bi16x16[0], &d->bi16x16[1], BLOCK_16x16, 0, 0, 4, 4);
    else
      refine_block(mb, a, lists, &d->me16x16[0], &d->me16x16[1], BLOCK_16x16, 0, 0, 4, 4, known);
  } else {
    const int vertical = d->partition == PART_8x16;
    for (int i = 0; i < 2; i++) {
      const int bx = vertical ? 2 * i : 0, by = vertical ? 0 : 2 * i, w = vertical ? 2 : 4, h = vertical ? 4 : 2;
      const int pixel = vertical ? BLOCK_8x16 : BLOCK_16x8;
      if (type == P_L0) {
        known = refine_one(mb, a, 0, vertical ? &d->me8x16[i] : &d->me16x8[i], pixel, bx, by, w, h, known);
      } else {
        known = refine_block(mb, a, mb_type_info[type].lists[i], &d->bhalf[0][i], &d->bhalf[1][i], pixel, bx, by, w,
                             h, known);
      }
    }
  }
}
