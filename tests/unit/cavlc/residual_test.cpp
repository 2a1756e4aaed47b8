// Residual blocks of clause 9.2: hand-derived bit strings, a round trip through a parser written from the standard, counting, and level overflow.
#include <map>
#include <random>
#include <tuple>

#include "encoder/entropy/cavlc_tables.h"
#include "tests/unit/cavlc/cavlc_fixture.h"

namespace cavlc_test {
namespace {

// Chroma format a block needs: chroma DC carries it in its nC.
int format_for(int nc) { return nc == -2 ? 2 : 1; }

// One row of the table below. The writer's output for coef must equal bits once squeeze has taken
// out the spaces, which only separate the syntax elements. A new row needs its bits worked out by
// hand, not copied from the encoder, or it proves nothing.
struct HandBlock {
  const char *name;
  // Together with nc this picks the block size through block_size_of, so coef may hold fewer
  // entries than the block and the rest counts as zero.
  int cat;
  int nc;
  // Decides how large a level may be: the 77 rows stop at +-2064, while the rows with level_prefix
  // 16 and more use 100.
  int profile_idc;
  std::vector<int> coef;  // scan order; 15-coefficient blocks from their first AC coefficient
  const char *bits;       // coeff_token, trailing-one signs, levels, total_zeros, run_before
};

// Every string below was worked out from clause 9.2 with Tables 9-5 to 9-10.
const HandBlock hand_blocks[] = {
    {"scan 0,3,-1,0,0,-1,1,0,1: three trailing ones, a fourth +-1 coded as a level", DCT_LUMA_4x4, 0, 100,
     {0, 3, -1, 0, 0, -1, 1, 0, 1}, "0000100 001 01 0010 110 10 11 01 1"},
    {"scan 0,3,0,1,-1,-1,0,1", DCT_LUMA_4x4, 1, 100, {0, 3, 0, 1, -1, -1, 0, 1}, "0000100 011 1 0010 111 10 1 1 01"},
    {"+1 -1 +1 then +3 at suffix length 0", DCT_LUMA_4x4, 0, 100, {3, 1, -1, 1}, "000011 010 00001 00011"},
    {"a lone 2 is coded as 1", DCT_LUMA_4x4, 0, 100, {2}, "000101 1 1"},
    {"suffix length grows 0, 2, 3", DCT_LUMA_4x4, 0, 100, {10, -7, 4}, "000000111 00001 000101 001010 0101"},
    {"level_prefix 14 with its 4-bit suffix", DCT_LUMA_4x4, 0, 100, {9}, "000101 00000000000000 1 0000 1"},
    {"level_prefix 14, largest suffix", DCT_LUMA_4x4, 0, 100, {-16}, "000101 00000000000000 1 1111 1"},
    {"level_prefix 15 at suffix length 0", DCT_LUMA_4x4, 0, 100, {17},
     "000101 000000000000000 1 000000000000 1"},
    {"level_prefix 15 at suffix length 1", DCT_LUMA_4x4, 0, 100, {16, 2},
     "00000111 1 000000000000000 1 000000000000 111"},
    {"level beyond -64..63 at suffix length 1", DCT_LUMA_4x4, 0, 100, {100, 2},
     "00000111 1 000000000000000 1 000010101000 111"},
    {"negative level beyond -64..63", DCT_LUMA_4x4, 0, 100, {-100, 2},
     "00000111 1 000000000000000 1 000010101001 111"},
    {"15 AC coefficients: no total_zeros", DCT_LUMA_AC, 0, 100, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
     "0000000000001100 000 1 10 10 10 10 10 10 10 10 10 10 10"},
    {"the same 15 in a 16-coefficient block: total_zeros 0", DCT_LUMA_4x4, 0, 100,
     {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, "0000000000001100 000 1 10 10 10 10 10 10 10 10 10 10 10 0"},
    {"16 coefficients start at suffix length 1", DCT_LUMA_4x4, 0, 100,
     {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
     "0000000000000100 10 010 010 010 010 010 010 010 010 010 010 010 010 010 010 010"},
    {"run of 14 with more than 6 zeros left", DCT_LUMA_4x4, 0, 100, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
     "001 00 000000 00000000001"},
    {"run of 7 with 7 zeros left", DCT_LUMA_4x4, 0, 100, {1, 0, 0, 0, 0, 0, 0, 0, 1}, "001 00 0011 0001"},
    {"interleaved 8x8 list", DCT_LUMA_8x8, 0, 100, {0, 1}, "01 0 011"},
    {"chroma DC 4:2:0", DCT_CHROMA_DC, -1, 100, {2, -1, 0, 1}, "0000010 01 1 0 0"},
    {"chroma DC 4:2:2", DCT_CHROMA_DC, -2, 100, {0, 0, 5, 0, 0, 0, -1, 0}, "0001101 1 0000001 110 010"},
    {"4:4:4 Cb block takes the luma tables", DCT_CHROMAU_4x4, 0, 100, {2}, "000101 1 1"},
    // High profiles: level_prefix above 15.
    {"3000: level_prefix 16, suffix 1870", DCT_LUMA_4x4, 0, 100, {3000},
     "000101 0000000000000000 1 0011101001110 1"},
    {"2065: first code of level_prefix 16", DCT_LUMA_4x4, 0, 100, {2065},
     "000101 0000000000000000 1 0000000000000 1"},
    {"6160: last code of level_prefix 16", DCT_LUMA_4x4, 0, 100, {6160},
     "000101 0000000000000000 1 1111111111110 1"},
    {"6161: first code of level_prefix 17", DCT_LUMA_4x4, 0, 100, {6161},
     "000101 00000000000000000 1 00000000000000 1"},
    {"-32768: level_prefix 19", DCT_LUMA_4x4, 0, 100, {-32768},
     "000101 0000000000000000000 1 0000111111011111 1"},
    // Main profile: the largest level that fits level_prefix 15.
    {"2064 in Main", DCT_LUMA_4x4, 0, 77, {2064}, "000101 000000000000000 1 111111111110 1"},
    {"-2064 in Main", DCT_LUMA_4x4, 0, 77, {-2064}, "000101 000000000000000 1 111111111111 1"},
};

// Copies coef to the front of a zeroed block. Nothing checks the length, so coef must not have
// more than size entries, and values must fit 16 bits, as -32768 still does.
std::vector<int16_t> block_of(const std::vector<int> &coef, int size) {
  std::vector<int16_t> b((size_t)size, 0);
  for (size_t i = 0; i < coef.size(); i++) b[i] = (int16_t)coef[i];
  return b;
}

// Gives the maximum coefficient count, which decides whether total_zeros is present. The
// 15-coefficient AC blocks lack the DC position, and an 8x8 category counts as 16 because its list
// is one interleaved quarter. Only chroma DC looks at nc: 8 for -2, else 4.
int block_size_of(int cat, int nc) {
  if (cat == DCT_CHROMA_DC) return nc == -2 ? 8 : 4;
  return cat == DCT_LUMA_AC || cat == DCT_CHROMA_AC || cat == DCT_CHROMAU_AC || cat == DCT_CHROMAV_AC ? 15 : 16;
}

// Runs the writer and the size counter on the same block, so a row fails if either strays from the
// hand-made string.
TEST(CavlcResidual, HandDerivedBlocks) {
  CavlcWriter wr;
  for (const HandBlock &c : hand_blocks) {
    SCOPED_TRACE(c.name);
    wr.reset();
    // One writer serves the whole table, so profile and chroma format are set again for each row
    // after the reset.
    wr.w.profile_idc = c.profile_idc;
    wr.w.chroma_format = format_for(c.nc);
    std::vector<int16_t> b = block_of(c.coef, block_size_of(c.cat, c.nc));
    int nonzero = 0;
    // The return value under test is the number of nonzero coefficients, not of bits:
    // 0,3,-1,0,0,-1,1,0,1 must return 5.
    for (int v : c.coef) nonzero += v != 0;
    EXPECT_EQ(cavlc_block_residual(&wr.w, c.cat, c.nc, b.data()), nonzero);
    EXPECT_EQ(wr.bits(), squeeze(c.bits));
    EXPECT_EQ(wr.w.overflow, 0);
    EXPECT_EQ(cavlc_block_size(&wr.w, c.cat, c.nc, b.data()), (int)squeeze(c.bits).size());
  }
}

// With no coefficients the block consists of its coeff_token alone. The nC values sit on both
// edges of their classes (1 and 2, 3 and 4, 7 and 8), so a threshold that is off by one picks a
// wrong string.
TEST(CavlcResidual, EmptyBlockOfEachClass) {
  const struct {
    int nc;
    const char *bits;
  } cases[] = {{0, "1"},      {1, "1"},      {2, "11"}, {3, "11"}, {4, "1111"},
               {7, "1111"},   {8, "000011"}, {16, "000011"}, {-1, "01"}, {-2, "1"}};
  CavlcWriter wr;
  int16_t zero[16] = {};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.nc);
    wr.reset();
    wr.w.chroma_format = format_for(c.nc);
    int cat = c.nc < 0 ? DCT_CHROMA_DC : DCT_LUMA_4x4;
    EXPECT_EQ(cavlc_block_residual(&wr.w, cat, c.nc, zero), 0);
    EXPECT_EQ(wr.bits(), c.bits);
  }
}

// Uses the levels just past the Main limit and the ends of the 16-bit range. At suffix length 0,
// level_prefix 15 reaches levelCode 15 + 15 + 2 + 4095 = 4127, which is -2064; 2065 needs 4128 and
// so level_prefix 16.
TEST(CavlcResidual, LevelsBeyondMainProfileSetOverflow) {
  // 3000 needs level_prefix 16 (levelCode 5966 after the prefix-15 offsets).
  const int levels[] = {3000, 2065, -2065, -32768, 32767};
  CavlcWriter wr;
  for (int level : levels) {
    SCOPED_TRACE(level);
    int16_t b[16] = {(int16_t)level};
    wr.reset();
    wr.w.profile_idc = 77;
    cavlc_block_residual(&wr.w, DCT_LUMA_4x4, 0, b);
    EXPECT_EQ(wr.w.overflow, 1);
    // Position after the overflowing write, the base to which the expected 2000-bit penalty is
    // added.
    int written = wr.pos();
    // Counting charges the penalty instead, and reports nothing.
    cavlc_t counting = wr.w;
    // The copy still has the flag from the write above. It is cleared so that the check below sees
    // only what counting does.
    counting.overflow = 0;
    EXPECT_EQ(cavlc_block_size(&counting, DCT_LUMA_4x4, 0, b), written + 2000);
    EXPECT_EQ(counting.overflow, 0);

    // The same level in a High profile must leave the flag clear, which ties the overflow to the
    // profile and not to the level alone.
    wr.reset();
    wr.w.profile_idc = 100;
    cavlc_block_residual(&wr.w, DCT_LUMA_4x4, 0, b);
    EXPECT_EQ(wr.w.overflow, 0);
  }
  // A later level at a higher suffix length overflows as well.
  int16_t b[16] = {4000, 2, 0, 9};
  // Levels are coded from the last coefficient backwards, so 9 raises the suffix length to 2 and 2
  // leaves it there. At 4000 the levelCode is 7998, but level_prefix 15 ends at 60 + 4095 = 4155.
  wr.reset();
  wr.w.profile_idc = 66;
  cavlc_block_residual(&wr.w, DCT_LUMA_4x4, 0, b);
  EXPECT_EQ(wr.w.overflow, 1);
}

// ---- A parser of clause 9.2, reading the tables from the files -----------------

// (table key, length, code) -> value: the key is the nC class, tzVlcIndex or
// zerosLeft class; coeff_token values are T1 * 32 + TotalCoeff.
typedef std::map<std::tuple<int, int, int>, int> CodeMap;

// Decoding tables built from the text files instead of the compiled arrays, so an error in a
// compiled table cannot cancel itself out in the round trip.
struct ParseTables {
  CodeMap token, zeros4x4, zeros2x2, zeros2x4, run;
  ParseTables() {
    // The index in this list becomes the key of the token map. Its order must match the class
    // numbers that Parser::block computes from nC.
    const int classes[] = {0, 2, 4, 8, -1, -2};
    // Columns are nC, trailing ones, TotalCoeff, length and code. TotalCoeff stays below 32, so
    // both counts pack into one value: T1 1 with total 5 gives 37, which block splits again with /
    // 32 and % 32.
    for (const std::vector<int> &r : table_rows("cavlc_coeff_token.txt"))
      for (int k = 0; k < 6; k++)
        if (classes[k] == r[0]) token[std::make_tuple(k, r[3], r[4])] = r[1] * 32 + r[2];
    load("cavlc_total_zeros_4x4.txt", zeros4x4);
    load("cavlc_total_zeros_chromadc_2x2.txt", zeros2x2);
    load("cavlc_total_zeros_chromadc_2x4.txt", zeros2x4);
    load("cavlc_run_before.txt", run);
  }
  // Columns are key, value, length and code. The length is part of the map key because codes of
  // different lengths can have the same number, such as 1 and 01.
  static void load(const char *file, CodeMap &m) {
    for (const std::vector<int> &r : table_rows(file)) m[std::make_tuple(r[0], r[2], r[3])] = r[1];
  }
};

const ParseTables &parse_tables() {
  // Built on the first call and kept until the program ends, so thousands of parsers share one
  // reading of the files and can hold a reference to it.
  static const ParseTables tables;
  return tables;
}

// Decodes one bit string without using the encoder's code. Errors do not throw: they set failed_,
// which stays set, and the caller must test failed() before trusting the result.
class Parser {
 public:
  explicit Parser(const std::string &bits) : bits_(bits), t_(parse_tables()) {}

  // Number of bits consumed so far, which lets the test detect surplus bits behind a block that
  // parsed correctly.
  size_t pos() const { return pos_; }
  bool failed() const { return failed_; }

  // One block of max coefficients with context nC.
  std::vector<int> block(int nc, int max) {
    // Maps nC to the index in ParseTables' class list, so nC 5 gives 2 and chroma DC 4:2:2 gives
    // 5.
    int cls = nc == -1 ? 4 : nc == -2 ? 5 : nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3;
    // A failed read returns 0, which looks like an empty block. Only failed_ tells the two apart.
    int token = read(t_.token, cls);
    int t1 = token / 32, total = token % 32;
    std::vector<int> coef((size_t)max, 0);
    if (!total) return coef;
    std::vector<int> level((size_t)total);
    // A set sign bit means -1. Index 0 is the coefficient highest in scan order, and the levels
    // and runs below follow the same order.
    for (int i = 0; i < t1; i++) level[(size_t)i] = u(1) ? -1 : 1;
    // Suffix length starts at 1 only for more than 10 coefficients with fewer than three trailing
    // ones. Fifteen ones therefore start at 0 and sixteen twos at 1.
    int s = total > 10 && t1 < 3;
    for (int i = t1; i < total; i++) {
      // Counts zeros up to the next 1 bit. At the end of the string u returns 0 and sets failed_,
      // which is what ends the loop.
      int prefix = 0;
      while (!failed_ && !u(1)) prefix++;
      int code = (prefix < 15 ? prefix : 15) << s;
      // Escape sizes: prefix 14 at suffix length 0 has 4 bits, and from 15 on the size is prefix -
      // 3, so 12 bits for 15 and 13 for 16.
      int suffix_size = prefix == 14 && s == 0 ? 4 : prefix >= 15 ? prefix - 3 : s;
      if (suffix_size) code += u(suffix_size);
      // At suffix length 0, prefix 14 covers codes 14 to 29, so prefix 15 has to begin at 30 and
      // not at 15.
      if (prefix >= 15 && s == 0) code += 15;
      // Moves a longer prefix past the codes of the shorter ones. For 16 this adds 8192 - 4096 =
      // 4096, the number of codes prefix 15 has.
      if (prefix >= 16) code += (1 << (prefix - 3)) - 4096;
      // With fewer than three trailing ones the next level cannot be +-1, so the encoder shifts it
      // down by 2. A lone 2 is sent as code 0 and becomes 2 again here.
      if (i == t1 && t1 < 3) code += 2;
      // Even codes are positive and odd ones negative: 2 gives 2, and 3 gives -2.
      int v = code % 2 == 0 ? (code + 2) >> 1 : (-code - 1) >> 1;
      level[(size_t)i] = v;
      // Both steps may apply to one level, so the order matters: a first level of 4 moves s from 0
      // to 1 and, being above 3, on to 2.
      if (s == 0) s = 1;
      if ((v < 0 ? -v : v) > (3 << (s - 1)) && s < 6) s++;
    }
    int zeros = 0;
    // A full block has no total_zeros element. Blocks of 15 and 16 coefficients share the 4x4
    // table, keyed by TotalCoeff.
    if (total < max) zeros = read(max == 4 ? t_.zeros2x2 : max == 8 ? t_.zeros2x4 : t_.zeros4x4, total);
    std::vector<int> run((size_t)total, 0);
    for (int i = 0; i < total - 1; i++) {
      // More than 6 zeros left share key 7. Once no zeros remain, no run_before is coded and the
      // run stays 0.
      if (zeros > 0) run[(size_t)i] = read(t_.run, zeros < 7 ? zeros : 7);
      zeros -= run[(size_t)i];
    }
    // The coefficient lowest in scan order has no run_before of its own and takes the zeros that
    // are left.
    run[(size_t)total - 1] = zeros;
    int at = -1;
    // Places the levels from the lowest position up. Starting at -1 puts a run of 0 at index 0,
    // and a lone coefficient with one zero before it at index 1.
    for (int i = total - 1; i >= 0; i--) {
      at += run[(size_t)i] + 1;
      if (at >= max || zeros < 0) {
        failed_ = true;
        return coef;
      }
      coef[(size_t)at] = level[(size_t)i];
    }
    return coef;
  }

 private:
  // Reads n bits, most significant first. If the string ends early it sets failed_ and returns 0,
  // dropping the bits already gathered.
  int u(int n) {
    int v = 0;
    for (int i = 0; i < n; i++) {
      if (pos_ >= bits_.size()) {
        failed_ = true;
        return 0;
      }
      v = v << 1 | (bits_[pos_++] == '1');
    }
    return v;
  }
  // Reads the code word of table `key` that comes next (the tables are
  // prefix-free).
  int read(const CodeMap &m, int key) {
    // Tries growing lengths and moves pos_ only on a match. The bound on the string length keeps a
    // truncated code from being read past its end.
    for (int length = 1; length <= 16 && pos_ + (size_t)length <= bits_.size(); length++) {
      int code = 0;
      for (int i = 0; i < length; i++) code = code << 1 | (bits_[pos_ + (size_t)i] == '1');
      auto it = m.find(std::make_tuple(key, length, code));
      if (it != m.end()) {
        pos_ += (size_t)length;
        return it->second;
      }
    }
    failed_ = true;
    return 0;
  }

  std::string bits_;
  const ParseTables &t_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Random blocks: mostly small levels with zeros between them, some ends of
// the level range, every category size and nC class.
std::vector<int16_t> random_block(std::mt19937 &rng, int size) {
  std::vector<int16_t> b((size_t)size, 0);
  int kind = (int)(rng() % 4);
  // Chance in sixteenths that a position is nonzero. At 16 the block is full, which covers the
  // case without total_zeros.
  int density = 1 + (int)(rng() % 16);
  for (int i = 0; i < size; i++) {
    if ((int)(rng() % 16) >= density) continue;
    int v;
    switch (kind) {
      case 0: v = 1; break;
      case 1: v = 1 + (int)(rng() % 4); break;
      case 2: v = 1 + (int)(rng() % 100); break;
      default: v = 1 + (int)(rng() % 32768); break;
    }
    // The largest magnitude, 32768, does not fit as a positive value; the cast turns it into
    // -32768, so either sign gives the same coefficient.
    b[(size_t)i] = (int16_t)(rng() % 2 ? -v : v);
  }
  return b;
}

// Each block is written, counted and parsed back. Counting must match the written length exactly,
// and the parser must return the same coefficients.
TEST(CavlcResidual, RandomBlocksRoundTripAndCountExactly) {
  const struct {
    int cat, nc_min, nc_max;
  } kinds[] = {{DCT_LUMA_4x4, 0, 16}, {DCT_LUMA_AC, 0, 16}, {DCT_LUMA_8x8, 0, 16}, {DCT_CHROMA_AC, 0, 16},
               {DCT_CHROMA_DC, -1, -1}, {DCT_CHROMA_DC, -2, -2}};
  // A fixed seed makes a failing iteration repeatable. Adding or removing an rng call changes the
  // blocks that follow.
  std::mt19937 rng(1234);
  CavlcWriter wr;
  for (const auto &k : kinds) {
    for (int iter = 0; iter < 3000; iter++) {
      // Both bounds are included: 0 to 16 gives 17 values, and -1 to -1 gives only -1.
      int nc = k.nc_min + (int)(rng() % (unsigned)(k.nc_max - k.nc_min + 1));
      int size = block_size_of(k.cat, nc);
      std::vector<int16_t> b = random_block(rng, size);
      wr.reset();
      wr.w.chroma_format = format_for(nc);
      int total = cavlc_block_residual(&wr.w, k.cat, nc, b.data());
      std::string bits = wr.bits();
      ASSERT_EQ(cavlc_block_size(&wr.w, k.cat, nc, b.data()), (int)bits.size()) << "cat " << k.cat << " iter " << iter;
      Parser parser(bits);
      std::vector<int> got = parser.block(nc, size);
      ASSERT_FALSE(parser.failed()) << "cat " << k.cat << " iter " << iter << " bits " << bits;
      // The parser must stop at the last bit, or the writer has emitted something the decoder does
      // not expect.
      ASSERT_EQ(parser.pos(), bits.size()) << "cat " << k.cat << " iter " << iter;
      int nonzero = 0;
      for (int i = 0; i < size; i++) {
        ASSERT_EQ(got[(size_t)i], b[(size_t)i]) << "cat " << k.cat << " iter " << iter << " coefficient " << i;
        nonzero += b[(size_t)i] != 0;
      }
      ASSERT_EQ(total, nonzero);
    }
  }
}

}  // namespace
}  // namespace cavlc_test
