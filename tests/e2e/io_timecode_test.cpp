// Timecode files end to end: the timestamps of --tcfile-in reach the Matroska blocks, the FLV tags, the MP4 samples and
// --tcfile-out, after rounding to the timebase the timecode reader chose or was given.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>

#include "tests/e2e/io_support.h"
#include "tests/tools/flv_reader.h"
#include "tests/tools/mkv_reader.h"
#include "tests/tools/mp4_reader.h"

namespace {

struct timecode_case_t {
  const char *name;
  const char *tcfile;
  std::vector<std::string> args;
  int frames;
  uint64_t tb_num, tb_den;    // the timebase the stamps are in
  std::vector<int64_t> pts;  // the stamp of every frame
};

const timecode_case_t kCases[] = {
    // Intervals of 40 and 20 ms give the automatic timebase 1/50; the two frames past the file
    // continue at the last interval.
    {"v2_automatic", "# timecode format v2\n0\n40\n80\n100\n140\n", {}, 7, 1, 50, {0, 2, 4, 5, 7, 9, 11}},
    // 25 fps with frames 3..5 at 12.5 fps; frames past the range and past the file at 25 fps.
    {"v1_automatic", "# timecode format v1\nassume 25\n3,5,12.5\n", {}, 10, 1, 50,
     {0, 2, 4, 6, 10, 14, 18, 20, 22, 24}},
    // Times between milliseconds, rounded to the given timebase; past the file 33.5 ms steps (167.1, 200.6).
    {"v2_timebase_1000", "# timecode format v2\n0\n33.4\n66.7\n100.1\n133.6\n", {"--timebase", "1/1000"}, 7, 1,
     1000, {0, 33, 67, 100, 134, 167, 201}},
    // A timebase finer than a millisecond: the containers round again.
    {"v2_timebase_90000", "# timecode format v2\n# frames at 29.97 fps\n0\n33.3667\n66.7333\n100.1\n", {"--timebase", "1/90000"},
     4, 1, 90000, {0, 3003, 6006, 9009}},
};

int64_t ms_of(int64_t pts, const timecode_case_t &c) {
  return (int64_t)((double)pts * ((double)c.tb_num / (double)c.tb_den) * 1000 + 0.5);
}

TEST(IoTimecodes, TimecodeFileStampsReachTheContainersAndTheOutputFile) {
  temp_dir work;
  const io_clip_t clip = io_moving_texture(32, 32, 10);
  const std::string input = work.file("clip.yuv");
  write_file(input, clip.data);
  for (const timecode_case_t &c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string tcfile = work.file(std::string(c.name) + ".tc");
    write_file(tcfile, c.tcfile);
    for (const std::string ext : {"mkv", "flv", "mp4"}) {
      const std::string out = work.file(std::string(c.name) + "." + ext);
      const std::string tc_out = out + ".tc";
      std::vector<std::string> args = {"--qp", "30", "--bframes", "0", "--input-res", "32x32",
                                       "--frames", std::to_string(c.frames), "--tcfile-in", tcfile,
                                       "--tcfile-out", tc_out, "-o", out, input};
      args.insert(args.end(), c.args.begin(), c.args.end());
      run_result r = io_lorv(args);
      ASSERT_EQ(r.status, 0) << ext << ":\n" << r.err;

      std::string want_tc = "# timecode format v2\n";
      for (int64_t pts : c.pts) {
        char line[64];
        snprintf(line, sizeof(line), "%.6f\n", (double)pts * ((double)c.tb_num / (double)c.tb_den) * 1000);
        want_tc += line;
      }
      EXPECT_EQ(read_file(tc_out), want_tc) << ext;

      const std::string bytes = read_file(out);
      const std::vector<uint8_t> file(bytes.begin(), bytes.end());
      std::string error;
      std::vector<int64_t> got, want;
      if (ext == "mkv") {
        mkv_file mkv;
        ASSERT_TRUE(mkv_read(file, &mkv, &error)) << error;
        EXPECT_FALSE(mkv.has_default_duration) << "a variable-rate track has no default duration";
        for (const mkv_block &b : mkv.blocks) got.push_back(b.timecode);
        // Nanoseconds rounded, then whole units of the 50 us timecode scale.
        for (int64_t pts : c.pts)
          want.push_back((int64_t)((double)pts * 1e9 * (double)c.tb_num / (double)c.tb_den + 0.5) / 50000);
      } else if (ext == "mp4") {
        mp4_file mp4;
        ASSERT_TRUE(mp4_read(file, &mp4, &error)) << error;
        // The track keeps the timebase: its timescale is the timebase's denominator in lowest terms.
        const int64_t media_time = mp4.has_elst ? mp4.elst_media_time : 0;
        for (const mp4_read_sample &s : mp4.samples)
          got.push_back((s.cts - media_time) * (int64_t)c.tb_den / ((int64_t)c.tb_num * mp4.timescale));
        for (int64_t pts : c.pts) want.push_back(pts);
      } else {
        flv_file flv;
        ASSERT_TRUE(flv_read(file, &flv, &error)) << error;
        for (const flv_tag &t : flv.tags) {
          flv_video v;
          if (t.type != 9 || !flv_read_video(t, &v, &error) || v.packet_type != 1) continue;
          // Without B-frames decoding and composition times agree.
          EXPECT_EQ(v.composition_time, 0) << "tag at " << t.offset;
          got.push_back(t.timestamp);
        }
        for (int64_t pts : c.pts) want.push_back(ms_of(pts, c));
      }
      EXPECT_EQ(got, want) << ext << " timestamps";
    }
  }
}

}  // namespace
