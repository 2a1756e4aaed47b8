// Test reader of the MP4 files lorv writes: the box tree, the one video track and its samples, progressive or fragmented.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct mp4_box {
  std::string type;
  size_t offset = 0, size = 0, header = 0;  // header: 8, or 16 with a 64-bit size
  std::vector<mp4_box> children;
};

struct mp4_read_sample {
  uint64_t offset = 0;
  uint32_t size = 0;
  int64_t dts = 0, cts = 0;  // media timescale; cts = dts + composition offset
  bool keyframe = false;
};

struct mp4_file {
  std::vector<mp4_box> boxes;  // top level, in file order
  bool fragmented = false;
  uint32_t movie_timescale = 0, timescale = 0;
  uint64_t movie_duration = 0, track_duration = 0, media_duration = 0;
  uint32_t tkhd_width = 0, tkhd_height = 0;  // 16.16
  int width = 0, height = 0;                 // avc1
  uint32_t pasp_h = 0, pasp_v = 0;           // 0 without a pasp box
  std::vector<uint8_t> avcc;
  bool has_elst = false;
  int64_t elst_media_time = 0;
  uint64_t elst_duration = 0;
  bool has_ctts = false, has_stss = false, co64 = false;
  uint32_t chunk_count = 0;
  std::vector<mp4_read_sample> samples;  // decoding order
};

// Reads the whole file; false with a reason when a box or table does not add up.
bool mp4_read(const std::vector<uint8_t> &file, mp4_file *out, std::string *error);

// The top-level box types in file order, joined by spaces ("ftyp moov mdat").
std::string mp4_layout(const mp4_file &f);

// The track as an Annex B stream: parameter sets from avcC, then every sample's
// length-prefixed units with start codes. False when a sample does not split.
bool mp4_to_annexb(const std::vector<uint8_t> &file, const mp4_file &f, std::vector<uint8_t> *out,
                   std::string *error);
