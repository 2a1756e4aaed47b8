// The files a run writes (the stream, the timecode file, the reconstruction
// dump): written under a temporary name beside the target and moved over it
// only when the run succeeds, so that a failing run never empties or
// half-overwrites a file the user already had. Pipes, devices and standard
// output are written directly. Also the refusal of two files of one run
// that name the same file.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  char *target;  // the name the user gave; null = no such file in this run
  char *path;    // the name to open: the temporary name, or the target itself
  int staged;    // path is a temporary name, to be renamed or removed at the end
  int existed;   // the target existed before the run
} cli_out_file_t;

// Chooses where `target` is written. A regular file, or a name that does not
// exist yet, gets a fresh temporary file in the same folder (so that the
// final rename cannot cross file systems) with the mode the target has or
// would get; a symbolic link is followed, so the link stays and its file is
// replaced. "-" (when `dash_is_stdout`), a pipe, a device, or a folder in
// which no file can be made is written directly; opening it then reports
// whatever is wrong. 0, or -1 when out of memory.
int cli_out_file_stage(cli_out_file_t *f, const char *target, int dash_is_stdout);

// Ends the file's life: `keep` moves the temporary file over the target,
// otherwise it is removed and the target stays as it was. 0, or -1 after
// logging a failed rename (the data then stays under the temporary name,
// which the message gives).
int cli_out_file_finish(cli_out_file_t *f, int keep);

// One file a run reads or writes, for the same-file check.
typedef struct {
  const char *what;   // how messages name it: "the output", "--tcfile-out", ...
  const char *name;   // null = not given
  int writes;         // the run writes it
  int dash_is_stdio;  // "-" means standard input or output, not a file
} cli_run_file_t;

// Refuses any two files of which at least one is written and which name the
// same file: the same device and inode when both exist (so hard and
// symbolic links count), else the same place once the folder is resolved.
// Logs "%s and %s name the same file `%s'" and returns -1, else 0.
int cli_check_distinct_files(const cli_run_file_t *files, int count);

#ifdef __cplusplus
}
#endif
