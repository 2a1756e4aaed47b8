// Progress line and closing summary of the encode loop.
#include "frontend/progress.h"

#include <cstdio>

#include "base/osdep.h"

// Turns encode counters into the status line and the closing rates. progress_update works on a
// copy, fills in its elapsed time and sends progress_format's text to standard error and the
// console title.
int progress_format(char *buf, size_t size, const progress_info_t *p) {
  double fps = p->elapsed > 0 ? p->frames * 1000000.0 / p->elapsed : 0;
  double bitrate;
  // Before any timestamp exists, the bytes are spread over one frame's duration instead.
  if (p->last_ts)
    bitrate = (double)p->i_file * 8 /
              ((double)p->last_ts * 1000 * p->timebase_num / p->timebase_den);
  else
    bitrate = (double)p->i_file * 8 / (1000 * (double)p->fps_den / p->fps_num);
  if (p->frame_total) {
    // Whole seconds left: 100 of 400 frames in 10,000,000 us gives 10000000 * 300 / (100 *
    // 1000000) = 30. This integer division needs frames to be nonzero.
    int64_t eta = p->elapsed * (p->frame_total - p->frames) / ((int64_t)p->frames * 1000000);
    return snprintf(buf, size, "lorv [%.1f%%] %d/%d frames, %.2f fps, %.2f kb/s, eta %d:%02d:%02d",
                    100. * p->frames / p->frame_total, p->frames, p->frame_total, fps, bitrate,
                    (int)(eta / 3600), (int)(eta / 60 % 60), (int)(eta % 60));
  }
  return snprintf(buf, size, "lorv %d frames: %.2f fps, %.2f kb/s", p->frames, fps, bitrate);
}

void progress_update(int64_t now, int64_t start, int64_t *last_update, const progress_info_t *in) {
  if (*last_update && now - *last_update < UPDATE_INTERVAL) return;
  progress_info_t p = *in;
  p.elapsed = now - start;
  char buf[200];
  progress_format(buf, sizeof(buf), &p);
  // Skips the five characters of "lorv "; the carriage return makes the next line overwrite this
  // one.
  fprintf(stderr, "%s  \r", buf + 5);
  lorv_console_title_set(buf);
  fflush(stderr);
  *last_update = now;
}

double summary_fps(int frames, int64_t elapsed) {
  // A run shorter than the clock's resolution has no meaningful speed.
  return elapsed > 0 ? frames * 1000000.0 / elapsed : 0;
}

double summary_kbps(int64_t i_file, double duration) {
  // Bytes to kilobits: 125000 bytes over 1 second is 1000 kb/s.
  return duration > 0 ? (double)i_file * 8 / (1000 * duration) : 0;
}
