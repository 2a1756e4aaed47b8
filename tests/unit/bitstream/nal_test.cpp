// NAL layer: emulation prevention, start codes and sizes, record growth, filler.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <vector>

#include "base/mem.h"
#include "core/nal.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the escape routine alone, with no start code or header byte, and trims the output to the
// end pointer it returns.
Bytes escape(const Bytes &in) {
  // Input followed by the padding the routine may read.
  Bytes src(in);
  // The padding is 0xff because that value never calls for an escape after 00 00, so a payload
  // ending in zeros must come out unchanged.
  src.resize(in.size() + NAL_PAYLOAD_PADDING, 0xff);
  // At worst one byte is added for every two of input, as with a run of zeros; the 8 extra bytes
  // leave slack for short inputs.
  Bytes dst(in.size() * 3 / 2 + 8, 0xEE);
  nal_func_t f;
  nal_func_init(0, &f);
  uint8_t *end = f.nal_escape(dst.data(), src.data(), src.data() + in.size());
  dst.resize((size_t)(end - dst.data()));
  return dst;
}

// Decoder side (clause 7.3.1): drop each 03 that follows 00 00.
Bytes unescape(const Bytes &in) {
  Bytes out;
  int zeros = 0;
  for (uint8_t b : in) {
    // The count restarts after a dropped 03, so in 00 00 03 03 only the first 03 goes and the
    // second is kept as payload.
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Clause 7.4.1: 00 00 00, 00 00 01 and 00 00 02 never occur, and an
// escape 00 00 03 is followed only by 00..03 (or ends the unit).
bool has_emulation(const Bytes &b) {
  // Any three-byte pattern ends at index 2 or later, so shorter units pass without a check.
  for (size_t i = 2; i < b.size(); i++) {
    if (b[i - 2] || b[i - 1]) continue;
    if (b[i] <= 2) return true;
    // A 03 in the last place has no byte after it to judge and is accepted.
    if (b[i] == 3 && i + 1 < b.size() && b[i + 1] > 3) return true;
  }
  return false;
}

struct EscapeCase {
  Bytes in, out;
};

// An inserted 03 ends the zero run, so five zeros get an escape before the third and another
// before the fifth. A payload's own 03 after 00 00 is escaped too, or the decoder would drop it.
const EscapeCase kEscape[] = {
    {{}, {}},
    {{0x00}, {0x00}},
    {{0x00, 0x00}, {0x00, 0x00}},
    {{0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00}},
    {{0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x01}},
    {{0x00, 0x00, 0x02}, {0x00, 0x00, 0x03, 0x02}},
    {{0x00, 0x00, 0x03}, {0x00, 0x00, 0x03, 0x03}},
    {{0x00, 0x00, 0x04}, {0x00, 0x00, 0x04}},
    {{0x00, 0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x00, 0x01}},
    {{0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00}},
    {{0x00, 0x00, 0x03, 0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x03, 0x00, 0x00, 0x03, 0x01}},
    {{0x01, 0x00, 0x00}, {0x01, 0x00, 0x00}},
    {{0x00, 0x01, 0x00, 0x00}, {0x00, 0x01, 0x00, 0x00}},
};

TEST(NalEscape, Cases) {
  for (const EscapeCase &c : kEscape) {
    EXPECT_EQ(escape(c.in), c.out) << "input of " << c.in.size() << " bytes";
  }
}

// 00 00 x at every position of a payload, x = 0..4, including the very end.
TEST(NalEscape, ZeroRunAtEveryPosition) {
  for (int x = 0; x <= 4; x++) {
    // The last start is 9, which puts x on the final byte, 11. The 0x55 around it keeps this the
    // only run of zeros, so at most one escape is due.
    for (size_t at = 0; at + 3 <= 12; at++) {
      Bytes in(12, 0x55);
      in[at] = 0;
      in[at + 1] = 0;
      in[at + 2] = (uint8_t)x;
      // The expected output is everything through the two zeros, then 03 if x is at most 3, then x
      // and the rest.
      Bytes want(in.begin(), in.begin() + (long)at + 2);
      if (x <= 3) want.push_back(0x03);
      want.insert(want.end(), in.begin() + (long)at + 2, in.end());
      EXPECT_EQ(escape(in), want) << "x " << x << " at " << at;
    }
  }
}

// Zero-heavy random payloads: the output has no emulated start code and the
// decoder's removal gives the payload back.
TEST(NalEscape, RoundTripsThroughTheDecoderRule) {
  std::mt19937 rng(7);
  for (int n = 0; n < 300; n++) {
    Bytes in((size_t)(rng() % 64));
    // About eleven bytes in fifteen are zero and the others are 1 to 4, so escapes and near misses
    // are both frequent.
    for (uint8_t &b : in) b = (rng() % 3) ? 0 : (uint8_t)(rng() % 5);
    Bytes out = escape(in);
    EXPECT_FALSE(has_emulation(out));
    EXPECT_EQ(unescape(out), in);
    // Each escape uses up two zeros of input, which bounds the growth at half the payload.
    EXPECT_LE(out.size(), in.size() * 3 / 2 + 1);
  }
}

// A small output state, with units whose raw payloads are given bytes.
class NalOutput : public ::testing::Test {
 protected:
  // The sizes matter to the tests below: four records are soon filled, and the 4096 raw bytes are
  // the base for the growth checks.
  void SetUp() override { ASSERT_EQ(nal_output_alloc(&out, 4096, 4), 0); }
  void TearDown() override { nal_output_free(&out); }
  // Writes one unit through the shared bit writer. The flush stores the pending bits before
  // nal_end closes the unit, and nal_end's result is returned so that callers can provoke its
  // failure.
  int add(int type, int ref_idc, const Bytes &payload) {
    nal_start(&out, type, ref_idc);
    for (uint8_t b : payload) bs_write(&out.bs, 8, b);
    bs_flush(&out.bs);
    return nal_end(&out);
  }
  // Copies the unit's current bytes, so the result stays valid when later framing moves the
  // buffer. Before nal_encapsulate the record still describes the raw payload.
  Bytes framed(int i) {
    return Bytes(out.nal[i].payload, out.nal[i].payload + out.nal[i].payload_size);
  }
  nal_output_t out;
};

// The first unit of a call, the SPS and the PPS get the four-byte start code, the rest three
// bytes. The header byte is ref_idc << 5 | type, so a slice with ref_idc 2 gives 0x41 and an SPS
// with 3 gives 0x67.
TEST_F(NalOutput, StartCodesByPositionAndType) {
  ASSERT_EQ(add(NAL_SLICE, NAL_PRIORITY_HIGH, {0x88, 0x00, 0x00, 0x01}), 0);
  ASSERT_EQ(add(NAL_SLICE, NAL_PRIORITY_HIGH, {0x99}), 0);
  ASSERT_EQ(add(NAL_SPS, NAL_PRIORITY_HIGHEST, {0x42}), 0);
  ASSERT_EQ(add(NAL_PPS, NAL_PRIORITY_HIGHEST, {0xCE}), 0);
  ASSERT_EQ(add(NAL_SEI, NAL_PRIORITY_DISPOSABLE, {0x05}), 0);
  int size = nal_encapsulate(&out, 0, 1);

  const Bytes want[] = {
      {0, 0, 0, 1, 0x41, 0x88, 0x00, 0x00, 0x03, 0x01},  // first unit of the call: long, even a slice
      {0, 0, 1, 0x41, 0x99},
      {0, 0, 0, 1, 0x67, 0x42},
      {0, 0, 0, 1, 0x68, 0xCE},
      {0, 0, 1, 0x06, 0x05},
  };
  int total = 0;
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(framed(i), want[i]) << "unit " << i;
    // The third byte tells the forms apart: 0 in 00 00 00 01, 1 in 00 00 01.
    EXPECT_EQ(out.nal[i].long_startcode, want[i][2] == 0) << "unit " << i;
    total += (int)want[i].size();
  }
  EXPECT_EQ(size, total);
  // The units lie back to back from the first one.
  EXPECT_EQ(out.nal[4].payload + out.nal[4].payload_size, out.nal[0].payload + total);
}

TEST_F(NalOutput, SizePrefixWithoutAnnexB) {
  // The big-endian prefix counts the header and the escaped payload but not itself. The first
  // unit's four bytes become five with the escape, plus the header 6; the second is 300 + 1 = 301,
  // or 0x012D.
  ASSERT_EQ(add(NAL_SPS, NAL_PRIORITY_HIGHEST, {0x64, 0x00, 0x00, 0x00}), 0);
  ASSERT_EQ(add(NAL_SLICE_IDR, NAL_PRIORITY_HIGHEST, Bytes(300, 0x11)), 0);
  int size = nal_encapsulate(&out, 0, 0);
  EXPECT_EQ(framed(0), (Bytes{0, 0, 0, 6, 0x67, 0x64, 0x00, 0x00, 0x03, 0x00}));
  EXPECT_EQ(out.nal[0].payload_size, 6 + 4);
  Bytes second = framed(1);
  ASSERT_EQ(second.size(), 4u + 301u);
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 5), (Bytes{0, 0, 0x01, 0x2D, 0x65}));
  EXPECT_EQ(size, 10 + 305);
}

TEST_F(NalOutput, PayloadIsFollowedByPadding) {
  ASSERT_EQ(add(NAL_SEI, 0, {0x01, 0x02, 0x03}), 0);
  // Before framing, the size is the raw payload alone: no header byte, no start code.
  EXPECT_EQ(out.nal[0].payload_size, 3);
  for (int i = 0; i < NAL_PAYLOAD_PADDING; i++) EXPECT_EQ(out.nal[0].payload[3 + i], 0xff) << i;
}

TEST_F(NalOutput, RecordArrayGrowsKeepingEarlierRecords) {
  for (int i = 0; i < 9; i++) ASSERT_EQ(add(NAL_SEI, 0, {(uint8_t)(0x10 + i)}), 0);
  EXPECT_EQ(out.nal_count, 9);
  // Nine units need room for ten records, since nal_end also secures the slot that the next
  // nal_start will fill.
  EXPECT_GE(out.nal_capacity, 10);
  int size = nal_encapsulate(&out, 0, 1);
  // The first unit takes a long start code, a header and one byte, 6 in all; the other eight take
  // 5 each, for a total of 46.
  EXPECT_EQ(size, 4 + 1 + 1 + 8 * (3 + 1 + 1));
  for (int i = 0; i < 9; i++) {
    ASSERT_GT(out.nal[i].payload_size, 0);
    EXPECT_EQ(out.nal[i].payload[out.nal[i].payload_size - 1], 0x10 + i) << "unit " << i;
  }
}

TEST_F(NalOutput, FailedGrowthKeepsRecords) {
  ASSERT_EQ(add(NAL_SEI, 0, {0x21}), 0);
  ASSERT_EQ(add(NAL_SEI, 0, {0x22}), 0);
  ASSERT_EQ(add(NAL_SEI, 0, {0x23}), 0);
  // Makes the next allocation fail. The fourth unit fills the last of four records, so its nal_end
  // has to grow the array; passing 0 afterwards restores normal allocation.
  lorv_mem_fail_after(1);
  EXPECT_EQ(add(NAL_SEI, 0, {0x24}), -1);
  lorv_mem_fail_after(0);
  EXPECT_EQ(out.nal_capacity, 4);
  // The fourth unit counts as well: its record was complete before the growth failed.
  for (int i = 0; i < 4; i++) EXPECT_EQ(out.nal[i].payload[0], 0x21 + i);
}

TEST_F(NalOutput, FailedFramingBufferKeepsEarlierUnits) {
  ASSERT_EQ(add(NAL_SPS, 3, {0x42}), 0);
  ASSERT_EQ(nal_encapsulate(&out, 0, 1), 6);
  Bytes first = framed(0);
  ASSERT_EQ(add(NAL_SLICE, 2, Bytes(2000, 0x77)), 0);
  lorv_mem_fail_after(1);
  // Framing starts at unit 1, whose 2000 bytes need a larger buffer than the one made for six
  // bytes. When that allocation fails, unit 0 must still point to readable, unchanged bytes.
  EXPECT_EQ(nal_encapsulate(&out, 1, 1), -1);
  lorv_mem_fail_after(0);
  EXPECT_EQ(framed(0), first);
}

// Framing after units already framed (filler after the slices) must not
// overrun the buffer the earlier units fill.
TEST_F(NalOutput, LaterFramingGrowsPastEarlierUnits) {
  // A payload of zeros grows most in escaping: 3000 bytes gain 1499, and with the start code and
  // header the unit takes 4504.
  ASSERT_EQ(add(NAL_SLICE, 2, Bytes(3000, 0x00)), 0);
  int first = nal_encapsulate(&out, 0, 1);
  ASSERT_GT(first, 3000);
  Bytes saved = framed(0);
  // Asks for 500 bytes more than the framing buffer has left, so it must grow while it already
  // holds the slice.
  int filler = nal_write_filler(&out, out.nal_buffer_size - first + 500, 0, 1);
  ASSERT_GT(filler, 0);
  EXPECT_LE(first + filler, out.nal_buffer_size);
  EXPECT_EQ(framed(0), saved);
  // The slice's record has to follow the buffer to its new place, with the filler directly behind
  // it.
  EXPECT_EQ(out.nal[1].payload, out.nal[0].payload + first);
}

struct FillerCase {
  int filler, slice_max_size, annexb;
  std::vector<int> unit_sizes;  // framed size of each filler unit
};

// With Annex B a unit costs at least 5 bytes: start code, header and the final 0x80. For 203 with
// a limit of 100, two full units would leave 3, too few for a third, so the second is cut to 98
// and the last takes 5.
const FillerCase kFiller[] = {
    {100, 0, 1, {100}},
    {100, 0, 0, {100}},
    {5, 0, 1, {5}},
    {3, 0, 1, {5}},  // a unit costs its overhead even when less was asked
    {250, 100, 1, {100, 100, 50}},
    {203, 100, 1, {100, 98, 5}},  // leaves room for the overhead of the last unit
};

TEST(NalFiller, UnitSizes) {
  for (const FillerCase &c : kFiller) {
    SCOPED_TRACE(::testing::Message() << "filler " << c.filler << " max " << c.slice_max_size << " annexb " << c.annexb);
    nal_output_t out;
    ASSERT_EQ(nal_output_alloc(&out, 4096, 4), 0);
    // A slice before the filler, so that filler units are never first.
    nal_start(&out, NAL_SLICE, 2);
    bs_write(&out.bs, 8, 0x9A);
    bs_flush(&out.bs);
    ASSERT_EQ(nal_end(&out), 0);
    int frame = nal_encapsulate(&out, 0, c.annexb);
    int added = nal_write_filler(&out, c.filler, c.slice_max_size, c.annexb);
    ASSERT_EQ(out.nal_count, 1 + (int)c.unit_sizes.size());
    int sum = 0;
    for (size_t i = 0; i < c.unit_sizes.size(); i++) {
      lorv_nal_t *nal = &out.nal[1 + i];
      EXPECT_EQ(nal->type, NAL_FILLER);
      EXPECT_EQ(nal->ref_idc, 0);
      EXPECT_EQ(nal->payload_size, c.unit_sizes[i]) << "unit " << i;
      int head = c.annexb ? 4 : 5;  // 00 00 01 or 4-byte size, then the header byte
      // With ref_idc 0 the header byte is simply the unit type.
      EXPECT_EQ(nal->payload[head - 1], NAL_FILLER);
      for (int k = head; k < nal->payload_size - 1; k++) ASSERT_EQ(nal->payload[k], 0xff) << k;
      EXPECT_EQ(nal->payload[nal->payload_size - 1], 0x80);
      sum += nal->payload_size;
    }
    // The return value is what was really added, which can exceed the request: asking for 3 adds
    // 5.
    EXPECT_EQ(added, sum);
    EXPECT_EQ(out.nal[1].payload, out.nal[0].payload + frame);
    nal_output_free(&out);
  }
}

// The opaque pointer carries the test's vector. The bytes are copied because the payload lies in
// the output state's own buffer, which later units may move.
void record_unit(lorv_t *h, lorv_nal_t *nal, void *opaque) {
  (void)h;
  auto *seen = (std::vector<Bytes> *)opaque;
  seen->emplace_back(nal->payload, nal->payload + nal->payload_size);
}

TEST_F(NalOutput, CallbackGetsRawUnitsAndNothingIsFramed) {
  std::vector<Bytes> seen;
  out.nalu_process = record_unit;
  out.nalu_opaque = &seen;
  ASSERT_EQ(add(NAL_SLICE, 2, {0x00, 0x00, 0x01}), 0);
  ASSERT_EQ(add(NAL_SLICE, 2, {0x44, 0x55}), 0);
  // With a callback set, the size is the sum of the raw payloads, 3 + 2, without headers or start
  // codes, and 00 00 01 reaches the callback unescaped.
  EXPECT_EQ(nal_encapsulate(&out, 0, 1), 5);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (Bytes{0x00, 0x00, 0x01}));
  // The framing buffer is created only when something is framed, so here it stays null.
  EXPECT_EQ(out.nal_buffer, nullptr);
}

TEST_F(NalOutput, RawGrowthMovesWriterAndRecords) {
  ASSERT_EQ(add(NAL_SPS, 3, {0x01, 0x02}), 0);
  nal_start(&out, NAL_SLICE, 2);
  bs_write(&out.bs, 8, 0xAB);
  // Twelve bits leave the writer in the middle of a byte when the buffer grows, so its pending
  // bits must survive the move; the 0xD written afterwards completes the byte 0xCD.
  bs_write(&out.bs, 4, 0xC);
  ptrdiff_t shift = 0;
  uint8_t *old = out.raw_bitstream;
  ASSERT_EQ(nal_grow_raw(&out, 10000, &shift), 0);
  EXPECT_EQ(out.raw_size, 4096 + 10000);
  // The reported shift is the distance the buffer moved, which is what a caller needs to correct
  // its own pointers into it.
  EXPECT_EQ(out.raw_bitstream - old, shift);
  bs_write(&out.bs, 4, 0xD);
  bs_flush(&out.bs);
  ASSERT_EQ(nal_end(&out), 0);
  // The closed unit's record must point into the new buffer too, not only the writer.
  EXPECT_EQ(out.nal[0].payload, out.raw_bitstream);
  EXPECT_EQ(nal_encapsulate(&out, 0, 1), 7 + 6);
  EXPECT_EQ(framed(1), (Bytes{0, 0, 1, 0x41, 0xAB, 0xCD}));
}

TEST_F(NalOutput, FailedRawGrowthKeepsTheOldBuffer) {
  nal_start(&out, NAL_SLICE, 2);
  bs_write(&out.bs, 8, 0xAB);
  uint8_t *old = out.raw_bitstream;
  lorv_mem_fail_after(1);
  // The shift argument may be null. On failure both the buffer and its recorded size stay as they
  // were, so the unit in progress keeps its storage.
  EXPECT_EQ(nal_grow_raw(&out, 10000, nullptr), -1);
  lorv_mem_fail_after(0);
  EXPECT_EQ(out.raw_bitstream, old);
  EXPECT_EQ(out.raw_size, 4096);
}

}  // namespace
