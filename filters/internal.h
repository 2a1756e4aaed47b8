// Declarations shared by the built-in filters: their registry records and the picture copy.
#pragma once

#include "filters/video.h"

extern cli_vid_filter_t source_filter;
extern cli_vid_filter_t cache_filter;
extern cli_vid_filter_t crop_filter;
extern cli_vid_filter_t fix_vfr_pts_filter;
extern cli_vid_filter_t resize_filter;
extern cli_vid_filter_t select_every_filter;
extern cli_vid_filter_t depth_filter;

// Copies the samples, pts, duration and opaque of `in` into `out`, which
// must have the same colour space and size; -1 with a message otherwise.
int cli_pic_copy(cli_pic_t *out, const cli_pic_t *in);
