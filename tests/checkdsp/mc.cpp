// checkdsp family: motion compensation, plane helpers, weights, integral sums, propagation.
#include "dsp/mc.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "tests/checkdsp/checkdsp.h"

namespace {

// The table of reference forms, filled by check_mc with mc_init(0, ...) before the checks start.
// It does more than serve as the expected side: ref_picture::fill, the weight caches in check_luma
// and several of the wrong_ forms call through it, so nothing here may run before that call.
mc_function_t portable;

// Random samples exercise ordinary arithmetic, the fixed patterns push sums and clipping to their
// limits. checkdsp_pattern_names is indexed by these same values in the failure messages.
const int sample_patterns[] = {CHECKDSP_RANDOM, CHECKDSP_FLAT_0, CHECKDSP_FLAT_255,
                               CHECKDSP_CHECKER, CHECKDSP_CHECKER_INV};
// Random samples differ from one fill to the next, so they earn repeated trials; refilling with a
// fixed pattern brings no new samples.
int trials(int pattern) { return pattern == CHECKDSP_RANDOM ? 4 : 1; }

// A reference picture: the full plane (random or an extreme pattern over
// its whole padded area) and its half-sample planes from the portable
// filter, so that every form reads planes that belong together.
struct ref_picture {
  enum { W = 48, H = 48, PAD = MC_PAD };
  intptr_t stride = W + 2 * PAD;
  // Plane 0 holds the full samples; 1, 2 and 3 take the first, second and third output of
  // hpel_filter, which are the horizontal, vertical and centre half samples.
  std::vector<uint8_t> mem[4];
  ref_picture() {
    // The filter leaves a thin border of planes 1 to 3 unwritten, so everything starts at zero to
    // keep reads there defined and repeatable.
    for (auto &m : mem) m.assign((size_t)stride * (H + 2 * PAD), 0);
  }
  // Points at sample (0, 0) of the picture proper, PAD rows and columns into the memory, so
  // coordinates from -PAD up to W + PAD - 1 are valid offsets from it.
  uint8_t *plane(int i) { return mem[i].data() + PAD * stride + PAD; }
  // Draws plane 0 including its padding and then derives the other three from it, so it must run
  // again after any change to the full samples.
  void fill(int pattern) {
    checkdsp_fill(mem[0].data(), stride, (int)stride, H + 2 * PAD, pattern);
    std::vector<int16_t> buf(stride + 32);
    const int m = PAD - 3;  // the filter reads 2 before and 3 after
    // The output starts m samples left of and above the origin and is W + 2m - 1 wide, so it ends
    // at column W + m - 2. With m = PAD - 3 the filter reads from column -PAD + 1 to W + PAD - 2,
    // which stays inside the memory on both sides. The rows work the same way with H.
    const intptr_t o = -m * stride - m;
    portable.hpel_filter(plane(1) + o, plane(2) + o, plane(3) + o, plane(0) + o, stride,
                         W + 2 * m - 1, H + 2 * m - 1, buf.data());
  }
  // The pointer array is static so that it outlives the call, which also means all pictures share
  // it: a call on a second picture would replace the pointers handed out for the first.
  uint8_t *const *planes() {
    static uint8_t *p[4];
    for (int i = 0; i < 4; i++) p[i] = plane(i);
    return p;
  }
};

// Draws a general weight, negative scales included. mc_weight_none goes first to set up the fields
// not drawn here. The weighting functions are not chosen yet; that takes a weight_cache call
// afterwards.
void random_weight(mc_weight_t *w) {
  mc_weight_none(w);
  w->denom = checkdsp_rand_range(0, 7);
  w->scale = checkdsp_rand_range(-128, 127);
  w->offset = checkdsp_rand_range(-128, 127);
}

// Weights for a weighting form: general, or offset-only of the given sign.
void weight_for(mc_weight_t *w, int kind) {
  random_weight(w);
  if (kind) {
    // A scale of 1 << denom cancels the shift, leaving just the offset. With denom 5 the scale is
    // 32, and (p * 32 + 16) >> 5 is p again. The offset range here is wider than in random_weight,
    // up to 255 either way, so whole rows can saturate.
    w->scale = 1 << w->denom;
    w->offset = kind > 0 ? checkdsp_rand_range(0, 255) : -checkdsp_rand_range(0, 255);
  }
}

// Width and height pairs; none exceeds the 20x16 destination planes of check_luma, and a larger
// entry would need larger planes there.
const int luma_sizes[][2] = {{16, 16}, {16, 8},  {8, 16}, {8, 8},   {8, 4}, {4, 8},
                             {4, 4},   {20, 16}, {20, 8}, {12, 16}, {2, 2}};

// Shared by mc_luma and get_ref, which take the same arguments except for the stride. GET_REF
// tells which pair of pointers is in use, and the caller passes null for the other pair. Both
// branches are compiled for either value, but the branch with the null pointers is not entered.
template <bool GET_REF>
void check_luma(decltype(portable.mc_luma) ref_mc, decltype(portable.mc_luma) new_mc,
                decltype(portable.get_ref) ref_get, decltype(portable.get_ref) new_get) {
  ref_picture pic;
  checkdsp_plane r(20, 16), n(20, 16);
  mc_weight_t wr, wn;
  for (int pattern : sample_patterns)
    for (int t = 0; t < trials(pattern); t++) {
      pic.fill(pattern);
      for (const auto &size : luma_sizes)
        for (int q = 0; q < 16; q++)
          for (int weighted = 0; weighted < 2; weighted++) {
            const int w = size[0], h = size[1];
            // The vector is an absolute position in quarter samples. The low two bits of q give
            // the horizontal fraction and the high two the vertical one: q = 13 is 1 across and 3
            // down. The whole part lets a block hang up to 20 samples outside the picture; at
            // width 16 the largest start is 52, so the block ends at column 67, 20 past the last
            // column 47.
            const int mvx = 4 * checkdsp_rand_range(-20, ref_picture::W + 20 - w) + (q & 3);
            const int mvy = 4 * checkdsp_rand_range(-20, ref_picture::H + 20 - h) + (q >> 2);
            random_weight(&wr);
            wn = wr;
            // Both weights get their functions from the portable table, so a difference found here
            // comes from the prediction under test and not from a weighting form. Those have their
            // own checks further down.
            portable.weight_cache(&portable, &wr);
            portable.weight_cache(&portable, &wn);
            r.fill(CHECKDSP_FLAT_0);
            n.fill(CHECKDSP_FLAT_0);
            // A null weight asks for the plain prediction, so the unweighted pass ignores the
            // values just drawn.
            const mc_weight_t *pr = weighted ? &wr : nullptr, *pn = weighted ? &wn : nullptr;
            if (!GET_REF) {
              ref_mc(r.origin(), r.stride, pic.planes(), pic.stride, mvx, mvy, w, h, pr);
              new_mc(n.origin(), n.stride, pic.planes(), pic.stride, mvx, mvy, w, h, pn);
              char what[96];
              snprintf(what, sizeof(what), "%s, %dx%d at %d,%d%s", checkdsp_pattern_names[pattern],
                       w, h, mvx, mvy, weighted ? ", weighted" : "");
              if (r.compare(n, what)) return;
            } else {
              // get_ref takes the stride by address: it goes in as the stride of the buffer and
              // comes out as the stride of whatever the returned pointer refers to. It needs
              // resetting for each call, since the previous one may have replaced it with the
              // picture's stride.
              intptr_t sr = r.stride, sn = n.stride;
              const uint8_t *br =
                  ref_get(r.origin(), &sr, pic.planes(), pic.stride, mvx, mvy, w, h, pr);
              const uint8_t *bn =
                  new_get(n.origin(), &sn, pic.planes(), pic.stride, mvx, mvy, w, h, pn);
              // One form may return samples in place while the other returns a copy in its buffer,
              // so rows are compared through each form's own pointer and stride and not as whole
              // planes.
              for (int y = 0; y < h; y++)
                if (memcmp(br + y * sr, bn + y * sn, (size_t)w))
                  return checkdsp_fail("%s, %dx%d at %d,%d%s: row %d of the prediction differs",
                                       checkdsp_pattern_names[pattern], w, h, mvx, mvy,
                                       weighted ? ", weighted" : "", y);
              // Whatever was not the prediction must not have been written.
              if (bn != n.origin()) {
                // The buffer was filled with zeros before the call, so a fresh plane with the same
                // fill shows whether anything was written to it.
                checkdsp_plane clean(20, 16);
                clean.fill(CHECKDSP_FLAT_0);
                if (clean.compare(n, "buffer (prediction returned in place)")) return;
              }
            }
          }
    }
  pic.fill(CHECKDSP_RANDOM);
  // The vector 41, 43 is whole sample 10, 10 with fractions 1 and 3, a diagonal quarter position.
  // In the get_ref instance the mc_luma pointers are null, so nothing is timed there.
  if (!GET_REF)
    checkdsp_bench(
        [&] { ref_mc(r.origin(), r.stride, pic.planes(), pic.stride, 41, 43, 16, 16, nullptr); },
        [&] { new_mc(n.origin(), n.stride, pic.planes(), pic.stride, 41, 43, 16, 16, nullptr); });
}

// Source samples are interleaved U and V pairs, the outputs are two separate blocks. Vectors count
// eighths of a pair across and eighths of a row down, and all 64 fractions are tried at each size.
void check_chroma(decltype(portable.mc_chroma) ref, decltype(portable.mc_chroma) tested) {
  const int W = 2 * 24, H = 24, PAD = 16;  // 24 pairs by 24 rows inside the padding
  checkdsp_plane src(W + 2 * PAD, H + 2 * PAD, 0);
  checkdsp_plane ur(16, 16), vr(16, 16), un(16, 16), vn(16, 16);
  // The padding of 16 bytes is 8 pairs to the left and right, and 16 rows above and below.
  uint8_t *o = src.origin() + PAD * src.stride + PAD;
  for (int pattern : sample_patterns)
    for (int t = 0; t < trials(pattern); t++) {
      src.fill(pattern);
      for (int w : {2, 4, 8})
        for (int h : {1, 2, 4, 8, 16})
          for (int frac = 0; frac < 64; frac++)
            for (int shared = 0; shared < 2; shared++) {
              // The low three bits of frac are the horizontal fraction, the high three the
              // vertical one: frac = 29 is 5 across and 3 down. Starting at most 6 pairs outside,
              // the block's last pair is 29 and interpolation needs pair 30, whose V sample is
              // byte 61; the padding ends at byte 63. Widening this range means widening PAD.
              const int mvx = 8 * checkdsp_rand_range(-6, 24 - w + 6) + (frac & 7);
              const int mvy = 8 * checkdsp_rand_range(-6, H - h + 5) + (frac >> 3);
              for (checkdsp_plane *p : {&ur, &vr, &un, &vn}) p->fill(CHECKDSP_FLAT_0);
              // Shared: V beside U in one buffer, as in the working buffers.
              uint8_t *v_r = shared ? ur.origin() + 8 : vr.origin();
              // An offset of 8 leaves columns 0 to 7 for U and 8 to 15 for V, which just fits the
              // widest block of 8 in a 16-wide plane. A form that writes more than its width into
              // U would damage V and be seen.
              uint8_t *v_n = shared ? un.origin() + 8 : vn.origin();
              ref(ur.origin(), v_r, ur.stride, o, src.stride, mvx, mvy, w, h);
              tested(un.origin(), v_n, un.stride, o, src.stride, mvx, mvy, w, h);
              char what[80];
              snprintf(what, sizeof(what), "%s, %dx%d at %d,%d%s", checkdsp_pattern_names[pattern],
                       w, h, mvx, mvy, shared ? ", U and V in one buffer" : "");
              // In the shared case the V planes are not handed to either form and still hold
              // zeros, so the comparison of ur and un covers both components.
              if (ur.compare(un, what) || vr.compare(vn, what)) return;
            }
    }
  checkdsp_bench([&] { ref(ur.origin(), vr.origin(), ur.stride, o, src.stride, 13, 11, 8, 8); },
                 [&] { tested(un.origin(), vn.origin(), un.stride, o, src.stride, 13, 11, 8, 8); });
}

// The weight applies to the first source and 64 - weight to the second, so 32 is the plain
// average. The list runs from -64 to 128, where one factor is negative and the other is 128: with
// samples 0 and 255 at weight -64 the result before clipping is 510. The last entry is drawn anew
// for each pair of patterns.
void check_avg(decltype(portable.avg[0]) ref, decltype(portable.avg[0]) tested, int size) {
  const int w = block_width[size], h = block_height[size];
  checkdsp_plane a(w, h), b(w, h), r(w, h), n(w, h);
  for (int pa : sample_patterns)
    for (int pb : sample_patterns)
      for (int weight : {32, -64, 0, 1, 21, 43, 63, 64, 100, 128, checkdsp_rand_range(-64, 128)}) {
        a.fill(pa);
        b.fill(pb);
        r.fill(CHECKDSP_FLAT_0);
        n.fill(CHECKDSP_FLAT_0);
        ref(r.origin(), r.stride, a.origin(), a.stride, b.origin(), b.stride, weight);
        tested(n.origin(), n.stride, a.origin(), a.stride, b.origin(), b.stride, weight);
        char what[80];
        snprintf(what, sizeof(what), "%s and %s, weight %d", checkdsp_pattern_names[pa],
                 checkdsp_pattern_names[pb], weight);
        if (r.compare(n, what)) return;
      }
  // Timed at weight 20, which needs the real multiplications; 32 would allow the plain average.
  checkdsp_bench(
      [&] { ref(r.origin(), r.stride, a.origin(), a.stride, b.origin(), b.stride, 20); },
      [&] { tested(n.origin(), n.stride, a.origin(), a.stride, b.origin(), b.stride, 20); });
}

// The width is fixed by the form and the height is an argument. Destinations are 16 rows tall, so
// at heights 1, 4 and 8 the rows below must keep their zeros. The aligned flag goes to the planes,
// letting the unaligned form be run on planes requested without alignment.
void check_copy(decltype(portable.copy[0]) ref, decltype(portable.copy[0]) tested, int w,
                bool aligned) {
  checkdsp_plane s(w, 16, 16, aligned), r(w, 16, 16, aligned), n(w, 16, 16, aligned);
  for (int h : {1, 4, 8, 16}) {
    s.fill(CHECKDSP_RANDOM);
    r.fill(CHECKDSP_FLAT_0);
    n.fill(CHECKDSP_FLAT_0);
    ref(r.origin(), r.stride, s.origin(), s.stride, h);
    tested(n.origin(), n.stride, s.origin(), s.stride, h);
    char what[32];
    snprintf(what, sizeof(what), "height %d", h);
    if (r.compare(n, what)) return;
  }
  checkdsp_bench([&] { ref(r.origin(), r.stride, s.origin(), s.stride, 16); },
                 [&] { tested(n.origin(), n.stride, s.origin(), s.stride, 16); });
}

// The working buffers: source copy and reconstruction rows of 16 and 32.
void check_interleave(const mc_function_t &t) {
  // The buffers that receive output have 64 bytes beyond their 16 rows. These are compared along
  // with the rest, so a write past the last row is noticed.
  alignas(16) uint8_t rec[16 * REC_STRIDE], fenc_r[16 * SRC_STRIDE + 64],
      fenc_n[16 * SRC_STRIDE + 64];
  alignas(16) uint8_t fdec_r[16 * REC_STRIDE + 64], fdec_n[16 * REC_STRIDE + 64];
  checkdsp_plane plane(16, 16), r(16, 16), n(16, 16);
  if (auto ref = checkdsp_func(t.store_interleave_chroma, "store_interleave_chroma")) {
    for (int h : {8, 16}) {
      checkdsp_fill(rec, REC_STRIDE, REC_STRIDE, 16, CHECKDSP_RANDOM);
      r.fill(CHECKDSP_FLAT_0);
      n.fill(CHECKDSP_FLAT_0);
      // U and V sit side by side in the same rows of rec, V starting MC_FDEC_V_OFFSET bytes after
      // U, so a single stride serves both.
      ref(r.origin(), r.stride, rec, rec + MC_FDEC_V_OFFSET, h);
      t.store_interleave_chroma(n.origin(), n.stride, rec, rec + MC_FDEC_V_OFFSET, h);
      if (r.compare(n, h == 8 ? "height 8" : "height 16")) break;
    }
  }
  // The two loading forms have the same signature and differ in the layout of the buffer they
  // write, so one loop serves both, each with its own pair of buffers and size.
  struct {
    decltype(t.load_deinterleave_chroma_fenc) fn;
    const char *name;
    uint8_t *dr, *dn;
    size_t size;
  } loads[] = {
      {t.load_deinterleave_chroma_fenc, "load_deinterleave_chroma_fenc", fenc_r, fenc_n,
       sizeof(fenc_r)},
      {t.load_deinterleave_chroma_fdec, "load_deinterleave_chroma_fdec", fdec_r, fdec_n,
       sizeof(fdec_r)},
  };
  for (const auto &l : loads)
    if (auto ref = checkdsp_func(l.fn, "%s", l.name))
      for (int h : {8, 16}) {
        plane.fill(CHECKDSP_RANDOM);
        memset(l.dr, CHECKDSP_CANARY, l.size);
        memset(l.dn, CHECKDSP_CANARY, l.size);
        ref(l.dr, plane.origin(), plane.stride, h);
        l.fn(l.dn, plane.origin(), plane.stride, h);
        // The whole buffer is compared, including the bytes between and beside the two blocks.
        // Both copies started with the same canary, so a stray write shows as well as a wrong
        // sample. A negative result means no difference.
        if (ptrdiff_t d = checkdsp_first_diff(l.dr, l.dn, l.size); d >= 0) {
          checkdsp_fail("height %d: byte %td differs", h, d);
          break;
        }
      }
}

// One sample, a few, an exact 16 and 64, and one past 32, so that vector loops as well as their
// leftovers are run.
const int plane_widths[] = {1, 7, 16, 33, 64};
const int plane_heights[] = {1, 3, 8};

// Four independent checks that share their planes. A mismatch jumps to the label of the next form,
// so one bad form does not hide the others; in the interleaving checks the jump also passes over
// the timing.
void check_plane_copies(const mc_function_t &t) {
  checkdsp_plane a(128, 8), b(128, 8), c(128, 8);
  checkdsp_plane r1(128, 8), r2(128, 8), r3(128, 8), n1(128, 8), n2(128, 8), n3(128, 8);
  // Destinations go back to zero before each case; otherwise correct samples from an earlier,
  // larger case could hide ones that were not written.
  auto reset = [&] {
    for (checkdsp_plane *p : {&r1, &r2, &r3, &n1, &n2, &n3}) p->fill(CHECKDSP_FLAT_0);
  };
  if (auto ref = checkdsp_func(t.plane_copy, "plane_copy"))
    for (int w : plane_widths)
      for (int h : plane_heights) {
        a.fill(CHECKDSP_RANDOM);
        reset();
        ref(r1.origin(), r1.stride, a.origin(), a.stride, w, h);
        t.plane_copy(n1.origin(), n1.stride, a.origin(), a.stride, w, h);
        if (r1.compare(n1, "copy")) goto interleave;
      }
interleave:
  if (auto ref = checkdsp_func(t.plane_copy_interleave, "plane_copy_interleave")) {
    for (int w : plane_widths)
      for (int h : plane_heights) {
        a.fill(CHECKDSP_RANDOM);
        b.fill(CHECKDSP_RANDOM);
        reset();
        // The width counts pairs here, and w / 2 + 1 turns the list into 1, 4, 9, 17 and 33 pairs.
        // The timed 64 pairs fill exactly the 128 bytes of a destination row.
        ref(r1.origin(), r1.stride, a.origin(), a.stride, b.origin(), b.stride, w / 2 + 1, h);
        t.plane_copy_interleave(n1.origin(), n1.stride, a.origin(), a.stride, b.origin(), b.stride,
                                w / 2 + 1, h);
        if (r1.compare(n1, "interleaved plane")) goto deinterleave;
      }
    // Timed on eight rows of 64 pairs.
    checkdsp_bench(
        [&] { ref(r1.origin(), r1.stride, a.origin(), a.stride, b.origin(), b.stride, 64, 8); },
        [&] { t.plane_copy_interleave(n1.origin(), n1.stride, a.origin(), a.stride, b.origin(), b.stride, 64, 8); });
  }
deinterleave:
  if (auto ref = checkdsp_func(t.plane_copy_deinterleave, "plane_copy_deinterleave")) {
    for (int w : plane_widths)
      for (int h : plane_heights) {
        a.fill(CHECKDSP_RANDOM);
        reset();
        ref(r1.origin(), r1.stride, r2.origin(), r2.stride, a.origin(), a.stride, w / 2 + 1, h);
        t.plane_copy_deinterleave(n1.origin(), n1.stride, n2.origin(), n2.stride, a.origin(),
                                  a.stride, w / 2 + 1, h);
        // Both outputs come from the same source row, so swapped components would show up in the
        // first comparison already.
        if (r1.compare(n1, "U") || r2.compare(n2, "V")) goto rgb;
      }
    checkdsp_bench(
        [&] { ref(r1.origin(), r1.stride, r2.origin(), r2.stride, a.origin(), a.stride, 64, 8); },
        [&] { t.plane_copy_deinterleave(n1.origin(), n1.stride, n2.origin(), n2.stride, a.origin(), a.stride, 64, 8); });
  }
rgb:
  // pw is the number of bytes per pixel, 3 packed or 4 with one byte skipped. The width stops at
  // 31 because 31 pixels of 4 bytes take 124 of the 128 bytes in a row. This is the last form, so
  // a mismatch can simply return.
  if (auto ref = checkdsp_func(t.plane_copy_deinterleave_rgb, "plane_copy_deinterleave_rgb"))
    for (int pw : {3, 4})
      for (int w : {1, 7, 16, 31})
        for (int h : plane_heights) {
          a.fill(CHECKDSP_RANDOM);
          reset();
          ref(r1.origin(), r1.stride, r2.origin(), r2.stride, r3.origin(), r3.stride, a.origin(),
              a.stride, pw, w, h);
          t.plane_copy_deinterleave_rgb(n1.origin(), n1.stride, n2.origin(), n2.stride, n3.origin(),
                                        n3.stride, a.origin(), a.stride, pw, w, h);
          if (r1.compare(n1, "first") || r2.compare(n2, "second") || r3.compare(n3, "third"))
            return;
        }
}

// The planes are allocated one by one and deleted at the end, so a mismatch sets a flag instead of
// returning. The loops then run out without testing anything further, timing is skipped and the
// deletes are still reached.
void check_hpel(decltype(portable.hpel_filter) ref, decltype(portable.hpel_filter) tested) {
  const int maxw = 80, maxh = 6;
  checkdsp_plane src(maxw + 8, maxh + 8);
  std::vector<checkdsp_plane *> r, n;
  for (int i = 0; i < 3; i++) {
    r.push_back(new checkdsp_plane(maxw + 8, maxh + 8));
    n.push_back(new checkdsp_plane(maxw + 8, maxh + 8));
  }
  std::vector<int16_t> buf(maxw + 64);
  // All planes share the stride of the source.
  auto run = [&](decltype(ref) fn, std::vector<checkdsp_plane *> &d, int w, int h) {
    // Starts at row 3, column 3 to leave room for the samples the filter reads around each
    // position. The widest case of 74 covers columns 3 to 76 and reads up to column 79, inside the
    // plane width of 88; five rows end at row 7 and read down to row 10 of 14.
    const intptr_t o = 3 * src.stride + 3;
    fn(d[0]->origin() + o, d[1]->origin() + o, d[2]->origin() + o, src.origin() + o, src.stride, w,
       h, buf.data());
  };
  bool failed = false;
  for (int pattern : sample_patterns)
    for (int t = 0; t < trials(pattern) && !failed; t++)
      for (int w : {1, 3, 8, 16, 17, 33, 64, 80 - 6})
        for (int h : {1, 2, 5}) {
          if (failed) break;
          src.fill(pattern);
          for (int i = 0; i < 3; i++) {
            r[i]->fill(CHECKDSP_FLAT_0);
            n[i]->fill(CHECKDSP_FLAT_0);
          }
          run(ref, r, w, h);
          run(tested, n, w, h);
          char what[64];
          snprintf(what, sizeof(what), "%s, %dx%d", checkdsp_pattern_names[pattern], w, h);
          // The comparison stops at the first differing plane, so one failing case is reported
          // once, in the order horizontal, vertical, centre.
          failed = r[0]->compare(*n[0], what) || r[1]->compare(*n[1], what) ||
                   r[2]->compare(*n[2], what);
        }
  if (!failed) checkdsp_bench([&] { run(ref, r, 64, 5); }, [&] { run(tested, n, 64, 5); });
  for (int i = 0; i < 3; i++) {
    delete r[i];
    delete n[i];
  }
}

// Sizes follow what the forms are asked to handle here: multiples of 16 for the copy, multiples of
// 32 for the clearing, on buffers aligned to 16. The canary beyond the size, and at least 64 bytes
// of it at the largest, must survive.
void check_memory(const mc_function_t &t) {
  alignas(16) uint8_t src[512 + 64], r[512 + 64], n[512 + 64];
  if (auto ref = checkdsp_func(t.memcpy_aligned, "memcpy_aligned"))
    for (size_t size = 16; size <= 512; size += 16) {
      checkdsp_fill(src, sizeof(src), sizeof(src), 1, CHECKDSP_RANDOM);
      memset(r, CHECKDSP_CANARY, sizeof(r));
      memset(n, CHECKDSP_CANARY, sizeof(n));
      // Like memcpy, the form has to return its destination, so the pointers are checked along
      // with the bytes.
      void *rr = ref(r, src, size), *rn = t.memcpy_aligned(n, src, size);
      if (rr != (void *)r || rn != (void *)n || memcmp(r, n, sizeof(r))) {
        checkdsp_fail("%zu bytes", size);
        break;
      }
    }
  if (auto ref = checkdsp_func(t.memzero_aligned, "memzero_aligned"))
    for (size_t size = 32; size <= 512; size += 32) {
      memset(r, CHECKDSP_CANARY, sizeof(r));
      memset(n, CHECKDSP_CANARY, sizeof(n));
      ref(r, size);
      t.memzero_aligned(n, size);
      if (memcmp(r, n, sizeof(r))) {
        checkdsp_fail("%zu bytes", size);
        break;
      }
    }
}

// Hints change nothing.
void check_prefetch(const mc_function_t &t) {
  checkdsp_plane y(64, 16), uv(64, 8), y0(64, 16), uv0(64, 8);
  y.fill(CHECKDSP_RANDOM);
  uv.fill(CHECKDSP_RANDOM);
  // These copies are the expected state. No reference form is run: the result of checkdsp_func
  // merely decides whether the check takes place.
  y0.copy_from(y);
  uv0.copy_from(uv);
  const struct {
    decltype(t.prefetch_fenc) fn;
    const char *name;
  } fenc[] = {{t.prefetch_fenc_420, "prefetch_fenc_420"},
              {t.prefetch_fenc_422, "prefetch_fenc_422"}};
  for (const auto &f : fenc)
    if (checkdsp_func(f.fn, "%s", f.name)) {
      // The macroblock column is varied because a form may choose the rows it prefetches by it.
      for (int mb_x = 0; mb_x < 4; mb_x++) f.fn(y.origin(), y.stride, uv.origin(), uv.stride, mb_x);
      if (y0.compare(y, "luma") || uv0.compare(uv, "chroma")) return;
    }
  if (checkdsp_func(t.prefetch_ref, "prefetch_ref")) {
    for (int parity = 0; parity < 2; parity++) t.prefetch_ref(y.origin(), y.stride, parity);
    y0.compare(y, "plane");
  }
}

// Each form gets the middle one of three rows. The row above holds defined values should the form
// add to them, and writes into the row before or after are found because all three are compared.
// Both arrays start with the same random words. The parameter n appears in the message alone.
template <typename F>
void check_integral_h(F ref, F tested, int n) {
  for (intptr_t stride : {16, 40, 72, 104}) {
    std::vector<uint16_t> r(3 * stride), s(3 * stride);
    // 16 samples beyond the stride leave room for sums that start near the end of the row.
    std::vector<uint8_t> pix(stride + 16);
    for (int pattern : sample_patterns) {
      checkdsp_fill(pix.data(), (intptr_t)pix.size(), (int)pix.size(), 1, pattern);
      for (intptr_t i = 0; i < 3 * stride; i++) r[i] = s[i] = (uint16_t)checkdsp_rand();
      ref(r.data() + stride, pix.data(), stride);
      tested(s.data() + stride, pix.data(), stride);
      // The message counts rows from the one passed in, so the row above is reported as -1 and the
      // row below as 1.
      for (intptr_t i = 0; i < 3 * stride; i++)
        if (r[i] != s[i])
          return checkdsp_fail("%d-wide, stride %td, %s: sum %td of row %td is %d, portable %d", n,
                               stride, checkdsp_pattern_names[pattern], i % stride, i / stride - 1,
                               s[i], r[i]);
    }
  }
  const intptr_t stride = 1024;
  std::vector<uint16_t> r(2 * stride), s(2 * stride);
  std::vector<uint8_t> pix(stride + 16);
  checkdsp_fill(pix.data(), (intptr_t)pix.size(), (int)pix.size(), 1, CHECKDSP_RANDOM);
  checkdsp_bench([&] { ref(r.data() + stride, pix.data(), stride); },
                 [&] { tested(s.data() + stride, pix.data(), stride); });
}

// Vertical forms on accumulated rows: random, all 0xffff (wrapping), and rising.
void fill_accumulated(std::vector<uint16_t> &v, int kind) {
  // The rising input wraps as well, since the product is cut to 16 bits: index 257 gives 65535 and
  // index 258 gives 65790 - 65536 = 254.
  for (size_t i = 0; i < v.size(); i++)
    v[i] = (uint16_t)(kind == 0 ? checkdsp_rand() : kind == 1 ? 0xffff : i * 255);
}

// The first array is both input and output, the second receives the 4x4 sums. Copies are taken
// before the reference runs, as it may change its arrays in place. The 4x4 array always begins
// with random words, so an entry that one form writes and the other leaves alone stands out.
void check_integral_4v(decltype(portable.integral_init4v) ref,
                       decltype(portable.integral_init4v) tested) {
  for (intptr_t stride : {16, 40, 72, 104}) {
    const size_t size = (size_t)stride * 10;
    std::vector<uint16_t> r8(size), n8, r4(size), n4;
    for (int kind = 0; kind < 3; kind++) {
      fill_accumulated(r8, kind);
      fill_accumulated(r4, 0);
      n8 = r8;
      n4 = r4;
      ref(r8.data(), r4.data(), stride);
      tested(n8.data(), n4.data(), stride);
      for (size_t i = 0; i < size; i++)
        if (r8[i] != n8[i] || r4[i] != n4[i])
          return checkdsp_fail("stride %td, input %d: %s sum %td of row %td differs", stride, kind,
                               r8[i] != n8[i] ? "8x8" : "4x4", (ptrdiff_t)(i % stride),
                               (ptrdiff_t)(i / stride));
    }
  }
}

// Works on one array in place, so the tested form needs the copy made before the reference call.
// All 10 rows are compared, including those the forms should leave as they were.
void check_integral_8v(decltype(portable.integral_init8v) ref,
                       decltype(portable.integral_init8v) tested) {
  for (intptr_t stride : {16, 40, 72, 104}) {
    const size_t size = (size_t)stride * 10;
    std::vector<uint16_t> r(size), n;
    for (int kind = 0; kind < 3; kind++) {
      fill_accumulated(r, kind);
      n = r;
      ref(r.data(), stride);
      tested(n.data(), stride);
      for (size_t i = 0; i < size; i++)
        if (r[i] != n[i])
          return checkdsp_fail("stride %td, input %d: sum %td of row %td differs", stride, kind,
                               (ptrdiff_t)(i % stride), (ptrdiff_t)(i / stride));
    }
  }
}

void check_downscale(decltype(portable.downscale_half) ref,
                     decltype(portable.downscale_half) tested) {
  // The source has one column and one row more than twice the largest output, so a form averaging
  // with the next neighbour stays inside the plane at 40x6.
  checkdsp_plane src(2 * 40 + 1, 2 * 6 + 1);
  checkdsp_plane *r[4], *n[4];
  for (int i = 0; i < 4; i++) {
    r[i] = new checkdsp_plane(40, 6);
    n[i] = new checkdsp_plane(40, 6);
  }
  // As in check_hpel, a mismatch must not return early, because the planes allocated above are
  // released at the end.
  bool failed = false;
  for (int pattern : sample_patterns)
    for (int w : {1, 4, 8, 9, 32, 40})
      for (int h : {1, 2, 6}) {
        if (failed) break;
        src.fill(pattern);
        for (int i = 0; i < 4; i++) {
          r[i]->fill(CHECKDSP_FLAT_0);
          n[i]->fill(CHECKDSP_FLAT_0);
        }
        ref(src.origin(), r[0]->origin(), r[1]->origin(), r[2]->origin(), r[3]->origin(),
            src.stride, r[0]->stride, w, h);
        tested(src.origin(), n[0]->origin(), n[1]->origin(), n[2]->origin(), n[3]->origin(),
               src.stride, n[0]->stride, w, h);
        char what[64];
        snprintf(what, sizeof(what), "%s, %dx%d", checkdsp_pattern_names[pattern], w, h);
        // Stops at the first of the four outputs that differs, so a failing case gives one report.
        for (int i = 0; i < 4 && !failed; i++) failed = r[i]->compare(*n[i], what);
      }
  if (!failed)
    checkdsp_bench(
        [&] {
          ref(src.origin(), r[0]->origin(), r[1]->origin(), r[2]->origin(), r[3]->origin(),
              src.stride, r[0]->stride, 32, 6);
        },
        [&] {
          tested(src.origin(), n[0]->origin(), n[1]->origin(), n[2]->origin(), n[3]->origin(),
                 src.stride, n[0]->stride, 32, 6);
        });
  for (int i = 0; i < 4; i++) {
    delete r[i];
    delete n[i];
  }
}

// Plane statistics: both steps, U and V of an interleaved plane, widths
// around the vector width; one interleaved row held in a buffer of its exact
// size (the V samples end one byte before it), which the sanitizer build
// watches for reads past the row.
void check_plane_sum_sqr(decltype(portable.plane_sum_sqr) ref, decltype(portable.plane_sum_sqr) tested) {
  // With step 2 and offset 1 the 70th sample is byte 1 + 2 * 69 = 139, inside the 141 bytes of a
  // row.
  checkdsp_plane src(2 * 70 + 1, 5);
  for (int pattern : sample_patterns)
    for (int t = 0; t < trials(pattern); t++) {
      src.fill(pattern);
      for (int step : {1, 2})
        for (int offset = 0; offset < step; offset++)
          for (int w : {1, 15, 16, 17, 33, 70})
            for (int h : {1, 5}) {
              uint64_t r[2], n[2];
              // Each form fills two 64-bit totals, and the check requires both to match.
              ref(src.origin() + offset, src.stride, step, w, h, r);
              tested(src.origin() + offset, src.stride, step, w, h, n);
              if (r[0] != n[0] || r[1] != n[1])
                return checkdsp_fail("%s, step %d, offset %d, %dx%d: sums %llu/%llu, expected %llu/%llu",
                                     checkdsp_pattern_names[pattern], step, offset, w, h,
                                     (unsigned long long)n[0], (unsigned long long)n[1],
                                     (unsigned long long)r[0], (unsigned long long)r[1]);
            }
    }
  for (int w : {16, 17, 32, 33}) {
    // The V samples start at byte 1. At 16 pairs the row has bytes 0 to 31, so a second 16-byte
    // load from byte 17 would reach byte 32, one past the allocation. Wide loops therefore have to
    // finish such a row differently, and the vector has no slack that could hide it.
    std::vector<uint8_t> row((size_t)(2 * w));
    checkdsp_fill(row.data(), 2 * w, 2 * w, 1, CHECKDSP_RANDOM);
    uint64_t r[2], n[2];
    ref(row.data() + 1, 2 * w, 2, w, 1, r);
    tested(row.data() + 1, 2 * w, 2, w, 1, n);
    if (r[0] != n[0] || r[1] != n[1]) return checkdsp_fail("exact interleaved row of %d pairs differs", w);
  }
  uint64_t out[2];
  checkdsp_bench([&] { ref(src.origin(), src.stride, 1, 64, 5, out); },
                 [&] { tested(src.origin(), src.stride, 1, 64, 5, out); });
}

// A weighting form with weights of its kind (0 general, 1 offset added,
// -1 offset subtracted), in place and from a separate source.
void check_weight_form(mc_weight_fn_t ref, mc_weight_fn_t tested, int width, int kind) {
  checkdsp_plane s(20, 16), r(20, 16), n(20, 16);
  mc_weight_t w;
  for (int pattern : sample_patterns)
    for (int t = 0; t < 4 * trials(pattern); t++)
      for (int in_place = 0; in_place < 2; in_place++) {
        weight_for(&w, kind);
        s.fill(pattern);
        r.fill(in_place ? pattern : CHECKDSP_FLAT_0);
        // In place, the destination starts as the source samples. The copy to n must follow, so
        // that both forms begin with the same plane.
        if (in_place) r.copy_from(s);
        n.copy_from(r);
        const int h = checkdsp_rand_range(1, 16);
        ref(r.origin(), r.stride, in_place ? r.origin() : s.origin(),
            in_place ? r.stride : s.stride, &w, h);
        tested(n.origin(), n.stride, in_place ? n.origin() : s.origin(),
               in_place ? n.stride : s.stride, &w, h);
        char what[96];
        snprintf(what, sizeof(what), "%s, width %d, height %d, scale %d denom %d offset %d%s",
                 checkdsp_pattern_names[pattern], width, h, w.scale, w.denom, w.offset,
                 in_place ? " in place" : "");
        if (r.compare(n, what)) return;
      }
}

// The cache hook: the chosen forms of the new table, with its caches, give
// what the portable choice gives.
void check_weight_cache(const mc_function_t &t) {
  checkdsp_plane s(20, 16), r(20, 16), n(20, 16);
  for (int i = 0; i < 200; i++) {
    mc_weight_t wr, wn;
    // i % 3 - 1 cycles through subtracting, general and adding weights. Setting the offset to zero
    // at each seventh step makes the first and last kinds neutral, as at i = 0 and i = 14, and
    // there the hook is expected to leave no functions at all.
    weight_for(&wr, i % 3 - 1);
    if (i % 7 == 0) wr.offset = 0;
    wn = wr;
    portable.weight_cache(&portable, &wr);
    t.weight_cache(&t, &wn);
    // The two negations compare whether the pointers are null, not the pointers themselves, which
    // normally differ between the tables.
    if (!wr.weightfn != !wn.weightfn)
      return checkdsp_fail("scale %d denom %d offset %d: %s", wr.scale, wr.denom, wr.offset,
                           wn.weightfn ? "a form for a neutral weight" : "no form");
    if (!wr.weightfn) continue;
    for (int c = 0; c < MC_WEIGHT_CLASSES; c++) {
      s.fill(CHECKDSP_RANDOM);
      r.fill(CHECKDSP_FLAT_0);
      n.fill(CHECKDSP_FLAT_0);
      // Each weight goes with the functions its own table chose. They must not be mixed, because
      // the hook may store data in the weight in the form its own functions expect.
      wr.weightfn[c](r.origin(), r.stride, s.origin(), s.stride, &wr, 16);
      wn.weightfn[c](n.origin(), n.stride, s.origin(), s.stride, &wn, 16);
      char what[80];
      snprintf(what, sizeof(what), "scale %d denom %d offset %d, class %d", wr.scale, wr.denom,
               wr.offset, c);
      if (r.compare(n, what)) return;
    }
  }
}

// Three kinds of input: 0 is random over the ranges, 1 takes the largest incoming amounts, inter
// costs and scales, and 2 uses intra costs of 0 to 3, where zero and tiny divisors come up.
// Lengths lie on and around multiples of 8 and 16 so that row ends are covered.
void check_propagate(decltype(portable.mbtree_propagate_cost) ref,
                     decltype(portable.mbtree_propagate_cost) tested) {
  enum { MAX = 128, GUARD = 16 };
  uint16_t in[MAX], intra[MAX], inter[MAX], q[MAX];
  int32_t r[MAX + GUARD], n[MAX + GUARD];
  for (int kind = 0; kind < 3; kind++)
    for (int len : {1, 7, 8, 15, 16, 33, 100, (int)MAX}) {
      for (int i = 0; i < MAX; i++) {
        in[i] = (uint16_t)(kind == 1 ? 65535 : checkdsp_rand_range(0, 65535));
        intra[i] =
            (uint16_t)(kind == 2 ? checkdsp_rand_range(0, 3) : checkdsp_rand_range(0, 16383));
        // The low 14 bits are the cost and the top two are flags. Costs go up to 100 above the
        // intra cost so that both outcomes of the comparison occur, and stop at 16383 to keep out
        // of the flag bits: an intra cost of 16300 would allow 16400 and is capped.
        inter[i] =
            (uint16_t)(checkdsp_rand_range(0, 3) << 14 |
                       (kind == 1 ? 16383
                                  : checkdsp_rand_range(
                                        0, intra[i] + 100 > 16383 ? 16383 : intra[i] + 100)));
        q[i] = (uint16_t)(kind == 1 ? 65535 : checkdsp_rand_range(0, 1024));
      }
      // The same filler goes into both arrays, so an amount written at or after len, including the
      // guard, differs from the portable result.
      for (int i = 0; i < MAX + GUARD; i++) r[i] = n[i] = 0x5a5a5a5a;
      const float fps = kind == 1 ? 100.0f : (float)checkdsp_rand_range(1, 1000) / 100.0f;
      ref(r, in, intra, inter, q, fps, len);
      tested(n, in, intra, inter, q, fps, len);
      // The amounts must match exactly although a float factor takes part, so a faster form has to
      // round just as the portable one does.
      for (int i = 0; i < MAX + GUARD; i++)
        if (r[i] != n[i])
          return checkdsp_fail("input %d, length %d: amount %d is %d, portable %d%s", kind, len, i,
                               n[i], r[i], i >= len ? " (beyond the row)" : "");
    }
  checkdsp_bench([&] { ref(r, in, intra, inter, q, 1.5f, MAX); },
                 [&] { tested(n, in, intra, inter, q, 1.5f, MAX); });
}

// Self-check forms: each must be reported.
void wrong_mc_luma(uint8_t *dst, intptr_t dst_stride, uint8_t *const src[4], intptr_t src_stride,
                   int mvx, int mvy, int width, int height, const mc_weight_t *weight) {
  // Of the 16 fractions check_luma goes through, q = 15 alone gets here, which shows that a single
  // bad position is enough to be caught.
  if ((mvx & 3) == 3 && (mvy & 3) == 3) mvx &= ~1;  // position r read as q
  portable.mc_luma(dst, dst_stride, src, src_stride, mvx, mvy, width, height, weight);
}
void wrong_avg(uint8_t *dst, intptr_t dst_stride, const uint8_t *src1, intptr_t s1,
               const uint8_t *src2, intptr_t s2, int weight) {
  // The size is fixed at 8x4 to match the BLOCK_8x4 entry it replaces in check_mc.
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 8; x++) {
      const int a = src1[y * s1 + x], b = src2[y * s2 + x];
      // Rounds with 31 where 32 is half of 64, so exact halves go down. Samples 8 and 0 at weight
      // 100 give 800, which is 12.5 * 64: this yields 12 and proper rounding 13. The plain average
      // is left correct, so the other weights have to expose it.
      const int v = weight == 32 ? (a + b + 1) >> 1 : (a * weight + b * (64 - weight) + 31) >> 6;
      dst[y * dst_stride + x] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}
void wrong_hpel(uint8_t *dsth, uint8_t *dstv, uint8_t *dstc, const uint8_t *src, intptr_t stride,
                int width, int height, int16_t *buf) {
  // All three planes are produced correctly first, then the centre alone is overwritten below.
  portable.hpel_filter(dsth, dstv, dstc, src, stride, width, height, buf);
  // The centre from clipped vertical half samples.
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      const uint8_t *s = src + y * stride + x;
      int c = 0;
      for (int k = -2; k <= 3; k++) {
        // The six taps 1, -5, 20, 20, -5, 1 add up to 32, hence the + 16 and >> 5 after each pass.
        const int tap = k == 0 || k == 1 ? 20 : k == -1 || k == 2 ? -5 : 1;
        const uint8_t *col = s + k;
        int v = col[-2 * stride] - 5 * col[-stride] + 20 * col[0] + 20 * col[stride] -
                5 * col[2 * stride] + col[3 * stride];
        // Rounding and clipping between the passes loses precision that a single final rounding
        // would keep. Flat areas come out the same either way, so it takes varied samples to show
        // the difference.
        v = (v + 16) >> 5;
        c += tap * (v < 0 ? 0 : v > 255 ? 255 : v);
      }
      c = (c + 16) >> 5;
      dstc[y * stride + x] = (uint8_t)(c < 0 ? 0 : c > 255 ? 255 : c);
    }
}
void wrong_weight8(uint8_t *dst, intptr_t dst_stride, const uint8_t *src, intptr_t src_stride,
                   const mc_weight_t *w, int height) {
  for (int y = 0; y < height; y++)
    for (int x = 0; x < 8; x++) {
      // With sample 3, scale 1 and denom 1 this gives 1, where adding half before the shift would
      // give 2.
      const int v = ((src[y * src_stride + x] * w->scale) >> w->denom) + w->offset;  // no rounding
      dst[y * dst_stride + x] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}
void wrong_propagate(int32_t *dst, const uint16_t *propagate_in, const uint16_t *intra_costs,
                     const uint16_t *inter_costs, const uint16_t *inv_qscales, float fps_factor,
                     int len) {
  portable.mbtree_propagate_cost(dst, propagate_in, intra_costs, inter_costs, inv_qscales,
                                 fps_factor, len);
  // Lowers an amount by one where the inter cost without its flag bits is below the intra cost,
  // the smallest error possible. Amounts of zero are left alone so that none turns negative.
  for (int i = 0; i < len; i++)
    if (intra_costs[i] && (inter_costs[i] & 0x3fff) < intra_costs[i] && dst[i] > 0) dst[i]--;
}
void wrong_integral8h(uint16_t *sum, const uint8_t *pix, intptr_t stride) {
  portable.integral_init8h(sum, pix, stride - 1);  // the last sum of the row is missing
}

// Sets up both tables, plants the faults of a self-check pass and then runs the checks one form at
// a time. The order matters: the portable table has to be ready before any check, and the wrong
// forms must be in t before checkdsp_func is asked about an entry. Where it returns null, that
// form is skipped.
void check_mc() {
  mc_function_t t;
  mc_init(checkdsp_cpu(), &t);
  mc_init(0, &portable);
  // checkdsp_inject is called once for each wrong form planted, so a case that replaces two
  // entries calls it twice. With any other pass number the table stays as mc_init left it.
  switch (checkdsp_fault_pass()) {
    case 1:
      t.mc_luma = wrong_mc_luma;
      checkdsp_inject();
      break;
    case 2:
      t.avg[BLOCK_8x4] = wrong_avg;
      checkdsp_inject();
      break;
    case 3:
      t.hpel_filter = wrong_hpel;
      checkdsp_inject();
      break;
    case 4:
      t.weight[2] = wrong_weight8;
      checkdsp_inject();
      break;
    case 5:
      t.mbtree_propagate_cost = wrong_propagate;
      t.integral_init8h = wrong_integral8h;
      checkdsp_inject();
      checkdsp_inject();
      break;
  }

  if (auto ref = checkdsp_func(t.mc_luma, "mc_luma"))
    check_luma<false>(ref, t.mc_luma, nullptr, nullptr);
  if (auto ref = checkdsp_func(t.get_ref, "get_ref"))
    check_luma<true>(nullptr, nullptr, ref, t.get_ref);
  if (auto ref = checkdsp_func(t.mc_chroma, "mc_chroma")) check_chroma(ref, t.mc_chroma);
  // Indexed by block size like avg, block_width and block_height, so the names must keep the order
  // of the BLOCK_ constants.
  static const char *const size_names[BLOCK_COUNT] = {"16x16", "16x8", "8x16", "8x8", "8x4", "4x8",
                                                      "4x4",   "4x16", "4x2",  "2x8", "2x4", "2x2"};
  for (int i = 0; i < BLOCK_COUNT; i++)
    if (auto ref = checkdsp_func(t.avg[i], "avg_%s", size_names[i])) check_avg(ref, t.avg[i], i);
  for (int i : {BLOCK_16x16, BLOCK_8x8, BLOCK_4x4})
    if (auto ref = checkdsp_func(t.copy[i], "copy_%s", size_names[i]))
      check_copy(ref, t.copy[i], block_width[i], true);
  if (auto ref = checkdsp_func(t.copy_16x16_unaligned, "copy_16x16_unaligned"))
    check_copy(ref, t.copy_16x16_unaligned, 16, false);
  check_interleave(t);
  check_plane_copies(t);
  if (auto ref = checkdsp_func(t.hpel_filter, "hpel_filter")) check_hpel(ref, t.hpel_filter);
  check_prefetch(t);
  check_memory(t);
  if (auto ref = checkdsp_func(t.integral_init4h, "integral_init4h"))
    check_integral_h(ref, t.integral_init4h, 4);
  if (auto ref = checkdsp_func(t.integral_init8h, "integral_init8h"))
    check_integral_h(ref, t.integral_init8h, 8);
  if (auto ref = checkdsp_func(t.integral_init4v, "integral_init4v"))
    check_integral_4v(ref, t.integral_init4v);
  if (auto ref = checkdsp_func(t.integral_init8v, "integral_init8v"))
    check_integral_8v(ref, t.integral_init8v);
  if (auto ref = checkdsp_func(t.downscale_half, "downscale_half"))
    check_downscale(ref, t.downscale_half);
  if (auto ref = checkdsp_func(t.plane_sum_sqr, "plane_sum_sqr")) check_plane_sum_sqr(ref, t.plane_sum_sqr);
  // Widths of the weighting classes in table order, used for names and messages. Class 2 is the
  // 8-wide one, which is why the wrong form for width 8 goes into weight[2].
  static const int class_width[MC_WEIGHT_CLASSES] = {2, 4, 8, 12, 16, 20};
  for (int c = 0; c < MC_WEIGHT_CLASSES; c++) {
    if (auto ref = checkdsp_func(t.weight[c], "weight_w%d", class_width[c]))
      check_weight_form(ref, t.weight[c], class_width[c], 0);
    if (auto ref = checkdsp_func(t.offset_add[c], "offset_add_w%d", class_width[c]))
      check_weight_form(ref, t.offset_add[c], class_width[c], 1);
    if (auto ref = checkdsp_func(t.offset_sub[c], "offset_sub_w%d", class_width[c]))
      check_weight_form(ref, t.offset_sub[c], class_width[c], -1);
  }
  // The returned form is not needed, as the check calls the hooks of both tables itself.
  if (checkdsp_func(t.weight_cache, "weight_cache")) check_weight_cache(t);
  if (auto ref = checkdsp_func(t.mbtree_propagate_cost, "mbtree_propagate_cost"))
    check_propagate(ref, t.mbtree_propagate_cost);
}

}  // namespace

CHECKDSP_FAMILY("mc", check_mc);
