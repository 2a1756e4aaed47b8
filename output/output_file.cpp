// File handling shared by the output writers.
#include "output/output_file.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include "base/log.h"

// Opens, writes, patches and closes an output stream, using fstat to tell a regular file from a
// pipe or other target. Each write path clears errno first and flushes at once, so a failure shows
// in the same call and goes through one helper that logs it and returns -1. Patching seeks, which
// a pipe cannot do.
static int is_regular(FILE *f) {
  struct stat st;
  return fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
}

FILE *output_open(const char *name, const char *mode) {
  FILE *f = strcmp(name, "-") ? fopen(name, mode) : stdout;
  if (f && !is_regular(f)) signal(SIGPIPE, SIG_IGN);
  return f;
}

int output_is_seekable(FILE *f) { return is_regular(f); }

static int write_failed(const char *module) {
  // A failed stdio call can leave errno at 0; EIO then gives the log a reason.
  lorv_cli_log(module, 0, "error writing to output file: %s\n", strerror(errno ? errno : EIO));
  return -1;
}

int output_write(FILE *f, const void *data, size_t size, const char *module) {
  errno = 0;
  if ((size && fwrite(data, 1, size, f) != size) || fflush(f)) return write_failed(module);
  return 0;
}

int output_patch(FILE *f, long long pos, const void *data, size_t size, const char *module) {
  errno = 0;
  if (fseeko(f, (off_t)pos, SEEK_SET) || fwrite(data, 1, size, f) != size || fflush(f) ||
      fseeko(f, 0, SEEK_END))
    return write_failed(module);
  return 0;
}

int output_close(FILE *f, const char *module) {
  if (!f) return 0;
  errno = 0;
  int failed = f == stdout ? fflush(f) : fclose(f);
  return failed ? write_failed(module) : 0;
}
