// Test reader of the MP4 files lorv writes.
#include "tests/tools/mp4_reader.h"

#include <string.h>

namespace {

// Turns MP4 bytes into a box tree and then into a flat list of samples with times and file
// offsets. mp4_read runs parse_boxes, then read_headers, which establishes that moov and the avc1
// entry exist, then read_fragments if moov holds mvex and read_tables otherwise. Its last step
// checks the sample ranges against the file and the mdat boxes, and mp4_to_annexb relies on that
// when it indexes the same bytes. Fields are read through cursor, which notes an overrun in bad
// and carries on, so callers test it after a group of reads.
struct cursor {
  const uint8_t *p;
  size_t n, pos = 0;
  // Sticky: nothing clears it, so one test covers all earlier reads of the same cursor.
  bool bad = false;
  cursor(const uint8_t *d, size_t size) : p(d), n(size) {}
  uint64_t be(int bytes) {
    // A read that does not fit uses up the remaining bytes and returns 0, so it never yields a
    // partial value.
    if (pos + (size_t)bytes > n) {
      bad = true;
      pos = n;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) v = v << 8 | p[pos++];
    return v;
  }
  uint32_t u8() { return (uint32_t)be(1); }
  uint32_t u16() { return (uint32_t)be(2); }
  uint32_t u24() { return (uint32_t)be(3); }
  uint32_t u32() { return (uint32_t)be(4); }
  uint64_t u64() { return be(8); }
  void skip(size_t k) {
    if (pos + k > n) bad = true;
    pos = pos + k > n ? n : pos + k;
  }
};

bool is_container(const std::string &t) {
  static const char *const list[] = {"moov", "trak", "mdia", "minf", "stbl", "edts",
                                     "dinf", "mvex", "moof", "traf"};
  for (const char *c : list)
    if (t == c) return true;
  return false;
}

// Parses the boxes that fill start to end. A start at or past end gives no boxes and still
// succeeds.
bool parse_boxes(const std::vector<uint8_t> &f, size_t start, size_t end, std::vector<mp4_box> *out,
                 std::string *error) {
  for (size_t pos = start; pos < end;) {
    if (end - pos < 8) {
      *error = "truncated box header at " + std::to_string(pos);
      return false;
    }
    cursor c(&f[pos], end - pos);
    mp4_box b;
    b.offset = pos;
    uint64_t size = c.u32();
    b.type.assign((const char *)&f[pos + 4], 4);
    b.header = 8;
    // Size 1 means that a 64-bit size follows the type; that size counts the 16 header bytes too.
    if (size == 1) {
      c.pos = 8;  // past the type: the 64-bit size
      size = c.u64();
      b.header = 16;
    } else if (size == 0) {
      // Size 0 means that the box runs to the end of the enclosing range.
      size = end - pos;
    }
    // A size below the header length is refused, which also guarantees that pos moves forward on
    // each pass.
    if (size < b.header || size > end - pos || c.bad) {
      *error = "box " + b.type + " at " + std::to_string(pos) + " has size " + std::to_string(size) +
               ", " + std::to_string(end - pos) + " bytes left";
      return false;
    }
    b.size = (size_t)size;
    if (is_container(b.type) && !parse_boxes(f, pos + b.header, pos + b.size, &b.children, error)) return false;
    // Sample entries: stsd holds avc1 after a count, avc1 its boxes after 78 bytes of fields.
    if (b.type == "stsd" && !parse_boxes(f, pos + 16, pos + b.size, &b.children, error)) return false;
    // 86 is the 8-byte box header plus the 78 bytes of fields.
    if (b.type == "avc1" && !parse_boxes(f, pos + 86, pos + b.size, &b.children, error)) return false;
    out->push_back(b);
    pos += b.size;
  }
  return true;
}

const mp4_box *find(const std::vector<mp4_box> &list, const char *type) {
  for (const mp4_box &b : list)
    if (b.type == type) return &b;
  return nullptr;
}

// A path of box types below `list`, "trak/mdia/mdhd".
const mp4_box *path(const std::vector<mp4_box> &list, const std::string &p) {
  const std::vector<mp4_box> *level = &list;
  const mp4_box *b = nullptr;
  // Takes the first match at each level. For "trak/mdia/mdhd", at is 0, 5 and 10, then 15, which
  // is past the length of 14 and ends the loop.
  for (size_t at = 0; at <= p.size();) {
    size_t slash = p.find('/', at);
    if (slash == std::string::npos) slash = p.size();
    b = find(*level, p.substr(at, slash - at).c_str());
    if (!b) return nullptr;
    level = &b->children;
    at = slash + 1;
  }
  return b;
}

cursor body(const std::vector<uint8_t> &f, const mp4_box &b) {
  return cursor(&f[b.offset + b.header], b.size - b.header);
}

// A full box's body after version and flags.
cursor full_body(const std::vector<uint8_t> &f, const mp4_box &b, int *version, uint32_t *flags) {
  cursor c = body(f, b);
  *version = (int)c.u8();
  *flags = c.u24();
  return c;
}

bool read_headers(const std::vector<uint8_t> &f, mp4_file *o, std::string *error) {
  const mp4_box *moov = find(o->boxes, "moov");
  if (!moov) {
    *error = "no moov";
    return false;
  }
  int v;
  uint32_t flags;
  const mp4_box *b = path(moov->children, "mvhd");
  if (!b) {
    *error = "no mvhd";
    return false;
  }
  cursor c = full_body(f, *b, &v, &flags);
  // Skips the creation and modification times, which are 32-bit in version 0 and 64-bit in version
  // 1; tkhd and mdhd below start the same way.
  c.skip(v ? 16 : 8);
  o->movie_timescale = c.u32();
  o->movie_duration = v ? c.u64() : c.u32();

  b = path(moov->children, "trak/tkhd");
  if (!b) {
    *error = "no tkhd";
    return false;
  }
  c = full_body(f, *b, &v, &flags);
  c.skip(v ? 16 : 8);
  // The track ID and a reserved word stand before the duration.
  c.u32();
  c.u32();
  o->track_duration = v ? c.u64() : c.u32();
  // Reserved words, then layer, group and volume fields, then the 36-byte matrix; width and height
  // follow.
  c.skip(8 + 8 + 36);
  o->tkhd_width = c.u32();
  o->tkhd_height = c.u32();

  if ((b = path(moov->children, "trak/edts/elst"))) {
    c = full_body(f, *b, &v, &flags);
    if (c.u32() != 1) {
      *error = "edit list with other than one entry";
      return false;
    }
    o->has_elst = true;
    o->elst_duration = v ? c.u64() : c.u32();
    // Signed in both versions, so a version 0 value of 0xFFFFFFFF becomes -1, the mark of an empty
    // edit.
    o->elst_media_time = v ? (int64_t)c.u64() : (int32_t)c.u32();
  }

  b = path(moov->children, "trak/mdia/mdhd");
  if (!b) {
    *error = "no mdhd";
    return false;
  }
  c = full_body(f, *b, &v, &flags);
  c.skip(v ? 16 : 8);
  o->timescale = c.u32();
  o->media_duration = v ? c.u64() : c.u32();

  const mp4_box *avc1 = path(moov->children, "trak/mdia/minf/stbl/stsd/avc1");
  if (!avc1) {
    *error = "no avc1 sample entry";
    return false;
  }
  c = body(f, *avc1);
  // 8 bytes common to sample entries and 16 predefined or reserved bytes come before the width.
  c.skip(24);
  o->width = (int)c.u16();
  o->height = (int)c.u16();
  if (const mp4_box *avcc = find(avc1->children, "avcC"))
    o->avcc.assign(f.begin() + (long)(avcc->offset + 8), f.begin() + (long)(avcc->offset + avcc->size));
  if (const mp4_box *pasp = find(avc1->children, "pasp")) {
    c = body(f, *pasp);
    o->pasp_h = c.u32();
    o->pasp_v = c.u32();
  }
  if (o->avcc.empty()) {
    *error = "no avcC";
    return false;
  }
  // The comma operator sets the reason and still yields false.
  return !c.bad || (*error = "short header box", false);
}

bool read_tables(const std::vector<uint8_t> &f, mp4_file *o, std::string *error) {
  // Neither lookup can be null here: read_headers has already followed this path down to avc1.
  const mp4_box *stbl = path(find(o->boxes, "moov")->children, "trak/mdia/minf/stbl");
  int v;
  uint32_t flags;
  const mp4_box *stts = find(stbl->children, "stts"), *stsz = find(stbl->children, "stsz");
  const mp4_box *stsc = find(stbl->children, "stsc");
  const mp4_box *stco = find(stbl->children, "stco"), *co64 = find(stbl->children, "co64");
  if (!stts || !stsz || !stsc || !(stco || co64)) {
    *error = "sample table incomplete";
    return false;
  }
  o->co64 = co64 != nullptr;
  cursor c = full_body(f, *stsz, &v, &flags);
  // A nonzero fixed size applies to all samples and no per-sample table is read; count sets the
  // length that the other tables must match.
  uint32_t fixed = c.u32(), count = c.u32();
  o->samples.resize(count);
  for (auto &s : o->samples) s.size = fixed ? fixed : c.u32();

  c = full_body(f, *stts, &v, &flags);
  int64_t t = 0;
  size_t k = 0;
  for (uint32_t e = c.u32(); e; e--) {
    uint32_t n = c.u32(), d = c.u32();
    // An entry is a run of n samples lasting d each: n = 3, d = 512 from t = 0 gives dts 0, 512
    // and 1024 and leaves t at 1536 for the next run.
    for (; n; n--, k++, t += d) {
      if (k >= count) {
        *error = "stts covers more samples than stsz";
        return false;
      }
      o->samples[k].dts = t;
    }
  }
  if (k != count) {
    *error = "stts covers fewer samples than stsz";
    return false;
  }
  // Without a ctts box, presentation time equals decoding time.
  for (auto &s : o->samples) s.cts = s.dts;
  if (const mp4_box *ctts = find(stbl->children, "ctts")) {
    o->has_ctts = true;
    c = full_body(f, *ctts, &v, &flags);
    k = 0;
    for (uint32_t e = c.u32(); e; e--) {
      uint32_t n = c.u32();
      // Offsets are signed in version 1 and unsigned in version 0.
      int64_t off = v ? (int64_t)(int32_t)c.u32() : (int64_t)c.u32();
      for (; n && k < count; n--, k++) o->samples[k].cts = o->samples[k].dts + off;
    }
    if (k != count) {
      *error = "ctts does not cover every sample";
      return false;
    }
  }
  const mp4_box *stss = find(stbl->children, "stss");
  o->has_stss = stss != nullptr;
  if (stss) {
    c = full_body(f, *stss, &v, &flags);
    for (uint32_t e = c.u32(); e; e--) {
      uint32_t i = c.u32();
      if (i < 1 || i > count) {
        *error = "stss names a sample that is not there";
        return false;
      }
      // stss counts samples from 1.
      o->samples[i - 1].keyframe = true;
    }
  } else {
    // A missing stss means that every sample is a sync sample.
    for (auto &s : o->samples) s.keyframe = true;
  }

  std::vector<uint64_t> chunk;
  c = full_body(f, *(co64 ? co64 : stco), &v, &flags);
  for (uint32_t e = c.u32(); e; e--) chunk.push_back(co64 ? c.u64() : c.u32());
  o->chunk_count = (uint32_t)chunk.size();
  c = full_body(f, *stsc, &v, &flags);
  std::vector<uint32_t> first, per;
  for (uint32_t e = c.u32(); e; e--) {
    first.push_back(c.u32());
    per.push_back(c.u32());
    // The sample description index is not kept, but must be read to reach the next entry.
    c.u32();
  }
  k = 0;
  // Chunk numbers in stsc start at 1, hence ch + 1, and a run lasts until the next run's first
  // chunk. With first = {1, 3} and per = {5, 2}, chunks 1 and 2 hold 5 samples each and later ones
  // hold 2.
  for (size_t ch = 0, run = 0; ch < chunk.size(); ch++) {
    while (run + 1 < first.size() && first[run + 1] <= ch + 1) run++;
    uint64_t off = chunk[ch];
    for (uint32_t i = 0; first.size() && i < per[run] && k < count; i++, k++) {
      o->samples[k].offset = off;
      // Samples of a chunk lie back to back, so the sizes from stsz must be known by now.
      off += o->samples[k].size;
    }
  }
  if (k != count || c.bad) {
    *error = "chunks hold " + std::to_string(k) + " of " + std::to_string(count) + " samples";
    return false;
  }
  return true;
}

bool read_fragments(const std::vector<uint8_t> &f, mp4_file *o, std::string *error) {
  for (const mp4_box &moof : o->boxes) {
    if (moof.type != "moof") continue;
    const mp4_box *tfdt = path(moof.children, "traf/tfdt"), *trun = path(moof.children, "traf/trun");
    if (!tfdt || !trun) {
      *error = "fragment without tfdt or trun";
      return false;
    }
    int v;
    uint32_t flags;
    cursor c = full_body(f, *tfdt, &v, &flags);
    int64_t t = v ? (int64_t)c.u64() : c.u32();
    c = full_body(f, *trun, &v, &flags);
    uint32_t n = c.u32();
    // The data offset is signed and counts from the first byte of the moof box.
    uint64_t off = moof.offset + (flags & 1 ? (int32_t)c.u32() : 0);
    // The first-sample flags are dropped, but must be read so that the per-sample fields line up.
    if (flags & 4) c.u32();
    for (; n; n--) {
      mp4_read_sample s;
      // The flag bits say which fields are present, and the order of these four reads is the order
      // in the file. An absent field counts as 0.
      uint32_t d = flags & 0x100 ? c.u32() : 0;
      s.size = flags & 0x200 ? c.u32() : 0;
      uint32_t sf = flags & 0x400 ? c.u32() : 0;
      int64_t co = flags & 0x800 ? (v ? (int64_t)(int32_t)c.u32() : (int64_t)c.u32()) : 0;
      s.dts = t;
      s.cts = t + co;
      // Bit 16 of the sample flags marks a sample that is not a sync sample.
      s.keyframe = !(sf & 0x10000);
      s.offset = off;
      off += s.size;
      t += d;
      o->samples.push_back(s);
    }
    if (c.bad) {
      *error = "short trun";
      return false;
    }
  }
  return true;
}

}  // namespace

bool mp4_read(const std::vector<uint8_t> &file, mp4_file *o, std::string *error) {
  *o = mp4_file();
  if (!parse_boxes(file, 0, file.size(), &o->boxes, error)) return false;
  if (o->boxes.empty() || o->boxes[0].type != "ftyp") {
    *error = "file does not start with ftyp";
    return false;
  }
  if (!read_headers(file, o, error)) return false;
  o->fragmented = path(find(o->boxes, "moov")->children, "mvex") != nullptr;
  if (!(o->fragmented ? read_fragments(file, o, error) : read_tables(file, o, error))) return false;
  for (const mp4_read_sample &s : o->samples) {
    // This has to pass before mp4_to_annexb uses the offsets as indexes into the file.
    if (s.offset + s.size > file.size()) {
      *error = "a sample lies beyond the end of the file";
      return false;
    }
    bool inside = false;
    for (const mp4_box &b : o->boxes)
      inside |= b.type == "mdat" && s.offset >= b.offset + b.header && s.offset + s.size <= b.offset + b.size;
    if (!inside) {
      *error = "a sample lies outside every mdat";
      return false;
    }
  }
  return true;
}

std::string mp4_layout(const mp4_file &f) {
  std::string s;
  for (const mp4_box &b : f.boxes) s += (s.empty() ? "" : " ") + b.type;
  return s;
}

bool mp4_to_annexb(const std::vector<uint8_t> &file, const mp4_file &f, std::vector<uint8_t> *out,
                   std::string *error) {
  out->clear();
  static const uint8_t start[4] = {0, 0, 0, 1};
  cursor c(f.avcc.data(), f.avcc.size());
  // Skips version, profile, compatibility, level and the length-size byte.
  c.skip(5);
  for (int kind = 0; kind < 2; kind++) {
    // The first pass reads sequence parameter sets, whose count is the low 5 bits (0xE1 means 1);
    // the second reads picture parameter sets, with a full-byte count.
    uint32_t n = kind ? c.u8() : c.u8() & 0x1f;
    for (; n; n--) {
      uint32_t size = c.u16();
      if (c.pos + size > c.n) {
        *error = "parameter set overruns avcC";
        return false;
      }
      out->insert(out->end(), start, start + 4);
      out->insert(out->end(), c.p + c.pos, c.p + c.pos + size);
      c.skip(size);
    }
  }
  for (const mp4_read_sample &s : f.samples) {
    for (uint64_t pos = s.offset; pos < s.offset + s.size;) {
      // The cursor ends with the sample, so a length field cannot be read from the next one.
      cursor l(&file[pos], s.offset + s.size - pos);
      uint32_t n = l.u32();
      // The unit must fit with its 4-byte prefix: in a 10-byte sample a first length of 6 fits
      // exactly and 7 fails.
      if (l.bad || n == 0 || pos + 4 + n > s.offset + s.size) {
        *error = "NAL unit overruns its sample at " + std::to_string(s.offset);
        return false;
      }
      out->insert(out->end(), start, start + 4);
      out->insert(out->end(), file.begin() + (long)(pos + 4), file.begin() + (long)(pos + 4 + n));
      pos += 4 + n;
    }
  }
  return true;
}
