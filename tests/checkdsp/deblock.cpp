// checkdsp family: deblocking edge filters and boundary strengths.
#include "dsp/deblock.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tests/checkdsp/checkdsp.h"

namespace {

deblock_function_t portable;

// Lines across an edge drawn so that the filter's decisions go both ways:
// each side a gentle random slope, a gap around alpha and slopes around
// beta. Extreme inputs: samples 0 and 255 with gaps just under alpha.
int clip_sample(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

void make_line(int v[8], int alpha, int beta, bool extreme) {
  if (extreme) {
    const int lo = checkdsp_rand_range(0, 1) ? 0 : 255 - alpha + 1;
    for (int i = 0; i < 4; i++) v[i] = lo;
    for (int i = 4; i < 8; i++) v[i] = clip_sample(lo + alpha - 1);
    if (checkdsp_rand_range(0, 1)) {
      for (int i = 0; i < 8; i++) v[i] = 255 - v[i];
    }
    return;
  }
  const int p0 = checkdsp_rand_range(0, 255);
  const int gap = checkdsp_rand_range(-alpha - 3, alpha + 3);
  v[3] = p0;
  v[4] = clip_sample(p0 + gap);
  for (int i = 2; i >= 0; i--)
    v[i] = clip_sample(v[i + 1] + checkdsp_rand_range(-beta - 2, beta + 2));
  for (int i = 5; i < 8; i++)
    v[i] = clip_sample(v[i - 1] + checkdsp_rand_range(-beta - 2, beta + 2));
}

// An edge area: `lines` lines (plus 4 more, which no form may touch) across
// the edge at the centre, in a guarded plane with an odd stride. `unit` is
// the distance of two samples of one component across a vertical edge
// (2 for interleaved chroma, whose components are drawn independently).
struct edge_area {
  checkdsp_plane plane;
  int dir, unit;
  edge_area(int dir_, int unit_) : plane(48, 48), dir(dir_), unit(unit_) {}
  uint8_t *edge() { return plane.origin() + 16 * plane.stride + 16; }
  void fill(int alpha, int beta, bool extreme) {
    plane.fill(CHECKDSP_RANDOM);
    const int along_count = 24;  // more lines than any form filters
    for (int l = 0; l < along_count; l++)
      for (int c = 0; c < unit; c++) {
        int v[8];
        make_line(v, alpha, beta, extreme);
        for (int i = 0; i < 8; i++) {
          const int across = i - 4;
          uint8_t *p = dir ? edge() + across * plane.stride + l
                           : edge() + l * plane.stride + across * unit + c;
          *p = (uint8_t)v[i];
        }
      }
  }
};

// Thresholds as the edge routine draws them: an index (QP plus offset, 16 to
// 63, where alpha and beta are non-zero), its alpha and beta, and a tC0 per
// quarter for random strengths (bS 0 gives -1).
struct params_t {
  int index, alpha, beta;
  int8_t tc0[4];
  void draw(bool extreme) {
    index = extreme ? 51 + DEBLOCK_INDEX_PAD : checkdsp_rand_range(16, 51 + DEBLOCK_INDEX_PAD);
    alpha = deblock_alpha(index);
    beta = deblock_beta(index);
    for (int i = 0; i < 4; i++)
      tc0[i] = (int8_t)deblock_tc0(index, extreme ? 3 : checkdsp_rand_range(0, 3));
  }
};

template <typename F>
void check_edge(F ref, F tested, int dir, int unit) {
  edge_area r(dir, unit), n(dir, unit);
  params_t p;
  for (int t = 0; t < 64; t++) {
    const bool extreme = t >= 56;
    p.draw(extreme);
    r.fill(p.alpha, p.beta, extreme);
    n.plane.copy_from(r.plane);
    if constexpr (std::is_same_v<F, deblock_inter_t>) {
      ref(r.edge(), r.plane.stride, p.alpha, p.beta, p.tc0);
      tested(n.edge(), n.plane.stride, p.alpha, p.beta, p.tc0);
    } else {
      ref(r.edge(), r.plane.stride, p.alpha, p.beta);
      tested(n.edge(), n.plane.stride, p.alpha, p.beta);
    }
    char what[96];
    snprintf(what, sizeof(what), "%sindex %d (alpha %d, beta %d), tc0 %d %d %d %d",
             extreme ? "extreme samples, " : "", p.index, p.alpha, p.beta, p.tc0[0], p.tc0[1],
             p.tc0[2], p.tc0[3]);
    if (r.plane.compare(n.plane, what)) return;
  }
  p.draw(false);
  r.fill(p.alpha, p.beta, false);
  if constexpr (std::is_same_v<F, deblock_inter_t>)
    checkdsp_bench([&] { ref(r.edge(), r.plane.stride, p.alpha, p.beta, p.tc0); },
                   [&] { tested(n.edge(), n.plane.stride, p.alpha, p.beta, p.tc0); });
  else
    checkdsp_bench([&] { ref(r.edge(), r.plane.stride, p.alpha, p.beta); },
                   [&] { tested(n.edge(), n.plane.stride, p.alpha, p.beta); });
}

void check_strength(deblock_strength_t ref, deblock_strength_t tested) {
  uint8_t nnz[DEBLOCK_CACHE_SIZE];
  int8_t refs[2][DEBLOCK_CACHE_SIZE];
  int16_t mv[2][DEBLOCK_CACHE_SIZE][2];
  struct guarded_bs {
    deblock_bs_t bs;
    uint8_t guard[16];
  } r, n;
  for (int t = 0; t < 400; t++) {
    const int mvy_limit = t & 1 ? 2 : 4, bframe = (t >> 1) & 1;
    const int spread = t % 5;  // from all-equal caches to wildly different ones
    for (int i = 0; i < DEBLOCK_CACHE_SIZE; i++) {
      nnz[i] = (uint8_t)(checkdsp_rand_range(0, 7) < spread ? checkdsp_rand_range(1, 16) : 0);
      for (int l = 0; l < 2; l++) {
        refs[l][i] = (int8_t)(checkdsp_rand_range(0, 4) < spread ? checkdsp_rand_range(-1, 3) : 0);
        for (int c = 0; c < 2; c++)
          mv[l][i][c] = (int16_t)(spread == 4 ? checkdsp_rand_range(-2048, 2047)
                                              : checkdsp_rand_range(-spread - 1, spread + 1));
      }
    }
    memset(&r, CHECKDSP_CANARY, sizeof(r));
    memset(&n, CHECKDSP_CANARY, sizeof(n));
    ref(nnz, refs, mv, r.bs, mvy_limit, bframe);
    tested(nnz, refs, mv, n.bs, mvy_limit, bframe);
    const ptrdiff_t d = checkdsp_first_diff(&r, &n, sizeof(r));
    if (d >= 0) {
      if (d >= (ptrdiff_t)sizeof(r.bs))
        return checkdsp_fail("vertical limit %d, B %d: wrote past the strengths", mvy_limit,
                             bframe);
      return checkdsp_fail("vertical limit %d, B %d: bs[%td][%td][%td] is %d, portable %d",
                           mvy_limit, bframe, d / 16, d / 4 % 4, d % 4, (&n.bs[0][0][0])[d],
                           (&r.bs[0][0][0])[d]);
    }
  }
  checkdsp_bench([&] { ref(nnz, refs, mv, r.bs, 4, 1); },
                 [&] { tested(nnz, refs, mv, n.bs, 4, 1); });
}

// Self-check forms: each must be reported.
void wrong_luma_v(uint8_t *pix, intptr_t stride, int alpha, int beta, const int8_t tc0[4]) {
  // The normal filter without the p1 correction: only p0 and q0 move.
  uint8_t keep[16];
  for (int y = 0; y < 16; y++) keep[y] = pix[y * stride - 2];
  portable.luma[0](pix, stride, alpha, beta, tc0);
  for (int y = 0; y < 16; y++) pix[y * stride - 2] = keep[y];
}
void wrong_chroma_intra_h(uint8_t *pix, intptr_t stride, int alpha, int beta) {
  portable.luma_intra[1](pix, stride, alpha, beta);  // luma forms on chroma
}
void wrong_strength(const uint8_t nnz[DEBLOCK_CACHE_SIZE], const int8_t ref[2][DEBLOCK_CACHE_SIZE],
                    const int16_t mv[2][DEBLOCK_CACHE_SIZE][2], deblock_bs_t bs, int mvy_limit,
                    int bframe) {
  (void)bframe;
  portable.strength(nnz, ref, mv, bs, mvy_limit, 0);  // list 1 never looked at
}
void wrong_luma_mbaff(uint8_t *pix, intptr_t stride, int alpha, int beta, const int8_t tc0[4]) {
  portable.luma[0](pix, stride, alpha, beta, tc0);  // 16 rows instead of 8
}

void check_deblock() {
  deblock_function_t t;
  deblock_init(checkdsp_cpu(), &t);
  deblock_init(0, &portable);
  switch (checkdsp_fault_pass()) {
    case 1:
      t.luma[0] = wrong_luma_v;
      t.chroma_intra[1] = wrong_chroma_intra_h;
      checkdsp_inject();
      checkdsp_inject();
      break;
    case 2:
      t.strength = wrong_strength;
      t.luma_mbaff = wrong_luma_mbaff;
      checkdsp_inject();
      checkdsp_inject();
      break;
  }
  const char *const dirs[2] = {"v", "h"};  // vertical and horizontal edges
  for (int d = 0; d < 2; d++) {
    if (auto ref = checkdsp_func(t.luma[d], "deblock_luma_%s", dirs[d]))
      check_edge(ref, t.luma[d], d, 1);
    if (auto ref = checkdsp_func(t.luma_intra[d], "deblock_luma_intra_%s", dirs[d]))
      check_edge(ref, t.luma_intra[d], d, 1);
  }
  if (auto ref = checkdsp_func(t.chroma[1], "deblock_chroma_h")) check_edge(ref, t.chroma[1], 1, 1);
  if (auto ref = checkdsp_func(t.chroma_intra[1], "deblock_chroma_intra_h"))
    check_edge(ref, t.chroma_intra[1], 1, 1);
  const struct {
    deblock_inter_t normal;
    deblock_intra_t strong;
    const char *name;
  } vertical[] = {
      {t.chroma_420_v, t.chroma_420_intra_v, "chroma_420_v"},
      {t.chroma_422_v, t.chroma_422_intra_v, "chroma_422_v"},
      {t.chroma_420_mbaff, t.chroma_420_intra_mbaff, "chroma_420_mbaff"},
      {t.chroma_422_mbaff, t.chroma_422_intra_mbaff, "chroma_422_mbaff"},
  };
  for (const auto &v : vertical) {
    if (auto ref = checkdsp_func(v.normal, "deblock_%s", v.name)) check_edge(ref, v.normal, 0, 2);
    if (auto ref = checkdsp_func(v.strong, "deblock_%s_intra", v.name))
      check_edge(ref, v.strong, 0, 2);
  }
  if (auto ref = checkdsp_func(t.luma_mbaff, "deblock_luma_mbaff"))
    check_edge(ref, t.luma_mbaff, 0, 1);
  if (auto ref = checkdsp_func(t.luma_intra_mbaff, "deblock_luma_intra_mbaff"))
    check_edge(ref, t.luma_intra_mbaff, 0, 1);
  if (auto ref = checkdsp_func(t.strength, "deblock_strength")) check_strength(ref, t.strength);
}

}  // namespace

CHECKDSP_FAMILY("deblock", check_deblock);
