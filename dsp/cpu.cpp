// Capability names and the x86 capability detection over a probe.
#include "dsp/cpu.h"

#include <string.h>

// Turns the answers of a probe's CPUID callbacks into one word of capability flags, and pairs
// printable names with flag sets. Detection reads the basic leaves first, then adds or removes
// flags by vendor, and settles the cache-line size last; later steps test flags set by earlier
// ones, so their order matters. Hardware is reached through the probe alone, which lets the same
// logic run over any probe. In the name table an instruction-set row also carries the sets it
// builds on: AVX2 includes AVX and everything down to MMX.
const cpu_name_t capability_names[] = {
    {"Altivec", CPU_ALTIVEC},
#define MMX2 (CPU_MMX | CPU_MMX2)
    {"MMX2", MMX2},
    {"MMXEXT", MMX2},
#define SSE2 (MMX2 | CPU_SSE | CPU_SSE2)
    {"SSE2Slow", SSE2 | CPU_SSE2_IS_SLOW},
    {"SSE2", SSE2},
    {"SSE2Fast", SSE2 | CPU_SSE2_IS_FAST},
    {"SSE3", SSE2 | CPU_SSE3},
    {"SSSE3", SSE2 | CPU_SSE3 | CPU_SSSE3},
    {"FastShuffle", SSE2 | CPU_FAST_SHUFFLE},
#define SSE4 (SSE2 | CPU_SSE3 | CPU_SSSE3 | CPU_SSE4)
    {"SSE4.1", SSE4},
    {"SSE4", SSE4},
#define SSE42 (SSE4 | CPU_SSE42)
    {"SSE4.2", SSE42},
#define AVX (SSE42 | CPU_AVX)
    {"AVX", AVX},
    {"XOP", AVX | CPU_XOP},
    {"FMA4", AVX | CPU_FMA4},
    {"AVX2", AVX | CPU_AVX2},
    {"FMA3", AVX | CPU_FMA3},
#undef AVX
#undef SSE42
#undef SSE4
#undef SSE2
#undef MMX2
    {"Cache32", CPU_CACHE32},
    {"Cache64", CPU_CACHE64},
    {"SSEMisalign", CPU_SSE_MISALIGN},
    {"LZCNT", CPU_LZCNT},
    {"BMI1", CPU_BMI1},
    {"BMI2", CPU_BMI1 | CPU_BMI2},
    {"TBM", CPU_TBM},
    {"Fast_mod4_stack", CPU_STACK_MOD4},
    {"ARMv6", CPU_ARMV6},
    {"NEON", CPU_NEON},
    {"Fast_NEON_MRC", CPU_FAST_NEON_MRC},
    {"SlowCTZ", CPU_SLOW_CTZ},
    {"SlowAtom", CPU_SLOW_ATOM},
    {"", 0},
};

namespace {

// Indexes into the four words a cpuid callback fills, in this order.
enum { EAX, EBX, ECX, EDX };

// Cache descriptors of leaf 2 by line size.
const uint8_t cache32_descriptors[] = {0x0a, 0x0c, 0x41, 0x42, 0x43, 0x44,
                                       0x45, 0x82, 0x83, 0x84, 0x85};
const uint8_t cache64_descriptors[] = {0x22, 0x23, 0x25, 0x29, 0x2c, 0x46, 0x47,
                                       0x49, 0x60, 0x66, 0x67, 0x68, 0x78, 0x79,
                                       0x7a, 0x7b, 0x7c, 0x7f, 0x86, 0x87};

bool in_list(const uint8_t *list, size_t n, uint32_t byte) {
  for (size_t i = 0; i < n; i++)
    if (list[i] == byte) return true;
  return false;
}

bool bit(uint32_t reg, int n) { return (reg >> n) & 1; }

// Cache-line size from the descriptor leaf: the last descriptor byte with a
// known line size decides; 0 when none matched.
int cacheline_from_descriptors(const cpu_probe_t *probe) {
  int size = 0;
  // One round is certain; the first answer then supplies the real count.
  int rounds = 1;
  for (int round = 0; round < rounds; round++) {
    uint32_t r[4];
    probe->cpuid(probe->ctx, 2, r);
    rounds = r[EAX] & 0xff;
    // The low byte of EAX is the round count, so it must be cleared or it could match a
    // descriptor.
    r[EAX] &= ~0xffu;
    for (int j = 0; j < 4; j++) {
      if (r[j] & 0x80000000u) continue;  // register holds no descriptors
      // Bytes are taken from the lowest up, and zero bytes in between match nothing: 0x00410022
      // gives 64 for 0x22, then 32 for 0x41, so 32 stands.
      for (uint32_t v = r[j]; v; v >>= 8) {
        uint32_t b = v & 0xff;
        if (in_list(cache64_descriptors, sizeof(cache64_descriptors), b))
          size = 64;
        else if (in_list(cache32_descriptors, sizeof(cache32_descriptors), b))
          size = 32;
      }
    }
  }
  return size;
}

}  // namespace

uint32_t detect_capabilities_with(const cpu_probe_t *probe) {
  if (!probe->has_cpuid(probe->ctx)) return 0;

  uint32_t r[4];
  probe->cpuid(probe->ctx, 0, r);
  const uint32_t max_basic = r[EAX];
  char vendor[13];
  // The vendor string is spread over EBX, EDX, ECX, in that order, not in index order.
  memcpy(vendor + 0, &r[EBX], 4);
  memcpy(vendor + 4, &r[EDX], 4);
  memcpy(vendor + 8, &r[ECX], 4);
  vendor[12] = 0;
  if (max_basic == 0) return 0;

  uint32_t leaf1[4];
  probe->cpuid(probe->ctx, 1, leaf1);
  if (!bit(leaf1[EDX], 23)) return 0;
  uint32_t cpu = CPU_MMX;
  // SSE brings the MMX extensions with it, so one bit sets both flags.
  if (bit(leaf1[EDX], 25)) cpu |= CPU_MMX2 | CPU_SSE;
  if (bit(leaf1[EDX], 26)) cpu |= CPU_SSE2;
  if (bit(leaf1[ECX], 0)) cpu |= CPU_SSE3;
  if (bit(leaf1[ECX], 9)) cpu |= CPU_SSSE3;
  if (bit(leaf1[ECX], 19)) cpu |= CPU_SSE4;
  if (bit(leaf1[ECX], 20)) cpu |= CPU_SSE42;

  // AVX counts only when the OS saves the XMM and YMM state (XCR0 bits 1, 2).
  if (bit(leaf1[ECX], 27) && bit(leaf1[ECX], 28)) {
    // XGETBV is valid only once the OS has enabled it, which bit 27 reports; hence the test before
    // the call.
    uint64_t xcr0 = probe->xgetbv(probe->ctx, 0);
    if ((xcr0 & 6) == 6) {
      cpu |= CPU_AVX;
      if (bit(leaf1[ECX], 12)) cpu |= CPU_FMA3;
    }
  }

  if (max_basic >= 7) {
    probe->cpuid(probe->ctx, 7, r);
    // Testing CPU_AVX rather than the CPUID bit carries the OS state check over to AVX2.
    if (bit(r[EBX], 5) && (cpu & CPU_AVX)) cpu |= CPU_AVX2;
    if (bit(r[EBX], 3)) {
      cpu |= CPU_BMI1;
      if (bit(r[EBX], 8)) cpu |= CPU_BMI2;
    }
  }

  if (cpu & CPU_SSSE3) cpu |= CPU_SSE2_IS_FAST;
  if (cpu & CPU_SSE4) cpu |= CPU_FAST_SHUFFLE;

  probe->cpuid(probe->ctx, 0x80000000u, r);
  const uint32_t max_ext = r[EAX];

  if (!strcmp(vendor, "AuthenticAMD") && max_ext >= 0x80000001u) {
    cpu |= CPU_SLOW_CTZ;
    probe->cpuid(probe->ctx, 0x80000001u, r);
    // Some AMD processors have the MMX extensions without SSE and report them only here.
    if (bit(r[EDX], 22)) cpu |= CPU_MMX2;
    if (cpu & CPU_SSE2) {
      if (bit(r[ECX], 6)) {  // SSE4a
        cpu |= CPU_SSE2_IS_FAST | CPU_FAST_SHUFFLE | CPU_LZCNT;
        cpu &= ~CPU_SLOW_CTZ;
      } else {
        cpu |= CPU_SSE2_IS_SLOW;
      }
      if (bit(r[ECX], 7)) {
        cpu |= CPU_SSE_MISALIGN;
        // Misaligned SSE operands need a processor mode switched on, so detection has a side
        // effect here.
        probe->enable_misaligned_sse(probe->ctx);
      }
      if (cpu & CPU_AVX) {
        if (bit(r[ECX], 11)) cpu |= CPU_XOP;
        if (bit(r[ECX], 16)) cpu |= CPU_FMA4;
      }
      if (bit(r[ECX], 21)) cpu |= CPU_TBM;
    }
  }

  if (!strcmp(vendor, "GenuineIntel")) {
    int family = ((leaf1[EAX] >> 8) & 0xf) + ((leaf1[EAX] >> 20) & 0xff);
    // The extended model becomes the high nibble: EAX 0x000106c2 gives family 6 and model 16 + 12
    // = 28.
    int model = ((leaf1[EAX] >> 4) & 0xf) + ((leaf1[EAX] >> 12) & 0xf0);
    if (family == 6) {
      // Model 28 also satisfies the last test, so it has to be caught before it.
      if (model == 9 || model == 13 || model == 14)
        cpu &= ~(CPU_SSE2 | CPU_SSE3);  // SSE2 present but slower than MMX there
      else if (model == 28)
        cpu |= CPU_SLOW_ATOM | CPU_SLOW_CTZ;
      else if (model >= 23)
        cpu |= CPU_FAST_SHUFFLE;
    }
  }

  if ((!strcmp(vendor, "GenuineIntel") || !strcmp(vendor, "CyrixInstead")) &&
      !(cpu & CPU_SSE42)) {
    // The field counts units of 8 bytes, so 8 means 64. The two fallbacks below run only while the
    // size is still 0.
    int size = ((leaf1[EBX] >> 8) & 0xff) * 8;  // CLFLUSH line size
    if (!size && max_ext >= 0x80000006u) {
      probe->cpuid(probe->ctx, 0x80000006u, r);
      size = r[ECX] & 0xff;
    }
    if (!size && max_basic >= 2) size = cacheline_from_descriptors(probe);
    if (size == 32)
      cpu |= CPU_CACHE32;
    else if (size == 64)
      cpu |= CPU_CACHE64;
    else
      probe->warn(probe->ctx, "unable to determine cacheline size\n");
  }

  // Vector forms may assume no more than the 4-byte stack alignment of
  // 32-bit x86 calling conventions; realigning a better-aligned stack is
  // merely redundant.
  return cpu | CPU_STACK_MOD4;
}

// Nothing is cached: every call probes the processor again.
uint32_t detect_capabilities(void) { return detect_capabilities_with(&cpu_probe_native); }
