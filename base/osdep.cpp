// Linux forms of the platform layer.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "base/osdep.h"

#include "base/mem.h"

#include <errno.h>
#include <stdlib.h>
#include <sched.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// Answers questions about the running process and its surroundings through POSIX and Linux calls:
// clocks, usable processors, the terminal title and files. The functions are independent of each
// other except for the two title ones, which share a static buffer: the setter cleans and stores
// the text before sending it out, and the getter copies it back. Where a query fails, the caller
// gets a usable fallback such as 0, 1 or a null pointer instead of an error code.
int64_t lorv_mdate(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int64_t lorv_cpu_time(void) {
  struct rusage u;
  if (getrusage(RUSAGE_SELF, &u) < 0) return 0;
  return ((int64_t)u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

int64_t lorv_thread_cpu_time(void) {
  struct timespec ts;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) < 0) return 0;
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int lorv_cpu_num_processors(void) {
  // The mask may be wider than a cpu_set_t on very large machines.
  for (int ncpu = 1024; ncpu <= (1 << 20); ncpu *= 2) {
    cpu_set_t *set = CPU_ALLOC(ncpu);
    if (!set) break;
    size_t size = CPU_ALLOC_SIZE(ncpu);
    CPU_ZERO_S(size, set);
    // The kernel answers EINVAL when the mask is smaller than its own, so the size doubles from
    // 1024 bits and the call is repeated; other failures go to the sysconf count below.
    if (sched_getaffinity(0, size, set) == 0) {
      int n = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return n > 0 ? n : 1;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? (int)n : 1;
}

namespace {
// Only the main thread shows progress, so the title needs no lock.
char current_title[200];
bool title_was_set;
}  // namespace

int lorv_console_title_get(char *buf, int size) {
  if (!buf || size <= 0) return 0;
  size_t n = strlen(current_title);
  if (n > (size_t)size - 1) n = (size_t)size - 1;
  memcpy(buf, current_title, n);
  buf[n] = 0;
  return (int)n;
}

void lorv_console_title_set(const char *title) {
  if (!title) title = "";
  // Clearing a title that was never set would wipe one that belongs to the shell.
  if (!*title && !title_was_set) return;
  size_t n = strlen(title);
  if (n > sizeof(current_title) - 1) n = sizeof(current_title) - 1;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)title[i];
    current_title[i] = (c < 0x20 || c == 0x7f) ? '?' : (char)c;
  }
  current_title[n] = 0;
  title_was_set = true;
  if (!isatty(fileno(stderr))) return;
  fprintf(stderr, "\033]0;%s\007", current_title);
  fflush(stderr);
}

void lorv_stdio_binary_mode(void) {}

int lorv_is_regular_file(FILE *f) {
  struct stat st;
  if (!f || fstat(fileno(f), &st) != 0) return 0;
  return S_ISREG(st.st_mode) ? 1 : 0;
}

int lorv_is_regular_path(const char *path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return 0;
  return S_ISREG(st.st_mode) ? 1 : 0;
}

char *lorv_read_whole_file(const char *path, size_t *size) {
  FILE *f = path ? fopen(path, "rb") : nullptr;
  if (!f) return nullptr;
  // Read in growing steps: pipes and devices have no size to ask for.
  size_t cap = 4096, len = 0;
  char *buf = (char *)lorv_malloc(cap + 1);
  while (buf) {
    len += fread(buf + len, 1, cap - len, f);
    // A short count means end of file or an error, told apart by ferror below. A file of exactly
    // 4096 bytes fills the first buffer, so it takes one more round that reads nothing.
    if (len < cap) break;
    // The test runs before doubling, so 2^30 may still grow to 2^31; a file that fills that buffer
    // is refused.
    if (cap > ((size_t)1 << 30)) {  // no statistics or matrix file is this large
      lorv_free(buf);
      buf = nullptr;
      break;
    }
    char *grown = (char *)lorv_malloc(cap * 2 + 1);
    if (grown) memcpy(grown, buf, len);
    lorv_free(buf);
    buf = grown;
    cap *= 2;
  }
  int failed = ferror(f);
  fclose(f);
  if (!buf) return nullptr;
  if (failed) {
    lorv_free(buf);
    return nullptr;
  }
  buf[len] = 0;
  if (size) *size = len;
  return buf;
}

int lorv_threading_init(void) {
  // POSIX threads need no process-wide start-up.
  return 0;
}
