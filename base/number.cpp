// Strict reading of decimal integers and "<width>x<height>" sizes.
#include "base/number.h"

#include <limits.h>

// Digits from *p on, accumulated while they fit below `limit`; *p moves
// past them. 0, or -1 when there is no digit or the value passes `limit`.
static int read_digits(const char **p, uint64_t limit, uint64_t *value) {
  const char *s = *p;
  uint64_t v = 0;
  if (*s < '0' || *s > '9') return -1;
  for (; *s >= '0' && *s <= '9'; s++) {
    unsigned d = (unsigned)(*s - '0');
    if (v > (limit - d) / 10) return -1;
    v = v * 10 + d;
  }
  *p = s;
  *value = v;
  return 0;
}

int cli_read_int64(const char *text, int64_t min, int64_t max, int64_t *value) {
  if (!text) return -1;
  const char *p = text;
  int negative = *p == '-';
  if (*p == '-' || *p == '+') p++;
  uint64_t magnitude;
  // The magnitude of INT64_MIN is one more than INT64_MAX.
  if (read_digits(&p, negative ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX, &magnitude) || *p)
    return -1;
  int64_t v = negative ? (int64_t)(0 - magnitude) : (int64_t)magnitude;
  if (v < min || v > max) return -1;
  *value = v;
  return 0;
}

int cli_read_int(const char *text, int min, int max, int *value) {
  int64_t v;
  if (cli_read_int64(text, min, max, &v)) return -1;
  *value = (int)v;
  return 0;
}

int cli_read_size_prefix(const char *text, int *width, int *height, const char **end) {
  const char *p = text;
  uint64_t w, h;
  if (!p || read_digits(&p, INT_MAX, &w) || *p++ != 'x' || read_digits(&p, INT_MAX, &h) || !w || !h)
    return -1;
  *width = (int)w;
  *height = (int)h;
  if (end) *end = p;
  return 0;
}

int cli_read_size(const char *text, int *width, int *height) {
  const char *end;
  int w, h;
  if (cli_read_size_prefix(text, &w, &h, &end) || *end) return -1;
  *width = w;
  *height = h;
  return 0;
}
