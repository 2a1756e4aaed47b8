// AviSynth reader through the fake library: colour spaces and frame planes, the conversions it asks AviSynth for, weaving, every failure message, the source-function order, and the fallback when no library loads.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "tests/unit/input/input_fixture.h"
#include "tests/unit/input_extra/fake_avisynth_control.h"

namespace {

// Settings the fake library takes from the environment. SetUp and TearDown unset the whole list,
// so a variable added to the fake must be added here too or its value leaks into later tests.
const char *const fake_env_vars[] = {"FAKE_AVS_VERSION", "FAKE_AVS_ENV_ERROR", "FAKE_AVS_NO_ENV",
                                     "FAKE_AVS_SOURCES"};

// Counts of objects the fake library currently has alive, used to find anything the reader did not
// release.
struct live_t {
  int clips, handles, frames, envs;
};

// Runs the AviSynth reader against a fake library and looks at both sides: what the reader
// reports, and what it called and left alive in the library. Scripts are small text files the fake
// interprets. open_name() covers the usual open; tests that preset fields of the video info call
// open_file themselves, because open_name() clears it.
class AvsInput : public InputTest {
 protected:
  // The test's own reference to the library the reader loads. Loading the same file twice in one
  // process gives the same instance, so the three functions below see the state the reader caused.
  // They are valid only while this reference is held.
  void *lib = nullptr;
  fake_avs_reset_func fake_reset = nullptr;
  fake_avs_calls_func fake_calls = nullptr;
  fake_avs_live_func fake_live = nullptr;
  video_info_t info = {};
  cli_input_opt_t opt = default_opt();
  hnd_t handle = nullptr;
  // What the latest captured open wrote to stderr.
  std::string log;

  void SetUp() override {
    InputTest::SetUp();
    for (const char *v : fake_env_vars) unsetenv(v);
    // At level 2 info lines are printed and debug lines are not, which the expected logs depend
    // on.
    cli_log_level = 2;
    use_library(FAKE_AVISYNTH_PATH);
  }
  void TearDown() override {
    // The clip is closed first, while the library is still held open, and the variables are unset
    // after that.
    close();
    if (lib) dlclose(lib);
    for (const char *v : fake_env_vars) unsetenv(v);
    unsetenv("LORV_AVISYNTH_LIB");
    // The log level is a global, so a test that changed it must not pass its value on to the next
    // one.
    cli_log_level = 2;
    InputTest::TearDown();
  }

  // The reader loads `path`; the test holds the same library open to look
  // inside it.
  void use_library(const char *path) {
    // Closing the old library makes the earlier function pointers stale, so all three are looked
    // up again below. A clip still open should be closed before switching.
    if (lib) dlclose(lib);
    setenv("LORV_AVISYNTH_LIB", path, 1);
    lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    fake_reset = (fake_avs_reset_func)dlsym(lib, "fake_avs_reset");
    fake_calls = (fake_avs_calls_func)dlsym(lib, "fake_avs_calls");
    fake_live = (fake_avs_live_func)dlsym(lib, "fake_avs_live");
    ASSERT_TRUE(fake_reset && fake_calls && fake_live);
    fake_reset();
  }

  // Can be called repeatedly, as the handle is nulled after the first close.
  void close() {
    if (handle) avs_input.close_file(handle);
    handle = nullptr;
  }

  // Opens a file with the current options and keeps the log. The previous clip is closed before
  // the reset, so the calls that release it do not end up in the new call list. The options are
  // not reset, so they carry over from one open to the next.
  int open_name(const std::string &name) {
    close();
    fake_reset();
    info = {};
    testing::internal::CaptureStderr();
    int ret = avs_input.open_file((char *)name.c_str(), &handle, &info, &opt);
    log = testing::internal::GetCapturedStderr();
    // A failed open leaves nothing to close, so later calls of close() must find a null handle.
    if (ret) handle = nullptr;
    return ret;
  }
  // The name can be changed because the reader chooses its source functions by extension, while
  // the contents stay a script for the fake.
  std::string script(const std::string &text, const std::string &name = "clip.avs") {
    return write_file(name, bytes_t(text.begin(), text.end()));
  }

  // Splits the fake's call record into one entry per line, in the order the calls were made.
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::istringstream in(fake_calls());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The filters applied after the script was imported.
  std::vector<std::string> filter_calls() {
    // The GetMTMode call marks the end of the import, and "delete" ends the part of interest. A
    // record of "GetMTMode(false)", "Weave(clip)", "delete" gives just "Weave(clip)". Without the
    // marker the index runs past the end and the result is empty.
    std::vector<std::string> lines = calls(), out;
    size_t i = 0;
    while (i < lines.size() && lines[i] != "GetMTMode(false)") i++;
    for (i++; i < lines.size() && lines[i] != "delete"; i++) out.push_back(lines[i]);
    return out;
  }
  live_t live() {
    live_t l;
    fake_live(&l.clips, &l.handles, &l.frames, &l.envs);
    return l;
  }
  // A library without avs_delete_script_environment keeps its environments.
  void expect_nothing_alive(bool env_deleted = true) {
    // Call this after the clip is closed or the open has failed, since an open clip legitimately
    // holds objects.
    live_t l = live();
    EXPECT_EQ(l.clips, 0);
    EXPECT_EQ(l.handles, 0);
    EXPECT_EQ(l.frames, 0);
    if (env_deleted) {
      EXPECT_EQ(l.envs, 0);
    }
  }

  // Frame n as the fake serves it for a clip with `tag`: plane sizes from
  // the colour space, rows read through the strides.
  void expect_frame(const cli_pic_t &pic, int tag, int n) {
    int w = info.width, h = info.height;
    std::vector<std::pair<int, int>> planes;  // bytes per row, rows
    // The mask drops flags such as the vertical flip, so a flipped BGR clip is handled as BGR. A
    // 16x8 I420 clip gives planes of 16x8, 8x4 and 8x4; BGR is a single plane with 3 bytes per
    // pixel, so 8 pixels make a 24-byte row.
    switch (info.csp & LORV_CSP_MASK) {
      case LORV_CSP_I420: planes = {{w, h}, {w / 2, h / 2}, {w / 2, h / 2}}; break;
      case LORV_CSP_I422: planes = {{w, h}, {w / 2, h}, {w / 2, h}}; break;
      case LORV_CSP_I444: planes = {{w, h}, {w, h}, {w, h}}; break;
      case LORV_CSP_BGR: planes = {{3 * w, h}}; break;
      case LORV_CSP_BGRA: planes = {{4 * w, h}}; break;
      default: FAIL() << "colour space " << info.csp;
    }
    // An ASSERT, because the loop below indexes the expected planes by the picture's own count.
    ASSERT_EQ(pic.img.planes, (int)planes.size());
    for (int p = 0; p < pic.img.planes; p++) {
      // The fake's row pitch can differ from the visible row length, so samples are addressed
      // through the stride and only the visible bytes are compared.
      EXPECT_EQ(pic.img.stride[p], fake_avs_pitch(planes[p].first)) << "plane " << p;
      for (int y = 0; y < planes[p].second; y++)
        for (int x = 0; x < planes[p].first; x++)
          if (pic.img.plane[p][y * pic.img.stride[p] + x] != fake_avs_sample(tag, n, p, x, y)) {
            // Stops at the first wrong sample; a shifted plane would otherwise report nearly every
            // byte.
            ADD_FAILURE() << "frame " << n << " plane " << p << " x " << x << " y " << y;
            return;
          }
    }
  }

  // Reads every frame of the open clip and checks it, then one past the end.
  void expect_frames(int tag) {
    // Needs an open clip. The tag is part of each expected sample and rises by one per filter
    // applied, so a reader that took its frames from an earlier clip in the chain would fail here.
    cli_pic_t pic;
    ASSERT_EQ(avs_input.picture_alloc(&pic, info.csp, info.width, info.height), 0);
    for (int n = 0; n < info.num_frames; n++) {
      ASSERT_EQ(avs_input.read_frame(&pic, handle, n), 0);
      expect_frame(pic, tag, n);
      // A read keeps one library frame alive until it is released. The samples are compared before
      // the release, because the picture has no plane memory of its own.
      EXPECT_EQ(live().frames, 1);
      EXPECT_EQ(avs_input.release_frame(&pic, handle), 0);
      EXPECT_EQ(live().frames, 0);
    }
    // The index equal to the frame count is the first invalid one. Nothing is released after it,
    // as a failed read holds no frame.
    EXPECT_EQ(avs_input.read_frame(&pic, handle, info.num_frames), -1);
    avs_input.picture_clean(&pic);
  }
};

// Pairs the requested colour space with the one the reader reports. They differ where a
// neighbouring format is accepted as it is: NV12 output takes an I420 clip, and RGB output takes
// flipped BGR.
struct csp_case_t {
  const char *clip;
  int output_csp;
  int csp;  // of the video info
};

// None of these clips needs a conversion, so the log has to stay empty. Where a script gives no
// frame count or rate, the test expects 3 frames at 25/1.
const csp_case_t csp_cases[] = {
    {"clip YV12 16 8 frames=3 fps=30000/1001", LORV_CSP_I420, LORV_CSP_I420},
    {"clip I420 16 8", LORV_CSP_I420, LORV_CSP_I420},  // U before V in memory
    {"clip YV12 16 8", LORV_CSP_NV12, LORV_CSP_I420},
    {"clip YV16 16 8 frames=2", LORV_CSP_I422, LORV_CSP_I422},
    {"clip YV24 8 4", LORV_CSP_I444, LORV_CSP_I444},
    {"clip RGB24 8 4", LORV_CSP_BGR, LORV_CSP_BGR | LORV_CSP_VFLIP},
    {"clip RGB24 8 4", LORV_CSP_RGB, LORV_CSP_BGR | LORV_CSP_VFLIP},
    {"clip RGB32 8 4 frames=1", LORV_CSP_BGRA, LORV_CSP_BGRA | LORV_CSP_VFLIP},
};

TEST_F(AvsInput, ColourSpacesAndFrames) {
  // The classic frame layout, and a library with frame accessors whose
  // frame fields are not to be trusted.
  for (const char *path : {FAKE_AVISYNTH_PATH, FAKE_AVISYNTH_PLUS_PATH}) {
    use_library(path);
    for (const csp_case_t &c : csp_cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.clip);
      opt.output_csp = c.output_csp;
      std::string name = script(std::string(c.clip) + "\n");
      ASSERT_EQ(open_name(name), 0) << log;
      EXPECT_EQ(log, "");
      EXPECT_EQ(info.csp, c.csp);
      int w, h, frames = 3;
      unsigned fps_num = 25, fps_den = 1;
      char csp[8];
      // Scanning stops at the first part that does not match, leaving the defaults above in place.
      // "clip YV16 16 8 frames=2" changes the frame count and keeps 25/1. The width of 7 leaves
      // room for the terminator in the 8-byte buffer.
      sscanf(c.clip, "clip %7s %d %d frames=%d fps=%u/%u", csp, &w, &h, &frames, &fps_num, &fps_den);
      EXPECT_EQ(info.width, w);
      EXPECT_EQ(info.height, h);
      EXPECT_EQ(info.num_frames, frames);
      EXPECT_EQ(info.fps_num, fps_num);
      EXPECT_EQ(info.fps_den, fps_den);
      EXPECT_EQ(info.thread_safe, 1);
      EXPECT_EQ(info.vfr, 0);
      EXPECT_EQ(info.interlaced, 0);
      // The whole list is compared, so an unneeded filter or an extra query would fail the test as
      // well.
      std::vector<std::string> expected = {"create(2)", "exists VersionNumber", "VersionNumber()",
                                           "Import(\"" + name + "\")", "GetMTMode(false)"};
      EXPECT_EQ(calls(), expected);
      expect_frames(0);
      close();
      // The second library cannot delete its environments, so that count is checked for the first
      // one alone. Building a std::string makes this a comparison of text and not of pointers.
      expect_nothing_alive(path == std::string(FAKE_AVISYNTH_PATH));
    }
  }
}

TEST_F(AvsInput, PictureAllocationKeepsNoPlanes) {
  cli_pic_t pic;
  // Filled with garbage so that the checks show picture_alloc setting the fields itself, without
  // relying on a cleared picture.
  memset(&pic, 0x55, sizeof(pic));
  ASSERT_EQ(avs_input.picture_alloc(&pic, LORV_CSP_I420, 16, 8), 0);
  EXPECT_EQ(pic.img.planes, 3);
  EXPECT_EQ(pic.img.width, 16);
  EXPECT_EQ(pic.img.height, 8);
  // The unused entries have to be null too, not only the three planes of this format.
  for (int i = 0; i < MAX_PLANES; i++) EXPECT_EQ(pic.img.plane[i], nullptr);
  ASSERT_EQ(avs_input.picture_alloc(&pic, LORV_CSP_BGRA | LORV_CSP_VFLIP, 16, 8), 0);
  EXPECT_EQ(pic.img.planes, 1);
  // A colour space without planes is accepted and gives a count of zero.
  ASSERT_EQ(avs_input.picture_alloc(&pic, LORV_CSP_NONE, 16, 8), 0);
  EXPECT_EQ(pic.img.planes, 0);
  avs_input.picture_clean(&pic);
  cli_pic_t zero = {};
  // The comparison covers the whole structure, so cleaning has to zero everything and not just the
  // plane pointers.
  EXPECT_EQ(memcmp(&pic, &zero, sizeof(pic)), 0);
}

// One script with the options for it, the filters the reader must then invoke in order, and the
// state afterwards. Ranges are -1 for unset, 0 for tv and 1 for pc. The fields ending in _after
// hold values the reader may have changed, including the input range in the options.
struct filter_case_t {
  const char *name;
  const char *script;
  int output_csp;
  const char *version;  // FAKE_AVS_VERSION, or null for 2.6
  int input_range, output_range, interlaced;
  std::vector<std::string> filters;  // invoked after the import
  const char *log;
  int csp, input_range_after, interlaced_after, tff_after;
};

// Weaving comes before the colour conversion, so the conversion can be told that the clip is
// interlaced; a range conversion comes after both. A matrix is named only when one side is RGB,
// and not for version 2.55, where a separate ColorYUV step does the range instead. Conversion to
// RGB yields BGRA even when BGR or RGB was asked for.
const filter_case_t filter_cases[] = {
    {"YUY2 to 4:2:0", "clip YUY2 16 8", LORV_CSP_I420, nullptr, -1, -1, 0,
     {"ConvertToYV12(clip, interlaced=false)"}, "avs [warning]: converting input clip to YV12\n", LORV_CSP_I420, -1,
     0, 0},
    {"Y8 to 4:2:0", "clip Y8 16 8", LORV_CSP_I420, nullptr, -1, -1, 0, {"ConvertToYV12(clip, interlaced=false)"},
     "avs [warning]: converting input clip to YV12\n", LORV_CSP_I420, -1, 0, 0},
    {"interlaced conversion", "clip YUY2 16 8", LORV_CSP_NV12, nullptr, -1, -1, 1,
     {"ConvertToYV12(clip, interlaced=true)"}, "avs [warning]: converting input clip to YV12\n", LORV_CSP_I420, -1,
     1, 0},
    {"RGB to 4:2:0, tv range", "clip RGB32 16 8", LORV_CSP_I420, nullptr, -1, -1, 0,
     {"ConvertToYV12(clip, interlaced=false, matrix=\"Rec601\")"}, "avs [warning]: converting input clip to YV12\n",
     LORV_CSP_I420, -1, 0, 0},
    // The output range picks the matrix, and the clip then has that range:
    // no level conversion follows.
    {"RGB to 4:2:0, pc range", "clip RGB24 16 8", LORV_CSP_I420, nullptr, -1, 1, 0,
     {"ConvertToYV12(clip, interlaced=false, matrix=\"PC.601\")"}, "avs [warning]: converting input clip to YV12\n",
     LORV_CSP_I420, 1, 0, 0},
    {"RGB to 4:2:0 before 2.56", "clip RGB24 16 8", LORV_CSP_I420, "2.55", -1, 1, 0,
     {"ConvertToYV12(clip, interlaced=false)", "ColorYUV(clip, levels=\"TV->PC\")"},
     "avs [warning]: converting input clip to YV12\navs [warning]: performing TV->PC conversion\n", LORV_CSP_I420, 1,
     0, 0},
    {"RGB to 4:4:4", "clip RGB24 16 8", LORV_CSP_I444, nullptr, -1, -1, 0,
     {"ConvertToYV24(clip, interlaced=false, matrix=\"Rec601\")"}, "avs [warning]: converting input clip to YV24\n",
     LORV_CSP_I444, -1, 0, 0},
    // To RGB the input range picks the matrix.
    {"4:2:0 to RGB, pc input", "clip YV12 16 8", LORV_CSP_BGR, nullptr, 1, -1, 0,
     {"ConvertToRGB(clip, interlaced=false, matrix=\"PC.601\")"}, "avs [warning]: converting input clip to RGB\n",
     LORV_CSP_BGRA | LORV_CSP_VFLIP, -1, 0, 0},
    {"4:2:0 to RGB, tv input", "clip YV12 16 8", LORV_CSP_RGB, nullptr, 0, 1, 0,
     {"ConvertToRGB(clip, interlaced=false, matrix=\"Rec601\")"}, "avs [warning]: converting input clip to RGB\n",
     LORV_CSP_BGRA | LORV_CSP_VFLIP, 1, 0, 0},
    {"4:2:0 to 4:2:2", "clip YV12 16 8", LORV_CSP_I422, nullptr, -1, -1, 0, {"ConvertToYV16(clip, interlaced=false)"},
     "avs [warning]: converting input clip to YV16\n", LORV_CSP_I422, -1, 0, 0},
    {"4:2:2 to 4:4:4, integer version", "clip YV16 16 8", LORV_CSP_YV24, "int:3", -1, -1, 0,
     {"ConvertToYV24(clip, interlaced=false)"}, "avs [warning]: converting input clip to YV24\n", LORV_CSP_I444, -1,
     0, 0},
    {"4:4:4 to 4:2:0", "clip YV24 16 8", LORV_CSP_I420, nullptr, -1, -1, 0, {"ConvertToYV12(clip, interlaced=false)"},
     "avs [warning]: converting input clip to YV12\n", LORV_CSP_I420, -1, 0, 0},
    {"4:4:4 needs no even size", "clip RGB24 15 7", LORV_CSP_I444, nullptr, -1, -1, 0,
     {"ConvertToYV24(clip, interlaced=false, matrix=\"Rec601\")"}, "avs [warning]: converting input clip to YV24\n",
     LORV_CSP_I444, -1, 0, 0},
    {"tv to pc", "clip YV12 16 8", LORV_CSP_I420, nullptr, -1, 1, 0, {"ColorYUV(clip, levels=\"TV->PC\")"},
     "avs [warning]: performing TV->PC conversion\n", LORV_CSP_I420, 1, 0, 0},
    {"pc to tv", "clip YV12 16 8", LORV_CSP_I420, nullptr, 1, 0, 0, {"ColorYUV(clip, levels=\"PC->TV\")"},
     "avs [warning]: performing PC->TV conversion\n", LORV_CSP_I420, 0, 0, 0},
    {"ranges agree", "clip YV12 16 8", LORV_CSP_I420, nullptr, 1, 1, 0, {}, "", LORV_CSP_I420, 1, 0, 0},
    {"tv is the default", "clip YV12 16 8", LORV_CSP_I420, nullptr, -1, 0, 0, {}, "", LORV_CSP_I420, -1, 0, 0},
    {"RGB keeps its levels", "clip RGB24 16 8", LORV_CSP_BGR, nullptr, 1, 0, 0, {}, "",
     LORV_CSP_BGR | LORV_CSP_VFLIP, 1, 0, 0},
    {"weave, top field first", "clip YV12 16 4 frames=6 fps=50/1 fieldbased tff", LORV_CSP_I420, nullptr, -1, -1, 0,
     {"Weave(clip)"}, "avs [warning]: detected fieldbased (separated) input, weaving to frames\n", LORV_CSP_I420, -1,
     1, 1},
    {"weave, bottom field first", "clip YV12 16 4 frames=6 fieldbased bff", LORV_CSP_I420, nullptr, -1, -1, 0,
     {"Weave(clip)"}, "avs [warning]: detected fieldbased (separated) input, weaving to frames\n", LORV_CSP_I420, -1,
     1, 0},
    {"weave, then convert as interlaced", "clip YUY2 16 4 frames=6 fieldbased tff", LORV_CSP_I420, nullptr, -1, -1, 0,
     {"Weave(clip)", "ConvertToYV12(clip, interlaced=true)"},
     "avs [warning]: detected fieldbased (separated) input, weaving to frames\n"
     "avs [warning]: converting input clip to YV12\n",
     LORV_CSP_I420, -1, 1, 1},
    {"multithreaded script", "clip YV12 16 8\nmtmode 2", LORV_CSP_I420, nullptr, -1, -1, 0, {"Distributor(clip)"}, "",
     LORV_CSP_I420, -1, 0, 0},
    {"MT mode 0", "clip YV12 16 8\nmtmode 0", LORV_CSP_I420, nullptr, -1, -1, 0, {}, "", LORV_CSP_I420, -1, 0, 0},
    {"MT mode 5", "clip YV12 16 8\nmtmode 5", LORV_CSP_I420, nullptr, -1, -1, 0, {}, "", LORV_CSP_I420, -1, 0, 0},
};

TEST_F(AvsInput, ConversionsWeaveAndDistributor) {
  for (const filter_case_t &c : filter_cases) {
    SCOPED_TRACE(c.name);
    // Rows without a version must clear the variable, or the one set by an earlier row would still
    // apply.
    if (c.version)
      setenv("FAKE_AVS_VERSION", c.version, 1);
    else
      unsetenv("FAKE_AVS_VERSION");
    opt.output_csp = c.output_csp;
    // Set again for each row because the reader writes this option back when it changes the range.
    opt.input_range = c.input_range;
    opt.output_range = c.output_range;
    std::string name = script(std::string(c.script) + "\n");
    // The video info as the front end presets it.
    fake_reset();
    info = {};
    // Set after the clearing and before the open, since the reader takes it as input. This is why
    // open_name(), which clears the info, is not used here.
    info.interlaced = c.interlaced;
    testing::internal::CaptureStderr();
    ASSERT_EQ(avs_input.open_file((char *)name.c_str(), &handle, &info, &opt), 0);
    log = testing::internal::GetCapturedStderr();
    // The order and the exact arguments count, as the calls are compared as text.
    EXPECT_EQ(filter_calls(), c.filters);
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(info.csp, c.csp);
    EXPECT_EQ(opt.input_range, c.input_range_after);
    EXPECT_EQ(info.interlaced, c.interlaced_after);
    EXPECT_EQ(info.tff, c.tff_after);
    // Frames come from the last clip: one tag step per filter applied.
    expect_frames((int)c.filters.size());
    close();
    expect_nothing_alive();
  }
}

TEST_F(AvsInput, WeaveGivesFrames) {
  // Two fields of 4 lines make one frame of 8, so 6 fields become 3 frames. The rate is halved by
  // doubling the denominator, 50/1 to 50/2, and is not reduced to 25/1.
  ASSERT_EQ(open_name(script("clip YV12 16 4 frames=6 fps=50/1 fieldbased tff\n")), 0);
  EXPECT_EQ(info.height, 8);
  EXPECT_EQ(info.num_frames, 3);
  EXPECT_EQ(info.fps_num, 50u);
  EXPECT_EQ(info.fps_den, 2u);
}

// A script or environment that makes the open fail, with the full log expected from it, including
// warnings printed before the error.
struct failure_case_t {
  const char *name;
  const char *env_var, *env_value;  // set for this case only
  const char *script;
  int output_csp, interlaced, output_range;
  std::string log;  // %s stands for the script's path
};

// The conversion warning comes before the size check, so the size errors follow a warning.
// Interlaced 4:2:0 needs a height divisible by 4: 6 would pass when progressive but fails here.
// Interlaced 4:2:2 needs an even height. A version of zero or below fails without any message.
const failure_case_t failure_cases[] = {
    {"no environment", "FAKE_AVS_NO_ENV", "1", "clip YV12 16 8", LORV_CSP_I420, 0, -1,
     "avs [error]: failed to load avisynth\n"},
    {"environment error", "FAKE_AVS_ENV_ERROR", "cannot start", "clip YV12 16 8", LORV_CSP_I420, 0, -1,
     "avs [error]: cannot start\n"},
    {"version error", "FAKE_AVS_VERSION", "error:broken", "clip YV12 16 8", LORV_CSP_I420, 0, -1,
     "avs [error]: unable to determine avisynth version: broken\n"},
    {"version as text", "FAKE_AVS_VERSION", "string", "clip YV12 16 8", LORV_CSP_I420, 0, -1,
     "avs [error]: VersionNumber did not return a float value\n"},
    {"no version function", "FAKE_AVS_VERSION", "missing", "clip YV12 16 8", LORV_CSP_I420, 0, -1,
     "avs [error]: VersionNumber does not exist\n"},
    {"version 0", "FAKE_AVS_VERSION", "0", "clip YV12 16 8", LORV_CSP_I420, 0, -1, ""},
    {"negative version", "FAKE_AVS_VERSION", "int:-1", "clip YV12 16 8", LORV_CSP_I420, 0, -1, ""},
    {"script error", nullptr, nullptr, "import_error Script error: there is no function named \"Foo\"",
     LORV_CSP_I420, 0, -1, "avs [error]: Script error: there is no function named \"Foo\"\n"},
    {"script returns an int", nullptr, nullptr, "result int", LORV_CSP_I420, 0, -1,
     "avs [error]: `%s' didn't return a video clip\n"},
    {"script returns a string", nullptr, nullptr, "result string", LORV_CSP_I420, 0, -1,
     "avs [error]: `%s' didn't return a video clip\n"},
    {"no video", nullptr, nullptr, "clip YV12 16 8\nnovideo", LORV_CSP_I420, 0, -1,
     "avs [error]: `%s' has no video data\n"},
    {"weave fails", nullptr, nullptr, "clip YV12 16 4 fieldbased\nweave_error", LORV_CSP_I420, 0, -1,
     "avs [warning]: detected fieldbased (separated) input, weaving to frames\n"
     "avs [error]: couldn't weave fields into frames\n"},
    {"4:2:2 before 2.6", "FAKE_AVS_VERSION", "2.58", "clip YV12 16 8", LORV_CSP_I422, 0, -1,
     "avs [error]: avisynth >= 2.6 is required for i422/i444 output\n"},
    {"4:4:4 before 2.6", "FAKE_AVS_VERSION", "int:2", "clip YV12 16 8", LORV_CSP_I444, 0, -1,
     "avs [error]: avisynth >= 2.6 is required for i422/i444 output\n"},
    {"odd width", nullptr, nullptr, "clip YUY2 15 8", LORV_CSP_I420, 0, -1,
     "avs [warning]: converting input clip to YV12\navs [error]: input clip width not divisible by 2 (15x8)\n"},
    {"odd width, 4:2:2", nullptr, nullptr, "clip RGB24 15 8", LORV_CSP_I422, 0, -1,
     "avs [warning]: converting input clip to YV16\navs [error]: input clip width not divisible by 2 (15x8)\n"},
    {"interlaced 4:2:0 height", nullptr, nullptr, "clip YUY2 16 6", LORV_CSP_I420, 1, -1,
     "avs [warning]: converting input clip to YV12\navs [error]: input clip height not divisible by 4 (16x6)\n"},
    {"odd height, 4:2:0", nullptr, nullptr, "clip RGB32 16 7", LORV_CSP_I420, 0, -1,
     "avs [warning]: converting input clip to YV12\navs [error]: input clip height not divisible by 2 (16x7)\n"},
    {"odd height, interlaced 4:2:2", nullptr, nullptr, "clip RGB32 16 7", LORV_CSP_I422, 1, -1,
     "avs [warning]: converting input clip to YV16\navs [error]: input clip height not divisible by 2 (16x7)\n"},
    {"conversion fails", nullptr, nullptr, "clip YUY2 16 8\nconvert_error", LORV_CSP_I420, 0, -1,
     "avs [warning]: converting input clip to YV12\navs [error]: couldn't convert input clip to YV12\n"},
    {"range conversion fails", nullptr, nullptr, "clip YV12 16 8\ncoloryuv_error ColorYUV: bad levels",
     LORV_CSP_I420, 0, 1,
     "avs [warning]: performing TV->PC conversion\navs [error]: couldn't convert range: ColorYUV: bad levels\n"},
};

TEST_F(AvsInput, FailureMessages) {
  for (const failure_case_t &c : failure_cases) {
    SCOPED_TRACE(c.name);
    // Clears the variable of the previous case, as each failure must come from its own setting
    // alone.
    for (const char *v : fake_env_vars) unsetenv(v);
    if (c.env_var) setenv(c.env_var, c.env_value, 1);
    opt.output_csp = c.output_csp;
    opt.output_range = c.output_range;
    // The reader can write this option back, so it is put back to unset before each open.
    opt.input_range = -1;
    std::string name = script(std::string(c.script) + "\n");
    fake_reset();
    info = {};
    info.interlaced = c.interlaced;
    testing::internal::CaptureStderr();
    EXPECT_EQ(avs_input.open_file((char *)name.c_str(), &handle, &info, &opt), -1);
    log = testing::internal::GetCapturedStderr();
    std::string expected = c.log;
    // The path is known only once the script has been written, so the placeholder is filled in
    // here. Only the first one is replaced, and no row has more.
    size_t at = expected.find("%s");
    if (at != std::string::npos) expected.replace(at, 2, name);
    EXPECT_EQ(log, expected);
    // Keeps TearDown from closing a handle after a failed open.
    handle = nullptr;
    // A failed open leaves nothing of AviSynth behind.
    expect_nothing_alive();
  }
}

TEST_F(AvsInput, VersionIsLoggedAtDebugLevel) {
  // Debug lines appear from level 3 on. TearDown restores the level.
  cli_log_level = 3;
  struct {
    const char *version, *log;
  } cases[] = {{"2.6", "avs [debug]: using avisynth version 2.60\n"},
               {"int:3", "avs [debug]: using avisynth version 3.00\n"}};
  for (auto &c : cases) {
    setenv("FAKE_AVS_VERSION", c.version, 1);
    ASSERT_EQ(open_name(script("clip YV12 16 8\n")), 0);
    EXPECT_EQ(log, c.log);
  }
}

// A file name, the source functions the fake offers, and the result. The sources are a
// comma-separated list of name:ok or name:fail; a function left out of it counts as not found.
struct source_case_t {
  const char *file;
  const char *sources;  // FAKE_AVS_SOURCES
  int ok;
  const char *log;  // %s: the file's path
};

// A function tied to the extension is tried first: AVISource for avi, MPEG2Source for d2v,
// AVCSource for dga. Then come FFmpegSource2, DSS2 and DirectShowSource, and the first success
// ends the search. Letter case is ignored, as clip.AVI shows. FFmpegSource2 prints "indexing..."
// whenever it exists, even if it then fails.
const source_case_t source_cases[] = {
    {"clip.mkv", "", 0,
     "avs [info]: trying FFmpegSource2... not found\n"
     "avs [info]: trying DSS2... not found\n"
     "avs [info]: trying DirectShowSource... not found\n"
     "avs [error]: unable to find source filter to open `%s'\n"},
    {"clip.mkv", "DirectShowSource:ok", 1,
     "avs [info]: trying FFmpegSource2... not found\n"
     "avs [info]: trying DSS2... not found\n"
     "avs [info]: trying DirectShowSource... succeeded\n"},
    {"clip.avi", "AVISource:fail,FFmpegSource2:ok", 1,
     "avs [info]: trying AVISource... failed\n"
     "avs [info]: trying FFmpegSource2... indexing... succeeded\n"},
    {"clip.AVI", "AVISource:ok", 1, "avs [info]: trying AVISource... succeeded\n"},
    {"clip.d2v", "MPEG2Source:ok", 1, "avs [info]: trying MPEG2Source... succeeded\n"},
    {"clip.dga", "AVCSource:fail,DSS2:ok,DirectShowSource:ok", 1,
     "avs [info]: trying AVCSource... failed\n"
     "avs [info]: trying FFmpegSource2... not found\n"
     "avs [info]: trying DSS2... succeeded\n"},
    {"clip.avi", "AVISource:fail,FFmpegSource2:fail,DSS2:fail,DirectShowSource:fail", 0,
     "avs [info]: trying AVISource... failed\n"
     "avs [info]: trying FFmpegSource2... indexing... failed\n"
     "avs [info]: trying DSS2... failed\n"
     "avs [info]: trying DirectShowSource... failed\n"
     "avs [error]: unable to find source filter to open `%s'\n"},
    // Only an "avi" file is offered to AVISource first.
    {"clip.avi.mkv", "AVISource:ok", 0,
     "avs [info]: trying FFmpegSource2... not found\n"
     "avs [info]: trying DSS2... not found\n"
     "avs [info]: trying DirectShowSource... not found\n"
     "avs [error]: unable to find source filter to open `%s'\n"},
};

TEST_F(AvsInput, SourceFunctionsInOrder) {
  // Each case runs with info lines shown and again with them hidden; the outcome must be the same
  // and only the log may differ.
  for (int level : {2, 1}) {
    cli_log_level = level;
    for (const source_case_t &c : source_cases) {
      SCOPED_TRACE(std::string(c.file) + " " + c.sources + " level " + std::to_string(level));
      setenv("FAKE_AVS_SOURCES", c.sources, 1);
      // The contents are a fake script whatever the extension says, so a source function that
      // succeeds has a clip to serve.
      std::string name = script("clip YV12 16 8 frames=2\n", c.file);
      EXPECT_EQ(open_name(name), c.ok ? 0 : -1);
      std::string expected = c.log;
      size_t at = expected.find("%s");
      if (at != std::string::npos) expected.replace(at, 2, name);
      if (level < 2) {
        // Below info only the error is printed, with none of the trying lines.
        size_t error = expected.find("avs [error]");
        // The error is the last line of a failing case, so the rest of the text from there on is
        // exactly what remains at level 1.
        expected = error == std::string::npos ? "" : expected.substr(error);
      }
      EXPECT_EQ(log, expected);
      // The handle is tested as well because the check of the return value does not stop the test,
      // and reading frames through a null handle must be avoided.
      if (c.ok && handle) {
        EXPECT_EQ(info.num_frames, 2);
        expect_frames(0);
      }
      close();
      expect_nothing_alive();
    }
  }
}

TEST_F(AvsInput, FrameReadErrors) {
  // The script makes frame 1 fail with a message and frame 2 come back as null without one. Frame
  // 3 is read afterwards to show that an error does not stick to the clip.
  ASSERT_EQ(open_name(script("clip YV12 16 8 frames=4\nframe_error 1 decode failure\nnull_frame 2\n")), 0);
  cli_pic_t pic;
  ASSERT_EQ(avs_input.picture_alloc(&pic, info.csp, info.width, info.height), 0);
  struct {
    int frame, ret;
    const char *log;
  } cases[] = {
      {0, 0, ""},
      {1, -1, "avs [error]: decode failure occurred while reading frame 1\n"},
      {2, -1, "avs [error]: an error occurred while reading frame 2\n"},
      {3, 0, ""},
      {4, -1, ""},
      {-1, -1, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.frame);
    testing::internal::CaptureStderr();
    EXPECT_EQ(avs_input.read_frame(&pic, handle, c.frame), c.ret);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
    if (!c.ret) expect_frame(pic, 0, c.frame);
    // A failed read holds no frame.
    EXPECT_EQ(live().frames, c.ret ? 0 : 1);
    // Releasing after a failed read has to succeed too, so a caller need not tell the two cases
    // apart.
    EXPECT_EQ(avs_input.release_frame(&pic, handle), 0);
    EXPECT_EQ(live().frames, 0);
  }
}

TEST_F(AvsInput, LibraryAndFileFailures) {
  std::string name = script("clip YV12 16 8\n");
  // A path that does not exist and a library that cannot be used must end in the same message. The
  // test keeps its own library loaded meanwhile, so the helpers still work.
  for (const char *path : {"/nonexistent/libavisynth.so", FAKE_AVISYNTH_BROKEN_PATH}) {
    SCOPED_TRACE(path);
    setenv("LORV_AVISYNTH_LIB", path, 1);
    EXPECT_EQ(open_name(name), -1);
    EXPECT_EQ(log, "avs [error]: failed to load avisynth\n");
  }
  // A working library is named again, so the failures below can only come from the files.
  setenv("LORV_AVISYNTH_LIB", FAKE_AVISYNTH_PATH, 1);

  // A file that does not open fails without a word; a pipe is refused
  // before the library is touched.
  EXPECT_EQ(open_name((dir / "missing.avs").string()), -1);
  EXPECT_EQ(log, "");
  std::string text = "clip YV12 16 8\n";
  std::string piped = pipe_with(bytes_t(text.begin(), text.end()));
  EXPECT_EQ(open_name(piped), -1);
  EXPECT_EQ(log, "avs [error]: AVS input is incompatible with non-regular file `" + piped + "'\n");
  // open_name() cleared the record just before, so an empty one shows that the pipe was refused
  // before any recorded call into the library.
  EXPECT_TRUE(calls().empty());
}

TEST_F(AvsInput, LibraryWithoutOptionalEntryPoints) {
  // No avs_get_error and no avs_delete_script_environment: the environment
  // cannot be deleted, everything else is released.
  use_library(FAKE_AVISYNTH_PLUS_PATH);
  // The reader has no way to ask for the error here, so the open must succeed in spite of it.
  setenv("FAKE_AVS_ENV_ERROR", "ignored without avs_get_error", 1);
  ASSERT_EQ(open_name(script("clip YV12 16 8\n")), 0) << log;
  expect_frames(0);
  close();
  live_t l = live();
  EXPECT_EQ(l.clips + l.handles + l.frames, 0);
  // The one environment of this open stays, because the library offers no function to delete it.
  EXPECT_EQ(l.envs, 1);
}

// The front end's choice of module with this reader in the program.
class AvsSelect : public AvsInput {
 protected:
  // Receives the name of the chosen reader, such as "raw" or "avs".
  char used[8] = {};
  // Receives the functions of the chosen reader; later calls on the handle must go through these.
  cli_input_t module = {};
  // Runs the front end's selection with the AviSynth reader as a candidate. The handle is nulled
  // and not closed, so a clip opened earlier has to be closed by the caller. A handle that is
  // still null afterwards means the selection chose a reader without opening the file.
  int select(const char *demuxer, const std::string &name) {
    fake_reset();
    info = {};
    handle = nullptr;
    testing::internal::CaptureStderr();
    int ret = cli_select_input(demuxer, used, (char *)name.c_str(), &handle, &info, &opt, &avs_input, &module);
    log = testing::internal::GetCapturedStderr();
    return ret;
  }
  void TearDown() override {
    // A handle must go back to the reader that created it. Comparing the close functions shows
    // whether that was the AviSynth reader; if not, the base class's close() would hand a raw
    // handle to the wrong one.
    if (handle && module.close_file != avs_input.close_file) module.close_file(handle);
    else close();
    // Nulled so that the base TearDown, which calls close() itself, does not close it again.
    handle = nullptr;
    AvsInput::TearDown();
  }
};

TEST_F(AvsSelect, AutomaticModeFallsBackToRaw) {
  // At 16x16 a 4:2:0 frame has 256 * 3 / 2 = 384 bytes, so this is two frames. The raw reader
  // finds the size in the file name.
  std::string other = write_file("clip_16x16.mkv", bytes_t(384 * 2));
  setenv("LORV_AVISYNTH_LIB", "/nonexistent/libavisynth.so", 1);
  // Taken before the selection, so the check below measures just what this try adds.
  const int errors = lorv_cli_error_count();
  ASSERT_EQ(select("auto", other), 0);
  EXPECT_STREQ(used, "raw");
  // Only a try: AviSynth's failure is neither shown nor an error of the run.
  EXPECT_EQ(log, "");
  EXPECT_EQ(lorv_cli_error_count(), errors);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(info.num_frames, 2);
}

TEST_F(AvsSelect, AutomaticModeOpensThroughAvisynth) {
  setenv("FAKE_AVS_SOURCES", "FFmpegSource2:ok", 1);
  // The name carries a size, so the raw reader could have opened this file too; the result shows
  // that AviSynth is tried before it.
  std::string other = script("clip YV16 16 8 frames=5\n", "clip_16x16.mkv");
  // Matches the clip's YV16, so no conversion is needed.
  opt.output_csp = LORV_CSP_I422;
  ASSERT_EQ(select("auto", other), 0) << log;
  EXPECT_STREQ(used, "avs");
  EXPECT_EQ(module.read_frame, avs_input.read_frame);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(info.num_frames, 5);
  EXPECT_EQ(info.csp, LORV_CSP_I422);
}

TEST_F(AvsSelect, ScriptWithoutLibrary) {
  // The choice is made by name; opening it is the front end's next step.
  std::string name = script("clip YV12 16 8\n");
  setenv("LORV_AVISYNTH_LIB", "/nonexistent/libavisynth.so", 1);
  // Succeeds although the library cannot be loaded, because an .avs name settles the choice
  // without an open. The .mkv file above is different: there the reader is chosen by trying to
  // open it.
  ASSERT_EQ(select("auto", name), 0);
  EXPECT_STREQ(used, "avs");
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(module.open_file, avs_input.open_file);
  // The real open reports the load failure, unlike the silent try in automatic mode.
  EXPECT_EQ(open_name(name), -1);
  EXPECT_EQ(log, "avs [error]: failed to load avisynth\n");
}

}  // namespace
