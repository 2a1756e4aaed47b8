// Logging sink shared by the library and the program, and the program's level filter.
#include "base/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

int cli_log_level = 2;

// Error-level messages so far, printed or not; the threaded input logs from
// its own thread.
static std::atomic<int> error_count{0};

int lorv_cli_error_count(void) { return error_count.load(); }

void lorv_cli_error_count_rewind(int count) { error_count = count; }

const char *lorv_log_level_name(int level) {
  switch (level) {
    case 0: return "error";
    case 1: return "warning";
    case 2: return "info";
    case 3: return "debug";
    default: return "unknown";
  }
}

// The prefix and the message go out under one lock of the stream: the
// lookahead and input threads log too, and their lines must not land in the
// middle of another thread's.
void lorv_log_vwrite(const char *module, int level, const char *fmt, va_list ap) {
  flockfile(stderr);
  fprintf(stderr, "%s [%s]: ", module, lorv_log_level_name(level));
  vfprintf(stderr, fmt, ap);
  funlockfile(stderr);
}

void lorv_log_write(const char *module, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  lorv_log_vwrite(module, level, fmt, ap);
  va_end(ap);
}

void lorv_cli_log(const char *module, int level, const char *fmt, ...) {
  if (level == 0) error_count++;
  if (level > cli_log_level) return;
  va_list ap;
  va_start(ap, fmt);
  lorv_log_vwrite(module, level, fmt, ap);
  va_end(ap);
}

void lorv_cli_printf(int level, const char *fmt, ...) {
  if (level > cli_log_level) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}
