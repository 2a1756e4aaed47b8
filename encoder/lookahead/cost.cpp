// Frame cost estimation on the half-resolution planes: intra, P and B estimates per macroblock and per row, cached in the frame records.
#include "encoder/lookahead/cost.h"

#include <string.h>

#include "base/mem.h"
#include "base/osdep.h"
#include "encoder/analyse/costs.h"
#include "encoder/lookahead/lookahead_frame.h"
#include "encoder/lookahead/weights.h"

namespace {

// Vectors of an unsearched array start with this x component.
constexpr int16_t MV_UNSEARCHED = 0x7FFF;

}  // namespace

// One band of macroblock rows of one evaluation, with its own search
// context, accumulators and working blocks.
struct lowres_band_t {
  lowres_search_t *s;
  me_context_t me;
  lorv_frame_t **frames;
  int p0, p1, b;
  int dsf;             // distance scale factor of b between p0 and p1 (256 = at p1)
  int search[2];       // lists to search
  const mc_weight_t *weight;  // list-0 weight of a P evaluation, or null
  int start, end;      // rows [start, end)
  // The sums take in scored macroblocks only, while row costs and per-macroblock records go
  // straight into the frame. Each band adds to its own copy, so no locking is needed until
  // frame_cost adds the bands up.
  int64_t cost, cost_aq, intra_count;
  int64_t intra, intra_aq;
  alignas(16) uint8_t fenc[SRC_STRIDE * 8];
  alignas(16) uint8_t pred[2][SRC_STRIDE * 8];
  alignas(16) uint8_t blend[SRC_STRIDE * 8];
  alignas(16) uint8_t fdec[REC_STRIDE * 9 + 16];
  alignas(16) uint8_t edge[INTRA_8x8_EDGE_SIZE + 12];
};

static void band_worker_start(void *) { lorv_thread_name("lorv-band"); }

// Must agree with the scored flag that band_cost passes on, since frame_cost divides by this
// count. A 5x4 grid gives 3 * 2 = 6, a 2x10 grid all 20.
int lowres_scored_mb_count(int mb_width, int mb_height) {
  return mb_width < 3 || mb_height < 3 ? mb_width * mb_height : (mb_width - 2) * (mb_height - 2);
}

int lowres_search_init(lowres_search_t *s, const lorv_param_t *param, const lowres_tables_t *tables, int mb_width,
                       int mb_height, int threads) {
  // Clearing first lets the fail path hand a half-built context to lowres_search_free, with the
  // members not yet set being null.
  memset(s, 0, sizeof(*s));
  s->pixf = tables->pixf;
  s->metric = tables->metric;
  // Comparing function pointers tells which metric is in use, so that the three-way intra
  // comparison yields costs on the same scale as mode_cmp.
  s->intra_cmp3_8x8c =
      s->metric->mode_cmp[BLOCK_8x8] == s->pixf->satd[BLOCK_8x8] ? s->pixf->intra_satd3_8x8c : s->pixf->intra_sad3_8x8c;
  s->mc = tables->mc;
  s->predict = tables->predict;
  s->mv_cost = tables->mv_cost_qp12;
  s->lambda = 1;
  s->mb_width = mb_width;
  s->mb_height = mb_height;
  s->bframes = param->bframes < 0 ? 0 : param->bframes > LORV_BFRAME_MAX ? LORV_BFRAME_MAX : param->bframes;
  s->b_bias = param->b_bias;
  s->subme = param->subme;
  s->weightb = param->weightb;
  s->weightp = param->weightp;
  s->aq = param->aq_mode > 0;
  s->vbv = param->vbv_bufsize > 0;
  s->edges = param->mbtree || s->vbv;
  // An explicit slice count wins; otherwise the macroblock limit is turned into a count, rounded
  // up. 8160 macroblocks at 1000 per slice give (8160 + 999) / 1000 = 9.
  s->slices = param->slices > 0 ? param->slices
              : param->slice_max_mbs > 0
                  ? (int)(((int64_t)mb_width * mb_height + param->slice_max_mbs - 1) / param->slice_max_mbs)
                  : 1;
  const int csp = param->csp & LORV_CSP_MASK;
  s->chroma_format = csp >= LORV_CSP_I444 ? 3 : csp >= LORV_CSP_I422 ? 2 : 1;
  s->chroma_v_shift = s->chroma_format == 1;

  // Diamond stays diamond, everything else searches a hexagon.
  const int method = param->subme > 1 ? (param->me < LORV_ME_HEX ? param->me : LORV_ME_HEX) : LORV_ME_DIA;
  const int subme = param->subme > 1 ? 4 : 2;
  if (me_context_init(&s->me, s->pixf, s->metric, s->mc, method, param->me_range, subme, 0, s->chroma_format, 0)) goto fail;

  // No more bands than rows, so that the split in frame_cost gives each band at least one row.
  s->threads = threads < 1 ? 1 : threads > mb_height ? mb_height : threads;
  s->band = (lowres_band_t *)lorv_calloc(sizeof(lowres_band_t) * (size_t)s->threads);
  if (!s->band) goto fail;
  if (s->threads > 1 && pool_init(&s->pool, s->threads, band_worker_start, nullptr)) goto fail;
  {
    // The motion-compensated luma reference and the chroma rows of the
    // decision-mode weight search (the weighted reference is allocated at
    // its first use, with the stride of the frames' planes).
    const int lw = 8 * mb_width, lh = 8 * mb_height;
    s->mc_luma = (uint8_t *)lorv_malloc((size_t)lw * (size_t)lh);
    const int cw = s->chroma_format == 3 ? 16 * mb_width : 8 * mb_width;
    const int ch = (16 * mb_height) >> s->chroma_v_shift;
    // Four areas side by side, each rounded up to 16 bytes: 45 macroblocks in 4:2:0 make 360,
    // rounded to 368, so the stride is 1472.
    s->mc_chroma_stride = 4 * (intptr_t)((cw + 15) & ~15);
    s->mc_chroma = (uint8_t *)lorv_malloc((size_t)s->mc_chroma_stride * (size_t)ch);
    if (!s->mc_luma || !s->mc_chroma) goto fail;
  }
  return 0;
fail:
  lowres_search_free(s);
  return -1;
}

void lowres_search_free(lowres_search_t *s) {
  // The pool goes before the bands, because its jobs point into them. Pointers are reset
  // afterwards so that none is left dangling.
  pool_delete(s->pool);
  s->pool = nullptr;
  me_context_free(&s->me);
  lorv_free(s->band);
  lorv_free(s->weight_buffer);
  lorv_free(s->mc_luma);
  lorv_free(s->mc_chroma);
  s->band = nullptr;
  s->weight_buffer = s->mc_luma = s->mc_chroma = nullptr;
}

static inline int clip(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
static inline int median3(int a, int b, int c) {
  int lo = a < b ? a : b, hi = a < b ? b : a;
  return c < lo ? lo : c > hi ? hi : c;
}

// The 8x8 prediction of one list at a quarter-sample vector: at half-sample
// precision (subme <= 1) the half-sample plane of bit 1 of each component,
// otherwise the full quarter-sample fetch.
static const uint8_t *bidir_fetch(const lowres_search_t *s, lorv_frame_t *ref, intptr_t offset, const int16_t mv[2],
                                  uint8_t *buf, intptr_t *stride) {
  const intptr_t rs = ref->la->lowres_stride;
  if (s->subme <= 1) {
    // Bit 0 of the index selects the horizontal half-sample shift and bit 1 the vertical one. The
    // vector (6, -2) means 1.5 right and 0.5 up: plane 3, one column right and one row up, as the
    // shifts round towards minus infinity. The lowest bit of a component is ignored here.
    const int plane = ((mv[0] >> 1) & 1) + 2 * ((mv[1] >> 1) & 1);
    *stride = rs;
    return ref->la->lowres[plane] + offset + (mv[1] >> 2) * rs + (mv[0] >> 2);
  }
  uint8_t *planes[4];
  for (int k = 0; k < 4; k++) planes[k] = ref->la->lowres[k] + offset;
  *stride = SRC_STRIDE;
  // Callers must use the returned pointer and stride; in the half-sample case above the result
  // lies in the reference plane and buf stays untouched.
  return s->mc->get_ref(buf, stride, planes, rs, mv[0], mv[1], 8, 8, nullptr);
}

// Bi-prediction of (mv0, mv1) with weight w; replaces the best when cheaper.
static void try_bidir(lowres_band_t *band, intptr_t offset, const int16_t mv0[2], const int16_t mv1[2], int w,
                      int penalty, int *best, int *lists) {
  const lowres_search_t *s = band->s;
  intptr_t st0, st1;
  const uint8_t *src0 = bidir_fetch(s, band->frames[band->p0], offset, mv0, band->pred[0], &st0);
  const uint8_t *src1 = bidir_fetch(s, band->frames[band->p1], offset, mv1, band->pred[1], &st1);
  uint8_t *dst = band->blend;
  s->mc->avg[BLOCK_8x8](dst, SRC_STRIDE, src0, st0, src1, st1, w);
  int cost = penalty * s->lambda + s->metric->mode_cmp[BLOCK_8x8](band->fenc, SRC_STRIDE, dst, SRC_STRIDE);
  // A tie keeps the earlier candidate. The value 3 joins list 0 (1) and list 1 (2) and ends up in
  // the top bits of the macroblock record.
  if (cost < *best) {
    *best = cost;
    *lists = 3;
  }
}

// Intra estimate of the block: the best of the chroma-style DC, horizontal
// and vertical predictions, with subme > 1 also plane and the six
// directional 8x8 luma modes.
static int intra_estimate(lowres_band_t *band, const uint8_t *src, intptr_t stride) {
  const lowres_search_t *s = band->s;
  uint8_t *rec = band->fdec + REC_STRIDE + 8;
  // The neighbours come from the source plane, as nothing has been reconstructed at this stage.
  // The 17 bytes are the corner, 8 above and 8 above right, so blocks at the picture edge read
  // samples outside it and the plane needs a border there.
  memcpy(rec - REC_STRIDE - 1, src - stride - 1, 17);
  for (int y = 0; y < 8; y++) rec[y * REC_STRIDE - 1] = src[y * stride - 1];
  int res[3];
  s->intra_cmp3_8x8c(band->fenc, rec, res);
  int icost = res[0] < res[1] ? res[0] : res[1];
  if (res[2] < icost) icost = res[2];
  if (s->subme > 1) {
    s->predict->predict_8x8c[INTRA_CHROMA_PLANE](rec);
    int c = s->metric->mode_cmp[BLOCK_8x8](band->fenc, SRC_STRIDE, rec, REC_STRIDE);
    if (c < icost) icost = c;
    // The neighbours are filtered once into edge, which then serves all the directional modes;
    // each prediction overwrites only the previous one in rec.
    s->predict->predict_8x8_filter(rec, band->edge, INTRA_NB_LEFT | INTRA_NB_TOP | INTRA_NB_TOPRIGHT | INTRA_NB_TOPLEFT,
                                   INTRA_NB_LEFT | INTRA_NB_TOP | INTRA_NB_TOPRIGHT);
    for (int m = INTRA_NxN_DDL; m <= INTRA_NxN_HU; m++) {
      s->predict->predict_8x8[m](rec, band->edge);
      c = s->metric->mode_cmp[BLOCK_8x8](band->fenc, SRC_STRIDE, rec, REC_STRIDE);
      if (c < icost) icost = c;
    }
  }
  // The result already holds the block bias that macroblock_cost adds to inter costs later, so
  // intra is handicapped by the penalty alone: a raw 100 becomes 100 + 5 + 4 = 109.
  return icost + LOWRES_PENALTY * s->lambda + LOWRES_BLOCK_BIAS;
}

static inline int aq_weighted(int cost, const uint16_t *factor, int i) {
  // The factor is 8-bit fixed point with 256 as neutral: cost 100 with factor 384 gives (38400 +
  // 128) >> 8 = 150. A null factor, used when adaptive quantisation is off, leaves the cost
  // unchanged.
  return factor ? (cost * factor[i] + 128) >> 8 : cost;
}

// Tries the inter candidates, then intra where it is allowed, and records the cheapest. An
// unscored macroblock still gets its vectors, row cost and record; it is only left out of the band
// sums.
static void macroblock_cost(lowres_band_t *band, int x, int y, bool scored) {
  const lowres_search_t *s = band->s;
  const int w = s->mb_width, h = s->mb_height, i = x + y * w;
  const int p0 = band->p0, p1 = band->p1, b = band->b;
  lorv_frame_t *fenc = band->frames[b];
  const intptr_t stride = fenc->la->lowres_stride;
  const intptr_t offset = 8 * (x + y * stride);
  const uint16_t *factor = s->aq ? fenc->la->inv_qscale_factor : nullptr;
  s->mc->copy[BLOCK_8x8](band->fenc, SRC_STRIDE, fenc->la->lowres[0] + offset, stride, 8);

  int best = COST_MAX, lists = 0;
  if (p0 != p1) {
    // Vector range, in half-resolution samples, then quarter samples.
    me_context_t *me = &band->me;
    // A block may move 4 samples past the picture edge in whole samples, and the quarter-sample
    // limits add 8 more. At x = 0 that is -4 and 4 * (-4 - 8) = -48.
    const int fmin[2] = {-8 * x - 4, -8 * y - 4}, fmax[2] = {8 * (w - x - 1) + 4, 8 * (h - y - 1) + 4};
    for (int c = 0; c < 2; c++) {
      me->mv_min_fpel[c] = fmin[c];
      me->mv_max_fpel[c] = fmax[c];
      me->mv_min[c] = 4 * (fmin[c] - 8);
      me->mv_max[c] = 4 * (fmax[c] + 8);
    }
    int16_t mv[2][2] = {{0, 0}, {0, 0}};
    const bool bframe = b < p1;
    if (bframe) {
      // The weight is in 64ths and falls as b moves towards p1: dsf 64 gives 48, dsf 128 gives the
      // even 32.
      const int wb = s->weightb ? 64 - band->dsf / 4 : 32;
      int16_t mvr[2] = {0, 0};
      int16_t(*mvr_list)[2] = band->frames[p1]->la->lowres_mv[0][p1 - p0 - 1];
      // The vectors of p1 towards p0 exist only if that P evaluation has already run; otherwise
      // the zero vector stands in.
      if (mvr_list[0][0] != MV_UNSEARCHED) {
        mvr[0] = mvr_list[i][0];
        mvr[1] = mvr_list[i][1];
      }
      int16_t pred[2][2];
      for (int c = 0; c < 2; c++) {
        // Splits the vector of p1 in proportion to time: 16 with dsf 64 gives v0 = (1024 + 128) >>
        // 8 = 4 and v1 = 4 - 16 = -12.
        int v0 = (mvr[c] * band->dsf + 128) >> 8;
        int v1 = v0 - mvr[c];
        v0 = clip(v0, me->mv_min[c], me->mv_max[c]);
        v1 = clip(v1, me->mv_min[c], me->mv_max[c]);
        if (s->subme <= 1) {
          // Half-sample fetches cannot use the quarter-sample bit, so it is dropped.
          v0 &= ~1;
          v1 &= ~1;
        }
        pred[0][c] = (int16_t)v0;
        pred[1][c] = (int16_t)v1;
      }
      try_bidir(band, offset, pred[0], pred[1], wb, 0, &best, &lists);
      if (pred[0][0] | pred[0][1] | pred[1][0] | pred[1][1]) {
        static const int16_t zero[2] = {0, 0};
        try_bidir(band, offset, zero, zero, wb, 0, &best, &lists);
      }
    }
    for (int l = 0; l < (bframe ? 2 : 1); l++) {
      lorv_frame_t *ref = band->frames[l ? p1 : p0];
      const int dist = l ? p1 - b : b - p0;
      int16_t(*mvs)[2] = fenc->la->lowres_mv[l][dist - 1];
      int *costs = fenc->la->lowres_mv_cost[l][dist - 1];
      // Without a search, the vectors and costs of an earlier evaluation at the same distance are
      // reused; they do not depend on the other reference of the current one.
      if (band->search[l]) {
        // Neighbours already visited by the backward walk.
        int16_t mvc[4][2];
        int count = 0;
        auto add = [&](int j) {
          mvc[count][0] = mvs[j][0];
          mvc[count][1] = mvs[j][1];
          count++;
        };
        const int xmax = w - 2 + (s->edges || w <= 2 || h <= 2);
        const int ymax = h - 2 + (s->edges || w <= 2 || h <= 2);
        if (x < xmax) add(i + 1);
        // Rows below the band belong to another worker that may be writing them, so they are not
        // read. The vectors found can therefore vary with the number of bands.
        if (y < band->end - 1 && y < ymax) {
          add(i + w);
          if (x > 0) add(i + w - 1);
          if (x < xmax) add(i + w + 1);
        }
        int16_t start[2] = {0, 0};
        if (count == 1) {
          start[0] = mvc[0][0];
          start[1] = mvc[0][1];
        } else if (count >= 2) {
          // With two neighbours the third operand is zero, so 4 and 10 give 4. With four, the last
          // is only a search candidate and has no say in the start vector.
          for (int c = 0; c < 2; c++)
            start[c] = (int16_t)median3(mvc[0][c], mvc[1][c], count > 2 ? mvc[2][c] : 0);
        }
        const uint8_t *full = l == 0 && band->weight ? fenc->la->weighted_lowres : ref->la->lowres[0];
        int cost;
        int16_t found[2] = {0, 0};
        // Only a zero start vector can earn the shortcut: if the unmoved block costs less than the
        // threshold, the search is skipped. Any other start is given the threshold itself, which
        // forces the search.
        int cost0 = !start[0] && !start[1]
                        ? s->metric->mode_cmp[BLOCK_8x8](band->fenc, SRC_STRIDE, full + offset, stride)
                        : LOWRES_SKIP_THRESHOLD;
        if (cost0 < LOWRES_SKIP_THRESHOLD) {
          cost = cost0;
        } else {
          me_result_t m;
          memset(&m, 0, sizeof(m));
          m.pixel = BLOCK_8x8;
          m.fenc[0] = band->fenc;
          for (int k = 0; k < 4; k++) m.ref[k] = ref->la->lowres[k] + offset;
          m.ref_weighted = l == 0 && band->weight ? fenc->la->weighted_lowres + offset : nullptr;
          m.weight = l == 0 ? band->weight : nullptr;
          // The stride of the coded frame is applied to the reference too, so all frames must
          // share one half-resolution stride.
          m.stride = stride;
          m.mvp[0] = start[0];
          m.mvp[1] = start[1];
          m.mv_cost = s->mv_cost;
          me_search(me, &m, mvc, count, nullptr);
          found[0] = m.mv[0];
          found[1] = m.mv[1];
          // Takes off the table's price for two zero components. A non-zero vector then pays the
          // flat penalty instead.
          cost = m.cost - 2 * s->mv_cost[0];
          if (found[0] | found[1]) cost += LOWRES_PENALTY * s->lambda;
        }
        mvs[i][0] = found[0];
        mvs[i][1] = found[1];
        costs[i] = cost;
      }
      mv[l][0] = mvs[i][0];
      mv[l][1] = mvs[i][1];
      if (costs[i] < best) {
        best = costs[i];
        lists = l + 1;
      }
    }
    // The zero pair was already tried above without a penalty, so repeating it could not win.
    if (bframe && (mv[0][0] | mv[0][1] | mv[1][0] | mv[1][1]))
      try_bidir(band, offset, mv[0], mv[1], s->weightb ? 64 - band->dsf / 4 : 32, LOWRES_PENALTY, &best, &lists);
  }

  // Runs until an evaluation with b == p1 sets intra_done. A B evaluation leaves the flag unset,
  // so the next one computes the same estimates again.
  if (!fenc->la->intra_done) {
    int icost = intra_estimate(band, fenc->la->lowres[0] + offset, stride);
    fenc->la->intra_cost[i] = (uint16_t)(icost < 0xFFFF ? icost : 0xFFFF);
    int icost_aq = aq_weighted(icost, factor, i);
    // An intra-only evaluation counts the same estimate as its best cost below.
    if (s->vbv && p0 != p1) fenc->la->row_cost[0][0][y] += icost_aq;
    if (scored) {
      band->intra += icost;
      band->intra_aq += icost_aq;
    }
  }

  best += LOWRES_BLOCK_BIAS;
  // Intra competes in P and intra-only evaluations, not in B-frames. With p0 == p1 no inter
  // candidate was tried, so the intra estimate is taken.
  if (b == p1 && fenc->la->intra_cost[i] < best) {
    best = fenc->la->intra_cost[i];
    lists = 0;
    if (scored) band->intra_count++;
  }
  const int best_aq = aq_weighted(best, factor, i);
  if (s->vbv) fenc->la->row_cost[b - p0][p1 - b][y] += best_aq;
  if (scored) {
    band->cost += best;
    band->cost_aq += best_aq;
  }
  // The low 14 bits hold the cost, capped at 16383, and the top two the lists used: cost 500 from
  // list 0 is stored as 500 + 16384 = 16884.
  fenc->la->mb_cost[b - p0][p1 - b][i] = (uint16_t)((best < 16383 ? best : 16383) + (lists << 14));
}

static void *band_cost(void *arg) {
  lowres_band_t *band = (lowres_band_t *)arg;
  lowres_search_t *s = band->s;
  const int64_t start = lorv_thread_cpu_time();
  const int w = s->mb_width, h = s->mb_height;
  const int small = w <= 2 || h <= 2;
  const int edges = s->edges || small;
  // Without edges the walk covers rows 1 to h - 2, with them 0 to h - 1, in both cases cut to the
  // band. A band holding only an excluded row does nothing.
  const int ymax = band->end - 1 < h - 2 + edges ? band->end - 1 : h - 2 + edges;
  const int ymin = band->start > 1 - edges ? band->start : 1 - edges;
  // Backwards, so that the vectors found serve as predictors of the
  // full-resolution search, which walks forwards.
  for (int y = ymax; y >= ymin; y--)
    for (int x = w - 2 + edges; x >= 1 - edges; x--)
      macroblock_cost(band, x, y, small || (x > 0 && x < w - 1 && y > 0 && y < h - 1));
  __atomic_add_fetch(&s->band_cpu_time, lorv_thread_cpu_time() - start, __ATOMIC_RELAXED);
  return nullptr;
}

int frame_cost(lowres_search_t *s, lorv_frame_t **frames, int p0, int p1, int b, int intra_penalty) {
  lorv_frame_t *fenc = frames[b];
  const int d0 = b - p0, d1 = p1 - b;
  int score = fenc->la->cost_est[d0][d1];
  // A negative score means not yet estimated. With VBV, a first row cost of -1 also forces a run,
  // since the row costs are needed as well.
  if (score < 0 || (s->vbv && fenc->la->row_cost[d0][d1][0] == -1)) {
    const int64_t start = lorv_mdate();
    // The tests against p0 and p1 come first because a distance of 0 would index the vector arrays
    // at -1.
    int search[2] = {b != p0 && fenc->la->lowres_mv[0][d0 - 1][0][0] == MV_UNSEARCHED,
                     b != p1 && fenc->la->lowres_mv[1][d1 - 1][0][0] == MV_UNSEARCHED};
    const mc_weight_t *weight = nullptr;
    // Weights are looked for only when list 0 of a P-frame is about to be searched; later
    // evaluations reuse the costs found with them.
    if (search[0] && s->weightp && b == p1) {
      weights_analyse(s, fenc, frames[p0], 1);
      if (frame_weight_is_set(&fenc->weight[0][0])) weight = fenc->weight[0];
    }
    // Marks the list as searched. The walk cannot be relied on for this, as it never visits
    // macroblock 0 when the outer ring is left out.
    if (search[0]) fenc->la->lowres_mv[0][d0 - 1][0][0] = 0;
    if (search[1]) fenc->la->lowres_mv[1][d1 - 1][0][0] = 0;
    // Rounded to nearest in 256ths: b one frame into a distance of 3 gives (256 + 1) / 3 = 85. The
    // intra-only case is split off to avoid dividing by zero.
    const int dsf = p0 == p1 ? 128 : ((b - p0) * 256 + (p1 - p0) / 2) / (p1 - p0);

    const int n = s->threads, rows = s->mb_height;
    if (s->vbv) {
      // The bands add into these rows, so the -1 marker and any earlier sums must go first. The
      // intra rows are cleared on the same condition under which they are refilled.
      memset(fenc->la->row_cost[d0][d1], 0, sizeof(int) * (size_t)rows);
      if (!fenc->la->intra_done) memset(fenc->la->row_cost[0][0], 0, sizeof(int) * (size_t)rows);
    }
    for (int k = 0; k < n; k++) {
      lowres_band_t *band = &s->band[k];
      band->s = s;
      // A copy per band, because macroblock_cost writes the vector limits of the current block
      // into it.
      band->me = s->me;
      band->frames = frames;
      band->p0 = p0;
      band->p1 = p1;
      band->b = b;
      band->dsf = dsf;
      band->search[0] = search[0];
      band->search[1] = search[1];
      band->weight = weight;
      // The end of one band is computed like the start of the next, so the rows are covered
      // without gap or overlap: 17 rows over 4 bands start at 0, 4, 9 and 13.
      band->start = (rows * k + n / 2) / n;
      band->end = (rows * (k + 1) + n / 2) / n;
      band->cost = band->cost_aq = band->intra_count = band->intra = band->intra_aq = 0;
    }
    if (n == 1) {
      band_cost(&s->band[0]);
    } else {
      for (int k = 0; k < n; k++) pool_run(s->pool, band_cost, &s->band[k]);
      // The sums below are valid only once all bands have finished.
      for (int k = 0; k < n; k++) pool_wait(s->pool, &s->band[k]);
    }

    int64_t cost = 0, cost_aq = 0, intra_count = 0, intra = 0, intra_aq = 0;
    for (int k = 0; k < n; k++) {
      cost += s->band[k].cost;
      cost_aq += s->band[k].cost_aq;
      intra_count += s->band[k].intra_count;
      intra += s->band[k].intra;
      intra_aq += s->band[k].intra_aq;
    }
    if (b == p1) fenc->la->intra_mb_count[d0] = (int)intra_count;
    // The intra estimates made along the way fill the intra-only entry, sparing a separate
    // evaluation.
    if (!fenc->la->intra_done && p0 != p1) {
      fenc->la->cost_est[0][0] = (int)intra;
      fenc->la->cost_est_aq[0][0] = (int)intra_aq;
    }
    // An intra-only evaluation counts the intra estimates as its best costs.
    fenc->la->cost_est_aq[d0][d1] = (int)cost_aq;
    score = (int)cost;
    // Only the plain score of a B-frame is scaled: 1200 with b_bias 0 becomes 1000. The
    // adaptive-quantisation cost and the row costs stay unscaled.
    if (b != p1)
      score = (int)((int64_t)score * 100 / (120 + s->b_bias));
    else
      fenc->la->intra_done = 1;
    fenc->la->cost_est[d0][d1] = score;
    __atomic_add_fetch(&s->estimate_time, lorv_mdate() - start, __ATOMIC_RELAXED);
  }
  if (intra_penalty) {
    const int64_t n = lowres_scored_mb_count(s->mb_width, s->mb_height);
    // The surcharge grows with the share of intra macroblocks up to one eighth: score 8000 with
    // 400 of 1000 intra gains 8000 * 400 / 8000 = 400.
    score += (int)((int64_t)score * fenc->la->intra_mb_count[d0] / (n * 8));
  }
  return score;
}
