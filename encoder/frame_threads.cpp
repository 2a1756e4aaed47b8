// Frame threads: their jobs, slice workers and reference views, the pool that codes several frames at once, and the per-call rotation.
#include "encoder/frame_threads.h"

#include <stdint.h>
#include <string.h>

#include "base/mem.h"
#include "base/osdep.h"
#include "encoder/slice.h"
#include "encoder/slice_threads.h"
#include "encoder/tables.h"
#include "encoder/threads/threads.h"

// ---- Open and close ----------------------------------------------------------------

int slice_worker_open(lorv_t *h, slice_worker_t *w) {
  const lorv_param_t *p = &h->seq.param;
  const int chroma_format = h->seq.sps.chroma_format_idc;
  if (mb_context_init(&w->mb, p, &h->seq.mbf, h->seq.quant_tables, h->seq.chroma_qp_table, p->width, p->height,
                      chroma_format, h->seq.lossless) < 0)
    return -1;
  w->mb_open = 1;
  if (w->mb.mb_width != h->seq.mb_width || w->mb.mb_height != h->seq.mb_height) {
    lorv_log(h, LORV_LOG_ERROR, "internal error: macroblock grid %dx%d, parameter sets %dx%d\n", w->mb.mb_width,
             w->mb.mb_height, h->seq.mb_width, h->seq.mb_height);
    return -1;
  }
  analyse_init(&w->analyse, h->seq.analyse_costs);
  w->analyse_open = 1;
  entropy_init(&w->entropy, p->cabac ? &entropy_cabac : &entropy_cavlc, &h->seq.quantf, h->seq.sps.profile_idc,
               chroma_format, h->seq.pps.transform_8x8_mode, h->seq.sps.direct8x8_inference);
  if (h->seq.thread_frames > 1) {
    // Vectors stay within the rows a reference has finished when the row
    // waits for it (8 lines of the range are the sub-sample filter's).
    const int limit = 4 * (p->mv_range_thread - 8);
    w->mb.mv_limit_y_max = limit > 0 ? limit : 1;
  }
  return 0;
}

void slice_worker_close(slice_worker_t *w) {
  if (w->analyse_open) analyse_free(&w->analyse);
  if (w->mb_open) mb_context_free(&w->mb);
  w->analyse_open = w->mb_open = 0;
}

int frame_job_open(lorv_t *h, frame_job_t *job, int raw_size, int framing) {
  const lorv_param_t *p = &h->seq.param;
  job->ssim_scratch = lorv_malloc(ssim_plane_scratch_size(p->width));
  job->filter_scratch =
      (int16_t *)lorv_malloc((size_t)prepare_reference_rows_scratch(16 * h->seq.mb_width + 64) * sizeof(int16_t));
  if (!job->ssim_scratch || !job->filter_scratch) return -1;
  if (nal_output_alloc(&job->out, raw_size, p->slices + 3) < 0) return -1;
  if (framing) {
    const int size = raw_size * 3 / 2 + 4;
    job->out.nal_buffer = (uint8_t *)lorv_malloc((size_t)size);
    if (!job->out.nal_buffer) return -1;
    job->out.nal_buffer_size = size;
  }
  job->out.func = &h->seq.nal_func;
  job->out.nalu_process = p->nalu_process;
  job->out.owner = h;
  return 0;
}

void frame_job_close(frame_job_t *job) {
  lorv_free(job->ssim_scratch);
  lorv_free(job->filter_scratch);
  job->ssim_scratch = nullptr;
  job->filter_scratch = nullptr;
  nal_output_free(&job->out);
}

static int thread_open(lorv_t *h, frame_thread_t *t, int raw_size) {
  const lorv_param_t *p = &h->seq.param;
  if (slice_worker_open(h, &t->worker) < 0 || frame_job_open(h, &t->job, raw_size, 1) < 0) return -1;
  dpb_init(&t->dpb, &h->seq.sps, p, h->seq.mcf);
  t->dpb_open = 1;
  if (h->seq.thread_frames > 1) {
    t->rc_view = (ratecontrol_t *)lorv_malloc(sizeof(ratecontrol_t));
    if (!t->rc_view) return -1;
  }
  t->slices = {};
  t->slices.seq = &h->seq;
  t->slices.job = &t->job;
  t->slices.worker = &t->worker;
  t->slices.rc = h->rc;
  t->slices.frame_rc = &t->job.rc;
  t->slices.band_end_row = h->seq.mb_height;
  return 0;
}

// Frame-thread workers give way to the lookahead's decisions when it runs
// ahead on a thread of its own.
static void worker_start(void *arg) {
  lorv_thread_name("lorv-frame");
  if (*(const int *)arg) lorv_thread_lower_priority();
}

int frame_threads_open(lorv_t *h, int raw_size) {
  const int n = h->seq.thread_frames;
  for (int i = 0; i < n; i++) {
    h->thread[i] = (frame_thread_t *)lorv_calloc(sizeof(frame_thread_t));
    if (!h->thread[i] || thread_open(h, h->thread[i], raw_size) < 0) return -1;
  }
  h->thread_phase = 0;
  frame_threads_use(h, h->thread[0]);
  if (n > 1 && pool_init(&h->thread_pool, n, worker_start, &h->seq.param.sync_lookahead) < 0) return -1;
  for (int i = 0; i < n; i++) h->thread[i]->pool = h->thread_pool;
  return 0;
}

void frame_threads_close(lorv_t *h) {
  frame_threads_wait_all(h);
  pool_delete(h->thread_pool);
  h->thread_pool = nullptr;
  for (int i = 0; i < LORV_THREAD_MAX; i++) {
    frame_thread_t *t = h->thread[i];
    if (!t) continue;
    if (t->dpb_open) dpb_close(&t->dpb, &h->pool);
    if (t->job.fenc) frame_push_spare(&h->pool, t->job.fenc);
    slice_worker_close(&t->worker);
    frame_job_close(&t->job);
    lorv_free(t->rc_view);
    lorv_free(t);
    h->thread[i] = nullptr;
  }
  h->job = nullptr;
  h->worker = nullptr;
  h->dpb = nullptr;
}

// ---- The pipeline's side -----------------------------------------------------------

void frame_threads_use(lorv_t *h, frame_thread_t *t) {
  h->job = &t->job;
  h->worker = &t->worker;
  h->dpb = &t->dpb;
}

frame_thread_t *frame_threads_rotate(lorv_t *h, frame_thread_t **oldest) {
  const int n = h->seq.thread_frames;
  frame_thread_t *previous = h->thread[h->thread_phase];
  h->thread_phase = (h->thread_phase + 1) % n;
  frame_thread_t *current = h->thread[h->thread_phase];
  *oldest = h->thread[(h->thread_phase + 1) % n];
  // The current thread delivered its last frame at the previous call; it
  // lets go of that frame's references and takes the buffer as the
  // previous thread left it.
  dpb_sync(&current->dpb, &previous->dpb, &h->pool);
  frame_threads_use(h, current);
  return current;
}

// The slice loop of one frame, and what the frame's end needs of it.
static int code_slices(frame_thread_t *t) {
  const int r = slices_write(&t->slices);
  for (int i = 0; i < 2; i++) t->job.stat_frame.direct_score[i] = t->worker.analyse.direct_score[i];
  return r;
}

static void *code_frame_job(void *arg) {
  frame_thread_t *t = (frame_thread_t *)arg;
  const int64_t start = lorv_mdate();
  t->job.ref_wait_time = 0;
  const int r = code_slices(t);
  t->job.coding_time = lorv_mdate() - start;
  // Threads waiting for rows of this frame must not wait for ever when it
  // failed: it reads as finished.
  if (r < 0) frame_progress_publish(t->job.fdec, frame_thread_lines_done(t->worker.mb.mb_height, t->worker.mb.mb_height, 0));
  return r < 0 ? arg : nullptr;
}

int frame_thread_code(lorv_t *h, frame_thread_t *t) {
  if (h->slice_threads) {
    t->slices.rc = h->rc;
    return slice_threads_code(h, t);
  }
  if (!h->thread_pool) {
    t->slices.rc = h->rc;
    return code_slices(t);
  }
  // The rows are predicted with the model as it is now; frames that finish
  // meanwhile move the pipeline's model on.
  memcpy(t->rc_view, h->rc, sizeof(*t->rc_view));
  t->slices.rc = t->rc_view;
  t->active = 1;
  t->failed = 0;
  pool_run(h->thread_pool, code_frame_job, t);
  return 0;
}

int frame_thread_finish(frame_thread_t *t) {
  if (t->active) {
    t->active = 0;
    t->failed = pool_wait(t->pool, t) != nullptr;
  }
  return t->failed ? -1 : 0;
}

int frame_thread_deliver(lorv_t *h, frame_thread_t *t) {
  const int64_t start = lorv_mdate();
  const int r = frame_thread_finish(t);
  h->times.frame_wait += lorv_mdate() - start;
  h->times.coding += t->job.coding_time;
  h->times.ref_wait += t->job.ref_wait_time;
  h->times.frames++;
  return r;
}

void frame_threads_report(lorv_t *h, lookahead_times_t la) {
  if (h->seq.thread_frames < 2 || h->seq.param.log_level < LORV_LOG_DEBUG || !h->times.frames) return;
  const double s = 1e-6, wall = (double)(lorv_mdate() - h->times.open) * s;
  const double cpu = (double)lorv_cpu_time() * s;
  const double coding = (double)h->times.coding * s, ref_wait = (double)h->times.ref_wait * s;
  const double pct = 100.0 / (wall > 0 ? wall : 1);
  lorv_log(h, LORV_LOG_DEBUG, "threads: %d frame threads, wall %.2fs, cpu %.2fs (%.2f cores busy)\n",
           h->seq.thread_frames, wall, cpu, wall > 0 ? cpu / wall : 0.0);
  lorv_log(h, LORV_LOG_DEBUG, "threads: frame jobs %.2fs (%.2f at once), %.2fs of it waiting for reference rows (%.1f%%)\n",
           coding, wall > 0 ? coding / wall : 0.0, ref_wait, coding > 0 ? 100.0 * ref_wait / coding : 0.0);
  lorv_log(h, LORV_LOG_DEBUG,
           "threads: caller %.2fs in encode calls (%.1f%%), waiting for the oldest frame %.2fs, for the lookahead %.2fs\n",
           (double)h->times.caller * s, (double)h->times.caller * s * pct, (double)h->times.frame_wait * s,
           (double)h->times.lookahead_wait * s);
  const int bands = h->seq.param.lookahead_threads > 1 ? h->seq.param.lookahead_threads : 1;
  if (la.busy >= 0)
    lorv_log(h, LORV_LOG_DEBUG, "threads: lookahead thread busy %.2fs (%.1f%%), %.2fs of it estimating costs in %d band%s\n",
             (double)la.busy * s, (double)la.busy * s * pct, (double)la.estimate * s, bands, bands > 1 ? "s" : "");
  // The serial parts in processor time: the caller's thread (which also
  // reads the input and writes the output unless the caller has threads for
  // them; the summary runs on it), and the lookahead's decisions with their
  // cost bands split evenly. One band runs on the deciding thread; without
  // a lookahead thread that is the caller's.
  const double band = (double)la.band_cpu * s, decide = (double)la.decide_cpu * s;
  const double own = bands > 1 ? decide : decide - band;
  double caller = (double)lorv_thread_cpu_time() * s, lookahead = own + band / bands;
  if (la.busy < 0) {
    caller += bands > 1 ? band / bands : 0.0;
    lookahead = 0;
  }
  const double serial = caller > lookahead ? caller : lookahead;
  lorv_log(h, LORV_LOG_DEBUG,
           "threads: processor time: caller's thread %.2fs, lookahead %.2fs (cost bands %.2fs), of %.2fs: at most %.1fx of one "
           "thread's speed\n",
           caller, lookahead, band, cpu, serial > 0 ? cpu / serial : 0.0);
}

void frame_threads_wait_all(lorv_t *h) {
  for (int i = 0; i < LORV_THREAD_MAX; i++)
    if (h->thread[i]) frame_thread_finish(h->thread[i]);
}

int frame_threads_pending(const lorv_t *h) {
  int n = 0;
  for (int i = 0; i < LORV_THREAD_MAX; i++) n += h->thread[i] && h->thread[i]->job.frame_has_output;
  return n;
}

// ---- The slice writer's side ---------------------------------------------------------

int frame_thread_rows_ahead(const lorv_param_t *p, int mbaff) { return 1 + mbaff + ((p->mv_range_thread << mbaff) >> 4); }

int frame_thread_reference_lines(const lorv_param_t *p, int mb_y, int mbaff) {
  // Vectors point at most mv_range_thread - 8 rows down (the remaining 8
  // cover the sub-sample filter's taps and rounding). A frame macroblock (a
  // pair's bottom one) reads frame rows below its last one...
  const int range = p->mv_range_thread;
  int lines = 16 * (mb_y + 1 + mbaff) + range;
  if (mbaff) {
    // ...a field macroblock field rows below the pair's last row of its
    // field, 8 mb_y + 15: field row L of either parity is frame row 2L + 1
    // at most.
    const int field = 2 * (8 * mb_y + 16 + range);
    if (field > lines) lines = field;
  }
  if (p->vbv_bufsize > 0) {
    // Rate control predicts the row from the references' rows up to
    // rows-ahead below it, coded once the row after them is published.
    const int rc = frame_thread_lines_done(mb_y + frame_thread_rows_ahead(p, mbaff) + 1, INT32_MAX, mbaff);
    if (rc > lines) lines = rc;
  }
  return lines;
}

void frame_thread_wait_references(const slice_context_t *c, int mb_y) {
  const mb_t *mb = &c->worker->mb;
  const int lines = frame_thread_reference_lines(&c->seq->param, mb_y, mb->mbaff);
  const int64_t start = lorv_mdate();
  // The frame references: field references are views of the same frames.
  for (int l = 0; l < 2; l++)
    for (int i = 0; i < mb->ref_count_frame[l] && i < 32; i++)
      frame_progress_wait((lorv_frame_t *)mb->ref_view[0][l][i].frame, lines);
  c->job->ref_wait_time += lorv_mdate() - start;
}

int frame_thread_lines_done(int mb_y, int mb_height, int mbaff) {
  // Deblocking the next row still changes the last lines above it, and the
  // sub-sample planes reach further; the frame's end adds the bottom
  // border, which any later wait is satisfied by.
  return mb_y >= mb_height ? 16 * mb_y + 10000 : 16 * mb_y - (24 << mbaff);
}
