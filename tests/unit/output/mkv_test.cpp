// Matroska writer: file structure read back, and every file checked by the Matroska tools.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iterator>

#include "tests/tools/mkv_reader.h"
#include "tests/unit/output/output_fixture.h"

namespace {

// One synthetic encode, filled by position in the tables. A larger fill makes larger slices, which
// is how a case reaches the cluster size limit. A sar_w and sar_h of 0 leave the ratio unset, so
// the display size equals the picture size.
struct stream_case {
  const char *name;
  int width, height, frames, bframes;
  bool pyramid;
  int keyint;
  uint32_t fps_num, fps_den, tb_num, tb_den;
  int vfr;
  int64_t ticks;
  size_t fill;
  int slices;
  int sar_w, sar_h;
};

// Names the case in failure messages.
void PrintTo(const stream_case &c, std::ostream *os) { *os << c.name; }

recorded_stream stream_of(const stream_case &c) {
  return make_stream(c.width, c.height, c.frames, c.bframes, c.pyramid, c.keyint, c.ticks, c.fill, c.slices);
}

lorv_param_t param_of(const stream_case &c) {
  lorv_param_t p = writer_param(c.width, c.height, c.fps_num, c.fps_den, c.tb_num, c.tb_den, c.vfr, c.bframes,
                                c.pyramid ? 2 : 0);
  p.sar_width = c.sar_w;
  p.sar_height = c.sar_h;
  return p;
}

bytes_t write_mkv(const stream_case &c, const std::string &path) {
  write_result r = write_stream(mkv_output, path, stream_of(c), param_of(c), false);
  EXPECT_TRUE(r.ok()) << c.name;
  return read_file(path);
}

// A parse error is recorded as a failure, but the result still comes back, perhaps only partly
// filled. Callers therefore assert the block count before they index.
mkv_file parse(const bytes_t &file) {
  mkv_file m;
  std::string err;
  EXPECT_TRUE(mkv_read(file, &m, &err)) << err;
  return m;
}

// mkvinfo and mkvmerge accept the file without errors or warnings, and the
// track mkvextract gives back is the Annex B form of what was written.
void check_with_tools(const std::string &path, const recorded_stream &s, const temp_dir &dir) {
  std::string out;
  int rc = run_command("mkvinfo '" + path + "'", &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out.find("Error"), std::string::npos) << out;
  EXPECT_EQ(out.find("Warning"), std::string::npos) << out;

  rc = run_command("mkvmerge --identify --identification-format json '" + path + "'", &out);
  EXPECT_EQ(rc, 0) << out;
  // This depends on how mkvmerge spaces its JSON: an empty list is printed as [] right after the
  // key, so a list with entries fails the search.
  EXPECT_NE(out.find("\"errors\": []"), std::string::npos) << out;
  EXPECT_NE(out.find("\"warnings\": []"), std::string::npos) << out;
  EXPECT_NE(out.find("AVC/H.264"), std::string::npos) << out;

  std::string track = dir.file("track.264");
  // mkvextract numbers tracks from 0, although the file stores track number 1. The tool turns the
  // length prefixes back into start codes, so the comparison below also covers the parameter sets
  // kept in the codec private data.
  rc = run_command("mkvextract '" + path + "' tracks 0:'" + track + "'", &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_TRUE(read_file(track) == annexb_stream(s, true)) << "extracted track differs from the frames written";
}

// Other tests pick rows by index: 0 for the header elements, 1 for B-frames, interruption and
// piping, 3 and 4 for the cluster splits. Put new rows at the end.
const stream_case kToolCases[] = {
    {"cfr_no_b", 64, 48, 20, 0, false, 10, 25, 1, 1, 25, 0, 1, 60, 1, 0, 0},
    {"vfr_pyramid", 64, 48, 40, 3, true, 16, 30000, 1001, 1, 90000, 1, 3003, 60, 1, 0, 0},
    {"sar_two_slices_cropped", 100, 60, 25, 2, false, 12, 25, 1, 1, 25, 0, 1, 80, 2, 4, 3},
    {"clusters_on_time", 64, 48, 14, 2, false, 30, 2, 1, 1, 1000, 1, 500, 60, 1, 0, 0},
    {"clusters_on_size", 64, 48, 9, 0, false, 4, 25, 1, 1, 25, 0, 1, 300000, 1, 0, 0},
};

class MkvTools : public ::testing::TestWithParam<stream_case> {};

}  // namespace

TEST_P(MkvTools, FileIsAcceptedAndTrackRoundTrips) {
  REQUIRE_TOOL("mkvinfo");
  REQUIRE_TOOL("mkvmerge");
  REQUIRE_TOOL("mkvextract");
  temp_dir dir;
  const stream_case &c = GetParam();
  write_mkv(c, dir.file("out.mkv"));
  check_with_tools(dir.file("out.mkv"), stream_of(c), dir);
}

// The case names become part of the test names, which GoogleTest requires to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Output, MkvTools, ::testing::ValuesIn(kToolCases),
                         [](const ::testing::TestParamInfo<stream_case> &i) { return std::string(i.param.name); });

TEST(MkvWriter, InterruptedEncodeLeavesAValidFile) {
  REQUIRE_TOOL("mkvinfo");
  REQUIRE_TOOL("mkvmerge");
  REQUIRE_TOOL("mkvextract");
  // After an interrupt the delayed frames are never written, and the input
  // has gone further than the output.
  temp_dir dir;
  const stream_case &c = kToolCases[1];
  recorded_stream s = stream_of(c);
  s.frames.resize(17);
  s.largest_pts = 25 * c.ticks;
  s.second_largest_pts = 24 * c.ticks;
  ASSERT_TRUE(write_stream(mkv_output, dir.file("cut.mkv"), s, param_of(c), false).ok());
  check_with_tools(dir.file("cut.mkv"), s, dir);
  mkv_file m = parse(read_file(dir.file("cut.mkv")));
  ASSERT_EQ(m.blocks.size(), 17u);
  int64_t last = 0;
  // Blocks stand in decoding order, so with B-frames the last block need not be the latest one and
  // the maximum has to be searched for. The duration exceeds it because it comes from the input
  // timestamps given at close.
  for (const mkv_block &b : m.blocks) last = std::max(last, b.timecode);
  EXPECT_GT(m.duration, last);
}

TEST(MkvWriter, HeaderElements) {
  temp_dir dir;
  stream_case c = kToolCases[0];
  recorded_stream s = stream_of(c);
  write_result r = write_stream(mkv_output, dir.file("out.mkv"), s, param_of(c), false);
  ASSERT_TRUE(r.ok());
  // SPS and PPS without their prefixes, the SEI with it.
  EXPECT_EQ(r.headers, (int)(s.sps.size() + s.pps.size() + s.sei.size() + 4));

  bytes_t file = read_file(dir.file("out.mkv"));
  mkv_file m = parse(file);
  ASSERT_GE(m.top.size(), 2u);

  const ebml_element &ebml = m.top[0];
  struct {
    uint32_t id;
    uint64_t value;
  } const uints[] = {{0x4286, 1}, {0x42f7, 1}, {0x42f2, 4}, {0x42f3, 8}, {0x4287, 2}, {0x4285, 2}};
  for (const auto &u : uints) {
    const ebml_element *e = ebml.find(u.id);
    ASSERT_TRUE(e) << std::hex << u.id;
    EXPECT_EQ(ebml_uint(file, *e), u.value) << std::hex << u.id;
  }
  ASSERT_TRUE(ebml.find(0x4282));
  EXPECT_EQ(ebml_string(file, *ebml.find(0x4282)), "matroska");

  const ebml_element &segment = m.top[1];
  EXPECT_EQ(segment.id, 0x18538067u);
  // The segment's size is left open in a single byte, so everything up to the end of the file
  // belongs to it. The clusters are therefore its children, and only two elements remain at the
  // top level.
  EXPECT_TRUE(segment.unknown_size);
  EXPECT_EQ(segment.size_length, 1);
  EXPECT_EQ(m.top.size(), 2u);

  EXPECT_EQ(m.writing_app, "lorv r1");
  EXPECT_EQ(m.muxing_app.rfind("lorv ", 0), 0u) << m.muxing_app;
  // Nanoseconds per timecode unit, so a unit is 50 us. The timecode checks in the other tests
  // divide by the same 50000.
  EXPECT_EQ(m.timecode_scale, 50000u);

  EXPECT_EQ(m.track_number, 1u);
  EXPECT_EQ(m.track_uid, 1u);
  EXPECT_EQ(m.track_type, 1u);
  EXPECT_EQ(m.flag_lacing, 0u);
  EXPECT_EQ(m.codec_id, "V_MPEG4/ISO/AVC");
  EXPECT_EQ(m.pixel_width, 64u);
  EXPECT_EQ(m.pixel_height, 48u);
  EXPECT_EQ(m.display_unit, 0u);

  // AVCDecoderConfigurationRecord, ISO/IEC 14496-15 5.2.4.1.
  bytes_t avcc = {1, s.sps[1], s.sps[2], s.sps[3], 0xff, 0xe1, 0, (uint8_t)s.sps.size()};
  // Each set follows a two-byte length whose high byte is fixed at 0 here, so the expected record
  // is right only for sets shorter than 256 bytes.
  avcc.insert(avcc.end(), s.sps.begin(), s.sps.end());
  avcc.insert(avcc.end(), {1, 0, (uint8_t)s.pps.size()});
  avcc.insert(avcc.end(), s.pps.begin(), s.pps.end());
  EXPECT_EQ(m.codec_private, avcc);
}

TEST(MkvWriter, BlocksHoldTheFramesWithTheirFlags) {
  temp_dir dir;
  stream_case c = kToolCases[1];  // reference and non-reference B-frames
  recorded_stream s = stream_of(c);
  mkv_file m = parse(write_mkv(c, dir.file("out.mkv")));
  ASSERT_EQ(m.blocks.size(), s.frames.size());
  // Both must end up true. Otherwise a stream lacking one kind of B-frame would pass the flag
  // checks below without exercising them.
  bool saw_bref = false, saw_b = false;
  for (size_t i = 0; i < s.frames.size(); i++) {
    const recorded_frame &f = s.frames[i];
    const mkv_block &b = m.blocks[i];
    bytes_t want = frame_payload(f, false);
    // The SEI opens the first block.
    if (i == 0) {
      bytes_t sei = frame_nal(s.sei, false);
      want.insert(want.begin(), sei.begin(), sei.end());
    }
    EXPECT_TRUE(b.data == want) << "block " << i;
    EXPECT_EQ(b.track, 1u);
    EXPECT_EQ(b.flags & 0x80, f.keyframe ? 0x80 : 0) << "block " << i;
    // Bit 0 marks a block that a player may drop. A BREF frame is a B-frame too, but other frames
    // refer to it, so it must not carry the mark.
    EXPECT_EQ(b.flags & 0x01, f.type == FRAME_TYPE_B ? 0x01 : 0) << "block " << i << " type " << f.type;
    EXPECT_EQ(b.flags & 0x7e, 0) << "block " << i;
    // pts in 1/90000 s, timecodes in 50 us units.
    EXPECT_EQ(b.timecode, (int64_t)(f.pts * 1e9 / 90000 + 0.5) / 50000) << "block " << i;
    saw_bref |= f.type == FRAME_TYPE_BREF;
    saw_b |= f.type == FRAME_TYPE_B;
  }
  EXPECT_TRUE(saw_bref && saw_b);
}

TEST(MkvWriter, BlockSizesAtTheLimitsOfEachSizeLength) {
  // SimpleBlock size = 4 (block header) + 4 (length prefix) + unit size.
  // The all-ones value of a length is reserved, so 127 needs two bytes.
  struct {
    // Each byte of the size field carries 7 bits, so one, two and three bytes reach 126, 16382 and
    // 2097150. The rows take each of these maxima and the value after it.
    size_t block_size;
    int size_length;
  } const cases[] = {{126, 1}, {127, 2}, {0x3ffe, 2}, {0x3fff, 3}, {0x1ffffe, 3}, {0x1fffff, 4}};
  recorded_stream s = make_stream(64, 48, 1, 0, false, 250, 1);
  int64_t pts = 1;
  for (const auto &t : cases) {
    recorded_frame f;
    f.nals.push_back(bytes_t(t.block_size - 8, 0x41));  // slice header byte, then filler
    f.pts = f.dts = pts++;
    f.keyframe = 0;
    f.type = FRAME_TYPE_P;
    s.frames.push_back(f);
  }
  // After the loop pts is one past the last frame: with six rows it is 7, so the two largest
  // timestamps are 6 and 5.
  s.largest_pts = pts - 1;
  s.second_largest_pts = pts - 2;
  temp_dir dir;
  write_result r = write_stream(mkv_output, dir.file("sizes.mkv"), s, writer_param(64, 48, 25, 1, 1, 25, 0), false);
  ASSERT_TRUE(r.ok());
  mkv_file m = parse(read_file(dir.file("sizes.mkv")));
  ASSERT_EQ(m.blocks.size(), s.frames.size());
  // Block 0 is the frame from make_stream, which also carries the SEI, so row i of the table is
  // block i + 1.
  for (size_t i = 0; i < std::size(cases); i++) {
    const mkv_block &b = m.blocks[i + 1];
    EXPECT_EQ(b.data.size() + 4, cases[i].block_size);
    EXPECT_EQ(b.size_length, cases[i].size_length) << "block size " << cases[i].block_size;
    EXPECT_TRUE(b.data == frame_payload(s.frames[i + 1], false)) << "block size " << cases[i].block_size;
  }
}

TEST(MkvWriter, DisplaySizeFollowsTheSampleAspectRatio) {
  struct {
    int sar_w, sar_h;
    // One side is stretched, neither is shrunk, and the fraction is dropped: 16:11 gives 720 x 16
    // / 11 = 1047.27, so 1047, and 10:11 gives 576 x 11 / 10 = 633.6, so 633. A zero in either
    // term counts as no ratio.
    uint64_t dw, dh;
  } const cases[] = {
      {0, 0, 720, 576},  {1, 1, 720, 576},    {4, 3, 960, 576},  {8, 9, 720, 648},
      {16, 11, 1047, 576}, {10, 11, 720, 633}, {0, 5, 720, 576},  {5, 0, 720, 576},
  };
  temp_dir dir;
  for (const auto &t : cases) {
    stream_case c = {"sar", 720, 576, 2, 0, false, 10, 25, 1, 1, 25, 0, 1, 20, 1, t.sar_w, t.sar_h};
    mkv_file m = parse(write_mkv(c, dir.file("sar.mkv")));
    EXPECT_EQ(m.pixel_width, 720u);
    EXPECT_EQ(m.pixel_height, 576u);
    EXPECT_EQ(m.display_width, t.dw) << "SAR " << t.sar_w << ":" << t.sar_h;
    EXPECT_EQ(m.display_height, t.dh) << "SAR " << t.sar_w << ":" << t.sar_h;
  }
}

TEST(MkvWriter, DefaultDurationAndPatchedDuration) {
  struct {
    const char *name;
    uint32_t fps_num, fps_den, tb_num, tb_den;
    int vfr, frames;
    int64_t ticks;
    // A default duration is stored only for a constant rate. It is cut to whole nanoseconds:
    // 1001/30000 s is 33366666.67 ns and becomes 33366666.
    bool has_default;
    uint64_t default_duration;
    // For vfr_ms the two largest timestamps are 360 and 320 ms, so the duration is 2 x 360 - 320 =
    // 400 ms, or 8000 units.
    double duration;  // 50 us units
  } const cases[] = {
      {"cfr_25", 25, 1, 1, 25, 0, 10, 1, true, 40000000, 8000},
      // frame 9 at 300300000 ns plus one frame of 33366666 ns
      {"cfr_ntsc", 30000, 1001, 1001, 30000, 0, 10, 1, true, 33366666, 333666666 / 50000.0},
      {"vfr_ms", 25, 1, 1, 1000, 1, 10, 40, false, 0, 8000},
      {"single_frame_cfr", 25, 1, 1, 25, 0, 1, 1, true, 40000000, 800},
      // One tick of 1/90000 s, rounded to 11111 ns.
      {"single_frame_vfr", 25, 1, 1, 90000, 1, 1, 3600, false, 0, 11111 / 50000.0},
  };
  temp_dir dir;
  for (const auto &t : cases) {
    stream_case c = {t.name, 64, 48, t.frames, 0, false, 250, t.fps_num, t.fps_den, t.tb_num, t.tb_den,
                     t.vfr, t.ticks, 20, 1, 0, 0};
    mkv_file m = parse(write_mkv(c, dir.file("d.mkv")));
    EXPECT_EQ(m.has_default_duration, t.has_default) << t.name;
    if (t.has_default) {
      EXPECT_EQ(m.default_duration, t.default_duration) << t.name;
    }
    ASSERT_TRUE(m.has_duration) << t.name;
    // Compared in single precision, because the file holds the duration in four bytes.
    EXPECT_FLOAT_EQ((float)m.duration, (float)t.duration) << t.name;
  }
}

TEST(MkvWriter, ClustersSplitOnTimeAndOnSize) {
  temp_dir dir;
  // Row 3 splits on time: frames 500 ms apart are 10000 units apart, so one four steps after the
  // cluster's start is 40000 away, beyond 32767. Row 4 splits on size: four blocks of 300000 bytes
  // pass the limit of 1048576, so nine frames make clusters of 4, 4 and 1.
  for (int ci : {3, 4}) {
    const stream_case &c = kToolCases[ci];
    recorded_stream s = stream_of(c);
    bytes_t file = write_mkv(c, dir.file("c.mkv"));
    mkv_file m = parse(file);
    ASSERT_EQ(m.blocks.size(), s.frames.size()) << c.name;
    ASSERT_GE(m.cluster_timecodes.size(), 3u) << c.name;

    const uint64_t limit = 1048576;
    for (size_t i = 0; i < m.blocks.size(); i++) {
      const mkv_block &b = m.blocks[i];
      double ns = s.frames[i].pts * 1e9 * c.tb_num / c.tb_den;
      EXPECT_EQ(b.timecode, (int64_t)(ns + 0.5) / 50000) << c.name << " block " << i;
      bool first_of_cluster = i == 0 || m.blocks[i - 1].cluster != b.cluster;
      if (!first_of_cluster) continue;
      // A cluster starts at its first block's timecode...
      EXPECT_EQ(b.relative_tc, 0) << c.name << " block " << i;
      if (i == 0) continue;
      // ...and only when that block does not fit the previous cluster.
      size_t prev = m.blocks[i - 1].cluster;
      // Signed, since a B-frame can be earlier than the first block of its cluster. A block stores
      // this offset in 16 bits, hence the two bounds.
      int64_t delta = b.timecode - m.cluster_timecodes[prev];
      bool out_of_range = delta > 32767 || delta < -32768;
      // The block that crosses the limit still goes into the old cluster and the next one opens a
      // new cluster, so the closed cluster's final size must be above the limit.
      bool full = m.cluster_sizes[prev] > limit;
      EXPECT_TRUE(out_of_range || full) << c.name << " cluster " << prev << " closed early";
    }
    // No cluster grows past the limit by more than one block.
    for (size_t k = 0; k < m.cluster_sizes.size(); k++)
      EXPECT_LT(m.cluster_sizes[k], limit + c.fill * c.slices + 1000) << c.name << " cluster " << k;
  }
}

TEST(MkvWriter, NonSeekableOutputKeepsZeroDuration) {
  REQUIRE_TOOL("mkvinfo");
  REQUIRE_TOOL("mkvmerge");
  REQUIRE_TOOL("mkvextract");
  temp_dir dir;
  const stream_case &c = kToolCases[1];
  recorded_stream s = stream_of(c);
  bytes_t seekable = write_mkv(c, dir.file("file.mkv"));
  write_result r;
  bytes_t piped = capture_stdout([&] { r = write_stream(mkv_output, "-", s, param_of(c), false); });
  ASSERT_TRUE(r.ok());

  mkv_file m = parse(piped);
  ASSERT_TRUE(m.has_duration);
  EXPECT_EQ(m.duration, 0.0);
  // Apart from the Duration, the same bytes as the seekable file.
  ASSERT_EQ(piped.size(), seekable.size());
  // A floating-point zero is all zero bits, so clearing the four bytes undoes the patch made at
  // close. Any difference left would mean that the writer had gone back to change something else
  // too.
  memset(&seekable[m.duration_offset], 0, 4);
  EXPECT_TRUE(piped == seekable);

  FILE *f = fopen(dir.file("piped.mkv").c_str(), "wb");
  ASSERT_TRUE(f);
  fwrite(piped.data(), 1, piped.size(), f);
  fclose(f);
  check_with_tools(dir.file("piped.mkv"), s, dir);
}

TEST(MkvWriter, RejectsCallsOutOfOrderAndBadHeaders) {
  struct {
    const char *name;
    writer_misuse_t what;
    const char *message;
  } const cases[] = {
      {"headers twice", MISUSE_HEADERS_TWICE, "headers already written"},
      {"zero size", MISUSE_ZERO_SIZE, "invalid picture or display size"},
      {"short SPS", MISUSE_SHORT_SPS, "invalid parameter sets"},
      {"frame before headers", MISUSE_FRAME_FIRST, "frame written before the headers"},
  };
  temp_dir dir;
  for (const auto &t : cases) {
    // The message only has to occur somewhere in the log, so other lines around it do no harm, but
    // the return value must be exactly -1.
    const writer_refusal r = misuse_writer(mkv_output, dir.file("bad.mkv"), t.what);
    EXPECT_EQ(r.ret, -1) << t.name;
    EXPECT_NE(r.log.find(t.message), std::string::npos) << t.name << ": " << r.log;
  }
}
