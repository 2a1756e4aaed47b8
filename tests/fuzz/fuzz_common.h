// Helpers shared by the fuzz harnesses: fuzz bytes as a file, quiet logs, a byte reader.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/log.h"

// A scratch directory of the process, made once; removed at exit.
const std::string &fuzz_scratch_dir();

// Writes `data` to a file in the scratch directory (the same name on every
// call of one harness) and returns its path.
std::string fuzz_write_file(const char *name, const uint8_t *data, size_t size);

// Silences the front-end log unless LORV_FUZZ_VERBOSE is set.
void fuzz_quiet_logs();

// Takes bytes from the front of the input; 0 once it is used up.
struct fuzz_bytes {
  const uint8_t *data;
  size_t size;
  uint8_t byte() {
    if (!size) return 0;
    size--;
    return *data++;
  }
  // The text up to the next newline (consumed with it), NULs dropped.
  std::string line() {
    std::string s;
    while (size && *data != '\n') {
      if (*data) s += (char)*data;
      data++, size--;
    }
    if (size) data++, size--;
    return s;
  }
};
