// Test reader of the Matroska files lorv writes: the EBML element tree and the fields of its one video track.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct ebml_element {
  uint32_t id = 0;
  uint64_t size = 0;         // data size
  bool unknown_size = false;  // the size field was all ones
  size_t head_offset = 0;     // file offset of the ID
  size_t data_offset = 0;     // file offset of the data
  int size_length = 0;        // bytes of the size field
  std::vector<ebml_element> children;  // master elements only

  const ebml_element *find(uint32_t child_id) const;
  std::vector<const ebml_element *> find_all(uint32_t child_id) const;
};

// Parses `file` into its top-level elements. Master elements (EBML,
// Segment, Info, Tracks, TrackEntry, Video, Cluster) are parsed into
// children; an unknown size extends to the end of the parent. False with
// a reason in *error when an element does not fit its parent.
bool ebml_parse(const std::vector<uint8_t> &file, std::vector<ebml_element> *top, std::string *error);

uint64_t ebml_uint(const std::vector<uint8_t> &file, const ebml_element &e);
double ebml_float(const std::vector<uint8_t> &file, const ebml_element &e);
std::string ebml_string(const std::vector<uint8_t> &file, const ebml_element &e);
std::vector<uint8_t> ebml_bytes(const std::vector<uint8_t> &file, const ebml_element &e);

struct mkv_block {
  size_t cluster = 0;        // index of its cluster
  uint64_t track = 0;
  int16_t relative_tc = 0;  // timecode relative to the cluster
  int64_t timecode = 0;     // cluster timecode + relative timecode
  uint8_t flags = 0;
  int size_length = 0;  // bytes of the SimpleBlock's size field
  std::vector<uint8_t> data;  // frame data after the 4-byte block header
};

struct mkv_file {
  std::vector<ebml_element> top;
  // Info
  std::string muxing_app, writing_app;
  uint64_t timecode_scale = 0;
  bool has_duration = false;
  double duration = 0;  // in timecode units
  size_t duration_offset = 0;
  // The first TrackEntry
  uint64_t track_number = 0, track_uid = 0, track_type = 0, flag_lacing = 99;
  std::string codec_id;
  std::vector<uint8_t> codec_private;
  bool has_default_duration = false;
  uint64_t default_duration = 0;
  uint64_t pixel_width = 0, pixel_height = 0, display_unit = 99, display_width = 0, display_height = 0;
  // Clusters
  std::vector<int64_t> cluster_timecodes;
  std::vector<uint64_t> cluster_sizes;  // data size of each cluster
  std::vector<mkv_block> blocks;
};

// Parses a whole file; false with a reason when its structure is broken
// or a required element is missing.
bool mkv_read(const std::vector<uint8_t> &file, mkv_file *out, std::string *error);
