// The logging sink: lines from several threads arrive whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace {

TEST(LogSink, LinesFromSeveralThreadsArriveWhole) {
  char path[] = "/tmp/lorv_log_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  fflush(stderr);
  const int saved = dup(2);
  ASSERT_EQ(dup2(fd, 2), 2);
  // Unbuffered, as stderr is: every piece of a line is a write of its own.
  const int lines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < lines; i++) lorv_log_write("lorv", 1, "thread %d line %d\n", t, i);
    });
  for (std::thread &th : threads) th.join();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);

  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    char rest = 0;
    EXPECT_EQ(sscanf(line.c_str(), "lorv [warning]: thread %d line %d%c", &t, &i, &rest), 2) << line;
    count++;
  }
  unlink(path);
  EXPECT_EQ(count, 4 * lines);
}

}  // namespace
