// Platform layer: clock, processor count, console title, standard streams,
// regular-file test and the process-wide threading start-up.
#pragma once
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Time in microseconds from an arbitrary fixed origin; never goes back
// (a monotonic clock, so progress and speed survive wall-clock changes).
int64_t lorv_mdate(void);

// Processor time (user and system) the process has used so far, in
// microseconds, all its threads together; 0 when it cannot be read.
int64_t lorv_cpu_time(void);
// The same for the calling thread alone.
int64_t lorv_thread_cpu_time(void);

// Processors the process may run on (set bits of its affinity mask), at least 1.
int lorv_cpu_num_processors(void);

// Copies the console title into buf (at most size-1 bytes and a zero) and
// returns its length. A terminal cannot be asked for its title, so this is
// the last title this process set, empty before the first.
int lorv_console_title_get(char *buf, int size);
// Sets the console title: writes "\033]0;<title>\007" to stderr when stderr
// is a terminal, nothing otherwise. Control bytes in the title become '?',
// so the title cannot end the sequence early or start another one. Setting
// the empty title before any other was set writes nothing (there is nothing
// to restore).
void lorv_console_title_set(const char *title);

// Puts standard input and output in binary mode where the platform has a
// text mode; Linux has none, so this does nothing.
void lorv_stdio_binary_mode(void);

// 1 when the open file is a regular file, 0 for pipes, terminals, devices
// and on error. Callers refuse non-regular files where they must seek or
// read twice.
int lorv_is_regular_file(FILE *f);
// Same test by name; 0 when the file does not exist.
int lorv_is_regular_path(const char *path);

// The whole file `path` in one lorv_malloc block with a NUL appended (the
// file's own NULs end the text early); NULL when it cannot be opened or
// read, or on allocation failure. *size (when given) gets the byte count.
char *lorv_read_whole_file(const char *path, size_t *size);

// Process-wide threading start-up, called first by the program: 0 on
// success, -1 on failure. Safe to call more than once.
int lorv_threading_init(void);

#ifdef __cplusplus
}
#endif
