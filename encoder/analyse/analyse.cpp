// Mode decision: per-slice and per-macroblock set-up, QP and lambdas, I-slice choice, and the cache update.
#include "encoder/analyse/analyse.h"

#include <math.h>
#include <stdarg.h>
#include <string.h>

#include "api/param_internal.h"
#include "base/intops.h"
#include "encoder/analyse/rd.h"
#include "encoder/analyse/rd_refine.h"
#include "encoder/state.h"

void analyse_log(const lorv_param_t *p, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  param_vlog(p, level, fmt, ap);
  va_end(ap);
}

namespace {

// Bits of an I_PCM macroblock: 8 per sample plus 16 for the header and
// alignment.
int pcm_bits(const mb_t *mb) {
  int chroma = mb->chroma_format == 3 ? 512 : mb->chroma_format == 2 ? 256 : 128;
  return 8 * (256 + chroma) + 16;
}

// Initialisation of the decision (costs, flags, vector range, fast intra,
// intra refresh).
void analyse_mb_init(mb_t *mb, analyse_t *a) {
  mb_decision_t *d = &a->d;
  const lorv_param_t *param = mb->param;

  d->i16x16_cost = d->i8x8_cost = d->i4x4_cost = d->chroma_cost = COST_MAX;
  d->i8x8_estimate = COST_MAX;
  d->chroma_done = 0;
  d->inter_cost = d->bi16x16_cost = COST_MAX;
  d->inter_type = P_L0;
  d->type = I_16x16;
  d->partition = PART_16x16;
  d->transform_8x8 = 0;
  d->skip_candidate = 0;
  d->direct_ok = 0;
  d->refresh_intra = d->no_topright = 0;
  for (int l = 0; l < 2; l++) {
    memset(&d->me16x16[l], 0, sizeof(d->me16x16[l]));
    d->me16x16[l].cost = COST_MAX;
    d->me16x16[l].ref = -1;
    d->bi16x16[l] = d->me16x16[l];
  }

  d->early_exit = param->subme < 11;
  d->rd_level = analyse_rd_level(param->subme, a->slice_type);
  if (d->rd_level > ANALYSE_RD_LEVEL_MAX) d->rd_level = ANALYSE_RD_LEVEL_MAX;
  // Without a coder to count bits there is no rate: metric decisions.
  if (!a->entropy) d->rd_level = 0;

  a->deblock_rd = param->subme >= 9 && mb->deblock_on && !mb->lossless && mb->func->deblock;
  d->pcm_cost = COST_MAX;
  if (d->rd_level > 0 && !(param->psy && param->psy_rd > 0.0f)) {
    int64_t c = ((int64_t)pcm_bits(mb) * d->lambda2 + 128) >> 8;
    if (c < COST_MAX) d->pcm_cost = (int)c;
  }

  // Vector range: the cache's range within the longest vector the level
  // allows.
  if (param->mv_range > 0) {
    const int r = 4 * param->mv_range;
    for (int i = 0; i < 2; i++) {
      mb->mv_min[i] = clip3(-r, r - 1, mb->mv_min[i]);
      mb->mv_max[i] = clip3(-r, r - 1, mb->mv_max[i]);
    }
  }
  if (mb->mv_limit_y_max > 0 && mb->mv_max[1] > mb->mv_limit_y_max) mb->mv_max[1] = mb->mv_limit_y_max;

  const int refresh = a->slice_type == SLICE_TYPE_P && a->refresh_col_first >= 0;
  if (refresh && mb->mb_x < a->refresh_col_first) {
    // Left of the refresh columns: no reference beyond 3 samples before
    // their right edge, which is not refreshed yet in the references.
    int right = 4 * (16 * (a->refresh_col_last + 1) - 3 - 16 * mb->mb_x - 16);
    if (mb->mv_max[0] > right) mb->mv_max[0] = right;
  }

  d->quick_intra = 0;
  const int preceding = mb->mb_xy - mb->first_mb;
  if (d->early_exit && preceding > 4) {
    if (a->subme <= 2) {
      d->quick_intra = 1;
    } else {
      int intra_near = 0;
      const int nb = mb->neighbour;
      if ((nb & MB_LEFT) && mb_is_intra(mb->type_of[mb->mb_left_xy])) intra_near = 1;
      if ((nb & MB_TOP) && mb_is_intra(mb->type_of[mb->mb_top_xy])) intra_near = 1;
      if ((nb & MB_TOPLEFT) && mb_is_intra(mb->type_of[mb->mb_topleft_xy])) intra_near = 1;
      if ((nb & MB_TOPRIGHT) && mb_is_intra(mb->type_of[mb->mb_topright_xy])) intra_near = 1;
      if (a->slice_type == SLICE_TYPE_P && a->ref0_type_of && mb_is_intra(a->ref0_type_of[mb->mb_xy])) intra_near = 1;
      d->quick_intra = !intra_near && preceding >= 3 * a->intra_mb_count;
    }
  }

  if (refresh && mb->mb_x >= a->refresh_col_first && mb->mb_x <= a->refresh_col_last) {
    d->refresh_intra = 1;
    d->quick_intra = 0;
    if (mb->mb_x == a->refresh_col_last) d->no_topright = 1;
  }
}

}  // namespace

// ---- Set-up --------------------------------------------------------------------

int analyse_rd_level(int subme, int slice_type) {
  int level = (subme >= 6) + (subme >= 8) + (subme >= 10);
  if (slice_type == SLICE_TYPE_B) level--;
  return level < 0 ? 0 : level;
}

void analyse_init(analyse_t *a, const analyse_costs_t *costs) {
  memset(a, 0, sizeof(*a));
  a->costs = costs;
  analyse_frame_init(a);
}

void analyse_free(analyse_t *a) {
  if (a->me_ready) me_context_free(&a->me);
  a->me_ready = 0;
}

void analyse_frame_init(analyse_t *a) {
  a->ref0_type_of = nullptr;
  a->refresh_col_first = a->refresh_col_last = -1;
  a->intra_mb_count = 0;
  a->direct_score[0] = a->direct_score[1] = 0;
}

void analyse_slice_init(analyse_t *a, const mb_t *mb) {
  const lorv_param_t *param = mb->param;
  const int s = param->subme;
  a->slice_type = mb->slice_type;
  // The candidate vectors start empty: with macroblock pairs the bottom
  // macroblock reads an entry of the row above its pair, which in a slice's
  // first pair row would be whatever the worker coded before (another band,
  // another frame).
  memset(a->mvr_row, 0, sizeof(a->mvr_row));
  memset(a->mvr_left, 0, sizeof(a->mvr_left));
  a->subme = a->slice_type == SLICE_TYPE_B && (s == 8 || s == 6) ? s - 1 : s;
  a->chroma_me = param->chroma_me &&
                 ((a->slice_type == SLICE_TYPE_P && a->subme >= 5) || (a->slice_type == SLICE_TYPE_B && a->subme >= 9));
  a->use_satd = !mb->lossless && s > 1;
  a->partitions = a->slice_type == SLICE_TYPE_I ? param->analyse_intra : param->analyse_inter;
  for (int l = 0; l < 2; l++) {
    int n = mb->ref_count[l];
    a->ref_count_class[l] = n <= 1 ? 0 : n == 2 ? 1 : 2;
  }
  if (param->ipratio > 0.0f) a->ip_offset = (int)lrintf(6.0f * log2f(param->ipratio));

  if (a->slice_type != SLICE_TYPE_I) {
    me_context_t *c = &a->me;
    if (a->me_ready && (c->method != param->me || c->me_range != (param->me_range < 1 ? 1 : param->me_range)))
      analyse_free(a);
    if (!a->me_ready) {
      // Without scratch the exhaustive searches fall back to the hexagon,
      // which needs none.
      if (me_context_init(c, mb->func->pixel, mb->func->metric, mb->func->mc, param->me, param->me_range, s, 0,
                          mb->chroma_format, param->subme < 11) < 0 &&
          me_context_init(c, mb->func->pixel, mb->func->metric, mb->func->mc, LORV_ME_HEX, param->me_range, s, 0,
                          mb->chroma_format, param->subme < 11) < 0)
        return;
      a->me_ready = 1;
    }
    // The slice's own subme level and chroma decision.
    c->subme = a->subme;
    c->chroma_me = a->chroma_me;
  }
}

int analyse_choose_qp(const mb_t *mb, const analyse_t *a, int rc_qp) {
  (void)a;
  const lorv_param_t *param = mb->param;
  if (param->aq_mode && param->subme < 10 && (rc_qp - mb->last_qp == 1 || mb->last_qp - rc_qp == 1)) return mb->last_qp;
  return rc_qp;
}

void analyse_init_qp(mb_t *mb, analyse_t *a, int qp) {
  mb_decision_t *d = &a->d;
  const lorv_param_t *param = mb->param;
  qp = clip3(0, LORV_QP_MAX, qp);
  const int chroma_qp = mb->chroma_qp_table[qp];
  d->qp = qp;
  d->lambda = lambda_by_qp[qp];
  d->lambda2 = lambda2_by_qp[qp];
  d->trellis_lambda2[0][0] = trellis_lambda2_by_qp[0][qp];
  d->trellis_lambda2[0][1] = trellis_lambda2_by_qp[1][qp];
  d->trellis_lambda2[1][0] = trellis_lambda2_by_qp[0][chroma_qp];
  d->trellis_lambda2[1][1] = trellis_lambda2_by_qp[1][chroma_qp];
  for (int c = 0; c < 2; c++)
    for (int i = 0; i < 2; i++) mb->trellis_lambda2[c][i] = d->trellis_lambda2[c][i];
  d->psy_lambda = d->lambda;
  d->chroma_lambda2_offset = chroma_lambda2_offset(qp, chroma_qp, param->psy);

  // Above QP 51 the coded QP stays 51 and noise reduction takes over,
  // harder at every step.
  if (qp > QUANT_QP_MAX_H264) {
    mb->nr_offset = mb->quant->nr_offset_emergency[qp - QUANT_QP_MAX_H264 - 1];
    mb->nr_residual_sum = a->nr_sum_emergency;
    mb->nr_count = a->nr_count_emergency;
  } else {
    mb->nr_offset = a->nr_offset;
    mb->nr_residual_sum = a->nr_sum;
    mb->nr_count = a->nr_count;
  }
  // Blocks coded during the analysis (skip probes, intra blocks) are
  // denoised only in the emergency range, whose state is always there; the
  // previous macroblock's decision must not leak in (its pointers may be
  // another range's).
  mb->denoise = qp > QUANT_QP_MAX_H264;
  mb_set_qp(mb, qp > QUANT_QP_MAX_H264 ? QUANT_QP_MAX_H264 : qp);
}

void analyse_load_costs(const mb_t *mb, analyse_t *a) {
  mb_decision_t *d = &a->d;
  const int qp = d->qp;
  d->mv_cost = analyse_mv_cost(a->costs, qp);
  for (int l = 0; l < 2; l++) d->ref_cost[l] = a->costs->ref_cost[qp][a->ref_count_class[l]];
  d->intra_mode_cost = a->costs->intra_mode_cost[qp];
  (void)mb;
}

// ---- I slices ---------------------------------------------------------------------

// The intra choice once the costs are known: 16x16, then (I slices) 4x4
// before 8x8 or (P and B slices) 8x8 before 4x4, each by strict
// improvement; PCM only when strictly cheaper still.
static int choose_intra(const mb_decision_t *d, int i4x4_first, int *cost) {
  int type = I_16x16, best = d->i16x16_cost;
  if (i4x4_first) {
    if (d->i4x4_cost < best) type = I_4x4, best = d->i4x4_cost;
    if (d->i8x8_cost < best) type = I_8x8, best = d->i8x8_cost;
  } else {
    if (d->i8x8_cost < best) type = I_8x8, best = d->i8x8_cost;
    if (d->i4x4_cost < best) type = I_4x4, best = d->i4x4_cost;
  }
  if (d->pcm_cost < best) type = I_PCM, best = d->pcm_cost;
  *cost = best;
  return type;
}

// The bound of the intra candidates RD measures: those within a quarter of
// the best metric cost (all of them without early termination).
int analyse_intra_rd_bound(const mb_decision_t *d, int best_metric) {
  if (!d->early_exit || best_metric >= COST_MAX) return COST_MAX;
  const int64_t b = (int64_t)best_metric * 5 / 4 + 1;
  return b < COST_MAX ? (int)b : COST_MAX;
}

void analyse_slice_i(mb_t *mb, analyse_t *a) {
  analyse_intra(mb, a, COST_MAX);
  mb_decision_t *d = &a->d;
  if (d->rd_level > 0) {
    int best = d->i16x16_cost;
    if (d->i4x4_cost < best) best = d->i4x4_cost;
    if (d->i8x8_cost < best) best = d->i8x8_cost;
    rd_intra_candidates(mb, a, analyse_intra_rd_bound(d, best));
  }
  int cost;
  a->d.type = choose_intra(&a->d, 1, &cost);
  a->d.partition = PART_16x16;
}

// ---- The whole macroblock ------------------------------------------------------

void macroblock_analyse(mb_t *mb, analyse_t *a, int rc_qp) {
  analyse_init_qp(mb, a, analyse_choose_qp(mb, a, rc_qp));
  analyse_mb_init(mb, a);
  mb->skip_mc_done = 0;
  mb->intra_done = 0;
  rd_mb_init(a);
  // Trellis inside decisions with --trellis 2, at the final encode from 1.
  const int trellis = mb->param->trellis;
  mb->trellis = trellis == 2;

  if (a->slice_type == SLICE_TYPE_I)
    analyse_slice_i(mb, a);
  else if (a->slice_type == SLICE_TYPE_P)
    analyse_slice_p(mb, a);
  else
    analyse_slice_b(mb, a);

  mb_decision_t *d = &a->d;
  if (d->rd_level >= 2 && mb_is_intra(d->type) && d->type != I_PCM)
    rd_refine_intra(mb, a);
  else if (d->rd_level >= 2)
    rd_refine_inter(mb, a);
  mb->trellis = trellis >= 1;
  if (mb_is_intra(d->type) && d->type != I_PCM && mb->chroma_format != 3) analyse_intra_chroma(mb, a);
  if (d->rd_level >= 3) {
    mb->trellis = trellis == 2;
    rd_qp(mb, a);
    mb->trellis = trellis >= 1;
  }
  if (analyse_update_cache(mb, a) < 0) {
    // A decision the cache cannot hold: code the 16x16 intra candidate.
    if (d->i16x16_cost == COST_MAX) analyse_intra(mb, a, COST_MAX);
    if (mb->chroma_format != 3) analyse_intra_chroma(mb, a);
    d->type = I_16x16;
    d->partition = PART_16x16;
    analyse_update_cache(mb, a);
  }

  // The search scratch lives from the first inter slice of a picture to its
  // last macroblock, so nothing stays allocated between pictures.
  if (mb->mb_xy == mb->mb_count - 1) analyse_free(a);

  const int emergency = d->qp > QUANT_QP_MAX_H264;
  mb->denoise = emergency || (mb->param->nr && !mb_is_intra(mb->type) && mb->nr_offset);
  if (mb_is_intra(mb->type)) a->intra_mb_count++;
}

// ---- Cache update ----------------------------------------------------------------

static void set_motion(mb_t *mb, int list, int bx, int by, int w, int h, const mb_motion_t *m) {
  mb_cache_set_ref(mb, list, bx, by, w, h, m->ref);
  mb_cache_set_mv(mb, list, bx, by, w, h, m->mv[0], m->mv[1]);
  mb_cache_set_mvd(mb, list, bx, by, w, h, m->mv[0] - m->mvp[0], m->mv[1] - m->mvp[1]);
}

// The same for a partition written in coding order: its prediction comes
// from the cache as the partitions before it left it, which is what the
// decoder sees (a refined vector may have moved an earlier partition since
// the search).
static void set_motion_coded_list(mb_t *mb, int list, int bx, int by, int w, int h, const mb_motion_t *m) {
  mb_motion_t c = *m;
  mb_cache_set_ref(mb, list, bx, by, w, h, m->ref);
  mb_predict_mv(mb, list, bx, by, w, h, m->ref, c.mvp);
  set_motion(mb, list, bx, by, w, h, &c);
}

static void set_motion_coded(mb_t *mb, int bx, int by, int w, int h, const mb_motion_t *m) {
  set_motion_coded_list(mb, 0, bx, by, w, h, m);
}

static void clear_motion(mb_t *mb, int list) {
  mb_cache_set_ref(mb, list, 0, 0, 4, 4, -1);
  mb_cache_set_mv(mb, list, 0, 0, 4, 4, 0, 0);
  mb_cache_set_mvd(mb, list, 0, 0, 4, 4, 0, 0);
}

// Whether the cache can hold the decision.
static int decision_valid(const mb_t *mb, const mb_decision_t *d) {
  if (d->type >= 0 && d->type < MB_TYPE_COUNT) {
    const mb_type_info_t *t = &mb_type_info[d->type];
    switch (t->partitions) {
      case 1:
        return 1;
      case 4:
        if (d->partition == PART_8x8) return 1;
        break;
      case 2:
        if (d->partition == PART_16x8 || d->partition == PART_8x16) return 1;
        // One 16x16 partition: both halves of the same lists.
        if (d->partition == PART_16x16 && t->lists[0] == t->lists[1]) return 1;
        if (d->type == P_L0) {
          analyse_log(mb->param, LORV_LOG_ERROR, "internal error P_L0 and partition=%d\n", d->partition);
          return 0;
        }
        break;
    }
  }
  analyse_log(mb->param, LORV_LOG_ERROR, "internal error (invalid MB type)\n");
  return 0;
}

int analyse_update_cache(mb_t *mb, analyse_t *a) {
  const mb_decision_t *d = &a->d;
  const int type = d->type;
  if (!decision_valid(mb, d)) return -1;
  mb->type = type;
  mb->partition = d->partition;
  mb->transform_8x8 = d->transform_8x8;
  switch (mb_is_halves(type) && type != P_L0 ? (int)B_L0_L0 : type) {
    case I_4x4:
      for (int i = 0; i < 16; i++) mb_set_intra4x4_mode(mb, i, d->i4x4_mode[i]);
      break;
    case I_8x8:
      for (int i = 0; i < 4; i++) mb_set_intra8x8_mode(mb, i, d->i8x8_mode[i]);
      break;
    case I_16x16:
      mb->intra16x16_mode = d->i16x16_mode;
      break;
    case I_PCM:
      break;
    case P_L0:
      if (d->partition == PART_16x8) {
        for (int i = 0; i < 2; i++) set_motion_coded(mb, 0, 2 * i, 4, 2, &d->me16x8[i]);
      } else if (d->partition == PART_8x16) {
        for (int i = 0; i < 2; i++) set_motion_coded(mb, 2 * i, 0, 2, 4, &d->me8x16[i]);
      } else {
        set_motion(mb, 0, 0, 0, 4, 4, &d->me16x16[0]);
      }
      clear_motion(mb, 1);
      break;
    case P_8x8:
      for (int i = 0; i < 4; i++) {
        const int bx = 2 * (i & 1), by = 2 * (i >> 1);
        mb->sub_partition[i] = d->sub_partition[i];
        switch (d->sub_partition[i]) {
          case SUB_L0_8x4:
            for (int k = 0; k < 2; k++) set_motion_coded(mb, bx, by + k, 2, 1, &d->me8x4[i][k]);
            break;
          case SUB_L0_4x8:
            for (int k = 0; k < 2; k++) set_motion_coded(mb, bx + k, by, 1, 2, &d->me4x8[i][k]);
            break;
          case SUB_L0_4x4:
            for (int k = 0; k < 4; k++) set_motion_coded(mb, bx + (k & 1), by + (k >> 1), 1, 1, &d->me4x4[i][k]);
            break;
          default:
            set_motion_coded(mb, bx, by, 2, 2, &d->me8x8[i]);
            break;
        }
      }
      clear_motion(mb, 1);
      break;
    case P_SKIP: {
      const mb_motion_t skip = {0, {d->skip_mv[0], d->skip_mv[1]}, {d->skip_mv[0], d->skip_mv[1]}, 0, 0};
      set_motion(mb, 0, 0, 0, 4, 4, &skip);
      clear_motion(mb, 1);
      break;
    }
    case B_L0_L0:  // every B type of one or two 16x16, 16x8 or 8x16 partitions
      if (d->partition != PART_16x16) {
        // Halves in coding order, each predicted from what precedes it.
        const int vertical = d->partition == PART_8x16;
        for (int i = 0; i < 2; i++) {
          const int bx = vertical ? 2 * i : 0, by = vertical ? 0 : 2 * i, w = vertical ? 2 : 4, h = vertical ? 4 : 2;
          for (int l = 0; l < 2; l++) {
            if (mb_type_info[type].lists[i] & (1 << l)) {
              set_motion_coded_list(mb, l, bx, by, w, h, &d->bhalf[l][i]);
            } else {
              mb_cache_set_ref(mb, l, bx, by, w, h, -1);
              mb_cache_set_mv(mb, l, bx, by, w, h, 0, 0);
              mb_cache_set_mvd(mb, l, bx, by, w, h, 0, 0);
            }
          }
        }
        break;
      }
      for (int l = 0; l < 2; l++) {
        if (mb_type_info[type].lists[0] & (1 << l))
          set_motion(mb, l, 0, 0, 4, 4, type == B_BI_BI ? &d->bi16x16[l] : &d->me16x16[l]);
        else
          clear_motion(mb, l);
      }
      break;
    case B_8x8:
      // In coding order: each block's vectors are predicted from those of
      // the blocks before it, direct ones included.
      for (int i = 0; i < 4; i++) {
        const int bx = 2 * (i & 1), by = 2 * (i >> 1);
        const int sub = d->sub_partition[i];
        mb->sub_partition[i] = sub;
        if (sub == SUB_DIRECT_8x8) {
          mb_cache_set_direct_8x8(mb, i);
          continue;
        }
        const int lists = sub == SUB_BI_8x8 ? 3 : sub == SUB_L1_8x8 ? 2 : 1;
        for (int l = 0; l < 2; l++) {
          if (lists & (1 << l)) {
            set_motion_coded_list(mb, l, bx, by, 2, 2, &d->b8x8[l][i]);
          } else {
            mb_cache_set_ref(mb, l, bx, by, 2, 2, -1);
            mb_cache_set_mv(mb, l, bx, by, 2, 2, 0, 0);
            mb_cache_set_mvd(mb, l, bx, by, 2, 2, 0, 0);
          }
        }
      }
      break;
    default:
      break;
  }
  if (mb_is_intra(type)) {
    mb->partition = PART_16x16;
    mb->transform_8x8 = type == I_8x8;
    if (mb->chroma_format != 3 && type != I_PCM) mb->chroma_pred_mode = d->chroma_mode;
    clear_motion(mb, 0);
    clear_motion(mb, 1);
  }
  return 0;
}
