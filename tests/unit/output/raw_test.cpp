// Raw writer: the exact bytes of headers and frames, to a file and to standard output.
#include <gtest/gtest.h>

#include "tests/unit/output/output_fixture.h"


TEST(RawWriter, WritesHeadersThenFramesUnchanged) {
  temp_dir dir;
  recorded_stream s = make_stream(64, 48, 12, 2, false, 5, 1, 50, 2);
  lorv_param_t param = writer_param(64, 48, 25, 1, 1, 25, 0);
  write_result r = write_stream(raw_output, dir.file("out.264"), s, param, true);
  ASSERT_TRUE(r.ok());

  header_block hb(s, true);
  EXPECT_EQ(r.headers, (int)hb.buffer.size());
  ASSERT_EQ(r.frames.size(), s.frames.size());
  for (size_t i = 0; i < s.frames.size(); i++)
    EXPECT_EQ(r.frames[i], (int)frame_payload(s.frames[i], true).size()) << "frame " << i;
  EXPECT_EQ(read_file(dir.file("out.264")), annexb_stream(s, true));
}

TEST(RawWriter, DashWritesToStandardOutput) {
  // Large enough to need more than one pipe buffer.
  recorded_stream s = make_stream(64, 48, 30, 0, false, 10, 1, 9000);
  lorv_param_t param = writer_param(64, 48, 25, 1, 1, 25, 0);
  write_result r;
  bytes_t got = capture_stdout([&] {
    r = write_stream(raw_output, "-", s, param, true);
    // close_file must leave standard output open.
    EXPECT_GE(fputs("tail", stdout), 0);
  });
  ASSERT_TRUE(r.ok());
  bytes_t want = annexb_stream(s, true);
  want.insert(want.end(), {'t', 'a', 'i', 'l'});
  EXPECT_EQ(got, want);
}
