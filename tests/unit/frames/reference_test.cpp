// Reference lists, buffer upkeep and its commands, weighted duplicates, on small hand-made buffers.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "base/mem.h"
#include "encoder/state.h"
#include "encoder/reference.h"

namespace {

// frame_number counts in display order and frame_num in coding order, so the two can disagree: a
// B-frame coded last but shown early has the higher frame_num and the lower frame_number. add_ref
// derives the POC from frame_number alone.
struct RefEntry {
  RefEntry(int number, int num, int frame_type = FRAME_TYPE_P, int is_corrupt = 0)
      : frame_number(number), frame_num(num), type(frame_type), corrupt(is_corrupt) {}
  int frame_number;
  int frame_num;
  int type;
  int corrupt;
};

// A buffer of references with POC twice their display number (all after
// one IDR frame at 0), and the frame being coded.
class Dpb : public ::testing::Test {
 protected:
  void SetUp() override {
    mc_init(0, &mc);
    lorv_param_default(&param);
    // The setting and the stream limit below are both 16, so neither cuts a list short until a
    // test lowers one.
    param.ref = 16;
    param.frame_packing = -1;
    // Without weighted prediction, list building adds no duplicates, so the plain list tests see
    // each reference once. The duplicate tests turn it on again.
    param.weightp = 0;
    memset(&sps, 0, sizeof(sps));
    sps.num_ref_frames = 16;
    sps.vui.num_reorder_frames = 2;
    sps.vui.max_dec_frame_buffering = 16;
    // frame_num wraps at 256, far above the numbers used here, so differences between them are
    // plain subtractions.
    sps.log2_max_frame_num = 8;
    frame_config_t config;
    param.csp = LORV_CSP_I420;
    frame_config_init(&config, &param, 1, 1, 0, 0);
    ASSERT_EQ(frame_pool_init(&pool, &config, 4, 4, 4, 8), 0);
    init_dpb();
  }
  // Needs the pool to be open already, because the reconstruction frame and the source frame are
  // both taken from it, from spare lists 1 and 0.
  void init_dpb() {
    dpb_init(&dpb, &sps, &param, &mc);
    dpb.fdec = frame_pop_spare(&pool, 1);
    fenc = frame_pop_spare(&pool, 0);
  }
  // The order matters: the buffer and the source frame give their frames back to the pool, so the
  // pool has to be closed last.
  void TearDown() override {
    dpb_close(&dpb, &pool);
    frame_push_spare(&pool, fenc);
    frame_pool_close(&pool);
  }
  // Puts a frame straight at the end of the buffer without going through reference_update, so
  // buffer order is call order and neither the sliding window nor pending commands run. The buffer
  // owns the frame; the returned pointer is only for looking at it.
  lorv_frame_t *add_ref(const RefEntry &r) {
    lorv_frame_t *f = frame_pop_spare(&pool, 1);
    f->frame_number = r.frame_number;
    f->poc = 2 * r.frame_number;
    f->frame_num = r.frame_num;
    f->type = r.type;
    f->corrupt = r.corrupt;
    f->kept_as_ref = 1;
    frame_push(dpb.reference, f);
    return f;
  }
  void set_refs(const std::vector<RefEntry> &refs) {
    for (const RefEntry &r : refs) add_ref(r);
  }
  // Numbers the source and reconstruction frames alike, as list building is handed both. Display
  // number 3 gives POC 6. Call it before reference_build_lists, which splits the references by
  // their display distance from this frame.
  void code(int frame_number) {
    fenc->frame_number = dpb.fdec->frame_number = frame_number;
    fenc->poc = dpb.fdec->poc = 2 * frame_number;
  }
  // Reads back only the ref_count entries; the null that ends the list is checked separately.
  std::vector<int> list(int l) const {
    std::vector<int> numbers;
    for (int i = 0; i < dpb.ref_count[l]; i++) numbers.push_back(dpb.fref[l][i]->frame_number);
    return numbers;
  }
  // Walks the buffer itself up to its null end, so the result is in buffer order, whatever the
  // lists look like.
  std::vector<int> dpb_numbers() const {
    std::vector<int> numbers;
    for (lorv_frame_t *const *f = dpb.reference; *f; f++) numbers.push_back((*f)->frame_number);
    return numbers;
  }

  mc_function_t mc;
  lorv_param_t param;
  sps_t sps;
  frame_pool_t pool;
  dpb_t dpb;
  lorv_frame_t *fenc;
};

// ---- List order ---------------------------------------------------------------

struct ListCase {
  const char *name;
  int slice_type;
  std::vector<RefEntry> refs;  // in buffer order
  int frame_number;           // of the frame being coded
  // ref bounds list 0 and max_ref1 bounds list 1. A frame_packing of -1 means none.
  int ref, max_ref1, frame_packing, bluray;
  std::vector<int> l0, l1;  // display numbers
  // 1 where the list differs from the order a decoder would build by default, so the slice header
  // has to spell the order out.
  int reorder0, reorder1;
  int nearest0, nearest1;  // display numbers, -1 = none
};

// The default order is falling frame_num for P and POC distance for B. In p_after_pyramid the list
// 4, 2, 0 has frame_num 1, 2, 0, which does not fall, so reorder0 is 1. In p_frame_packing the
// list 8, 9, 7 has 2, 1, 0, so it needs no commands although it is not in display distance.
// b_frame_packing is the reverse: 8 before 9 breaks the POC order.
const ListCase list_cases[] = {
    {"p_in_coding_order", SLICE_TYPE_P, {{0, 0}, {1, 1}, {2, 2}}, 3, 16, 2, -1, 0, {2, 1, 0}, {}, 0, 0, 2, -1},
    // P0 P4 B2: the pyramid's B-frame is nearer than P0 but has the highest frame_num.
    {"p_after_pyramid", SLICE_TYPE_P, {{0, 0}, {4, 1}, {2, 2, FRAME_TYPE_BREF}}, 8, 16, 2, -1, 0, {4, 2, 0}, {}, 1, 0, 4,
     -1},
    {"p_limited_by_ref", SLICE_TYPE_P, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, 4, 2, 2, -1, 0, {3, 2}, {}, 0, 0, 3, -1},
    // Frame packing by temporal interleaving: 8 is the same view as 10 and
    // one pair away; 9 is the other view of that pair, coded before 8.
    {"p_frame_packing", SLICE_TYPE_P, {{7, 0}, {9, 1}, {8, 2}}, 10, 16, 2, 5, 0, {8, 9, 7}, {}, 0, 0, 9, -1},
    {"p_no_frame_packing", SLICE_TYPE_P, {{7, 0}, {9, 1}, {8, 2}}, 10, 16, 2, -1, 0, {9, 8, 7}, {}, 1, 0, 9, -1},
    {"b_between_anchors", SLICE_TYPE_B, {{0, 0}, {3, 1}}, 1, 16, 2, -1, 0, {0}, {3}, 0, 0, 0, 3},
    {"b_under_pyramid", SLICE_TYPE_B, {{0, 0}, {4, 1}, {2, 2, FRAME_TYPE_BREF}}, 1, 16, 2, -1, 0, {0}, {2, 4}, 0, 0, 0,
     2},
    {"b_after_pyramid_b", SLICE_TYPE_B, {{0, 0}, {4, 1}, {2, 2, FRAME_TYPE_BREF}}, 3, 16, 2, -1, 0, {2, 0}, {4}, 0, 0,
     2, 4},
    {"b_list1_limited", SLICE_TYPE_B, {{0, 0}, {4, 1}, {2, 2, FRAME_TYPE_BREF}}, 1, 16, 1, -1, 0, {0}, {2}, 0, 0, 0, 2},
    {"b_frame_packing", SLICE_TYPE_B, {{8, 0}, {9, 1}, {12, 2}}, 10, 16, 2, 5, 0, {8, 9}, {12}, 1, 0, 9, 12},
    // Blu-ray: one list-0 reference, two when the first is a B-frame.
    {"b_bluray_after_p", SLICE_TYPE_B, {{0, 0}, {2, 1}, {4, 2}, {8, 3}}, 5, 16, 2, -1, 1, {4}, {8}, 0, 0, 4, 8},
    {"b_bluray_after_b", SLICE_TYPE_B, {{0, 0}, {4, 1}, {2, 2, FRAME_TYPE_BREF}}, 3, 16, 2, -1, 1, {2, 0}, {4}, 0, 0, 2,
     4},
    {"b_bluray_b_ref_type_b", SLICE_TYPE_B, {{0, 0}, {4, 1}, {2, 2, FRAME_TYPE_B}}, 3, 16, 2, -1, 1, {2, 0}, {4}, 0, 0,
     2, 4},
    // A corrupt reference is left out, and its place in the default order
    // makes list 0 need reordering.
    {"p_corrupt_reference", SLICE_TYPE_P, {{0, 0}, {1, 1, FRAME_TYPE_P, 1}, {2, 2}}, 3, 16, 2, -1, 0, {2, 0}, {}, 1, 0, 2, -1},
    {"i_has_no_lists", SLICE_TYPE_I, {{0, 0}, {1, 1}}, 2, 16, 2, -1, 0, {}, {}, 0, 0, -1, -1},
};

class DpbLists : public Dpb, public ::testing::WithParamInterface<ListCase> {};

TEST_P(DpbLists, ListsFollowDisplayDistanceWithinTheLimits) {
  const ListCase &k = GetParam();
  param.ref = k.ref;
  param.frame_packing = k.frame_packing;
  param.bluray_compat = k.bluray;
  // The list-1 limit is read from the buffer state and not from param, so it is set there. With 1
  // instead of 2, b_list1_limited keeps only frame 2 of the pair 2, 4.
  dpb.max_ref1 = k.max_ref1;
  set_refs(k.refs);
  code(k.frame_number);
  // The last argument is the current frame_num. 10 lies above every frame_num in the table, so
  // each reference counts as coded earlier.
  ASSERT_EQ(reference_build_lists(&dpb, &pool, &param, fenc, k.slice_type, 10), 0);
  EXPECT_EQ(list(0), k.l0);
  EXPECT_EQ(list(1), k.l1);
  EXPECT_EQ(dpb.reorder[0], k.reorder0);
  EXPECT_EQ(dpb.reorder[1], k.reorder1);
  // The nearest frame is found by display distance alone and need not be the first entry: with
  // frame packing, list 0 starts with 8 while the nearest is 9.
  EXPECT_EQ(dpb.fref_nearest[0] ? dpb.fref_nearest[0]->frame_number : -1, k.nearest0);
  EXPECT_EQ(dpb.fref_nearest[1] ? dpb.fref_nearest[1]->frame_number : -1, k.nearest1);
  EXPECT_EQ(dpb.fref[0][dpb.ref_count[0]], nullptr);
  EXPECT_EQ(dpb.fref[1][dpb.ref_count[1]], nullptr);
  // The coded frame keeps its own record of the POCs it referred to, in list order, which has to
  // agree with the list just built.
  EXPECT_EQ(dpb.fdec->ref_count[0], dpb.ref_count[0]);
  for (int i = 0; i < dpb.ref_count[0]; i++) EXPECT_EQ(dpb.fdec->ref_poc[0][i], dpb.fref[0][i]->poc);
  EXPECT_EQ(dpb.mmco_count, 0);
  // The usable count is taken over the buffer and not the list: p_limited_by_ref has a list of 2
  // but 4 usable references. Only corrupt frames are left out.
  int usable = 0;
  for (const RefEntry &r : k.refs) usable += !r.corrupt;
  EXPECT_EQ(reference_usable_count(&dpb), usable);
}

// The case name becomes part of the test name, so each must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Frames, DpbLists, ::testing::ValuesIn(list_cases),
                         [](const ::testing::TestParamInfo<ListCase> &i) { return std::string(i.param.name); });

TEST_F(Dpb, TheLimitsOfOpenBoundTheListsBelowLaterSettings) {
  set_refs({{0, 0}, {1, 1}, {2, 2}, {3, 3}});
  code(4);
  dpb.max_ref0 = 3;  // opened with 3 references; a later setting of 16 cannot raise that
  ASSERT_EQ(reference_build_lists(&dpb, &pool, &param, fenc, SLICE_TYPE_P, 4), 0);
  // Frame 0 is the farthest of the four, so it is the one cut.
  EXPECT_EQ(list(0), (std::vector<int>{3, 2, 1}));
}

// ---- Buffer upkeep ------------------------------------------------------------

TEST_F(Dpb, TheSlidingWindowKeepsTheNewestFramesAndRecyclesTheRest) {
  dpb.num_ref_frames = 3;
  std::vector<lorv_frame_t *> seen;
  for (int n = 0; n < 6; n++) {
    dpb.fdec->frame_number = n;
    dpb.fdec->kept_as_ref = n != 4;  // frame 4 is not a reference
    // Each update stores the finished frame if it is kept and leaves a new one in dpb.fdec for the
    // next turn. The window is full after frame 2, so frame 3 pushes out 0 and frame 5 pushes out
    // 1; frame 4 is not stored and pushes out nothing.
    ASSERT_EQ(reference_update(&dpb, &pool, 1), 0);
  }
  EXPECT_EQ(dpb_numbers(), (std::vector<int>{2, 3, 5}));
  for (lorv_frame_t *const *f = dpb.reference; *f; f++) {
    EXPECT_EQ((*f)->reference_count, 1);
    // The next frame is written into fdec, so it must not be one the buffer still offers as a
    // reference.
    EXPECT_NE(*f, dpb.fdec);
  }
  // Frames 0 and 1 went back to the spare list and came out again as later
  // reconstruction frames: no more than buffer + 1 frames were ever made.
  EXPECT_EQ(frame_list_count(pool.spare[1]), 0);
}

TEST_F(Dpb, ANonReferenceFrameIsReusedUnlessAnotherThreadMayReadIt) {
  lorv_frame_t *fdec = dpb.fdec;
  fdec->kept_as_ref = 0;
  ASSERT_EQ(reference_update(&dpb, &pool, 1), 0);
  // With one thread the same frame is simply overwritten next time, without a trip through the
  // spare list.
  EXPECT_EQ(dpb.fdec, fdec);
  EXPECT_EQ(frame_list_count(dpb.reference), 0);

  // The extra hold brings the count to 2. The update gives up its own share and leaves 1, so the
  // frame belongs to the other reader and does not return to the spare list yet.
  frame_hold(&pool, fdec);  // another frame thread still reads it
  ASSERT_EQ(reference_update(&dpb, &pool, 2), 0);
  EXPECT_NE(dpb.fdec, fdec);
  EXPECT_EQ(fdec->reference_count, 1);
  EXPECT_EQ(frame_list_count(dpb.reference), 0);
  // Giving up the last hold is what finally puts the frame on the spare list, at its end.
  frame_push_spare(&pool, fdec);
  EXPECT_EQ(pool.spare[1][frame_list_count(pool.spare[1]) - 1], fdec);
}

TEST_F(Dpb, ThePreviousFramesCommandsTakeEffectAtTheNextUpdate) {
  set_refs({{0, 0}, {2, 1}, {4, 2}});
  lorv_frame_t *dropped = dpb.reference[1];
  // A command holds a frame_num difference and a POC. POC 4 names display frame 2, the middle
  // entry.
  dpb.mmco[0] = {1, dropped->poc};
  dpb.mmco_count = 1;
  dpb.fdec->frame_number = 6;
  dpb.fdec->poc = 12;
  dpb.fdec->kept_as_ref = 1;
  ASSERT_EQ(reference_update(&dpb, &pool, 1), 0);
  // Frame 2 goes by command and not by the window, which has room for 16; then frame 6 is added at
  // the end.
  EXPECT_EQ(dpb_numbers(), (std::vector<int>{0, 4, 6}));
  EXPECT_EQ(dpb.fdec, dropped);  // recycled as the next reconstruction frame
  // Commands belong to one frame. They are cleared when the next one starts, or they would be
  // carried into its header and the update after it.
  dpb_frame_start(&dpb);
  EXPECT_EQ(dpb.mmco_count, 0);
}

TEST_F(Dpb, AnIdrEmptiesTheBuffer) {
  set_refs({{0, 0}, {1, 1}});
  // The pointers are saved first because the reset empties the buffer entries.
  lorv_frame_t *a = dpb.reference[0], *b = dpb.reference[1];
  reference_reset(&dpb, &pool);
  EXPECT_EQ(frame_list_count(dpb.reference), 0);
  EXPECT_EQ(a->reference_count, 0);
  EXPECT_EQ(b->reference_count, 0);
  // Only the two references are given back; the reconstruction frame stays with dpb.fdec.
  EXPECT_EQ(frame_list_count(pool.spare[1]), 2);
}

TEST_F(Dpb, UpdateFailsWhenNoReconstructionFrameCanBeMade) {
  dpb.fdec->kept_as_ref = 1;
  // The spare list is empty, so the update has to allocate a new frame, and that allocation is
  // made to fail.
  lorv_mem_fail_after(1);
  EXPECT_EQ(reference_update(&dpb, &pool, 1), -1);
  // Zero switches the failures off again, so that later allocations work.
  lorv_mem_fail_after(0);
  // The old frame has already moved into the buffer. A null here keeps it from having two owners
  // when TearDown closes the buffer.
  EXPECT_EQ(dpb.fdec, nullptr);
  EXPECT_EQ(frame_list_count(dpb.reference), 1);
}

// ---- Hierarchy reset ------------------------------------------------------------

TEST_F(Dpb, StrictPyramidDropsTheReferenceBFrameAtTheNextReferenceFrame) {
  param.b_pyramid = LORV_B_PYRAMID_STRICT;
  dpb.max_dpb = 4;
  set_refs({{0, 0}, {4, 1}, {2, 2, FRAME_TYPE_BREF}});
  lorv_frame_t *bref = dpb.reference[2];
  // The list of frames waiting to be coded is null-terminated, so a single null means none.
  lorv_frame_t *none[1] = {nullptr};
  // The last two arguments are the current frame_num and the POC of an open-GOP I-frame, -1 when
  // there is none.
  reference_hierarchy_reset(&dpb, &pool, &param, none, SLICE_TYPE_P, 3, -1);
  ASSERT_EQ(dpb.mmco_count, 1);
  EXPECT_EQ(dpb.mmco[0].difference_of_pic_nums, 1);  // frame_num 3 drops frame_num 2
  EXPECT_EQ(dpb.mmco[0].poc, 4);
  // The frame leaves the encoder's buffer at once; the command is there to make the decoder do the
  // same.
  EXPECT_EQ(dpb_numbers(), (std::vector<int>{0, 4}));
  EXPECT_EQ(bref->reference_count, 0);
  // A decoder carries out the command only after this frame, so its default list still contains
  // frame 2. The shorter list used here therefore has to be signalled explicitly.
  EXPECT_EQ(dpb.reorder[0], 1);
  EXPECT_EQ(dpb.mmco_remove_from_end, 0);  // 2 references + 2 fit in 4
}

TEST_F(Dpb, AfterAnOpenGopTheFirstReferenceFrameDropsTheOldGop) {
  param.b_pyramid = LORV_B_PYRAMID_NONE;
  set_refs({{5, 5}, {8, 6}});  // P5 of the old GOP, the open-GOP I-frame 8 (POC 16)
  lorv_frame_t *none[1] = {nullptr};
  // Leading B-frames still use the old GOP.
  reference_hierarchy_reset(&dpb, &pool, &param, none, SLICE_TYPE_B, 7, 16);
  EXPECT_EQ(dpb.mmco_count, 0);
  EXPECT_EQ(dpb_numbers(), (std::vector<int>{5, 8}));
  // The P-frame is the first one that no longer needs the old GOP. P5 has POC 10, before the
  // I-frame's 16, so it goes; the I-frame itself stays. The command holds 7 - 5 = 2.
  reference_hierarchy_reset(&dpb, &pool, &param, none, SLICE_TYPE_P, 7, 16);
  ASSERT_EQ(dpb.mmco_count, 1);
  EXPECT_EQ(dpb.mmco[0].difference_of_pic_nums, 2);
  EXPECT_EQ(dpb.mmco[0].poc, 10);
  EXPECT_EQ(dpb_numbers(), (std::vector<int>{8}));
  EXPECT_EQ(dpb.mmco_remove_from_end, 0);  // no pyramid: no room to make
}

TEST_F(Dpb, WithoutDelayedBFramesOrAnOpenGopNormalPyramidsKeepEverything) {
  param.b_pyramid = LORV_B_PYRAMID_NORMAL;
  dpb.max_dpb = 3;
  set_refs({{0, 0}, {4, 1}, {2, 2, FRAME_TYPE_BREF}});
  // B1 coded third and B3 fourth of frames coded from 1: B1 is coded at its
  // display number + 2 reorder frames.
  lorv_frame_t b1 = {}, b3 = {};
  b1.type = b3.type = FRAME_TYPE_B;
  b1.frame_number = 1;
  b1.coded_number = 3;
  // Slots are filled from the front and the rest stay null, which leaves room to append B3 and
  // still end the list.
  lorv_frame_t *current[3] = {&b1, nullptr, nullptr};
  reference_hierarchy_reset(&dpb, &pool, &param, current, SLICE_TYPE_B, 3, -1);
  EXPECT_EQ(dpb.mmco_count, 0);
  EXPECT_EQ(dpb.mmco_remove_from_end, 0);

  // B3 comes one frame later than its display position allows.
  b3.frame_number = 3;
  // 3 + 2 reorder frames gives 5, which differs from the coded number 4; for B1 the same sum was 3
  // and matched. One mismatch in the waiting list is enough to reserve room.
  b3.coded_number = 4;
  current[1] = &b3;
  reference_hierarchy_reset(&dpb, &pool, &param, current, SLICE_TYPE_B, 3, -1);
  EXPECT_EQ(dpb.mmco_count, 0);
  EXPECT_EQ(dpb.mmco_remove_from_end, 2);  // 3 references + 2 in a buffer of 3

  // List building turns that into commands for the farthest list-0 references.
  code(3);
  ASSERT_EQ(reference_build_lists(&dpb, &pool, &param, fenc, SLICE_TYPE_B, 3), 0);
  // Both frames can still be used by this slice although they are about to be named for removal:
  // the commands take effect at a later update.
  EXPECT_EQ(list(0), (std::vector<int>{2, 0}));
  ASSERT_EQ(dpb.mmco_count, 2);
  EXPECT_EQ(dpb.mmco[0].poc, 0);  // from the end of list 0 backwards
  // The commands use the frame_num passed in: 3 - 0 = 3 for frame 0, and 3 - 2 = 1 for frame 2.
  // Frame 4 is in list 1 and is left alone.
  EXPECT_EQ(dpb.mmco[0].difference_of_pic_nums, 3);
  EXPECT_EQ(dpb.mmco[1].poc, 4);
  EXPECT_EQ(dpb.mmco[1].difference_of_pic_nums, 1);
}

TEST_F(Dpb, AnISliceStillDropsWhatTheBufferCannotHold) {
  // Stands in for what reference_hierarchy_reset would have asked for.
  dpb.mmco_remove_from_end = 1;
  set_refs({{0, 0}, {4, 1}});
  code(8);
  ASSERT_EQ(reference_build_lists(&dpb, &pool, &param, fenc, SLICE_TYPE_I, 2), 0);
  EXPECT_EQ(dpb.ref_count[0], 0);
  ASSERT_EQ(dpb.mmco_count, 1);
  EXPECT_EQ(dpb.mmco[0].poc, 0);
}

// ---- Weighted duplicates ----------------------------------------------------------

struct DuplicateCase {
  const char *name;
  int weightp, refs;
  int luma_scale, luma_denom, luma_offset;  // luma_scale 0: no explicit weight
  // Expected list 0: display number of the original, and its luma weight
  // (scale, denom, offset; scale 0 = unweighted).
  std::vector<std::vector<int>> entries;
  // The list index of the copy made on a guess, with an offset one lower than the first entry's,
  // or -1 if there is none.
  int blind_dupe;
};

// The guessed copy lowers the offset by one: 3 becomes 2, and no weight becomes offset -1 at scale
// 1. At -128 there is no lower offset to use, so only the unweighted copy is added. A scale equal
// to the denominator's power of two, such as 32 at 5 or 64 at 6, is no scaling at all and is
// reduced to 1 at 0, leaving the offset.
const DuplicateCase duplicate_cases[] = {
    {"blind_offset", 2, 3, 0, 0, 0, {{2, 0}, {2, 1, 0, -1}, {1, 0}, {0, 0}}, 1},
    {"weighted_first", 2, 3, 40, 5, 3, {{2, 40, 5, 3}, {2, 40, 5, 2}, {2, 0}, {1, 0}, {0, 0}}, 1},
    {"offset_only_weight", 2, 2, 32, 5, 3, {{1, 1, 0, 3}, {1, 1, 0, 2}, {1, 0}, {0, 0}}, 1},
    {"lowest_offset", 2, 2, 40, 5, -128, {{1, 40, 5, -128}, {1, 0}, {0, 0}}, -1},
    {"simple_weights_make_no_duplicates", 1, 3, 0, 0, 0, {{2, 0}, {1, 0}, {0, 0}}, -1},
    {"simple_offset_only_weight", 1, 2, 64, 6, -5, {{1, 1, 0, -5}, {0, 0}}, -1},
    {"one_reference_makes_no_duplicates", 2, 1, 0, 0, 0, {{0, 0}}, -1},
};

class DpbDuplicates : public Dpb, public ::testing::WithParamInterface<DuplicateCase> {};

TEST_P(DpbDuplicates, PFramesGetWeightedCopiesOfTheirFirstReference) {
  const DuplicateCase &k = GetParam();
  param.weightp = k.weightp;
  for (int i = 0; i < k.refs; i++) add_ref({i, i});
  code(k.refs);
  // A scale of 0 leaves the frame's weight unset, so those cases start from plain prediction.
  if (k.luma_scale) {
    fenc->weight[0][0].scale = k.luma_scale;
    fenc->weight[0][0].denom = k.luma_denom;
    fenc->weight[0][0].offset = k.luma_offset;
    // Has to follow the three assignments, since it prepares the weight from their values.
    mc.weight_cache(&mc, &fenc->weight[0][0]);
  }
  ASSERT_EQ(reference_build_lists(&dpb, &pool, &param, fenc, SLICE_TYPE_P, k.refs), 0);
  ASSERT_EQ(dpb.ref_count[0], (int)k.entries.size());
  for (int i = 0; i < dpb.ref_count[0]; i++) {
    const std::vector<int> &e = k.entries[(size_t)i];
    const lorv_frame_t *f = dpb.fref[0][i];
    // Weights are indexed by list position and not by frame, so inserting a copy has to move the
    // weights of the entries behind it too.
    const mc_weight_t &w = fenc->weight[i][0];
    EXPECT_EQ(f->orig->frame_number, e[0]) << "entry " << i;
    // An original points to itself through orig, and a copy points to the frame it was made from.
    EXPECT_EQ(f->is_duplicate, f->orig != f) << "entry " << i;
    EXPECT_EQ(frame_weight_is_set(&w), e[1] != 0) << "entry " << i;
    if (e[1]) {
      EXPECT_EQ(w.scale, e[1]) << "entry " << i;
      EXPECT_EQ(w.denom, e[2]) << "entry " << i;
      EXPECT_EQ(w.offset, e[3]) << "entry " << i;
    }
  }
  EXPECT_EQ(dpb.ref_blind_dupe, k.blind_dupe);
  int duplicates = dpb.ref_count[0] - k.refs;
  // A decoder's default list names each frame once, so any copy needs explicit ordering.
  EXPECT_EQ(dpb.reorder[0], duplicates > 0);

  // Takes the copies out and closes the gaps, leaving the original references. The copies go to
  // the pool's blank list and not to the spare frames.
  reference_release_duplicates(&dpb, &pool);
  EXPECT_EQ(dpb.ref_count[0], k.refs);
  EXPECT_EQ(frame_list_count(pool.blank), duplicates);
  for (int i = 0; i < dpb.ref_count[0]; i++) EXPECT_FALSE(dpb.fref[0][i]->is_duplicate);
}

INSTANTIATE_TEST_SUITE_P(Frames, DpbDuplicates, ::testing::ValuesIn(duplicate_cases),
                         [](const ::testing::TestParamInfo<DuplicateCase> &i) { return std::string(i.param.name); });

TEST_F(Dpb, AFullListLosesItsLastReferenceToTheDuplicate) {
  param.weightp = 2;
  for (int i = 0; i < 16; i++) add_ref({i, i});
  code(16);
  ASSERT_EQ(reference_build_lists(&dpb, &pool, &param, fenc, SLICE_TYPE_P, 16), 0);
  ASSERT_EQ(dpb.ref_count[0], 16);
  EXPECT_EQ(dpb.fref[0][1]->orig, dpb.fref[0][0]);
  // The copy sits at index 1, so from index 2 on entry i holds frame 16 - i, and the last one
  // holds frame 1.
  EXPECT_EQ(dpb.fref[0][15]->frame_number, 1);  // frame 0 no longer fits
  EXPECT_EQ(dpb.fref[0][16], nullptr);
}

TEST_F(Dpb, DuplicatesFailCleanlyWithoutMemory) {
  param.weightp = 2;
  set_refs({{0, 0}, {1, 1}});
  code(2);
  // No blank frame is in the pool yet, so the copy needs memory, and the failure must come back as
  // -1 from list building.
  lorv_mem_fail_after(1);
  EXPECT_EQ(reference_build_lists(&dpb, &pool, &param, fenc, SLICE_TYPE_P, 2), -1);
  lorv_mem_fail_after(0);
}

// ---- Threads and frame types -------------------------------------------------------

TEST_F(Dpb, ANewThreadCopyHoldsThePreviousCopysFrames) {
  set_refs({{0, 0}, {1, 1}});
  dpb_t other;
  dpb_init(&other, &sps, &param, &mc);
  other.fdec = frame_pop_spare(&pool, 1);
  // Both this reference and the other copy's own fdec have to be given up by the sync, or they
  // would be lost to the pool.
  lorv_frame_t *stale = frame_pop_spare(&pool, 1);
  frame_push(other.reference, stale);
  // Saved because the sync overwrites other.fdec.
  lorv_frame_t *other_fdec = other.fdec;

  dpb_sync(&other, &dpb, &pool);
  EXPECT_EQ(other.fdec, dpb.fdec);
  // The frame is shared and not duplicated: each thread copy has its own hold, so the count goes
  // from 1 to 2.
  EXPECT_EQ(dpb.fdec->reference_count, 2);
  ASSERT_EQ(frame_list_count(other.reference), 2);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(other.reference[i], dpb.reference[i]);
    EXPECT_EQ(dpb.reference[i]->reference_count, 2);
  }
  EXPECT_EQ(stale->reference_count, 0);
  EXPECT_EQ(other_fdec->reference_count, 0);
  // Closing one copy gives up its holds only, so the frames stay alive with the first one.
  dpb_close(&other, &pool);
  EXPECT_EQ(dpb.fdec->reference_count, 1);
  EXPECT_EQ(dpb.reference[0]->reference_count, 1);
}

TEST(FrameCoding, EachFrameTypeHasItsUnitTypePriorityAndSliceType) {
  // Only the reference B-frame depends on the pyramid mode: a strict pyramid gives it low
  // priority, a normal one the same priority as a P-frame.
  struct {
    int type, b_pyramid, nal_type, ref_idc, slice_type;
  } cases[] = {
      {FRAME_TYPE_IDR, 0, NAL_SLICE_IDR, NAL_PRIORITY_HIGHEST, SLICE_TYPE_I},
      {FRAME_TYPE_I, 0, NAL_SLICE, NAL_PRIORITY_HIGH, SLICE_TYPE_I},
      {FRAME_TYPE_P, 0, NAL_SLICE, NAL_PRIORITY_HIGH, SLICE_TYPE_P},
      {FRAME_TYPE_BREF, LORV_B_PYRAMID_STRICT, NAL_SLICE, NAL_PRIORITY_LOW, SLICE_TYPE_B},
      {FRAME_TYPE_BREF, LORV_B_PYRAMID_NORMAL, NAL_SLICE, NAL_PRIORITY_HIGH, SLICE_TYPE_B},
      {FRAME_TYPE_B, LORV_B_PYRAMID_NORMAL, NAL_SLICE, NAL_PRIORITY_DISPOSABLE, SLICE_TYPE_B},
  };
  for (const auto &c : cases) {
    frame_coding_t k = frame_coding_of_type(c.type, c.b_pyramid);
    EXPECT_EQ(k.nal_type, c.nal_type) << c.type;
    EXPECT_EQ(k.ref_idc, c.ref_idc) << c.type;
    EXPECT_EQ(k.slice_type, c.slice_type) << c.type;
  }
  // Two per frame from the last IDR frame; before the first one (-keyint)
  // from frame 0.
  EXPECT_EQ(frame_poc(7, 4), 6);
  EXPECT_EQ(frame_poc(4, 4), 0);
  // The distance from -250 would give 506; counting from frame 0 gives 2 * 3 = 6.
  EXPECT_EQ(frame_poc(3, -250), 6);
}

}  // namespace
