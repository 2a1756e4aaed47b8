// Slice headers set up from the frame's lists and written, against fields worked out by hand from clause 7.3.3.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "encoder/state.h"
#include "encoder/reference.h"
#include "encoder/syntax/slice_header.h"
#include "tests/unit/encoder/syntax_check.h"

namespace {

using lorv_test::Field;
using lorv_test::matches_fields;
using lorv_test::se;
using lorv_test::u;
using lorv_test::ue;

class SliceHeaderSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    mc_init(0, &mc);
    lorv_param_default(&param);
    param.deblock = 1;
    param.deblock_alpha = -1;
    param.deblock_beta = 2;
    param.cabac_idc = 2;
    param.direct = LORV_DIRECT_PRED_SPATIAL;
    param.bframes = 3;
    param.interlaced = 0;
    param.sliced_threads = 0;
    param.stat_read = param.stat_write = 0;
    memset(&sps, 0, sizeof(sps));
    // Four by two macroblocks, so the last macroblock of a full-frame slice is 7.
    sps.mb_width = 4;
    sps.mb_height = 2;
    // frame_num is written in 4 bits and wraps at 16; the POC below is written in 5 bits and wraps
    // at 32.
    sps.log2_max_frame_num = 4;
    sps.poc_type = 0;
    sps.log2_max_poc_lsb = 5;
    sps.frame_mbs_only = 1;
    sps.chroma_format_idc = 1;
    memset(&pps, 0, sizeof(pps));
    pps.id = 0;
    // slice_qp_delta is counted from this value, so QP 23 is written as -3.
    pps.pic_init_qp = 26;
    // A list of exactly one entry needs no override in the header; a list of three does.
    pps.num_ref_idx_l0_default_active = 1;
    pps.num_ref_idx_l1_default_active = 1;
    pps.deblocking_filter_control_present = 1;
    frame_config_t config;
    frame_config_init(&config, &param, 1, 1, 0, 0);
    ASSERT_EQ(frame_pool_init(&pool, &config, 2, 2, 2, 2), 0);
    dpb_init(&dpb, &sps, &param, &mc);
    dpb.fdec = frame_pop_spare(&pool, 1);
    fenc = frame_pop_spare(&pool, 0);
    in = {&param, &sps, &pps, SLICE_TYPE_P, -1, 0, 26, 0, {0, 0}, -1};
  }
  // The listed frames belong to the refs vector and not to the buffer. The lists are emptied first
  // so that closing the buffer does not meet frames that were already given back.
  void TearDown() override {
    dpb.fref[0][0] = dpb.fref[1][0] = nullptr;
    dpb.ref_count[0] = dpb.ref_count[1] = 0;
    for (lorv_frame_t *r : refs) frame_push_spare(&pool, r);
    dpb_close(&dpb, &pool);
    frame_push_spare(&pool, fenc);
    frame_pool_close(&pool);
  }
  // A list entry with this frame_num and POC.
  void add(int list, int frame_num, int poc) {
    lorv_frame_t *r = frame_pop_spare(&pool, 1);
    r->frame_num = frame_num;
    r->poc = poc;
    refs.push_back(r);
    dpb.fref[list][dpb.ref_count[list]++] = r;
  }
  ::testing::AssertionResult written(const std::vector<Field> &fields, int nal_ref_idc) {
    uint8_t buffer[256] = {};
    bit_writer_t s;
    bs_init(&s, buffer, sizeof(buffer));
    slice_header_write(&s, &sh, nal_ref_idc);
    // The trailing bits fill the last byte, and the flush then moves what the writer still holds
    // into the buffer. Only after both does s.cur mark the true end.
    bs_rbsp_trailing(&s);
    bs_flush(&s);
    return matches_fields(buffer, (size_t)(s.cur - buffer), fields);
  }

  mc_function_t mc;
  lorv_param_t param;
  sps_t sps;
  pps_t pps;
  frame_pool_t pool;
  dpb_t dpb;
  lorv_frame_t *fenc;
  std::vector<lorv_frame_t *> refs;
  slice_init_t in;
  slice_header_t sh;
};

TEST_F(SliceHeaderSetup, IdrFrame) {
  in.slice_type = SLICE_TYPE_I;
  // A value of 0 or more marks the frame as an IDR frame, which adds idr_pic_id and the two IDR
  // marking flags to the header.
  in.idr_pic_id = 1;
  in.global_qp = 23;
  dpb.fdec->poc = 0;
  slice_header_init(&sh, &in, &dpb, fenc, dpb.fdec);
  EXPECT_EQ(sh.last_mb, 7);
  // Slice types are written as 5 to 7 and not 0 to 2, which also promises that all slices of the
  // picture have the same type: 7 is I, 5 is P and 6 is B.
  EXPECT_TRUE(written({ue("first_mb_in_slice", 0), ue("slice_type", 7), ue("pic_parameter_set_id", 0),
                       u("frame_num", 4, 0), ue("idr_pic_id", 1), u("pic_order_cnt_lsb", 5, 0),
                       u("no_output_of_prior_pics_flag", 1, 0), u("long_term_reference_flag", 1, 0),
                       se("slice_qp_delta", -3), ue("disable_deblocking_filter_idc", 0),
                       se("slice_alpha_c0_offset_div2", -1), se("slice_beta_offset_div2", 2)},
                      NAL_PRIORITY_HIGHEST));
}

// frame_num 17 is written as 1 of 16. The list is 15, 16, 14: each command
// names the next reference by its distance from the one before, starting at
// the frame's own frame_num.
TEST_F(SliceHeaderSetup, PFrameWithReorderingWrappedNumbersAndACommand) {
  param.deblock = 0;
  param.cabac = 1;
  pps.cabac = 1;
  in.frame_num = 17;
  // Above the QP range, so it is limited to 51 and the delta becomes 51 - 26 = 25.
  in.global_qp = 60;
  add(0, 15, 30);
  add(0, 16, 34);
  add(0, 14, 28);
  // From 17 to 15 is 2 down: operation 0, written as 1. From 15 to 16 is 1 up: operation 1,
  // written as 0. From 16 to 14 is 2 down again. Operation 3 ends the list.
  dpb.reorder[0] = 1;
  // 17 - 3 = 14 names the last entry; the header holds the difference less one, 2.
  dpb.mmco[0] = {3, 28};
  dpb.mmco_count = 1;
  // 40 modulo 32 leaves the 8 expected in the POC field.
  dpb.fdec->poc = 40;
  slice_header_init(&sh, &in, &dpb, fenc, dpb.fdec);
  // Setting up the header also stores the frame_num in the reconstruction frame, in full and not
  // wrapped to 1, so later frames can take differences from it.
  EXPECT_EQ(dpb.fdec->frame_num, 17);
  EXPECT_TRUE(written({ue("first_mb_in_slice", 0), ue("slice_type", 5), ue("pic_parameter_set_id", 0),
                       u("frame_num", 4, 1), u("pic_order_cnt_lsb", 5, 8),
                       u("num_ref_idx_active_override_flag", 1, 1), ue("num_ref_idx_l0_active_minus1", 2),
                       u("ref_pic_list_modification_flag_l0", 1, 1), ue("modification_of_pic_nums_idc", 0),
                       ue("abs_diff_pic_num_minus1", 1), ue("modification_of_pic_nums_idc", 1),
                       ue("abs_diff_pic_num_minus1", 0), ue("modification_of_pic_nums_idc", 0),
                       ue("abs_diff_pic_num_minus1", 1), ue("modification_of_pic_nums_idc", 3),
                       u("adaptive_ref_pic_marking_mode_flag", 1, 1), ue("memory_management_control_operation", 1),
                       ue("difference_of_pic_nums_minus1", 2), ue("memory_management_control_operation", 0),
                       ue("cabac_init_idc", 2), se("slice_qp_delta", 25), ue("disable_deblocking_filter_idc", 1)},
                      NAL_PRIORITY_HIGH));
}

// A duplicate follows its original: the same PicNum again is a full turn
// of MaxFrameNum (abs_diff_pic_num_minus1 = 15 of 16).
TEST_F(SliceHeaderSetup, ADuplicateIsNamedByAFullTurnOfFrameNumbers) {
  param.deblock = 0;
  in.frame_num = 5;
  add(0, 4, 8);
  add(0, 4, 8);
  add(0, 3, 6);
  dpb.reorder[0] = 1;
  slice_header_init(&sh, &in, &dpb, fenc, dpb.fdec);
  ASSERT_TRUE(sh.ref_pic_list_order[0]);
  EXPECT_EQ(sh.ref_pic_list_order_cmd[0][0].idc, 0);
  EXPECT_EQ(sh.ref_pic_list_order_cmd[0][0].arg, 0);
  // The field holds the distance less one, so a distance of 0 cannot be written. 16 steps down
  // from 4 lead back to 4 modulo 16, and 16 - 1 = 15.
  EXPECT_EQ(sh.ref_pic_list_order_cmd[0][1].arg, 15);
  EXPECT_EQ(sh.ref_pic_list_order_cmd[0][2].idc, 0);
  // The full turn leaves the prediction at 4, so frame_num 3 is one step down as usual.
  EXPECT_EQ(sh.ref_pic_list_order_cmd[0][2].arg, 0);
}

// An interlaced, bottom-field-first B-frame that is not a reference, its
// slice starting in the second macroblock pair row.
TEST_F(SliceHeaderSetup, InterlacedBFrame) {
  param.interlaced = 1;
  param.tff = 0;
  // With sliced threads the filter must not cross slice edges, which gives filter mode 2 in the
  // header.
  param.sliced_threads = 1;
  param.deblock_alpha = param.deblock_beta = 0;
  sps.frame_mbs_only = 0;
  pps.bottom_field_pic_order_in_frame_present = 1;
  in.slice_type = SLICE_TYPE_B;
  in.frame_num = 3;
  in.qp_constant = 1;
  add(0, 1, 0);
  add(1, 2, 8);
  // Equal to the POC of the list-0 reference, so the co-located frame shares it and direct mode is
  // not forced by a missing one.
  dpb.fref[1][0]->poc_l0ref0 = 0;
  dpb.fdec->poc = 4;
  slice_header_init(&sh, &in, &dpb, fenc, dpb.fdec);
  // Bottom field first puts the top field one later: the header carries 4 + 1 = 5 for the top
  // field and -1 for the step to the bottom field.
  EXPECT_EQ(dpb.fdec->delta_poc[0], 1);
  EXPECT_EQ(dpb.fdec->delta_poc[1], 0);
  // Macroblock 13 in raster order. With pairs, the header counts pairs: row 3 is in pair row 1, so
  // 1 * 4 + 1 = 5.
  sh.first_mb = 3 * 4 + 1;  // column 1 of row 3: pair 1 of pair row 1
  // A disposable frame is not a reference, so the header has no reference marking fields at all.
  EXPECT_TRUE(written({ue("first_mb_in_slice", 5), ue("slice_type", 6), ue("pic_parameter_set_id", 0),
                       u("frame_num", 4, 3), u("field_pic_flag", 1, 0), u("pic_order_cnt_lsb", 5, 5),
                       se("delta_pic_order_cnt_bottom", -1), u("direct_spatial_mv_pred_flag", 1, 1),
                       u("num_ref_idx_active_override_flag", 1, 0), u("ref_pic_list_modification_flag_l0", 1, 0),
                       u("ref_pic_list_modification_flag_l1", 1, 0), se("slice_qp_delta", 0),
                       ue("disable_deblocking_filter_idc", 2), se("slice_alpha_c0_offset_div2", 0),
                       se("slice_beta_offset_div2", 0)},
                      NAL_PRIORITY_DISPOSABLE));
}

// With weighted prediction the table carries one luma denominator and one
// chroma denominator for all entries; an unweighted chroma plane beside a
// weighted one gets the identity weight at that denominator.
TEST_F(SliceHeaderSetup, PredWeightTable) {
  pps.weighted_pred = 1;
  in.global_qp = 10;
  in.qp_constant = 1;  // QP 10 with offsets -1, 2 cannot filter: the header turns deblocking off
  // The first two entries are the same frame with different weights. No reorder flag is set, so
  // the header carries the table without ordering commands.
  add(0, 2, 4);
  add(0, 2, 4);
  add(0, 1, 2);
  // The cache call has to come last, since it prepares the weight from the three values.
  auto set = [&](mc_weight_t &w, int scale, int denom, int offset) {
    w.scale = scale;
    w.denom = denom;
    w.offset = offset;
    mc.weight_cache(&mc, &w);
  };
  set(fenc->weight[0][0], 40, 5, 3);
  set(fenc->weight[0][1], 70, 6, -2);
  set(fenc->weight[1][0], 40, 5, 2);
  set(fenc->weight[1][1], 70, 6, -2);
  // A denominator alone does not make a plane weighted: both flags of the third entry are written
  // as 0. The second chroma plane of the first two entries is not set either, but it shares a flag
  // with the first, so it is written as 64 = 1 << 6 with offset 0.
  fenc->weight[2][1].denom = 6;
  in.frame_num = 3;
  dpb.fdec->poc = 6;
  slice_header_init(&sh, &in, &dpb, fenc, dpb.fdec);
  EXPECT_TRUE(written({ue("first_mb_in_slice", 0), ue("slice_type", 5), ue("pic_parameter_set_id", 0),
                       u("frame_num", 4, 3), u("pic_order_cnt_lsb", 5, 6),
                       u("num_ref_idx_active_override_flag", 1, 1), ue("num_ref_idx_l0_active_minus1", 2),
                       u("ref_pic_list_modification_flag_l0", 1, 0), ue("luma_log2_weight_denom", 5),
                       ue("chroma_log2_weight_denom", 6), u("luma_weight_l0_flag", 1, 1), se("luma_weight_l0", 40),
                       se("luma_offset_l0", 3), u("chroma_weight_l0_flag", 1, 1), se("chroma_weight_l0", 70),
                       se("chroma_offset_l0", -2), se("chroma_weight_l0", 64), se("chroma_offset_l0", 0),
                       u("luma_weight_l0_flag", 1, 1), se("luma_weight_l0", 40), se("luma_offset_l0", 2),
                       u("chroma_weight_l0_flag", 1, 1), se("chroma_weight_l0", 70), se("chroma_offset_l0", -2),
                       se("chroma_weight_l0", 64), se("chroma_offset_l0", 0), u("luma_weight_l0_flag", 1, 0),
                       u("chroma_weight_l0_flag", 1, 0), u("adaptive_ref_pic_marking_mode_flag", 1, 0),
                       se("slice_qp_delta", -16), ue("disable_deblocking_filter_idc", 1)},
                      NAL_PRIORITY_HIGH));
}

struct DeblockCase {
  const char *name;
  int deblock, alpha, beta, qp, qp_constant, sliced, idc;
};

// The filter has no effect while QP plus the smaller offset is below 16. The settings are doubled,
// so -1 lowers the QP by 2: 17 gives 15 and is switched off, 18 gives 16 and filters. With a
// variable QP, some macroblocks may lie above the slice QP, so the filter stays on.
const DeblockCase deblock_cases[] = {
    {"off", 0, 0, 0, 30, 0, 0, 1},
    {"on", 1, 0, 0, 30, 0, 0, 0},
    {"sliced_threads", 1, 0, 0, 30, 0, 1, 2},
    {"constant_qp_too_low_to_filter", 1, 1, -1, 17, 1, 0, 1},
    {"constant_qp_just_filters", 1, 1, -1, 18, 1, 0, 0},
    {"variable_qp_may_filter", 1, 1, -1, 17, 0, 0, 0},
};

class SliceHeaderDeblock : public SliceHeaderSetup, public ::testing::WithParamInterface<DeblockCase> {};

TEST_P(SliceHeaderDeblock, TheFilterIsSwitchedOffOnlyWhereItCannotAct) {
  const DeblockCase &k = GetParam();
  param.deblock = k.deblock;
  param.deblock_alpha = k.alpha;
  param.deblock_beta = k.beta;
  param.sliced_threads = k.sliced;
  in.global_qp = k.qp;
  in.qp_constant = k.qp_constant;
  in.slice_type = SLICE_TYPE_I;
  slice_header_init(&sh, &in, &dpb, fenc, dpb.fdec);
  EXPECT_EQ(sh.deblocking_filter_idc, k.idc);
  // The settings are in the header's halved units. The doubled offsets are stored even when the
  // filter is off.
  EXPECT_EQ(sh.alpha_c0_offset, 2 * k.alpha);
  EXPECT_EQ(sh.beta_offset, 2 * k.beta);
}

INSTANTIATE_TEST_SUITE_P(Frames, SliceHeaderDeblock, ::testing::ValuesIn(deblock_cases),
                         [](const ::testing::TestParamInfo<DeblockCase> &i) { return std::string(i.param.name); });

struct DirectCase {
  const char *name;
  int direct, stat_read, stat_write;
  int l1_poc_l0ref0;  // POC the co-located frame used as its list-0 reference
  // from_stats is the choice read from first-pass statistics, or -1 if there is none.
  int spatial_score, temporal_score, from_stats;
  int spatial, auto_write;
};

// Scores count only where auto_write is 1, and spatial must be strictly higher: 4 against 4 picks
// temporal. Where auto only reads statistics and has none, 9 against 4 is ignored and temporal is
// used. A co-located reference at POC 2 instead of 0 forces spatial, except when the statistics
// give a choice, which is taken first.
const DirectCase direct_cases[] = {
    {"spatial", LORV_DIRECT_PRED_SPATIAL, 0, 0, 0, 0, 0, -1, 1, 0},
    {"temporal", LORV_DIRECT_PRED_TEMPORAL, 0, 0, 0, 0, 0, -1, 0, 0},
    {"auto_spatial_wins", LORV_DIRECT_PRED_AUTO, 0, 0, 0, 9, 4, -1, 1, 1},
    {"auto_temporal_wins", LORV_DIRECT_PRED_AUTO, 0, 0, 0, 4, 4, -1, 0, 1},
    {"auto_second_pass_reads", LORV_DIRECT_PRED_AUTO, 1, 0, 0, 9, 4, -1, 0, 0},
    {"auto_second_pass_writes_too", LORV_DIRECT_PRED_AUTO, 1, 1, 0, 9, 4, -1, 1, 1},
    {"temporal_without_a_common_reference", LORV_DIRECT_PRED_TEMPORAL, 0, 0, 2, 0, 0, -1, 1, 0},
    {"auto_without_a_common_reference", LORV_DIRECT_PRED_AUTO, 0, 0, 2, 0, 9, -1, 1, 0},
    {"from_statistics", LORV_DIRECT_PRED_AUTO, 1, 0, 2, 9, 0, 0, 0, 0},
};

class SliceHeaderDirect : public SliceHeaderSetup, public ::testing::WithParamInterface<DirectCase> {};

TEST_P(SliceHeaderDirect, DirectModeFollowsTheSettingTheScoresAndTheCoLocatedFrame) {
  const DirectCase &k = GetParam();
  param.direct = k.direct;
  param.stat_read = k.stat_read;
  param.stat_write = k.stat_write;
  in.slice_type = SLICE_TYPE_B;
  in.direct_score[0] = k.spatial_score;
  in.direct_score[1] = k.temporal_score;
  in.direct_from_stats = k.from_stats;
  add(0, 1, 0);
  add(1, 2, 8);
  // Temporal prediction needs the co-located frame to have used the same first list-0 reference,
  // whose POC is 0 here; 2 means it used another.
  dpb.fref[1][0]->poc_l0ref0 = k.l1_poc_l0ref0;
  dpb.fdec->poc = 4;
  slice_header_init(&sh, &in, &dpb, fenc, dpb.fdec);
  EXPECT_EQ(sh.direct_spatial_mv_pred, k.spatial);
  EXPECT_EQ(sh.direct_auto_write, k.auto_write);
}

INSTANTIATE_TEST_SUITE_P(Frames, SliceHeaderDirect, ::testing::ValuesIn(direct_cases),
                         [](const ::testing::TestParamInfo<DirectCase> &i) { return std::string(i.param.name); });

TEST_F(SliceHeaderSetup, OnlyReferenceBFramesWithCommandsRepeatTheirMarking) {
  // The buffer has no commands at this point, so the header starts with none and a reference
  // B-frame alone is not enough.
  slice_header_init(&sh, &in, &dpb, fenc, dpb.fdec);
  EXPECT_FALSE(slice_header_needs_marking_repetition(&sh, FRAME_TYPE_BREF, 1));
  // Set in the header itself, as the check reads its count and not the buffer's.
  sh.mmco_count = 1;
  EXPECT_TRUE(slice_header_needs_marking_repetition(&sh, FRAME_TYPE_BREF, 1));
  // Frame type, command count and the last argument must all agree; changing any one of them gives
  // false.
  EXPECT_FALSE(slice_header_needs_marking_repetition(&sh, FRAME_TYPE_BREF, 0));
  EXPECT_FALSE(slice_header_needs_marking_repetition(&sh, FRAME_TYPE_P, 1));
}

}  // namespace
