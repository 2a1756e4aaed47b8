// Timestamp arithmetic of the encode loop: pulldown, --timebase, ticks per
// frame and the repair of non-monotonic pts.
#include <gtest/gtest.h>

#include <vector>

#include "base/log.h"
#include "frontend/timestamps.h"

// Checks how frame times are derived, from pulldown patterns and a parsed timebase to the pts
// handed to the encoder. The pulldown tests tie the pattern tables, the timebase denominator and
// the running pts together, as all three must agree on the same factor. The Timebase tests cover
// the pure arithmetic with its rounding, overflow and zero cases. The PtsTracker tests feed whole
// sequences through init, push and finish, because each repaired pts depends on those before it.
TEST(Pulldown, PatternsFillTheirFactorOfFramePeriods) {
  // "64" is the exception: it keeps the input frame period as its timebase.
  for (int mode = 1; mode < PULLDOWN_MODES; mode++) {
    if (mode == 3) continue;
    const pulldown_pattern_t &p = pulldown_patterns[mode];
    double periods = 0;
    // Averages the durations over one whole pattern, since single pictures may last longer than
    // the factor says.
    for (int i = 0; i < p.mod; i++) periods += pulldown_frame_duration[p.pattern[i]];
    EXPECT_FLOAT_EQ(periods / p.mod, p.fps_factor) << pulldown_names[mode];
  }
}

TEST(Pulldown, ThreeTwoAtFilmRate) {
  uint32_t den = 0;
  ASSERT_EQ(pulldown_timebase_den(2, 24000, &den), 0);
  EXPECT_EQ(den, 30000u);  // with timebase_num = fps_den = 1001: 1001/30000
  // Carries the running position from one call to the next, so it starts at 0 and the pictures
  // must be passed in order.
  double acc = 0;
  std::vector<int64_t> pts;
  std::vector<int> structs;
  for (int i = 0; i < 8; i++) {
    int ps;
    pts.push_back(pulldown_next_pts(2, i, &acc, &ps));
    structs.push_back(ps);
  }
  // The first four pictures take five ticks, 0 to 5, which is the 5/4 between 24000 and 30000; the
  // next four repeat the same steps of 2, 1, 1, 1.
  EXPECT_EQ(pts, (std::vector<int64_t>{0, 2, 3, 4, 5, 7, 8, 9}));
  EXPECT_EQ(structs, (std::vector<int>{6, 5, 7, 4, 6, 5, 7, 4}));
}

TEST(Pulldown, RateThatIsNotWholeAfterTheFactorIsRefused) {
  uint32_t den = 7;
  // 24001 * 5/4 = 30001.25 cannot be a denominator.
  EXPECT_EQ(pulldown_timebase_den(2, 24001, &den), -1);
  EXPECT_EQ(pulldown_timebase_den(4, 24001, &den), 0);  // double: 48002
  EXPECT_EQ(den, 48002u);
}

TEST(Pulldown, EuroPatternShape) {
  const pulldown_pattern_t &p = pulldown_patterns[6];
  ASSERT_EQ(p.mod, 24);
  EXPECT_EQ(p.pattern[0], 6);
  for (int i = 1; i <= 11; i++) EXPECT_EQ(p.pattern[i], 5) << i;
  EXPECT_EQ(p.pattern[12], 7);
  for (int i = 13; i < 24; i++) EXPECT_EQ(p.pattern[i], 4) << i;
  // 25/24 has no exact binary form, so the expected value is rounded to float before the exact
  // comparison.
  EXPECT_EQ(p.fps_factor, (float)(25.0 / 24.0));
}

// The multiplier turns input ticks into ticks of the new timebase: in_num / in_den * den / num, so
// 1/25 read with 1/1000 gives 40. 4294967295 is the largest term that fits 32 bits, and one more
// is reported as too big rather than invalid.
TEST(Timebase, Parse) {
  struct Case {
    const char *text;
    uint32_t in_num, in_den;
    int result;
    uint32_t num, den;
    double multiplier;
  } cases[] = {
      {"1000", 1, 25, TIMEBASE_OK, 1, 1000, 40.0},      // denominator only
      {"1/90000", 1001, 30000, TIMEBASE_OK, 1, 90000, 3003.0},
      {"1001/24000", 1, 24, TIMEBASE_OK, 1001, 24000, 1000.0 / 1001},
      {"x", 1, 25, TIMEBASE_INVALID, 0, 0, 0},
      {"", 1, 25, TIMEBASE_INVALID, 0, 0, 0},
      {"1/4294967296", 1, 25, TIMEBASE_TOO_BIG, 0, 0, 0},
      {"4294967296", 1, 25, TIMEBASE_TOO_BIG, 0, 0, 0},
      {"4294967295/4294967295", 1, 25, TIMEBASE_OK, 4294967295u, 4294967295u, 1 / 25.0},
      // Zero terms would make the conversion factor infinite or undefined.
      {"0/1000", 1, 25, TIMEBASE_INVALID, 0, 0, 0},
      {"1/0", 1, 25, TIMEBASE_INVALID, 0, 0, 0},
      {"1000", 0, 0, TIMEBASE_INVALID, 0, 0, 0},
  };
  for (const Case &c : cases) {
    uint32_t num = 0, den = 0;
    double m = 0;
    EXPECT_EQ(timebase_parse(c.text, c.in_num, c.in_den, &num, &den, &m), c.result) << c.text;
    if (c.result != TIMEBASE_OK) continue;
    EXPECT_EQ(num, c.num) << c.text;
    EXPECT_EQ(den, c.den) << c.text;
    EXPECT_DOUBLE_EQ(m, c.multiplier) << c.text;
  }
}

TEST(Timebase, ConvertedPtsRoundHalfUp) {
  EXPECT_EQ(timebase_convert_pts(0, 40), 0);
  EXPECT_EQ(timebase_convert_pts(2, 40), 80);
  EXPECT_EQ(timebase_convert_pts(1, 0.5), 1);   // 0.5 + 0.5
  EXPECT_EQ(timebase_convert_pts(1, 0.49), 0);
  EXPECT_EQ(timebase_convert_pts(3, 1000.0 / 1001), 3);  // 2.997 -> 3
}

// The result is den * fps_den / num / fps_num, cut to a whole number: 1000 * 1 / 1 / 25 = 40,
// while 10 / 25 gives 0.
TEST(Timebase, TicksPerFrame) {
  EXPECT_EQ(ticks_per_frame(1, 25, 25, 1), 1);
  EXPECT_EQ(ticks_per_frame(1, 1000, 25, 1), 40);
  EXPECT_EQ(ticks_per_frame(1001, 30000, 24000, 1001), 1);  // 30000*1001/1001/24000
  EXPECT_EQ(ticks_per_frame(1, 90000, 30000, 1001), 3003);  // 90000*1001/1/30000
  EXPECT_EQ(ticks_per_frame(1, 10, 25, 1), 0);
  // Zero divisors give 0 (rejected or replaced by the loop), not a crash.
  EXPECT_EQ(ticks_per_frame(0, 25, 25, 1), 0);
  EXPECT_EQ(ticks_per_frame(1, 25, 0, 1), 0);
}

// A pair with a zero term comes back unchanged, so 0/5 does not become 0/1.
TEST(Timebase, ReduceFraction) {
  struct Case {
    uint32_t a, b, ra, rb;
  } cases[] = {{30000, 1001, 30000, 1001}, {50, 2, 25, 1}, {48, 36, 4, 3},
               {0, 5, 0, 5},               {7, 0, 7, 0}, {4294967295u, 4294967295u, 1, 1}};
  for (const Case &c : cases) {
    uint32_t a = c.a, b = c.b;
    reduce_fraction(&a, &b);
    EXPECT_EQ(a, c.ra);
    EXPECT_EQ(b, c.rb);
  }
}

// Runs a list of timestamps through a new tracker and keeps its two largest pts for the test to
// check. The log level is a global, so it is saved and restored around each test to keep a change
// from reaching the next one.
class PtsTracker : public ::testing::Test {
 protected:
  void SetUp() override { saved_level = cli_log_level; }
  void TearDown() override { cli_log_level = saved_level; }
  // Pushes the timestamps and returns what the loop would encode, with the
  // warnings printed on the way (and at the end) in *log.
  std::vector<int64_t> run(const std::vector<int64_t> &in, int64_t ticks, int level,
                           std::string *log) {
    cli_log_level = level;
    pts_tracker_t t;
    pts_tracker_init(&t);
    std::vector<int64_t> out;
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < in.size(); i++) out.push_back(pts_tracker_push(&t, in[i], ticks, (int)i, level));
    // Prints the count of suppressed warnings, so it has to run before the capture ends.
    pts_tracker_finish(&t, level);
    *log = testing::internal::GetCapturedStderr();
    largest = t.largest_pts;
    second = t.second_largest_pts;
    return out;
  }
  int saved_level;
  int64_t largest = 0, second = 0;
};

TEST_F(PtsTracker, RepeatedPtsIsMovedOneFrameOn) {
  std::string log;
  // The second 10 is not above the largest pts so far and becomes 10 + 10 = 20; 30 is above that
  // and stays.
  EXPECT_EQ(run({0, 10, 10, 30}, 10, 2, &log), (std::vector<int64_t>{0, 10, 20, 30}));
  EXPECT_EQ(log, "lorv [warning]: non-strictly-monotonic pts at frame 2 (10 <= 10)\n");
  EXPECT_EQ(largest, 30);
  EXPECT_EQ(second, 20);
}

TEST_F(PtsTracker, WarningsBeyondThreeAreSuppressedAndCounted) {
  std::string log;
  run({5, 0, 0, 0, 0, 0}, 1, 2, &log);
  // Each repaired pts becomes the new largest, so the zeros turn into 6, 7, 8, 9 and 10 and the
  // printed limit rises from 5 to 7. Five are repaired and three printed, which leaves two to
  // count.
  EXPECT_EQ(log,
            "lorv [warning]: non-strictly-monotonic pts at frame 1 (0 <= 5)\n"
            "lorv [warning]: non-strictly-monotonic pts at frame 2 (0 <= 6)\n"
            "lorv [warning]: non-strictly-monotonic pts at frame 3 (0 <= 7)\n"
            "lorv [warning]: too many nonmonotonic pts warnings, suppressing further ones\n"
            "lorv [warning]: 2 suppressed nonmonotonic pts warnings\n");
}

TEST_F(PtsTracker, DebugLevelPrintsEveryWarningAndNoCount) {
  std::string log;
  run({5, 0, 0, 0, 0, 0}, 1, 3, &log);
  size_t n = 0;
  for (size_t p = 0; (p = log.find("non-strictly-monotonic", p)) != std::string::npos; p++) n++;
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(log.find("suppress"), std::string::npos);
}

TEST_F(PtsTracker, ErrorLevelPrintsNothing) {
  std::string log;
  run({5, 0, 0, 0, 0, 0}, 1, 0, &log);
  EXPECT_EQ(log, "");
}
