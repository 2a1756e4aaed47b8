// checkdsp family: intra predictors and the 8x8 edge filter.
#include "dsp/predict.h"

#include <string.h>

#include "tests/checkdsp/checkdsp.h"

namespace {

const char *const names_16x16[INTRA_16x16_COUNT] = {"v",       "h",      "dc",    "p",
                                                    "dc_left", "dc_top", "dc_128"};
const char *const names_chroma[INTRA_CHROMA_COUNT] = {"dc",      "h",      "v",     "p",
                                                      "dc_left", "dc_top", "dc_128"};
const char *const names_nxn[INTRA_NxN_COUNT] = {"v",  "h",  "dc", "ddl",     "ddr",    "vr",
                                                "hd", "vl", "hu", "dc_left", "dc_top", "dc_128"};

// The reconstruction buffer around one block: guard rows, the row above,
// the block rows, guard rows; the block starts at column 16 so that the left
// column, the top-left corner and the top-right samples lie inside the
// buffer. Columns 0..15 of each row double as the guard right of the row
// before.
enum { BLOCK_COL = 16, GUARD_ROWS = 2, BUF_ROWS = GUARD_ROWS + 1 + 16 + GUARD_ROWS };

struct rec_buffer {
  alignas(64) uint8_t mem[BUF_ROWS * REC_STRIDE];
  uint8_t *block() { return mem + (GUARD_ROWS + 1) * REC_STRIDE + BLOCK_COL; }
};

// Neighbour patterns: the generic ones plus ramps running against each
// other, which drive the plane predictors into clipping at both ends.
enum { RAMP_UP = CHECKDSP_PATTERN_COUNT, RAMP_DOWN, INPUT_COUNT };
const char *input_name(int input) {
  return input == RAMP_UP     ? "ramps (top up, left down)"
         : input == RAMP_DOWN ? "ramps (top down, left up)"
                              : checkdsp_pattern_names[input];
}

void fill_rec(rec_buffer *b, int input) {
  if (input < CHECKDSP_PATTERN_COUNT) {
    checkdsp_fill(b->mem, REC_STRIDE, REC_STRIDE, BUF_ROWS, input);
    return;
  }
  checkdsp_fill(b->mem, REC_STRIDE, REC_STRIDE, BUF_ROWS, CHECKDSP_RANDOM);
  uint8_t *blk = b->block();
  for (int x = -1; x < 16; x++) {
    int v = (x + 1) * 16;
    blk[-REC_STRIDE + x] =
        (uint8_t)(input == RAMP_UP ? (v > 255 ? 255 : v) : 255 - (v > 255 ? 255 : v));
  }
  for (int y = 0; y < 16; y++) {
    int v = (y + 1) * 16;
    blk[y * REC_STRIDE - 1] =
        (uint8_t)(input == RAMP_UP ? 255 - (v > 255 ? 255 : v) : (v > 255 ? 255 : v));
  }
}

int compare_rec(const rec_buffer &a, const rec_buffer &b, int input) {
  ptrdiff_t i = checkdsp_first_diff(a.mem, b.mem, sizeof(a.mem));
  if (i < 0) return 0;
  int y = (int)(i / REC_STRIDE) - GUARD_ROWS - 1, x = (int)(i % REC_STRIDE) - BLOCK_COL;
  checkdsp_fail("neighbours %s: first difference at x=%d y=%d (portable %d, tested %d)",
                input_name(input), x, y, a.mem[i], b.mem[i]);
  return -1;
}

void check_plain(predict_fn_t ref, predict_fn_t tested) {
  rec_buffer a, b;
  for (int input = 0; input < INPUT_COUNT; input++)
    for (int trial = 0; trial < (input == CHECKDSP_RANDOM ? 8 : 1); trial++) {
      fill_rec(&a, input);
      b = a;
      ref(a.block());
      tested(b.block());
      if (compare_rec(a, b, input)) return;
    }
  checkdsp_bench([&] { ref(a.block()); }, [&] { tested(b.block()); });
}

void check_table(const predict_fn_t *pf, int count, const char *const *names, const char *kind) {
  for (int m = 0; m < count; m++)
    if (predict_fn_t ref = checkdsp_func(pf[m], "predict_%s_%s", kind, names[m]))
      check_plain(ref, pf[m]);
}

void fill_edge(uint8_t edge[INTRA_8x8_EDGE_SIZE], int input) {
  if (input < CHECKDSP_PATTERN_COUNT) {
    checkdsp_fill(edge, INTRA_8x8_EDGE_SIZE, INTRA_8x8_EDGE_SIZE, 1, input);
    return;
  }
  for (int i = 0; i < INTRA_8x8_EDGE_SIZE; i++) {
    // Left samples run at 6..14 (bottom to top), top samples at 16..32.
    int v = i < 15 ? (14 - i) * 32 : (i - 15) * 16;
    v = v > 255 ? 255 : v;
    edge[i] = (uint8_t)(input == RAMP_UP ? (i < 15 ? 255 - v : v) : (i < 15 ? v : 255 - v));
  }
}

void check_8x8(predict8x8_fn_t ref, predict8x8_fn_t tested) {
  rec_buffer a, b;
  uint8_t edge[INTRA_8x8_EDGE_SIZE];
  for (int input = 0; input < INPUT_COUNT; input++)
    for (int trial = 0; trial < (input == CHECKDSP_RANDOM ? 8 : 1); trial++) {
      fill_rec(&a, CHECKDSP_RANDOM);
      b = a;
      fill_edge(edge, input);
      uint8_t edge_copy[INTRA_8x8_EDGE_SIZE];
      memcpy(edge_copy, edge, sizeof(edge));
      ref(a.block(), edge);
      tested(b.block(), edge_copy);
      if (compare_rec(a, b, input)) return;
      if (memcmp(edge, edge_copy, sizeof(edge))) {
        checkdsp_fail("edge %s: the edge was written to", input_name(input));
        return;
      }
    }
  checkdsp_bench([&] { ref(a.block(), edge); }, [&] { tested(b.block(), edge); });
}

void check_filter(predict8x8_filter_fn_t ref, predict8x8_filter_fn_t tested) {
  rec_buffer src;
  uint8_t edge_ref[INTRA_8x8_EDGE_SIZE], edge_new[INTRA_8x8_EDGE_SIZE];
  for (int input = 0; input < INPUT_COUNT; input++)
    for (int neighbours = 0; neighbours < 16; neighbours++)
      for (int request = 0; request < 8; request++) {
        // What the analysis asks for: left only when there is a left
        // column, top and top-right only when there is a row above.
        if ((request & INTRA_NB_LEFT) && !(neighbours & INTRA_NB_LEFT)) continue;
        if ((request & (INTRA_NB_TOP | INTRA_NB_TOPRIGHT)) && !(neighbours & INTRA_NB_TOP))
          continue;
        fill_rec(&src, input);
        memset(edge_ref, CHECKDSP_CANARY, sizeof(edge_ref));
        memset(edge_new, CHECKDSP_CANARY, sizeof(edge_new));
        ref(src.block(), edge_ref, neighbours, request);
        tested(src.block(), edge_new, neighbours, request);
        ptrdiff_t i = checkdsp_first_diff(edge_ref, edge_new, sizeof(edge_ref));
        if (i >= 0) {
          checkdsp_fail("neighbours %s, flags %d, request %d: edge[%td] portable %d, tested %d",
                        input_name(input), neighbours, request, i, edge_ref[i], edge_new[i]);
          return;
        }
      }
  const int all = INTRA_NB_LEFT | INTRA_NB_TOP | INTRA_NB_TOPRIGHT | INTRA_NB_TOPLEFT;
  checkdsp_bench([&] { ref(src.block(), edge_ref, all, 7); },
                 [&] { tested(src.block(), edge_new, all, 7); });
}

// Self-check forms: pass 1 writes the sample just right of a 16x16 block
// (the next row's first sample: an over-wide store), pass 2 gets the
// bottom-right sample of a 4x4 block wrong only for bright neighbours (an
// overflow the flat 255 input exposes), pass 3 is a filter that forgets the
// top-left substitution.
void wrong_16x16_dc(uint8_t *dst) {
  predict_16x16_dc_c(dst);
  dst[16] ^= 1;
}
void wrong_4x4_ddl(uint8_t *dst) {
  predict_4x4_ddl_c(dst);
  if (dst[-REC_STRIDE + 7] == 255) dst[3 * REC_STRIDE + 3] = 254;
}
void wrong_8x8_filter(const uint8_t *src, uint8_t edge[INTRA_8x8_EDGE_SIZE], int neighbours,
                      int request) {
  predict_8x8_filter_c(src, edge, neighbours | INTRA_NB_TOPLEFT, request);
}
void wrong_8x8_v(uint8_t *dst, const uint8_t edge[INTRA_8x8_EDGE_SIZE]) {
  predict_8x8_v_c(dst, edge);
  dst[7 * REC_STRIDE + 7] = edge[15];  // takes the corner for the last top sample
}

void check_predict() {
  intra_predict_table_t t;
  predict_init(checkdsp_cpu(), &t);
  switch (checkdsp_fault_pass()) {
    case 1:
      t.predict_16x16[INTRA_16x16_DC] = wrong_16x16_dc;
      checkdsp_inject();
      break;
    case 2:
      t.predict_4x4[INTRA_NxN_DDL] = wrong_4x4_ddl;
      checkdsp_inject();
      break;
    case 3:
      t.predict_8x8_filter = wrong_8x8_filter;
      t.predict_8x8[INTRA_NxN_V] = wrong_8x8_v;
      checkdsp_inject();
      checkdsp_inject();
      break;
  }
  check_table(t.predict_16x16, INTRA_16x16_COUNT, names_16x16, "16x16");
  check_table(t.predict_8x8c, INTRA_CHROMA_COUNT, names_chroma, "8x8c");
  check_table(t.predict_8x16c, INTRA_CHROMA_COUNT, names_chroma, "8x16c");
  check_table(t.predict_4x4, INTRA_NxN_COUNT, names_nxn, "4x4");
  for (int m = 0; m < INTRA_NxN_COUNT; m++)
    if (predict8x8_fn_t ref = checkdsp_func(t.predict_8x8[m], "predict_8x8_%s", names_nxn[m]))
      check_8x8(ref, t.predict_8x8[m]);
  if (predict8x8_filter_fn_t ref = checkdsp_func(t.predict_8x8_filter, "predict_8x8_filter"))
    check_filter(ref, t.predict_8x8_filter);
}

}  // namespace

CHECKDSP_FAMILY("predict", check_predict);
