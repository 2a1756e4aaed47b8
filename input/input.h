// Input modules: the records and operation table shared by every reader, the colour-space table and the picture helpers.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "api/lorv.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void *hnd_t;

// Colour-space codes and flags are the public header's (LORV_CSP_*); this
// one marks a layout foreign to the table below.
#define CLI_CSP_OTHER 0x4000

#define MAX_PLANES 4

typedef struct {
  int csp;        // colour-space code with its flags
  int width;
  int height;
  int planes;
  uint8_t *plane[MAX_PLANES];
  int stride[MAX_PLANES];  // bytes per row
} cli_image_t;

typedef struct {
  cli_image_t img;
  int64_t pts;       // in the input's timebase
  int64_t duration;  // same unit; 0 when the module does not know it
  void *opaque;      // for the module that delivered the picture
} cli_pic_t;

typedef struct {
  int csp;
  uint32_t fps_num;
  uint32_t fps_den;
  int fullrange;
  int width;
  int height;
  int interlaced;
  int num_frames;  // 0 = not known
  uint32_t sar_width;
  uint32_t sar_height;
  int tff;
  int thread_safe;  // frames may be read from another thread
  uint32_t timebase_num;
  uint32_t timebase_den;
  int vfr;  // timestamps are not a constant frame rate
  // The source's own rate is variable (a timecode file). A constant-rate
  // source may still count as variable in `vfr`: by the parameter block's
  // timing default, or after --timebase.
  int source_vfr;
} video_info_t;

typedef struct {
  char *index_file;   // --index
  char *format;       // --input-fmt
  char *resolution;   // --input-res
  char *colorspace;   // --input-csp
  int bit_depth;      // --input-depth, 8 unless given
  char *timebase;     // --timebase
  int seek;
  int progress;
  int output_csp;
  int output_range;   // -1 auto, 0 tv, 1 pc
  int input_range;    // same values
} cli_input_opt_t;

// Operation table of an input module. Absent (null) entries: picture_alloc
// in wrapper modules, release_frame and picture_clean when there is nothing
// to do.
typedef struct {
  int (*open_file)(char *psz_filename, hnd_t *p_handle, video_info_t *info, cli_input_opt_t *opt);
  int (*picture_alloc)(cli_pic_t *pic, int csp, int width, int height);
  int (*read_frame)(cli_pic_t *pic, hnd_t handle, int i_frame);
  int (*release_frame)(cli_pic_t *pic, hnd_t handle);
  void (*picture_clean)(cli_pic_t *pic);
  int (*close_file)(hnd_t handle);
} cli_input_t;

extern const cli_input_t raw_input;
extern const cli_input_t y4m_input;
// Defined by the AviSynth and timecode modules in their own files. Not
// const: a wrapper module takes over picture_alloc and picture_clean from
// the module it wraps when it is opened.
extern cli_input_t avs_input;
extern cli_input_t timecode_input;
// Reads the next frame ahead on a worker thread (input/thread.cpp).
extern cli_input_t thread_input;

// The current input table: a copy of the chosen module's table, replaced by
// the front end whenever it wraps the input (timecode, threaded input). The
// source filter reads frames through it.
extern cli_input_t cli_input;

// One row per colour-space code 0..11 (row 0 is empty: invalid).
typedef struct {
  const char *name;
  int planes;
  float width[MAX_PLANES];   // relative to the luma width; bytes per pixel for packed layouts
  float height[MAX_PLANES];  // relative to the luma height
  int mod_width;             // the width must be a multiple of this
  int mod_height;            // likewise the height
} cli_csp_t;

extern const cli_csp_t cli_csps[LORV_CSP_MAX];

// Nonzero when the low byte is 0 or >= LORV_CSP_MAX, or CLI_CSP_OTHER is set.
int cli_csp_is_invalid(int csp);
// 2 for 16-bit samples (LORV_CSP_HIGH_DEPTH), else 1.
int cli_csp_depth_factor(int csp);
// Bytes of one plane; 0 for an invalid colour space or plane index.
uint64_t cli_pic_plane_size(int csp, int width, int height, int plane);
// Bytes of all planes together.
uint64_t cli_pic_size(int csp, int width, int height);
// Allocates every plane (16-byte aligned) and sets the strides; -1 after a
// failed allocation (the planes already allocated stay for the clean-up).
int cli_pic_alloc(cli_pic_t *pic, int csp, int width, int height);
// Frees every plane and clears the whole picture.
void cli_pic_clean(cli_pic_t *pic);

// Closes a reader's file (standard input stays open) and frees its handle,
// allocated with lorv_malloc; nothing when fh is null. Returns 0.
int cli_close_frame_file(FILE *fh, void *handle);

// The text after the last '.'; a name without '.' is its own extension.
const char *get_filename_extension(const char *filename);
// Nonzero unless the operating system reports the path as something other
// than a regular file; a path it cannot examine counts as regular.
int cli_is_regular_path(const char *filename);
// Same for an open stream.
int cli_is_regular_file(FILE *fh);

// Picks the input module for `filename` by the demuxer name ("auto",
// "raw", "y4m", "avs", case ignored) and the file name. `avs` is the
// AviSynth module, or null when the program has none. On success *module
// holds the chosen table and `used_demuxer` (at least 5 bytes) its name.
// When the choice was made by trying to open the file, *p_handle is the
// open handle; otherwise it is left null and the caller opens the file with
// the chosen module. -1 with "could not open input file `%s' via any
// method!\n" when nothing opened.
int cli_select_input(const char *demuxer, char *used_demuxer, char *filename, hnd_t *p_handle,
                     video_info_t *info, cli_input_opt_t *opt, const cli_input_t *avs,
                     cli_input_t *module);

#ifdef __cplusplus
}
#endif
