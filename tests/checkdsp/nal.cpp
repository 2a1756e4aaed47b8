// checkdsp family: NAL escaping (emulation prevention).
#include "core/nal.h"

#include <string.h>

#include <vector>

#include "tests/checkdsp/checkdsp.h"

namespace {

// Payload kinds: random bytes rich in the values that matter (0..3), then
// the extremes: all zeros (an escape every other byte), no zeros at all,
// and runs that already look like escaped data.
enum { PAYLOAD_RANDOM, PAYLOAD_ZEROS, PAYLOAD_FF, PAYLOAD_ESCAPED, PAYLOAD_COUNT };
const char *const payload_names[PAYLOAD_COUNT] = {"random", "all 0x00", "all 0xff",
                                                  "00 00 03 runs"};

void make_payload(uint8_t *p, int len, int kind) {
  for (int i = 0; i < len; i++) {
    switch (kind) {
      case PAYLOAD_ZEROS:
        p[i] = 0;
        break;
      case PAYLOAD_FF:
        p[i] = 0xff;
        break;
      case PAYLOAD_ESCAPED:
        p[i] = (uint8_t)(i % 3 == 2 ? 3 : 0);
        break;
      default: {
        uint32_t r = checkdsp_rand();
        p[i] = (uint8_t)((r & 3) ? (r >> 8) & 3 : r >> 16);
      }
    }
  }
  // Callers pad every payload with 0xff; forms may read that far.
  memset(p + len, 0xff, NAL_PAYLOAD_PADDING);
}

const int lengths[] = {0, 1, 2, 3, 4, 5, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 255, 1000, 4097};

void check_escape(nal_escape_fn ref, nal_escape_fn tested) {
  const int max_len = 4097;
  const int guard = 64;
  const size_t dst_size = (size_t)max_len * 3 / 2 + 1 + 2 * guard;
  std::vector<uint8_t> src(max_len + NAL_PAYLOAD_PADDING + 1);
  std::vector<uint8_t> dst_ref(dst_size), dst_new(dst_size);

  for (int kind = 0; kind < PAYLOAD_COUNT; kind++)
    for (int len : lengths)
      for (int offset = 0; offset < 2; offset++) {  // also an odd source address
        uint8_t *s = src.data() + offset;
        make_payload(s, len, kind);
        memset(dst_ref.data(), CHECKDSP_CANARY, dst_size);
        memset(dst_new.data(), CHECKDSP_CANARY, dst_size);
        uint8_t *end_ref = ref(dst_ref.data() + guard, s, s + len);
        uint8_t *end_new = tested(dst_new.data() + guard, s, s + len);
        ptrdiff_t n_ref = end_ref - (dst_ref.data() + guard);
        ptrdiff_t n_new = end_new - (dst_new.data() + guard);
        if (n_ref != n_new) {
          checkdsp_fail("%s payload of %d bytes: output length %td, portable %td",
                        payload_names[kind], len, n_new, n_ref);
          continue;
        }
        ptrdiff_t d = checkdsp_first_diff(dst_ref.data(), dst_new.data(), dst_size);
        if (d >= 0)
          checkdsp_fail("%s payload of %d bytes: first difference at output byte %td%s",
                        payload_names[kind], len, d - guard,
                        d < guard || d - guard >= n_ref ? " (outside the output)" : "");
      }

  // Timed on uniformly random bytes, as entropy-coded slice data looks
  // (the random payload above is built to be dense in escapes).
  std::vector<uint8_t> bench_src(1500 + NAL_PAYLOAD_PADDING, 0xff);
  for (int i = 0; i < 1500; i++) bench_src[i] = (uint8_t)checkdsp_rand();
  checkdsp_bench([&] { ref(dst_ref.data(), bench_src.data(), bench_src.data() + 1500); },
                 [&] { tested(dst_new.data(), bench_src.data(), bench_src.data() + 1500); });
}

// Self-check, pass 1: the classic over-run of a vector form, one byte
// stored past the end it returns.
uint8_t *escape_overrun(uint8_t *dst, const uint8_t *src, const uint8_t *end) {
  uint8_t *e = nal_escape_c(dst, src, end);
  *e = 0;
  return e;
}

// Pass 2: a form that forgets that 0x03 after two zeros needs an escape too.
uint8_t *escape_misses_03(uint8_t *dst, const uint8_t *src, const uint8_t *end) {
  if (src < end) *dst++ = *src++;
  if (src < end) *dst++ = *src++;
  while (src < end) {
    if (src[0] <= 0x02 && !dst[-2] && !dst[-1]) *dst++ = 0x03;
    *dst++ = *src++;
  }
  return dst;
}

void check_nal() {
  nal_func_t f;
  nal_func_init(checkdsp_cpu(), &f);
  const nal_escape_fn wrong[] = {nullptr, escape_overrun, escape_misses_03};
  int pass = checkdsp_fault_pass();
  if (pass > 0 && pass < (int)(sizeof(wrong) / sizeof(wrong[0]))) {
    f.nal_escape = wrong[pass];
    checkdsp_inject();
  }
  if (nal_escape_fn ref = checkdsp_func(f.nal_escape, "nal_escape"))
    check_escape(ref, f.nal_escape);
}

}  // namespace

CHECKDSP_FAMILY("nal", check_nal);
