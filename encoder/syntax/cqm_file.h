// Custom quantisation matrices from a text file in the reference-software layout: one named list after another.
#pragma once
#include "api/lorv.h"

typedef void (*cqm_log_t)(void *opaque, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Parses the matrices in `text` (NUL-terminated; its comments are blanked in
// place) into p's lists and sets p->cqm to custom. The 8x8 chroma lists are
// read only for 4:4:4. Every list is attempted; 0, or -1 when any failed
// (each failure logged).
int cqm_parse_text(lorv_param_t *p, char *text, int chroma444, cqm_log_t log, void *opaque);
// The same over the whole file `name`.
int cqm_parse_file(lorv_param_t *p, const char *name, int chroma444, cqm_log_t log, void *opaque);
