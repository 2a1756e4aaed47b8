// The slice header: set up from the frame's lists and weights, written with its list modifications, weights and marking.
#include "encoder/syntax/slice_header.h"

#include <stdlib.h>
#include <string.h>

#include "encoder/state.h"

// Turns the decisions made for a frame into slice header fields and then into bits.
// slice_header_init derives the fields from the parameter sets, the reference lists and the
// frame's weights, and also stores frame_num and the field POC flags in fdec; slice_header_write
// emits them in syntax order without changing them. The lists, marking commands and weights must
// therefore be final before init runs. The conditions in the writer follow the same SPS and PPS
// the header points to, so those must outlive it and match the ones sent to the decoder.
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

  // Scores are gathered only when automatic direct can use them: there must be B-frames, and a
  // pass that reads statistics without writing any does not need them.
  sh->direct_auto_write =
      param->direct == LORV_DIRECT_PRED_AUTO && param->bframes > 0 && (param->stat_write || !param->stat_read);
  if (sh->type == SLICE_TYPE_B) {
    // A mode recorded in the statistics takes precedence over both the scores and the configured
    // mode.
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
  // An IDR frame keeps one active entry per list and no override. Other frames take the list
  // sizes, raised to at least 1 because the syntax codes the count minus one; the override is set
  // when a count differs from the PPS default, and list 1 matters for B slices only.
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
      // Starting from frame_num 10, references 8 and 9 give diff -2 (idc 0, arg 1) and then +1
      // (idc 1, arg 0). For a duplicate diff is 0, and -1 under the mask becomes MaxFrameNum - 1:
      // with 4-bit frame numbers arg is 15, a subtraction of 16, which wraps back to the same
      // picture.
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
  // The global QP may exceed the range of the syntax, so it is capped at 51 before the delta to
  // the PPS value is taken.
  sh->qp = in->global_qp < 51 ? in->global_qp : 51;
  sh->qp_delta = sh->qp - pps->pic_init_qp;

  int min_offset = param->deblock_alpha < param->deblock_beta ? param->deblock_alpha : param->deblock_beta;
  // The filter's thresholds are zero for an index below 16, so at a constant QP that low it would
  // change nothing and is switched off. QP 19 with a smaller offset of -2 gives 15 and disables
  // it; QP 20 gives 16 and keeps it. When the QP varies, some macroblocks may lie higher, so the
  // test does not apply.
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
      // With the bottom field first, the top field's count is one higher and the delta of -1
      // brings the bottom field back to the frame's POC. For POC 8 the header carries 9 and -1.
      sh->poc += sh->delta_poc_bottom == -1;
    } else {
      sh->delta_poc_bottom = 0;
    }
  }
  fdec->delta_poc[0] = sh->delta_poc_bottom == -1;
  fdec->delta_poc[1] = sh->delta_poc_bottom == 1;
}

// Asks for the repetition only when the header of a reference B-frame really carries marking
// commands and Blu-ray compatibility is on.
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
    // At denominator 5 this is a scale of 32 with offset 0, which after the shift by 5 returns the
    // prediction unchanged.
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
    // With MBAFF the address counts macroblock pairs. In a picture 10 macroblocks wide, first_mb
    // 43 is column 3 of row 4 and is written as 3 + 10 * 2 = 23.
    bs_write_ue_big(s, (uint32_t)(first_x + sps->mb_width * (first_y / 2)));
  } else {
    bs_write_ue_big(s, (uint32_t)sh->first_mb);
  }
  // The codes from 5 upwards promise that all slices of the picture share this type, so slices of
  // one picture must not differ in type.
  bs_write_ue(s, sh->type + 5);
  bs_write_ue(s, sh->pps_id);
  // Only the low bits are sent: with log2_max_frame_num 4, frame number 18 goes out as 2. bs_write
  // gets a value that fits its field width.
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
    // Writes one command per active entry, so the commands filled in by slice_header_init must
    // cover the whole active list. The code 3 after the loop ends the commands.
    for (int i = 0; i < active; i++) {
      bs_write_ue(s, sh->ref_pic_list_order_cmd[l][i].idc);
      bs_write_ue_big(s, (uint32_t)sh->ref_pic_list_order_cmd[l][i].arg);
    }
    bs_write_ue(s, 3);
  }

  // pred_weight_table() (clause 7.3.3.2); the encoder weights P slices only.
  if (pps->weighted_pred && sh->type == SLICE_TYPE_P) {
    int luma_denom = sh->weight[0][0].denom;
    // Either chroma plane may be weighted alone; the other is written as
    // the identity at the weighted one's denominator.
    const mc_weight_t *w0 = sh->weight[0];
    // Both chroma planes share one denominator in the syntax, so two weighted planes must have
    // equal ones. It is 0 when neither plane of the first entry is weighted.
    int chroma_denom = frame_weight_is_set(&w0[1]) ? w0[1].denom : frame_weight_is_set(&w0[2]) ? w0[2].denom : 0;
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
      // Each operation is code 1 with the difference minus one, and a 0 closes the list. The
      // closing 0 belongs to the adaptive mode only and is left out when the flag above is 0.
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
    // Offsets exist in the syntax only while the filter is on. They are held doubled, so the shift
    // restores the coded value: -6 is written as -3.
    if (sh->deblocking_filter_idc != 1) {
      bs_write_se(s, sh->alpha_c0_offset >> 1);
      bs_write_se(s, sh->beta_offset >> 1);
    }
  }
}
