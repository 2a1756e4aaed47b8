// Threaded input: reads frame n + 1 on a worker thread while the encoder works on frame n.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "input/input.h"

namespace {

// One read handed to the worker: the frame to read into the spare picture,
// and its result.
struct read_job_t {
  cli_pic_t *pic;
  int frame;
  int result;
};

struct thread_hnd_t {
  cli_input_t input;  // the wrapped module
  hnd_t p_handle;     // its handle
  cli_pic_t pic;      // the spare picture the worker reads into
  int next_frame;     // the frame being read ahead, -1 = none
  int frame_total;    // 0 = not known
  read_job_t *job;

  pthread_t worker;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int queued;   // a read waits for the worker (under mutex)
  int done;     // the queued read finished (under mutex)
  int exiting;  // the worker stops (under mutex)
};

void *worker_main(void *arg) {
  thread_hnd_t *h = (thread_hnd_t *)arg;
  pthread_mutex_lock(&h->mutex);
  for (;;) {
    while (!h->queued && !h->exiting) pthread_cond_wait(&h->cond, &h->mutex);
    if (!h->queued) break;
    pthread_mutex_unlock(&h->mutex);
    read_job_t *j = h->job;
    j->result = h->input.read_frame(j->pic, h->p_handle, j->frame);
    pthread_mutex_lock(&h->mutex);
    h->queued = 0;
    h->done = 1;
    pthread_cond_broadcast(&h->cond);
  }
  pthread_mutex_unlock(&h->mutex);
  return nullptr;
}

void start_read(thread_hnd_t *h, int frame) {
  h->job->pic = &h->pic;
  h->job->frame = frame;
  pthread_mutex_lock(&h->mutex);
  h->done = 0;
  h->queued = 1;
  pthread_cond_broadcast(&h->cond);
  pthread_mutex_unlock(&h->mutex);
}

int wait_read(thread_hnd_t *h) {
  pthread_mutex_lock(&h->mutex);
  while (!h->done) pthread_cond_wait(&h->cond, &h->mutex);
  pthread_mutex_unlock(&h->mutex);
  return h->job->result;
}

int open_file(char *psz_filename, hnd_t *p_handle, video_info_t *info, cli_input_opt_t *opt) {
  (void)psz_filename;
  (void)opt;
  thread_hnd_t *h = (thread_hnd_t *)calloc(1, sizeof(thread_hnd_t));
  if (!h || !cli_input.picture_alloc || cli_input.picture_alloc(&h->pic, info->csp, info->width, info->height)) {
    lorv_cli_log("lorv", LORV_LOG_ERROR, "malloc failed\n");
    if (h && cli_input.picture_clean) cli_input.picture_clean(&h->pic);
    free(h);
    return -1;
  }
  h->input = cli_input;
  h->p_handle = *p_handle;
  h->next_frame = -1;
  h->frame_total = info->num_frames;
  h->job = (read_job_t *)calloc(1, sizeof(read_job_t));
  int mutex_ok = 0, cond_ok = 0;
  if (h->job && !pthread_mutex_init(&h->mutex, nullptr)) {
    mutex_ok = 1;
    if (!pthread_cond_init(&h->cond, nullptr)) {
      cond_ok = 1;
      if (!pthread_create(&h->worker, nullptr, worker_main, h)) {
        thread_input.picture_alloc = h->input.picture_alloc;
        thread_input.picture_clean = h->input.picture_clean;
        *p_handle = h;
        return 0;
      }
    }
  }
  if (cond_ok) pthread_cond_destroy(&h->cond);
  if (mutex_ok) pthread_mutex_destroy(&h->mutex);
  if (h->input.picture_clean) h->input.picture_clean(&h->pic);
  free(h->job);
  free(h);
  return -1;
}

int read_frame(cli_pic_t *pic, hnd_t handle, int i_frame) {
  thread_hnd_t *h = (thread_hnd_t *)handle;
  int ret = 0;
  if (h->next_frame >= 0) ret |= wait_read(h);
  if (h->next_frame == i_frame) {
    // The caller takes the planes read ahead; the spare takes the caller's.
    cli_pic_t t = *pic;
    *pic = h->pic;
    h->pic = t;
  } else {
    ret |= h->input.read_frame(pic, h->p_handle, i_frame);
  }
  if (!h->frame_total || i_frame + 1 < h->frame_total) {
    h->next_frame = i_frame + 1;
    start_read(h, h->next_frame);
  } else {
    h->next_frame = -1;
  }
  return ret;
}

int release_frame(cli_pic_t *pic, hnd_t handle) {
  thread_hnd_t *h = (thread_hnd_t *)handle;
  if (h->input.release_frame) return h->input.release_frame(pic, h->p_handle);
  return 0;
}

int close_file(hnd_t handle) {
  thread_hnd_t *h = (thread_hnd_t *)handle;
  // The read in flight finishes before the wrapped input goes.
  if (h->next_frame >= 0) wait_read(h);
  pthread_mutex_lock(&h->mutex);
  h->exiting = 1;
  pthread_cond_broadcast(&h->cond);
  pthread_mutex_unlock(&h->mutex);
  pthread_join(h->worker, nullptr);
  pthread_cond_destroy(&h->cond);
  pthread_mutex_destroy(&h->mutex);
  h->input.close_file(h->p_handle);
  if (h->input.picture_clean) h->input.picture_clean(&h->pic);
  free(h->job);
  free(h);
  return 0;
}

}  // namespace

cli_input_t thread_input = {open_file, nullptr, read_frame, release_frame, nullptr, close_file};
