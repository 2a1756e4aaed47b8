// SPS and PPS: derivation and bytes against fields worked out by hand from
// the syntax of clauses 7.3.2.1, 7.3.2.2 and E.1.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <vector>

#include "encoder/syntax/parameter_sets.h"
#include "tests/unit/encoder/syntax_check.h"

using lorv_test::Field;
using lorv_test::matches_fields;
using lorv_test::se;
using lorv_test::u;
using lorv_test::ue;

namespace {

// A block as validation leaves it: level, MV range and timebase chosen.
lorv_param_t base_param(int width, int height) {
  lorv_param_t p;
  // The defaults must be loaded before the overrides, or they would wipe them out. Cases that
  // leave a field alone rest on the defaults too: the three references expected in several cases
  // come from here, so changing a default can change expected fields below.
  lorv_param_default(&p);
  p.width = width;
  p.height = height;
  p.level_idc = 40;
  // In whole luma samples, while the VUI states the limit as a power of two in quarter samples:
  // 512 x 4 = 2048 = 2^11, hence the 11 in the cases that keep this value. A range of 256 gives 10
  // and 64 gives 8.
  p.mv_range = 512;
  // One frame lasts 1/25 s. The SPS counts in fields, so the expected num_units_in_tick stays 1
  // while time_scale doubles to 50.
  p.timebase_num = 1;
  p.timebase_den = 25;
  // A lower bound rather than an exact size: references and reordering can raise the buffer above
  // 1, and the keyint 1 cases still expect 0.
  p.dpb_size = 1;
  return p;
}

// The VUI tail shared by most cases: no HRD, no pic_struct, bitstream
// restriction with the given MV length, reorder depth and DPB size.
std::vector<Field> vui_tail(int log2_mv, int reorder, int dpb) {
  // The order of the entries is the order of the bits, so a field may only be moved or added where
  // the syntax has it. The MV length goes in twice because the horizontal and vertical limits are
  // expected to be equal.
  return {u("nal_hrd_parameters_present_flag", 1, 0),
          u("vcl_hrd_parameters_present_flag", 1, 0),
          u("pic_struct_present_flag", 1, 0),
          u("bitstream_restriction_flag", 1, 1),
          u("motion_vectors_over_pic_boundaries_flag", 1, 1),
          ue("max_bytes_per_pic_denom", 0),
          ue("max_bits_per_mb_denom", 0),
          ue("log2_max_mv_length_horizontal", log2_mv),
          ue("log2_max_mv_length_vertical", log2_mv),
          ue("max_num_reorder_frames", reorder),
          ue("max_dec_frame_buffering", dpb)};
}

// The first list is taken by value and extended, so the argument for the second is untouched and
// calls can be nested. Fields of the second list follow directly, with no alignment between them.
std::vector<Field> join(std::vector<Field> a, const std::vector<Field> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One SPS to write and the fields expected from it. The picture size is not held here: it comes
// from a table in the test that is matched by position.
struct SpsCase {
  const char *name;
  // Runs on the result of base_param and before sps_init, so it can override anything the
  // derivation reads.
  std::function<void(lorv_param_t *)> setup;
  bool hrd;  // fill the HRD values as rate control would: 25000 kbit buffer at 25000 kbit/s
  std::vector<Field> fields;
};

// The list is built on the first call and shared by reference afterwards. Its order matters, since
// the test pairs entry n with row n of its size table; inserting or moving a case means doing the
// same there.
const std::vector<SpsCase> &sps_cases() {
  static const std::vector<SpsCase> cases = {
      {"baseline qcif, level 1b",
       [](lorv_param_t *p) {
         // With CABAC, B-frames, the 8x8 transform and weighted P all off, profile 66 is expected.
         // Having no B-frames also means output order equals decoding order, so pic_order_cnt_type
         // is 2 and no POC length is written.
         p->cabac = 0, p->bframes = 0, p->b_pyramid = 0, p->dct8x8 = 0, p->weightp = 0, p->ref = 1;
         // Level 9 stands for 1b. In this profile it is written as level_idc 11 with
         // constraint_set3_flag set, so the parameter value 9 itself does not appear in the bytes.
         // 176x144 is 11 x 9 macroblocks, giving 10 and 8, with nothing to crop.
         p->level_idc = 9, p->mv_range = 64;
       },
       false,
       join({u("profile_idc", 8, 66),
             u("constraint_set0_flag", 1, 1),
             u("constraint_set1_flag", 1, 1),
             u("constraint_set2_flag", 1, 0),
             u("constraint_set3_flag", 1, 1),  // level 1b
             u("reserved_zero_4bits", 4, 0),
             u("level_idc", 8, 11),
             ue("seq_parameter_set_id", 0),
             ue("log2_max_frame_num_minus4", 0),
             ue("pic_order_cnt_type", 2),
             ue("max_num_ref_frames", 1),
             u("gaps_in_frame_num_value_allowed_flag", 1, 0),
             ue("pic_width_in_mbs_minus1", 10),
             ue("pic_height_in_map_units_minus1", 8),
             u("frame_mbs_only_flag", 1, 1),
             u("direct_8x8_inference_flag", 1, 1),
             u("frame_cropping_flag", 1, 0),
             u("vui_parameters_present_flag", 1, 1),
             u("aspect_ratio_info_present_flag", 1, 0),
             u("overscan_info_present_flag", 1, 0),
             u("video_signal_type_present_flag", 1, 0),
             u("chroma_loc_info_present_flag", 1, 0),
             u("timing_info_present_flag", 1, 1),
             u("num_units_in_tick", 32, 1),
             u("time_scale", 32, 50),
             u("fixed_frame_rate_flag", 1, 0)},
            vui_tail(8, 0, 1))},

      {"main 1080p, B-pyramid, SAR 40:33, constant frame rate",
       [](lorv_param_t *p) {
         // CABAC and B-frames without the 8x8 transform lead to Main, 77. SAR 40:33 is in the
         // standard table, so only index 5 is written and no explicit width and height. 1080 rows
         // need 68 macroblock rows, or 1088; the 8 extra rows are 4 crop units of 2 rows in 4:2:0.
         p->dct8x8 = 0, p->ref = 4, p->sar_width = 40, p->sar_height = 33;
         // Clearing vfr_input is what sets fixed_frame_rate_flag; the other cases with timing
         // leave it alone and expect 0. The tick stays 1001 and the scale doubles from 60000 to
         // 120000.
         p->timebase_num = 1001, p->timebase_den = 60000, p->vfr_input = 0;
       },
       false,
       join({u("profile_idc", 8, 77),
             u("constraint_set0_flag", 1, 0),
             u("constraint_set1_flag", 1, 1),
             u("constraint_set2_flag", 1, 0),
             u("constraint_set3_flag", 1, 0),
             u("reserved_zero_4bits", 4, 0),
             u("level_idc", 8, 40),
             ue("seq_parameter_set_id", 0),
             ue("log2_max_frame_num_minus4", 0),  // 4 x 2 + 1 frame numbers
             ue("pic_order_cnt_type", 0),
             ue("log2_max_pic_order_cnt_lsb_minus4", 2),  // 2^6 > 2 x (3 + 2) x 2 x 2
             ue("max_num_ref_frames", 4),
             u("gaps_in_frame_num_value_allowed_flag", 1, 0),
             ue("pic_width_in_mbs_minus1", 119),
             ue("pic_height_in_map_units_minus1", 67),
             u("frame_mbs_only_flag", 1, 1),
             u("direct_8x8_inference_flag", 1, 1),
             u("frame_cropping_flag", 1, 1),
             ue("frame_crop_left_offset", 0),
             ue("frame_crop_right_offset", 0),
             ue("frame_crop_top_offset", 0),
             ue("frame_crop_bottom_offset", 4),  // 8 luma rows
             u("vui_parameters_present_flag", 1, 1),
             u("aspect_ratio_info_present_flag", 1, 1),
             u("aspect_ratio_idc", 8, 5),
             u("overscan_info_present_flag", 1, 0),
             u("video_signal_type_present_flag", 1, 0),
             u("chroma_loc_info_present_flag", 1, 0),
             u("timing_info_present_flag", 1, 1),
             u("num_units_in_tick", 32, 1001),
             u("time_scale", 32, 120000),
             u("fixed_frame_rate_flag", 1, 1)},
            vui_tail(11, 2, 4))},

      {"high 1080 interlaced, colour description, chroma location, overscan",
       [](lorv_param_t *p) {
         // Interlaced coding halves the map unit count: 68 macroblock rows are 34 pairs, written
         // as 33. It also doubles the vertical crop unit to 4 rows in 4:2:0, so the same 8 padding
         // rows that gave 4 in the progressive 1080p case give 2 here.
         p->interlaced = 1, p->pic_struct = 1, p->ref = 4, p->mv_range = 256;
         // The three colour values share one presence flag and are written together. Video format
         // 5 is expected although the case sets no such parameter.
         p->colorprim = 1, p->transfer = 1, p->colormatrix = 1, p->fullrange = 0;
         // One chroma location is written for both the top and the bottom field. Overscan 2 sets
         // both the info flag and the appropriate flag. The top crop of 8 rows is asked for by the
         // caller, while the bottom crop comes only from padding 1080 to 1088.
         p->chromaloc = 1, p->overscan = 2, p->crop_top = 8;
         p->timebase_num = 1001, p->timebase_den = 30000;
       },
       false,
       {u("profile_idc", 8, 100),
        u("constraint_set0_flag", 1, 0),
        u("constraint_set1_flag", 1, 0),
        u("constraint_set2_flag", 1, 0),
        u("constraint_set3_flag", 1, 0),
        u("reserved_zero_4bits", 4, 0),
        u("level_idc", 8, 40),
        ue("seq_parameter_set_id", 0),
        ue("chroma_format_idc", 1),
        ue("bit_depth_luma_minus8", 0),
        ue("bit_depth_chroma_minus8", 0),
        u("qpprime_y_zero_transform_bypass_flag", 1, 0),
        u("seq_scaling_matrix_present_flag", 1, 0),
        ue("log2_max_frame_num_minus4", 0),
        ue("pic_order_cnt_type", 0),
        ue("log2_max_pic_order_cnt_lsb_minus4", 2),
        ue("max_num_ref_frames", 4),
        u("gaps_in_frame_num_value_allowed_flag", 1, 0),
        ue("pic_width_in_mbs_minus1", 119),
        ue("pic_height_in_map_units_minus1", 33),
        u("frame_mbs_only_flag", 1, 0),
        u("mb_adaptive_frame_field_flag", 1, 1),
        u("direct_8x8_inference_flag", 1, 1),
        u("frame_cropping_flag", 1, 1),
        ue("frame_crop_left_offset", 0),
        ue("frame_crop_right_offset", 0),
        ue("frame_crop_top_offset", 2),     // 8 rows: 4 per field
        ue("frame_crop_bottom_offset", 2),  // 4 rows per field
        u("vui_parameters_present_flag", 1, 1),
        u("aspect_ratio_info_present_flag", 1, 0),
        u("overscan_info_present_flag", 1, 1),
        u("overscan_appropriate_flag", 1, 1),
        u("video_signal_type_present_flag", 1, 1),
        u("video_format", 3, 5),
        u("video_full_range_flag", 1, 0),
        u("colour_description_present_flag", 1, 1),
        u("colour_primaries", 8, 1),
        u("transfer_characteristics", 8, 1),
        u("matrix_coefficients", 8, 1),
        u("chroma_loc_info_present_flag", 1, 1),
        ue("chroma_sample_loc_type_top_field", 1),
        ue("chroma_sample_loc_type_bottom_field", 1),
        u("timing_info_present_flag", 1, 1),
        u("num_units_in_tick", 32, 1001),
        u("time_scale", 32, 60000),
        u("fixed_frame_rate_flag", 1, 0),
        u("nal_hrd_parameters_present_flag", 1, 0),
        u("vcl_hrd_parameters_present_flag", 1, 0),
        u("pic_struct_present_flag", 1, 1),
        u("bitstream_restriction_flag", 1, 1),
        u("motion_vectors_over_pic_boundaries_flag", 1, 1),
        ue("max_bytes_per_pic_denom", 0),
        ue("max_bits_per_mb_denom", 0),
        ue("log2_max_mv_length_horizontal", 10),
        ue("log2_max_mv_length_vertical", 10),
        ue("max_num_reorder_frames", 2),
        ue("max_dec_frame_buffering", 4)}},

      {"high 4:2:2, sizes not multiples of 16, crop rectangle, NAL HRD",
       [](lorv_param_t *p) {
         // 4:2:2 asks for profile 122. 1278x718 is padded to 1280x720, that is 80 x 45
         // macroblocks. Chroma has half the width but the full height, so a horizontal crop unit
         // is 2 columns and a vertical one is a single row.
         p->csp = LORV_CSP_I422, p->bframes = 0, p->b_pyramid = 0, p->ref = 2, p->level_idc = 31;
         // The requested crop and the padding are independent: left 4 / 2 = 2 units, right 2 / 2 =
         // 1 unit. VBR shows up as cbr_flag 0. This is the one case with the HRD switch on, since
         // its rate and buffer values are filled by a separate call after sps_init.
         p->crop_left = 4, p->crop_top = 2, p->nal_hrd = LORV_NAL_HRD_VBR;
       },
       true,
       {u("profile_idc", 8, 122),
        u("constraint_set0_flag", 1, 0),
        u("constraint_set1_flag", 1, 0),
        u("constraint_set2_flag", 1, 0),
        u("constraint_set3_flag", 1, 0),
        u("reserved_zero_4bits", 4, 0),
        u("level_idc", 8, 31),
        ue("seq_parameter_set_id", 0),
        ue("chroma_format_idc", 2),
        ue("bit_depth_luma_minus8", 0),
        ue("bit_depth_chroma_minus8", 0),
        u("qpprime_y_zero_transform_bypass_flag", 1, 0),
        u("seq_scaling_matrix_present_flag", 1, 0),
        ue("log2_max_frame_num_minus4", 0),
        ue("pic_order_cnt_type", 2),
        ue("max_num_ref_frames", 2),
        u("gaps_in_frame_num_value_allowed_flag", 1, 0),
        ue("pic_width_in_mbs_minus1", 79),
        ue("pic_height_in_map_units_minus1", 44),
        u("frame_mbs_only_flag", 1, 1),
        u("direct_8x8_inference_flag", 1, 1),
        u("frame_cropping_flag", 1, 1),
        ue("frame_crop_left_offset", 2),    // 4 luma columns, chroma is half width
        ue("frame_crop_right_offset", 1),   // 1280 - 1278
        ue("frame_crop_top_offset", 2),     // full-height chroma: luma rows
        ue("frame_crop_bottom_offset", 2),  // 720 - 718
        u("vui_parameters_present_flag", 1, 1),
        u("aspect_ratio_info_present_flag", 1, 0),
        u("overscan_info_present_flag", 1, 0),
        u("video_signal_type_present_flag", 1, 0),
        u("chroma_loc_info_present_flag", 1, 0),
        u("timing_info_present_flag", 1, 1),
        u("num_units_in_tick", 32, 1),
        u("time_scale", 32, 50),
        u("fixed_frame_rate_flag", 1, 0),
        u("nal_hrd_parameters_present_flag", 1, 1),
        ue("cpb_cnt_minus1", 0),
        u("bit_rate_scale", 4, 0),  // 25 000 000 = 390625 << 6
        u("cpb_size_scale", 4, 2),  // 25 000 000 = 390625 << (2 + 4)
        ue("bit_rate_value_minus1", 390624),
        ue("cpb_size_value_minus1", 390624),
        u("cbr_flag", 1, 0),
        u("initial_cpb_removal_delay_length_minus1", 5, 18),  // 90000 ticks of 90 kHz need 17 bits, + 2
        u("cpb_removal_delay_length_minus1", 5, 12),          // 250 frames x 25 ticks: 13 bits
        u("dpb_output_delay_length_minus1", 5, 5),            // 2 frames x 25 ticks: 6 bits
        u("time_offset_length", 5, 0),
        u("vcl_hrd_parameters_present_flag", 1, 0),
        u("low_delay_hrd_flag", 1, 0),
        u("pic_struct_present_flag", 1, 0),
        u("bitstream_restriction_flag", 1, 1),
        u("motion_vectors_over_pic_boundaries_flag", 1, 1),
        ue("max_bytes_per_pic_denom", 0),
        ue("max_bits_per_mb_denom", 0),
        ue("log2_max_mv_length_horizontal", 11),
        ue("log2_max_mv_length_vertical", 11),
        ue("max_num_reorder_frames", 0),
        ue("max_dec_frame_buffering", 2)}},

      {"high 4:4:4 intra from RGB, lossless, SAR 41:33, no timing",
       [](lorv_param_t *p) {
         // RGB input is coded as 4:4:4 and signalled by matrix 0 and full range, with primaries
         // and transfer left at 2, unspecified. With keyint 1 each picture is intra, so the
         // reference count and the buffer size are both 0, despite the dpb_size of 1 from
         // base_param.
         p->csp = LORV_CSP_RGB, p->keyint = 1, p->bframes = 0, p->b_pyramid = 0;
         // Constant QP 0 selects lossless coding, which is why profile 244 is expected with
         // qpprime_y_zero_transform_bypass_flag set.
         p->rc_method = LORV_RC_CQP, p->qp = 0, p->level_idc = 30, p->mv_range = 256;
         // 41:33 has no table entry, so index 255 is written followed by both numbers in 16 bits
         // each. A zero timebase drops the timing fields altogether: the presence flag is 0 and
         // the tick, scale and fixed rate flag are absent.
         p->sar_width = 41, p->sar_height = 33, p->timebase_num = 0, p->timebase_den = 0;
       },
       false,
       join({u("profile_idc", 8, 244),
             u("constraint_set0_flag", 1, 0),
             u("constraint_set1_flag", 1, 0),
             u("constraint_set2_flag", 1, 0),
             u("constraint_set3_flag", 1, 1),  // intra profile
             u("reserved_zero_4bits", 4, 0),
             u("level_idc", 8, 30),
             ue("seq_parameter_set_id", 0),
             ue("chroma_format_idc", 3),
             u("separate_colour_plane_flag", 1, 0),
             ue("bit_depth_luma_minus8", 0),
             ue("bit_depth_chroma_minus8", 0),
             u("qpprime_y_zero_transform_bypass_flag", 1, 1),
             u("seq_scaling_matrix_present_flag", 1, 0),
             ue("log2_max_frame_num_minus4", 0),
             ue("pic_order_cnt_type", 2),
             ue("max_num_ref_frames", 0),
             u("gaps_in_frame_num_value_allowed_flag", 1, 0),
             ue("pic_width_in_mbs_minus1", 3),
             ue("pic_height_in_map_units_minus1", 2),
             u("frame_mbs_only_flag", 1, 1),
             u("direct_8x8_inference_flag", 1, 1),
             u("frame_cropping_flag", 1, 0),
             u("vui_parameters_present_flag", 1, 1),
             u("aspect_ratio_info_present_flag", 1, 1),
             u("aspect_ratio_idc", 8, 255),
             u("sar_width", 16, 41),
             u("sar_height", 16, 33),
             u("overscan_info_present_flag", 1, 0),
             u("video_signal_type_present_flag", 1, 1),
             u("video_format", 3, 5),
             u("video_full_range_flag", 1, 1),  // RGB input
             u("colour_description_present_flag", 1, 1),
             u("colour_primaries", 8, 2),
             u("transfer_characteristics", 8, 2),
             u("matrix_coefficients", 8, 0),  // GBR
             u("chroma_loc_info_present_flag", 1, 0),
             u("timing_info_present_flag", 1, 0)},
            vui_tail(10, 0, 0))},

      {"main, fake interlaced with intra refresh",
       [](lorv_param_t *p) {
         // Fake interlacing clears frame_mbs_only_flag but leaves mb_adaptive_frame_field_flag at
         // 0, unlike the truly interlaced case. Map units are halved all the same: 576 rows are 36
         // macroblock rows, 18 pairs, written as 17.
         p->dct8x8 = 0, p->fake_interlaced = 1, p->intra_refresh = 1, p->bframes = 0, p->b_pyramid = 0;
         // With a single reference, 4 bits of frame_num would do; the 6 expected bits come from
         // the refresh alone, as 5 bits give only 32 values.
         p->ref = 1, p->level_idc = 30, p->mv_range = 256;
       },
       false,
       join({u("profile_idc", 8, 77),
             u("constraint_set0_flag", 1, 0),
             u("constraint_set1_flag", 1, 1),
             u("constraint_set2_flag", 1, 0),
             u("constraint_set3_flag", 1, 0),
             u("reserved_zero_4bits", 4, 0),
             u("level_idc", 8, 30),
             ue("seq_parameter_set_id", 0),
             ue("log2_max_frame_num_minus4", 2),  // refresh over 44 columns: 2^6 > 44
             ue("pic_order_cnt_type", 2),
             ue("max_num_ref_frames", 1),
             u("gaps_in_frame_num_value_allowed_flag", 1, 0),
             ue("pic_width_in_mbs_minus1", 44),
             ue("pic_height_in_map_units_minus1", 17),
             u("frame_mbs_only_flag", 1, 0),
             u("mb_adaptive_frame_field_flag", 1, 0),
             u("direct_8x8_inference_flag", 1, 1),
             u("frame_cropping_flag", 1, 0),
             u("vui_parameters_present_flag", 1, 1),
             u("aspect_ratio_info_present_flag", 1, 0),
             u("overscan_info_present_flag", 1, 0),
             u("video_signal_type_present_flag", 1, 0),
             u("chroma_loc_info_present_flag", 1, 0),
             u("timing_info_present_flag", 1, 1),
             u("num_units_in_tick", 32, 1),
             u("time_scale", 32, 50),
             u("fixed_frame_rate_flag", 1, 0)},
            vui_tail(10, 0, 1))},
  };
  return cases;
}

// Compares the complete SPS payload bit for bit, trailing bits included. The expected side is
// packed by the test's own packer, so an error in the encoder's bit writer cannot cancel itself
// out.
TEST(Sps, BytesMatchHandDerivedFields) {
  // One width and height per entry of sps_cases(), in the same order. The table must grow with the
  // list, because the loop indexes it without checking the length.
  const int sizes[][2] = {{176, 144}, {1920, 1080}, {1920, 1080}, {1278, 718}, {64, 48}, {720, 576}};
  int i = 0;
  for (const SpsCase &c : sps_cases()) {
    SCOPED_TRACE(c.name);
    lorv_param_t p = base_param(sizes[i][0], sizes[i][1]);
    i++;
    // Has to come before sps_init, which reads the finished parameters to derive profile, buffer
    // sizes, cropping and VUI.
    c.setup(&p);
    sps_t sps;
    sps_init(&sps, 0, &p);
    // Supplies the values that the NAL HRD fields are derived from, so it must sit between
    // sps_init and sps_write. 25 000 kbit of buffer drained at 25 000 kbit/s is one second, the
    // source of the 90000 ticks in the expected delay length.
    if (c.hrd) sps_init_hrd(&sps, 25000, 25000, p.keyint, 0);
    alignas(16) uint8_t buf[512];
    bit_writer_t s;
    bs_init(&s, buf, sizeof(buf));
    sps_write(&s, &sps);
    // The position is in bits, and the SPS must end on a byte boundary. If the trailing bits were
    // missing, the division would drop the partial byte and the shorter string would fail the
    // comparison. The failure message names the first differing field, and EXPECT lets the
    // remaining cases run.
    EXPECT_TRUE(matches_fields(buf, (size_t)bs_pos(&s) / 8, c.fields));
  }
}

// Checks the derived members directly, without writing bits, so that rules for profile,
// references, buffer and frame_num can be tried in short cases.
TEST(Sps, Derivation) {
  struct Case {
    const char *name;
    std::function<void(lorv_param_t *)> setup;
    // Expected results in the order the table gives them. The last is the full bit count, not the
    // coded form: 4 here corresponds to log2_max_frame_num_minus4 equal to 0.
    int profile, num_ref_frames, dpb, reorder, log2_frame_num;
  };
  // References and buffer size agree in each row but the strict pyramid one, where the buffer is
  // one larger, 4 against 3. With 16 references and a pyramid, frame_num must tell 16 x 2 + 1 = 33
  // values apart; 5 bits hold 32, so 6 are needed. The default of 3 references needs 7 and stays
  // at the minimum of 4 bits.
  const Case cases[] = {
      {"baseline", [](lorv_param_t *p) { p->cabac = 0, p->bframes = 0, p->b_pyramid = 0, p->dct8x8 = 0, p->weightp = 0; },
       66, 3, 3, 0, 4},
      {"weighted P alone makes main",
       [](lorv_param_t *p) { p->cabac = 0, p->bframes = 0, p->b_pyramid = 0, p->dct8x8 = 0, p->weightp = 1; }, 77, 3, 3,
       0, 4},
      {"JVT matrices make high", [](lorv_param_t *p) { p->cabac = 0, p->bframes = 0, p->b_pyramid = 0, p->dct8x8 = 0, p->weightp = 0, p->cqm = LORV_CQM_JVT; },
       100, 3, 3, 0, 4},
      {"strict pyramid keeps one slot for reordering", [](lorv_param_t *p) { p->b_pyramid = LORV_B_PYRAMID_STRICT, p->ref = 2; },
       100, 3, 4, 2, 4},
      {"16 references with a pyramid need 6 bits of frame_num", [](lorv_param_t *p) { p->ref = 16; }, 100, 16, 16, 2, 6},
      {"dpb_size raises the buffer", [](lorv_param_t *p) { p->bframes = 1, p->b_pyramid = 0, p->ref = 1, p->dpb_size = 5; },
       100, 5, 5, 1, 4},
      {"keyint 1 high: no reference frames", [](lorv_param_t *p) { p->keyint = 1, p->bframes = 0, p->b_pyramid = 0; }, 100,
       0, 0, 0, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // 640x480 is 1200 macroblocks, small enough for level 4 to allow the full 16 frames that one
    // of the cases asks for.
    lorv_param_t p = base_param(640, 480);
    c.setup(&p);
    sps_t sps;
    sps_init(&sps, 0, &p);
    EXPECT_EQ(sps.profile_idc, c.profile);
    EXPECT_EQ(sps.num_ref_frames, c.num_ref_frames);
    EXPECT_EQ(sps.vui.max_dec_frame_buffering, c.dpb);
    EXPECT_EQ(sps.vui.num_reorder_frames, c.reorder);
    EXPECT_EQ(sps.log2_max_frame_num, c.log2_frame_num);
    // Holds for the whole table because no row uses level 1b or an intra profile, the two
    // situations in which the SPS cases above expect the flag to be set.
    EXPECT_EQ(sps.constraint_set3, 0);  // High with keyint 1 is not an intra profile
  }
}

TEST(Sps, AspectRatioIdc) {
  // Width, height and the expected index. The match is on the exact pair: 80:66 equals 40:33 as a
  // ratio but gives 255 because nothing is reduced, and 3:4 does not match the entry for 4:3. 255
  // means that the ratio has to be written out.
  const int pairs[][3] = {{1, 1, 1},   {12, 11, 2}, {40, 33, 5},    {160, 99, 13}, {4, 3, 14},
                          {2, 1, 16},  {41, 33, 255}, {80, 66, 255}, {3, 4, 255}};
  for (const auto &c : pairs) EXPECT_EQ(sar_to_aspect_ratio_idc(c[0], c[1]), c[2]) << c[0] << ":" << c[1];
}

// ---- PPS ----------------------------------------------------------------

// Raster matrices for the custom cases.
void fill(uint8_t *m, int n, int value) { memset(m, value, (size_t)(n * n)); }

// As SpsCase, but without an HRD switch; the test uses one picture size for the whole list, so
// there is no table to keep in step.
struct PpsCase {
  const char *name;
  std::function<void(lorv_param_t *)> setup;
  std::vector<Field> fields;
};

// Builds the fields up to redundant_pic_cnt_present_flag. A stream without the 8x8 transform or
// scaling matrices ends there; other cases append the transform flag, the matrices and the second
// chroma offset with join.
std::vector<Field> pps_head(int cabac, int bottom_field_poc, int ref, int weighted, int bipred, int qp_delta,
                            int chroma_offset, int constrained_intra) {
  // Counts and QP are passed or stored in their coded form: ref 4 is written as 3, and the caller
  // gives the QP already reduced by 26, so QP 30 is passed as 4 and QP 23 as -3.
  return {ue("pic_parameter_set_id", 0),
          ue("seq_parameter_set_id", 0),
          u("entropy_coding_mode_flag", 1, cabac),
          u("bottom_field_pic_order_in_frame_present_flag", 1, bottom_field_poc),
          ue("num_slice_groups_minus1", 0),
          ue("num_ref_idx_l0_default_active_minus1", ref - 1),
          ue("num_ref_idx_l1_default_active_minus1", 0),
          u("weighted_pred_flag", 1, weighted),
          u("weighted_bipred_idc", 2, bipred),
          se("pic_init_qp_minus26", qp_delta),
          se("pic_init_qs_minus26", 0),
          se("chroma_qp_index_offset", chroma_offset),
          u("deblocking_filter_control_present_flag", 1, 1),
          u("constrained_intra_pred_flag", 1, constrained_intra),
          u("redundant_pic_cnt_present_flag", 1, 0)};
}

// Deltas of a list, given in scan order (the first against 8).
std::vector<Field> deltas(const char *name, std::vector<int> scan_values) {
  // Every entry gets the same name, so a mismatch inside a list is told apart by the value and bit
  // position in the message.
  std::vector<Field> f;
  int last = 8;
  for (int v : scan_values) {
    // The cast wraps the difference into -128..127, the range the syntax allows, and the decoder
    // adds modulo 256. Going from 8 to 255 is 247, stored as -9, and 8 - 9 + 256 is 255 again. For
    // 16, 17, 18, 20, 19 the deltas are 8, 1, 1, 2, -1.
    f.push_back(se(name, (int8_t)(v - last)));
    last = v;
  }
  return f;
}

// Built once, like the SPS list. In the matrix cases a presence flag of 0 means the list equals
// its fallback: the default for the luma lists, and the previous list of the same kind for chroma.
const std::vector<PpsCase> &pps_cases() {
  static const std::vector<PpsCase> cases = {
      {"baseline, constant QP 30, constrained intra",
       [](lorv_param_t *p) {
         // No 8x8 transform and no matrices, so the expected PPS is the head alone, without even a
         // transform_8x8_mode_flag.
         p->cabac = 0, p->ref = 1, p->weightp = 0, p->weightb = 0, p->dct8x8 = 0, p->rc_method = LORV_RC_CQP;
         // With constant QP the initial QP follows the parameter, 30 - 26 = 4. The average bitrate
         // case shows the contrast: its QP of 40 is ignored and the delta is 0.
         p->qp = 30, p->constrained_intra = 1;
       },
       pps_head(0, 0, 1, 0, 0, 4, 0, 1)},

      {"high interlaced, CRF, weighted prediction, 8x8 transform with flat matrices",
       [](lorv_param_t *p) { p->interlaced = 1, p->ref = 4, p->chroma_qp_offset = -2, p->qp = 23; },
       join(pps_head(1, 1, 4, 1, 2, -3, -2, 0),
            {u("transform_8x8_mode_flag", 1, 1), u("pic_scaling_matrix_present_flag", 1, 0),
             se("second_chroma_qp_index_offset", -2)})},

      {"average bitrate, JVT matrices: every list falls back",
       [](lorv_param_t *p) { p->rc_method = LORV_RC_ABR, p->qp = 40, p->cqm = LORV_CQM_JVT, p->chroma_qp_offset = 3; },
       join(pps_head(1, 0, 3, 1, 2, 0, 3, 0),
            {u("transform_8x8_mode_flag", 1, 1), u("pic_scaling_matrix_present_flag", 1, 1),
             u("list 4x4 intra Y present", 1, 0), u("list 4x4 intra Cb present", 1, 0),
             u("list 4x4 intra Cr present", 1, 0), u("list 4x4 inter Y present", 1, 0),
             u("list 4x4 inter Cb present", 1, 0), u("list 4x4 inter Cr present", 1, 0),
             u("list 8x8 intra Y present", 1, 0), u("list 8x8 inter Y present", 1, 0),
             se("second_chroma_qp_index_offset", 3)})},

      {"custom matrices, 4:2:0",
       [](lorv_param_t *p) {
         // The luma matrix filled below is expected in zigzag order: 16, then 17 to its right, 18
         // under the first, 20 in the third row, 19 in the middle. Reading it transposed would
         // start 16, 18, 17 and fail at the second delta.
         p->cqm = LORV_CQM_CUSTOM, p->qp = 23;
         // 4x4 intra luma: 16 + column + 2 x row (not symmetric, so a
         // transposition fault shows).
         for (int y = 0; y < 4; y++)
           for (int x = 0; x < 4; x++) p->cqm_4iy[4 * y + x] = (uint8_t)(16 + x + 2 * y);
         // 4x4 intra chroma: the JVT default, while luma is not.
         const uint8_t jvt4i[16] = {6, 13, 20, 28, 13, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42};
         // Cb would fall back to the luma list, which differs, so being the default is not enough
         // to leave it out. A first delta of -8 takes the running value from 8 to 0, the code for
         // the default matrix. Cr then equals Cb and needs only a 0 flag.
         memcpy(p->cqm_4ic, jvt4i, 16);
         // 4x4 inter luma: the JVT default.
         const uint8_t jvt4p[16] = {10, 14, 20, 24, 14, 20, 24, 27, 20, 24, 27, 30, 24, 27, 30, 34};
         // Inter luma falls back to the inter default itself, not to the intra lists, so one 0 bit
         // is enough.
         memcpy(p->cqm_4py, jvt4p, 16);
         // 4x4 inter chroma: 16 with a two-entry tail of 20 (raster 14, 15),
         // too short to be worth the terminating code.
         fill(p->cqm_4pc, 4, 16);
         // Raster 14 and 15 are also the last two scan positions. Ending the list early would
         // replace the final delta of 0, one bit, by -20, which takes eleven bits, so the entries
         // are written out in full.
         p->cqm_4pc[14] = p->cqm_4pc[15] = 20;
         // 8x8 intra luma: 30 with three leading values, a long constant tail.
         fill(p->cqm_8iy, 8, 30);
         // Raster 0, 1 and 8 are the first three scan positions, giving 10, 12, 14 and then 30 to
         // the end. After the first 30, a delta of -30 brings the value to 0, which means repeat:
         // eleven bits in place of 60 single-bit zero deltas.
         p->cqm_8iy[0] = 10, p->cqm_8iy[1] = 12, p->cqm_8iy[8] = 14;
         // 8x8 inter luma with a 0: replaced by the JVT default.
         fill(p->cqm_8py, 8, 40);
         // A single 0 discards the whole matrix, including the 63 entries of 40. The result equals
         // the fallback, so the list is absent.
         p->cqm_8py[20] = 0;
       },
       join(join(join(join(pps_head(1, 0, 3, 1, 2, -3, 0, 0),
                           {u("transform_8x8_mode_flag", 1, 1), u("pic_scaling_matrix_present_flag", 1, 1),
                            u("list 4x4 intra Y present", 1, 1)}),
                      deltas("4x4 intra Y delta", {16, 17, 18, 20, 19, 18, 19, 20, 21, 22, 23, 22, 21, 23, 24, 25})),
                 {u("list 4x4 intra Cb present", 1, 1), se("4x4 intra Cb: use default", -8),
                  u("list 4x4 intra Cr present", 1, 0), u("list 4x4 inter Y present", 1, 0),
                  u("list 4x4 inter Cb present", 1, 1)}),
            join(join(deltas("4x4 inter Cb delta", {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 20, 20}),
                      {u("list 4x4 inter Cr present", 1, 0), u("list 8x8 intra Y present", 1, 1)}),
                 join(deltas("8x8 intra Y delta", {10, 12, 14, 30}),
                      {se("8x8 intra Y: repeat the last", -30), u("list 8x8 inter Y present", 1, 0),
                       se("second_chroma_qp_index_offset", 0)})))},

      {"custom 8x8 matrices, 4:4:4: lists in the order of Table 7-2",
       [](lorv_param_t *p) {
         // 4:4:4 carries six 8x8 lists instead of two, alternating intra and inter for Y, Cb and
         // Cr. The fallback for a chroma list is therefore two places back, not the list just
         // before it.
         p->csp = LORV_CSP_I444, p->cqm = LORV_CQM_CUSTOM, p->qp = 23, p->chroma_qp_offset = 4;
         const uint8_t jvt4i[16] = {6, 13, 20, 28, 13, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42};
         const uint8_t jvt4p[16] = {10, 14, 20, 24, 14, 20, 24, 27, 20, 24, 27, 30, 24, 27, 30, 34};
         // All four 4x4 matrices are defaults: luma matches its fallback, and chroma matches both
         // luma and the default, so six 0 flags are expected.
         memcpy(p->cqm_4iy, jvt4i, 16), memcpy(p->cqm_4ic, jvt4i, 16);
         memcpy(p->cqm_4py, jvt4p, 16), memcpy(p->cqm_4pc, jvt4p, 16);
         // 8x8 intra luma and chroma: the JVT default (with a 0: replaced by it).
         fill(p->cqm_8iy, 8, 0);
         // Intra chroma becomes the default, the same as intra luma, so both the Cb and the Cr
         // list fall back.
         fill(p->cqm_8ic, 8, 0);
         // 8x8 inter luma: all 20; inter chroma: the JVT default, which now
         // differs from its luma list.
         fill(p->cqm_8py, 8, 20);
         // The fallback would be the inter luma list of 20s, so Cb has to name the default with
         // -8, and Cr copies Cb. The luma list itself is 12 to get from 8 to 20, then -20 to
         // repeat it for the other 63 entries.
         fill(p->cqm_8pc, 8, 0);
       },
       join(pps_head(1, 0, 3, 1, 2, -3, 4, 0),
            {u("transform_8x8_mode_flag", 1, 1), u("pic_scaling_matrix_present_flag", 1, 1),
             u("list 4x4 intra Y present", 1, 0), u("list 4x4 intra Cb present", 1, 0),
             u("list 4x4 intra Cr present", 1, 0), u("list 4x4 inter Y present", 1, 0),
             u("list 4x4 inter Cb present", 1, 0), u("list 4x4 inter Cr present", 1, 0),
             u("list 8x8 intra Y present", 1, 0),
             u("list 8x8 inter Y present", 1, 1), se("8x8 inter Y delta", 12), se("8x8 inter Y: repeat", -20),
             u("list 8x8 intra Cb present", 1, 0),
             u("list 8x8 inter Cb present", 1, 1), se("8x8 inter Cb: use default", -8),
             u("list 8x8 intra Cr present", 1, 0), u("list 8x8 inter Cr present", 1, 0),
             se("second_chroma_qp_index_offset", 4)})},
  };
  return cases;
}

TEST(Pps, BytesMatchHandDerivedFields) {
  for (const PpsCase &c : pps_cases()) {
    SCOPED_TRACE(c.name);
    lorv_param_t p = base_param(640, 480);
    c.setup(&p);
    sps_t sps;
    // The SPS comes first because both pps_init and pps_write take it as input; it is not written
    // to the buffer here, so the compared bytes are the PPS alone.
    sps_init(&sps, 0, &p);
    pps_t pps;
    pps_init(&pps, 0, &p, &sps);
    alignas(16) uint8_t buf[512];
    bit_writer_t s;
    bs_init(&s, buf, sizeof(buf));
    pps_write(&s, &sps, &pps);
    EXPECT_TRUE(matches_fields(buf, (size_t)bs_pos(&s) / 8, c.fields));
  }
}

// The caller's matrices stay in raster order; the encoder's copy is
// transposed, and a matrix with a 0 becomes the default of its list.
TEST(Pps, CustomMatricesAreTransposedInTheEncodersCopyOnly) {
  lorv_param_t p = base_param(640, 480);
  p.cqm = LORV_CQM_CUSTOM;
  // Sixteen different values, 20 to 35, so that each misplaced entry is noticed, and no 0 that
  // would trigger the default.
  for (int i = 0; i < 16; i++) p.cqm_4iy[i] = (uint8_t)(20 + i);
  p.cqm_4py[5] = 0;
  // Taken after the last change to the parameters and before either init call, so the comparison
  // below covers both sps_init and pps_init.
  lorv_param_t before = p;
  sps_t sps;
  sps_init(&sps, 0, &p);
  pps_t pps;
  pps_init(&pps, 0, &p, &sps);
  EXPECT_EQ(memcmp(&before, &p, sizeof(p)), 0);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) EXPECT_EQ(pps.scaling_list[PPS_CQM_4IY][4 * x + y], 20 + 4 * y + x);
  // The 0 at one position replaced this list only; the intra luma matrix checked above kept the
  // caller's values.
  EXPECT_EQ(memcmp(pps.scaling_list[PPS_CQM_4PY], cqm_jvt4p, 16), 0);
}

}  // namespace
