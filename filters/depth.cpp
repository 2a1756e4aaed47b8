// depth: 16-bit pictures down to 8 bits with error diffusion.
#include <stdint.h>
#include <string.h>

#include "base/intops.h"
#include "base/log.h"
#include "base/mem.h"
#include "filters/internal.h"

namespace {

// Converts high-depth pictures to 8-bit ones. init joins the chain only when the input carries the
// high-depth flag, and clears that flag in the shared video info. get_frame pulls a picture from
// the previous filter, dithers it plane by plane and component by component, and outputs the
// handle's own buffer. That buffer and the row of errors are reused for each frame, so the
// dithered samples last only until the next get_frame on the same handle.
#define NAME "depth"
#define TARGET_DEPTH 8

struct depth_hnd_t {
  hnd_t prev_hnd;
  cli_vid_filter_t prev_filter;
  int bit_depth;
  int dst_csp;
  cli_pic_t buffer;
  int16_t *error_buf;  // one row of errors, width + 1 entries
};

// Samples of each pixel stored side by side in plane `plane`.
int plane_components(int csp, int plane) {
  int csp_mask = csp & LORV_CSP_MASK;
  if ((csp_mask == LORV_CSP_NV12 || csp_mask == LORV_CSP_NV16) && plane == 1) return 2;
  if (csp_mask == LORV_CSP_BGR || csp_mask == LORV_CSP_RGB) return 3;
  if (csp_mask == LORV_CSP_BGRA) return 4;
  return 1;
}

// Sierra-2-4A error diffusion of one component (every `step`-th sample),
// scaled so that 8-bit values widened by a left shift of 8 come back
// unchanged: a pixel takes 2/4 of the error of its left neighbour and 1/4
// of each of the errors above and above-right.
void dither_component(uint8_t *dst, int dst_stride, const uint16_t *src, int src_stride, int width, int height,
                      int step, int16_t *errors) {
  // Starts each component without errors from the last one. The extra entry is the above-right
  // neighbour of the last column; the loop never writes it, so it stays zero.
  memset(errors, 0, (width + 1) * sizeof(int16_t));
  for (int y = 0; y < height; y++) {
    const uint16_t *s = (const uint16_t *)((const uint8_t *)src + (ptrdiff_t)y * src_stride);
    uint8_t *d = dst + (ptrdiff_t)y * dst_stride;
    int err = 0;
    for (int x = 0; x < width; x++) {
      int in = s[x * step];
      // One row is enough: errors[x] and errors[x + 1] still hold the row above, since errors[x]
      // is overwritten only below, while err holds the left neighbour.
      err = err * 2 + errors[x] + errors[x + 1];
      // Two neighbouring samples of 25700 with no earlier errors: the first gives 103312 >> 10 =
      // 100 and leaves 100, the second adds 200, gives 101 and leaves -156.
      int out = (in * 4 + err + 512) >> 10;
      out = clip_pixel(out);
      d[x * step] = (uint8_t)out;
      errors[x] = (int16_t)(err = in - out * 256);
    }
  }
}

void dither_image(cli_image_t *out, const cli_image_t *img, int16_t *error_buf) {
  const cli_csp_t *csp = &cli_csps[img->csp & LORV_CSP_MASK];
  for (int i = 0; i < img->planes; i++) {
    int components = plane_components(img->csp, i);
    // A factor of 3 with three components turns a 640-pixel row into 1920 samples, 640 for each
    // component.
    int width = (int)(img->width * (double)csp->width[i]) / components;
    int height = (int)(img->height * (double)csp->height[i]);
    for (int c = 0; c < components; c++)
      dither_component(out->plane[i] + c, out->stride[i], (const uint16_t *)img->plane[i] + c, img->stride[i],
                       width, height, components, error_buf);
  }
}

int init(hnd_t *handle, cli_vid_filter_t *filter, video_info_t *info, lorv_param_t *param, char *opt_string) {
  (void)param;
  static const char *const optlist[] = {"bit_depth", nullptr};
  char **opts = split_options(opt_string, optlist);
  if (!opts && opt_string) {
    lorv_cli_log(NAME, 0, "unsupported bit depth conversion.\n");
    return -1;
  }
  int bit_depth = cli_opt_to_int(get_option("bit_depth", opts), -1);
  free_string_array(opts);
  // Checked before the input depth, so a wrong value is refused even when there is nothing to
  // convert.
  if (bit_depth != TARGET_DEPTH) {
    lorv_cli_log(NAME, 0, "this build supports only bit depth %d\n", TARGET_DEPTH);
    return -1;
  }

  int dst_csp = info->csp & ~LORV_CSP_HIGH_DEPTH;
  if (!(info->csp & LORV_CSP_HIGH_DEPTH)) return 0;
  int csp_mask = info->csp & LORV_CSP_MASK;
  if (csp_mask < LORV_CSP_I420 || csp_mask > LORV_CSP_RGB) {
    lorv_cli_log(NAME, 0, "unsupported colorspace.\n");
    return -1;
  }

  depth_hnd_t *h = (depth_hnd_t *)lorv_calloc(sizeof(depth_hnd_t));
  if (!h) return -1;
  h->bit_depth = bit_depth;
  h->dst_csp = dst_csp;
  h->error_buf = (int16_t *)lorv_malloc(((size_t)info->width + 1) * sizeof(int16_t));
  if (!h->error_buf || cli_pic_alloc(&h->buffer, dst_csp, info->width, info->height)) {
    // The handle starts zeroed, so this sees an all-zero picture if the row of errors was what
    // failed.
    cli_pic_clean(&h->buffer);
    lorv_free(h->error_buf);
    lorv_free(h);
    return -1;
  }
  info->csp = dst_csp;

  h->prev_filter = *filter;
  h->prev_hnd = *handle;
  *handle = h;
  *filter = depth_filter;
  return 0;
}

int get_frame(hnd_t handle, cli_pic_t *output, int frame) {
  depth_hnd_t *h = (depth_hnd_t *)handle;
  if (h->prev_filter.get_frame(h->prev_hnd, output, frame)) return -1;
  if (output->img.csp & LORV_CSP_HIGH_DEPTH) {
    dither_image(&h->buffer.img, &output->img, h->error_buf);
    // Only the image is swapped; pts, duration and opaque stay as the previous filter set them.
    output->img = h->buffer.img;
  }
  return 0;
}

int release_frame(hnd_t handle, cli_pic_t *pic, int frame) {
  depth_hnd_t *h = (depth_hnd_t *)handle;
  return h->prev_filter.release_frame(h->prev_hnd, pic, frame);
}

void free_filter(hnd_t handle) {
  depth_hnd_t *h = (depth_hnd_t *)handle;
  h->prev_filter.free(h->prev_hnd);
  cli_pic_clean(&h->buffer);
  lorv_free(h->error_buf);
  lorv_free(h);
}

}  // namespace

cli_vid_filter_t depth_filter = {NAME, nullptr, init, get_frame, release_frame, free_filter, nullptr};
