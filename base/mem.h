// Aligned allocation shared by the whole encoder: every buffer is 16-byte
// aligned, and a failed allocation is logged before the caller fails.
#pragma once
#include <stddef.h>

#define LORV_ALIGN 16

// Returns a block of at least `size` bytes aligned to LORV_ALIGN, or NULL
// after logging "malloc of size %d failed\n" at error level.
void *lorv_malloc(size_t size);
// Same, with the block cleared to zero.
void *lorv_calloc(size_t size);
// Frees a block from lorv_malloc/lorv_calloc; NULL is allowed.
void lorv_free(void *p);
// Duplicates a NUL-terminated string into a lorv_malloc block.
char *lorv_strdup(const char *s);

// Test seam: when set to n > 0, the n-th following allocation fails (and
// the count is cleared). Used by the allocation-failure tests.
void lorv_mem_fail_after(int n);
