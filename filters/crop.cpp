// Crop: removes whole rows and columns from the edges by moving the plane pointers.
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>

#include "base/log.h"
#include "base/mem.h"
#include "filters/internal.h"

namespace {

// Trims a picture without copying samples: init checks the four margins, writes the smaller size
// to the shared video info for the stages after it, and links itself in by saving the current
// handle and filter before replacing them. For each frame, get_frame fetches from the saved filter
// and shifts the result, so the samples stay with that filter and release_frame passes through to
// it.
#define NAME "crop"

struct crop_hnd_t {
  hnd_t prev_hnd;
  cli_vid_filter_t prev_filter;
  const cli_csp_t *csp;
  int dims[4];  // left, top, output width, output height
};

void help(int longhelp) {
  printf("      " NAME ":left,top,right,bottom\n");
  if (!longhelp) return;
  printf("            removes pixels from the edges of the frame\n");
}

int init(hnd_t *handle, cli_vid_filter_t *filter, video_info_t *info, lorv_param_t *param, char *opt_string) {
  (void)param;
  if (cli_csp_is_invalid(info->csp)) {
    lorv_cli_log(NAME, 0, "invalid csp %d\n", info->csp);
    return -1;
  }
  static const char *const optlist[] = {"left", "top", "right", "bottom", nullptr};
  char **opts = split_options(opt_string, optlist);
  // A null result is an error only when there was option text; without text the loop below stops
  // at the missing left value.
  if (!opts && opt_string) return -1;

  const cli_csp_t *csp = &cli_csps[info->csp & LORV_CSP_MASK];
  int crop[4];
  for (int i = 0; i < 4; i++) {
    char *opt = get_option(optlist[i], opts);
    if (!opt) {
      lorv_cli_log(NAME, 0, "%s crop value not specified\n", optlist[i]);
      free_string_array(opts);
      return -1;
    }
    crop[i] = cli_opt_to_int(opt, -1);
    if (crop[i] < 0) {
      lorv_cli_log(NAME, 0, "%s crop value `%s' is less than 0\n", optlist[i], opt);
      free_string_array(opts);
      return -1;
    }
    // Left and right (0, 2) count columns, top and bottom rows; an
    // interlaced picture crops whole field pairs.
    int dim_mod = (i & 1) ? (csp->mod_height << (info->interlaced ? 1 : 0)) : csp->mod_width;
    // With a mod_height of 2, interlaced input needs multiples of 4, so a top margin of 2 is
    // refused.
    if (crop[i] % dim_mod) {
      lorv_cli_log(NAME, 0, "%s crop value `%s' is not a multiple of %d\n", optlist[i], opt, dim_mod);
      free_string_array(opts);
      return -1;
    }
  }
  free_string_array(opts);

  // 64-bit, because two margins near the int maximum would overflow a 32-bit subtraction.
  int64_t out_width = (int64_t)info->width - crop[0] - crop[2];
  int64_t out_height = (int64_t)info->height - crop[1] - crop[3];
  if (out_width <= 0 || out_height <= 0) {
    lorv_cli_log(NAME, 0, "invalid output resolution %" PRId64 "x%" PRId64 "\n", out_width, out_height);
    return -1;
  }
  // Margins cannot be negative here, so an unchanged size means all four are zero and the filter
  // stays out of the chain.
  if (out_width == info->width && out_height == info->height) return 0;

  crop_hnd_t *h = (crop_hnd_t *)lorv_calloc(sizeof(crop_hnd_t));
  if (!h) return -1;
  h->csp = csp;
  h->dims[0] = crop[0];
  h->dims[1] = crop[1];
  h->dims[2] = (int)out_width;
  h->dims[3] = (int)out_height;
  lorv_cli_log(NAME, 2, "cropping to %dx%d\n", h->dims[2], h->dims[3]);
  info->width = h->dims[2];
  info->height = h->dims[3];

  h->prev_filter = *filter;
  h->prev_hnd = *handle;
  *handle = h;
  *filter = crop_filter;
  return 0;
}

int get_frame(hnd_t handle, cli_pic_t *output, int frame) {
  crop_hnd_t *h = (crop_hnd_t *)handle;
  if (h->prev_filter.get_frame(h->prev_hnd, output, frame)) return -1;
  output->img.width = h->dims[2];
  output->img.height = h->dims[3];
  int depth = cli_csp_depth_factor(output->img.csp);
  // The stride counts bytes already; only the column offset scales with
  // the sample size.
  for (int i = 0; i < output->img.planes; i++) {
    // With stride 1920, top 8 and a height factor of 0.5 the plane starts 7680 bytes later; left
    // 16 at a width factor of 0.5 and a depth factor of 2 adds 16 more.
    int64_t offset = (int64_t)((double)output->img.stride[i] * h->dims[1] * h->csp->height[i]);
    offset += (int64_t)((double)h->dims[0] * h->csp->width[i] * depth);
    output->img.plane[i] += offset;
  }
  return 0;
}

int release_frame(hnd_t handle, cli_pic_t *pic, int frame) {
  crop_hnd_t *h = (crop_hnd_t *)handle;
  return h->prev_filter.release_frame(h->prev_hnd, pic, frame);
}

void free_filter(hnd_t handle) {
  crop_hnd_t *h = (crop_hnd_t *)handle;
  // Needs the handle saved in h, so it runs before h is freed.
  h->prev_filter.free(h->prev_hnd);
  lorv_free(h);
}

}  // namespace

cli_vid_filter_t crop_filter = {NAME, help, init, get_frame, release_frame, free_filter, nullptr};
