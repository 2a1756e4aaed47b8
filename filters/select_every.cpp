// select_every: keeps a repeating pattern of frames out of every `step` input frames.
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "base/log.h"
#include "base/mem.h"
#include "filters/internal.h"

namespace {

#define NAME "select_every"
#define MAX_PATTERN_SIZE 100

struct selvry_hnd_t {
  hnd_t prev_hnd;
  cli_vid_filter_t prev_filter;
  int step_size;
  int pattern_len;
  // Owned by the handle and freed in free_filter; init lets in only offsets from 0 to step_size -
  // 1, repeats allowed.
  int *pattern;
  int vfr;
  // Timestamp for the next picture handed out; used only when vfr is set, and starts at 0 because
  // the handle is zero-allocated.
  int64_t pts;
};

void help(int longhelp) {
  printf("      " NAME ":step,offset1[,...]\n");
  if (!longhelp) return;
  printf("            apply a selection pattern to input frames\n"
         "            step: the number of frames in the pattern\n"
         "            offsets: the offset into the step to select a frame\n"
         "            see http://avisynth.nl/index.php/Select#SelectEvery\n");
}

// Euclid's algorithm; the result is 0 only when both arguments are 0, which scale_ratio tests
// before dividing.
uint64_t gcd(uint64_t a, uint64_t b) {
  while (b) {
    uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// num/den scaled by mul_num/mul_den and reduced.
void scale_ratio(uint32_t *num, uint32_t *den, uint64_t mul_num, uint64_t mul_den) {
  uint64_t n = *num * mul_num, d = *den * mul_den;
  uint64_t g = gcd(n, d);
  if (g) {
    n /= g;
    d /= g;
  }
  *num = (uint32_t)n;
  *den = (uint32_t)d;
}

int init(hnd_t *handle, cli_vid_filter_t *filter, video_info_t *info, lorv_param_t *param, char *opt_string) {
  int step = 0, offsets[MAX_PATTERN_SIZE], pattern_len = 0;
  if (opt_string && *opt_string) {
    // Splitting writes terminators into the text, so it works on a copy and the caller's string
    // stays intact.
    char *text = lorv_strdup(opt_string);
    if (!text) return -1;
    // Positional numbers only, split at every comma.
    char *tok = text;
    int first = 1, bad = 0;
    for (;;) {
      char *comma = strchr(tok, ',');
      if (comma) *comma = '\0';
      if (first) {
        // The step has to come first because the offsets are checked against it. An empty field
        // yields -1, so a trailing comma is rejected too.
        step = cli_opt_to_int(tok, -1);
        if (step < 1) {
          lorv_cli_log(NAME, 0, "invalid step `%s'\n", tok);
          bad = 1;
          break;
        }
        first = 0;
      } else {
        int offset = cli_opt_to_int(tok, -1);
        if (offset < 0 || offset >= step) {
          lorv_cli_log(NAME, 0, "invalid offset `%s'\n", tok);
          bad = 1;
          break;
        }
        if (pattern_len == MAX_PATTERN_SIZE) {
          lorv_cli_log(NAME, 0, "max pattern size %d reached\n", MAX_PATTERN_SIZE);
          bad = 1;
          break;
        }
        offsets[pattern_len++] = offset;
      }
      if (!comma) break;
      tok = comma + 1;
    }
    lorv_free(text);
    if (bad) return -1;
  }
  if (!step) {
    lorv_cli_log(NAME, 0, "no step size provided\n");
    return -1;
  }
  if (!pattern_len) {
    lorv_cli_log(NAME, 0, "no offsets supplied\n");
    return -1;
  }

  // The furthest any request goes back behind the newest frame read so far
  // is the size of the cache placed below.
  int max_rewind = 0;
  // Walking backwards, min is the smallest offset from i to the end, so each earlier offset is
  // compared with the lowest frame still to be requested. With step 3 and offsets 0,2,1, frame 1
  // is wanted after frame 2, giving 2 - 1 + 1 = 2. Strictly rising offsets leave 0. The next
  // repetition lies wholly above this one, so one pass is enough.
  int min = step;
  for (int i = pattern_len - 1; i >= 0; i--) {
    if (offsets[i] < min) min = offsets[i];
    if (i && offsets[i - 1] - min + 1 > max_rewind) max_rewind = offsets[i - 1] - min + 1;
    if (max_rewind == step) break;
  }
  char cache_size[16];
  snprintf(cache_size, sizeof(cache_size), "%d", max_rewind);
  // On success *filter and *handle describe the cache, which is then saved below as this filter's
  // predecessor.
  if (init_vid_filter("cache", handle, filter, info, param, cache_size)) return -1;

  selvry_hnd_t *h = (selvry_hnd_t *)lorv_calloc(sizeof(selvry_hnd_t));
  if (!h) return -1;
  h->pattern = (int *)lorv_malloc(pattern_len * sizeof(int));
  if (!h->pattern) {
    lorv_free(h);
    return -1;
  }
  memcpy(h->pattern, offsets, pattern_len * sizeof(int));
  h->step_size = step;
  h->pattern_len = pattern_len;
  h->vfr = info->vfr;

  if (pattern_len != step) {
    // Multiplied in 64 bits before the division, which rounds down: 10 frames with 2 of every 4
    // kept give 5.
    info->num_frames = (int)((int64_t)info->num_frames * pattern_len / step);
    scale_ratio(&info->fps_num, &info->fps_den, pattern_len, step);
    // The timebase scales inversely to the frame rate: keeping 2 of 4 turns 30/1 fps into 15/1 and
    // a 1/30 timebase into 1/15.
    if (info->vfr) scale_ratio(&info->timebase_num, &info->timebase_den, step, pattern_len);
  }

  h->prev_filter = *filter;
  h->prev_hnd = *handle;
  *handle = h;
  *filter = select_every_filter;
  return 0;
}

// The input frame behind output frame `frame`; -1 past the int range.
int source_frame(selvry_hnd_t *h, int frame) {
  // With step 4 and offsets 0,3, output frame 5 is entry 1 of repetition 2: 3 + 2 * 4 = 11.
  int64_t n = h->pattern[frame % h->pattern_len] + (int64_t)(frame / h->pattern_len) * h->step_size;
  return n > INT_MAX ? -1 : (int)n;
}

int get_frame(hnd_t handle, cli_pic_t *output, int frame) {
  selvry_hnd_t *h = (selvry_hnd_t *)handle;
  int source = source_frame(h, frame);
  if (source < 0 || h->prev_filter.get_frame(h->prev_hnd, output, source)) return -1;
  if (h->vfr) {
    // The kept frames are stamped back to back with their own durations.
    output->pts = h->pts;
    // Advances on each successful call whatever the frame number, so timestamps follow the order
    // of requests.
    h->pts += output->duration;
  }
  return 0;
}

int release_frame(hnd_t handle, cli_pic_t *pic, int frame) {
  selvry_hnd_t *h = (selvry_hnd_t *)handle;
  // The predecessor knows the picture by its input number, so the mapping from get_frame is
  // repeated here.
  int source = source_frame(h, frame);
  if (source < 0) return -1;
  return h->prev_filter.release_frame(h->prev_hnd, pic, source);
}

void free_filter(hnd_t handle) {
  selvry_hnd_t *h = (selvry_hnd_t *)handle;
  h->prev_filter.free(h->prev_hnd);
  lorv_free(h->pattern);
  lorv_free(h);
}

}  // namespace

cli_vid_filter_t select_every_filter = {NAME, help, init, get_frame, release_frame, free_filter, nullptr};
