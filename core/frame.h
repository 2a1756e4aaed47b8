// Frame records: planes and their borders, per-frame analysis data, spare lists and frame lists.
#pragma once
#include <pthread.h>
#include <stdint.h>

#include "api/lorv.h"
#include "dsp/mc.h"

// Most reference frames of one list, and most B-frames between two anchors.
#define LORV_REF_MAX 16
#define LORV_BFRAME_MAX 16

// Borders around every full-resolution plane: samples left and right, rows
// above and below (doubled with interlaced coding, halved for 4:2:0 chroma).
#define FRAME_PAD_H 32
#define FRAME_PAD_V 32
// Borders around the half-resolution planes (the lookahead's record).
#define FRAME_PAD_LOWRES 32

// Weights of a plane (mc_weight_t) are defined with the weighting forms in
// dsp/mc.h; a plane is weighted when its weight has a function.
static inline int frame_weight_is_set(const mc_weight_t *w) { return w->weightfn != nullptr; }

struct lorv_frame_t;
struct frame_config_t;
// Records of the encoder's subsystems hung on every frame (the lookahead's,
// rate control's). The encoder installs their hooks in the configuration of
// the frame pool, so that frame allocation never calls up into the encoder:
// `attach` creates the record when the frame is created (0, or -1 after
// logging an allocation failure; the frame is then deleted), `detach` frees
// it with the frame (never for a duplicate, which shares the records of the
// frame it copies), `reset` prepares it when the frame leaves a spare list
// for a new use. Any hook may be null.
struct frame_hooks_t {
  int (*attach)(lorv_frame_t *frame, const frame_config_t *config, int is_recon);
  void (*detach)(lorv_frame_t *frame);
  void (*reset)(lorv_frame_t *frame);
};
enum { FRAME_RECORD_LOOKAHEAD, FRAME_RECORD_RATECONTROL, FRAME_RECORD_COUNT };

// What frame allocation needs to know about the encode; filled once at open.
struct frame_config_t {
  int csp;                 // internal colour space: LORV_CSP_NV12, LORV_CSP_NV16 or LORV_CSP_I444
  int mb_width, mb_height; // macroblock grid (mb_height even with interlaced coding)
  int interlaced;
  uint32_t cpu;            // capability flags (the cache-line size picks the row alignment)
  int subme;               // > 0: reconstruction frames get half-sample planes
  int me;                  // LORV_ME_ESA and above: integral sums for exhaustive search
  int sub8x8_esa;          // exhaustive search may cover 4x4 partitions: a second integral area
  int weightp;             // > 0: reconstruction frames get weighted luma planes
  int bframes;
  int have_lowres;         // input frames get half-resolution planes and the lookahead arrays
  int aq_mode;             // > 0: input frames get quantiser offset arrays
  frame_hooks_t records[FRAME_RECORD_COUNT];  // FRAME_RECORD_*; none after frame_config_init
};

// The internal colour space of a picture colour-space code (flags ignored):
// LORV_CSP_NV12 for 4:2:0 input, LORV_CSP_NV16 for 4:2:2, LORV_CSP_I444 for
// 4:4:4 and RGB; LORV_CSP_NONE for an invalid code.
int frame_internal_csp(int csp);

// The allocation settings of a validated parameter block on the given
// macroblock grid (the height rounded up to whole pairs with interlaced coding).
void frame_config_init(frame_config_t *config, const lorv_param_t *param, int mb_width, int mb_height,
                       int have_lowres, int sub8x8_esa);

// Row stride of a plane `width` samples wide plus its borders: rounded up to
// the row alignment of the cache-line size, plus one more alignment unit
// when that lands on a multiple of 1024 bytes (rows that far apart share
// cache sets).
int frame_plane_stride(uint32_t cpu, int width_with_borders);

struct lookahead_frame_t;
struct ratecontrol_frame_t;

// A frame record. Owner: the frame pool. The serial pipeline takes it from a
// spare list, the lookahead fills its numbering, type and timing, and from
// then on it is shared by reference count (reference_count: lists, frame
// jobs); planes of a reconstruction frame are written by the one frame job
// that codes it, others wait on lines_completed. The records of the
// subsystems (la, rc) live exactly as long as the frame record.
struct lorv_frame_t {
  // identity
  int poc;
  int delta_poc[2];  // set when the top (1) or bottom (0) field POC is the frame POC plus one
  int type;          // FRAME_TYPE_*
  int qp_plus_1;     // forced QP + 1, 0 = automatic

  // timing
  int64_t pts, dts, reordered_pts;
  int64_t duration;  // in SPS time_scale units
  float duration_seconds;
  int64_t cpb_duration, cpb_delay, dpb_output_delay;
  lorv_param_t *param;  // settings that take effect from this frame on, or null

  // numbering
  int frame_number;  // display order
  int coded_number;  // coding order
  int64_t field_count;
  int frame_num;  // H.264 frame_num, not reduced modulo MaxFrameNum
  int kept_as_ref;
  int pic_struct;
  int keyframe_flag;
  uint8_t is_recon;  // 1 for reconstruction frames; also the index of the spare list it returns to
  uint8_t last_minigop_bframe;
  uint8_t bframes_before;
  float qp_avg_rc, qp_avg_aq;  // average QP of the coded frame: rate control's, with adaptive offsets
  int poc_l0ref0;  // POC of the first list-0 reference (temporal direct)

  // planes; plane[p] points at the first sample of row 0, with the borders
  // around it. Interleaved chroma (NV12, NV16) holds 2 x width[1] bytes per
  // row; width and lines cover whole macroblocks.
  int csp;
  int plane_count;
  int stride[3];
  int width[3];
  int lines[3];
  uint8_t *plane[3];
  uint8_t *plane_field[3];     // the same planes with the rows in field order (interlaced coding)
  uint8_t *filtered[3][4];     // full, half-sample horizontal, vertical, centre ([p][0] = plane[p])
  uint8_t *filtered_field[3][4];
  uint16_t *integral;          // sums for exhaustive search, on the luma grid
  uint8_t *buffer[3];          // memory of plane p and its half-sample planes
  uint8_t *buffer_field[3];
  uint16_t *buffer_integral;

  // weighting: weight[i][p] is the weight of list-0 entry i, plane p, when
  // this frame is coded
  mc_weight_t weight[LORV_REF_MAX][3];
  uint8_t *weighted[LORV_REF_MAX];  // weighted copies of reference luma planes for motion search
  uint8_t *buffer_weighted[2];
  int is_duplicate;
  // The frame a duplicate copies (the frame itself otherwise): the owner of
  // the planes and of the progress counter and its mutex, which a duplicate
  // only carries copies of.
  lorv_frame_t *orig;

  // motion data (reconstruction frames)
  int8_t *mb_type;
  uint8_t *mb_partition;
  int16_t (*mv[2])[2];  // per 4x4 block
  int16_t (*mv16x16)[2];
  uint8_t *field;                                   // per macroblock: coded as a field pair
  int8_t *ref[2];  // per 8x8 block
  int ref_count[2];
  int ref_poc[2][LORV_REF_MAX];

  // records of the lookahead (encoder/lookahead/lookahead_frame.h) and of
  // rate control (encoder/ratecontrol/ratecontrol_frame.h), or null when
  // the pool's configuration has no hooks for them
  lookahead_frame_t *la;
  ratecontrol_frame_t *rc;
  void (*detach[FRAME_RECORD_COUNT])(lorv_frame_t *frame);  // the hooks that free them

  // HRD
  lorv_hrd_t hrd_timing;

  // threading
  int lines_completed;  // rows of samples finished, -1 before the frame starts
  int reference_count;  // holders: lists and threads
  int has_sync;         // the mutex and condition variable below exist
  pthread_mutex_t mutex;
  pthread_cond_t cond;

  // intra refresh
  float pir_position;
  int pir_start_col, pir_end_col;
  int frames_since_pir;

  // other
  int corrupt;
  lorv_sei_t extra_sei;
  void *opaque;
  uint8_t *mb_info;
  void (*mb_info_free)(void *);
};

// A frame with every plane and array the configuration asks for, or null
// (the allocator has logged the failure). Numbers and timestamps start at
// -1, the type is automatic.
lorv_frame_t *frame_new(const frame_config_t *config, int is_recon);
// Frees the frame and everything it owns; a duplicate owns only its record.
void frame_delete(lorv_frame_t *frame);

// Copies a picture into an input frame with the plane copies of `mc`: the
// colour space is converted to the internal layout (RGB to G, B, R planes),
// the rows of a bottom-up picture are reversed, and the planes are padded to
// whole macroblocks by repeating the last column and row. The picture's
// type, QP, timestamp, settings, structure, SEI payloads, opaque value (and
// macroblock information when `param` has `mb_info`) travel with the frame.
// 0, or -1 after logging why the picture is refused (the frame is then
// unchanged).
int frame_copy_picture(const mc_function_t *mc, const lorv_param_t *param, lorv_frame_t *dst,
                       const lorv_picture_t *src);

// Repeats the last column and row of each plane up to the macroblock grid,
// from a picture of width x height luma samples. With interlaced coding the
// rows below come from the last row of the same field.
void frame_pad_to_macroblocks(lorv_frame_t *frame, int width, int height, int interlaced);

// ---- Frame lists ------------------------------------------------------------
// A frame list is a null-terminated array of frame pointers; the caller
// guarantees room for one more entry where a function adds one.

int frame_list_count(lorv_frame_t *const *list);
// Appends at the end.
void frame_push(lorv_frame_t **list, lorv_frame_t *frame);
// Removes and returns the last entry (null for an empty list).
lorv_frame_t *frame_pop(lorv_frame_t **list);
// Inserts at the front; the other entries move up.
void frame_unshift(lorv_frame_t **list, lorv_frame_t *frame);
// Removes and returns the first entry (null for an empty list); the others move down.
lorv_frame_t *frame_shift(lorv_frame_t **list);
// Removes and returns entry i (0 <= i < count); the ones after it move down.
lorv_frame_t *frame_remove(lorv_frame_t **list, int i);
// Orders the first n entries by ascending key with adjacent swaps, so that
// entries of equal key keep their order.
void frame_sort(lorv_frame_t **list, int n, int (*key)(const lorv_frame_t *frame, const void *ctx),
                const void *ctx);

// ---- Spare frames -------------------------------------------------------------

// The frames of an encoder that are not in use, shared by every encoder
// thread copy: input frames (spare[0]), reconstruction frames (spare[1]) and
// blank records used as weighted duplicates. The lists grow as frames come
// back, so a released frame always finds room. Also the list of decided
// frames in coding order (`current`), filled by the lookahead.
struct frame_pool_t {
  frame_config_t config;
  lorv_frame_t **spare[2];
  int spare_capacity[2];
  lorv_frame_t **blank;
  int blank_capacity;
  lorv_frame_t **current;
  int current_capacity;
  pthread_mutex_t lock;  // guards the spare lists and the reference counts they change
  int has_lock;
};

// Empty lists with room for the given numbers of frames. 0, or -1 after an
// allocation failure (the pool is then closed already).
int frame_pool_init(frame_pool_t *pool, const frame_config_t *config, int spare_input, int spare_recon,
                    int blank, int current);
// Deletes every frame left in the lists and frees them.
void frame_pool_close(frame_pool_t *pool);

// One holder fewer; a frame nobody holds goes back to spare list [is_recon].
// A null frame is ignored.
void frame_push_spare(frame_pool_t *pool, lorv_frame_t *frame);
// The last frame of spare list [is_recon], or a new one, prepared for a new
// use: one holder, no weights, the subsystems' records reset by their hooks.
// Null when allocation fails.
lorv_frame_t *frame_pop_spare(frame_pool_t *pool, int is_recon);
// One holder more.
void frame_hold(frame_pool_t *pool, lorv_frame_t *frame);
// The same for blank records (no planes of their own), without the reset.
void frame_push_blank_spare(frame_pool_t *pool, lorv_frame_t *frame);
lorv_frame_t *frame_pop_blank_spare(frame_pool_t *pool);
