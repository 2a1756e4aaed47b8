// Progress line and summary arithmetic.
#include <gtest/gtest.h>

#include "frontend/progress.h"

TEST(Progress, Lines) {
  struct Case {
    progress_info_t p;
    const char *line;
  } cases[] = {
      // 10 of 100 frames in 2 s, 40000 bytes over last_ts 10 at 1/25.
      {{2000000, 10, 100, 40000, 10, 1, 25, 25, 1},
       "lorv [10.0%] 10/100 frames, 5.00 fps, 800.00 kb/s, eta 0:00:18"},
      // No last_ts yet: the bitrate of one frame period.
      {{1000000, 1, 3, 1000, 0, 1, 25, 25, 1},
       "lorv [33.3%] 1/3 frames, 1.00 fps, 200.00 kb/s, eta 0:00:02"},
      // Unknown total.
      {{500000, 50, 0, 125000, 50, 1, 25, 25, 1}, "lorv 50 frames: 100.00 fps, 500.00 kb/s"},
      // Hours, minutes and seconds of the remaining time.
      {{3661000000LL, 1, 3, 1000, 1, 1, 25, 25, 1},
       "lorv [33.3%] 1/3 frames, 0.00 fps, 200.00 kb/s, eta 2:02:02"},
      // No time passed: speed 0 rather than a division by zero.
      {{0, 5, 10, 1000, 5, 1, 25, 25, 1},
       "lorv [50.0%] 5/10 frames, 0.00 fps, 40.00 kb/s, eta 0:00:00"},
  };
  for (const Case &c : cases) {
    char buf[200];
    progress_format(buf, sizeof(buf), &c.p);
    EXPECT_STREQ(buf, c.line);
  }
}

TEST(Progress, UpdatesAtMostEveryInterval) {
  progress_info_t p = {0, 1, 0, 100, 1, 1, 25, 25, 1};
  int64_t last = 0;
  testing::internal::CaptureStderr();
  progress_update(1000, 0, &last, &p);                        // first: printed
  progress_update(1000 + UPDATE_INTERVAL - 1, 0, &last, &p);  // too soon
  progress_update(1000 + UPDATE_INTERVAL, 0, &last, &p);      // printed
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(last, 1000 + UPDATE_INTERVAL);
  // The line goes out without its "lorv " prefix, ended by two spaces and \r.
  EXPECT_EQ(err,
            "1 frames: 1000.00 fps, 20.00 kb/s  \r"
            "1 frames: 3.98 fps, 20.00 kb/s  \r");
}

TEST(Progress, Summary) {
  EXPECT_DOUBLE_EQ(summary_fps(50, 2000000), 25.0);
  EXPECT_DOUBLE_EQ(summary_fps(1, 0), 0.0);
  EXPECT_DOUBLE_EQ(summary_kbps(1000, 0.04), 200.0);
  EXPECT_DOUBLE_EQ(summary_kbps(1000, 0), 0.0);
}
