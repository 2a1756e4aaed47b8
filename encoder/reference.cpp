// Decoded picture buffer upkeep, reference-list building and the slice header.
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
  *dup = *src;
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

// ---- Slice header ---------------------------------------------------------------

void slice_header_init(slice_header_t *sh, const slice_init_t *in, const dpb_t *dpb, const lorv_frame_t *fenc,
                       lorv_frame_t *fdec) {
  const lorv_param_t *param = in->param;
  const sps_t *sps = in->sps;
  const pps_t *pps = in->pps;
  memset(sh, 0, sizeof(*sh));
  sh->sps = sps;
  sh->pps = pps;
  sh->type = in->slice_type;
  sh->first_mb = 0;
  sh->last_mb = sps->mb_width * sps->mb_height - 1;
  sh->pps_id = pps->id;
  sh->frame_num = in->frame_num;
  sh->mbaff = param->interlaced;
  sh->field_pic = 0;
  sh->bottom_field = 0;
  sh->idr_pic_id = in->idr_pic_id;
  sh->redundant_pic_cnt = 0;
  fdec->frame_num = in->frame_num;

  sh->direct_auto_write =
      param->direct == LORV_DIRECT_PRED_AUTO && param->bframes > 0 && (param->stat_write || !param->stat_read);
  if (sh->type == SLICE_TYPE_B) {
    if (in->direct_from_stats >= 0) {
      sh->direct_spatial_mv_pred = in->direct_from_stats;
    } else if (dpb->ref_count[0] > 0 && dpb->ref_count[1] > 0 &&
               dpb->fref[1][0]->poc_l0ref0 == dpb->fref[0][0]->poc) {
      sh->direct_spatial_mv_pred = sh->direct_auto_write ? in->direct_score[0] > in->direct_score[1]
                                                         : param->direct == LORV_DIRECT_PRED_SPATIAL;
    } else {
      // Temporal direct would scale by a list-0 picture the co-located
      // frame did not use as its own list-0 reference.
      sh->direct_spatial_mv_pred = 1;
      sh->direct_auto_write = 0;
    }
  }

  sh->num_ref_idx_override = 0;
  sh->num_ref_idx_l0_active = 1;
  sh->num_ref_idx_l1_active = 1;
  if (in->idr_pic_id < 0) {
    sh->num_ref_idx_l0_active = dpb->ref_count[0] > 0 ? dpb->ref_count[0] : 1;
    sh->num_ref_idx_l1_active = dpb->ref_count[1] > 0 ? dpb->ref_count[1] : 1;
    if (sh->num_ref_idx_l0_active != pps->num_ref_idx_l0_default_active ||
        (sh->type == SLICE_TYPE_B && sh->num_ref_idx_l1_active != pps->num_ref_idx_l1_default_active))
      sh->num_ref_idx_override = 1;
  }

  // ref_pic_list_modification(): each entry names its reference by the
  // difference of its PicNum from the previous entry's (clause 8.2.4.3.1).
  // An abs_diff_pic_num_minus1 of MaxFrameNum - 1 names the same picture
  // again, which is how a duplicate follows its original.
  int max_frame_num_mask = (1 << sps->log2_max_frame_num) - 1;
  for (int l = 0; l < 2; l++) {
    int active = l == 0 ? sh->num_ref_idx_l0_active : sh->num_ref_idx_l1_active;
    int count = active < dpb->ref_count[l] ? active : dpb->ref_count[l];
    sh->ref_pic_list_order[l] = dpb->reorder[l] && count > 0;
    if (!sh->ref_pic_list_order[l]) continue;
    int pred = sh->frame_num;
    for (int i = 0; i < count; i++) {
      int diff = dpb->fref[l][i]->frame_num - pred;
      sh->ref_pic_list_order_cmd[l][i].idc = diff > 0;
      sh->ref_pic_list_order_cmd[l][i].arg = (abs(diff) - 1) & max_frame_num_mask;
      pred = dpb->fref[l][i]->frame_num;
    }
  }

  memcpy(sh->weight, fenc->weight, sizeof(sh->weight));
  sh->mmco_count = dpb->mmco_count;
  memcpy(sh->mmco, dpb->mmco, sizeof(sh->mmco));

  sh->cabac_init_idc = param->cabac_idc;
  sh->qp = in->global_qp < 51 ? in->global_qp : 51;
  sh->qp_delta = sh->qp - pps->pic_init_qp;

  int min_offset = param->deblock_alpha < param->deblock_beta ? param->deblock_alpha : param->deblock_beta;
  if (!param->deblock || (in->qp_constant && sh->qp + 2 * min_offset < 16))
    sh->deblocking_filter_idc = 1;
  else
    sh->deblocking_filter_idc = param->sliced_threads ? 2 : 0;
  sh->alpha_c0_offset = 2 * param->deblock_alpha;
  sh->beta_offset = 2 * param->deblock_beta;

  if (sps->poc_type == 0) {
    sh->poc = fdec->poc;
    if (param->interlaced) {
      sh->delta_poc_bottom = param->tff ? 1 : -1;
      sh->poc += sh->delta_poc_bottom == -1;
    } else {
      sh->delta_poc_bottom = 0;
    }
  }
  fdec->delta_poc[0] = sh->delta_poc_bottom == -1;
  fdec->delta_poc[1] = sh->delta_poc_bottom == 1;
}

int slice_header_needs_marking_repetition(const slice_header_t *sh, int frame_type, int bluray_compat) {
  return frame_type == FRAME_TYPE_BREF && bluray_compat && sh->mmco_count > 0;
}

namespace {

// One chroma plane of a weighted entry: an unweighted plane beside a
// weighted one gets the identity weight at the shared denominator.
void write_chroma_weight(bit_writer_t *s, const mc_weight_t *w, int denom) {
  if (frame_weight_is_set(w)) {
    bs_write_se(s, w->scale);
    bs_write_se(s, w->offset);
  } else {
    bs_write_se(s, 1 << denom);
    bs_write_se(s, 0);
  }
}

}  // namespace

void slice_header_write(bit_writer_t *s, const slice_header_t *sh, int nal_ref_idc) {
  const sps_t *sps = sh->sps;
  const pps_t *pps = sh->pps;
  if (sh->mbaff) {
    int first_x = sh->first_mb % sps->mb_width;
    int first_y = sh->first_mb / sps->mb_width;
    bs_write_ue_big(s, (uint32_t)(first_x + sps->mb_width * (first_y / 2)));
  } else {
    bs_write_ue_big(s, (uint32_t)sh->first_mb);
  }
  bs_write_ue(s, sh->type + 5);
  bs_write_ue(s, sh->pps_id);
  bs_write(s, sps->log2_max_frame_num, (uint32_t)sh->frame_num & ((1u << sps->log2_max_frame_num) - 1));
  if (!sps->frame_mbs_only) {
    bs_write1(s, (uint32_t)sh->field_pic);
    if (sh->field_pic) bs_write1(s, (uint32_t)sh->bottom_field);
  }
  if (sh->idr_pic_id >= 0) bs_write_ue_big(s, (uint32_t)sh->idr_pic_id);
  if (sps->poc_type == 0) {
    bs_write(s, sps->log2_max_poc_lsb, (uint32_t)sh->poc & ((1u << sps->log2_max_poc_lsb) - 1));
    if (pps->bottom_field_pic_order_in_frame_present && !sh->field_pic) bs_write_se(s, sh->delta_poc_bottom);
  }
  if (pps->redundant_pic_cnt_present) bs_write_ue(s, sh->redundant_pic_cnt);
  if (sh->type == SLICE_TYPE_B) bs_write1(s, (uint32_t)sh->direct_spatial_mv_pred);
  if (sh->type == SLICE_TYPE_P || sh->type == SLICE_TYPE_B) {
    bs_write1(s, (uint32_t)sh->num_ref_idx_override);
    if (sh->num_ref_idx_override) {
      bs_write_ue(s, sh->num_ref_idx_l0_active - 1);
      if (sh->type == SLICE_TYPE_B) bs_write_ue(s, sh->num_ref_idx_l1_active - 1);
    }
  }

  // ref_pic_list_modification() (clause 7.3.3.1)
  for (int l = 0; l < (sh->type == SLICE_TYPE_B ? 2 : sh->type == SLICE_TYPE_P ? 1 : 0); l++) {
    bs_write1(s, (uint32_t)sh->ref_pic_list_order[l]);
    if (!sh->ref_pic_list_order[l]) continue;
    int active = l == 0 ? sh->num_ref_idx_l0_active : sh->num_ref_idx_l1_active;
    for (int i = 0; i < active; i++) {
      bs_write_ue(s, sh->ref_pic_list_order_cmd[l][i].idc);
      bs_write_ue_big(s, (uint32_t)sh->ref_pic_list_order_cmd[l][i].arg);
    }
    bs_write_ue(s, 3);
  }

  // pred_weight_table() (clause 7.3.3.2); the encoder weights P slices only.
  if (pps->weighted_pred && sh->type == SLICE_TYPE_P) {
    int luma_denom = sh->weight[0][0].denom;
    int chroma_denom = sh->weight[0][1].denom;
    bs_write_ue(s, luma_denom);
    if (sps->chroma_format_idc) bs_write_ue(s, chroma_denom);
    for (int i = 0; i < sh->num_ref_idx_l0_active; i++) {
      const mc_weight_t *w = sh->weight[i];
      bs_write1(s, (uint32_t)frame_weight_is_set(&w[0]));
      if (frame_weight_is_set(&w[0])) {
        bs_write_se(s, w[0].scale);
        bs_write_se(s, w[0].offset);
      }
      if (!sps->chroma_format_idc) continue;
      int chroma = frame_weight_is_set(&w[1]) || frame_weight_is_set(&w[2]);
      bs_write1(s, (uint32_t)chroma);
      if (chroma) {
        write_chroma_weight(s, &w[1], chroma_denom);
        write_chroma_weight(s, &w[2], chroma_denom);
      }
    }
  }

  // dec_ref_pic_marking() (clause 7.3.3.3)
  if (nal_ref_idc) {
    if (sh->idr_pic_id >= 0) {
      bs_write1(s, 0);  // no_output_of_prior_pics_flag
      bs_write1(s, 0);  // long_term_reference_flag
    } else {
      bs_write1(s, sh->mmco_count > 0);  // adaptive_ref_pic_marking_mode_flag
      for (int i = 0; i < sh->mmco_count; i++) {
        bs_write_ue(s, 1);
        bs_write_ue_big(s, (uint32_t)(sh->mmco[i].difference_of_pic_nums - 1));
      }
      if (sh->mmco_count > 0) bs_write_ue(s, 0);
    }
  }

  if (pps->cabac && sh->type != SLICE_TYPE_I) bs_write_ue(s, sh->cabac_init_idc);
  bs_write_se(s, sh->qp_delta);
  if (pps->deblocking_filter_control_present) {
    bs_write_ue(s, sh->deblocking_filter_idc);
    if (sh->deblocking_filter_idc != 1) {
      bs_write_se(s, sh->alpha_c0_offset >> 1);
      bs_write_se(s, sh->beta_offset >> 1);
    }
  }
}
