// FLV byte buffer: big-endian and AMF values gathered in memory, written to the file on flush.
#pragma once

#include <stdint.h>
#include <stdio.h>

#define AMF_DATA_TYPE_NUMBER 0x00
#define AMF_DATA_TYPE_STRING 0x02
#define AMF_DATA_TYPE_MIXEDARRAY 0x08
#define AMF_DATA_TYPE_OBJECT_END 0x09

#define FLV_TAG_TYPE_VIDEO 0x09
#define FLV_TAG_TYPE_META 0x12

#define FLV_FRAME_KEY 0x10
#define FLV_FRAME_INTER 0x20
#define FLV_CODECID_H264 7

typedef struct {
  uint8_t *data;
  unsigned d_cur;  // bytes in use
  unsigned d_max;  // capacity
  FILE *fp;
  uint64_t d_total;  // bytes already written to the file
  // An append could not grow the buffer, or a write failed: the buffer no
  // longer holds what was appended, so nothing more is written.
  int failed;
} flv_buffer;

// Opens `filename` ("-" is standard output) with an empty buffer. NULL on failure.
flv_buffer *flv_create_writer(const char *filename);
// Frees the buffer; the file is the caller's to close.
void flv_destroy_writer(flv_buffer *c);

// Appends never report failure; flv_flush_data does.
void flv_append_data(flv_buffer *c, const uint8_t *data, unsigned size);
void flv_put_byte(flv_buffer *c, uint8_t b);
void flv_put_be16(flv_buffer *c, uint16_t val);
void flv_put_be24(flv_buffer *c, uint32_t val);
void flv_put_be32(flv_buffer *c, uint32_t val);
void flv_put_be64(flv_buffer *c, uint64_t val);
// A 16-bit length and the bytes.
void flv_put_amf_string(flv_buffer *c, const char *str);
// Type byte 0 and the IEEE double.
void flv_put_amf_double(flv_buffer *c, double d);
// Stores a 24-bit value at `pos` of the buffer.
void flv_rewrite_amf_be24(flv_buffer *c, unsigned val, unsigned pos);

// The IEEE bits of a double, for writing it big-endian.
uint64_t flv_dbl2int(double value);

// Writes the buffer with one write and empties it. -1 (logged) on failure,
// and from then on.
int flv_flush_data(flv_buffer *c);
