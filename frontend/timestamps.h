// Timestamp arithmetic of the encode loop: pulldown patterns, --timebase
// conversion, ticks per frame and the repair of non-monotonic pts.
#pragma once
#include <stdint.h>

#include "api/lorv.h"  // PIC_STRUCT_*

#define PULLDOWN_MODES 7
#define MAX_PTS_WARNING 3


typedef struct {
  int mod;              // pattern length; 0 = no pulldown
  uint8_t pattern[24];  // picture structures, repeated every `mod` frames
  float fps_factor;     // output field rate / input frame rate, per frame period
} pulldown_pattern_t;

// Indexed by the --pulldown mode ("none", "22", "32", "64", "double",
// "triple", "euro").
extern const pulldown_pattern_t pulldown_patterns[PULLDOWN_MODES];
extern const char *const pulldown_names[PULLDOWN_MODES + 1];
// Display duration in frame periods of each picture structure 0..9.
extern const float pulldown_frame_duration[10];

// Timebase denominator for pulldown at fps_num/fps_den: the timebase becomes
// fps_den / (fps_num * factor). Returns 0, or -1 when fps_num * factor (in
// single precision) is not a whole number.
int pulldown_timebase_den(int mode, uint32_t fps_num, uint32_t *timebase_den);

// Next pulldown timestamp for input frame i_frame: stores the picture
// structure, returns (*pulldown_pts + 0.5) truncated and advances *pulldown_pts
// by the structure's duration.
int64_t pulldown_next_pts(int mode, int i_frame, double *pulldown_pts, int *pic_struct);

enum {
  TIMEBASE_OK = 0,
  TIMEBASE_INVALID = -1,  // no number, or a zero term
  TIMEBASE_TOO_BIG = -2,  // a term above 2^32 - 1
};

// Parses a --timebase text "num/den" or "den" (the numerator then stays
// in_num) against the input's timebase in_num/in_den. On success stores the
// new timebase and the factor that converts input pts to it.
int timebase_parse(const char *text, uint32_t in_num, uint32_t in_den,
                   uint32_t *out_num, uint32_t *out_den, double *multiplier);

// Input pts converted by a timebase multiplier, rounded half up.
int64_t timebase_convert_pts(int64_t pts, double multiplier);

// timebase_den * fps_den / timebase_num / fps_num with truncating 64-bit
// divisions in that order; 0 when a divisor is 0.
int64_t ticks_per_frame(uint32_t timebase_num, uint32_t timebase_den, uint32_t fps_num,
                        uint32_t fps_den);

// Largest-pts bookkeeping of the encode loop.
typedef struct {
  int64_t largest_pts;         // starts at -1
  int64_t second_largest_pts;  // starts at -1
  int warning_count;
} pts_tracker_t;

void pts_tracker_init(pts_tracker_t *t);
// Returns the pts to encode for input frame i_frame: pts itself when it is
// above every earlier one, else the largest so far plus one frame, with a
// warning (every one at log level debug, else the first MAX_PTS_WARNING and
// one notice that the rest are suppressed).
int64_t pts_tracker_push(pts_tracker_t *t, int64_t pts, int64_t ticks_per_frame, int i_frame,
                         int log_level);
// Logs the count of suppressed warnings at the end of the run when some were
// suppressed (only at log levels warning and info).
void pts_tracker_finish(const pts_tracker_t *t, int log_level);

// Euclid's reduction of a/b to lowest terms; a pair with a zero member is
// left alone.
void reduce_fraction(uint32_t *a, uint32_t *b);
