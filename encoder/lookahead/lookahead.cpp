// The lookahead: input, pending and output frame queues, the frame delay, the decision thread (or inline decisions), and the release of decided mini-GOPs in coding order.
#include "encoder/lookahead/lookahead.h"

#include <string.h>

#include "base/mem.h"
#include "base/osdep.h"

int lookahead_frame_delay(const lorv_param_t *p, int frame_threads, int *decision_length) {
  int bframes = p->bframes < 0 ? 0 : p->bframes;
  int delay = bframes;
  if (p->b_adapt == LORV_B_ADAPT_TRELLIS && !p->stat_read) delay = (bframes > 3 ? bframes : 3) * 4;
  if ((p->mbtree || p->vbv_bufsize) && p->rc_lookahead > delay) delay = p->rc_lookahead;
  *decision_length = delay;
  return delay + (frame_threads - 1) + p->sync_lookahead + (p->vfr_input ? 1 : 0);
}

int lookahead_needs_lowres(const lorv_param_t *p) {
  // A later pass takes its frame types from the statistics but still builds
  // the half-resolution planes: their vectors seed the motion search.
  return p->rc_method == LORV_RC_CRF || p->rc_method == LORV_RC_ABR || p->b_adapt || p->scenecut || p->mbtree ||
         p->weightp;
}

// ---- Queues ---------------------------------------------------------------------

static int queue_init(frame_queue_t *q, int capacity) {
  memset(q, 0, sizeof(*q));
  q->capacity = capacity;
  q->list = (lorv_frame_t **)lorv_calloc((size_t)(capacity + 1) * sizeof(lorv_frame_t *));
  if (!q->list) return -1;
  if (mutex_init(&q->mutex)) goto fail_mutex;
  if (cond_init(&q->filled_cond)) goto fail_filled;
  if (cond_init(&q->emptied_cond)) goto fail_emptied;
  return 0;
fail_emptied:
  cond_destroy(&q->filled_cond);
fail_filled:
  mutex_destroy(&q->mutex);
fail_mutex:
  lorv_free(q->list);
  q->list = nullptr;
  return -1;
}

// Returns the frames still queued to the spare list and frees the queue.
static void queue_delete(frame_queue_t *q, frame_pool_t *pool) {
  if (!q->list) return;
  for (int i = 0; i < q->count; i++) frame_push_spare(pool, q->list[i]);
  mutex_destroy(&q->mutex);
  cond_destroy(&q->filled_cond);
  cond_destroy(&q->emptied_cond);
  lorv_free(q->list);
  q->list = nullptr;
}

// Moves the first n frames of src to the end of dst (the caller holds both
// locks as the lock order allows) and wakes both sides.
static void queue_shift(frame_queue_t *dst, frame_queue_t *src, int n) {
  for (int i = 0; i < n; i++) {
    dst->list[dst->count++] = frame_shift(src->list);
    src->count--;
  }
  cond_broadcast(&dst->filled_cond);
  cond_broadcast(&src->emptied_cond);
}

static int aborted(lookahead_t *la) { return __atomic_load_n(&la->abort, __ATOMIC_ACQUIRE); }

// ---- Decisions --------------------------------------------------------------------

// Decides the next mini-GOP at the head of the pending queue, reorders it
// into coding order and moves it to the output queue.
static void decide_next_minigop(lookahead_t *la) {
  frame_queue_t *pending = &la->pending_queue, *output = &la->output_queue;
  if (!pending->count) return;
  const int64_t start = lorv_mdate(), cpu_start = lorv_thread_cpu_time();
  lorv_frame_t *out[LORV_BFRAME_MAX + 1];
  // Only the lookahead's own thread (or the caller, inline) changes the
  // pending queue, so the decision runs without its lock.
  const int n = decide_frame_types(&la->decision, la->last_nonb, pending->list, pending->count, out);
  for (int i = 0; i < n; i++) pending->list[i] = out[i];
  frame_push_spare(la->pool, la->last_nonb);
  la->last_nonb = out[0];
  frame_hold(la->pool, la->last_nonb);

  mutex_lock(&output->mutex);
  while (output->count + n > output->capacity && !aborted(la)) cond_wait(&output->emptied_cond, &output->mutex);
  if (!aborted(la)) {
    mutex_lock(&pending->mutex);
    queue_shift(output, pending, n);
    mutex_unlock(&pending->mutex);
    if (la->analyse_keyframe && FRAME_TYPE_IS_INTRA(la->last_nonb->type))
      analyse_frame_types(&la->decision, la->last_nonb, pending->list, pending->count, 1);
  }
  mutex_unlock(&output->mutex);
  __atomic_add_fetch(&la->busy_time, lorv_mdate() - start, __ATOMIC_RELAXED);
  __atomic_add_fetch(&la->busy_cpu_time, lorv_thread_cpu_time() - cpu_start, __ATOMIC_RELAXED);
}

static void *lookahead_thread_main(void *arg) {
  lookahead_t *la = (lookahead_t *)arg;
  lorv_thread_name("lorv-lookahead");
  frame_queue_t *input = &la->input_queue, *pending = &la->pending_queue;
  for (;;) {
    mutex_lock(&input->mutex);
    if (la->exit_thread) {
      mutex_unlock(&input->mutex);
      break;
    }
    mutex_lock(&pending->mutex);
    int room = pending->capacity - pending->count;
    queue_shift(pending, input, room < input->count ? room : input->count);
    const int count = pending->count;
    mutex_unlock(&pending->mutex);
    if (count <= la->decision_length + la->vfr) {
      while (!input->count && !la->exit_thread) cond_wait(&input->filled_cond, &input->mutex);
      mutex_unlock(&input->mutex);
    } else {
      mutex_unlock(&input->mutex);
      decide_next_minigop(la);
    }
  }
  // Drain: everything left is decided, unless the encoder is closing.
  while (!aborted(la)) {
    mutex_lock(&input->mutex);
    mutex_lock(&pending->mutex);
    int room = pending->capacity - pending->count;
    queue_shift(pending, input, room < input->count ? room : input->count);
    const int left = pending->count + input->count;
    mutex_unlock(&pending->mutex);
    mutex_unlock(&input->mutex);
    if (!left) break;
    decide_next_minigop(la);
  }
  mutex_lock(&la->output_queue.mutex);
  la->thread_active = 0;
  cond_broadcast(&la->output_queue.filled_cond);
  mutex_unlock(&la->output_queue.mutex);
  return nullptr;
}

// Moves the mini-GOP at the head of the output queue (its anchor first) to
// the caller's list; the caller holds the output queue's lock.
static void release(lookahead_t *la, lorv_frame_t **current) {
  frame_queue_t *output = &la->output_queue;
  if (!output->count) return;
  const int n = output->list[0]->bframes_before + 1;
  for (int i = 0; i < n && output->count; i++) {
    frame_push(current, frame_shift(output->list));
    output->count--;
  }
  cond_broadcast(&output->emptied_cond);
}

// ---- Interface ------------------------------------------------------------------------

int lookahead_open(lookahead_t **out, const lookahead_config_t *c) {
  *out = nullptr;
  const lorv_param_t *p = c->param;
  lookahead_t *la = (lookahead_t *)lorv_calloc(sizeof(lookahead_t));
  if (!la) return -1;
  la->pool = c->pool;
  la->decision_length = c->decision_length;
  la->vfr = p->vfr_input ? 1 : 0;
  la->analyse_keyframe = (p->mbtree || (p->vbv_bufsize && p->rc_lookahead)) && !p->stat_read;
  slicetype_fixed_init(&la->gop, p->keyint, c->prev_duration);
  if (queue_init(&la->input_queue, p->sync_lookahead + 3) || queue_init(&la->pending_queue, c->frame_delay + 3) ||
      queue_init(&la->output_queue, c->frame_delay + 3))
    goto fail;
  if (lowres_search_init(&la->search, p, &c->tables, c->mb_width, c->mb_height,
                         p->lookahead_threads > 0 ? p->lookahead_threads : 1))
    goto fail;
  la->search_open = 1;
  la->decision.param = p;
  la->decision.sps = c->sps;
  la->decision.search = &la->search;
  la->decision.gop = &la->gop;
  la->decision.decision_length = c->decision_length;
  la->decision.log = c->log;
  la->decision.log_opaque = c->log_opaque;
  if (p->sync_lookahead > 0) {
    la->thread_active = 1;
    if (thread_create(&la->handle, lookahead_thread_main, la)) {
      la->thread_active = 0;
      goto fail;
    }
    la->has_thread = 1;
  }
  *out = la;
  return 0;
fail:
  lookahead_close(la);
  return -1;
}

void lookahead_close(lookahead_t *la) {
  if (!la) return;
  if (la->has_thread) {
    // Nobody takes decided frames any more: the thread must neither wait for
    // room in the output queue nor decide what is still queued.
    mutex_lock(&la->input_queue.mutex);
    __atomic_store_n(&la->abort, 1, __ATOMIC_RELEASE);
    la->exit_thread = 1;
    cond_broadcast(&la->input_queue.filled_cond);
    mutex_unlock(&la->input_queue.mutex);
    mutex_lock(&la->output_queue.mutex);
    cond_broadcast(&la->output_queue.emptied_cond);
    mutex_unlock(&la->output_queue.mutex);
    thread_join(la->handle);
  }
  queue_delete(&la->input_queue, la->pool);
  queue_delete(&la->pending_queue, la->pool);
  queue_delete(&la->output_queue, la->pool);
  frame_push_spare(la->pool, la->last_nonb);
  if (la->search_open) lowres_search_free(&la->search);
  lorv_free(la);
}

void lookahead_push_frame(lookahead_t *la, lorv_frame_t *frame) {
  frame_queue_t *q = la->has_thread ? &la->input_queue : &la->pending_queue;
  mutex_lock(&q->mutex);
  while (q->count == q->capacity) cond_wait(&q->emptied_cond, &q->mutex);
  q->list[q->count++] = frame;
  cond_broadcast(&q->filled_cond);
  mutex_unlock(&q->mutex);
}

void lookahead_flush(lookahead_t *la) {
  mutex_lock(&la->input_queue.mutex);
  la->exit_thread = 1;
  cond_broadcast(&la->input_queue.filled_cond);
  mutex_unlock(&la->input_queue.mutex);
}

void lookahead_take_frames(lookahead_t *la, lorv_frame_t **current) {
  frame_queue_t *output = &la->output_queue;
  if (la->has_thread) {
    mutex_lock(&output->mutex);
    while (!output->count && la->thread_active) cond_wait(&output->filled_cond, &output->mutex);
    release(la, current);
    mutex_unlock(&output->mutex);
    return;
  }
  if (current[0] || !la->pending_queue.count) return;
  decide_next_minigop(la);
  mutex_lock(&output->mutex);
  release(la, current);
  mutex_unlock(&output->mutex);
}

int lookahead_frames_held(lookahead_t *la) {
  mutex_lock(&la->input_queue.mutex);
  int count = la->input_queue.count;
  mutex_unlock(&la->input_queue.mutex);
  mutex_lock(&la->output_queue.mutex);
  mutex_lock(&la->pending_queue.mutex);
  count += la->output_queue.count + la->pending_queue.count;
  mutex_unlock(&la->pending_queue.mutex);
  mutex_unlock(&la->output_queue.mutex);
  return count;
}

lookahead_times_t lookahead_times(lookahead_t *la) {
  lookahead_times_t t = {-1, 0, 0, 0};
  if (!la) return t;
  if (la->has_thread) t.busy = __atomic_load_n(&la->busy_time, __ATOMIC_RELAXED);
  t.estimate = __atomic_load_n(&la->search.estimate_time, __ATOMIC_RELAXED);
  t.decide_cpu = __atomic_load_n(&la->busy_cpu_time, __ATOMIC_RELAXED);
  t.band_cpu = __atomic_load_n(&la->search.band_cpu_time, __ATOMIC_RELAXED);
  return t;
}

int lookahead_is_drained(lookahead_t *la) { return lookahead_frames_held(la) == 0; }
