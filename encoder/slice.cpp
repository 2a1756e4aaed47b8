// The slice writer: slice boundaries, the macroblock loop (cache, analysis, encode, CAVLC, size limit), statistics and the row filter.
#include "encoder/slice.h"
#include "encoder/ratecontrol/ratecontrol.h"

#include <string.h>

#include "encoder/frame_threads.h"
#include "encoder/tables.h"
#include "encoder/threads/threads.h"
#include "encoder/recon/macroblock_encode.h"
#include "encoder/recon/mbaff.h"

// ---- Slice boundaries ---------------------------------------------------------

int slice_last_mb(int first, int last_band, int n, int slices, int slice_max_mbs, int mb_width, int mb_height) {
  int last = last_band;
  if (slice_max_mbs > 0)
    last = first + slice_max_mbs - 1;
  else if (slices > 0)
    last = mb_width * ((mb_height * n + slices / 2) / slices) - 1;
  return last < last_band ? last : last_band;
}

int slice_emulation_bits(const uint8_t *start, const uint8_t *end, const uint8_t **next) {
  int bits = 0;
  const uint8_t *p = start;
  for (; p + 2 < end; p++) {
    if (!p[0] && !p[1] && p[2] <= 3) {
      bits += 8;
      p++;  // the inserted byte ends the zero run: the next window starts at p[2]
    }
  }
  if (next) *next = p;
  return bits;
}

// ---- Analysis and encode ---------------------------------------------------------

// The decision (at the frame QP: constant-QP coding) and its encode.
static void analyse_and_encode(const slice_context_t *c, int qp) {
  macroblock_analyse(&c->worker->mb, &c->worker->analyse, qp);
  macroblock_encode(&c->worker->mb);
}

// ---- Statistics of one macroblock -------------------------------------------------------

static void count_partitions(frame_stats_t *s, const mb_t *mb) {
  if (mb->type == P_8x8 || mb->type == B_8x8) {
    for (int i = 0; i < 4; i++) s->mb_partition[mb->sub_partition[i]]++;
  } else {
    static const int part_stat[PART_COUNT] = {STAT_PART_16x16, STAT_PART_16x8, STAT_PART_8x16, STAT_PART_16x16};
    s->mb_partition[part_stat[mb->partition]] += 4;
  }
}

static void macroblock_stats(const slice_context_t *c) {
  frame_stats_t *s = &c->job->stat_frame;
  const mb_t *mb = &c->worker->mb;
  const int type = mb->type;
  s->mb_count[type]++;
  const int intra = mb_is_intra(type);
  const int info = c->seq->param.log_level >= LORV_LOG_INFO;
  if ((info || c->seq->param.stat_write) && !intra && !mb_is_skip(type) && type != B_DIRECT) {
    count_partitions(s, mb);
    if (c->seq->param.ref > 1)
      for (int l = 0; l < 2; l++)
        for (int i = 0; i < 4; i++) {
          int r = mb->ref_index[l][mb_cache_pos((i & 1) * 2, (i >> 1) * 2)];
          if (r >= 0 && r < 32) s->mb_ref[l][r]++;
          if (r >= 0 && r < 32 && l == 0) s->ref0_frame_use[r >> (mb->field ? 1 : 0)]++;
        }
  }
  if (!info) return;
  if (type != I_PCM && !mb_is_skip(type)) {
    int k = intra ? 0 : 1;
    if (mb->plane_count == 3) {
      // Coded 8x8 blocks per plane.
      for (int p = 0; p < 3; p++)
        for (int i = 0; i < 4; i++) {
          int any = 0;
          for (int j = 0; j < 4; j++) any |= mb->non_zero_count[p][mb_cache_pos4x4[4 * i + j]];
          if (any) s->mb_cbp[k][p]++;
        }
    } else {
      for (int i = 0; i < 4; i++) s->mb_cbp[k][STAT_CBP_LUMA] += (mb->cbp_luma >> i) & 1;
      s->mb_cbp[k][STAT_CBP_DC] += mb->cbp_chroma >= 1;
      s->mb_cbp[k][STAT_CBP_AC] += mb->cbp_chroma == 2;
    }
  }
  if (!intra && !mb_is_skip(type) && mb->cbp_luma) {
    s->mb_count_8x8dct[0]++;
    s->mb_count_8x8dct[1] += mb->transform_8x8;
  }
  if (intra && type != I_PCM) {
    if (type == I_16x16) {
      s->i16x16_mode[intra_16x16_coded_mode(mb->intra16x16_mode)]++;
    } else if (type == I_8x8) {
      for (int i = 0; i < 4; i++) s->i8x8_mode[intra_nxn_coded_mode(mb->intra_mode[mb_cache_pos4x4[4 * i]])]++;
    } else {
      for (int i = 0; i < 16; i++) s->i4x4_mode[intra_nxn_coded_mode(mb->intra_mode[mb_cache_pos4x4[i]])]++;
    }
    if (mb->plane_count == 1) s->chroma_mode[intra_chroma_coded_mode(mb->chroma_pred_mode)]++;
  }
  if (mb->field) s->mb_field[intra ? 0 : mb_is_skip(type) ? 2 : 1]++;
}

// ---- Deblocking ----------------------------------------------------------------------

// Boundary strengths of the macroblock just saved, from the frame arrays (its
// left and top neighbours may lie in another slice).
static void deblock_strength(const slice_context_t *c) {
  mb_t *mb = &c->worker->mb;
  const int xy = mb->mb_xy, stride = mb->mb_stride;
  if (mb_is_intra(mb->type)) {
    memset(mb->bs_of[xy], 3, sizeof(mb->bs_of[xy]));
    return;
  }
  uint8_t nnz[DEBLOCK_CACHE_SIZE] = {0};
  int8_t ref[2][DEBLOCK_CACHE_SIZE];
  int16_t mv[2][DEBLOCK_CACHE_SIZE][2];
  memset(ref, -1, sizeof(ref));
  memset(mv, 0, sizeof(mv));
  const int mbx = mb->mb_x, mby = mb->mb_y;
  auto fill = [&](int nxy, int nx, int ny, int bx, int by, int cx, int cy) {
    // Block (bx, by) of macroblock nxy at (nx, ny) goes to cache (cx, cy).
    int idx = deblock_cache_index(cx, cy);
    nnz[idx] = (mb->coded4x4_of[nxy] >> (by * 4 + bx)) & 1;
    for (int l = 0; l < 2; l++) {
      int i8 = (ny * 2 + (by >> 1)) * 2 * stride + nx * 2 + (bx >> 1);
      int i4 = (ny * 4 + by) * 4 * stride + nx * 4 + bx;
      int r = mb->ref_of[l][i8];
      ref[l][idx] = (int8_t)(r < 0 ? -1 : mb->ref_id_of[l][i8]);
      mv[l][idx][0] = r < 0 ? 0 : mb->mv_of[l][i4][0];
      mv[l][idx][1] = r < 0 ? 0 : mb->mv_of[l][i4][1];
    }
  };
  for (int by = 0; by < 4; by++)
    for (int bx = 0; bx < 4; bx++) fill(xy, mbx, mby, bx, by, bx, by);
  // With pairs the edges between frame and field macroblocks take their
  // strengths elsewhere, and field vectors count in field rows.
  int top = mby > 0 ? xy - stride : -1, mixed_top = 0;
  const int left = mbx > 0 && (!mb->mbaff || mb->field_of[xy - 1] == mb->field) ? xy - 1 : -1;
  if (mb->mbaff) top = mbaff_deblock_top(mb, mbx, mby, &mixed_top);
  // An edge to another slice that stays unfiltered needs no strengths (and
  // with slice threads the slice above is still being coded).
  if (top >= 0 && c->job->sh.deblocking_filter_idc == 2 && mb->slice_of[top] != mb->slice_of[xy]) top = -1, mixed_top = 0;
  if (left >= 0)
    for (int by = 0; by < 4; by++) fill(left, mbx - 1, mby, 3, by, -1, by);
  if (top >= 0 && !mixed_top)
    for (int bx = 0; bx < 4; bx++) fill(top, mbx, top / stride, bx, 3, bx, -1);
  c->seq->deblockf.strength(nnz, ref, mv, mb->bs_of[xy], mb->field ? 2 : 4, c->job->sh.type == SLICE_TYPE_B);
  if (mixed_top) mbaff_mixed_top_strength(mb, xy, top, mb->bs_of[xy][1][0]);
}

// Filters one macroblock of the reconstruction frame.
static void deblock_mb(const slice_context_t *c, int x, int mb_y, int thresh) {
  mb_t *mb = &c->worker->mb;
  lorv_frame_t *f = c->job->fdec;
  const int stride = mb->mb_stride;
  const int xy = x + mb_y * stride;
  deblock_mb_t d = {};
  d.chroma_format = mb->chroma_format;
  d.plane[0] = f->plane[0] + 16 * mb_y * f->stride[0] + 16 * x;
  d.stride[0] = f->stride[0];
  if (mb->plane_count == 3) {
    for (int p = 1; p < 3; p++) {
      d.plane[p] = f->plane[p] + 16 * mb_y * f->stride[p] + 16 * x;
      d.stride[p] = f->stride[p];
    }
  } else {
    d.plane[1] = f->plane[1] + (16 >> mb->chroma_v_shift) * mb_y * f->stride[1] + 16 * x;
    d.stride[1] = f->stride[1];
  }
  const int type = mb->type_of[xy];
  d.qp = mb->qp_of[xy];
  d.qpc = c->seq->chroma_qp_table[d.qp];
  d.intra = mb_is_intra(type);
  d.transform_8x8 = (mb->cbp_of[xy] & 0x100) != 0;
  // B_SKIP is not among them: its direct motion may differ between 8x8
  // or 4x4 blocks, so its inner edges can have strength 1.
  int inter16 = !d.intra &&
                (type == P_SKIP || (mb_is_halves(type) && mb->partition_of[xy] == PART_16x16)) &&
                !(mb->cbp_of[xy] & 15);
  d.inner = deblock_filter_inner(d.qp, thresh, inter16);
  d.alpha_offset = c->job->sh.alpha_c0_offset;
  d.beta_offset = c->job->sh.beta_offset;
  d.bs = mb->bs_of[xy];
  // idc 2: edges between slices stay unfiltered.
  const int same_slice_only = c->job->sh.deblocking_filter_idc == 2;
  if (x > 0 && (!same_slice_only || mb->slice_of[xy - 1] == mb->slice_of[xy])) {
    int l = xy - 1;
    d.left = DEBLOCK_EDGE_NORMAL;
    d.left_mb[0].qp = mb->qp_of[l];
    d.left_mb[0].qpc = c->seq->chroma_qp_table[mb->qp_of[l]];
    d.left_mb[0].intra = mb_is_intra(mb->type_of[l]);
  }
  if (mb_y > 0 && (!same_slice_only || mb->slice_of[xy - stride] == mb->slice_of[xy])) {
    int t = xy - stride;
    d.top = DEBLOCK_EDGE_NORMAL;
    d.top_mb[0].qp = mb->qp_of[t];
    d.top_mb[0].qpc = c->seq->chroma_qp_table[mb->qp_of[t]];
    d.top_mb[0].intra = mb_is_intra(mb->type_of[t]);
  }
  if (mb->mbaff) mbaff_deblock_edges(mb, x, mb_y, same_slice_only, &d);
  deblock_macroblock(&c->seq->deblockf, &d);
}

// Filters row mb_y, or with macroblock pairs the pair row starting there,
// in coding order (the order changes the result where edges meet).
static void deblock_rows(const slice_context_t *c, int mb_y) {
  mb_t *mb = &c->worker->mb;
  const int thresh = deblock_qp_threshold(c->job->sh.alpha_c0_offset, c->job->sh.beta_offset, c->seq->pps.chroma_qp_index_offset);
  for (int x = 0; x < mb->mb_width; x++)
    for (int y = mb_y; y < mb_y + (mb->mbaff ? 2 : 1); y++) deblock_mb(c, x, y, thresh);
}

// ---- Row filter ---------------------------------------------------------------------

// The field planes of a reference picture, which field macroblocks predict
// from: the frame's rows, each field then bordered on its own (a decoder
// extends a field from its own rows) and, for luma, interpolated within the
// field; the rows stay at their places in the frame. Made as the frame's
// rows become final, pair row by pair row: the filter of the pair row at
// mb_y changes at most 6 frame rows above it (a field edge's 3 rows of each
// field), so after it the rows above 16 (mb_y - 1) are final (all of them
// at the end). Each field row is then bordered and, 3 rows behind, as the
// six-tap filter needs, interpolated; the same result as making the planes
// of the finished picture in one go.
static void field_reference_rows(const slice_context_t *c, lorv_frame_t *fdec, int mb_y, int b_end) {
  if (!c->seq->param.interlaced || !fdec->plane_field[0]) return;
  const mc_function_t *mc = c->seq->mcf;
  const int before = mb_y > 2 ? 16 * (mb_y - 3) : 0;  // what the previous pair row made final
  const int done = 16 * (mb_y - 1);
  for (int p = 0; p < fdec->plane_count; p++) {
    const int interleaved = p > 0 && c->worker->mb.plane_count == 1;
    const intptr_t stride = fdec->stride[p];
    const int width = interleaved ? 2 * fdec->width[p] : fdec->width[p];
    const int v_shift = interleaved ? c->worker->mb.chroma_v_shift : 0;
    const int pad_y = FRAME_PAD_V >> v_shift;  // per field: half the frame's
    const int lines = fdec->lines[p], rows = lines / 2;
    const int f0 = before >> v_shift < lines ? before >> v_shift : lines;
    const int f1 = b_end || done >> v_shift > lines ? lines : done >> v_shift;
    for (int y = f0; y < f1; y++)
      memcpy(fdec->plane_field[p] + y * stride - FRAME_PAD_H, fdec->plane[p] + y * stride - FRAME_PAD_H,
             (size_t)(width + 2 * FRAME_PAD_H));
    const int r0 = f0 / 2, r1 = f1 / 2;
    for (int parity = 0; parity < 2; parity++) {
      const intptr_t off = parity * stride;
      if (r0 < r1)
        plane_expand_border(fdec->plane_field[p] + off, 2 * stride, width, rows, FRAME_PAD_H, pad_y, r0, r1,
                            interleaved ? 2 : 1);
      if (interleaved || c->seq->param.subme <= 0 || !fdec->filtered_field[p][3]) continue;
      const int h0 = r0 == 0 ? -MC_HPEL_MARGIN : r0 - 3;
      const int h1 = b_end ? rows + MC_HPEL_MARGIN : r1 - 3;
      if (h0 >= h1) continue;
      uint8_t *const hpel[3] = {fdec->filtered_field[p][1] + off, fdec->filtered_field[p][2] + off,
                                fdec->filtered_field[p][3] + off};
      plane_hpel_rows(mc, hpel, fdec->plane_field[p] + off, 2 * stride, width, rows, FRAME_PAD_H, pad_y, h0, h1,
                      c->job->filter_scratch);
    }
  }
}

// PSNR and SSIM of the rows the filtering of the rows above mb_y finished.
static void measure_rows(const slice_context_t *c, int mb_y) {
  mb_t *mb = &c->worker->mb;
  lorv_frame_t *fdec = c->job->fdec;
  lorv_frame_t *fenc = c->job->fenc;
  const int min_y = mb_y - (mb->mbaff ? 2 : 1);
  const int b_start = min_y == 0, b_end = mb_y == mb->mb_height;
  // Rows the filtering of the next rows may still change wait for them: 3
  // rows, or 6 where a field macroblock's edge lies below.
  const int lag = mb->mbaff ? 8 : 4;
  int min = 16 * min_y - (b_start ? 0 : lag);
  int max = b_end ? 16 * mb_y : 16 * mb_y - lag;
  if (max > c->seq->param.height) max = c->seq->param.height;
  if (min >= max) return;
  frame_stats_t *s = &c->job->stat_frame;
  const int width = c->seq->param.width;
  if (c->seq->param.psnr) {
    for (int p = 0; p < (mb->plane_count == 3 ? 3 : 1); p++)
      s->ssd[p] += (int64_t)ssd_plane(&c->seq->pixf, fenc->plane[p] + (intptr_t)min * fenc->stride[p], fenc->stride[p],
                                      fdec->plane[p] + (intptr_t)min * fdec->stride[p], fdec->stride[p], width,
                                      max - min);
    if (mb->plane_count == 1) {
      int vs = mb->chroma_v_shift;
      int cmin = min >> vs, cmax = max >> vs;
      uint64_t su = 0, sv = 0;
      ssd_plane_uv(&c->seq->pixf, fenc->plane[1] + (intptr_t)cmin * fenc->stride[1], fenc->stride[1],
                   fdec->plane[1] + (intptr_t)cmin * fdec->stride[1], fdec->stride[1], width >> 1, cmax - cmin, &su,
                   &sv);
      s->ssd[1] += (int64_t)su;
      s->ssd[2] += (int64_t)sv;
    }
  }
  if (c->seq->param.ssim) {
    int smin = b_start ? min + 2 : min - 6;
    if (max - smin >= 8 && width > 2 + 8) {
      int count = 0;
      float sum = ssim_plane(&c->seq->pixf, fenc->plane[0] + (intptr_t)smin * fenc->stride[0] + 2, fenc->stride[0],
                             fdec->plane[0] + (intptr_t)smin * fdec->stride[0] + 2, fdec->stride[0], width - 2,
                             max - smin, c->job->ssim_scratch, &count);
      s->ssim += sum;
      s->ssim_count += count;
    }
  }
}

// One plane of the reconstruction as the reference preparation sees it.
static reference_rows_plane_t reference_plane(const slice_context_t *c, lorv_frame_t *fdec, int p) {
  const mb_t *mb = &c->worker->mb;
  reference_rows_plane_t g = {};
  const int interleaved = p > 0 && mb->plane_count == 1;
  g.pix = fdec->plane[p];
  if (!interleaved && c->seq->param.subme > 0 && fdec->filtered[p][1])
    for (int i = 0; i < 3; i++) g.hpel[i] = fdec->filtered[p][i + 1];
  g.stride = fdec->stride[p];
  g.width = interleaved ? 2 * fdec->width[p] : fdec->width[p];
  g.height = fdec->lines[p];
  g.pad_x = FRAME_PAD_H;
  g.v_shift = interleaved ? mb->chroma_v_shift : 0;
  g.pad_y = (FRAME_PAD_V << c->seq->param.interlaced) >> g.v_shift;
  g.pair = interleaved ? 2 : 1;
  return g;
}

// Reference planes of the rows above `last` from row `first` on (rows
// 1 .. mb_height is the whole picture), in order.
static void prepare_rows(const slice_context_t *c, int first, int last) {
  lorv_frame_t *fdec = c->job->fdec;
  const int mb_height = c->worker->mb.mb_height;
  for (int row = first; row <= last; row++)
    for (int p = 0; p < fdec->plane_count; p++) {
      const reference_rows_plane_t g = reference_plane(c, fdec, p);
      prepare_reference_rows(c->seq->mcf, &g, row, row == 1, row == mb_height, c->job->filter_scratch);
    }
}

void slice_picture_references(const slice_context_t *c) {
  if (!c->job->fdec->kept_as_ref) return;
  const int mb_height = c->worker->mb.mb_height;
  prepare_rows(c, 1, mb_height);
  // Pair row by pair row, as the row filter of one thread makes them.
  const int step = c->worker->mb.mbaff ? 2 : 1;
  for (int y = step; y <= mb_height; y += step) field_reference_rows(c, c->job->fdec, y, y == mb_height);
}

// Slice threads: the reference planes of a band once its rows are final.
// Pass 1 extends the borders of the band's rows and makes the half-sample
// rows whose filter taps stay inside the band (and the picture's margins
// at its top and bottom); pass 2, once the band above has done its pass 1,
// the half-sample rows across the border between the two. Each sample comes
// out as the picture prepared row by row on one thread gives it.
static void band_references(const slice_context_t *c, int pass) {
  lorv_frame_t *fdec = c->job->fdec;
  const mb_t *mb = &c->worker->mb;
  if (!fdec->kept_as_ref || c->seq->param.interlaced) return;
  for (int p = 0; p < fdec->plane_count; p++) {
    const reference_rows_plane_t g = reference_plane(c, fdec, p);
    const int rows = 16 >> g.v_shift;
    const int y0 = rows * c->band_first_row;
    const int y1 = c->band_end_row >= mb->mb_height ? g.height : rows * c->band_end_row;
    if (pass == 1)
      plane_expand_border(g.pix, g.stride, g.width, g.height, g.pad_x, g.pad_y, y0, y1, g.pair);
    if (!g.hpel[0]) continue;
    // The six taps of half-sample row y read rows y - 2 .. y + 3.
    int h0, h1;
    if (pass == 1) {
      h0 = y0 == 0 ? -MC_HPEL_MARGIN : y0 + 2;
      h1 = y1 >= g.height ? g.height + MC_HPEL_MARGIN : y1 - 3;
    } else {
      h0 = y0 - 3;
      h1 = y0 + 2;
    }
    if (h0 < h1)
      plane_hpel_rows(c->seq->mcf, g.hpel, g.pix, g.stride, g.width, g.height, g.pad_x, g.pad_y, h0, h1,
                      c->job->filter_scratch);
  }
}

// Deblocks, prepares reference planes and measures the rows (pair rows)
// above mb_y. With slice threads only the band's own rows: its reference
// planes are made once the band is coded (band_references), and the rows
// whose measure reaches into the band above are measured then too.
static void filter_row(const slice_context_t *c, int mb_y, int deblock) {
  mb_t *mb = &c->worker->mb;
  lorv_frame_t *fdec = c->job->fdec;
  const int min_y = mb_y - (mb->mbaff ? 2 : 1);
  if (min_y < c->band_first_row) return;
  const int b_end = mb_y == mb->mb_height;

  if (deblock) deblock_rows(c, min_y);

  if (!c->pass) {
    // Field macroblocks filter their top edges in field rows, which reaches
    // six frame rows up, further than the rows the preparation of a row leaves
    // open: with macroblock pairs a row is prepared only once the pair row
    // below it is filtered too (all the rest at the end).
    const int first_row = mb->mbaff ? (mb_y - 2 > 1 ? mb_y - 2 : 1) : mb_y;
    const int last_row = mb->mbaff && !b_end ? mb_y - 1 : mb_y;
    if (fdec->kept_as_ref) prepare_rows(c, first_row, last_row);
    if (fdec->kept_as_ref) field_reference_rows(c, fdec, mb_y, b_end);

    // Other frame threads may read the finished rows now (with pairs the
    // frame rows are prepared up to 16 (mb_y - 1) - 4, their half-sample
    // planes to 16 (mb_y - 2) + 8, the field planes to frame row 16 (mb_y - 1)
    // and, interpolated, 6 rows less: all beyond the 48 rows held back).
    if (c->seq->thread_frames > 1 && fdec->kept_as_ref)
      frame_progress_publish(fdec, frame_thread_lines_done(mb_y, mb->mb_height, mb->mbaff));
  }

  if (!c->pass || c->band_first_row == 0 || min_y > c->band_first_row) measure_rows(c, mb_y);
}

// ---- One slice ---------------------------------------------------------------------

// What a macroblock restores when it is coded again.
struct mb_backup_t {
  bit_writer_t bs;
  entropy_t entropy;
};

// What a row restores when rate control has it coded again.
struct row_backup_t {
  bit_writer_t bs;
  entropy_t entropy;
  frame_stats_t stat;
  int last_qp, last_dqp, field_decoding, top_skipped, reencode;
  const uint8_t *emu_checked;
  int64_t size_limit;  // what the emulation bytes found so far left of the limit
};

static int grow_raw_if_needed(const slice_context_t *c, const uint8_t **emu_checked) {
  nal_output_t *out = &c->job->out;
  // The largest row a macroblock row can take: I_PCM of 4:4:4 with headroom
  // for escaped levels.
  int64_t row = (int64_t)c->worker->mb.mb_width * 4096 + 4096;
  entropy_t *e = &c->worker->entropy;
  int64_t left = out->raw_bitstream + out->raw_size - e->coder->data_end(e);
  if (left >= row + NAL_PAYLOAD_PADDING) return 0;
  ptrdiff_t shift = 0;
  int64_t add = row * 2 > out->raw_size ? row * 2 : out->raw_size;
  if (add > 1 << 28) add = row * 2;
  if (nal_grow_raw(out, (int)add, &shift) < 0) return -1;
  e->coder->buffer_moved(e, shift, out->bs.end);
  *emu_checked += shift;
  return 0;
}

// The picture's last macroblock (coding index): its slice ends the picture.
struct bin_count_t {
  int last_band;
};

static int raw_mb_bits_of(const mb_t *mb) {
  const int chroma = mb->chroma_format;
  return 2048 + (chroma == 3 ? 4096 : chroma == 2 ? 2048 : chroma == 1 ? 1024 : 0);
}

int slice_cabac_zero_words(const mb_t *mb, int64_t bins, int64_t bytes) {
  return cabac_zero_words(bins, bytes, mb->mb_count, raw_mb_bits_of(mb));
}

// Counts the slice just ended (the writer flushed and byte-aligned at the
// end of its data) into the job's picture counts and, after the picture's
// last slice when one thread codes the picture, appends to it the
// cabac_zero_words that bring the picture's bins within the bound (slice
// threads append them once every band is counted).
static int count_cabac_bins(const slice_context_t *c, int starting_bits, int last, const bin_count_t *count) {
  nal_output_t *out = &c->job->out;
  c->job->cabac_bins += c->worker->entropy.cabac.cb.bins;
  c->job->cabac_bytes += 1 + (bs_pos(&out->bs) - starting_bits) / 8;  // with the NAL header
  if (last < count->last_band || c->pass) return 0;
  const int words = slice_cabac_zero_words(&c->worker->mb, c->job->cabac_bins, c->job->cabac_bytes);
  if (!words) return 0;
  const int64_t left = out->raw_bitstream + out->raw_size - out->bs.cur;
  if (left < 2 * words + NAL_PAYLOAD_PADDING) {
    ptrdiff_t shift = 0;
    if (nal_grow_raw(out, 2 * words + NAL_PAYLOAD_PADDING, &shift) < 0) return -1;
  }
  memset(out->bs.cur, 0, 2 * (size_t)words);
  out->bs.cur += 2 * words;
  return 0;
}

static void restore(const slice_context_t *c, const mb_backup_t *b) {
  c->job->out.bs = b->bs;
  c->worker->entropy = b->entropy;
}

// Macroblock position of coding index i.
static void position_of(const mb_t *mb, int i, int *x, int *y) {
  if (mb->mbaff) {
    int pair = i >> 1;
    *x = pair % mb->mb_width;
    *y = 2 * (pair / mb->mb_width) + (i & 1);
  } else {
    *x = i % mb->mb_width;
    *y = i / mb->mb_width;
  }
}

// Writes the slice of macroblocks first..*last (coding indices; sh gives
// the header); on return *last is the macroblock it really ended with
// (earlier when the size limit cut it). in_first_row: the slice starts in
// its band's first row (pair row), from the frame QP.
static int slice_write(const slice_context_t *c, slice_header_t *sh, int first, int *last_out, int deblock,
                       bin_count_t *bins, int in_first_row) {
  const lorv_param_t *p = &c->seq->param;
  nal_output_t *out = &c->job->out;
  mb_t *mb = &c->worker->mb;
  entropy_t *e = &c->worker->entropy;
  const entropy_coder_t *coder = e->coder;
  const int mbaff = mb->mbaff;

  // A band's first slice follows the bands above in the picture's units:
  // its start code is the short one too.
  const int later_unit = out->nal_count > 0 || c->band_index > 0;
  const int overhead_guess = 5 - (p->annexb && later_unit) + 1 + (p->cabac ? 1 : 0) + 5;
  // In bits: 64-bit, as a limit near INT_MAX bytes is allowed (and means none).
  int64_t size_limit = p->slice_max_size ? ((int64_t)p->slice_max_size - overhead_guess) * 8 : 0;
  const int need_backup = size_limit || (!p->cabac && c->seq->sps.profile_idc < 100);

  bs_realign(&out->bs);
  nal_start(out, c->job->nal_type, c->job->nal_ref_idc);
  const int nal_index = out->nal_count;
  out->nal[nal_index].first_mb = sh->first_mb;
  const int starting_bits = bs_pos(&out->bs);
  mb_slice_init(mb, sh->type, sh->first_mb, c->seq->pps.transform_8x8_mode, sh->deblocking_filter_idc != 1);
  analyse_slice_init(&c->worker->analyse, mb);
  if (!in_first_row) {
    // A slice below its band's first row starts from the QP the previous
    // slice ended with.
    sh->qp = mb->last_qp;
    sh->qp_delta = sh->qp - c->seq->pps.pic_init_qp;
  }
  slice_header_write(&out->bs, sh, c->job->nal_ref_idc);

  const entropy_slice_t es = {&out->bs, sh->type, mbaff, {sh->num_ref_idx_l0_active, sh->num_ref_idx_l1_active},
                              sh->qp, sh->cabac_init_idc};
  coder->slice_begin(e, &es);
  mb->trellis_bits = p->trellis ? entropy_trellis_bits : nullptr;
  mb->trellis_bits_ctx = e;
  mb->trellis_cabac_state = p->cabac && p->trellis ? e->cabac.cb.state : nullptr;

  mb->last_qp = sh->qp;
  mb->last_dqp = 0;
  mb->field_decoding = 0;
  int top_skipped = 0;
  const uint8_t *emu_checked = out->bs.cur;
  // Back-ups: of the macroblock (level overflow) and of its pair (the size
  // limit re-codes a pair whole); the same without pairs.
  mb_backup_t backup = {}, pair_backup = {};

  int last = *last_out;
  rc_frame_t *rc = c->frame_rc;
  // Rows (pair rows) are coded again from their start, or from the slice's
  // when a size limit started it inside the row. Row control predicts the
  // band's rows: its slices are all this thread's.
  ratecontrol_slice_start(rc, sh->first_mb, c->band_first_row, c->band_end_row - 1, rc->vbv, mbaff,
                          p->cabac ? raw_mb_bits_of(mb) : 0);
  row_backup_t row_backup = {};
  int row_redo = 0;
  for (int i = first;; i++) {
    int x, y;
    position_of(mb, i, &x, &y);
    const int bottom = mbaff && (y & 1);
    const int row_start = x == 0 && !bottom;
    if (row_start) {
      if (grow_raw_if_needed(c, &emu_checked) < 0) return -1;
      if (!mb->reencode && !row_redo) filter_row(c, y, deblock);
      row_redo = 0;
      if (c->seq->thread_frames > 1 && sh->type != SLICE_TYPE_I) frame_thread_wait_references(c, y);
    }
    // A slice that a size limit started inside a row codes the rest of the
    // row again from its own start.
    if ((row_start || i == first) && rc->redo_allowed) {
      row_backup.bs = out->bs;
      row_backup.entropy = *e;
      row_backup.stat = c->job->stat_frame;
      row_backup.last_qp = mb->last_qp;
      row_backup.last_dqp = mb->last_dqp;
      row_backup.field_decoding = mb->field_decoding;
      row_backup.top_skipped = top_skipped;
      row_backup.reencode = mb->reencode;
      row_backup.emu_checked = emu_checked;
      row_backup.size_limit = size_limit;
    }
    const int mb_start = bs_pos(&out->bs) + coder->pending_bits(e);
    const int bins_start = p->cabac ? e->cabac.cb.bins : 0;
    bit_writer_t *bs = &out->bs;
    if (need_backup) {
      backup.bs = *bs;
      backup.entropy = *e;
      if (!bottom) pair_backup = backup;
    }

    if (mbaff && !bottom) {
      const int f = mb->field_pairs && mbaff_decide_field(mb, x, y);
      mb->field_of[x + y * mb->mb_stride] = mb->field_of[x + (y + 1) * mb->mb_stride] = (int8_t)f;
    }
    mb_cache_load(mb, x, y);
    // Two skipped macroblocks leave the pair's field flag to the decoder's
    // inference: a pair coded otherwise needs its bottom one coded.
    if (mbaff && (!bottom || top_skipped)) {
      // Until the pair's flag is coded a decoder reads skip flags with the
      // inferred one.
      const int inferred = mbaff_inferred_field(mb, x, y);
      if (bottom && mb->field != inferred) mb->allow_skip = 0;
      mbaff_skip_context(mb, inferred);
    }
    const int qp = ratecontrol_mb_quant(c->rc, rc, x, y);
    analyse_and_encode(c, qp);

    for (;;) {
      if (mb_is_skip(mb->type)) {
        coder->skip(e, mb);
        break;
      }
      mb_syntax_t syntax;
      mb_syntax_from_cache(&syntax, mb, bottom, bottom && top_skipped);
      if (coder->macroblock(e, &syntax) == ENTROPY_LEVEL_OVERFLOW && need_backup && mb->qp < 51) {
        // A level this profile cannot code: again, one QP coarser.
        mb_set_qp(mb, mb->qp + 1);
        mb->intra_done = 0;
        mb->skip_mc_done = 0;
        restore(c, &backup);
        macroblock_encode(mb);
        continue;
      }
      if (mb->type != I_PCM) mb_set_qp(mb, syntax.qp);
      break;
    }
    top_skipped = !bottom && mb_is_skip(mb->type);

    int total = bs_pos(bs);
    if (size_limit && (!mbaff || bottom)) {
      total += coder->pending_bits(e);
      size_limit -= slice_emulation_bits(emu_checked, coder->data_end(e), &emu_checked);
      const int pair_first = mbaff ? i - 1 : i;
      if (total - starting_bits > size_limit && !mb->reencode) {
        if (pair_first != first) {
          // The macroblock (pair) starts the next slice instead.
          restore(c, &pair_backup);
          mb->reencode = 1;
          last = pair_first - 1;
          break;
        }
        last = i;  // a macroblock (pair) alone larger than the limit stays
      } else {
        mb->reencode = 0;
      }
    }

    // The QP a decoder gives a macroblock without mb_qp_delta is the
    // previous one; I_PCM keeps it too (it filters as QP 0).
    if (mb_is_skip(mb->type) || mb->type == I_PCM) mb_set_qp(mb, mb->last_qp);
    mb_cache_save(mb);
    mb->last_qp = mb->qp;
    macroblock_stats(c);
    if (deblock) deblock_strength(c);

    const int mb_bits = bs_pos(&out->bs) + coder->pending_bits(e) - mb_start;
    const int mb_bins = p->cabac ? e->cabac.cb.bins - bins_start : 0;
    if (ratecontrol_after_mb(c->rc, rc, x, y, qp, mb_bits, mb_bins) < 0) {
      // The row again, at the QP rate control moved to.
      out->bs = row_backup.bs;
      *e = row_backup.entropy;
      c->job->stat_frame = row_backup.stat;
      mb->last_qp = row_backup.last_qp;
      mb->last_dqp = row_backup.last_dqp;
      mb->field_decoding = row_backup.field_decoding;
      top_skipped = row_backup.top_skipped;
      mb->reencode = row_backup.reencode;
      emu_checked = row_backup.emu_checked;
      size_limit = row_backup.size_limit;
      // Back to the first macroblock of the row (pair row), or of the slice
      // when it started inside the row; the loop's step reaches it. A pair
      // row is over only at its bottom right.
      const int row_first = mbaff ? (y >> 1) * 2 * mb->mb_width : y * mb->mb_width;
      row_redo = row_first >= first;
      i = (row_redo ? row_first : first) - 1;
      continue;
    }

    if (i == last) break;
  }

  int lx, ly;
  position_of(mb, last, &lx, &ly);
  out->nal[nal_index].last_mb = lx + ly * mb->mb_stride;
  *last_out = last;
  coder->slice_end(e);
  if (p->cabac && count_cabac_bins(c, starting_bits, last, bins) < 0) return -1;
  // With slice threads the picture's cabac_zero_words are known only once
  // every band is done: the unit callback sees the picture's last slice then.
  out->hold_callback = p->cabac && c->pass && last >= bins->last_band;
  const int ended = nal_end(out);
  out->hold_callback = 0;
  return ended < 0 ? -1 : 0;
}

// Where pairs may be coded as fields: not with explicit weighted prediction
// (validation turns it off for interlaced coding; its duplicate-frame form
// writes no weights).
static int field_pairs_allowed(const slice_context_t *c) {
  const lorv_param_t *p = &c->seq->param;
  return c->seq->adaptive_mbaff && p->weightp <= 0;
}

void slice_band_rows(int mb_height, int mbaff, int bands, int band, int *start, int *end) {
  const int rows = mb_height >> mbaff;
  *start = ((rows * band + bands / 2) / bands) << mbaff;
  *end = ((rows * (band + 1) + bands / 2) / bands) << mbaff;
}

// Writes the slices of the band of macroblocks first..last_band (coding
// indices).
static int band_write(const slice_context_t *c, int first, int last_band, int deblock, bin_count_t *bins) {
  const lorv_param_t *p = &c->seq->param;
  mb_t *mb = &c->worker->mb;
  const int band_first = first;
  int n = 0;
  while (first <= last_band) {
    // Without slice threads the slices by count are cut here; with them
    // each band is one slice unless a size or macroblock limit cuts it.
    const int by_count = p->slice_max_mbs <= 0 && p->slices > 0 && !p->sliced_threads;
    if (by_count) n++;
    // In coding indices; pairs count as two macroblocks and slices hold
    // whole pairs.
    int last = slice_last_mb(first, last_band, n, by_count ? p->slices : 0, p->slice_max_mbs,
                             mb->mb_width << mb->mbaff, mb->mb_height >> mb->mbaff);
    if (mb->mbaff) last |= 1;
    slice_header_t sh = c->job->sh;
    int x, y;
    position_of(mb, first, &x, &y);
    sh.first_mb = x + y * mb->mb_stride;
    const int in_first_row = first - band_first < (mb->mb_width << mb->mbaff);
    if (slice_write(c, &sh, first, &last, deblock, bins, in_first_row) < 0) return -1;
    first = last + 1;
  }
  return 0;
}

int slices_write(const slice_context_t *c) {
  const lorv_param_t *p = &c->seq->param;
  mb_t *mb = &c->worker->mb;
  mb->mbaff = c->job->sh.mbaff;
  // The field flags stay with the picture, written as each macroblock is
  // saved: direct prediction of later B-frames finds its co-located pairs
  // there, and with frame threads reads only rows already published.
  mb->field_out = mb->mbaff ? c->job->fdec->field : nullptr;
  mb->field_pairs = mb->mbaff && field_pairs_allowed(c);
  const int last_mb = mb->mb_count - 1;
  // A frame nothing predicts from needs the filter only to be seen: in the
  // dump, in the caller's picture, and in PSNR and SSIM, which measure the
  // pictures a decoder shows.
  const int deblock = c->job->sh.deblocking_filter_idc != 1 &&
                      (c->job->fdec->kept_as_ref || p->full_recon || p->dump_yuv || p->psnr || p->ssim);
  bin_count_t bins = {last_mb};
  mb->reencode = 0;
  c->job->cabac_bins = c->job->cabac_bytes = 0;
  c->worker->entropy.bits_inter = c->worker->entropy.bits_texture = 0;
  // With slice threads each thread codes its band of whole rows (validation
  // set `slices` to the thread count) as one slice unless a size or
  // macroblock limit cuts it, from the frame QP.
  const int first = c->band_first_row, end = c->band_end_row;
  if (first < end && band_write(c, first * mb->mb_width, end * mb->mb_width - 1, deblock, &bins) < 0) {
    // Nobody waits for a band that failed.
    if (c->pass) progress_publish(c->pass, 2);
    return -1;
  }
  filter_row(c, end, deblock);
  if (c->pass) {
    // The band's rows are final: its reference rows, then, once the band
    // above has made its own, those across the border, and the measure of
    // the rows that reach into it.
    progress_publish(c->pass, 1);
    band_references(c, 1);
    progress_publish(c->pass, 2);
    if (c->prev_pass) {
      progress_wait(c->prev_pass, 2);
      band_references(c, 2);
      const int y = first + (mb->mbaff ? 2 : 1);
      if (y <= end) measure_rows(c, y);
    }
  }
  frame_stats_t *s = &c->job->stat_frame;
  s->bits_inter = c->worker->entropy.bits_inter;
  s->bits_texture = c->worker->entropy.bits_texture;
  s->bits_misc = bs_pos(&c->job->out.bs) + 40 * c->job->out.nal_count - s->bits_texture - s->bits_inter;
  return 0;
}
