// Strict reading of the numbers the command line and the input headers
// carry: the whole text must be the number, and it must fit the range the
// caller can hold, so that nothing is silently cut, wrapped or clamped.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A decimal integer (optional sign, then digits, nothing before or after)
// within [min, max] into *value. 0, or -1 (and *value untouched) when the
// text is empty, holds anything else, or lies outside the range.
int cli_read_int64(const char *text, int64_t min, int64_t max, int64_t *value);
// The same for an int.
int cli_read_int(const char *text, int min, int max, int *value);

// Reads "<width>x<height>" of two positive ints at the start of `text`;
// *end (if given) gets the first character after the height. 0, or -1 when
// the text does not start that way or a number does not fit an int.
int cli_read_size_prefix(const char *text, int *width, int *height, const char **end);
// The same, but the text must end right after the height.
int cli_read_size(const char *text, int *width, int *height);

#ifdef __cplusplus
}
#endif
