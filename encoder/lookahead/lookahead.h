// The lookahead: input, pending and output frame queues, the frame delay, the decision thread (or inline decisions), and the release of decided mini-GOPs in coding order.
#pragma once
#include <stdarg.h>
#include <stdint.h>

#include "api/lorv.h"
#include "core/frame.h"
#include "encoder/lookahead/cost.h"
#include "encoder/lookahead/slicetype.h"
#include "encoder/syntax/parameter_sets.h"
#include "encoder/lookahead/slicetype_fixed.h"
#include "encoder/threads/threads.h"

// A bounded queue of frames in order, with its lock and the conditions
// its producers and consumers wait on.
typedef struct frame_queue_t {
  lorv_frame_t **list;  // capacity + 1 entries, null-terminated
  int capacity;
  int count;
  lorv_mutex_t mutex;
  lorv_cond_t filled_cond;   // broadcast when frames were added
  lorv_cond_t emptied_cond;  // broadcast when frames were removed
} frame_queue_t;

// What the lookahead is opened with.
typedef struct lookahead_config_t {
  const lorv_param_t *param;  // validated; read-only while the lookahead lives
  const sps_t *sps;
  lowres_tables_t tables;
  int mb_width, mb_height;
  int decision_length, frame_delay;  // from lookahead_frame_delay
  int64_t prev_duration;             // duration of a frame before the first, in SPS ticks
  frame_pool_t *pool;                // where released frames go back
  void (*log)(void *opaque, int level, const char *fmt, va_list ap);
  void *log_opaque;
} lookahead_config_t;

typedef struct lookahead_t {
  // Flags under the input queue's lock (exit_thread, abort) and the output
  // queue's (thread_active).
  uint8_t exit_thread;    // no more input: decide what is left and stop
  uint8_t abort;          // closing without a flush: stop without deciding more
  uint8_t thread_active;  // the thread runs; cleared once it has finished
  uint8_t analyse_keyframe;
  int decision_length;
  int vfr;
  lorv_frame_t *last_nonb;  // newest decided non-B frame, holding one reference
  int has_thread;
  lorv_thread_t handle;
  frame_queue_t input_queue, pending_queue, output_queue;
  frame_pool_t *pool;

  // The decision's own state: its estimation context, the GOP and timing
  // counters, and the trellis scratch.
  lowres_search_t search;
  int search_open;
  slicetype_fixed_t gop;
  slicetype_t decision;
  int64_t busy_time;  // microseconds spent deciding (atomic: read while the thread runs)
  int64_t busy_cpu_time;  // processor microseconds of the deciding thread in them (atomic)
} lookahead_t;

// The frame-type decision's window and the encoder's frame delay: frames
// taken in before the first frame comes out (plus frame_threads - 1).
// Returns the frame delay and stores the decision length.
int lookahead_frame_delay(const lorv_param_t *param, int frame_threads, int *decision_length);

// What the lookahead's decisions took so far, in microseconds: the wall
// time of its own thread's (-1 without one), all decisions' time estimating
// frame costs, the processor time of the thread that decided (bands on the
// pool not counted) and that of the cost bands wherever they ran.
typedef struct lookahead_times_t {
  int64_t busy, estimate, decide_cpu, band_cpu;
} lookahead_times_t;
lookahead_times_t lookahead_times(lookahead_t *la);

// Whether input frames need half-resolution planes for this parameter block.
int lookahead_needs_lowres(const lorv_param_t *param);

// Opens the lookahead and, with sync_lookahead > 0, starts its thread. 0, or
// -1 after freeing everything (allocation or thread failure).
int lookahead_open(lookahead_t **out, const lookahead_config_t *config);
// Stops the thread (without deciding the frames still queued when no flush
// came first), returns every frame still held to the spare list, frees.
void lookahead_close(lookahead_t *la);

// Hands in the next input frame (display order); waits while the queue is full.
void lookahead_push_frame(lookahead_t *la, lorv_frame_t *frame);
// No more input: the frames still pending are decided as they are.
void lookahead_flush(lookahead_t *la);
// Moves the next decided mini-GOP, in coding order, to the end of the
// null-terminated list `current` (room for LORV_BFRAME_MAX + 1 more). With
// a thread it waits for one unless the thread has finished; inline it
// decides one when `current` is empty and frames are pending.
void lookahead_take_frames(lookahead_t *la, lorv_frame_t **current);
// Nothing pending and nothing decided waiting.
int lookahead_is_drained(lookahead_t *la);
// Frames handed in and not yet taken.
int lookahead_frames_held(lookahead_t *la);
