// MP4 writer: the three layouts read back sample by sample, timestamps, aspect ratio, co64, and every file checked by mkvmerge.
#include <gtest/gtest.h>
#include <string.h>

#include "base/log.h"
#include "output/mp4_moov.h"
#include "tests/tools/mp4_reader.h"
#include "tests/unit/output/output_fixture.h"

namespace {

// AT_END and FAST_START differ only in the flag handed to write_stream; PIPE writes to "-" and is
// captured from stdout.
enum layout_t { AT_END, FAST_START, PIPE };

// ticks is the distance between frames in timebase units: 3003 at 1/90000 is one frame at
// 30000/1001 per second. A sar_w of 0 leaves the aspect ratio unset.
struct mp4_case {
  const char *name;
  layout_t layout;
  int width, height, frames, bframes;
  bool pyramid;
  int keyint;
  uint32_t fps_num, fps_den, tb_num, tb_den;
  int vfr;
  int64_t ticks;
  size_t fill;
  int sar_w, sar_h;
};

void PrintTo(const mp4_case &c, std::ostream *os) { *os << c.name; }

// The interrupt test picks kCases[2] by index and counts on its frame order, so that entry must
// keep its place.
const mp4_case kCases[] = {
    {"cfr_no_b", AT_END, 64, 48, 20, 0, false, 10, 25, 1, 1, 25, 0, 1, 60, 0, 0},
    {"b_frames", AT_END, 64, 48, 30, 2, false, 12, 25, 1, 1, 25, 0, 1, 60, 0, 0},
    {"vfr_pyramid_ntsc", AT_END, 64, 48, 40, 3, true, 16, 30000, 1001, 1, 90000, 1, 3003, 60, 0, 0},
    {"sar_cropped", AT_END, 100, 60, 12, 0, false, 12, 25, 1, 1, 25, 0, 1, 80, 16, 11},
    {"fast_start", FAST_START, 64, 48, 30, 3, true, 16, 24000, 1001, 1001, 24000, 0, 1, 60, 0, 0},
    // Several chunks of 1 MiB and more, so that moving them keeps each in place.
    {"fast_start_big_frames", FAST_START, 64, 48, 12, 2, false, 6, 25, 1, 1, 25, 0, 1, 300000, 0, 0},
    {"pipe_b_frames", PIPE, 64, 48, 40, 2, false, 10, 25, 1, 1, 25, 0, 1, 60, 0, 0},
    {"pipe_vfr_pyramid", PIPE, 64, 48, 33, 3, true, 16, 30000, 1001, 1, 90000, 1, 3003, 60, 4, 3},
};

recorded_stream stream_of(const mp4_case &c) {
  return make_stream(c.width, c.height, c.frames, c.bframes, c.pyramid, c.keyint, c.ticks, c.fill);
}

lorv_param_t param_of(const mp4_case &c) {
  lorv_param_t p = writer_param(c.width, c.height, c.fps_num, c.fps_den, c.tb_num, c.tb_den, c.vfr, c.bframes,
                                c.pyramid ? 2 : 0);
  p.sar_width = c.sar_w;
  p.sar_height = c.sar_h;
  return p;
}

// Both ways leave the file at path, because mkvmerge needs a name to open. A failed EXPECT does
// not stop the test, so the caller still parses the bytes that came out.
bytes_t write_mp4(const mp4_case &c, const recorded_stream &s, const std::string &path) {
  if (c.layout == PIPE) {
    write_result r;
    bytes_t out = capture_stdout([&] { r = write_stream(mp4_output, "-", s, param_of(c), false); });
    EXPECT_TRUE(r.ok());
    write_file_bytes(path, out);
    return out;
  }
  write_result r = write_stream(mp4_output, path, s, param_of(c), false, 0, true, c.layout == FAST_START);
  EXPECT_TRUE(r.ok());
  return read_file(path);
}

class Mp4Layouts : public ::testing::TestWithParam<mp4_case> {};

}  // namespace

TEST_P(Mp4Layouts, SamplesTimesAndToolsAgreeWithTheStream) {
  const mp4_case &c = GetParam();
  temp_dir dir;
  const recorded_stream s = stream_of(c);
  const std::string path = dir.file("out.mp4");
  const bytes_t file = write_mp4(c, s, path);
  mp4_file m;
  std::string err;
  ASSERT_TRUE(mp4_read(file, &m, &err)) << err;

  // Layout: the index at the end, in front, or a moov without samples and fragments at keyframes.
  const std::string layout = mp4_layout(m);
  if (c.layout == AT_END) {
    EXPECT_EQ(layout, "ftyp mdat moov");
  } else if (c.layout == FAST_START) {
    EXPECT_EQ(layout, "ftyp moov mdat");
  } else {
    // rfind from position 0 tests a prefix only, so more moof and mdat pairs may follow.
    EXPECT_EQ(layout.rfind("ftyp moov moof mdat", 0), 0u) << layout;
    EXPECT_TRUE(m.fragmented);
    for (const mp4_box &b : m.boxes) EXPECT_TRUE(b.type == "ftyp" || b.type == "moov" || b.type == "moof" || b.type == "mdat") << b.type;
  }

  // Every frame in coded order, the SEI opening the first, keyframes marked.
  ASSERT_EQ(m.samples.size(), s.frames.size());
  for (size_t i = 0; i < s.frames.size(); i++) {
    bytes_t want = frame_payload(s.frames[i], false);
    // The first sample is expected to hold the SEI with a length prefix like the slices after it,
    // but no SPS or PPS.
    if (!i) {
      bytes_t sei = frame_nal(s.sei, false);
      want.insert(want.begin(), sei.begin(), sei.end());
    }
    const mp4_read_sample &x = m.samples[i];
    // A wrong size stops the test before memcmp compares that many bytes at the sample's offset.
    ASSERT_EQ(x.size, want.size()) << "sample " << i;
    EXPECT_EQ(memcmp(&file[x.offset], want.data(), want.size()), 0) << "sample " << i;
    EXPECT_EQ(x.keyframe, s.frames[i].keyframe != 0) << "sample " << i;
  }
  // Without stss every sample counts as a sync sample, so the box is expected only when some
  // frames are not keyframes.
  EXPECT_EQ(m.has_stss, !m.fragmented && c.keyint > 1);
  EXPECT_EQ(m.has_ctts, !m.fragmented && c.bframes > 0);

  // Presentation times: the frame's pts from the first, through the edit list, in seconds.
  const int64_t pts0 = s.frames[0].pts;
  // Reordering delays the first presentation, and the edit list takes that delay out again. For
  // sample 0 the right side below is 0, so its cts must equal media_time exactly.
  const int64_t media_time = m.has_elst ? m.elst_media_time : 0;
  EXPECT_EQ(m.has_elst, c.bframes > 0);
  // Both sides are multiplied out, so no division can round an error away. With timebase
  // 1001/24000 and a timescale of 24000, the frame at pts 1 needs a cts distance of 1001: 1001 *
  // 24000 on either side.
  for (size_t i = 0; i < s.frames.size(); i++)
    EXPECT_EQ((m.samples[i].cts - media_time) * (int64_t)c.tb_den,
              (s.frames[i].pts - pts0) * (int64_t)c.tb_num * m.timescale)
        << "sample " << i;
  if (!m.fragmented) {
    // Every frame lasts `ticks`, the last one too.
    const int64_t total = (int64_t)c.frames * c.ticks * c.tb_num;
    // For cfr_no_b total is 20 at 1/25 second, or 0.8 s; a movie timescale of 1000 would need a
    // duration of 800, since 800 * 25 = 20 * 1000.
    EXPECT_EQ((int64_t)m.movie_duration * c.tb_den, total * m.movie_timescale);
    EXPECT_EQ((int64_t)m.media_duration * c.tb_den, total * m.timescale);
    EXPECT_EQ(m.track_duration, m.movie_duration);
  }

  EXPECT_EQ(m.width, c.width);
  EXPECT_EQ(m.height, c.height);
  // The track header holds the display size in 16.16 fixed point, rounded down. Width 100 at 16:11
  // gives 100 * 65536 * 16 / 11 = 9532509, about 145.45 pixels; the height is not scaled.
  const uint32_t display_w = c.sar_w ? (uint32_t)((uint64_t)c.width * 65536 * c.sar_w / c.sar_h) : c.width * 65536u;
  EXPECT_EQ(m.tkhd_width, display_w);
  EXPECT_EQ(m.tkhd_height, (uint32_t)c.height << 16);
  EXPECT_EQ(m.pasp_h, (uint32_t)c.sar_w);
  EXPECT_EQ(m.pasp_v, (uint32_t)c.sar_h);

  bytes_t annexb;
  ASSERT_TRUE(mp4_to_annexb(file, m, &annexb, &err)) << err;
  // The expected stream has the SPS, PPS and SEI once and then the frames, so this also covers the
  // parameter sets that the samples lack.
  EXPECT_TRUE(annexb == annexb_stream(s, true)) << "the track differs from the frames written";

  // The external check comes last, so the checks above run whether or not the tool is installed.
  REQUIRE_TOOL("mkvmerge");
  std::string out;
  int rc = run_command("mkvmerge --identify --identification-format json '" + path + "'", &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("\"errors\": []"), std::string::npos) << out;
  EXPECT_NE(out.find("\"warnings\": []"), std::string::npos) << out;
  EXPECT_NE(out.find("AVC/H.264"), std::string::npos) << out;
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Output, Mp4Layouts, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<mp4_case> &i) { return std::string(i.param.name); });

TEST(Mp4Writer, ChunkOffsetsPastFourGigabytesUseCo64) {
  // The table builder alone: a file of this size is not written in a test.
  static const uint8_t avcc[] = {1, 77, 0, 30, 0xff, 0xe1, 0, 0, 1, 0, 0};
  const mp4_track_t t = {64, 48, 0, 0, 25, 1, avcc, sizeof(avcc)};
  mp4_sample_t samples[3] = {{0, 0, 100, 1}, {1, 1, 100, 0}, {2, 2, 100, 0}};
  // The choice depends on the offset after the shift: 0xffffff00 still fits in 32 bits, but adding
  // 0x200 gives 0x100000100, which does not.
  struct {
    const char *name;
    uint64_t last_offset, shift;
    bool co64;
  } cases[] = {
      {"small", 1000, 0, false},
      {"last offset at the limit", 0xffffffffull, 0, false},
      {"last offset past it", 0x100000000ull, 0, true},
      {"pushed past it by the moov in front", 0xffffff00ull, 0x200, true},
  };
  for (const auto &c : cases) {
    mp4_chunk_t chunks[2] = {{40, 0}, {c.last_offset, 1}};
    const mp4_samples_t s = {samples, 3, chunks, 2, 3};
    mp4_buf_t b;
    // The literal is split after \x10 because the f of ftyp is a hex digit and would be read as
    // part of the escape.
    mp4_put_bytes(&b, "\0\0\0\x10" "ftypisom\0\0\0\0", 16);
    mp4_write_moov(&b, &t, &s, c.shift);
    ASSERT_FALSE(b.failed);
    // A reader needs the media data the offsets point at: check the tables only.
    const std::string text((const char *)b.data, b.size);
    EXPECT_EQ(text.find("co64") != std::string::npos, c.co64) << c.name;
    EXPECT_EQ(text.find("stco") != std::string::npos, !c.co64) << c.name;
    // Skipping the four type characters and the four bytes of version and flags puts at on the
    // entry count. The loop then skips the count (4) and the first entry (width) and reads the
    // second, last entry as a big-endian number.
    const size_t at = text.find(c.co64 ? "co64" : "stco") + 8;
    uint64_t last = 0;
    const int width = c.co64 ? 8 : 4;
    for (int i = 0; i < width; i++) last = last << 8 | b.data[at + 4 + width + i];
    EXPECT_EQ(last, c.last_offset + c.shift) << c.name;
    mp4_buf_free(&b);
  }
}

TEST(Mp4Writer, InterruptedEncodeKeepsTheFramesWritten) {
  // After an interrupt the delayed frames never arrive: the file ends with the frames that did.
  temp_dir dir;
  for (layout_t layout : {AT_END, PIPE}) {
    mp4_case c = kCases[2];
    c.layout = layout;
    recorded_stream s = stream_of(c);
    // The first 17 frames in coded order are exactly display positions 0 to 16, ending with the
    // second IDR. The largest pts is set to position 25, as if the input had been read further
    // than frames came out.
    s.frames.resize(17);
    s.largest_pts = 25 * c.ticks;
    s.second_largest_pts = 24 * c.ticks;
    const bytes_t file = write_mp4(c, s, dir.file("cut.mp4"));
    mp4_file m;
    std::string err;
    ASSERT_TRUE(mp4_read(file, &m, &err)) << err;
    EXPECT_EQ(m.samples.size(), 17u);
  }
}

TEST(Mp4Writer, RefusalsAreReported) {
  // Each message is searched for as a part of the log. The last one shows that an equal decoding
  // time is refused too, not just a smaller one.
  const struct {
    const char *name;
    writer_misuse_t what;
    const char *message;
  } cases[] = {
      {"headers twice", MISUSE_HEADERS_TWICE, "headers written twice"},
      {"zero size", MISUSE_ZERO_SIZE, "invalid picture size"},
      {"frame before headers", MISUSE_FRAME_FIRST, "frame written before the headers"},
      {"decoding time going back", MISUSE_DTS_BACKWARDS, "decoding timestamp 0 does not follow 0"},
  };
  cli_log_level = 2;
  temp_dir dir;
  for (const auto &t : cases) {
    const writer_refusal r = misuse_writer(mp4_output, dir.file("bad.mp4"), t.what);
    EXPECT_EQ(r.ret, -1) << t.name;
    EXPECT_NE(r.log.find(t.message), std::string::npos) << t.name << ": " << r.log;
    // A writer that failed does not finish the file: close says so too.
    EXPECT_EQ(r.close, -1) << t.name;
  }
}
