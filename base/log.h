// Logging sink shared by the library and the program: "<module> [<level>]: message" on standard
// error, and the program's own level filter.
#pragma once
#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

// Level word for a level number (0 error, 1 warning, 2 info, 3 debug):
// "error", "warning", "info", "debug" or "unknown".
const char *lorv_log_level_name(int level);

// Writes "<module> [<level>]: " and the message to standard error, with no
// filter: the caller has decided that the message is shown.
void lorv_log_vwrite(const char *module, int level, const char *fmt, va_list ap);
void lorv_log_write(const char *module, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// The program's filter (input, filters, output and front end log through
// it): -1 none, 0 error, 1 warning, 2 info, 3 debug. Starts at 2 (info).
extern int cli_log_level;

// Prints nothing when level > cli_log_level.
void lorv_cli_log(const char *module, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Same, without the "<module> [<level>]: " prefix.
void lorv_cli_printf(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// How many error-level messages lorv_cli_log was given, including those the
// level kept from being printed. A run that logged an error has failed.
int lorv_cli_error_count(void);
// Forgets the errors logged since the count was `count`: for a mere try
// (a reader probing a file another reader may take).
void lorv_cli_error_count_rewind(int count);

#ifdef __cplusplus
}
#endif
