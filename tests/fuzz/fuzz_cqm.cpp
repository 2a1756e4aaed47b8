// Fuzz harness: the quantisation-matrix file reader.
//
// Input: one byte (bit 0: a 4:4:4 stream), then the file's text.
#include "api/lorv.h"
#include "base/mem.h"
#include "encoder/syntax/cqm_file.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

void quiet(void *, int, const char *, ...) {}

int all_valid(const uint8_t *list, int n) {
  for (int i = 0; i < n; i++)
    if (list[i] < 1) return 0;
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bytes in = {data, size};
  const int chroma444 = in.byte() & 1;
  std::string path = fuzz_write_file("in.cfg", in.data, in.size);
  lorv_param_t param;
  lorv_param_default(&param);
  if (cqm_parse_file(&param, path.c_str(), chroma444, quiet, nullptr) == 0) {
    // Every list a stream would carry holds values 1..255.
    if (param.cqm != LORV_CQM_CUSTOM) abort();
    const uint8_t *lists4[] = {param.cqm_4iy, param.cqm_4py, param.cqm_4ic, param.cqm_4pc};
    const uint8_t *lists8[] = {param.cqm_8iy, param.cqm_8py, param.cqm_8ic, param.cqm_8pc};
    for (const uint8_t *l : lists4)
      if (!all_valid(l, 16)) abort();
    for (const uint8_t *l : lists8)
      if (!all_valid(l, 64)) abort();
  }
  return 0;
}
