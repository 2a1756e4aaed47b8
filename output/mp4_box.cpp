// Box buffer of the MP4 writer.
#include "output/mp4_box.h"

#include <string.h>

#include "base/mem.h"

void mp4_buf_free(mp4_buf_t *b) {
  lorv_free(b->data);
  *b = mp4_buf_t();
}

void mp4_buf_reset(mp4_buf_t *b) {
  b->size = 0;
  b->failed = 0;
}

namespace {

// Reserves `n` bytes at the end and returns where to write them. `size` already counts them, so
// the caller must fill them all, before another append can move the buffer.
uint8_t *grow(mp4_buf_t *b, size_t n) {
  if (b->failed) return nullptr;
  if (b->size + n > b->cap) {
    // Doubling keeps reallocations few: with 250 bytes held in 256 and 300 more wanted, 550 are
    // needed and the capacity goes to 512, then 1024.
    size_t cap = b->cap ? b->cap : 256;
    while (cap < b->size + n) cap *= 2;
    uint8_t *p = (uint8_t *)lorv_malloc(cap);
    if (!p) {
      // The old block and `size` stay as they were, still to be released by mp4_buf_free.
      b->failed = 1;
      return nullptr;
    }
    if (b->size) memcpy(p, b->data, b->size);
    lorv_free(b->data);
    b->data = p;
    b->cap = cap;
  }
  uint8_t *p = b->data + b->size;
  b->size += n;
  return p;
}

void put_be(uint8_t *p, uint64_t v, int bytes) {
  // Fills from the last byte back, so bits above the field's width are dropped: 0x020000 in 3
  // bytes gives 02 00 00.
  for (int i = bytes - 1; i >= 0; i--, v >>= 8) p[i] = (uint8_t)v;
}

void put_n(mp4_buf_t *b, uint64_t v, int bytes) {
  if (uint8_t *p = grow(b, (size_t)bytes)) put_be(p, v, bytes);
}

}  // namespace

void mp4_put_bytes(mp4_buf_t *b, const void *data, size_t size) {
  if (uint8_t *p = grow(b, size)) memcpy(p, data, size);
}

void mp4_put_zeros(mp4_buf_t *b, size_t size) {
  if (uint8_t *p = grow(b, size)) memset(p, 0, size);
}

void mp4_put_u8(mp4_buf_t *b, uint32_t v) { put_n(b, v, 1); }
void mp4_put_u16(mp4_buf_t *b, uint32_t v) { put_n(b, v, 2); }
void mp4_put_u24(mp4_buf_t *b, uint32_t v) { put_n(b, v, 3); }
void mp4_put_u32(mp4_buf_t *b, uint32_t v) { put_n(b, v, 4); }
void mp4_put_u64(mp4_buf_t *b, uint64_t v) { put_n(b, v, 8); }
void mp4_put_fourcc(mp4_buf_t *b, const char *fourcc) { mp4_put_bytes(b, fourcc, 4); }

size_t mp4_box_start(mp4_buf_t *b, const char *fourcc) {
  // An offset, not a pointer, since growth can move the data before the box is closed.
  size_t start = b->size;
  mp4_put_u32(b, 0);
  mp4_put_fourcc(b, fourcc);
  return start;
}

size_t mp4_full_box_start(mp4_buf_t *b, const char *fourcc, int version, uint32_t flags) {
  size_t start = mp4_box_start(b, fourcc);
  mp4_put_u8(b, (uint32_t)version);
  mp4_put_u24(b, flags);
  return start;
}

void mp4_patch_u32(mp4_buf_t *b, size_t pos, uint32_t v) {
  if (!b->failed && pos + 4 <= b->size) put_be(b->data + pos, v, 4);
}

// The size counts the box's own header: a full box without payload, like "url ", gets 4 + 4 + 1 +
// 3 = 12.
void mp4_box_end(mp4_buf_t *b, size_t start) { mp4_patch_u32(b, start, (uint32_t)(b->size - start)); }
