// EBML writer: elements are assembled in memory and reach the file when a top-level element closes.
#include "output/matroska_ebml.h"

#include <stdio.h>
#include <string.h>

#include "base/log.h"
#include "base/mem.h"
#include "output/output_file.h"

static const char *const MODULE = "mkv";
static const char *const MUXING_APP = "lorv Matroska Writer r1";

// A cluster is written out once its data passes this size, so at most one
// cluster (a little over 1 MiB) is held in memory.
static const size_t CLUSTER_MAX_DATA = 0x100000;

#define CHECK(x)              \
  do {                        \
    if ((x) < 0) return -1;   \
  } while (0)

// One element being assembled: its children's bytes, or its own payload.
struct mk_context {
  mk_context *next_free;
  mk_context *next_all;  // every context the writer ever allocated
  mk_context *parent;    // null for the root, whose data goes to the file
  uint32_t id;           // 0 for buffers that are not elements
  uint8_t *data;
  size_t d_cur, d_max;
};

struct mk_writer {
  FILE *fp;
  // A write or an allocation failed: the element being built may be
  // incomplete, so nothing more is written and every call fails.
  int failed;
  long long duration_ptr;  // file offset of the Duration float
  mk_context *root, *cluster, *frame;
  mk_context *free_list, *all;
  int64_t timescale;          // nanoseconds per timecode unit
  int64_t def_duration;       // nanoseconds, 0 for variable rate
  int64_t cluster_tc_scaled;  // timecode of the open cluster, in timecode units
  int64_t frame_tc;           // pending frame's timestamp, nanoseconds
  int64_t max_frame_tc;
  int wrote_header, in_frame, keyframe, discardable;
};

static mk_context *mk_create_context(mk_writer *w, mk_context *parent, uint32_t id) {
  mk_context *c = w->free_list;
  if (c) {
    w->free_list = c->next_free;
  } else {
    c = (mk_context *)lorv_calloc(sizeof(*c));
    if (!c) return NULL;
    c->next_all = w->all;
    w->all = c;
  }
  c->next_free = NULL;
  c->parent = parent;
  c->id = id;
  c->d_cur = 0;
  return c;
}

static int mk_append_context_data(mk_context *c, const void *data, size_t size) {
  size_t need = c->d_cur + size;
  if (need > c->d_max) {
    size_t dn = c->d_max ? c->d_max : 16;
    while (dn < need) dn *= 2;
    // The old buffer stays valid until the copy succeeded.
    uint8_t *p = (uint8_t *)lorv_malloc(dn);
    if (!p) return -1;
    if (c->d_cur) memcpy(p, c->data, c->d_cur);
    lorv_free(c->data);
    c->data = p;
    c->d_max = dn;
  }
  if (size) memcpy(c->data + c->d_cur, data, size);
  c->d_cur += size;
  return 0;
}

// IDs carry their class marker bits, so their length is that of the value.
static int mk_write_id(mk_context *c, uint32_t id) {
  uint8_t b[4] = {(uint8_t)(id >> 24), (uint8_t)(id >> 16), (uint8_t)(id >> 8), (uint8_t)id};
  if (b[0]) return mk_append_context_data(c, b, 4);
  if (b[1]) return mk_append_context_data(c, b + 1, 3);
  if (b[2]) return mk_append_context_data(c, b + 2, 2);
  return mk_append_context_data(c, b + 3, 1);
}

// EBML variable-length size. The all-ones value of each length is reserved
// (it means "unknown"), hence the strict comparisons.
static int mk_write_size(mk_context *c, size_t size) {
  uint8_t b[5] = {0x08, (uint8_t)(size >> 24), (uint8_t)(size >> 16), (uint8_t)(size >> 8), (uint8_t)size};
  if (size < 0x7f) {
    b[4] |= 0x80;
    return mk_append_context_data(c, b + 4, 1);
  }
  if (size < 0x3fff) {
    b[3] |= 0x40;
    return mk_append_context_data(c, b + 3, 2);
  }
  if (size < 0x1fffff) {
    b[2] |= 0x20;
    return mk_append_context_data(c, b + 2, 3);
  }
  if (size < 0x0fffffff) {
    b[1] |= 0x10;
    return mk_append_context_data(c, b + 1, 4);
  }
  if (size > 0xffffffffu) return -1;
  return mk_append_context_data(c, b, 5);
}

static int mk_write_bin(mk_context *c, uint32_t id, const void *data, size_t size) {
  CHECK(mk_write_id(c, id));
  CHECK(mk_write_size(c, size));
  return mk_append_context_data(c, data, size);
}

static int mk_write_str(mk_context *c, uint32_t id, const char *str) {
  return mk_write_bin(c, id, str, strlen(str));
}

// Big-endian with the leading zero bytes dropped; 0 is one byte.
static int mk_write_uint(mk_context *c, uint32_t id, uint64_t ui) {
  uint8_t b[8];
  for (int i = 0; i < 8; i++) b[i] = (uint8_t)(ui >> (56 - 8 * i));
  int i = 0;
  while (i < 7 && !b[i]) i++;
  return mk_write_bin(c, id, b + i, 8 - i);
}

static void float_bytes(float f, uint8_t b[4]) {
  uint32_t u;
  memcpy(&u, &f, 4);
  b[0] = (uint8_t)(u >> 24);
  b[1] = (uint8_t)(u >> 16);
  b[2] = (uint8_t)(u >> 8);
  b[3] = (uint8_t)u;
}

static int mk_write_float(mk_context *c, uint32_t id, float f) {
  uint8_t b[4];
  float_bytes(f, b);
  return mk_write_bin(c, id, b, 4);
}

// Moves a finished element into its parent (ID, size, data) and recycles
// the context. `data_off`, if given, receives the offset of the element's
// data inside the parent's buffer.
static int mk_close_context(mk_writer *w, mk_context *c, size_t *data_off) {
  mk_context *parent = c->parent;
  CHECK(mk_write_id(parent, c->id));
  CHECK(mk_write_size(parent, c->d_cur));
  if (data_off) *data_off = parent->d_cur;
  CHECK(mk_append_context_data(parent, c->data, c->d_cur));
  c->next_free = w->free_list;
  w->free_list = c;
  return 0;
}

static int mk_flush_root(mk_writer *w) {
  mk_context *root = w->root;
  size_t size = root->d_cur;
  root->d_cur = 0;
  return output_write(w->fp, root->data, size, MODULE);
}

static int mk_close_cluster(mk_writer *w) {
  if (!w->cluster) return 0;
  mk_context *c = w->cluster;
  w->cluster = NULL;
  CHECK(mk_close_context(w, c, NULL));
  return mk_flush_root(w);
}

static void mk_destroy(mk_writer *w) {
  for (mk_context *c = w->all, *next; c; c = next) {
    next = c->next_all;
    lorv_free(c->data);
    lorv_free(c);
  }
  lorv_free(w);
}

mk_writer *mk_create_writer(const char *filename) {
  mk_writer *w = (mk_writer *)lorv_calloc(sizeof(*w));
  if (!w) return NULL;
  w->timescale = 1000000;
  w->root = mk_create_context(w, NULL, 0);
  w->frame = mk_create_context(w, NULL, 0);
  if (!w->root || !w->frame) {
    mk_destroy(w);
    return NULL;
  }
  w->fp = output_open(filename, "wb");
  if (!w->fp) {
    mk_destroy(w);
    return NULL;
  }
  return w;
}

static int write_header(mk_writer *w, const char *writing_app, const char *codec_id,
                        const void *codec_private, unsigned codec_private_size,
                        int64_t default_frame_duration, int64_t timescale, unsigned width,
                        unsigned height, unsigned d_width, unsigned d_height, int display_size_units) {
  w->timescale = timescale;
  w->def_duration = default_frame_duration;

  mk_context *c = mk_create_context(w, w->root, 0x1a45dfa3);  // EBML
  if (!c) return -1;
  CHECK(mk_write_uint(c, 0x4286, 1));  // EBMLVersion
  CHECK(mk_write_uint(c, 0x42f7, 1));  // EBMLReadVersion
  CHECK(mk_write_uint(c, 0x42f2, 4));  // EBMLMaxIDLength
  CHECK(mk_write_uint(c, 0x42f3, 8));  // EBMLMaxSizeLength
  CHECK(mk_write_str(c, 0x4282, "matroska"));  // DocType
  CHECK(mk_write_uint(c, 0x4287, 2));  // DocTypeVersion
  CHECK(mk_write_uint(c, 0x4285, 2));  // DocTypeReadVersion
  CHECK(mk_close_context(w, c, NULL));

  // Segment of unknown size: the writer never seeks back to fill it in.
  CHECK(mk_write_id(w->root, 0x18538067));
  static const uint8_t unknown_size = 0xff;
  CHECK(mk_append_context_data(w->root, &unknown_size, 1));

  c = mk_create_context(w, w->root, 0x1549a966);  // Info
  if (!c) return -1;
  CHECK(mk_write_str(c, 0x4d80, MUXING_APP));
  CHECK(mk_write_str(c, 0x5741, writing_app));
  CHECK(mk_write_uint(c, 0x2ad7b1, (uint64_t)w->timescale));  // TimecodeScale
  CHECK(mk_write_float(c, 0x4489, 0));                        // Duration, patched at close
  size_t duration_in_info = c->d_cur - 4;
  size_t info_off;
  CHECK(mk_close_context(w, c, &info_off));
  // Nothing has reached the file yet, so the root's offsets are file offsets.
  w->duration_ptr = (long long)(info_off + duration_in_info);

  mk_context *tracks = mk_create_context(w, w->root, 0x1654ae6b);  // Tracks
  if (!tracks) return -1;
  mk_context *ti = mk_create_context(w, tracks, 0xae);  // TrackEntry
  if (!ti) return -1;
  CHECK(mk_write_uint(ti, 0xd7, 1));    // TrackNumber
  CHECK(mk_write_uint(ti, 0x73c5, 1));  // TrackUID
  CHECK(mk_write_uint(ti, 0x83, 1));    // TrackType: video
  CHECK(mk_write_uint(ti, 0x9c, 0));    // FlagLacing
  CHECK(mk_write_str(ti, 0x86, codec_id));
  if (codec_private_size) CHECK(mk_write_bin(ti, 0x63a2, codec_private, codec_private_size));
  if (default_frame_duration) CHECK(mk_write_uint(ti, 0x23e383, (uint64_t)default_frame_duration));

  mk_context *v = mk_create_context(w, ti, 0xe0);  // Video
  if (!v) return -1;
  CHECK(mk_write_uint(v, 0xb0, width));    // PixelWidth
  CHECK(mk_write_uint(v, 0xba, height));   // PixelHeight
  CHECK(mk_write_uint(v, 0x54b2, (uint64_t)display_size_units));
  CHECK(mk_write_uint(v, 0x54b0, d_width));
  CHECK(mk_write_uint(v, 0x54ba, d_height));
  CHECK(mk_close_context(w, v, NULL));
  CHECK(mk_close_context(w, ti, NULL));
  CHECK(mk_close_context(w, tracks, NULL));

  CHECK(mk_flush_root(w));
  w->wrote_header = 1;
  return 0;
}

// Appends the pending frame to the cluster as a SimpleBlock, opening a new
// cluster when its 16-bit relative timecode would overflow.
static int mk_flush_frame(mk_writer *w) {
  if (!w->in_frame) return 0;

  int64_t delta = w->frame_tc / w->timescale - w->cluster_tc_scaled;
  if (w->cluster && (delta > 32767 || delta < -32768)) CHECK(mk_close_cluster(w));
  if (!w->cluster) {
    w->cluster_tc_scaled = w->frame_tc / w->timescale;
    w->cluster = mk_create_context(w, w->root, 0x1f43b675);  // Cluster
    if (!w->cluster) return -1;
    CHECK(mk_write_uint(w->cluster, 0xe7, (uint64_t)w->cluster_tc_scaled));  // Timecode
    delta = 0;
  }

  size_t fsize = w->frame->d_cur;
  uint8_t head[4] = {0x81,  // track 1 as an EBML number
                     (uint8_t)(delta >> 8), (uint8_t)delta,
                     (uint8_t)((w->keyframe ? 0x80 : 0) | (w->discardable ? 0x01 : 0))};
  CHECK(mk_write_id(w->cluster, 0xa3));  // SimpleBlock
  CHECK(mk_write_size(w->cluster, fsize + 4));
  CHECK(mk_append_context_data(w->cluster, head, 4));
  CHECK(mk_append_context_data(w->cluster, w->frame->data, fsize));
  w->frame->d_cur = 0;
  w->in_frame = 0;

  if (w->cluster->d_cur > CLUSTER_MAX_DATA) CHECK(mk_close_cluster(w));
  return 0;
}

// Every call fails once anything failed, so no element built after an
// incomplete one reaches the file.
#define GUARD(w, call)                \
  do {                                \
    if ((w)->failed) return -1;       \
    if ((call) < 0) {                 \
      (w)->failed = 1;                \
      return -1;                      \
    }                                 \
    return 0;                         \
  } while (0)

int mk_write_header(mk_writer *w, const char *writing_app, const char *codec_id,
                    const void *codec_private, unsigned codec_private_size,
                    int64_t default_frame_duration, int64_t timescale, unsigned width, unsigned height,
                    unsigned d_width, unsigned d_height, int display_size_units) {
  if (w->wrote_header) {
    lorv_cli_log(MODULE, 0, "headers already written\n");
    return -1;
  }
  GUARD(w, write_header(w, writing_app, codec_id, codec_private, codec_private_size,
                        default_frame_duration, timescale, width, height, d_width, d_height,
                        display_size_units));
}

static int start_frame(mk_writer *w) {
  CHECK(mk_flush_frame(w));
  w->in_frame = 1;
  w->keyframe = 0;
  w->discardable = 0;
  return 0;
}

int mk_start_frame(mk_writer *w) { GUARD(w, start_frame(w)); }

int mk_add_frame_data(mk_writer *w, const void *data, unsigned size) {
  if (!w->in_frame) return -1;
  GUARD(w, mk_append_context_data(w->frame, data, size));
}

int mk_set_frame_flags(mk_writer *w, int64_t timestamp, int keyframe, int discardable) {
  if (!w->in_frame) return -1;
  w->frame_tc = timestamp;
  w->keyframe = keyframe != 0;
  w->discardable = discardable != 0;
  if (w->max_frame_tc < timestamp) w->max_frame_tc = timestamp;
  return 0;
}

int mk_close(mk_writer *w, int64_t last_delta) {
  int ret = 0;
  if (w->failed || mk_flush_frame(w) < 0 || mk_close_cluster(w) < 0) {
    ret = -1;
  } else if (w->wrote_header && output_is_seekable(w->fp)) {
    uint8_t b[4];
    // In double: the sum of two times near the top of their range does not fit 64 bits.
    float_bytes((float)(((double)w->max_frame_tc + (double)last_delta) / (double)w->timescale), b);
    if (output_patch(w->fp, w->duration_ptr, b, 4, MODULE) < 0) ret = -1;
  }
  if (output_close(w->fp, MODULE) < 0) ret = -1;
  mk_destroy(w);
  return ret;
}
