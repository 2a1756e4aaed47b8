// Row estimates of the frames in flight under frame threads: published row by row by each frame, read at the same rows by the frames begun after it (and whole, by average bitrate starting up).
#include "encoder/ratecontrol/vbv_rows.h"

#include <limits.h>
#include <string.h>

#include "base/mem.h"
#include "encoder/threads/threads.h"

struct vbv_rows_t {
  int slots, rows;
  progress_t *done;   // per slot: rows final
  double *estimate;   // per slot and row: the frame's estimated size after the row
};

int vbv_rows_open(ratecontrol_t *rc) {
  const int n = rc->config.thread_frames;
  const int abr = rc->rc_method == LORV_RC_ABR && !rc->two_pass;
  if (n <= 1 || !(rc->vbv || abr)) return 0;
  vbv_rows_t *r = (vbv_rows_t *)lorv_calloc(sizeof(vbv_rows_t));
  if (!r) return -1;
  r->slots = 2 * n;
  r->rows = rc->mb_height;
  r->done = (progress_t *)lorv_calloc(sizeof(progress_t) * (size_t)r->slots);
  r->estimate = (double *)lorv_calloc(sizeof(double) * (size_t)r->slots * (size_t)r->rows);
  if (!r->done || !r->estimate) {
    lorv_free(r->done);
    lorv_free(r->estimate);
    lorv_free(r);
    return -1;
  }
  for (int i = 0; i < r->slots; i++)
    if (progress_init(&r->done[i], 0) < 0) {
      while (i--) progress_destroy(&r->done[i]);
      lorv_free(r->done);
      lorv_free(r->estimate);
      lorv_free(r);
      return -1;
    }
  rc->rows = r;
  return 0;
}

void vbv_rows_close(ratecontrol_t *rc) {
  vbv_rows_t *r = rc->rows;
  if (!r) return;
  for (int i = 0; i < r->slots; i++) progress_destroy(&r->done[i]);
  lorv_free(r->done);
  lorv_free(r->estimate);
  lorv_free(r);
  rc->rows = nullptr;
}

void vbv_rows_begin(const ratecontrol_t *rc, rc_frame_t *f, const rc_frame_in_t *in) {
  vbv_rows_t *r = rc->rows;
  f->rows_slot = -1;
  f->older_count = 0;
  if (!r) return;
  f->rows_slot = rc->frames_started % r->slots;
  f->framing_bits = rc->framing_bits;
  // Nobody reads the slot now: its last reader was delivered.
  progress_set(&r->done[f->rows_slot], 0);
  for (int i = 0; i < in->in_flight_count && f->older_count < RC_OLDER_MAX; i++) {
    const rc_frame_t *o = in->in_flight[i];
    if (o->rows_slot < 0) continue;
    f->older[f->older_count].slot = o->rows_slot;
    f->older[f->older_count].overhead_bits = o->overhead_bits;
    f->older[f->older_count].planned_size = o->planned_size;
    f->older[f->older_count].vbv_frame_bits = o->vbv_frame_bits;
    f->older_count++;
  }
}

double vbv_rows_finished_bits(const ratecontrol_t *rc, const rc_frame_in_t *in, int i) {
  vbv_rows_t *r = rc->rows;
  const rc_frame_t *o = in->in_flight[i];
  if (!r || o->rows_slot < 0 || progress_wait(&r->done[o->rows_slot], r->rows) == INT_MAX) return 0;
  return r->estimate[(size_t)o->rows_slot * r->rows + r->rows - 1] + o->overhead_bits + rc->framing_bits;
}

void vbv_rows_publish(const ratecontrol_t *rc, const rc_frame_t *f, int y) {
  vbv_rows_t *r = rc->rows;
  if (!r || f->rows_slot < 0) return;
  double *e = r->estimate + (size_t)f->rows_slot * r->rows;
  // A pair of rows is final together.
  for (int row = f->mbaff ? y - 1 : y; row <= y; row++) e[row] = f->estimated_size;
  progress_publish(&r->done[f->rows_slot], y + 1);
}

void vbv_rows_abandon(const ratecontrol_t *rc, const rc_frame_t *f) {
  vbv_rows_t *r = rc->rows;
  if (r && f->rows_slot >= 0) progress_publish(&r->done[f->rows_slot], INT_MAX);
}

void vbv_rows_refresh(const ratecontrol_t *rc, rc_frame_t *f, int y) {
  vbv_rows_t *r = rc->rows;
  if (!r || !f->older_count) return;
  // As far ahead as the frame keeps behind its references anyway (they are
  // the frames in flight, mostly): their rows up to there are final when
  // this frame codes its next row.
  int row = y + (f->ref_rows_ahead > 0 ? f->ref_rows_ahead : 0);
  if (row > r->rows - 1) row = r->rows - 1;
  if (f->mbaff) row |= 1;
  double fill = f->vbv_fill_booked;
  for (int i = 0; i < f->older_count; i++) {
    const int slot = f->older[i].slot;
    double bits = f->older[i].planned_size;
    if (progress_wait(&r->done[slot], row + 1) != INT_MAX) {
      const double e = r->estimate[(size_t)slot * r->rows + row] + f->older[i].overhead_bits + f->framing_bits;
      if (e > bits) bits = e;
    }
    fill = fill - bits > 0 ? fill - bits : 0;
    fill += f->older[i].vbv_frame_bits;
    if (fill > rc->vbv_size) fill = rc->vbv_size;
  }
  f->vbv_fill = fill - f->overhead_bits;
}
