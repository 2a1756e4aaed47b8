// The VBV buffer model inside rate control: set-up, per-frame limits, the buffer update and the HRD timing.
#pragma once
#include "encoder/ratecontrol/ratecontrol.h"

#define RC_LOG(rc, level, ...) (rc)->config.log((rc)->config.log_opaque, level, __VA_ARGS__)

// The highest QP rate control gives a frame or macroblock: --qpmax, at most
// 51. The macroblock layer codes no QP above 51, so the range above it (an
// emergency range for the buffer) is not used: a prediction there would
// promise sizes no macroblock can reach.
int rc_qp_max(const ratecontrol_t *rc);

// Set-up from the parameter block (first call at open). -1 when the HRD
// arithmetic cannot hold the settings.
int vbv_configure(ratecontrol_t *rc, int first);
// Per-frame buffer view of a frame about to be coded.
void vbv_frame_setup(ratecontrol_t *rc, rc_frame_t *f, const rc_frame_in_t *in);
// The VBV part of the frame qscale choice (P and I frames).
double vbv_limit_qscale(ratecontrol_t *rc, rc_frame_t *f, double q);
// Books the frame's bits in the buffer; returns the filler bytes.
int vbv_update_buffer(ratecontrol_t *rc, rc_frame_t *f, int bits);
// Arrival, removal and output times of the frame just booked.
void hrd_frame_timing(ratecontrol_t *rc, const rc_frame_t *f, int bits, int filler, lorv_hrd_t *timing);
