// Motion estimation internals shared by the search and refinement files: the state of one search and cost helpers.
#pragma once
#include <stdint.h>

#include "base/intops.h"
#include "encoder/analyse/costs.h"
#include "encoder/me/me.h"

struct me_candidate_t {
  int16_t mx, my;  // full samples
  int cost;
};

// Vector cost of the quarter-sample vector (mx, my).
static inline int me_mv_cost(const me_result_t *m, int mx, int my) {
  return mv_cost_of(m->mv_cost, mx, my, m->mvp[0], m->mvp[1]);
}

// The cost of one component.
static inline int me_mv_cost_x(const me_result_t *m, int mx) {
  return m->mv_cost[clip3(-MV_COST_RANGE, MV_COST_RANGE, mx - m->mvp[0])];
}
static inline int me_mv_cost_y(const me_result_t *m, int my) {
  return m->mv_cost[clip3(-MV_COST_RANGE, MV_COST_RANGE, my - m->mvp[1])];
}

// The full-sample stage of one search. Positions and the best vector are in
// whole samples.
typedef struct me_state_t {
  const me_context_t *c;
  me_result_t *m;
  pixel_cmp_t cmp;      // the full-sample metric of the block size
  pixel_cmp_x3_t cmp3;  // the same, three references at a time
  pixel_cmp_x4_t cmp4;
  const uint8_t *fenc;  // stride SRC_STRIDE
  const uint8_t *fref;  // the searched full-sample plane at vector 0
  intptr_t stride;
  int bw, bh;
  int pmx, pmy;  // the predicted vector rounded to whole samples, within the limits
  int bmx, bmy, bcost;
} me_state_t;

// Whether a whole-sample position lies inside the full-sample limits.
static inline int me_fpel_inside(const me_state_t *s, int mx, int my) {
  const me_context_t *c = s->c;
  return mx >= c->mv_min_fpel[0] && mx <= c->mv_max_fpel[0] && my >= c->mv_min_fpel[1] && my <= c->mv_max_fpel[1];
}

// Measures whole-sample position (mx, my); takes it when strictly cheaper
// than the best. Returns whether it was.
static inline int me_check_fpel(me_state_t *s, int mx, int my) {
  const int cost = s->cmp(s->fenc, SRC_STRIDE, s->fref + mx + my * s->stride, s->stride) +
                   me_mv_cost(s->m, 4 * mx, 4 * my);
  if (cost >= s->bcost) return 0;
  s->bcost = cost;
  s->bmx = mx;
  s->bmy = my;
  return 1;
}

// The search patterns (me_search.cpp), from the start in s->bmx, s->bmy.
void me_search_dia(me_state_t *s);
void me_search_hex(me_state_t *s);
void me_search_umh(me_state_t *s, const int16_t (*mvc)[2], int mvc_count);
void me_search_exhaustive(me_state_t *s);

// Sub-sample refinement (me_subpel.cpp) of m->mv whose cost without the
// reference cost is `bcost`: up to `hpel` half-sample and `qpel`
// quarter-sample diamond steps. Sets m->mv, m->cost (without the reference
// cost) and m->cost_mv.
void me_subpel(const me_context_t *c, me_result_t *m, int bcost, int hpel, int qpel, int *halfpel_thresh,
               int refine_only);
// Iteration counts by subme level: refine hpel, refine qpel, search hpel,
// search qpel.
extern const uint8_t me_subpel_iterations[12][4];
