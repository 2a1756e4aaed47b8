// The multi-pass statistics file: its header check against the current settings, its frame lines and the writing of a frame's line.
#pragma once
#include <stdint.h>
#include <stdio.h>

#include "api/lorv.h"

#define STAT_REF_MAX 16

// One first-pass frame, indexed by display number.
typedef struct ratecontrol_entry_t {
  int slice_type;  // RC_SLICE_*
  int frame_type;  // FRAME_TYPE_*
  int is_reference;
  double qscale;      // of the first-pass QP
  double new_qscale;  // planned for this pass
  int new_qp;         // used in this pass
  int tex_bits, mv_bits, misc_bits;
  int intra_mbs, inter_mbs, skip_mbs;
  float blurred_cplx;
  int64_t expected_bits;  // planned bits of every earlier frame
  double expected_vbv;
  char direct_mode;  // 's', 't' or '-'
  int ref_counts[STAT_REF_MAX];
  int ref_count_n;
  int16_t weights[3][2];   // luma, U, V: scale, offset
  int16_t weight_denom[2]; // luma, chroma; -1 none
  int64_t duration, cpb_duration;
} ratecontrol_entry_t;

typedef void (*stats_log_t)(void *opaque, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// What the header line is checked against; b_adapt and rc_lookahead may be
// replaced by the first pass's.
typedef struct stats_settings_t {
  int width, height;
  uint32_t timebase_num, timebase_den;
  int weightp, bframes, b_pyramid, intra_refresh, open_gop, bluray_compat;
  const char *interlaced;  // "tff", "bff", "fake" or "0"
  int keyint;              // LORV_KEYINT_MAX_INFINITE for infinite
  int rc_method;
  int direct_auto;
  int mbtree, vbv;
  int b_adapt, rc_lookahead;  // in/out
  int frame_total;            // 0 when unknown
  int mb_total;
} stats_settings_t;

typedef struct stats_read_t {
  ratecontrol_entry_t *entries;
  int num_entries;
  int record_direct;  // this pass records its direct-mode decisions
} stats_read_t;

// Parses the whole file text (NUL-terminated, changed in place): the
// header against `s`, then every frame line. 0, or -1 after logging the
// reason (nothing allocated then). The caller frees out->entries with lorv_free.
int stats_parse(char *text, stats_settings_t *s, stats_read_t *out, stats_log_t log, void *opaque);

// The macroblock-tree companion file: one record per first-pass reference
// frame in coded order (a slice-type byte, then one big-endian int16 per
// macroblock of 256 x its QP offset). A later pass reads records in display
// order: a reference B-frame of a pyramid comes before its anchor, whose
// record waits in the first buffer meanwhile.
typedef struct mbtree_stats_t {
  FILE *in, *out;
  char *out_temp_name;
  uint8_t *record;   // one record's values as read or written
  int16_t *buf[2];   // values of records read and not yet used
  int buf_type[2];   // their slice types
  int pos;           // the buffer in use; -1 none
  int write_failed;
} mbtree_stats_t;

// One frame's line.
typedef struct stats_line_t {
  int in, out;
  char type;  // I i P B b
  int64_t dur, cpbdur;
  float q;
  int tex, mv, misc;
  int imb, pmb, smb;
  char direct;
  int ref_n;
  int refs[32];
  int weighted;  // luma weight present
  int luma_denom, luma_scale, luma_offset;
  int chroma_weighted;
  int chroma_denom, u_scale, u_offset, v_scale, v_offset;
} stats_line_t;

// 0, or -1 when the file could not be written.
int stats_write_line(FILE *f, const stats_line_t *l);
