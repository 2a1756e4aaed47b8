// The bottom of every chain: pictures read from the input module, in increasing order only.
#include <string.h>

#include "base/mem.h"
#include "filters/internal.h"

namespace {

struct source_hnd_t {
  hnd_t hin;  // the input module's handle, read through cli_input
  cli_pic_t pic;
  int cur_frame;
};

int init(hnd_t *handle, cli_vid_filter_t *filter, video_info_t *info, lorv_param_t *param, char *opt_string) {
  (void)param;
  (void)opt_string;
  source_hnd_t *h = (source_hnd_t *)lorv_calloc(sizeof(source_hnd_t));
  if (!h) return -1;
  if (!cli_input.picture_alloc || cli_input.picture_alloc(&h->pic, info->csp, info->width, info->height)) {
    if (cli_input.picture_clean) cli_input.picture_clean(&h->pic);
    lorv_free(h);
    return -1;
  }
  h->hin = *handle;
  h->cur_frame = -1;
  *handle = h;
  *filter = source_filter;
  return 0;
}

int get_frame(hnd_t handle, cli_pic_t *output, int frame) {
  source_hnd_t *h = (source_hnd_t *)handle;
  // The input modules read forward only; frames wanted again must come
  // from a cache above.
  if (frame <= h->cur_frame || cli_input.read_frame(&h->pic, h->hin, frame)) return -1;
  h->cur_frame = frame;
  *output = h->pic;
  return 0;
}

int release_frame(hnd_t handle, cli_pic_t *pic, int frame) {
  (void)pic;
  (void)frame;
  source_hnd_t *h = (source_hnd_t *)handle;
  if (cli_input.release_frame && cli_input.release_frame(&h->pic, h->hin)) return -1;
  return 0;
}

void free_filter(hnd_t handle) {
  source_hnd_t *h = (source_hnd_t *)handle;
  if (!h) return;
  if (cli_input.picture_clean) cli_input.picture_clean(&h->pic);
  cli_input.close_file(h->hin);
  lorv_free(h);
}

}  // namespace

cli_vid_filter_t source_filter = {"source", nullptr, init, get_frame, release_frame, free_filter, nullptr};
