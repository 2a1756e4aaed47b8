// Platform layer: clock unit and order, affinity count, console title
// output, regular-file test.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/osdep.h"

namespace {

TEST(Osdep, MdateCountsMicrosecondsAndNeverGoesBack) {
  int64_t prev = lorv_mdate();
  for (int i = 0; i < 100000; i++) {
    int64_t now = lorv_mdate();
    ASSERT_GE(now, prev);
    prev = now;
  }
  int64_t start = lorv_mdate();
  usleep(30000);
  int64_t elapsed = lorv_mdate() - start;
  EXPECT_GE(elapsed, 29000);
  EXPECT_LT(elapsed, 5000000);
}

TEST(Osdep, ProcessorCountFollowsAffinity) {
  int all = lorv_cpu_num_processors();
  EXPECT_GE(all, 1);
  EXPECT_LE(all, (int)sysconf(_SC_NPROCESSORS_CONF));
  // Restricted to one processor, the count is 1 whatever the machine has.
  int restricted = 0;
  std::thread t([&] {
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set)) first++;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
    restricted = lorv_cpu_num_processors();
  });
  t.join();
  EXPECT_EQ(restricted, 1);
}

// Runs fn with stderr sent to fd and returns nothing; the caller reads fd's
// other end.
template <typename F>
void with_stderr_on(int fd, F fn) {
  fflush(stderr);
  int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fd, 2), 2);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
}

std::string read_all(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
  return out;
}

// One test, because the title is process state and the steps depend on
// their order.
TEST(Osdep, ConsoleTitle) {
  char buf[200];
  EXPECT_EQ(lorv_console_title_get(buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "");

  // Not a terminal: nothing is written, but the title is remembered.
  char path[] = "/tmp/lorv_title_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  with_stderr_on(fd, [] { lorv_console_title_set("lorv 10 frames: 5.00 fps"); });
  lseek(fd, 0, SEEK_SET);
  EXPECT_EQ(read_all(fd), "");
  close(fd);
  EXPECT_EQ(lorv_console_title_get(buf, sizeof(buf)), 24);
  EXPECT_STREQ(buf, "lorv 10 frames: 5.00 fps");
  char small[5];
  EXPECT_EQ(lorv_console_title_get(small, sizeof(small)), 4);
  EXPECT_STREQ(small, "lorv");

  // A terminal gets the title sequence, with control bytes neutralised.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) || unlockpt(master)) GTEST_SKIP() << "no pseudo-terminal";
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  with_stderr_on(slave, [] {
    lorv_console_title_set("a\007b\033]0;c");
    lorv_console_title_set("");
  });
  close(slave);
  fcntl(master, F_SETFL, O_NONBLOCK);
  EXPECT_EQ(read_all(master), std::string("\033]0;a?b?]0;c\007\033]0;\007"));
  close(master);
  EXPECT_EQ(lorv_console_title_get(buf, sizeof(buf)), 0);
}

TEST(Osdep, RegularFileTest) {
  char path[] = "/tmp/lorv_reg_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE *regular = fdopen(fd, "r");
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  FILE *pipe_end = fdopen(p[0], "r");

  EXPECT_EQ(lorv_is_regular_file(regular), 1);
  EXPECT_EQ(lorv_is_regular_file(pipe_end), 0);
  EXPECT_EQ(lorv_is_regular_file(nullptr), 0);
  const struct {
    const char *path;
    int expected;
  } paths[] = {{path, 1}, {"/dev/null", 0}, {"/tmp", 0}, {"/nonexistent/lorv", 0}, {nullptr, 0}};
  for (const auto &c : paths) EXPECT_EQ(lorv_is_regular_path(c.path), c.expected) << c.path;

  fclose(regular);
  fclose(pipe_end);
  close(p[1]);
  unlink(path);
}

TEST(Osdep, StartupCalls) {
  EXPECT_EQ(lorv_threading_init(), 0);
  EXPECT_EQ(lorv_threading_init(), 0);
  lorv_stdio_binary_mode();
}

}  // namespace
