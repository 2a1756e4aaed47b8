// Later passes of a multi-pass encode: the statistics read at open, the quantiser curve planned over the whole clip, the per-frame correction and the frame types of the first pass.
#pragma once
#include "encoder/ratecontrol/ratecontrol.h"

// Reads, checks and (average bitrate) plans. 0, or -1 after logging.
int twopass_open(ratecontrol_t *rc);
// Bits of an entry at qscale q.
double twopass_entry_bits(const ratecontrol_entry_t *e, double q);
// The corrected qscale of a P or I frame of a planned pass.
// Frames in flight (frame threads) count at their planned sizes.
double twopass_estimate_qscale(ratecontrol_t *rc, rc_frame_t *f, const rc_frame_in_t *in);
// The first pass's type of display frame n; past the end of the file the
// encode continues at constant QP and the type is left to the encoder.
int twopass_type_of(ratecontrol_t *rc, int n);
// A zone's effect on qscale q of display frame n.
double zone_apply_qscale(const ratecontrol_t *rc, int n, double q);

// The statistics written: opened at open (a temporary name), one line per
// frame (and, with the tree run by this pass, its record of fenc's offsets
// in the companion file), renamed at close with the companion file. 0, or
// -1 after logging.
int stats_out_open(ratecontrol_t *rc);
int stats_out_frame(ratecontrol_t *rc, const lorv_frame_t *fenc, const stats_line_t *line);
void stats_out_close(ratecontrol_t *rc);
