// ISO base media boxes: big-endian fields and nested boxes assembled in a growable memory buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A buffer that boxes are built in. Appends never fail visibly: when the
// buffer cannot grow, `failed` is set and later appends are dropped, so the
// caller checks once, after the whole structure is built.
struct mp4_buf_t {
  uint8_t *data = nullptr;
  size_t size = 0, cap = 0;
  int failed = 0;
};

void mp4_buf_free(mp4_buf_t *b);
// Empties the buffer and clears `failed`; the memory is kept.
void mp4_buf_reset(mp4_buf_t *b);

void mp4_put_bytes(mp4_buf_t *b, const void *data, size_t size);
void mp4_put_zeros(mp4_buf_t *b, size_t size);
void mp4_put_u8(mp4_buf_t *b, uint32_t v);
void mp4_put_u16(mp4_buf_t *b, uint32_t v);
void mp4_put_u24(mp4_buf_t *b, uint32_t v);
void mp4_put_u32(mp4_buf_t *b, uint32_t v);
void mp4_put_u64(mp4_buf_t *b, uint64_t v);
void mp4_put_fourcc(mp4_buf_t *b, const char *fourcc);

// Opens a box (32-bit size, filled in by mp4_box_end) and returns its start.
size_t mp4_box_start(mp4_buf_t *b, const char *fourcc);
// Opens a full box: the box header, then version and 24-bit flags.
size_t mp4_full_box_start(mp4_buf_t *b, const char *fourcc, int version, uint32_t flags);
// Closes the box opened at `start`: writes its size.
void mp4_box_end(mp4_buf_t *b, size_t start);
// Stores a 32-bit value at `pos` of the buffer.
void mp4_patch_u32(mp4_buf_t *b, size_t pos, uint32_t v);
