// Big-endian bit writer over aligned 32-bit words, with Exp-Golomb codes.
#pragma once
#include <assert.h>
#include <stdint.h>

// The writer keeps up to 32 bits in `pending` and stores them a whole
// aligned word at a time, most significant byte first, so the bytes in
// memory are the bit stream in order. The position in bits is
// 8 * (cur - start) + 32 - bits_left.
struct bit_writer_t {
  uint8_t *start;    // first byte of the buffer, rounded down to a multiple of 4
  uint8_t *cur;      // next word to store; a multiple of 4 while writing
  uint8_t *end;      // one past the last usable byte
  uint32_t pending;  // only the low 32 - bits_left bits are meaningful
  int bits_left;     // 1..32 free positions in `pending`
  int bits_encoded;  // bit counter of the size-estimation mode of the entropy writers
};

// Entry 0 is 1; entry v (1..255) is 2*floor(log2 v) + 1, the length of the
// Exp-Golomb code word of v - 1.
extern const uint8_t ue_size_table[256];

static inline uint32_t bs_load_be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static inline void bs_store_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

// Starts writing at `buffer`. When it is not word-aligned, the bytes that
// precede it in the same word are pre-loaded as already-written bits and
// are stored back unchanged with the first word.
static inline void bs_init(bit_writer_t *s, void *buffer, int size) {
  uint8_t *p = (uint8_t *)buffer;
  int offset = (int)((uintptr_t)p & 3);
  s->start = s->cur = p - offset;
  s->end = p + size;
  s->bits_left = 32 - 8 * offset;
  s->pending = offset ? bs_load_be32(s->cur) >> ((4 - offset) * 8) : 0;
  s->bits_encoded = 0;
}

// Re-enters word mode after a flush left `cur` inside a word; the bytes
// written so far in that word are kept.
static inline void bs_realign(bit_writer_t *s) {
  int offset = (int)((uintptr_t)s->cur & 3);
  if (offset) {
    uint8_t *p = s->cur - offset;
    s->pending = bs_load_be32(p) >> ((4 - offset) * 8);
    s->bits_left = 32 - 8 * offset;
    s->cur = p;
  }
}

static inline int bs_pos(const bit_writer_t *s) {
  return (int)(8 * (s->cur - s->start)) + 32 - s->bits_left;
}

// Writes the low n bits of v, 0 <= n <= 32, v < 2^n.
static inline void bs_write(bit_writer_t *s, int n, uint32_t v) {
  assert(n >= 0 && n <= 32);
  assert(n == 32 || (v >> n) == 0);
  if (n < s->bits_left) {
    s->pending = (s->pending << n) | v;
    s->bits_left -= n;
  } else {
    int rest = n - s->bits_left;
    uint32_t head = s->bits_left == 32 ? 0 : s->pending << s->bits_left;
    assert(s->cur < s->end);
    bs_store_be32(s->cur, head | (v >> rest));
    s->cur += 4;
    s->pending = v;
    s->bits_left = 32 - rest;
  }
}

static inline void bs_write1(bit_writer_t *s, uint32_t bit) { bs_write(s, 1, bit & 1); }

static inline void bs_write32(bit_writer_t *s, uint32_t v) {
  bs_write(s, 16, v >> 16);
  bs_write(s, 16, v & 0xFFFF);
}

// Stores the pending bits (zero-padded to a word) and leaves `cur` on the
// first byte not yet written, which may be inside a word. With nothing
// pending there is nothing to store.
static inline void bs_flush(bit_writer_t *s) {
  if (s->bits_left < 32) {
    assert(s->cur < s->end);
    bs_store_be32(s->cur, s->pending << s->bits_left);
    s->cur += 4 - s->bits_left / 8;
    s->bits_left = 32;
  }
}

static inline void bs_align_0(bit_writer_t *s) {
  bs_write(s, s->bits_left & 7, 0);
  bs_flush(s);
}

static inline void bs_align_1(bit_writer_t *s) {
  int n = s->bits_left & 7;
  bs_write(s, n, (1u << n) - 1);
  bs_flush(s);
}

// SEI payload alignment (D.1.1): bit_equal_to_one, then bit_equal_to_zero
// up to the byte boundary, only when not aligned already.
static inline void bs_align_10(bit_writer_t *s) {
  if (s->bits_left & 7) {
    bs_write1(s, 1);
    bs_write(s, s->bits_left & 7, 0);
  }
}

// rbsp_trailing_bits() of clause 7.3.2.11, without the flush.
static inline void bs_rbsp_trailing(bit_writer_t *s) {
  bs_write1(s, 1);
  bs_write(s, s->bits_left & 7, 0);
}

// ue(v) of clause 9.1 for v < 255.
static inline void bs_write_ue(bit_writer_t *s, int v) {
  assert(v >= 0 && v < 255);
  bs_write(s, ue_size_table[v + 1], (uint32_t)v + 1);
}

// ue(v) for any v up to 2^32 - 2.
static inline void bs_write_ue_big(bit_writer_t *s, uint32_t v) {
  uint32_t t = v + 1;
  int size = 0;
  assert(t != 0);
  if (t >= 0x10000) {
    size = 32;
    t >>= 16;
  }
  if (t >= 0x100) {
    size += 16;
    t >>= 8;
  }
  size += ue_size_table[t];
  bs_write(s, size / 2, 0);
  bs_write(s, size / 2 + 1, v + 1);
}

// se(v) of clause 9.1.1: v > 0 is code 2v - 1, v <= 0 is code -2v.
static inline void bs_write_se(bit_writer_t *s, int v) {
  uint32_t t = v > 0 ? 2u * (uint32_t)v : 1u - 2u * (uint32_t)v;
  assert(t < 0x10000);
  int size = t >= 0x100 ? 16 + ue_size_table[t >> 8] : ue_size_table[t];
  bs_write(s, size, t);
}

// te(v) of clause 9.1: a single inverted bit when the range is 1.
static inline void bs_write_te(bit_writer_t *s, int range, int v) {
  if (range == 1)
    bs_write1(s, (uint32_t)(1 - v));
  else
    bs_write_ue(s, v);
}

static inline int bs_size_ue(int v) {
  assert(v >= 0 && v < 255);
  return ue_size_table[v + 1];
}

static inline int bs_size_ue_big(uint32_t v) {
  if (v < 255) return ue_size_table[v + 1];
  uint32_t t = v + 1;
  int size = 0;
  if (t >= 0x10000) {
    size = 32;
    t >>= 16;
  }
  if (t >= 0x100) {
    size += 16;
    t >>= 8;
  }
  return size + ue_size_table[t];
}

static inline int bs_size_se(int v) {
  uint32_t t = v > 0 ? 2u * (uint32_t)v : 1u - 2u * (uint32_t)v;
  return t >= 0x100 ? 16 + ue_size_table[t >> 8] : ue_size_table[t];
}

static inline int bs_size_te(int range, int v) {
  return range == 1 ? 1 : bs_size_ue(v);
}
