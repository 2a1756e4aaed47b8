// The macroblock-tree companion of the statistics file: the QP offsets a first pass's tree gave its reference frames, written beside the statistics and read back by later passes instead of running the tree.
#include "encoder/ratecontrol/twopass_mbtree.h"

#include <string.h>
#include <unistd.h>

#include "base/mem.h"
#include "base/osdep.h"
#include "encoder/lookahead/lookahead_frame.h"
#include "encoder/ratecontrol/aq.h"
#include "encoder/ratecontrol/vbv.h"

// Carries per-macroblock QP offsets from one encoding pass to the next as fixed-size records: a
// slice type byte, then a 16-bit offset for each macroblock. The writer appends records to a
// temporary file, which becomes the final one only at a successful close. The reader is asked for
// frames in display order while records lie in coding order, so a stack of up to two decoded
// records holds the one that comes too early. Either open must come before its read or write
// calls, and the close releases whatever an open left behind.
static char *name_with(const char *name, const char *suffix) {
  const size_t a = strlen(name), b = strlen(suffix);
  char *s = (char *)lorv_malloc(a + b + 1);
  if (!s) return nullptr;
  memcpy(s, name, a);
  memcpy(s + a, suffix, b + 1);
  return s;
}

static size_t record_bytes(const ratecontrol_t *rc) { return (size_t)rc->mb_total * 2; }

int mbtree_stats_open_read(ratecontrol_t *rc) {
  mbtree_stats_t *m = &rc->mbtree_stats;
  char *name = name_with(rc->param.psz_stat_in, ".mbtree");
  if (!name) return -1;
  m->in = fopen(name, "rb");
  lorv_free(name);
  if (!m->in) {
    RC_LOG(rc, LORV_LOG_ERROR, "ratecontrol_init: can't open mbtree stats file\n");
    return -1;
  }
  // A pyramid's reference B-frame is read before its anchor: two buffers.
  const int buffers = rc->param.b_pyramid != LORV_B_PYRAMID_NONE ? 2 : 1;
  m->record = (uint8_t *)lorv_malloc(record_bytes(rc));
  for (int i = 0; i < buffers; i++) m->buf[i] = (int16_t *)lorv_malloc(sizeof(int16_t) * (size_t)rc->mb_total);
  // On failure the file and the buffers already obtained stay in the state; mbtree_stats_close is
  // what releases them.
  if (!m->record || !m->buf[0] || (buffers > 1 && !m->buf[1])) return -1;
  // -1 means that no decoded record is waiting.
  m->pos = -1;
  return 0;
}

int mbtree_stats_open_write(ratecontrol_t *rc) {
  mbtree_stats_t *m = &rc->mbtree_stats;
  m->out_temp_name = name_with(rc->param.psz_stat_out, ".mbtree.temp");
  if (!m->out_temp_name) return -1;
  m->out = fopen(m->out_temp_name, "wb");
  if (!m->out) {
    RC_LOG(rc, LORV_LOG_ERROR, "ratecontrol_init: can't open mbtree stats file\n");
    return -1;
  }
  m->record = (uint8_t *)lorv_malloc(record_bytes(rc));
  return m->record ? 0 : -1;
}

static int slice_type_of_stat(char type) {
  return type == 'I' || type == 'i' ? RC_SLICE_I : type == 'P' ? RC_SLICE_P : RC_SLICE_B;
}

int mbtree_stats_write(ratecontrol_t *rc, const lorv_frame_t *fenc, char type) {
  mbtree_stats_t *m = &rc->mbtree_stats;
  if (!m->out || type == 'b') return 0;
  // A reference frame without offsets still gets a record, of zeros, because the reader expects
  // one for each reference frame.
  const float *offset = fenc->la ? fenc->la->qp_offset : nullptr;
  for (int i = 0; i < rc->mb_total; i++) {
    const float x = offset ? offset[i] * 256.0f : 0.f;
    // Truncated toward zero; offsets beyond +-128 QP do not occur.
    const int v = x >= 32767.f ? 32767 : x <= -32768.f ? -32768 : (int)x;
    // Signed 8.8 fixed point, high byte first whatever the host's byte order: an offset of -1.5
    // becomes -384 and is stored as FE 80.
    m->record[2 * i] = (uint8_t)((unsigned)v >> 8);
    m->record[2 * i + 1] = (uint8_t)v;
  }
  const uint8_t t = (uint8_t)slice_type_of_stat(type);
  if (fwrite(&t, 1, 1, m->out) != 1 || fwrite(m->record, 1, record_bytes(rc), m->out) != record_bytes(rc)) {
    // The mark stays set: a partial record would shift everything after it, so the close must not
    // give this file its final name.
    m->write_failed = 1;
    RC_LOG(rc, LORV_LOG_ERROR, "ratecontrol_end: stats file could not be written to\n");
    return -1;
  }
  return 0;
}

int mbtree_stats_read(ratecontrol_t *rc, lorv_frame_t *f, int have_lowres) {
  mbtree_stats_t *m = &rc->mbtree_stats;
  const int n = f->frame_number;
  if (!m->in || n < 0 || n >= rc->num_entries) return 1;
  const ratecontrol_entry_t *e = &rc->entries[n];
  if (!e->is_reference) return 1;
  lookahead_frame_t *la = f->la;
  if (!la || !la->qp_offset) return 1;
  if (m->pos >= 0 && m->buf_type[m->pos] != e->slice_type) {
    // The anchor that waited is not the frame that comes.
    RC_LOG(rc, LORV_LOG_ERROR, "MB-tree frametype %d doesn't match actual frametype %d.\n", m->buf_type[m->pos],
           e->slice_type);
    return -1;
  }
  if (m->pos < 0) {
    int type;
    // With P coded before B but B displayed first, the request for B reads P into buf[0] and B
    // into buf[1], and uses buf[1]. The later request for P finds buf[0] waiting and reads
    // nothing.
    do {
      m->pos++;
      uint8_t t;
      if (fread(&t, 1, 1, m->in) != 1 || fread(m->record, 1, record_bytes(rc), m->in) != record_bytes(rc)) {
        RC_LOG(rc, LORV_LOG_ERROR, "Incomplete MB-tree stats file.\n");
        return -1;
      }
      type = t;
      // Only a pyramid's anchor may wait (and only one), read while its
      // reference B-frame is looked for; otherwise the records follow the
      // reference frames one for one.
      if (type != e->slice_type && (m->pos == 1 || !m->buf[1] || e->slice_type != RC_SLICE_B || type == RC_SLICE_B)) {
        RC_LOG(rc, LORV_LOG_ERROR, "MB-tree frametype %d doesn't match actual frametype %d.\n", type, e->slice_type);
        return -1;
      }
      m->buf_type[m->pos] = type;
      int16_t *dst = m->buf[m->pos];
      // The cast through 16 bits restores the sign: FE 80 is 65152, which becomes -384.
      for (int i = 0; i < rc->mb_total; i++) dst[i] = (int16_t)(uint16_t)(m->record[2 * i] << 8 | m->record[2 * i + 1]);
    } while (type != e->slice_type);
  }
  const int16_t *src = m->buf[m->pos];
  for (int i = 0; i < rc->mb_total; i++) {
    la->qp_offset[i] = src[i] * (1.f / 256.f);
    if (have_lowres && la->inv_qscale_factor) la->inv_qscale_factor[i] = exp2_fix8(la->qp_offset[i]);
  }
  // Pops the record just used; 0 is left while an anchor still waits, otherwise -1.
  m->pos--;
  return 0;
}

void mbtree_stats_close(ratecontrol_t *rc, int keep) {
  mbtree_stats_t *m = &rc->mbtree_stats;
  if (m->in) fclose(m->in);
  m->in = nullptr;
  if (m->out) {
    // Asked before fclose, while the handle is still valid; a target such as a pipe is neither
    // unlinked nor renamed.
    const int regular = lorv_is_regular_file(m->out);
    // Closing flushes buffered data, so a failure here counts as a failed write.
    const int closed = fclose(m->out) == 0;
    m->out = nullptr;
    if (keep && closed && regular && !m->write_failed) {
      // The target is the temporary name without its ".temp".
      const size_t len = strlen(m->out_temp_name) - 5;
      char *target = name_with(m->out_temp_name, "");
      if (target) {
        target[len] = 0;
        // Removed first because rename does not replace an existing file on every platform.
        unlink(target);
        if (rename(m->out_temp_name, target) != 0)
          RC_LOG(rc, LORV_LOG_ERROR, "failed to rename \"%s\" to \"%s\"\n", m->out_temp_name, target);
        lorv_free(target);
      }
    }
  }
  lorv_free(m->out_temp_name);
  lorv_free(m->record);
  lorv_free(m->buf[0]);
  lorv_free(m->buf[1]);
  memset(m, 0, sizeof(*m));
}
