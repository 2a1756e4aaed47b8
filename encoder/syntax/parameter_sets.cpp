// Sequence and picture parameter sets (clauses 7.3.2.1, 7.3.2.2, Annex E).
#include "encoder/syntax/parameter_sets.h"

#include <string.h>

#include "base/intops.h"

// Derives the H.264 sequence and picture parameter sets from the encoder parameters and serialises
// them as bit strings. sps_init fills the whole SPS, and sps_init_hrd then computes the HRD fields
// from the timing and DPB values stored there, so it has to run second and before sps_write.
// pps_init takes only the id from the SPS, while pps_write also needs its chroma format to know
// how many 8x8 lists to send. Scaling matrices are held as pointers, to the shared tables here or
// to the PPS's own copies, in a transposed layout that the scan tables match.
const uint8_t cqm_flat16[64] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                                16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                                16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                                16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};

// Default_4x4_Intra/Inter and Default_8x8_Intra/Inter (Tables 7-3, 7-4).
// The matrices are symmetric, so the transposed layout equals the raster one.
const uint8_t cqm_jvt4i[16] = {6, 13, 20, 28, 13, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42};
const uint8_t cqm_jvt4p[16] = {10, 14, 20, 24, 14, 20, 24, 27, 20, 24, 27, 30, 24, 27, 30, 34};
const uint8_t cqm_jvt8i[64] = {6,  10, 13, 16, 18, 23, 25, 27, 10, 11, 16, 18, 23, 25, 27, 29,
                               13, 16, 18, 23, 25, 27, 29, 31, 16, 18, 23, 25, 27, 29, 31, 33,
                               18, 23, 25, 27, 29, 31, 33, 36, 23, 25, 27, 29, 31, 33, 36, 38,
                               25, 27, 29, 31, 33, 36, 38, 40, 27, 29, 31, 33, 36, 38, 40, 42};
const uint8_t cqm_jvt8p[64] = {9,  13, 15, 17, 19, 21, 22, 24, 13, 13, 17, 19, 21, 22, 24, 25,
                               15, 17, 19, 21, 22, 24, 25, 27, 17, 19, 21, 22, 24, 25, 27, 28,
                               19, 21, 22, 24, 25, 27, 28, 30, 21, 22, 24, 25, 27, 28, 30, 32,
                               22, 24, 25, 27, 28, 30, 32, 33, 24, 25, 27, 28, 30, 32, 33, 35};

// Zig-zag scans (clauses 8.5.6, 8.5.7) over the transposed layout: scan
// position k -> index 4x + y (8x + y) of the coefficient at column x, row y.
static const uint8_t zigzag4_transposed[16] = {0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15};
// Scan position 1 maps to 8 = 8 * 1 + 0, column 1 of row 0, and position 2 maps to 1, column 0 of
// row 1. A raster-order scan table would swap these two and misplace asymmetric custom matrices.
static const uint8_t zigzag8_transposed[64] = {
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40, 33, 26, 19, 12, 5,  6,
    13, 20, 27, 34, 41, 48, 56, 49, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58,
    51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};

// sar_width:sar_height of aspect_ratio_idc 1..16 (Table E-1).
static const int sar_table[16][2] = {{1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11},
                                     {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11}, {64, 33},
                                     {160, 99}, {4, 3},  {3, 2},   {2, 1}};

// Relies on the numeric order of the LORV_CSP_* constants: I420 to NV12 give 4:2:0, I444 and above
// give 4:4:4, and whatever remains gives 4:2:2. The mask first strips flag bits that would upset
// the range tests.
int csp_chroma_format(int csp) {
  csp &= LORV_CSP_MASK;
  if (csp >= LORV_CSP_I444) return 3;
  if (csp >= LORV_CSP_I420 && csp <= LORV_CSP_NV12) return 1;
  return 2;
}

// The pair has to match a table row exactly and is not reduced first: 12:11 gives 2, but 24:22
// gives 255.
int sar_to_aspect_ratio_idc(int sar_width, int sar_height) {
  for (int i = 0; i < 16; i++)
    if (sar_table[i][0] == sar_width && sar_table[i][1] == sar_height) return i + 1;
  // 255 is Extended_SAR, after which sps_write sends width and height explicitly.
  return 255;
}

// Returns the smallest exponent, at least n, whose power of two is strictly greater than value.
// From n = 4, 15 gives 4 and 16 gives 5.
static int smallest_log2_above(int n, int64_t value) {
  while (((int64_t)1 << n) <= value) n++;
  return n;
}

// The order of steps matters: the profile decides the constraint flags and the level coding, the
// DPB size feeds the frame_num range, and frame_mbs_only has to be known before the height is
// rounded and the crop computed.
void sps_init(sps_t *sps, int id, const lorv_param_t *param) {
  int csp = param->csp & LORV_CSP_MASK;
  memset(sps, 0, sizeof(*sps));
  sps->id = id;
  sps->chroma_format_idc = csp_chroma_format(csp);
  // Transform bypass exists only in the High 4:4:4 Predictive profile, so constant QP 0 forces
  // profile 244 below, even for 4:2:0 input.
  sps->lossless = param->rc_method == LORV_RC_CQP && param->qp == 0;

  // The tests run from the most demanding feature to the least, so the first match is the lowest
  // of these profiles that covers the stream. For example, 4:2:0 with CABAC gives 77, and adding
  // the 8x8 transform gives 100.
  if (sps->lossless || sps->chroma_format_idc == 3)
    sps->profile_idc = 244;
  else if (sps->chroma_format_idc == 2)
    sps->profile_idc = 122;
  else if (param->dct8x8 || param->cqm != LORV_CQM_FLAT)
    sps->profile_idc = 100;
  else if (param->cabac || param->bframes > 0 || param->interlaced || param->fake_interlaced || param->weightp > 0)
    sps->profile_idc = 77;
  else
    sps->profile_idc = 66;

  sps->constraint_set0 = sps->profile_idc == 66;
  // Set for profile 66 as well as 77: pps_init uses one slice group and no redundant pictures, two
  // Baseline tools that Main lacks.
  sps->constraint_set1 = sps->profile_idc <= 77;
  sps->level_idc = param->level_idc;
  if (param->level_idc == 9 && sps->profile_idc <= 77) {
    // Level 1b of the Baseline and Main profiles is level_idc 11 with
    // constraint_set3_flag (clause A.3.1).
    sps->level_idc = 11;
    sps->constraint_set3 = 1;
  }
  // Strictly above 100, so only profiles 122 and 244 get the flag here.
  if (param->keyint == 1 && sps->profile_idc > 100) sps->constraint_set3 = 1;  // intra profiles

  vui_t *vui = &sps->vui;
  vui->num_reorder_frames = param->b_pyramid ? 2 : param->bframes ? 1 : 0;
  // The DPB size is the largest of the reference count, the requested size, the reorder depth plus
  // one, and 4 with a B pyramid or 1 without, capped at 16. With 3 references, no larger requested
  // size and a pyramid, the reorder depth asks for 3 and the pyramid minimum raises it to 4.
  int dpb = param->ref;
  if (param->dpb_size > dpb) dpb = param->dpb_size;
  if (vui->num_reorder_frames + 1 > dpb) dpb = vui->num_reorder_frames + 1;
  if ((param->b_pyramid ? 4 : 1) > dpb) dpb = param->b_pyramid ? 4 : 1;
  vui->max_dec_frame_buffering = dpb < 16 ? dpb : 16;
  // The comparison yields 0 or 1, so a strict pyramid gives up one reference frame: a DPB of 4
  // leaves 3.
  sps->num_ref_frames = vui->max_dec_frame_buffering - (param->b_pyramid == LORV_B_PYRAMID_STRICT);
  // With only keyframes nothing is referenced, so both sizes drop to 0. This has to precede the
  // frame_num calculation, which reads the DPB size.
  if (param->keyint == 1) {
    sps->num_ref_frames = 0;
    vui->max_dec_frame_buffering = 0;
  }

  sps->mb_width = (param->width + 15) / 16;
  sps->mb_height = (param->height + 15) / 16;
  sps->frame_mbs_only = !(param->interlaced || param->fake_interlaced);
  // Field coding works on pairs of macroblock rows, and sps_write sends half this height. 720
  // lines give 45 rows, rounded up to 46; the extra row is cropped away below.
  if (!sps->frame_mbs_only) sps->mb_height = (sps->mb_height + 1) & ~1;
  sps->mb_adaptive_frame_field = param->interlaced;
  // The standard requires this flag whenever frame_mbs_only is 0; it is kept at 1 for progressive
  // streams too.
  sps->direct8x8_inference = 1;

  int64_t max_frame_num = (int64_t)vui->max_dec_frame_buffering * (param->b_pyramid ? 2 : 1) + 1;
  if (param->intra_refresh) {
    // With intra refresh, frame_num also has to span the recovery period, bounded by the smaller
    // of the picture width in macroblocks less one and keyint, plus the B frames. A width of 1920
    // with keyint 250 and 3 B frames gives 119 + 3 = 122, hence 7 bits.
    int64_t recovery =
        (sps->mb_width - 1 < param->keyint ? sps->mb_width - 1 : param->keyint) + (int64_t)param->bframes;
    if (recovery > max_frame_num) max_frame_num = recovery;
  }
  sps->log2_max_frame_num = smallest_log2_above(4, max_frame_num);

  // Type 2 derives the picture order from frame_num and costs no slice header bits, but it
  // requires output order to equal decoding order, which B frames break.
  sps->poc_type = param->bframes > 0 || param->interlaced ? 0 : 2;
  if (sps->poc_type == 0) {
    int64_t delta = (int64_t)(param->bframes + 2) * (param->b_pyramid ? 2 : 1) * 2;
    // A decoder detects wrap-around by comparing against half the LSB range, so the range has to
    // exceed twice the largest distance. Three B frames with a pyramid give delta 20, and 2 * 20 =
    // 40 needs 6 bits.
    sps->log2_max_poc_lsb = smallest_log2_above(4, 2 * delta);
  }
  sps->gaps_in_frame_num_allowed = 0;

  // Crop offsets of the bottom (and top) edge count field rows when the
  // stream is not frame-only: CropUnitY covers both fields (clause 7.4.2.1.1).
  int field_shift = !sps->frame_mbs_only;
  sps->crop.left = (int)param->crop_left;
  sps->crop.top = (int)param->crop_top >> field_shift;
  // The padding up to whole macroblocks is added to the caller's crop. Progressive 1080 lines are
  // coded as 1088, so the bottom crop grows by 8. Values here are luma samples, with top and
  // bottom halved for streams that are not frame-only; sps_write converts them to chroma units.
  sps->crop.right = (int)param->crop_right + 16 * sps->mb_width - param->width;
  sps->crop.bottom = ((int)param->crop_bottom + 16 * sps->mb_height - param->height) >> field_shift;
  sps->crop_present = sps->crop.left || sps->crop.top || sps->crop.right || sps->crop.bottom;

  sps->vui_present = 1;
  vui->aspect_ratio_info_present = param->sar_width > 0 && param->sar_height > 0;
  if (vui->aspect_ratio_info_present) {
    vui->sar_width = param->sar_width;
    vui->sar_height = param->sar_height;
  }
  // 1 signals overscan as not appropriate and 2 as appropriate; other values leave the information
  // out.
  vui->overscan_info_present = param->overscan == 1 || param->overscan == 2;
  vui->overscan_appropriate = param->overscan == 2;

  int rgb = csp >= LORV_CSP_BGR;
  // Here and below, out-of-range values become the code for "unspecified": 5 for the video format,
  // 2 for the colour fields. Full range instead defaults to on for RGB input and off otherwise.
  vui->video_format = param->videoformat >= 0 && param->videoformat <= 5 ? param->videoformat : 5;
  vui->full_range = param->fullrange >= 0 && param->fullrange <= 1 ? param->fullrange : rgb;
  vui->colorprim = param->colorprim >= 0 && param->colorprim <= 8 ? param->colorprim : 2;
  vui->transfer = param->transfer >= 0 && param->transfer <= 10 ? param->transfer : 2;
  // RGB input defaults to matrix 0, the identity. As that differs from 2, the colour description
  // is then sent even if nothing else was set.
  vui->colmatrix = param->colormatrix >= 0 && param->colormatrix <= 8 ? param->colormatrix : rgb ? 0 : 2;
  vui->color_description_present = vui->colorprim != 2 || vui->transfer != 2 || vui->colmatrix != 2;
  // The block is sent only when a field differs from what a decoder infers in its absence.
  vui->signal_type_present = vui->video_format != 5 || vui->full_range || vui->color_description_present;

  vui->chroma_loc_info_present = param->chromaloc >= 1 && param->chromaloc <= 5;
  if (vui->chroma_loc_info_present) vui->chroma_loc_top = vui->chroma_loc_bottom = param->chromaloc;

  vui->timing_info_present = param->timebase_num && param->timebase_den;
  if (vui->timing_info_present) {
    vui->num_units_in_tick = param->timebase_num;
    // H.264 counts two ticks per frame, so the rate is doubled: a timebase of 1/25 becomes 1 and
    // 50.
    vui->time_scale = param->timebase_den * 2;
    vui->fixed_frame_rate = !param->vfr_input;
  }

  // The HRD scales, values and field lengths are still 0 at this point. When this flag is set,
  // sps_init_hrd has to fill them before sps_write.
  vui->nal_hrd_present = param->nal_hrd != LORV_NAL_HRD_NONE;
  vui->vcl_hrd_present = 0;
  vui->hrd.cpb_cnt = 1;
  vui->hrd.cbr = param->nal_hrd == LORV_NAL_HRD_CBR;
  vui->pic_struct_present = param->pic_struct;

  vui->bitstream_restriction = 1;
  vui->motion_vectors_over_pic_boundaries = 1;
  vui->max_bytes_per_pic_denom = 0;
  vui->max_bits_per_mb_denom = 0;
  // Also derived (for the level search) before the range is validated.
  int64_t mv = 4 * (int64_t)param->mv_range - 1;
  // A range of 0 would give -1, and shifting a negative value right never reaches 0, so the loop
  // below would not end.
  if (mv < 1) mv = 1;
  int log2_mv = 0;
  while ((mv >> (log2_mv + 1)) != 0) log2_mv++;
  // The result is the bit length of the largest quarter-sample value: a range of 512 gives 2047,
  // hence 11.
  vui->log2_max_mv_length_horizontal = vui->log2_max_mv_length_vertical = log2_mv + 1;
}

// __builtin_ctz is undefined for 0, hence the separate case. A zero rate or size then gets scale
// 15 and value 0.
static int trailing_zero_bits(uint32_t v) { return v ? __builtin_ctz(v) : 32; }

// Counts the bits needed to hold v: 8 gives 4, while 0 and negative values give 0.
static int bit_length(int64_t v) {
  int n = 0;
  while (v > 0) {
    n++;
    v >>= 1;
  }
  return n;
}

// Rate and buffer size arrive in units of 1000 bits. Reads the VUI timing and
// max_dec_frame_buffering, so sps_init has to have run on the same SPS.
void sps_init_hrd(sps_t *sps, int vbv_bufsize, int vbv_maxrate, int keyint, int cbr) {
  hrd_t *hrd = &sps->vui.hrd;
  uint32_t size = (uint32_t)vbv_bufsize * 1000u;
  uint32_t rate = (uint32_t)vbv_maxrate * 1000u;
  hrd->cpb_cnt = 1;
  hrd->cbr = cbr;
  // Values are sent as value << (scale + 6) bit/s and value << (scale + 4)
  // bits (clause E.2.2); the largest scale that keeps them exact.
  hrd->bit_rate_scale = clip3(0, 15, trailing_zero_bits(rate) - 6);
  // 4000 becomes 4000000 = 15625 * 2^8, which gives scale 2 and value 15625.
  hrd->bit_rate_value = (int)(rate >> (hrd->bit_rate_scale + 6));
  // Keeps the rate a decoder will reconstruct, which can be below the request. 1001 becomes
  // 1001000 with only three trailing zero bits, so the scale is 0, the value 15640 and the
  // signalled rate 1000960.
  hrd->bit_rate_unscaled = (int)((uint32_t)hrd->bit_rate_value << (hrd->bit_rate_scale + 6));
  hrd->cpb_size_scale = clip3(0, 15, trailing_zero_bits(size) - 4);
  hrd->cpb_size_value = (int)(size >> (hrd->cpb_size_scale + 4));
  hrd->cpb_size_unscaled = (int)((uint32_t)hrd->cpb_size_value << (hrd->cpb_size_scale + 4));

  // Ticks per second, or 0 without timing information, in which case the two delay lengths derived
  // from it fall to their minimum of 4 bits.
  double tick = sps->vui.num_units_in_tick ? (double)sps->vui.time_scale / sps->vui.num_units_in_tick : 0;
  // Allows half a second per frame over a whole keyint. At 50 ticks per second and keyint 250 that
  // is 6250 ticks, hence 13 bits.
  double max_cpb = keyint * 0.5 * tick;
  if (max_cpb > 2147483647.0) max_cpb = 2147483647.0;
  double max_dpb = sps->vui.max_dec_frame_buffering * 0.5 * tick;
  // Time to fill the whole buffer at the signalled rate, in 90 kHz units; a rate of 0 skips the
  // division. 2000000 bits at 4000000 bit/s give 45000, which needs 16 bits, so the length below
  // becomes 18.
  int64_t max_delay =
      hrd->bit_rate_unscaled ? (int64_t)(90000.0 * hrd->cpb_size_unscaled / hrd->bit_rate_unscaled + 0.5) : 0;
  hrd->initial_cpb_removal_delay_length = 2 + clip3(4, 22, bit_length(max_delay));
  hrd->cpb_removal_delay_length = clip3(4, 31, bit_length((int64_t)max_cpb));
  hrd->dpb_output_delay_length = clip3(4, 31, bit_length((int64_t)max_dpb));
  hrd->time_offset_length = 0;
}

// Expects an SPS already initialised, since its id is copied. The finished PPS can hold pointers
// into itself, see the custom matrices below.
void pps_init(pps_t *pps, int id, const lorv_param_t *param, const sps_t *sps) {
  memset(pps, 0, sizeof(*pps));
  pps->id = id;
  pps->sps_id = sps->id;
  pps->cabac = param->cabac;
  pps->bottom_field_pic_order_in_frame_present = param->interlaced;
  pps->num_slice_groups = 1;
  pps->num_ref_idx_l0_default_active = param->ref;
  pps->num_ref_idx_l1_default_active = 1;
  pps->weighted_pred = param->weightp > 0;
  // 2 selects implicit weighting, where the decoder derives B weights from picture order distances
  // and no weights are sent.
  pps->weighted_bipred_idc = param->weightb ? 2 : 0;
  // ABR has no fixed QP to start from and uses 26, which pps_write codes as a zero difference.
  // Otherwise the constant QP is used, capped at 51.
  pps->pic_init_qp = param->rc_method == LORV_RC_ABR ? 26 : param->qp < 51 ? param->qp : 51;
  pps->pic_init_qs = 26;
  pps->chroma_qp_index_offset = param->chroma_qp_offset;
  pps->deblocking_filter_control_present = 1;
  pps->constrained_intra_pred = param->constrained_intra;
  pps->redundant_pic_cnt_present = 0;
  pps->transform_8x8_mode = param->dct8x8;
  pps->cqm_preset = param->cqm;

  // The entries have to stay in the order of the PPS_CQM_* indices, as does the `given` array
  // below, because the same i indexes both.
  static const uint8_t *const jvt[PPS_CQM_COUNT] = {cqm_jvt4i, cqm_jvt4p, cqm_jvt4i, cqm_jvt4p,
                                                cqm_jvt8i, cqm_jvt8p, cqm_jvt8i, cqm_jvt8p};
  switch (pps->cqm_preset) {
    case LORV_CQM_FLAT:
      // One 64-entry table serves both sizes; the 4x4 lists use its first 16 entries.
      for (int i = 0; i < PPS_CQM_COUNT; i++) pps->scaling_list[i] = cqm_flat16;
      break;
    case LORV_CQM_JVT:
      for (int i = 0; i < PPS_CQM_COUNT; i++) pps->scaling_list[i] = jvt[i];
      break;
    default: {
      const uint8_t *given[PPS_CQM_COUNT] = {param->cqm_4iy, param->cqm_4py, param->cqm_4ic, param->cqm_4pc,
                                         param->cqm_8iy, param->cqm_8py, param->cqm_8ic, param->cqm_8pc};
      // The caller's block keeps raster order; the encoder's copy is
      // transposed for the transforms, which work on transposed blocks.
      for (int i = 0; i < PPS_CQM_COUNT; i++) {
        int n = i < PPS_CQM_8IY ? 4 : 8;
        // A scaling weight of 0 is not valid, so one zero anywhere replaces the whole list with
        // its default. This also covers the 8x8 chroma lists that cqm_parse_text leaves untouched
        // outside 4:4:4, if they are still zero.
        int has_zero = memchr(given[i], 0, (size_t)(n * n)) != nullptr;
        // For n = 4, the caller's entry 1 (column 1, row 0) lands at index 4. The defaults can be
        // read with the transposed index because they are symmetric.
        for (int y = 0; y < n; y++)
          for (int x = 0; x < n; x++) pps->custom[i][n * x + y] = has_zero ? jvt[i][n * x + y] : given[i][n * y + x];
        // Points into this same pps_t. After a plain struct copy the pointers would still refer to
        // the source's matrices, so the source would have to outlive the copy.
        pps->scaling_list[i] = pps->custom[i];
      }
      break;
    }
  }
}

// Field order and conditions follow the standard's syntax. A decoder parses by the flags just
// written, so one field added, dropped or moved shifts everything after it.
void sps_write(bit_writer_t *s, const sps_t *sps) {
  bs_realign(s);
  bs_write(s, 8, (uint32_t)sps->profile_idc);
  bs_write1(s, (uint32_t)sps->constraint_set0);
  bs_write1(s, (uint32_t)sps->constraint_set1);
  bs_write1(s, (uint32_t)sps->constraint_set2);
  bs_write1(s, (uint32_t)sps->constraint_set3);
  bs_write(s, 4, 0);  // reserved_zero_4bits (constraint_set4/5 unused)
  bs_write(s, 8, (uint32_t)sps->level_idc);
  bs_write_ue(s, sps->id);

  // For profiles 66 and 77 a decoder infers 8-bit 4:2:0 without these fields; sps_init never gives
  // those profiles another chroma format.
  if (sps->profile_idc >= 100) {
    bs_write_ue(s, sps->chroma_format_idc);
    if (sps->chroma_format_idc == 3) bs_write1(s, 0);  // separate_colour_plane_flag
    bs_write_ue(s, 0);  // bit_depth_luma_minus8
    bs_write_ue(s, 0);  // bit_depth_chroma_minus8
    bs_write1(s, (uint32_t)sps->lossless);
    bs_write1(s, 0);  // seq_scaling_matrix_present_flag: matrices travel in the PPS
  }

  // The subtraction cannot go negative, as sps_init starts the search at 4. The same holds for
  // log2_max_poc_lsb.
  bs_write_ue(s, sps->log2_max_frame_num - 4);
  bs_write_ue(s, sps->poc_type);
  if (sps->poc_type == 0) bs_write_ue(s, sps->log2_max_poc_lsb - 4);
  bs_write_ue(s, sps->num_ref_frames);
  bs_write1(s, (uint32_t)sps->gaps_in_frame_num_allowed);
  bs_write_ue_big(s, (uint32_t)(sps->mb_width - 1));
  // The height is sent in map units, which are macroblock pairs when the stream is not frame-only:
  // 46 rows are written as 46 / 2 - 1 = 22.
  bs_write_ue_big(s, (uint32_t)((sps->mb_height >> !sps->frame_mbs_only) - 1));
  bs_write1(s, (uint32_t)sps->frame_mbs_only);
  if (!sps->frame_mbs_only) bs_write1(s, (uint32_t)sps->mb_adaptive_frame_field);
  bs_write1(s, (uint32_t)sps->direct8x8_inference);

  bs_write1(s, (uint32_t)sps->crop_present);
  if (sps->crop_present) {
    // CropUnitX/Y (clause 7.4.2.1.1): chroma sample units.
    int h_shift = sps->chroma_format_idc == 1 || sps->chroma_format_idc == 2;
    int v_shift = sps->chroma_format_idc == 1;
    bs_write_ue_big(s, (uint32_t)(sps->crop.left >> h_shift));
    bs_write_ue_big(s, (uint32_t)(sps->crop.right >> h_shift));
    // For interlaced 4:2:0 this shift adds to the halving already done in sps_init, giving units
    // of 4 luma rows: 16 padding rows are stored as 8 and written as 4.
    bs_write_ue_big(s, (uint32_t)(sps->crop.top >> v_shift));
    bs_write_ue_big(s, (uint32_t)(sps->crop.bottom >> v_shift));
  }

  bs_write1(s, (uint32_t)sps->vui_present);
  if (sps->vui_present) {
    const vui_t *vui = &sps->vui;
    bs_write1(s, (uint32_t)vui->aspect_ratio_info_present);
    if (vui->aspect_ratio_info_present) {
      int idc = sar_to_aspect_ratio_idc(vui->sar_width, vui->sar_height);
      bs_write(s, 8, (uint32_t)idc);
      if (idc == 255) {
        bs_write(s, 16, (uint32_t)vui->sar_width);
        bs_write(s, 16, (uint32_t)vui->sar_height);
      }
    }

    bs_write1(s, (uint32_t)vui->overscan_info_present);
    if (vui->overscan_info_present) bs_write1(s, (uint32_t)vui->overscan_appropriate);

    bs_write1(s, (uint32_t)vui->signal_type_present);
    if (vui->signal_type_present) {
      bs_write(s, 3, (uint32_t)vui->video_format);
      bs_write1(s, (uint32_t)vui->full_range);
      bs_write1(s, (uint32_t)vui->color_description_present);
      if (vui->color_description_present) {
        bs_write(s, 8, (uint32_t)vui->colorprim);
        bs_write(s, 8, (uint32_t)vui->transfer);
        bs_write(s, 8, (uint32_t)vui->colmatrix);
      }
    }

    bs_write1(s, (uint32_t)vui->chroma_loc_info_present);
    if (vui->chroma_loc_info_present) {
      bs_write_ue(s, vui->chroma_loc_top);
      bs_write_ue(s, vui->chroma_loc_bottom);
    }

    bs_write1(s, (uint32_t)vui->timing_info_present);
    if (vui->timing_info_present) {
      bs_write32(s, vui->num_units_in_tick);
      bs_write32(s, vui->time_scale);
      bs_write1(s, (uint32_t)vui->fixed_frame_rate);
    }

    bs_write1(s, (uint32_t)vui->nal_hrd_present);
    if (vui->nal_hrd_present) {
      const hrd_t *hrd = &vui->hrd;
      bs_write_ue(s, hrd->cpb_cnt - 1);
      bs_write(s, 4, (uint32_t)hrd->bit_rate_scale);
      bs_write(s, 4, (uint32_t)hrd->cpb_size_scale);
      // The syntax carries the value minus one; the guard keeps a value of 0 from wrapping to a
      // huge unsigned number.
      bs_write_ue_big(s, (uint32_t)(hrd->bit_rate_value > 0 ? hrd->bit_rate_value - 1 : 0));
      bs_write_ue_big(s, (uint32_t)(hrd->cpb_size_value > 0 ? hrd->cpb_size_value - 1 : 0));
      bs_write1(s, (uint32_t)hrd->cbr);
      // These lengths tell a decoder how wide the delay fields in the buffering period and picture
      // timing SEI messages are, so those messages have to be written with the same widths.
      bs_write(s, 5, (uint32_t)(hrd->initial_cpb_removal_delay_length - 1) & 31);
      bs_write(s, 5, (uint32_t)(hrd->cpb_removal_delay_length - 1) & 31);
      bs_write(s, 5, (uint32_t)(hrd->dpb_output_delay_length - 1) & 31);
      bs_write(s, 5, (uint32_t)hrd->time_offset_length);
    }
    bs_write1(s, (uint32_t)vui->vcl_hrd_present);
    if (vui->nal_hrd_present || vui->vcl_hrd_present) bs_write1(s, 0);  // low_delay_hrd_flag

    bs_write1(s, (uint32_t)vui->pic_struct_present);
    bs_write1(s, (uint32_t)vui->bitstream_restriction);
    if (vui->bitstream_restriction) {
      bs_write1(s, (uint32_t)vui->motion_vectors_over_pic_boundaries);
      bs_write_ue(s, vui->max_bytes_per_pic_denom);
      bs_write_ue(s, vui->max_bits_per_mb_denom);
      bs_write_ue(s, vui->log2_max_mv_length_horizontal);
      bs_write_ue(s, vui->log2_max_mv_length_vertical);
      bs_write_ue(s, vui->num_reorder_frames);
      bs_write_ue(s, vui->max_dec_frame_buffering);
    }
  }

  bs_rbsp_trailing(s);
  bs_flush(s);
}

// scaling_list() of clause 7.3.2.1.1.1 for one list in the transposed
// layout, with its fall-back list (rule A of Table 7-2) and JVT default.
static void scaling_list_write(bit_writer_t *s, const uint8_t *list, int n, const uint8_t *fallback,
                               const uint8_t *jvt) {
  const uint8_t *zigzag = n == 16 ? zigzag4_transposed : zigzag8_transposed;
  // For luma lists the fall-back is the default itself, so a default luma matrix costs a single
  // bit.
  if (!memcmp(list, fallback, (size_t)n)) {
    bs_write1(s, 0);  // scaling_list_present_flag: the fall-back applies
    return;
  }
  bs_write1(s, 1);
  // Reached with a match only for a chroma list whose luma list, its fall-back, is not the
  // default.
  if (!memcmp(list, jvt, (size_t)n)) {
    bs_write_se(s, -8);  // nextScale 0 at j = 0: useDefaultScalingMatrixFlag
    return;
  }
  // The decoder repeats the last value once a delta brings nextScale to 0,
  // so a constant tail costs one code word; use it only when that is cheaper
  // than sending the tail's zero deltas.
  int run = n;
  while (run > 1 && list[zigzag[run - 1]] == list[zigzag[run - 2]]) run--;
  // Each zero delta costs one bit. A flat list of 16s shrinks to run = 1 with a tail of 15; coding
  // -16 takes 11 bits, so the short form wins. A tail of 8 would be sent as zero deltas instead.
  if (run < n && n - run < bs_size_se((int8_t)-list[zigzag[run]])) run = n;
  // The standard starts the prediction at 8, so the first delta is relative to that.
  int last = 8;
  for (int i = 0; i < run; i++) {
    int v = list[zigzag[i]];
    // The decoder adds deltas modulo 256, so the cast to 8 bits loses nothing: going from 10 to
    // 200 sends -66 instead of 190.
    bs_write_se(s, (int8_t)(v - last));
    last = v;
  }
  // The tail equals the last value sent, so its negation brings nextScale to 0 and the decoder
  // repeats that value to the end.
  if (run < n) bs_write_se(s, (int8_t)-list[zigzag[run]]);
}

// The SPS passed has to be the one this PPS refers to, because its chroma format decides how many
// 8x8 lists a decoder expects.
void pps_write(bit_writer_t *s, const sps_t *sps, const pps_t *pps) {
  bs_realign(s);
  bs_write_ue(s, pps->id);
  bs_write_ue(s, pps->sps_id);
  bs_write1(s, (uint32_t)pps->cabac);
  bs_write1(s, (uint32_t)pps->bottom_field_pic_order_in_frame_present);
  bs_write_ue(s, pps->num_slice_groups - 1);
  bs_write_ue(s, pps->num_ref_idx_l0_default_active - 1);
  bs_write_ue(s, pps->num_ref_idx_l1_default_active - 1);
  bs_write1(s, (uint32_t)pps->weighted_pred);
  bs_write(s, 2, (uint32_t)pps->weighted_bipred_idc);
  bs_write_se(s, pps->pic_init_qp - 26);
  bs_write_se(s, pps->pic_init_qs - 26);
  bs_write_se(s, pps->chroma_qp_index_offset);
  bs_write1(s, (uint32_t)pps->deblocking_filter_control_present);
  bs_write1(s, (uint32_t)pps->constrained_intra_pred);
  bs_write1(s, (uint32_t)pps->redundant_pic_cnt_present);

  // The tail is left out when a decoder would infer the same values. The condition uses the
  // parameters that make sps_init choose at least profile 100, so profiles 66 and 77 never carry
  // it.
  if (pps->transform_8x8_mode || pps->cqm_preset != LORV_CQM_FLAT) {
    bs_write1(s, (uint32_t)pps->transform_8x8_mode);
    bs_write1(s, pps->cqm_preset != LORV_CQM_FLAT);  // pic_scaling_matrix_present_flag
    if (pps->cqm_preset != LORV_CQM_FLAT) {
      const uint8_t *const *l = pps->scaling_list;
      // Lists 0..5 of Table 7-2: intra Y, Cb, Cr, inter Y, Cb, Cr. The
      // encoder uses one matrix for both chroma planes, so Cr falls back to Cb.
      scaling_list_write(s, l[PPS_CQM_4IY], 16, cqm_jvt4i, cqm_jvt4i);
      // Chroma falls back to the luma list just sent, so identical matrices cost one bit.
      scaling_list_write(s, l[PPS_CQM_4IC], 16, l[PPS_CQM_4IY], cqm_jvt4i);
      bs_write1(s, 0);
      scaling_list_write(s, l[PPS_CQM_4PY], 16, cqm_jvt4p, cqm_jvt4p);
      scaling_list_write(s, l[PPS_CQM_4PC], 16, l[PPS_CQM_4PY], cqm_jvt4p);
      bs_write1(s, 0);
      // Without the 8x8 transform a decoder expects no flags for these lists, so not even zeros
      // may be written.
      if (pps->transform_8x8_mode) {
        // Lists 6..11: intra Y, inter Y, then intra Cb, inter Cb, intra Cr,
        // inter Cr in 4:4:4.
        scaling_list_write(s, l[PPS_CQM_8IY], 64, cqm_jvt8i, cqm_jvt8i);
        scaling_list_write(s, l[PPS_CQM_8PY], 64, cqm_jvt8p, cqm_jvt8p);
        if (sps->chroma_format_idc == 3) {
          scaling_list_write(s, l[PPS_CQM_8IC], 64, l[PPS_CQM_8IY], cqm_jvt8i);
          scaling_list_write(s, l[PPS_CQM_8PC], 64, l[PPS_CQM_8PY], cqm_jvt8p);
          bs_write1(s, 0);
          bs_write1(s, 0);
        }
      }
    }
    // Repeats the first offset, so Cb and Cr use the same chroma QP.
    bs_write_se(s, pps->chroma_qp_index_offset);  // second_chroma_qp_index_offset
  }

  bs_rbsp_trailing(s);
  bs_flush(s);
}
