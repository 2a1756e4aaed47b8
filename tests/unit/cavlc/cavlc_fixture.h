// Test fixture of the CAVLC writer: a writer over a buffer, its bits as text, and the table files.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/lorv.h"
#include "encoder/entropy/cavlc.h"

#include "tests/support/table_file.h"

namespace cavlc_test {


// Removes the spaces that group expected bit strings for reading.
inline std::string squeeze(const std::string &s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out += c;
  return out;
}

// Data rows of a table file of tests/data/cavlc/.
inline std::vector<std::vector<int>> table_rows(const char *name) { return lorv_test::table_rows("cavlc", name); }

class CavlcWriter {
 public:
  CavlcWriter() {
    cavlc_init();
    lorv_param_t param;
    memset(&param, 0, sizeof(param));
    quant_init(0, &quant_);
    reset();
  }

  // A fresh writer: High profile, 4:2:0, P slice, one reference per list.
  void reset() {
    memset(buf_, 0, sizeof(buf_));
    bs_init(&bs_, buf_, sizeof(buf_));
    memset(&w, 0, sizeof(w));
    w.bs = &bs_;
    w.quant = &quant_;
    w.slice_type = SLICE_TYPE_P;
    w.profile_idc = 100;
    w.chroma_format = 1;
    w.direct_8x8_inference = 1;
    w.ref_count[0] = w.ref_count[1] = 1;
  }

  // Everything written so far, one character per bit. The pending bits are
  // stored through a copy of the writer; the next word the writer stores
  // covers them again.
  std::string bits() {
    bit_writer_t copy = bs_;
    int n = bs_pos(&copy);
    bs_flush(&copy);
    std::string out;
    for (int i = 0; i < n; i++) out += (buf_[i / 8] >> (7 - i % 8) & 1) ? '1' : '0';
    return out;
  }

  int pos() const { return bs_pos(&bs_); }

  cavlc_t w;

 private:
  alignas(16) uint8_t buf_[1 << 15];
  bit_writer_t bs_;
  quant_function_t quant_;
};

}  // namespace cavlc_test
