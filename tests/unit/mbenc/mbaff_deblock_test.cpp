// Deblocking where frame and field macroblock pairs meet, against a filter written from clause 8.7: hand-built
// pairs with their types, QPs and coded blocks, one macroblock edge at a time, luma.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "dsp/deblock.h"
#include "encoder/recon/mbaff.h"

namespace {

enum { W = 32, H = 64, STRIDE = 64, PAD = 16 };  // two pair columns, two pair rows

int clip3(int lo, int hi, int v) { return v < lo ? lo : v > hi ? hi : v; }

// Clause 8.7.2.3 and 8.7.2.4 on one line of luma samples: p[0..3] from the
// edge outwards, q[0..3] likewise.
void filter_line(uint8_t *p[4], uint8_t *q[4], int bs, int index_a, int index_b) {
  const int alpha = deblock_alpha(index_a), beta = deblock_beta(index_b);
  const int p0 = *p[0], p1 = *p[1], p2 = *p[2], p3 = *p[3], q0 = *q[0], q1 = *q[1], q2 = *q[2], q3 = *q[3];
  if (!bs || !(abs(p0 - q0) < alpha && abs(p1 - p0) < beta && abs(q1 - q0) < beta)) return;
  const int ap = abs(p2 - p0), aq = abs(q2 - q0);
  if (bs < 4) {
    const int tc0 = deblock_tc0(index_a, bs);
    const int tc = tc0 + (ap < beta) + (aq < beta);
    const int delta = clip3(-tc, tc, (((q0 - p0) * 4) + (p1 - q1) + 4) >> 3);
    *p[0] = (uint8_t)clip3(0, 255, p0 + delta);
    *q[0] = (uint8_t)clip3(0, 255, q0 - delta);
    if (ap < beta) *p[1] = (uint8_t)(p1 + clip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1));
    if (aq < beta) *q[1] = (uint8_t)(q1 + clip3(-tc0, tc0, (q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1));
    return;
  }
  const bool small_gap = abs(p0 - q0) < ((alpha >> 2) + 2);
  if (ap < beta && small_gap) {
    *p[0] = (uint8_t)((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
    *p[1] = (uint8_t)((p2 + p1 + p0 + q0 + 2) >> 2);
    *p[2] = (uint8_t)((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
  } else {
    *p[0] = (uint8_t)((2 * p1 + p0 + q1 + 2) >> 2);
  }
  if (aq < beta && small_gap) {
    *q[0] = (uint8_t)((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
    *q[1] = (uint8_t)((p0 + q0 + q1 + q2 + 2) >> 2);
    *q[2] = (uint8_t)((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
  } else {
    *q[0] = (uint8_t)((2 * q1 + q0 + p1 + 2) >> 2);
  }
}

struct pair_frame_t {
  mb_t mb = {};
  int8_t type[8], qp[8], field[8];
  uint16_t coded[8];
  int slice[8] = {};
  uint8_t chroma_qp[52];
  std::vector<uint8_t> buf = std::vector<uint8_t>(STRIDE * (H + 2 * PAD));
  uint8_t *plane = buf.data() + PAD * STRIDE + PAD;

  pair_frame_t() {
    mb.mb_width = mb.mb_stride = 2;
    mb.mb_height = 4;
    mb.mb_count = 8;
    mb.plane_count = 1;
    mb.mbaff = 1;
    mb.type_of = type;
    mb.qp_of = qp;
    mb.field_of = field;
    mb.coded4x4_of = coded;
    mb.slice_of = slice;
    for (int q = 0; q < 52; q++) chroma_qp[q] = (uint8_t)q;
    mb.chroma_qp_table = chroma_qp;
    srand(7);
    // Steps small enough for the filters to act on most lines.
    for (int y = -PAD; y < H + PAD; y++)
      for (int x = -PAD; x < W + PAD; x++) plane[y * STRIDE + x] = (uint8_t)(110 + rand() % 24);
    for (int i = 0; i < 8; i++) {
      type[i] = P_L0;
      qp[i] = (int8_t)(44 + 3 * i % 7);  // where tC0 tells strengths 1, 2 and 3 apart
      coded[i] = 0;
    }
  }
  // Pair (px, py) as frame or field macroblocks.
  void pair(int px, int py, int is_field) { field[px + 4 * py] = field[px + 4 * py + 2] = (int8_t)is_field; }
  int xy(int x, int y) const { return x + 2 * y; }
  // Sample (x, y) of macroblock (mx, my) in its own view.
  uint8_t *at(int mx, int my, int x, int y) {
    const int row = field[xy(mx, my)] ? 32 * (my >> 1) + (my & 1) + 2 * y : 16 * my + y;
    return plane + row * STRIDE + 16 * mx + x;
  }

  // What the encoder does for macroblock (x, y), its edges limited to the
  // one under test.
  void deblock(int x, int y, bool left_edge) {
    deblock_mb_t d = {};
    d.plane[0] = plane + 16 * y * STRIDE + 16 * x;
    d.stride[0] = STRIDE;
    const int i = xy(x, y);
    d.qp = qp[i];
    d.intra = mb_is_intra(type[i]);
    // The strengths the encoder stores with the macroblock: only those of
    // a mixed top edge matter here.
    static uint8_t bs[2][4][4];
    memset(bs, 0, sizeof(bs));
    int mixed;
    const int top = mbaff_deblock_top(&mb, x, y, &mixed);
    if (mixed) mbaff_mixed_top_strength(&mb, i, top, bs[1][0]);
    d.bs = bs;
    if (x > 0) {
      d.left = DEBLOCK_EDGE_NORMAL;
      d.left_mb[0] = {qp[i - 1], qp[i - 1], mb_is_intra(type[i - 1])};
    }
    mbaff_deblock_edges(&mb, x, y, 0, &d);
    if (left_edge) d.top = DEBLOCK_EDGE_NONE;
    if (!left_edge) d.left = DEBLOCK_EDGE_NONE;
    deblock_function_t f;
    deblock_init(0, &f);
    deblock_macroblock(&f, &d);
  }
};

int strength(const pair_frame_t &t, int q_mb, int q_blk, int p_mb, int p_blk, bool vertical, bool mixed) {
  const bool intra = mb_is_intra(t.type[q_mb]) || mb_is_intra(t.type[p_mb]);
  // Clause 8.7.2.1: 4 on vertical macroblock edges with an intra side; 3 on
  // horizontal ones where a field macroblock is involved.
  if (intra) return vertical ? 4 : 3;
  if ((t.coded[q_mb] >> q_blk & 1) || (t.coded[p_mb] >> p_blk & 1)) return 2;
  return mixed ? 1 : 0;
}

// Every sample of a copy filtered by the reference on the left edge of
// macroblock (x, y), each row against the sample to its left in the frame.
void reference_left(pair_frame_t &t, int x, int y) {
  const int q_mb = t.xy(x, y);
  const int cur_field = t.field[q_mb];
  for (int r = 0; r < 16; r++) {
    const int pair_row = cur_field ? (y & 1) + 2 * r : 16 * (y & 1) + r;  // row within the pair
    const int left_field = t.field[t.xy(x - 1, y & ~1)];
    const int p_mb = t.xy(x - 1, (y & ~1) + (left_field ? pair_row & 1 : pair_row >> 4));
    const int p_row = left_field ? pair_row >> 1 : pair_row & 15;
    const int bs = strength(t, q_mb, (r >> 2) * 4, p_mb, (p_row >> 2) * 4 + 3, true, cur_field != left_field);
    const int qp = (t.qp[q_mb] + t.qp[p_mb] + 1) >> 1;
    uint8_t *q0 = t.at(x, y, 0, r);
    uint8_t *p[4] = {q0 - 1, q0 - 2, q0 - 3, q0 - 4}, *q[4] = {q0, q0 + 1, q0 + 2, q0 + 3};
    filter_line(p, q, bs, qp, qp);
  }
}

// The top edge of macroblock (x, y): each column of each field it filters,
// against the rows above in the same field (frame rows for a frame
// macroblock below frame rows).
void reference_top(pair_frame_t &t, int x, int y) {
  const int q_mb = t.xy(x, y);
  const int cur_field = t.field[q_mb];
  const int above_field = t.field[t.xy(x, (y & ~1) - 2)];
  // (first q row in the frame, row step, macroblock above) per filtering.
  struct pass_t { int row0, step, p_mb; };
  std::vector<pass_t> passes;
  const int pair_top = 32 * (y >> 1);
  if (!cur_field && above_field) {
    for (int h = 0; h < 2; h++) passes.push_back({pair_top + h, 2, t.xy(x, (y & ~1) - 2 + h)});
  } else if (cur_field) {
    const int parity = y & 1;
    const int p_mb = above_field ? t.xy(x, (y & ~1) - 2 + parity) : t.xy(x, (y & ~1) - 1);
    passes.push_back({pair_top + parity, 2, p_mb});
  }
  for (const pass_t &pass : passes) {
    const bool mixed = cur_field != t.field[pass.p_mb];
    for (int c = 0; c < 16; c++) {
      const int bs = strength(t, q_mb, c >> 2, pass.p_mb, 12 + (c >> 2), false, mixed);
      const int qp = (t.qp[q_mb] + t.qp[pass.p_mb] + 1) >> 1;
      uint8_t *q0 = t.plane + pass.row0 * STRIDE + 16 * x + c;
      const int s = pass.step * STRIDE;
      uint8_t *p[4] = {q0 - s, q0 - 2 * s, q0 - 3 * s, q0 - 4 * s}, *q[4] = {q0, q0 + s, q0 + 2 * s, q0 + 3 * s};
      filter_line(p, q, bs, qp, qp);
    }
  }
}

struct mixed_case_t {
  const char *name;
  int fields[4];  // pairs (0,0), (1,0), (0,1), (1,1)
  int x, y;       // the macroblock filtered
  bool left;      // its left edge, else its top edge
  int intra_mb;   // a macroblock made intra, -1 none
  int coded_mb;   // a macroblock with coded blocks, -1 none
};

class MbaffDeblock : public ::testing::TestWithParam<mixed_case_t> {};

TEST_P(MbaffDeblock, MixedEdgeMatchesTheStandard) {
  const mixed_case_t &c = GetParam();
  pair_frame_t enc, ref;
  for (pair_frame_t *t : {&enc, &ref}) {
    for (int i = 0; i < 4; i++) t->pair(i & 1, i >> 1, c.fields[i]);
    if (c.intra_mb >= 0) t->type[c.intra_mb] = I_16x16;
    if (c.coded_mb >= 0) t->coded[c.coded_mb] = 0x8421;  // one block in each row and column
  }
  enc.deblock(c.x, c.y, c.left);
  if (c.left)
    reference_left(ref, c.x, c.y);
  else
    reference_top(ref, c.x, c.y);
  EXPECT_NE(ref.buf, pair_frame_t().buf) << "the edge should change";
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      ASSERT_EQ(enc.plane[y * STRIDE + x], ref.plane[y * STRIDE + x]) << "row " << y << " column " << x;
}

// Macroblock addresses: x + 2 y, pair (px, py) holds y = 2 py and 2 py + 1.
INSTANTIATE_TEST_SUITE_P(
    Pairs, MbaffDeblock,
    ::testing::Values(
        mixed_case_t{"frame_top_beside_field_pair", {1, 0, 0, 0}, 1, 0, true, -1, -1},
        mixed_case_t{"frame_bottom_beside_field_pair_coded", {1, 0, 0, 0}, 1, 1, true, -1, 0},
        mixed_case_t{"frame_beside_field_pair_intra_bottom_field", {1, 0, 0, 0}, 1, 0, true, 2, -1},
        mixed_case_t{"field_top_beside_frame_pair", {0, 1, 0, 0}, 1, 0, true, -1, 3},
        mixed_case_t{"field_bottom_beside_frame_pair_intra", {0, 1, 0, 0}, 1, 1, true, 0, -1},
        mixed_case_t{"frame_pair_below_field_pair", {1, 0, 0, 0}, 0, 2, false, -1, -1},
        mixed_case_t{"frame_pair_below_field_pair_intra", {1, 0, 0, 0}, 0, 2, false, 2, 4},
        mixed_case_t{"field_top_below_frame_pair", {0, 0, 1, 0}, 0, 2, false, -1, 2},
        mixed_case_t{"field_bottom_below_frame_pair_intra", {0, 0, 1, 0}, 0, 3, false, 3, -1},
        mixed_case_t{"field_bottom_below_field_pair_intra", {1, 0, 1, 0}, 0, 3, false, 2, -1}),
    [](const ::testing::TestParamInfo<mixed_case_t> &info) { return info.param.name; });

}  // namespace
