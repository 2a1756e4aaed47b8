// FLV writer: one H.264 video stream, no audio, timestamps in milliseconds.
#include <inttypes.h>
#include <stdint.h>
#include <string.h>

#include "base/log.h"
#include "base/mem.h"
#include "output/avcc.h"
#include "output/flv_bytestream.h"
#include "output/output.h"
#include "output/output_file.h"

static const char *const MODULE = "flv";

// Tag header: type, 24-bit size, 24-bit timestamp, timestamp extension,
// 24-bit stream ID. The size sits 10 bytes before the tag body.
#define FLV_TAG_HEADER_SIZE 11

typedef struct {
  flv_buffer *c;

  uint8_t *sei;  // version SEI with its length prefix, sent with the first frame
  int sei_len;

  int b_dts_compress;
  int64_t i_fps_num;
  int64_t i_fps_den;
  double d_timebase;  // seconds per tick
  int b_vfr_input;
  int i_delay_frames;  // frames by which B-frames delay the first DTS

  // File offsets of the metadata numbers rewritten at close; 0 = not recorded.
  uint64_t i_framerate_pos;
  uint64_t i_duration_pos;
  uint64_t i_filesize_pos;
  uint64_t i_bitrate_pos;

  uint64_t i_framenum;
  int64_t i_init_delta;  // ticks
  int64_t i_delay_time;  // initial DTS step, ms
  int64_t i_prev_dts;    // ms
  int64_t i_prev_cts;    // ms
  unsigned start;        // buffer offset of the current tag's body
} flv_hnd_t;

static void start_tag(flv_hnd_t *p_flv, uint8_t type, int64_t timestamp) {
  flv_buffer *c = p_flv->c;
  flv_put_byte(c, type);
  flv_put_be24(c, 0);  // body size, set by end_tag
  flv_put_be24(c, (uint32_t)timestamp & 0xffffff);
  flv_put_byte(c, (uint8_t)(timestamp >> 24));
  flv_put_be24(c, 0);  // stream ID
  p_flv->start = c->d_cur;
}

static void end_tag(flv_hnd_t *p_flv) {
  flv_buffer *c = p_flv->c;
  unsigned length = c->d_cur - p_flv->start;
  flv_rewrite_amf_be24(c, length, p_flv->start - 10);
  flv_put_be32(c, length + FLV_TAG_HEADER_SIZE);  // previous tag size
}

static int write_flv_header(flv_buffer *c) {
  flv_put_byte(c, 'F');
  flv_put_byte(c, 'L');
  flv_put_byte(c, 'V');
  flv_put_byte(c, 1);  // version
  flv_put_byte(c, 1);  // video only
  flv_put_be32(c, 9);  // header size
  flv_put_be32(c, 0);  // previous tag size of the first tag
  return flv_flush_data(c);
}

static void free_handle(flv_hnd_t *p_flv) {
  flv_destroy_writer(p_flv->c);
  lorv_free(p_flv->sei);
  lorv_free(p_flv);
}

static int open_file(const char *psz_filename, hnd_t *p_handle, cli_output_opt_t *opt) {
  *p_handle = NULL;
  flv_hnd_t *p_flv = (flv_hnd_t *)lorv_calloc(sizeof(*p_flv));
  if (!p_flv) return -1;
  p_flv->b_dts_compress = opt ? opt->use_dts_compress : 0;
  p_flv->c = flv_create_writer(psz_filename);
  if (!p_flv->c) {
    free_handle(p_flv);
    return -1;
  }
  if (write_flv_header(p_flv->c) < 0) {
    output_close(p_flv->c->fp, MODULE);
    free_handle(p_flv);
    return -1;
  }
  *p_handle = p_flv;
  return 0;
}

// File offset of the 8 value bytes of the AMF number about to be appended.
static uint64_t number_pos(flv_buffer *c) { return c->d_total + c->d_cur + 1; }

static int set_param(hnd_t handle, const lorv_param_t *p_param) {
  flv_hnd_t *p_flv = (flv_hnd_t *)handle;
  flv_buffer *c = p_flv->c;

  start_tag(p_flv, FLV_TAG_TYPE_META, 0);
  flv_put_byte(c, AMF_DATA_TYPE_STRING);
  flv_put_amf_string(c, "onMetaData");
  flv_put_byte(c, AMF_DATA_TYPE_MIXEDARRAY);
  flv_put_be32(c, 7);

  flv_put_amf_string(c, "width");
  flv_put_amf_double(c, p_param->width);
  flv_put_amf_string(c, "height");
  flv_put_amf_double(c, p_param->height);
  flv_put_amf_string(c, "framerate");
  if (!p_param->vfr_input && p_param->fps_den) {
    flv_put_amf_double(c, (double)p_param->fps_num / p_param->fps_den);
  } else {
    p_flv->i_framerate_pos = number_pos(c);
    flv_put_amf_double(c, 0);  // frame count / duration, at close
  }
  flv_put_amf_string(c, "videocodecid");
  flv_put_amf_double(c, FLV_CODECID_H264);
  flv_put_amf_string(c, "duration");
  p_flv->i_duration_pos = number_pos(c);
  flv_put_amf_double(c, 0);
  flv_put_amf_string(c, "filesize");
  p_flv->i_filesize_pos = number_pos(c);
  flv_put_amf_double(c, 0);
  flv_put_amf_string(c, "videodatarate");
  p_flv->i_bitrate_pos = number_pos(c);
  flv_put_amf_double(c, 0);

  flv_put_amf_string(c, "");
  flv_put_byte(c, AMF_DATA_TYPE_OBJECT_END);
  end_tag(p_flv);

  p_flv->i_fps_num = p_param->fps_num;
  p_flv->i_fps_den = p_param->fps_den;
  p_flv->d_timebase = p_param->timebase_den ? (double)p_param->timebase_num / p_param->timebase_den : 0;
  p_flv->b_vfr_input = p_param->vfr_input;
  p_flv->i_delay_frames = p_param->bframes ? (p_param->b_pyramid ? 2 : 1) : 0;
  return 0;
}

static int write_headers(hnd_t handle, const lorv_nal_t *p_nal) {
  flv_hnd_t *p_flv = (flv_hnd_t *)handle;
  flv_buffer *c = p_flv->c;

  uint8_t *avcc;
  int avcc_size = avcc_build(p_nal, &avcc, MODULE);
  if (avcc_size < 0) return -1;

  int sei_size = p_nal[2].payload_size;
  lorv_free(p_flv->sei);
  p_flv->sei = (uint8_t *)lorv_malloc(sei_size > 0 ? sei_size : 1);
  if (!p_flv->sei) {
    lorv_free(avcc);
    return -1;
  }
  memcpy(p_flv->sei, p_nal[2].payload, sei_size);
  p_flv->sei_len = sei_size;

  start_tag(p_flv, FLV_TAG_TYPE_VIDEO, 0);
  flv_put_byte(c, FLV_FRAME_KEY | FLV_CODECID_H264);
  flv_put_byte(c, 0);   // AVC sequence header
  flv_put_be24(c, 0);   // composition time
  flv_append_data(c, avcc, (unsigned)avcc_size);
  lorv_free(avcc);
  end_tag(p_flv);

  // The metadata tag goes out with this one.
  if (flv_flush_data(c) < 0) return -1;
  return sei_size + p_nal[0].payload_size + p_nal[1].payload_size;
}

// Milliseconds from ticks, rounded half up. Times far beyond what a tag can
// hold are held at +-2^60 ms, which the range check then refuses.
static int64_t ms_of(const flv_hnd_t *p_flv, int64_t t) {
  double ms = t * p_flv->d_timebase * 1000 + 0.5;
  const double limit = 1152921504606846976.0;
  if (!(ms > -limit)) return -(int64_t)limit;
  if (ms > limit) return (int64_t)limit;
  return (int64_t)ms;
}

// A tag's timestamp is a signed 32-bit count of milliseconds (about 24.8
// days) and its composition offset a signed 24-bit one (about 2.3 hours):
// refused beyond that rather than wrapped.
static int check_timestamps(int64_t dts, int64_t cts) {
  if (dts < INT32_MIN || dts > INT32_MAX || cts < INT32_MIN || cts > INT32_MAX) {
    lorv_cli_log(MODULE, 0, "timestamp of %" PRId64 " ms is beyond what FLV can hold (%" PRId32 " ms)\n",
                 dts < INT32_MIN || dts > INT32_MAX ? dts : cts, INT32_MAX);
    return -1;
  }
  if (cts - dts < -0x800000 || cts - dts > 0x7fffff) {
    lorv_cli_log(MODULE, 0, "composition offset of %" PRId64 " ms is beyond what FLV can hold (%d ms)\n",
                 cts - dts, 0x7fffff);
    return -1;
  }
  return 0;
}

static int write_frame(hnd_t handle, const uint8_t *p_nalu, int i_size, const lorv_picture_t *p_picture) {
  flv_hnd_t *p_flv = (flv_hnd_t *)handle;
  flv_buffer *c = p_flv->c;
  int64_t dts, cts;

  // The tag's 24-bit size must hold the 5-byte video header and the units.
  if ((int64_t)i_size + p_flv->sei_len + 5 > 0xffffff) {
    lorv_cli_log(MODULE, 0, "frame of %d bytes is too large for an FLV tag\n", i_size);
    return -1;
  }

  if (!p_flv->i_framenum) {
    p_flv->i_init_delta = -p_picture->dts;
    if (!p_flv->b_dts_compress && p_flv->i_init_delta)
      lorv_cli_log(MODULE, 2, "initial delay %" PRId64 " ms\n", ms_of(p_flv, p_picture->pts + p_flv->i_init_delta));
  }

  if (p_flv->b_dts_compress) {
    if (p_flv->i_framenum == 1) p_flv->i_delay_time = ms_of(p_flv, p_picture->dts + p_flv->i_init_delta);
    // The first frames are spread evenly from 0 up to the real DTS line.
    if (p_flv->i_framenum > (uint64_t)p_flv->i_delay_frames)
      dts = ms_of(p_flv, p_picture->dts);
    else
      dts = (int64_t)p_flv->i_framenum * p_flv->i_delay_time / (p_flv->i_delay_frames + 1);
    cts = ms_of(p_flv, p_picture->pts);
  } else {
    dts = ms_of(p_flv, p_picture->dts + p_flv->i_init_delta);
    cts = ms_of(p_flv, p_picture->pts + p_flv->i_init_delta);
  }

  if (check_timestamps(dts, cts)) return -1;

  if (p_flv->i_framenum) {
    if (p_flv->i_prev_dts == dts)
      lorv_cli_log(MODULE, 1,
                   "duplicate DTS %" PRId64 " generated by rounding\n"
                   "               decoding framerate cannot exceed 1000fps\n",
                   dts);
    if (p_flv->i_prev_cts == cts)
      lorv_cli_log(MODULE, 1,
                   "duplicate CTS %" PRId64 " generated by rounding\n"
                   "               composition framerate cannot exceed 1000fps\n",
                   cts);
  }
  p_flv->i_prev_dts = dts;
  p_flv->i_prev_cts = cts;

  start_tag(p_flv, FLV_TAG_TYPE_VIDEO, dts);
  flv_put_byte(c, (p_picture->keyframe ? FLV_FRAME_KEY : FLV_FRAME_INTER) | FLV_CODECID_H264);
  flv_put_byte(c, 1);  // AVC NAL units
  flv_put_be24(c, (uint32_t)(cts - dts) & 0xffffff);  // composition offset, signed 24-bit
  if (p_flv->sei) {
    flv_append_data(c, p_flv->sei, (unsigned)p_flv->sei_len);
    lorv_free(p_flv->sei);
    p_flv->sei = NULL;
    p_flv->sei_len = 0;
  }
  flv_append_data(c, p_nalu, (unsigned)i_size);
  end_tag(p_flv);

  if (flv_flush_data(c) < 0) return -1;
  p_flv->i_framenum++;
  return i_size;
}

static void patch_double(flv_hnd_t *p_flv, uint64_t pos, double value, int *ret) {
  uint8_t b[8];
  uint64_t u = flv_dbl2int(value);
  for (int i = 0; i < 8; i++) b[i] = (uint8_t)(u >> (56 - 8 * i));
  if (output_patch(p_flv->c->fp, (long long)pos, b, 8, MODULE) < 0) *ret = -1;
}

static int close_file(hnd_t handle, int64_t largest_pts, int64_t second_largest_pts) {
  flv_hnd_t *p_flv = (flv_hnd_t *)handle;
  if (!p_flv) return 0;
  flv_buffer *c = p_flv->c;

  int ret = flv_flush_data(c);
  double total_duration = (2 * largest_pts - second_largest_pts) * p_flv->d_timebase;

  if (!ret && output_is_seekable(c->fp) && total_duration > 0 && p_flv->i_duration_pos) {
    double filesize = (double)c->d_total;
    if (p_flv->i_framerate_pos)
      patch_double(p_flv, p_flv->i_framerate_pos, (double)p_flv->i_framenum / total_duration, &ret);
    patch_double(p_flv, p_flv->i_duration_pos, total_duration, &ret);
    patch_double(p_flv, p_flv->i_filesize_pos, filesize, &ret);
    patch_double(p_flv, p_flv->i_bitrate_pos, filesize * 8 / (total_duration * 1000), &ret);
  }

  if (output_close(c->fp, MODULE) < 0) ret = -1;
  free_handle(p_flv);
  return ret;
}

const cli_output_t flv_output = {open_file, set_param, write_headers, write_frame, close_file};
