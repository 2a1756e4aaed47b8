// AviSynth reader: loads the AviSynth library at run time, opens a script or a source file through it, converts colour space and range with AviSynth's own functions, and serves its frames in place.
#include <dlfcn.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/log.h"
#include "base/mem.h"
#include "input/avs_api.h"
#include "input/input.h"

#define FAIL_IF_ERROR(cond, ...)              \
  do {                                        \
    if (cond) {                               \
      lorv_cli_log("avs", 0, __VA_ARGS__);    \
      goto fail;                              \
    }                                         \
  } while (0)

namespace {

// The library's entry points. The first two may be missing; so may the
// frame accessors, which only newer libraries export.
struct avs_api_t {
  avs_delete_script_environment_func avs_delete_script_environment;
  avs_get_error_func avs_get_error;
  avs_get_pitch_p_func avs_get_pitch_p;
  avs_get_read_ptr_p_func avs_get_read_ptr_p;
  avs_clip_get_error_func avs_clip_get_error;
  avs_create_script_environment_func avs_create_script_environment;
  avs_get_frame_func avs_get_frame;
  avs_get_video_info_func avs_get_video_info;
  avs_function_exists_func avs_function_exists;
  avs_invoke_func avs_invoke;
  avs_release_clip_func avs_release_clip;
  avs_release_value_func avs_release_value;
  avs_release_video_frame_func avs_release_video_frame;
  avs_take_clip_func avs_take_clip;
};

struct avs_symbol_t {
  const char *name;
  size_t offset;
  int required;
};

const avs_symbol_t avs_symbols[] = {
    {"avs_delete_script_environment", offsetof(avs_api_t, avs_delete_script_environment), 0},
    {"avs_get_error", offsetof(avs_api_t, avs_get_error), 0},
    {"avs_get_pitch_p", offsetof(avs_api_t, avs_get_pitch_p), 0},
    {"avs_get_read_ptr_p", offsetof(avs_api_t, avs_get_read_ptr_p), 0},
    {"avs_clip_get_error", offsetof(avs_api_t, avs_clip_get_error), 1},
    {"avs_create_script_environment", offsetof(avs_api_t, avs_create_script_environment), 1},
    {"avs_get_frame", offsetof(avs_api_t, avs_get_frame), 1},
    {"avs_get_video_info", offsetof(avs_api_t, avs_get_video_info), 1},
    {"avs_function_exists", offsetof(avs_api_t, avs_function_exists), 1},
    {"avs_invoke", offsetof(avs_api_t, avs_invoke), 1},
    {"avs_release_clip", offsetof(avs_api_t, avs_release_clip), 1},
    {"avs_release_value", offsetof(avs_api_t, avs_release_value), 1},
    {"avs_release_video_frame", offsetof(avs_api_t, avs_release_video_frame), 1},
    {"avs_take_clip", offsetof(avs_api_t, avs_take_clip), 1},
};

// Names the AviSynth library goes by on Linux, tried in this order. A path
// in LORV_AVISYNTH_LIB replaces the search (the tests point it at a fake).
const char *const avs_library_names[] = {
    "libavisynth.so",   "libavisynth.so.11", "libavisynth.so.10", "libavisynth.so.9",
    "libavisynth.so.8", "libavisynth.so.3",  nullptr,
};
const char *const avs_library_env = "LORV_AVISYNTH_LIB";

struct avs_hnd_t {
  void *library;
  AVS_ScriptEnvironment *env;
  AVS_Clip *clip;
  int num_frames;
  avs_api_t func;
};

// Source functions are tried in this order, after the one that suits the
// extension.
const char *const avs_source_filters[] = {"FFmpegSource2", "DSS2", "DirectShowSource"};
#define AVS_MAX_SOURCE_TRIES 5

int load_library(avs_hnd_t *h) {
  const char *path = getenv(avs_library_env);
  if (path && *path) {
    h->library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  } else {
    for (int i = 0; avs_library_names[i] && !h->library; i++)
      h->library = dlopen(avs_library_names[i], RTLD_NOW | RTLD_LOCAL);
  }
  if (!h->library) return -1;
  for (const avs_symbol_t &s : avs_symbols) {
    void *address = dlsym(h->library, s.name);
    if (!address && s.required) {
      dlclose(h->library);
      h->library = nullptr;
      return -1;
    }
    memcpy((char *)&h->func + s.offset, &address, sizeof(address));
  }
  return 0;
}

void unload(avs_hnd_t *h) {
  if (h->clip) h->func.avs_release_clip(h->clip);
  if (h->env && h->func.avs_delete_script_environment) h->func.avs_delete_script_environment(h->env);
  if (h->library) dlclose(h->library);
  lorv_free(h);
}

// Version of the library from its VersionNumber function; 0 when it cannot
// be had (the reason has been logged).
float avs_version(avs_hnd_t *h) {
  if (!h->func.avs_function_exists(h->env, "VersionNumber")) {
    lorv_cli_log("avs", 0, "VersionNumber does not exist\n");
    return 0;
  }
  AVS_Value ver = h->func.avs_invoke(h->env, "VersionNumber", avs_value_array(nullptr, 0), nullptr);
  float version = 0;
  if (avs_value_is_error(ver))
    lorv_cli_log("avs", 0, "unable to determine avisynth version: %s\n", avs_value_error(ver));
  else if (avs_value_is_float(ver))
    version = ver.d.floating_pt;
  else if (avs_value_is_int(ver))
    version = (float)ver.d.integer;
  else
    lorv_cli_log("avs", 0, "VersionNumber did not return a float value\n");
  h->func.avs_release_value(ver);
  return version;
}

// Opens a file that is not a script with the first source function that
// accepts it: 0 with its result in *res, -1 when none did.
int open_with_source_filter(avs_hnd_t *h, char *filename, AVS_Value *res) {
  const char *filters[AVS_MAX_SOURCE_TRIES];
  int count = 0;
  const char *ext = get_filename_extension(filename);
  if (!strcasecmp(ext, "avi")) filters[count++] = "AVISource";
  if (!strcasecmp(ext, "d2v")) filters[count++] = "MPEG2Source";
  if (!strcasecmp(ext, "dga")) filters[count++] = "AVCSource";
  for (const char *f : avs_source_filters) filters[count++] = f;

  for (int i = 0; i < count; i++) {
    lorv_cli_log("avs", 2, "trying %s... ", filters[i]);
    if (!h->func.avs_function_exists(h->env, filters[i])) {
      lorv_cli_printf(2, "not found\n");
      continue;
    }
    if (!strncasecmp(filters[i], "FFmpegSource", 12)) {
      lorv_cli_printf(2, "indexing... ");
      fflush(stderr);
    }
    AVS_Value v = h->func.avs_invoke(h->env, filters[i], avs_value_string(filename), nullptr);
    if (!avs_value_is_error(v)) {
      lorv_cli_printf(2, "succeeded\n");
      *res = v;
      return 0;
    }
    lorv_cli_printf(2, "failed\n");
    h->func.avs_release_value(v);
  }
  return -1;
}

// Makes the clip of `value`, the result of a filter applied to the current
// clip, the current one: the old clip and the old value are released, *res
// becomes `value` and *vi its video information. An error value, or any
// other value that is not a clip, is released and refused with -1.
int replace_clip(avs_hnd_t *h, AVS_Value value, AVS_Value *res, const AVS_VideoInfo **vi) {
  if (!avs_value_is_clip(value)) {
    h->func.avs_release_value(value);
    return -1;
  }
  h->func.avs_release_clip(h->clip);
  h->clip = h->func.avs_take_clip(value, h->env);
  h->func.avs_release_value(*res);
  *res = value;
  *vi = h->func.avs_get_video_info(h->clip);
  return 0;
}

int output_is_420(int csp) { return csp >= LORV_CSP_I420 && csp <= LORV_CSP_NV12; }
int output_is_422(int csp) { return csp >= LORV_CSP_I422 && csp <= LORV_CSP_NV16; }
int output_is_444(int csp) { return csp == LORV_CSP_I444 || csp == LORV_CSP_YV24; }
int output_is_rgb(int csp) { return csp >= LORV_CSP_BGR && csp <= LORV_CSP_RGB; }

// Brings the clip to the planar layout or RGB family of the output colour
// space with ConvertToYV12/YV16/YV24/RGB.
int convert_colorspace(avs_hnd_t *h, float version, video_info_t *info, cli_input_opt_t *opt,
                       AVS_Value *res, const AVS_VideoInfo **p_vi) {
  const AVS_VideoInfo *vi = *p_vi;
  int csp = opt->output_csp & LORV_CSP_MASK;
  if (!((output_is_420(csp) && !avs_vi_is_yv12(vi)) || (output_is_422(csp) && !avs_vi_is_yv16(vi)) ||
        (output_is_444(csp) && !avs_vi_is_yv24(vi)) || (output_is_rgb(csp) && !avs_vi_is_rgb(vi))))
    return 0;
  const char *name = output_is_420(csp)   ? "YV12"
                     : output_is_422(csp) ? "YV16"
                     : output_is_444(csp) ? "YV24"
                                          : "RGB";
  // The library gives its version as a float: compare in float, so that
  // 2.6 passes.
  if (version < 2.6f && (output_is_422(csp) || output_is_444(csp))) {
    lorv_cli_log("avs", 0, "avisynth >= 2.6 is required for i422/i444 output\n");
    return -1;
  }
  lorv_cli_log("avs", 1, "converting input clip to %s\n", name);
  if (!output_is_444(csp) && !output_is_rgb(csp) && (vi->width & 1)) {
    lorv_cli_log("avs", 0, "input clip width not divisible by 2 (%dx%d)\n", vi->width, vi->height);
    return -1;
  }
  if (output_is_420(csp) && info->interlaced && (vi->height & 3)) {
    lorv_cli_log("avs", 0, "input clip height not divisible by 4 (%dx%d)\n", vi->width, vi->height);
    return -1;
  }
  if ((output_is_420(csp) || info->interlaced) && (vi->height & 1)) {
    lorv_cli_log("avs", 0, "input clip height not divisible by 2 (%dx%d)\n", vi->width, vi->height);
    return -1;
  }

  char function[16];
  snprintf(function, sizeof(function), "ConvertTo%s", name);
  AVS_Value args[3] = {*res, avs_value_bool(info->interlaced), avs_value_void()};
  const char *arg_names[3] = {nullptr, "interlaced", "matrix"};
  int arg_count = 2;
  char matrix[8];
  int yuv_to_rgb = avs_vi_is_yuv(vi) && output_is_rgb(csp);
  int rgb_to_yuv = avs_vi_is_rgb(vi) && !output_is_rgb(csp);
  if (version >= 2.56f && (yuv_to_rgb || rgb_to_yuv)) {
    // The matrix is for the YUV side: the input's range from YUV, the
    // output's to YUV. The clip then has the output's range.
    int pc = yuv_to_rgb ? opt->input_range == 1 : opt->output_range == 1;
    snprintf(matrix, sizeof(matrix), "%s601", pc ? "PC." : "Rec");
    args[arg_count++] = avs_value_string(matrix);
    opt->input_range = opt->output_range;
  }
  AVS_Value converted = h->func.avs_invoke(h->env, function, avs_value_array(args, arg_count), arg_names);
  if (replace_clip(h, converted, res, p_vi)) {
    lorv_cli_log("avs", 0, "couldn't convert input clip to %s\n", name);
    return -1;
  }
  return 0;
}

// TV<->PC level conversion of a YUV clip whose range is not the output's.
int convert_range(avs_hnd_t *h, cli_input_opt_t *opt, AVS_Value *res, const AVS_VideoInfo **vi) {
  if (!avs_vi_is_yuv(*vi) || opt->output_range == -1 || (opt->input_range == 1) == opt->output_range)
    return 0;
  const char *levels = opt->output_range == 1 ? "TV->PC" : "PC->TV";
  lorv_cli_log("avs", 1, "performing %s conversion\n", levels);
  AVS_Value args[2] = {*res, avs_value_string(levels)};
  const char *arg_names[2] = {nullptr, "levels"};
  AVS_Value ranged = h->func.avs_invoke(h->env, "ColorYUV", avs_value_array(args, 2), arg_names);
  if (avs_value_is_error(ranged)) {
    lorv_cli_log("avs", 0, "couldn't convert range: %s\n", avs_value_error(ranged));
    h->func.avs_release_value(ranged);
    return -1;
  }
  if (replace_clip(h, ranged, res, vi)) {
    lorv_cli_log("avs", 0, "couldn't convert range: %s\n", "ColorYUV did not return a clip");
    return -1;
  }
  opt->input_range = opt->output_range;
  return 0;
}

int open_file(char *psz_filename, hnd_t *p_handle, video_info_t *info, cli_input_opt_t *opt) {
  FILE *fh = fopen(psz_filename, "r");
  if (!fh) return -1;
  int b_regular = cli_is_regular_file(fh);
  fclose(fh);
  if (!b_regular) {
    lorv_cli_log("avs", 0, "AVS input is incompatible with non-regular file `%s'\n", psz_filename);
    return -1;
  }

  avs_hnd_t *h = (avs_hnd_t *)lorv_calloc(sizeof(avs_hnd_t));
  if (!h) return -1;
  // The value that holds the current clip (void until there is one).
  AVS_Value res = avs_value_void();
  const AVS_VideoInfo *vi = nullptr;
  float version;

  if (load_library(h)) {
    lorv_cli_log("avs", 0, "failed to load avisynth\n");
    goto fail;
  }
  h->env = h->func.avs_create_script_environment(AVS_INTERFACE_VERSION);
  if (h->env && h->func.avs_get_error) {
    const char *error = h->func.avs_get_error(h->env);
    FAIL_IF_ERROR(error, "%s\n", error);
  }
  // A library that made no environment and gave no reason is as good as none.
  FAIL_IF_ERROR(!h->env, "failed to load avisynth\n");

  version = avs_version(h);
  if (version <= 0) goto fail;
  lorv_cli_log("avs", 3, "using avisynth version %.2f\n", version);

  if (!strcasecmp(get_filename_extension(psz_filename), "avs")) {
    res = h->func.avs_invoke(h->env, "Import", avs_value_string(psz_filename), nullptr);
    FAIL_IF_ERROR(avs_value_is_error(res), "%s\n", avs_value_error(res));
    // A script written for multithreaded AviSynth needs a Distributor at its end.
    AVS_Value mt_mode = h->func.avs_invoke(h->env, "GetMTMode", avs_value_bool(0), nullptr);
    int mode = avs_value_is_int(mt_mode) ? mt_mode.d.integer : 0;
    h->func.avs_release_value(mt_mode);
    if (mode > 0 && mode < 5) {
      AVS_Value distributed = h->func.avs_invoke(h->env, "Distributor", res, nullptr);
      h->func.avs_release_value(res);
      res = distributed;
    }
  } else {
    FAIL_IF_ERROR(open_with_source_filter(h, psz_filename, &res),
                  "unable to find source filter to open `%s'\n", psz_filename);
  }

  FAIL_IF_ERROR(!avs_value_is_clip(res), "`%s' didn't return a video clip\n", psz_filename);
  h->clip = h->func.avs_take_clip(res, h->env);
  vi = h->func.avs_get_video_info(h->clip);
  FAIL_IF_ERROR(!vi || !avs_vi_has_video(vi), "`%s' has no video data\n", psz_filename);

  if (avs_vi_is_field_based(vi)) {
    lorv_cli_log("avs", 1, "detected fieldbased (separated) input, weaving to frames\n");
    AVS_Value woven = h->func.avs_invoke(h->env, "Weave", res, nullptr);
    FAIL_IF_ERROR(replace_clip(h, woven, &res, &vi), "couldn't weave fields into frames\n");
    info->interlaced = 1;
    info->tff = avs_vi_is_tff(vi);
  }

  if (convert_colorspace(h, version, info, opt, &res, &vi) || convert_range(h, opt, &res, &vi)) goto fail;

  h->func.avs_release_value(res);

  info->width = vi->width;
  info->height = vi->height;
  info->fps_num = vi->fps_numerator;
  info->fps_den = vi->fps_denominator;
  h->num_frames = info->num_frames = vi->num_frames;
  info->thread_safe = 1;
  info->vfr = 0;
  if (avs_vi_is_rgb32(vi))
    info->csp = LORV_CSP_BGRA | LORV_CSP_VFLIP;
  else if (avs_vi_is_rgb24(vi))
    info->csp = LORV_CSP_BGR | LORV_CSP_VFLIP;
  else if (avs_vi_is_yv24(vi))
    info->csp = LORV_CSP_I444;
  else if (avs_vi_is_yv16(vi))
    info->csp = LORV_CSP_I422;
  else if (avs_vi_is_yv12(vi))
    info->csp = LORV_CSP_I420;
  else
    info->csp = LORV_CSP_NONE;

  *p_handle = h;
  return 0;

fail:
  if (h->library) h->func.avs_release_value(res);
  unload(h);
  return -1;
}

// The planes point into AviSynth's frames: nothing to allocate.
int picture_alloc(cli_pic_t *pic, int csp, int width, int height) {
  memset(pic, 0, sizeof(*pic));
  pic->img.csp = csp;
  pic->img.width = width;
  pic->img.height = height;
  pic->img.planes = cli_csp_is_invalid(csp) ? 0 : cli_csps[csp & LORV_CSP_MASK].planes;
  return 0;
}

const uint8_t *frame_read_ptr(const avs_hnd_t *h, const AVS_VideoFrame *frame, int plane) {
  if (h->func.avs_get_read_ptr_p) return h->func.avs_get_read_ptr_p(frame, plane);
  switch (plane) {
    case AVS_PLANAR_U: return frame->vfb->data + frame->offsetU;
    case AVS_PLANAR_V: return frame->vfb->data + frame->offsetV;
    default: return frame->vfb->data + frame->offset;
  }
}

int frame_pitch(const avs_hnd_t *h, const AVS_VideoFrame *frame, int plane) {
  if (h->func.avs_get_pitch_p) return h->func.avs_get_pitch_p(frame, plane);
  return plane == AVS_PLANAR_U || plane == AVS_PLANAR_V ? frame->pitchUV : frame->pitch;
}

int read_frame(cli_pic_t *pic, hnd_t handle, int i_frame) {
  static const int planes[3] = {AVS_PLANAR_Y, AVS_PLANAR_U, AVS_PLANAR_V};
  avs_hnd_t *h = (avs_hnd_t *)handle;
  if (i_frame < 0 || i_frame >= h->num_frames) return -1;
  AVS_VideoFrame *frame = h->func.avs_get_frame(h->clip, i_frame);
  const char *error = h->func.avs_clip_get_error(h->clip);
  if (error || !frame) {
    if (frame) h->func.avs_release_video_frame(frame);
    pic->opaque = nullptr;
    lorv_cli_log("avs", 0, "%s occurred while reading frame %d\n", error ? error : "an error", i_frame);
    return -1;
  }
  pic->opaque = frame;
  for (int i = 0; i < pic->img.planes && i < 3; i++) {
    // Only the encoder reads the planes; the frame stays AviSynth's.
    pic->img.plane[i] = (uint8_t *)frame_read_ptr(h, frame, planes[i]);
    pic->img.stride[i] = frame_pitch(h, frame, planes[i]);
  }
  return 0;
}

int release_frame(cli_pic_t *pic, hnd_t handle) {
  avs_hnd_t *h = (avs_hnd_t *)handle;
  if (pic->opaque) h->func.avs_release_video_frame((AVS_VideoFrame *)pic->opaque);
  pic->opaque = nullptr;
  return 0;
}

void picture_clean(cli_pic_t *pic) { memset(pic, 0, sizeof(*pic)); }

int close_file(hnd_t handle) {
  unload((avs_hnd_t *)handle);
  return 0;
}

}  // namespace

cli_input_t avs_input = {open_file, picture_alloc, read_frame, release_frame, picture_clean, close_file};
