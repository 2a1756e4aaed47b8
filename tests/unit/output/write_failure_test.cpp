// Every writer reports a full disk, a closed pipe and a failed allocation with -1 and a message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/log.h"
#include "base/mem.h"
#include "tests/unit/output/output_fixture.h"

namespace {

enum stage { OPEN, HEADERS, FRAMES, CLOSE, NONE };

// The first operation of a writer's life that failed.
stage first_failure(const write_result &r) {
  if (r.open < 0) return OPEN;
  if (r.set_param < 0 || r.headers < 0) return HEADERS;
  for (int f : r.frames)
    if (f < 0) return FRAMES;
  return r.close < 0 ? CLOSE : NONE;
}

struct writer_case {
  const char *name;
  const cli_output_t *out;
  bool annexb;
  stage fails_at;  // on an output that takes no byte at all
};

const writer_case kWriters[] = {
    {"raw", &raw_output, true, HEADERS},
    {"mkv", &mkv_output, false, HEADERS},
    // The FLV file header is written by open_file.
    {"flv", &flv_output, false, OPEN},
    // Output that cannot seek gets a fragmented file, whose header waits for the first frame.
    {"mp4", &mp4_output, false, FRAMES},
};

struct captured {
  write_result r;
  std::string log;
};

captured run(const writer_case &w, const std::string &path, const recorded_stream &s) {
  captured c;
  cli_log_level = 2;
  lorv_param_t param = writer_param(64, 48, 25, 1, 1, 25, 0);
  testing::internal::CaptureStderr();
  c.r = write_stream(*w.out, path, s, param, w.annexb);
  c.log = testing::internal::GetCapturedStderr();
  return c;
}

}  // namespace

TEST(OutputWriteFailure, FullDiskAndClosedPipeFailWithAMessage) {
  recorded_stream s = make_stream(64, 48, 10, 2, false, 5, 1);
  for (const writer_case &w : kWriters) {
    {
      captured c = run(w, "/dev/full", s);
      EXPECT_EQ(first_failure(c.r), w.fails_at) << w.name;
      EXPECT_NE(c.log.find("error writing to output file: No space left on device"), std::string::npos)
          << w.name << ": " << c.log;
    }
    {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      close(fds[0]);  // nobody will read
      captured c = run(w, "/proc/self/fd/" + std::to_string(fds[1]), s);
      close(fds[1]);
      EXPECT_EQ(first_failure(c.r), w.fails_at) << w.name;
      EXPECT_NE(c.log.find("error writing to output file: Broken pipe"), std::string::npos)
          << w.name << ": " << c.log;
    }
  }
}

TEST(OutputWriteFailure, ReaderLeavingMidStreamIsReported) {
  // Far more than a pipe buffer, so some write must meet the closed pipe;
  // the Matroska writer holds up to a cluster in memory and fails at close.
  recorded_stream s = make_stream(64, 48, 40, 2, false, 12, 1, 9000);
  for (const writer_case &w : kWriters) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread reader([fd = fds[0]] {
      uint8_t buf[1000];
      size_t got = 0;
      ssize_t n;
      while (got < 3000 && (n = read(fd, buf, sizeof(buf))) > 0) got += n;
      close(fd);
    });
    captured c = run(w, "/proc/self/fd/" + std::to_string(fds[1]), s);
    close(fds[1]);
    reader.join();
    EXPECT_FALSE(c.r.ok()) << w.name;
    EXPECT_NE(c.log.find("error writing to output file: Broken pipe"), std::string::npos) << w.name << ": " << c.log;
  }
}

TEST(OutputWriteFailure, EveryFailedAllocationFailsTheWriter) {
  // Big frames and a short cluster life, so buffers grow and clusters recycle.
  recorded_stream s = make_stream(64, 48, 12, 2, true, 6, 1, 200000);
  temp_dir dir;
  for (const writer_case &w : kWriters) {
    for (int n = 1; n < 1000; n++) {
      lorv_mem_fail_after(n);
      captured c = run(w, dir.file("alloc.out"), s);
      lorv_mem_fail_after(0);
      bool injected = c.log.find("malloc of size") != std::string::npos;
      // A failure the writer did not report would leave a broken file
      // behind a successful run.
      EXPECT_EQ(c.r.ok(), !injected) << w.name << " allocation " << n << ": " << c.log;
      if (!injected) break;
    }
  }
}
