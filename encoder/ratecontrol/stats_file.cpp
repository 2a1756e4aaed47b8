// The multi-pass statistics file: its header check against the current settings, its frame lines and the writing of a frame's line.
#include "encoder/ratecontrol/stats_file.h"

#include <inttypes.h>
#include <limits.h>
#include <math.h>
#include <string.h>

#include "base/intops.h"
#include "base/mem.h"
#include "encoder/ratecontrol/ratecontrol.h"

// ---- Header ------------------------------------------------------------------------

typedef struct int_check_t {
  // Holds the option's name, its '=' and one %d. check_header takes the text through the '=' as
  // its search key, so a format needs both parts, and that key has to fit the 32-byte buffer
  // there.
  const char *format;
  int current;
  const char *error;
} int_check_t;

// Options are found by searching the header text, and one that is absent counts as agreeing. The
// exceptions are the resolution, which has to be there, and b_adapt, which has to be there when
// B-frames are on. *record_direct is only ever set to 1, so the caller clears it first.
static int check_header(const char *opts, stats_settings_t *s, int *record_direct, stats_log_t log, void *op) {
  int w = 0, h = 0;
  if (sscanf(opts, "#options: %dx%d", &w, &h) != 2 || w <= 0 || h <= 0) {
    log(op, LORV_LOG_ERROR, "resolution specified in stats file not valid\n");
    return -1;
  }
  // The tree's offsets are stored per macroblock and fit one frame size only. Without the tree
  // another size passes here, and stats_parse works out the scale factors.
  if (s->mbtree && (w != s->width || h != s->height)) {
    log(op, LORV_LOG_ERROR, "MB-tree doesn't support different resolution than 1st pass (%dx%d vs %dx%d)\n",
        s->width, s->height, w, h);
    return -1;
  }
  const char *p;
  // A first pass without the tree wrote no offsets: a companion file beside
  // its statistics is left from another encode.
  int first_tree;
  if (s->mbtree && (p = strstr(opts, " mbtree=")) && sscanf(p, " mbtree=%d", &first_tree) == 1 && !first_tree) {
    log(op, LORV_LOG_ERROR, "different mbtree setting than first pass (%d vs %d)\n", 1, 0);
    return -1;
  }
  if ((p = strstr(opts, "timebase="))) {
    unsigned num = 0, den = 0;
    if (sscanf(p, "timebase=%u/%u", &num, &den) != 2) {
      log(op, LORV_LOG_ERROR, "timebase specified in stats file not valid\n");
      return -1;
    }
    // Numerator and denominator are compared one by one, so 1/25 against 2/50 is refused although
    // the ratio is equal.
    if (num != s->timebase_num || den != s->timebase_den) {
      log(op, LORV_LOG_ERROR, "timebase mismatch with 1st pass (%u/%u vs %u/%u)\n", s->timebase_num,
          s->timebase_den, num, den);
      return -1;
    }
  }
  const int_check_t checks[] = {
      {"bitdepth=%d", 8, "different bitdepth setting than first pass (%d vs %d)\n"},
      {"weightp=%d", s->weightp < 0 ? 0 : s->weightp, "different weightp setting than first pass (%d vs %d)\n"},
      {"bframes=%d", s->bframes, "different bframes setting than first pass (%d vs %d)\n"},
      {"b_pyramid=%d", s->b_pyramid, "different b_pyramid setting than first pass (%d vs %d)\n"},
      {"intra_refresh=%d", s->intra_refresh, "different intra_refresh setting than first pass (%d vs %d)\n"},
      {"open_gop=%d", s->open_gop, "different open_gop setting than first pass (%d vs %d)\n"},
      {"bluray_compat=%d", s->bluray_compat, "different bluray_compat setting than first pass (%d vs %d)\n"},
  };
  for (const int_check_t &c : checks) {
    // For "bitdepth=%d" the '=' is at index 8, so key is 9 and name becomes "bitdepth=". Keeping
    // the '=' stops a hit on a longer option that begins the same way.
    const size_t key = (size_t)(strchr(c.format, '=') - c.format) + 1;
    char name[32];
    memcpy(name, c.format, key);
    name[key] = 0;
    int v;
    if ((p = strstr(opts, name)) && sscanf(p, c.format, &v) == 1 && v != c.current) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      log(op, LORV_LOG_ERROR, c.error, c.current, v);
#pragma GCC diagnostic pop
      return -1;
    }
  }
  if ((p = strstr(opts, "interlaced="))) {
    // Four characters and the NUL: "fake", the longest of the values, just fits.
    char v[5] = "";
    if (sscanf(p, "interlaced=%4s", v) == 1 && strcmp(v, s->interlaced)) {
      log(op, LORV_LOG_ERROR, "different interlaced setting than first pass (%s vs %s)\n", s->interlaced, v);
      return -1;
    }
  }
  if ((p = strstr(opts, "keyint="))) {
    p += 7;
    char cur[16];
    if (s->keyint == LORV_KEYINT_MAX_INFINITE)
      snprintf(cur, sizeof(cur), "infinite ");
    else
      snprintf(cur, sizeof(cur), "%d ", s->keyint);
    // The blank at the end of cur makes this compare whole numbers: "25 " does not match a header
    // that goes on with "250 ". The message leaves that blank out again.
    if (strncmp(p, cur, strlen(cur))) {
      log(op, LORV_LOG_ERROR, "different keyint setting than first pass (%.*s vs %.*s)\n", (int)strlen(cur) - 1, cur,
          (int)strcspn(p, " "), p);
      return -1;
    }
  }
  if (strstr(opts, "qp=0") && s->rc_method == LORV_RC_ABR)
    log(op, LORV_LOG_WARNING, "1st pass was lossless, bitrate prediction will be inaccurate\n");
  if (!strstr(opts, "direct=3") && s->direct_auto) {
    log(op, LORV_LOG_WARNING, "direct=auto not used on the first pass\n");
    *record_direct = 1;
  }
  int v;
  // The first pass's choice replaces this pass's own setting. Without B-frames a missing or odd
  // value is passed over and the setting stays.
  if ((p = strstr(opts, "b_adapt=")) && sscanf(p, "b_adapt=%d", &v) == 1 && v >= 0 && v <= 2) {
    s->b_adapt = v;
  } else if (s->bframes > 0) {
    log(op, LORV_LOG_ERROR, "b_adapt method specified in stats file not valid\n");
    return -1;
  }
  if ((s->mbtree || s->vbv) && (p = strstr(opts, "rc_lookahead=")) && sscanf(p, "rc_lookahead=%d", &v) == 1)
    s->rc_lookahead = v;
  return 0;
}

// ---- Frame lines ---------------------------------------------------------------------

static void entry_init(ratecontrol_entry_t *e, int mb_total) {
  // parse_frame picks its entry by the line's own frame number, so a repeated number leaves
  // another entry without a line. Such an entry keeps these values: a P-frame at QP 20 with no
  // texture or motion bits.
  memset(e, 0, sizeof(*e));
  e->slice_type = RC_SLICE_P;
  e->frame_type = FRAME_TYPE_P;
  e->is_reference = 1;
  e->qscale = e->new_qscale = qscale_of_qp(20);
  e->misc_bits = mb_total + 10;
  e->direct_mode = '-';
  e->weight_denom[0] = e->weight_denom[1] = -1;
}

static int scaled(int v, double factor) {
  // The product is compared as a double because converting a value beyond int's range is
  // undefined. parse_frame lets no negative v through, so there is no lower limit.
  double r = v * factor;
  return r >= INT_MAX ? INT_MAX : (int)r;
}

static int weight_ok(int denom, int scale, int offset) {
  return denom >= 0 && denom <= 7 && scale >= -128 && scale <= 127 && offset >= -128 && offset <= 127;
}

// One frame text (up to its ';'). 0, or -1 after logging.
static int parse_frame(const char *t, int line, stats_read_t *out, float res, float res_bits, int mb_total,
                       stats_log_t log, void *op) {
  int frame = -1;
  // The number read is the index into entries, so lines may come in any order. frame starts at -1
  // so that an unreadable number fails the same test and shows as -1 in the message.
  if (sscanf(t, " in:%d ", &frame) != 1 || frame < 0 || frame >= out->num_entries) {
    log(op, LORV_LOG_ERROR, "bad frame number (%d) at stats line %d\n", frame, line);
    return -1;
  }
  ratecontrol_entry_t *e = &out->entries[frame];
  char type = 0, direct = '-';
  float q = 0;
  int64_t dur = 0, cpbdur = 0;
  int tex = 0, mv = 0, misc = 0, imb = 0, pmb = 0, smb = 0;
  // The blank at the start of the format skips the newline left over after the previous frame's
  // ';'. The two %*d are not counted, so a full line gives 11.
  const int n = sscanf(t,
                       " in:%*d out:%*d type:%c dur:%" SCNd64 " cpbdur:%" SCNd64
                       " q:%f tex:%d mv:%d misc:%d imb:%d pmb:%d smb:%d d:%c",
                       &type, &dur, &cpbdur, &q, &tex, &mv, &misc, &imb, &pmb, &smb, &direct);
  // The tests below add to this flag, and one message covers them. The QP range is written negated
  // so that a NaN, which %f accepts, fails it too.
  int bad = n < 11;
  // Values no encoder writes: they would poison the plan.
  bad |= !(q >= 0 && q <= LORV_QP_MAX) || tex < 0 || mv < 0 || misc < 0 || imb < 0 || pmb < 0 || smb < 0;
  bad |= imb > mb_total || pmb > mb_total || smb > mb_total;
  bad |= dur < 0 || cpbdur < 0 || dur > ((int64_t)1 << 40) || cpbdur > ((int64_t)1 << 40);
  bad |= direct != 's' && direct != 't' && direct != '-';
  switch (type) {
    case 'I': e->frame_type = FRAME_TYPE_IDR, e->slice_type = RC_SLICE_I; break;
    case 'i': e->frame_type = FRAME_TYPE_I, e->slice_type = RC_SLICE_I; break;
    case 'P': e->frame_type = FRAME_TYPE_P, e->slice_type = RC_SLICE_P; break;
    case 'B': e->frame_type = FRAME_TYPE_BREF, e->slice_type = RC_SLICE_B; break;
    case 'b': e->frame_type = FRAME_TYPE_B, e->slice_type = RC_SLICE_B; break;
    default: bad = 1;
  }
  e->is_reference = type != 'b';
  const char *p = strstr(t, "ref:");
  if (!p) bad = 1;
  e->ref_count_n = 0;
  if (!bad) {
    p += 4;
    int v, used;
    // %n gives the characters used, which moves p on to the next number. stats_write_line puts a
    // blank after each count, so a number followed by anything else marks damage. The loop ends at
    // text that is no number, such as "w:", and counts beyond STAT_REF_MAX stay unread.
    while (e->ref_count_n < STAT_REF_MAX && sscanf(p, " %d%n", &v, &used) == 1) {
      p += used;
      if (*p != ' ') {
        bad = 1;
        break;
      }
      e->ref_counts[e->ref_count_n++] = v;
    }
  }
  if (bad) {
    log(op, LORV_LOG_ERROR, "statistics are damaged at line %d, parser out=%d\n", line, n);
    return -1;
  }
  e->duration = dur;
  e->cpb_duration = cpbdur;
  e->direct_mode = direct;
  e->tex_bits = scaled(tex, res_bits);
  e->mv_bits = scaled(mv, res_bits);
  e->misc_bits = scaled(misc, res_bits);
  // Counts of a first pass at another resolution, never more than a frame has.
  e->intra_mbs = clip3(0, mb_total, scaled(imb, res));
  e->inter_mbs = clip3(0, mb_total, scaled(pmb, res));
  e->skip_mbs = clip3(0, mb_total, scaled(smb, res));
  e->qscale = qscale_of_qp(q);
  e->weight_denom[0] = e->weight_denom[1] = -1;
  // Three numbers are luma alone; eight add a chroma denominator shared by U and V, then their
  // scales and offsets. count is tested before w because the elements past it are unset. A weight
  // out of range is dropped and the line still accepted, with the denominator left at -1.
  if ((p = strstr(p, "w:"))) {
    short w[8];
    int count = sscanf(p, "w:%hd,%hd,%hd,%hd,%hd,%hd,%hd,%hd", &w[0], &w[1], &w[2], &w[3], &w[4], &w[5], &w[6], &w[7]);
    if ((count == 3 || count == 8) && weight_ok(w[0], w[1], w[2])) {
      e->weight_denom[0] = w[0];
      e->weights[0][0] = w[1];
      e->weights[0][1] = w[2];
      if (count == 8 && weight_ok(w[3], w[4], w[5]) && weight_ok(w[3], w[6], w[7])) {
        e->weight_denom[1] = w[3];
        e->weights[1][0] = w[4];
        e->weights[1][1] = w[5];
        e->weights[2][0] = w[6];
        e->weights[2][1] = w[7];
      }
    }
  }
  return 0;
}

int stats_parse(char *text, stats_settings_t *s, stats_read_t *out, stats_log_t log, void *op) {
  // Cleared before the first check, so each early return leaves entries null.
  memset(out, 0, sizeof(*out));
  if (strncmp(text, "#options:", 9)) {
    log(op, LORV_LOG_ERROR, "options list in stats file not valid\n");
    return -1;
  }
  char *lines = strchr(text, '\n');
  // Cutting the header off here keeps the option searches from running on into the frame lines.
  if (lines) *lines++ = 0;
  int record_direct = 0;
  if (check_header(text, s, &record_direct, log, op) < 0) return -1;

  int count = 0;
  if (lines && *lines)
    for (const char *c = lines + 1; *c; c++) count += *c == ';';
  if (count == 0) {
    log(op, LORV_LOG_ERROR, "empty stats file\n");
    return -1;
  }
  if (s->frame_total > 0 && s->frame_total < count)
    log(op, LORV_LOG_WARNING, "2nd pass has fewer frames than 1st pass (%d vs %d)\n", s->frame_total, count);
  // Frames past the statistics would have no entry, so this fails, while a shorter second pass
  // only gets a warning. A total of 0 triggers neither.
  if (s->frame_total > count) {
    log(op, LORV_LOG_ERROR, "2nd pass has more frames than 1st pass (%d vs %d)\n", s->frame_total, count);
    return -1;
  }
  out->entries = (ratecontrol_entry_t *)lorv_malloc(sizeof(ratecontrol_entry_t) * (size_t)count);
  if (!out->entries) return -1;
  out->num_entries = count;
  out->record_direct = record_direct;
  for (int i = 0; i < count; i++) entry_init(&out->entries[i], s->mb_total);

  int w = 0, h = 0;
  sscanf(text, "#options: %dx%d", &w, &h);
  // Area ratio of this pass to the first. From 640x360 to 1280x720 res is 4 and res_bits is 4^0.7,
  // about 2.64: macroblock counts grow fourfold, but 10000 texture bits become about 26390. Equal
  // sizes give 1 for both.
  const float res = (float)((double)s->width * s->height / ((double)w * h));
  const float res_bits = powf(res, 0.7f);
  char *t = lines;
  for (int i = 0; i < count; i++) {
    // Ending the text at its ';' keeps sscanf and strstr in parse_frame from reaching into the
    // next frame.
    char *end = strchr(t, ';');
    if (!end) break;  // the count says there is one
    *end = 0;
    if (parse_frame(t, i, out, res, res_bits, s->mb_total, log, op) < 0) {
      lorv_free(out->entries);
      memset(out, 0, sizeof(*out));
      return -1;
    }
    t = end + 1;
  }
  return 0;
}

// ---- Writing ------------------------------------------------------------------------

int stats_write_line(FILE *f, const stats_line_t *l) {
  // Field order and names have to match the format parse_frame reads. Because stdio buffers its
  // output, a full disk may show up only when stats_out_close closes the file.
  int bad = fprintf(f,
                    "in:%d out:%d type:%c dur:%" PRId64 " cpbdur:%" PRId64
                    " q:%.2f tex:%d mv:%d misc:%d imb:%d pmb:%d smb:%d d:%c ref:",
                    l->in, l->out, l->type, l->dur, l->cpbdur, l->q, l->tex, l->mv, l->misc, l->imb, l->pmb, l->smb,
                    l->direct) < 0;
  for (int i = 0; i < l->ref_n; i++) bad |= fprintf(f, "%d ", l->refs[i]) < 0;
  if (l->weighted) {
    bad |= fprintf(f, "w:%d,%d,%d", l->luma_denom, l->luma_scale, l->luma_offset) < 0;
    if (l->chroma_weighted)
      bad |= fprintf(f, ",%d,%d,%d,%d,%d ", l->chroma_denom, l->u_scale, l->u_offset, l->v_scale, l->v_offset) < 0;
    else
      bad |= fprintf(f, " ") < 0;
  }
  // stats_parse counts these ';' to size its array, so a frame needs exactly one.
  bad |= fprintf(f, ";\n") < 0;
  return bad ? -1 : 0;
}
