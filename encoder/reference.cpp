// Decoded picture buffer upkeep and reference-list building.
#include "encoder/reference.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "encoder/state.h"

namespace {

void release_all(lorv_frame_t **list, frame_pool_t *pool) {
  while (list[0]) frame_push_spare(pool, frame_shift(list));
}

void add_mmco(dpb_t *dpb, int frame_num, const lorv_frame_t *ref) {
  // At most one command per frame of the buffer.
  assert(dpb->mmco_count < (int)(sizeof(dpb->mmco) / sizeof(dpb->mmco[0])));
  if (dpb->mmco_count >= (int)(sizeof(dpb->mmco) / sizeof(dpb->mmco[0]))) return;
  mmco_t *m = &dpb->mmco[dpb->mmco_count++];
  m->difference_of_pic_nums = frame_num - ref->frame_num;
  m->poc = ref->poc;
}

struct distance_ctx_t {
  int frame_number;
  int frame_packing;
};

// Display distance of a reference from the frame being coded. With frame
// packing by temporal interleaving (type 5) frames come in view pairs: the
// pair distance counts, and the other view's frame comes last.
int display_distance(const lorv_frame_t *ref, const void *ctx) {
  const distance_ctx_t *c = (const distance_ctx_t *)ctx;
  int f = c->frame_number, r = ref->frame_number;
  if (c->frame_packing == 5) return abs((f & ~1) - (r & ~1)) + ((f ^ r) & 1);
  return abs(f - r);
}

// Inserts a weighted duplicate of list-0 entry 0 at index 1.
int insert_duplicate(dpb_t *dpb, frame_pool_t *pool, lorv_frame_t *fenc, const mc_weight_t w[3]) {
  lorv_frame_t *dup = frame_pop_blank_spare(pool);
  if (!dup) return -1;
  lorv_frame_t *src = dpb->fref[0][0];
  // A frame thread may still be publishing the progress of src: the copy
  // takes its counter under its lock (the duplicate's own is never used).
  if (src->has_sync) pthread_mutex_lock(&src->mutex);
  *dup = *src;
  if (src->has_sync) pthread_mutex_unlock(&src->mutex);
  dup->reference_count = 1;
  dup->orig = src;
  dup->is_duplicate = 1;

  int n = dpb->ref_count[0];
  int last = n < LORV_REF_MAX ? n : LORV_REF_MAX - 1;  // a full list loses its last entry
  for (int i = last; i > 1; i--) {
    dpb->fref[0][i] = dpb->fref[0][i - 1];
    memcpy(fenc->weight[i], fenc->weight[i - 1], sizeof(fenc->weight[i]));
  }
  dpb->fref[0][1] = dup;
  memcpy(fenc->weight[1], w, sizeof(fenc->weight[1]));
  dpb->ref_count[0] = last + 1;
  dpb->fref[0][dpb->ref_count[0]] = nullptr;
  dpb->reorder[0] = 1;
  return 0;
}

// A weight with these values, its functions chosen; false without the
// table that chooses them.
bool set_weight(const dpb_t *dpb, mc_weight_t *w, int scale, int denom, int offset) {
  if (!dpb->mc) return false;
  mc_weight_none(w);
  w->scale = scale;
  w->denom = denom;
  w->offset = offset;
  dpb->mc->weight_cache(dpb->mc, w);
  return true;
}

}  // namespace

void dpb_init(dpb_t *dpb, const sps_t *sps, const lorv_param_t *param, const mc_function_t *mc) {
  memset(dpb, 0, sizeof(*dpb));
  dpb->mc = mc;
  dpb->num_ref_frames = sps->num_ref_frames;
  dpb->num_reorder_frames = sps->vui.num_reorder_frames;
  dpb->max_dpb = sps->vui.max_dec_frame_buffering;
  dpb->max_ref0 = param->ref;
  dpb->max_ref1 = sps->vui.num_reorder_frames < param->ref ? sps->vui.num_reorder_frames : param->ref;
  dpb->ref_blind_dupe = -1;
}

void dpb_close(dpb_t *dpb, frame_pool_t *pool) {
  reference_release_duplicates(dpb, pool);
  release_all(dpb->reference, pool);
  frame_push_spare(pool, dpb->fdec);
  dpb->fdec = nullptr;
  dpb->fref[0][0] = dpb->fref[1][0] = nullptr;
  dpb->ref_count[0] = dpb->ref_count[1] = 0;
}

void dpb_sync(dpb_t *dst, const dpb_t *src, frame_pool_t *pool) {
  if (dst == src) return;
  reference_release_duplicates(dst, pool);
  for (lorv_frame_t *const *f = src->reference; *f; f++) frame_hold(pool, *f);
  release_all(dst->reference, pool);
  if (src->fdec) frame_hold(pool, src->fdec);
  frame_push_spare(pool, dst->fdec);
  *dst = *src;
  memset(dst->fref, 0, sizeof(dst->fref));
  dst->ref_count[0] = dst->ref_count[1] = 0;
  dst->fref_nearest[0] = dst->fref_nearest[1] = nullptr;
  dst->ref_blind_dupe = -1;
}

void dpb_frame_start(dpb_t *dpb) {
  dpb->mmco_count = 0;
  dpb->mmco_remove_from_end = 0;
  dpb->reorder[0] = dpb->reorder[1] = 0;
}

frame_coding_t frame_coding_of_type(int type, int b_pyramid) {
  switch (type) {
    case FRAME_TYPE_IDR: return {NAL_SLICE_IDR, NAL_PRIORITY_HIGHEST, SLICE_TYPE_I};
    case FRAME_TYPE_I: return {NAL_SLICE, NAL_PRIORITY_HIGH, SLICE_TYPE_I};
    case FRAME_TYPE_P: return {NAL_SLICE, NAL_PRIORITY_HIGH, SLICE_TYPE_P};
    case FRAME_TYPE_BREF:
      return {NAL_SLICE, b_pyramid == LORV_B_PYRAMID_STRICT ? NAL_PRIORITY_LOW : NAL_PRIORITY_HIGH, SLICE_TYPE_B};
    case FRAME_TYPE_B: return {NAL_SLICE, NAL_PRIORITY_DISPOSABLE, SLICE_TYPE_B};
    default:
      // Automatic and keyframe types are resolved by the frame-type decision.
      assert(!"frame type not decided");
      return {NAL_SLICE, NAL_PRIORITY_DISPOSABLE, SLICE_TYPE_B};
  }
}

int frame_poc(int frame_number, int last_idr) { return 2 * (frame_number - (last_idr > 0 ? last_idr : 0)); }

int reference_usable_count(const dpb_t *dpb) {
  int n = 0;
  for (lorv_frame_t *const *f = dpb->reference; *f; f++) n += !(*f)->corrupt;
  return n;
}

int reference_update(dpb_t *dpb, frame_pool_t *pool, int frame_threads) {
  if (dpb->fdec && !dpb->fdec->kept_as_ref) {
    if (frame_threads > 1) {
      frame_push_spare(pool, dpb->fdec);
      dpb->fdec = frame_pop_spare(pool, 1);
      if (!dpb->fdec) return -1;
    }
    return 0;
  }

  // The previous frame's commands, then its entry with the sliding window
  // of clause 8.2.5.3.
  for (int i = 0; i < dpb->mmco_count; i++)
    for (int j = 0; dpb->reference[j]; j++)
      if (dpb->reference[j]->poc == dpb->mmco[i].poc) {
        frame_push_spare(pool, frame_remove(dpb->reference, j));
        break;
      }
  if (dpb->fdec) {
    frame_push(dpb->reference, dpb->fdec);
    if (frame_list_count(dpb->reference) > dpb->num_ref_frames) frame_push_spare(pool, frame_shift(dpb->reference));
  }
  dpb->fdec = frame_pop_spare(pool, 1);
  return dpb->fdec ? 0 : -1;
}

void reference_reset(dpb_t *dpb, frame_pool_t *pool) { release_all(dpb->reference, pool); }

void reference_hierarchy_reset(dpb_t *dpb, frame_pool_t *pool, const lorv_param_t *param,
                               lorv_frame_t *const *current, int slice_type, int frame_num, int last_open_gop_poc) {
  // B-frames at the head of the coding order that are coded later than
  // their display position allows hold references the decoder must keep.
  int delay_frames = 0;
  for (int i = 0; current[i] && FRAME_TYPE_IS_B(current[i]->type); i++)
    delay_frames |= current[i]->coded_number != current[i]->frame_number + dpb->num_reorder_frames;
  if (param->b_pyramid != LORV_B_PYRAMID_STRICT && !delay_frames && last_open_gop_poc < 0) return;

  for (int i = 0; dpb->reference[i];) {
    lorv_frame_t *ref = dpb->reference[i];
    bool drop = (param->b_pyramid == LORV_B_PYRAMID_STRICT && ref->type == FRAME_TYPE_BREF) ||
                (ref->poc < last_open_gop_poc && slice_type != SLICE_TYPE_B);
    if (!drop) {
      i++;
      continue;
    }
    add_mmco(dpb, frame_num, ref);
    frame_push_spare(pool, frame_remove(dpb->reference, i));
    dpb->reorder[0] = 1;
  }
  if (param->b_pyramid) {
    int extra = frame_list_count(dpb->reference) + 2 - dpb->max_dpb;
    dpb->mmco_remove_from_end = extra > 0 ? extra : 0;
  }
}

void reference_check_reorder(dpb_t *dpb, int slice_type) {
  // A reference left out of the lists still has its place in the default
  // order, so any corrupt one shifts list 0.
  for (lorv_frame_t *const *f = dpb->reference; *f; f++)
    if ((*f)->corrupt) {
      dpb->reorder[0] = 1;
      return;
    }
  for (int l = 0; l <= (slice_type == SLICE_TYPE_B); l++)
    for (int i = 0; i + 1 < dpb->ref_count[l]; i++) {
      const lorv_frame_t *a = dpb->fref[l][i], *b = dpb->fref[l][i + 1];
      // Default orders (clause 8.2.4.2): P by descending PicNum; B list 0 by
      // descending POC, list 1 by ascending POC.
      bool wrong = slice_type == SLICE_TYPE_P ? a->frame_num < b->frame_num
                                              : (l == 0 ? a->poc < b->poc : a->poc > b->poc);
      if (wrong) {
        dpb->reorder[l] = 1;
        break;
      }
    }
}

void reference_order_by_use(dpb_t *dpb, lorv_frame_t *fdec, const int *counts, int count_n, int slice_type) {
  const int n = count_n < dpb->ref_count[0] ? count_n : dpb->ref_count[0];
  if (n < 2) return;
  for (int i = 0; i < dpb->ref_count[0]; i++)
    if (dpb->fref[0][i]->is_duplicate) return;
  int use[LORV_REF_MAX];
  for (int i = 0; i < n; i++) use[i] = counts[i];
  // Insertion sort: stable, and the lists are short.
  for (int i = 1; i < n; i++)
    for (int j = i; j > 0 && use[j] > use[j - 1]; j--) {
      const int u = use[j];
      use[j] = use[j - 1];
      use[j - 1] = u;
      lorv_frame_t *f = dpb->fref[0][j];
      dpb->fref[0][j] = dpb->fref[0][j - 1];
      dpb->fref[0][j - 1] = f;
    }
  reference_check_reorder(dpb, slice_type);
  for (int i = 0; i < dpb->ref_count[0]; i++) fdec->ref_poc[0][i] = dpb->fref[0][i]->poc;
}

int reference_build_lists(dpb_t *dpb, frame_pool_t *pool, const lorv_param_t *param, lorv_frame_t *fenc,
                          int slice_type, int frame_num) {
  lorv_frame_t *fdec = dpb->fdec;
  int poc = fdec->poc;
  // Duplicates live for one frame; any left from the last one go back now.
  reference_release_duplicates(dpb, pool);
  memset(dpb->fref, 0, sizeof(dpb->fref));
  dpb->ref_count[0] = dpb->ref_count[1] = 0;
  dpb->fref_nearest[0] = dpb->fref_nearest[1] = nullptr;
  dpb->ref_blind_dupe = -1;

  for (lorv_frame_t *const *f = dpb->reference; *f; f++) {
    if ((*f)->corrupt) continue;
    if ((*f)->poc < poc)
      dpb->fref[0][dpb->ref_count[0]++] = *f;
    else if ((*f)->poc > poc)
      dpb->fref[1][dpb->ref_count[1]++] = *f;
  }

  distance_ctx_t distance = {fenc->frame_number, param->frame_packing};
  for (int l = 0; l < 2; l++) {
    frame_sort(dpb->fref[l], dpb->ref_count[l], display_distance, &distance);
    for (int i = 0; i < dpb->ref_count[l]; i++) {
      lorv_frame_t *f = dpb->fref[l][i], *&nearest = dpb->fref_nearest[l];
      if (!nearest || (l == 0 ? f->poc > nearest->poc : f->poc < nearest->poc)) nearest = f;
    }
  }

  int drop = dpb->mmco_remove_from_end < dpb->ref_count[0] ? dpb->mmco_remove_from_end : dpb->ref_count[0];
  for (int i = dpb->ref_count[0] - 1; i >= dpb->ref_count[0] - drop; i--) add_mmco(dpb, frame_num, dpb->fref[0][i]);

  // I slices keep the commands that hold the buffer size but use no list.
  if (slice_type == SLICE_TYPE_I) {
    memset(dpb->fref, 0, sizeof(dpb->fref));
    dpb->ref_count[0] = dpb->ref_count[1] = 0;
    dpb->fref_nearest[0] = dpb->fref_nearest[1] = nullptr;
    fdec->ref_count[0] = fdec->ref_count[1] = 0;
    return 0;
  }

  reference_check_reorder(dpb, slice_type);

  if (dpb->ref_count[1] > dpb->max_ref1) dpb->ref_count[1] = dpb->max_ref1;
  int max0 = dpb->max_ref0 < param->ref ? dpb->max_ref0 : param->ref;
  if (dpb->ref_count[0] > max0) dpb->ref_count[0] = max0;
  if (slice_type == SLICE_TYPE_B && param->bluray_compat && dpb->ref_count[0] > 0) {
    int max_b = 1 + FRAME_TYPE_IS_B(dpb->fref[0][0]->type);
    if (dpb->ref_count[0] > max_b) dpb->ref_count[0] = max_b;
  }
  for (int l = 0; l < 2; l++)
    for (int i = dpb->ref_count[l]; i < LORV_REF_MAX + 3; i++) dpb->fref[l][i] = nullptr;

  if (slice_type == SLICE_TYPE_P && param->weightp > 0 && dpb->ref_count[0] > 0) {
    mc_weight_t *w = fenc->weight[0];
    // A scale of 2^denom is an offset alone.
    if (frame_weight_is_set(&w[0]) && w[0].scale == 1 << w[0].denom && !set_weight(dpb, &w[0], 1, 0, w[0].offset))
      return -1;
    if (param->weightp >= LORV_WEIGHTP_SMART && dpb->ref_count[0] > 1) {
      mc_weight_t dup[3];
      for (int p = 0; p < 3; p++) mc_weight_none(&dup[p]);
      if (!frame_weight_is_set(&w[0])) {
        // Every entry shares the luma denominator: the blind offset needs 0.
        w[0].denom = 0;
        if (!set_weight(dpb, &dup[0], 1, 0, -1) || insert_duplicate(dpb, pool, fenc, dup) < 0) return -1;
        dpb->ref_blind_dupe = 1;
      } else {
        if (insert_duplicate(dpb, pool, fenc, dup) < 0) return -1;
        if (w[0].offset > -128) {
          memcpy(dup, w, sizeof(dup));
          if (!set_weight(dpb, &dup[0], w[0].scale, w[0].denom, w[0].offset - 1) ||
              insert_duplicate(dpb, pool, fenc, dup) < 0)
            return -1;
          dpb->ref_blind_dupe = 1;
        }
      }
    }
  }

  for (int l = 0; l < 2; l++) {
    fdec->ref_count[l] = dpb->ref_count[l];
    for (int i = 0; i < dpb->ref_count[l]; i++) fdec->ref_poc[l][i] = dpb->fref[l][i]->poc;
  }
  return 0;
}

void reference_release_duplicates(dpb_t *dpb, frame_pool_t *pool) {
  for (int i = 0; dpb->fref[0][i];) {
    if (!dpb->fref[0][i]->is_duplicate) {
      i++;
      continue;
    }
    frame_push_blank_spare(pool, frame_remove(dpb->fref[0], i));
    dpb->ref_count[0]--;
  }
  dpb->ref_blind_dupe = -1;
}
