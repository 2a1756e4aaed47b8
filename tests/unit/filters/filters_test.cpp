// The built-in filters one by one on tiny synthetic pictures: crop, select_every, cache, fix_vfr_pts, depth, picture copy.
#include <gtest/gtest.h>

#include "base/log.h"
#include "filters/internal.h"
#include "tests/unit/filters/filter_fixture.h"

namespace {

using FilterCrop = FilterTest;

TEST_F(FilterCrop, MultiplesPerColourSpaceAndInterlacing) {
  // Vertical multiples double when interlaced: 4:2:0 goes from 2 to 4 and 4:2:2 from 1 to 2, while
  // a left crop of 2 stays valid in 4:2:0. The last row needs arithmetic wider than 32 bits: 8 - 2
  // * 2147483646 is -4294967284, which wrapped to 32 bits would be 12 and pass for a real width.
  struct {
    int csp;
    int interlaced;
    const char *opt;
    const char *message;  // empty: accepted
  } cases[] = {
      {LORV_CSP_I420, 0, "1,0,0,0", "crop [error]: left crop value `1' is not a multiple of 2\n"},
      {LORV_CSP_I420, 0, "0,0,3,0", "crop [error]: right crop value `3' is not a multiple of 2\n"},
      {LORV_CSP_I420, 0, "0,1,0,0", "crop [error]: top crop value `1' is not a multiple of 2\n"},
      {LORV_CSP_I420, 1, "0,2,0,0", "crop [error]: top crop value `2' is not a multiple of 4\n"},
      {LORV_CSP_I420, 1, "0,0,0,2", "crop [error]: bottom crop value `2' is not a multiple of 4\n"},
      {LORV_CSP_I420, 1, "2,0,0,0", ""},
      {LORV_CSP_NV12, 0, "0,2,0,0", ""},
      {LORV_CSP_I422, 0, "0,1,0,1", ""},
      {LORV_CSP_I422, 1, "0,1,0,0", "crop [error]: top crop value `1' is not a multiple of 2\n"},
      {LORV_CSP_NV16, 0, "1,0,0,0", "crop [error]: left crop value `1' is not a multiple of 2\n"},
      {LORV_CSP_I444, 0, "1,1,1,1", ""},
      {LORV_CSP_I444, 1, "1,0,0,0", ""},
      {LORV_CSP_BGR, 0, "3,1,1,1", ""},
      {LORV_CSP_I420, 0, "-2,0,0,0", "crop [error]: left crop value `-2' is less than 0\n"},
      {LORV_CSP_I420, 0, "0,16px,0,0", "crop [error]: top crop value `16px' is less than 0\n"},
      {LORV_CSP_I420, 0, "0,0x2,0,0", ""},
      {LORV_CSP_I420, 0, "0,0,,0", "crop [error]: right crop value not specified\n"},
      {LORV_CSP_I420, 0, "left=2,top=0,right=0", "crop [error]: bottom crop value not specified\n"},
      {LORV_CSP_I420, 0, "4,0,4,0", "crop [error]: invalid output resolution 0x4\n"},
      {LORV_CSP_I420, 0, "0,2,0,4", "crop [error]: invalid output resolution 8x-2\n"},
      {LORV_CSP_I420, 0, "2147483646,0,2147483646,0", "crop [error]: invalid output resolution -4294967284x4\n"},
  };
  cli_log_level = 1;  // leave out the info line
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.opt) + " csp " + std::to_string(c.csp) + (c.interlaced ? " interlaced" : ""));
    // gtest runs SetUp once per test, so each row calls it again for a fresh source and info. It
    // has to come first, as it overwrites the colour space and the interlaced flag set below.
    SetUp();
    fake_source.csp = c.csp;
    // describe() does not write this field, so the value survives into build_single().
    info.interlaced = c.interlaced;
    // An empty message doubles as the mark of a row that must build.
    std::string log = logged([&] { EXPECT_EQ(build_single("crop", c.opt), *c.message ? -1 : 0); });
    EXPECT_EQ(log, c.message);
    // A rejected row has a chain to free too, because build_single() puts up the source before it
    // tries the filter. Clearing built keeps TearDown from freeing the last row's chain a second
    // time.
    filter.free(handle);
    built = false;
  }
  // The log level is global and SetUp does not reset it; the plane pointer test below expects the
  // info line, so the level must go back up.
  cli_log_level = 2;
}

TEST_F(FilterCrop, NothingToCropLeavesTheChainAlone) {
  ASSERT_EQ(build_single("crop", "0,0,0,0"), 0);
  // The call succeeds but adds no layer, so the source is still the top of the chain.
  EXPECT_STREQ(filter.name, "source");
  EXPECT_EQ(info.width, 8);
}

TEST_F(FilterCrop, InvalidColourSpace) {
  // The same crop text succeeds with I420 in the test above, so the colour space is checked even
  // when there is nothing to crop.
  fake_source.csp = 12;
  EXPECT_EQ(logged([&] { EXPECT_EQ(build_single("crop", "0,0,0,0"), -1); }), "crop [error]: invalid csp 12\n");
}

TEST_F(FilterCrop, PlanePointersMoveByRowsAndSamples) {
  // Every byte of the cropped planes must be the byte of the source picture
  // at the same place plus the crop offsets, for planar, interleaved,
  // packed and 16-bit layouts.
  struct {
    int csp;
    int left, top;
  } cases[] = {
      {LORV_CSP_I420, 2, 2},
      {LORV_CSP_NV12 | LORV_CSP_HIGH_DEPTH, 2, 2},
      {LORV_CSP_I422 | LORV_CSP_HIGH_DEPTH, 4, 1},
      {LORV_CSP_NV16, 2, 1},
      {LORV_CSP_I444, 1, 3},
      {LORV_CSP_BGR | LORV_CSP_HIGH_DEPTH, 1, 1},
      {LORV_CSP_BGRA, 3, 2},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.csp);
    SetUp();
    fake_source.csp = c.csp;
    // Right and bottom stay 0, so the output size shrinks by the left and top values alone.
    std::string opt = std::to_string(c.left) + "," + std::to_string(c.top) + ",0,0";
    std::string log = logged([&] { ASSERT_EQ(build_single("crop", opt.c_str()), 0); });
    EXPECT_EQ(log, "crop [info]: cropping to " + std::to_string(8 - c.left) + "x" + std::to_string(4 - c.top) + "\n");
    cli_pic_t pic;
    // get() has already given the picture back when its samples are compared below; the fake
    // module's release only counts calls and leaves the planes as they are.
    ASSERT_EQ(get(3, &pic), 0);
    EXPECT_EQ(pic.img.width, 8 - c.left);
    EXPECT_EQ(pic.img.height, 4 - c.top);
    // The mask takes off the high-depth flag, which would otherwise index past the table; the
    // depth factor brings the sample size back in below.
    const cli_csp_t &t = cli_csps[c.csp & LORV_CSP_MASK];
    int depth = cli_csp_depth_factor(c.csp);
    for (int p = 0; p < pic.img.planes; p++) {
      // All four values are in plane units, with columns in bytes. For I420 cropped by 2,2 the U
      // plane has (4-2)/2 = 1 row of (8-2)/2 = 3 bytes, starting at row 1 and byte 1 of the source
      // plane.
      int rows = (int)(pic.img.height * t.height[p]);
      int bytes = (int)(pic.img.width * t.width[p] * depth);
      int row_off = (int)(c.top * t.height[p]);
      int col_off = (int)(c.left * t.width[p] * depth);
      // The source index is built with the cropped picture's stride, so the check also requires
      // that cropping leaves the stride of the source picture in place.
      for (int y = 0; y < rows; y++)
        for (int x = 0; x < bytes; x++)
          ASSERT_EQ(pic.img.plane[p][y * pic.img.stride[p] + x],
                    sample_value(3, p, (y + row_off) * pic.img.stride[p] + x + col_off))
              << "plane " << p << " at " << x << "," << y;
    }
    filter.free(handle);
    built = false;
  }
}

using FilterSelectEvery = FilterTest;

// The frame numbers of the first `count` pictures the chain delivers.
std::vector<int> delivered_frames(cli_vid_filter_t &filter, hnd_t handle, int count) {
  // The list ends at the first failed request, so its length tells how many pictures the chain
  // really delivers, whatever info.num_frames says.
  std::vector<int> out;
  for (int n = 0; n < count; n++) {
    cli_pic_t pic;
    if (filter.get_frame(handle, &pic, n)) break;
    // Holds for frames 0 to 15 only: the sample is a byte, so frame 16 would read as 0 again.
    out.push_back(pic.img.plane[0][0] / 16);  // the frame number, by sample_value
    filter.release_frame(handle, &pic, n);
  }
  return out;
}

TEST_F(FilterSelectEvery, PatternsRatesAndCounts) {
  // Picture n shows frame n / count * step + offset[n % count], where count is the number of
  // offsets. The rate becomes 25 * count / step in lowest terms and num_frames is 10 * count /
  // step rounded down. That length is only an estimate: "4,3,0,1" announces 7 pictures but
  // delivers 6, as the seventh needs frame 8 + 3 = 11, and "3,0,0" announces 6 but delivers 8.
  struct {
    const char *opt;
    std::vector<int> frames;
    uint32_t fps_num, fps_den;
    int num_frames;
  } cases[] = {
      {"2,0", {0, 2, 4, 6, 8}, 25, 2, 5},
      {"2,1", {1, 3, 5, 7, 9}, 25, 2, 5},
      {"4,3,0,1", {3, 0, 1, 7, 4, 5}, 75, 4, 7},  // needs a cache of 4 below
      {"2,1,0", {1, 0, 3, 2, 5, 4, 7, 6, 9, 8}, 25, 1, 10},
      {"5,4,3,2,1,0", {4, 3, 2, 1, 0, 9, 8, 7, 6, 5}, 25, 1, 10},
      {"3,0,0", {0, 0, 3, 3, 6, 6, 9, 9}, 50, 3, 6},
      {"0x3,2", {2, 5, 8}, 25, 3, 3},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.opt);
    SetUp();
    ASSERT_EQ(build_single("select_every", c.opt), 0);
    EXPECT_EQ(info.fps_num, c.fps_num);
    EXPECT_EQ(info.fps_den, c.fps_den);
    EXPECT_EQ(info.num_frames, c.num_frames);
    // Asking for 20 pictures goes beyond the end in every row, so surplus pictures would show up
    // as well.
    EXPECT_EQ(delivered_frames(filter, handle, 20), c.frames);
    // Through the cache each source frame is read once, in order.
    for (size_t i = 1; i < fake_source.reads.size(); i++) EXPECT_GT(fake_source.reads[i], fake_source.reads[i - 1]);
    filter.free(handle);
    built = false;
  }
}

TEST_F(FilterSelectEvery, VariableRateTimestamps) {
  // Set before the build, because the filter chooses its timing when it is created; describe()
  // leaves the flag alone.
  info.vfr = 1;
  fake_source.pts = {0, 1, 3, 6, 10, 15};
  fake_source.durations = {1, 2, 3, 4, 5, 6};
  fake_source.frames = 6;
  ASSERT_EQ(build_single("select_every", "2,0"), 0);
  // The step of 2 with one offset goes into the timebase, 1/25 becoming 2/25, rather than into the
  // durations, which are added up unscaled below.
  EXPECT_EQ(info.timebase_num, 2u);
  EXPECT_EQ(info.timebase_den, 25u);
  std::vector<int64_t> pts;
  cli_pic_t pic;
  // Frames 0, 2 and 4 are kept, with durations 1, 3 and 5. Their pts come out as 0, 0 + 1 = 1 and
  // 1 + 3 = 4, not as the source's own 0, 3 and 10.
  for (int n = 0; n < 3; n++) {
    ASSERT_EQ(get(n, &pic), 0);
    pts.push_back(pic.pts);
  }
  EXPECT_EQ(pts, (std::vector<int64_t>{0, 1, 4}));  // running sum of the kept frames' durations
}

TEST_F(FilterSelectEvery, Errors) {
  // The limit is on the number of offsets. Step 101 with offsets 0 to 100 makes 101 of them, step
  // 100 with offsets 0 to 99 makes exactly 100. Every offset is below its step, so the count is
  // the only thing that can be refused.
  std::string too_many = "101";
  for (int i = 0; i < 101; i++) too_many += "," + std::to_string(i);
  std::string enough = "100";
  for (int i = 0; i < 100; i++) enough += "," + std::to_string(i);
  struct {
    std::string opt;
    const char *message;
  } cases[] = {
      {"", "select_every [error]: no step size provided\n"},
      {"0,0", "select_every [error]: invalid step `0'\n"},
      {"x,0", "select_every [error]: invalid step `x'\n"},
      {"2.5,0", "select_every [error]: invalid step `2.5'\n"},
      {"4", "select_every [error]: no offsets supplied\n"},
      {"4,4", "select_every [error]: invalid offset `4'\n"},
      {"4,-1", "select_every [error]: invalid offset `-1'\n"},
      {"4,1,", "select_every [error]: invalid offset `'\n"},
      {"4,step=1", "select_every [error]: invalid offset `step=1'\n"},
      {too_many, "select_every [error]: max pattern size 100 reached\n"},
      {enough, ""},
  };
  for (auto &c : cases) {
    // The two generated patterns run to hundreds of characters; the first 20 are enough to tell
    // the rows apart.
    SCOPED_TRACE(c.opt.substr(0, 20));
    SetUp();
    std::string log = logged([&] { EXPECT_EQ(build_single("select_every", c.opt.c_str()), *c.message ? -1 : 0); });
    EXPECT_EQ(log, c.message);
    filter.free(handle);
    built = false;
  }
}

using FilterCache = FilterTest;

TEST_F(FilterCache, OutOfOrderWithinTheWindow) {
  fake_source.frames = 20;
  ASSERT_EQ(build_single("cache", "3"), 0);
  // Gives the number of the frame that really arrived, read from its first sample, or -1 when the
  // cache refuses the request.
  auto frame_of = [&](int n) {
    cli_pic_t pic;
    if (get(n, &pic)) return -1;
    return pic.img.plane[0][0] / 16;
  };
  EXPECT_EQ(frame_of(2), 2);
  // Asking for frame 2 read 0 and 1 on the way, so these two requests are answered from the held
  // pictures and add nothing to the list of reads.
  EXPECT_EQ(frame_of(0), 0);
  EXPECT_EQ(frame_of(1), 1);
  EXPECT_EQ(frame_of(4), 4);  // frames 2..4 held now
  EXPECT_EQ(frame_of(2), 2);
  EXPECT_EQ(frame_of(10), 10);  // a jump: frames 5..7 are never read
  // Source frames are read in rising order and at most once. The jump to 10 reads 8 and 9 as well,
  // because the window of 3 is filled up to the requested frame.
  EXPECT_EQ(fake_source.reads, (std::vector<int>{0, 1, 2, 3, 4, 8, 9, 10}));
  EXPECT_EQ(fake_source.releases, 8);  // each read is given back at once
  EXPECT_EQ(logged([&] { EXPECT_EQ(frame_of(2), -1); }),
            "cache [error]: frame 2 is before first cached frame 8 \n");
  // The refused request has not moved the window, which still begins at frame 8.
  EXPECT_EQ(frame_of(8), 8);
}

TEST_F(FilterCache, EndOfInput) {
  fake_source.frames = 5;
  ASSERT_EQ(build_single("cache", "4"), 0);
  cli_pic_t pic;
  ASSERT_EQ(get(3, &pic), 0);
  EXPECT_EQ(pic.img.plane[0][0] / 16, 3);
  ASSERT_EQ(get(4, &pic), 0);  // tries 4..7; the input ends at 5
  EXPECT_EQ(pic.img.plane[0][0] / 16, 4);
  // A cache of 4 that has reached frame 4 still holds 1 to 4, so going back works although the
  // input has ended.
  for (int n : {1, 2, 3}) {
    ASSERT_EQ(get(n, &pic), 0);
    EXPECT_EQ(pic.img.plane[0][0] / 16, n);
  }
  EXPECT_EQ(filter.get_frame(handle, &pic, 5), -1);
  EXPECT_EQ(filter.get_frame(handle, &pic, 9), -1);
  // Taken after the failures at 5 and 9, so the read that found the end is already counted. The
  // fake logs failed reads too, hence another attempt at the input would raise the number.
  size_t reads = fake_source.reads.size();
  EXPECT_EQ(filter.get_frame(handle, &pic, 6), -1);
  EXPECT_EQ(fake_source.reads.size(), reads);  // no more reads after the end
}

TEST_F(FilterCache, SizeZeroIsNotInstalled) {
  // None of these texts gives a positive size; each is accepted and the chain is left as it was,
  // rather than being reported as an error.
  for (const char *opt : {"0", "", "-3"}) {
    SetUp();
    ASSERT_EQ(build_single("cache", opt), 0);
    EXPECT_STREQ(filter.name, "source");
    filter.free(handle);
    built = false;
  }
}

using FilterFixVfrPts = FilterTest;

TEST_F(FilterFixVfrPts, DurationsFromTheNextTimestamp) {
  // Output pts start at 0 and add up the output durations. An unknown duration (0) becomes the
  // distance to the next source pts, at least 1, and the last frame repeats the duration before
  // it. First row: 0 to 0 gives 1, 0 to 5 gives 5, the last repeats 5, so pts are 0, 1, 6.
  struct {
    std::vector<int64_t> pts, durations;
    std::vector<int64_t> out_pts, out_durations;
  } cases[] = {
      {{0, 0, 5}, {}, {0, 1, 6}, {1, 5, 5}},
      {{0, 5, 3}, {}, {0, 5, 6}, {5, 1, 1}},           // a step back counts as 1
      {{7, 9, 20}, {3, 4, 5}, {0, 3, 7}, {3, 4, 5}},   // known durations are kept
      {{0, 10, 20}, {2, 0, 4}, {0, 2, 12}, {2, 10, 4}},  // mixed
  };
  for (auto &c : cases) {
    // The second output pts differs in every row (1, 5, 3, 2), so it serves as the row's name.
    SCOPED_TRACE(c.out_pts[1]);
    SetUp();
    // Without this flag the filter is not installed at all, as the next test shows.
    info.vfr = 1;
    fake_source.frames = 3;
    fake_source.pts = c.pts;
    fake_source.durations = c.durations;
    ASSERT_EQ(build_single("fix_vfr_pts", nullptr), 0);
    ASSERT_STREQ(filter.name, "fix_vfr_pts");
    std::vector<int64_t> pts, durations;
    cli_pic_t pic;
    for (int n = 0; n < 3; n++) {
      // Fetch and release are paired by hand here so that each picture is examined while it is
      // still held.
      ASSERT_EQ(filter.get_frame(handle, &pic, n), 0);
      EXPECT_EQ(pic.img.plane[0][0] / 16, n);
      pts.push_back(pic.pts);
      durations.push_back(pic.duration);
      ASSERT_EQ(filter.release_frame(handle, &pic, n), 0);
    }
    EXPECT_EQ(pts, c.out_pts);
    EXPECT_EQ(durations, c.out_durations);
    EXPECT_EQ(filter.get_frame(handle, &pic, 3), -1);
    // A duration may depend on the following picture, so the filter has to look ahead; a picture
    // fetched early must still be released exactly once.
    EXPECT_EQ(fake_source.releases, 3);  // every frame given back once
    filter.free(handle);
    built = false;
  }
}

TEST_F(FilterFixVfrPts, ConstantRateIsNotInstalled) {
  // SetUp leaves info.vfr at 0, and for a constant rate the build succeeds without a new layer.
  ASSERT_EQ(build_single("fix_vfr_pts", nullptr), 0);
  EXPECT_STREQ(filter.name, "source");
}

using FilterDepth = FilterTest;

TEST_F(FilterDepth, ErrorDiffusionByHand) {
  // 4x2 4:4:4 at 16 bits: Y worked through the diffusion by hand, U at
  // half steps (alternating 1,0 where rounding would give all 1, and only
  // with an error row cleared after Y), V 8-bit values widened by a shift
  // of 8, which come back unchanged.
  const uint16_t y_in[8] = {300, 400, 65535, 640, 1000, 129, 32896, 64};
  // One output step is 256 input units. The error is carried on instead of dropped, so the U rows
  // of 128, half a step each, keep their sum: 4 * 0.5 = 2 gives two ones per row. The Y sample
  // 65535 is nearly 256 steps and must stop at 255.
  const uint8_t y_out[8] = {1, 2, 255, 3, 4, 1, 128, 0};
  const uint8_t u_out[8] = {1, 0, 1, 0, 1, 0, 1, 0};
  const uint8_t v_in[8] = {0, 1, 127, 128, 254, 255, 3, 200};
  fake_source.csp = LORV_CSP_I444 | LORV_CSP_HIGH_DEPTH;
  fake_source.width = 4;
  fake_source.height = 2;
  fake_source.durations = {3};
  // The lambda refers to local arrays of this test, so pictures can only be pulled while the test
  // body runs. Its index i runs on from the first row into the second, which relies on rows of 4
  // samples without padding.
  fake_source.fill = [&](cli_pic_t *pic, int) {
    for (int i = 0; i < 8; i++) {
      ((uint16_t *)pic->img.plane[0])[i] = y_in[i];
      ((uint16_t *)pic->img.plane[1])[i] = 128;
      ((uint16_t *)pic->img.plane[2])[i] = (uint16_t)(v_in[i] << 8);
    }
  };
  ASSERT_EQ(build_single("depth", "bit_depth=8"), 0);
  // The description loses the high-depth flag along with the pictures, so that a layer built on
  // top would see 8-bit input.
  EXPECT_EQ(info.csp, LORV_CSP_I444);

  // Setting this after the build still works, because read_frame looks at the script on each read.
  fake_source.pts = {77};
  cli_pic_t pic;
  ASSERT_EQ(get(0, &pic), 0);
  EXPECT_EQ(pic.img.csp, LORV_CSP_I444);
  EXPECT_EQ(pic.pts, 77);
  EXPECT_EQ(pic.duration, 3);
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 4; x++) {
      SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
      EXPECT_EQ(pic.img.plane[0][y * pic.img.stride[0] + x], y_out[y * 4 + x]);
      EXPECT_EQ(pic.img.plane[1][y * pic.img.stride[1] + x], u_out[y * 4 + x]);
      EXPECT_EQ(pic.img.plane[2][y * pic.img.stride[2] + x], v_in[y * 4 + x]);
    }
}

TEST_F(FilterDepth, InterleavedComponentsAreDitheredApart) {
  // NV12 at 16 bits, 4x2: the chroma plane is one row of U,V,U,V. U at a
  // half step gives 1,0; V 300,400 gives 1,2. Dithering the row as one
  // component would carry U's error into V and V's into U.
  fake_source.csp = LORV_CSP_NV12 | LORV_CSP_HIGH_DEPTH;
  fake_source.width = 4;
  fake_source.height = 2;
  fake_source.fill = [](cli_pic_t *pic, int) {
    // The largest luma value is 7 * 30 = 210, and 210 << 8 still fits 16 bits. With low bytes of
    // zero the luma leaves no error to spread.
    for (int i = 0; i < 8; i++) ((uint16_t *)pic->img.plane[0])[i] = (uint16_t)(i * 30 << 8);
    const uint16_t uv[4] = {128, 300, 128, 400};
    for (int i = 0; i < 4; i++) ((uint16_t *)pic->img.plane[1])[i] = uv[i];
  };
  ASSERT_EQ(build_single("depth", "bit_depth=8"), 0);
  cli_pic_t pic;
  ASSERT_EQ(get(0, &pic), 0);
  EXPECT_EQ(pic.img.csp, LORV_CSP_NV12);
  for (int i = 0; i < 8; i++) EXPECT_EQ(pic.img.plane[0][(i / 4) * pic.img.stride[0] + i % 4], i * 30);
  // In memory order U,V,U,V: U gives 1 and 0, V gives 1 and 2.
  const uint8_t uv_out[4] = {1, 1, 0, 2};
  for (int i = 0; i < 4; i++) EXPECT_EQ(pic.img.plane[1][i], uv_out[i]) << i;
}

TEST_F(FilterDepth, WidenedEightBitComesBackExactlyInEveryLayout) {
  // The loop covers the whole range of colour space numbers, so a layout added before LORV_CSP_MAX
  // is tested without a change here.
  for (int csp = LORV_CSP_I420; csp < LORV_CSP_MAX; csp++) {
    SCOPED_TRACE(csp);
    SetUp();
    fake_source.csp = csp | LORV_CSP_HIGH_DEPTH;
    fake_source.width = 6;
    fake_source.height = 4;
    fake_source.fill = [](cli_pic_t *pic, int n) {
      for (int p = 0; p < pic->img.planes; p++) {
        // The plane size is in bytes and the samples take two each, hence the halving.
        uint64_t samples = cli_pic_plane_size(pic->img.csp, pic->img.width, pic->img.height, p) / 2;
        for (uint64_t i = 0; i < samples; i++) ((uint16_t *)pic->img.plane[p])[i] = sample_value(n, p, (int)i) << 8;
      }
    };
    ASSERT_EQ(build_single("depth", "bit_depth=8"), 0);
    cli_pic_t pic;
    ASSERT_EQ(get(2, &pic), 0);
    EXPECT_EQ(pic.img.csp, csp);
    for (int p = 0; p < pic.img.planes; p++) {
      // Sized with the plain colour space, so this counts the 8-bit output bytes, one for each
      // 16-bit sample filled in. A sample of 41 << 8 = 10496 must return as 41.
      uint64_t size = cli_pic_plane_size(csp, 6, 4, p);
      for (uint64_t i = 0; i < size; i++) ASSERT_EQ(pic.img.plane[p][i], sample_value(2, p, (int)i)) << p << " " << i;
    }
    filter.free(handle);
    built = false;
  }
}

TEST_F(FilterDepth, EightBitInputIsLeftAlone) {
  // The source already has the requested depth, so the filter has nothing to do and stays out of
  // the chain.
  ASSERT_EQ(build_single("depth", "bit_depth=8"), 0);
  EXPECT_STREQ(filter.name, "source");
}

TEST_F(FilterDepth, Errors) {
  // The requested depth is judged even for 8-bit input, and leaving it out is refused like a wrong
  // one. A misspelt option name logs two lines, one from the option splitter and one from the
  // filter.
  struct {
    int csp;
    const char *opt;
    const char *message;
  } cases[] = {
      {LORV_CSP_I420, "bit_depth=10", "depth [error]: this build supports only bit depth 8\n"},
      {LORV_CSP_I420 | LORV_CSP_HIGH_DEPTH, nullptr, "depth [error]: this build supports only bit depth 8\n"},
      {LORV_CSP_I420, "depth=8",
       "options [error]: Invalid option 'depth'\ndepth [error]: unsupported bit depth conversion.\n"},
      {12 | LORV_CSP_HIGH_DEPTH, "bit_depth=8", "depth [error]: unsupported colorspace.\n"},
  };
  for (auto &c : cases) {
    // The message names the row because the option text may be null.
    SCOPED_TRACE(c.message);
    SetUp();
    fake_source.csp = c.csp;
    EXPECT_EQ(logged([&] { EXPECT_EQ(build_single("depth", c.opt), -1); }), c.message);
    filter.free(handle);
    built = false;
  }
}

TEST(FilterPicCopy, RefusesMismatchedPictures) {
  cli_pic_t a, b;
  ASSERT_EQ(cli_pic_alloc(&a, LORV_CSP_I420, 4, 4), 0);
  ASSERT_EQ(cli_pic_alloc(&b, LORV_CSP_I420, 4, 2), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(cli_pic_copy(&b, &a), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "lorv [error]: incompatible frame properties\n");
  // The planes of b have to go before the next allocation overwrites their pointers.
  cli_pic_clean(&b);
  // YV12 has the same plane sizes as I420, so here the colour space alone makes the pictures
  // incompatible.
  ASSERT_EQ(cli_pic_alloc(&b, LORV_CSP_YV12, 4, 4), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(cli_pic_copy(&b, &a), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "lorv [error]: incompatible frame properties\n");
  // The pictures now differ and the colour space is invalid as well; only the invalid value is
  // reported, so that check comes first.
  a.img.csp = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(cli_pic_copy(&b, &a), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "lorv [error]: invalid colorspace arg 0\n");
  // Put back so that cli_pic_clean sees the picture as it was allocated.
  a.img.csp = LORV_CSP_I420;
  cli_pic_clean(&a);
  cli_pic_clean(&b);
}

}  // namespace
