// Output writers: the operation table shared by the raw, Matroska, FLV and MP4 writers.
#pragma once

#include <stdint.h>

#include "api/lorv.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void *hnd_t;

typedef struct {
  int use_dts_compress;  // --dts-compress: start the FLV decoding timeline at 0
  int use_fast_start;    // --fast-start: the MP4 index goes in front of the media data
} cli_output_opt_t;

// Every operation returns -1 on failure, after the writer has logged why.
// The caller stops writing after a failure and still calls close_file.
typedef struct {
  // "-" is standard output. On success stores the writer's handle.
  int (*open_file)(const char *psz_filename, hnd_t *p_handle, cli_output_opt_t *opt);
  // Called once, after the encoder is open, with its effective parameters.
  int (*set_param)(hnd_t handle, const lorv_param_t *p_param);
  // p_nal holds the SPS, the PPS and the version SEI, in that order, their
  // payloads back to back. Returns the number of bytes taken.
  int (*write_headers)(hnd_t handle, const lorv_nal_t *p_nal);
  // All NAL units of one frame; p_picture carries pts, dts, keyframe and type.
  // Returns i_size.
  int (*write_frame)(hnd_t handle, const uint8_t *p_nalu, int i_size, const lorv_picture_t *p_picture);
  // Finishes and closes the file and frees the handle, even when it fails.
  // The two largest pts let the writer give the last frame its duration.
  int (*close_file)(hnd_t handle, int64_t largest_pts, int64_t second_largest_pts);
} cli_output_t;

extern const cli_output_t raw_output;
extern const cli_output_t mkv_output;
extern const cli_output_t flv_output;
extern const cli_output_t mp4_output;

#ifdef __cplusplus
}
#endif
