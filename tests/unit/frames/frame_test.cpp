// Frame allocation geometry, the members each kind of frame gets, frame lists and spare-list recycling.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "base/mem.h"
#include "core/frame.h"
#include "dsp/cpu.h"
#include "encoder/lookahead/lookahead_frame.h"
#include "encoder/ratecontrol/ratecontrol_frame.h"

namespace {

// Builds frames, frame lists and a frame pool from small configurations and checks sizes, borders,
// start values and ownership from the outside. make_config turns picture settings into the
// configuration that frame_new and frame_pool_init take; tests then adjust fields such as subme or
// weightp before allocating. The geometry tests describe planes as Area values and fill them
// together to expose overlaps. The list tests work on plain arrays of frame pointers ended by
// null. The pool tests share one pool, opened in SetUp and closed in TearDown, and follow
// reference counts through it.
frame_config_t make_config(int csp, int width, int height, int interlaced) {
  lorv_param_t param;
  lorv_param_default(&param);
  param.csp = csp;
  param.width = width;
  param.height = height;
  param.interlaced = interlaced;
  param.cpu = 0;
  int mb_width = (width + 15) / 16;
  int mb_height = (height + 15) / 16;
  // Interlaced coding needs macroblock rows in pairs, so an odd count is rounded up: 40 rows give
  // 3, then 4, while 1080 rows give 68 and stay there.
  if (interlaced) mb_height = (mb_height + 1) & ~1;
  frame_config_t c;
  frame_config_init(&c, &param, mb_width, mb_height, 0, 0);
  c.records[FRAME_RECORD_LOOKAHEAD] = lookahead_frame_hooks;
  c.records[FRAME_RECORD_RATECONTROL] = ratecontrol_frame_hooks;
  return c;
}

struct FrameDeleter {
  void operator()(lorv_frame_t *f) const { frame_delete(f); }
};
using FramePtr = std::unique_ptr<lorv_frame_t, FrameDeleter>;

// One allocated area around a plane: `before` bytes in front of the plane
// pointer and `after` bytes from it.
struct Area {
  uint8_t *plane;
  ptrdiff_t before, after;
};

// The area starts pad_cols bytes left of the first border row and spans lines + 2 * pad_rows whole
// strides. With stride 176, 64 lines and both paddings 32, before is 32 * 176 + 32 = 5664 and
// after is 96 * 176 - 32 = 16864, together 128 * 176 = 22528.
Area plane_area(uint8_t *plane, int stride, int lines, int pad_rows, int pad_cols) {
  return {plane, (ptrdiff_t)pad_rows * stride + pad_cols, (ptrdiff_t)(lines + pad_rows) * stride - pad_cols};
}

// Every area must be writable in full and apart from the others: fill each
// with its own value, then every byte must still hold it. Out-of-bounds
// writes are caught by the address sanitizer.
void expect_disjoint_and_writable(const std::vector<Area> &areas) {
  // Filling ends before checking begins, so where two areas share bytes the later one wins and the
  // earlier one reports the mismatch. The fill value is one byte, so more than 256 areas would
  // repeat values and could hide an overlap.
  for (size_t i = 0; i < areas.size(); i++)
    memset(areas[i].plane - areas[i].before, (int)(i + 1), (size_t)(areas[i].before + areas[i].after));
  for (size_t i = 0; i < areas.size(); i++) {
    const uint8_t *p = areas[i].plane - areas[i].before;
    ptrdiff_t n = areas[i].before + areas[i].after, bad = 0;
    for (ptrdiff_t k = 0; k < n; k++) bad += p[k] != (uint8_t)(i + 1);
    EXPECT_EQ(bad, 0) << "area " << i << " overlaps another";
  }
}

struct GeometryCase {
  const char *name;
  int csp, width, height, interlaced;
  uint32_t cpu;
  int stride;
  int width1, lines0, lines1;  // chroma width in samples per component, luma and chroma rows
};

// Strides are the macroblock width plus 64, rounded up to the alignment in force. For
// nv12_2000_cache32 that is 2000 + 64 = 2064, then 2080 as the next multiple of 32; for
// i420_interlaced_1080 it is 1984, already a multiple of 64.
const GeometryCase geometry_cases[] = {
    // 100 wide: 7 macroblocks, 112 + 64 = 176 bytes per row; 50 rows: 4 macroblocks.
    {"i420_100x50", LORV_CSP_I420, 100, 50, 0, 0, 176, 56, 64, 32},
    // 960 + 64 = 1024: one more alignment unit off the multiple of 1024.
    {"i420_960_aliasing", LORV_CSP_I420, 960, 64, 0, 0, 1040, 480, 64, 32},
    {"i420_960_aliasing_cache64", LORV_CSP_I420, 960, 64, 0, CPU_CACHE64, 1088, 480, 64, 32},
    {"nv12_2000_cache32", LORV_CSP_NV12, 2000, 16, 0, CPU_CACHE32 | CPU_SSE2, 2080, 1000, 16, 8},
    {"i422_30x30", LORV_CSP_I422, 30, 30, 0, 0, 96, 16, 32, 32},
    {"i444_24x8", LORV_CSP_I444, 24, 8, 0, 0, 96, 32, 16, 16},
    {"bgr_24x8", LORV_CSP_BGR, 24, 8, 0, 0, 96, 32, 16, 16},
    // Interlaced: whole macroblock pairs, 40 rows become 64.
    {"i420_interlaced_40_rows", LORV_CSP_I420, 64, 40, 1, 0, 128, 32, 64, 32},
    {"i420_interlaced_1080", LORV_CSP_I420, 1920, 1080, 1, CPU_CACHE64, 1984, 960, 1088, 544},
    {"nv16_interlaced", LORV_CSP_NV16, 48, 20, 1, 0, 112, 24, 32, 32},
};

class FrameGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(FrameGeometry, PlanesCoverTheMacroblockGridAndTheirBorders) {
  const GeometryCase &g = GetParam();
  frame_config_t c = make_config(g.csp, g.width, g.height, g.interlaced);
  // make_config leaves cpu at 0, so the flags must go in before frame_new: the 960 wide picture
  // gets stride 1040 without them and 1088 with CPU_CACHE64.
  c.cpu = g.cpu;
  c.subme = 7;
  c.me = LORV_ME_ESA;
  c.sub8x8_esa = 1;
  c.weightp = 2;
  c.bframes = 3;
  FramePtr f(frame_new(&c, 1));
  ASSERT_TRUE(f);
  bool i444 = frame_internal_csp(g.csp) == LORV_CSP_I444;
  EXPECT_EQ(f->csp, frame_internal_csp(g.csp));
  EXPECT_EQ(f->plane_count, i444 ? 3 : 2);
  EXPECT_EQ(f->width[0], (g.width + 15) / 16 * 16);
  EXPECT_EQ(f->lines[0], g.lines0);
  EXPECT_EQ(f->width[1], g.width1);
  EXPECT_EQ(f->lines[1], g.lines1);
  for (int p = 0; p < f->plane_count; p++) EXPECT_EQ(f->stride[p], g.stride) << "plane " << p;
  EXPECT_EQ((uintptr_t)f->plane[0] % 16, 0u);

  // Interlaced frames have twice the vertical border, 64 rows, which leaves either field 32 rows
  // of its own.
  int pad_v = 32 << g.interlaced;
  std::vector<Area> areas;
  for (int p = 0; p < f->plane_count; p++) {
    bool interleaved = p > 0 && !i444;
    // 4:2:0 chroma has half of luma's rows and half its vertical border; 4:2:2 chroma has full
    // height and keeps pad_v.
    int rows = interleaved && f->csp == LORV_CSP_NV12 ? pad_v / 2 : pad_v;
    int planes = interleaved ? 1 : 4;
    for (int i = 0; i < planes; i++) {
      ASSERT_NE(f->filtered[p][i], nullptr) << p << " " << i;
      areas.push_back(plane_area(f->filtered[p][i], f->stride[p], f->lines[p], rows, 32));
      ASSERT_EQ(f->filtered_field[p][i] != nullptr, (bool)g.interlaced) << p << " " << i;
      if (g.interlaced) areas.push_back(plane_area(f->filtered_field[p][i], f->stride[p], f->lines[p], rows, 32));
    }
    // plane and plane_field are aliases of entry 0, not further buffers, so they add no areas of
    // their own.
    EXPECT_EQ(f->plane[p], f->filtered[p][0]);
    EXPECT_EQ(f->plane_field[p], f->filtered_field[p][0]);
  }
  for (int i = 0; i < 2; i++) areas.push_back(plane_area(f->weighted[i], f->stride[0], f->lines[0], pad_v, 32));
  // Two areas of 16-bit sums on the padded luma grid, one after the other.
  areas.push_back(plane_area((uint8_t *)f->integral, 2 * f->stride[0], 2 * f->lines[0] + 2 * pad_v, pad_v, 64));
  // The integral area above is measured in bytes, so the stride doubles and the 32 sample side
  // border becomes 64. Its 2 * lines + 2 * pad_v rows plus pad_v at either end make two grids of
  // lines + 2 * pad_v rows.
  expect_disjoint_and_writable(areas);
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Frames, FrameGeometry, ::testing::ValuesIn(geometry_cases),
                         [](const ::testing::TestParamInfo<GeometryCase> &i) { return std::string(i.param.name); });

TEST(FrameLowres, HalfResolutionPlanesHaveTheirBordersAndCleanCaches) {
  frame_config_t c = make_config(LORV_CSP_I420, 100, 50, 0);
  c.have_lowres = 1;
  c.bframes = 2;
  c.aq_mode = 1;
  FramePtr f(frame_new(&c, 0));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->la->lowres_width, 56);
  EXPECT_EQ(f->la->lowres_lines, 32);
  EXPECT_EQ(f->la->lowres_stride, 128);  // 56 + 64 rounded up to 16
  std::vector<Area> areas;
  for (int i = 0; i < 4; i++) areas.push_back(plane_area(f->la->lowres[i], f->la->lowres_stride, 32, 32, 32));
  areas.push_back(plane_area(f->plane[0], f->stride[0], f->lines[0], 32, 32));
  areas.push_back(plane_area(f->plane[1], f->stride[1], f->lines[1], 16, 32));
  expect_disjoint_and_writable(areas);

  int mb_count = 7 * 4;
  for (int l = 0; l < 2; l++)
    for (int d = 0; d <= 2; d++) {
      // With bframes at 2, each list has vectors for distances 0 to 2, and distance 3 stays null.
      ASSERT_NE(f->la->lowres_mv[l][d], nullptr);
      for (int m = 0; m < mb_count; m++) EXPECT_EQ(f->la->lowres_mv[l][d][m][0] | f->la->lowres_mv[l][d][m][1], 0);
    }
  EXPECT_EQ(f->la->lowres_mv[0][3], nullptr);
  // An alias, not a second array: a write through one name is visible through the other.
  EXPECT_EQ(f->la->intra_cost, f->la->mb_cost[0][0]);
  for (int m = 0; m < mb_count + 3; m++) EXPECT_EQ(f->la->intra_cost[m], 0xFFFF);
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) EXPECT_NE(f->la->row_cost[i][j], nullptr);
  // Row costs cover bframes + 2 = 4 positions in either index; the fifth stays null.
  EXPECT_EQ(f->la->row_cost[4][0], nullptr);
  for (int m = 0; m < mb_count + 3; m++) EXPECT_EQ(f->la->inv_qscale_factor[m], 0);
  EXPECT_NE(f->la->qp_offset, nullptr);
  EXPECT_NE(f->la->qp_offset_aq, nullptr);
}

struct MembersCase {
  const char *name;
  int is_recon, subme, me, weightp, bframes, have_lowres, aq_mode, interlaced;
  bool hpel, field, integral, lowres, aq, list1, sync;
  int weighted;
};

// Settings alone don't decide what is allocated; the kind of frame does too. recon_full asks for
// lowres and AQ but expects neither, while input_lookahead_aq asks for interlacing, ESA and
// weightp 2 and expects no field planes, integral or weighted planes.
const MembersCase members_cases[] = {
    {"recon_full", 1, 7, LORV_ME_TESA, 2, 3, 1, 1, 1, true, true, true, false, false, true, true, 2},
    {"recon_fullpel_only", 1, 0, LORV_ME_HEX, 0, 0, 1, 0, 0, false, false, false, false, false, false, true, 0},
    {"recon_simple_weights", 1, 1, LORV_ME_UMH, 1, 0, 0, 0, 0, true, false, false, false, false, false, true, 1},
    {"input_lookahead_aq", 0, 7, LORV_ME_ESA, 2, 3, 1, 1, 1, false, false, false, true, true, false, false, 0},
    {"input_bare", 0, 7, LORV_ME_ESA, 0, 0, 0, 0, 0, false, false, false, false, false, false, false, 0},
};

class FrameMembers : public ::testing::TestWithParam<MembersCase> {};

TEST_P(FrameMembers, EachKindOfFrameGetsWhatItsUseNeeds) {
  const MembersCase &m = GetParam();
  frame_config_t c = make_config(LORV_CSP_I420, 64, 64, m.interlaced);
  c.subme = m.subme;
  c.me = m.me;
  c.weightp = m.weightp;
  c.bframes = m.bframes;
  c.have_lowres = m.have_lowres;
  c.aq_mode = m.aq_mode;
  FramePtr f(frame_new(&c, m.is_recon));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->is_recon, m.is_recon);
  EXPECT_EQ(f->filtered[0][1] != nullptr, m.hpel);
  EXPECT_EQ(f->filtered[1][1], nullptr);  // interleaved chroma is interpolated at run time
  EXPECT_EQ(f->plane_field[0] != nullptr, m.field);
  EXPECT_EQ(f->integral != nullptr, m.integral);
  EXPECT_EQ(f->la->lowres[0] != nullptr, m.lowres);
  EXPECT_EQ(f->la->qp_offset != nullptr, m.aq);
  EXPECT_EQ(f->mb_type != nullptr, (bool)m.is_recon);
  EXPECT_EQ(f->mv[0] != nullptr, (bool)m.is_recon);
  EXPECT_EQ(f->mv[1] != nullptr, m.list1);
  EXPECT_EQ(f->has_sync != 0, m.sync);
  int weighted = 0;
  for (int i = 0; i < LORV_REF_MAX; i++) weighted += f->weighted[i] != nullptr;
  EXPECT_EQ(weighted, m.weighted);

  EXPECT_EQ(f->poc, -1);
  EXPECT_EQ(f->pts, -1);
  EXPECT_EQ(f->frame_number, -1);
  EXPECT_EQ(f->frame_num, -1);
  EXPECT_EQ(f->field_count, -1);
  EXPECT_EQ(f->lines_completed, -1);
  EXPECT_EQ(f->rc->lookahead_coded_fields, -1);
  EXPECT_EQ(f->rc->lookahead_cpb_delay, -1);
  EXPECT_EQ(f->type, FRAME_TYPE_AUTO);
  EXPECT_EQ(f->orig, f.get());
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameMembers, ::testing::ValuesIn(members_cases),
                         [](const ::testing::TestParamInfo<MembersCase> &i) { return std::string(i.param.name); });

TEST(FrameNew, RefusesOtherInternalColourSpacesAndEveryFailedAllocation) {
  frame_config_t c = make_config(LORV_CSP_I420, 64, 32, 1);
  // The configuration must hold an internal layout. make_config has already translated I420, so
  // putting the picture's own value back must be refused.
  c.csp = LORV_CSP_I420;
  EXPECT_EQ(frame_new(&c, 1), nullptr);

  // Allocation n fails, for each n until a frame comes out whole; the
  // leak checker sees whatever a failed attempt forgets to free.
  c = make_config(LORV_CSP_I420, 64, 32, 1);
  c.subme = 7;
  c.me = LORV_ME_ESA;
  c.weightp = 2;
  c.bframes = 2;
  for (int kind = 0; kind < 2; kind++) {
    c.have_lowres = c.aq_mode = !kind;
    int n = 1;
    for (;; n++) {
      // Armed just before frame_new and disarmed right after, so that nothing outside that call
      // meets the failure point.
      lorv_mem_fail_after(n);
      lorv_frame_t *f = frame_new(&c, kind);
      lorv_mem_fail_after(0);
      // Success first comes one past the last allocation: a frame needing 12 allocations would
      // fail for n from 1 to 12 and come out at 13.
      if (f) {
        frame_delete(f);
        break;
      }
      ASSERT_LT(n, 1000);
    }
    // Without a working failure hook the loop would end at n = 1, with no failure path tested.
    EXPECT_GT(n, 10) << "kind " << kind;
  }
}

// ---- Frame lists ------------------------------------------------------------

class FrameLists : public ::testing::Test {
 protected:
  // Zeroed slots make an empty list, since null ends it. Eight slots hold six frames and the
  // terminator.
  lorv_frame_t f[6] = {};
  lorv_frame_t *list[8] = {};
};

TEST_F(FrameLists, PushPopShiftUnshiftAndRemoveKeepTheTerminator) {
  EXPECT_EQ(frame_pop(list), nullptr);
  EXPECT_EQ(frame_shift(list), nullptr);
  frame_push(list, &f[0]);
  frame_push(list, &f[1]);
  frame_unshift(list, &f[2]);
  frame_push(list, &f[3]);
  // 2 0 1 3
  ASSERT_EQ(frame_list_count(list), 4);
  EXPECT_EQ(list[0], &f[2]);
  EXPECT_EQ(list[3], &f[3]);
  EXPECT_EQ(list[4], nullptr);
  EXPECT_EQ(frame_remove(list, 1), &f[0]);  // 2 1 3
  EXPECT_EQ(frame_shift(list), &f[2]);      // 1 3
  EXPECT_EQ(frame_pop(list), &f[3]);        // 1
  EXPECT_EQ(list[0], &f[1]);
  EXPECT_EQ(list[1], nullptr);
  EXPECT_EQ(frame_list_count(list), 1);
}

int key_poc(const lorv_frame_t *frame, const void *) { return frame->poc; }

// The keys 4 2 4 0 2 4 must come out as frames 3, then 1 and 4, then 0, 2 and 5.
TEST_F(FrameLists, SortIsAscendingAndKeepsTheOrderOfEqualKeys) {
  const int pocs[6] = {4, 2, 4, 0, 2, 4};
  for (int i = 0; i < 6; i++) {
    f[i].poc = pocs[i];
    frame_push(list, &f[i]);
  }
  frame_sort(list, 6, key_poc, nullptr);
  lorv_frame_t *want[6] = {&f[3], &f[1], &f[4], &f[0], &f[2], &f[5]};
  for (int i = 0; i < 6; i++) EXPECT_EQ(list[i], want[i]) << i;
  // Only the first n entries take part.
  f[5].poc = -1;
  // Frame 5 now has the smallest key, so a sort that took in the sixth entry would move it to the
  // front.
  frame_sort(list, 5, key_poc, nullptr);
  EXPECT_EQ(list[5], &f[5]);
}

// ---- Spare lists ----------------------------------------------------------------

class FrameSpares : public ::testing::Test {
 protected:
  void SetUp() override {
    frame_config_t c = make_config(LORV_CSP_I420, 32, 32, 0);
    ASSERT_EQ(frame_pool_init(&pool, &c, 1, 1, 1, 4), 0);
  }
  void TearDown() override { frame_pool_close(&pool); }
  frame_pool_t pool;
};

// The count goes from 1 at the pop to 2 with frame_hold. The first push only lowers it to 1, so
// the list stays empty and f may still be read; the second drops the last hold and puts f on the
// list.
TEST_F(FrameSpares, AFrameComesBackOnlyWhenItsLastHolderLetsGo) {
  lorv_frame_t *f = frame_pop_spare(&pool, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->reference_count, 1);
  frame_hold(&pool, f);
  frame_push_spare(&pool, f);
  EXPECT_EQ(frame_list_count(pool.spare[0]), 0);
  EXPECT_EQ(f->reference_count, 1);
  frame_push_spare(&pool, f);
  ASSERT_EQ(frame_list_count(pool.spare[0]), 1);
  EXPECT_EQ(pool.spare[0][0], f);
  EXPECT_EQ(frame_list_count(pool.spare[1]), 0);

  lorv_frame_t *r = frame_pop_spare(&pool, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r, f);  // reconstruction frames come from their own list
  frame_push_spare(&pool, r);
  EXPECT_EQ(frame_list_count(pool.spare[1]), 1);
  frame_push_spare(&pool, nullptr);
}

TEST_F(FrameSpares, ARecycledFrameIsPreparedForItsNextUse) {
  lorv_frame_t *f = frame_pop_spare(&pool, 0);
  ASSERT_NE(f, nullptr);
  f->last_minigop_bframe = 1;
  f->la->intra_done = 1;
  // Set to 0 because a recycled frame must have 1 here; otherwise the check below would pass
  // without a reset.
  f->la->scenecut_flag = 0;
  f->keyframe_flag = 1;
  f->corrupt = 1;
  f->weight[3][1].scale = 7;
  static const mc_weight_fn_t forms[MC_WEIGHT_CLASSES] = {};
  f->weight[3][1].weightfn = forms;
  f->la->weighted_cost_delta[2] = 0.5f;
  f->poc = 42;
  frame_push_spare(&pool, f);
  lorv_frame_t *g = frame_pop_spare(&pool, 0);
  ASSERT_EQ(g, f);
  EXPECT_EQ(g->reference_count, 1);
  EXPECT_EQ(g->last_minigop_bframe, 0);
  EXPECT_EQ(g->la->intra_done, 0);
  EXPECT_EQ(g->la->scenecut_flag, 1);
  EXPECT_EQ(g->keyframe_flag, 0);
  EXPECT_EQ(g->corrupt, 0);
  EXPECT_EQ(g->weight[3][1].scale, 1);
  EXPECT_FALSE(frame_weight_is_set(&g->weight[3][1]));
  EXPECT_EQ(g->la->weighted_cost_delta[2], 0.f);
  EXPECT_EQ(g->poc, 42);  // numbering is the next user's to set
  frame_push_spare(&pool, g);
}

TEST_F(FrameSpares, ListsGrowSoThatNoReleasedFrameIsLost) {
  // Room for one frame each, yet six come back at once.
  std::vector<lorv_frame_t *> frames;
  for (int i = 0; i < 6; i++) {
    // Odd and even turns alternate between the two lists, so three frames return to each.
    frames.push_back(frame_pop_spare(&pool, i & 1));
    ASSERT_NE(frames.back(), nullptr);
  }
  for (lorv_frame_t *f : frames) frame_push_spare(&pool, f);
  EXPECT_EQ(frame_list_count(pool.spare[0]), 3);
  EXPECT_EQ(frame_list_count(pool.spare[1]), 3);

  std::vector<lorv_frame_t *> blanks;
  for (int i = 0; i < 4; i++) {
    lorv_frame_t *b = frame_pop_blank_spare(&pool);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->is_duplicate);
    // The test sets the count itself here, unlike after frame_pop_spare, so that the push below
    // gives up the last hold.
    b->reference_count = 1;
    blanks.push_back(b);
  }
  for (lorv_frame_t *b : blanks) frame_push_blank_spare(&pool, b);
  EXPECT_EQ(frame_list_count(pool.blank), 4);
  // The pool frees them all at close (checked by the leak checker).
}

TEST_F(FrameSpares, ADuplicateOwnsNothingOfItsOriginal) {
  lorv_frame_t *f = frame_pop_spare(&pool, 1);
  ASSERT_NE(f, nullptr);
  lorv_frame_t *d = frame_pop_blank_spare(&pool);
  ASSERT_NE(d, nullptr);
  *d = *f;
  // The struct copy above overwrote the duplicate's own mark and brought f's plane pointers along.
  // The mark must be set after the copy, or the shared planes would pass for the duplicate's own.
  d->is_duplicate = 1;
  d->orig = f;
  d->reference_count = 1;
  frame_push_blank_spare(&pool, d);
  // f is still held by the test and sits on no list, so closing the pool leaves it alone.
  frame_pool_close(&pool);  // deletes the duplicate record only
  f->plane[0][0] = 1;       // the original's planes are still there
  frame_delete(f);
  frame_config_t c = make_config(LORV_CSP_I420, 32, 32, 0);
  // TearDown closes the pool once more, so the test has to leave an open one behind.
  ASSERT_EQ(frame_pool_init(&pool, &c, 1, 1, 1, 1), 0);
}

}  // namespace
