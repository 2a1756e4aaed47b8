// File handling shared by the output writers: standard output, seekability and checked writes.
#pragma once

#include <stddef.h>
#include <stdio.h>

// Opens `name` with `mode`, or returns standard output for "-". When the
// target is not a regular file (a pipe, a FIFO, a socket), SIGPIPE is
// ignored from then on, so that a reader going away turns into a failed
// write that is reported, instead of silently ending the process.
// Returns NULL on failure; errno tells why.
FILE *output_open(const char *name, const char *mode);

// 1 when `f` is a regular file, the only kind the writers seek in.
int output_is_seekable(FILE *f);

// Writes `size` bytes and pushes them out of the stdio buffer, so that a
// full disk or a closed pipe is seen by the call that wrote the data.
// Logs "<module> [error]: error writing to output file: <reason>" and
// returns -1 on failure, else 0.
int output_write(FILE *f, const void *data, size_t size, const char *module);

// Writes `size` bytes at absolute offset `pos` and returns to the end of
// the file. Same failure rule as output_write.
int output_patch(FILE *f, long long pos, const void *data, size_t size, const char *module);

// Closes `f`, or only flushes it when it is standard output. Logs and
// returns -1 when data could not be written, else 0. NULL is allowed.
int output_close(FILE *f, const char *module);
