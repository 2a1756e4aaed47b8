// The slice header (clause 7.3.3): set up from the frame's reference lists and marking, and written.
#pragma once
#include <stdint.h>

#include "core/bitstream.h"
#include "core/frame.h"
#include "encoder/reference.h"
#include "encoder/syntax/parameter_sets.h"

// slice_header() of clause 7.3.3 as the encoder writes it.
struct slice_header_t {
  const sps_t *sps;
  const pps_t *pps;
  int type;  // SLICE_TYPE_*, the same for every slice of the picture
  int first_mb, last_mb;
  int pps_id;
  int frame_num;  // written modulo MaxFrameNum
  int mbaff;
  int field_pic;
  int bottom_field;
  int idr_pic_id;  // -1 when not IDR
  int poc;         // pic_order_cnt_lsb before the modulo
  int delta_poc_bottom;
  int redundant_pic_cnt;
  int direct_spatial_mv_pred;
  int num_ref_idx_override;
  int num_ref_idx_l0_active, num_ref_idx_l1_active;
  int ref_pic_list_order[2];
  struct {
    int idc;  // modification_of_pic_nums_idc: 0 subtract, 1 add
    int arg;  // abs_diff_pic_num_minus1
  } ref_pic_list_order_cmd[2][LORV_REF_MAX];
  mc_weight_t weight[LORV_REF_MAX][3];  // pred_weight_table(), per list-0 entry and plane
  int mmco_count;
  mmco_t mmco[LORV_REF_MAX + 2];
  int cabac_init_idc;
  int qp;
  int qp_delta;
  int deblocking_filter_idc;
  int alpha_c0_offset, beta_offset;  // twice the slice_*_div2 values
  // Not syntax: analysis of this frame scores both direct modes, so that
  // automatic direct can choose for the next B-frames.
  int direct_auto_write;
};

// What the frame's slice header depends on besides its lists.
struct slice_init_t {
  const lorv_param_t *param;
  const sps_t *sps;
  const pps_t *pps;
  int slice_type;
  int idr_pic_id;   // -1 for frames other than IDR
  int frame_num;
  int global_qp;
  int qp_constant;  // every macroblock of the frame is coded at the global QP
  int direct_score[2];    // spatial and temporal scores gathered on earlier B-frames
  int direct_from_stats;  // direct_spatial_mv_pred_flag read from statistics, or -1
};

// The header of the frame's first slice (the slice writer copies it per
// slice). fdec receives its frame_num and field POC flags; fenc's weights
// become the header's.
void slice_header_init(slice_header_t *sh, const slice_init_t *in, const dpb_t *dpb, const lorv_frame_t *fenc,
                       lorv_frame_t *fdec);
// Writes the header; nal_ref_idc decides whether the marking is written.
void slice_header_write(bit_writer_t *s, const slice_header_t *sh, int nal_ref_idc);
// Whether a reference-B frame's header must be kept for the decoded
// reference picture marking repetition SEI.
int slice_header_needs_marking_repetition(const slice_header_t *sh, int frame_type, int bluray_compat);
