// Motion estimation entry points: context, vector ranges, the start of a search, its result, and the 16x16 candidates.
#include "encoder/me/me.h"

#include <stdint.h>
#include <string.h>

#include "api/lorv.h"
#include "base/mem.h"
#include "encoder/me/me_internal.h"

// Sets up a motion search, runs it for one block against one reference and refines the vector it
// finds. A context is initialised once, gets a new vector range from me_set_range for each
// macroblock, and is only read during a search. me_search picks a start among the predictors,
// hands a me_state_t to the chosen pattern, and ends with the sub-sample pass of the subme level.
// Costs are compared without ref_cost inside each step and leave with it added, so a later
// refinement has to take it off first.
int me_context_init(me_context_t *c, const pixel_metric_table_t *pixel, const metric_choice_t *metric,
                    const mc_function_t *mc, int method,
                    int me_range, int subme, int chroma_me, int chroma_format, int early_exit) {
  // The scratch pointers must start as null, because me_context_free hands over all three whether
  // or not they were allocated. A context that still holds scratch has to be freed before it is
  // initialised again, or those buffers are lost.
  memset(c, 0, sizeof(*c));
  c->pixel = pixel;
  c->metric = metric;
  c->mc = mc;
  c->method = method;
  c->me_range = me_range < 1 ? 1 : me_range;
  // Keeps subme a valid row of me_subpel_iterations, which is indexed without a further check.
  c->subme = clip3(0, 11, subme);
  c->chroma_me = chroma_me;
  c->chroma_format = chroma_format;
  c->early_exit = early_exit;
  if (method >= LORV_ME_ESA) {
    // A row spans 2 * me_range + 1 positions, rounded up to a multiple of 4.
    c->row_capacity = 2 * c->me_range + 8;
    // With me_range 16 a row has 33 positions, measured as 36, and the buffers hold 40.
    c->row_cost = (uint16_t *)lorv_malloc(sizeof(uint16_t) * (size_t)c->row_capacity);
    c->row_index = (int16_t *)lorv_malloc(sizeof(int16_t) * (size_t)c->row_capacity);
    if (method == LORV_ME_TESA) {
      // Enough for the usual survivors; more are thinned on the way (see
      // me_search_exhaustive).
      c->tesa_capacity = 16 * c->me_range < 1024 ? 1024 : 16 * c->me_range;
      c->tesa = (me_candidate_t *)lorv_malloc(sizeof(me_candidate_t) * (size_t)c->tesa_capacity);
    }
    if (!c->row_cost || !c->row_index || (method == LORV_ME_TESA && !c->tesa)) {
      me_context_free(c);
      return -1;
    }
  }
  // Until the first me_set_range: the longest vectors of the standard.
  const int lo[2] = {-4 * 2048, -4 * 2048}, hi[2] = {4 * 2048 - 1, 4 * 2048 - 1};
  me_set_range(c, lo, hi);
  return 0;
}

void me_context_free(me_context_t *c) {
  lorv_free(c->row_cost);
  lorv_free(c->row_index);
  lorv_free(c->tesa);
  c->row_cost = nullptr;
  c->row_index = nullptr;
  c->tesa = nullptr;
  c->row_capacity = c->tesa_capacity = 0;
}

void me_mv_range(int mb_x, int mb_y, int mb_width, int mb_height, int mv_range, int mv_limit_y_max, int max_right_x,
                 int mv_min[2], int mv_max[2]) {
  // 24 samples into the padded border: the half-sample planes are exact that
  // far and every read of a 16-wide block with its interpolation stays in
  // the 32-sample padding.
  mv_min[0] = -4 * (16 * mb_x + 24);
  // In a picture 10 macroblocks wide, mb_x 0 gives a horizontal range of -96 to 672.
  mv_max[0] = 4 * (16 * (mb_width - mb_x - 1) + 24);
  mv_min[1] = -4 * (16 * mb_y + 24);
  mv_max[1] = 4 * (16 * (mb_height - mb_y - 1) + 24);
  if (mv_range > 0) {
    const int r = 4 * mv_range;
    for (int i = 0; i < 2; i++) {
      mv_min[i] = clip3(-r, r - 1, mv_min[i]);
      mv_max[i] = clip3(-r, r - 1, mv_max[i]);
    }
  }
  if (mv_limit_y_max > 0 && mv_max[1] > mv_limit_y_max) mv_max[1] = mv_limit_y_max;
  if (max_right_x != INT32_MAX && mv_max[0] > max_right_x) mv_max[0] = max_right_x;
  // The limits above may push a maximum below its minimum; the range then shrinks to the single
  // value mv_min, so that clip3 never gets inverted bounds.
  for (int i = 0; i < 2; i++)
    if (mv_max[i] < mv_min[i]) mv_max[i] = mv_min[i];
}

void me_set_range(me_context_t *c, const int mv_min[2], const int mv_max[2]) {
  for (int i = 0; i < 2; i++) {
    c->mv_min[i] = mv_min[i];
    c->mv_max[i] = mv_max[i] < mv_min[i] ? mv_min[i] : mv_max[i];
    // Whole samples inside the range, 6 further in: the patterns measure a
    // few samples around a position that passed the check, and the
    // sub-sample passes move up to 2 samples from the full-sample result.
    const int lo = (c->mv_min[i] + 3) >> 2, hi = c->mv_max[i] >> 2;
    // The lower limit was rounded up and the upper one down, so both stay inside the
    // quarter-sample range: -98 to 101 gives -24 to 25, and -18 to 19 after the margins.
    c->mv_min_fpel[i] = lo + 6;
    c->mv_max_fpel[i] = hi - 6;
    if (c->mv_min_fpel[i] > c->mv_max_fpel[i]) {
      // A range narrower than the margins: search its middle only.
      const int mid = lo <= hi ? clip3(lo, hi, 0) : lo;
      c->mv_min_fpel[i] = c->mv_max_fpel[i] = mid;
    }
  }
}

// Level 1 has steps only for me_refine_qpel; from level 6 on all steps belong to the search, and
// me_refine_qpel returns at once.
const uint8_t me_subpel_iterations[12][4] = {
    {0, 0, 0, 0}, {1, 1, 0, 0}, {0, 1, 1, 0}, {0, 2, 1, 0}, {0, 2, 1, 1},  {0, 2, 1, 2},
    {0, 0, 2, 2}, {0, 0, 2, 2}, {0, 0, 4, 10}, {0, 0, 4, 10}, {0, 0, 4, 10}, {0, 0, 4, 10},
};

namespace {

// Cost of quarter-sample vector (mx, my) with the full-sample metric.
int qpel_search_cost(const me_state_t *s, int mx, int my) {
  const me_result_t *m = s->m;
  alignas(16) uint8_t buf[16 * 16];
  intptr_t stride = 16;
  // m->ref holds the unweighted planes, so the luma weight is applied here to keep this cost
  // comparable with the full-sample stage, which reads ref_weighted.
  const uint8_t *pix = s->c->mc->get_ref(buf, &stride, m->ref, m->stride, mx, my, s->bw, s->bh,
                                         m->weight ? &m->weight[0] : nullptr);
  return s->cmp(s->fenc, SRC_STRIDE, pix, stride) + me_mv_cost(m, mx, my);
}

}  // namespace

void me_search(const me_context_t *c, me_result_t *m, const int16_t (*mvc)[2], int mvc_count, int *halfpel_thresh) {
  me_state_t st;
  me_state_t *s = &st;
  const metric_choice_t *metric = c->metric;
  const int pixel = m->pixel;
  s->c = c;
  s->m = m;
  s->cmp = metric->search_cmp[pixel];
  s->cmp3 = metric->search_cmp3[pixel];
  s->cmp4 = metric->search_cmp4[pixel];
  s->fenc = m->fenc[0];
  s->fref = m->ref_weighted ? m->ref_weighted : m->ref[0];
  s->stride = m->stride;
  s->bw = block_width[pixel];
  s->bh = block_height[pixel];
  if (mvc_count > ME_CANDIDATES_MAX) mvc_count = ME_CANDIDATES_MAX;
  if (mvc_count < 0 || !mvc) mvc_count = 0;

  const int *fmin = c->mv_min_fpel, *fmax = c->mv_max_fpel;
  // Only the start is clamped to the range; vector costs are still counted from the unclamped
  // m->mvp.
  const int pmq[2] = {clip3(c->mv_min[0], c->mv_max[0], m->mvp[0]), clip3(c->mv_min[1], c->mv_max[1], m->mvp[1])};
  // Adding 2 before the shift rounds to the nearest whole sample: 5 becomes 1, 6 becomes 2.
  s->pmx = clip3(fmin[0], fmax[0], (pmq[0] + 2) >> 2);
  s->pmy = clip3(fmin[1], fmax[1], (pmq[1] + 2) >> 2);

  // Start: the best quarter-sample predictor from subme 3 on, else the
  // prediction in whole samples measured without its vector cost.
  int bpred_mx = 0, bpred_my = 0, bpred_cost = COST_MAX;
  int start_without_mv_cost = 0;
  if (c->subme >= 3) {
    bpred_mx = pmq[0];
    bpred_my = pmq[1];
    bpred_cost = qpel_search_cost(s, pmq[0], pmq[1]);
    for (int i = 0; i < mvc_count; i++) {
      const int mx = clip3(c->mv_min[0], c->mv_max[0], mvc[i][0]);
      const int my = clip3(c->mv_min[1], c->mv_max[1], mvc[i][1]);
      // Zero is left to the whole-sample check further down, and the prediction has been measured
      // already.
      if ((mx == 0 && my == 0) || (mx == pmq[0] && my == pmq[1])) continue;
      const int cost = qpel_search_cost(s, mx, my);
      if (cost < bpred_cost) {
        bpred_cost = cost;
        bpred_mx = mx;
        bpred_my = my;
      }
    }
    s->bmx = clip3(fmin[0], fmax[0], (bpred_mx + 2) >> 2);
    s->bmy = clip3(fmin[1], fmax[1], (bpred_my + 2) >> 2);
    // The rounded position is a different vector from the predictor, so it is measured afresh.
    // bpred_cost stays aside for the comparison after the pattern.
    s->bcost = COST_MAX;
    me_check_fpel(s, s->bmx, s->bmy);
  } else {
    s->bmx = s->pmx;
    s->bmy = s->pmy;
    s->bcost = s->cmp(s->fenc, SRC_STRIDE, s->fref + s->bmx + s->bmy * s->stride, s->stride);
    start_without_mv_cost = 1;
    for (int i = 0; i < mvc_count; i++) {
      const int mx = clip3(fmin[0], fmax[0], (mvc[i][0] + 2) >> 2);
      const int my = clip3(fmin[1], fmax[1], (mvc[i][1] + 2) >> 2);
      if ((mx == 0 && my == 0) || (mx == s->pmx && my == s->pmy)) continue;
      // A candidate's cost includes its vector cost, so once one is taken nothing is left to add
      // later.
      if (me_check_fpel(s, mx, my)) start_without_mv_cost = 0;
    }
  }
  const int pred_nonzero = c->subme >= 3 ? (pmq[0] || pmq[1]) : (s->pmx || s->pmy);
  if (pred_nonzero && me_fpel_inside(s, 0, 0) && me_check_fpel(s, 0, 0)) start_without_mv_cost = 0;
  const int start_mx = s->bmx, start_my = s->bmy, start_cost = s->bcost;

  // The default case serves both exhaustive methods, which need the row buffers me_context_init
  // allocates for them.
  switch (c->method) {
    case LORV_ME_DIA: me_search_dia(s); break;
    case LORV_ME_HEX: me_search_hex(s); break;
    case LORV_ME_UMH: me_search_umh(s, mvc, mvc_count); break;
    default: me_search_exhaustive(s); break;
  }

  int mx = 4 * s->bmx, my = 4 * s->bmy, bcost = s->bcost;
  // The start is still the best, so its missing vector cost is added now. With distortion 300 and
  // vector cost 8, other positions had to beat 300, and the start leaves with 308.
  if (start_without_mv_cost && s->bmx == start_mx && s->bmy == start_my && bcost == start_cost)
    bcost += me_mv_cost(m, mx, my);
  // The quarter-sample predictor returns if no whole position matched its cost; on a tie the
  // whole-sample result stays.
  if (c->subme >= 3 && bpred_cost < bcost) {
    mx = bpred_mx;
    my = bpred_my;
    bcost = bpred_cost;
  }
  m->mv[0] = (int16_t)mx;
  m->mv[1] = (int16_t)my;
  m->cost_mv = me_mv_cost(m, mx, my);
  m->cost = bcost;

  const uint8_t *it = me_subpel_iterations[c->subme];
  // Levels 0 and 1 skip this pass, so the vector and costs stored above are already the final
  // ones, apart from ref_cost.
  if (c->subme >= 2 && (it[2] || it[3]))
    me_subpel(c, m, bcost, it[2], it[3], c->early_exit ? halfpel_thresh : nullptr, 0);
  m->cost += m->ref_cost;
}

void me_refine_qpel(const me_context_t *c, me_result_t *m) {
  const uint8_t *it = me_subpel_iterations[c->subme];
  if (!it[0] && !it[1]) return;
  const int16_t mv0[2] = {m->mv[0], m->mv[1]};
  const int cost0 = m->cost - m->ref_cost;
  // Blocks of 8x8 and smaller start without their vector cost, which
  // favours the vector the search found.
  const int biased = m->pixel >= BLOCK_8x8;
  me_subpel(c, m, biased ? cost0 - m->cost_mv : cost0, it[0], it[1], nullptr, 1);
  // An unmoved vector gets its full cost back. With cost 520, ref_cost 20 and cost_mv 30,
  // refinement starts from 470 and the result is 520 again.
  if (biased && m->mv[0] == mv0[0] && m->mv[1] == mv0[1]) m->cost = cost0;
  m->cost += m->ref_cost;
}

void me_refine_qpel_refdupe(const me_context_t *c, me_result_t *m) {
  const int qpel = me_subpel_iterations[c->subme][3] < 2 ? me_subpel_iterations[c->subme][3] : 2;
  // The cost in m was measured on reference 0, so the vector is measured again here before
  // refining.
  const int cost = me_mode_cost(c, m, m->mv[0], m->mv[1]);
  me_subpel(c, m, cost, 0, qpel, nullptr, 1);
  m->cost += m->ref_cost;
}

int me_candidates_16x16(const me_candidate_input_t *in, int16_t (*mvc)[2]) {
  // At most 1 + 1 + 4 + 3 = 9 entries are added. The lambda does not check n, so mvc must have
  // room for them all.
  int n = 0;
  auto add = [&](int x, int y) {
    mvc[n][0] = (int16_t)clip3(INT16_MIN, INT16_MAX, x);
    mvc[n][1] = (int16_t)clip3(INT16_MIN, INT16_MAX, y);
    n++;
  };
  if (in->direct_valid) add(in->direct_mv[0], in->direct_mv[1]);
  // Half-resolution vectors are doubled to full resolution; add then clips, so 2 * 20000 is stored
  // as 32767.
  if (in->lowres_valid && in->lowres_mv[0] != 0x7fff) add(2 * in->lowres_mv[0], 2 * in->lowres_mv[1]);
  for (int i = 0; i < 4; i++) {
    // me_search skips zero entries as starts, but me_search_umh still counts them when it averages
    // the distance to the prediction.
    if (in->neighbour_valid[i])
      add(in->neighbour_mv[i][0], in->neighbour_mv[i][1]);
    else
      add(0, 0);
  }
  const int tc = clip3(0, 3, in->temporal_count);
  // Adding 128 rounds to nearest: at scale 128, a component of 5 gives 768 >> 8 = 3.
  for (int i = 0; i < tc; i++)
    add((in->temporal_mv[i][0] * in->temporal_scale + 128) >> 8, (in->temporal_mv[i][1] * in->temporal_scale + 128) >> 8);
  return n;
}
