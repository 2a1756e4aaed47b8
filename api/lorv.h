/* Public interface of the lorv encoder: parameter block, pictures, NAL units and calls. */
#ifndef LORV_LORV_H
#define LORV_LORV_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Interface build number, printed as "core %d". Bumped whenever a record
 * below changes shape or a call changes its meaning; the shared library's
 * soname (liblorv.so.<build>) follows it. */
#define LORV_BUILD 1

/* The calls below are the only symbols the shared library exports; the
 * library is built with every other symbol hidden. */
#if defined(__GNUC__) || defined(__clang__)
#define LORV_API __attribute__((visibility("default")))
#else
#define LORV_API
#endif

/* Encoder handle; its contents are private to the encoder. */
typedef struct lorv_t lorv_t;
typedef struct lorv_param_t lorv_param_t;

/* ---- Colour spaces ---------------------------------------------------- */

/* Field `csp` of the parameter block and of pictures: the low byte is the
 * layout, the two flags sit above it. 0 is "none". */
#define LORV_CSP_MASK 0x00ff
#define LORV_CSP_NONE 0x0000
#define LORV_CSP_I420 0x0001 /* 4:2:0, Y U V */
#define LORV_CSP_YV12 0x0002 /* 4:2:0, Y V U */
#define LORV_CSP_NV12 0x0003 /* 4:2:0, Y then interleaved U,V */
#define LORV_CSP_I422 0x0004 /* 4:2:2, Y U V */
#define LORV_CSP_YV16 0x0005 /* 4:2:2, Y V U */
#define LORV_CSP_NV16 0x0006 /* 4:2:2, Y then interleaved U,V */
#define LORV_CSP_I444 0x0007 /* 4:4:4, Y U V */
#define LORV_CSP_YV24 0x0008 /* 4:4:4, Y V U */
#define LORV_CSP_BGR 0x0009  /* packed B G R, 3 bytes per pixel */
#define LORV_CSP_BGRA 0x000a /* packed B G R A, 4 bytes per pixel */
#define LORV_CSP_RGB 0x000b  /* packed R G B, 3 bytes per pixel */
#define LORV_CSP_MAX 0x000c  /* codes are valid below this */
#define LORV_CSP_VFLIP 0x1000      /* stored bottom-up */
#define LORV_CSP_HIGH_DEPTH 0x2000 /* 16-bit samples */

/* Names of the colour-space codes, indexed by code (entry 0 is empty),
 * ended by a null entry. */
static const char *const lorv_csp_names[] = {"",     "i420", "yv12", "nv12", "i422", "yv16", "nv16",
                                             "i444", "yv24", "bgr",  "bgra", "rgb",  0};

/* ---- Enumerated settings ---------------------------------------------- */

/* Partition bits of `analyse_intra` and `analyse_inter`. */
#define LORV_ANALYSE_I4x4 0x0001
#define LORV_ANALYSE_I8x8 0x0002
#define LORV_ANALYSE_PSUB16x16 0x0010 /* P 8x8, 16x8, 8x16 */
#define LORV_ANALYSE_PSUB8x8 0x0020   /* P 4x4 sub-partitions */
#define LORV_ANALYSE_BSUB16x16 0x0100 /* B 8x8 */

/* `me` */
#define LORV_ME_DIA 0
#define LORV_ME_HEX 1
#define LORV_ME_UMH 2
#define LORV_ME_ESA 3
#define LORV_ME_TESA 4

/* `direct` */
#define LORV_DIRECT_PRED_NONE 0
#define LORV_DIRECT_PRED_SPATIAL 1
#define LORV_DIRECT_PRED_TEMPORAL 2
#define LORV_DIRECT_PRED_AUTO 3

/* `b_pyramid` */
#define LORV_B_PYRAMID_NONE 0
#define LORV_B_PYRAMID_STRICT 1
#define LORV_B_PYRAMID_NORMAL 2

/* `b_adapt` */
#define LORV_B_ADAPT_NONE 0
#define LORV_B_ADAPT_FAST 1
#define LORV_B_ADAPT_TRELLIS 2

/* `weightp` */
#define LORV_WEIGHTP_NONE 0
#define LORV_WEIGHTP_SIMPLE 1
#define LORV_WEIGHTP_SMART 2

/* `nal_hrd` */
#define LORV_NAL_HRD_NONE 0
#define LORV_NAL_HRD_VBR 1
#define LORV_NAL_HRD_CBR 2

/* `rc_method` */
#define LORV_RC_CQP 0
#define LORV_RC_CRF 1
#define LORV_RC_ABR 2

/* `aq_mode` */
#define LORV_AQ_NONE 0
#define LORV_AQ_VARIANCE 1
#define LORV_AQ_AUTOVARIANCE 2

/* `cqm` */
#define LORV_CQM_FLAT 0
#define LORV_CQM_JVT 1
#define LORV_CQM_CUSTOM 2

/* `keyint` value meaning "no maximum GOP length". */
#define LORV_KEYINT_MAX_INFINITE (1 << 30)

/* Highest QP the encoder uses internally (51 plus the VBV emergency range). */
#define LORV_QP_MAX 69

/* Log levels: a message is shown when its level is at most `log_level`. */
#define LORV_LOG_NONE (-1)
#define LORV_LOG_ERROR 0
#define LORV_LOG_WARNING 1
#define LORV_LOG_INFO 2
#define LORV_LOG_DEBUG 3

/* Value names, indexed by value and ended by a null entry. Empty entries
 * are values without a name (they cannot be given by name). */
static const char *const lorv_motion_est_names[] = {"dia", "hex", "umh", "esa", "tesa", 0};
static const char *const lorv_direct_pred_names[] = {"none", "spatial", "temporal", "auto", 0};
static const char *const lorv_b_pyramid_names[] = {"none", "strict", "normal", 0};
static const char *const lorv_nal_hrd_names[] = {"none", "vbr", "cbr", 0};
static const char *const lorv_overscan_names[] = {"undef", "show", "crop", 0};
static const char *const lorv_vidformat_names[] = {"component", "pal", "ntsc", "secam", "mac", "undef", 0};
static const char *const lorv_fullrange_names[] = {"off", "on", 0};
static const char *const lorv_colorprim_names[] = {"",          "bt709",     "undef", "",     "bt470m",
                                                   "bt470bg",   "smpte170m", "smpte240m", "film", 0};
static const char *const lorv_transfer_names[] = {"",          "bt709",     "undef",  "",       "bt470m", "bt470bg",
                                                  "smpte170m", "smpte240m", "linear", "log100", "log316", 0};
static const char *const lorv_colmatrix_names[] = {"GBR",       "bt709",     "undef", "", "fcc", "bt470bg",
                                                   "smpte170m", "smpte240m", "YCgCo", 0};

/* Presets, tunes and profiles accepted by the helpers below (names are
 * matched ignoring case; a preset may also be given as its index 0..9). */
static const char *const lorv_preset_names[] = {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium",
                                                "slow",      "slower",    "veryslow", "placebo", 0};
static const char *const lorv_tune_names[] = {"film", "animation",  "grain",       "stillimage", "psnr",
                                              "ssim", "fastdecode", "zerolatency", "touhou",     0};
static const char *const lorv_profile_names[] = {"baseline", "main", "high", "high10", "high422", "high444", 0};

/* ---- Zones -------------------------------------------------------------- */

/* One zone of `zone_list`: frames start..end (display numbers, inclusive)
 * get a fixed QP or a bitrate factor, and optionally settings of their own. */
typedef struct rc_zone_t {
  int start;
  int end;
  int force_qp;
  int qp;
  float bitrate_factor;
  lorv_param_t *param;
} rc_zone_t;

/* ---- NAL units ---------------------------------------------------------- */

/* nal_unit_type values used by the encoder (H.264 Table 7-1). */
#define NAL_UNKNOWN 0
#define NAL_SLICE 1
#define NAL_SLICE_IDR 5
#define NAL_SEI 6
#define NAL_SPS 7
#define NAL_PPS 8
#define NAL_AUD 9
#define NAL_FILLER 12

/* nal_ref_idc values. */
#define NAL_PRIORITY_DISPOSABLE 0
#define NAL_PRIORITY_LOW 1
#define NAL_PRIORITY_HIGH 2
#define NAL_PRIORITY_HIGHEST 3

/* One output NAL unit. After a public call returns, `payload` points at the
 * framed unit (start code or 4-byte size, header byte, escaped payload) in
 * an encoder-owned buffer valid until the next call on the same encoder. */
typedef struct lorv_nal_t {
  int ref_idc;        /* NAL_PRIORITY_* */
  int type;           /* NAL_* */
  int long_startcode; /* framed with a 4-byte start code */
  int first_mb;       /* slice units: first macroblock address */
  int last_mb;        /* slice units: last macroblock address */
  int payload_size;   /* bytes at payload */
  uint8_t *payload;
} lorv_nal_t;

/* ---- Parameter block ---------------------------------------------------- */

/* Every setting of an encode. Fields are named after their option (dashes
 * become underscores); text fields are NUL-terminated. Fill it with
 * lorv_param_default() or lorv_param_default_preset() before changing it. */
struct lorv_param_t {
  /* general */
  uint32_t cpu;          /* capability flags selecting the optimised primitives */
  int threads;           /* frame threads; 0 = chosen at open */
  int lookahead_threads; /* 0 = chosen at open */
  int sliced_threads;
  int deterministic;
  int cpu_independent;
  int sync_lookahead; /* -1 = chosen at open */

  /* video */
  int width;
  int height;
  int csp;          /* LORV_CSP_* of the encoded stream */
  int level_idc;    /* level x 10, 9 = level 1b, -1 = chosen at open */
  int frame_total;  /* frames to encode, 0 = not known */
  int nal_hrd;      /* LORV_NAL_HRD_* */

  /* VUI */
  int sar_height;
  int sar_width;
  int overscan;    /* lorv_overscan_names */
  int videoformat; /* lorv_vidformat_names */
  int fullrange;   /* 0 off, 1 on, -1 = taken from the input by the front end */
  int colorprim;   /* lorv_colorprim_names */
  int transfer;    /* lorv_transfer_names */
  int colormatrix; /* lorv_colmatrix_names, -1 = chosen by the encoder */
  int chromaloc;   /* 0..5 */

  /* frame */
  int ref;
  int dpb_size;
  int keyint; /* LORV_KEYINT_MAX_INFINITE = no maximum */
  int keyint_min; /* 0 = chosen at open */
  int scenecut;   /* 0 = off */
  int intra_refresh;
  int bframes;
  int b_adapt;   /* LORV_B_ADAPT_* */
  int b_bias;
  int b_pyramid; /* LORV_B_PYRAMID_* */
  int open_gop;
  int bluray_compat;
  int deblock;
  int deblock_alpha;
  int deblock_beta;
  int cabac;
  int cabac_idc;
  int interlaced;
  int constrained_intra;
  int cqm; /* LORV_CQM_* */
  char *cqm_file;
  uint8_t cqm_4iy[16];
  uint8_t cqm_4py[16];
  uint8_t cqm_4ic[16];
  uint8_t cqm_4pc[16];
  uint8_t cqm_8iy[64];
  uint8_t cqm_8py[64];
  uint8_t cqm_8ic[64];
  uint8_t cqm_8pc[64];

  /* log */
  void (*log_callback)(void *priv, int level, const char *fmt, va_list args);
  void *log_private;
  int log_level; /* LORV_LOG_* */
  int visualize;
  int full_recon;
  char *dump_yuv;

  /* analysis */
  uint32_t analyse_intra; /* LORV_ANALYSE_* bits */
  uint32_t analyse_inter; /* LORV_ANALYSE_* bits */
  int dct8x8;             /* option "8x8dct" */
  int weightp;            /* LORV_WEIGHTP_* */
  int weightb;
  int direct; /* LORV_DIRECT_PRED_* */
  int chroma_qp_offset;
  int me; /* LORV_ME_* */
  int me_range;
  int mv_range;        /* -1 = chosen at open */
  int mv_range_thread; /* -1 = chosen at open */
  int subme;
  int chroma_me;
  int mixed_refs;
  int trellis;
  int fast_pskip;
  int dct_decimate;
  int nr;
  float psy_rd;
  float psy_trellis;
  int psy;
  int mb_info;
  int deadzone_inter;
  int deadzone_intra;
  int psnr;
  int ssim;

  /* rate control */
  int rc_method; /* LORV_RC_* */
  int qp;
  int qpmin;
  int qpmax;
  int qpstep;
  int bitrate; /* kbit/s */
  float crf;
  float crf_max;
  float ratetol;
  int vbv_maxrate; /* kbit/s */
  int vbv_bufsize; /* kbit */
  float vbv_init;  /* fraction of the buffer, or kbit when above 1 */
  float ipratio;
  float pbratio;
  int aq_mode; /* LORV_AQ_* */
  float aq_strength;
  int mbtree;
  int rc_lookahead;
  int stat_write;
  char *psz_stat_out;
  int stat_read; /* 0 or 2 */
  char *psz_stat_in;
  float qcomp;
  float qblur;
  float cplxblur;
  rc_zone_t *zone_list;
  int zone_count;
  char *zones;

  /* stream */
  uint32_t crop_left;
  uint32_t crop_top;
  uint32_t crop_right;
  uint32_t crop_bottom;
  int frame_packing; /* frame-packing arrangement type, -1 = none */
  int aud;
  int repeat_headers;
  int annexb; /* 1 start codes, 0 4-byte big-endian sizes */
  int sps_id;

  /* timing */
  int vfr_input;
  int pulldown;
  uint32_t fps_num;
  uint32_t fps_den;
  uint32_t timebase_num;
  uint32_t timebase_den;
  int tff;
  int pic_struct;
  int fake_interlaced;

  /* slices */
  int slice_max_size;
  int slice_max_mbs;
  int slices;

  /* callbacks */
  /* Called by lorv_encoder_open once it has copied the block, with the
   * caller's block, so that a block the caller allocated can be released. */
  void (*param_free)(void *param);
  /* Called as each NAL unit is finished, with the caller's `opaque` of the
   * picture being coded. */
  void (*nalu_process)(lorv_t *h, lorv_nal_t *nal, void *opaque);

  /* Private: texts allocated by lorv_param_parse for this block, released by
   * lorv_param_cleanup. Leave alone. */
  void *owned_strings;
};

/* ---- Pictures ------------------------------------------------------------ */

typedef struct lorv_image_t {
  int csp;    /* LORV_CSP_* with flags */
  int planes; /* number of planes */
  int stride[4];
  uint8_t *plane[4];
} lorv_image_t;

typedef struct lorv_image_properties_t {
  /* in: per-macroblock QP offsets in raster order, or null. */
  float *quant_offsets;
  /* in: releases quant_offsets once the encoder no longer needs them. */
  void (*quant_offsets_free)(void *);
  /* in: per-macroblock information (used when `mb_info` is set), or null. */
  uint8_t *mb_info;
  void (*mb_info_free)(void *);
  /* out: quality of the reconstructed frame (with `ssim` / `psnr`). */
  double ssim;
  double psnr_avg;
  double psnr[3];
} lorv_image_properties_t;

/* out: HRD times of the frame, in seconds. */
typedef struct lorv_hrd_t {
  double cpb_initial_arrival_time;
  double cpb_final_arrival_time;
  double cpb_removal_time;
  double dpb_output_time;
} lorv_hrd_t;

/* One SEI payload written verbatim with its own payload type. */
typedef struct lorv_sei_payload_t {
  int payload_size;
  int payload_type;
  uint8_t *payload;
} lorv_sei_payload_t;

typedef struct lorv_sei_t {
  int count;
  lorv_sei_payload_t *payloads;
  /* Releases `payloads` once the encoder has written them; may be null. */
  void (*free)(void *);
} lorv_sei_t;

/* Frame types (field `type`). */
#define FRAME_TYPE_AUTO 0
#define FRAME_TYPE_IDR 1
#define FRAME_TYPE_I 2
#define FRAME_TYPE_P 3
#define FRAME_TYPE_BREF 4
#define FRAME_TYPE_B 5
#define FRAME_TYPE_KEYFRAME 6 /* I, or IDR when the encoder needs one */
#define FRAME_TYPE_IS_INTRA(t) ((t) == FRAME_TYPE_I || (t) == FRAME_TYPE_IDR || (t) == FRAME_TYPE_KEYFRAME)
#define FRAME_TYPE_IS_B(t) ((t) == FRAME_TYPE_B || (t) == FRAME_TYPE_BREF)

/* Picture structures (field `pic_struct`, H.264 Table D-1 plus one). */
#define PIC_STRUCT_AUTO 0
#define PIC_STRUCT_PROGRESSIVE 1
#define PIC_STRUCT_TOP 2
#define PIC_STRUCT_BOTTOM 3
#define PIC_STRUCT_TOP_BOTTOM 4
#define PIC_STRUCT_BOTTOM_TOP 5
#define PIC_STRUCT_TOP_BOTTOM_TOP 6
#define PIC_STRUCT_BOTTOM_TOP_BOTTOM 7
#define PIC_STRUCT_DOUBLE 8
#define PIC_STRUCT_TRIPLE 9

typedef struct lorv_picture_t {
  int type;      /* in/out: FRAME_TYPE_* */
  int qp_plus_1; /* in: forced QP + 1, 0 = automatic */
  int pic_struct; /* in/out: PIC_STRUCT_* */
  int keyframe;  /* out */
  int64_t pts;   /* in/out, timebase units */
  int64_t dts;   /* out, timebase units */
  /* in: settings to switch to from this frame on, or null. */
  lorv_param_t *param;
  lorv_image_t img;
  lorv_image_properties_t prop;
  lorv_hrd_t hrd_timing;
  lorv_sei_t extra_sei;
  /* in/out: returned with the output picture that came from this input. */
  void *opaque;
} lorv_picture_t;

/* ---- Parameter helpers (no encoder needed) ------------------------------- */

/* Clears the block, then stores every default, including the detected
 * processor capabilities. Drops (without freeing) any texts the block owned. */
LORV_API void lorv_param_default(lorv_param_t *param);

/* Defaults, then the preset (null = none), then the tunes (null = none;
 * several separated by any of ",./-+"). 0, or -1 after logging why. */
LORV_API int lorv_param_default_preset(lorv_param_t *param, const char *preset, const char *tune);

/* Cheaper settings for the first pass of a multi-pass encode. */
LORV_API void lorv_param_apply_fastfirstpass(lorv_param_t *param);

/* Restricts the block to an H.264 profile (null = no restriction).
 * 0, or -1 after logging why the settings do not fit the profile. */
LORV_API int lorv_param_apply_profile(lorv_param_t *param, const char *profile);

/* Sets one setting by its option name (a leading "no-"/"no" inverts a
 * boolean); value null means "true". 0, -1 for an unknown name, -2 for a
 * bad value (the setting may have been changed partly). Texts it stores
 * are owned by the block: release them with lorv_param_cleanup(). */
#define LORV_PARAM_BAD_NAME (-1)
#define LORV_PARAM_BAD_VALUE (-2)
LORV_API int lorv_param_parse(lorv_param_t *param, const char *name, const char *value);

/* Releases the texts lorv_param_parse stored in this block and clears the
 * fields that pointed at them. Call it on the caller's own block only (not
 * on copies), after lorv_encoder_close if the block was used to open one. */
LORV_API void lorv_param_cleanup(lorv_param_t *param);

/* The settings that shape the stream as one line of key=value words
 * (dimensions and rates first when with_dimensions is nonzero). A new text
 * the caller releases with free(), or null after logging the failure. */
LORV_API char *lorv_param2string(const lorv_param_t *param, int with_dimensions);

/* Clears the picture: automatic type, QP and structure, no planes. */
LORV_API void lorv_picture_init(lorv_picture_t *pic);

/* The default `log_callback`: "lorv [<level word>]: " and the message on
 * standard error. Applies no level filter. */
LORV_API void lorv_log_default(void *priv, int level, const char *fmt, va_list args);

/* ---- Encoder ------------------------------------------------------------- */

/* Opens an encoder with a copy of the block, or returns null after logging
 * why. The dump-file name must stay valid until lorv_encoder_close. */
LORV_API lorv_t *lorv_encoder_open(lorv_param_t *param);

/* Copies the encoder's effective parameters (after validation) into param. */
LORV_API void lorv_encoder_parameters(lorv_t *h, lorv_param_t *param);

/* SPS, PPS and version SEI. Total payload bytes, or -1. */
LORV_API int lorv_encoder_headers(lorv_t *h, lorv_nal_t **pp_nal, int *pi_nal);

/* Codes pic_in (null = drain one delayed frame). Total payload bytes of the
 * NAL units of one finished frame, 0 when none finished, or -1. The units
 * lie back to back from (*pp_nal)[0].payload and stay valid until the next
 * call on this encoder. */
LORV_API int lorv_encoder_encode(lorv_t *h, lorv_nal_t **pp_nal, int *pi_nal, lorv_picture_t *pic_in,
                                 lorv_picture_t *pic_out);

/* Frames still inside the encoder. */
LORV_API int lorv_encoder_delayed_frames(lorv_t *h);

/* Changes the settings that may change between frames. 0, or negative. */
LORV_API int lorv_encoder_reconfig(lorv_t *h, lorv_param_t *param);

/* Prints the summary, stops the threads and frees the encoder. */
LORV_API void lorv_encoder_close(lorv_t *h);

#ifdef __cplusplus
}
#endif

#endif /* LORV_LORV_H */
