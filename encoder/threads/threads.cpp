// Threading primitives over POSIX threads: the platform layer, synchronised lists, the job pool and progress counters.
#include "encoder/threads/threads.h"

#include <errno.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/frame.h"
#include "base/mem.h"

// Wraps POSIX mutexes, condition variables and threads, and builds three things on them: bounded
// pointer stacks, a pool of workers and counters that threads can wait on. In the pool, a fixed
// set of job objects circulates through three lists: pool_run moves one from uninit to run, a
// worker carries it from run to done, and pool_wait returns it to uninit. Counters are changed and
// tested under their own mutex, so a waiter cannot miss a published value.
int mutex_init(lorv_mutex_t *m) { return pthread_mutex_init(m, nullptr) ? -1 : 0; }
void mutex_lock(lorv_mutex_t *m) { pthread_mutex_lock(m); }
void mutex_unlock(lorv_mutex_t *m) { pthread_mutex_unlock(m); }
void mutex_destroy(lorv_mutex_t *m) { pthread_mutex_destroy(m); }

int cond_init(lorv_cond_t *c) { return pthread_cond_init(c, nullptr) ? -1 : 0; }
void cond_wait(lorv_cond_t *c, lorv_mutex_t *m) { pthread_cond_wait(c, m); }
void cond_broadcast(lorv_cond_t *c) { pthread_cond_broadcast(c); }
void cond_destroy(lorv_cond_t *c) { pthread_cond_destroy(c); }

int thread_create(lorv_thread_t *t, void *(*routine)(void *), void *arg) {
  return pthread_create(t, nullptr, routine, arg) ? -1 : 0;
}
void thread_join(lorv_thread_t t) { pthread_join(t, nullptr); }

void lorv_thread_lower_priority(void) {
  // Linux keeps a nice value per thread: this one's, by its thread id. One
  // step down lets the other threads of the encoder go first; the lowest
  // value would also yield to every other process on the machine.
  const id_t tid = (id_t)syscall(SYS_gettid);
  // A nice value of -1 looks the same as the error return of getpriority, so only errno tells them
  // apart and it has to be cleared first.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, tid);
  if (errno == 0 && nice < 19) (void)setpriority(PRIO_PROCESS, tid, nice + 1);
}

void lorv_thread_name(const char *name) { (void)prctl(PR_SET_NAME, name, 0, 0, 0); }

// ---- Synchronised lists -------------------------------------------------------

int sync_list_init(sync_list_t *s, int max_size) {
  // Zeroing first leaves list null on an early failure, which makes a later sync_list_delete
  // return at once.
  memset(s, 0, sizeof(*s));
  if (max_size < 0) return -1;
  s->max_size = max_size;
  // The extra entry keeps the request above zero bytes when max_size is 0. A push to such a list
  // would wait for good.
  s->list = (void **)lorv_calloc((size_t)(max_size + 1) * sizeof(void *));
  if (!s->list) return -1;
  if (mutex_init(&s->mutex)) goto fail_mutex;
  if (cond_init(&s->cv_fill)) goto fail_fill;
  if (cond_init(&s->cv_empty)) goto fail_empty;
  return 0;
// The labels fall through in reverse order of creation, so each failure undoes just what was
// already set up.
fail_empty:
  cond_destroy(&s->cv_fill);
fail_fill:
  mutex_destroy(&s->mutex);
fail_mutex:
  lorv_free(s->list);
  s->list = nullptr;
  return -1;
}

void sync_list_delete(sync_list_t *s) {
  if (!s->list) return;
  mutex_destroy(&s->mutex);
  cond_destroy(&s->cv_fill);
  cond_destroy(&s->cv_empty);
  lorv_free(s->list);
  s->list = nullptr;
}

void sync_list_push(sync_list_t *s, void *item) {
  mutex_lock(&s->mutex);
  while (s->size == s->max_size) cond_wait(&s->cv_empty, &s->mutex);
  s->list[s->size++] = item;
  mutex_unlock(&s->mutex);
  cond_broadcast(&s->cv_fill);
}

void *sync_list_pop(sync_list_t *s) {
  mutex_lock(&s->mutex);
  while (!s->size) cond_wait(&s->cv_fill, &s->mutex);
  // The newest item comes out first, which suits interchangeable items such as spare jobs.
  void *item = s->list[--s->size];
  s->list[s->size] = nullptr;
  cond_broadcast(&s->cv_empty);
  mutex_unlock(&s->mutex);
  return item;
}

// ---- Job pool ----------------------------------------------------------------

static void *pool_worker(void *arg) {
  lorv_pool_t *pool = (lorv_pool_t *)arg;
  if (pool->init_routine) pool->init_routine(pool->init_arg);
  for (;;) {
    // The queue is handled directly instead of through sync_list_pop, because the wait must also
    // end on exit and the oldest job is wanted, not the newest.
    mutex_lock(&pool->run.mutex);
    while (!pool->exit && !pool->run.size) cond_wait(&pool->run.cv_fill, &pool->run.mutex);
    // Exit is tested before a job is taken, so jobs still queued stay in the list for pool_delete
    // to free.
    if (pool->exit) {
      mutex_unlock(&pool->run.mutex);
      break;
    }
    // First come, first served: take the oldest job.
    pool_job_t *job = (pool_job_t *)pool->run.list[0];
    memmove(pool->run.list, pool->run.list + 1, (size_t)(pool->run.size - 1) * sizeof(void *));
    pool->run.list[--pool->run.size] = nullptr;
    mutex_unlock(&pool->run.mutex);
    cond_broadcast(&pool->run.cv_empty);
    job->ret = job->routine(job->arg);
    // This push finds room, since done holds `threads` entries and the pool has only that many job
    // objects.
    sync_list_push(&pool->done, job);
  }
  return nullptr;
}

static void pool_free_list(sync_list_t *s) {
  if (!s->list) return;
  for (int i = 0; i < s->size; i++) lorv_free(s->list[i]);
  sync_list_delete(s);
}

int pool_init(lorv_pool_t **out, int threads, void (*init_routine)(void *), void *init_arg) {
  *out = nullptr;
  if (threads <= 0) return -1;
  lorv_pool_t *pool = (lorv_pool_t *)lorv_calloc(sizeof(lorv_pool_t));
  if (!pool) return -1;
  pool->threads = threads;
  pool->init_routine = init_routine;
  pool->init_arg = init_arg;
  pool->thread_handle = (lorv_thread_t *)lorv_calloc((size_t)threads * sizeof(lorv_thread_t));
  if (!pool->thread_handle || sync_list_init(&pool->uninit, threads) || sync_list_init(&pool->run, threads) ||
      sync_list_init(&pool->done, threads))
    goto fail;
  // These are the only jobs the pool allocates; their number is what limits the jobs in flight.
  for (int i = 0; i < threads; i++) {
    pool_job_t *job = (pool_job_t *)lorv_calloc(sizeof(pool_job_t));
    if (!job) goto fail;
    sync_list_push(&pool->uninit, job);
  }
  // Started grows only after a thread was created, so a failure halfway lets pool_delete join
  // exactly the threads that exist.
  for (; pool->started < threads; pool->started++)
    if (thread_create(&pool->thread_handle[pool->started], pool_worker, pool)) goto fail;
  *out = pool;
  return 0;
fail:
  pool_delete(pool);
  return -1;
}

void pool_run(lorv_pool_t *pool, void *(*routine)(void *), void *arg) {
  // A thread that queues more than `threads` jobs without any being claimed blocks here, because
  // only pool_wait brings spare jobs back.
  pool_job_t *job = (pool_job_t *)sync_list_pop(&pool->uninit);
  job->routine = routine;
  job->arg = arg;
  job->ret = nullptr;
  sync_list_push(&pool->run, job);
}

void *pool_wait(lorv_pool_t *pool, void *arg) {
  pool_job_t *job = nullptr;
  mutex_lock(&pool->done.mutex);
  while (!job) {
    for (int i = 0; i < pool->done.size; i++) {
      pool_job_t *t = (pool_job_t *)pool->done.list[i];
      // Jobs are told apart by the argument pointer alone. If two share one, the one that finished
      // first is returned.
      if (t->arg == arg) {
        job = t;
        // The gap is closed so finishing order is kept: with three entries and i = 1, one pointer
        // moves from slot 2 to slot 1 and slot 2 is cleared.
        memmove(pool->done.list + i, pool->done.list + i + 1, (size_t)(pool->done.size - i - 1) * sizeof(void *));
        pool->done.list[--pool->done.size] = nullptr;
        break;
      }
    }
    if (!job) cond_wait(&pool->done.cv_fill, &pool->done.mutex);
  }
  mutex_unlock(&pool->done.mutex);
  cond_broadcast(&pool->done.cv_empty);
  // The result is read before the job goes back, as another pool_run may reuse the object at once.
  void *ret = job->ret;
  sync_list_push(&pool->uninit, job);
  return ret;
}

void pool_delete(lorv_pool_t *pool) {
  if (!pool) return;
  if (pool->run.list) {
    // Setting exit under the mutex keeps a worker from testing it, missing the broadcast and then
    // sleeping while the join below waits.
    mutex_lock(&pool->run.mutex);
    pool->exit = 1;
    cond_broadcast(&pool->run.cv_fill);
    mutex_unlock(&pool->run.mutex);
  }
  // Joining comes before freeing: a worker still busy pushes its job to done, where it is then
  // freed with the rest.
  for (int i = 0; i < pool->started; i++) thread_join(pool->thread_handle[i]);
  pool_free_list(&pool->uninit);
  pool_free_list(&pool->run);
  pool_free_list(&pool->done);
  lorv_free(pool->thread_handle);
  lorv_free(pool);
}

// ---- Progress counters -----------------------------------------------------------

int progress_init(progress_t *p, int value) {
  p->value = value;
  if (mutex_init(&p->mutex)) return -1;
  if (cond_init(&p->cond)) {
    mutex_destroy(&p->mutex);
    return -1;
  }
  return 0;
}

void progress_destroy(progress_t *p) {
  mutex_destroy(&p->mutex);
  cond_destroy(&p->cond);
}

static void counter_publish(lorv_mutex_t *m, lorv_cond_t *c, int *counter, int value) {
  mutex_lock(m);
  *counter = value;
  cond_broadcast(c);
  mutex_unlock(m);
}

static int counter_wait(lorv_mutex_t *m, lorv_cond_t *c, const int *counter, int level) {
  mutex_lock(m);
  while (*counter < level) cond_wait(c, m);
  // The value is copied under the lock and may already be above level.
  int seen = *counter;
  mutex_unlock(m);
  return seen;
}

void progress_publish(progress_t *p, int value) { counter_publish(&p->mutex, &p->cond, &p->value, value); }

void progress_set(progress_t *p, int value) {
  mutex_lock(&p->mutex);
  p->value = value;
  mutex_unlock(&p->mutex);
}

int progress_wait(progress_t *p, int level) { return counter_wait(&p->mutex, &p->cond, &p->value, level); }

void frame_progress_publish(lorv_frame_t *frame, int lines) {
  // When a frame has an orig, its counter is the one used, so publisher and waiter meet on the
  // same one whichever frame they hold.
  lorv_frame_t *f = frame->orig ? frame->orig : frame;
  counter_publish(&f->mutex, &f->cond, &f->lines_completed, lines);
}

void frame_progress_wait(lorv_frame_t *frame, int lines) {
  lorv_frame_t *f = frame->orig ? frame->orig : frame;
  counter_wait(&f->mutex, &f->cond, &f->lines_completed, lines);
}
