// Colour-space table, picture helpers and the choice of the input module.
#include <gtest/gtest.h>
#include <string.h>

#include "base/mem.h"
#include "tests/unit/input/input_fixture.h"

namespace {

// Checks the colour-space table through the picture helpers, then the choice of an input module.
// The first part compares computed plane sizes and strides with literal numbers and confirms them
// on real allocations, including invalid formats and a failed allocation. The second part puts a
// fake AviSynth module beside the real y4m and raw readers and calls cli_select_input() on scratch
// files and a pipe. Counters and handles in the fixture then show which reader was tried and
// whether it was left open.
struct csp_case {
  int csp;
  int width, height;
  uint64_t plane_bytes[4];
  int strides[4];
};

// 352x288 unless noted; 16-bit layouts double every plane and stride.
const csp_case csp_cases[] = {
    {LORV_CSP_I420, 352, 288, {101376, 25344, 25344, 0}, {352, 176, 176, 0}},
    {LORV_CSP_YV12, 352, 288, {101376, 25344, 25344, 0}, {352, 176, 176, 0}},
    {LORV_CSP_NV12, 352, 288, {101376, 50688, 0, 0}, {352, 352, 0, 0}},
    {LORV_CSP_I422, 352, 288, {101376, 50688, 50688, 0}, {352, 176, 176, 0}},
    {LORV_CSP_YV16, 352, 288, {101376, 50688, 50688, 0}, {352, 176, 176, 0}},
    {LORV_CSP_NV16, 352, 288, {101376, 101376, 0, 0}, {352, 352, 0, 0}},
    {LORV_CSP_I444, 352, 288, {101376, 101376, 101376, 0}, {352, 352, 352, 0}},
    {LORV_CSP_YV24, 352, 288, {101376, 101376, 101376, 0}, {352, 352, 352, 0}},
    {LORV_CSP_BGR, 352, 288, {304128, 0, 0, 0}, {1056, 0, 0, 0}},
    {LORV_CSP_BGRA, 352, 288, {405504, 0, 0, 0}, {1408, 0, 0, 0}},
    {LORV_CSP_RGB, 352, 288, {304128, 0, 0, 0}, {1056, 0, 0, 0}},
    {LORV_CSP_I420 | LORV_CSP_HIGH_DEPTH, 352, 288, {202752, 50688, 50688, 0}, {704, 352, 352, 0}},
    {LORV_CSP_NV16 | LORV_CSP_HIGH_DEPTH, 16, 2, {64, 64, 0, 0}, {32, 32, 0, 0}},
    {LORV_CSP_BGRA | LORV_CSP_VFLIP, 2, 2, {16, 0, 0, 0}, {8, 0, 0, 0}},
    // Odd sizes truncate the chroma products.
    {LORV_CSP_I420, 3, 3, {9, 2, 2, 0}, {3, 1, 1, 0}},
};

// The sizes are bytes, not samples: 352 * 288 * 3 = 304128 for BGR, and 16 * 2 * 2 = 64 for a 16x2
// plane at high depth. For 3x3 I420 a chroma plane is 9 / 4 = 2 bytes with a stride of 3 / 2 = 1.
TEST(InputCspTable, PlaneSizesAndStridesOfEveryColourSpace) {
  for (const csp_case &c : csp_cases) {
    SCOPED_TRACE(c.csp);
    uint64_t total = 0;
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(cli_pic_plane_size(c.csp, c.width, c.height, i), c.plane_bytes[i]) << "plane " << i;
      total += c.plane_bytes[i];
    }
    // The picture size is the plain sum of its planes, with no padding counted.
    EXPECT_EQ(cli_pic_size(c.csp, c.width, c.height), total);

    cli_pic_t pic;
    ASSERT_EQ(cli_pic_alloc(&pic, c.csp, c.width, c.height), 0);
    EXPECT_EQ(pic.img.csp, c.csp);
    EXPECT_EQ(pic.img.width, c.width);
    EXPECT_EQ(pic.img.height, c.height);
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(pic.img.stride[i], c.strides[i]) << "plane " << i;
      // A plane pointer is set exactly when the layout has that plane, so callers can test it for
      // null.
      EXPECT_EQ(pic.img.plane[i] != nullptr, c.plane_bytes[i] != 0) << "plane " << i;
      if (pic.img.plane[i]) {
        EXPECT_EQ((uintptr_t)pic.img.plane[i] % 16, 0u);
        memset(pic.img.plane[i], 0xa5, c.plane_bytes[i]);  // the whole plane is ours (ASan checks)
      }
    }
    cli_pic_clean(&pic);
    cli_pic_t zero = {};
    // Cleaning must zero the whole struct, leaving no pointer that could be freed a second time.
    EXPECT_EQ(memcmp(&pic, &zero, sizeof(pic)), 0);
  }
}

// The flags do not make a colour space valid by themselves: LORV_CSP_HIGH_DEPTH alone has no
// layout under it and is refused, while NV12 with both flags passes.
TEST(InputCspTable, InvalidColourSpaces) {
  struct {
    int csp;
    int invalid;
  } cases[] = {
      {0, 1},  {LORV_CSP_I420, 0}, {LORV_CSP_RGB, 0}, {12, 1}, {255, 1}, {LORV_CSP_I420 | CLI_CSP_OTHER, 1},
      {LORV_CSP_HIGH_DEPTH, 1}, {LORV_CSP_NV12 | LORV_CSP_HIGH_DEPTH | LORV_CSP_VFLIP, 0},
  };
  for (auto &c : cases) {
    EXPECT_EQ(!!cli_csp_is_invalid(c.csp), c.invalid) << c.csp;
    // Nothing is allocated for an invalid colour space; sizes are 0.
    if (c.invalid) {
      EXPECT_EQ(cli_pic_plane_size(c.csp, 16, 16, 0), 0u);
      cli_pic_t pic;
      // Allocation reports success here, so a caller has to look at planes to notice that it got
      // nothing.
      EXPECT_EQ(cli_pic_alloc(&pic, c.csp, 16, 16), 0);
      EXPECT_EQ(pic.img.planes, 0);
      cli_pic_clean(&pic);
    }
  }
  // I420 has planes 0 to 2; an index on either side gives 0 instead of reading outside the table.
  EXPECT_EQ(cli_pic_plane_size(LORV_CSP_I420, 16, 16, 3), 0u);
  EXPECT_EQ(cli_pic_plane_size(LORV_CSP_I420, 16, 16, -1), 0u);
}

TEST(InputCspTable, FailedAllocationReportsAndFails) {
  cli_pic_t pic;
  lorv_mem_fail_after(2);  // the chroma plane
  testing::internal::CaptureStderr();
  EXPECT_EQ(cli_pic_alloc(&pic, LORV_CSP_I420, 16, 16), -1);
  // 64 bytes is one chroma plane of a 16x16 I420 picture, 8 * 8.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("malloc of size 64 failed\n"), std::string::npos);
  cli_pic_clean(&pic);  // frees the luma plane that was allocated
}

TEST(InputFilenameExtension, LastDotOrWholeName) {
  EXPECT_STREQ(get_filename_extension("clip.y4m"), "y4m");
  EXPECT_STREQ(get_filename_extension("a.b.YUV"), "YUV");
  EXPECT_STREQ(get_filename_extension("noext"), "noext");
  EXPECT_STREQ(get_filename_extension("trailing."), "");
  EXPECT_STREQ(get_filename_extension(""), "");
}

// A stand-in AviSynth module that opens whatever `accepts` says.
int fake_avs_accepts = 0;
// Counts the open attempts since the last select(); its address also serves as a non-null handle.
int fake_avs_opened = 0;
int fake_avs_open(char *, hnd_t *p_handle, video_info_t *, cli_input_opt_t *) {
  fake_avs_opened++;
  if (!fake_avs_accepts) return -1;
  *p_handle = &fake_avs_opened;
  return 0;
}
int fake_avs_close(hnd_t) { return 0; }
// The four null entries are never reached, because the choice of a module calls nothing but open
// on the fake.
const cli_input_t fake_avs = {fake_avs_open, nullptr, nullptr, nullptr, nullptr, fake_avs_close};

// Holds the outputs of cli_select_input() so that a test can inspect them after select(). select()
// clears the counter, the handle and the name first, so each call is judged alone, but it does not
// close a handle left by the call before.
class InputSelect : public InputTest {
 protected:
  video_info_t info = {};
  cli_input_opt_t opt = default_opt();
  char used[8] = {};
  hnd_t handle = nullptr;
  cli_input_t module = {};

  int select(const char *demuxer, const std::string &name, const cli_input_t *avs = &fake_avs) {
    fake_avs_opened = 0;
    handle = nullptr;
    memset(used, 0, sizeof(used));
    return cli_select_input(demuxer, used, (char *)name.c_str(), &handle, &info, &opt, avs, &module);
  }
  void TearDown() override {
    // Closes a reader that the choice left open before the base class removes its directory.
    if (handle && module.close_file) module.close_file(handle);
    InputTest::TearDown();
  }
};

// Case does not matter in the extension or the demuxer name. A named demuxer wins over the
// extension, so RAW reads a .Y4M file, and "-" under auto means raw.
TEST_F(InputSelect, ByExtensionOrDemuxerName) {
  std::string y4m = write_file("a.Y4M", {});
  std::string yuv = write_file("a_16x16.yuv", {});
  std::string avs = write_file("a.avs", {});
  std::string d2v = write_file("a.d2v", {});
  std::string dga = write_file("a.dga", {});
  struct {
    const char *demuxer;
    std::string name;
    const char *used;
    const cli_input_t *module;
  } cases[] = {
      {"auto", y4m, "y4m", &y4m_input},   {"AUTO", yuv, "raw", &raw_input}, {"auto", "-", "raw", &raw_input},
      {"auto", avs, "avs", &fake_avs},    {"auto", d2v, "avs", &fake_avs},  {"auto", dga, "avs", &fake_avs},
      {"y4m", yuv, "y4m", &y4m_input},    {"RAW", y4m, "raw", &raw_input},  {"avs", yuv, "avs", &fake_avs},
      {"y4m", "-", "y4m", &y4m_input},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.demuxer) + " " + c.name);
    ASSERT_EQ(select(c.demuxer, c.name), 0);
    EXPECT_STREQ(used, c.used);
    // The module is copied into the fixture, so its function pointer identifies it rather than its
    // address.
    EXPECT_EQ(module.open_file, c.module->open_file);
    // These are opened by the caller, not by the choice.
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(fake_avs_opened, 0);
  }
}

TEST_F(InputSelect, UnknownExtensionTriesAvisynthThenRaw) {
  // 384 bytes is one 16x16 I420 frame, 256 + 64 + 64, so the file holds two. The raw reader takes
  // the 16x16 from the file name.
  std::string other = write_file("clip_16x16.mkv", bytes_t(384 * 2));
  fake_avs_accepts = 1;
  ASSERT_EQ(select("auto", other), 0);
  EXPECT_STREQ(used, "avs");
  EXPECT_EQ(fake_avs_opened, 1);
  EXPECT_NE(handle, nullptr);
  handle = nullptr;  // the fake's handle needs no closing

  fake_avs_accepts = 0;
  ASSERT_EQ(select("auto", other), 0);
  EXPECT_STREQ(used, "raw");
  EXPECT_EQ(fake_avs_opened, 1);
  EXPECT_EQ(module.read_frame, raw_input.read_frame);
  // Must stop the test on failure, as the handle is closed further down.
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(info.width, 16);
  EXPECT_EQ(info.num_frames, 2);

  // Without an AviSynth module the raw reader is tried directly.
  module.close_file(handle);
  ASSERT_EQ(select("auto", other, nullptr), 0);
  EXPECT_STREQ(used, "raw");
}

TEST_F(InputSelect, NothingOpensIsAnError) {
  fake_avs_accepts = 0;
  // The name carries no resolution, so the raw reader, the last one tried, fails as well.
  std::string other = write_file("clip.mkv", {});
  testing::internal::CaptureStderr();
  EXPECT_EQ(select("auto", other), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("raw [error]: raw input requires a resolution.\n"), std::string::npos);
  EXPECT_NE(err.find("lorv [error]: could not open input file `" + other + "' via any method!\n"),
            std::string::npos);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(InputSelect, PipesAreNotTriedWithAvisynth) {
  // A named stream that is not a regular file skips the AviSynth attempt
  // and goes to the raw reader.
  fake_avs_accepts = 1;
  std::string name = pipe_with(bytes_t(384));
  // The link supplies a name with a size and an unknown extension, which the /dev/fd path lacks,
  // while still leading to the pipe.
  std::string linked = (dir / "pipe_16x16.mkv").string();
  std::filesystem::create_symlink(name, linked);
  ASSERT_EQ(select("auto", linked), 0);
  // The fake would have accepted the stream, so a count of 0 shows that it was not asked.
  EXPECT_EQ(fake_avs_opened, 0);
  EXPECT_STREQ(used, "raw");
}

TEST_F(InputSelect, AvisynthChoiceWithoutTheModule) {
  std::string avs = write_file("a.avs", {});
  testing::internal::CaptureStderr();
  EXPECT_EQ(select("auto", avs, nullptr), -1);
  // The .avs extension settles the choice, so there is no fallback to raw; the exact match shows
  // that no second message follows.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "avs [error]: failed to load avisynth\n");
}

}  // namespace
