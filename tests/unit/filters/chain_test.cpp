// Building the filter chain: registry lookup, the filters always inserted, the final checks and freeing.
#include <gtest/gtest.h>

#include "tests/unit/filters/filter_fixture.h"

namespace {

using FilterChain = FilterTest;

// Pins the order of the registered filters and both forms of the help text. Only crop and
// select_every describe themselves there.
TEST_F(FilterChain, RegistryOrderAndHelp) {
  std::vector<std::string> names;
  for (cli_vid_filter_t *f = vid_filter_list(); f; f = f->next) names.push_back(f->name);
  EXPECT_EQ(names, (std::vector<std::string>{"source", "cache", "crop", "fix_vfr_pts", "resize", "select_every",
                                             "depth"}));
  // Registration has to be repeatable. A second set of entries would show as a count of 14.
  register_vid_filters();  // again: the list stays the same
  int count = 0;
  for (cli_vid_filter_t *f = vid_filter_list(); f; f = f->next) count++;
  EXPECT_EQ(count, 7);

  testing::internal::CaptureStdout();
  print_vid_filters_help(0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "      crop:left,top,right,bottom\n"
            "      select_every:step,offset1[,...]\n");
  testing::internal::CaptureStdout();
  print_vid_filters_help(1);
  std::string longhelp = testing::internal::GetCapturedStdout();
  // Finding the text at position 0 makes this a prefix check: what follows the last word is left
  // open.
  EXPECT_EQ(longhelp.find("      crop:left,top,right,bottom\n"
                          "            removes pixels from the edges of the frame\n"
                          "      select_every:step,offset1[,...]\n"
                          "            apply a selection pattern to input frames\n"
                          "            step: the number of frames in the pattern\n"
                          "            offsets: the offset into the step to select a frame\n"
                          "            see "),
            0u);
}

// With no filter string the chain must neither alter nor hold on to frames, and it owns the input:
// freeing the chain closes it.
TEST_F(FilterChain, PlainInputPassesThroughAndFreesTheInput) {
  ASSERT_EQ(build(nullptr), 0);
  EXPECT_EQ(param.width, 8);
  EXPECT_EQ(param.height, 4);
  EXPECT_EQ(param.csp, LORV_CSP_I420);
  EXPECT_EQ(param.fullrange, 0);
  cli_pic_t pic;
  fake_source.pts = {0, 10, 20};  // constant-rate pts are left for the encode loop
  for (int n = 0; n < 3; n++) {
    ASSERT_EQ(get(n, &pic), 0);
    EXPECT_EQ(pic.pts, 10 * n);
    EXPECT_EQ(pic.img.plane[0][5], sample_value(n, 0, 5));
  }
  // Three frames fetched, three released, so the added filters pass releases on to the source.
  EXPECT_EQ(fake_source.releases, 3);
  // Frame 2 was the last one read, so asking for frame 1 would mean going back.
  EXPECT_EQ(filter.get_frame(handle, &pic, 1), -1);  // the source reads forward only
  EXPECT_EQ(filter.get_frame(handle, &pic, 10), -1);  // the end of the input
  filter.free(handle);
  // Cleared because the chain is already freed here.
  built = false;
  EXPECT_EQ(fake_source.closed, 1);
}

// The order shows in the result: 16 lines lose 8 at the bottom, then 10 frames at 25 fps become 5
// at 25/2.
TEST_F(FilterChain, UserFiltersInOrder) {
  // Crop first, then every second frame.
  fake_source.height = 16;
  ASSERT_EQ(build("crop:0,0,0,8/select_every:2,0"), 0);
  EXPECT_EQ(info.height, 8);
  EXPECT_EQ(param.height, 8);
  EXPECT_EQ(info.fps_num, 25u);
  EXPECT_EQ(info.fps_den, 2u);
  EXPECT_EQ(info.num_frames, 5);
  cli_pic_t pic;
  for (int n = 0; n < 3; n++) {
    ASSERT_EQ(get(n, &pic), 0);
    EXPECT_EQ(pic.img.height, 8);
    EXPECT_EQ(pic.img.plane[0][0], sample_value(2 * n, 0, 0));
  }
  // Frames 1 and 3 are skipped without being read from the source.
  EXPECT_EQ(fake_source.reads, (std::vector<int>{0, 2, 4}));
}

// Only the filter name is matched without regard to case. The option LEFT is refused in
// BuildErrors.
TEST_F(FilterChain, NamesIgnoreCaseOptionNamesDoNot) {
  fake_source.height = 16;
  ASSERT_EQ(build("CROP:0,0,0,8"), 0);
  EXPECT_EQ(info.height, 8);
}

// Builds the same crop twice, once by option names and once by position, and compares the results:
// 16 - 2 - 2 = 12 each way.
TEST_F(FilterChain, NamedAndOrderedCropAreEqual) {
  fake_source.width = fake_source.height = 16;
  ASSERT_EQ(build("crop:left=2,top=2,right=2,bottom=2"), 0);
  cli_pic_t named;
  ASSERT_EQ(filter.get_frame(handle, &named, 0), 0);
  // The sample is copied now because the plane may be gone once the chain is freed. The sizes are
  // plain members of the picture and can be compared later.
  uint8_t named_first = named.img.plane[0][0];
  filter.free(handle);

  // Resets the fixture by hand for a second chain in the same test.
  SetUp();
  fake_source.width = fake_source.height = 16;
  ASSERT_EQ(build("crop:2,2,2,2"), 0);
  cli_pic_t ordered;
  ASSERT_EQ(filter.get_frame(handle, &ordered, 0), 0);
  EXPECT_EQ(ordered.img.width, 12);
  EXPECT_EQ(ordered.img.height, 12);
  EXPECT_EQ(ordered.img.width, named.img.width);
  EXPECT_EQ(ordered.img.height, named.img.height);
  EXPECT_EQ(ordered.img.plane[0][0], named_first);
}

// Each filter string must fail with exactly one message, whose prefix tells which stage refused
// it. An empty name, from a doubled or trailing slash, counts as an unknown filter.
TEST_F(FilterChain, BuildErrors) {
  struct {
    const char *vf;
    const char *message;
  } cases[] = {
      {"blur", "lorv [error]: invalid filter `blur'\n"},
      {"crop:0,0,0,0//crop:0,0,0,0", "lorv [error]: invalid filter `'\n"},
      {"crop:0,0,0,0/", "lorv [error]: invalid filter `'\n"},
      {"crop:LEFT=2", "options [error]: Invalid option 'LEFT'\n"},
      {"crop:left=2,2,2,2", "options [error]: Ordered option given after named\n"},
      {"crop:2,2,2,2,2", "options [error]: Too many options given\n"},
      {"crop", "crop [error]: left crop value not specified\n"},
      {"resize", "resize [error]: not compiled with swscale support\n"},
      {"resize:width=4", "resize [error]: not compiled with swscale support\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.vf);
    // A fresh fixture per row keeps the closed count at the end meaningful.
    SetUp();
    EXPECT_EQ(logged([&] { EXPECT_EQ(build(c.vf), -1); }), c.message);
    // What was built stays in the chain and frees the input with it.
    ASSERT_NE(filter.free, nullptr);
    filter.free(handle);
    built = false;
    EXPECT_EQ(fake_source.closed, 1);
  }
}

// Without a resizer, a mismatch between input and wanted output can only be reported. Layouts of
// the same chroma format need no conversion and pass.
TEST_F(FilterChain, ConversionsNeededAtTheEndAreErrors) {
  struct {
    int input_csp;
    int output_csp;
    // -1 makes no request. The last two rows differ only here: 0 matches the input and passes, 1
    // would need a conversion.
    int fullrange;
    int result;
  } cases[] = {
      {LORV_CSP_I422, LORV_CSP_I420, -1, -1},  // 4:2:2 input with the default 4:2:0 output
      {LORV_CSP_I420, LORV_CSP_I444, -1, -1},
      {LORV_CSP_BGR, LORV_CSP_I420, -1, -1},
      {LORV_CSP_I444, LORV_CSP_RGB, -1, -1},
      {LORV_CSP_NV12, LORV_CSP_I420, -1, 0},  // in the family: encoded as it is
      {LORV_CSP_YV16, LORV_CSP_I422, -1, 0},
      {LORV_CSP_YV24, LORV_CSP_I444, -1, 0},
      {LORV_CSP_BGRA, LORV_CSP_RGB, -1, 0},
      {LORV_CSP_I420, LORV_CSP_I420, 1, -1},  // a range conversion
      {LORV_CSP_I420, LORV_CSP_I420, 0, 0},
  };
  for (auto &c : cases) {
    // Combines both colour spaces into one number that identifies the row.
    SCOPED_TRACE(c.input_csp * 100 + c.output_csp);
    SetUp();
    fake_source.csp = c.input_csp;
    param.fullrange = c.fullrange;
    std::string log = logged([&] { EXPECT_EQ(build(nullptr, c.output_csp), c.result); });
    EXPECT_EQ(log, c.result ? "resize [error]: not compiled with swscale support\n" : "");
    if (!c.result) {
      // The encoder is told the layout it really receives, such as NV12, not the I420 that was
      // asked for.
      EXPECT_EQ(param.csp, c.input_csp);
    }
    filter.free(handle);
    built = false;
  }
}

// The source is 8x4, so asking for 16x16 needs a resize.
TEST_F(FilterChain, ForcedSizeMustMatch) {
  param.width = 16;
  param.height = 16;
  EXPECT_EQ(logged([&] { EXPECT_EQ(build(nullptr), -1); }), "resize [error]: not compiled with swscale support\n");
}

TEST_F(FilterChain, ForeignColourSpaceFailsAtTheStart) {
  fake_source.csp = LORV_CSP_I420 | CLI_CSP_OTHER;
  EXPECT_EQ(logged([&] { EXPECT_EQ(build(nullptr), -1); }), "resize [error]: not compiled with swscale support\n");
}

// The parameters keep the high-depth input format while the chain's output is 8-bit. The stride of
// 8 for 8 pixels confirms one byte per sample.
TEST_F(FilterChain, HighDepthInputEndsAtEightBits) {
  fake_source.csp = LORV_CSP_I420 | LORV_CSP_HIGH_DEPTH;
  ASSERT_EQ(build(nullptr), 0);
  EXPECT_EQ(param.csp, LORV_CSP_I420 | LORV_CSP_HIGH_DEPTH);
  EXPECT_EQ(info.csp, LORV_CSP_I420);
  cli_pic_t pic;
  ASSERT_EQ(get(0, &pic), 0);
  EXPECT_EQ(pic.img.csp, LORV_CSP_I420);
  EXPECT_EQ(pic.img.stride[0], 8);
}

// The repeated 0 is moved to 1 so that timestamps increase, and the shift carries over, 5 becoming
// 6. Durations are the gaps 1 and 5; the last frame has no successor and repeats the 5.
TEST_F(FilterChain, VariableRateInputIsRestamped) {
  info.vfr = 1;
  fake_source.pts = {0, 0, 5};
  fake_source.frames = 3;
  ASSERT_EQ(build(nullptr), 0);
  cli_pic_t pic;
  std::vector<int64_t> pts, durations;
  for (int n = 0; n < 3; n++) {
    ASSERT_EQ(get(n, &pic), 0);
    pts.push_back(pic.pts);
    durations.push_back(pic.duration);
  }
  EXPECT_EQ(pts, (std::vector<int64_t>{0, 1, 6}));
  EXPECT_EQ(durations, (std::vector<int64_t>{1, 5, 5}));
  EXPECT_EQ(filter.get_frame(handle, &pic, 3), -1);
}

}  // namespace
