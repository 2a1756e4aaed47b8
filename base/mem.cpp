// Aligned allocator and its failure log.
#include "base/mem.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace {
// Hands out 16-byte aligned blocks that plain free can release, logs each failed request, and can
// force one failure through this shared countdown.
std::atomic<int> fail_countdown{0};

bool injected_failure() {
  int n = fail_countdown.load(std::memory_order_relaxed);
  if (n <= 0) return false;
  // fetch_sub returns the old value, so only the call that takes the count from 1 to 0 fails: n =
  // 3 lets two allocations pass.
  if (fail_countdown.fetch_sub(1, std::memory_order_relaxed) == 1) return true;
  return false;
}
}  // namespace

void lorv_mem_fail_after(int n) { fail_countdown.store(n, std::memory_order_relaxed); }

void *lorv_malloc(size_t size) {
  void *p = nullptr;
  // aligned_alloc needs a size that is a multiple of the alignment.
  size_t rounded = (size + LORV_ALIGN - 1) & ~(size_t)(LORV_ALIGN - 1);
  // A zero-byte request still gets a real block, so NULL always means failure.
  if (rounded == 0) rounded = LORV_ALIGN;
  if (!injected_failure()) p = aligned_alloc(LORV_ALIGN, rounded);
  if (!p) lorv_log_write("lorv", 0, "malloc of size %zu failed\n", size);
  return p;
}

void *lorv_calloc(size_t size) {
  void *p = lorv_malloc(size);
  if (p) memset(p, 0, size);
  return p;
}

void lorv_free(void *p) { free(p); }

char *lorv_strdup(const char *s) {
  if (!s) return nullptr;
  size_t n = strlen(s) + 1;
  char *d = (char *)lorv_malloc(n);
  if (d) memcpy(d, s, n);
  return d;
}
