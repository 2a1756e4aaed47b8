// The primitive-check harness: command line, levels, entry bookkeeping, reporting.
#include "tests/checkdsp/checkdsp.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "dsp/cpu.h"

namespace {

// Runs the registered families at each capability level and compares new function forms with the
// portable ones recorded at the first level. Registration fills the family list; main sorts it,
// builds the levels and calls run_level. A family's check calls back into checkdsp_func_raw, which
// opens an entry in the shared state S and returns the reference. Failures, timings and random
// numbers belong to that open entry until the next one, or the family's end, closes and counts it.
// The first level must run before the others because it records the references.
struct family_t {
  const char *name;
  void (*check)(void);
};

// The local static is built on first use, so static initializers in other source files can
// register in whatever order they run.
std::vector<family_t> &families() {
  static std::vector<family_t> f;
  return f;
}

struct entry_t {
  checkdsp_fn ref = nullptr;   // form at the first level
  checkdsp_fn last = nullptr;  // form checked most recently
};

struct level_t {
  std::string name;
  uint32_t cpu;
};

struct state_t {
  uint32_t seed = 0;
  bool bench = false;
  bool self_check = false;
  const char *filter = nullptr;

  // Borrowed from the caller of run_level, so the level must live through its pass.
  const level_t *level = nullptr;
  bool first_level = false;
  int fault_pass = 0;
  bool every_entry = false;  // treat every entry as new (self-check)

  std::map<std::string, entry_t> entries;
  std::string current;  // entry being checked, empty when none
  bool current_failed = false;

  int checked = 0;        // entries compared at some level above the first
  int failed = 0;         // of them, entries with a difference
  int injected = 0;       // wrong forms installed in the fault pass
  int fault_checked = 0;  // entries compared in the fault pass
  int fault_caught = 0;   // of them, reported
  uint64_t rng = 0;
} S;

// Closes the open entry and adds it to the totals. With none open it does nothing, so both the
// next entry and the end of a family can call it. First-level entries stay uncounted because there
// the form is its own reference.
void finish_entry() {
  if (S.current.empty()) return;
  if (!S.first_level) {
    if (S.fault_pass) {
      S.fault_checked++;
      if (S.current_failed) S.fault_caught++;
    } else {
      S.checked++;
      if (S.current_failed) S.failed++;
    }
  }
  S.current.clear();
  S.current_failed = false;
}

uint64_t fnv1a(const char *s) {
  uint64_t h = 1469598103934665603ull;
  for (; *s; s++) h = (h ^ (unsigned char)*s) * 1099511628211ull;
  return h;
}

// Levels from the name table: each x86 name in table order whose bits this
// machine has adds them to the word, and counts as a level when that
// changes the word. MMX alone has no name and comes first.
std::vector<level_t> machine_levels(uint32_t machine) {
  std::vector<level_t> levels;
  levels.push_back({"c", 0});
  uint32_t cpu = 0;
  if (machine & CPU_MMX) {
    cpu = CPU_MMX;
    levels.push_back({"MMX", cpu});
  }
  const uint32_t foreign = CPU_ALTIVEC | CPU_ARMV6 | CPU_NEON | CPU_FAST_NEON_MRC;
  for (const cpu_name_t *n = capability_names; n->flags; n++) {
    if (n->flags & foreign) continue;
    // All bits of a name are required, not just one of them.
    if ((machine & n->flags) != n->flags) continue;
    // With cpu at 0x3, a name worth 0x2 leaves the word at 0x3, so it adds no level.
    if ((cpu | n->flags) == cpu) continue;
    cpu |= n->flags;
    levels.push_back({n->name, cpu});
  }
  return levels;
}

void run_level(const level_t &level, bool first, int fault) {
  S.level = &level;
  S.first_level = first;
  S.fault_pass = fault;
  for (const family_t &f : families()) {
    f.check();
    // The family's last entry has no following checkdsp_func call to close it, and it must be
    // counted while this pass's flags still hold.
    finish_entry();
  }
}

void usage(FILE *out) {
  fprintf(out,
          "usage: checkdsp [--seed=<n>] [--function=<substring>] [--bench] [--self-check]\n"
          "  --seed=<n>        seed of the random inputs (default: from the clock)\n"
          "  --function=<s>    check only entries whose name contains <s>\n"
          "  --bench           time the portable and every new form\n"
          "  --self-check      install wrong forms and require every one to be reported\n");
}

// Base 0 accepts decimal, hexadecimal and octal, so 0x10 gives 16 and 010 gives 8. Empty text,
// trailing characters and values above 32 bits return -1 and leave *out unchanged.
int parse_u32(const char *s, uint32_t *out) {
  char *end;
  errno = 0;
  unsigned long long v = strtoull(s, &end, 0);
  if (!*s || *end || errno || v > 0xffffffffull) return -1;
  *out = (uint32_t)v;
  return 0;
}

}  // namespace

int checkdsp_register(const char *family, void (*check)(void)) {
  families().push_back({family, check});
  return 0;
}

uint32_t checkdsp_cpu(void) { return S.level ? S.level->cpu : 0; }
int checkdsp_fault_pass(void) { return S.fault_pass; }
void checkdsp_inject(void) { S.injected++; }
bool checkdsp_first_level(void) { return S.first_level; }
bool checkdsp_benching(void) { return S.bench && !S.current.empty(); }

// Closes the previous entry, then decides whether this one is to be run. A NULL result leaves no
// entry open, so a later checkdsp_fail is ignored and benchmarking is off.
checkdsp_fn checkdsp_func_raw(checkdsp_fn fn, const char *fmt, ...) {
  finish_entry();
  char name[128];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(name, sizeof(name), fmt, ap);
  va_end(ap);

  entry_t &e = S.entries[name];
  if (S.first_level) e.ref = e.last = fn;
  if (!fn) return nullptr;  // an optional entry this level leaves empty
  // The form is compared with the latest one seen, not with all earlier ones. If three levels
  // supply A, B and B, only the second is new.
  bool is_new = S.first_level ? S.bench : (fn != e.last || S.every_entry);
  if (!is_new) return nullptr;
  e.last = fn;
  if (S.filter && !strstr(name, S.filter)) return nullptr;
  if (!e.ref) {
    // Optional entries without a portable form cannot be compared.
    printf("  %s: form at level %s has no portable form to compare with, not checked\n", name,
           S.level->name.c_str());
    return nullptr;
  }
  S.current = name;
  S.current_failed = false;
  // The state depends on seed and name but not on the level, so an entry starts from the same
  // random sequence at each level.
  S.rng = S.seed ^ fnv1a(name);
  return e.ref;
}

void checkdsp_fail(const char *fmt, ...) {
  if (S.current.empty()) return;
  if (!S.current_failed) {
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    printf("%sFAILED %s at level %s (cpu 0x%x), seed %u: %s\n", S.fault_pass ? "[fault] " : "",
           S.current.c_str(), S.level->name.c_str(), S.level->cpu, S.seed, msg);
  }
  // Set on repeated failures too, but finish_entry counts the entry once however many differences
  // were reported.
  S.current_failed = true;
}

void checkdsp_bench_print(double ref_ns, double new_ns) {
  if (S.first_level)
    printf("  %-32s %-12s %10.1f ns\n", S.current.c_str(), "c", ref_ns);
  else
    printf("  %-32s %-12s %10.1f ns  (c %10.1f ns, x%.2f)\n", S.current.c_str(),
           S.level->name.c_str(), new_ns, ref_ns, new_ns > 0 ? ref_ns / new_ns : 0.0);
}

uint32_t checkdsp_rand(void) {
  // xorshift64*: fast, full period, no dependence on the C library's rand.
  if (!S.rng) S.rng = 0x9e3779b97f4a7c15ull;
  S.rng ^= S.rng >> 12;
  S.rng ^= S.rng << 25;
  S.rng ^= S.rng >> 27;
  return (uint32_t)((S.rng * 2685821657736338717ull) >> 32);
}

// Both ends are included: -32 to 32 spans 65 values. It needs lo <= hi, and a span that fits in 32
// bits.
int checkdsp_rand_range(int lo, int hi) {
  return lo + (int)(checkdsp_rand() % (uint32_t)(hi - lo + 1));
}

const char *const checkdsp_pattern_names[CHECKDSP_PATTERN_COUNT] = {
    "random", "flat 0", "flat 255", "checkerboard", "inverse checkerboard"};

void checkdsp_fill(uint8_t *p, intptr_t stride, int width, int height, int pattern) {
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      uint8_t v;
      switch (pattern) {
        case CHECKDSP_FLAT_0:
          v = 0;
          break;
        case CHECKDSP_FLAT_255:
          v = 255;
          break;
        case CHECKDSP_CHECKER:
          // The parity of x ^ y gives 0 at (0,0), 255 at (1,0) and 0 again at (1,1).
          v = ((x ^ y) & 1) ? 255 : 0;
          break;
        case CHECKDSP_CHECKER_INV:
          v = ((x ^ y) & 1) ? 0 : 255;
          break;
        default:
          v = (uint8_t)checkdsp_rand();
          break;
      }
      p[y * stride + x] = v;
    }
}

void checkdsp_fill_coefs(int16_t *c, int n, int limit, bool extreme) {
  for (int i = 0; i < n; i++)
    c[i] = (int16_t)(extreme ? ((i & 1) ? -limit : limit) : checkdsp_rand_range(-limit, limit));
}

ptrdiff_t checkdsp_first_diff(const void *a, const void *b, size_t n) {
  const uint8_t *pa = (const uint8_t *)a, *pb = (const uint8_t *)b;
  for (size_t i = 0; i < n; i++)
    if (pa[i] != pb[i]) return (ptrdiff_t)i;
  return -1;
}

checkdsp_plane::checkdsp_plane(int w, int h, int g, bool aligned) : width(w), height(h), guard(g) {
  if (aligned) {
    // Guard and stride both become multiples of 16, so origin() is aligned as well. A guard of 20
    // grows to 32, and a width of 16 then gives a stride of 80.
    guard = g = (g + 15) & ~15;
    stride = (w + 2 * g + 15) & ~15;
  } else {
    // Setting the low bit makes the stride odd: width 16 with guard 16 gives 49 instead of 48.
    stride = (w + 2 * g) | 1;
  }
  size = (size_t)stride * (h + 2 * g);
  // aligned_alloc wants a size that is a multiple of the alignment. The rounding stays out of
  // `size`, so the extra bytes are neither filled nor compared.
  mem = (uint8_t *)aligned_alloc(64, (size + 63) & ~(size_t)63);
  if (!mem) {
    fprintf(stderr, "checkdsp: out of memory\n");
    exit(2);
  }
  memset(mem, CHECKDSP_CANARY, size);
}

checkdsp_plane::~checkdsp_plane() { free(mem); }

void checkdsp_plane::fill(int pattern) {
  // Repaints the guards as well, so that a stray write from an earlier run does not show up in the
  // next comparison.
  memset(mem, CHECKDSP_CANARY, size);
  checkdsp_fill(origin(), stride, width, height, pattern);
}

void checkdsp_plane::copy_from(const checkdsp_plane &o) {
  memcpy(mem, o.mem, size < o.size ? size : o.size);
}

int checkdsp_plane::compare(const checkdsp_plane &o, const char *what) const {
  // Planes of different sizes count as different at offset 0, without reading either buffer past
  // its end.
  ptrdiff_t i = size == o.size ? checkdsp_first_diff(mem, o.mem, size) : 0;
  if (i < 0) return 0;
  // Turns the byte offset back into block coordinates. With stride 49 and guard 16, offset 800 is
  // x=0 y=0, while 799 is x=-1 y=0 and lies in the guard.
  int x = (int)(i % stride) - guard, y = (int)(i / stride) - guard;
  bool outside = x < 0 || y < 0 || x >= width || y >= height;
  checkdsp_fail("%s: first difference at x=%d y=%d%s (portable %d, tested %d)", what, x, y,
                outside ? " in the guard" : "", mem[i], o.mem[i]);
  return -1;
}

int main(int argc, char **argv) {
  S.seed = (uint32_t)time(nullptr) ^ (uint32_t)clock();
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (!strncmp(a, "--seed=", 7)) {
      if (parse_u32(a + 7, &S.seed)) {
        fprintf(stderr, "checkdsp: invalid seed: %s\n", a + 7);
        return 2;
      }
    } else if (!strncmp(a, "--function=", 11)) {
      S.filter = a + 11;
    } else if (!strcmp(a, "--bench")) {
      S.bench = true;
    } else if (!strcmp(a, "--self-check")) {
      S.self_check = true;
    } else if (!strcmp(a, "--help") || !strcmp(a, "-h")) {
      usage(stdout);
      return 0;
    } else {
      fprintf(stderr, "checkdsp: unknown option: %s\n", a);
      usage(stderr);
      return 2;
    }
  }

  // Registration order across source files is unspecified; sorting by name keeps the run and its
  // output in a fixed order.
  std::sort(families().begin(), families().end(),
            [](const family_t &a, const family_t &b) { return strcmp(a.name, b.name) < 0; });
  std::vector<level_t> levels = machine_levels(detect_capabilities());

  printf("checkdsp: seed %u, families:", S.seed);
  for (const family_t &f : families()) printf(" %s", f.name);
  printf("\nlevels:");
  for (const level_t &l : levels) printf(" %s", l.name.c_str());
  printf("\n");

  if (S.self_check) {
    // First every entry against itself: the checks must run clean (no
    // difference, nothing for the sanitizers) on every path they have.
    run_level(levels[0], true, 0);
    S.every_entry = true;
    level_t every = {"c+every", 0};
    run_level(every, false, 0);
    // Left set, it would make the fault passes compare unchanged entries too, and the number
    // checked would no longer match the number injected.
    S.every_entry = false;
    const int clean_checked = S.checked, clean_failed = S.failed;
    printf("self-check: %d entries checked against themselves, %d failed\n", clean_checked,
           clean_failed);
    // Each fault pass rebuilds the portable tables, so only its wrong forms
    // count as new.
    for (int pass = 1; pass <= 16; pass++) {
      int before = S.injected;
      level_t fault = {"c+fault" + std::to_string(pass), 0};
      // The previous pass left its wrong forms in `last`. Without this reset, the portable forms
      // put back now would count as new.
      for (auto &e : S.entries) e.second.last = e.second.ref;
      run_level(fault, false, pass);
      // Passes end at the first number for which no family injects anything, so fault numbers must
      // run on without a gap over all families.
      if (S.injected == before) break;
    }
    printf("self-check: %d wrong forms installed, %d checked, %d reported\n", S.injected,
           S.fault_checked, S.fault_caught);
    // Zero counts fail as well, so a run that checked nothing cannot pass. With 3 forms injected,
    // 3 checked and 2 reported, the result is a failure.
    bool ok = clean_checked > 0 && clean_failed == 0 && S.injected > 0 &&
              S.fault_checked == S.injected && S.fault_caught == S.injected;
    printf("%s\n", ok ? "self-check passed" : "self-check FAILED");
    return ok ? 0 : 1;
  }

  for (size_t i = 0; i < levels.size(); i++) run_level(levels[i], i == 0, 0);
  printf("checkdsp: %d new forms checked, %d failed\n", S.checked, S.failed);
  return S.failed ? 1 : 0;
}
