// SEI messages, access unit delimiters, and the non-slice units that open
// an access unit.
#pragma once
#include <stdint.h>

#include "api/lorv.h"
#include "core/bitstream.h"

// The identifier that opens the version message (user data unregistered).
extern const uint8_t lorv_version_uuid[16];

// The SEI payload types written by the encoder (Annex D).
enum {
  SEI_BUFFERING_PERIOD = 0,
  SEI_PIC_TIMING = 1,
  SEI_USER_DATA_UNREGISTERED = 5,
  SEI_RECOVERY_POINT = 6,
  SEI_DEC_REF_PIC_MARKING = 7,
  SEI_FRAME_PACKING = 45,
};

// One SEI message (sei_message() of clause 7.3.2.3.1) as a whole RBSP.
void sei_write(bit_writer_t *s, const uint8_t *payload, int payload_size, int payload_type);

// The version message: identifier, then the text with the build number and
// the options string, NUL included. 0, or -1 when memory ran out.
int sei_version_write(lorv_t *h, bit_writer_t *s);
// Version text of the encoder's settings, or null; release with lorv_free.
char *sei_version_text(lorv_t *h);

void sei_buffering_period_write(lorv_t *h, bit_writer_t *s);
// cpb_delay and dpb_delay in ticks; pic_struct 1..9 (PIC_STRUCT_*).
void sei_pic_timing_write(lorv_t *h, bit_writer_t *s, int64_t cpb_delay, int64_t dpb_delay, int pic_struct);
void sei_recovery_point_write(bit_writer_t *s, int recovery_frame_cnt);
// frame_number decides current_frame_is_frame0 for temporal interleaving.
void sei_frame_packing_write(lorv_t *h, bit_writer_t *s, int frame_number);
// Repeats the marking of the slice header saved in h->saved_marking.
void sei_dec_ref_pic_marking_write(lorv_t *h, bit_writer_t *s);

// access_unit_delimiter_rbsp() for a picture of the given slice type.
void aud_write(bit_writer_t *s, int slice_type);

// What the frame pipeline knows of the picture that opens an access unit.
struct access_unit_t {
  int slice_type;     // SLICE_TYPE_*
  int frame_type;     // FRAME_TYPE_*
  int keyframe;
  int idr;
  int frame_number;   // input frame number
  int pic_struct;     // PIC_STRUCT_*, 1..9
  int64_t cpb_delay;  // ticks
  int64_t dpb_delay;  // ticks
  lorv_sei_t *extra_sei;  // user payloads of the picture, or null
};

// Writes the non-slice units that precede the slices of one picture, in
// their order: delimiter, parameter sets, buffering period, user SEI,
// version / recovery point / frame packing, picture timing, marking
// repetition. `hrd_fullness`, when given, is called right before a
// buffering period is written so that rate control can set its delays.
// Returns the overhead in bytes to book for rate control, or -1.
int write_access_unit_units(lorv_t *h, access_unit_t *au, void (*hrd_fullness)(lorv_t *h));

// With frame threads the buffering period of a keyframe is written at
// frame end: appends it and moves it in front of every unit except leading
// delimiter and parameter-set units. 0 or -1.
int write_buffering_period_late(lorv_t *h);

// Overhead of the units of an access unit that rate control books before
// the slices, in bytes, on top of the slice's own framing.
#define NALU_OVERHEAD 5
