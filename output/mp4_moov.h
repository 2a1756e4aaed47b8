// MP4 headers: the file type, the movie box with the sample tables of one AVC track, and movie fragments.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "output/mp4_box.h"

// One frame of the track: its size in the media data and its timestamps in
// encoder ticks (the parameter block's timebase).
struct mp4_sample_t {
  int64_t dts, pts;
  uint32_t size;
  uint8_t keyframe;
};

// A run of consecutive samples stored back to back at one file offset.
struct mp4_chunk_t {
  uint64_t offset;
  uint32_t first_sample;
};

// What the headers say about the track, fixed before the first frame.
struct mp4_track_t {
  int width, height;              // coded picture size after cropping
  int sar_width, sar_height;      // 0 when unknown
  uint32_t timescale;             // media time units per second
  uint32_t tick;                  // media time units per encoder tick
  const uint8_t *avcc;            // AVCDecoderConfigurationRecord
  size_t avcc_size;
};

// Samples and chunks of a whole file (a progressive file) or of one fragment.
struct mp4_samples_t {
  const mp4_sample_t *sample;
  uint32_t count;
  const mp4_chunk_t *chunk;
  uint32_t chunk_count;
  int64_t next_dts;  // decoding time after the last sample: the end of its duration
};

// ftyp: brands for a progressive file or a fragmented one.
void mp4_write_ftyp(mp4_buf_t *b, int fragmented);

// moov of a progressive file. Chunk offsets are moved by `offset_shift`
// (the size of a movie box placed in front of the media data); co64 is used
// when one of them needs more than 32 bits. Decoding times start at 0 with
// the first sample; an edit list starts the presentation at the earliest
// presentation time.
void mp4_write_moov(mp4_buf_t *b, const mp4_track_t *t, const mp4_samples_t *s, uint64_t offset_shift);

// moov of a fragmented file: empty sample tables and the track's defaults,
// and an edit list that starts the presentation `media_start` encoder ticks
// after the first decoding time (the delay of reordered frames).
void mp4_write_moov_fragmented(mp4_buf_t *b, const mp4_track_t *t, int64_t media_start);

// moof of fragment number `sequence` (from 1), its samples stored in the
// mdat that follows it directly. `first_dts` is the track's first decoding
// time, where the media timeline starts.
void mp4_write_moof(mp4_buf_t *b, const mp4_track_t *t, const mp4_samples_t *s, uint32_t sequence,
                    int64_t first_dts);
