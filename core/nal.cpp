// NAL unit records, framing, emulation prevention and filler units.
#include "core/nal.h"

#include <stdio.h>
#include <string.h>

#include "base/mem.h"
#include "dsp/cpu.h"
#if defined(__x86_64__) || defined(__i386__)
#include "dsp/x86/nal.h"
#endif

// A buffer that would not fit the int sizes of the records fails like an
// allocation, with the same message.
static int alloc_too_large(int64_t size) {
  fprintf(stderr, "lorv [error]: malloc of size %lld failed\n", (long long)size);
  return -1;
}

uint8_t *nal_escape_c(uint8_t *dst, const uint8_t *src, const uint8_t *end) {
  // Clause 7.4.1: within the NAL unit no three-byte sequence 00 00 0x with
  // x <= 3 may occur; a 03 goes between the zeros and x. Testing the output
  // rather than the input lets an inserted 03 end the zero run.
  if (src < end) *dst++ = *src++;
  if (src < end) *dst++ = *src++;
  while (src < end) {
    if (src[0] <= 0x03 && !dst[-2] && !dst[-1]) *dst++ = 0x03;
    *dst++ = *src++;
  }
  return dst;
}

void nal_func_init(uint32_t cpu, nal_func_t *f) {
  f->nal_escape = nal_escape_c;
  // The SSE2 form pays off only where SSE2 is fast; every AVX machine's is.
#if defined(__x86_64__) || defined(__i386__)
  if ((cpu & CPU_SSE2 && cpu & CPU_SSE2_IS_FAST) || cpu & CPU_AVX) f->nal_escape = nal_escape_sse2;
#else
  (void)cpu;
#endif
}

int nal_output_alloc(nal_output_t *out, int raw_size, int nal_capacity) {
  memset(out, 0, sizeof(*out));
  out->raw_bitstream = (uint8_t *)lorv_malloc((size_t)raw_size);
  out->nal = (lorv_nal_t *)lorv_calloc((size_t)nal_capacity * sizeof(lorv_nal_t));
  if (!out->raw_bitstream || !out->nal) {
    nal_output_free(out);
    return -1;
  }
  out->raw_size = raw_size;
  out->nal_capacity = nal_capacity;
  nal_output_reset(out);
  return 0;
}

void nal_output_free(nal_output_t *out) {
  lorv_free(out->raw_bitstream);
  lorv_free(out->nal);
  lorv_free(out->nal_buffer);
  out->raw_bitstream = nullptr;
  out->nal = nullptr;
  out->nal_buffer = nullptr;
  out->raw_size = out->nal_capacity = out->nal_count = out->nal_buffer_size = 0;
}

void nal_output_reset(nal_output_t *out) {
  out->nal_count = 0;
  bs_init(&out->bs, out->raw_bitstream, out->raw_size);
}

void nal_start(nal_output_t *out, int type, int ref_idc) {
  assert(out->nal_count < out->nal_capacity);
  assert((out->bs.bits_left & 7) == 0);
  lorv_nal_t *nal = &out->nal[out->nal_count];
  nal->ref_idc = ref_idc;
  nal->type = type;
  nal->long_startcode = 1;
  nal->first_mb = nal->last_mb = 0;
  nal->payload_size = 0;
  nal->payload = out->bs.start + bs_pos(&out->bs) / 8;
}

int nal_end(nal_output_t *out) {
  lorv_nal_t *nal = &out->nal[out->nal_count];
  uint8_t *end = out->bs.start + bs_pos(&out->bs) / 8;
  nal->payload_size = (int)(end - nal->payload);
  assert(end + NAL_PAYLOAD_PADDING <= out->raw_bitstream + out->raw_size);
  memset(end, 0xff, NAL_PAYLOAD_PADDING);
  if (out->hold_callback)
    out->held = out->nal_count + 1;
  else if (out->nalu_process)
    out->nalu_process(out->owner, nal, out->nalu_opaque);
  out->nal_count++;

  if (out->nal_count >= out->nal_capacity) {
    int size = out->nal_capacity * 2 * (int)sizeof(lorv_nal_t);
    lorv_nal_t *grown = (lorv_nal_t *)lorv_malloc((size_t)size);
    if (!grown) return -1;
    memcpy(grown, out->nal, (size_t)out->nal_count * sizeof(lorv_nal_t));
    lorv_free(out->nal);
    out->nal = grown;
    out->nal_capacity *= 2;
  }
  return 0;
}

int nal_encapsulate(nal_output_t *out, int start, int annexb) {
  int64_t previous = 0, raw = 0;
  for (int i = 0; i < start; i++) previous += out->nal[i].payload_size;
  for (int i = start; i < out->nal_count; i++) raw += out->nal[i].payload_size;
  if (out->nalu_process) return (int)raw;

  // Worst case per unit: 4 bytes of start code or size, the header byte,
  // and one escape byte per two payload bytes (the units framed before stay
  // where they are, at the start of the buffer).
  int64_t needed = previous + raw * 3 / 2 + (int64_t)(out->nal_count - start) * 5;
  if (needed > INT32_MAX) return alloc_too_large(needed);
  if (out->nal_buffer_size < needed) {
    int size = needed * 2 > INT32_MAX ? INT32_MAX : (int)(needed * 2);
    uint8_t *grown = (uint8_t *)lorv_malloc((size_t)size);
    if (!grown) return -1;
    if (previous) memcpy(grown, out->nal_buffer, (size_t)previous);
    // The units framed before now live in the new buffer.
    for (int i = 0; i < start; i++) out->nal[i].payload = grown + (out->nal[i].payload - out->nal_buffer);
    lorv_free(out->nal_buffer);
    out->nal_buffer = grown;
    out->nal_buffer_size = size;
  }

  nal_escape_fn escape = out->func ? out->func->nal_escape : nal_escape_c;
  uint8_t *dst = out->nal_buffer + previous;
  uint8_t *first = dst;
  for (int i = start; i < out->nal_count; i++) {
    lorv_nal_t *nal = &out->nal[i];
    uint8_t *unit = dst;
    nal->long_startcode = i == 0 || nal->type == NAL_SPS || nal->type == NAL_PPS;
    if (annexb) {
      if (nal->long_startcode) *dst++ = 0x00;
      *dst++ = 0x00;
      *dst++ = 0x00;
      *dst++ = 0x01;
    } else {
      dst += 4;
    }
    *dst++ = (uint8_t)(nal->ref_idc << 5 | nal->type);
    dst = escape(dst, nal->payload, nal->payload + nal->payload_size);
    if (!annexb) {
      uint32_t size = (uint32_t)(dst - unit - 4);
      unit[0] = (uint8_t)(size >> 24);
      unit[1] = (uint8_t)(size >> 16);
      unit[2] = (uint8_t)(size >> 8);
      unit[3] = (uint8_t)size;
    }
    nal->payload = unit;
    nal->payload_size = (int)(dst - unit);
  }
  return (int)(dst - first);
}

int nal_grow_raw(nal_output_t *out, int add, ptrdiff_t *shift) {
  int64_t size64 = (int64_t)out->raw_size + add;
  if (add < 0 || size64 > INT32_MAX) return alloc_too_large(size64);
  int size = (int)size64;
  uint8_t *grown = (uint8_t *)lorv_malloc((size_t)size);
  if (!grown) return -1;
  memcpy(grown, out->raw_bitstream, (size_t)out->raw_size);
  ptrdiff_t delta = grown - out->raw_bitstream;
  // The open unit (index nal_count) is moved too; its payload pointer is
  // set by nal_start.
  int last = out->nal_count < out->nal_capacity ? out->nal_count : out->nal_capacity - 1;
  uintptr_t lo = (uintptr_t)out->raw_bitstream, hi = lo + (uintptr_t)out->raw_size;
  for (int i = 0; i <= last; i++) {
    uintptr_t p = (uintptr_t)out->nal[i].payload;
    if (p >= lo && p <= hi) out->nal[i].payload += delta;
  }
  out->bs.start += delta;
  out->bs.cur += delta;
  out->bs.end = grown + size;
  lorv_free(out->raw_bitstream);
  out->raw_bitstream = grown;
  out->raw_size = size;
  if (shift) *shift = delta;
  return 0;
}

int nal_write_filler(nal_output_t *out, int filler, int slice_max_size, int annexb) {
  int total = 0;
  while (filler > 0) {
    int overhead = FILLER_OVERHEAD(annexb);
    int f;
    if (slice_max_size && filler > slice_max_size) {
      int next = filler - slice_max_size;
      int overflow = overhead - next > 0 ? overhead - next : 0;
      f = slice_max_size - overhead - overflow;
    } else {
      f = filler - overhead > 0 ? filler - overhead : 0;
    }
    // Room for the payload, its trailing byte, the padding and a word.
    int64_t room = out->raw_bitstream + out->raw_size - out->bs.cur;
    if (room < (int64_t)f + NAL_PAYLOAD_PADDING + 8) {
      ptrdiff_t shift;
      if (nal_grow_raw(out, f + NAL_PAYLOAD_PADDING + 8, &shift) < 0) return -1;
    }
    nal_start(out, NAL_FILLER, NAL_PRIORITY_DISPOSABLE);
    for (int i = 0; i < f; i++) bs_write(&out->bs, 8, 0xff);
    bs_rbsp_trailing(&out->bs);
    bs_flush(&out->bs);
    if (nal_end(out) < 0) return -1;
    int framed = nal_encapsulate(out, out->nal_count - 1, annexb);
    if (framed < 0) return -1;
    total += framed;
    filler -= framed;
  }
  return total;
}
