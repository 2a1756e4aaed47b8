// Deblocking (clause 8.7): edge filters, strengths, thresholds, one macroblock's edges.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Edge filters. `pix` is the first sample after the edge (q0 of the first
// line); a vertical edge has p0 at pix[-1] (pix[-2] for interleaved U,V
// pairs) and runs down the rows, a horizontal edge has p0 at pix[-stride]
// and runs along the row. Interleaved chroma filters both components.
// `alpha` and `beta` are the thresholds of clause 8.7.2.2 (both > 0).
// Normal filter (bS 1..3, clause 8.7.2.3): tc0[i] is the table's tC0 for
// the i-th quarter of the edge, or -1 where bS is 0 (the quarter is left
// alone); luma-style filters widen tC by the |p2 - p0| and |q2 - q0| tests,
// chroma-style ones use tC0 + 1.
typedef void (*deblock_inter_t)(uint8_t *pix, intptr_t stride, int alpha, int beta,
                                const int8_t tc0[4]);
// Strong filter (bS 4, clause 8.7.2.4).
typedef void (*deblock_intra_t)(uint8_t *pix, intptr_t stride, int alpha, int beta);

// Boundary strengths of one macroblock: bs[dir][edge][segment], dir 0 the
// vertical edges (edge e at x = 4e, segment s rows 4s..4s+3), dir 1 the
// horizontal ones (edge e at y = 4e, segment s columns 4s..4s+3); edge 0
// is the macroblock boundary.
typedef uint8_t deblock_bs_t[2][4][4];

// The neighbour cache the strength function reads: the macroblock's 4x4
// blocks with the left column and the top row of its neighbours, block
// (x, y) (x, y = -1..3) at deblock_cache_index(x, y).
enum { DEBLOCK_CACHE_STRIDE = 8, DEBLOCK_CACHE_SIZE = 5 * DEBLOCK_CACHE_STRIDE };
static inline int deblock_cache_index(int x, int y) {
  return (y + 1) * DEBLOCK_CACHE_STRIDE + x + 1;
}

// Strengths of an inter macroblock (clause 8.7.2.1 without the intra and
// mixed-edge cases): 2 where either block has coefficients, else 1 where
// their list-0 pictures differ or their list-0 vectors differ by 4 or more
// quarter samples horizontally or `mvy_limit` or more vertically (4 in
// frame macroblocks, 2 in field macroblocks), or, when `bframe`, the same
// holds for list 1; else 0.
// - nnz: non-zero when the block has coefficients; with the 8x8 transform
//   the flag of its 8x8 block, in 4:4:4 of all three planes' blocks.
// - ref: a value per picture (not the list index: duplicates of a picture
//   share it), negative when the list is unused. Comparing per list equals
//   the standard's comparison of picture sets because a picture never sits
//   in both lists.
// - mv: quarter-sample vectors, 0 for unused lists.
typedef void (*deblock_strength_t)(const uint8_t nnz[DEBLOCK_CACHE_SIZE],
                                   const int8_t ref[2][DEBLOCK_CACHE_SIZE],
                                   const int16_t mv[2][DEBLOCK_CACHE_SIZE][2], deblock_bs_t bs,
                                   int mvy_limit, int bframe);

typedef struct deblock_function_t {
  // [0] vertical edges, [1] horizontal edges. Luma (and each 4:4:4 plane):
  // 16 samples long. Interleaved chroma: horizontal edges are 8 pairs long;
  // the generic vertical-edge entries chroma[0] / chroma_intra[0] point at
  // the 4:2:0 form (8 rows) or the 4:2:2 one (16 rows) by
  // deblock_select_chroma.
  deblock_inter_t luma[2];
  deblock_inter_t chroma[2];
  deblock_inter_t chroma_420_v, chroma_422_v;
  deblock_intra_t luma_intra[2];
  deblock_intra_t chroma_intra[2];
  deblock_intra_t chroma_420_intra_v, chroma_422_intra_v;
  // Mixed left edges of field macroblock pairs: vertical edges over 8 luma
  // rows (tc0[i] for rows 2i and 2i+1), 4 rows of 4:2:0 chroma (tc0[i] for
  // row i), 8 rows of 4:2:2 chroma (as luma); the caller gives the stride of
  // the rows that belong together. chroma_mbaff / chroma_intra_mbaff point
  // at the stream's form.
  deblock_inter_t luma_mbaff, chroma_mbaff, chroma_420_mbaff, chroma_422_mbaff;
  deblock_intra_t luma_intra_mbaff, chroma_intra_mbaff, chroma_420_intra_mbaff,
      chroma_422_intra_mbaff;
  deblock_strength_t strength;
} deblock_function_t;

// Fills every entry for the capability word `cpu` (CPU_* of dsp/cpu.h): the
// portable forms first, then the forms of each level the word has. The
// generic chroma entries start at the 4:2:0 forms.
void deblock_init(uint32_t cpu, deblock_function_t *pf);
// Points the generic chroma entries at the forms for chroma_format_idc.
void deblock_select_chroma(deblock_function_t *pf, int chroma_format_idc);

// --- thresholds ---------------------------------------------------------------

// Tables 8-16 and 8-17 with DEBLOCK_INDEX_PAD entries of padding on both
// sides, so that any QP 0..51 plus an offset within -12..12 indexes them
// directly (the padding repeats the values of indexes 0 and 51, as the
// standard's Clip3(0, 51, ...) does).
enum { DEBLOCK_INDEX_PAD = 12, DEBLOCK_INDEX_COUNT = 52 + 2 * DEBLOCK_INDEX_PAD };
extern const uint8_t deblock_alpha_table[DEBLOCK_INDEX_COUNT];
extern const uint8_t deblock_beta_table[DEBLOCK_INDEX_COUNT];
extern const int8_t deblock_tc0_table[DEBLOCK_INDEX_COUNT][4];  // [index][bS], bS 0 gives -1
static inline int deblock_alpha(int index) {
  return deblock_alpha_table[index + DEBLOCK_INDEX_PAD];
}
static inline int deblock_beta(int index) { return deblock_beta_table[index + DEBLOCK_INDEX_PAD]; }
static inline int deblock_tc0(int index, int bs) {
  return deblock_tc0_table[index + DEBLOCK_INDEX_PAD][bs];
}

// Highest macroblock QP at which a macroblock's own edges are all left
// alone: 15 - min(alpha offset, beta offset) - max(0, chroma QP offset),
// the offsets as in the slice (twice the header values).
int deblock_qp_threshold(int alpha_offset, int beta_offset, int chroma_qp_offset);

// --- one macroblock -------------------------------------------------------------

// A neighbour across the left or the top macroblock edge.
typedef struct deblock_neighbour_t {
  int qp, qpc;  // luma QP, chroma QP (Table 8-15 with the offset)
  int intra;
} deblock_neighbour_t;

// How the left and the top edge are filtered.
enum {
  DEBLOCK_EDGE_NONE = 0,  // not at all (picture or slice edge, or no top edge of the pair)
  DEBLOCK_EDGE_NORMAL,    // against neighbour[0], with the strengths of bs[dir][0]
  // Left edge of a frame macroblock beside a field pair: rows of parity h
  // (stride doubled) against the field macroblock neighbour[h].
  DEBLOCK_EDGE_LEFT_FIELD_PAIR,
  // Left edge of a field macroblock beside a frame pair: rows 8h..8h+7 of
  // the macroblock against the frame macroblock neighbour[h].
  DEBLOCK_EDGE_LEFT_FRAME_PAIR,
  // Top edge of the top macroblock of a frame pair below a field pair:
  // filtered once per field, rows of parity h (stride doubled) against the
  // field macroblock neighbour[h].
  DEBLOCK_EDGE_TOP_FIELD_PAIR,
};

typedef struct deblock_mb_t {
  // The macroblock's first sample in each plane: luma, then the interleaved
  // chroma plane (4:2:0, 4:2:2) or Cb and Cr (4:4:4). A field macroblock is
  // given as its field: first row of its parity, stride doubled.
  uint8_t *plane[3];
  intptr_t stride[3];
  int chroma_format;  // 1, 2, 3; 0 filters luma only
  int qp, qpc;
  int intra;
  int transform_8x8;              // internal edges 1 and 3 of luma (and 4:4:4 chroma) are no edges
  int inner;                      // filter the internal edges (see deblock_filter_inner)
  int alpha_offset, beta_offset;  // twice the slice header values
  const uint8_t (*bs)[4][4];      // bs[dir][edge][segment]; ignored inside intra macroblocks

  int left, top;  // DEBLOCK_EDGE_*
  deblock_neighbour_t left_mb[2], top_mb[2];
  // Strengths of the halves of the mixed edges, in the halves' sample
  // order: left edges tc0-style per 2 luma rows of the half, top edges per
  // 4 columns.
  uint8_t left_bs[2][4], top_bs[2][4];
  // A top edge with an intra side has bS 3 instead of 4: interlaced coding
  // with a field macroblock on either side of the edge.
  int top_intra_bs3;
} deblock_mb_t;

// Whether the internal edges need filtering: not when the macroblock's QP
// is at or below the threshold (no edge of its own passes the alpha and
// beta tests), nor for a 16x16 inter partition without coded luma (all its
// internal strengths are 0).
int deblock_filter_inner(int qp, int qp_threshold, int inter_16x16_without_luma);

// Edges a filter ran on (some strength above 0 and both thresholds above 0).
enum { DEBLOCK_FILTERED_LEFT = 1, DEBLOCK_FILTERED_TOP = 2, DEBLOCK_FILTERED_INNER = 4 };

// Filters the edges of one macroblock in the order of clause 8.7: the left
// edge, the internal vertical edges, the top edge, the internal horizontal
// edges, for luma and then chroma. Macroblocks are filtered in raster (pair)
// order, each on the output of the ones before. Returns the
// DEBLOCK_FILTERED_* edges, so that the caller can tell a neighbour it
// marked unchanged that it no longer is.
int deblock_macroblock(const deblock_function_t *pf, const deblock_mb_t *mb);
