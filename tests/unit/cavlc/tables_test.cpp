// The compiled CAVLC tables against the table files they were generated from.
#include "encoder/entropy/cavlc_tables.h"

#include "tests/unit/cavlc/cavlc_fixture.h"

namespace cavlc_test {
namespace {

// Checks every row of a VLC file against the compiled entry, and that the
// compiled table has no code the file lacks.
template <size_t ROWS, size_t COLS>
void expect_vlc_table(const char *file, const vlc_t (&table)[ROWS][COLS], int row_base) {
  // Marks the entries the file mentions, for the second pass over the rest.
  bool listed[ROWS][COLS] = {};
  for (const std::vector<int> &r : table_rows(file)) {
    ASSERT_EQ(r.size(), 4u) << file;
    // A key below row_base wraps to a huge size_t, so the range check below catches it as well as
    // one that is too large.
    size_t i = (size_t)(r[0] - row_base), j = (size_t)r[1];
    ASSERT_LT(i, ROWS) << file;
    ASSERT_LT(j, COLS) << file;
    EXPECT_EQ(table[i][j].length, r[2]) << file << " row " << r[0] << " column " << r[1];
    EXPECT_EQ(table[i][j].code, r[3]) << file << " row " << r[0] << " column " << r[1];
    listed[i][j] = true;
  }
  // Length 0 means no code. An unlisted entry with a length would be a code that the file does not
  // define.
  for (size_t i = 0; i < ROWS; i++)
    for (size_t j = 0; j < COLS; j++)
      if (!listed[i][j]) {
        EXPECT_EQ(table[i][j].length, 0) << file << " has no row " << i + row_base << " " << j;
      }
}

TEST(CavlcTables, VlcTablesMatchTheirFiles) {
  // The files' keys start at 1, so row 0 of the compiled table holds key 1.
  expect_vlc_table("cavlc_total_zeros_4x4.txt", cavlc_total_zeros_4x4, 1);
  expect_vlc_table("cavlc_total_zeros_chromadc_2x2.txt", cavlc_total_zeros_2x2, 1);
  expect_vlc_table("cavlc_total_zeros_chromadc_2x4.txt", cavlc_total_zeros_2x4, 1);
  expect_vlc_table("cavlc_run_before.txt", cavlc_run_before, 1);

  const int classes[] = {0, 2, 4, 8, -1, -2};  // nC column of the file, in class order
  // Indexed by class, trailing ones 0 to 3 and TotalCoeff 0 to 16, like the table itself.
  bool listed[CAVLC_NC_CLASS_COUNT][4][17] = {};
  for (const std::vector<int> &r : table_rows("cavlc_coeff_token.txt")) {
    ASSERT_EQ(r.size(), 5u);
    // Stays -1 for an nC value that is not in the list, and the assertion then stops before it is
    // used as an index.
    int cls = -1;
    for (int k = 0; k < CAVLC_NC_CLASS_COUNT; k++)
      if (classes[k] == r[0]) cls = k;
    ASSERT_GE(cls, 0) << "nC " << r[0];
    const vlc_t &v = cavlc_coeff_token[cls][r[1]][r[2]];
    EXPECT_EQ(v.length, r[3]) << "nC " << r[0] << " T1 " << r[1] << " total " << r[2];
    EXPECT_EQ(v.code, r[4]) << "nC " << r[0] << " T1 " << r[1] << " total " << r[2];
    listed[cls][r[1]][r[2]] = true;
  }
  // Impossible pairs, such as three trailing ones among two coefficients, must have length 0.
  for (int c = 0; c < CAVLC_NC_CLASS_COUNT; c++)
    for (int t = 0; t < 4; t++)
      for (int n = 0; n < 17; n++)
        if (!listed[c][t][n]) {
          EXPECT_EQ(cavlc_coeff_token[c][t][n].length, 0) << c << " " << t << " " << n;
        }
}

TEST(CavlcTables, CodedBlockPatternMatchesItsFiles) {
  // Columns are the pattern, its intra code and its inter code; the first index of the table is 0
  // for intra and 1 for inter.
  for (const std::vector<int> &r : table_rows("cbp_to_codenum_ca12.txt")) {
    EXPECT_EQ(cavlc_cbp_to_code[0][r[0]], r[1]) << "intra cbp " << r[0];
    EXPECT_EQ(cavlc_cbp_to_code[1][r[0]], r[2]) << "inter cbp " << r[0];
  }
  for (const std::vector<int> &r : table_rows("cbp_to_codenum_ca03.txt")) {
    EXPECT_EQ(cavlc_cbp_to_code_luma[0][r[0]], r[1]) << "intra cbp " << r[0];
    EXPECT_EQ(cavlc_cbp_to_code_luma[1][r[0]], r[2]) << "inter cbp " << r[0];
  }
}

// Prediction codes of the macroblock-type files: 0 L0, 1 L1, 2 Bi, 3 direct.
int lists_of(int pred) { return pred == 3 ? 0 : pred + 1; }

TEST(CavlcTables, MacroblockTypesMatchTheirFiles) {
  int seen = 0;
  for (const std::vector<int> &r : table_rows("mb_types_b.txt")) {
    int mb_type = r[0], parts = r[1];
    // A single partition has one prediction, so its mask serves as both indices. Rows with another
    // partition count are passed over.
    if (parts == 1) {
      EXPECT_EQ(cavlc_b_mb_type[0][lists_of(r[2])][lists_of(r[2])], mb_type);
      seen++;
    } else if (parts == 2) {
      int shape = r[4] == 16 ? 1 : 2;  // 16x8, else 8x16
      EXPECT_EQ(cavlc_b_mb_type[shape][lists_of(r[2])][lists_of(r[3])], mb_type) << "mb_type " << mb_type;
      seen++;
    }
  }
  // Three 16x16 types plus nine list pairs in two shapes make 21. Without this count, rows skipped
  // by mistake would go unnoticed.
  EXPECT_EQ(seen, 21);  // B_L0_16x16 .. B_Bi_Bi_8x16

  for (const std::vector<int> &r : table_rows("sub_mb_types_p.txt")) {
    // Shape order is 8x8, 8x4, 4x8, 4x4, from the width in r[3] and the height in r[4].
    int shape = r[3] == 8 ? (r[4] == 8 ? 0 : 1) : (r[4] == 8 ? 2 : 3);
    EXPECT_EQ(cavlc_p_sub_mb_type[shape], r[0]);
  }
  for (const std::vector<int> &r : table_rows("sub_mb_types_b.txt")) {
    // Direct has no partition size of its own, so the same type must stand in all four shapes
    // under mask 0.
    if (r[2] == 3) {
      for (int shape = 0; shape < 4; shape++) EXPECT_EQ(cavlc_b_sub_mb_type[shape][0], r[0]);
      continue;
    }
    int shape = r[3] == 8 ? (r[4] == 8 ? 0 : 1) : (r[4] == 8 ? 2 : 3);
    EXPECT_EQ(cavlc_b_sub_mb_type[shape][lists_of(r[2])], r[0]) << "sub_mb_type " << r[0];
  }
}

}  // namespace
}  // namespace cavlc_test
