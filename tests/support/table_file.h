// Rows of integers of a table file under tests/data/<dir>/ (blank and '#' lines dropped).
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace lorv_test {

// Turns a text table into one vector of ints per kept line, with LORV_SOURCE_DIR as the root or
// the working directory when it is unset. A file that cannot be opened records a non-fatal gtest
// failure and yields no rows.
inline std::vector<std::vector<int>> table_rows(const char *dir, const char *name) {
  const char *root = getenv("LORV_SOURCE_DIR");
  std::string path = std::string(root ? root : ".") + "/tests/data/" + dir + "/" + name;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::vector<std::vector<int>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<int> row;
    // Extraction stops at the first field that is not an integer, so "3 4 x 5" gives {3, 4}.
    int v;
    while (fields >> v) row.push_back(v);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace lorv_test
