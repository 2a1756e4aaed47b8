// Macroblock layer: hand-derived macroblocks of every kind, mb_qp_delta wrapping, I_PCM, skip runs, and counting against writing.
#include <functional>
#include <random>

#include "tests/unit/cavlc/cavlc_fixture.h"

namespace cavlc_test {
namespace {

// A macroblock record with its own coefficient and count storage. Every
// neighbour starts unavailable; QP and previous QP are 26.
struct Macroblock {
  mb_syntax_t mb;
  alignas(16) int16_t luma_dc[3][16];
  alignas(16) int16_t luma4x4[3][16][16];
  alignas(16) int16_t luma8x8[3][4][64];
  alignas(16) int16_t chroma_dc[2][8];
  alignas(16) int16_t chroma_ac[2][8][16];
  uint8_t nnz[3][MB_CACHE_SIZE];
  uint8_t pcm[3][256];

  explicit Macroblock(int type = P_L0) {
    // Has to come first, as it clears the record together with its storage; pointers set earlier
    // would be lost. The zeros also matter to random_block(), which writes only non-zero
    // coefficients.
    memset(this, 0, sizeof(*this));
    mb.type = type;
    mb.partition = PART_16x16;
    mb.qp = mb.last_qp = 26;
    mb.intra16x16_mode = INTRA_16x16_DC;
    mb.chroma_pred_mode = INTRA_CHROMA_DC;
    // Mode and prediction agree, so an intra block that a test leaves alone costs a single 1 bit.
    for (int i = 0; i < 16; i++) mb.intra_mode[i] = mb.intra_pred_mode[i] = INTRA_NxN_DC;
    mb.luma_dc = luma_dc;
    mb.luma4x4 = luma4x4;
    mb.luma8x8 = luma8x8;
    mb.chroma_dc = chroma_dc;
    mb.chroma_ac = chroma_ac;
    mb.nnz = nnz;
    for (int p = 0; p < 3; p++) {
      mb.pcm[p] = pcm[p];
      // i - 1 runs from -1 to 3, so the left column and the top row are marked together with the
      // corner they share.
      for (int i = 0; i < 5; i++) {
        nnz[p][mb_cache_pos(-1, i - 1)] = MB_CACHE_NNZ_NA;
        nnz[p][mb_cache_pos(i - 1, -1)] = MB_CACHE_NNZ_NA;
      }
    }
    mb.pcm_stride = 16;
  }
  // A copy would keep pointers into the arrays of the macroblock it was copied from.
  Macroblock(const Macroblock &) = delete;

  // Counts of the left column and top row of a plane (rows / columns 0..3).
  void neighbours(int plane, int left, int top) {
    // Starts at 0, unlike the loop of the constructor, so the corner stays unavailable.
    for (int i = 0; i < 4; i++) {
      nnz[plane][mb_cache_pos(-1, i)] = (uint8_t)left;
      nnz[plane][mb_cache_pos(i, -1)] = (uint8_t)top;
    }
  }
  uint8_t count(int plane, int x, int y) const { return nnz[plane][mb_cache_pos(x, y)]; }
};

// setup changes only what differs from CavlcWriter::reset() and a default Macroblock. The spaces
// in bits separate syntax elements for the reader, and squeeze() removes them.
struct HandMacroblock {
  const char *name;
  std::function<void(cavlc_t &, Macroblock &)> setup;
  const char *bits;
};

// Worked out from clause 7.3.5, Tables 7-11 to 7-18 and 9-4, and clause 9.2.
const HandMacroblock hand_macroblocks[] = {
    {"I_16x16, DC only",
     [](cavlc_t &w, Macroblock &m) {
       // Prediction mode 2 without coded AC or chroma is mb_type 3, 00100. After the chroma mode
       // and a zero QP delta, the DC block is 01 for one trailing one, 0 for its sign and 1 for no
       // zeros before it.
       w.slice_type = SLICE_TYPE_I;
       m.mb.type = I_16x16;
       m.luma_dc[0][0] = 1;
     },
     "00100 1 1 01 0 1"},
    {"I_16x16 in a P slice: DC_128 coded as DC, plane chroma, dqp 2",
     [](cavlc_t &w, Macroblock &m) {
       // Intra types start at 5 in a P slice, so mb_type is 5 + 3 = 8, 0001001. The coefficient at
       // index 1 has one zero before it, which gives the closing 011.
       w.slice_type = SLICE_TYPE_P;
       m.mb.type = I_16x16;
       m.mb.intra16x16_mode = INTRA_16x16_DC_128;
       m.mb.chroma_pred_mode = INTRA_CHROMA_PLANE;
       m.mb.qp = 28;
       m.luma_dc[0][1] = -1;
     },
     "0001001 00100 00100 01 1 011"},
    {"I_16x16 with AC and chroma DC: nC of every AC block",
     [](cavlc_t &w, Macroblock &m) {
       w.slice_type = SLICE_TYPE_I;
       m.mb.type = I_16x16;
       m.mb.intra16x16_mode = INTRA_16x16_V;
       m.mb.cbp_luma = 15;
       m.mb.cbp_chroma = 1;
       // Left counts 2 and top counts 4 give the DC block and AC block 0 an nC of (2 + 4 + 1) >> 1
       // = 3, so "empty" is 11. Block 1 has 0 on its left and 4 above, nC 2, again 11. Block 2 has
       // 2 and 0, nC 1, and "empty" shrinks to 1.
       m.neighbours(0, 2, 4);
       m.chroma_dc[0][3] = -1;
     },
     "000010010 1 1 11 11 11 1 1 11 11 1 1 1 1 1 1 1 1 1 1 1 1 000 01"},
    {"I_4x4 modes against their predictions",
     [](cavlc_t &w, Macroblock &m) {
       w.slice_type = SLICE_TYPE_I;
       w.transform_8x8_mode = 1;
       m.mb.type = I_4x4;
       // Against the prediction DC (2), mode V (0) is below it and is sent as 0 000, while VR (5)
       // is above it and is sent less one, as 0 100. DC_LEFT is coded as DC, so it matches and
       // costs one bit.
       m.mb.intra_mode[1] = INTRA_NxN_V;
       m.mb.intra_mode[2] = INTRA_NxN_VR;
       m.mb.intra_mode[3] = INTRA_NxN_DC_LEFT;
     },
     "1 0 1 0000 0100 1 111111111111 1 00100"},
    {"I_8x8 in a B slice",
     [](cavlc_t &w, Macroblock &m) {
       w.slice_type = SLICE_TYPE_B;
       w.transform_8x8_mode = 1;
       m.mb.type = I_8x8;
       m.mb.transform_8x8 = 1;
       // HU (8) against H (1) is sent as 8 - 1 = 7, 0 111. V (0) against HU (8) is sent as 0 000.
       // The other two match their predictions.
       const int8_t mode[4] = {INTRA_NxN_HU, INTRA_NxN_H, INTRA_NxN_V, INTRA_NxN_DC};
       const int8_t pred[4] = {INTRA_NxN_H, INTRA_NxN_H, INTRA_NxN_HU, INTRA_NxN_DC};
       for (int i = 0; i < 4; i++) {
         m.mb.intra_mode[i] = mode[i];
         m.mb.intra_pred_mode[i] = pred[i];
       }
     },
     "000011000 1 0111 1 0000 1 1 00100"},
    {"P_L0 16x16 with one vector difference",
     [](cavlc_t &, Macroblock &m) {
       // Signed values map to 2v - 1 when positive and -2v otherwise: 3 becomes 5, 00110, and -2
       // becomes 4, 00101. No reference index is sent, as the list has only one entry.
       m.mb.mvd[0][0][0] = 3;
       m.mb.mvd[0][0][1] = -2;
     },
     "1 00110 00101 1"},
    {"P_L0 16x8 with two references",
     [](cavlc_t &w, Macroblock &m) {
       w.ref_count[0] = 2;
       m.mb.partition = PART_16x8;
       // ref is indexed by 8x8 block, so entries 0 and 1 are the upper half; mvd is indexed by 4x4
       // block in coding order, so the lower half starts at 8. With two references an index is one
       // inverted bit: 1 is sent as 0, and 0 as 1.
       m.mb.ref[0][0] = m.mb.ref[0][1] = 1;
       m.mb.mvd[0][8][0] = -1;
       m.mb.mvd[0][8][1] = 1;
     },
     "010 0 1 11 011 010 1"},
    {"P_L0 8x16 with three references",
     [](cavlc_t &w, Macroblock &m) {
       w.ref_count[0] = 3;
       m.mb.partition = PART_8x16;
       // Blocks 0 and 2 are the left half, and the right half starts at 4x4 block 4. Three
       // references no longer fit one bit, so index 2 is sent as 011.
       m.mb.ref[0][0] = m.mb.ref[0][2] = 2;
       m.mb.mvd[0][4][0] = 2;
     },
     "011 011 1 11 00100 1 1"},
    {"P_8x8 with every reference 0 is P_8x8ref0",
     [](cavlc_t &w, Macroblock &m) {
       w.ref_count[0] = 2;
       // All references being 0 selects mb_type 4, 00101, which leaves out the four reference
       // indices although the list has two entries.
       m.mb.type = P_8x8;
     },
     "00101 1111 11 11 11 11 1"},
    {"P_8x8 with sub-partitions and references",
     [](cavlc_t &w, Macroblock &m) {
       w.ref_count[0] = 2;
       m.mb.type = P_8x8;
       const int sub[4] = {SUB_L0_8x8, SUB_L0_8x4, SUB_L0_4x8, SUB_L0_4x4};
       for (int i = 0; i < 4; i++) m.mb.sub_partition[i] = sub[i];
       m.mb.ref[0][1] = 1;
       // Block 6 is the first 4x4 block of the lower 8x4 part in 8x8 block 1. The vector
       // differences number 1 + 2 + 2 + 4 = 9, and this is the third pair, 010010.
       m.mb.mvd[0][6][0] = m.mb.mvd[0][6][1] = 1;
     },
     "00100 1 010 011 00100 1 0 1 1 11 11 010010 11 11 11 11 11 11 1"},
    {"P_8x8 below 8x8 carries no transform flag",
     [](cavlc_t &w, Macroblock &m) {
       w.transform_8x8_mode = 1;
       m.mb.type = P_8x8;
       m.mb.sub_partition[3] = SUB_L0_4x4;
       m.mb.cbp_luma = 1;
     },
     "00101 1 1 1 00100 11 11 11 11 11 11 11 011 1 1111"},
    {"P_8x8 of 8x8 blocks carries the transform flag",
     [](cavlc_t &w, Macroblock &m) {
       w.ref_count[0] = 2;
       w.transform_8x8_mode = 1;
       m.mb.type = P_8x8;
       m.mb.ref[0][3] = 1;
       m.mb.cbp_luma = 1;
       m.mb.transform_8x8 = 1;
     },
     "00100 1111 1110 11 11 11 11 011 1 1 1111"},
    {"8x8 transform: four interleaved lists with their own contexts",
     [](cavlc_t &w, Macroblock &m) {
       w.transform_8x8_mode = 1;
       m.mb.cbp_luma = 1;
       m.mb.transform_8x8 = 1;
       // Coefficient i goes to list i % 4 at position i / 4: 5 heads list 0, -1 heads list 1, and
       // index 6 lands in list 2 at position 1, which costs a zero run of 011. Lists 1 to 3 see
       // the counts of the earlier lists as neighbours, here giving nC 1.
       m.luma8x8[0][0][0] = 5;
       m.luma8x8[0][0][1] = -1;
       m.luma8x8[0][0][6] = 1;
     },
     "1 11 011 1 1 000101 0000001 1 01 1 1 01 0 011 1"},
    {"uncoded 8x8 blocks count as zero for their neighbours",
     [](cavlc_t &, Macroblock &m) {
       // Block 4 takes its left count from block 1, which is not coded. The writer has to have set
       // that count to 0 by then; a stale 9 would select the fixed six-bit codes instead of 01.
       for (int y = 0; y < 4; y++)
         for (int x = 0; x < 4; x++) m.nnz[0][mb_cache_pos(x, y)] = 9;  // stale counts
       for (int i = 0; i < 4; i++) m.nnz[0][mb_cache_pos(-1, i)] = 5;
       m.mb.cbp_luma = 2;
       m.luma4x4[0][4][0] = 1;
     },
     "1 11 00100 1 01 0 1 1 1 1"},
    {"chroma 4:2:0 DC and AC with neighbour counts",
     [](cavlc_t &, Macroblock &m) {
       m.mb.cbp_chroma = 2;
       m.chroma_dc[0][0] = 1;
       m.chroma_ac[0][0][1] = -1;
       // Cr block 0 has nC (3 + 8 + 1) >> 1 = 6 and block 1 has (0 + 8 + 1) >> 1 = 4, so both are
       // 1111 when empty. Block 2 has nC 2, 11, and block 3 has nC 0, 1.
       m.neighbours(2, 3, 8);
     },
     "1 11 00111 1 1 0 1 01 01 1 1 1 1 1 1111 1111 11 1"},
    {"chroma 4:2:2 codes eight AC blocks per plane",
     [](cavlc_t &w, Macroblock &m) {
       w.chroma_format = 2;
       m.mb.cbp_chroma = 2;
       // The four ones sit at indices 1 to 4 because index 0 belongs to the DC block. Block 3 then
       // has 4 on its left and 0 above, nC 2, while block 4 has only the 4 above it, nC 4 and the
       // code 1111.
       for (int i = 1; i <= 4; i++) m.chroma_ac[0][2][i] = 1;
     },
     "1 11 00111 1 1 1 1 1 000011 000 1 00011 11 1111 1 1 1 11111111"},
    {"4:4:4 codes Cb and Cr like luma",
     [](cavlc_t &w, Macroblock &m) {
       // The pattern mapping differs in 4:4:4: cbp 1 of an inter macroblock is 010 here and 011 in
       // 4:2:0. It covers all three planes, so Cb and Cr each send their four blocks too.
       w.chroma_format = 3;
       m.mb.cbp_luma = 1;
       m.luma4x4[1][0][0] = 2;
     },
     "1 11 010 1 1111 000101 1 1 111 1111"},
    {"B_8x8 with direct, L0, L1 and Bi sub-macroblocks",
     [](cavlc_t &w, Macroblock &m) {
       w.slice_type = SLICE_TYPE_B;
       w.ref_count[0] = 2;
       m.mb.type = B_8x8;
       const int sub[4] = {SUB_DIRECT_8x8, SUB_L0_8x8, SUB_L1_8x8, SUB_BI_8x8};
       for (int i = 0; i < 4; i++) m.mb.sub_partition[i] = sub[i];
       // All L0 references come first, then the L1 references, then the L0 and the L1 vectors.
       // Only blocks 1 and 3 use L0, giving 0 and 1; L1 has a single entry and sends no index.
       m.mb.ref[0][1] = 1;
       m.mb.mvd[0][4][0] = 1;
       m.mb.mvd[0][12][1] = -1;
       m.mb.mvd[1][8][0] = m.mb.mvd[1][8][1] = 2;
       m.mb.mvd[1][12][0] = -3;
     },
     "000010111 1 010 011 00100 0 1 010 1 1 011 00100 00100 00111 1 1"},
    {"B_8x8 below 8x8 carries no transform flag",
     [](cavlc_t &w, Macroblock &m) {
       w.slice_type = SLICE_TYPE_B;
       w.transform_8x8_mode = 1;
       m.mb.type = B_8x8;
       const int sub[4] = {SUB_DIRECT_8x8, SUB_L0_8x4, SUB_L0_8x8, SUB_L0_8x8};
       for (int i = 0; i < 4; i++) m.mb.sub_partition[i] = sub[i];
       m.mb.cbp_luma = 1;
     },
     "000010111 1 00101 010 010 11 11 11 11 011 1 1111"},
    {"B_8x8 with direct blocks needs 8x8 inference for the transform flag",
     [](cavlc_t &w, Macroblock &m) {
       w.slice_type = SLICE_TYPE_B;
       w.transform_8x8_mode = 1;
       // All sub-macroblocks are 8x8, yet without 8x8 inference a direct one may move in 4x4
       // units, so the flag is left out.
       w.direct_8x8_inference = 0;
       m.mb.type = B_8x8;
       const int sub[4] = {SUB_DIRECT_8x8, SUB_L0_8x8, SUB_L0_8x8, SUB_L0_8x8};
       for (int i = 0; i < 4; i++) m.mb.sub_partition[i] = sub[i];
       m.mb.cbp_luma = 1;
     },
     "000010111 1 010 010 010 11 11 11 011 1 1111"},
    {"B_DIRECT with 8x8 inference carries the transform flag",
     [](cavlc_t &w, Macroblock &m) {
       w.slice_type = SLICE_TYPE_B;
       w.transform_8x8_mode = 1;
       m.mb.type = B_DIRECT;
       m.mb.cbp_luma = 1;
       m.mb.transform_8x8 = 1;
     },
     "1 011 1 1 1111"},
    {"B_DIRECT without 8x8 inference carries no transform flag",
     [](cavlc_t &w, Macroblock &m) {
       w.slice_type = SLICE_TYPE_B;
       w.transform_8x8_mode = 1;
       w.direct_8x8_inference = 0;
       m.mb.type = B_DIRECT;
       m.mb.cbp_luma = 1;
     },
     "1 011 1 1111"},
    {"a 16x16 B type takes the list of its first half",
     [](cavlc_t &w, Macroblock &m) {
       w.slice_type = SLICE_TYPE_B;
       m.mb.type = B_L1_BI;
     },
     "011 11 1"},
    {"B 16x8, L1 then Bi",
     [](cavlc_t &w, Macroblock &m) {
       w.slice_type = SLICE_TYPE_B;
       w.ref_count[0] = w.ref_count[1] = 2;
       m.mb.type = B_L1_BI;
       m.mb.partition = PART_16x8;
       // Only the lower half uses L0, so that list sends one index, 0 for reference 1. L1 is used
       // by both halves and sends 1 for reference 0, then 0 for reference 1.
       m.mb.ref[0][2] = m.mb.ref[0][3] = 1;
       m.mb.ref[1][2] = m.mb.ref[1][3] = 1;
       m.mb.mvd[1][0][0] = 5;
     },
     "0001111 0 1 0 11 0001010 1 11 1"},
    {"B 16x16 Bi",
     [](cavlc_t &w, Macroblock &m) {
       w.slice_type = SLICE_TYPE_B;
       m.mb.type = B_BI_BI;
     },
     "00100 11 11 1"},
    {"B_DIRECT",
     [](cavlc_t &w, Macroblock &m) {
       w.slice_type = SLICE_TYPE_B;
       m.mb.type = B_DIRECT;
     },
     "1 1"},
    {"MBAFF top field macroblock: flag, doubled reference range",
     [](cavlc_t &w, Macroblock &m) {
       w.mbaff = 1;
       m.mb.field = 1;
       // Field macroblocks address single fields, so one reference frame gives two indices. That
       // is why index 1 is valid and sent, as 0, although ref_count is 1.
       m.mb.ref[0][0] = 1;
     },
     "1 1 0 11 1"},
    {"MBAFF bottom macroblock after a coded top: no flag",
     [](cavlc_t &w, Macroblock &m) {
       w.mbaff = 1;
       m.mb.bottom = 1;
     },
     "1 11 1"},
    {"MBAFF bottom macroblock after a skipped top: flag",
     [](cavlc_t &w, Macroblock &m) {
       w.mbaff = 1;
       m.mb.bottom = 1;
       // The field flag is sent once for a macroblock pair, by the first macroblock that is not
       // skipped. Here that is the bottom one, and the leading 0 says frame coding.
       m.mb.top_skipped = 1;
     },
     "0 1 11 1"},
};

TEST(CavlcMacroblock, HandDerivedMacroblocks) {
  CavlcWriter wr;
  for (const HandMacroblock &c : hand_macroblocks) {
    SCOPED_TRACE(c.name);
    wr.reset();
    Macroblock m;
    c.setup(wr.w, m);
    cavlc_macroblock_write(&wr.w, &m.mb);
    std::string want = squeeze(c.bits);
    EXPECT_EQ(wr.bits(), want);
    EXPECT_EQ(wr.w.bits_inter + wr.w.bits_texture, (int)want.size());
    EXPECT_EQ(wr.w.overflow, 0);
    // Counted after the write, on a record whose counts and QP the writer has already updated,
    // which must not change the size.
    EXPECT_EQ(cavlc_macroblock_size(&wr.w, &m.mb), (int)want.size());
  }
}

TEST(CavlcMacroblock, StoresCountsAndDecoderQp) {
  CavlcWriter wr;
  {
    SCOPED_TRACE("uncoded blocks");
    Macroblock m;
    // Stale counts, which the writer has to replace with 0 in the 8x8 blocks that cbp_luma leaves
    // out.
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) m.nnz[0][mb_cache_pos(x, y)] = 9;
    m.mb.cbp_luma = 2;
    m.mb.qp = 30;
    m.luma4x4[0][4][0] = 1;
    m.luma4x4[0][7][3] = -2;
    cavlc_macroblock_write(&wr.w, &m.mb);
    for (int blk = 0; blk < 16; blk++) {
      // Column and row of each 4x4 block in coding order: 8x8 block by 8x8 block, and within each
      // again left to right, then down.
      static const int bx[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
      static const int by[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};
      EXPECT_EQ(m.count(0, bx[blk], by[blk]), blk == 4 || blk == 7 ? 1 : 0) << "block " << blk;
    }
    EXPECT_EQ(m.mb.qp, 30);  // carries mb_qp_delta
  }
  {
    SCOPED_TRACE("8x8 transform: one count per interleaved list");
    wr.reset();
    wr.w.transform_8x8_mode = 1;
    Macroblock m;
    m.mb.cbp_luma = 8;
    m.mb.transform_8x8 = 1;
    // Lists 0 to 3 of 8x8 block 3 store their counts at (2,2), (3,2), (2,3) and (3,3), so the
    // eight coefficients of list 2 show up at (2,3).
    for (int k = 0; k < 8; k++) m.luma8x8[0][3][4 * k + 2] = 1;  // list 2 of 8x8 block 3
    m.luma8x8[0][3][1] = 3;                                       // list 1
    cavlc_macroblock_write(&wr.w, &m.mb);
    EXPECT_EQ(m.count(0, 2, 2), 0);
    EXPECT_EQ(m.count(0, 3, 2), 1);
    EXPECT_EQ(m.count(0, 2, 3), 8);
    EXPECT_EQ(m.count(0, 3, 3), 0);
  }
  {
    SCOPED_TRACE("no mb_qp_delta");
    wr.reset();
    Macroblock m;
    m.mb.qp = 40;
    cavlc_macroblock_write(&wr.w, &m.mb);
    // With no coded blocks, no mb_qp_delta is sent, and a decoder stays at the previous QP, 26.
    // The record has to end up with that value and not the 40 that was asked for.
    EXPECT_EQ(m.mb.qp, 26);
  }
  {
    SCOPED_TRACE("I_16x16 without coefficients");
    wr.reset();
    wr.w.slice_type = SLICE_TYPE_I;
    Macroblock m(I_16x16);
    m.mb.qp = 30;
    m.nnz[1][mb_cache_pos(0, 0)] = 7;
    // 8 bits are 5 for mb_type and 1 each for the chroma mode, mb_qp_delta and the empty DC block.
    // I_16x16 sends a delta even without coefficients, so the writer sends 0 and falls back to QP
    // 26.
    EXPECT_EQ(cavlc_macroblock_size(&wr.w, &m.mb), 8);
    EXPECT_EQ(m.mb.qp, 30);  // counting changes nothing
    cavlc_macroblock_write(&wr.w, &m.mb);
    EXPECT_EQ(wr.bits(), squeeze("00100 1 1 1"));  // mb_qp_delta 0, then an empty DC block
    EXPECT_EQ(m.mb.qp, 26);
    EXPECT_EQ(m.count(1, 0, 0), 0);  // chroma not coded
  }
  {
    SCOPED_TRACE("I_PCM counts 16 everywhere");
    wr.reset();
    wr.w.slice_type = SLICE_TYPE_I;
    Macroblock m(I_PCM);
    cavlc_macroblock_write(&wr.w, &m.mb);
    EXPECT_EQ(m.count(0, 3, 3), 16);
    EXPECT_EQ(m.count(2, 1, 1), 16);
  }
}

// The delta is taken modulo 52 into -26 to 25. From 30 to 0 it is -30, and -30 + 52 = 22 is sent;
// a decoder adds it modulo 52 and arrives at 0 again.
TEST(CavlcMacroblock, QpDeltaWrapsIntoItsRange) {
  const struct {
    int qp, last_qp;
    const char *se;  // se(mb_qp_delta)
  } cases[] = {
      {0, 30, "00000101100"},   // -30 -> 22
      {51, 21, "00000101101"},  // +30 -> -22
      {26, 51, "00000110011"},  // -25 kept
      {51, 25, "00000110101"},  // +26 -> -26
      {0, 26, "00000110101"},   // -26 kept
      {25, 0, "00000110010"},   // +25 kept
  };
  CavlcWriter wr;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.qp) + " after " + std::to_string(c.last_qp));
    wr.reset();
    Macroblock m;
    m.mb.cbp_luma = 1;
    m.mb.qp = c.qp;
    m.mb.last_qp = c.last_qp;
    cavlc_macroblock_write(&wr.w, &m.mb);
    EXPECT_EQ(wr.bits(), squeeze(std::string("1 11 011 ") + c.se + " 1111"));
  }
}

TEST(CavlcMacroblock, PcmAlignsAndCopiesTheSamples) {
  const struct {
    int chroma_format, slice_type;
    const char *mb_type;
    int chroma_rows;
  } cases[] = {
      {1, SLICE_TYPE_I, "000011010", 8},      // ue(25)
      {2, SLICE_TYPE_P, "000011111", 16},     // ue(30)
      {1, SLICE_TYPE_B, "00000110001", 8},    // ue(48)
  };
  CavlcWriter wr;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mb_type);
    wr.reset();
    wr.w.slice_type = c.slice_type;
    wr.w.chroma_format = c.chroma_format;
    // Puts the macroblock off a byte boundary, so that the alignment shows: 3 + 9 bits need four
    // zero bits, and 3 + 11 bits need two.
    bs_write(wr.w.bs, 3, 5);  // the bits before the macroblock: "101"
    Macroblock m(I_PCM);
    for (int i = 0; i < 256; i++) {
      m.pcm[0][i] = (uint8_t)i;
      m.pcm[1][i] = (uint8_t)(255 - i);
      m.pcm[2][i] = (uint8_t)(0x80 | i);
    }
    cavlc_macroblock_write(&wr.w, &m.mb);
    std::string want = std::string("101") + c.mb_type;
    while (want.size() % 8) want += '0';
    auto byte = [&](int v) {
      for (int b = 7; b >= 0; b--) want += (v >> b & 1) ? '1' : '0';
    };
    for (int i = 0; i < 256; i++) byte(i);
    // Chroma rows lie 16 samples apart in pcm but are written as 8 samples each without gaps.
    for (int p = 1; p < 3; p++)
      for (int y = 0; y < c.chroma_rows; y++)
        for (int x = 0; x < 8; x++) byte(m.pcm[p][16 * y + x]);
    EXPECT_EQ(wr.bits(), want);
    // For 4:2:0 this is 8 * (256 + 128) = 3072 bits, and for 4:2:2 it is 4096. The size leaves out
    // the alignment bits, which depend on the position in the stream.
    int samples = 8 * (256 + 2 * 8 * c.chroma_rows);
    EXPECT_EQ(cavlc_macroblock_size(&wr.w, &m.mb), (int)strlen(c.mb_type) + samples);
  }
}

TEST(CavlcMacroblock, SkipRunsBeforeAMacroblock) {
  const struct {
    int run;
    const char *bits;
  } cases[] = {{0, "1"}, {2, "011"}, {300, "00000000100101101"}};
  CavlcWriter wr;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.run);
    wr.reset();
    cavlc_write_skip_run(&wr.w, c.run);
    Macroblock m;
    m.mb.mvd[0][0][0] = 1;
    cavlc_macroblock_write(&wr.w, &m.mb);
    EXPECT_EQ(wr.bits(), squeeze(std::string(c.bits) + " 1 010 1 1"));
    EXPECT_EQ(cavlc_skip_run_size(c.run), (int)strlen(c.bits));
  }
}

// ---- Counting against writing over random macroblocks ------------------------------

void random_block(std::mt19937 &rng, int16_t *c, int n) {
  int density = (int)(rng() % 12);
  int big = rng() % 8 == 0;
  for (int i = 0; i < n; i++) {
    if ((int)(rng() % 16) >= density) continue;
    int v = big ? 1 + (int)(rng() % 3000) : 1 + (int)(rng() % 3);
    c[i] = (int16_t)(rng() % 2 ? v : -v);
  }
}

// Expects a writer fresh from reset() and a new Macroblock. The choices follow the rules of the
// syntax, since counter and writer could otherwise be compared on macroblocks that cannot exist.
void random_macroblock(std::mt19937 &rng, cavlc_t &w, Macroblock &m) {
  w.slice_type = (int)(rng() % 3);
  w.chroma_format = 1 + (int)(rng() % 3);
  w.transform_8x8_mode = (int)(rng() % 2);
  w.mbaff = (int)(rng() % 2);
  w.profile_idc = rng() % 2 ? 100 : 77;
  w.ref_count[0] = 1 + (int)(rng() % 4);
  w.ref_count[1] = 1 + (int)(rng() % 4);
  mb_syntax_t &mb = m.mb;
  mb.field = (int)(rng() % 2);
  mb.bottom = (int)(rng() % 2);
  mb.top_skipped = (int)(rng() % 2);

  static const int intra[] = {I_4x4, I_8x8, I_16x16, I_PCM};
  int pick = (int)(rng() % 8);
  if (w.slice_type == SLICE_TYPE_I || pick < 3)
    mb.type = intra[rng() % 4];
  else if (w.slice_type == SLICE_TYPE_P)
    mb.type = rng() % 2 ? P_L0 : P_8x8;
  else
    mb.type = (int)(B_DIRECT + rng() % (B_8x8 - B_DIRECT + 1));
  // I_8x8 exists only where the 8x8 transform is enabled.
  if (mb.type == I_8x8 && !w.transform_8x8_mode) mb.type = I_4x4;

  mb.partition = (int)(rng() % 3);
  int all_8x8 = 1;
  for (int i = 0; i < 4; i++) {
    mb.sub_partition[i] = mb.type == B_8x8 ? (int)(rng() % SUB_COUNT) : (int)(rng() % 4);
    all_8x8 &= mb.sub_partition[i] == SUB_L0_8x8 || mb.sub_partition[i] == SUB_L1_8x8 ||
               mb.sub_partition[i] == SUB_BI_8x8 || mb.sub_partition[i] == SUB_DIRECT_8x8;
  }
  for (int l = 0; l < 2; l++) {
    // A field macroblock in MBAFF has twice the references, so 4 entries allow indices 0 to 7. Two
    // draws in three are 0 outright, which makes P_8x8 with all references 0 turn up often.
    int refs = w.ref_count[l] << (w.mbaff && mb.field);
    for (int i = 0; i < 4; i++) mb.ref[l][i] = (int8_t)(rng() % 3 ? 0 : rng() % (unsigned)refs);
    for (int b = 0; b < 16; b++)
      for (int k = 0; k < 2; k++) mb.mvd[l][b][k] = (int16_t)((int)(rng() % 2001) - 1000);
  }
  mb.intra16x16_mode = (int)(rng() % INTRA_16x16_COUNT);
  mb.chroma_pred_mode = (int)(rng() % INTRA_CHROMA_COUNT);
  for (int i = 0; i < 16; i++) {
    mb.intra_mode[i] = (int8_t)(rng() % INTRA_NxN_COUNT);
    mb.intra_pred_mode[i] = (int8_t)(rng() % 9);
  }
  mb.cbp_luma = mb.type == I_16x16 ? (rng() % 2 ? 15 : 0) : (int)(rng() % 16);
  mb.cbp_chroma = w.chroma_format == 3 ? 0 : (int)(rng() % 3);
  int inter = mb.type >= P_L0;
  mb.transform_8x8 = mb.type == I_8x8 || (inter && w.transform_8x8_mode && all_8x8 && rng() % 2 &&
                                          (mb.type != P_8x8 || all_8x8));
  // These types have no sub-macroblocks, so the random sub_partition values behind all_8x8 mean
  // nothing for them, and the flag is drawn again. B_DIRECT may carry it because reset() turns 8x8
  // inference on.
  if (mb.type == B_DIRECT || mb.type == P_L0 || (mb.type >= B_L0_L0 && mb.type <= B_BI_BI))
    mb.transform_8x8 = w.transform_8x8_mode && rng() % 2;
  mb.qp = (int)(rng() % 52);
  mb.last_qp = (int)(rng() % 52);

  int planes = w.chroma_format == 3 ? 3 : 1;
  for (int p = 0; p < planes; p++) {
    random_block(rng, m.luma_dc[p], 16);
    // The DC coefficients of I_16x16 are coded in a block of their own, so its AC blocks start at
    // index 1 and hold 15 coefficients.
    for (int b = 0; b < 16; b++) random_block(rng, m.luma4x4[p][b] + (mb.type == I_16x16), 16 - (mb.type == I_16x16));
    for (int b = 0; b < 4; b++) random_block(rng, m.luma8x8[p][b], 64);
  }
  for (int c = 0; c < 2; c++) {
    random_block(rng, m.chroma_dc[c], w.chroma_format == 2 ? 8 : 4);
    for (int b = 0; b < 8; b++) random_block(rng, m.chroma_ac[c][b] + 1, 15);
  }
  for (int p = 0; p < 3; p++)
    for (int i = 0; i < 5; i++) {
      m.nnz[p][mb_cache_pos(-1, i - 1)] = rng() % 4 ? (uint8_t)(rng() % 17) : (uint8_t)MB_CACHE_NNZ_NA;
      m.nnz[p][mb_cache_pos(i - 1, -1)] = rng() % 4 ? (uint8_t)(rng() % 17) : (uint8_t)MB_CACHE_NNZ_NA;
    }
}

TEST(CavlcMacroblock, CountingEqualsWritingOnRandomMacroblocks) {
  std::mt19937 rng(99);
  CavlcWriter wr;
  for (int iter = 0; iter < 4000; iter++) {
    wr.reset();
    Macroblock m;
    random_macroblock(rng, wr.w, m);
    // The size of I_PCM leaves out the alignment bits, so it need not equal the bits written.
    if (m.mb.type == I_PCM) continue;
    uint8_t before[3][MB_CACHE_SIZE];
    memcpy(before, m.nnz, sizeof(before));
    int counted = cavlc_macroblock_size(&wr.w, &m.mb);
    uint8_t after_count[3][MB_CACHE_SIZE];
    memcpy(after_count, m.nnz, sizeof(after_count));
    // Counting stores block counts too, so the originals are put back and the writer starts from
    // the same neighbours. The saved result is compared with the writer's counts at the end.
    memcpy(m.nnz, before, sizeof(before));
    cavlc_macroblock_write(&wr.w, &m.mb);
    int written = wr.pos();
    if (!wr.w.overflow) {
      ASSERT_EQ(counted, written) << "iteration " << iter << " type " << m.mb.type;
    } else {
      // Each level the profile cannot code costs 2000 bits more than written.
      ASSERT_GT(counted, written) << "iteration " << iter;
      // Two such levels, for example, make the count exactly 4000 larger. Any other difference is
      // a real mismatch between counting and writing.
      ASSERT_EQ((counted - written) % 2000, 0) << "iteration " << iter;
    }
    ASSERT_EQ(wr.w.bits_inter + wr.w.bits_texture, written) << "iteration " << iter;
    ASSERT_EQ(memcmp(after_count, m.nnz, sizeof(after_count)), 0) << "iteration " << iter;
  }
}

}  // namespace
}  // namespace cavlc_test
