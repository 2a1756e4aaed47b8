// Timecode-file input: v1 and v2 files, the derived timebase, each frame's timestamp and duration, every parse error, and the wrapping of the input below.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "tests/unit/input/input_fixture.h"

namespace {

// The input under the timecode reader: counts its calls and fails reading
// the frame it is told to.
struct wrapped_t {
  int reads, releases, closes, fail_at, release_ret;
} wrapped;
int wrapped_open(char *, hnd_t *, video_info_t *, cli_input_opt_t *) { return 0; }
int wrapped_alloc(cli_pic_t *, int, int, int) { return 0; }
int wrapped_read(cli_pic_t *pic, hnd_t, int n) {
  wrapped.reads++;
  pic->pts = -77;
  return n == wrapped.fail_at ? -1 : 0;
}
int wrapped_release(cli_pic_t *, hnd_t) {
  wrapped.releases++;
  return wrapped.release_ret;
}
void wrapped_clean(cli_pic_t *) {}
int wrapped_close(hnd_t) {
  wrapped.closes++;
  return 0;
}
const cli_input_t wrapped_input = {wrapped_open,    wrapped_alloc, wrapped_read,
                                   wrapped_release, wrapped_clean, wrapped_close};
int wrapped_handle;

class TimecodeInput : public InputTest {
 protected:
  video_info_t info = {};
  cli_input_opt_t opt = default_opt();
  hnd_t handle = nullptr;
  std::string log;

  void SetUp() override {
    InputTest::SetUp();
    wrapped = {0, 0, 0, -1, 0};
    cli_log_level = 2;
  }
  void TearDown() override {
    close();
    cli_log_level = 2;
    InputTest::TearDown();
  }
  void close() {
    if (handle) timecode_input.close_file(handle);
    handle = nullptr;
  }

  // Opens `text` as the timecode file over the wrapped input; the log goes
  // to `log`.
  int open_name(const std::string &name, uint32_t fps_num, uint32_t fps_den, const char *timebase) {
    close();
    info = {};
    info.fps_num = fps_num;
    info.fps_den = fps_den;
    info.thread_safe = 1;
    opt.timebase = (char *)timebase;
    cli_input = wrapped_input;
    handle = &wrapped_handle;
    testing::internal::CaptureStderr();
    int ret = timecode_input.open_file((char *)name.c_str(), &handle, &info, &opt);
    log = testing::internal::GetCapturedStderr();
    if (ret) handle = nullptr;
    return ret;
  }
  int open(const std::string &text, uint32_t fps_num = 25, uint32_t fps_den = 1, const char *timebase = nullptr) {
    return open_name(write_file("tc.txt", bytes_t(text.begin(), text.end())), fps_num, fps_den, timebase);
  }

  // Reads frames 0..count-1 in order: their pts, and checks that each
  // duration reaches the next frame's pts.
  std::vector<int64_t> read_pts(int count) {
    std::vector<int64_t> pts;
    std::vector<int64_t> durations;
    for (int n = 0; n < count; n++) {
      cli_pic_t pic = {};
      EXPECT_EQ(timecode_input.read_frame(&pic, handle, n), 0);
      pts.push_back(pic.pts);
      durations.push_back(pic.duration);
    }
    for (int n = 0; n + 1 < count; n++) EXPECT_EQ(durations[n], pts[n + 1] - pts[n]) << "frame " << n;
    return pts;
  }
};

struct success_case_t {
  const char *name;
  const char *text;
  uint32_t fps_num, fps_den;
  const char *timebase;  // --timebase, or null
  uint32_t timebase_num, timebase_den;
  std::vector<int64_t> pts;  // frames read in order, some beyond the file
  int stored;                // frames the file gives; later ones log the missing data once
};

const success_case_t success_cases[] = {
    // The rate 25 (significand 2.5) first matches with the denominator 2 x 1.
    {"v2 constant", "# timecode format v2\n0\n40\n80\n120\n", 25, 1, nullptr, 1, 50, {0, 2, 4, 6, 8, 10}, 4},
    {"v2 comments and blank lines", "# timecode format v2\n# made by hand\n\n0\n# inside\n40\r\n\r\n80\n", 25, 1,
     nullptr, 1, 50, {0, 2, 4, 6}, 3},
    {"v2 29.97 then 23.976", "# timecode format v2\n0\n33.366667\n75.075\n116.783333\n", 30000, 1001, nullptr,
     1001, 120000, {0, 4, 9, 14, 19}, 4},
    {"v2 times in tenths of ms", "# timecode format v2\n0\n41.7\n75.1\n104.4\n", 25, 1, nullptr, 1, 10000,
     {0, 417, 751, 1044}, 4},
    // Denominators whose least common multiple passes 32 bits: the
    // nanosecond fallback, reduced.
    {"v2 fallback timebase", "# timecode format v2\n0\n40.0001\n73.3335\n100.1\n", 25, 1, nullptr, 1, 10000000,
     {0, 400001, 733335, 1001000, 1268665}, 4},
    {"v2 given timebase", "# timecode format v2\n0\n40\n80\n", 25, 1, "1/90000", 1, 90000, {0, 3600, 7200, 10800},
     3},
    {"v2 given numerator", "# timecode format v2\n0\n33.366667\n66.733333\n", 25, 1, "1001", 1001, 30000,
     {0, 1, 2, 3}, 3},
    // One time gives no interval: frame periods of the input.
    {"v2 single time", "# timecode format v2\n0\n", 30000, 1001, nullptr, 1001, 30000, {0, 1, 2}, 1},
    {"v2 single time, given timebase", "# timecode format v2\n0\n", 30000, 1001, "1/1000", 1, 1000, {0, 33, 67}, 1},
    // Assumed 29.97 and one range at 23.976 on a 30000/1001 input: the rates
    // become 30000/1001 and 24000/1001.
    {"v1 one range", "# timecode format v1\nassume 29.97\n0,9,23.976\n", 30000, 1001, nullptr, 1001, 120000,
     {0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 54, 58}, 11},
    {"v1 gaps at the assumed rate", "# timecode format v1\n# c\nAssume 25\n\n2,3,50\n", 25, 1, nullptr, 1, 50,
     {0, 2, 4, 5, 6, 8, 10}, 5},
    {"v1 assume only", "# timecode format v1\nassume 25\n", 25, 1, nullptr, 1, 50, {0, 2, 4}, 1},
    {"v1 last frame from TDecimate", "# timecode format v1\nassume 25\n# TDecimate Mode 3:  Last Frame = 3\n0,0,50\n",
     25, 1, nullptr, 1, 50, {0, 1, 3, 5, 7}, 4},
    {"v1 given timebase", "# timecode format v1\nassume 25\n0,1,50\n", 25, 1, "1/1000", 1, 1000, {0, 20, 40, 80},
     3},
    {"v1 fallback timebase", "# timecode format v1\nassume 25\n0,2,23.9999\n3,5,29.9931\n", 25, 1, nullptr, 1,
     1000000000, {0, 41666840, 83333681, 125000521, 158341523, 191682524, 225023526, 265023526}, 7},
    {"v1 fallback, several ranges", "# timecode format v1\nassume 23.976\n2,3,29.97\n5,6,59.94\n7,7,17.1234\n",
     30000, 1001, nullptr, 1, 1000000000,
     {0, 41708333, 83416667, 116783367, 150150067, 191858400, 208541750, 225225100, 283624717}, 9},
    // A last range to frame 2e9 over an input of unknown length: the
    // timestamps come from the ranges as frames are read, not from a table
    // of every frame the file names.
    {"v1 huge last range", "# timecode format v1\nassume 25\n0,4,50\n10,2000000000,100\n", 25, 1, nullptr, 1, 100,
     {0, 2, 4, 6, 8, 10, 14, 18, 22, 26, 30, 31, 32}, 2000000002},
};

TEST_F(TimecodeInput, TimebaseAndTimestamps) {
  for (const success_case_t &c : success_cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(open(c.text, c.fps_num, c.fps_den, c.timebase), 0) << log;
    EXPECT_EQ(info.timebase_num, c.timebase_num);
    EXPECT_EQ(info.timebase_den, c.timebase_den);
    EXPECT_EQ(info.vfr, 1);
    std::string automatic = "timecode [info]: automatic timebase generation " + std::to_string(c.timebase_num) +
                            "/" + std::to_string(c.timebase_den) + "\n";
    EXPECT_EQ(log, c.timebase && strchr(c.timebase, '/') ? "" : automatic);

    testing::internal::CaptureStderr();
    EXPECT_EQ(read_pts((int)c.pts.size()), c.pts);
    std::string read_log = testing::internal::GetCapturedStderr();
    if ((int)c.pts.size() > c.stored) {
      std::string missing = "timecode [info]: input timecode file missing data for frame " +
                            std::to_string(c.stored) + " and later\n                 assuming constant fps ";
      EXPECT_EQ(read_log.find(missing), 0u) << read_log;
      EXPECT_EQ(read_log.find("missing", missing.size()), std::string::npos) << "logged twice: " << read_log;
    } else {
      EXPECT_EQ(read_log, "");
    }
  }
}

TEST_F(TimecodeInput, AssumedRateBeyondTheFile) {
  ASSERT_EQ(open("# timecode format v1\nassume 29.97\n0,9,23.976\n", 30000, 1001), 0);
  read_pts(10);
  testing::internal::CaptureStderr();
  read_pts(1);  // frame 0 again: the stored timestamps are still there
  cli_pic_t pic = {};
  for (int n = 10; n <= 12; n++) ASSERT_EQ(timecode_input.read_frame(&pic, handle, n), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "timecode [info]: input timecode file missing data for frame 11 and later\n"
            "                 assuming constant fps 29.970030\n");
}

// Over an input of unknown length the timestamps of a v1 file past the
// first 2^20 frames are checked as the frames are read: two million frames at
// 25 fps, then ranges at 2000 fps on a millisecond timebase, where
// timestamps collapse: that frame fails to read, with the message, and so
// ends the input.
TEST_F(TimecodeInput, CollapsingTimestampsFarIntoAPipeEndTheInput) {
  ASSERT_EQ(open("# timecode format v1\nassume 25\n2000000,2000000000,2000\n", 25, 1, "1/1000"), 0) << log;
  testing::internal::CaptureStderr();
  cli_pic_t pic = {};
  int n = 0;
  while (n < 2000010 && timecode_input.read_frame(&pic, handle, n) == 0) n++;
  const std::string read_log = testing::internal::GetCapturedStderr();
  EXPECT_GE(n, 1999999);
  EXPECT_LE(n, 2000002);
  EXPECT_NE(read_log.find("timecode [error]: invalid timebase or timecode for frame 200000"), std::string::npos)
      << read_log;
}

struct error_case_t {
  const char *text;
  const char *timebase;
  const char *message;  // the whole log
};

const char *const failed_manual =
    "timecode [error]: automatic timebase generation failed.\n"
    "                  Specify an appropriate timebase manually.\n";

const error_case_t error_cases[] = {
    {"", nullptr, "timecode [error]: unsupported timecode format\n"},
    {"# timecode format v3\n0\n", nullptr, "timecode [error]: unsupported timecode format\n"},
    {"timecode format v2\n0\n", nullptr, "timecode [error]: unsupported timecode format\n"},
    {"# timecode format v2\n", nullptr, "timecode [error]: input tcfile doesn't have any timecodes!\n"},
    {"# timecode format v2\n# only\n\n", nullptr, "timecode [error]: input tcfile doesn't have any timecodes!\n"},
    {"# timecode format v2\nabc\n", nullptr, "timecode [error]: invalid input tcfile for frame 0\n"},
    {"# timecode format v2\n0\n40\n40\n", nullptr, "timecode [error]: invalid input tcfile for frame 2\n"},
    {"# timecode format v2\n0\n40\nx\n", nullptr, "timecode [error]: invalid input tcfile for frame 2\n"},
    {"# timecode format v2\n0\n-5\n", nullptr, "timecode [error]: invalid input tcfile for frame 1\n"},
    {"# timecode format v2\n0\n \n", nullptr, "timecode [error]: invalid input tcfile for frame 1\n"},
    {"# timecode format v2\nnan\n", nullptr, "timecode [error]: invalid input tcfile for frame 0\n"},
    {"# timecode format v2\n0\ninf\n", nullptr, "timecode [error]: invalid input tcfile for frame 1\n"},
    // Timestamps that collapse on the given timebase.
    {"# timecode format v2\n0\n40\n80\n", "1/10", "timecode [error]: invalid timebase or timecode for frame 1\n"},
    {"# timecode format v2\n0\n1e300\n", "1/1000", "timecode [error]: invalid timebase or timecode for frame 1\n"},
    // A gap of 1e297 s: no 32-bit fraction, nor any nanosecond fallback.
    {"# timecode format v2\n0\n1e300\n", nullptr,
     "timecode [error]: automatic timebase generation failed.\n                  Specify timebase manually.\n"},
    {"# timecode format v2\n0\n40\n", "1/4294967296",
     "timecode [error]: timebase you specified exceeds H.264 maximum\n"},
    {"# timecode format v2\n0\n40\n", "4294967296",
     "timecode [error]: timebase you specified exceeds H.264 maximum\n"},
    {"# timecode format v2\n0\n40\n", "0/1000", "timecode [error]: invalid argument: timebase = 0/1000\n"},
    {"# timecode format v2\n0\n40\n", "1/0", failed_manual},
    // A numerator alone, and rates whose common denominator passes 32 bits.
    {"# timecode format v2\n0\n40.0001\n73.3335\n100.1\n", "1", failed_manual},
    {"# timecode format v1\n", nullptr, "timecode [error]: tcfile parsing error: assumed fps not found\n"},
    {"# timecode format v1\n# c\n0,10,24\n", nullptr,
     "timecode [error]: tcfile parsing error: assumed fps not found\n"},
    {"# timecode format v1\nassume 0\n", nullptr, "timecode [error]: invalid assumed fps 0.000000\n"},
    {"# timecode format v1\nassume -2\n", nullptr, "timecode [error]: invalid assumed fps -2.000000\n"},
    {"# timecode format v1\nassume inf\n", nullptr, "timecode [error]: invalid assumed fps inf\n"},
    {"# timecode format v1\nassume 25\n0,10\n", nullptr, "timecode [error]: invalid input tcfile\n"},
    {"# timecode format v1\nassume 25\nx\n", nullptr, "timecode [error]: invalid input tcfile\n"},
    // Line numbers count every line, the header and comments included.
    {"# timecode format v1\nassume 25\n\n5,3,24\n", nullptr,
     "timecode [error]: invalid input tcfile at line 4: 5,3,24\n\n"},
    {"# timecode format v1\nassume 25\n0,10,24\n0,20,30\n", nullptr,
     "timecode [error]: invalid input tcfile at line 4: 0,20,30\n\n"},
    {"# timecode format v1\nassume 25\n0,10,24\n# c\n11,10,30\n", nullptr,
     "timecode [error]: invalid input tcfile at line 5: 11,10,30\n\n"},
    {"# timecode format v1\nassume 25\n0,10,24\n5,8,30\n", nullptr,
     "timecode [error]: invalid input tcfile at line 4: 5,8,30\n\n"},
    {"# timecode format v1\nassume 25\n0,10,0\n", nullptr,
     "timecode [error]: invalid input tcfile at line 3: 0,10,0\n\n"},
    {"# timecode format v1\nassume 25\n-3,10,24\n", nullptr,
     "timecode [error]: invalid input tcfile at line 3: -3,10,24\n\n"},
    {"# timecode format v1\nassume 25\n0,10,24\n  \n", nullptr,
     "timecode [error]: invalid input tcfile at line 4:   \n\n"},
    {"# timecode format v1\nassume 25\n# TDecimate Mode 3:  Last Frame = -1\n", nullptr,
     "timecode [error]: invalid input tcfile\n"},
    {"# timecode format v1\nassume 4294967296\n", nullptr,
     "timecode [error]: tcfile fps correction failed.\n"
     "                  Specify an appropriate timebase manually or remake tcfile.\n"},
    {"# timecode format v1\nassume 25\n0,1,4294967296\n", nullptr,
     "timecode [error]: tcfile fps correction failed.\n"
     "                  Specify an appropriate timebase manually or remake tcfile.\n"},
    {"# timecode format v1\nassume 25\n0,2,23.9999\n3,5,29.9931\n", "1", failed_manual},
    {"# timecode format v1\nassume 25\n0,1,50\n", "1/10",
     "timecode [error]: invalid timebase or timecode for frame 1\n"},
};

TEST_F(TimecodeInput, ParseErrors) {
  for (const error_case_t &c : error_cases) {
    SCOPED_TRACE(std::string(c.text) + " timebase " + (c.timebase ? c.timebase : "none"));
    wrapped = {0, 0, 0, -1, 0};
    EXPECT_EQ(open(c.text, 25, 1, c.timebase), -1);
    EXPECT_EQ(log, c.message);
    EXPECT_EQ(handle, nullptr);
    // The wrapped input stays the caller's to close.
    EXPECT_EQ(wrapped.closes, 0);
  }
}

TEST_F(TimecodeInput, FileMustBeRegular) {
  std::string missing = (dir / "missing.txt").string();
  EXPECT_EQ(open_name(missing, 25, 1, nullptr), -1);
  EXPECT_EQ(log, "timecode [error]: can't open `" + missing + "'\n");

  std::string text = "# timecode format v2\n0\n40\n";
  std::string fifo = pipe_with(bytes_t(text.begin(), text.end()));
  EXPECT_EQ(open_name(fifo, 25, 1, nullptr), -1);
  EXPECT_EQ(log, "timecode [error]: tcfile input incompatible with non-regular file `" + fifo + "'\n");
}

TEST_F(TimecodeInput, WrapsTheCurrentInput) {
  cli_input_t before = timecode_input;
  ASSERT_EQ(open("# timecode format v2\n0\n40\n"), 0);
  // Allocation and clean-up are the wrapped module's; the front end's
  // current table is now this module's.
  EXPECT_EQ(timecode_input.picture_alloc, wrapped_alloc);
  EXPECT_EQ(timecode_input.picture_clean, wrapped_clean);
  EXPECT_EQ(cli_input.read_frame, timecode_input.read_frame);
  EXPECT_EQ(cli_input.picture_alloc, wrapped_alloc);
  EXPECT_NE(handle, &wrapped_handle);
  EXPECT_EQ(info.thread_safe, 1);

  cli_pic_t pic = {};
  ASSERT_EQ(timecode_input.read_frame(&pic, handle, 1), 0);
  EXPECT_EQ(pic.pts, 2);  // the wrapped module's pts is replaced
  EXPECT_EQ(wrapped.reads, 1);
  EXPECT_EQ(timecode_input.release_frame(&pic, handle), 0);
  EXPECT_EQ(wrapped.releases, 1);

  // A failed read of the wrapped input fails.
  wrapped.fail_at = 2;
  EXPECT_EQ(timecode_input.read_frame(&pic, handle, 2), -1);

  close();
  EXPECT_EQ(wrapped.closes, 1);
  timecode_input = before;
}

TEST_F(TimecodeInput, ReleaseFailureIsPassedOn) {
  ASSERT_EQ(open("# timecode format v2\n0\n40\n"), 0);
  cli_pic_t pic = {};
  wrapped.release_ret = -1;
  EXPECT_EQ(timecode_input.release_frame(&pic, handle), -1);
}

}  // namespace
