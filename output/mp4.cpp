// MP4 writer: one AVC track in an ISO base media file, its index at the end, at the front, or in fragments.
//
// A file that can be seeked in gets ftyp, one mdat that the frames are written
// to as they come, and the moov with the sample tables at close: at the end, or
// with --fast-start moved in front of the mdat, the media data shifted behind
// it. Output that cannot seek (a pipe) gets a fragmented file: ftyp and a moov
// without samples first, then one moof and mdat per group of frames.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "base/mem.h"
#include "base/log.h"
#include "output/avcc.h"
#include "output/mp4_moov.h"
#include "output/output.h"
#include "output/output_file.h"

namespace {

const char *const MODULE = "mp4";
const uint32_t CHUNK_MAX_BYTES = 1 << 20;    // a chunk ends once it holds this much
const size_t FRAGMENT_MAX_BYTES = 4u << 20;  // a fragment too, keyframe or not
const size_t MOVE_BLOCK = 1 << 20;

struct mp4_hnd_t {
  FILE *fp;
  int fragmented;  // the output cannot seek
  int fast_start;  // --fast-start, and the file can be read back
  // A write or an allocation failed: the file is not finished, and every
  // later call fails.
  int failed;
  int wrote_header;
  mp4_track_t track;
  uint8_t *avcc;
  int chroma_format_idc;
  int64_t frame_ticks;  // constant frame duration in encoder ticks, 0 for variable rate
  uint8_t *sei;         // version SEI, stored at the start of the first sample
  int sei_size;

  mp4_sample_t *sample;  // every sample, or those of the pending fragment
  uint32_t count, cap;
  uint64_t total_samples;
  int64_t first_dts, first_cts_offset, last_dts;
  int wrote_init;  // fragmented: the moov, written with the first fragment

  // progressive file
  mp4_chunk_t *chunk;
  uint32_t chunk_count, chunk_cap;
  uint32_t chunk_max_samples, chunk_bytes;
  uint64_t mdat_start, file_end;

  // fragmented file
  mp4_buf_t head, data;
  uint32_t sequence;
};

int fail(mp4_hnd_t *h) {
  h->failed = 1;
  return -1;
}

template <typename T>
int grow(T **array, uint32_t *cap, uint32_t need) {
  if (need <= *cap) return 0;
  uint32_t n = *cap ? *cap * 2 : 256;
  T *p = (T *)lorv_malloc((size_t)n * sizeof(T));
  if (!p) return -1;
  if (*cap) memcpy(p, *array, (size_t)*cap * sizeof(T));
  lorv_free(*array);
  *array = p;
  *cap = n;
  return 0;
}

// Sample durations are unsigned 32-bit counts of the timescale, composition
// offsets signed 32-bit ones (ISO/IEC 14496-12 8.6.1): a frame whose times do
// not fit is refused, naming the container, rather than wrapped.
int check_range(mp4_hnd_t *h, const char *what, int64_t ticks, int64_t limit) {
  const double units = (double)ticks * h->track.tick;
  if (units >= 0 && units <= (double)limit) return 0;
  lorv_cli_log(MODULE, 0, "%s of %.0f s is beyond what MP4 can hold (%.0f s at timebase %u/%u)\n", what,
               units / h->track.timescale, (double)limit / h->track.timescale, h->track.tick, h->track.timescale);
  return fail(h);
}

int write_buf(mp4_hnd_t *h, const mp4_buf_t *b) {
  if (b->failed) return fail(h);
  if (output_write(h->fp, b->data, b->size, MODULE) < 0) return fail(h);
  h->file_end += b->size;
  return 0;
}

// Opens for reading too when the name is a regular file (or not there yet), so
// that --fast-start can move the media data; a FIFO opened for reading would
// count its own writer as a reader and never see the real one leave.
FILE *open_output_file(const char *name) {
  struct stat st;
  if (strcmp(name, "-") && (stat(name, &st) ? errno == ENOENT : S_ISREG(st.st_mode)))
    return output_open(name, "w+b");
  return output_open(name, "wb");
}

int open_file(const char *psz_filename, hnd_t *p_handle, cli_output_opt_t *opt) {
  *p_handle = nullptr;
  mp4_hnd_t *h = (mp4_hnd_t *)lorv_calloc(sizeof(*h));
  if (!h) return -1;
  new (&h->head) mp4_buf_t();
  new (&h->data) mp4_buf_t();
  h->fp = open_output_file(psz_filename);
  if (!h->fp) {
    lorv_free(h);
    return -1;
  }
  h->fragmented = !output_is_seekable(h->fp);
  if (opt && opt->use_fast_start && !h->fragmented) {
    int mode = fcntl(fileno(h->fp), F_GETFL);
    if (mode >= 0 && (mode & O_ACCMODE) == O_RDWR)
      h->fast_start = 1;
    else
      lorv_cli_log(MODULE, 1, "--fast-start needs an output file that can be read back; the index stays at the end\n");
  }
  *p_handle = h;
  return 0;
}

int set_param(hnd_t handle, const lorv_param_t *p) {
  mp4_hnd_t *h = (mp4_hnd_t *)handle;
  if (p->timebase_num <= 0 || p->timebase_den <= 0) {
    lorv_cli_log(MODULE, 0, "invalid timebase %u/%u\n", (unsigned)p->timebase_num, (unsigned)p->timebase_den);
    return -1;
  }
  // The track keeps the encoder's timebase: no timestamp is rounded.
  h->track.timescale = p->timebase_den;
  h->track.tick = p->timebase_num;
  h->track.width = p->width;
  h->track.height = p->height;
  if (p->sar_width > 0 && p->sar_height > 0) {
    h->track.sar_width = p->sar_width;
    h->track.sar_height = p->sar_height;
  }
  h->frame_ticks = 0;
  if (p->fps_num > 0 && p->fps_den > 0 && !p->vfr_input)
    h->frame_ticks = (int64_t)p->timebase_den * p->fps_den / ((int64_t)p->timebase_num * p->fps_num);
  // Chunks of about a second: short tables, and reading one chunk is reading one second.
  int64_t per_second = p->fps_num > 0 && p->fps_den > 0 ? (p->fps_num + p->fps_den - 1) / p->fps_den : 25;
  h->chunk_max_samples = (uint32_t)(per_second < 1 ? 1 : per_second > 250 ? 250 : per_second);
  int csp = p->csp & LORV_CSP_MASK;
  h->chroma_format_idc = csp <= LORV_CSP_NV12 ? 1 : csp <= LORV_CSP_NV16 ? 2 : 3;
  return 0;
}

// The record, with the fields 14496-15 5.3.3.1.2 adds for the High profiles.
int build_avcc(mp4_hnd_t *h, const lorv_nal_t *p_nal) {
  uint8_t *base;
  int size = avcc_build(p_nal, &base, MODULE);
  if (size < 0) return -1;
  const int profile = base[1];
  const bool high = profile == 100 || profile == 110 || profile == 122 || profile == 244;
  h->avcc = (uint8_t *)lorv_malloc((size_t)size + 4);
  if (!h->avcc) {
    lorv_free(base);
    return -1;
  }
  memcpy(h->avcc, base, (size_t)size);
  lorv_free(base);
  if (high) {
    uint8_t *q = h->avcc + size;
    q[0] = (uint8_t)(0xfc | h->chroma_format_idc);
    q[1] = 0xf8;  // bit_depth_luma_minus8 = 0
    q[2] = 0xf8;  // bit_depth_chroma_minus8 = 0
    q[3] = 0;     // no SPS extensions
    size += 4;
  }
  h->track.avcc = h->avcc;
  h->track.avcc_size = (size_t)size;
  return 0;
}

int write_headers(hnd_t handle, const lorv_nal_t *p_nal) {
  mp4_hnd_t *h = (mp4_hnd_t *)handle;
  if (h->failed) return -1;
  if (h->wrote_header) {
    lorv_cli_log(MODULE, 0, "headers written twice\n");
    return fail(h);
  }
  if (!h->track.width || !h->track.height || !h->track.timescale) {
    lorv_cli_log(MODULE, 0, "invalid picture size %dx%d\n", h->track.width, h->track.height);
    return fail(h);
  }
  if (build_avcc(h, p_nal) < 0) return fail(h);
  h->sei_size = p_nal[2].payload_size;
  h->sei = (uint8_t *)lorv_malloc((size_t)h->sei_size);
  if (!h->sei) return fail(h);
  memcpy(h->sei, p_nal[2].payload, (size_t)h->sei_size);

  // A fragmented file's moov waits for the first frame, whose delay its edit list gives.
  if (!h->fragmented) {
    mp4_write_ftyp(&h->head, 0);
    h->mdat_start = h->head.size;
    mp4_put_u32(&h->head, 1);  // the 64-bit size follows, written at close
    mp4_put_fourcc(&h->head, "mdat");
    mp4_put_u64(&h->head, 0);
    if (write_buf(h, &h->head) < 0) return -1;
    mp4_buf_reset(&h->head);
  }
  h->wrote_header = 1;
  return p_nal[0].payload_size - 4 + p_nal[1].payload_size - 4 + h->sei_size;
}

// Writes the pending fragment: moof, then an mdat with its samples.
int flush_fragment(mp4_hnd_t *h, int64_t next_dts) {
  mp4_buf_reset(&h->head);
  if (!h->wrote_init) {
    mp4_write_ftyp(&h->head, 1);
    mp4_write_moov_fragmented(&h->head, &h->track, h->first_cts_offset);
    h->wrote_init = 1;
  }
  if (!h->count) return write_buf(h, &h->head);
  const mp4_samples_t s = {h->sample, h->count, nullptr, 0, next_dts};
  mp4_write_moof(&h->head, &h->track, &s, ++h->sequence, h->first_dts);
  mp4_put_u32(&h->head, (uint32_t)(8 + h->data.size));
  mp4_put_fourcc(&h->head, "mdat");
  if (write_buf(h, &h->head) < 0 || write_buf(h, &h->data) < 0) return -1;
  h->count = 0;
  mp4_buf_reset(&h->data);
  return 0;
}

int write_frame(hnd_t handle, const uint8_t *p_nalu, int i_size, const lorv_picture_t *pic) {
  mp4_hnd_t *h = (mp4_hnd_t *)handle;
  if (h->failed) return -1;
  if (!h->wrote_header) {
    lorv_cli_log(MODULE, 0, "frame written before the headers\n");
    return fail(h);
  }
  mp4_sample_t x;
  x.dts = pic->dts;
  x.pts = pic->pts;
  x.keyframe = pic->keyframe ? 1 : 0;
  x.size = (uint32_t)i_size + (uint32_t)h->sei_size;
  if (!h->total_samples) {
    h->first_dts = x.dts;
    h->first_cts_offset = x.pts - x.dts;
  } else if (x.dts <= h->last_dts) {
    // Decoding times must grow for the sample durations to be positive.
    lorv_cli_log(MODULE, 0, "decoding timestamp %lld does not follow %lld\n", (long long)x.dts,
                 (long long)h->last_dts);
    return fail(h);
  } else if (check_range(h, "frame duration", x.dts - h->last_dts, UINT32_MAX) < 0) {
    return -1;
  }
  // Offsets are kept non-negative: the edit list takes the first frame's.
  if (check_range(h, "composition offset", x.pts - x.dts, INT32_MAX) < 0) return -1;

  if (h->fragmented) {
    if ((x.keyframe || h->data.size >= FRAGMENT_MAX_BYTES) && flush_fragment(h, x.dts) < 0) return -1;
    mp4_put_bytes(&h->data, h->sei, (size_t)h->sei_size);
    mp4_put_bytes(&h->data, p_nalu, (size_t)i_size);
    if (h->data.failed) return fail(h);
  } else {
    const bool new_chunk = !h->chunk_count || h->chunk_bytes >= CHUNK_MAX_BYTES ||
                           h->total_samples - h->chunk[h->chunk_count - 1].first_sample >= h->chunk_max_samples;
    if (new_chunk) {
      if (grow(&h->chunk, &h->chunk_cap, h->chunk_count + 1) < 0) return fail(h);
      h->chunk[h->chunk_count++] = {h->file_end, (uint32_t)h->total_samples};
      h->chunk_bytes = 0;
    }
    if ((h->sei_size && output_write(h->fp, h->sei, (size_t)h->sei_size, MODULE) < 0) ||
        output_write(h->fp, p_nalu, (size_t)i_size, MODULE) < 0)
      return fail(h);
    h->file_end += x.size;
    h->chunk_bytes += x.size;
  }
  h->sei_size = 0;
  if (h->total_samples >= 0xffffffffu || grow(&h->sample, &h->cap, h->count + 1) < 0) return fail(h);
  h->sample[h->count++] = x;
  h->total_samples++;
  h->last_dts = x.dts;
  return i_size;
}

int pwrite_all(int fd, const uint8_t *p, size_t n, uint64_t pos) {
  while (n) {
    ssize_t w = pwrite(fd, p, n, (off_t)pos);
    if (w <= 0) {
      lorv_cli_log(MODULE, 0, "error writing to output file: %s\n", strerror(w < 0 ? errno : EIO));
      return -1;
    }
    p += w;
    n -= (size_t)w;
    pos += (uint64_t)w;
  }
  return 0;
}

// Moves the media data `shift` bytes towards the end, last block first, and
// writes the movie box into the gap after ftyp.
int move_moov_to_front(mp4_hnd_t *h, const mp4_buf_t *moov) {
  const int fd = fileno(h->fp);
  uint8_t *block = (uint8_t *)lorv_malloc(MOVE_BLOCK);
  if (!block) return -1;
  int ret = 0;
  for (uint64_t end = h->file_end; end > h->mdat_start && !ret;) {
    const size_t n = (size_t)(end - h->mdat_start < MOVE_BLOCK ? end - h->mdat_start : MOVE_BLOCK);
    const uint64_t from = end - n;
    if (pread(fd, block, n, (off_t)from) != (ssize_t)n) {
      lorv_cli_log(MODULE, 0, "error reading back the output file for --fast-start: %s\n",
                   strerror(errno ? errno : EIO));
      ret = -1;
    } else {
      ret = pwrite_all(fd, block, n, from + moov->size);
    }
    end = from;
  }
  lorv_free(block);
  if (!ret) ret = pwrite_all(fd, moov->data, moov->size, h->mdat_start);
  if (!ret && fseeko(h->fp, 0, SEEK_END)) ret = -1;
  return ret;
}

// Sample tables at close: the mdat's size, then the moov at the end or moved in front.
int finish_progressive(mp4_hnd_t *h, int64_t next_dts) {
  uint8_t size[8];
  const uint64_t mdat_size = h->file_end - h->mdat_start;
  for (int i = 0; i < 8; i++) size[i] = (uint8_t)(mdat_size >> (56 - 8 * i));
  if (output_patch(h->fp, (long long)h->mdat_start + 8, size, 8, MODULE) < 0) return -1;

  const mp4_samples_t s = {h->sample, h->count, h->chunk, h->chunk_count, next_dts};
  if (!h->fast_start) {
    mp4_buf_reset(&h->head);
    mp4_write_moov(&h->head, &h->track, &s, 0);
    return write_buf(h, &h->head);
  }
  // Chunk offsets move by the size of the moov, which grows if they then need co64.
  uint64_t shift = 0;
  for (int pass = 0; pass < 3; pass++) {
    mp4_buf_reset(&h->head);
    mp4_write_moov(&h->head, &h->track, &s, shift);
    if (h->head.failed) return -1;
    if (h->head.size == shift) break;
    shift = h->head.size;
  }
  return move_moov_to_front(h, &h->head);
}

int close_file(hnd_t handle, int64_t largest_pts, int64_t second_largest_pts) {
  mp4_hnd_t *h = (mp4_hnd_t *)handle;
  if (!h) return 0;
  int ret = h->failed ? -1 : 0;
  if (!ret && h->wrote_header) {
    // The last frame lasts a frame period, or as long as the gap before it.
    int64_t last = h->frame_ticks;
    if (last <= 0) last = largest_pts - second_largest_pts;
    if (last <= 0) last = 1;
    if (h->total_samples && check_range(h, "frame duration", last, UINT32_MAX) < 0) ret = -1;
    const int64_t next_dts = h->total_samples ? h->last_dts + last : 0;
    if (!ret) ret = h->fragmented ? flush_fragment(h, next_dts) : finish_progressive(h, next_dts);
  }
  if (output_close(h->fp, MODULE) < 0) ret = -1;
  lorv_free(h->avcc);
  lorv_free(h->sei);
  lorv_free(h->sample);
  lorv_free(h->chunk);
  mp4_buf_free(&h->head);
  mp4_buf_free(&h->data);
  lorv_free(h);
  return ret;
}

}  // namespace

const cli_output_t mp4_output = {open_file, set_param, write_headers, write_frame, close_file};
