// One decoder run over every stream an end-to-end test encoded; each must
// equal the encoder's reconstruction. For tests whose encodes carry `label`
// and `base` (base.264 the stream, base.rec the --dump-yuv output).
#pragma once
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/e2e/subprocess.h"

template <class Encodes>
void decode_batch(const temp_dir &dir, const Encodes &encodes) {
  std::string list;
  for (const auto &e : encodes) list += e.base + ".264 " + e.base + ".dec\n";
  write_file(dir.file("list.txt"), list);
  run_result d = run_program({LORV_NODE_PATH, "tests/decoder/decode.mjs", "--batch", dir.file("list.txt")},
                             run_options{{}, {}, "", "", SIGINT, 280});
  ASSERT_EQ(0, d.status) << d.err;
  for (const auto &e : encodes) {
    const std::string rec = read_file(e.base + ".rec"), dec = read_file(e.base + ".dec");
    EXPECT_FALSE(rec.empty()) << e.label;
    EXPECT_TRUE(rec == dec) << e.label << ": decoded " << dec.size() << " bytes differ from the " << rec.size()
                            << " reconstructed";
  }
}
