// The parts of AviSynth's C interface (avisynth_c) that the AviSynth reader uses: values, video info, frames, pixel types and the entry points it looks up at run time.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Interface version asked of avs_create_script_environment.
#define AVS_INTERFACE_VERSION 2

typedef struct AVS_Clip AVS_Clip;
typedef struct AVS_ScriptEnvironment AVS_ScriptEnvironment;

// A script value. `type` is one character: 'a' array, 'c' clip, 'b' bool,
// 'i' int, 'f' float, 's' string, 'v' void, 'e' error (its text in
// d.string). Clips are only reached through avs_take_clip.
typedef struct AVS_Value AVS_Value;
struct AVS_Value {
  short type;
  short array_size;
  union {
    void *clip;
    char boolean;
    int integer;
    float floating_pt;
    const char *string;
    const AVS_Value *array;
  } d;
};

typedef struct {
  int width;  // 0: the clip has no video
  int height;
  unsigned fps_numerator;
  unsigned fps_denominator;
  int num_frames;
  int pixel_type;  // AVS_CS_*
  int audio_samples_per_second;
  int sample_type;
  int64_t num_audio_samples;
  int nchannels;
  int image_type;  // AVS_IT_*
} AVS_VideoInfo;

// Frames as the classic interface lays them out. Newer libraries export
// avs_get_pitch_p / avs_get_read_ptr_p and may lay frames out differently;
// the reader prefers those accessors when the library has them.
typedef struct {
  uint8_t *data;
  int data_size;
  volatile long sequence_number;
  volatile long refcount;
} AVS_VideoFrameBuffer;

typedef struct {
  volatile long refcount;
  AVS_VideoFrameBuffer *vfb;
  int offset;  // of the first (or only) plane, from vfb->data
  int pitch;
  int row_size;
  int height;
  int offsetU;
  int offsetV;
  int pitchUV;
  int row_sizeUV;
  int heightUV;
} AVS_VideoFrame;

// Pixel types. Planar YUV types are tested through AVS_CS_PLANAR_MASK so
// that the order of the chroma planes in memory does not matter.
#define AVS_CS_BGR (1 << 28)
#define AVS_CS_YUV (1 << 29)
#define AVS_CS_INTERLEAVED (1 << 30)
#define AVS_CS_PLANAR ((int)(1u << 31))

#define AVS_CS_SUB_WIDTH_MASK (7 << 0)
#define AVS_CS_SUB_WIDTH_1 (3 << 0)
#define AVS_CS_SUB_WIDTH_2 (0 << 0)
#define AVS_CS_VPLANEFIRST (1 << 3)
#define AVS_CS_UPLANEFIRST (1 << 4)
#define AVS_CS_SUB_HEIGHT_MASK (7 << 8)
#define AVS_CS_SUB_HEIGHT_1 (3 << 8)
#define AVS_CS_SUB_HEIGHT_2 (0 << 8)
#define AVS_CS_SAMPLE_BITS_MASK (7 << 16)
#define AVS_CS_SAMPLE_BITS_8 (0 << 16)

#define AVS_CS_PLANAR_MASK                                                                    \
  (AVS_CS_PLANAR | AVS_CS_INTERLEAVED | AVS_CS_YUV | AVS_CS_BGR | AVS_CS_SAMPLE_BITS_MASK | \
   AVS_CS_SUB_HEIGHT_MASK | AVS_CS_SUB_WIDTH_MASK)
#define AVS_CS_PLANAR_FILTER (~(AVS_CS_VPLANEFIRST | AVS_CS_UPLANEFIRST))

#define AVS_CS_UNKNOWN 0
#define AVS_CS_BGR24 ((1 << 0) | AVS_CS_BGR | AVS_CS_INTERLEAVED)
#define AVS_CS_BGR32 ((1 << 1) | AVS_CS_BGR | AVS_CS_INTERLEAVED)
#define AVS_CS_YUY2 ((1 << 2) | AVS_CS_YUV | AVS_CS_INTERLEAVED)
#define AVS_CS_YV24                                                                    \
  (AVS_CS_PLANAR | AVS_CS_YUV | AVS_CS_SAMPLE_BITS_8 | AVS_CS_VPLANEFIRST | AVS_CS_SUB_HEIGHT_1 | \
   AVS_CS_SUB_WIDTH_1)
#define AVS_CS_YV16                                                                    \
  (AVS_CS_PLANAR | AVS_CS_YUV | AVS_CS_SAMPLE_BITS_8 | AVS_CS_VPLANEFIRST | AVS_CS_SUB_HEIGHT_1 | \
   AVS_CS_SUB_WIDTH_2)
#define AVS_CS_YV12                                                                    \
  (AVS_CS_PLANAR | AVS_CS_YUV | AVS_CS_SAMPLE_BITS_8 | AVS_CS_VPLANEFIRST | AVS_CS_SUB_HEIGHT_2 | \
   AVS_CS_SUB_WIDTH_2)
#define AVS_CS_I420                                                                    \
  (AVS_CS_PLANAR | AVS_CS_YUV | AVS_CS_SAMPLE_BITS_8 | AVS_CS_UPLANEFIRST | AVS_CS_SUB_HEIGHT_2 | \
   AVS_CS_SUB_WIDTH_2)
#define AVS_CS_Y8 (AVS_CS_PLANAR | AVS_CS_INTERLEAVED | AVS_CS_YUV | AVS_CS_SAMPLE_BITS_8)

// Image types.
#define AVS_IT_BFF (1 << 0)
#define AVS_IT_TFF (1 << 1)
#define AVS_IT_FIELDBASED (1 << 2)

// Plane selectors of the frame accessors.
#define AVS_PLANAR_Y (1 << 0)
#define AVS_PLANAR_U (1 << 1)
#define AVS_PLANAR_V (1 << 2)

// Entry points, as the library exports them.
typedef const char *(*avs_clip_get_error_func)(AVS_Clip *);
typedef AVS_ScriptEnvironment *(*avs_create_script_environment_func)(int version);
typedef void (*avs_delete_script_environment_func)(AVS_ScriptEnvironment *);
typedef const char *(*avs_get_error_func)(AVS_ScriptEnvironment *);
typedef AVS_VideoFrame *(*avs_get_frame_func)(AVS_Clip *, int n);
typedef const AVS_VideoInfo *(*avs_get_video_info_func)(AVS_Clip *);
typedef int (*avs_function_exists_func)(AVS_ScriptEnvironment *, const char *name);
typedef AVS_Value (*avs_invoke_func)(AVS_ScriptEnvironment *, const char *name, AVS_Value args,
                                     const char **arg_names);
typedef void (*avs_release_clip_func)(AVS_Clip *);
typedef void (*avs_release_value_func)(AVS_Value);
typedef void (*avs_release_video_frame_func)(AVS_VideoFrame *);
typedef AVS_Clip *(*avs_take_clip_func)(AVS_Value, AVS_ScriptEnvironment *);
typedef int (*avs_get_pitch_p_func)(const AVS_VideoFrame *, int plane);
typedef const uint8_t *(*avs_get_read_ptr_p_func)(const AVS_VideoFrame *, int plane);

// Value helpers (the interface defines these inline, not as entry points).
static inline AVS_Value avs_value_void(void) {
  AVS_Value v;
  v.type = 'v';
  v.array_size = 0;
  v.d.clip = 0;
  return v;
}
static inline AVS_Value avs_value_bool(int b) {
  AVS_Value v = avs_value_void();
  v.type = 'b';
  v.d.boolean = b != 0;
  return v;
}
static inline AVS_Value avs_value_string(const char *s) {
  AVS_Value v = avs_value_void();
  v.type = 's';
  v.d.string = s;
  return v;
}
static inline AVS_Value avs_value_array(const AVS_Value *values, int count) {
  AVS_Value v = avs_value_void();
  v.type = 'a';
  v.array_size = (short)count;
  v.d.array = values;
  return v;
}
static inline int avs_value_is_error(AVS_Value v) { return v.type == 'e'; }
static inline int avs_value_is_clip(AVS_Value v) { return v.type == 'c'; }
static inline int avs_value_is_int(AVS_Value v) { return v.type == 'i'; }
static inline int avs_value_is_float(AVS_Value v) { return v.type == 'f'; }
static inline const char *avs_value_error(AVS_Value v) { return v.type == 'e' ? v.d.string : 0; }

// Video-info predicates.
static inline int avs_vi_has_video(const AVS_VideoInfo *vi) { return vi->width != 0; }
static inline int avs_vi_is_rgb(const AVS_VideoInfo *vi) { return !!(vi->pixel_type & AVS_CS_BGR); }
static inline int avs_vi_is_yuv(const AVS_VideoInfo *vi) { return !!(vi->pixel_type & AVS_CS_YUV); }
static inline int avs_vi_is_rgb24(const AVS_VideoInfo *vi) {
  return (vi->pixel_type & AVS_CS_BGR24) == AVS_CS_BGR24 &&
         (vi->pixel_type & AVS_CS_SAMPLE_BITS_MASK) == AVS_CS_SAMPLE_BITS_8;
}
static inline int avs_vi_is_rgb32(const AVS_VideoInfo *vi) {
  return (vi->pixel_type & AVS_CS_BGR32) == AVS_CS_BGR32 &&
         (vi->pixel_type & AVS_CS_SAMPLE_BITS_MASK) == AVS_CS_SAMPLE_BITS_8;
}
static inline int avs_vi_is_planar_type(const AVS_VideoInfo *vi, int type) {
  return (vi->pixel_type & AVS_CS_PLANAR_MASK) == (type & AVS_CS_PLANAR_FILTER);
}
// YV12 and I420 differ only in the order of their chroma planes.
static inline int avs_vi_is_yv12(const AVS_VideoInfo *vi) { return avs_vi_is_planar_type(vi, AVS_CS_YV12); }
static inline int avs_vi_is_yv16(const AVS_VideoInfo *vi) { return avs_vi_is_planar_type(vi, AVS_CS_YV16); }
static inline int avs_vi_is_yv24(const AVS_VideoInfo *vi) { return avs_vi_is_planar_type(vi, AVS_CS_YV24); }
static inline int avs_vi_is_field_based(const AVS_VideoInfo *vi) { return !!(vi->image_type & AVS_IT_FIELDBASED); }
static inline int avs_vi_is_tff(const AVS_VideoInfo *vi) { return !!(vi->image_type & AVS_IT_TFF); }

#ifdef __cplusplus
}
#endif
