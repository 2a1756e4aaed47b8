// The native processor probe: identification instruction, XCR0 and MXCSR.
#include <stdio.h>

#include "dsp/cpu.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>

namespace {

int native_has_cpuid(void *) {
#if defined(__x86_64__)
  return 1;
#else
  // The instruction exists when EFLAGS bit 21 (ID) can be toggled.
  uint32_t before, after;
  __asm__ volatile(
      "pushfl\n\t"
      "pushfl\n\t"
      "popl %0\n\t"
      "movl %0, %1\n\t"
      "xorl $0x200000, %0\n\t"
      "pushl %0\n\t"
      "popfl\n\t"
      "pushfl\n\t"
      "popl %0\n\t"
      "popfl\n\t"
      : "=&r"(after), "=&r"(before)
      :
      : "cc");
  return ((before ^ after) & 0x200000) != 0;
#endif
}

void native_cpuid(void *, uint32_t leaf, uint32_t regs[4]) {
  __cpuid_count(leaf, 0, regs[0], regs[1], regs[2], regs[3]);
}

uint64_t native_xgetbv(void *, uint32_t index) {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
  return ((uint64_t)hi << 32) | lo;
}

// Bits of MXCSR the processor lets software write, from the FXSAVE image
// (Intel SDM vol. 1, 11.6.6); 0 there means the architectural default.
uint32_t mxcsr_writable_mask() {
  alignas(16) unsigned char area[512] = {0};
  __asm__ volatile("fxsave %0" : "=m"(area));
  uint32_t mask = (uint32_t)area[28] | (uint32_t)area[29] << 8 | (uint32_t)area[30] << 16 |
                  (uint32_t)area[31] << 24;
  return mask ? mask : 0xffbfu;
}

}  // namespace

void enable_misaligned_sse(void) {
  const uint32_t misaligned_mask = 1u << 17;
  // Setting a bit outside the writable mask raises #GP, so a word naming
  // "SSEMisalign" on a processor without the mode must not crash here.
  if (!(mxcsr_writable_mask() & misaligned_mask)) return;
  uint32_t csr;
  __asm__ volatile("stmxcsr %0" : "=m"(csr));
  csr |= misaligned_mask;
  __asm__ volatile("ldmxcsr %0" : : "m"(csr));
}

#else  // not x86: no identification instruction, no MXCSR

namespace {
int native_has_cpuid(void *) { return 0; }
void native_cpuid(void *, uint32_t, uint32_t regs[4]) { regs[0] = regs[1] = regs[2] = regs[3] = 0; }
uint64_t native_xgetbv(void *, uint32_t) { return 0; }
}  // namespace

void enable_misaligned_sse(void) {}

#endif

namespace {

void native_enable_misaligned_sse(void *) { enable_misaligned_sse(); }

// Detection runs before any encoder (and its log callback) exists, so the
// message goes out in the default log's form.
void native_warn(void *, const char *msg) { fprintf(stderr, "lorv [warning]: %s", msg); }

}  // namespace

const cpu_probe_t cpu_probe_native = {
    nullptr, native_has_cpuid, native_cpuid, native_xgetbv, native_enable_misaligned_sse,
    native_warn,
};
