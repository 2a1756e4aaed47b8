// Macroblock-tree: the lookahead's inter costs propagated backwards through the window, turned into QP offsets of the macroblocks later frames inherit from.
#include "encoder/lookahead/mbtree.h"

#include <math.h>
#include <string.h>

#include "base/mem.h"
#include "encoder/lookahead/lookahead_frame.h"
#include "encoder/ratecontrol/aq.h"

namespace {

// Durations count between these bounds (halved with frame alternation,
// whose frames last half as long).
float clipped(const lorv_param_t *p, float seconds) {
  const float scale = p->frame_packing == 5 ? 0.5f : 1.f;
  const float lo = 0.01f * scale, hi = 1.0f * scale;
  return seconds < lo ? lo : seconds > hi ? hi : seconds;
}

float nominal_seconds(const lorv_param_t *p) {
  // A missing frame rate counts as 25 frames per second, 0.04 s.
  return p->fps_num > 0 && p->fps_den > 0 ? (float)p->fps_den / (float)p->fps_num : 0.04f;
}

// Duration of frames[i]: the decided duration, else (variable frame rate)
// the distance to the next frame's timestamp, else the nominal frame time.
float seconds_of(const lorv_param_t *p, lorv_frame_t **frames, int i, int num) {
  if (!p->vfr_input) return nominal_seconds(p);
  if (frames[i]->duration_seconds > 0) return frames[i]->duration_seconds;
  // The last frame of the window has no successor, and timestamps that do not increase give no
  // usable distance; both cases fall through to the nominal time.
  if (i < num && p->timebase_den > 0 && frames[i + 1]->pts > frames[i]->pts)
    return (float)((double)(frames[i + 1]->pts - frames[i]->pts) * p->timebase_num / p->timebase_den);
  return nominal_seconds(p);
}

int cost(slicetype_t *st, lorv_frame_t **frames, int p0, int p1, int b) {
  return frame_cost(st->search, frames, p0, p1, b, 0);
}

void zero_propagate(const slicetype_t *st, lorv_frame_t *f) {
  memset(f->la->propagate_cost, 0, sizeof(uint16_t) * (size_t)st->search->mb_width * st->search->mb_height);
}

inline void add_saturating(uint16_t *dst, int64_t amount) {
  // The sum is formed in 64 bits so it cannot wrap before the clamp. Only the upper bound is
  // checked, so amounts must not be negative.
  const int64_t v = *dst + amount;
  *dst = (uint16_t)(v < 65535 ? v : 65535);
}

struct walk_t {
  slicetype_t *st;
  lorv_frame_t **frames;
  int num;
  float average_duration;
  int32_t *amounts;  // one row
};

// What frame b inherits (its own cost share plus what it passed on is
// inherited in turn) is handed to the macroblocks of p0 and p1 its vectors
// point at, split by the overlap of the displaced block.
void propagate(walk_t *w, int p0, int p1, int b, int referenced) {
  const slicetype_t *st = w->st;
  const lorv_param_t *p = st->param;
  const lowres_search_t *s = st->search;
  lorv_frame_t **frames = w->frames;
  const int mw = s->mb_width, mh = s->mb_height;
  lookahead_frame_t *la = frames[b]->la;
  uint16_t *refs[2] = {frames[p0]->la->propagate_cost, frames[p1]->la->propagate_cost};
  // Position of b between its references in 1/256; p1 must lie beyond p0. With p0 = 0, b = 1, p1 =
  // 3 this is 257 / 3 = 85, and weighted B prediction gives list 0 64 - 21 = 43 parts of 64 and
  // list 1 the other 21, so the nearer reference inherits more.
  const int dsf = ((b - p0) * 256 + (p1 - p0) / 2) / (p1 - p0);
  const int w0 = p->weightb ? 64 - dsf / 4 : 32;
  const int list_weight[2] = {w0, 64 - w0};
  const float fps_factor = clipped(p, seconds_of(p, frames, b, w->num)) / clipped(p, w->average_duration);
  const uint16_t *costs = la->mb_cost[b - p0][p1 - b];
  // With b == p1 there are no list 1 vectors; the null pointer relies on such costs never carrying
  // the list 1 bit.
  const int16_t(*mvs[2])[2] = {la->lowres_mv[0][b - p0 - 1], b < p1 ? la->lowres_mv[1][p1 - b - 1] : nullptr};
  uint16_t *own = la->propagate_cost;
  // A frame nothing refers to passes on only its own share.
  if (!referenced) memset(own, 0, sizeof(uint16_t) * (size_t)mw);

  for (int y = 0; y < mh; y++) {
    const int row = y * mw;
    // For an unreferenced frame the one cleared row is read again for each macroblock row; the
    // rest of its array is stale and must not be used.
    s->mc->mbtree_propagate_cost(w->amounts, referenced ? own + row : own, la->intra_cost + row, costs + row,
                                 la->inv_qscale_factor + row, fps_factor, mw);
    for (int x = 0; x < mw; x++) {
      const int amount = w->amounts[x];
      if (amount <= 0) continue;
      // The top two bits of a macroblock cost name the lists it used: 1 for list 0, 2 for list 1,
      // 3 for both, which is the one case that splits the amount.
      const int lists = costs[row + x] >> 14;
      for (int l = 0; l < 2; l++) {
        if (!(lists & (1 << l))) continue;
        uint16_t *ref = refs[l];
        const int64_t a = lists == 3 ? ((int64_t)amount * list_weight[l] + 32) >> 6 : amount;
        const int mvx = mvs[l][row + x][0], mvy = mvs[l][row + x][1];
        if (!mvx && !mvy) {
          add_saturating(&ref[row + x], a);
          continue;
        }
        // Vectors count 32 units per macroblock. The shift rounds down, so mvx = -8 gives column x
        // - 1 with fx = 24: with no vertical motion, 256/1024 goes to x - 1 and 768/1024 to x.
        const int bx = (mvx >> 5) + x, by = (mvy >> 5) + y;
        const int fx = mvx & 31, fy = mvy & 31;
        const int share[4] = {(32 - fx) * (32 - fy), fx * (32 - fy), (32 - fx) * fy, fx * fy};
        const int tx[4] = {bx, bx + 1, bx, bx + 1}, ty[4] = {by, by, by + 1, by + 1};
        // Parts that fall outside the picture are dropped, not moved to the edge.
        for (int k = 0; k < 4; k++)
          if (tx[k] >= 0 && tx[k] < mw && ty[k] >= 0 && ty[k] < mh)
            add_saturating(&ref[tx[k] + ty[k] * mw], (a * share[k] + 512) >> 10);
      }
    }
  }
  // The frames that refer to b have been walked by now, so its propagate cost is complete and its
  // offsets can be fixed here.
  if (p->vbv_bufsize && p->rc_lookahead > 0 && referenced)
    mbtree_finish(st, frames[b], w->average_duration, b == p1 ? b - p0 : 0);
}

}  // namespace

void mbtree_finish(const slicetype_t *st, lorv_frame_t *f, float average_duration, int ref0_distance) {
  const lorv_param_t *p = st->param;
  lookahead_frame_t *la = f->la;
  if (!la->qp_offset || !la->propagate_cost || !la->inv_qscale_factor) return;
  // Duration ratio in 1/256 units: a frame lasting twice the average gets 128, which halves its
  // propagated cost below.
  const float ratio = clipped(p, average_duration) / clipped(p, f->duration_seconds > 0 && p->vfr_input
                                                                     ? f->duration_seconds
                                                                     : nominal_seconds(p)) * 256.f;
  const int fps_factor = (int)lroundf(ratio);
  const float delta = ref0_distance > 0 ? la->weighted_cost_delta[ref0_distance - 1] : 0.f;
  const float weightdelta = delta > 0 ? 1.f - delta : 0.f;
  const float strength = 5.0f * (1.0f - p->qcomp);
  const int count = st->search->mb_width * st->search->mb_height;
  for (int i = 0; i < count; i++) {
    const int intra = (la->intra_cost[i] * la->inv_qscale_factor[i] + 128) >> 8;
    // A zero intra cost has no logarithm; the macroblock keeps the offset it already had.
    if (!intra) continue;
    const int propagate = (la->propagate_cost[i] * fps_factor + 128) >> 8;
    // With qcomp 0.6 the strength is 2; intra 100 and propagate 300 give log2(400 / 100) = 2, so
    // the offset drops by about 4 when there is no weighting gain.
    la->qp_offset[i] =
        la->qp_offset_aq[i] - strength * (log2_approx((uint32_t)(intra + propagate)) - log2_approx((uint32_t)intra) + weightdelta);
  }
}

// Walks from the last non-B frame back to the first anchor. Each frame must receive everything
// from its dependants before it propagates itself, so B-frames go before the anchors they use.
void mbtree_analyse(slicetype_t *st, lorv_frame_t **frames, int num, int k) {
  const lorv_param_t *p = st->param;
  if (!frames[0]->la->inv_qscale_factor || !frames[0]->la->qp_offset) return;
  walk_t w = {st, frames, num, 0.f, nullptr};
  w.amounts = (int32_t *)lorv_malloc(sizeof(int32_t) * (size_t)st->search->mb_width);
  if (!w.amounts) return;
  float total = 0.f;
  for (int i = 0; i <= num; i++) total += seconds_of(p, frames, i, num);
  w.average_duration = total / (float)(num + 1);

  // In keyframe mode frames[0] itself is finished at the end, which needs its intra costs.
  if (k) cost(st, frames, 0, 0, 0);
  // Trailing B-frames have no later anchor in the window and are left out.
  int last = num;
  while (last > 0 && frames[last]->type == FRAME_TYPE_B) last--;
  const int lookahead = p->rc_lookahead > 0;
  if (!lookahead) {
    if (k) {
      zero_propagate(st, frames[0]);
      memcpy(frames[0]->la->qp_offset, frames[0]->la->qp_offset_aq,
             sizeof(float) * (size_t)st->search->mb_width * st->search->mb_height);
      lorv_free(w.amounts);
      return;
    }
    // Without a lookahead the costs carried on frames[0] stand in for the unseen future: they move
    // to the last anchor, and frames[0] takes the other array, cleared, to collect into. Swapping
    // pointers leaves each record owning one array.
    uint16_t *t = frames[last]->la->propagate_cost;
    frames[last]->la->propagate_cost = frames[0]->la->propagate_cost;
    frames[0]->la->propagate_cost = t;
    zero_propagate(st, frames[0]);
  } else {
    if (last < (k ? 0 : 1)) {
      lorv_free(w.amounts);
      return;
    }
    zero_propagate(st, frames[last]);
  }

  int nb = 0;
  int i = last;
  const int first = k ? 0 : 1;
  while (i > first) {
    i--;
    int cur = i;
    while (frames[cur]->type == FRAME_TYPE_B && cur > 0) cur--;
    if (cur < first) break;
    // The estimate must come first, since propagate reads the macroblock costs and vectors it
    // fills in.
    cost(st, frames, cur, last, last);
    zero_propagate(st, frames[cur]);
    nb = last - cur - 1;
    if (p->b_pyramid != LORV_B_PYRAMID_NONE && nb > 1) {
      // For cur = 0 and last = 4 the middle is 2: frame 3 refers to 2 and 4, frame 1 to 0 and 2.
      // The middle frame propagates after both, passing on what they gave it.
      const int middle = cur + (last - cur) / 2;
      cost(st, frames, cur, last, middle);
      zero_propagate(st, frames[middle]);
      for (int b = last - 1; b > cur; b--) {
        if (b == middle) continue;
        const int p0 = b > middle ? middle : cur;
        const int p1 = b < middle ? middle : last;
        cost(st, frames, p0, p1, b);
        propagate(&w, p0, p1, b, 0);
      }
      propagate(&w, cur, last, middle, 1);
    } else {
      for (int b = last - 1; b > cur; b--) {
        cost(st, frames, cur, last, b);
        propagate(&w, cur, last, b, 0);
      }
    }
    propagate(&w, cur, last, last, 1);
    last = cur;
    i = cur;
  }

  if (!lookahead && last > 0) {
    // The first anchor hands its costs to frames[0], then the arrays are swapped back so the
    // accumulated costs stay with the anchor, ready for the call in which it is frames[0].
    propagate(&w, 0, last, last, 1);
    uint16_t *t = frames[last]->la->propagate_cost;
    frames[last]->la->propagate_cost = frames[0]->la->propagate_cost;
    frames[0]->la->propagate_cost = t;
  }
  mbtree_finish(st, frames[last], w.average_duration, last);
  // Here nb still describes the mini-GOP that follows frames[last]: with last = 1 and nb = 3 its
  // middle B-frame is frames[3].
  if (p->b_pyramid != LORV_B_PYRAMID_NONE && nb > 1 && !p->vbv_bufsize)
    mbtree_finish(st, frames[last + (nb + 1) / 2], w.average_duration, 0);
  lorv_free(w.amounts);
}
