// The options string: the settings that shape the stream as one line of key=value words.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "api/lorv.h"
#include "base/mem.h"

namespace {

// Appends formatted words to a growing text. The first size covers every
// ordinary block; extreme values (huge floats print every digit) grow it
// instead of writing past the end.
struct text_t {
  // Owned by this struct and allocated with lorv_malloc; append may replace it, so no pointer into
  // it should be kept across an append.
  char *buf;
  size_t size;
  // Excludes the terminating NUL, and stays below size so that the terminator fits.
  size_t len;
  // Once set it stays set and turns further appends into no-ops, so the caller can chain many
  // calls and test for failure once at the end.
  int failed;
};

// Formats straight into the free tail of the buffer. When the text doesn't fit, the length
// vsnprintf reports sizes a larger block and the loop formats again; the second try has room,
// because twice the old size plus n exceeds len plus n.
__attribute__((format(printf, 2, 3))) void append(text_t *t, const char *fmt, ...) {
  if (t->failed) return;
  for (;;) {
    va_list args;
    // Restarted on each pass, because vsnprintf consumes the list and a retry needs the arguments
    // from the beginning.
    va_start(args, fmt);
    int n = vsnprintf(t->buf + t->len, t->size - t->len, fmt, args);
    va_end(args);
    if (n < 0) {
      t->failed = 1;
      return;
    }
    // Strictly less, because n leaves out the NUL. With 10 bytes free, n = 9 fits, while n = 10
    // would lose its last character.
    if ((size_t)n < t->size - t->len) {
      t->len += (size_t)n;
      return;
    }
    // Too small: keep the old text valid until the bigger copy exists.
    size_t size = t->size * 2 + (size_t)n;
    char *bigger = (char *)lorv_malloc(size);
    if (!bigger) {
      t->failed = 1;
      return;
    }
    // The byte at len may already hold the first character of the cut-off try; the next pass
    // writes from len again and terminates the text anew.
    memcpy(bigger, t->buf, t->len + 1);
    lorv_free(t->buf);
    t->buf = bigger;
    t->size = size;
  }
}

// Name of an enumerated value, or its number when it has none.
void append_name(text_t *t, const char *key, const char *const *names, int count, int v) {
  // The range test must come first, as it guards the array access. With 5 names, v = 7 yields the
  // number 7, and so does an entry whose name is empty.
  if (v >= 0 && v < count && names[v][0])
    append(t, " %s=%s", key, names[v]);
  else
    append(t, " %s=%d", key, v);
}

}  // namespace

// The caller owns the returned text and releases it with lorv_free; NULL means an allocation or a
// formatting call failed. Words appear in a fixed order, and several are left out when the setting
// they depend on is off.
char *lorv_param2string(const lorv_param_t *p, int with_dimensions) {
  text_t t;
  // Zones text has no fixed length, so its size is added up front to spare a regrowth.
  t.size = 1000 + (p->zones ? strlen(p->zones) : 0);
  t.len = 0;
  t.failed = 0;
  t.buf = (char *)lorv_malloc(t.size);
  if (!t.buf) return NULL;
  t.buf[0] = '\0';

  // These words end in a space, whereas those after cabac begin with one. That keeps the line free
  // of a leading blank whether or not the dimensions are asked for.
  if (with_dimensions) {
    append(&t, "%dx%d ", p->width, p->height);
    append(&t, "fps=%u/%u ", p->fps_num, p->fps_den);
    append(&t, "timebase=%u/%u ", p->timebase_num, p->timebase_den);
    append(&t, "bitdepth=%d ", 8);
  }

  append(&t, "cabac=%d", p->cabac);
  append(&t, " ref=%d", p->ref);
  append(&t, " deblock=%d:%d:%d", p->deblock, p->deblock_alpha, p->deblock_beta);
  // With %#x a zero mask prints as plain 0, without the 0x prefix, so two empty masks give
  // analyse=0:0.
  append(&t, " analyse=%#x:%#x", p->analyse_intra, p->analyse_inter);
  append_name(&t, "me", lorv_motion_est_names, 5, p->me);
  append(&t, " subme=%d", p->subme);
  append(&t, " psy=%d", p->psy);
  if (p->psy) append(&t, " psy_rd=%.2f:%.2f", p->psy_rd, p->psy_trellis);
  append(&t, " mixed_ref=%d", p->mixed_refs);
  append(&t, " me_range=%d", p->me_range);
  append(&t, " chroma_me=%d", p->chroma_me);
  append(&t, " trellis=%d", p->trellis);
  append(&t, " 8x8dct=%d", p->dct8x8);
  append(&t, " cqm=%d", p->cqm);
  append(&t, " deadzone=%d,%d", p->deadzone_inter, p->deadzone_intra);
  append(&t, " fast_pskip=%d", p->fast_pskip);
  append(&t, " chroma_qp_offset=%d", p->chroma_qp_offset);
  append(&t, " threads=%d", p->threads);
  append(&t, " lookahead_threads=%d", p->lookahead_threads);
  append(&t, " sliced_threads=%d", p->sliced_threads);
  if (p->slices) append(&t, " slices=%d", p->slices);
  if (p->slice_max_size) append(&t, " slice_max_size=%d", p->slice_max_size);
  if (p->slice_max_mbs) append(&t, " slice_max_mbs=%d", p->slice_max_mbs);
  append(&t, " nr=%d", p->nr);
  append(&t, " decimate=%d", p->dct_decimate);
  // Real interlacing wins over the fake kind, and tff matters only when interlaced is set.
  append(&t, " interlaced=%s", p->interlaced ? (p->tff ? "tff" : "bff") : p->fake_interlaced ? "fake" : "0");
  append(&t, " bluray_compat=%d", p->bluray_compat);
  append(&t, " constrained_intra=%d", p->constrained_intra);
  append(&t, " bframes=%d", p->bframes);
  if (p->bframes)
    append(&t, " b_pyramid=%d b_adapt=%d b_bias=%d direct=%d weightb=%d open_gop=%d", p->b_pyramid, p->b_adapt,
           p->b_bias, p->direct, p->weightb, p->open_gop);
  // A negative value is written as 0, so weightp = -1 reads weightp=0.
  append(&t, " weightp=%d", p->weightp > 0 ? p->weightp : 0);
  if (p->keyint == LORV_KEYINT_MAX_INFINITE)
    append(&t, " keyint=infinite");
  else
    append(&t, " keyint=%d", p->keyint);
  append(&t, " keyint_min=%d scenecut=%d intra_refresh=%d", p->keyint_min, p->scenecut, p->intra_refresh);
  if (p->mbtree || p->vbv_bufsize) append(&t, " rc_lookahead=%d", p->rc_lookahead);

  // Reading statistics is tested first, so such a pass is named 2pass even if its maxrate equals
  // its bitrate. Otherwise bitrate 2000 with vbv_maxrate 2000 gives cbr, and with 3000 gives abr.
  const char *rc = p->rc_method == LORV_RC_ABR ? (p->stat_read ? "2pass" : p->vbv_maxrate == p->bitrate ? "cbr" : "abr")
                   : p->rc_method == LORV_RC_CRF ? "crf"
                                                 : "cqp";
  append(&t, " rc=%s mbtree=%d", rc, p->mbtree);
  if (p->rc_method == LORV_RC_CRF || p->rc_method == LORV_RC_ABR) {
    if (p->rc_method == LORV_RC_CRF)
      append(&t, " crf=%.1f", p->crf);
    else
      append(&t, " bitrate=%d ratetol=%.1f", p->bitrate, p->ratetol);
    append(&t, " qcomp=%.2f qpmin=%d qpmax=%d qpstep=%d", p->qcomp, p->qpmin, p->qpmax, p->qpstep);
    if (p->stat_read) append(&t, " cplxblur=%.1f qblur=%.1f", p->cplxblur, p->qblur);
    if (p->vbv_bufsize) {
      append(&t, " vbv_maxrate=%d vbv_bufsize=%d", p->vbv_maxrate, p->vbv_bufsize);
      if (p->rc_method == LORV_RC_CRF) append(&t, " crf_max=%.1f", p->crf_max);
    }
  } else if (p->rc_method == LORV_RC_CQP) {
    append(&t, " qp=%d", p->qp);
  }

  if (p->vbv_bufsize) append_name(&t, "nal_hrd", lorv_nal_hrd_names, 3, p->nal_hrd);
  // A single nonzero edge is enough to print all four values.
  if (p->crop_left | p->crop_top | p->crop_right | p->crop_bottom)
    append(&t, " crop_rect=%u,%u,%u,%u", p->crop_left, p->crop_top, p->crop_right, p->crop_bottom);
  // Zero is a value to print here; only a negative number leaves the word out.
  if (p->frame_packing >= 0) append(&t, " frame-packing=%d", p->frame_packing);

  // Lossless coding has no quantiser ratios, adaptive quantisation or zones.
  if (!(p->rc_method == LORV_RC_CQP && p->qp == 0)) {
    append(&t, " ip_ratio=%.2f", p->ipratio);
    if (p->bframes && !p->mbtree) append(&t, " pb_ratio=%.2f", p->pbratio);
    append(&t, " aq=%d", p->aq_mode);
    // Joined to the previous word without a space: mode 1 at strength 1 reads aq=1:1.00, mode 0
    // just aq=0.
    if (p->aq_mode) append(&t, ":%.2f", p->aq_strength);
    if (p->zones)
      append(&t, " zones=%s", p->zones);
    else if (p->zone_count)
      append(&t, " zones");
  }

  // A partial line is never returned: any failed append above ends here, with the buffer freed.
  if (t.failed) {
    lorv_free(t.buf);
    return NULL;
  }
  return t.buf;
}
