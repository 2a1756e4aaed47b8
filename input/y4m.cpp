// YUV4MPEG2 reader: stream header tags, per-frame headers, files and pipes.
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "core/mem.h"
#include "frontend/cli_log.h"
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
  int frame_header_len;
  uint64_t frame_size;
  uint64_t plane_size[MAX_PLANES];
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

// The colour-space text of a C tag (or of XYSCSS=): only the chroma format
// counts, so 420jpeg, 420paldv and 420mpeg2 are all 4:2:0.
int parse_csp(const char *csp_name) {
  if (!strncmp("420", csp_name, 3)) return LORV_CSP_I420;
  if (!strncmp("422", csp_name, 3)) return LORV_CSP_I422;
  if (!strncmp("444alpha", csp_name, 8)) return CSP_UNSUPPORTED;
  if (!strncmp("444", csp_name, 3)) return LORV_CSP_I444;
  return CSP_UNSUPPORTED;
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

void parse_ratio(const char *text, uint32_t *num, uint32_t *den) {
  uint32_t n, d;
  if (sscanf(text, "%u:%u", &n, &d) == 2 && n && d) {
    uint32_t g = gcd(n, d);
    *num = n / g;
    *den = d / g;
  }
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
        colorspace = parse_csp(tokstart);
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
        parse_ratio(tokstart, &info->fps_num, &info->fps_den);
        tokstart = next_tag(tokstart, header_end);
        break;
      case 'A':
        parse_ratio(tokstart, &info->sar_width, &info->sar_height);
        tokstart = next_tag(tokstart, header_end);
        break;
      case 'X':
        if (!strncmp("YSCSS=", tokstart, 6)) {
          alt_colorspace = parse_csp(tokstart + 6);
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
  lorv_free(header);

  if (colorspace == LORV_CSP_NONE) colorspace = alt_colorspace;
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
  info->csp = colorspace;

  h->frame_header_len = Y4M_FRAME_MAGIC_LEN + 1;
  h->frame_size = h->frame_header_len;
  for (int i = 0; i < cli_csps[colorspace].planes; i++) {
    h->plane_size[i] = cli_pic_plane_size(colorspace, info->width, info->height, i);
    h->frame_size += h->plane_size[i];
  }

  if (cli_is_regular_file(h->fh)) {
    off_t init_pos = ftello(h->fh);
    fseeko(h->fh, 0, SEEK_END);
    uint64_t i_size = (uint64_t)ftello(h->fh);
    fseeko(h->fh, init_pos, SEEK_SET);
    uint64_t frames = i_size > (uint64_t)h->seq_header_len ? (i_size - h->seq_header_len) / h->frame_size : 0;
    info->num_frames = frames > INT_MAX ? INT_MAX : (int)frames;
    h->use_seek = 1;
  }

  *p_handle = h;
  return 0;
}

int read_frame_internal(cli_pic_t *pic, y4m_hnd_t *h) {
  char header[Y4M_FRAME_MAGIC_LEN + 1];
  if (fread(header, 1, Y4M_FRAME_MAGIC_LEN, h->fh) != (size_t)Y4M_FRAME_MAGIC_LEN) return -1;
  header[Y4M_FRAME_MAGIC_LEN] = '\0';
  if (memcmp(header, Y4M_FRAME_MAGIC, Y4M_FRAME_MAGIC_LEN)) {
    uint32_t magic = (uint32_t)(uint8_t)header[0] | (uint32_t)(uint8_t)header[1] << 8 |
                     (uint32_t)(uint8_t)header[2] << 16 | (uint32_t)(uint8_t)header[3] << 24;
    lorv_cli_log("y4m", 0, "bad header magic (%" PRIx32 " <=> %s)\n", magic, header);
    return -1;
  }

  // Frame parameters may follow the magic, of any length, up to the newline.
  int slen = 0;
  int c;
  while ((c = fgetc(h->fh)) != '\n') {
    if (c == EOF) {
      lorv_cli_log("y4m", 0, "bad frame header!\n");
      return -1;
    }
    if (slen == INT_MAX - Y4M_FRAME_MAGIC_LEN - 1) {
      lorv_cli_log("y4m", 0, "bad frame header!\n");
      return -1;
    }
    slen++;
  }
  slen += Y4M_FRAME_MAGIC_LEN + 1;
  h->frame_size = h->frame_size - h->frame_header_len + slen;
  h->frame_header_len = slen;

  for (int i = 0; i < pic->img.planes; i++)
    if (fread(pic->img.plane[i], 1, h->plane_size[i], h->fh) != h->plane_size[i]) return -1;
  return 0;
}

int read_frame(cli_pic_t *pic, hnd_t handle, int i_frame) {
  y4m_hnd_t *h = (y4m_hnd_t *)handle;
  if (i_frame > h->next_frame || (h->use_seek && i_frame != h->next_frame)) {
    if (h->use_seek) {
      if (fseeko(h->fh, (off_t)(h->frame_size * i_frame + h->seq_header_len), SEEK_SET)) return -1;
    } else {
      // A pipe cannot seek: read the skipped frames, headers and all, and drop them.
      while (i_frame > h->next_frame) {
        if (read_frame_internal(pic, h)) return -1;
        h->next_frame++;
      }
    }
  }
  if (read_frame_internal(pic, h)) return -1;
  h->next_frame = i_frame + 1;
  return 0;
}

int close_file(hnd_t handle) {
  y4m_hnd_t *h = (y4m_hnd_t *)handle;
  if (!h || !h->fh) return 0;
  if (h->fh != stdin) fclose(h->fh);
  lorv_free(h);
  return 0;
}

}  // namespace

const cli_input_t y4m_input = {open_file, cli_pic_alloc, read_frame, nullptr, cli_pic_clean, close_file};
