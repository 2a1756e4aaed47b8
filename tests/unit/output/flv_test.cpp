// FLV writer: tags and metadata read back, timestamps, and every file checked by flvmeta.
#include <gtest/gtest.h>
#include <string.h>

#include "base/log.h"
#include "tests/tools/flv_reader.h"
#include "tests/unit/output/output_fixture.h"

namespace {

// One synthetic encode. Frames lie ticks timebase units apart, and a unit lasts tb_num / tb_den
// seconds: 3003 ticks of 1/90000 s are 33.37 ms. The tables fill the fields by position, so their
// order matters.
struct flv_case {
  const char *name;
  int frames, bframes;
  bool pyramid;
  int keyint;
  uint32_t fps_num, fps_den, tb_num, tb_den;
  int vfr;
  int64_t ticks;
  int dts_compress;
  int slices;
};

// Names the case in failure messages.
void PrintTo(const flv_case &c, std::ostream *os) { *os << c.name; }

// The tests call this a second time to get the frames they expect in the file, so equal cases must
// give identical streams.
recorded_stream stream_of(const flv_case &c) {
  return make_stream(64, 48, c.frames, c.bframes, c.pyramid, c.keyint, c.ticks, 50, c.slices);
}

lorv_param_t param_of(const flv_case &c) {
  return writer_param(64, 48, c.fps_num, c.fps_den, c.tb_num, c.tb_den, c.vfr, c.bframes, c.pyramid ? 2 : 0);
}

struct written_flv {
  write_result result;
  bytes_t file;
  flv_file flv;
  std::string log;
};

// Writes the case and parses the file back. Log level 2 lets the writer's info lines through, and
// stderr is captured only around the writing, so the tests can compare log as a whole. The checks
// are EXPECTs because fatal ASSERTs cannot be used in a function that returns a value.
written_flv write_flv(const flv_case &c, const std::string &path) {
  written_flv w;
  cli_log_level = 2;
  testing::internal::CaptureStderr();
  w.result = write_stream(flv_output, path, stream_of(c), param_of(c), false, c.dts_compress);
  w.log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(w.result.ok()) << c.name << ": " << w.log;
  w.file = read_file(path);
  std::string err;
  EXPECT_TRUE(flv_read(w.file, &w.flv, &err)) << c.name << ": " << err;
  return w;
}

// Tag 0 has to be the metadata. With no tags the check fails and a default-constructed result
// comes back, so an empty vector is not indexed.
flv_metadata metadata_of(const flv_file &f) {
  flv_metadata m;
  std::string err;
  EXPECT_FALSE(f.tags.empty());
  if (!f.tags.empty()) {
    EXPECT_TRUE(flv_read_metadata(f.tags[0], &m, &err)) << err;
  }
  return m;
}

// The frame tags' NAL units as Annex B, preceded by the parameter sets of
// the sequence header: what the encoder produced, with the SEI in front of
// the first frame.
bytes_t annexb_of(const flv_file &f) {
  bytes_t out;
  for (size_t i = 1; i < f.tags.size(); i++) {
    flv_video v;
    std::string err;
    EXPECT_TRUE(flv_read_video(f.tags[i], &v, &err)) << err;
    if (v.packet_type == 0) {
      // AVCDecoderConfigurationRecord with one SPS and one PPS.
      const bytes_t &r = v.data;
      // Besides the two sets the record has 11 bytes: 6 before the SPS length, 2 for that length,
      // 1 for the PPS count and 2 for the PPS length. A 10-byte SPS fills bytes 8 to 17, the PPS
      // length is at 19 and 20, and the PPS starts at 21. Each size is checked before the bytes it
      // covers are read. An empty return makes the caller's comparison fail.
      if (r.size() < 11) return bytes_t();
      size_t sps = (size_t)r[6] << 8 | r[7];
      if (r.size() < 11 + sps) return bytes_t();
      size_t pps = (size_t)r[9 + sps] << 8 | r[10 + sps];
      if (r.size() != 11 + sps + pps) return bytes_t();
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), r.begin() + 8, r.begin() + 8 + sps);
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), r.begin() + 11 + sps, r.end());
    } else if (!annexb_from_length_prefixed(v.data.data(), v.data.size(), &out)) {
      ADD_FAILURE() << "tag " << i << " holds badly sized NAL units";
    }
  }
  return out;
}

// Other tests pick rows by index: row 1 for the tag layout, row 2 for the interrupted encode. Put
// new rows at the end.
const flv_case kToolCases[] = {
    {"cfr_no_b", 20, 0, false, 10, 25, 1, 1, 25, 0, 1, 0, 1},
    {"b_frames", 25, 2, false, 12, 25, 1, 1, 25, 0, 1, 0, 2},
    {"pyramid_vfr_dts_compress", 40, 3, true, 16, 30000, 1001, 1, 90000, 1, 3003, 1, 1},
    {"pyramid_delayed", 40, 3, true, 16, 25, 1, 1, 25, 0, 1, 0, 1},
};

class FlvTools : public ::testing::TestWithParam<flv_case> {};

}  // namespace

TEST_P(FlvTools, FileChecksAndFramesRoundTrip) {
  REQUIRE_TOOL("flvmeta");
  temp_dir dir;
  const flv_case &c = GetParam();
  written_flv w = write_flv(c, dir.file("out.flv"));
  std::string out;
  // Warnings are expected: flvmeta derives framerate and videodatarate
  // from the tags, where the writer uses the input rate and the file size.
  int rc = run_command("flvmeta --check '" + dir.file("out.flv") + "'", &out);
  EXPECT_EQ(rc, 0) << out;
  // The count must open the output or a line, since a plain search for "0 error(s)" would also
  // match "10 error(s)".
  EXPECT_TRUE(out.rfind("0 error(s)", 0) == 0 || out.find("\n0 error(s)") != std::string::npos) << out;

  EXPECT_TRUE(annexb_of(w.flv) == annexb_stream(stream_of(c), true));
}

INSTANTIATE_TEST_SUITE_P(Output, FlvTools, ::testing::ValuesIn(kToolCases),
                         [](const ::testing::TestParamInfo<flv_case> &i) { return std::string(i.param.name); });

TEST(FlvWriter, InterruptedEncodeLeavesAValidFile) {
  REQUIRE_TOOL("flvmeta");
  temp_dir dir;
  const flv_case &c = kToolCases[2];
  recorded_stream s = stream_of(c);
  // Only 17 of the 40 frames are written, while the input timestamps have run on to 25 ticks. The
  // duration follows the timestamps given at close, not the frames written: 2 x 25 - 24 = 26 ticks
  // of 3003/90000 s, about 0.868 s.
  s.frames.resize(17);
  s.largest_pts = 25 * c.ticks;
  s.second_largest_pts = 24 * c.ticks;
  cli_log_level = 1;
  ASSERT_TRUE(write_stream(flv_output, dir.file("cut.flv"), s, param_of(c), false, c.dts_compress).ok());
  std::string out;
  EXPECT_EQ(run_command("flvmeta --check '" + dir.file("cut.flv") + "'", &out), 0) << out;
  flv_file f;
  std::string err;
  ASSERT_TRUE(flv_read(read_file(dir.file("cut.flv")), &f, &err)) << err;
  EXPECT_TRUE(annexb_of(f) == annexb_stream(s, true));
  EXPECT_DOUBLE_EQ(metadata_of(f).get("duration"), 26 * 3003 / 90000.0);
}

TEST(FlvWriter, HeaderMetadataAndTagLayout) {
  temp_dir dir;
  const flv_case &c = kToolCases[1];
  recorded_stream s = stream_of(c);
  written_flv w = write_flv(c, dir.file("out.flv"));
  // All three units with their prefixes.
  EXPECT_EQ(w.result.headers, (int)(s.sps.size() + s.pps.size() + s.sei.size() + 12));

  const bytes_t head = {'F', 'L', 'V', 1, 1, 0, 0, 0, 9, 0, 0, 0, 0};
  ASSERT_GE(w.file.size(), head.size());
  EXPECT_TRUE(bytes_t(w.file.begin(), w.file.begin() + 13) == head);

  const flv_file &f = w.flv;
  // The metadata and the sequence header come before one tag per frame; the index 2 + i below
  // depends on this.
  ASSERT_EQ(f.tags.size(), 2 + s.frames.size());
  for (const flv_tag &t : f.tags) {
    // The size stored behind a tag counts its 11-byte header as well as its data, but not the four
    // bytes of the size field itself.
    EXPECT_EQ(t.previous_tag_size, t.data_size + 11) << "tag at " << t.offset;
    EXPECT_EQ(t.stream_id, 0u);
  }

  EXPECT_EQ(f.tags[0].type, 18);
  EXPECT_EQ(f.tags[0].timestamp, 0u);
  flv_metadata m = metadata_of(f);
  EXPECT_EQ(m.name, "onMetaData");
  EXPECT_EQ(m.declared_count, 7u);
  const char *keys[] = {"width", "height", "framerate", "videocodecid", "duration", "filesize", "videodatarate"};
  ASSERT_EQ(m.numbers.size(), 7u);
  for (int i = 0; i < 7; i++) EXPECT_EQ(m.numbers[i].first, keys[i]);
  EXPECT_EQ(m.get("width"), 64);
  EXPECT_EQ(m.get("height"), 48);
  EXPECT_EQ(m.get("framerate"), 25);
  EXPECT_EQ(m.get("videocodecid"), 7);

  // The sequence header: keyframe, AVC, packet type 0, then the record.
  const flv_tag &seq = f.tags[1];
  EXPECT_EQ(seq.type, 9);
  EXPECT_EQ(seq.timestamp, 0u);
  // Each length is built from a zero byte and one low byte, so the expected record is right only
  // while the SPS and the PPS are both shorter than 256 bytes.
  bytes_t avcc = {0x17, 0, 0, 0, 0, 1, s.sps[1], s.sps[2], s.sps[3], 0xff, 0xe1, 0, (uint8_t)s.sps.size()};
  avcc.insert(avcc.end(), s.sps.begin(), s.sps.end());
  avcc.insert(avcc.end(), {1, 0, (uint8_t)s.pps.size()});
  avcc.insert(avcc.end(), s.pps.begin(), s.pps.end());
  EXPECT_TRUE(seq.body == avcc);

  for (size_t i = 0; i < s.frames.size(); i++) {
    flv_video v;
    std::string err;
    ASSERT_TRUE(flv_read_video(f.tags[2 + i], &v, &err)) << err;
    EXPECT_EQ(v.frame_type, s.frames[i].keyframe ? 1 : 2) << "frame " << i;
    EXPECT_EQ(v.codec_id, 7);
    EXPECT_EQ(v.packet_type, 1);
    bytes_t want = frame_payload(s.frames[i], false);
    // The SEI stands at the start of the first frame only.
    if (i == 0) {
      bytes_t sei = frame_nal(s.sei, false);
      want.insert(want.begin(), sei.begin(), sei.end());
    }
    EXPECT_TRUE(v.data == want) << "frame " << i;
  }
}

TEST(FlvWriter, MetadataIsPatchedAtClose) {
  struct {
    flv_case c;
    // The duration is twice the largest pts minus the second largest, which gives the last frame
    // the same length as the step before it. For vfr that is 2 x 360 - 320 = 400 ms, and 10 frames
    // in 0.4 s give a framerate of 25.
    double framerate, duration;
  } const cases[] = {
      // (2 x 9 - 8) ticks of 1/25 s
      {{"cfr", 10, 0, false, 250, 25, 1, 1, 25, 0, 1, 0, 1}, 25, 0.4},
      // Variable rate: frames / duration.
      {{"vfr", 10, 2, false, 250, 25, 1, 1, 1000, 1, 40, 0, 1}, 25, 0.4},
      // Largest pts 0, second-largest -1: one tick.
      {{"single_frame", 1, 0, false, 250, 25, 1, 1, 25, 0, 1, 0, 1}, 25, 0.04},
  };
  temp_dir dir;
  for (const auto &t : cases) {
    written_flv w = write_flv(t.c, dir.file("m.flv"));
    flv_metadata m = metadata_of(w.flv);
    EXPECT_DOUBLE_EQ(m.get("framerate"), t.framerate) << t.c.name;
    EXPECT_DOUBLE_EQ(m.get("duration"), t.duration) << t.c.name;
    EXPECT_EQ(m.get("filesize"), (double)w.file.size()) << t.c.name;
    // Bits of the whole file, headers included, over milliseconds, hence kbit/s: 10000 bytes in
    // 0.4 s would give 80000 / 400 = 200.
    EXPECT_DOUBLE_EQ(m.get("videodatarate"), w.file.size() * 8 / (t.duration * 1000)) << t.c.name;
  }
}

TEST(FlvWriter, NonSeekableOutputLeavesMetadataUnpatched) {
  struct {
    flv_case c;
    // A constant rate is known when the headers are written. A variable one follows from the
    // duration, which is known only at close, so without seeking it stays 0.
    double framerate;
  } const cases[] = {
      {{"cfr", 10, 0, false, 250, 25, 1, 1, 25, 0, 1, 0, 1}, 25},
      {{"vfr", 10, 0, false, 250, 25, 1, 1, 1000, 1, 40, 0, 1}, 0},
  };
  for (const auto &t : cases) {
    write_result r;
    bytes_t piped = capture_stdout([&] { r = write_stream(flv_output, "-", stream_of(t.c), param_of(t.c), false); });
    ASSERT_TRUE(r.ok()) << t.c.name;
    flv_file f;
    std::string err;
    ASSERT_TRUE(flv_read(piped, &f, &err)) << err;
    flv_metadata m = metadata_of(f);
    EXPECT_EQ(m.get("framerate"), t.framerate) << t.c.name;
    EXPECT_EQ(m.get("duration"), 0) << t.c.name;
    EXPECT_EQ(m.get("filesize"), 0) << t.c.name;
    EXPECT_EQ(m.get("videodatarate"), 0) << t.c.name;
    EXPECT_EQ(f.tags.size(), 12u) << t.c.name;
  }
}

TEST(FlvWriter, TimestampsWithAndWithoutDtsCompression) {
  struct {
    flv_case c;
    // The two add up to the presentation time. In the pyramid case P4 gets 40 + 200 = 240 ms, its
    // own 160 ms plus the 80 ms shift. Compressed, it gets 13 + 147 = 160 ms, so no shift remains.
    std::vector<int64_t> dts, composition;  // first tags, in ms
    const char *info;                       // expected info line, or null
  } const cases[] = {
      // I0 P4 B2 b1 b3 ... at 1/25 s, first dts -2: everything shifted by 80 ms.
      {{"pyramid", 10, 3, true, 250, 25, 1, 1, 25, 0, 1, 0, 1},
       {0, 40, 80, 120, 160},
       {80, 200, 80, 0, 40},
       "flv [info]: initial delay 80 ms\n"},
      // Step = 40 ms (second frame, delayed): 0, 40/3, 80/3, then the real DTS line.
      {{"pyramid_compressed", 10, 3, true, 250, 25, 1, 1, 25, 0, 1, 1, 1},
       {0, 13, 26, 40, 80},
       {0, 147, 54, 0, 40},
       nullptr},
      // One delay frame: 0, step / 2, then real DTS (dts 0 = 0 ms for I0 P3 b1 b2).
      {{"b_compressed", 10, 2, false, 250, 25, 1, 1, 25, 0, 1, 1, 1},
       {0, 20, 40, 80},
       {0, 100, 0, 0},
       nullptr},
      {{"no_b", 6, 0, false, 250, 25, 1, 1, 25, 0, 1, 0, 1}, {0, 40, 80}, {0, 0, 0}, nullptr},
      {{"no_b_compressed", 6, 0, false, 250, 25, 1, 1, 25, 0, 1, 1, 1}, {0, 40, 80}, {0, 0, 0}, nullptr},
  };
  temp_dir dir;
  for (const auto &t : cases) {
    written_flv w = write_flv(t.c, dir.file("t.flv"));
    ASSERT_GE(w.flv.tags.size(), 2 + t.dts.size()) << t.c.name;
    for (size_t i = 0; i < t.dts.size(); i++) {
      flv_video v;
      std::string err;
      ASSERT_TRUE(flv_read_video(w.flv.tags[2 + i], &v, &err)) << err;
      EXPECT_EQ(w.flv.tags[2 + i].timestamp, (uint32_t)t.dts[i]) << t.c.name << " frame " << i;
      EXPECT_EQ(v.composition_time, t.composition[i]) << t.c.name << " frame " << i;
    }
    // The whole log is compared, so a null info demands that nothing was logged: no delay is
    // reported with DTS compression or without B-frames.
    EXPECT_EQ(w.log, t.info ? t.info : "") << t.c.name;
  }
}

TEST(FlvWriter, WarnsAboutTimestampsMergedByRounding) {
  struct {
    flv_case c;
    // It takes three frames to provoke this: 0, 0.5 and 1 ms round to 0, 1 and 1, so the third
    // repeats the second. Without B-frames the decoding and composition times coincide, and each
    // gives its warning once.
    const char *log;
  } const cases[] = {
      // 0.5 ms apart: 0, 1, 1, 2, ... ms
      {{"half_ms", 3, 0, false, 250, 25, 1, 1, 90000, 1, 45, 0, 1},
       "flv [warning]: duplicate DTS 1 generated by rounding\n"
       "               decoding framerate cannot exceed 1000fps\n"
       "flv [warning]: duplicate CTS 1 generated by rounding\n"
       "               composition framerate cannot exceed 1000fps\n"},
      {{"one_ms", 3, 0, false, 250, 25, 1, 1, 1000, 1, 1, 0, 1}, ""},
  };
  temp_dir dir;
  for (const auto &t : cases) {
    written_flv w = write_flv(t.c, dir.file("r.flv"));
    EXPECT_EQ(w.log, t.log) << t.c.name;
  }
}

TEST(FlvWriter, RejectsUnusableHeadersAndOversizedFrames) {
  temp_dir dir;
  recorded_stream s = make_stream(64, 48, 1, 0, false, 10, 1);
  lorv_param_t param = writer_param(64, 48, 25, 1, 1, 25, 0);
  // Pass 0 spoils the PPS, pass 1 sends an oversized frame after good headers. Each pass opens its
  // own writer and builds its own header block, because pass 0 changes the block.
  for (int oversized = 0; oversized < 2; oversized++) {
    hnd_t h = NULL;
    cli_output_opt_t opt = {0, 0};
    ASSERT_EQ(flv_output.open_file(dir.file("bad.flv").c_str(), &h, &opt), 0);
    ASSERT_EQ(flv_output.set_param(h, &param), 0);
    header_block hb(s, false);
    testing::internal::CaptureStderr();
    int ret;
    const char *message;
    if (oversized) {
      EXPECT_GT(flv_output.write_headers(h, hb.nal), 0);
      // The tag's 24-bit size cannot hold it.
      bytes_t big = frame_nal(bytes_t(0xffffff, 0x41), false);
      lorv_picture_t pic;
      memset(&pic, 0, sizeof(pic));
      // The unit alone has 16777215 bytes, the largest 24-bit value, so its four-byte prefix
      // already takes the frame past the limit.
      ret = flv_output.write_frame(h, big.data(), (int)big.size(), &pic);
      message = "too large for an FLV tag";
    } else {
      hb.nal[1].payload_size = 4;  // PPS prefix only
      ret = flv_output.write_headers(h, hb.nal);
      message = "invalid parameter sets";
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ret, -1);
    EXPECT_NE(err.find(message), std::string::npos) << err;
    flv_output.close_file(h, 0, -1);
  }
}
