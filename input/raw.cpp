// Raw planar video reader: size from the options or the file name, any table colour space, 8 to 16 bits.
#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "base/log.h"
#include "base/mem.h"
#include "base/number.h"
#include "input/input.h"

namespace {

struct raw_hnd_t {
  FILE *fh;
  int next_frame;
  uint64_t plane_size[MAX_PLANES];  // in samples
  uint64_t frame_size;              // in bytes
  int bit_depth;
  int use_seek;  // a regular file: skipped frames are sought over, not read
};

int open_file(char *psz_filename, hnd_t *p_handle, video_info_t *info, cli_input_opt_t *opt) {
  raw_hnd_t *h = (raw_hnd_t *)lorv_calloc(sizeof(raw_hnd_t));
  if (!h) return -1;

  if (opt->resolution) {
    cli_read_size(opt->resolution, &info->width, &info->height);
  } else {
    // The first place in the file's own name (not its directories, whose
    // names may hold anything) that reads as "<width>x<height>".
    const char *base = strrchr(psz_filename, '/');
    base = base ? base + 1 : psz_filename;
    for (const char *p = base; *p; p++)
      if (isdigit((unsigned char)*p) && !cli_read_size_prefix(p, &info->width, &info->height, nullptr))
        break;
  }
  // A negative size (only reachable through --input-res) is as unusable as
  // a missing one.
  if (info->width <= 0 || info->height <= 0) {
    lorv_cli_log("raw", 0, "raw input requires a resolution.\n");
    lorv_free(h);
    return -1;
  }

  if (opt->colorspace) {
    for (info->csp = LORV_CSP_MAX - 1; info->csp > LORV_CSP_NONE; info->csp--)
      if (cli_csps[info->csp].name && !strcasecmp(cli_csps[info->csp].name, opt->colorspace)) break;
    if (info->csp == LORV_CSP_NONE) {
      lorv_cli_log("raw", 0, "unsupported colorspace `%s'\n", opt->colorspace);
      lorv_free(h);
      return -1;
    }
  } else {
    info->csp = LORV_CSP_I420;
  }

  h->bit_depth = opt->bit_depth;
  if (h->bit_depth < 8 || h->bit_depth > 16) {
    lorv_cli_log("raw", 0, "unsupported bit depth `%d'\n", h->bit_depth);
    lorv_free(h);
    return -1;
  }
  if (h->bit_depth > 8) info->csp |= LORV_CSP_HIGH_DEPTH;

  if (!strcmp(psz_filename, "-"))
    h->fh = stdin;
  else
    h->fh = fopen(psz_filename, "rb");
  if (!h->fh) {
    lorv_free(h);
    return -1;
  }

  info->thread_safe = 1;
  info->num_frames = 0;
  info->vfr = 0;

  const cli_csp_t *csp = &cli_csps[info->csp & LORV_CSP_MASK];
  for (int i = 0; i < csp->planes; i++) {
    h->plane_size[i] = cli_pic_plane_size(info->csp, info->width, info->height, i);
    h->frame_size += h->plane_size[i];
    h->plane_size[i] /= cli_csp_depth_factor(info->csp);
  }

  if (cli_is_regular_file(h->fh)) {
    fseeko(h->fh, 0, SEEK_END);
    uint64_t size = (uint64_t)ftello(h->fh);
    fseeko(h->fh, 0, SEEK_SET);
    uint64_t frames = size / h->frame_size;
    if (size % h->frame_size)
      lorv_cli_log("raw", 1,
                   "frame %" PRIu64 " is incomplete: %" PRIu64 " of its %" PRIu64 " bytes are missing; it is dropped\n",
                   frames, h->frame_size - size % h->frame_size, h->frame_size);
    info->num_frames = frames > INT_MAX ? INT_MAX : (int)frames;
    h->use_seek = 1;
  }

  *p_handle = h;
  return 0;
}

// Reads frame `frame` into the picture. 0; 1 at the end of the input,
// where a frame cut short (a truncated file) is dropped with a warning that
// says how much is missing; -1, logged, on a read error (a folder, say).
int read_frame_internal(cli_pic_t *pic, raw_hnd_t *h, int frame, int bit_depth_uc) {
  int pixel_depth = cli_csp_depth_factor(pic->img.csp);
  uint64_t got = 0;
  int short_read = 0;
  errno = 0;
  for (int i = 0; i < pic->img.planes && !short_read; i++) {
    size_t bytes = (size_t)h->plane_size[i] * pixel_depth;
    size_t n = fread(pic->img.plane[i], 1, bytes, h->fh);
    got += n;
    short_read = n != bytes;
  }
  if (short_read) {
    if (ferror(h->fh)) {
      lorv_cli_log("raw", 0, "error reading frame %d: %s\n", frame, strerror(errno ? errno : EIO));
      return -1;
    }
    // In a file the count of frames at the open has said so already.
    if (got && !h->use_seek)
      lorv_cli_log("raw", 1,
                   "frame %d is incomplete: %" PRIu64 " of its %" PRIu64 " bytes are missing; it is dropped\n",
                   frame, h->frame_size - got, h->frame_size);
    return 1;
  }
  if (bit_depth_uc) {
    // Widen 9..15-bit samples to full-scale 16 bits so that everything
    // downstream sees one sample range.
    int lshift = 16 - h->bit_depth;
    for (int i = 0; i < pic->img.planes; i++) {
      uint16_t *plane = (uint16_t *)pic->img.plane[i];
      for (uint64_t j = 0; j < h->plane_size[i]; j++) plane[j] = (uint16_t)(plane[j] << lshift);
    }
  }
  return 0;
}

int read_frame(cli_pic_t *pic, hnd_t handle, int i_frame) {
  raw_hnd_t *h = (raw_hnd_t *)handle;
  if (i_frame > h->next_frame || (h->use_seek && i_frame != h->next_frame)) {
    if (h->use_seek) {
      if (fseeko(h->fh, (off_t)((uint64_t)i_frame * h->frame_size), SEEK_SET)) return -1;
    } else {
      // A pipe cannot seek: read the skipped frames and drop them.
      while (i_frame > h->next_frame) {
        if (read_frame_internal(pic, h, h->next_frame, 0)) return -1;
        h->next_frame++;
      }
    }
  }
  if (read_frame_internal(pic, h, i_frame, h->bit_depth & 7)) return -1;
  h->next_frame = i_frame + 1;
  return 0;
}

int close_file(hnd_t handle) {
  raw_hnd_t *h = (raw_hnd_t *)handle;
  return cli_close_frame_file(h ? h->fh : nullptr, h);
}

}  // namespace

const cli_input_t raw_input = {open_file, cli_pic_alloc, read_frame, nullptr, cli_pic_clean, close_file};
