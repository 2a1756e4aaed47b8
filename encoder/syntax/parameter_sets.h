// Sequence and picture parameter sets: derivation from the parameter block
// and their writers.
#pragma once
#include <stdint.h>

#include "api/lorv.h"
#include "core/bitstream.h"

// Index of the eight quantisation matrices (and of the scaling lists that
// carry them).
enum {
  PPS_CQM_4IY = 0,  // 4x4 intra luma
  PPS_CQM_4PY,      // 4x4 inter luma
  PPS_CQM_4IC,      // 4x4 intra chroma
  PPS_CQM_4PC,      // 4x4 inter chroma
  PPS_CQM_8IY,      // 8x8 intra luma
  PPS_CQM_8PY,      // 8x8 inter luma
  PPS_CQM_8IC,      // 8x8 intra chroma (4:4:4)
  PPS_CQM_8PC,      // 8x8 inter chroma (4:4:4)
  PPS_CQM_COUNT
};

// Chroma format of a colour-space code (flags ignored): 1 4:2:0, 2 4:2:2, 3 4:4:4.
int csp_chroma_format(int csp);

// hrd_parameters() of clause E.1.2, one CPB.
struct hrd_t {
  int cpb_cnt;
  int bit_rate_scale;
  int cpb_size_scale;
  int bit_rate_value;
  int cpb_size_value;
  int bit_rate_unscaled;  // bit/s
  int cpb_size_unscaled;  // bits
  int cbr;
  int initial_cpb_removal_delay_length;
  int cpb_removal_delay_length;
  int dpb_output_delay_length;
  int time_offset_length;
};

// vui_parameters() of clause E.1.1.
struct vui_t {
  int aspect_ratio_info_present;
  int sar_width, sar_height;
  int overscan_info_present;
  int overscan_appropriate;
  int signal_type_present;
  int video_format;
  int full_range;
  int color_description_present;
  int colorprim, transfer, colmatrix;
  int chroma_loc_info_present;
  int chroma_loc_top, chroma_loc_bottom;
  int timing_info_present;
  uint32_t num_units_in_tick;
  uint32_t time_scale;
  int fixed_frame_rate;
  int nal_hrd_present;
  int vcl_hrd_present;
  hrd_t hrd;
  int pic_struct_present;
  int bitstream_restriction;
  int motion_vectors_over_pic_boundaries;
  int max_bytes_per_pic_denom;
  int max_bits_per_mb_denom;
  int log2_max_mv_length_horizontal;
  int log2_max_mv_length_vertical;
  int num_reorder_frames;
  int max_dec_frame_buffering;
};

struct sps_t {
  int id;
  int profile_idc;
  int level_idc;
  int constraint_set0, constraint_set1, constraint_set2, constraint_set3;
  int chroma_format_idc;
  int lossless;  // qpprime_y_zero_transform_bypass_flag
  int log2_max_frame_num;
  int poc_type;
  int log2_max_poc_lsb;  // poc_type 0 only
  int num_ref_frames;
  int gaps_in_frame_num_allowed;
  int mb_width, mb_height;  // mb_height in frame macroblocks (even when not frame_mbs_only)
  int frame_mbs_only;
  int mb_adaptive_frame_field;
  int direct8x8_inference;
  int crop_present;
  struct {
    int left, right, top, bottom;  // luma samples; bottom (and top) per field when not frame_mbs_only
  } crop;
  int vui_present;
  vui_t vui;
};

struct pps_t {
  int id;
  int sps_id;
  int cabac;
  int bottom_field_pic_order_in_frame_present;
  int num_slice_groups;
  int num_ref_idx_l0_default_active;
  int num_ref_idx_l1_default_active;
  int weighted_pred;
  int weighted_bipred_idc;
  int pic_init_qp;
  int pic_init_qs;
  int chroma_qp_index_offset;
  int deblocking_filter_control_present;
  int constrained_intra_pred;
  int redundant_pic_cnt_present;
  int transform_8x8_mode;
  int cqm_preset;  // LORV_CQM_*
  // The eight matrices, in the transposed layout of the encoder's
  // transforms (entry 4x + y of a 4x4 block holds the weight of column x,
  // row y): static tables for the flat and JVT presets, `custom` for the
  // custom preset.
  const uint8_t *scaling_list[PPS_CQM_COUNT];
  uint8_t custom[PPS_CQM_COUNT][64];
};

// Flat (16) and JVT default matrices (H.264 Tables 7-3, 7-4), in the
// transposed layout.
extern const uint8_t cqm_flat16[64];
extern const uint8_t cqm_jvt4i[16], cqm_jvt4p[16], cqm_jvt8i[64], cqm_jvt8p[64];

// Derives the SPS from a validated parameter block.
void sps_init(sps_t *sps, int id, const lorv_param_t *param);
// Fills the HRD syntax values of the SPS from the VBV settings (kbit and
// kbit/s) once the timing is known.
void sps_init_hrd(sps_t *sps, int vbv_bufsize, int vbv_maxrate, int keyint, int cbr);
// Derives the PPS; custom matrices come from `param`, untouched.
void pps_init(pps_t *pps, int id, const lorv_param_t *param, const sps_t *sps);

// One RBSP each, ending with the trailing bits and a flush.
void sps_write(bit_writer_t *s, const sps_t *sps);
void pps_write(bit_writer_t *s, const sps_t *sps, const pps_t *pps);

// aspect_ratio_idc of H.264 Table E-1 for an exact pair, else 255 (Extended_SAR).
int sar_to_aspect_ratio_idc(int sar_width, int sar_height);
