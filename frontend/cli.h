// The lorv program: front-end settings and the stages of a run (options,
// start-up, encode loop, clean-up), each in its own file.
#pragma once
#include <signal.h>
#include <stdio.h>

#include "api/lorv.h"
#include "filters/video.h"
#include "frontend/output_files.h"
#include "input/input.h"
#include "output/output.h"

#ifdef __cplusplus
extern "C" {
#endif

// Front-end settings filled by the option parser and used by the encode loop.
typedef struct {
  int progress;          // show the progress line (--no-progress clears it)
  int seek;              // first input frame to encode, never negative
  hnd_t input_handle;    // the input; after start-up the head of the filter chain
  hnd_t output_handle;   // the open output writer
  FILE *qpfile;          // --qpfile, opened "rb"
  FILE *tcfile_out;      // --tcfile-out, opened "wb"
  double timebase_convert_multiplier;  // input pts factor for --timebase; 0 = none
  int pulldown_mode;     // index into pulldown_patterns; 0 = none
  int source_vfr;        // the input's timestamps are variable in themselves (video_info_t)
  int output_complete;   // the writer closed a file holding every frame encoded
} cli_opt_t;

// Everything else the command line says, for the start-up sequence.
typedef struct {
  const char *output_filename;  // --output; null = not given
  const char *muxer;            // --muxer / --stdout, "auto" by default
  const char *demuxer;          // --demuxer / --stdin, "auto" by default
  char *vf;                     // --vf / --video-filter
  char *tcfile_in;              // --tcfile-in
  const char *profile, *preset, *tune;
  int output_csp;               // --output-csp code
  int user_fps;                 // --fps given
  int user_interlaced;          // --interlaced, --tff, --bff or --no-interlaced given
  int user_ref;                 // --ref / -r given
  int thread_input;             // --thread-input given
  cli_input_opt_t input_opt;
  cli_output_opt_t output_opt;
  char *input_filename;         // first argument left after the options
  char *tcfile_out_name;        // --tcfile-out
  const char *qpfile_name;      // --qpfile
  // The files the run writes, staged under temporary names until it ends.
  cli_out_file_t output_file, tcfile_out_file, dump_file;
} cli_args_t;

// Set to 1 by the interrupt handler (and by a failing encode or write);
// the loop and the flush test it before every iteration.
extern volatile sig_atomic_t ctrl_c;

// Process-wide state of a run: the chosen writer and the head of the filter
// chain (zeroed until built). The current input table is cli_input.
extern cli_output_t cli_output;
extern cli_vid_filter_t cli_filter;
extern int cli_filter_built;

// Reads the command line into the parameter block, the front-end settings
// and *args: defaults, preset and tunes first, then the options in order,
// then the fast-first-pass reduction and the profile. --help, --longhelp,
// --fullhelp and --version print and end the process with status 0.
// On return *first_arg is the index of the first argument that is not an
// option. 0, or -1 after logging the reason.
int parse(int argc, char **argv, lorv_param_t *param, cli_opt_t *opt, cli_args_t *args,
          int *first_arg);

// Start-up after the options: opens the output, the input (with timecode and
// threaded wrappers) and the filter chain, and settles the frame rate,
// timebase, aspect ratio, interlacing, range, frame count and references.
// 0, or -1 after logging the reason.
int startup(int argc, char **argv, int first_arg, lorv_param_t *param, cli_opt_t *opt,
            cli_args_t *args);

// The encode procedure: opens the encoder, writes the headers, runs the loop
// and the flush, closes the encoder and the output, prints the summary.
// 0, or -1 when the encoder or the writer failed.
int encode(lorv_param_t *param, cli_opt_t *opt);

// Help at level 0 (--help), 1 (--longhelp) or 2 (--fullhelp); the defaults
// shown come from `defaults`.
void help(const lorv_param_t *defaults, int longhelp);
void print_version(void);

// The whole program: start-up, encode and clean-up in order. Returns the
// exit status (0, or -1 on any failure).
int lorv_cli_main(int argc, char **argv);

// Case-insensitive lookup of `name` in a null-terminated list: its index, or -1.
int cli_name_index(const char *name, const char *const *names);

#ifdef __cplusplus
}
#endif
