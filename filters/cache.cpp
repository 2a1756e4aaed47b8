// cache: keeps the last pictures read so that frames can be asked for out of order within that window.
#include <string.h>

#include "base/log.h"
#include "base/mem.h"
#include "filters/internal.h"

namespace {

#define NAME "cache"

struct cache_hnd_t {
  hnd_t prev_hnd;
  cli_vid_filter_t prev_filter;
  int max_size;
  int first_frame;  // the oldest frame held
  cli_pic_t **cache;  // ring in frame order: the newest picture is at the back
  int cur_size;
  int eof;  // the first frame the previous filter could not deliver, else 0
};

int init(hnd_t *handle, cli_vid_filter_t *filter, video_info_t *info, lorv_param_t *param, char *opt_string) {
  (void)param;
  // The size comes as decimal text from the filter that needs the cache.
  int size = cli_opt_to_int(opt_string, 0);
  if (size <= 0) return 0;

  cache_hnd_t *h = (cache_hnd_t *)lorv_calloc(sizeof(cache_hnd_t));
  if (!h) return -1;
  h->max_size = size;
  h->cache = (cli_pic_t **)lorv_calloc((size_t)size * sizeof(cli_pic_t *));
  if (!h->cache) {
    lorv_free(h);
    return -1;
  }
  for (int i = 0; i < size; i++) {
    h->cache[i] = (cli_pic_t *)lorv_calloc(sizeof(cli_pic_t));
    if (!h->cache[i] || cli_pic_alloc(h->cache[i], info->csp, info->width, info->height)) {
      for (int j = 0; j <= i; j++) {
        if (h->cache[j]) cli_pic_clean(h->cache[j]);
        lorv_free(h->cache[j]);
      }
      lorv_free(h->cache);
      lorv_free(h);
      return -1;
    }
  }

  h->prev_filter = *filter;
  h->prev_hnd = *handle;
  *handle = h;
  *filter = cache_filter;
  return 0;
}

void fill_cache(cache_hnd_t *h, int frame) {
  int cur_frame = h->first_frame + h->cur_size - 1;
  int shift = frame - cur_frame;
  // Nothing to read when the frame is held already or the input ended.
  if (shift <= 0 || h->eof) return;
  int cur_frame_fill = h->first_frame + h->cur_size;
  if (frame - h->max_size + 1 > cur_frame_fill) cur_frame_fill = frame - h->max_size + 1;
  h->first_frame = h->first_frame + shift < cur_frame_fill ? h->first_frame + shift : cur_frame_fill;
  h->cur_size = h->cur_size - shift > 0 ? h->cur_size - shift : 0;
  while (h->cur_size < h->max_size) {
    cli_pic_t temp;
    // The front of the ring holds the oldest picture: reuse it.
    cli_pic_t *cache = h->cache[0];
    if (h->prev_filter.get_frame(h->prev_hnd, &temp, cur_frame_fill) || cli_pic_copy(cache, &temp) ||
        h->prev_filter.release_frame(h->prev_hnd, &temp, cur_frame_fill)) {
      h->eof = cur_frame_fill;
      return;
    }
    memmove(h->cache, h->cache + 1, (h->max_size - 1) * sizeof(cli_pic_t *));
    h->cache[h->max_size - 1] = cache;
    h->cur_size++;
    cur_frame_fill++;
  }
}

int get_frame(hnd_t handle, cli_pic_t *output, int frame) {
  cache_hnd_t *h = (cache_hnd_t *)handle;
  if (frame < h->first_frame) {
    lorv_cli_log(NAME, 0, "frame %d is before first cached frame %d \n", frame, h->first_frame);
    return -1;
  }
  fill_cache(h, frame);
  if (frame > h->first_frame + h->cur_size - 1) return -1;  // the input ended first
  int idx = frame - (h->eof ? h->eof - h->max_size : h->first_frame);
  *output = *h->cache[idx];
  return 0;
}

int release_frame(hnd_t handle, cli_pic_t *pic, int frame) {
  // The pictures stay in the ring until they are pushed out.
  (void)handle;
  (void)pic;
  (void)frame;
  return 0;
}

void free_filter(hnd_t handle) {
  cache_hnd_t *h = (cache_hnd_t *)handle;
  h->prev_filter.free(h->prev_hnd);
  for (int i = 0; i < h->max_size; i++) {
    cli_pic_clean(h->cache[i]);
    lorv_free(h->cache[i]);
  }
  lorv_free(h->cache);
  lorv_free(h);
}

}  // namespace

cli_vid_filter_t cache_filter = {NAME, nullptr, init, get_frame, release_frame, free_filter, nullptr};
