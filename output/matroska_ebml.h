// EBML writer: buffered Matroska elements, clusters and SimpleBlocks of one video track.
#pragma once

#include <stdint.h>

typedef struct mk_writer mk_writer;

// Opens `filename` ("-" is standard output). NULL on failure.
mk_writer *mk_create_writer(const char *filename);

// Writes the EBML header, the Segment start, Info and Tracks (one video
// track). `default_frame_duration` is in nanoseconds, 0 for variable rate;
// it is then left out of the track. Fails when called twice.
int mk_write_header(mk_writer *w, const char *writing_app, const char *codec_id,
                    const void *codec_private, unsigned codec_private_size,
                    int64_t default_frame_duration, int64_t timescale, unsigned width, unsigned height,
                    unsigned d_width, unsigned d_height, int display_size_units);

// Writes out the pending frame, if any, and starts a new one.
int mk_start_frame(mk_writer *w);
// Appends to the pending frame.
int mk_add_frame_data(mk_writer *w, const void *data, unsigned size);
// `timestamp` is in nanoseconds.
int mk_set_frame_flags(mk_writer *w, int64_t timestamp, int keyframe, int discardable);

// Writes out the pending frame and the open cluster, writes the Duration
// (largest timestamp + `last_delta`, nanoseconds) when the file is seekable,
// closes the file and frees the writer, even on failure. 0, or -1 if any
// write of the writer's life failed.
int mk_close(mk_writer *w, int64_t last_delta);
