// Capability detection over scripted processors, the name table, and the
// detection on the machine running the tests.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "dsp/cpu.h"

namespace {

// Leaf-1 signature for a family/model pair, split into base and extended
// fields the way the processor reports them.
uint32_t signature(int family, int model) {
  // The base field has four bits, so families above 15 store 15 there and the rest in the extended
  // field: 21 becomes 15 plus 6.
  uint32_t base_family = family <= 15 ? family : 15;
  uint32_t ext_family = family <= 15 ? 0 : family - 15;
  // The model is split into two four-bit halves. Family 6 model 42 gives 0x206A0: high half 2 at
  // bit 16, family 6 at bit 8 and low half 10 at bit 4.
  return ext_family << 20 | (uint32_t)(model >> 4) << 16 | base_family << 8 |
         (uint32_t)(model & 15) << 4;
}

// Leaf-1 register bits.
const uint32_t EDX_MMX = 1u << 23, EDX_SSE = 1u << 25, EDX_SSE2 = 1u << 26;
// These are ecx bits, the EDX_ ones above belong to edx. Scripts pass the two registers to make as
// separate arguments, and swapping them would still compile.
const uint32_t ECX_SSE3 = 1u << 0, ECX_SSSE3 = 1u << 9, ECX_FMA = 1u << 12,
               ECX_SSE41 = 1u << 19, ECX_SSE42 = 1u << 20, ECX_OSXSAVE = 1u << 27,
               ECX_AVX = 1u << 28;
// Leaf-7 ebx and leaf 0x80000001 bits.
const uint32_t L7_BMI1 = 1u << 3, L7_AVX2 = 1u << 5, L7_BMI2 = 1u << 8;
// The E1_ bits belong in ecx of leaf 0x80000001, except E1_EDX_MMXEXT, which belongs in edx.
const uint32_t E1_SSE4A = 1u << 6, E1_MISALIGN = 1u << 7, E1_XOP = 1u << 11,
               E1_FMA4 = 1u << 16, E1_TBM = 1u << 21, E1_EDX_MMXEXT = 1u << 22;

// Leaf 1 reports the flush line in ebx bits 8 to 15, in units of 8 bytes: 64 bytes become 8 << 8 =
// 0x800.
uint32_t clflush(int bytes) { return (uint32_t)(bytes / 8) << 8; }

// One answer of leaf 2, in the order eax, ebx, ecx, edx.
struct Leaf2 {
  uint32_t r[4];
};

// A scripted processor: what each leaf returns.
struct Script {
  bool has_cpuid = true;
  // Returned by leaf 0. Reading a basic leaf above it is recorded as an error.
  uint32_t max_basic = 1;
  // Must have at least 12 characters, because rec_cpuid copies exactly that many.
  const char *vendor = "GenuineIntel";
  uint32_t l1[4] = {0, 0, 0, 0};  // eax, ebx, ecx, edx
  // Returned even when max_basic is below 7, so a case can show that detection does not look at
  // it.
  uint32_t l7_ebx = 0;
  // The default 0 stands for a processor without extended leaves, where only 0x80000000 itself may
  // be read.
  uint32_t max_ext = 0;
  uint32_t e1_ecx = 0, e1_edx = 0;
  uint32_t e6_ecx = 0;
  // Answers to successive reads of leaf 2. Once they run out the last one repeats, and an empty
  // list gives zeros.
  std::vector<Leaf2> leaf2;
  // Register state enabled by the OS: bit 0 x87, bit 1 SSE, bit 2 AVX. So 7 allows AVX and 3 does
  // not.
  uint64_t xcr0 = 0;
};

// What detection did with the script.
struct Recorder {
  // Set by run and not owned; the script must outlive the detection call.
  const Script *s;
  std::vector<std::string> warnings;
  int misaligned_calls = 0;
  int xgetbv_calls = 0;
  // Also serves as the index of the next leaf-2 answer, so a Recorder must be new for each run.
  int leaf2_calls = 0;
  std::vector<uint32_t> bad_leaves;  // leaves beyond the reported maximum
};

int rec_has_cpuid(void *ctx) { return static_cast<Recorder *>(ctx)->s->has_cpuid; }

void rec_cpuid(void *ctx, uint32_t leaf, uint32_t r[4]) {
  Recorder *rec = static_cast<Recorder *>(ctx);
  const Script &s = *rec->s;
  // Leaves without a case below answer with zeros.
  r[0] = r[1] = r[2] = r[3] = 0;
  // Leaf 0x80000000 is exempt from the limit, because it is where the limit is read. Without the
  // identification instruction any leaf at all counts as an error.
  bool ext = leaf >= 0x80000000u;
  if (!s.has_cpuid || (!ext && leaf > s.max_basic) || (ext && leaf > 0x80000000u && leaf > s.max_ext))
    rec->bad_leaves.push_back(leaf);
  switch (leaf) {
    case 0:
      r[0] = s.max_basic;
      // The vendor string comes back in ebx, edx, ecx order, so "GenuineIntel" is split into
      // "Genu", "ineI" and "ntel", with the last two registers swapped.
      memcpy(&r[1], s.vendor + 0, 4);
      memcpy(&r[3], s.vendor + 4, 4);
      memcpy(&r[2], s.vendor + 8, 4);
      break;
    case 1:
      memcpy(r, s.l1, sizeof(s.l1));
      break;
    case 2:
      if (!s.leaf2.empty()) {
        // Reads past the scripted answers get the last one instead of running off the list; the
        // call is still counted below.
        size_t i = (size_t)rec->leaf2_calls < s.leaf2.size() ? rec->leaf2_calls : s.leaf2.size() - 1;
        memcpy(r, s.leaf2[i].r, sizeof(s.leaf2[i].r));
      }
      rec->leaf2_calls++;
      break;
    case 7:
      r[1] = s.l7_ebx;
      break;
    case 0x80000000u:
      r[0] = s.max_ext;
      break;
    case 0x80000001u:
      r[2] = s.e1_ecx;
      r[3] = s.e1_edx;
      break;
    case 0x80000006u:
      r[2] = s.e6_ecx;
      break;
  }
}

// Returns the scripted state and reports a test failure if detection reads it at the wrong time.
uint64_t rec_xgetbv(void *ctx, uint32_t index) {
  Recorder *rec = static_cast<Recorder *>(ctx);
  rec->xgetbv_calls++;
  // The instruction faults unless the OS enabled it (leaf-1 OSXSAVE).
  if (!(rec->s->l1[2] & ECX_OSXSAVE)) ADD_FAILURE() << "xgetbv without OSXSAVE";
  return index == 0 ? rec->s->xcr0 : 0;
}

// Only counts the request. The mode of the machine running the tests is not changed.
void rec_misaligned(void *ctx) { static_cast<Recorder *>(ctx)->misaligned_calls++; }

void rec_warn(void *ctx, const char *msg) { static_cast<Recorder *>(ctx)->warnings.push_back(msg); }

// Connects script and recorder to the detection code. The initialiser is positional, so its order
// must follow the members of cpu_probe_t, and rec must be fresh because its counters are not
// cleared here.
uint32_t run(const Script &s, Recorder *rec) {
  rec->s = &s;
  cpu_probe_t probe = {rec, rec_has_cpuid, rec_cpuid, rec_xgetbv, rec_misaligned, rec_warn};
  return detect_capabilities_with(&probe);
}

// Every bit of `if_any` present in word brings `then` along.
bool implies(uint32_t word, uint32_t if_any, uint32_t then) { return !(word & if_any) || (word & then) == then; }

// Compared as a whole, newline included, so a changed wording fails the scripted cases that warn.
const char CACHE_WARNING[] = "unable to determine cacheline size\n";

// Building blocks of expected words.
const uint32_t W_MMX2 = CPU_MMX | CPU_MMX2;
// These words build on each other as the instruction sets do. A flag added to one of them changes
// the expectation of the cases that use it or a later one.
const uint32_t W_SSE2 = W_MMX2 | CPU_SSE | CPU_SSE2;
// Includes the fast-SSE2 flag because SSSE3 brings it along; the next word adds fast shuffles for
// SSE4 in the same way.
const uint32_t W_SSSE3 = W_SSE2 | CPU_SSE3 | CPU_SSSE3 | CPU_SSE2_IS_FAST;
const uint32_t W_SSE42 = W_SSSE3 | CPU_SSE4 | CPU_SSE42 | CPU_FAST_SHUFFLE;

// Field order matters, since the rows below are positional. The last two numbers are the expected
// warnings and the expected requests for misaligned mode.
struct Case {
  const char *name;
  Script script;
  uint32_t expected;
  int warnings;
  int misaligned_calls;
};

// Fills only the basic leaves. The extended leaves, leaf 2, leaf 7 and XCR0 keep their empty
// defaults unless with changes them.
Script make(const char *vendor, uint32_t max_basic, uint32_t eax, uint32_t ebx, uint32_t ecx,
            uint32_t edx) {
  Script s;
  s.vendor = vendor;
  s.max_basic = max_basic;
  s.l1[0] = eax;
  s.l1[1] = ebx;
  s.l1[2] = ecx;
  s.l1[3] = edx;
  return s;
}

// Takes the script by value, so the change applies to a copy, and it lets a whole case be written
// as one expression.
template <typename F>
Script with(Script s, F f) {
  f(s);
  return s;
}

const uint32_t SSE2_EDX = EDX_MMX | EDX_SSE | EDX_SSE2;

// Many cases plant answers that would give a different word if detection read them, so an
// expectation shows both what is used and what must be ignored.
std::vector<Case> cases() {
  std::vector<Case> c;
  // The leaves describe an SSE3 machine, so a result of 0 shows that the missing instruction is
  // noticed first. Any leaf read here would also fail the case.
  c.push_back({"no identification instruction",
               with(make("GenuineIntel", 1, signature(6, 15), clflush(64), ECX_SSE3, SSE2_EDX),
                    [](Script &s) { s.has_cpuid = false; }),
               0, 0, 0});
  // Leaf 1 is filled in but lies above the maximum, so reading it would be recorded as an error.
  c.push_back({"maximum basic leaf 0",
               make("GenuineIntel", 0, signature(6, 15), clflush(64), ECX_SSE3, SSE2_EDX), 0, 0, 0});
  // Without MMX the word stays empty: even the stack flag and the 64-byte line are dropped, and
  // nothing is warned about.
  c.push_back({"no MMX", make("GenuineIntel", 1, signature(5, 2), clflush(64), 0, 0), 0, 0, 0});
  // No flush line, no extended leaf and no leaf 2 are available, so the cache step runs out of
  // sources and warns once.
  c.push_back({"MMX without SSE, no cache information",
               make("GenuineIntel", 1, signature(5, 4), 0, 0, EDX_MMX),
               CPU_MMX | CPU_STACK_MOD4, 1, 0});
  // The flush line settles the cache size. The SSE2-speed flags stay off, since neither SSE3 nor
  // an AMD extended leaf is present.
  c.push_back({"plain SSE2 machine, 64-byte flush line",
               with(make("GenuineIntel", 2, signature(15, 2), clflush(64), 0, SSE2_EDX),
                    [](Script &s) { s.max_ext = 0x80000004u; }),
               W_SSE2 | CPU_CACHE64 | CPU_STACK_MOD4, 0, 0});
  // Both the extended leaf and the descriptor offer 64 bytes, yet no cache flag may appear.
  c.push_back({"SSE4.2 gets no cache flag and no warning",
               with(make("GenuineIntel", 11, signature(6, 26), 0,
                         ECX_SSE3 | ECX_SSSE3 | ECX_SSE41 | ECX_SSE42, SSE2_EDX),
                    [](Script &s) {
                      s.max_ext = 0x80000008u;
                      s.e6_ecx = 64;
                      s.leaf2 = {{{0x00000001u, 0x22, 0, 0}}};
                    }),
               W_SSE42 | CPU_STACK_MOD4, 0, 0});
  // The SSE4a bit accounts for fast SSE2, fast shuffles and LZCNT. The misalign bit sets its own
  // flag and leads to the one request for the mode. The flush line is ignored for this vendor.
  c.push_back({"AMD with SSE4a",
               with(make("AuthenticAMD", 5, signature(16, 4), clflush(64), ECX_SSE3, SSE2_EDX),
                    [](Script &s) {
                      s.max_ext = 0x8000001bu;
                      s.e1_ecx = E1_SSE4A | E1_MISALIGN;
                      s.e1_edx = E1_EDX_MMXEXT;
                    }),
               W_SSE2 | CPU_SSE3 | CPU_SSE2_IS_FAST | CPU_FAST_SHUFFLE | CPU_LZCNT |
                   CPU_SSE_MISALIGN | CPU_STACK_MOD4,
               0, 1});
  // Here the missing SSE4a bit turns the result around: SSE2 counts as slow, and so does CTZ.
  c.push_back({"AMD without SSE4a",
               with(make("AuthenticAMD", 1, signature(15, 0x2b), clflush(64), ECX_SSE3, SSE2_EDX),
                    [](Script &s) {
                      s.max_ext = 0x80000018u;
                      s.e1_edx = E1_EDX_MMXEXT;
                    }),
               W_SSE2 | CPU_SSE3 | CPU_SSE2_IS_SLOW | CPU_SLOW_CTZ | CPU_STACK_MOD4, 0, 0});
  // The extended ecx offers SSE4a, misaligned mode and TBM, but leaf 1 lacks SSE2, so none of them
  // may appear and the mode must not be requested.
  c.push_back({"AMD without SSE2 takes only MMXEXT and SlowCTZ from the extended leaf",
               with(make("AuthenticAMD", 1, signature(6, 8), 0, 0, EDX_MMX | EDX_SSE),
                    [](Script &s) {
                      s.max_ext = 0x80000008u;
                      s.e1_ecx = E1_SSE4A | E1_MISALIGN | E1_TBM;
                      s.e1_edx = E1_EDX_MMXEXT;
                    }),
               W_MMX2 | CPU_SSE | CPU_SLOW_CTZ | CPU_STACK_MOD4, 0, 0});
  // The maximum is exactly 0x80000001, the lowest value at which the leaf may be read.
  c.push_back({"AMD MMX-only with MMXEXT in the extended leaf",
               with(make("AuthenticAMD", 1, signature(6, 1), 0, 0, EDX_MMX),
                    [](Script &s) {
                      s.max_ext = 0x80000001u;
                      s.e1_edx = E1_EDX_MMXEXT;
                    }),
               W_MMX2 | CPU_SLOW_CTZ | CPU_STACK_MOD4, 0, 0});
  // With no extended leaf there is no basis for a speed hint, so neither the SSE2 flags nor slow
  // CTZ are set.
  c.push_back({"AMD without the extended leaf",
               make("AuthenticAMD", 1, signature(15, 4), 0, ECX_SSE3, SSE2_EDX),
               W_SSE2 | CPU_SSE3 | CPU_STACK_MOD4, 0, 0});
  c.push_back({"AMD with AVX: XOP, FMA4 and TBM",
               with(make("AuthenticAMD", 13, signature(21, 2), clflush(64),
                         ECX_SSE3 | ECX_SSSE3 | ECX_SSE41 | ECX_SSE42 | ECX_FMA | ECX_OSXSAVE | ECX_AVX,
                         SSE2_EDX),
                    [](Script &s) {
                      s.xcr0 = 7;
                      s.l7_ebx = L7_BMI1;
                      s.max_ext = 0x8000001eu;
                      s.e1_ecx = E1_SSE4A | E1_MISALIGN | E1_XOP | E1_FMA4 | E1_TBM;
                      s.e1_edx = E1_EDX_MMXEXT;
                    }),
               W_SSE42 | CPU_AVX | CPU_FMA3 | CPU_BMI1 | CPU_LZCNT | CPU_SSE_MISALIGN | CPU_XOP |
                   CPU_FMA4 | CPU_TBM | CPU_STACK_MOD4,
               0, 1});
  // XCR0 of 3 lacks the AVX bit, which removes AVX, FMA3, XOP and FMA4 together. TBM works on
  // general registers and stays.
  c.push_back({"AMD XOP and FMA4 need AVX register state; TBM does not",
               with(make("AuthenticAMD", 13, signature(21, 2), clflush(64),
                         ECX_SSE3 | ECX_SSSE3 | ECX_SSE41 | ECX_SSE42 | ECX_FMA | ECX_OSXSAVE | ECX_AVX,
                         SSE2_EDX),
                    [](Script &s) {
                      s.xcr0 = 3;
                      s.max_ext = 0x8000001eu;
                      s.e1_ecx = E1_SSE4A | E1_XOP | E1_FMA4 | E1_TBM;
                    }),
               W_SSE42 | CPU_LZCNT | CPU_TBM | CPU_STACK_MOD4, 0, 0});
  // SSE remains although SSE2 and SSE3 are taken away, and the cache step still runs.
  c.push_back({"Intel family 6 model 13 loses SSE2 and SSE3",
               make("GenuineIntel", 2, signature(6, 13), clflush(64), ECX_SSE3, SSE2_EDX),
               W_MMX2 | CPU_SSE | CPU_CACHE64 | CPU_STACK_MOD4, 0, 0});
  c.push_back({"Intel family 6 model 9 loses SSE2",
               make("GenuineIntel", 2, signature(6, 9), clflush(32), 0, SSE2_EDX),
               W_MMX2 | CPU_SSE | CPU_CACHE32 | CPU_STACK_MOD4, 0, 0});
  // Model 28 lies above 23, yet no fast-shuffle flag is expected: this model has to be handled
  // apart from the general rule. Its number also needs the extended model field, 1 and 12.
  c.push_back({"Intel family 6 model 28 is the slow in-order core",
               make("GenuineIntel", 10, signature(6, 28), clflush(64), ECX_SSE3 | ECX_SSSE3, SSE2_EDX),
               W_SSSE3 | CPU_SLOW_ATOM | CPU_SLOW_CTZ | CPU_CACHE64 | CPU_STACK_MOD4, 0, 0});
  c.push_back({"Intel family 6 model 23 or more has fast shuffles",
               make("GenuineIntel", 10, signature(6, 42), clflush(64), ECX_SSE3 | ECX_SSSE3, SSE2_EDX),
               W_SSSE3 | CPU_FAST_SHUFFLE | CPU_CACHE64 | CPU_STACK_MOD4, 0, 0});
  c.push_back({"Intel family 6 model 15 has no fast shuffles",
               make("GenuineIntel", 10, signature(6, 15), clflush(64), ECX_SSE3 | ECX_SSSE3, SSE2_EDX),
               W_SSSE3 | CPU_CACHE64 | CPU_STACK_MOD4, 0, 0});
  // Model 13 again, but in family 15, so SSE2 and SSE3 must survive.
  c.push_back({"model rules apply to family 6 only",
               make("GenuineIntel", 2, signature(15, 13), clflush(64), ECX_SSE3, SSE2_EDX),
               W_SSE2 | CPU_SSE3 | CPU_CACHE64 | CPU_STACK_MOD4, 0, 0});
  // BMI1 and BMI2 use general registers and stay, while AVX, FMA3 and AVX2 fall away with the
  // missing state.
  c.push_back({"AVX without OS register state",
               with(make("GenuineIntel", 13, signature(6, 60), 0,
                         ECX_SSE3 | ECX_SSSE3 | ECX_SSE41 | ECX_SSE42 | ECX_FMA | ECX_OSXSAVE | ECX_AVX,
                         SSE2_EDX),
                    [](Script &s) {
                      s.xcr0 = 3;  // x87 and SSE state only
                      s.l7_ebx = L7_AVX2 | L7_BMI1 | L7_BMI2;
                    }),
               W_SSE42 | CPU_BMI1 | CPU_BMI2 | CPU_STACK_MOD4, 0, 0});
  // XCR0 would allow AVX, but the OSXSAVE bit is missing. Reading it anyway makes rec_xgetbv fail
  // the test.
  c.push_back({"AVX without OSXSAVE never reads XCR0",
               with(make("GenuineIntel", 13, signature(6, 60), 0,
                         ECX_SSE3 | ECX_SSSE3 | ECX_SSE41 | ECX_SSE42 | ECX_FMA | ECX_AVX, SSE2_EDX),
                    [](Script &s) {
                      s.xcr0 = 7;
                      s.l7_ebx = L7_AVX2;
                    }),
               W_SSE42 | CPU_STACK_MOD4, 0, 0});
  c.push_back({"AVX2 machine",
               with(make("GenuineIntel", 13, signature(6, 60), 0,
                         ECX_SSE3 | ECX_SSSE3 | ECX_SSE41 | ECX_SSE42 | ECX_FMA | ECX_OSXSAVE | ECX_AVX,
                         SSE2_EDX),
                    [](Script &s) {
                      s.xcr0 = 7;
                      s.l7_ebx = L7_AVX2 | L7_BMI1 | L7_BMI2;
                    }),
               W_SSE42 | CPU_AVX | CPU_FMA3 | CPU_AVX2 | CPU_BMI1 | CPU_BMI2 | CPU_STACK_MOD4, 0, 0});
  // Leaf 7 holds AVX2 and BMI1 bits behind a maximum of 6. AVX itself comes from leaf 1 and is
  // kept.
  c.push_back({"leaf 7 is not read below maximum leaf 7",
               with(make("GenuineIntel", 6, signature(6, 60), 0,
                         ECX_SSE3 | ECX_SSSE3 | ECX_SSE41 | ECX_SSE42 | ECX_OSXSAVE | ECX_AVX, SSE2_EDX),
                    [](Script &s) {
                      s.xcr0 = 7;
                      s.l7_ebx = L7_AVX2 | L7_BMI1;
                    }),
               W_SSE42 | CPU_AVX | CPU_STACK_MOD4, 0, 0});
  c.push_back({"BMI2 counts only with BMI1",
               with(make("GenuineIntel", 7, signature(6, 60), 0, ECX_SSE3 | ECX_SSSE3 | ECX_SSE41 | ECX_SSE42,
                         SSE2_EDX),
                    [](Script &s) { s.l7_ebx = L7_BMI2; }),
               W_SSE42 | CPU_STACK_MOD4, 0, 0});
  // A flush line that is nonzero but neither 32 nor 64 ends the search. The other two sources both
  // say 64, so a cache flag here would mean they were asked.
  c.push_back({"128-byte flush line warns, other sources not consulted",
               with(make("GenuineIntel", 2, signature(15, 4), clflush(128), ECX_SSE3, SSE2_EDX),
                    [](Script &s) {
                      s.max_ext = 0x80000008u;
                      s.e6_ecx = 64;
                      s.leaf2 = {{{0x00000001u, 0x22, 0, 0}}};
                    }),
               W_SSE2 | CPU_SSE3 | CPU_STACK_MOD4, 1, 0});
  // Descriptor 0x0a would give 32, so the 64-byte flag proves that the extended leaf comes first.
  // Only its low byte 0x40 counts.
  c.push_back({"no flush line: extended leaf 0x80000006 decides",
               with(make("GenuineIntel", 2, signature(6, 15), 0, ECX_SSE3 | ECX_SSSE3, SSE2_EDX),
                    [](Script &s) {
                      s.max_ext = 0x80000008u;
                      s.e6_ecx = 0x02006040u;  // line size 64 in bits 0-7
                      s.leaf2 = {{{0x00000001u, 0x0a, 0, 0}}};
                    }),
               W_SSSE3 | CPU_CACHE64 | CPU_STACK_MOD4, 0, 0});
  // The extended maximum is below 0x80000006, which sends detection on to leaf 2. The bytes say
  // 32, then 64, then 32, so the last one wins.
  c.push_back({"descriptors: the last matching byte decides, flagged registers skipped",
               with(make("GenuineIntel", 2, signature(6, 15), 0, ECX_SSE3, SSE2_EDX),
                    [](Script &s) {
                      s.max_ext = 0x80000004u;
                      // eax: 0x0A (32) then 0x2C (64); ebx: 0x0C (32) above a zero
                      // byte; ecx has bit 31 set, so its 0x22 (64) is not a descriptor.
                      s.leaf2 = {{{0x002c0a01u, 0x000c0000u, 0x80000022u, 0}}};
                    }),
               W_SSE2 | CPU_SSE3 | CPU_CACHE32 | CPU_STACK_MOD4, 0, 0});
  // As a descriptor 0x0a would mean 32 bytes. Here it is only the repeat count, so no line size is
  // found and the case warns.
  c.push_back({"descriptors: the low byte of eax is a count, not a descriptor",
               with(make("GenuineIntel", 2, signature(6, 15), 0, ECX_SSE3, SSE2_EDX),
                    [](Script &s) { s.leaf2 = {{{0x0000000au, 0, 0, 0}}}; }),
               W_SSE2 | CPU_SSE3 | CPU_STACK_MOD4, 1, 0});
  // The first answer gives 64 and the second, through 0x85 in edx, gives 32. Stopping after one
  // read would leave the wrong flag.
  c.push_back({"descriptors: leaf 2 is repeated as its eax says",
               with(make("GenuineIntel", 2, signature(6, 15), 0, ECX_SSE3, SSE2_EDX),
                    [](Script &s) {
                      s.leaf2 = {{{0x00000002u, 0x22, 0, 0}}, {{0x00000002u, 0, 0, 0x85}}};
                    }),
               W_SSE2 | CPU_SSE3 | CPU_CACHE32 | CPU_STACK_MOD4, 0, 0});
  c.push_back({"descriptors: none known warns",
               with(make("GenuineIntel", 2, signature(6, 15), 0, ECX_SSE3, SSE2_EDX),
                    [](Script &s) { s.leaf2 = {{{0x00305001u, 0x00000040u, 0, 0xff}}}; }),
               W_SSE2 | CPU_SSE3 | CPU_STACK_MOD4, 1, 0});
  // The scripted descriptor would give 64, but leaf 2 lies above the maximum and must not be read.
  c.push_back({"no descriptor leaf below maximum leaf 2 warns",
               with(make("GenuineIntel", 1, signature(6, 15), 0, ECX_SSE3, SSE2_EDX),
                    [](Script &s) { s.leaf2 = {{{0x00000001u, 0x22, 0, 0}}}; }),
               W_SSE2 | CPU_SSE3 | CPU_STACK_MOD4, 1, 0});
  c.push_back({"CyrixInstead takes the cache step too",
               make("CyrixInstead", 1, signature(6, 2), clflush(32), 0, EDX_MMX),
               CPU_MMX | CPU_CACHE32 | CPU_STACK_MOD4, 0, 0});
  // Family 6 model 9 would lose SSE2 on an Intel part. Here it is kept, and the missing cache
  // information causes no warning.
  c.push_back({"other vendors take no cache step",
               make("CentaurHauls", 1, signature(6, 9), 0, ECX_SSE3, SSE2_EDX),
               W_SSE2 | CPU_SSE3 | CPU_STACK_MOD4, 0, 0});
  return c;
}

TEST(CpuDetect, ScriptedProcessors) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case, so counts and the leaf-2 index start at zero.
    Recorder rec;
    uint32_t got = run(c.script, &rec);
    EXPECT_EQ(got, c.expected) << std::hex << "got 0x" << got << " expected 0x" << c.expected;
    EXPECT_EQ((int)rec.warnings.size(), c.warnings);
    for (const std::string &w : rec.warnings) EXPECT_EQ(w, CACHE_WARNING);
    EXPECT_EQ(rec.misaligned_calls, c.misaligned_calls);
    // The message is evaluated only when the check fails, so element 0 exists whenever it is read.
    EXPECT_TRUE(rec.bad_leaves.empty()) << "leaf 0x" << std::hex << rec.bad_leaves[0]
                                        << " read beyond the reported maximum";
    // The documented implications hold for every detected word.
    EXPECT_TRUE(implies(got, CPU_SSSE3, CPU_SSE2_IS_FAST));
    EXPECT_TRUE(implies(got, CPU_SSE4, CPU_FAST_SHUFFLE));
  }
}

// The count is 3 and the answers give 64, nothing, 32 and 64. A fourth read would change the flag
// back to 64, and a missing third would leave it at 64.
TEST(CpuDetect, DescriptorLeafRepeatCount) {
  Script s = make("GenuineIntel", 2, signature(6, 15), 0, ECX_SSE3, SSE2_EDX);
  s.leaf2 = {{{0x00000003u, 0x22, 0, 0}}, {{0x00000003u, 0, 0, 0}}, {{0x00000003u, 0x0a, 0, 0}},
             {{0x00000003u, 0x22, 0, 0}}};
  Recorder rec;
  EXPECT_EQ(run(s, &rec), W_SSE2 | CPU_SSE3 | CPU_CACHE32 | CPU_STACK_MOD4);
  EXPECT_EQ(rec.leaf2_calls, 3);
}

TEST(CpuNames, Table) {
  // Masks are written as numbers, not with the CPU_ constants, so renumbering a flag fails here. A
  // mask includes what the entry builds on: AVX is the SSE4.2 mask 0x6678 plus 0x400000. The order
  // of the rows is checked too.
  static const struct {
    const char *name;
    uint32_t mask;
  } expected[] = {
      {"Altivec", 0x4},          {"MMX2", 0x18},         {"MMXEXT", 0x18},
      {"SSE2Slow", 0xF8},        {"SSE2", 0x78},         {"SSE2Fast", 0x178},
      {"SSE3", 0x278},           {"SSSE3", 0x678},       {"FastShuffle", 0x878},
      {"SSE4.1", 0x2678},        {"SSE4", 0x2678},       {"SSE4.2", 0x6678},
      {"AVX", 0x406678},         {"XOP", 0xC06678},      {"FMA4", 0x1406678},
      {"AVX2", 0x2406678},       {"FMA3", 0x4406678},    {"Cache32", 0x1},
      {"Cache64", 0x2},          {"SSEMisalign", 0x8000}, {"LZCNT", 0x10000},
      {"BMI1", 0x8000000},       {"BMI2", 0x18000000},   {"TBM", 0x20000000},
      {"Fast_mod4_stack", 0x1000}, {"ARMv6", 0x20000},   {"NEON", 0x40000},
      {"Fast_NEON_MRC", 0x80000}, {"SlowCTZ", 0x100000}, {"SlowAtom", 0x200000},
  };
  const size_t n = sizeof(expected) / sizeof(expected[0]);
  for (size_t i = 0; i < n; i++) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_STREQ(capability_names[i].name, expected[i].name);
    EXPECT_EQ(capability_names[i].flags, expected[i].mask);
    // Leaves room for the terminator in the name field; "Fast_mod4_stack" uses the full 15
    // characters.
    EXPECT_LE(strnlen(capability_names[i].name, sizeof(capability_names[i].name)), 15u);
  }
  // The entry after the last expected one must be the end marker, so an entry added to the table
  // has to be added here as well. Loops over the table stop at its zero flags.
  EXPECT_EQ(capability_names[n].name[0], '\0');
  EXPECT_EQ(capability_names[n].flags, 0u);
}

TEST(CpuNames, AliasesFollowTheirEntry) {
  // A lookup takes the first match and the capability line skips a mask
  // equal to the previous one, so each alias must directly follow the
  // entry it repeats.
  for (const char *alias : {"MMXEXT", "SSE4"}) {
    SCOPED_TRACE(alias);
    int i = 0;
    while (capability_names[i].flags && strcmp(capability_names[i].name, alias)) i++;
    // Zero flags mean that the search reached the end marker without finding the alias.
    ASSERT_NE(capability_names[i].flags, 0u);
    // An alias in first place would have no entry before it to compare with.
    ASSERT_GT(i, 0);
    EXPECT_EQ(capability_names[i].flags, capability_names[i - 1].flags);
  }
}

// Detection on the machine running the tests, cross-checked against the
// compiler's own processor identification.
TEST(CpuNative, DetectsThisMachine) {
  // The result depends on the host, so the checks below test rules between flags rather than one
  // expected word.
  uint32_t cpu = detect_capabilities();
  // The host must have at least SSE2, or the test fails.
  const uint32_t sse2 = CPU_MMX | CPU_MMX2 | CPU_SSE | CPU_SSE2;
  EXPECT_EQ(cpu & sse2, sse2) << std::hex << cpu;
  EXPECT_TRUE(cpu & CPU_STACK_MOD4);
  // Flags of other architectures must be clear, and so must bits 30 and 31, which no entry in the
  // name table uses.
  EXPECT_EQ(cpu & (CPU_ALTIVEC | CPU_ARMV6 | CPU_NEON | CPU_FAST_NEON_MRC | 0xC0000000u), 0u);
  // At most one line size may be set. Neither is also valid, as the scripted SSE4.2 and AMD cases
  // show.
  EXPECT_FALSE((cpu & CPU_CACHE32) && (cpu & CPU_CACHE64));
  EXPECT_TRUE(implies(cpu, CPU_SSSE3, CPU_SSE2_IS_FAST));
  EXPECT_TRUE(implies(cpu, CPU_SSE4, CPU_FAST_SHUFFLE));
  EXPECT_TRUE(implies(cpu, (CPU_AVX2 | CPU_FMA3 | CPU_XOP | CPU_FMA4), CPU_AVX));
  EXPECT_TRUE(implies(cpu, CPU_BMI2, CPU_BMI1));

  // Prepares the data that __builtin_cpu_supports reads, so it has to come before the array is
  // filled.
  __builtin_cpu_init();
  const struct {
    const char *feature;
    bool has;
    uint32_t bit;
  } features[] = {
      {"sse3", (bool)__builtin_cpu_supports("sse3"), CPU_SSE3},
      {"ssse3", (bool)__builtin_cpu_supports("ssse3"), CPU_SSSE3},
      {"sse4.1", (bool)__builtin_cpu_supports("sse4.1"), CPU_SSE4},
      {"sse4.2", (bool)__builtin_cpu_supports("sse4.2"), CPU_SSE42},
      {"avx", (bool)__builtin_cpu_supports("avx"), CPU_AVX},
      {"avx2", (bool)__builtin_cpu_supports("avx2"), CPU_AVX2},
      {"fma", (bool)__builtin_cpu_supports("fma"), CPU_FMA3},
      {"bmi", (bool)__builtin_cpu_supports("bmi"), CPU_BMI1},
      {"bmi2", (bool)__builtin_cpu_supports("bmi2") && __builtin_cpu_supports("bmi"), CPU_BMI2},
  };
  // Compared in both directions: a flag that is missing and a flag set without support both fail.
  for (const auto &f : features) EXPECT_EQ(f.has, (cpu & f.bit) != 0) << f.feature;

  // Detection must not depend on anything left over from the first call.
  EXPECT_EQ(detect_capabilities(), cpu) << "a second detection differs";
}

// The instruction can store only to memory, hence the "m" operand.
uint32_t read_mxcsr() {
  uint32_t csr;
  __asm__ volatile("stmxcsr %0" : "=m"(csr));
  return csr;
}

// Affects the calling thread only. Setting a reserved bit faults, so callers pass a value derived
// from read_mxcsr.
void write_mxcsr(uint32_t csr) { __asm__ volatile("ldmxcsr %0" : : "m"(csr)); }

// The mode is per thread: it is tried on a thread of its own, from a state
// without it, so that no other test inherits it and a fault on a processor
// without the mode shows here.
TEST(CpuNative, MisalignedModeIsSafeAndPerThread) {
  uint32_t regs[4];
  // The highest extended leaf is read first, because leaf 0x80000001 means nothing on a processor
  // that does not report it.
  cpu_probe_native.cpuid(nullptr, 0x80000000u, regs);
  bool has_mode = false;
  if (regs[0] >= 0x80000001u) {
    cpu_probe_native.cpuid(nullptr, 0x80000001u, regs);
    // Bit 7 of ecx, the same bit as E1_MISALIGN. It is read directly here, so the expectation does
    // not depend on detection.
    has_mode = (regs[2] >> 7) & 1;
  }
  // The MXCSR bit that holds the misaligned mode.
  const uint32_t bit17 = 1u << 17;
  const uint32_t main_before = read_mxcsr();
  // Written by the threads and read only after join, which is what makes plain variables
  // sufficient.
  uint32_t start = 0, after = 0, other = 0;
  std::thread t([&] {
    // Clearing the bit first means that, if it is set afterwards, the call did it and it was not
    // inherited.
    start = read_mxcsr() & ~bit17;
    write_mxcsr(start);
    enable_misaligned_sse();
    after = read_mxcsr();
  });
  t.join();
  // Only the mode bit may change. On a processor without the mode the call must leave the register
  // as it was.
  EXPECT_EQ(after, has_mode ? start | bit17 : start);
  // Started after the first thread has ended, to show that the mode reaches neither a later thread
  // nor the main one.
  std::thread u([&] { other = read_mxcsr(); });
  u.join();
  EXPECT_EQ(read_mxcsr(), main_before);
  EXPECT_EQ(other, main_before);
}

}  // namespace
