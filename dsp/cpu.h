// Processor capability word: its bits, their names, and detection on x86.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One bit per capability. Bits 0x40000000 and 0x80000000 carry none.
#define CPU_CACHE32          0x00000001u  // cache line of 32 bytes
#define CPU_CACHE64          0x00000002u  // cache line of 64 bytes
#define CPU_ALTIVEC          0x00000004u  // never set by the x86 detection
#define CPU_MMX              0x00000008u
#define CPU_MMX2             0x00000010u  // integer MMX extensions that came with SSE
#define CPU_MMXEXT           CPU_MMX2
#define CPU_SSE              0x00000020u
#define CPU_SSE2             0x00000040u
#define CPU_SSE2_IS_SLOW     0x00000080u  // keep the 64-bit forms where both exist
#define CPU_SSE2_IS_FAST     0x00000100u  // forms that pay off only on fast SSE2
#define CPU_SSE3             0x00000200u
#define CPU_SSSE3            0x00000400u
#define CPU_FAST_SHUFFLE     0x00000800u  // byte shuffles are fast
#define CPU_STACK_MOD4       0x00001000u  // stack only 4-byte aligned: realign before vector bodies
#define CPU_SSE4             0x00002000u  // SSE4.1
#define CPU_SSE42            0x00004000u
#define CPU_SSE_MISALIGN     0x00008000u  // unaligned SSE memory operands once enabled per thread
#define CPU_LZCNT            0x00010000u
#define CPU_ARMV6            0x00020000u  // never set by the x86 detection
#define CPU_NEON             0x00040000u  // never set by the x86 detection
#define CPU_FAST_NEON_MRC    0x00080000u  // never set by the x86 detection
#define CPU_SLOW_CTZ         0x00100000u  // bit-scan instructions are slow
#define CPU_SLOW_ATOM        0x00200000u  // Intel family 6 model 28 in-order core
#define CPU_AVX              0x00400000u  // AVX with register state enabled by the OS
#define CPU_XOP              0x00800000u
#define CPU_FMA4             0x01000000u
#define CPU_AVX2             0x02000000u
#define CPU_FMA3             0x04000000u
#define CPU_BMI1             0x08000000u
#define CPU_BMI2             0x10000000u
#define CPU_TBM              0x20000000u

// One entry of the name table: a name (at most 15 characters) and the bits
// it stands for. The x86 level names are cumulative.
typedef struct cpu_name_t {
  char name[16];
  uint32_t flags;
} cpu_name_t;

// Ordered name table, ended by an entry with an empty name and mask 0.
// The order matters: a name lookup takes the first match, and the
// capability line walks the entries in order, so the aliases "MMXEXT" and
// "SSE4" (same mask as the entry before each) are never printed.
extern const cpu_name_t capability_names[];

// Capability word of the processor this runs on. Detects anew on every
// call. Side effects: enables the misaligned SSE mode on the calling thread
// when the processor has it, and may print
// "lorv [warning]: unable to determine cacheline size\n" on stderr.
uint32_t detect_capabilities(void);

// Sets the misaligned-exception mask (bit 17) of the calling thread's
// MXCSR so that SSE instructions with unaligned memory operands run
// instead of faulting. Per thread: every thread that runs vector forms
// relying on CPU_SSE_MISALIGN calls it. Does nothing where the processor
// does not implement that bit (writing it there would fault).
void enable_misaligned_sse(void);

// Test seam: where detection gets its processor facts from. The native
// probe executes the real instructions; tests script the results.
typedef struct cpu_probe_t {
  void *ctx;
  // Nonzero when the identification instruction exists (EFLAGS bit 21 toggles).
  int (*has_cpuid)(void *ctx);
  // Identification instruction with eax = leaf, ecx = 0; regs = eax, ebx, ecx, edx.
  void (*cpuid)(void *ctx, uint32_t leaf, uint32_t regs[4]);
  // Extended control register `index` (only called when leaf 1 reports OSXSAVE).
  uint64_t (*xgetbv)(void *ctx, uint32_t index);
  // Called where detection turns the misaligned SSE mode on.
  void (*enable_misaligned_sse)(void *ctx);
  // Called with a complete warning message (e.g. "unable to determine
  // cacheline size\n"); the native probe logs it at warning level.
  void (*warn)(void *ctx, const char *msg);
} cpu_probe_t;

// The probe detect_capabilities() uses.
extern const cpu_probe_t cpu_probe_native;

// Detection over any probe; detect_capabilities() is this over the native one.
uint32_t detect_capabilities_with(const cpu_probe_t *probe);

#ifdef __cplusplus
}
#endif
