// fix_vfr_pts: restamps variable-rate input as a running sum of durations, each at least 1.
#include "base/mem.h"
#include "filters/internal.h"

namespace {

struct fix_vfr_pts_hnd_t {
  hnd_t prev_hnd;
  cli_vid_filter_t prev_filter;
  // A frame read ahead to learn the duration of the one before it.
  cli_pic_t holder;
  int holder_frame;  // -1 = none
  int holder_ret;    // result of reading it
  // The frame whose duration was learned, copied out of the previous
  // filter's picture before the next frame was read.
  cli_pic_t buffer;
  int buffer_allocated;
  int64_t last_duration;
  int64_t pts;
};

int init(hnd_t *handle, cli_vid_filter_t *filter, video_info_t *info, lorv_param_t *param, char *opt_string) {
  (void)param;
  (void)opt_string;
  // Constant-rate pictures are stamped by the encode loop.
  if (!info->vfr) return 0;
  fix_vfr_pts_hnd_t *h = (fix_vfr_pts_hnd_t *)lorv_calloc(sizeof(fix_vfr_pts_hnd_t));
  if (!h) return -1;
  h->holder_frame = -1;
  h->prev_filter = *filter;
  h->prev_hnd = *handle;
  *handle = h;
  *filter = fix_vfr_pts_filter;
  return 0;
}

int get_frame(hnd_t handle, cli_pic_t *output, int frame) {
  fix_vfr_pts_hnd_t *h = (fix_vfr_pts_hnd_t *)handle;
  if (h->holder_frame == frame) {
    if (h->holder_ret) return h->holder_ret;
  } else {
    // A frame read ahead but skipped over by the caller is given back.
    if (h->holder_frame > 0 && h->holder_frame < frame &&
        h->prev_filter.release_frame(h->prev_hnd, &h->holder, h->holder_frame))
      return -1;
    h->holder_frame = -1;
    if (h->prev_filter.get_frame(h->prev_hnd, &h->holder, frame)) return -1;
  }

  if (h->holder.duration) {
    // It goes to the caller as it is, who releases it: no longer held here.
    *output = h->holder;
    h->holder_frame = -1;
  } else {
    // Its duration is the distance to the next frame's pts: copy it out,
    // give it back and read the next one.
    if (!h->buffer_allocated) {
      if (cli_pic_alloc(&h->buffer, h->holder.img.csp, h->holder.img.width, h->holder.img.height)) return -1;
      h->buffer_allocated = 1;
    }
    h->holder_frame = frame + 1;
    if (cli_pic_copy(&h->buffer, &h->holder) || h->prev_filter.release_frame(h->prev_hnd, &h->holder, frame))
      return -1;
    h->holder_ret = h->prev_filter.get_frame(h->prev_hnd, &h->holder, frame + 1);
    // After the last frame the previous duration is used again.
    if (!h->holder_ret) {
      int64_t duration = h->holder.pts - h->buffer.pts;
      h->last_duration = duration > 1 ? duration : 1;
    }
    h->buffer.duration = h->last_duration;
    *output = h->buffer;
  }

  output->pts = h->pts;
  h->pts += output->duration;
  return 0;
}

int release_frame(hnd_t handle, cli_pic_t *pic, int frame) {
  fix_vfr_pts_hnd_t *h = (fix_vfr_pts_hnd_t *)handle;
  // A frame whose duration had to be learned was given back already.
  if (h->holder_frame == frame + 1) return 0;
  return h->prev_filter.release_frame(h->prev_hnd, pic, frame);
}

void free_filter(hnd_t handle) {
  fix_vfr_pts_hnd_t *h = (fix_vfr_pts_hnd_t *)handle;
  h->prev_filter.free(h->prev_hnd);
  if (h->buffer_allocated) cli_pic_clean(&h->buffer);
  lorv_free(h);
}

}  // namespace

cli_vid_filter_t fix_vfr_pts_filter = {"fix_vfr_pts", nullptr, init, get_frame, release_frame, free_filter,
                                       nullptr};
