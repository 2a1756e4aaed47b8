// Start-up rules: writer choice, frame count and references per level.
#include <gtest/gtest.h>

#include <string>

#include "frontend/startup_rules.h"

// Checks three start-up decisions, each as a table of inputs and the expected result. The
// functions under test are called with plain values and share no state here, so rows can be added
// or reordered freely.
TEST(StartupRules, WriterName) {
  struct Case {
    const char *file, *muxer, *name;
  } cases[] = {
      {"movie.MKV", "auto", "MKV"},    {"out.264", "auto", "264"},   {"out.h264", "auto", "h264"},
      {"noext", "auto", "noext"},      {"a.b/c.flv", "auto", "flv"}, {"-", "auto", "auto"},
      {"-", "mkv", "mkv"},             {"out.mkv", "raw", "raw"},    {"x.mp4", "auto", "mp4"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(std::string(cli_output_module_name(c.file, c.muxer)), c.name) << c.file;
}

// The frames left after the seek cap the user's count: 100 - 95 leaves 5 although 10 were asked
// for. A user count of 0 sets no limit, a seek past the end gives 0, and with num_frames 0 the
// user's 7 stands.
TEST(StartupRules, FrameTotal) {
  struct Case {
    int num_frames, seek, user, total;
  } cases[] = {
      {100, 0, 0, 100}, {100, 0, 10, 10}, {100, 0, 200, 100}, {100, 95, 10, 5},
      {100, 150, 0, 0}, {0, 0, 7, 7},     {0, 5, 0, 0},       {100, 10, 90, 90},
  };
  for (const Case &c : cases)
    EXPECT_EQ(cli_frame_total(c.num_frames, c.seek, c.user), c.total)
        << c.num_frames << " " << c.seek << " " << c.user;
}

// 1919x1081 rounds up to 120 x 68 = 8160 macroblocks, the same as 1920x1080.
TEST(StartupRules, ReferencesLimitedByLevelDpb) {
  struct Case {
    int ref, level, width, height, want;
  } cases[] = {
      {16, 41, 1920, 1080, 4},   // 8160 MBs: 12582912 / (8160 * 384) = 4.01
      {3, 41, 1920, 1080, 3},
      {16, 30, 720, 576, 5},     // 1620 MBs: 3110400 / 622080 = 5
      {16, 10, 1920, 1080, 1},   // never below 1
      {16, -1, 1920, 1080, 16},  // automatic level: no row matches
      {16, 41, 1919, 1081, 4},   // partial macroblocks count whole
  };
  for (const Case &c : cases)
    EXPECT_EQ(cli_limit_refs_to_level(c.ref, c.level, c.width, c.height), c.want)
        << c.level << " " << c.width << "x" << c.height;
}
