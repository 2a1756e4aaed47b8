// Helpers shared by the fuzz harnesses: the scratch directory, file writing and quiet logs.
#include "tests/fuzz/fuzz_common.h"

#include <ftw.h>

namespace {

std::string scratch;

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

void remove_scratch() {
  // FTW_DEPTH visits a directory after its contents, so remove() finds it already empty; FTW_PHYS
  // stops the walk from following symbolic links out of the tree.
  if (!scratch.empty()) nftw(scratch.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

const std::string &fuzz_scratch_dir() {
  if (scratch.empty()) {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/lorv-fuzz-XXXXXX";
    // mkdtemp rewrites the X's in place, so it needs this writable copy.
    if (!mkdtemp(&tmpl[0])) abort();
    scratch = tmpl;
    atexit(remove_scratch);
  }
  return scratch;
}

std::string fuzz_write_file(const char *name, const uint8_t *data, size_t size) {
  std::string path = fuzz_scratch_dir() + "/" + name;
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) abort();
  // Empty input skips the write and leaves an empty file, which still counts as success.
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  return path;
}

void fuzz_quiet_logs() {
  if (!getenv("LORV_FUZZ_VERBOSE")) cli_log_level = -1;
}
