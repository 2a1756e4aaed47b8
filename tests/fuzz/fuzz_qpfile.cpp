// Fuzz harness: the --qpfile reader over the frames of a short encode.
#include "frontend/qpfile.h"
#include "tests/fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string path = fuzz_write_file("in.qp", data, size);
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) abort();
  for (int frame = 0; frame < 300; frame++) {
    int type = -1, qp_plus_1 = -1;
    int ret = qpfile_read_frame(f, frame, &type, &qp_plus_1);
    // What the encode loop hands on must be a frame type and a QP it knows.
    if (type < 0 || type > 6 || qp_plus_1 < 0 || qp_plus_1 > 70) abort();
    if (ret) break;
  }
  fclose(f);
  return 0;
}
