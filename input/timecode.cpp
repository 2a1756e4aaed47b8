// Timecode-file input: reads a v1 or v2 timecode file, derives a timebase for it, and stamps the pictures of the wrapped input with their timestamps and durations.
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/mem.h"
#include "input/input.h"

namespace {

// Two rates are the same when their significands differ by less than this.
const double rate_epsilon = 5e-6;
// Timebase denominator of the fallback timebase (nanoseconds).
const uint64_t fallback_timebase_den = 1000000000;
const int line_size = 256;  // 255 characters and the terminator
// Timestamps of a v1 file checked at open when the input's length is unknown.
const int v1_checked_at_open = 1 << 20;

struct v1_range_t {
  int start, end;
  double fps;  // corrected, or on the fallback timebase
  double raw_fps;
};

struct timecode_hnd_t {
  cli_input_t input;  // the wrapped module
  hnd_t p_handle;
  int auto_timebase_num;
  int auto_timebase_den;
  uint64_t timebase_num;
  uint64_t timebase_den;
  int stored_pts_num;
  int64_t *pts;         // v2: every stored frame's timestamp
  double assume_fps;    // for frames beyond the file
  double last_timecode; // seconds
  int last_known;       // last_timecode holds the last stored frame's time
  int missing_logged;

  // v1: the ranges, from which the times of the stored frames are summed on
  // demand by a cursor that moves forward (frames are read in order), so
  // that a last range reaching far past an input of unknown length costs
  // neither memory nor time for frames that never come.
  v1_range_t *ranges;
  int64_t range_capacity;
  int range_count;
  double range_assume_fps;  // frames outside every range
  int cur_frame;            // the cursor: frame, its time and timestamp
  int cur_range;            // the last range starting at or before cur_frame, or -1
  double cur_time;
  int64_t cur_pts;
};

uint64_t gcd(uint64_t a, uint64_t b) {
  while (b) {
    uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Saturates at UINT64_MAX, which is as much "too big" as any larger value.
uint64_t lcm(uint64_t a, uint64_t b) {
  uint64_t q = a / gcd(a, b);
  return q > UINT64_MAX / b ? UINT64_MAX : q * b;
}

// NaN and negative values become 0, values beyond the type saturate.
uint64_t to_u64(double v) {
  if (!(v >= 0)) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return (uint64_t)v;
}

// v = significand * exponent with exponent a power of ten and the
// significand in [1, 10).
double sigexp10(double v, double *exponent) {
  *exponent = pow(10, floor(log10(v)));
  return v / *exponent;
}

// Timestamps are truncated to 64 bits; past this magnitude they saturate.
const double pts_limit = 9.2e18;
int64_t to_pts(double v) {
  if (v != v) return 0;
  if (v >= pts_limit) return INT64_MAX;
  if (v <= -pts_limit) return INT64_MIN;
  return (int64_t)v;
}

int is_comment(const char *line) { return line[0] == '#' || line[0] == '\n' || line[0] == '\r'; }

// Searches the smallest multiple of the timebase numerator as frame-rate
// denominator that expresses `fps` closely: *fps_num and *fps_den. -1 when
// the numerator outgrows 32 bits first (so does the denominator: past it
// no rate can be had).
int match_fps(double fps, uint64_t timebase_num, uint64_t *fps_num, uint64_t *fps_den) {
  double exponent;
  double fps_sig = sigexp10(fps, &exponent);
  // Below 1 fps the numerator stays 0, which never matches, until the
  // denominator reaches about 1 / fps: start just short of that.
  double first = floor((1 / exponent - 1) / (timebase_num * fps_sig));
  if (first * timebase_num > UINT32_MAX) return -1;
  for (uint64_t i = first > 1 ? (uint64_t)first : 1;; i++) {
    *fps_den = i * timebase_num;
    *fps_num = to_u64(round(*fps_den * fps_sig) * exponent);
    if (*fps_num > UINT32_MAX || *fps_den > UINT32_MAX) return -1;
    if (fabs(((double)*fps_num / *fps_den) / exponent - fps_sig) < rate_epsilon) return 0;
  }
}

// Rate correction for v1 rates: the nearest rate with a denominator that is
// a multiple of the timebase numerator, folded into an automatic timebase
// denominator. 0 on failure (logged).
double correct_fps(double fps, timecode_hnd_t *h) {
  uint64_t fps_num, fps_den;
  if (match_fps(fps, h->timebase_num, &fps_num, &fps_den)) {
    lorv_cli_log("timecode", 0,
                 "tcfile fps correction failed.\n"
                 "                  Specify an appropriate timebase manually or remake tcfile.\n");
    return 0;
  }
  if (h->auto_timebase_den) {
    h->timebase_den = h->timebase_den ? lcm(h->timebase_den, fps_num) : fps_num;
    if (h->timebase_den > UINT32_MAX) h->auto_timebase_den = 0;
  }
  return (double)fps_num / fps_den;
}

// Rate as it is on the nanosecond timebase of the fallback.
double fallback_fps(double fps) {
  double exponent;
  double fps_sig = sigexp10(fps, &exponent);
  return fallback_timebase_den / (round(fallback_timebase_den / fps_sig) / exponent);
}

// The fallback timebase when no automatic denominator fits in 32 bits:
// nanoseconds over the greatest common divisor of the frame durations.
int try_fallback_timebase(const double *fpss, int count, timecode_hnd_t *h) {
  h->timebase_num = 0;
  h->timebase_den = fallback_timebase_den;
  for (int i = 0; i < count; i++) {
    double exponent;
    double fps_sig = sigexp10(fpss[i], &exponent);
    uint64_t fps_den = to_u64(round(fallback_timebase_den / fps_sig) / exponent);
    h->timebase_num = fps_den && h->timebase_num ? gcd(h->timebase_num, fps_den) : fps_den;
    if (h->timebase_num > UINT32_MAX || !h->timebase_num) {
      lorv_cli_log("timecode", 0,
                   "automatic timebase generation failed.\n"
                   "                  Specify timebase manually.\n");
      return -1;
    }
  }
  return 0;
}

int valid_fps(double fps) { return fps > 0 && isfinite(fps); }

// The ranges of a v1 file as the frame times use them: read from the
// current position of `fh` in order while they still reach frames below
// `count` - 1 (a later range restarts at its own start, so overlapping
// ranges take over from there). A line that is not a full range ends the
// list at the last frame, at the rate read before it. Range rates are
// corrected, or with `fallback` put on the fallback timebase; when `fpss` is
// given the corrected ones are remembered there. -1 when a rate cannot be
// corrected.
int v1_ranges(FILE *fh, timecode_hnd_t *h, int count, int fallback, double *fpss, int *seq_count) {
  char buff[line_size];
  int start = 0, end = 0;
  double seq_fps = 0;
  int64_t num = 0;
  int seq = 0;
  h->range_count = 0;
  // The file was read once already; one that changed since gives no more
  // ranges than there is room for.
  while (num < count - 1 && h->range_count < h->range_capacity && fgets(buff, sizeof(buff), fh)) {
    if (is_comment(buff)) continue;
    if (sscanf(buff, "%d,%d,%lf", &start, &end, &seq_fps) != 3) start = end = count - 1;
    v1_range_t *r = &h->ranges[h->range_count++];
    r->start = start;
    r->end = end;
    r->raw_fps = seq_fps;
    if (fallback) {
      r->fps = fallback_fps(seq_fps);
    } else {
      r->fps = correct_fps(seq_fps, h);
      if (r->fps <= 0) return -1;
      if (fpss) fpss[seq++] = r->fps;
    }
    if (num < start) num = start < count - 1 ? start : count - 1;
    num = start;
    if (num <= end && num < count - 1) num = (int64_t)end + 1 < count - 1 ? (int64_t)end + 1 : count - 1;
  }
  if (seq_count) *seq_count = seq;
  return 0;
}

void v1_cursor_reset(timecode_hnd_t *h) {
  h->cur_frame = 0;
  h->cur_time = 0;
  h->cur_pts = 0;
  h->cur_range = -1;
}

// Timestamp of a time on the handle's timebase, rounded; -1 when it passes
// 63 bits of ticks.
int timestamp_of(const timecode_hnd_t *h, double time, int64_t *pts) {
  const double v = time * h->timebase_den / h->timebase_num + 0.5;
  *pts = to_pts(v);
  return fabs(v) < pts_limit ? 0 : -1;
}

// Moves the cursor to stored frame n: each frame lasts 1 / the rate of the
// last range that starts at or before it when the frame is inside that
// range, else 1 / the assumed rate (the sums are those of a table built
// frame by frame). -1 with the message when a timestamp is not above the
// previous one.
int v1_seek(timecode_hnd_t *h, int n) {
  if (n < h->cur_frame) v1_cursor_reset(h);
  while (h->cur_frame < n) {
    const int k = h->cur_frame;
    while (h->cur_range + 1 < h->range_count && h->ranges[h->cur_range + 1].start <= k) h->cur_range++;
    const v1_range_t *r = h->cur_range >= 0 ? &h->ranges[h->cur_range] : nullptr;
    const double fps = r && k <= r->end ? r->fps : h->range_assume_fps;
    h->cur_time = h->cur_time + 1 / fps;
    h->cur_frame = k + 1;
    const int64_t prev = h->cur_pts;
    if (timestamp_of(h, h->cur_time, &h->cur_pts) || h->cur_pts <= prev) {
      lorv_cli_log("timecode", 0, "invalid timebase or timecode for frame %d\n", h->cur_frame);
      h->cur_pts = prev;
      h->cur_frame = k;
      return -1;
    }
  }
  return 0;
}

int parse_v1(FILE *fh, timecode_hnd_t *h, const video_info_t *info) {
  char buff[line_size];
  double assume_fps = 0;
  int num = 2;
  int found = 0;
  for (; fgets(buff, sizeof(buff), fh); num++) {
    if (is_comment(buff)) continue;
    found = sscanf(buff, "assume %lf", &assume_fps) == 1 || sscanf(buff, "Assume %lf", &assume_fps) == 1;
    break;
  }
  if (!found) {
    lorv_cli_log("timecode", 0, "tcfile parsing error: assumed fps not found\n");
    return -1;
  }
  if (!valid_fps(assume_fps)) {
    lorv_cli_log("timecode", 0, "invalid assumed fps %.6f\n", assume_fps);
    return -1;
  }

  long file_pos = ftell(fh);
  int64_t stored = -1;
  int start = -1, end = -1, prev_start = -1, prev_end = -1;
  double seq_fps = 0;
  int seq_num = 0;
  int64_t range_lines = 0;
  while (num++, fgets(buff, sizeof(buff), fh)) {
    if (is_comment(buff)) {
      int last_frame;
      if (sscanf(buff, "# TDecimate Mode 3:  Last Frame = %d", &last_frame) == 1) stored = (int64_t)last_frame + 1;
      continue;
    }
    int ret = sscanf(buff, "%d,%d,%lf", &start, &end, &seq_fps);
    if (ret != 3 && ret != EOF) {
      lorv_cli_log("timecode", 0, "invalid input tcfile\n");
      return -1;
    }
    if (start > end || start <= prev_start || end <= prev_end || !valid_fps(seq_fps)) {
      lorv_cli_log("timecode", 0, "invalid input tcfile at line %d: %s\n", num, buff);
      return -1;
    }
    prev_start = start;
    prev_end = end;
    range_lines++;
    if (h->auto_timebase_den || h->auto_timebase_num) seq_num++;
  }
  if (stored < 0) stored = (int64_t)prev_end + 2;
  // Ranges may reach far past the input's end; frames beyond it never get a
  // timestamp, so an input of known length bounds the table (one more frame
  // gives the last one its duration).
  if (info->num_frames > 0 && stored > (int64_t)info->num_frames + 1) stored = (int64_t)info->num_frames + 1;
  // At least frame 0, and a count that an int holds.
  if (stored < 1 || stored > INT32_MAX) {
    lorv_cli_log("timecode", 0, "invalid input tcfile\n");
    return -1;
  }
  h->stored_pts_num = (int)stored;
  fseek(fh, file_pos, SEEK_SET);

  // At most one range per line read, and one line ends the list early.
  h->range_capacity = range_lines + 1;
  h->ranges = (v1_range_t *)lorv_malloc((size_t)h->range_capacity * sizeof(v1_range_t));
  if (!h->ranges) return -1;
  double *fpss = nullptr;
  if (h->auto_timebase_den || h->auto_timebase_num) {
    fpss = (double *)lorv_malloc((seq_num + 2) * sizeof(double));
    if (!fpss) return -1;
  }

  int ret = -1;
  int seq_count = 0;
  assume_fps = correct_fps(assume_fps, h);
  if (assume_fps <= 0) goto done;
  if (v1_ranges(fh, h, h->stored_pts_num, 0, fpss, &seq_count)) goto done;
  if (fpss) fpss[seq_count++] = assume_fps;

  if (h->auto_timebase_num && !h->auto_timebase_den) {
    if (try_fallback_timebase(fpss, seq_count, h)) goto done;
    fseek(fh, file_pos, SEEK_SET);
    assume_fps = fallback_fps(assume_fps);
    v1_ranges(fh, h, h->stored_pts_num, 1, nullptr, nullptr);
  }
  h->assume_fps = assume_fps;
  h->range_assume_fps = assume_fps;
  v1_cursor_reset(h);
  ret = 0;
done:
  lorv_free(fpss);
  return ret;
}

int parse_v2(FILE *fh, timecode_hnd_t *h, const video_info_t *info, double **p_timecodes) {
  char buff[line_size];
  long file_pos = ftell(fh);
  int64_t count = 0;
  while (fgets(buff, sizeof(buff), fh)) {
    if (is_comment(buff)) {
      if (!count) file_pos = ftell(fh);
      continue;
    }
    count++;
  }
  if (!count) {
    lorv_cli_log("timecode", 0, "input tcfile doesn't have any timecodes!\n");
    return -1;
  }
  if (count > INT32_MAX) {
    lorv_cli_log("timecode", 0, "invalid input tcfile for frame %d\n", INT32_MAX);
    return -1;
  }
  h->stored_pts_num = (int)count;
  fseek(fh, file_pos, SEEK_SET);

  double *timecodes = (double *)lorv_malloc(h->stored_pts_num * sizeof(double));
  if (!timecodes) return -1;
  *p_timecodes = timecodes;

  double t = 0;
  if (!fgets(buff, sizeof(buff), fh) || sscanf(buff, "%lf", &t) != 1 || !isfinite(t)) {
    lorv_cli_log("timecode", 0, "invalid input tcfile for frame 0\n");
    return -1;
  }
  timecodes[0] = t * 0.001;
  int num = 1;
  while (num < h->stored_pts_num && fgets(buff, sizeof(buff), fh)) {
    if (is_comment(buff)) continue;
    double t = 0;
    int ret = sscanf(buff, "%lf", &t);
    timecodes[num] = t * 0.001;
    if (ret != 1 || !isfinite(timecodes[num]) || timecodes[num] <= timecodes[num - 1]) {
      lorv_cli_log("timecode", 0, "invalid input tcfile for frame %d\n", num);
      return -1;
    }
    num++;
  }
  if (num < h->stored_pts_num) {
    lorv_cli_log("timecode", 0, "failed to read input tcfile for frame %d", num);
    return -1;
  }

  if (h->stored_pts_num == 1) {
    // One time gives no interval: count in frame periods of the input, unless
    // the denominator was given.
    if (h->auto_timebase_den) h->timebase_den = info->fps_num;
  } else if (h->auto_timebase_den) {
    double *fpss = (double *)lorv_malloc((h->stored_pts_num - 1) * sizeof(double));
    if (!fpss) return -1;
    for (num = 0; num < h->stored_pts_num - 1; num++) {
      fpss[num] = 1 / (timecodes[num + 1] - timecodes[num]);
      if (!h->auto_timebase_den) continue;
      uint64_t fps_num = UINT64_MAX, fps_den;
      // A rate that no 32-bit fraction expresses stops the search as too big.
      if (valid_fps(fpss[num]) && match_fps(fpss[num], h->timebase_num, &fps_num, &fps_den))
        fps_num = UINT64_MAX;
      h->timebase_den = fps_num && h->timebase_den ? lcm(h->timebase_den, fps_num) : fps_num;
      if (h->timebase_den > UINT32_MAX) h->auto_timebase_den = 0;
    }
    int ret = 0;
    if (h->auto_timebase_num && !h->auto_timebase_den)
      ret = try_fallback_timebase(fpss, h->stored_pts_num - 1, h);
    lorv_free(fpss);
    if (ret) return -1;
  }

  if (h->stored_pts_num >= 2)
    h->assume_fps = 1 / (timecodes[h->stored_pts_num - 1] - timecodes[h->stored_pts_num - 2]);
  else
    h->assume_fps = (double)info->fps_num / info->fps_den;
  h->last_timecode = timecodes[h->stored_pts_num - 1];
  return 0;
}

int parse_tcfile(FILE *fh, timecode_hnd_t *h, const video_info_t *info) {
  char buff[line_size];
  int tcfv = 0;
  if (!fgets(buff, sizeof(buff), fh) || sscanf(buff, "# timecode format v%d", &tcfv) != 1 ||
      (tcfv != 1 && tcfv != 2)) {
    lorv_cli_log("timecode", 0, "unsupported timecode format\n");
    return -1;
  }

  double *timecodes = nullptr;
  int ret = tcfv == 1 ? parse_v1(fh, h, info) : parse_v2(fh, h, info, &timecodes);
  if (ret) goto fail;

  if (h->auto_timebase_num || h->auto_timebase_den) {
    uint64_t g = gcd(h->timebase_num, h->timebase_den);
    if (g) {
      h->timebase_num /= g;
      h->timebase_den /= g;
    }
    lorv_cli_log("timecode", 2, "automatic timebase generation %" PRIu64 "/%" PRIu64 "\n", h->timebase_num,
                 h->timebase_den);
  }
  // A zero part is never a timebase, automatic or not.
  if (h->timebase_den > UINT32_MAX || !h->timebase_den || !h->timebase_num) {
    lorv_cli_log("timecode", 0,
                 "automatic timebase generation failed.\n"
                 "                  Specify an appropriate timebase manually.\n");
    goto fail;
  }

  if (!timecodes) {
    // v1: the timestamps of an input of known length are all checked now;
    // of one of unknown length the first ones now, the rest as they are read.
    const int check = info->num_frames > 0 || h->stored_pts_num <= v1_checked_at_open ? h->stored_pts_num
                                                                                         : v1_checked_at_open;
    if (v1_seek(h, check - 1)) goto fail;
    if (check == h->stored_pts_num) {
      h->last_timecode = h->cur_time;
      h->last_known = 1;
    }
    v1_cursor_reset(h);
    return 0;
  }
  h->pts = (int64_t *)lorv_malloc(h->stored_pts_num * sizeof(int64_t));
  if (!h->pts) goto fail;
  for (int num = 0; num < h->stored_pts_num; num++) {
    int64_t prev = num ? h->pts[num - 1] : 0;
    // A time beyond 63 bits of ticks is as wrong as one that goes backwards.
    if (timestamp_of(h, timecodes[num], &h->pts[num]) || (num && h->pts[num] <= prev)) {
      lorv_cli_log("timecode", 0, "invalid timebase or timecode for frame %d\n", num);
      goto fail;
    }
  }
  h->last_known = 1;
  lorv_free(timecodes);
  return 0;

fail:
  lorv_free(timecodes);
  lorv_free(h->pts);
  h->pts = nullptr;
  lorv_free(h->ranges);
  h->ranges = nullptr;
  return -1;
}

// Timestamp of frame n. Past the file, frames follow the last one at the
// assumed rate; only a real frame (not a duration look-up) moves on. -1
// when the frame's timestamp is invalid (logged).
int get_frame_pts(timecode_hnd_t *h, int frame, int real_frame, int64_t *pts) {
  if (!h->missing_logged && frame < h->stored_pts_num) {
    if (h->pts) {
      *pts = h->pts[frame];
      return 0;
    }
    if (v1_seek(h, frame)) return -1;
    *pts = h->cur_pts;
    return 0;
  }
  if (!h->last_known) {
    if (v1_seek(h, h->stored_pts_num - 1)) return -1;
    h->last_timecode = h->cur_time;
    h->last_known = 1;
  }
  if (!h->missing_logged && real_frame) {
    lorv_cli_log("timecode", 2,
                 "input timecode file missing data for frame %d and later\n"
                 "                 assuming constant fps %.6f\n",
                 frame, h->assume_fps);
    h->missing_logged = 1;
    lorv_free(h->pts);
    h->pts = nullptr;
    lorv_free(h->ranges);
    h->ranges = nullptr;
    h->range_count = 0;
  }
  double timecode = h->last_timecode + 1 / h->assume_fps;
  if (real_frame) h->last_timecode = timecode;
  *pts = to_pts(timecode * h->timebase_den / h->timebase_num + 0.5);
  return 0;
}

int open_file(char *psz_filename, hnd_t *p_handle, video_info_t *info, cli_input_opt_t *opt) {
  timecode_hnd_t *h = (timecode_hnd_t *)lorv_calloc(sizeof(timecode_hnd_t));
  if (!h) {
    lorv_cli_log("timecode", 0, "malloc failed\n");
    return -1;
  }
  h->input = cli_input;
  h->p_handle = *p_handle;

  int ret = 0;
  uint64_t num = 0, den = 0;
  if (opt->timebase) {
    ret = sscanf(opt->timebase, "%" SCNu64 "/%" SCNu64, &num, &den);
    if (ret == 1) num = strtoul(opt->timebase, nullptr, 10);
    if (num > UINT32_MAX || den > UINT32_MAX) {
      lorv_cli_log("timecode", 0, "timebase you specified exceeds H.264 maximum\n");
      lorv_free(h);
      return -1;
    }
    if (ret >= 1 && !num) {
      // A zero numerator would make every timestamp infinite.
      lorv_cli_log("timecode", 0, "invalid argument: timebase = %s\n", opt->timebase);
      lorv_free(h);
      return -1;
    }
  }
  h->auto_timebase_num = ret < 1;
  h->auto_timebase_den = ret < 2;
  h->timebase_num = h->auto_timebase_num ? info->fps_den : num;
  h->timebase_den = h->auto_timebase_den ? 0 : den;
  if (!h->timebase_num) {
    lorv_cli_log("timecode", 0,
                 "automatic timebase generation failed.\n"
                 "                  Specify an appropriate timebase manually.\n");
    lorv_free(h);
    return -1;
  }

  timecode_input.picture_alloc = h->input.picture_alloc;
  timecode_input.picture_clean = h->input.picture_clean;

  FILE *fh = fopen(psz_filename, "rb");
  if (!fh) {
    lorv_cli_log("timecode", 0, "can't open `%s'\n", psz_filename);
    lorv_free(h);
    return -1;
  }
  if (!cli_is_regular_file(fh)) {
    lorv_cli_log("timecode", 0, "tcfile input incompatible with non-regular file `%s'\n", psz_filename);
    fclose(fh);
    lorv_free(h);
    return -1;
  }
  if (parse_tcfile(fh, h, info)) {
    fclose(fh);
    lorv_free(h);
    return -1;
  }
  fclose(fh);

  info->timebase_num = (uint32_t)h->timebase_num;
  info->timebase_den = (uint32_t)h->timebase_den;
  info->vfr = 1;
  info->source_vfr = 1;
  *p_handle = h;
  cli_input = timecode_input;
  return 0;
}

int read_frame(cli_pic_t *pic, hnd_t handle, int i_frame) {
  timecode_hnd_t *h = (timecode_hnd_t *)handle;
  if (h->input.read_frame(pic, h->p_handle, i_frame)) return -1;
  int64_t next;
  if (get_frame_pts(h, i_frame, 1, &pic->pts) || get_frame_pts(h, i_frame + 1, 0, &next)) return -1;
  pic->duration = next - pic->pts;
  return 0;
}

int release_frame(cli_pic_t *pic, hnd_t handle) {
  timecode_hnd_t *h = (timecode_hnd_t *)handle;
  if (h->input.release_frame) return h->input.release_frame(pic, h->p_handle);
  return 0;
}

int close_file(hnd_t handle) {
  timecode_hnd_t *h = (timecode_hnd_t *)handle;
  lorv_free(h->pts);
  lorv_free(h->ranges);
  h->input.close_file(h->p_handle);
  lorv_free(h);
  return 0;
}

}  // namespace

cli_input_t timecode_input = {open_file, nullptr, read_frame, release_frame, nullptr, close_file};
