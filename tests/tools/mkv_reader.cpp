// Test reader of the Matroska files lorv writes.
#include "tests/tools/mkv_reader.h"

#include <string.h>

namespace {

// Parses Matroska bytes into a tree of EBML elements, then picks the fields of the video track and
// its blocks out of that tree. parse_range reads an ID and a size, checks them against the
// parent's end, and recurses for the IDs that is_master accepts; other elements stay leaves.
// Elements store offsets rather than data, so the ebml_ accessors must be given the same file
// bytes that were parsed. mkv_read runs the parse first and then looks elements up by ID, copying
// values and frame data into mkv_file.
bool is_master(uint32_t id) {
  switch (id) {
    case 0x1a45dfa3:  // EBML
    case 0x18538067:  // Segment
    case 0x1549a966:  // Info
    case 0x1654ae6b:  // Tracks
    case 0xae:        // TrackEntry
    case 0xe0:        // Video
    case 0x1f43b675:  // Cluster
      return true;
    default:
      return false;
  }
}

// The leading zero bits of the first byte give the length, 1 to 4 bytes. The marker bit stays in
// the value, as in the ID constants used here: 0x1a is 00011010 in binary, so four bytes are read
// and 0x1a45dfa3 comes out whole.
bool read_id(const std::vector<uint8_t> &f, size_t pos, size_t end, uint32_t *id, size_t *len) {
  if (pos >= end) return false;
  uint8_t b = f[pos];
  int n = b & 0x80 ? 1 : b & 0x40 ? 2 : b & 0x20 ? 3 : b & 0x10 ? 4 : 0;
  if (!n || pos + n > end) return false;
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | f[pos + i];
  *id = v;
  *len = n;
  return true;
}

// Unlike read_id, this strips the marker bit and allows up to 8 bytes: 0x40 0x02 is a two-byte
// field with the value 2. When the remaining bits are all ones, as in a lone 0xFF, the size is
// reported as unknown.
bool read_size(const std::vector<uint8_t> &f, size_t pos, size_t end, uint64_t *size, size_t *len,
               bool *unknown) {
  if (pos >= end) return false;
  uint8_t b = f[pos];
  int n = 1;
  while (n <= 8 && !(b & (0x80 >> (n - 1)))) n++;
  if (n > 8 || pos + n > end) return false;
  uint64_t v = b & (0xff >> n);
  bool ones = v == (uint64_t)(0xff >> n);
  for (int i = 1; i < n; i++) {
    v = v << 8 | f[pos + i];
    ones = ones && f[pos + i] == 0xff;
  }
  *size = v;
  *len = n;
  *unknown = ones;
  return true;
}

bool parse_range(const std::vector<uint8_t> &f, size_t pos, size_t end, std::vector<ebml_element> *out,
                 std::string *error) {
  while (pos < end) {
    ebml_element e;
    size_t idlen, szlen;
    // The order matters: read_size starts at pos + idlen, which is set only once read_id has
    // succeeded.
    if (!read_id(f, pos, end, &e.id, &idlen) || !read_size(f, pos + idlen, end, &e.size, &szlen, &e.unknown_size)) {
      *error = "bad element header at offset " + std::to_string(pos);
      return false;
    }
    e.head_offset = pos;
    e.size_length = (int)szlen;
    e.data_offset = pos + idlen + szlen;
    if (e.unknown_size) {
      // The all-ones value is replaced by the real extent, so later code can use size without
      // looking at unknown_size. Elements that follow an unknown-size master are parsed as its
      // children.
      e.size = end - e.data_offset;
    } else if (e.size > end - e.data_offset) {
      char buf[128];
      snprintf(buf, sizeof(buf), "element 0x%X at offset %zu overruns its parent", e.id, pos);
      *error = buf;
      return false;
    }
    // The child range ends at this element's own end, so a child cannot reach into the next
    // sibling.
    if (is_master(e.id) && !parse_range(f, e.data_offset, e.data_offset + e.size, &e.children, error))
      return false;
    pos = e.data_offset + e.size;
    out->push_back(std::move(e));
  }
  return true;
}

}  // namespace

// Searches direct children only and returns the first match. The pointer refers into children, so
// it lasts only while that vector is left unchanged.
const ebml_element *ebml_element::find(uint32_t child_id) const {
  for (const ebml_element &c : children)
    if (c.id == child_id) return &c;
  return nullptr;
}

std::vector<const ebml_element *> ebml_element::find_all(uint32_t child_id) const {
  std::vector<const ebml_element *> v;
  for (const ebml_element &c : children)
    if (c.id == child_id) v.push_back(&c);
  return v;
}

bool ebml_parse(const std::vector<uint8_t> &file, std::vector<ebml_element> *top, std::string *error) {
  top->clear();
  return parse_range(file, 0, file.size(), top, error);
}

// Big-endian, any length: an empty element gives 0, and beyond 8 bytes only the last 8 remain.
uint64_t ebml_uint(const std::vector<uint8_t> &file, const ebml_element &e) {
  uint64_t v = 0;
  for (uint64_t i = 0; i < e.size; i++) v = v << 8 | file[e.data_offset + i];
  return v;
}

// A size of 4 is read as a float; any other size has its integer value taken as the bits of a
// double, so an empty element gives 0.0.
double ebml_float(const std::vector<uint8_t> &file, const ebml_element &e) {
  uint64_t u = ebml_uint(file, e);
  if (e.size == 4) {
    uint32_t u32 = (uint32_t)u;
    float f;
    memcpy(&f, &u32, 4);
    return f;
  }
  double d;
  memcpy(&d, &u, 8);
  return d;
}

std::string ebml_string(const std::vector<uint8_t> &file, const ebml_element &e) {
  return std::string(file.begin() + e.data_offset, file.begin() + e.data_offset + e.size);
}

std::vector<uint8_t> ebml_bytes(const std::vector<uint8_t> &file, const ebml_element &e) {
  return std::vector<uint8_t>(file.begin() + e.data_offset, file.begin() + e.data_offset + e.size);
}

bool mkv_read(const std::vector<uint8_t> &file, mkv_file *out, std::string *error) {
  *out = mkv_file();
  if (!ebml_parse(file, &out->top, error)) return false;
  const ebml_element *segment = nullptr;
  // There is no break, so the last Segment is used if there are several.
  for (const ebml_element &e : out->top)
    if (e.id == 0x18538067) segment = &e;
  if (out->top.empty() || out->top[0].id != 0x1a45dfa3 || !segment) {
    *error = "no EBML header or no Segment";
    return false;
  }
  const ebml_element *info = segment->find(0x1549a966);
  const ebml_element *tracks = segment->find(0x1654ae6b);
  const ebml_element *entry = tracks ? tracks->find(0xae) : nullptr;
  const ebml_element *video = entry ? entry->find(0xe0) : nullptr;
  if (!info || !entry || !video) {
    *error = "no Info, TrackEntry or Video";
    return false;
  }
  // Optional fields keep their mkv_file defaults when absent; flag_lacing and display_unit start
  // at 99 so that a stored 0 can be told from a missing element.
  if (const ebml_element *e = info->find(0x4d80)) out->muxing_app = ebml_string(file, *e);
  if (const ebml_element *e = info->find(0x5741)) out->writing_app = ebml_string(file, *e);
  if (const ebml_element *e = info->find(0x2ad7b1)) out->timecode_scale = ebml_uint(file, *e);
  if (const ebml_element *e = info->find(0x4489)) {
    out->has_duration = true;
    out->duration = ebml_float(file, *e);
    out->duration_offset = e->data_offset;
  }
  if (const ebml_element *e = entry->find(0xd7)) out->track_number = ebml_uint(file, *e);
  if (const ebml_element *e = entry->find(0x73c5)) out->track_uid = ebml_uint(file, *e);
  if (const ebml_element *e = entry->find(0x83)) out->track_type = ebml_uint(file, *e);
  if (const ebml_element *e = entry->find(0x9c)) out->flag_lacing = ebml_uint(file, *e);
  if (const ebml_element *e = entry->find(0x86)) out->codec_id = ebml_string(file, *e);
  if (const ebml_element *e = entry->find(0x63a2)) out->codec_private = ebml_bytes(file, *e);
  if (const ebml_element *e = entry->find(0x23e383)) {
    out->has_default_duration = true;
    out->default_duration = ebml_uint(file, *e);
  }
  if (const ebml_element *e = video->find(0xb0)) out->pixel_width = ebml_uint(file, *e);
  if (const ebml_element *e = video->find(0xba)) out->pixel_height = ebml_uint(file, *e);
  if (const ebml_element *e = video->find(0x54b2)) out->display_unit = ebml_uint(file, *e);
  if (const ebml_element *e = video->find(0x54b0)) out->display_width = ebml_uint(file, *e);
  if (const ebml_element *e = video->find(0x54ba)) out->display_height = ebml_uint(file, *e);

  for (const ebml_element *cluster : segment->find_all(0x1f43b675)) {
    const ebml_element *tc = cluster->find(0xe7);
    // The Timecode must be the first child, because the block times below are relative to it.
    if (!tc || cluster->children.empty() || cluster->children[0].id != 0xe7) {
      *error = "cluster without a leading Timecode";
      return false;
    }
    int64_t ctc = (int64_t)ebml_uint(file, *tc);
    size_t index = out->cluster_timecodes.size();
    out->cluster_timecodes.push_back(ctc);
    out->cluster_sizes.push_back(cluster->size);
    for (const ebml_element *sb : cluster->find_all(0xa3)) {
      // The block header is a one-byte track number, a 16-bit timecode and a flags byte.
      if (sb->size < 4) {
        *error = "SimpleBlock shorter than its header";
        return false;
      }
      const uint8_t *p = &file[sb->data_offset];
      mkv_block b;
      b.cluster = index;
      // The track number is coded like an element size, so a set top bit means one byte: 0x81 is
      // track 1.
      if (!(p[0] & 0x80)) {
        *error = "SimpleBlock track number longer than one byte";
        return false;
      }
      b.track = p[0] & 0x7f;
      // The cast makes the offset signed: FF FE is -2, which puts a block of a cluster at 100 at
      // timecode 98.
      b.relative_tc = (int16_t)(p[1] << 8 | p[2]);
      b.timecode = ctc + b.relative_tc;
      b.flags = p[3];
      b.size_length = sb->size_length;
      b.data.assign(p + 4, p + sb->size);
      out->blocks.push_back(std::move(b));
    }
  }
  return true;
}
