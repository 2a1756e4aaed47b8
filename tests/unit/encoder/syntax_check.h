// Compares written RBSP bytes with a list of syntax fields packed by the
// test's own packer, naming the first field that differs.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/bitstream/bit_packer.h"

namespace lorv_test {

inline ::testing::AssertionResult matches_fields(const uint8_t *data, size_t size, const std::vector<Field> &fields,
                                                 bool trailing = true) {
  BitPacker all;
  std::vector<size_t> ends;
  for (const Field &f : fields) {
    all.put(f);
    ends.push_back(all.bits().size());
  }
  if (trailing) all.trailing();
  std::string want = all.bits();
  std::string got = bits_of(data, size);
  if (got == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) at++;
  std::string where = "the trailing bits";
  for (size_t i = 0; i < fields.size(); i++) {
    if (at < ends[i]) {
      where = std::string("field '") + fields[i].name + "' (" + std::to_string(fields[i].value) + ")";
      break;
    }
  }
  return ::testing::AssertionFailure() << "first difference at bit " << at << ", in " << where << "\n  want "
                                       << want << "\n  got  " << got;
}

}  // namespace lorv_test
