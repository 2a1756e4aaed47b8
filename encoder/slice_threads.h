// Slice threads: the bands of a frame coded at once, each on its own slice worker, with the filter passes across band borders and the merge of their units, statistics and rate control.
#pragma once
#include "encoder/state.h"

// Opens the slice threads of an encoder with `sliced_threads` (one band per
// slice, frame thread 0 coding band 0 with its own job and worker; the others
// each with a slice worker and a job copy whose NAL output starts with
// raw_size bytes) and the pool their bands run on. Nothing without slice
// threads. 0, or -1 (what was opened is freed by slice_threads_close).
int slice_threads_open(lorv_t *h, int raw_size);
// Frees the slice threads; no band job outlives slice_threads_code.
void slice_threads_close(lorv_t *h);

// Codes the frame set up in thread t's job with every band at once and
// returns once all of them are done (a failing band releases the bands that
// wait for it): the bands' units are appended in band order to t's, their
// statistics and rate-control figures merged into t's job, and the
// picture's cabac_zero_words added to its last slice. 0, or -1 when a band
// failed.
int slice_threads_code(lorv_t *h, frame_thread_t *t);

// The pipeline's set-up of a slice worker for the frame set up in h->job
// (planes, references, analysis state; encoder/pipeline.cpp).
void pipeline_worker_setup(lorv_t *h, slice_worker_t *w);
