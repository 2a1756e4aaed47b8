// Front-end logging: "<module> [<level>]: message" on standard error,
// filtered by the front end's own level.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// -1 none, 0 error, 1 warning, 2 info, 3 debug. Starts at 2 (info).
extern int cli_log_level;

// Prints nothing when level > cli_log_level.
void lorv_cli_log(const char *module, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Same, without the "<module> [<level>]: " prefix.
void lorv_cli_printf(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// How many error-level messages were logged, including those the level
// kept from being printed. A run that logged an error has failed.
int lorv_cli_error_count(void);
// Forgets the errors logged since the count was `count`: for a mere try
// (a reader probing a file another reader may take).
void lorv_cli_error_count_rewind(int count);

// Level word for a level number: "error", "warning", "info", "debug" or "unknown".
const char *lorv_log_level_name(int level);

#ifdef __cplusplus
}
#endif
