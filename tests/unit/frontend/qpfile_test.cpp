// The --qpfile reader: entries by frame, skipped entries, and refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/qpfile.h"

namespace {

struct Entry {
  int type, qp_plus_1;
  bool operator==(const Entry &o) const { return type == o.type && qp_plus_1 == o.qp_plus_1; }
};

// Reads frames 0..frames-1 of a qpfile with the given text; stops at the
// first refused frame and stores its number in *failed_at.
std::vector<Entry> read_all(const std::string &text, int frames, int *failed_at,
                            const std::vector<int> &requested = {}) {
  FILE *f = tmpfile();
  fwrite(text.data(), 1, text.size(), f);
  rewind(f);
  std::vector<Entry> out;
  *failed_at = -1;
  std::vector<int> order = requested;
  if (order.empty())
    for (int i = 0; i < frames; i++) order.push_back(i);
  for (int n : order) {
    Entry e{-9, -9};
    if (qpfile_read_frame(f, n, &e.type, &e.qp_plus_1)) {
      *failed_at = n;
      out.push_back(e);
      break;
    }
    out.push_back(e);
  }
  fclose(f);
  return out;
}

}  // namespace

TEST(Qpfile, TypesAndQps) {
  int failed;
  auto got = read_all("0 I 20\n1 i\n2 K 0\n3 P -1\n4 B 69\n5 b 30\n", 7, &failed);
  EXPECT_EQ(failed, -1);
  std::vector<Entry> want = {{1, 21}, {2, 0}, {6, 1}, {3, 0}, {4, 70}, {5, 31}, {0, 0}};
  EXPECT_EQ(got, want);
}

TEST(Qpfile, FramesWithoutEntryAreAutomaticAndLaterEntriesWait) {
  int failed;
  auto got = read_all("2 P 30\n5 B\n", 6, &failed);
  EXPECT_EQ(failed, -1);
  std::vector<Entry> want = {{0, 0}, {0, 0}, {3, 31}, {0, 0}, {0, 0}, {4, 0}};
  EXPECT_EQ(got, want);
}

TEST(Qpfile, EntriesOfFramesNeverRequestedArePassedOver) {
  int failed;
  // Frames requested from a seek of 10: entries 3 and 7 belong to skipped frames.
  auto got = read_all("3 I\n7 P\n10 B 25\n12 b\n", 0, &failed, {10, 11, 12});
  EXPECT_EQ(failed, -1);
  std::vector<Entry> want = {{4, 26}, {0, 0}, {5, 0}};
  EXPECT_EQ(got, want);
}

TEST(Qpfile, BlanksAndTabsBetweenFields) {
  int failed;
  auto got = read_all("0  P\t\t17\n1\tB  5\n", 2, &failed);
  EXPECT_EQ(failed, -1);
  std::vector<Entry> want = {{3, 18}, {4, 6}};
  EXPECT_EQ(got, want);
}

TEST(Qpfile, RefusedEntries) {
  struct Case {
    const char *text;
    int failed_at;
  } cases[] = {
      {"0 P\n5 X\n", 5},       // unknown type
      {"5 P 70\n", 5},          // QP above the internal maximum
      {"5 P -2\n", 5},          // QP below automatic
      {"5\n", 5},               // number without a type
      {"0 I\nnonsense\n", 1},   // unreadable line where frame 1 is looked for
  };
  for (const Case &c : cases) {
    int failed;
    auto got = read_all(c.text, 7, &failed);
    EXPECT_EQ(failed, c.failed_at) << c.text;
    // A refused entry does not act on its frame.
    EXPECT_EQ(got.back(), (Entry{0, 0})) << c.text;
  }
}
