// Matroska writer: one H.264 video track with length-prefixed NAL units.
#include <string.h>

#include "base/log.h"
#include "base/mem.h"
#include "output/avcc.h"
#include "output/matroska_ebml.h"
#include "output/output.h"

// Adapts the output callbacks to the EBML writer, with all times handed over in nanoseconds.
// set_param only stores rates and sizes; write_headers needs them to emit the track header, then
// opens the first block with the SEI. write_frame fills that block or starts a new one and stamps
// it, and close_file supplies the length of the last frame for the duration. A frame before the
// headers is refused.
static const char *const MODULE = "mkv";

// Timecode unit of the file: 50 us, or one frame period where frames come
// faster, so that every frame keeps a timecode of its own.
static const int64_t MKV_TIMESCALE = 50000;
// Matroska times are signed 64-bit counts of nanoseconds (about 292 years).
static const double MKV_MAX_NS = 9223372036854775807.0;

typedef struct {
  mk_writer *w;
  int64_t frame_duration;  // nanoseconds, 0 for variable rate
  int width, height, d_width, d_height;
  int display_size_units;  // 0: pixels
  int64_t i_timebase_num, i_timebase_den;
  int64_t timescale;  // nanoseconds per timecode unit
  // Passes the open block from write_headers to the first write_frame, which clears it.
  int b_writing_frame;  // a frame was started by write_headers and is not yet filled
  int b_wrote_header;
} mkv_hnd_t;

static int open_file(const char *psz_filename, hnd_t *p_handle, cli_output_opt_t *) {
  *p_handle = NULL;
  mkv_hnd_t *p_mkv = (mkv_hnd_t *)lorv_calloc(sizeof(*p_mkv));
  if (!p_mkv) return -1;
  p_mkv->w = mk_create_writer(psz_filename);
  if (!p_mkv->w) {
    lorv_free(p_mkv);
    return -1;
  }
  *p_handle = p_mkv;
  return 0;
}

static int set_param(hnd_t handle, const lorv_param_t *p_param) {
  mkv_hnd_t *p_mkv = (mkv_hnd_t *)handle;
  // Held in 64 bits so that the products with the aspect ratio below do not overflow an int.
  int64_t dw = p_param->width, dh = p_param->height;

  // The division drops the fraction: 30000/1001 fps gives 33366666 ns.
  if (p_param->fps_num > 0 && !p_param->vfr_input)
    p_mkv->frame_duration = (int64_t)p_param->fps_den * 1000000000 / p_param->fps_num;
  else
    p_mkv->frame_duration = 0;

  p_mkv->timescale = MKV_TIMESCALE;
  if (p_param->fps_num > 0 && p_param->fps_den > 0) {
    double period = (double)p_param->fps_den * 1e9 / p_param->fps_num;
    // Refusing periods under 1 ns also keeps the truncated timescale at 1 or more; the writer
    // divides by it.
    if (period < 1) {
      lorv_cli_log(MODULE, 0, "frame rate %u/%u is beyond what Matroska can hold (one frame per nanosecond)\n",
                   p_param->fps_num, p_param->fps_den);
      return -1;
    }
    // At 25000 fps the period is 40000 ns, which replaces the 50000 ns unit; at 30 fps the default
    // stays.
    if (period < MKV_TIMESCALE) p_mkv->timescale = (int64_t)period;
  }

  p_mkv->width = p_param->width;
  p_mkv->height = p_param->height;
  // The display size carries the sample aspect ratio, stretching one side only.
  if (p_param->sar_width && p_param->sar_height && p_param->sar_width != p_param->sar_height) {
    // The longer side of the ratio is stretched, so the display size never shrinks: 1440x1080 at
    // 4:3 becomes 1920x1080, and 720x480 at 8:9 becomes 720x540.
    if (p_param->sar_width > p_param->sar_height)
      dw = dw * p_param->sar_width / p_param->sar_height;
    else
      dh = dh * p_param->sar_height / p_param->sar_width;
  }
  p_mkv->d_width = (int)dw;
  p_mkv->d_height = (int)dh;
  p_mkv->display_size_units = 0;
  p_mkv->i_timebase_num = p_param->timebase_num;
  p_mkv->i_timebase_den = p_param->timebase_den;
  return 0;
}

static int write_headers(hnd_t handle, const lorv_nal_t *p_nal) {
  mkv_hnd_t *p_mkv = (mkv_hnd_t *)handle;

  // The handle starts zeroed, so this also catches headers written without set_param.
  if (!p_mkv->width || !p_mkv->height || !p_mkv->d_width || !p_mkv->d_height) {
    lorv_cli_log(MODULE, 0, "invalid picture or display size %dx%d (display %dx%d)\n", p_mkv->width,
                 p_mkv->height, p_mkv->d_width, p_mkv->d_height);
    return -1;
  }

  uint8_t *avcc;
  int avcc_size = avcc_build(p_nal, &avcc, MODULE);
  if (avcc_size < 0) return -1;
  int sps_size = p_nal[0].payload_size - 4;
  int pps_size = p_nal[1].payload_size - 4;
  int sei_size = p_nal[2].payload_size;

  int ret = mk_write_header(p_mkv->w, "lorv r1", "V_MPEG4/ISO/AVC", avcc, (unsigned)avcc_size,
                            p_mkv->frame_duration, p_mkv->timescale, (unsigned)p_mkv->width,
                            (unsigned)p_mkv->height, (unsigned)p_mkv->d_width,
                            (unsigned)p_mkv->d_height, p_mkv->display_size_units);
  // The record was copied into the writer's own buffers, so it is freed before the result is
  // checked, on success and failure alike.
  lorv_free(avcc);
  if (ret < 0) return -1;
  p_mkv->b_wrote_header = 1;

  // The SEI opens the first block, ahead of the first frame's units.
  if (mk_start_frame(p_mkv->w) < 0 || mk_add_frame_data(p_mkv->w, p_nal[2].payload, (unsigned)sei_size) < 0)
    return -1;
  // Without this, write_frame would start another frame and push the SEI out as a block of its
  // own.
  p_mkv->b_writing_frame = 1;

  // SPS and PPS count without their 4-byte prefixes, which the record leaves out; the SEI keeps
  // its prefix in the block.
  return sei_size + sps_size + pps_size;
}

static int write_frame(hnd_t handle, const uint8_t *p_nalu, int i_size, const lorv_picture_t *p_picture) {
  mkv_hnd_t *p_mkv = (mkv_hnd_t *)handle;

  if (!p_mkv->b_wrote_header) {
    lorv_cli_log(MODULE, 0, "frame written before the headers\n");
    return -1;
  }
  // Starting a frame first moves the previous one into its cluster, so that one must already have
  // its timestamp and flags.
  if (!p_mkv->b_writing_frame && mk_start_frame(p_mkv->w) < 0) return -1;
  p_mkv->b_writing_frame = 0;
  if (mk_add_frame_data(p_mkv->w, p_nalu, (unsigned)i_size) < 0) return -1;

  int64_t i_stamp = 0;
  if (p_mkv->i_timebase_den) {
    // Computed in double to avoid 64-bit overflow, with 0.5 added to round to the nearest
    // nanosecond: pts 1 at timebase 1001/30000 gives 33366667. Negative times are refused below.
    double ns = p_picture->pts * 1e9 * p_mkv->i_timebase_num / p_mkv->i_timebase_den + 0.5;
    // The frame must start and end within the range of Matroska times.
    if (!(ns >= 0 && ns + (double)p_mkv->frame_duration < MKV_MAX_NS)) {
      lorv_cli_log(MODULE, 0, "timestamp of %.0f s is beyond what Matroska can hold (%.0f s)\n", ns / 1e9,
                   MKV_MAX_NS / 1e9);
      return -1;
    }
    i_stamp = (int64_t)ns;
  }
  // Must come before the next frame starts or the file closes, as the block header is built from
  // these values then.
  if (mk_set_frame_flags(p_mkv->w, i_stamp, p_picture->keyframe, p_picture->type == FRAME_TYPE_B) < 0)
    return -1;

  return i_size;
}

static int close_file(hnd_t handle, int64_t largest_pts, int64_t second_largest_pts) {
  mkv_hnd_t *p_mkv = (mkv_hnd_t *)handle;
  if (!p_mkv) return 0;

  int64_t i_last_delta = 0;
  if (p_mkv->frame_duration)
    i_last_delta = p_mkv->frame_duration;
  else if (p_mkv->i_timebase_den) {
    // With a variable rate the last frame is taken to last as long as the gap between the two
    // largest timestamps: 100 and 98 at timebase 1/50 give 40 ms.
    double delta = (double)(largest_pts - second_largest_pts) * 1e9 * p_mkv->i_timebase_num /
                       p_mkv->i_timebase_den + 0.5;
    // Converting a double beyond the 64-bit range is undefined, so larger gaps are held at the
    // maximum.
    i_last_delta = delta < MKV_MAX_NS ? (int64_t)delta : INT64_MAX;
  }

  // Closes the file and frees the writer even when it fails, so only the handle is left to free.
  int ret = mk_close(p_mkv->w, i_last_delta);
  lorv_free(p_mkv);
  return ret;
}

const cli_output_t mkv_output = {open_file, set_param, write_headers, write_frame, close_file};
