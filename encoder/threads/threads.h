// Threading primitives of the encoder: mutexes, condition variables, threads, bounded synchronised lists, the job pool, row progress and slice passes.
#pragma once
#include <pthread.h>
#include <stdint.h>

// ---- Platform layer ---------------------------------------------------------
// Mutexes and condition variables are the POSIX ones; every call returns 0
// on success and -1 on failure (creation only; lock, unlock, wait and
// broadcast cannot fail on valid objects).

typedef pthread_mutex_t lorv_mutex_t;
typedef pthread_cond_t lorv_cond_t;
typedef pthread_t lorv_thread_t;

int mutex_init(lorv_mutex_t *m);
void mutex_lock(lorv_mutex_t *m);
void mutex_unlock(lorv_mutex_t *m);
void mutex_destroy(lorv_mutex_t *m);

int cond_init(lorv_cond_t *c);
// Releases m, waits for a broadcast, takes m again; callers re-test their
// condition in a loop (wake-ups may be spurious).
void cond_wait(lorv_cond_t *c, lorv_mutex_t *m);
void cond_broadcast(lorv_cond_t *c);
void cond_destroy(lorv_cond_t *c);

// Starts routine(arg) on a new thread. 0, or -1 when the thread cannot be
// created (nothing to join then).
int thread_create(lorv_thread_t *t, void *(*routine)(void *), void *arg);
// Waits for the thread to end and releases it.
void thread_join(lorv_thread_t t);
// The calling thread runs one priority step lower from now on (best effort).
void lorv_thread_lower_priority(void);
// Names the calling thread (at most 15 bytes kept), as profilers and
// debuggers show it.
void lorv_thread_name(const char *name);

// ---- Synchronised lists -------------------------------------------------------
// A bounded stack of pointers: push waits while the list is full, pop
// while it is empty; both wake the other side.

typedef struct sync_list_t {
  void **list;  // max + 1 entries, zeroed
  int max_size;
  int size;
  lorv_mutex_t mutex;
  lorv_cond_t cv_fill;   // broadcast when an item was added
  lorv_cond_t cv_empty;  // broadcast when an item was removed
} sync_list_t;

// 0, or -1 after an allocation or creation failure (nothing to destroy then).
int sync_list_init(sync_list_t *s, int max_size);
void sync_list_delete(sync_list_t *s);
void sync_list_push(sync_list_t *s, void *item);
// The item pushed last.
void *sync_list_pop(sync_list_t *s);

// ---- Job pool ----------------------------------------------------------------
// Workers take queued jobs first come first served; a job's result is
// handed back only through pool_wait with the job's argument.

typedef struct pool_job_t {
  void *(*routine)(void *);
  void *arg;
  void *ret;
} pool_job_t;

typedef struct lorv_pool_t {
  int exit;  // under the queued list's mutex
  int threads;
  lorv_thread_t *thread_handle;
  int started;  // workers actually running (joined at delete)
  void (*init_routine)(void *);
  void *init_arg;
  sync_list_t uninit;  // spare jobs
  sync_list_t run;     // queued jobs, taken from the front
  sync_list_t done;    // finished jobs, searched by argument
} lorv_pool_t;

// A pool of `threads` workers; each runs init_routine(init_arg) first when
// one is given. *out is the pool; 0, or -1 (logged for allocations) with
// *out null.
int pool_init(lorv_pool_t **out, int threads, void (*init_routine)(void *), void *init_arg);
// Queues routine(arg); waits for a spare job when `threads` jobs are
// already out. At most `threads` jobs may be queued or unclaimed at once.
void pool_run(lorv_pool_t *pool, void *(*routine)(void *), void *arg);
// The result of the job started with `arg`, waiting for it to finish.
void *pool_wait(lorv_pool_t *pool, void *arg);
// Stops the workers once they finished their current job and frees the
// pool. Jobs still queued are not run. A null pool is ignored.
void pool_delete(lorv_pool_t *pool);

// ---- Progress counters -----------------------------------------------------------
// A counter under a mutex and a condition variable: one side publishes a
// growing value, the other waits until it reaches a level. Row progress of
// reconstruction frames and the filtering passes of slice threads use it.

typedef struct progress_t {
  lorv_mutex_t mutex;
  lorv_cond_t cond;
  int value;
} progress_t;

int progress_init(progress_t *p, int value);
void progress_destroy(progress_t *p);
// Sets the value and wakes the waiters.
void progress_publish(progress_t *p, int value);
// Sets the value without waking anybody (a reset before work starts).
void progress_set(progress_t *p, int value);
// Returns once the value is at least `level`; returns the value seen.
int progress_wait(progress_t *p, int level);

// Row progress of a reconstruction frame through its own mutex, condition
// variable and counter (rows of samples finished).
struct lorv_frame_t;
void frame_progress_publish(struct lorv_frame_t *frame, int lines);
void frame_progress_wait(struct lorv_frame_t *frame, int lines);
