// Helpers shared by the parameter-block sources: unfiltered logging and owned texts.
#pragma once
#include "api/lorv.h"

// Logs through lorv_log_default with no level filter (the helpers run
// before any encoder, and their messages are meant for the user as is).
void param_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// A copy of `text` owned by the block (released by lorv_param_cleanup), or
// NULL after the allocator has logged the failure.
char *param_strdup_owned(lorv_param_t *param, const char *text);
