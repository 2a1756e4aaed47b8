// Video filter chain: the filter record, the registry, chain building and the option splitter.
#pragma once

#include "api/lorv.h"
#include "input/input.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cli_vid_filter_t cli_vid_filter_t;

// One filter. The chain is one current record plus one current handle: a
// filter's init that takes part saves both as its predecessor, then puts
// its own operations and handle in their place. get_frame, release_frame
// and free call the same operation of the predecessor, so freeing the head
// frees the whole chain down to the input module.
struct cli_vid_filter_t {
  const char *name;
  // Prints the help lines (nonzero = long form); null for internal filters.
  void (*help)(int longhelp);
  int (*init)(hnd_t *handle, cli_vid_filter_t *filter, video_info_t *info, lorv_param_t *param,
              char *opt_string);
  int (*get_frame)(hnd_t handle, cli_pic_t *output, int frame);
  int (*release_frame)(hnd_t handle, cli_pic_t *pic, int frame);
  void (*free)(hnd_t handle);
  cli_vid_filter_t *next;  // registry list
};

// Builds the registry: "source", "cache", "crop", "fix_vfr_pts", "resize",
// "select_every", "depth". Safe to call more than once.
void register_vid_filters(void);
// Head of the registry (registers first if needed).
cli_vid_filter_t *vid_filter_list(void);
// Prints the help of every registered filter that has one.
void print_vid_filters_help(int longhelp);

// Looks the filter up by name (case ignored) and runs its init; -1 with
// "invalid filter `%s'\n" when there is none.
int init_vid_filter(const char *name, hnd_t *handle, cli_vid_filter_t *filter, video_info_t *info,
                    lorv_param_t *param, char *opt_string);

// Builds the whole chain on top of the input handle *handle (read through
// cli_input): source, the colour-space check, fix_vfr_pts, the filters of
// `sequence` ("/"-separated, each "name[:options]"; may be null), the
// final size/colour-space check and the conversion to 8 bits. Fills in the
// parameter block's width, height, csp and fullrange as the chain leaves
// them. On return *filter is the head of the chain and *handle its handle,
// also after a failure (the filters initialised so far stay in the chain
// and are freed with it); *filter must start zeroed.
int init_vid_filters(char *sequence, hnd_t *handle, cli_vid_filter_t *filter, video_info_t *info,
                     lorv_param_t *param, int output_csp);

// Splits "a,b,name=value,..." against the filter's option names (null
// terminated). Returns a null-terminated array of name/value string pairs
// (free it with free_string_array), or null for no text or after an error
// (logged with module "options").
char **split_options(const char *opt_str, const char *const *options);
// The value of the last pair named exactly `name`; null when absent or empty.
char *get_option(const char *name, char **split_options);
// Frees an array from split_options (null allowed).
void free_string_array(char **array);

// The integer written in `str` in C notation (decimal, 0x hexadecimal,
// leading 0 octal); `def` when absent, without digits or with trailing text.
int cli_opt_to_int(const char *str, int def);

#ifdef __cplusplus
}
#endif
