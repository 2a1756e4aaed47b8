// Test reader of the FLV files lorv writes.
#include "tests/tools/flv_reader.h"

#include <string.h>

namespace {

// Decodes FLV bytes in two stages: flv_read splits the file into tags with copied bodies, then
// flv_read_metadata and flv_read_video interpret the body of a single tag. Multi-byte fields are
// big-endian and go through be, which has no bounds check, so its callers test the remaining
// length first. The readers reset their output on entry, and what was decoded before a failure
// stays in it.
uint32_t be(const uint8_t *p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

}  // namespace

bool flv_read(const std::vector<uint8_t> &f, flv_file *out, std::string *error) {
  *out = flv_file();
  // 13 bytes are the 9-byte header plus the 32-bit previous-tag size that stands before the first
  // tag.
  if (f.size() < 13 || memcmp(f.data(), "FLV", 3)) {
    *error = "no FLV header";
    return false;
  }
  out->version = f[3];
  out->flags = f[4];
  out->data_offset = be(&f[5], 4);
  if (out->data_offset != 9) {
    *error = "unexpected data offset";
    return false;
  }
  out->first_previous_tag_size = be(&f[9], 4);
  size_t pos = 13;
  while (pos < f.size()) {
    if (f.size() - pos < 11) {
      *error = "truncated tag header at offset " + std::to_string(pos);
      return false;
    }
    flv_tag t;
    t.offset = pos;
    t.type = f[pos];
    t.data_size = be(&f[pos + 1], 3);
    // The extension byte follows the low 24 bits but is the most significant: 00 00 10 with
    // extension 01 gives 0x01000010.
    t.timestamp = be(&f[pos + 4], 3) | (uint32_t)f[pos + 7] << 24;
    t.stream_id = be(&f[pos + 8], 3);
    // The check above guarantees the 11 header bytes, so the unsigned subtraction cannot wrap. The
    // extra 4 are the trailing size field.
    if (f.size() - pos - 11 < (size_t)t.data_size + 4) {
      *error = "truncated tag at offset " + std::to_string(pos);
      return false;
    }
    t.body.assign(f.begin() + pos + 11, f.begin() + pos + 11 + t.data_size);
    t.previous_tag_size = be(&f[pos + 11 + t.data_size], 4);
    pos += 11 + t.data_size + 4;
    out->tags.push_back(std::move(t));
  }
  return true;
}

double flv_metadata::get(const std::string &key, double missing) const {
  for (const auto &kv : numbers)
    if (kv.first == key) return kv.second;
  return missing;
}

bool flv_read_metadata(const flv_tag &tag, flv_metadata *out, std::string *error) {
  *out = flv_metadata();
  const std::vector<uint8_t> &b = tag.body;
  size_t pos = 0;
  // pos must never pass b.size(), or the unsigned difference would wrap; it therefore advances
  // only after a successful need.
  auto need = [&](size_t n) {
    if (b.size() - pos < n) {
      *error = "metadata truncated at body offset " + std::to_string(pos);
      return false;
    }
    return true;
  };
  auto str = [&](std::string *s) {
    if (!need(2)) return false;
    size_t n = be(&b[pos], 2);
    pos += 2;
    if (!need(n)) return false;
    s->assign(b.begin() + pos, b.begin() + pos + n);
    pos += n;
    return true;
  };
  if (!need(1) || b[pos++] != 2 || !str(&out->name)) {
    *error = "metadata does not start with an AMF string";
    return false;
  }
  if (!need(5) || b[pos] != 8) {
    *error = "metadata is not an ECMA array";
    return false;
  }
  out->declared_count = be(&b[pos + 1], 4);
  pos += 5;
  for (;;) {
    std::string key;
    if (!str(&key)) return false;
    // The empty key ends the array; declared_count is only recorded and does not bound the loop.
    if (key.empty()) {
      if (!need(1) || b[pos] != 9) {
        *error = "metadata array not ended by the object-end marker";
        return false;
      }
      pos++;
      break;
    }
    if (!need(9) || b[pos] != 0) {
      *error = "metadata value of " + key + " is not a number";
      return false;
    }
    // The bits are assembled as an integer and then copied, so host byte order does not matter:
    // 0x3FF0000000000000 becomes 1.0.
    uint64_t u = (uint64_t)be(&b[pos + 1], 4) << 32 | be(&b[pos + 5], 4);
    double d;
    memcpy(&d, &u, 8);
    out->value_offsets.push_back(pos + 1);
    out->numbers.push_back({key, d});
    pos += 9;
  }
  if (pos != b.size()) {
    *error = "bytes after the metadata array";
    return false;
  }
  return true;
}

bool flv_read_video(const flv_tag &tag, flv_video *out, std::string *error) {
  *out = flv_video();
  if (tag.type != 9 || tag.body.size() < 5) {
    *error = "not an AVC video tag";
    return false;
  }
  const uint8_t *p = tag.body.data();
  out->frame_type = p[0] >> 4;
  out->codec_id = p[0] & 15;
  out->packet_type = p[1];
  uint32_t ct = be(p + 2, 3);
  // Moving the 24-bit value to the top and back extends its sign: 0xFFFFFF becomes -1.
  out->composition_time = (int32_t)(ct << 8) >> 8;
  out->data.assign(tag.body.begin() + 5, tag.body.end());
  return true;
}
