// NAL escaping, SSE2 form: runs of sixteen bytes without a zero are copied whole.
#include <emmintrin.h>

#include "dsp/x86/nal.h"

namespace {

// The portable step: one byte, with a 03 before it after two zero bytes.
inline void escape_byte(uint8_t *&dst, const uint8_t *&src) {
  if (src[0] <= 0x03 && !dst[-2] && !dst[-1]) *dst++ = 0x03;
  *dst++ = *src++;
}

}  // namespace

// Sixteen bytes without a zero, after an output byte that is not zero,
// can neither end a zero run nor start one, so they are copied as they are;
// any other piece goes through the portable step. Nothing past `end` is
// read.
uint8_t *nal_escape_sse2(uint8_t *dst, const uint8_t *src, const uint8_t *end) {
  if (src < end) *dst++ = *src++;
  if (src < end) *dst++ = *src++;
  const __m128i zero = _mm_setzero_si128();
  while (end - src >= 16) {
    const __m128i v = _mm_loadu_si128((const __m128i *)src);
    if (dst[-1] && !_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) {
      _mm_storeu_si128((__m128i *)dst, v);
      dst += 16;
      src += 16;
      continue;
    }
    for (const uint8_t *stop = src + 16; src < stop;) escape_byte(dst, src);
  }
  while (src < end) escape_byte(dst, src);
  return dst;
}
