// Checking mode: wrappers that run the portable form beside each vector form and abort on a difference.
#include "core/dsp_check.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// The portable tables and the tables as filled, per family.
pixel_metric_table_t pixel_ref, pixel_vec;
// These live at namespace scope because their addresses serve as template arguments: a wrapper is
// a plain function pointer with no room for context, so its type has to say which two tables it
// compares.
deblock_function_t deblock_ref, deblock_vec;
mc_function_t mc_ref, mc_vec;
dct_function_t dct_ref, dct_vec;
quant_function_t quant_ref, quant_vec;
nal_func_t nal_ref, nal_vec;
intra_predict_table_t predict_ref, predict_vec;
scan_function_t scan_frame_ref, scan_frame_vec, scan_field_ref, scan_field_vec;

[[noreturn]] void mismatch(const char *name, const char *what) {
  fprintf(stderr, "lorv [error]: dsp check: %s: %s differs from the portable form\n", name, what);
  abort();
}

// Memory an entry writes: `rows` rows of `width` bytes, `stride` apart;
// up to four such areas.
struct span_t {
  void *p;
  intptr_t stride;
  int width, rows;
};
// A fixed array keeps the description free of allocation; the first n elements are valid, and
// downscale_spans uses all four.
struct spans_t {
  span_t s[4];
  int n;
};
// With no spans both saved pictures are empty and compare equal, so a pure entry is judged by its
// result alone.
spans_t none() { return {{}, 0}; }
spans_t area(void *p, intptr_t stride, int width, int rows) { return {{{p, stride, width, rows}}, 1}; }
spans_t bytes(void *p, int n) { return area(p, 0, n, 1); }

// Packs the rows one after another without the gaps between them, so bytes beyond `width` are
// neither compared nor restored. clear() keeps the capacity, which is what lets later calls reuse
// the buffer.
void save(const spans_t &spans, std::vector<uint8_t> &out) {
  out.clear();
  for (int i = 0; i < spans.n; i++) {
    const span_t &s = spans.s[i];
    for (int y = 0; y < s.rows; y++) {
      const uint8_t *row = (const uint8_t *)s.p + y * s.stride;
      out.insert(out.end(), row, row + s.width);
    }
  }
}

// Must be given the same spans as the save that filled `in`, since the packed bytes carry no
// layout of their own; `at` walks them in the same order.
void restore(const spans_t &spans, const std::vector<uint8_t> &in) {
  size_t at = 0;
  for (int i = 0; i < spans.n; i++) {
    const span_t &s = spans.s[i];
    for (int y = 0; y < s.rows; y++, at += s.width) memcpy((uint8_t *)s.p + y * s.stride, &in[at], s.width);
  }
}

// Runs the portable form, sets its outputs aside and restores what was
// there, then runs the vector form and compares outputs and results.
// Save buffers kept per thread and per nesting level (a checked form may
// call another one, e.g. a weight inside the luma fetch), so that a checked
// call allocates nothing once the buffers have grown.
struct save_buffers_t {
  std::vector<uint8_t> before, after_ref, after_vec;
};
// Counts the checked calls now active on this thread. Being thread-local, it and the buffers need
// no lock when several threads run checked entries at once.
thread_local int check_depth = 0;
thread_local save_buffers_t check_levels[4];
struct nesting_t {
  save_buffers_t *b;
  // Depths 0 to 3 borrow a kept buffer set, deeper ones allocate their own. At depth 4 the set is
  // new and the count becomes 5; the destructor brings it back to 4 and so deletes it, while a
  // level entered at 3 returns to 3 and deletes nothing.
  nesting_t() : b(check_depth < 4 ? &check_levels[check_depth] : new save_buffers_t) { check_depth++; }
  ~nesting_t() {
    if (--check_depth >= 4) delete b;
  }
  // A copy would lower the depth twice and could delete the same buffers twice.
  nesting_t(const nesting_t &) = delete;
  nesting_t &operator=(const nesting_t &) = delete;
};

// The order matters: many entries work in place, so without the restore the vector form would
// start from the portable form's output. It runs last so that its own output stays in memory for
// the caller. The spans must cover all that an entry changes, because a write outside them is
// neither undone nor compared.
template <typename Ref, typename Vec>
auto run_both(const char *name, const spans_t &spans, Ref ref, Vec vec) {
  // Holds this nesting level until return; the three references below point into its buffers, and
  // a nested checked call gets a different set.
  const nesting_t level;
  std::vector<uint8_t> &before = level.b->before, &after_ref = level.b->after_ref, &after_vec = level.b->after_vec;
  save(spans, before);
  // A void result cannot be kept in a variable, so such entries need a branch without the result
  // comparison.
  if constexpr (std::is_void_v<decltype(ref())>) {
    ref();
    save(spans, after_ref);
    restore(spans, before);
    vec();
    save(spans, after_vec);
    if (after_ref != after_vec) mismatch(name, "output");
  } else {
    const auto r = ref();
    save(spans, after_ref);
    restore(spans, before);
    const auto v = vec();
    save(spans, after_vec);
    if (after_ref != after_vec) mismatch(name, "output");
    // Results are compared as raw bytes, which serves whatever type the entry returns without
    // needing an operator for it.
    if (memcmp(&r, &v, sizeof(r))) mismatch(name, "result");
    return v;
  }
}

// The entry M (element I of an array member, or the member itself when I
// is negative) of table type T.
template <typename T, auto M, int I>
auto &slot(T &t) {
  // The choice is made at compile time because indexing a plain function pointer member would not
  // compile. The result is a reference, so the wrap functions can assign to the table through it.
  if constexpr (I < 0)
    return t.*M;
  else
    return (t.*M)[I];
}

// Entries with read-only arguments and one result.
template <typename T, T *Ref, T *Vec, auto M, int I, typename Fn>
struct pure;
// Matching R (*)(A...) takes the entry's type apart, so `call` gets exactly the same signature and
// can be stored in the entry's place.
template <typename T, T *Ref, T *Vec, auto M, int I, typename R, typename... A>
struct pure<T, Ref, Vec, M, I, R (*)(A...)> {
  // One name per instantiation, that is per table pair, member and index; `call` has no other way
  // to learn which entry it stands for.
  static inline const char *name;
  // Looks both forms up in the tables at call time, so tables filled again later take effect
  // without building new wrappers.
  static R call(A... a) {
    return run_both(
        name, none(), [&] { return slot<T, M, I>(*Ref)(a...); }, [&] { return slot<T, M, I>(*Vec)(a...); });
  }
};

// Entries whose outputs a `spans` function of the arguments describes.
template <typename T, T *Ref, T *Vec, auto M, int I, auto Spans, typename Fn>
struct writes;
template <typename T, T *Ref, T *Vec, auto M, int I, auto Spans, typename R, typename... A>
struct writes<T, Ref, Vec, M, I, Spans, R (*)(A...)> {
  static inline const char *name;
  // Spans gets the same arguments as the entry and is evaluated before either form runs, while
  // in-out arguments still hold the caller's values.
  static R call(A... a) {
    return run_both(
        name, Spans(a...), [&] { return slot<T, M, I>(*Ref)(a...); }, [&] { return slot<T, M, I>(*Vec)(a...); });
  }
};

// Wraps entry M[I] of `t` when it differs from the portable one.
// `entry` names the entry in messages, with the block size of index I for
// array members.
const char *entry_name(const char *entry, int i);

// Expects *Ref and *Vec to be filled already and `t` not to be wrapped yet. Wrapping a table twice
// would put the wrapper itself into *Vec, and it would then call itself without end.
template <typename T, T *Ref, T *Vec, auto M, int I = -1>
void wrap_pure(T &t, const char *entry) {
  auto &e = slot<T, M, I>(t);
  // An empty entry stays empty, so callers that test for null see no change. An entry equal to the
  // portable one would only be compared with itself, so it keeps its direct call.
  if (!e || e == slot<T, M, I>(*Ref)) return;
  using W = pure<T, Ref, Vec, M, I, std::decay_t<decltype(e)>>;
  // Set once, since entry_name may allocate; wrapping another table of the same family reuses the
  // text.
  if (!W::name) W::name = entry_name(entry, I);
  e = W::call;
}

template <typename T, T *Ref, T *Vec, auto M, int I, auto Spans>
void wrap_writes(T &t, const char *entry) {
  auto &e = slot<T, M, I>(t);
  if (!e || e == slot<T, M, I>(*Ref)) return;
  using W = writes<T, Ref, Vec, M, I, Spans, std::decay_t<decltype(e)>>;
  if (!W::name) W::name = entry_name(entry, I);
  e = W::call;
}

// Calls f(std::integral_constant<int, i>) for i in [0, N).
template <int N, typename F, int... Is>
void for_each_index(F f, std::integer_sequence<int, Is...>) {
  (f(std::integral_constant<int, Is>()), ...);
}
// The index arrives as a type rather than a value, so inside a generic lambda `i` can still be
// used as a template argument, which a loop variable could not.
template <int N, typename F>
void for_each_index(F f) {
  for_each_index<N>(f, std::make_integer_sequence<int, N>());
}

// Indexed by the same block number as block_width and block_height, so the order must match
// theirs.
const char *const size_names[BLOCK_COUNT] = {"16x16", "16x8", "8x16", "8x8", "8x4", "4x8",
                                             "4x4",   "4x16", "4x2",  "2x8", "2x4", "2x2"};

// Made once per wrapper, kept for the life of the process.
const char *entry_name(const char *entry, int i) {
  // The literal passed by the caller outlives the wrapper, so it needs no copy.
  if (i < 0) return entry;
  // A trailing '#' asks for the index itself (width classes, categories).
  const std::string e = entry;
  // "mc weight_class#" with index 3 becomes "mc weight_class3". strdup is needed because the
  // temporary string dies on return while the wrapper keeps the pointer.
  if (!e.empty() && e.back() == '#') return strdup((e.substr(0, e.size() - 1) + std::to_string(i)).c_str());
  // "pixel sad" with index 0 becomes "pixel sad_16x16"; `i` must be below BLOCK_COUNT here.
  return strdup((e + "_" + size_names[i]).c_str());
}

// --- pixel metrics -------------------------------------------------------------

using PT = pixel_metric_table_t;
constexpr PT *PR = &pixel_ref, *PV = &pixel_vec;

spans_t ssim_core_spans(const uint8_t *, intptr_t, const uint8_t *, intptr_t, int sums[2][4]) {
  return bytes(sums, 8 * sizeof(int));
}
spans_t x3_spans(const uint8_t *, const uint8_t *, const uint8_t *, const uint8_t *, intptr_t, int *scores) {
  return bytes(scores, 3 * sizeof(int));
}
spans_t x4_spans(const uint8_t *, const uint8_t *, const uint8_t *, const uint8_t *, const uint8_t *, intptr_t,
                 int *scores) {
  return bytes(scores, 4 * sizeof(int));
}
spans_t variance_spans(const uint8_t *, intptr_t, const uint8_t *, intptr_t, int *ssd) {
  return bytes(ssd, sizeof(int));
}

// --- motion compensation -----------------------------------------------------------

using MT = mc_function_t;
constexpr MT *MR = &mc_ref, *MV = &mc_vec;

spans_t mc_luma_spans(uint8_t *dst, intptr_t dst_stride, uint8_t *const *, intptr_t, int, int, int width,
                      int height, const mc_weight_t *) {
  return area(dst, dst_stride, width, height);
}
spans_t mc_chroma_spans(uint8_t *dstu, uint8_t *dstv, intptr_t dst_stride, const uint8_t *, intptr_t, int, int,
                        int width, int height) {
  spans_t s = area(dstu, dst_stride, width, height);
  // Fills slot 1 and raises the count to 2, so the second chroma plane is checked along with the
  // first.
  s.s[s.n++] = {dstv, dst_stride, width, height};
  return s;
}
template <int I>
spans_t avg_spans(uint8_t *dst, intptr_t dst_stride, const uint8_t *, intptr_t, const uint8_t *, intptr_t, int) {
  // The entry has no size arguments; the block index in its table slot fixes the area.
  return area(dst, dst_stride, block_width[I], block_height[I]);
}
template <int W>
spans_t copy_spans(uint8_t *dst, intptr_t dst_stride, const uint8_t *, intptr_t, int height) {
  return area(dst, dst_stride, W, height);
}
template <int C>
spans_t weight_spans(uint8_t *dst, intptr_t dst_stride, const uint8_t *, intptr_t, const mc_weight_t *, int height) {
  // Class 0 is 2 bytes wide and class C above it 4 * C, so class 3 covers 12 and class 5 covers
  // 20.
  return area(dst, dst_stride, C ? 4 * C : 2, height);
}
spans_t hpel_spans(uint8_t *dsth, uint8_t *dstv, uint8_t *dstc, const uint8_t *, intptr_t stride, int width,
                   int height, int16_t *) {
  // The int16_t buffer is not among the areas, so the two forms may leave different contents
  // there.
  return {{{dsth, stride, width, height}, {dstv, stride, width, height}, {dstc, stride, width, height}}, 3};
}
spans_t interleave_spans(uint8_t *dst, intptr_t dst_stride, const uint8_t *, intptr_t, const uint8_t *, intptr_t,
                         int width, int height) {
  // Two samples are written for each position, one from each source, so a width of 8 fills 16
  // bytes per row.
  return area(dst, dst_stride, 2 * width, height);
}
spans_t deinterleave_spans(uint8_t *dstu, intptr_t dstu_stride, uint8_t *dstv, intptr_t dstv_stride, const uint8_t *,
                           intptr_t, int width, int height) {
  return {{{dstu, dstu_stride, width, height}, {dstv, dstv_stride, width, height}}, 2};
}
template <int N>
spans_t integral_h_spans(uint16_t *sum, const uint8_t *, intptr_t stride) {
  // The last N sums of a row are left out: with a stride of 64 and N = 8, 56 sums or 112 bytes are
  // compared.
  return bytes(sum, (int)((stride - N) * (intptr_t)sizeof(uint16_t)));
}
spans_t propagate_spans(int32_t *dst, const uint16_t *, const uint16_t *, const uint16_t *, const uint16_t *, float,
                        int len) {
  return bytes(dst, len * (int)sizeof(int32_t));
}
spans_t sum_sqr_spans(const uint8_t *, intptr_t, int, int, int, uint64_t out[2]) {
  return bytes(out, 2 * sizeof(uint64_t));
}
spans_t downscale_spans(const uint8_t *, uint8_t *dst0, uint8_t *dsth, uint8_t *dstv, uint8_t *dstc, intptr_t,
                        intptr_t dst_stride, int width, int height) {
  return {{{dst0, dst_stride, width, height},
           {dsth, dst_stride, width, height},
           {dstv, dst_stride, width, height},
           {dstc, dst_stride, width, height}},
          4};
}

// get_ref may answer with a pointer into the reference: the blocks behind
// the two answers are compared, not the buffers.
uint8_t *get_ref_checked(uint8_t *dst, intptr_t *dst_stride, uint8_t *const src[4], intptr_t src_stride, int mvx,
                         int mvy, int width, int height, const mc_weight_t *weight) {
  // Describes dst with the stride the caller passed in, before either form can change it.
  const spans_t out = area(dst, *dst_stride, width, height);
  std::vector<uint8_t> before, ref_block, vec_block;
  save(out, before);
  // The portable form gets its own copy of the stride, so its answer does not leak into the vector
  // form's input.
  intptr_t stride = *dst_stride;
  const uint8_t *r = mc_ref.get_ref(dst, &stride, src, src_stride, mvx, mvy, width, height, weight);
  // Has to be saved before the restore, since r may point into dst. The cast only satisfies
  // span_t; nothing is written through it.
  save(area((void *)r, stride, width, height), ref_block);
  restore(out, before);
  uint8_t *v = mc_vec.get_ref(dst, dst_stride, src, src_stride, mvx, mvy, width, height, weight);
  save(area(v, *dst_stride, width, height), vec_block);
  // Both blocks were packed without gaps, so answers with different pointers and strides still
  // compare equal when their samples agree.
  if (ref_block != vec_block) mismatch("mc get_ref", "prediction");
  return v;
}

// --- transforms and quantisation -----------------------------------------------------

using DT = dct_function_t;
constexpr DT *DR = &dct_ref, *DV = &dct_vec;
using QT = quant_function_t;
constexpr QT *QR = &quant_ref, *QV = &quant_vec;

// Forward transforms write N coefficients; inverse ones add into a W x W
// area of the reconstruction.
template <int N>
spans_t sub_spans(void *dct, const uint8_t *, const uint8_t *) {
  // The void pointer takes any coefficient array layout; N counts 16-bit values, so N = 64 covers
  // 128 bytes.
  return bytes(dct, N * sizeof(int16_t));
}
template <int W>
spans_t add_spans(uint8_t *dst, const void *) {
  // dst is input as well as output: without the restore in run_both the residual would be added a
  // second time.
  return area(dst, REC_STRIDE, W, W);
}
template <int N>
spans_t quant_spans(int16_t *dct, const uint16_t *, const uint16_t *) {
  // The coefficients are replaced in place, so the saved copy is also what gives the vector form
  // unquantised input.
  return bytes(dct, N * sizeof(int16_t));
}
template <int N>
spans_t quant_dc_spans(int16_t *dct, int, int) {
  return bytes(dct, N * sizeof(int16_t));
}
template <int N>
spans_t dequant_spans(int16_t *dct, const void *, int) {
  return bytes(dct, N * sizeof(int16_t));
}

// Only the levels up to the count are defined; the spans cover the whole
// record, so both forms must leave the rest alike (the portable one leaves
// it untouched).
// --- intra prediction ---------------------------------------------------------------

using IT = intra_predict_table_t;
constexpr IT *IR = &predict_ref, *IV = &predict_vec;

// Separate from predict_spans because this entry takes a second argument, which writes::call
// passes on to its spans function.
spans_t predict_8x8_spans(uint8_t *dst, const uint8_t *) { return area(dst, REC_STRIDE, 8, 8); }
template <int W, int H>
spans_t predict_spans(uint8_t *dst) {
  return area(dst, REC_STRIDE, W, H);
}

// --- scans -------------------------------------------------------------------------

using ST = scan_function_t;
// Two table pairs share one type here. The pointers are part of the wrapper's template arguments,
// so frame and field scans get separate wrappers and names although the member is the same.
constexpr ST *SFR = &scan_frame_ref, *SFV = &scan_frame_vec, *SIR = &scan_field_ref, *SIV = &scan_field_vec;

template <int N>
spans_t scan_spans(int16_t *level, const int16_t *) {
  return bytes(level, N * sizeof(int16_t));
}

// --- deblocking --------------------------------------------------------------------

using BT = deblock_function_t;
constexpr BT *BR = &deblock_ref, *BV = &deblock_vec;

// Edge filters may rewrite every sample they read (unchanged ones
// included): four lines on either side of the edge, LINES long.
template <bool VERTICAL, int LINES, int BYTES_ACROSS>
spans_t edge_spans(uint8_t *pix, intptr_t stride, int, int, const int8_t *) {
  // With BYTES_ACROSS = 4 and LINES = 16 this covers bytes -4 to 3 around the edge in 16 rows.
  if (VERTICAL) return area(pix - BYTES_ACROSS, stride, 2 * BYTES_ACROSS, LINES);
  // Here the edge lies between rows: rows -4 to 3, each LINES bytes wide. BYTES_ACROSS plays no
  // part.
  return area(pix - 4 * stride, stride, LINES, 8);
}
template <bool VERTICAL, int LINES, int BYTES_ACROSS>
spans_t edge_intra_spans(uint8_t *pix, intptr_t stride, int, int) {
  // Intra filters have no strength table argument; the zeros and the null pointer only fill
  // parameters that edge_spans ignores.
  return edge_spans<VERTICAL, LINES, BYTES_ACROSS>(pix, stride, 0, 0, nullptr);
}

spans_t strength_spans(const uint8_t *, const int8_t (*)[DEBLOCK_CACHE_SIZE], const int16_t (*)[DEBLOCK_CACHE_SIZE][2],
                       deblock_bs_t bs, int, int) {
  // The size is taken from the type, because a parameter of array type is a pointer and sizeof(bs)
  // would measure just that.
  return bytes(bs, sizeof(deblock_bs_t));
}

// The escaped unit can be half as long again as the payload.
spans_t escape_spans(uint8_t *dst, const uint8_t *src, const uint8_t *end) {
  // 100 payload bytes give a span of 151. The whole span is saved and restored whatever the real
  // output length, so dst must have that much room and both forms must leave the unused tail
  // alike.
  return bytes(dst, (int)((end - src) * 3 / 2 + 1));
}

spans_t run_level_spans(const int16_t *, run_level_t *rl) { return bytes(rl, sizeof(*rl)); }

}  // namespace

// The sequence is the same in the other families: fill the portable table, copy the caller's
// table, then replace entries in the caller's. Copying after wrapping would make the wrappers call
// themselves. These steps write shared tables without a lock.
void dsp_check_pixel(pixel_metric_table_t *t) {
  pixel_init(0, &pixel_ref);
  pixel_vec = *t;
  wrap_writes<PT, PR, PV, &PT::ssim_core, -1, ssim_core_spans>(*t, "pixel ssim_core");
  // The three ranges follow size_names: 8 reaches from 16x16 to 4x16, 7 stops at 4x4 and 4 at 8x8.
  for_each_index<8>([&](auto i) {
    wrap_pure<PT, PR, PV, &PT::sad, i>(*t, "pixel sad");
    wrap_pure<PT, PR, PV, &PT::sad_a16, i>(*t, "pixel sad_a16");
    wrap_pure<PT, PR, PV, &PT::ssd, i>(*t, "pixel ssd");
    wrap_pure<PT, PR, PV, &PT::satd, i>(*t, "pixel satd");
  });
  for_each_index<7>([&](auto i) {
    wrap_writes<PT, PR, PV, &PT::sad3, i, x3_spans>(*t, "pixel sad_x3");
    wrap_writes<PT, PR, PV, &PT::sad4, i, x4_spans>(*t, "pixel sad_x4");
    wrap_writes<PT, PR, PV, &PT::satd3, i, x3_spans>(*t, "pixel satd_x3");
    wrap_writes<PT, PR, PV, &PT::satd4, i, x4_spans>(*t, "pixel satd_x4");
  });
  for_each_index<4>([&](auto i) {
    wrap_pure<PT, PR, PV, &PT::sa8d, i>(*t, "pixel sa8d");
    wrap_pure<PT, PR, PV, &PT::pixel_sums, i>(*t, "pixel pixel_sums");
    wrap_pure<PT, PR, PV, &PT::ac_energy, i>(*t, "pixel ac_energy");
    wrap_writes<PT, PR, PV, &PT::diff_variance, i, variance_spans>(*t, "pixel diff_variance");
  });
}

void dsp_check_mc(mc_function_t *t) {
  mc_init(0, &mc_ref);
  mc_vec = *t;
  wrap_writes<MT, MR, MV, &MT::mc_luma, -1, mc_luma_spans>(*t, "mc mc_luma");
  wrap_writes<MT, MR, MV, &MT::mc_chroma, -1, mc_chroma_spans>(*t, "mc mc_chroma");
  wrap_writes<MT, MR, MV, &MT::hpel_filter, -1, hpel_spans>(*t, "mc hpel_filter");
  // Wrapped by hand because run_both would compare the returned pointers, which may differ for
  // equal predictions.
  if (t->get_ref != mc_ref.get_ref) t->get_ref = get_ref_checked;
  wrap_writes<MT, MR, MV, &MT::plane_copy_interleave, -1, interleave_spans>(*t, "mc plane_copy_interleave");
  wrap_writes<MT, MR, MV, &MT::plane_copy_deinterleave, -1, deinterleave_spans>(*t, "mc plane_copy_deinterleave");
  wrap_writes<MT, MR, MV, &MT::downscale_half, -1, downscale_spans>(*t, "mc downscale_half");
  wrap_writes<MT, MR, MV, &MT::plane_sum_sqr, -1, sum_sqr_spans>(*t, "mc plane_sum_sqr");
  wrap_writes<MT, MR, MV, &MT::integral_init4h, -1, integral_h_spans<4>>(*t, "mc integral_init4h");
  wrap_writes<MT, MR, MV, &MT::integral_init8h, -1, integral_h_spans<8>>(*t, "mc integral_init8h");
  wrap_writes<MT, MR, MV, &MT::mbtree_propagate_cost, -1, propagate_spans>(*t, "mc mbtree_propagate_cost");
  for_each_index<BLOCK_COUNT>([&](auto i) {
    wrap_writes<MT, MR, MV, &MT::avg, i, avg_spans<i>>(*t, "mc avg");
  });
  // These three indices of `copy` are wrapped by name; any other stays as filled.
  wrap_writes<MT, MR, MV, &MT::copy, BLOCK_16x16, copy_spans<16>>(*t, "mc copy_16x16");
  wrap_writes<MT, MR, MV, &MT::copy, BLOCK_8x8, copy_spans<8>>(*t, "mc copy_8x8");
  wrap_writes<MT, MR, MV, &MT::copy, BLOCK_4x4, copy_spans<4>>(*t, "mc copy_4x4");
  wrap_writes<MT, MR, MV, &MT::copy_16x16_unaligned, -1, copy_spans<16>>(*t, "mc copy_16x16_unaligned");
  // Width classes 2, 4, 8, 12, 16, 20 (named by class index).
  for_each_index<MC_WEIGHT_CLASSES>([&](auto i) {
    wrap_writes<MT, MR, MV, &MT::weight, i, weight_spans<i>>(*t, "mc weight_class#");
    wrap_writes<MT, MR, MV, &MT::offset_add, i, weight_spans<i>>(*t, "mc offset_add_class#");
    wrap_writes<MT, MR, MV, &MT::offset_sub, i, weight_spans<i>>(*t, "mc offset_sub_class#");
  });
}

void dsp_check_dct(dct_function_t *t) {
  dct_init(0, &dct_ref);
  dct_vec = *t;
  // The template argument is the coefficient count of the whole block, so 16x16 has 256 whether it
  // is split into 4x4 or 8x8 transforms.
  wrap_writes<DT, DR, DV, &DT::sub4x4_dct, -1, sub_spans<16>>(*t, "dct sub4x4_dct");
  wrap_writes<DT, DR, DV, &DT::sub8x8_dct, -1, sub_spans<64>>(*t, "dct sub8x8_dct");
  wrap_writes<DT, DR, DV, &DT::sub16x16_dct, -1, sub_spans<256>>(*t, "dct sub16x16_dct");
  wrap_writes<DT, DR, DV, &DT::sub8x8_dct8, -1, sub_spans<64>>(*t, "dct sub8x8_dct8");
  wrap_writes<DT, DR, DV, &DT::sub16x16_dct8, -1, sub_spans<256>>(*t, "dct sub16x16_dct8");
  wrap_writes<DT, DR, DV, &DT::add4x4_idct, -1, add_spans<4>>(*t, "dct add4x4_idct");
  wrap_writes<DT, DR, DV, &DT::add8x8_idct, -1, add_spans<8>>(*t, "dct add8x8_idct");
  wrap_writes<DT, DR, DV, &DT::add8x8_idct_dc, -1, add_spans<8>>(*t, "dct add8x8_idct_dc");
  wrap_writes<DT, DR, DV, &DT::add16x16_idct, -1, add_spans<16>>(*t, "dct add16x16_idct");
  wrap_writes<DT, DR, DV, &DT::add16x16_idct_dc, -1, add_spans<16>>(*t, "dct add16x16_idct_dc");
  wrap_writes<DT, DR, DV, &DT::add8x8_idct8, -1, add_spans<8>>(*t, "dct add8x8_idct8");
  wrap_writes<DT, DR, DV, &DT::add16x16_idct8, -1, add_spans<16>>(*t, "dct add16x16_idct8");
}

void dsp_check_predict(intra_predict_table_t *t) {
  predict_init(0, &predict_ref);
  predict_vec = *t;
  for_each_index<INTRA_16x16_COUNT>([&](auto i) {
    wrap_writes<IT, IR, IV, &IT::predict_16x16, i, predict_spans<16, 16>>(*t, "predict 16x16_mode#");
  });
  for_each_index<INTRA_CHROMA_COUNT>([&](auto i) {
    wrap_writes<IT, IR, IV, &IT::predict_8x8c, i, predict_spans<8, 8>>(*t, "predict 8x8c_mode#");
    wrap_writes<IT, IR, IV, &IT::predict_8x16c, i, predict_spans<8, 16>>(*t, "predict 8x16c_mode#");
  });
  for_each_index<INTRA_NxN_COUNT>([&](auto i) {
    wrap_writes<IT, IR, IV, &IT::predict_8x8, i, predict_8x8_spans>(*t, "predict 8x8_mode#");
  });
}

void dsp_check_scan(scan_function_t *progressive, scan_function_t *interlaced) {
  // One call fills both portable tables, so frame and field are set up together before either is
  // wrapped.
  scan_init(0, &scan_frame_ref, &scan_field_ref);
  scan_frame_vec = *progressive;
  scan_field_vec = *interlaced;
  wrap_writes<ST, SFR, SFV, &ST::scan_8x8, -1, scan_spans<64>>(*progressive, "scan frame_8x8");
  wrap_writes<ST, SFR, SFV, &ST::scan_4x4, -1, scan_spans<16>>(*progressive, "scan frame_4x4");
  wrap_writes<ST, SIR, SIV, &ST::scan_8x8, -1, scan_spans<64>>(*interlaced, "scan field_8x8");
  wrap_writes<ST, SIR, SIV, &ST::scan_4x4, -1, scan_spans<16>>(*interlaced, "scan field_4x4");
}

void dsp_check_deblock(deblock_function_t *t) {
  deblock_init(0, &deblock_ref);
  // The portable table goes through the chroma selection before anything is compared with it or
  // wrapped.
  deblock_select_chroma(&deblock_ref, 1);
  deblock_vec = *t;
  wrap_writes<BT, BR, BV, &BT::luma, 0, edge_spans<true, 16, 4>>(*t, "deblock luma_v");
  wrap_writes<BT, BR, BV, &BT::luma, 1, edge_spans<false, 16, 4>>(*t, "deblock luma_h");
  wrap_writes<BT, BR, BV, &BT::luma_intra, 0, edge_intra_spans<true, 16, 4>>(*t, "deblock luma_intra_v");
  wrap_writes<BT, BR, BV, &BT::luma_intra, 1, edge_intra_spans<false, 16, 4>>(*t, "deblock luma_intra_h");
  // The arrays `chroma` and `chroma_intra` are wrapped at index 1 only; the vertical filters are
  // covered by the separate 420 and 422 entries below, which differ in length, 8 lines against 16.
  wrap_writes<BT, BR, BV, &BT::chroma, 1, edge_spans<false, 16, 4>>(*t, "deblock chroma_h");
  wrap_writes<BT, BR, BV, &BT::chroma_intra, 1, edge_intra_spans<false, 16, 4>>(*t, "deblock chroma_intra_h");
  wrap_writes<BT, BR, BV, &BT::chroma_420_v, -1, edge_spans<true, 8, 4>>(*t, "deblock chroma_420_v");
  wrap_writes<BT, BR, BV, &BT::chroma_422_v, -1, edge_spans<true, 16, 4>>(*t, "deblock chroma_422_v");
  wrap_writes<BT, BR, BV, &BT::chroma_420_intra_v, -1, edge_intra_spans<true, 8, 4>>(*t, "deblock chroma_420_intra_v");
  wrap_writes<BT, BR, BV, &BT::chroma_422_intra_v, -1, edge_intra_spans<true, 16, 4>>(*t, "deblock chroma_422_intra_v");
  wrap_writes<BT, BR, BV, &BT::strength, -1, strength_spans>(*t, "deblock strength");
}

void dsp_check_nal(nal_func_t *t) {
  nal_func_init(0, &nal_ref);
  nal_vec = *t;
  wrap_writes<nal_func_t, &nal_ref, &nal_vec, &nal_func_t::nal_escape, -1, escape_spans>(*t, "nal nal_escape");
}

void dsp_check_quant(quant_function_t *t) {
  quant_init(0, &quant_ref);
  quant_vec = *t;
  wrap_writes<QT, QR, QV, &QT::quant_8x8, -1, quant_spans<64>>(*t, "quant quant_8x8");
  wrap_writes<QT, QR, QV, &QT::quant_4x4, -1, quant_spans<16>>(*t, "quant quant_4x4");
  wrap_writes<QT, QR, QV, &QT::quant_4x4_dc, -1, quant_dc_spans<16>>(*t, "quant quant_4x4_dc");
  wrap_writes<QT, QR, QV, &QT::dequant_8x8, -1, dequant_spans<64>>(*t, "quant dequant_8x8");
  wrap_writes<QT, QR, QV, &QT::dequant_4x4, -1, dequant_spans<16>>(*t, "quant dequant_4x4");
  wrap_writes<QT, QR, QV, &QT::dequant_4x4_dc, -1, dequant_spans<16>>(*t, "quant dequant_4x4_dc");
  // Entries from here to coeff_last8 only return a number, so there is no output area to save; the
  // index is left to its default of -1.
  wrap_pure<QT, QR, QV, &QT::decimate_score15>(*t, "quant decimate_score15");
  wrap_pure<QT, QR, QV, &QT::decimate_score16>(*t, "quant decimate_score16");
  wrap_pure<QT, QR, QV, &QT::decimate_score64>(*t, "quant decimate_score64");
  wrap_pure<QT, QR, QV, &QT::coeff_last4>(*t, "quant coeff_last4");
  wrap_pure<QT, QR, QV, &QT::coeff_last8>(*t, "quant coeff_last8");
  wrap_writes<QT, QR, QV, &QT::coeff_level_run4, -1, run_level_spans>(*t, "quant coeff_level_run4");
  wrap_writes<QT, QR, QV, &QT::coeff_level_run8, -1, run_level_spans>(*t, "quant coeff_level_run8");
  for_each_index<DCT_CATEGORY_COUNT>([&](auto i) {
    wrap_pure<QT, QR, QV, &QT::coeff_last, i>(*t, "quant coeff_last_cat#");
    wrap_writes<QT, QR, QV, &QT::coeff_level_run, i, run_level_spans>(*t, "quant coeff_level_run_cat#");
  });
}


int dsp_check_enabled(void) {
#ifdef LORV_DSP_CHECK
  // The variable turns checking on when it is set, not empty and not exactly "0"; a value such as
  // "no" therefore counts as on. Builds without LORV_DSP_CHECK ignore it and return 0.
  const char *v = getenv("LORV_CHECK_DSP");
  return v && *v && strcmp(v, "0") != 0;
#else
  return 0;
#endif
}
