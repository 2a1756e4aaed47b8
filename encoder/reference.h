// Decoded picture buffer and reference lists: buffer upkeep, marking commands, list building.
#pragma once
#include <stdint.h>

#include "core/bitstream.h"
#include "core/frame.h"
#include "encoder/syntax/parameter_sets.h"

// A memory-management command of dec_ref_pic_marking() (clause 7.3.3.3):
// operation 1, "mark a short-term reference unused". The frame it drops is
// kept by its POC so the encoder's own buffer can follow.
struct mmco_t {
  int difference_of_pic_nums;
  int poc;
};

// The reference state of one encoder thread copy: the decoded picture
// buffer, the reconstruction frame being written, the lists of the frame
// being coded and the commands its slice header carries.
struct dpb_t {
  // Set at open.
  int num_ref_frames;      // sliding-window size (max_num_ref_frames)
  int max_ref0, max_ref1;  // most list-0 / list-1 references
  int max_dpb;             // max_dec_frame_buffering
  int num_reorder_frames;
  // Motion-compensation table whose weight_cache chooses the functions of
  // the weights list building makes (needed with weighted prediction).
  const mc_function_t *mc;

  lorv_frame_t *reference[LORV_REF_MAX + 2];  // oldest first, null-terminated
  lorv_frame_t *fdec;                         // reconstruction frame; one holder is this record

  lorv_frame_t *fref[2][LORV_REF_MAX + 3];  // list 0 and list 1, null-terminated
  int ref_count[2];
  lorv_frame_t *fref_nearest[2];  // closest in POC: the latest before, the earliest after
  int ref_blind_dupe;             // list-0 index of the duplicate with offset -1, or -1
  int reorder[2];                 // the list differs from the default order of clause 8.2.4.2

  mmco_t mmco[LORV_REF_MAX + 2];
  int mmco_count;
  int mmco_remove_from_end;  // oldest list-0 references the next list building drops
};

// Limits from the parameter sets; lists empty, no reconstruction frame.
void dpb_init(dpb_t *dpb, const sps_t *sps, const lorv_param_t *param, const mc_function_t *mc);
// Releases every frame the record holds.
void dpb_close(dpb_t *dpb, frame_pool_t *pool);
// Makes dst (a thread copy about to code the next frame) continue from src,
// the copy that started the previous one: dst lets go of its frames and
// holds src's references and reconstruction frame. The per-frame lists are
// not copied; dst must have released its weighted duplicates.
void dpb_sync(dpb_t *dst, const dpb_t *src, frame_pool_t *pool);

// Before each frame: no commands and no reordering yet.
void dpb_frame_start(dpb_t *dpb);

// Coding of a frame type (FRAME_TYPE_IDR .. FRAME_TYPE_B).
struct frame_coding_t {
  int nal_type;     // NAL_SLICE_IDR or NAL_SLICE
  int ref_idc;      // NAL_PRIORITY_*
  int slice_type;   // SLICE_TYPE_*
};
frame_coding_t frame_coding_of_type(int type, int b_pyramid);
// Picture order count of the frame with display number frame_number after
// the IDR frame last_idr: two per frame, counting from the IDR frame.
int frame_poc(int frame_number, int last_idr);

// Frames of the buffer that may serve as references (not marked corrupt).
int reference_usable_count(const dpb_t *dpb);

// Before each frame: the previous reconstruction frame enters the buffer
// when it was kept for reference (after the previous frame's commands and
// the sliding window took effect), and a new reconstruction frame is taken.
// With frame threads a reconstruction frame not kept is replaced too, as
// another thread may still read it. 0, or -1 when no frame can be allocated.
int reference_update(dpb_t *dpb, frame_pool_t *pool, int frame_threads);
// IDR: empties the buffer.
void reference_reset(dpb_t *dpb, frame_pool_t *pool);
// I, P and reference-B frames: drops the references the B-pyramid or an open
// GOP leaves behind, with a command each, and sets how many of the oldest
// list-0 references list building must drop to stay inside the buffer size.
// `current` lists the decided frames in coding order.
void reference_hierarchy_reset(dpb_t *dpb, frame_pool_t *pool, const lorv_param_t *param,
                               lorv_frame_t *const *current, int slice_type, int frame_num, int last_open_gop_poc);
// Builds list 0 and list 1 of fenc (coded as dpb->fdec, whose POC is set):
// the earlier and later references by display distance, limited by the
// settings; P frames with weighted prediction get weighted duplicates of
// their first reference. With statistics read, fenc's weights for list-0
// entry 0 must already be the ones of its statistics. 0, or -1 when a
// duplicate cannot be allocated.
int reference_build_lists(dpb_t *dpb, frame_pool_t *pool, const lorv_param_t *param, lorv_frame_t *fenc,
                          int slice_type, int frame_num);
// Sets the reorder flag of each list whose order differs from the default
// order a decoder builds (clause 8.2.4.2).
void reference_check_reorder(dpb_t *dpb, int slice_type);
// A later pass: list 0 in the order of the first pass's use counts of its
// entries (most used first, ties keep their order), the reorder check
// repeated and fdec's reference POCs renewed. Lists with weighted
// duplicates keep their order.
void reference_order_by_use(dpb_t *dpb, lorv_frame_t *fdec, const int *counts, int count_n, int slice_type);
// At frame end: weighted duplicates leave list 0 for the blank spare list.
void reference_release_duplicates(dpb_t *dpb, frame_pool_t *pool);
