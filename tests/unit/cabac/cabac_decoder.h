// A CABAC decoding engine written from clause 9.3 (9.3.1.2 initialisation, 9.3.3.2 decoding), with its own copy of the standard's tables, to read back what the encoder wrote.
#pragma once
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/table_file.h"

namespace cabac_test {

// Data rows of a table file of tests/data/cabac/.
inline std::vector<std::vector<int>> table_rows(const char *name) { return lorv_test::table_rows("cabac", name); }

struct StdTables {
  int mn[1024][8];     // mI nI m0 n0 m1 n1 m2 n2
  int range_lps[64][4];
  int trans_lps[64], trans_mps[64];
  StdTables() {
    for (auto &r : table_rows("cabac_init_mn.txt"))
      for (int i = 0; i < 8; i++) mn[r[0]][i] = r[1 + i];
    for (auto &r : table_rows("cabac_range_trans.txt")) {
      for (int i = 0; i < 4; i++) range_lps[r[0]][i] = r[1 + i];
      trans_lps[r[0]] = r[5];
      trans_mps[r[0]] = r[6];
    }
  }
  static const StdTables &get() {
    static StdTables t;
    return t;
  }
};

struct Context {
  int p_state, val_mps;
};

// Clause 9.3.1.1 for one context. model: 0 I slices, 1..3 cabac_init_idc 0..2.
inline Context std_context(int ctx, int model, int slice_qp) {
  const StdTables &t = StdTables::get();
  int qp = slice_qp < 0 ? 0 : slice_qp > 51 ? 51 : slice_qp;
  int pre = ((t.mn[ctx][2 * model] * qp) >> 4) + t.mn[ctx][2 * model + 1];
  pre = pre < 1 ? 1 : pre > 126 ? 126 : pre;
  if (pre <= 63) return {63 - pre, 0};
  return {pre - 64, 1};
}

class Decoder {
 public:
  // Starts reading at `data` (the first byte of slice data after alignment).
  Decoder(const uint8_t *data, size_t size, int model, int slice_qp) : data_(data), size_(size) {
    for (int c = 0; c < 1024; c++) ctx_[c] = std_context(c, model, slice_qp);
    ctx_[276] = {63, 0};  // end_of_slice_flag (9.3.1.1)
    range_ = 510;
    offset_ = read_bits(9);
  }

  int decision(int ctx) {
    const StdTables &t = StdTables::get();
    Context &c = ctx_[ctx];
    int lps = t.range_lps[c.p_state][(range_ >> 6) & 3];
    range_ -= lps;
    int bin;
    if (offset_ >= range_) {
      bin = !c.val_mps;
      offset_ -= range_;
      range_ = lps;
      if (c.p_state == 0) c.val_mps = 1 - c.val_mps;
      c.p_state = t.trans_lps[c.p_state];
    } else {
      bin = c.val_mps;
      c.p_state = t.trans_mps[c.p_state];
    }
    renorm();
    return bin;
  }

  int bypass() {
    offset_ = (offset_ << 1) | read_bit();
    if (offset_ >= range_) {
      offset_ -= range_;
      return 1;
    }
    return 0;
  }

  int terminate() {
    range_ -= 2;
    if (offset_ >= range_) return 1;  // no renormalisation: parsing ends
    renorm();
    return 0;
  }

  // UEGk suffix of clause 9.3.2.3 read as bypass bins.
  int ue_bypass(int k) {
    int v = 0;
    while (bypass()) {
      v += 1 << k;
      k++;
      EXPECT_LT(k, 32);
      if (k >= 32) return v;
    }
    while (k--) v += bypass() << k;
    return v;
  }

  // Bits read so far: after a terminate bin of 1 the last one read is
  // rbsp_stop_one_bit (9.3.3.2.2.3).
  size_t bits_read() const { return pos_; }
  bool overrun() const { return pos_ > 8 * size_; }

 private:
  int read_bit() {
    int b = pos_ < 8 * size_ ? (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1 : 0;
    pos_++;
    return b;
  }
  int read_bits(int n) {
    int v = 0;
    while (n--) v = (v << 1) | read_bit();
    return v;
  }
  void renorm() {
    while (range_ < 256) {
      range_ <<= 1;
      offset_ = (offset_ << 1) | read_bit();
    }
  }

  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
  int range_, offset_;
  Context ctx_[1024];
};

}  // namespace cabac_test
