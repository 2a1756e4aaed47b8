// YUV4MPEG2 reader: stream header tags, per-frame headers, files and pipes.
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/log.h"
#include "base/mem.h"
#include "base/number.h"
#include "input/input.h"

namespace {

const char Y4M_MAGIC[] = "YUV4MPEG2";
const char Y4M_FRAME_MAGIC[] = "FRAME";
const int Y4M_MAGIC_LEN = 9;
const int Y4M_FRAME_MAGIC_LEN = 5;
const int CSP_UNSUPPORTED = LORV_CSP_MAX;

struct y4m_hnd_t {
  FILE *fh;
  int next_frame;
  int seq_header_len;
  uint64_t plane_size[MAX_PLANES];  // in bytes
  int bit_depth;                     // of the samples: 8, or 9 to 16 in two bytes each
  int use_seek;
};

uint32_t gcd(uint32_t a, uint32_t b) {
  while (b) {
    uint32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// The colour-space text of a C tag (or of XYSCSS=): the chroma format, so
// 420jpeg, 420paldv and 420mpeg2 are all 4:2:0, and the sample depth of the
// high-depth forms (420p10, 422p12, 444p16, ...) into *depth (else 8).
int parse_csp(const char *csp_name, int *depth) {
  int csp;
  if (!strncmp("420", csp_name, 3))
    csp = LORV_CSP_I420;
  else if (!strncmp("422", csp_name, 3))
    csp = LORV_CSP_I422;
  else if (!strncmp("444alpha", csp_name, 8))
    return CSP_UNSUPPORTED;
  else if (!strncmp("444", csp_name, 3))
    csp = LORV_CSP_I444;
  else
    return CSP_UNSUPPORTED;
  *depth = 8;
  const char *p = csp_name + 3;
  if ((*p == 'p' || *p == 'P') && p[1] >= '0' && p[1] <= '9') {
    char digits[8];
    size_t n = strcspn(p + 1, " \n");
    if (n >= sizeof(digits)) return CSP_UNSUPPORTED;
    memcpy(digits, p + 1, n);
    digits[n] = '\0';
    if (cli_read_int(digits, 8, 16, depth)) return CSP_UNSUPPORTED;
  }
  return csp;
}

// Reads the stream header up to and including its newline into a buffer
// that grows as needed (headers with many X tags are common); the buffer
// gets a space and a terminator after the newline so that the last tag is
// followed by a space like the others. Returns the buffer, or null when the
// stream does not start with the magic or ends before the newline.
char *read_stream_header(FILE *fh, int *len) {
  int cap = 128, n = 0;
  char *header = (char *)lorv_malloc(cap);
  if (!header) return nullptr;
  for (;;) {
    int c = fgetc(fh);
    if (c == EOF) break;
    if (n + 3 > cap) {
      if (cap > INT_MAX / 2) break;
      char *grown = (char *)lorv_malloc(cap * 2);
      if (!grown) break;
      memcpy(grown, header, n);
      lorv_free(header);
      header = grown;
      cap *= 2;
    }
    header[n++] = (char)c;
    // Give up at once on something that is not a YUV4MPEG2 stream rather
    // than reading all of it in search of a newline.
    if (n == Y4M_MAGIC_LEN && strncmp(header, Y4M_MAGIC, Y4M_MAGIC_LEN)) break;
    if (c == '\n') {
      if (n <= Y4M_MAGIC_LEN) break;
      header[n] = ' ';
      header[n + 1] = '\0';
      *len = n;
      return header;
    }
  }
  lorv_free(header);
  return nullptr;
}

// The space that ends a tag's value; a NUL inside the header ends the scan.
char *next_tag(char *p, char *header_end) {
  char *space = strchr(p, ' ');
  return space ? space : header_end;
}

// "<num>:<den>" up to the next space, each a 32-bit unsigned number;
// "0:0" (unknown) leaves the pair alone. 0, or -1 when the text is not such
// a pair (a sign, junk, a number too big).
int parse_ratio(const char *text, uint32_t *num, uint32_t *den) {
  char buf[32];
  size_t len = strcspn(text, " \n");
  if (len >= sizeof(buf)) return -1;
  memcpy(buf, text, len);
  buf[len] = '\0';
  char *colon = strchr(buf, ':');
  if (!colon || buf[0] == '-' || buf[0] == '+' || colon[1] == '-' || colon[1] == '+') return -1;
  *colon = '\0';
  int64_t n, d;
  if (cli_read_int64(buf, 0, UINT32_MAX, &n) || cli_read_int64(colon + 1, 0, UINT32_MAX, &d)) return -1;
  if (n && d) {
    uint32_t g = gcd((uint32_t)n, (uint32_t)d);
    *num = (uint32_t)n / g;
    *den = (uint32_t)d / g;
  }
  return 0;
}

// Length of the frame header at the current position ("FRAME", its
// parameters and the newline), the position left unchanged; 0 when there
// is no complete one.
int peek_frame_header_len(FILE *fh) {
  off_t pos = ftello(fh);
  char magic[Y4M_FRAME_MAGIC_LEN];
  int len = (int)fread(magic, 1, Y4M_FRAME_MAGIC_LEN, fh), c = 0;
  if (len == Y4M_FRAME_MAGIC_LEN && !memcmp(magic, Y4M_FRAME_MAGIC, Y4M_FRAME_MAGIC_LEN))
    while ((c = fgetc(fh)) != EOF && c != '\n' && len < INT_MAX - 1) len++;
  fseeko(fh, pos, SEEK_SET);
  return c == '\n' ? len + 1 : 0;
}

uint64_t picture_bytes(const y4m_hnd_t *h) {
  uint64_t bytes = 0;
  for (int i = 0; i < MAX_PLANES; i++) bytes += h->plane_size[i];
  return bytes;
}

// The frames of a file, counted by walking their headers (they may differ
// in length: "FRAME", "FRAME Ip", ...); the position is left at the first.
// A last frame cut short is not counted and is warned about now. A damaged
// header is counted as a frame, so that reading gets there and reports it.
int count_frames(y4m_hnd_t *h) {
  off_t start = ftello(h->fh);
  fseeko(h->fh, 0, SEEK_END);
  off_t size = ftello(h->fh);
  const uint64_t bytes = picture_bytes(h);
  off_t pos = start;
  int frames = 0;
  while (pos < size && frames < INT_MAX) {
    fseeko(h->fh, pos, SEEK_SET);
    int header = peek_frame_header_len(h->fh);
    if (!header) {
      frames++;
      break;
    }
    uint64_t end = (uint64_t)pos + header + bytes;
    if (end > (uint64_t)size) {
      lorv_cli_log("y4m", 1, "frame %d is incomplete: %" PRIu64 " of its %" PRIu64 " bytes are missing; it is dropped\n",
                   frames, end - (uint64_t)size > bytes ? bytes : end - (uint64_t)size, bytes);
      break;
    }
    pos = (off_t)end;
    frames++;
  }
  fseeko(h->fh, start, SEEK_SET);
  return frames;
}

int open_file(char *psz_filename, hnd_t *p_handle, video_info_t *info, cli_input_opt_t *opt) {
  (void)opt;
  y4m_hnd_t *h = (y4m_hnd_t *)lorv_calloc(sizeof(y4m_hnd_t));
  if (!h) return -1;

  if (!strcmp(psz_filename, "-"))
    h->fh = stdin;
  else
    h->fh = fopen(psz_filename, "rb");
  if (!h->fh) {
    lorv_free(h);
    return -1;
  }

  int len = 0;
  char *header = read_stream_header(h->fh, &len);
  if (!header) {
    if (h->fh != stdin) fclose(h->fh);
    lorv_free(h);
    return -1;
  }
  h->seq_header_len = len;

  int colorspace = LORV_CSP_NONE;
  int alt_colorspace = LORV_CSP_NONE;
  int depth = 8, alt_depth = 8;
  const char *bad_tag = nullptr;
  long width = 0, height = 0;
  char *header_end = header + len;  // the space placed after the newline
  for (char *tokstart = header + Y4M_MAGIC_LEN + 1; tokstart < header_end; tokstart++) {
    if (*tokstart == ' ') continue;
    char *tokend;
    switch (*tokstart++) {
      case 'W':
        width = strtol(tokstart, &tokend, 10);
        tokstart = tokend;
        break;
      case 'H':
        height = strtol(tokstart, &tokend, 10);
        tokstart = tokend;
        break;
      case 'C':
        colorspace = parse_csp(tokstart, &depth);
        tokstart = next_tag(tokstart, header_end);
        break;
      case 'I':
        switch (*tokstart) {
          case 't':
            info->interlaced = 1;
            info->tff = 1;
            break;
          case 'b':
            info->interlaced = 1;
            info->tff = 0;
            break;
          case 'm':
            info->interlaced = 1;
            break;
        }
        break;
      case 'F':
        if (parse_ratio(tokstart, &info->fps_num, &info->fps_den) && !bad_tag) bad_tag = tokstart - 1;
        tokstart = next_tag(tokstart, header_end);
        break;
      case 'A':
        if (parse_ratio(tokstart, &info->sar_width, &info->sar_height) && !bad_tag) bad_tag = tokstart - 1;
        tokstart = next_tag(tokstart, header_end);
        break;
      case 'X':
        if (!strncmp("YSCSS=", tokstart, 6)) {
          alt_colorspace = parse_csp(tokstart + 6, &alt_depth);
        } else if (!strncmp("COLORRANGE=", tokstart, 11)) {
          // The sample range, when the writer recorded it.
          const char *value = tokstart + 11;
          size_t value_len = strcspn(value, " \n");
          if (value_len == 4 && !strncmp(value, "FULL", 4)) info->fullrange = 1;
          if (value_len == 7 && !strncmp(value, "LIMITED", 7)) info->fullrange = 0;
        }
        tokstart = next_tag(tokstart, header_end);
        break;
    }
  }
  if (bad_tag) {
    // A frame rate or aspect that is not two unsigned numbers (F-25:1)
    // would be read as some other number.
    lorv_cli_log("y4m", 0, "invalid %s `%.*s'\n", *bad_tag == 'F' ? "frame rate" : "sample aspect ratio",
                 (int)strcspn(bad_tag, " \n"), bad_tag);
    lorv_free(header);
    if (h->fh != stdin) fclose(h->fh);
    lorv_free(h);
    return -1;
  }
  lorv_free(header);

  if (colorspace == LORV_CSP_NONE) {
    colorspace = alt_colorspace;
    depth = alt_depth;
  }
  if (colorspace == LORV_CSP_NONE) colorspace = LORV_CSP_I420;
  if (colorspace <= LORV_CSP_NONE || colorspace >= LORV_CSP_MAX) {
    lorv_cli_log("y4m", 0, "colorspace unhandled\n");
    if (h->fh != stdin) fclose(h->fh);
    lorv_free(h);
    return -1;
  }
  // Sizes feed the plane-size arithmetic: refuse what it cannot hold.
  if (width <= 0 || height <= 0 || width > INT_MAX || height > INT_MAX) {
    lorv_cli_log("y4m", 0, "invalid resolution %ldx%ld\n", width, height);
    if (h->fh != stdin) fclose(h->fh);
    lorv_free(h);
    return -1;
  }
  info->width = (int)width;
  info->height = (int)height;
  info->thread_safe = 1;
  info->num_frames = 0;
  // Samples above 8 bits come in two bytes each, as raw input does with
  // --input-depth; the filter chain brings them down to 8 bits.
  h->bit_depth = depth;
  info->csp = colorspace | (depth > 8 ? LORV_CSP_HIGH_DEPTH : 0);

  for (int i = 0; i < cli_csps[colorspace].planes; i++)
    h->plane_size[i] = cli_pic_plane_size(info->csp, info->width, info->height, i);

  if (cli_is_regular_file(h->fh)) {
    info->num_frames = count_frames(h);
    h->use_seek = 1;
  }

  *p_handle = h;
  return 0;
}

int read_failed(y4m_hnd_t *h, int frame) {
  lorv_cli_log("y4m", 0, "error reading frame %d: %s\n", frame, strerror(ferror(h->fh) && errno ? errno : EIO));
  return -1;
}

// Reads the header of frame `frame`: "FRAME", any parameters, a newline.
// 0; 1 at a clean end of the input (nothing left); -1, logged, when the
// header is damaged or cut off.
int read_frame_header(y4m_hnd_t *h, int frame) {
  char header[Y4M_FRAME_MAGIC_LEN + 1];
  errno = 0;
  size_t got = fread(header, 1, Y4M_FRAME_MAGIC_LEN, h->fh);
  if (got == 0 && !ferror(h->fh)) return 1;
  if (ferror(h->fh)) return read_failed(h, frame);
  if (got != (size_t)Y4M_FRAME_MAGIC_LEN) {
    lorv_cli_log("y4m", 0, "bad frame header!\n");
    return -1;
  }
  header[Y4M_FRAME_MAGIC_LEN] = '\0';
  if (memcmp(header, Y4M_FRAME_MAGIC, Y4M_FRAME_MAGIC_LEN)) {
    uint32_t magic = (uint32_t)(uint8_t)header[0] | (uint32_t)(uint8_t)header[1] << 8 |
                     (uint32_t)(uint8_t)header[2] << 16 | (uint32_t)(uint8_t)header[3] << 24;
    lorv_cli_log("y4m", 0, "bad header magic (%" PRIx32 " <=> %s)\n", magic, header);
    return -1;
  }
  // Frame parameters may follow the magic, of any length, up to the newline.
  int c;
  while ((c = fgetc(h->fh)) != '\n') {
    if (c == EOF) {
      if (ferror(h->fh)) return read_failed(h, frame);
      lorv_cli_log("y4m", 0, "bad frame header!\n");
      return -1;
    }
  }
  return 0;
}

// Reads the samples of frame `frame` into the picture. 0; 1 when the input
// ends inside them (a truncated file: the frame is dropped with a warning
// that says how much is missing); -1, logged, on a read error.
int read_frame_data(cli_pic_t *pic, y4m_hnd_t *h, int frame) {
  uint64_t want = 0, got = 0;
  int short_read = 0;
  errno = 0;
  for (int i = 0; i < pic->img.planes; i++) {
    want += h->plane_size[i];
    if (short_read) continue;
    size_t n = fread(pic->img.plane[i], 1, h->plane_size[i], h->fh);
    got += n;
    short_read = n != h->plane_size[i];
  }
  if (short_read) {
    if (ferror(h->fh)) return read_failed(h, frame);
    // In a file the count of frames at the open has said so already.
    if (!h->use_seek)
      lorv_cli_log("y4m", 1, "frame %d is incomplete: %" PRIu64 " of its %" PRIu64 " bytes are missing; it is dropped\n",
                 frame, want - got, want);
    return 1;
  }
  if (h->bit_depth & 7) {
    // Widen 9..15-bit samples to full-scale 16 bits, as raw input does.
    int lshift = 16 - h->bit_depth;
    for (int i = 0; i < pic->img.planes; i++) {
      uint16_t *plane = (uint16_t *)pic->img.plane[i];
      for (uint64_t j = 0; j < h->plane_size[i] / 2; j++) plane[j] = (uint16_t)(plane[j] << lshift);
    }
  }
  return 0;
}

int read_frame(cli_pic_t *pic, hnd_t handle, int i_frame) {
  y4m_hnd_t *h = (y4m_hnd_t *)handle;
  if (i_frame < h->next_frame) {
    // Back to the first frame and forward again; a pipe cannot go back.
    if (!h->use_seek || fseeko(h->fh, (off_t)h->seq_header_len, SEEK_SET)) return -1;
    h->next_frame = 0;
  }
  // Frame headers may differ in length ("FRAME" with or without
  // parameters), so no offset can be computed: skipped frames are walked
  // header by header, their samples sought over in a file and read in a pipe.
  while (h->next_frame < i_frame) {
    if (read_frame_header(h, h->next_frame)) return -1;
    if (h->use_seek) {
      if (fseeko(h->fh, (off_t)picture_bytes(h), SEEK_CUR)) return -1;
    } else if (read_frame_data(pic, h, h->next_frame)) {
      return -1;
    }
    h->next_frame++;
  }
  if (read_frame_header(h, i_frame) || read_frame_data(pic, h, i_frame)) return -1;
  h->next_frame = i_frame + 1;
  return 0;
}

int close_file(hnd_t handle) {
  y4m_hnd_t *h = (y4m_hnd_t *)handle;
  return cli_close_frame_file(h ? h->fh : nullptr, h);
}

}  // namespace

const cli_input_t y4m_input = {open_file, cli_pic_alloc, read_frame, nullptr, cli_pic_clean, close_file};
