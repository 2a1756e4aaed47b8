// Helpers of the parameter block shared by the library: logging by its rules, owned texts.
#pragma once
#include <stdarg.h>

#include "api/lorv.h"

// Logs through lorv_log_default with no level filter (the helpers run
// before any encoder, and their messages are meant for the user as is).
void param_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Logs by the block's rule: nothing above its log level, else through its
// callback (or lorv_log_default when it has none).
void param_vlog(const lorv_param_t *param, int level, const char *fmt, va_list args);

// A copy of `text` owned by the block (released by lorv_param_cleanup), or
// NULL after the allocator has logged the failure.
char *param_strdup_owned(lorv_param_t *param, const char *text);
