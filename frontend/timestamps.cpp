// Timestamp arithmetic of the encode loop.
#include "frontend/timestamps.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "base/log.h"

// Soft pulldown: each row repeats fields so that `mod` input frames fill
// `mod` * fps_factor frame periods of output (H.264 Table D-1 pic_struct).
const pulldown_pattern_t pulldown_patterns[PULLDOWN_MODES] = {
    {0, {0}, 0},
    {1, {PIC_STRUCT_TOP_BOTTOM}, 1.0f},
    {4,
     {PIC_STRUCT_TOP_BOTTOM_TOP, PIC_STRUCT_BOTTOM_TOP, PIC_STRUCT_BOTTOM_TOP_BOTTOM,
      PIC_STRUCT_TOP_BOTTOM},
     1.25f},
    {2, {PIC_STRUCT_DOUBLE, PIC_STRUCT_TRIPLE}, 1.0f},
    {1, {PIC_STRUCT_DOUBLE}, 2.0f},
    {1, {PIC_STRUCT_TRIPLE}, 3.0f},
    {24,
     {PIC_STRUCT_TOP_BOTTOM_TOP, PIC_STRUCT_BOTTOM_TOP, PIC_STRUCT_BOTTOM_TOP,
      PIC_STRUCT_BOTTOM_TOP, PIC_STRUCT_BOTTOM_TOP, PIC_STRUCT_BOTTOM_TOP, PIC_STRUCT_BOTTOM_TOP,
      PIC_STRUCT_BOTTOM_TOP, PIC_STRUCT_BOTTOM_TOP, PIC_STRUCT_BOTTOM_TOP, PIC_STRUCT_BOTTOM_TOP,
      PIC_STRUCT_BOTTOM_TOP, PIC_STRUCT_BOTTOM_TOP_BOTTOM, PIC_STRUCT_TOP_BOTTOM,
      PIC_STRUCT_TOP_BOTTOM, PIC_STRUCT_TOP_BOTTOM, PIC_STRUCT_TOP_BOTTOM, PIC_STRUCT_TOP_BOTTOM,
      PIC_STRUCT_TOP_BOTTOM, PIC_STRUCT_TOP_BOTTOM, PIC_STRUCT_TOP_BOTTOM, PIC_STRUCT_TOP_BOTTOM,
      PIC_STRUCT_TOP_BOTTOM, PIC_STRUCT_TOP_BOTTOM},
     25.0f / 24.0f},
};

// Order must match the rows of pulldown_patterns, since one mode number indexes both; the closing
// nullptr ends a walk over the names.
const char *const pulldown_names[PULLDOWN_MODES + 1] = {"none",   "22",     "32",   "64",
                                                        "double", "triple", "euro", nullptr};

const float pulldown_frame_duration[10] = {0, 1, 0.5f, 0.5f, 1, 1, 1.5f, 1.5f, 2, 3};

int pulldown_timebase_den(int mode, uint32_t fps_num, uint32_t *timebase_den) {
  // The product is taken in single precision, as the factor is stored.
  float x = (float)fps_num * pulldown_patterns[mode].fps_factor;
  // 24000 at factor 1.25 gives 30000 and passes; 25 gives 31.25 and is refused before the output
  // is written.
  if (fmodf(x, 1.0f) != 0.0f) return -1;
  *timebase_den = (uint32_t)x;
  return 0;
}

// The mode must not be 0: that row has mod 0, and the remainder below would divide by zero.
int64_t pulldown_next_pts(int mode, int i_frame, double *pulldown_pts, int *pic_struct) {
  const pulldown_pattern_t *p = &pulldown_patterns[mode];
  *pic_struct = p->pattern[i_frame % p->mod];
  // Only the returned value is rounded; the running sum keeps its half periods, so no error builds
  // up. Mode "32" from 0 returns 0, 2, 3, 4, 5.
  int64_t pts = (int64_t)(*pulldown_pts + 0.5);
  *pulldown_pts += pulldown_frame_duration[*pic_struct];
  return pts;
}

int timebase_parse(const char *text, uint32_t in_num, uint32_t in_den, uint32_t *out_num,
                   uint32_t *out_den, double *multiplier) {
  // Read as 64 bits so that a term above 32 bits is still seen by the range check instead of being
  // cut short.
  uint64_t num = 0, den = 0;
  int n = sscanf(text, "%" SCNu64 "/%" SCNu64, &num, &den);
  if (n < 1) return TIMEBASE_INVALID;
  // A lone number was scanned into num, so it moves to den before num is overwritten: "90000" with
  // in_num 1 means 1/90000.
  if (n == 1) {
    den = num;
    num = in_num;
  }
  if (num > UINT32_MAX || den > UINT32_MAX) return TIMEBASE_TOO_BIG;
  // A zero term (or an input without a timebase) would make the conversion
  // factor infinite or undefined.
  if (num == 0 || den == 0 || in_num == 0 || in_den == 0) return TIMEBASE_INVALID;
  *multiplier = ((double)den / in_den) * ((double)in_num / num);
  *out_num = (uint32_t)num;
  *out_den = (uint32_t)den;
  // Going from 1/25 to 1/90000 gives a multiplier of 3600, so pts 2 becomes 7200.
  return TIMEBASE_OK;
}

int64_t timebase_convert_pts(int64_t pts, double multiplier) {
  return (int64_t)((double)pts * multiplier + 0.5);
}

int64_t ticks_per_frame(uint32_t timebase_num, uint32_t timebase_den, uint32_t fps_num,
                        uint32_t fps_den) {
  if (timebase_num == 0 || fps_num == 0) return 0;
  // Widening first keeps the product out of 32-bit arithmetic. Timebase 1/90000 at 30000/1001 fps
  // gives 90090000 / 30000 = 3003.
  return (int64_t)timebase_den * fps_den / timebase_num / fps_num;
}

void pts_tracker_init(pts_tracker_t *t) {
  // Starting below zero lets a first pts of 0 pass as increasing.
  t->largest_pts = -1;
  t->second_largest_pts = -1;
  t->warning_count = 0;
}

int64_t pts_tracker_push(pts_tracker_t *t, int64_t pts, int64_t ticks, int i_frame,
                         int log_level) {
  // Equal counts as non-monotonic too, so duplicates are also moved.
  if (pts <= t->largest_pts) {
    if (log_level >= 3 || t->warning_count < MAX_PTS_WARNING)
      lorv_cli_log("lorv", 1, "non-strictly-monotonic pts at frame %d (%" PRId64 " <= %" PRId64 ")\n",
                   i_frame, pts, t->largest_pts);
    else if (t->warning_count == MAX_PTS_WARNING)
      lorv_cli_log("lorv", 1, "too many nonmonotonic pts warnings, suppressing further ones\n");
    // Counts silent repairs as well, which pts_tracker_finish relies on for its total.
    t->warning_count++;
    // With largest 10 and ticks 1, a pts of 8 becomes 11; a following 11 is then repaired to 12.
    pts = t->largest_pts + ticks;
  }
  t->second_largest_pts = t->largest_pts;
  t->largest_pts = pts;
  return pts;
}

void pts_tracker_finish(const pts_tracker_t *t, int log_level) {
  if (t->warning_count >= MAX_PTS_WARNING && (log_level == 1 || log_level == 2))
    lorv_cli_log("lorv", 1, "%d suppressed nonmonotonic pts warnings\n",
                 t->warning_count - MAX_PTS_WARNING);
}

void reduce_fraction(uint32_t *a, uint32_t *b) {
  uint32_t c = *a, d = *b;
  if (!c || !d) return;
  // For 1920 and 1080 the remainders run 840, 240, 120, 0, leaving c = 120 and the result 16/9.
  while (d) {
    uint32_t r = c % d;
    c = d;
    d = r;
  }
  *a /= c;
  *b /= c;
}
