// The VBV buffer model inside rate control: set-up, per-frame limits, the buffer update and the HRD timing.
#pragma once
#include "encoder/ratecontrol/ratecontrol.h"

#define RC_LOG(rc, level, ...) (rc)->config.log((rc)->config.log_opaque, level, __VA_ARGS__)

// The highest QP rate control gives a frame or macroblock: --qpmax, at most
// 51 without a buffer. Under VBV the range above 51 (to LORV_QP_MAX) is an
// emergency range: the macroblock still codes QP 51, but its lambdas are
// those of the higher QP and its coefficients are denoised harder at every
// step, so a frame the buffer cannot take at 51 still shrinks.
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
