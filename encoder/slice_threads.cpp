// Slice threads: the bands of a frame coded at once, each on its own slice worker, with the filter passes across band borders and the merge of their units, statistics and rate control.
#include "encoder/slice_threads.h"

#include <string.h>

#include "base/mem.h"
#include "encoder/frame_threads.h"
#include "encoder/ratecontrol/bands.h"
#include "encoder/slice.h"
#include "encoder/threads/threads.h"

// One band of the frame. Band 0 is coded with frame thread 0's job and
// worker; the others own theirs (the job a per-frame copy of thread 0's
// frame set-up with its own NAL output and counters).
struct slice_band_t {
  frame_job_t own_job;
  slice_worker_t own_worker;
  frame_job_t *job;
  slice_worker_t *worker;
  slice_context_t ctx;
  progress_t pass;
  int pass_open;
  rc_band_t rc;
};

struct slice_threads_t {
  int count;
  slice_band_t *band[LORV_BAND_MAX];
  lorv_pool_t *pool;
};

// ---- Open and close ----------------------------------------------------------------

int slice_threads_open(lorv_t *h, int raw_size) {
  const lorv_param_t *p = &h->seq.param;
  if (!p->sliced_threads || p->slices < 2 || h->seq.thread_frames != 1) return 0;
  slice_threads_t *s = (slice_threads_t *)lorv_calloc(sizeof(slice_threads_t));
  if (!s) return -1;
  h->slice_threads = s;
  s->count = p->slices < LORV_BAND_MAX ? p->slices : LORV_BAND_MAX;
  for (int i = 0; i < s->count; i++) {
    slice_band_t *b = (slice_band_t *)lorv_calloc(sizeof(slice_band_t));
    if (!b) return -1;
    s->band[i] = b;
    if (progress_init(&b->pass, 0) < 0) return -1;
    b->pass_open = 1;
    if (i == 0) {
      b->job = &h->thread[0]->job;
      b->worker = &h->thread[0]->worker;
    } else {
      if (slice_worker_open(h, &b->own_worker) < 0 || frame_job_open(h, &b->own_job, raw_size, 0) < 0) return -1;
      b->job = &b->own_job;
      b->worker = &b->own_worker;
    }
    ratecontrol_band_init(&b->rc, 0, 0);
  }
  return pool_init(&s->pool, s->count, nullptr, nullptr);
}

void slice_threads_close(lorv_t *h) {
  slice_threads_t *s = h->slice_threads;
  if (!s) return;
  pool_delete(s->pool);
  for (int i = 0; i < s->count; i++) {
    slice_band_t *b = s->band[i];
    if (!b) continue;
    if (b->job == &b->own_job) {
      slice_worker_close(&b->own_worker);
      frame_job_close(&b->own_job);
    }
    if (b->pass_open) progress_destroy(&b->pass);
    lorv_free(b);
  }
  lorv_free(s);
  h->slice_threads = nullptr;
}

// ---- The merge ---------------------------------------------------------------------

static void stats_add(frame_stats_t *d, const frame_stats_t *s) {
  d->bits_inter += s->bits_inter;
  d->bits_texture += s->bits_texture;
  d->bits_misc += s->bits_misc;
  for (int i = 0; i < MB_TYPE_COUNT; i++) d->mb_count[i] += s->mb_count[i];
  for (int i = 0; i < 2; i++) d->mb_count_8x8dct[i] += s->mb_count_8x8dct[i];
  for (int i = 0; i < STAT_PART_COUNT; i++) d->mb_partition[i] += s->mb_partition[i];
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 3; j++) d->mb_cbp[i][j] += s->mb_cbp[i][j];
  for (int l = 0; l < 2; l++)
    for (int i = 0; i < 32; i++) d->mb_ref[l][i] += s->mb_ref[l][i];
  for (int i = 0; i < 4; i++) d->i16x16_mode[i] += s->i16x16_mode[i];
  for (int i = 0; i < 9; i++) d->i8x8_mode[i] += s->i8x8_mode[i];
  for (int i = 0; i < 9; i++) d->i4x4_mode[i] += s->i4x4_mode[i];
  for (int i = 0; i < 4; i++) d->chroma_mode[i] += s->chroma_mode[i];
  for (int i = 0; i < 3; i++) d->mb_field[i] += s->mb_field[i];
  for (int i = 0; i < 3; i++) d->ssd[i] += s->ssd[i];
  d->ssim += s->ssim;
  d->ssim_count += s->ssim_count;
}

// Appends the records of src to dst's list; their payloads stay in src's
// raw buffer until the frame is framed. 0, or -1 when the list cannot grow.
static int append_units(nal_output_t *dst, const nal_output_t *src) {
  const int need = dst->nal_count + src->nal_count + 1;
  if (need > dst->nal_capacity) {
    int capacity = dst->nal_capacity;
    while (capacity < need) capacity *= 2;
    lorv_nal_t *grown = (lorv_nal_t *)lorv_malloc((size_t)capacity * sizeof(lorv_nal_t));
    if (!grown) return -1;
    memcpy(grown, dst->nal, (size_t)dst->nal_count * sizeof(lorv_nal_t));
    lorv_free(dst->nal);
    dst->nal = grown;
    dst->nal_capacity = capacity;
  }
  memcpy(dst->nal + dst->nal_count, src->nal, (size_t)src->nal_count * sizeof(lorv_nal_t));
  dst->nal_count += src->nal_count;
  return 0;
}

// The cabac_zero_words of the whole picture, after the last slice of the
// last band that has one (the band's unit is the picture's last).
static int add_cabac_zero_words(slice_threads_t *s, int first_unit) {
  int64_t bins = 0, bytes = 0;
  slice_band_t *last = nullptr;
  for (int i = 0; i < s->count; i++) {
    slice_band_t *b = s->band[i];
    bins += b->job->cabac_bins;
    bytes += b->job->cabac_bytes;
    if (b->job->out.nal_count > (i == 0 ? first_unit : 0)) last = b;
  }
  if (!last) return 0;
  const int words = slice_cabac_zero_words(&last->worker->mb, bins, bytes);
  if (!words) return 0;
  nal_output_t *out = &last->job->out;
  lorv_nal_t *nal = &out->nal[out->nal_count - 1];
  const int64_t left = out->raw_bitstream + out->raw_size - (nal->payload + nal->payload_size);
  if (left < 2 * words + NAL_PAYLOAD_PADDING) {
    ptrdiff_t shift = 0;
    if (nal_grow_raw(out, 2 * words + NAL_PAYLOAD_PADDING, &shift) < 0) return -1;
    nal = &out->nal[out->nal_count - 1];
  }
  uint8_t *end = nal->payload + nal->payload_size;
  memset(end, 0, 2 * (size_t)words);
  memset(end + 2 * words, 0xff, NAL_PAYLOAD_PADDING);
  nal->payload_size += 2 * words;
  out->bs.cur = end + 2 * words;
  return 0;
}

// ---- Coding a frame ------------------------------------------------------------------

static void *code_band(void *arg) {
  slice_band_t *b = (slice_band_t *)arg;
  return slices_write(&b->ctx) < 0 ? arg : nullptr;
}

int slice_threads_code(lorv_t *h, frame_thread_t *t) {
  slice_threads_t *s = h->slice_threads;
  frame_job_t *job = &t->job;
  const int n = s->count, mb_height = h->seq.mb_height;
  const int first_unit = job->out.nal_count;  // the units before the slices
  rc_band_t *rc[LORV_BAND_MAX] = {};
  for (int i = 0; i < n; i++) {
    slice_band_t *b = s->band[i];
    int start, end;
    slice_band_rows(mb_height, job->sh.mbaff, n, i, &start, &end);
    if (i > 0) {
      frame_job_t *j = b->job;
      j->fenc = job->fenc;
      j->fdec = job->fdec;
      j->sh = job->sh;
      j->frame_qp = job->frame_qp;
      j->nal_type = job->nal_type;
      j->nal_ref_idc = job->nal_ref_idc;
      j->slice_type = job->slice_type;
      j->coded_number = job->coded_number;
      j->out.nalu_opaque = job->out.nalu_opaque;
      nal_output_reset(&j->out);
      memset(&j->stat_frame, 0, sizeof(j->stat_frame));
      pipeline_worker_setup(h, b->worker);
    }
    b->rc.first_row = start;
    b->rc.end_row = end;
    rc[i] = &b->rc;
    slice_context_t *c = &b->ctx;
    *c = t->slices;
    c->job = b->job;
    c->worker = b->worker;
    c->frame_rc = &b->rc.f;
    c->band_index = i;
    c->band_first_row = start;
    c->band_end_row = end;
    c->pass = &b->pass;
    c->prev_pass = i > 0 ? &s->band[i - 1]->pass : nullptr;
    progress_set(&b->pass, 0);
  }
  ratecontrol_bands_split(t->slices.rc, &job->rc, rc, n);

  for (int i = 0; i < n; i++) pool_run(s->pool, code_band, s->band[i]);
  int failed = 0;
  for (int i = 0; i < n; i++) failed |= pool_wait(s->pool, s->band[i]) != nullptr;
  if (failed) {
    for (int i = 0; i < n; i++) s->band[i]->job->out.held = 0;
    return -1;
  }

  // Interlaced pictures prepare their reference planes (frame and field
  // ones) over the whole picture once it is final.
  if (h->seq.param.interlaced) slice_picture_references(&s->band[0]->ctx);

  ratecontrol_bands_merge(t->slices.rc, &job->rc, rc, n);
  for (int k = 0; k < 2; k++) job->stat_frame.direct_score[k] = 0;
  slice_worker_t *w0 = s->band[0]->worker;
  for (int i = 0; i < n; i++) {
    slice_band_t *b = s->band[i];
    for (int k = 0; k < 2; k++) job->stat_frame.direct_score[k] += b->worker->analyse.direct_score[k];
    if (i == 0) continue;
    stats_add(&job->stat_frame, &b->job->stat_frame);
    // Noise reduction learns from every band's blocks.
    for (int c = 0; c < NR_CATEGORY_COUNT; c++) {
      for (int k = 0; k < 64; k++) w0->nr_sum[c][k] += b->worker->nr_sum[c][k];
      w0->nr_count[c] += b->worker->nr_count[c];
    }
    memset(b->worker->nr_sum, 0, sizeof(b->worker->nr_sum));
    memset(b->worker->nr_count, 0, sizeof(b->worker->nr_count));
  }
  if (h->seq.param.cabac && add_cabac_zero_words(s, first_unit) < 0) return -1;
  // The picture's last slice, final now, reaches the unit callback.
  for (int i = 0; i < n; i++) {
    nal_output_t *out = &s->band[i]->job->out;
    if (out->held && out->nalu_process) out->nalu_process(out->owner, &out->nal[out->held - 1], out->nalu_opaque);
    out->held = 0;
  }
  for (int i = 1; i < n; i++)
    if (append_units(&job->out, &s->band[i]->job->out) < 0) return -1;
  return 0;
}
