// The option table and the name tables of the front-end options, shared by
// the option parser and the help text.
#pragma once
#include <getopt.h>

extern const struct option long_options[];
extern const char short_options[];

// Value names of the front-end options, matched ignoring case, each ended
// by a null entry.
extern const char *const demuxer_names[];     // --demuxer, --stdin
extern const char *const muxer_names[];       // --muxer, --stdout
extern const char *const output_csp_names[];  // --output-csp
extern const int output_csp_codes[];          // LORV_CSP_* of each
extern const char *const range_names[];       // --range, --input-range: -1, 0, 1
extern const char *const log_level_names[];   // --log-level: -1 .. 3

// The long name of the first table entry whose value is the short option c.
const char *cli_long_name_of_short(int c);
