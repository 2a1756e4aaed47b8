// MP4 headers of the MP4 writer (ISO/IEC 14496-12 and 14496-15): ftyp, moov with its sample tables, moof.
#include "output/mp4_moov.h"

#include <string.h>

namespace {

const uint32_t TRACK_ID = 1;
const uint32_t FIXED_ONE = 0x00010000;  // 1.0 in 16.16
// Sample flags of a movie fragment (14496-12 8.8.3.1): a sync sample depends on no other
// (sample_depends_on 2); other samples depend on others and are not sync samples.
const uint32_t FLAGS_SYNC = 0x02000000;
const uint32_t FLAGS_NON_SYNC = 0x01010000;

void put_matrix(mp4_buf_t *b) {
  const uint32_t m[9] = {FIXED_ONE, 0, 0, 0, FIXED_ONE, 0, 0, 0, 0x40000000};
  for (uint32_t v : m) mp4_put_u32(b, v);
}

bool fits32(uint64_t v) { return v <= 0xffffffffu; }

// creation and modification times (0: unknown), then a 32- or 64-bit field as the version says.
void put_times(mp4_buf_t *b, int version) {
  if (version) {
    mp4_put_u64(b, 0);
    mp4_put_u64(b, 0);
  } else {
    mp4_put_u32(b, 0);
    mp4_put_u32(b, 0);
  }
}

void put_var(mp4_buf_t *b, int version, uint64_t v) {
  if (version)
    mp4_put_u64(b, v);
  else
    mp4_put_u32(b, (uint32_t)v);
}

// mvhd and mdhd open alike: times, timescale, duration (64-bit fields in version 1).
size_t timed_box_start(mp4_buf_t *b, const char *type, uint32_t timescale, uint64_t duration) {
  int v = !fits32(duration);
  size_t box = mp4_full_box_start(b, type, v, 0);
  put_times(b, v);
  mp4_put_u32(b, timescale);
  put_var(b, v, duration);
  return box;
}

void write_mvhd(mp4_buf_t *b, const mp4_track_t *t, uint64_t duration) {
  size_t box = timed_box_start(b, "mvhd", t->timescale, duration);
  mp4_put_u32(b, FIXED_ONE);  // rate
  mp4_put_u16(b, 0x0100);     // volume
  mp4_put_zeros(b, 10);
  put_matrix(b);
  mp4_put_zeros(b, 24);          // pre_defined
  mp4_put_u32(b, TRACK_ID + 1);  // next_track_ID
  mp4_box_end(b, box);
}

void write_tkhd(mp4_buf_t *b, const mp4_track_t *t, uint64_t duration) {
  int v = !fits32(duration);
  size_t box = mp4_full_box_start(b, "tkhd", v, 3);  // enabled, in movie
  put_times(b, v);
  mp4_put_u32(b, TRACK_ID);
  mp4_put_u32(b, 0);
  put_var(b, v, duration);
  mp4_put_zeros(b, 8);
  mp4_put_u16(b, 0);  // layer
  mp4_put_u16(b, 0);  // alternate_group
  mp4_put_u16(b, 0);  // volume: not audio
  mp4_put_u16(b, 0);
  put_matrix(b);
  // The presentation size carries the sample aspect ratio, stretching the width.
  uint64_t w = (uint64_t)t->width << 16;
  if (t->sar_width > 0 && t->sar_height > 0) w = w * (uint64_t)t->sar_width / (uint64_t)t->sar_height;
  mp4_put_u32(b, fits32(w) ? (uint32_t)w : 0xffffffffu);
  mp4_put_u32(b, (uint32_t)t->height << 16);
  mp4_box_end(b, box);
}

void write_elst(mp4_buf_t *b, uint64_t segment_duration, uint64_t media_time) {
  size_t edts = mp4_box_start(b, "edts");
  int v = !fits32(segment_duration) || !fits32(media_time);
  size_t box = mp4_full_box_start(b, "elst", v, 0);
  mp4_put_u32(b, 1);
  put_var(b, v, segment_duration);
  put_var(b, v, media_time);
  mp4_put_u32(b, FIXED_ONE);  // media_rate 1.0
  mp4_box_end(b, box);
  mp4_box_end(b, edts);
}

void write_mdhd_hdlr(mp4_buf_t *b, const mp4_track_t *t, uint64_t duration) {
  size_t box = timed_box_start(b, "mdhd", t->timescale, duration);
  mp4_put_u16(b, 0x55c4);  // language "und" (ISO 639-2/T, 5 bits a letter)
  mp4_put_u16(b, 0);
  mp4_box_end(b, box);

  box = mp4_full_box_start(b, "hdlr", 0, 0);
  mp4_put_u32(b, 0);
  mp4_put_fourcc(b, "vide");
  mp4_put_zeros(b, 12);
  mp4_put_bytes(b, "VideoHandler", 13);  // with its terminating zero
  mp4_box_end(b, box);
}

// vmhd, dinf and the sample description: one avc1 entry with its avcC and pasp.
void write_media_info_start(mp4_buf_t *b) {
  size_t box = mp4_full_box_start(b, "vmhd", 0, 1);
  mp4_put_zeros(b, 8);  // graphicsmode copy, opcolor
  mp4_box_end(b, box);

  size_t dinf = mp4_box_start(b, "dinf");
  size_t dref = mp4_full_box_start(b, "dref", 0, 0);
  mp4_put_u32(b, 1);
  box = mp4_full_box_start(b, "url ", 0, 1);  // media data in this file
  mp4_box_end(b, box);
  mp4_box_end(b, dref);
  mp4_box_end(b, dinf);
}

void write_stsd(mp4_buf_t *b, const mp4_track_t *t) {
  size_t stsd = mp4_full_box_start(b, "stsd", 0, 0);
  mp4_put_u32(b, 1);
  size_t avc1 = mp4_box_start(b, "avc1");
  mp4_put_zeros(b, 6);
  mp4_put_u16(b, 1);  // data_reference_index
  mp4_put_zeros(b, 16);
  mp4_put_u16(b, (uint32_t)t->width);
  mp4_put_u16(b, (uint32_t)t->height);
  mp4_put_u32(b, 0x00480000);  // 72 dpi
  mp4_put_u32(b, 0x00480000);
  mp4_put_u32(b, 0);
  mp4_put_u16(b, 1);  // frame_count
  // compressorname: a length byte, the name, zeros up to 32 bytes
  static const char name[] = "lorv H.264";
  mp4_put_u8(b, (uint32_t)strlen(name));
  mp4_put_bytes(b, name, strlen(name));
  mp4_put_zeros(b, 31 - strlen(name));
  mp4_put_u16(b, 0x0018);  // depth: colour, no alpha
  mp4_put_u16(b, 0xffff);  // pre_defined -1

  size_t box = mp4_box_start(b, "avcC");
  mp4_put_bytes(b, t->avcc, t->avcc_size);
  mp4_box_end(b, box);
  if (t->sar_width > 0 && t->sar_height > 0) {
    box = mp4_box_start(b, "pasp");
    mp4_put_u32(b, (uint32_t)t->sar_width);
    mp4_put_u32(b, (uint32_t)t->sar_height);
    mp4_box_end(b, box);
  }
  mp4_box_end(b, avc1);
  mp4_box_end(b, stsd);
}

uint32_t sample_duration(const mp4_samples_t *s, uint32_t i, uint32_t tick) {
  int64_t next = i + 1 < s->count ? s->sample[i + 1].dts : s->next_dts;
  return (uint32_t)((next - s->sample[i].dts) * tick);
}

// stts, ctts, stss, stsc, stsz and stco or co64 (14496-12 8.6 and 8.7).
void write_sample_tables(mp4_buf_t *b, const mp4_track_t *t, const mp4_samples_t *s, uint64_t offset_shift) {
  // stts: runs of equal durations.
  size_t box = mp4_full_box_start(b, "stts", 0, 0);
  size_t count_at = b->size;
  mp4_put_u32(b, 0);
  uint32_t runs = 0;
  for (uint32_t i = 0; i < s->count;) {
    uint32_t d = sample_duration(s, i, t->tick), n = 1;
    while (i + n < s->count && sample_duration(s, i + n, t->tick) == d) n++;
    mp4_put_u32(b, n);
    mp4_put_u32(b, d);
    runs++;
    i += n;
  }
  mp4_patch_u32(b, count_at, runs);
  mp4_box_end(b, box);

  // ctts, only when frames are reordered; signed offsets (version 1) only if some are negative.
  bool reordered = false, negative = false;
  for (uint32_t i = 0; i < s->count; i++) {
    reordered |= s->sample[i].pts != s->sample[i].dts;
    negative |= s->sample[i].pts < s->sample[i].dts;
  }
  if (reordered) {
    box = mp4_full_box_start(b, "ctts", negative, 0);
    count_at = b->size;
    mp4_put_u32(b, 0);
    runs = 0;
    for (uint32_t i = 0; i < s->count;) {
      int64_t off = s->sample[i].pts - s->sample[i].dts;
      uint32_t n = 1;
      while (i + n < s->count && s->sample[i + n].pts - s->sample[i + n].dts == off) n++;
      mp4_put_u32(b, n);
      mp4_put_u32(b, (uint32_t)(off * t->tick));
      runs++;
      i += n;
    }
    mp4_patch_u32(b, count_at, runs);
    mp4_box_end(b, box);
  }

  // stss, unless every sample is a sync sample (the box's absence says so).
  uint32_t keys = 0;
  for (uint32_t i = 0; i < s->count; i++) keys += s->sample[i].keyframe;
  if (keys != s->count) {
    box = mp4_full_box_start(b, "stss", 0, 0);
    mp4_put_u32(b, keys);
    for (uint32_t i = 0; i < s->count; i++)
      if (s->sample[i].keyframe) mp4_put_u32(b, i + 1);
    mp4_box_end(b, box);
  }

  // stsc: runs of chunks with the same number of samples.
  box = mp4_full_box_start(b, "stsc", 0, 0);
  count_at = b->size;
  mp4_put_u32(b, 0);
  runs = 0;
  uint32_t last = 0;
  for (uint32_t c = 0; c < s->chunk_count; c++) {
    uint32_t end = c + 1 < s->chunk_count ? s->chunk[c + 1].first_sample : s->count;
    uint32_t n = end - s->chunk[c].first_sample;
    if (c && n == last) continue;
    mp4_put_u32(b, c + 1);
    mp4_put_u32(b, n);
    mp4_put_u32(b, 1);  // sample_description_index
    runs++;
    last = n;
  }
  mp4_patch_u32(b, count_at, runs);
  mp4_box_end(b, box);

  box = mp4_full_box_start(b, "stsz", 0, 0);
  mp4_put_u32(b, 0);  // sizes differ: one entry per sample
  mp4_put_u32(b, s->count);
  for (uint32_t i = 0; i < s->count; i++) mp4_put_u32(b, s->sample[i].size);
  mp4_box_end(b, box);

  bool wide = s->chunk_count && !fits32(s->chunk[s->chunk_count - 1].offset + offset_shift);
  box = mp4_full_box_start(b, wide ? "co64" : "stco", 0, 0);
  mp4_put_u32(b, s->chunk_count);
  for (uint32_t c = 0; c < s->chunk_count; c++) {
    uint64_t off = s->chunk[c].offset + offset_shift;
    if (wide)
      mp4_put_u64(b, off);
    else
      mp4_put_u32(b, (uint32_t)off);
  }
  mp4_box_end(b, box);
}

// trak down to stbl, with the tables of `s` (none for a fragmented file).
void write_trak(mp4_buf_t *b, const mp4_track_t *t, const mp4_samples_t *s, uint64_t offset_shift,
                uint64_t media_duration, uint64_t presentation, uint64_t media_start) {
  size_t trak = mp4_box_start(b, "trak");
  write_tkhd(b, t, presentation);
  if (media_start) write_elst(b, presentation, media_start);
  size_t mdia = mp4_box_start(b, "mdia");
  write_mdhd_hdlr(b, t, media_duration);
  size_t minf = mp4_box_start(b, "minf");
  write_media_info_start(b);
  size_t stbl = mp4_box_start(b, "stbl");
  write_stsd(b, t);
  write_sample_tables(b, t, s, offset_shift);
  mp4_box_end(b, stbl);
  mp4_box_end(b, minf);
  mp4_box_end(b, mdia);
  mp4_box_end(b, trak);
}

}  // namespace

void mp4_write_ftyp(mp4_buf_t *b, int fragmented) {
  size_t box = mp4_box_start(b, "ftyp");
  mp4_put_fourcc(b, fragmented ? "iso6" : "isom");
  mp4_put_u32(b, fragmented ? 0 : 0x200);
  static const char *const brands[] = {"isom", "iso2", "avc1", "mp41"};
  for (const char *brand : brands) mp4_put_fourcc(b, brand);
  if (fragmented) mp4_put_fourcc(b, "iso6");
  mp4_box_end(b, box);
}

void mp4_write_moov(mp4_buf_t *b, const mp4_track_t *t, const mp4_samples_t *s, uint64_t offset_shift) {
  uint64_t media_duration = 0, presentation = 0, media_start = 0;
  if (s->count) {
    const int64_t first_dts = s->sample[0].dts;
    int64_t min_pts = s->sample[0].pts, max_pts = s->sample[0].pts;
    for (uint32_t i = 1; i < s->count; i++) {
      if (s->sample[i].pts < min_pts) min_pts = s->sample[i].pts;
      if (s->sample[i].pts > max_pts) max_pts = s->sample[i].pts;
    }
    // The frame shown last lasts as long as the frame decoded last.
    const int64_t max_end = max_pts + (s->next_dts - s->sample[s->count - 1].dts);
    media_duration = (uint64_t)(s->next_dts - first_dts) * t->tick;
    media_start = (uint64_t)(min_pts - first_dts) * t->tick;
    presentation = (uint64_t)(max_end - min_pts) * t->tick;
  }
  // Decoding times start at the first sample's: the tables hold differences only.
  size_t moov = mp4_box_start(b, "moov");
  write_mvhd(b, t, presentation);
  write_trak(b, t, s, offset_shift, media_duration, presentation, media_start);
  mp4_box_end(b, moov);
}

void mp4_write_moov_fragmented(mp4_buf_t *b, const mp4_track_t *t, int64_t media_start) {
  const mp4_samples_t none = {nullptr, 0, nullptr, 0, 0};
  size_t moov = mp4_box_start(b, "moov");
  write_mvhd(b, t, 0);
  // An edit of duration 0 lasts as long as the fragments that follow (14496-12 8.6.6).
  write_trak(b, t, &none, 0, 0, 0, (uint64_t)media_start * t->tick);
  size_t mvex = mp4_box_start(b, "mvex");
  size_t box = mp4_full_box_start(b, "trex", 0, 0);
  mp4_put_u32(b, TRACK_ID);
  mp4_put_u32(b, 1);  // default_sample_description_index
  mp4_put_u32(b, 0);
  mp4_put_u32(b, 0);
  mp4_put_u32(b, 0);
  mp4_box_end(b, box);
  mp4_box_end(b, mvex);
  mp4_box_end(b, moov);
}

void mp4_write_moof(mp4_buf_t *b, const mp4_track_t *t, const mp4_samples_t *s, uint32_t sequence,
                    int64_t first_dts) {
  size_t moof = mp4_box_start(b, "moof");
  size_t box = mp4_full_box_start(b, "mfhd", 0, 0);
  mp4_put_u32(b, sequence);
  mp4_box_end(b, box);

  size_t traf = mp4_box_start(b, "traf");
  box = mp4_full_box_start(b, "tfhd", 0, 0x020000);  // default-base-is-moof
  mp4_put_u32(b, TRACK_ID);
  mp4_box_end(b, box);
  box = mp4_full_box_start(b, "tfdt", 1, 0);
  mp4_put_u64(b, s->count ? (uint64_t)(s->sample[0].dts - first_dts) * t->tick : 0);
  mp4_box_end(b, box);

  // data offset, then per sample: duration, size, flags, composition offset
  bool negative = false;
  for (uint32_t i = 0; i < s->count; i++) negative |= s->sample[i].pts < s->sample[i].dts;
  box = mp4_full_box_start(b, "trun", negative, 0x000001 | 0x000100 | 0x000200 | 0x000400 | 0x000800);
  mp4_put_u32(b, s->count);
  size_t data_offset_at = b->size;
  mp4_put_u32(b, 0);
  for (uint32_t i = 0; i < s->count; i++) {
    const mp4_sample_t &x = s->sample[i];
    mp4_put_u32(b, sample_duration(s, i, t->tick));
    mp4_put_u32(b, x.size);
    mp4_put_u32(b, x.keyframe ? FLAGS_SYNC : FLAGS_NON_SYNC);
    mp4_put_u32(b, (uint32_t)((x.pts - x.dts) * (int64_t)t->tick));
  }
  mp4_box_end(b, box);
  mp4_box_end(b, traf);
  mp4_box_end(b, moof);
  // The samples start right after the moof and the 8-byte header of its mdat.
  mp4_patch_u32(b, data_offset_at, (uint32_t)(b->size - moof + 8));
}
