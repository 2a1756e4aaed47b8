// The primitive-check harness: levels, entry selection, inputs, reporting.
//
// A family file registers one check function. The harness calls it once per
// capability level, lowest first; the function fills its table for
// checkdsp_cpu() and passes every entry through checkdsp_func(), which
// returns the portable form to compare against when the entry's form is new
// at this level (and NULL otherwise). The family then runs both forms on the
// same inputs and reports differences with checkdsp_fail().
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <type_traits>

typedef void (*checkdsp_fn)(void);

int checkdsp_register(const char *family, void (*check)(void));
#define CHECKDSP_FAMILY(family, check) \
  static const int checkdsp_registered_##check = checkdsp_register(family, check)

// Capability word of the level being checked.
uint32_t checkdsp_cpu(void);

// During the self-check's fault passes, the number of the pass (1, 2, ...;
// 0 otherwise): the family builds its table for checkdsp_cpu(), replaces
// some entries by deliberately wrong forms of the pass's kind (calling
// checkdsp_inject() for each) and checks them as usual. Every one of them
// must be reported. Passes continue until one installs nothing.
int checkdsp_fault_pass(void);
void checkdsp_inject(void);

// `fn` is the entry's form at this level, `fmt` its name (entry and block
// size, e.g. "sad_16x8"). Returns the portable form of the entry if `fn` is
// new at this level and the name passes --function; NULL otherwise. At the
// first level the portable form is recorded and returned only for --bench.
checkdsp_fn checkdsp_func_raw(checkdsp_fn fn, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
#define checkdsp_func(fn, ...) \
  ((std::decay_t<decltype(fn)>)checkdsp_func_raw((checkdsp_fn)(fn), __VA_ARGS__))

// Reports a difference in the entry last returned by checkdsp_func(); the
// message names the input. The first failure of an entry is printed with
// entry, level and seed; later ones are only counted.
void checkdsp_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Deterministic random numbers from --seed; the harness reseeds before
// every entry so that one entry can be rerun alone with --function.
uint32_t checkdsp_rand(void);
// Uniform in [lo, hi].
int checkdsp_rand_range(int lo, int hi);

// Input patterns for sample planes: random samples first, then the extremes.
enum {
  CHECKDSP_RANDOM = 0,
  CHECKDSP_FLAT_0,
  CHECKDSP_FLAT_255,
  CHECKDSP_CHECKER,      // 0 and 255 alternating in both directions
  CHECKDSP_CHECKER_INV,  // 255 and 0
  CHECKDSP_PATTERN_COUNT
};
extern const char *const checkdsp_pattern_names[CHECKDSP_PATTERN_COUNT];
void checkdsp_fill(uint8_t *p, intptr_t stride, int width, int height, int pattern);
// Coefficients: random in [-limit, limit], or (extreme) alternating +-limit.
void checkdsp_fill_coefs(int16_t *c, int n, int limit, bool extreme);

// Index of the first byte where a and b differ, or -1.
ptrdiff_t checkdsp_first_diff(const void *a, const void *b, size_t n);

// Byte written into every guard area before a call.
enum { CHECKDSP_CANARY = 0xa5 };

// A sample plane with guard bytes on all sides and an odd stride (so that
// no form can rely on an alignment the callers do not give). Both copies of
// a check use the same geometry; compare() looks at the whole allocation,
// guards included.
// With `aligned`, rows start on 16-byte boundaries instead (for entries
// whose callers promise that).
struct checkdsp_plane {
  checkdsp_plane(int width, int height, int guard = 16, bool aligned = false);
  ~checkdsp_plane();
  checkdsp_plane(const checkdsp_plane &) = delete;
  checkdsp_plane &operator=(const checkdsp_plane &) = delete;

  uint8_t *origin() { return mem + (size_t)guard * stride + guard; }
  void fill(int pattern);  // the block with `pattern`, guards with the canary
  void copy_from(const checkdsp_plane &o);
  // 0 when equal; otherwise reports the first difference through
  // checkdsp_fail (position relative to the origin, "guard" when outside
  // the block) and returns -1.
  int compare(const checkdsp_plane &o, const char *what) const;

  uint8_t *mem;
  size_t size;
  int width, height, guard;
  intptr_t stride;
};

// --bench: times the portable and the new form of the current entry.
bool checkdsp_benching(void);
void checkdsp_bench_print(double ref_ns, double new_ns);

template <typename F>
double checkdsp_time(F f) {
  using clock = std::chrono::steady_clock;
  long iterations = 1;
  for (;;) {
    auto t0 = clock::now();
    for (long i = 0; i < iterations; i++) f();
    double ns = std::chrono::duration<double, std::nano>(clock::now() - t0).count();
    if (ns > 2e6 || iterations >= (1L << 24)) break;
    iterations *= 2;
  }
  double best = 1e300;
  for (int trial = 0; trial < 5; trial++) {
    auto t0 = clock::now();
    for (long i = 0; i < iterations; i++) f();
    double ns = std::chrono::duration<double, std::nano>(clock::now() - t0).count() / iterations;
    if (ns < best) best = ns;
  }
  return best;
}

// At the first level only the portable form is timed.
bool checkdsp_first_level(void);

template <typename R, typename N>
void checkdsp_bench(R run_ref, N run_new) {
  if (!checkdsp_benching()) return;
  double r = checkdsp_time(run_ref);
  double n = checkdsp_first_level() ? r : checkdsp_time(run_new);
  checkdsp_bench_print(r, n);
}
