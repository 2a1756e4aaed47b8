// NAL units: recording payloads, framing them with start codes or sizes,
// emulation prevention and filler data.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "api/lorv.h"
#include "core/bitstream.h"

// Bytes of 0xFF written after every raw payload: escape routines may read
// that far past the end, and 0xFF can never complete a zero run.
#define NAL_PAYLOAD_PADDING 32

// Bytes a filler unit costs beyond its 0xFF bytes: start code or size,
// header byte and the trailing byte; one less with 3-byte start codes.
#define FILLER_OVERHEAD(annexb) (6 - (annexb))

// Escapes src..end (clause 7.4.1: emulation_prevention_three_byte) into
// dst and returns the new end of dst. dst must have room for
// (end - src) * 3 / 2 + 1 bytes; src must be followed by
// NAL_PAYLOAD_PADDING readable bytes.
typedef uint8_t *(*nal_escape_fn)(uint8_t *dst, const uint8_t *src, const uint8_t *end);

struct nal_func_t {
  nal_escape_fn nal_escape;
};

// Fills the table for the capability word `cpu`.
void nal_func_init(uint32_t cpu, nal_func_t *f);

// The reference form of nal_escape_fn.
uint8_t *nal_escape_c(uint8_t *dst, const uint8_t *src, const uint8_t *end);

// Output state of one encoder thread: its raw buffer with the bit writer on
// it, and the records of the units written in the current call. The
// framing buffer is used only in the main encoder state.
struct nal_output_t {
  int nal_count;
  int nal_capacity;
  lorv_nal_t *nal;

  uint8_t *raw_bitstream;
  int raw_size;
  bit_writer_t bs;

  uint8_t *nal_buffer;
  int nal_buffer_size;

  // Called from nal_end with each finished unit, payload still raw.
  void (*nalu_process)(lorv_t *h, lorv_nal_t *nal, void *opaque);
  lorv_t *owner;          // first argument of nalu_process
  void *nalu_opaque;      // third argument: the picture's opaque
  // Set while a unit that is not final yet ends: nal_end leaves its
  // callback to the owner and records it in `held` (index + 1; 0 none).
  int hold_callback, held;
  const nal_func_t *func;  // escape routine used by nal_encapsulate
};

// Allocates a raw buffer of raw_size bytes and a record array of
// nal_capacity records (the framing buffer is left empty). 0 or -1; on -1
// nothing stays allocated.
int nal_output_alloc(nal_output_t *out, int raw_size, int nal_capacity);
// Releases everything nal_output_alloc and framing allocated.
void nal_output_free(nal_output_t *out);

// Initialises the bit writer on the raw buffer and forgets every record:
// the start of one output call.
void nal_output_reset(nal_output_t *out);

// Opens a unit at the (byte-aligned) writer position.
void nal_start(nal_output_t *out, int type, int ref_idc);
// Closes the unit opened by nal_start: pads the payload, hands it to
// nalu_process and records it, doubling the record array when it is full.
// 0, or -1 when the array could not grow (the records so far stay valid).
int nal_end(nal_output_t *out);

// Frames records start..nal_count-1 into nal_buffer after the units framed
// before them: each gets a 4-byte start code when it is the first of the
// list or a parameter set, a 3-byte one otherwise, or, without annexb, a
// 4-byte big-endian size. Afterwards each record's payload/payload_size
// describe its framed bytes. Returns the bytes added, or -1 when the
// buffer could not grow (the units framed before stay valid). With a
// nalu_process callback nothing is copied and the raw sizes are summed.
int nal_encapsulate(nal_output_t *out, int start, int annexb);

// Grows the raw buffer by `add` bytes, moving the writer and the payload
// pointers of the open and the recorded units with it. *shift receives the
// displacement so that a caller can move pointers of its own into the old
// buffer. 0, or -1 with the old buffer still in place.
int nal_grow_raw(nal_output_t *out, int add, ptrdiff_t *shift);

// Writes filler-data units (type 12) worth `filler` bytes of stream,
// each no larger than slice_max_size when that is set, and frames each at
// once. Returns the framed bytes added, or -1.
int nal_write_filler(nal_output_t *out, int filler, int slice_max_size, int annexb);
