// Test reader of the FLV files lorv writes: header, tags, onMetaData and AVC video tags.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

struct flv_tag {
  uint8_t type = 0;
  uint32_t data_size = 0;
  uint32_t timestamp = 0;  // with its extension byte as bits 24..31
  uint32_t stream_id = 0;
  size_t offset = 0;       // file offset of the tag header
  std::vector<uint8_t> body;
  uint32_t previous_tag_size = 0;  // the 32-bit field after the tag
};

struct flv_file {
  uint8_t version = 0, flags = 0;
  uint32_t data_offset = 0;
  uint32_t first_previous_tag_size = 99;
  std::vector<flv_tag> tags;
};

// False with a reason when the header or a tag does not fit the file.
bool flv_read(const std::vector<uint8_t> &file, flv_file *out, std::string *error);

struct flv_metadata {
  std::string name;  // "onMetaData"
  uint32_t declared_count = 0;
  std::vector<std::pair<std::string, double>> numbers;  // in file order
  std::vector<size_t> value_offsets;  // body offset of each number's 8 value bytes
  double get(const std::string &key, double missing = -1) const;
};

// Decodes a script tag body of one AMF string and one ECMA array of numbers.
bool flv_read_metadata(const flv_tag &tag, flv_metadata *out, std::string *error);

struct flv_video {
  int frame_type = 0;  // 1 keyframe, 2 inter
  int codec_id = 0;
  int packet_type = -1;  // 0 sequence header, 1 NAL units
  int32_t composition_time = 0;  // signed 24-bit
  std::vector<uint8_t> data;
};

bool flv_read_video(const flv_tag &tag, flv_video *out, std::string *error);
