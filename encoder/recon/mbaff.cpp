// Field macroblock pairs (MBAFF): the frame/field decision of a pair, the inferred field flag, the field views
// of the references, and the neighbour rules of clause 6.4.12.2 for the macroblock cache.
#include "encoder/recon/mbaff.h"

#include <string.h>

// The pair whose top macroblock is (x, y) lies in the current slice and
// was coded before the current macroblock.
static int pair_available(const mb_t *mb, int x, int y) {
  if (x < 0 || y < 0 || x >= mb->mb_width) return 0;
  int i = mb_coding_index(mb, x, y & ~1);
  return i >= mb->first_index && i < mb->mb_index;
}

// With constrained intra prediction a left pair of one intra and one inter
// macroblock beside a pair of the other kind would give each of its
// macroblocks left samples of both, some of them unavailable: such a pair
// takes the left pair's kind (-1: free to choose).
static int left_kind_forced(const mb_t *mb, int mb_x, int mb_y) {
  if (!mb->constrained_intra || !pair_available(mb, mb_x - 1, mb_y)) return -1;
  const int left = mb_x - 1 + mb_y * mb->mb_stride;
  if (mb_is_intra(mb->type_of[left]) == mb_is_intra(mb->type_of[left + mb->mb_stride])) return -1;
  return mb->field_of[left];
}

int mbaff_decide_field(const mb_t *mb, int mb_x, int mb_y) {
  const intptr_t stride = mb->fenc_stride[0];
  const uint8_t *pix = mb->fenc_plane[0] + 16 * mb_y * stride + 16 * mb_x;
  int rows = mb->height - 16 * mb_y;
  if (rows > 32) rows = 32;
  if (rows < 4) return 0;
  const pixel_vertical_sad_t vsad = mb->func->pixel->vertical_sad;
  const int frame = vsad(pix, stride, rows);
  int field = vsad(pix, 2 * stride, rows >> 1) + vsad(pix + stride, 2 * stride, rows >> 1);
  // Indices below are those of the slice's own pairs only: a pair outside
  // it has no say.
  const int saved_index = mb->mb_index;
  mb_t *m = const_cast<mb_t *>(mb);
  m->mb_index = mb_coding_index(mb, mb_x, mb_y);
  const int forced = left_kind_forced(mb, mb_x, mb_y);
  if (pair_available(mb, mb_x - 1, mb_y)) field += 512 - 1024 * mb->field_of[mb_x - 1 + mb_y * mb->mb_stride];
  if (pair_available(mb, mb_x, mb_y - 2)) field += 512 - 1024 * mb->field_of[mb_x + (mb_y - 2) * mb->mb_stride];
  m->mb_index = saved_index;
  return forced >= 0 ? forced : field < frame;
}

int mbaff_inferred_field(const mb_t *mb, int mb_x, int mb_y) {
  const int top = mb_y & ~1;
  mb_t *m = const_cast<mb_t *>(mb);
  const int saved_index = mb->mb_index;
  m->mb_index = mb_coding_index(mb, mb_x, top);
  int f = 0;
  if (pair_available(mb, mb_x - 1, top))
    f = mb->field_of[mb_x - 1 + top * mb->mb_stride];
  else if (pair_available(mb, mb_x, top - 2))
    f = mb->field_of[mb_x + (top - 2) * mb->mb_stride];
  m->mb_index = saved_index;
  return f;
}

void mb_bind_field_references(mb_t *mb) {
  for (int parity = 0; parity < 2; parity++) {
    for (int l = 0; l < 2; l++) {
      const int n = mb->ref_count_frame[l] * 2 <= 32 ? mb->ref_count_frame[l] : 16;
      for (int i = 0; i < n; i++) {
        const mb_ref_t *f = &mb->ref_view[0][l][i];
        for (int k = 0; k < 2; k++) {
          // k = 0: the field of the macroblock's own parity.
          const int ref_parity = k ? !parity : parity;
          mb_ref_t *r = &mb->ref_view[1 + parity][l][2 * i + k];
          *r = *f;
          for (int p = 0; p < 3; p++) r->stride[p] = 2 * f->stride[p];
          const intptr_t off = (intptr_t)ref_parity * f->stride[0];
          for (int q = 0; q < 4; q++) r->luma[q] = (f->field_planes[q] ? f->field_planes[q] : f->field_planes[0]) + off;
          r->plane[0] = r->luma[0];
          r->plane[1] = f->field_planes[4] + (intptr_t)ref_parity * f->stride[1];
          r->plane[2] = nullptr;
          for (int p = 0; p < 3; p++)
            for (int q = 0; q < 4; q++)
              r->plane444[p][q] = f->field_plane444[p][q] ? f->field_plane444[p][q] + (intptr_t)ref_parity * f->stride[p]
                                                          : nullptr;
          if (r->plane444[1][0]) {
            r->plane[1] = r->plane444[1][0];
            r->plane[2] = r->plane444[2][0];
          }
          r->weight = nullptr;
          r->lowres_mv = nullptr;
          r->id = 2 * f->id + k;
          r->poc = f->field_poc[ref_parity];
          r->chroma_mvy_offset = k && mb->chroma_format == 1 ? 4 * parity - 2 : 0;
        }
      }
    }
  }
}

int mbaff_locate(const mb_t *mb, int xn, int yn, int max_h, int *ym) {
  const int bottom = mb->mb_y & 1;
  const int pair_x = mb->mb_x + (xn < 0 ? -1 : xn >= 16 ? 1 : 0);
  if (pair_x < 0 || pair_x >= mb->mb_width) return -1;
  // The row relative to the top of the current pair, in frame rows.
  const int r = mb->field ? bottom + 2 * yn : max_h * bottom + yn;
  const int pair_rows = 2 * max_h;
  const int dy = r < 0 ? -((pair_rows - 1 - r) / pair_rows) : r / pair_rows;
  const int pair_y = (mb->mb_y >> 1) + dy;
  if (pair_y < 0) return -1;
  const int rr = r - dy * pair_rows;
  const int top = pair_x + 2 * pair_y * mb->mb_stride;
  const int field = dy == 0 && pair_x == mb->mb_x ? mb->field : mb->field_of[top];
  if (field) {
    *ym = rr >> 1;
    return top + (rr & 1) * mb->mb_stride;
  }
  *ym = rr % max_h;
  return top + (rr / max_h) * mb->mb_stride;
}

void mbaff_scale_motion(const mb_t *mb, int neighbour_field, int8_t *ref, int16_t mv[2], uint8_t mvd[2]) {
  if (neighbour_field == mb->field) return;
  if (mb->field) {
    if (*ref >= 0) *ref = (int8_t)(*ref * 2);
    mv[1] = (int16_t)(mv[1] / 2);
    mvd[1] = (uint8_t)(mvd[1] >> 1);
  } else {
    if (*ref >= 0) *ref = (int8_t)(*ref >> 1);
    mv[1] = (int16_t)(mv[1] * 2);
    mvd[1] = (uint8_t)(mvd[1] << 1);
  }
}

// Available (in the slice, coded before) and not skipped.
static int coded_neighbour(const mb_t *mb, int xy) {
  if (xy < 0) return 0;
  int i = mb_coding_index(mb, xy % mb->mb_stride, xy / mb->mb_stride);
  return i >= mb->first_index && i < mb->mb_index && !mb->skip_of[xy];
}

void mbaff_skip_context(mb_t *mb, int field) {
  if (field == mb->field) return;
  const int actual = mb->field;
  mb->field = field;
  int ym;
  mb->skip_ctx_left = coded_neighbour(mb, mbaff_locate(mb, -1, 0, 16, &ym));
  mb->skip_ctx_top = coded_neighbour(mb, mbaff_locate(mb, 0, -1, 16, &ym));
  mb->field = actual;
}

int mbaff_field_flag_context(const mb_t *mb) {
  const int x = mb->mb_x, top = mb->mb_y & ~1;
  int inc = 0;
  if (pair_available(mb, x - 1, top)) inc += mb->field_of[x - 1 + top * mb->mb_stride];
  if (pair_available(mb, x, top - 2)) inc += mb->field_of[x + (top - 2) * mb->mb_stride];
  return inc;
}

// ---- Deblocking ------------------------------------------------------------

static int coded_block(const mb_t *mb, int xy, int bx, int by) { return (mb->coded4x4_of[xy] >> (by * 4 + bx)) & 1; }

int mbaff_deblock_top(const mb_t *mb, int x, int y, int *mixed) {
  const int stride = mb->mb_stride, xy = x + y * stride;
  const int field = mb->field_of[xy];
  *mixed = 0;
  if (!field) {
    if (y & 1) return xy - stride;  // the top macroblock of the pair
    if (y == 0 || mb->field_of[xy - stride]) return -1;
    return xy - stride;
  }
  if (y < 2) return -1;
  // The macroblock above in the field's rows: of the pair above, the field
  // macroblock of the same parity, or its bottom frame macroblock.
  const int above_field = mb->field_of[xy - 2 * stride + (y & 1 ? 0 : stride)];
  *mixed = !above_field;
  if (y & 1) return xy - 2 * stride;
  return above_field ? xy - 2 * stride : xy - stride;
}

void mbaff_mixed_top_strength(const mb_t *mb, int xy, int top_xy, uint8_t bs[4]) {
  for (int c = 0; c < 4; c++) bs[c] = (uint8_t)(1 + (coded_block(mb, xy, c, 0) | coded_block(mb, top_xy, c, 3)));
}

static void neighbour_of(const mb_t *mb, int xy, deblock_neighbour_t *n) {
  n->qp = mb->qp_of[xy];
  n->qpc = mb->chroma_qp_table[mb->qp_of[xy]];
  n->intra = mb_is_intra(mb->type_of[xy]);
}

void mbaff_deblock_edges(const mb_t *mb, int x, int y, int same_slice_only, deblock_mb_t *d) {
  const int stride = mb->mb_stride, xy = x + y * stride;
  const int field = mb->field_of[xy], bottom = y & 1;
  const int pair = x + (y & ~1) * stride;
  if (field) {
    const int planes = mb->plane_count == 3 ? 3 : 2;
    for (int p = 0; p < planes; p++) {
      const int rows = p > 0 && mb->plane_count == 1 ? 16 >> mb->chroma_v_shift : 16;
      const intptr_t s = d->stride[p];
      // From the macroblock's frame rows to its field's rows in the pair.
      d->plane[p] += ((intptr_t)2 * rows * (y >> 1) + bottom - (intptr_t)rows * y) * s;
      d->stride[p] = 2 * s;
    }
  }

  if (d->left != DEBLOCK_EDGE_NONE && mb->field_of[pair - 1] != field) {
    const int left_top = pair - 1;
    d->left = field ? DEBLOCK_EDGE_LEFT_FRAME_PAIR : DEBLOCK_EDGE_LEFT_FIELD_PAIR;
    for (int h = 0; h < 2; h++) {
      const int n = left_top + h * stride;
      neighbour_of(mb, n, &d->left_mb[h]);
      for (int k = 0; k < 4; k++) {
        // Rows 2k, 2k + 1 of the half: the current 4x4 block row and the
        // neighbour's that share them.
        const int q_row = field ? 2 * h + (k >> 1) : k;
        const int p_row = field ? k : 2 * bottom + (k >> 1);
        d->left_bs[h][k] = (uint8_t)(1 + (coded_block(mb, xy, 0, q_row) | coded_block(mb, n, 3, p_row)));
      }
    }
  }

  int mixed;
  const int top = mbaff_deblock_top(mb, x, y, &mixed);
  d->top = DEBLOCK_EDGE_NONE;
  d->top_intra_bs3 = field;
  if (top >= 0) {
    if (!same_slice_only || mb->slice_of[top] == mb->slice_of[xy]) {
      d->top = DEBLOCK_EDGE_NORMAL;
      neighbour_of(mb, top, &d->top_mb[0]);
      d->top_intra_bs3 = field || mb->field_of[top];
    }
  } else if (!field && !bottom && y > 0) {
    // A frame pair below a field pair: its top edge once per field.
    const int above = pair - 2 * stride;
    if (!same_slice_only || mb->slice_of[above] == mb->slice_of[xy]) {
      d->top = DEBLOCK_EDGE_TOP_FIELD_PAIR;
      for (int h = 0; h < 2; h++) {
        neighbour_of(mb, above + h * stride, &d->top_mb[h]);
        mbaff_mixed_top_strength(mb, xy, above + h * stride, d->top_bs[h]);
      }
    }
  }
}
