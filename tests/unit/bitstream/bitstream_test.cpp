// Bit writer: code words, word boundaries, unaligned starts and alignment.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>

#include "core/bitstream.h"
#include "tests/unit/bitstream/bit_packer.h"

using lorv_test::bits_of;
using lorv_test::BitPacker;

namespace {

// The buffer is refilled with 0xA5 before each test, so a byte the writer was not meant to touch
// stays recognisable. Tests drive a bit_writer_t over it and compare the result as text of '0' and
// '1'.
class BitWriter : public ::testing::Test {
 protected:
  void SetUp() override { memset(buf, 0xA5, sizeof(buf)); }
  // The bits written so far, without the ones that preceded the start.
  std::string written(const bit_writer_t &s, const uint8_t *at) {
    // Flushing a copy lets the caller go on writing with its own state. The position is read
    // before the flush, so it counts only the bits really written.
    bit_writer_t copy = s;
    int pos = bs_pos(&copy);
    bs_flush(&copy);
    // The writer's start can lie below the address given to bs_init, and bs_pos counts from there;
    // with `at` three bytes past start, 24 bits are skipped. The length rounds up to whole bytes
    // and substr cuts back: 13 bits read two bytes and keep 13.
    int skip = (int)(at - s.start) * 8;
    return bits_of(s.start, (size_t)(pos + 7) / 8).substr((size_t)skip, (size_t)(pos - skip));
  }
  // The alignment makes buf + 16 + offset lie exactly offset bytes past a word boundary, which the
  // unaligned-start test relies on.
  alignas(16) uint8_t buf[4096];
};

enum Op { OP_U, OP_UE, OP_UE_BIG, OP_SE, OP_TE1, OP_TE2, OP_W32 };

// Only OP_U uses n. The value travels as int64_t so that one table column can hold both -300 and
// 0xFFFFFFFE, and is narrowed here to what each call takes.
void apply(bit_writer_t *s, Op op, int n, int64_t v) {
  switch (op) {
    case OP_U: bs_write(s, n, (uint32_t)v); break;
    case OP_UE: bs_write_ue(s, (int)v); break;
    case OP_UE_BIG: bs_write_ue_big(s, (uint32_t)v); break;
    case OP_SE: bs_write_se(s, (int)v); break;
    case OP_TE1: bs_write_te(s, 1, (int)v); break;
    case OP_TE2: bs_write_te(s, 2, (int)v); break;
    case OP_W32: bs_write32(s, (uint32_t)v); break;
  }
}

// Gives the predicted length for the variable-length forms. The fixed-length ones have no size
// function and yield -1, which can equal no string length.
int size_of(Op op, int64_t v) {
  switch (op) {
    case OP_UE: return bs_size_ue((int)v);
    case OP_UE_BIG: return bs_size_ue_big((uint32_t)v);
    case OP_SE: return bs_size_se((int)v);
    case OP_TE1: return bs_size_te(1, (int)v);
    case OP_TE2: return bs_size_te(2, (int)v);
    default: return -1;
  }
}

// The expected code word is spelled out as text, so its strlen is also the expected size in bits.
struct CodeCase {
  Op op;
  int64_t value;
  const char *bits;
};

// Code words worked out by hand from clause 9.1 (codeNum = v for ue,
// 2v - 1 / -2v for se, the inverted bit for te with range 1).
const CodeCase kCodeWords[] = {
    {OP_UE, 0, "1"},
    {OP_UE, 1, "010"},
    {OP_UE, 2, "011"},
    {OP_UE, 3, "00100"},
    {OP_UE, 6, "00111"},
    {OP_UE, 7, "0001000"},
    {OP_UE, 254, "000000011111111"},
    {OP_UE_BIG, 0, "1"},
    {OP_UE_BIG, 254, "000000011111111"},
    {OP_UE_BIG, 255, "00000000100000000"},
    {OP_UE_BIG, 65534, "000000000000000" "1111111111111111"},
    {OP_UE_BIG, 65535, "0000000000000000" "10000000000000000"},
    {OP_UE_BIG, 0xFFFFFFFE, "0000000000000000000000000000000" "11111111111111111111111111111111"},
    {OP_SE, 0, "1"},
    {OP_SE, 1, "010"},
    {OP_SE, -1, "011"},
    {OP_SE, 2, "00100"},
    {OP_SE, -2, "00101"},
    {OP_SE, 127, "000000011111110"},
    {OP_SE, -128, "00000000100000001"},
    {OP_SE, 200, "00000000110010000"},
    {OP_SE, -300, "0000000001001011001"},
    {OP_TE1, 0, "1"},
    {OP_TE1, 1, "0"},
    {OP_TE2, 0, "1"},
    {OP_TE2, 1, "010"},
};

TEST_F(BitWriter, CodeWordsAndTheirSizes) {
  for (const CodeCase &c : kCodeWords) {
    SCOPED_TRACE(::testing::Message() << "op " << c.op << " value " << c.value);
    // The leads are 0, 7, 14, 21 and 28 bits. After 28, a five-bit code already crosses bit 32; a
    // lead of 0 also requires that a zero-bit write adds nothing.
    for (int lead = 0; lead < 32; lead += 7) {  // also across a word boundary
      bit_writer_t s;
      bs_init(&s, buf, sizeof(buf));
      bs_write(&s, lead, 0);
      apply(&s, c.op, 0, c.value);
      EXPECT_EQ(written(s, buf).substr((size_t)lead), c.bits) << "after " << lead << " bits";
      EXPECT_EQ(size_of(c.op, c.value), (int)strlen(c.bits));
    }
  }
}

TEST_F(BitWriter, SizesMatchWrittenLengths) {
  // Each call starts a fresh writer on the aligned buffer, where the position begins at 0, so the
  // position after one code is that code's length.
  auto len = [&](Op op, int64_t v) {
    bit_writer_t s;
    bs_init(&s, buf, sizeof(buf));
    apply(&s, op, 0, v);
    return bs_pos(&s);
  };
  for (int v = 0; v < 255; v++) EXPECT_EQ(bs_size_ue(v), len(OP_UE, v)) << v;
  // The values sit around points where the length steps: 254 takes 15 bits and 255 takes 17, 65534
  // takes 31 and 65535 takes 33. The last one reaches 63 bits, the longest code here.
  for (int64_t v : {0LL, 1LL, 254LL, 255LL, 256LL, 511LL, 65534LL, 65535LL, 65536LL, 1000000LL, 0xFFFFFFFELL})
    EXPECT_EQ(bs_size_ue_big((uint32_t)v), len(OP_UE_BIG, v)) << v;
  for (int v = -2000; v <= 2000; v++) EXPECT_EQ(bs_size_se(v), len(OP_SE, v)) << v;
}

// A long random mix of every write form against the packer catches any
// word-boundary fault (a bit lost or doubled where a word is stored).
TEST_F(BitWriter, RandomMixMatchesPacker) {
  // The fixed seed replays the same sequence on every run, so a failure can be reproduced.
  std::mt19937 rng(1234);
  bit_writer_t s;
  bs_init(&s, buf, sizeof(buf));
  BitPacker ref;
  // The loop stops 968 bits short of the buffer's end, while the longest single write is 63 bits,
  // so no write can run past it.
  for (int i = 0; i < 2000 && bs_pos(&s) < 8 * 4000 - 200; i++) {
    int kind = (int)(rng() % 6);
    if (kind == 0) {
      int n = (int)(rng() % 33);
      // The packer ignores bits above n, so the value is masked to hand the writer no stray high
      // bits. A width of 32 takes the draw as it is, and a width of 0 gives 0.
      uint32_t v = n == 32 ? rng() : (uint32_t)(rng() & ((1ull << n) - 1));
      bs_write(&s, n, v);
      ref.put_u(n, v);
    } else if (kind == 1) {
      int v = (int)(rng() % 255);
      bs_write_ue(&s, v);
      ref.put_ue((uint64_t)v);
    } else if (kind == 2) {
      // The random shift spreads the values over all code lengths; unshifted draws would nearly
      // all be close to 32 bits wide.
      uint32_t v = rng() >> (rng() % 32);
      // The code word is built from v + 1, which for 0xFFFFFFFF would no longer fit in 32 bits.
      if (v == 0xFFFFFFFF) v--;
      bs_write_ue_big(&s, v);
      ref.put_ue(v);
    } else if (kind == 3) {
      int v = (int)(rng() % 20001) - 10000;
      bs_write_se(&s, v);
      ref.put_se(v);
    } else if (kind == 4) {
      uint32_t v = rng();
      bs_write32(&s, v);
      ref.put_u(32, v);
    } else {
      uint32_t bit = rng() & 1;
      bs_write1(&s, bit);
      ref.put_u(1, bit);
    }
  }
  ASSERT_EQ(bs_pos(&s), (int)ref.bits().size());
  EXPECT_EQ(written(s, buf), ref.bits());
}

// Starts one to three bytes past a word boundary and checks that the bytes sharing the first word
// survive. The payload is 3 + 11 + 32 = 46 bits, which the trailing bits bring to 48, or six
// bytes.
TEST_F(BitWriter, UnalignedStartKeepsPrecedingBytes) {
  for (int offset = 1; offset <= 3; offset++) {
    SCOPED_TRACE(offset);
    memset(buf, 0xA5, sizeof(buf));
    uint8_t *at = buf + 16 + offset;
    bit_writer_t s;
    bs_init(&s, at, 64);
    // The position counts from the aligned word, so it begins at 8, 16 or 24 rather than 0.
    EXPECT_EQ(bs_pos(&s), 8 * offset);
    BitPacker ref;
    bs_write(&s, 3, 5);
    ref.put_u(3, 5);
    bs_write_ue(&s, 37);
    ref.put_ue(37);
    bs_write32(&s, 0xDEADBEEF);
    ref.put_u(32, 0xDEADBEEF);
    bs_rbsp_trailing(&s);
    ref.trailing();
    bs_flush(&s);
    std::vector<uint8_t> want = ref.bytes();
    for (int i = 0; i < 16 + offset; i++) ASSERT_EQ(buf[i], 0xA5) << "byte " << i << " before the start";
    EXPECT_EQ(bits_of(at, want.size()), ref.bits());
    EXPECT_EQ(s.cur, at + want.size());
  }
}

// Rounds of 5 to 10 bits, each padded to a byte, end at bytes 1, 2, 3, 4, 6 and 8, so realigning
// is tried from every offset within a word.
TEST_F(BitWriter, FlushThenRealignContinuesTheStream) {
  bit_writer_t s;
  bs_init(&s, buf, sizeof(buf));
  BitPacker ref;
  for (int round = 0; round < 6; round++) {
    bs_write(&s, 5 + round, (uint32_t)round);
    ref.put_u(5 + round, (uint64_t)round);
    bs_align_0(&s);
    ref.zero_align();
    EXPECT_EQ(s.cur, buf + ref.bits().size() / 8);
    // Realigning puts cur back on a four-byte boundary but must leave the logical position
    // unchanged, so the next write continues after the bytes already stored.
    bs_realign(&s);
    EXPECT_EQ((uintptr_t)s.cur & 3, 0u);
    EXPECT_EQ(bs_pos(&s), (int)ref.bits().size());
  }
  bs_flush(&s);
  EXPECT_EQ(bits_of(buf, ref.bits().size() / 8), ref.bits());
}

// Each string holds the leading ones as well as the padding. The 10 form and the trailing bits
// differ only at a byte boundary: after 8 bits the first adds nothing, the second a whole byte
// 10000000.
struct AlignCase {
  int lead_bits;  // ones written first
  const char *after_align_0;
  const char *after_align_1;
  const char *after_align_10;
  const char *after_trailing;
};

const AlignCase kAlign[] = {
    {0, "", "", "", "10000000"},
    {1, "10000000", "11111111", "11000000", "11000000"},
    {7, "11111110", "11111111", "11111111", "11111111"},
    {8, "11111111", "11111111", "11111111", "1111111110000000"},
    {13, "1111111111111000", "1111111111111111", "1111111111111100", "1111111111111100"},
};

TEST_F(BitWriter, AlignmentForms) {
  for (const AlignCase &c : kAlign) {
    SCOPED_TRACE(c.lead_bits);
    const char *want[4] = {c.after_align_0, c.after_align_1, c.after_align_10, c.after_trailing};
    for (int form = 0; form < 4; form++) {
      bit_writer_t s;
      bs_init(&s, buf, sizeof(buf));
      for (int i = 0; i < c.lead_bits; i++) bs_write1(&s, 1);
      if (form == 0) bs_align_0(&s);
      if (form == 1) bs_align_1(&s);
      if (form == 2) bs_align_10(&s);
      if (form == 3) bs_rbsp_trailing(&s);
      EXPECT_EQ(written(s, buf), want[form]) << "form " << form;
    }
  }
}

// The table is indexed by code + 1, so entry 255 is the length of ue(254), 15 bits. Index 0
// belongs to no code word but must still hold 1.
TEST(UeSizeTable, IsTheExpGolombLength) {
  EXPECT_EQ(ue_size_table[0], 1);
  for (int v = 1; v < 256; v++) {
    // Finds the highest set bit by counting up: 37 gives 5, hence a length of 11.
    int log2 = 0;
    while ((v >> (log2 + 1)) != 0) log2++;
    EXPECT_EQ(ue_size_table[v], 2 * log2 + 1) << v;
  }
}

}  // namespace
