// Test-side bit packer: builds expected bit strings from syntax fields,
// independently of the encoder's writer (one character per bit).
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

namespace lorv_test {

// Field coding of one syntax element, as in the descriptors of clause 7.2.
enum class Code { U, UE, SE };

struct Field {
  const char *name;
  Code code;
  int bits;  // for Code::U
  int64_t value;
};

inline Field u(const char *name, int bits, int64_t value) { return {name, Code::U, bits, value}; }
inline Field ue(const char *name, int64_t value) { return {name, Code::UE, 0, value}; }
inline Field se(const char *name, int64_t value) { return {name, Code::SE, 0, value}; }

class BitPacker {
 public:
  void put_u(int bits, uint64_t value) {
    for (int i = bits - 1; i >= 0; i--) s_ += ((value >> i) & 1) ? '1' : '0';
  }
  // Exp-Golomb (clause 9.1): M zeros, then the M+1 bits of code + 1.
  void put_ue(uint64_t code) {
    std::string b;
    for (uint64_t t = code + 1; t; t >>= 1) b.insert(b.begin(), (t & 1) ? '1' : '0');
    s_ += std::string(b.size() - 1, '0') + b;
  }
  void put_se(int64_t v) { put_ue(v > 0 ? (uint64_t)(2 * v - 1) : (uint64_t)(-2 * v)); }
  void put(const Field &f) {
    switch (f.code) {
      case Code::U: put_u(f.bits, (uint64_t)f.value); break;
      case Code::UE: put_ue((uint64_t)f.value); break;
      case Code::SE: put_se(f.value); break;
    }
  }
  void put(const std::vector<Field> &fields) {
    for (const Field &f : fields) put(f);
  }
  // rbsp_trailing_bits(): a one, then zeros to the byte boundary.
  void trailing() {
    s_ += '1';
    while (s_.size() % 8) s_ += '0';
  }
  void zero_align() {
    while (s_.size() % 8) s_ += '0';
  }
  const std::string &bits() const { return s_; }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out((s_.size() + 7) / 8, 0);
    for (size_t i = 0; i < s_.size(); i++)
      if (s_[i] == '1') out[i / 8] |= (uint8_t)(0x80 >> (i % 8));
    return out;
  }

 private:
  std::string s_;
};

// Bits of a byte range, MSB first, for readable failure messages.
inline std::string bits_of(const uint8_t *p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++)
    for (int b = 7; b >= 0; b--) s += ((p[i] >> b) & 1) ? '1' : '0';
  return s;
}

}  // namespace lorv_test
