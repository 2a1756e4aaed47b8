// SEI messages, access unit delimiters and the units that open an access
// unit, against fields worked out by hand from Annex D and clause 7.3.2.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "encoder/state.h"
#include "encoder/syntax/sei.h"
#include "tests/unit/encoder/syntax_check.h"

using lorv_test::BitPacker;
using lorv_test::Field;
using lorv_test::matches_fields;
using lorv_test::u;
using lorv_test::ue;

namespace {

// sei_message(): payload type and size bytes, the payload, and its bit
// alignment (bit_equal_to_one, then zeros).
std::vector<Field> sei_message(int type, std::vector<Field> payload) {
  // Packed once only to learn the payload's length in bits, which decides the alignment and the
  // size byte.
  BitPacker p;
  p.put(payload);
  size_t bits = p.bits().size();
  if (bits % 8) {
    payload.push_back(u("bit_equal_to_one", 1, 1));
    // The stop bit takes one place and zeros fill the rest of the byte: 26 bits leave 2 over, so
    // one 1 and five zeros make 32. With 39 bits the stop bit alone fills the byte, and no zero
    // field is added.
    int zeros = (int)(7 - bits % 8);
    if (zeros) payload.push_back(u("bit_equal_to_zero", zeros, 0));
  }
  // Type and size are one byte each here, so the helper suits values below 255. The longer forms
  // are covered byte by byte in TypeAndSizeBytes.
  std::vector<Field> f = {u("payloadType", 8, type), u("payloadSize", 8, (int64_t)((bits + 7) / 8))};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

class Sei : public ::testing::Test {
 protected:
  void SetUp() override {
    lorv_param_default(&param);
    param.width = 640;
    param.height = 480;
    param.log_level = LORV_LOG_NONE;
  }
  // Assigns h without closing an earlier encoder, so a test that opens more than once must close
  // the old one itself. The reset leaves the job's unit list empty for direct writes.
  void open() {
    h = lorv_encoder_open(&param);
    ASSERT_NE(h, nullptr);
    nal_output_reset(&h->job->out);
  }
  void TearDown() override { lorv_encoder_close(h); }
  // Runs one payload writer in its own unit and returns that unit's raw bytes.
  template <typename F>
  std::vector<uint8_t> unit(F write) {
    // Each call starts from an empty list, so the unit is always entry 0. The result is a copy,
    // because the next call resets the list again. It holds neither start code nor header byte.
    nal_output_reset(&h->job->out);
    nal_start(&h->job->out, NAL_SEI, 0);
    write(&h->job->out.bs);
    EXPECT_EQ(nal_end(&h->job->out), 0);
    lorv_nal_t *n = &h->job->out.nal[0];
    return std::vector<uint8_t>(n->payload, n->payload + n->payload_size);
  }
  lorv_param_t param;
  lorv_t *h = nullptr;
};

TEST_F(Sei, TypeAndSizeBytes) {
  open();
  struct Case {
    int type, size;
    std::vector<uint8_t> head;
  };
  // Type and size are coded as one FF for each full 255, then the remainder: 300 is FF 2D because
  // 255 + 45 = 300. The remainder is written even when it is 0, so 255 gives FF 00 and 510 gives
  // FF FF 00.
  const Case cases[] = {
      {5, 300, {0x05, 0xFF, 0x2D}},
      {5, 254, {0x05, 0xFE}},
      {5, 255, {0x05, 0xFF, 0x00}},
      {300, 1, {0xFF, 0x2D, 0x01}},
      {45, 510, {0x2D, 0xFF, 0xFF, 0x00}},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> payload((size_t)c.size, 0x5A);
    std::vector<uint8_t> got = unit([&](bit_writer_t *s) { sei_write(s, payload.data(), c.size, c.type); });
    // The extra byte is the trailing one: size 300 with its 3 head bytes makes 304 in all.
    ASSERT_EQ(got.size(), c.head.size() + (size_t)c.size + 1) << "type " << c.type << " size " << c.size;
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + (long)c.head.size()), c.head);
    EXPECT_EQ(got[c.head.size()], 0x5A);
    EXPECT_EQ(got.back(), 0x80);  // rbsp_trailing_bits
  }
}

TEST_F(Sei, BufferingPeriodAndPictureTiming) {
  param.rc_method = LORV_RC_ABR;
  param.bitrate = 25000;
  param.vbv_maxrate = 25000;
  param.vbv_bufsize = 25000;
  param.nal_hrd = LORV_NAL_HRD_VBR;
  param.pic_struct = 1;
  param.bframes = 0;
  param.ref = 2;
  open();
  // The field lists below spell out the widths 19, 13 and 6, so the lengths derived at open are
  // checked first. Other rate settings could change them.
  ASSERT_EQ(h->seq.sps.vui.hrd.initial_cpb_removal_delay_length, 19);
  ASSERT_EQ(h->seq.sps.vui.hrd.cpb_removal_delay_length, 13);
  ASSERT_EQ(h->seq.sps.vui.hrd.dpb_output_delay_length, 6);

  // Set by hand in the job, so that the message can be checked without running rate control.
  h->job->initial_cpb_removal_delay = 45000;
  h->job->initial_cpb_removal_delay_offset = 12345;
  std::vector<uint8_t> bp = unit([&](bit_writer_t *s) { sei_buffering_period_write(h, s); });
  EXPECT_TRUE(matches_fields(bp.data(), bp.size(),
                             sei_message(0, {ue("seq_parameter_set_id", 0), u("initial_cpb_removal_delay", 19, 45000),
                                             u("initial_cpb_removal_delay_offset", 19, 12345)})));

  // The offset is taken off the removal delay: 10 - 4 gives the 6 expected below, and the triple
  // frame with 4 - 4 gives 0.
  h->intra_refresh_cpb_offset = 4;
  // Code 3, top then bottom field, carries two clock timestamp flags; frame tripling, code 8,
  // carries three. All flags are 0, so no timestamp data follows them.
  std::vector<uint8_t> pt = unit([&](bit_writer_t *s) { sei_pic_timing_write(h, s, 10, 2, PIC_STRUCT_TOP_BOTTOM); });
  EXPECT_TRUE(matches_fields(pt.data(), pt.size(),
                             sei_message(1, {u("cpb_removal_delay", 13, 6), u("dpb_output_delay", 6, 2),
                                             u("pic_struct", 4, 3), u("clock_timestamp_flag[0]", 1, 0),
                                             u("clock_timestamp_flag[1]", 1, 0)})));

  // Frame tripling carries three clock timestamps.
  pt = unit([&](bit_writer_t *s) { sei_pic_timing_write(h, s, 4, 0, PIC_STRUCT_TRIPLE); });
  EXPECT_TRUE(matches_fields(pt.data(), pt.size(),
                             sei_message(1, {u("cpb_removal_delay", 13, 0), u("dpb_output_delay", 6, 0),
                                             u("pic_struct", 4, 8), u("clock_timestamp_flag[0]", 1, 0),
                                             u("clock_timestamp_flag[1]", 1, 0), u("clock_timestamp_flag[2]", 1, 0)})));
}

TEST_F(Sei, RecoveryPointFramePackingAndMarking) {
  param.frame_packing = 3;
  // The marking message at the end has original_field_pic_flag only when the SPS allows field or
  // macroblock-adaptive coding, hence interlaced.
  param.interlaced = 1;
  open();
  std::vector<uint8_t> rp = unit([&](bit_writer_t *s) { sei_recovery_point_write(s, 44); });
  EXPECT_TRUE(matches_fields(rp.data(), rp.size(),
                             sei_message(6, {ue("recovery_frame_cnt", 44), u("exact_match_flag", 1, 1),
                                             u("broken_link_flag", 1, 0), u("changing_slice_group_idc", 2, 0)})));

  const std::vector<Field> packing_head = {ue("frame_packing_arrangement_id", 0),
                                           u("frame_packing_arrangement_cancel_flag", 1, 0)};
  struct Packing {
    int type, frame, quincunx, frame0;
    bool grid;
  };
  // Type 0 is the only one here with quincunx sampling. Grid positions follow for type 3 but not
  // for type 0 or type 5. In type 5 the two views alternate in time, so
  // current_frame_is_frame0_flag is 1 on even frame 4 and 0 on odd frame 5.
  const Packing packings[] = {{3, 4, 0, 0, true}, {0, 4, 1, 0, false}, {5, 4, 0, 1, false}, {5, 5, 0, 0, false}};
  for (const Packing &c : packings) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " frame " << c.frame);
    // Changed in the open encoder, so one encoder serves all four rows.
    h->seq.param.frame_packing = c.type;
    std::vector<Field> f = packing_head;
    std::vector<Field> rest = {u("frame_packing_arrangement_type", 7, c.type),
                               u("quincunx_sampling_flag", 1, c.quincunx),
                               u("content_interpretation_type", 6, 1),
                               u("spatial_flipping_flag", 1, 0),
                               u("frame0_flipped_flag", 1, 0),
                               u("field_views_flag", 1, 0),
                               u("current_frame_is_frame0_flag", 1, c.frame0),
                               u("frame0_self_contained_flag", 1, 0),
                               u("frame1_self_contained_flag", 1, 0)};
    f.insert(f.end(), rest.begin(), rest.end());
    if (c.grid) {
      for (const char *n : {"frame0_grid_position_x", "frame0_grid_position_y", "frame1_grid_position_x",
                            "frame1_grid_position_y"})
        f.push_back(u(n, 4, 0));
    }
    f.push_back(u("frame_packing_arrangement_reserved_byte", 8, 0));
    f.push_back(ue("frame_packing_arrangement_repetition_period", 1));
    f.push_back(u("frame_packing_arrangement_extension_flag", 1, 0));
    std::vector<uint8_t> fp = unit([&](bit_writer_t *s) { sei_frame_packing_write(h, s, c.frame); });
    EXPECT_TRUE(matches_fields(fp.data(), fp.size(), sei_message(45, f)));
  }

  // Two stored operations, with differences 1 and 3. Each is written as operation 1 followed by
  // the difference less one, so 0 and 2, and operation 0 ends the list.
  h->saved_marking.frame_num = 7;
  h->saved_marking.mmco_count = 2;
  h->saved_marking.difference_of_pic_nums[0] = 1;
  h->saved_marking.difference_of_pic_nums[1] = 3;
  std::vector<uint8_t> rm = unit([&](bit_writer_t *s) { sei_dec_ref_pic_marking_write(h, s); });
  EXPECT_TRUE(matches_fields(
      rm.data(), rm.size(),
      sei_message(7, {u("original_idr_flag", 1, 0), ue("original_frame_num", 7), u("original_field_pic_flag", 1, 0),
                      u("adaptive_ref_pic_marking_mode_flag", 1, 1), ue("memory_management_control_operation", 1),
                      ue("difference_of_pic_nums_minus1", 0), ue("memory_management_control_operation", 1),
                      ue("difference_of_pic_nums_minus1", 2), ue("memory_management_control_operation", 0)})));
}

TEST_F(Sei, AccessUnitDelimiter) {
  open();
  const int types[][2] = {{SLICE_TYPE_I, 0}, {SLICE_TYPE_P, 1}, {SLICE_TYPE_B, 2}};
  for (const auto &t : types) {
    // unit() opens an SEI unit here too. That does not matter, since only the payload bytes are
    // compared.
    std::vector<uint8_t> aud = unit([&](bit_writer_t *s) { aud_write(s, t[0]); });
    EXPECT_TRUE(matches_fields(aud.data(), aud.size(), {u("primary_pic_type", 3, t[1])}));
  }
}

// The version message: identifier, text with the options string and the
// build number, NUL included.
TEST_F(Sei, VersionMessage) {
  open();
  std::vector<uint8_t> v = unit([&](bit_writer_t *s) { ASSERT_EQ(sei_version_write(h, s), 0); });
  // Guards the indexing below, which needs the type byte, the size bytes and the 16 identifier
  // bytes.
  ASSERT_GT(v.size(), 20u);
  ASSERT_EQ(v[0], 5);
  // Reads the size back: each FF adds 255 and the first other byte ends it, so FF FF 2D would be
  // 555. Reading starts at 1, behind the type byte.
  size_t at = 1, size = 0;
  while (v[at] == 0xFF) size += v[at++];
  size += v[at++];
  // The bytes read so far, the payload and one trailing byte must account for the whole unit.
  ASSERT_EQ(at + size + 1, v.size());
  const uint8_t uuid[16] = {0x5a, 0x1c, 0x93, 0xe0, 0x7b, 0x42, 0x4d, 0x18,
                            0xa6, 0x3f, 0x0c, 0x75, 0xe9, 0xd2, 0xb4, 0x61};
  EXPECT_EQ(memcmp(&v[at], uuid, 16), 0);
  const char *text = (const char *)&v[at + 16];
  // The size also covers the 16 identifier bytes, so the text with its NUL is size - 16 long.
  ASSERT_EQ(strlen(text) + 1, size - 16) << "the NUL ends the payload";
  // The string belongs to the caller and is released with free at the end.
  char *opts = lorv_param2string(&h->seq.param, 0);
  ASSERT_NE(opts, nullptr);
  EXPECT_NE(strstr(text, opts), nullptr) << text;
  EXPECT_NE(strstr(text, "core 1"), nullptr) << text;
  EXPECT_EQ(strncmp(text, "lorv", 4), 0) << text;
  free(opts);
}

// ---- Order of the units of one access unit --------------------------------

struct Released {
  std::vector<void *> calls;
};
// The release hook gets only the pointer to free, so the record is reached through a global that
// the test sets first.
Released *released;
void release(void *p) { released->calls.push_back(p); }

std::vector<int> sei_types(lorv_t *h) {
  // nal type, or 100 + payloadType for SEI units.
  std::vector<int> out;
  for (int i = 0; i < h->job->out.nal_count; i++) {
    lorv_nal_t *n = &h->job->out.nal[i];
    // Reads just the first byte of the payload type, which is enough for types below 255: a
    // buffering period shows as 100, user data as 105.
    out.push_back(n->type == NAL_SEI ? 100 + n->payload[0] : n->type);
  }
  return out;
}

TEST_F(Sei, AccessUnitOrderOnAKeyframe) {
  param.aud = 1;
  param.repeat_headers = 1;
  // With one thread the buffering period is written in its place at once.
  // LateBufferingPeriodMovesToTheFront covers frame threads.
  param.threads = 1;
  param.rc_method = LORV_RC_ABR;
  param.bitrate = param.vbv_maxrate = param.vbv_bufsize = 5000;
  param.nal_hrd = LORV_NAL_HRD_VBR;
  param.pic_struct = 1;
  param.frame_packing = 3;
  open();
  // Set by hand, so that a marking repetition, shown as 107, is due in this access unit.
  h->saved_marking.pending = 1;

  Released r;
  released = &r;
  uint8_t a[3] = {1, 2, 3}, b[2] = {4, 5};
  // Each entry is size, type and bytes: three bytes of type 5, then two bytes of type 200.
  lorv_sei_payload_t payloads[2] = {{3, 5, a}, {2, 200, b}};
  lorv_sei_t extra = {2, payloads, release};
  int fullness_calls = 0;
  // The lambda passed below captures nothing, so it reaches the counter through a static pointer.
  static int *calls;
  calls = &fullness_calls;
  access_unit_t au = {SLICE_TYPE_I, FRAME_TYPE_I, 1, 0, 0, PIC_STRUCT_PROGRESSIVE, 0, 0, &extra};
  int overhead = write_access_unit_units(h, &au, [](lorv_t *) { (*calls)++; });
  ASSERT_GT(overhead, 0);
  EXPECT_EQ(fullness_calls, 1);
  // The first 5 and the 200 are the caller's messages in their given order; the second 5 is the
  // version message, due on frame 0. The 6 is the recovery point, as this keyframe is not an IDR
  // picture.
  EXPECT_EQ(sei_types(h), (std::vector<int>{NAL_AUD, NAL_SPS, NAL_PPS, 100 + 0, 100 + 5, 100 + 200, 100 + 5, 100 + 6,
                                            100 + 45, 100 + 1, 100 + 7}));
  // The hook gets each payload's bytes first and the array last, since the array is what holds
  // those pointers. The count then drops to 0, so a second pass would find nothing to release.
  EXPECT_EQ(r.calls, (std::vector<void *>{a, b, payloads}));
  EXPECT_EQ(extra.count, 0);
  EXPECT_EQ(h->saved_marking.pending, 0);
  EXPECT_EQ(h->job->out.nal[1].ref_idc, NAL_PRIORITY_HIGHEST);
  EXPECT_EQ(h->job->out.nal[3].ref_idc, NAL_PRIORITY_DISPOSABLE);

  // Each unit books its payload and 5 bytes, one less for the delimiter
  // and the SEI units behind the first unit (3-byte start codes).
  int want = NALU_OVERHEAD;
  for (int i = 0; i < h->job->out.nal_count; i++) {
    lorv_nal_t *n = &h->job->out.nal[i];
    // These units keep the 4-byte start code wherever they stand, as does the first unit of the
    // list whatever its type.
    bool full = n->type == NAL_SPS || n->type == NAL_PPS || (n->type == NAL_SEI && n->payload[0] == 0);
    // For example, the one-byte delimiter at the front books 1 + 5 = 6, while a 6-byte SEI unit
    // further back books 6 + 4 = 10.
    want += n->payload_size + 5 - (full || i == 0 ? 0 : 1);
  }
  EXPECT_EQ(overhead, want);
}

TEST_F(Sei, AccessUnitOverheadByHand) {
  param.aud = 1;
  open();
  // Delimiter (1 byte, first unit) and a user message of 3 bytes (type,
  // size, 3 bytes, trailing byte = 6 bytes, behind the first unit).
  uint8_t a[3] = {1, 2, 3};
  lorv_sei_payload_t payload = {3, 5, a};
  // No release hook is given, as the bytes live on the stack.
  lorv_sei_t extra = {1, &payload, nullptr};
  access_unit_t au = {SLICE_TYPE_P, FRAME_TYPE_P, 0, 0, 1, PIC_STRUCT_PROGRESSIVE, 0, 0, &extra};
  // 5 for the base overhead, 6 for the delimiter and 10 for the message make 21.
  EXPECT_EQ(write_access_unit_units(h, &au, nullptr), 5 + (1 + 5) + (6 + 5 - 1));
  EXPECT_EQ(sei_types(h), (std::vector<int>{NAL_AUD, 105}));
}

// units uses the coding of sei_types(). A pending_marking of 1 sets the flag before the call, but
// 0 leaves it as the earlier rows left it, so the order of the rows matters.
struct OrderCase {
  const char *name;
  int frame_type, slice_type, keyframe, idr, frame_number;
  int pending_marking;
  std::vector<int> units;
};

TEST_F(Sei, AccessUnitUnitsByFrame) {
  param.repeat_headers = 1;
  open();
  const OrderCase cases[] = {
      {"IDR frame 0: headers and version", FRAME_TYPE_IDR, SLICE_TYPE_I, 1, 1, 0, 0, {NAL_SPS, NAL_PPS, 105}},
      {"IDR later: headers only", FRAME_TYPE_IDR, SLICE_TYPE_I, 1, 1, 50, 0, {NAL_SPS, NAL_PPS}},
      {"non-IDR keyframe: recovery point", FRAME_TYPE_I, SLICE_TYPE_I, 1, 0, 50, 0, {NAL_SPS, NAL_PPS, 106}},
      {"P frame: nothing", FRAME_TYPE_P, SLICE_TYPE_P, 0, 0, 51, 0, {}},
      {"B frame keeps a pending marking", FRAME_TYPE_BREF, SLICE_TYPE_B, 0, 0, 52, 1, {}},
      {"P frame repeats it", FRAME_TYPE_P, SLICE_TYPE_P, 0, 0, 53, 1, {107}},
  };
  for (const OrderCase &c : cases) {
    SCOPED_TRACE(c.name);
    // One encoder serves all rows; without the reset, units of earlier rows would show up in the
    // comparison.
    nal_output_reset(&h->job->out);
    if (c.pending_marking) h->saved_marking.pending = 1;
    access_unit_t au = {c.slice_type, c.frame_type, c.keyframe, c.idr, c.frame_number, PIC_STRUCT_PROGRESSIVE, 0, 0,
                        nullptr};
    // Above 0 even for the rows that write no unit, because the base overhead is always counted.
    EXPECT_GT(write_access_unit_units(h, &au, nullptr), 0);
    EXPECT_EQ(sei_types(h), c.units);
  }
  // The B row must not use up the flag, while the last P row writes the repetition and clears it.
  EXPECT_EQ(h->saved_marking.pending, 0);
}

TEST_F(Sei, RecoveryFrameCount) {
  struct Case {
    int open_gop, keyint, bframes, want;
  };
  // min(mb_width - 1, keyint) + bframes - 1 frames, 0 with open GOPs; 640
  // wide is 40 macroblocks.
  const Case cases[] = {{0, 250, 3, 39 + 3 - 1}, {0, 10, 3, 10 + 3 - 1}, {1, 250, 3, 0}};
  // Without repeated headers the recovery point is the only unit, so it can be read from entry 0.
  param.repeat_headers = 0;
  for (const Case &c : cases) {
    param.open_gop = c.open_gop;
    param.keyint = c.keyint;
    param.bframes = c.bframes;
    param.b_pyramid = 0;
    open();
    // A keyframe that is not IDR calls for the recovery point, and frame number 9 avoids the
    // version message of frame 0.
    access_unit_t au = {SLICE_TYPE_I, FRAME_TYPE_I, 1, 0, 9, PIC_STRUCT_PROGRESSIVE, 0, 0, nullptr};
    ASSERT_GT(write_access_unit_units(h, &au, nullptr), 0);
    ASSERT_EQ(h->job->out.nal_count, 1);
    lorv_nal_t *n = &h->job->out.nal[0];
    std::vector<Field> f = sei_message(6, {ue("recovery_frame_cnt", c.want), u("exact_match_flag", 1, 1),
                                           u("broken_link_flag", 1, 0), u("changing_slice_group_idc", 2, 0)});
    EXPECT_TRUE(matches_fields(n->payload, (size_t)n->payload_size, f)) << "open_gop " << c.open_gop;
    // open() would overwrite the pointer, so this encoder is closed here. Setting h to null keeps
    // TearDown from closing the last one a second time.
    lorv_encoder_close(h);
    h = nullptr;
  }
}

// With frame threads the buffering period is written at frame end and put
// behind the leading delimiter and parameter sets.
TEST_F(Sei, LateBufferingPeriodMovesToTheFront) {
  param.aud = 1;
  param.repeat_headers = 1;
  param.threads = 4;
  param.rc_method = LORV_RC_ABR;
  param.bitrate = param.vbv_maxrate = param.vbv_bufsize = 5000;
  param.nal_hrd = LORV_NAL_HRD_VBR;
  open();
  // The late path applies only when several frames are in work at once, so the threads must really
  // have become frame threads.
  ASSERT_GT(h->seq.thread_frames, 1);
  access_unit_t au = {SLICE_TYPE_I, FRAME_TYPE_IDR, 1, 1, 3, PIC_STRUCT_PROGRESSIVE, 0, 0, nullptr};
  ASSERT_GT(write_access_unit_units(h, &au, nullptr), 0);
  EXPECT_EQ(sei_types(h), (std::vector<int>{NAL_AUD, NAL_SPS, NAL_PPS, 101}));  // no buffering period yet
  // A one-byte slice written by hand gives the list a unit behind the headers, as there would be
  // at frame end.
  nal_start(&h->job->out, NAL_SLICE_IDR, NAL_PRIORITY_HIGHEST);
  bs_write(&h->job->out.bs, 8, 0x88);
  bs_flush(&h->job->out.bs);
  ASSERT_EQ(nal_end(&h->job->out), 0);
  // The message is written after the slice, then its entry moves to index 3, behind the delimiter
  // and the parameter sets. The timing message and the slice each shift back by one.
  ASSERT_EQ(write_buffering_period_late(h), 0);
  EXPECT_EQ(sei_types(h), (std::vector<int>{NAL_AUD, NAL_SPS, NAL_PPS, 100, 101, NAL_SLICE_IDR}));
  // The moved slice entry must still point to its own byte, which shows that the payload travelled
  // with the entry.
  EXPECT_EQ(h->job->out.nal[5].payload[0], 0x88);
}

}  // namespace
