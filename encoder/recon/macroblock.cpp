// The macroblock context: allocation, neighbour cache load and save, intra-mode and motion-vector prediction.
#include "encoder/recon/macroblock.h"
#include "encoder/recon/mbaff.h"

#include <stdlib.h>
#include <string.h>

#include "base/intops.h"
#include "base/mem.h"

const mb_type_info_t mb_type_info[MB_TYPE_COUNT] = {
    // intra, skip, direct, partitions, lists
    {1, 0, 0, 1, {0, 0}},  // I_4x4
    {1, 0, 0, 1, {0, 0}},  // I_8x8
    {1, 0, 0, 1, {0, 0}},  // I_16x16
    {1, 0, 0, 1, {0, 0}},  // I_PCM
    {0, 0, 0, 2, {1, 1}},  // P_L0
    {0, 0, 0, 4, {0, 0}},  // P_8x8
    {0, 1, 0, 1, {1, 1}},  // P_SKIP
    {0, 0, 1, 1, {0, 0}},  // B_DIRECT
    {0, 0, 0, 2, {1, 1}},  // B_L0_L0
    {0, 0, 0, 2, {1, 2}},  // B_L0_L1
    {0, 0, 0, 2, {1, 3}},  // B_L0_BI
    {0, 0, 0, 2, {2, 1}},  // B_L1_L0
    {0, 0, 0, 2, {2, 2}},  // B_L1_L1
    {0, 0, 0, 2, {2, 3}},  // B_L1_BI
    {0, 0, 0, 2, {3, 1}},  // B_BI_L0
    {0, 0, 0, 2, {3, 2}},  // B_BI_L1
    {0, 0, 0, 2, {3, 3}},  // B_BI_BI
    {0, 0, 0, 4, {0, 0}},  // B_8x8
    {0, 1, 1, 1, {0, 0}},  // B_SKIP
};

// luma4x4BlkIdx -> position (clause 6.4.3).
const uint8_t mb_block4x4_x[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
const uint8_t mb_block4x4_y[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};

#define P(x, y) (MB_CACHE_STRIDE + 1 + (x) + MB_CACHE_STRIDE * (y))
const uint8_t mb_cache_pos4x4[16] = {
    P(0, 0), P(1, 0), P(0, 1), P(1, 1), P(2, 0), P(3, 0), P(2, 1), P(3, 1),
    P(0, 2), P(1, 2), P(0, 3), P(1, 3), P(2, 2), P(3, 2), P(2, 3), P(3, 3),
};
const uint8_t mb_cache_pos_chroma[8] = {P(0, 0), P(1, 0), P(0, 1), P(1, 1), P(0, 2), P(1, 2), P(0, 3), P(1, 3)};
#undef P

// Coding order of the 4x4 block at (x, y), x and y in 0..3.
static inline int block_index(int x, int y) { return (y >> 1) * 8 + (x >> 1) * 4 + (y & 1) * 2 + (x & 1); }

// Rows of the chroma blocks of a macroblock (4:2:0: 8 samples, 4:2:2: 16).
static inline int chroma_rows(const mb_t *mb) { return 16 >> mb->chroma_v_shift; }

int mb_context_init(mb_t *mb, const lorv_param_t *param, const mb_functions_t *func, const quant_tables_t *quant,
                    const uint8_t *chroma_qp_table, int width, int height, int chroma_format, int lossless) {
  memset(mb, 0, sizeof(*mb));
  mb->param = param;
  mb->func = func;
  mb->quant = quant;
  mb->chroma_qp_table = chroma_qp_table;
  mb->width = width;
  mb->height = height;
  mb->mb_width = (width + 15) / 16;
  mb->mb_height = (height + 15) / 16;
  // Without frame_mbs_only the picture holds whole macroblock pairs.
  if (param->interlaced || param->fake_interlaced) mb->mb_height = (mb->mb_height + 1) & ~1;
  mb->mb_stride = mb->mb_width;
  mb->mb_count = mb->mb_width * mb->mb_height;
  mb->chroma_format = chroma_format;
  mb->chroma_h_shift = chroma_format == 1 || chroma_format == 2;
  mb->chroma_v_shift = chroma_format == 1;
  mb->plane_count = chroma_format == 3 ? 3 : 1;
  mb->lossless = lossless;

  mb->fenc[0] = mb->fenc_buf;
  mb->fenc[1] = mb->fenc_buf + 16 * SRC_STRIDE;
  mb->fenc[2] = chroma_format == 3 ? mb->fenc_buf + 32 * SRC_STRIDE : mb->fenc[1] + SRC_STRIDE / 2;
  mb->fdec[0] = mb->fdec_buf + 1 * REC_STRIDE + 8;
  mb->fdec[1] = mb->fdec_buf + 18 * REC_STRIDE + 8;
  mb->fdec[2] = chroma_format == 3 ? mb->fdec_buf + 35 * REC_STRIDE + 8 : mb->fdec[1] + REC_STRIDE / 2;

  int n = mb->mb_count;
  int n4 = n * 16, n8 = n * 4;
  mb->type_of = (int8_t *)lorv_calloc((size_t)n);
  mb->qp_of = (int8_t *)lorv_calloc((size_t)n);
  mb->cbp_of = (int16_t *)lorv_calloc((size_t)n * sizeof(int16_t));
  mb->partition_of = (int8_t *)lorv_calloc((size_t)n);
  mb->intra_mode_of = (int8_t(*)[16])lorv_calloc((size_t)n * 16);
  mb->nnz_of = (uint8_t(*)[48])lorv_calloc((size_t)n * 48);
  mb->dc_coded_of = (uint8_t *)lorv_calloc((size_t)n);
  mb->skip_of = (uint8_t *)lorv_calloc((size_t)n);
  mb->field_of = (int8_t *)lorv_calloc((size_t)n);
  mb->chroma_pred_of = (int8_t *)lorv_calloc((size_t)n);
  mb->direct_of = (uint8_t *)lorv_calloc((size_t)n);
  mb->bs_of = (uint8_t(*)[2][4][4])lorv_calloc((size_t)n * 32);
  mb->coded4x4_of = (uint16_t *)lorv_calloc((size_t)n * sizeof(uint16_t));
  mb->slice_of = (int *)lorv_calloc((size_t)n * sizeof(int));
  int ok = mb->type_of && mb->qp_of && mb->cbp_of && mb->partition_of && mb->intra_mode_of && mb->nnz_of &&
           mb->dc_coded_of && mb->skip_of && mb->field_of && mb->chroma_pred_of &&
           mb->direct_of && mb->bs_of && mb->coded4x4_of && mb->slice_of;
  for (int l = 0; l < 2 && ok; l++) {
    mb->mv_of[l] = (int16_t(*)[2])lorv_calloc((size_t)n4 * 4);
    mb->ref_of[l] = (int8_t *)lorv_calloc((size_t)n8);
    mb->ref_id_of[l] = (int *)lorv_calloc((size_t)n8 * sizeof(int));
    mb->mvd_of[l] = (uint8_t(*)[16][2])lorv_calloc((size_t)n * 32);
    ok = mb->mv_of[l] && mb->ref_of[l] && mb->ref_id_of[l] && mb->mvd_of[l];
  }
  // Border rows: the padded width of every plane (interleaved chroma is as
  // wide as luma), 32 spare samples on each side.
  int border = mb->mb_width * 16 + 64;
  for (int parity = 0; parity < 3 && ok; parity++) {
    for (int p = 0; p < 3 && ok; p++) {
      if (p > 0 && mb->plane_count == 1 && p == 2) break;
      uint8_t *row = (uint8_t *)lorv_calloc((size_t)border);
      ok = row != nullptr;
      if (row) mb->intra_border[parity][p] = row + 32;
      if (parity < 2 && ok) {
        row = (uint8_t *)lorv_calloc((size_t)border);
        ok = row != nullptr;
        if (row) mb->intra_border_field[parity][p] = row + 32;
      }
    }
  }
  mb->ref = mb->ref_view[0];
  mb->own_type_of = mb->type_of;
  mb->own_partition_of = mb->partition_of;
  for (int l = 0; l < 2; l++) {
    mb->own_mv_of[l] = mb->mv_of[l];
    mb->own_ref_of[l] = mb->ref_of[l];
  }
  if (!ok) {
    mb_context_free(mb);
    return -1;
  }
  return 0;
}

void mb_bind_frame(mb_t *mb, int8_t *type, uint8_t *partition, int16_t (*mv0)[2], int16_t (*mv1)[2], int8_t *ref0,
                   int8_t *ref1) {
  mb->type_of = type ? type : mb->own_type_of;
  mb->partition_of = partition ? (int8_t *)partition : mb->own_partition_of;
  mb->mv_of[0] = mv0 ? mv0 : mb->own_mv_of[0];
  mb->mv_of[1] = mv1 ? mv1 : mb->own_mv_of[1];
  mb->ref_of[0] = ref0 ? ref0 : mb->own_ref_of[0];
  mb->ref_of[1] = ref1 ? ref1 : mb->own_ref_of[1];
}

void mb_context_free(mb_t *mb) {
  mb_bind_frame(mb, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  lorv_free(mb->type_of);
  lorv_free(mb->qp_of);
  lorv_free(mb->cbp_of);
  lorv_free(mb->partition_of);
  lorv_free(mb->coded4x4_of);
  lorv_free(mb->slice_of);
  lorv_free(mb->intra_mode_of);
  lorv_free(mb->nnz_of);
  lorv_free(mb->dc_coded_of);
  lorv_free(mb->skip_of);
  lorv_free(mb->field_of);
  lorv_free(mb->chroma_pred_of);
  lorv_free(mb->direct_of);
  lorv_free(mb->bs_of);
  for (int l = 0; l < 2; l++) {
    lorv_free(mb->mvd_of[l]);
    lorv_free(mb->mv_of[l]);
    lorv_free(mb->ref_of[l]);
    lorv_free(mb->ref_id_of[l]);
  }
  for (int parity = 0; parity < 3; parity++)
    for (int p = 0; p < 3; p++)
      if (mb->intra_border[parity][p]) lorv_free(mb->intra_border[parity][p] - 32);
  for (int parity = 0; parity < 2; parity++)
    for (int p = 0; p < 3; p++)
      if (mb->intra_border_field[parity][p]) lorv_free(mb->intra_border_field[parity][p] - 32);
  memset(mb, 0, sizeof(*mb));
}

void mb_slice_init(mb_t *mb, int slice_type, int first_mb, int transform_8x8_allowed, int deblock_on) {
  mb->slice_type = slice_type;
  mb->first_mb = first_mb;
  mb->first_index = mb_coding_index(mb, first_mb % mb->mb_stride, first_mb / mb->mb_stride);
  mb->transform_8x8_allowed = transform_8x8_allowed;
  mb->deblock_on = deblock_on;
  mb->constrained_intra = mb->param->constrained_intra;
  // Decimation: B slices always, P slices unless switched off, never in I
  // slices; never in lossless coding.
  mb->decimate = !mb->lossless && (slice_type == 1 || (slice_type == 0 && mb->param->dct_decimate));
}

void mb_set_qp(mb_t *mb, int qp) {
  mb->qp = qp;
  int c = mb->chroma_qp_table[qp];
  mb->chroma_qp[0] = mb->chroma_qp[1] = c;
}

int mb_coding_index(const mb_t *mb, int x, int y) {
  if (!mb->mbaff) return x + y * mb->mb_stride;
  return 2 * (x + (y >> 1) * mb->mb_stride) + (y & 1);
}

// In the slice and coded before the current macroblock.
static int neighbour_available(const mb_t *mb, int xy) {
  int i = mb_coding_index(mb, xy % mb->mb_stride, xy / mb->mb_stride);
  return i >= mb->first_index && i < mb->mb_index;
}

// ---- Cache load ---------------------------------------------------------------

static void load_intra_mode(mb_t *mb, int xy, int available_for_intra, int raster, int pos) {
  if (!available_for_intra)
    mb->intra_mode[pos] = MB_CACHE_MODE_NA;
  else if (mb->type_of[xy] == I_4x4 || mb->type_of[xy] == I_8x8)
    mb->intra_mode[pos] = mb->intra_mode_of[xy][raster];
  else
    mb->intra_mode[pos] = INTRA_NxN_DC;
}

// Motion of block (x4, y4) of macroblock xy (with pairs not always the
// one above or beside in the frame's grid).
static void load_motion_of(mb_t *mb, int xy, int x4, int y4, int l, int8_t *ref, int16_t mv[2], uint8_t mvd[2]) {
  const int mx = xy % mb->mb_stride, my = xy / mb->mb_stride;
  const int i8 = (my * 2 + (y4 >> 1)) * 2 * mb->mb_stride + mx * 2 + (x4 >> 1);
  const int i4 = (my * 4 + y4) * 4 * mb->mb_stride + mx * 4 + x4;
  *ref = mb->ref_of[l][i8];
  memcpy(mv, mb->mv_of[l][i4], 2 * sizeof(int16_t));
  memcpy(mvd, mb->mvd_of[l][xy][y4 * 4 + x4], 2);
  if (mb->mbaff) mbaff_scale_motion(mb, mb->field_of[xy], ref, mv, mvd);
}

static void load_motion(mb_t *mb, int xy, int x4, int y4, int pos) {
  for (int l = 0; l < 2; l++)
    load_motion_of(mb, xy, x4, y4, l, &mb->ref_index[l][pos], mb->mv[l][pos], mb->mvd[l][pos]);
}

// Eight U,V pairs to eight U and eight V samples and back. On a
// little-endian machine the bytes are spread and gathered within 64-bit
// words, which the compiler keeps in registers (the byte loops it leaves
// as they are were a tenth of the cache load and save).
static inline uint64_t load64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
static inline void store64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }
// Bytes 0, 2, 4, 6 of w as the low four bytes.
static inline uint64_t even_bytes(uint64_t w) {
  w &= 0x00ff00ff00ff00ffull;
  w = (w | w >> 8) & 0x0000ffff0000ffffull;
  return (w | w >> 16) & 0x00000000ffffffffull;
}
// The low four bytes of w at bytes 0, 2, 4, 6.
static inline uint64_t spread_bytes(uint64_t w) {
  w &= 0x00000000ffffffffull;
  w = (w | w << 16) & 0x0000ffff0000ffffull;
  return (w | w << 8) & 0x00ff00ff00ff00ffull;
}

static void split_pairs8(uint8_t *u, uint8_t *v, const uint8_t *uv) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const uint64_t a = load64(uv), b = load64(uv + 8);
  store64(u, even_bytes(a) | even_bytes(b) << 32);
  store64(v, even_bytes(a >> 8) | even_bytes(b >> 8) << 32);
#else
  for (int i = 0; i < 8; i++) {
    u[i] = uv[2 * i];
    v[i] = uv[2 * i + 1];
  }
#endif
}

static void join_pairs8(uint8_t *uv, const uint8_t *u, const uint8_t *v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const uint64_t a = load64(u), b = load64(v);
  store64(uv, spread_bytes(a) | spread_bytes(b) << 8);
  store64(uv + 8, spread_bytes(a >> 32) | spread_bytes(b >> 32) << 8);
#else
  for (int i = 0; i < 8; i++) {
    uv[2 * i] = u[i];
    uv[2 * i + 1] = v[i];
  }
#endif
}

// The current macroblock in a plane of `stride` whose macroblocks are
// `rows` rows high: its first sample's offset from the plane (column 0) and
// the row step, frame rows or the rows of its field.
static intptr_t view_offset(const mb_t *mb, int rows, intptr_t stride, intptr_t *step) {
  if (mb->field) {
    *step = 2 * stride;
    return ((intptr_t)2 * rows * (mb->mb_y >> 1) + (mb->mb_y & 1)) * stride;
  }
  *step = stride;
  return (intptr_t)rows * mb->mb_y * stride;
}

// Copies the source macroblock into fenc; interleaved chroma is split into
// U and V.
static void load_source(mb_t *mb) {
  int x = mb->mb_x;
  for (int p = 0; p < (mb->plane_count == 3 ? 3 : 1); p++) {
    intptr_t step;
    const uint8_t *src = mb->fenc_plane[p] + view_offset(mb, 16, mb->fenc_stride[p], &step) + 16 * x;
    for (int r = 0; r < 16; r++) memcpy(mb->fenc[p] + r * SRC_STRIDE, src + r * step, 16);
  }
  if (mb->plane_count == 1) {
    int rows = chroma_rows(mb);
    intptr_t step;
    const uint8_t *src = mb->fenc_plane[1] + view_offset(mb, rows, mb->fenc_stride[1], &step) + 16 * x;
    for (int r = 0; r < rows; r++)
      split_pairs8(mb->fenc[1] + r * SRC_STRIDE, mb->fenc[2] + r * SRC_STRIDE, src + r * step);
  }
}

// The unfiltered row above the current macroblock in its view, plane p:
// the last row of the macroblock row above, or for a field macroblock the
// last row of its field in the pair row above.
static const uint8_t *top_border(const mb_t *mb, int p) {
  const int y = mb->mb_y;
  if (mb->field && !(y & 1)) return mb->intra_border_field[((y >> 1) - 1) & 1][p];
  if (mb->field) return mb->intra_border[(y - 2) % 3][p];
  return mb->intra_border[(y - 1) % 3][p];
}

// Fills the neighbour samples of fdec: the row above (with the top-left
// corner and, for 16-wide planes, four top-right samples) from the
// unfiltered border row, the column to the left from the frame, which the
// row filter has not reached yet.
static void load_neighbour_samples(mb_t *mb) {
  int x = mb->mb_x;
  int have_top = mb->view_mb_y > 0, have_left = x > 0;
  const int wide_planes = mb->plane_count == 3 ? 3 : 1;
  for (int p = 0; p < wide_planes; p++) {
    uint8_t *d = mb->fdec[p];
    if (have_top) {
      const uint8_t *top = top_border(mb, p) + 16 * x;
      memcpy(d - REC_STRIDE - 1, top - 1, 17);
      // Eight top-right samples: 4x4 blocks read four, 8x8 block 1 eight.
      if (x < mb->mb_width - 1)
        memcpy(d - REC_STRIDE + 16, top + 16, 8);
      else
        memset(d - REC_STRIDE + 16, top[15], 8);
    }
    if (have_left) {
      intptr_t step;
      const uint8_t *left = mb->fdec_plane[p] + view_offset(mb, 16, mb->fdec_stride[p], &step) + 16 * x - 1;
      for (int r = 0; r < 16; r++) d[r * REC_STRIDE - 1] = left[r * step];
    }
  }
  if (mb->plane_count == 1) {
    int rows = chroma_rows(mb);
    uint8_t *u = mb->fdec[1], *v = mb->fdec[2];
    if (have_top) {
      const uint8_t *top = top_border(mb, 1) + 16 * x;
      for (int i = -1; i < 8; i++) {
        u[-REC_STRIDE + i] = top[2 * i];
        v[-REC_STRIDE + i] = top[2 * i + 1];
      }
    }
    if (have_left) {
      intptr_t step;
      const uint8_t *left = mb->fdec_plane[1] + view_offset(mb, rows, mb->fdec_stride[1], &step) + 16 * x - 2;
      for (int r = 0; r < rows; r++) {
        u[r * REC_STRIDE - 1] = left[r * step];
        v[r * REC_STRIDE - 1] = left[r * step + 1];
      }
    }
  }
}

void mb_cache_load(mb_t *mb, int mb_x, int mb_y) {
  const int stride = mb->mb_stride;
  const int xy = mb_x + mb_y * stride;
  mb->mb_x = mb_x;
  mb->mb_y = mb_y;
  mb->mb_xy = xy;
  mb->mb_index = mb_coding_index(mb, mb_x, mb_y);

  // Left neighbour of each 4x4 row (luma, then chroma rows) and the row
  // within it; they differ only where pairs of different field coding meet.
  int left_xy[4], left_row[4], cleft_xy[4], cleft_row[4], topleft_row = 3;
  if (mb->mbaff) {
    int ym;
    mb->field = mb->field_of[xy];  // the slice writer's decision for the pair
    mb->mb_left_xy = mbaff_locate(mb, -1, 0, 16, &ym);
    mb->mb_top_xy = mbaff_locate(mb, 0, -1, 16, &ym);
    mb->mb_topleft_xy = mbaff_locate(mb, -1, -1, 16, &ym);
    topleft_row = ym >> 2;
    mb->mb_topright_xy = mbaff_locate(mb, 16, -1, 16, &ym);
    const int ch = mb->plane_count == 3 ? 16 : chroma_rows(mb);
    for (int by = 0; by < 4; by++) {
      left_xy[by] = mbaff_locate(mb, -1, 4 * by, 16, &ym);
      left_row[by] = ym >> 2;
      cleft_xy[by] = by * 4 < ch ? mbaff_locate(mb, -1, 4 * by, ch, &ym) : -1;
      cleft_row[by] = ym >> 2;
    }
  } else {
    mb->field = 0;
    mb->mb_left_xy = mb_x > 0 ? xy - 1 : -1;
    mb->mb_top_xy = mb_y > 0 ? xy - stride : -1;
    mb->mb_topleft_xy = mb_x > 0 && mb_y > 0 ? xy - stride - 1 : -1;
    mb->mb_topright_xy = mb_x < mb->mb_width - 1 && mb_y > 0 ? xy - stride + 1 : -1;
    for (int by = 0; by < 4; by++) {
      left_xy[by] = cleft_xy[by] = mb->mb_left_xy;
      left_row[by] = cleft_row[by] = by;
    }
  }
  for (int k = 0; k < 2; k++) {
    mb->left8_xy[k] = left_xy[2 * k];
    mb->left8_row[k] = left_row[2 * k] >> 1;
  }
  for (int by = 0; by < 4; by++) {
    mb->left4_xy[by] = left_xy[by];
    mb->left4_row[by] = left_row[by];
  }
  mb->view_mb_y = mb->field ? mb_y >> 1 : mb_y;
  mb->view_mb_height = mb->field ? mb->mb_height >> 1 : mb->mb_height;
  mb->scan = mb->field ? mb->func->scan_field : mb->func->scan;
  mb->view_poc = mb->field ? mb->field_poc[mb_y & 1] : mb->poc;
  if (mb->mbaff) {
    mb->ref = mb->ref_view[mb->field ? 1 + (mb_y & 1) : 0];
    for (int l = 0; l < 2; l++) mb->ref_count[l] = mb->ref_count_frame[l] << mb->field;
  }
  int nb = 0;
  if (mb->mb_left_xy >= 0 && neighbour_available(mb, mb->mb_left_xy)) nb |= MB_LEFT;
  if (mb->mb_top_xy >= 0 && neighbour_available(mb, mb->mb_top_xy)) nb |= MB_TOP;
  if (mb->mb_topleft_xy >= 0 && neighbour_available(mb, mb->mb_topleft_xy)) nb |= MB_TOPLEFT;
  if (mb->mb_topright_xy >= 0 && neighbour_available(mb, mb->mb_topright_xy)) nb |= MB_TOPRIGHT;
  mb->neighbour = nb;
  int nbi = nb;
  if (mb->constrained_intra) {
    if ((nb & MB_LEFT) && !mb_is_intra(mb->type_of[mb->mb_left_xy])) nbi &= ~MB_LEFT;
    if ((nb & MB_TOP) && !mb_is_intra(mb->type_of[mb->mb_top_xy])) nbi &= ~MB_TOP;
    if ((nb & MB_TOPLEFT) && !mb_is_intra(mb->type_of[mb->mb_topleft_xy])) nbi &= ~MB_TOPLEFT;
    if ((nb & MB_TOPRIGHT) && !mb_is_intra(mb->type_of[mb->mb_topright_xy])) nbi &= ~MB_TOPRIGHT;
  }
  mb->neighbour_intra = nbi;

  // Reset the decision.
  mb->type = I_16x16;
  mb->partition = PART_16x16;
  for (int i = 0; i < 4; i++) {
    mb->sub_partition[i] = SUB_L0_8x8;
    mb->direct[i] = 0;
  }
  mb->transform_8x8 = 0;
  mb->intra16x16_mode = INTRA_16x16_DC;
  mb->chroma_pred_mode = INTRA_CHROMA_DC;
  mb->cbp_luma = mb->cbp_chroma = 0;
  mb->allow_skip = 1;
  mb->skip_mc_done = 0;
  mb->intra_done = 0;
  mb->overflow = 0;
  mb->dc_coded = 0;

  // Unavailable everywhere first, then the neighbours that exist.
  memset(mb->intra_mode, (uint8_t)MB_CACHE_MODE_NA, sizeof(mb->intra_mode));
  memset(mb->non_zero_count, MB_CACHE_NNZ_NA, sizeof(mb->non_zero_count));
  memset(mb->ref_index, (uint8_t)MB_CACHE_REF_NA, sizeof(mb->ref_index));
  memset(mb->mv, 0, sizeof(mb->mv));
  memset(mb->mvd, 0, sizeof(mb->mvd));
  for (int by = 0; by < 4; by++)
    for (int bx = 0; bx < 4; bx++) {
      int pos = mb_cache_pos(bx, by);
      for (int p = 0; p < 3; p++) mb->non_zero_count[p][pos] = 0;
      mb->intra_mode[pos] = INTRA_NxN_DC;
    }
  const int chroma444 = mb->plane_count == 3;
  const int crows = chroma444 ? 4 : chroma_rows(mb) / 4;  // chroma 4x4 block rows
  const int ccols = chroma444 ? 4 : 2;

  mb->dc_coded_left = mb->dc_coded_top = 0;
  mb->skip_left = mb->skip_top = 0;
  if (nb & MB_LEFT) {
    for (int by = 0; by < 4; by++) {
      const int l = left_xy[by], r = left_row[by];
      int pos = mb_cache_pos(-1, by);
      load_intra_mode(mb, l, nbi & MB_LEFT, r * 4 + 3, pos);
      mb->non_zero_count[0][pos] = mb->nnz_of[l][r * 4 + 3];
      load_motion(mb, l, 3, r, pos);
    }
    if (mb->mbaff)
      for (int by = 1; by < 4; by++) {
        int ym;
        const int d = mbaff_locate(mb, -1, 4 * by - 1, 16, &ym);
        uint8_t mvd[2];
        for (int l = 0; l < 2; l++) load_motion_of(mb, d, 3, ym >> 2, l, &mb->left_d_ref[l][by], mb->left_d_mv[l][by], mvd);
      }
    for (int p = 1; p < 3; p++)
      for (int by = 0; by < crows; by++)
        mb->non_zero_count[p][mb_cache_pos(-1, by)] = mb->nnz_of[cleft_xy[by]][p * 16 + cleft_row[by] * 4 + ccols - 1];
    mb->dc_coded_left = mb->dc_coded_of[mb->mb_left_xy];
    mb->skip_left = mb->skip_of[mb->mb_left_xy];
  }
  if (nb & MB_TOP) {
    int t = mb->mb_top_xy;
    for (int bx = 0; bx < 4; bx++) {
      int pos = mb_cache_pos(bx, -1);
      load_intra_mode(mb, t, nbi & MB_TOP, 12 + bx, pos);
      mb->non_zero_count[0][pos] = mb->nnz_of[t][12 + bx];
      load_motion(mb, t, bx, 3, pos);
    }
    for (int p = 1; p < 3; p++)
      for (int bx = 0; bx < ccols; bx++)
        mb->non_zero_count[p][mb_cache_pos(bx, -1)] = mb->nnz_of[t][p * 16 + (crows - 1) * 4 + bx];
    mb->dc_coded_top = mb->dc_coded_of[t];
    mb->skip_top = mb->skip_of[t];
  }
  mb->skip_ctx_left = (nb & MB_LEFT) && !mb->skip_left;
  mb->skip_ctx_top = (nb & MB_TOP) && !mb->skip_top;
  if (nb & MB_TOPLEFT) load_motion(mb, mb->mb_topleft_xy, 3, topleft_row, mb_cache_pos(-1, -1));
  if (nb & MB_TOPRIGHT) load_motion(mb, mb->mb_topright_xy, 0, 3, mb_cache_pos(4, -1));
  // Blocks of the macroblock start with no motion.
  for (int by = 0; by < 4; by++)
    for (int bx = 0; bx < 4; bx++) {
      int pos = mb_cache_pos(bx, by);
      mb->ref_index[0][pos] = mb->ref_index[1][pos] = -1;
    }

  // Vector range: up to 24 samples into the padded border (the half-sample
  // planes are exact that far).
  mb->mv_min[0] = -4 * (16 * mb_x + 24);
  mb->mv_max[0] = 4 * (16 * (mb->mb_width - mb_x - 1) + 24);
  mb_vertical_range(mb, &mb->mv_min[1], &mb->mv_max[1]);

  load_source(mb);
  load_neighbour_samples(mb);
}

void mb_vertical_range(const mb_t *mb, int *min, int *max) {
  const int y = mb->view_mb_y;
  *min = -4 * (16 * y + 24);
  *max = 4 * (16 * (mb->view_mb_height - y - 1) + 24);
}

// ---- Cache save ---------------------------------------------------------------

void mb_cache_save(mb_t *mb) {
  const int x = mb->mb_x, y = mb->mb_y, xy = mb->mb_xy;
  const int stride = mb->mb_stride;
  const int type = mb->type;

  // Reconstruction into the frame and the border row for the next row.
  const int wide_planes = mb->plane_count == 3 ? 3 : 1;
  const int rows = chroma_rows(mb);
  for (int p = 0; p < wide_planes; p++) {
    intptr_t step;
    uint8_t *dst = mb->fdec_plane[p] + view_offset(mb, 16, mb->fdec_stride[p], &step) + 16 * x;
    for (int r = 0; r < 16; r++) memcpy(dst + r * step, mb->fdec[p] + r * REC_STRIDE, 16);
  }
  if (mb->plane_count == 1) {
    intptr_t step;
    uint8_t *dst = mb->fdec_plane[1] + view_offset(mb, rows, mb->fdec_stride[1], &step) + 16 * x;
    for (int r = 0; r < rows; r++)
      join_pairs8(dst + r * step, mb->fdec[1] + r * REC_STRIDE, mb->fdec[2] + r * REC_STRIDE);
  }
  // Border rows, taken from the frame: a frame macroblock's last row at
  // once (the bottom macroblock of its pair reads it); a pair's last rows
  // once its bottom macroblock is done.
  const int planes = mb->plane_count == 3 ? 3 : 2;
  for (int p = 0; p < planes; p++) {
    const int h = p > 0 && mb->plane_count == 1 ? rows : 16;
    const intptr_t fs = mb->fdec_stride[p];
    const uint8_t *col = mb->fdec_plane[p] + 16 * x;
    if (!mb->mbaff || !mb->field) memcpy(mb->intra_border[y % 3][p] + 16 * x, col + ((intptr_t)h * y + h - 1) * fs, 16);
    if (mb->mbaff && (y & 1)) {
      const intptr_t top = (intptr_t)h * (y - 1);
      memcpy(mb->intra_border[(y - 1) % 3][p] + 16 * x, col + (top + h - 1) * fs, 16);
      memcpy(mb->intra_border[y % 3][p] + 16 * x, col + (top + 2 * h - 1) * fs, 16);
      memcpy(mb->intra_border_field[(y >> 1) & 1][p] + 16 * x, col + (top + 2 * h - 2) * fs, 16);
    }
  }

  mb->type_of[xy] = (int8_t)type;
  mb->slice_of[xy] = mb->first_mb;
  mb->partition_of[xy] = (int8_t)mb->partition;
  // I_PCM filters as QP 0 (clause 8.7.2.2); its QP for prediction stays the
  // previous one, which the slice writer keeps.
  mb->qp_of[xy] = (int8_t)(type == I_PCM ? 0 : mb->qp);
  mb->cbp_of[xy] = (int16_t)(mb->cbp_luma | mb->cbp_chroma << 4 | (mb->transform_8x8 ? 0x100 : 0));
  mb->skip_of[xy] = (uint8_t)mb_is_skip(type);
  mb->field_of[xy] = (int8_t)mb->field;
  if (mb->field_out) mb->field_out[xy] = (uint8_t)mb->field;
  mb->chroma_pred_of[xy] = (int8_t)(mb_is_intra(type) && type != I_PCM ? intra_chroma_coded_mode(mb->chroma_pred_mode) : 0);
  {
    int direct = 0;
    if (type == B_SKIP || type == B_DIRECT)
      direct = 15;
    else if (type == B_8x8)
      for (int i = 0; i < 4; i++) direct |= (mb->sub_partition[i] == SUB_DIRECT_8x8) << i;
    mb->direct_of[xy] = (uint8_t)direct;
    for (int l = 0; l < 2; l++)
      for (int by = 0; by < 4; by++) {
        uint8_t(*row)[2] = mb->mvd_of[l][xy] + by * 4;
        if (mb_is_intra(type))
          memset(row, 0, 4 * sizeof(*row));
        else
          memcpy(row, mb->mvd[l][mb_cache_pos(0, by)], 4 * sizeof(*row));
      }
  }
  mb->dc_coded_of[xy] = (uint8_t)mb->dc_coded;

  if (type == I_4x4 || type == I_8x8) {
    for (int by = 0; by < 4; by++)
      for (int bx = 0; bx < 4; bx++)
        mb->intra_mode_of[xy][by * 4 + bx] = (int8_t)intra_nxn_coded_mode(mb->intra_mode[mb_cache_pos(bx, by)]);
  }

  // Non-zero counts; I_PCM counts as 16 coefficients everywhere (clause
  // 9.2.1).
  uint8_t *nnz = mb->nnz_of[xy];
  if (type == I_PCM) {
    memset(nnz, 16, 48);
    mb->dc_coded_of[xy] = 7;
  } else {
    const int chroma444 = mb->plane_count == 3;
    const int crows = chroma444 ? 4 : chroma_rows(mb) / 4;
    const int ccols = chroma444 ? 4 : 2;
    for (int by = 0; by < 4; by++) memcpy(nnz + by * 4, &mb->non_zero_count[0][mb_cache_pos(0, by)], 4);
    for (int p = 1; p < 3; p++)
      for (int by = 0; by < crows; by++)
        memcpy(nnz + p * 16 + by * 4, &mb->non_zero_count[p][mb_cache_pos(0, by)], (size_t)ccols);
  }

  // Coded blocks for deblocking (bS 2).
  {
    unsigned mask = 0;
    if (type == I_PCM) {
      mask = 0xffff;
    } else {
      for (int by = 0; by < 4; by++)
        for (int bx = 0; bx < 4; bx++) {
          int pos = mb_cache_pos(bx, by);
          // Luma coefficients only, in 4:4:4 too (clause 8.7.2.1: the luma
          // block containing the sample).
          if (mb->non_zero_count[0][pos]) mask |= 1u << (by * 4 + bx);
        }
      if (mb->transform_8x8)
        for (int i = 0; i < 4; i++) {
          unsigned quad = 0x33u << ((i & 1) * 2 + (i >> 1) * 8);
          if (mask & quad) mask |= quad;
        }
    }
    mb->coded4x4_of[xy] = (uint16_t)mask;
  }

  // Motion: intra macroblocks use no list.
  for (int l = 0; l < 2; l++) {
    for (int by = 0; by < 4; by++) {
      int16_t(*mv)[2] = mb->mv_of[l] + (y * 4 + by) * 4 * stride + x * 4;
      if (mb_is_intra(type))
        memset(mv, 0, 4 * sizeof(*mv));
      else
        memcpy(mv, mb->mv[l][mb_cache_pos(0, by)], 4 * sizeof(*mv));
    }
    for (int i = 0; i < 4; i++) {
      int bx = (i & 1) * 2, by = (i >> 1) * 2;
      int i8 = (y * 2 + (i >> 1)) * 2 * stride + x * 2 + (i & 1);
      int ref = mb_is_intra(type) ? -1 : mb->ref_index[l][mb_cache_pos(bx, by)];
      if (ref < -1) ref = -1;
      mb->ref_of[l][i8] = (int8_t)ref;
      mb->ref_id_of[l][i8] = ref >= 0 && ref < mb->ref_count[l] ? mb->ref[l][ref].id : -1;
    }
  }
}

// ---- Intra prediction modes ----------------------------------------------------

static int predict_mode_at(const mb_t *mb, int pos) {
  int a = mb->intra_mode[pos - 1], b = mb->intra_mode[pos - MB_CACHE_STRIDE];
  if (a < 0 || b < 0) return INTRA_NxN_DC;
  a = intra_nxn_coded_mode(a);
  b = intra_nxn_coded_mode(b);
  return a < b ? a : b;
}

int mb_predict_intra4x4_mode(const mb_t *mb, int idx) { return predict_mode_at(mb, mb_cache_pos4x4[idx]); }

// The left and top 4x4 neighbours of the 8x8 block's top-left 4x4 block are
// the ones clause 8.3.2.1 names (n = 1 of the left, n = 2 of the top 8x8).
int mb_predict_intra8x8_mode(const mb_t *mb, int idx) { return predict_mode_at(mb, mb_cache_pos4x4[idx * 4]); }

void mb_set_intra4x4_mode(mb_t *mb, int idx, int mode) { mb->intra_mode[mb_cache_pos4x4[idx]] = (int8_t)mode; }

void mb_set_intra8x8_mode(mb_t *mb, int idx, int mode) {
  for (int i = 0; i < 4; i++) mb->intra_mode[mb_cache_pos4x4[idx * 4 + i]] = (int8_t)mode;
}

// Left, top and top-left availability of the block at (x, y) of the
// macroblock's block grid (4x4 or 8x8 units): inside the macroblock they
// exist, on its edges they are the neighbour macroblocks' (nb: MB_* bits).
static int left_top_neighbours(int nb, int x, int y) {
  int r = 0;
  if (x > 0 || (nb & MB_LEFT)) r |= INTRA_NB_LEFT;
  if (y > 0 || (nb & MB_TOP)) r |= INTRA_NB_TOP;
  if (x > 0 && y > 0)
    r |= INTRA_NB_TOPLEFT;
  else if (x > 0)
    r |= (nb & MB_TOP) ? INTRA_NB_TOPLEFT : 0;
  else if (y > 0)
    r |= (nb & MB_LEFT) ? INTRA_NB_TOPLEFT : 0;
  else
    r |= (nb & MB_TOPLEFT) ? INTRA_NB_TOPLEFT : 0;
  return r;
}

int mb_intra4x4_neighbours(const mb_t *mb, int idx) {
  const int x = mb_block4x4_x[idx], y = mb_block4x4_y[idx];
  const int nb = mb->neighbour_intra;
  int r = left_top_neighbours(nb, x, y);
  if (y == 0) {
    if (x < 3)
      r |= (nb & MB_TOP) ? INTRA_NB_TOPRIGHT : 0;
    else
      r |= (nb & MB_TOPRIGHT) ? INTRA_NB_TOPRIGHT : 0;
  } else if (x < 3 && block_index(x + 1, y - 1) < idx) {
    r |= INTRA_NB_TOPRIGHT;
  }
  return r;
}

int mb_intra8x8_neighbours(const mb_t *mb, int idx) {
  const int x = idx & 1, y = idx >> 1;
  const int nb = mb->neighbour_intra;
  int r = left_top_neighbours(nb, x, y);
  if (idx == 0)
    r |= (nb & MB_TOP) ? INTRA_NB_TOPRIGHT : 0;
  else if (idx == 1)
    r |= (nb & MB_TOPRIGHT) ? INTRA_NB_TOPRIGHT : 0;
  else if (idx == 2)
    r |= INTRA_NB_TOPRIGHT;
  return r;
}

// ---- Motion data -----------------------------------------------------------------

void mb_cache_set_ref(mb_t *mb, int list, int bx, int by, int w, int h, int ref) {
  for (int y = by; y < by + h; y++)
    for (int x = bx; x < bx + w; x++) mb->ref_index[list][mb_cache_pos(x, y)] = (int8_t)ref;
}

void mb_cache_set_mv(mb_t *mb, int list, int bx, int by, int w, int h, int mvx, int mvy) {
  for (int y = by; y < by + h; y++)
    for (int x = bx; x < bx + w; x++) {
      int pos = mb_cache_pos(x, y);
      mb->mv[list][pos][0] = (int16_t)mvx;
      mb->mv[list][pos][1] = (int16_t)mvy;
    }
}

void mb_cache_set_mvd(mb_t *mb, int list, int bx, int by, int w, int h, int mvdx, int mvdy) {
  int ax = mvdx < 0 ? -mvdx : mvdx, ay = mvdy < 0 ? -mvdy : mvdy;
  if (ax > 66) ax = 66;
  if (ay > 66) ay = 66;
  for (int y = by; y < by + h; y++)
    for (int x = bx; x < bx + w; x++) {
      int pos = mb_cache_pos(x, y);
      mb->mvd[list][pos][0] = (uint8_t)ax;
      mb->mvd[list][pos][1] = (uint8_t)ay;
    }
}

void mb_cache_set_direct_8x8(mb_t *mb, int i8) {
  for (int k = 0; k < 4; k++) {
    const int idx = 4 * i8 + k;
    const int bx = mb_block4x4_x[idx], by = mb_block4x4_y[idx];
    for (int l = 0; l < 2; l++) {
      const int ref = mb->direct_ref[l][i8];
      mb_cache_set_ref(mb, l, bx, by, 1, 1, ref);
      mb_cache_set_mv(mb, l, bx, by, 1, 1, ref >= 0 ? mb->direct_mv[l][idx][0] : 0,
                      ref >= 0 ? mb->direct_mv[l][idx][1] : 0);
      mb_cache_set_mvd(mb, l, bx, by, 1, 1, 0, 0);
    }
  }
}

static inline int median3(int a, int b, int c) {
  int mn = a < b ? a : b, mx = a < b ? b : a;
  return c < mn ? mn : c > mx ? mx : c;
}

// Whether the neighbour C at (cx, cy) of a partition whose first block is
// (bx, by) is decoded before it: inside the macroblock only blocks earlier in
// coding order are.
static int c_decoded_before(int bx, int by, int cx, int cy) {
  if (cy < 0) return 1;  // the row above: decided by the cache marker
  if (cx > 3) return 0;
  return block_index(cx, cy) < block_index(bx, by);
}

void mb_predict_mv(const mb_t *mb, int list, int bx, int by, int w, int h, int ref, int16_t mvp[2]) {
  const int8_t *refs = mb->ref_index[list];
  const int16_t(*mvs)[2] = mb->mv[list];
  int pa = mb_cache_pos(bx - 1, by), pb = mb_cache_pos(bx, by - 1);
  int pc = mb_cache_pos(bx + w, by - 1);
  int ra = refs[pa], rb = refs[pb], rc = refs[pc];
  const int16_t *c = mvs[pc];
  if (rc == MB_CACHE_REF_NA || !c_decoded_before(bx, by, bx + w, by - 1)) {
    pc = mb_cache_pos(bx - 1, by - 1);
    rc = refs[pc];
    c = mvs[pc];
    if (mb->mbaff && bx == 0 && by > 0 && rc != MB_CACHE_REF_NA) {
      rc = mb->left_d_ref[list][by];
      c = mb->left_d_mv[list][by];
    }
  }
  // Clause 8.4.1.3.2: a partition that is not available counts as
  // refIdx -1 with a zero vector; 8.4.1.3.1: with B and C both missing and A
  // present, A stands for all three.
  int mva[2] = {mvs[pa][0], mvs[pa][1]}, mvb[2] = {mvs[pb][0], mvs[pb][1]}, mvc[2] = {c[0], c[1]};
  if (rb == MB_CACHE_REF_NA && rc == MB_CACHE_REF_NA && ra != MB_CACHE_REF_NA) {
    mvp[0] = (int16_t)mva[0];
    mvp[1] = (int16_t)mva[1];
    return;
  }
  if (ra == MB_CACHE_REF_NA) ra = -1, mva[0] = mva[1] = 0;
  if (rb == MB_CACHE_REF_NA) rb = -1, mvb[0] = mvb[1] = 0;
  if (rc == MB_CACHE_REF_NA) rc = -1, mvc[0] = mvc[1] = 0;

  if (w == 4 && h == 2) {  // 16x8
    if (by == 0 && rb == ref) {
      mvp[0] = (int16_t)mvb[0], mvp[1] = (int16_t)mvb[1];
      return;
    }
    if (by == 2 && ra == ref) {
      mvp[0] = (int16_t)mva[0], mvp[1] = (int16_t)mva[1];
      return;
    }
  } else if (w == 2 && h == 4) {  // 8x16
    if (bx == 0 && ra == ref) {
      mvp[0] = (int16_t)mva[0], mvp[1] = (int16_t)mva[1];
      return;
    }
    if (bx == 2 && rc == ref) {
      mvp[0] = (int16_t)mvc[0], mvp[1] = (int16_t)mvc[1];
      return;
    }
  }
  int matches = (ra == ref) + (rb == ref) + (rc == ref);
  if (matches == 1) {
    const int *m = ra == ref ? mva : rb == ref ? mvb : mvc;
    mvp[0] = (int16_t)m[0];
    mvp[1] = (int16_t)m[1];
    return;
  }
  mvp[0] = (int16_t)median3(mva[0], mvb[0], mvc[0]);
  mvp[1] = (int16_t)median3(mva[1], mvb[1], mvc[1]);
}

void mb_predict_mv_16x16(const mb_t *mb, int list, int ref, int16_t mvp[2]) {
  mb_predict_mv(mb, list, 0, 0, 4, 4, ref, mvp);
}

void mb_predict_mv_pskip(const mb_t *mb, int16_t mvp[2]) {
  int pa = mb_cache_pos(-1, 0), pb = mb_cache_pos(0, -1);
  int ra = mb->ref_index[0][pa], rb = mb->ref_index[0][pb];
  const int16_t *mva = mb->mv[0][pa], *mvb = mb->mv[0][pb];
  if (ra == MB_CACHE_REF_NA || rb == MB_CACHE_REF_NA || (ra == 0 && mva[0] == 0 && mva[1] == 0) ||
      (rb == 0 && mvb[0] == 0 && mvb[1] == 0)) {
    mvp[0] = mvp[1] = 0;
    return;
  }
  mb_predict_mv_16x16(mb, 0, 0, mvp);
}

// ---- Direct prediction ------------------------------------------------------------

namespace {

// Clause 8.4.1.2.2: MinPositive of two reference indices, a missing one
// (MB_CACHE_REF_NA) counting as -1.
inline int min_positive(int a, int b) {
  if (a < 0) a = -1;
  if (b < 0) b = -1;
  return a >= 0 && b >= 0 ? (a < b ? a : b) : (a > b ? a : b);
}

// The co-located block of 4x4 block (x, y) of the current macroblock
// (clause 8.4.1.2.1, direct_8x8_inference taking the corner 4x4 block of
// each 8x8 block): its vector and reference in the list the co-located
// macroblock used first (list 0, else list 1), as that macroblock coded
// them (a field macroblock's in its field), with that list. With pairs the
// co-located macroblock follows Table 8-8: a frame macroblock over a field
// pair takes the field nearer in POC to the current picture, rows
// 8 * bottom + 4 * (y / 8) of it; a field macroblock over a frame pair
// takes the top macroblock for its upper 8x8 blocks and the bottom one for
// its lower, rows 2 * y % 16 of it. col->field says whether the co-located
// macroblock is a field one and col->parity its parity. Returns 0 for an
// intra co-located macroblock.
struct col_block_t {
  int list, ref;
  int16_t mv[2];
  int field, parity;
};

int colocated(const mb_t *mb, int x, int y, col_block_t *col) {
  if (mb->direct_8x8_inference) {
    x = x >= 2 ? 3 : 0;
    y = y >= 2 ? 3 : 0;
  }
  int col_y = mb->mb_y;
  col->field = 0;
  col->parity = 0;
  if (mb->mbaff) {
    const int top = mb->mb_y & ~1;
    col->field = mb->col_field[mb->mb_x + top * mb->mb_stride] != 0;
    if (col->field && !mb->field) {
      col_y = top + mb->col_parity;
      y = 2 * (mb->mb_y & 1) + (y >> 1);
    } else if (!col->field && mb->field) {
      col_y = top + (y >> 1);
      y = (2 * y) & 3;
    }
    col->parity = col_y & 1;
  }
  const int col_xy = mb->mb_x + col_y * mb->mb_stride;
  if (mb_is_intra(mb->col_type[col_xy])) return 0;
  const int i8 = (2 * col_y + (y >> 1)) * 2 * mb->mb_width + 2 * mb->mb_x + (x >> 1);
  const int i4 = (4 * col_y + y) * 4 * mb->mb_width + 4 * mb->mb_x + x;
  const int l = mb->col_ref[0][i8] >= 0 ? 0 : 1;
  col->list = l;
  col->ref = mb->col_ref[l][i8];
  col->mv[0] = mb->col_mv[l][i4][0];
  col->mv[1] = mb->col_mv[l][i4][1];
  return 1;
}

int spatial_direct(mb_t *mb) {
  int ref[2];
  int16_t mvp[2][2] = {{0, 0}, {0, 0}};
  for (int l = 0; l < 2; l++) {
    const int8_t *refs = mb->ref_index[l];
    int rc = refs[mb_cache_pos(4, -1)];
    if (rc == MB_CACHE_REF_NA) rc = refs[mb_cache_pos(-1, -1)];
    ref[l] = min_positive(refs[mb_cache_pos(-1, 0)], min_positive(refs[mb_cache_pos(0, -1)], rc));
  }
  if (ref[0] < 0 && ref[1] < 0) {
    // Both lists from reference 0 at the zero vector.
    for (int l = 0; l < 2; l++)
      for (int i8 = 0; i8 < 4; i8++) mb->direct_ref[l][i8] = 0;
    memset(mb->direct_mv, 0, sizeof(mb->direct_mv));
    return 1;
  }
  for (int l = 0; l < 2; l++)
    if (ref[l] >= 0) mb_predict_mv_16x16(mb, l, ref[l], mvp[l]);
  for (int l = 0; l < 2; l++)
    for (int i8 = 0; i8 < 4; i8++) mb->direct_ref[l][i8] = (int8_t)ref[l];
  for (int idx = 0; idx < 16; idx++) {
    // With direct_8x8_inference the four blocks of an 8x8 block share one
    // co-located corner, hence the vectors of the first.
    if (mb->direct_8x8_inference && (idx & 3)) {
      for (int l = 0; l < 2; l++) memcpy(mb->direct_mv[l][idx], mb->direct_mv[l][idx & ~3], sizeof(mb->direct_mv[l][idx]));
      continue;
    }
    // colZeroFlag: the co-located block rests on its reference 0, in its
    // own frame or field units. The list-1 reference is always a
    // short-term one here.
    col_block_t col;
    const int col_zero = colocated(mb, mb_block4x4_x[idx], mb_block4x4_y[idx], &col) && col.ref == 0 &&
                         col.mv[0] >= -1 && col.mv[0] <= 1 && col.mv[1] >= -1 && col.mv[1] <= 1;
    for (int l = 0; l < 2; l++) {
      const int zero = ref[l] < 0 || (ref[l] == 0 && col_zero);
      mb->direct_mv[l][idx][0] = zero ? 0 : mvp[l][0];
      mb->direct_mv[l][idx][1] = zero ? 0 : mvp[l][1];
    }
  }
  return 1;
}

// The current macroblock's list-0 index of the picture a co-located block
// referred to (clause 8.4.1.2.3): the lowest index of that frame for a
// frame macroblock (the frame holding the field a field macroblock
// referred to); for a field macroblock that field, or the current
// macroblock's parity of the frame a frame macroblock referred to.
// -1 when the current list lacks it.
int map_col_to_list0(const mb_t *mb, const col_block_t *col) {
  const int frame_ref = col->field ? col->ref >> 1 : col->ref;
  if (col->ref < 0 || frame_ref >= mb->col_ref_count[col->list] || frame_ref >= 32) return -1;
  const int poc = mb->col_ref_poc[col->list][frame_ref];
  // The frames of list 0 (with pairs those of the frame view).
  const mb_ref_t *frames = mb->mbaff ? mb->ref_view[0][0] : mb->ref[0];
  const int count = mb->mbaff ? mb->ref_count_frame[0] : mb->ref_count[0];
  for (int i = 0; i < count && i < 32; i++) {
    if (frames[i].poc != poc) continue;
    if (!mb->field) return i;
    const int parity = mb->mb_y & 1;
    const int ref_parity = col->field ? col->parity ^ (col->ref & 1) : parity;
    const int k = 2 * i + (ref_parity != parity);
    return k < mb->ref_count[0] ? k : -1;
  }
  return -1;
}

int temporal_direct(mb_t *mb) {
  const int poc1 = mb->ref[1][0].poc;
  for (int idx = 0; idx < 16; idx++) {
    const int i8 = idx >> 2;
    if (mb->direct_8x8_inference && (idx & 3)) {  // as in spatial_direct
      for (int l = 0; l < 2; l++) memcpy(mb->direct_mv[l][idx], mb->direct_mv[l][idx & ~3], sizeof(mb->direct_mv[l][idx]));
      continue;
    }
    int ref0 = 0;
    int16_t cmv[2] = {0, 0};
    col_block_t col;
    if (colocated(mb, mb_block4x4_x[idx], mb_block4x4_y[idx], &col)) {
      ref0 = map_col_to_list0(mb, &col);
      if (ref0 < 0) return 0;
      cmv[0] = col.mv[0];
      cmv[1] = col.mv[1];
      // A field vector in a frame macroblock and the other way round.
      if (col.field && !mb->field) cmv[1] = (int16_t)(cmv[1] * 2);
      if (!col.field && mb->field) cmv[1] = (int16_t)(cmv[1] / 2);
    }
    mb->direct_ref[0][i8] = (int8_t)ref0;
    mb->direct_ref[1][i8] = 0;
    const int poc0 = mb->ref[0][ref0].poc;
    const int tb = clip3(-128, 127, mb->view_poc - poc0), td = clip3(-128, 127, poc1 - poc0);
    int16_t *mv0 = mb->direct_mv[0][idx], *mv1 = mb->direct_mv[1][idx];
    if (td == 0) {
      mv0[0] = cmv[0], mv0[1] = cmv[1];
      mv1[0] = mv1[1] = 0;
      continue;
    }
    const int tx = (16384 + abs(td / 2)) / td;
    const int scale = clip3(-1024, 1023, (tb * tx + 32) >> 6);
    for (int c = 0; c < 2; c++) {
      mv0[c] = (int16_t)((scale * cmv[c] + 128) >> 8);
      mv1[c] = (int16_t)(mv0[c] - cmv[c]);
    }
  }
  return 1;
}

}  // namespace

int mb_predict_mv_direct16x16(mb_t *mb, int spatial) {
  if (!mb->col_type || mb->ref_count[0] <= 0 || mb->ref_count[1] <= 0) return 0;
  if (mb->mbaff && !mb->col_field) return 0;
  if (!(spatial ? spatial_direct(mb) : temporal_direct(mb))) return 0;
  // Motion compensation reads only inside the macroblock's vector range.
  for (int l = 0; l < 2; l++)
    for (int idx = 0; idx < 16; idx++) {
      if (mb->direct_ref[l][idx >> 2] < 0) continue;
      const int16_t *mv = mb->direct_mv[l][idx];
      if (mv[0] < mb->mv_min[0] || mv[0] > mb->mv_max[0] || mv[1] < mb->mv_min[1] || mv[1] > mb->mv_max[1]) return 0;
    }
  return 1;
}
