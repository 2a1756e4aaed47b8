// Row estimates of the frames in flight under frame threads: each frame publishes its estimated size after every row it has finished, and a frame begun later reads them row for row, so its row-level control sees the buffer the frames before it will really leave; average bitrate starting up waits for their sizes.
#pragma once
#include "encoder/ratecontrol/ratecontrol.h"

// Slots of row estimates, one per frame begun, reused in turn. A slot is
// reused only when every frame that may read it has been delivered: with n
// frames in flight, frame k reads frames k - n + 1 .. k - 1, and frame
// k + 2n - 1 starts after frame k + n - 1 was delivered.
struct vbv_rows_t;

// 0 (nothing to do with one frame at a time), or -1 when memory or a lock
// cannot be had.
int vbv_rows_open(ratecontrol_t *rc);
void vbv_rows_close(ratecontrol_t *rc);

// Average bitrate while it starts up under frame threads: waits for frame i
// in flight (oldest first) to finish its rows and gives its bits (rows, the
// units before them and the framing the last frame booked had); 0 when it
// failed.
double vbv_rows_finished_bits(const ratecontrol_t *rc, const rc_frame_in_t *in, int i);

// Frame start (the pipeline's thread, in coded order): gives the frame its
// slot and remembers the frames in flight before it.
void vbv_rows_begin(const ratecontrol_t *rc, rc_frame_t *f, const rc_frame_in_t *in);
// Rows 0..y of the frame are final, with the frame's estimated size then.
void vbv_rows_publish(const ratecontrol_t *rc, const rc_frame_t *f, int y);
// The frame will publish no more rows (it failed): what waits for it goes on.
void vbv_rows_abandon(const ratecontrol_t *rc, const rc_frame_t *f);
// The buffer level the frame sees after its row y: the level booked before
// the frames in flight, less each of them at the larger of its plan and its
// estimate after its own row y + the rows the frame keeps behind its
// references (waiting until it has finished that row), the estimate with
// the frame's units before its slices and the framing the last frame booked
// had besides its rows.
void vbv_rows_refresh(const ratecontrol_t *rc, rc_frame_t *f, int y);
