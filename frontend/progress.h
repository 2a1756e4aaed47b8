// Progress line and closing summary of the encode loop.
#pragma once
#include <stddef.h>
#include <stdint.h>

#define UPDATE_INTERVAL 250000  // microseconds between progress lines

typedef struct {
  int64_t elapsed;   // microseconds since the encode started
  int frames;        // frames written
  int frame_total;   // 0 = not known
  int64_t i_file;    // bytes written, headers included
  int64_t last_ts;   // extrapolated dts of the next frame relative to the first
  uint32_t timebase_num, timebase_den;
  uint32_t fps_num, fps_den;
} progress_info_t;

// Formats the whole progress line, "lorv [...]" or "lorv %d frames: ...",
// into buf (at least 200 bytes). Returns its length.
int progress_format(char *buf, size_t size, const progress_info_t *p);

// Prints the progress line (without its leading "lorv ") on standard error
// and in the console title when at least UPDATE_INTERVAL has passed since
// *last_update (0 = never). Updates *last_update.
void progress_update(int64_t now, int64_t start, int64_t *last_update, const progress_info_t *p);

// fps and kb/s of the closing "encoded %d frames" line.
double summary_fps(int frames, int64_t elapsed);
double summary_kbps(int64_t i_file, double duration);
