// Frame threads: their jobs, slice workers and reference views, the pool that codes several frames at once, and the per-call rotation.
#pragma once
#include "encoder/lookahead/lookahead.h"
#include "encoder/state.h"

// Opens thread_frames frame threads (and, with more than one, the pool of
// as many workers), each with its own macroblock layer, scratch and NAL
// output of raw_size bytes; the pipeline starts on entry 0. 0, or -1 (what
// was opened is freed by frame_threads_close).
int frame_threads_open(lorv_t *h, int raw_size);
// Waits for every frame still being coded, stops the pool and frees the
// threads. Safe on a partly opened encoder.
void frame_threads_close(lorv_t *h);

// The parts of a thread: a slice worker (macroblock layer, analysis and
// entropy state) and a frame job's buffers (scratch, NAL output of raw_size
// bytes, with the framing buffer when `framing`). 0, or -1 (the close
// functions free what was opened).
int slice_worker_open(lorv_t *h, slice_worker_t *w);
void slice_worker_close(slice_worker_t *w);
int frame_job_open(lorv_t *h, frame_job_t *job, int raw_size, int framing);
void frame_job_close(frame_job_t *job);

// The pipeline works on thread t: h->job, h->worker and h->dpb are its.
void frame_threads_use(lorv_t *h, frame_thread_t *t);

// Start of a call: the phase advances; the new current thread (idle, its
// frame delivered at the previous call) continues the reference state of
// the previous one. Returns the current thread; *oldest is the one whose
// frame this call delivers.
frame_thread_t *frame_threads_rotate(lorv_t *h, frame_thread_t **oldest);

// Codes the slices of the frame set up in the current thread: on the pool
// with frame threads, here otherwise. 0, or -1 when coding here failed.
int frame_thread_code(lorv_t *h, frame_thread_t *t);
// Waits for the frame of thread t when a pool job codes it. 0, or -1 when
// its slices failed.
int frame_thread_finish(frame_thread_t *t);
// Frame end's wait for the frame of thread t: frame_thread_finish, with the
// time waited and the job's times added to the threading summary.
int frame_thread_deliver(lorv_t *h, frame_thread_t *t);
// The threading summary at close (debug level, frame threads): CPU use, the
// frame jobs' waits for reference rows, the caller's share and waits, the
// lookahead's times, and the processor time of the serial parts (the
// caller's, the lookahead's) against the whole, which bounds the speed-up
// whatever else runs on the machine.
void frame_threads_report(lorv_t *h, lookahead_times_t la);
// Waits for every frame being coded (before the settings change); their
// results are kept for frame end.
void frame_threads_wait_all(lorv_t *h);
// Frames set up but not delivered yet.
int frame_threads_pending(const lorv_t *h);

// Slice-writer side: before macroblock row mb_y of a frame predicted from
// references another frame thread may still be coding, waits until every
// reference has finished the rows the row's vectors may reach.
void frame_thread_wait_references(const slice_context_t *c, int mb_y);
// The rows (pixel lines) of every reference the macroblock row (pair row)
// at mb_y may read: what its vectors reach in frame and field
// macroblocks, and the rows rate control predicts it from.
int frame_thread_reference_lines(const lorv_param_t *p, int mb_y, int mbaff);
// Macroblock rows below the current one whose rows of the references rate
// control predicts the row from under VBV (the wait covers them): those
// the vector range reaches, and one more.
int frame_thread_rows_ahead(const lorv_param_t *p, int mbaff);
// The rows (pixel lines) of the reconstruction frame other frame threads
// may read once the row filter has finished the rows above mb_y.
int frame_thread_lines_done(int mb_y, int mb_height, int mbaff);
