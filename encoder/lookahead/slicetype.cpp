// Adaptive frame-type decision: B-frame placement (fast and trellis), scene cuts and flashes, keyframe limits, and the cost priming of the decided mini-GOP.
#include "encoder/lookahead/lookahead_frame.h"
#include "encoder/lookahead/slicetype.h"
#include "encoder/ratecontrol/ratecontrol.h"

#include <string.h>

#include "encoder/analyse/costs.h"
#include "encoder/lookahead/mbtree.h"
#include "encoder/lookahead/weights.h"

namespace {

void st_log(slicetype_t *st, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void st_log(slicetype_t *st, int level, const char *fmt, ...) {
  if (!st->log) return;
  va_list ap;
  va_start(ap, fmt);
  st->log(st->log_opaque, level, fmt, ap);
  va_end(ap);
}

// The GOP rules report their warnings through this.
void warn(void *opaque, const char *fmt, ...) {
  slicetype_t *st = (slicetype_t *)opaque;
  if (!st->log) return;
  va_list ap;
  va_start(ap, fmt);
  st->log(st->log_opaque, LORV_LOG_WARNING, fmt, ap);
  va_end(ap);
}

int scored_count(const slicetype_t *st) { return lowres_scored_mb_count(st->search->mb_width, st->search->mb_height); }

bool vbv_lookahead(const lorv_param_t *p) { return p->vbv_bufsize && p->rc_lookahead; }

int cost(slicetype_t *st, lorv_frame_t **frames, int p0, int p1, int b, int penalty = 0) {
  return frame_cost(st->search, frames, p0, p1, b, penalty);
}

// The plan's cost of a frame: with the macroblock-tree weighted by its
// offsets, as rate control will weigh the frame when it is coded.
void plan_cost(void *opaque, lorv_frame_t **frames, int p0, int p1, int b) {
  slicetype_t *st = (slicetype_t *)opaque;
  cost(st, frames, p0, p1, b);
  if (st->param->mbtree && !st->param->stat_read)
    mbtree_weight_costs(frames[b], b - p0, p1 - b, frames[b]->type == FRAME_TYPE_B, st->search->mb_width,
                        st->search->mb_height, 1, 0);
}

// Cost of coding frames 1..L after frames[0] as the path says ('P' or 'B'
// for frame j at path[j - 1]); stops adding once above `threshold`.
int path_cost(slicetype_t *st, lorv_frame_t **frames, const char *path, int threshold) {
  int total = 0, cur = 0, next = 0;
  while (path[next]) {
    next = cur + 1;
    while (path[next - 1] != 'P') next++;
    total += cost(st, frames, cur, next, next);
    if (total > threshold) break;
    if (st->param->b_pyramid != LORV_B_PYRAMID_NONE && next - cur > 2) {
      const int middle = cur + (next - cur) / 2;
      total += cost(st, frames, cur, next, middle);
      for (int b = cur + 1; b < middle && total < threshold; b++) total += cost(st, frames, cur, middle, b);
      for (int b = middle + 1; b < next && total < threshold; b++) total += cost(st, frames, middle, next, b);
    } else {
      for (int b = cur + 1; b < next && total < threshold; b++) total += cost(st, frames, cur, next, b);
    }
    cur = next;
  }
  return total;
}

// Best path of length L from the best shorter ones: the best path of
// length L - k - 1 followed by k B-frames and a P.
void trellis_search(slicetype_t *st, lorv_frame_t **frames, int length) {
  char paths[2][LOOKAHEAD_WINDOW_MAX + 1];
  int best_cost = COST_MAX, idx = 0;
  const int bframes = st->search->bframes;
  const int tries = bframes + 1 < length ? bframes + 1 : length;
  for (int path = 0; path < tries; path++) {
    const int prefix = length - path - 1;
    memcpy(paths[idx], st->best_paths[prefix % TRELLIS_ROWS], (size_t)prefix);
    memset(paths[idx] + prefix, 'B', (size_t)path);
    paths[idx][length - 1] = 'P';
    paths[idx][length] = 0;
    int c = path_cost(st, frames, paths[idx], best_cost);
    if (c < best_cost) {
      best_cost = c;
      idx ^= 1;
    }
  }
  memcpy(st->best_paths[length % TRELLIS_ROWS], paths[idx ^ 1], (size_t)length + 1);
}

void clear_scenecut(lorv_frame_t **frames, int first, int last) {
  for (int i = first; i <= last; i++) frames[i]->la->scenecut_flag = 0;
}

}  // namespace

int slicetype_analyses(const lorv_param_t *p) {
  return (p->bframes && p->b_adapt) || p->scenecut || p->mbtree || vbv_lookahead(p);
}

int scenecut_test(slicetype_t *st, lorv_frame_t **frames, int p0, int p1, int real) {
  const lorv_param_t *param = st->param;
  lorv_frame_t *f = frames[p1];
  if (real && param->frame_packing == 5 && (f->frame_number & 1)) return 0;
  cost(st, frames, p0, p1, p1);
  const int icost = f->la->cost_est[0][0], pcost = f->la->cost_est[p1 - p0][0];
  const float thresh_max = (float)param->scenecut / 100.f;
  const float thresh_min = param->keyint_min == param->keyint ? thresh_max : thresh_max * 0.25f;
  const int gop = f->frame_number - st->gop->last_keyframe;
  float bias;
  if (gop <= param->keyint_min / 4 || param->intra_refresh)
    bias = thresh_min / 4;
  else if (gop <= param->keyint_min)
    bias = thresh_min * (float)gop / (float)param->keyint_min;
  else
    bias = thresh_min + (thresh_max - thresh_min) * (float)(gop - param->keyint_min) /
                            (float)(param->keyint - param->keyint_min);
  const int cut = (double)pcost >= (1.0 - (double)bias) * (double)icost;
  if (cut && real) {
    const int imb = f->la->intra_mb_count[p1 - p0];
    st_log(st, LORV_LOG_DEBUG, "scene cut at %d Icost:%d Pcost:%d ratio:%.4f bias:%.4f gop:%d (imb:%d pmb:%d)\n",
           f->frame_number, icost, pcost, 1. - (double)pcost / icost, (double)bias, gop, imb, scored_count(st) - imb);
  }
  return cut;
}

int detect_scenecut(slicetype_t *st, lorv_frame_t **frames, int p0, int p1, int real, int num_frames,
                    int max_search) {
  const int bframes = st->search->bframes;
  // A cut that the next few frames undo is a flash; a scene that lasts no
  // longer than the window is not worth a keyframe either.
  if (real && bframes) {
    const int origmax = p0 + 1 + (st->param->b_adapt == LORV_B_ADAPT_TRELLIS ? bframes : 1);
    const int maxp1 = origmax < num_frames ? origmax : num_frames;
    for (int q = p1; q <= maxp1; q++)
      if (!scenecut_test(st, frames, p0, q, 0)) clear_scenecut(frames, p0 + 1, q);
    for (int q = p0; q <= maxp1; q++)
      if (origmax > max_search || (q < maxp1 && scenecut_test(st, frames, q, maxp1, 0))) frames[q]->la->scenecut_flag = 0;
  }
  if (!frames[p1]->la->scenecut_flag) return 0;
  return scenecut_test(st, frames, p0, p1, real);
}

void analyse_frame_types(slicetype_t *st, lorv_frame_t *last_nonb, lorv_frame_t *const *pending, int count,
                         int keyframe_mode) {
  const lorv_param_t *param = st->param;
  if (!last_nonb) return;
  lorv_frame_t *frames[LOOKAHEAD_WINDOW_MAX + 2];
  frames[0] = last_nonb;
  int limit = count < LOOKAHEAD_WINDOW_MAX ? count : LOOKAHEAD_WINDOW_MAX;
  if (param->deterministic) {
    const int d = keyframe_mode ? st->decision_length : st->decision_length + 1;
    if (d < limit) limit = d;
  }
  int k = 0;
  while (k < limit && pending[k]->type == FRAME_TYPE_AUTO) {
    frames[k + 1] = pending[k];
    k++;
  }
  if (!k) {
    if (param->mbtree) mbtree_analyse(st, frames, 0, keyframe_mode);
    return;
  }

  const int bframes = st->search->bframes;
  const int keyint_limit = param->keyint - frames[0]->frame_number + st->gop->last_keyframe - 1;
  const int orig = param->intra_refresh ? k : k < keyint_limit ? k : keyint_limit;
  int num = orig;
  if ((param->psy && param->mbtree) || vbv_lookahead(param)) {
    num = k;
  } else if (param->open_gop && num < k) {
    num++;
  } else if (num <= 0) {
    frames[1]->type = FRAME_TYPE_I;
    return;
  }

  if (param->scenecut && detect_scenecut(st, frames, 0, 1, 1, orig, k)) {
    frames[1]->type = FRAME_TYPE_I;
    return;
  }

  int reset_start;
  if (bframes) {
    int num_b = 0;
    if (param->b_adapt == LORV_B_ADAPT_TRELLIS) {
      if (num > 1) {
        memset(st->best_paths, 0, sizeof(st->best_paths));
        st->best_paths[1][0] = 'P';
        for (int j = 2; j <= num; j++) trellis_search(st, frames, j);
        const char *path = st->best_paths[num % TRELLIS_ROWS];
        while (path[num_b] == 'B') num_b++;
        for (int j = 1; j < num; j++) frames[j]->type = path[j - 1] == 'B' ? FRAME_TYPE_B : FRAME_TYPE_P;
      }
      frames[num]->type = FRAME_TYPE_P;
    } else if (param->b_adapt == LORV_B_ADAPT_FAST) {
      const int n = scored_count(st);
      int i = 0;
      while (i <= num - 2) {
        const int c2p1 = cost(st, frames, i, i + 2, i + 2, 1);
        if (frames[i + 2]->la->intra_mb_count[2] > n / 2) {
          frames[i + 1]->type = FRAME_TYPE_P;
          frames[i + 2]->type = FRAME_TYPE_P;
          i += 2;
          continue;
        }
        const int c1b1 = cost(st, frames, i, i + 2, i + 1);
        const int c1p0 = cost(st, frames, i, i + 1, i + 1);
        const int c2p0 = cost(st, frames, i + 1, i + 2, i + 2);
        if (c1p0 + c2p0 < c1b1 + c2p1) {
          frames[i + 1]->type = FRAME_TYPE_P;
          i += 1;
          continue;
        }
        frames[i + 1]->type = FRAME_TYPE_B;
        int j;
        const int last = i + bframes < num - 1 ? i + bframes : num - 1;
        for (j = i + 2; j <= last; j++) {
          const int pthresh = 300 - (50 - param->b_bias) * (j - i - 1) > 30 ? 300 - (50 - param->b_bias) * (j - i - 1) : 30;
          const int pcost = cost(st, frames, i, j + 1, j + 1, 1);
          if (pcost > pthresh * n || frames[j + 1]->la->intra_mb_count[j - i + 1] > n / 3) break;
          frames[j]->type = FRAME_TYPE_B;
        }
        frames[j]->type = FRAME_TYPE_P;
        i = j;
      }
      frames[num]->type = FRAME_TYPE_P;
      while (num_b < num && FRAME_TYPE_IS_B(frames[num_b + 1]->type)) num_b++;
    } else {
      num_b = num - 1 < bframes ? num - 1 : bframes;
      for (int j = 1; j < num; j++) frames[j]->type = j % (num_b + 1) ? FRAME_TYPE_B : FRAME_TYPE_P;
      frames[num]->type = FRAME_TYPE_P;
    }

    // A flash inside the first mini-GOP ends it early with a P frame.
    int analysed = num;
    for (int j = 1; j <= num_b; j++)
      if (param->scenecut && detect_scenecut(st, frames, j, j + 1, 0, orig, k)) {
        frames[j]->type = FRAME_TYPE_P;
        analysed = j;
        break;
      }
    reset_start = keyframe_mode ? 1 : num_b + 2 < analysed + 1 ? num_b + 2 : analysed + 1;
  } else {
    for (int j = 1; j <= num; j++) frames[j]->type = FRAME_TYPE_P;
    reset_start = keyframe_mode ? 1 : 2;
  }

  if (param->mbtree) mbtree_analyse(st, frames, num < param->keyint ? num : param->keyint, keyframe_mode);

  if (!param->intra_refresh) {
    for (int i = keyint_limit + 1 > 1 ? keyint_limit + 1 : 1; i <= num; i += param->keyint) {
      frames[i]->type = FRAME_TYPE_I;
      if (i + 1 < reset_start) reset_start = i + 1;
      if (param->open_gop && param->bluray_compat)
        while (i > 1 && FRAME_TYPE_IS_B(frames[i - 1]->type)) i--;
    }
  }

  if (vbv_lookahead(param)) {
    const double frame_seconds = param->fps_num > 0 && param->fps_den > 0 ? (double)param->fps_den / param->fps_num : 0.04;
    vbv_plan(frames, num + 1, keyframe_mode, frame_seconds, plan_cost, st);
  }

  for (int j = reset_start; j <= num; j++) frames[j]->type = FRAME_TYPE_AUTO;
}

int decide_frame_types(slicetype_t *st, lorv_frame_t *last_nonb, lorv_frame_t *const *pending, int count,
                       lorv_frame_t **out) {
  const lorv_param_t *param = st->param;
  if (count <= 0) return 0;
  // A later pass codes the first pass's types and its tree's offsets; past
  // the frames of the first pass (their type is left automatic) it goes on
  // at constant QP without adaptive B-frames, scene cuts or the tree, and
  // with at most one B-frame.
  lorv_param_t beyond;
  if (param->stat_read && pending[0]->type == FRAME_TYPE_AUTO) {
    beyond = *param;
    beyond.b_adapt = 0;
    beyond.scenecut = 0;
    beyond.mbtree = 0;
    if (beyond.bframes > 1) beyond.bframes = 1;
    param = &beyond;
  }
  if (!param->stat_read && slicetype_analyses(param)) analyse_frame_types(st, last_nonb, pending, count, 0);
  const int size = slicetype_fixed_next(st->gop, param, st->sps, pending, count, 1, out, warn, st);
  const int bframes = size - 1;
  lorv_frame_t *anchor = pending[bframes];

  lorv_frame_t *frames[LORV_BFRAME_MAX + 2];
  frames[0] = last_nonb;
  for (int i = 0; i <= bframes; i++) frames[i + 1] = pending[i];
  if (param->rc_method != LORV_RC_CQP && !last_nonb && FRAME_TYPE_IS_INTRA(anchor->type) && bframes == 0) {
    // The first frame: its intra cost is all rate control has to go on.
    cost(st, frames, 1, 1, 1);
  } else if (param->rc_method != LORV_RC_CQP && last_nonb) {
    // Costs rate control reads: the anchor, and under VBV each B-frame
    // against the references it will really have. A later pass, whose
    // frame types were not analysed, estimates the B-frames too: their
    // vectors seed the motion search.
    const int p1 = bframes + 1;
    const int p0 = FRAME_TYPE_IS_INTRA(anchor->type) ? p1 : 0;
    cost(st, frames, p0, p1, p1);
    if ((p0 != p1 || bframes > 0) && (param->vbv_bufsize || param->stat_read)) {
      cost(st, frames, p1, p1, p1);
      int b0 = 0;
      for (int b = 1; b <= bframes; b++) {
        int b1 = p1;
        if (frames[b]->type == FRAME_TYPE_B) {
          b1 = b + 1;
          while (b1 < p1 && frames[b1]->type == FRAME_TYPE_B) b1++;
        }
        cost(st, frames, b0, b1, b);
        if (frames[b]->type == FRAME_TYPE_BREF) b0 = b;
      }
    }
  }

  // Weights found while estimating costs belong to the estimate; only a P
  // anchor keeps the weights of its own decision-mode search.
  for (int i = 0; i <= bframes; i++)
    for (int p = 0; p < 3; p++) mc_weight_none(&pending[i]->weight[0][p]);
  if (!param->stat_read && anchor->type == FRAME_TYPE_P && param->weightp >= LORV_WEIGHTP_SIMPLE && last_nonb)
    weights_analyse(st->search, anchor, last_nonb, 0);
  for (int i = 0; i <= bframes; i++) pending[i]->la->weighted_lowres = nullptr;
  return size;
}
