// The macroblock encode test fixture: context set-up over small frames and an independent decode of the coded macroblock.
#include "tests/unit/mbenc/fixture.h"

#include <stdio.h>

#include "tests/unit/mbenc/reference_decoder.h"

namespace mbtest {

namespace {

// Table 8-15 for qPI 30..51.
const uint8_t chroma_qp_high[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                    36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

// Set-up runs in dependency order: function tables first, then the chroma QP map, the quantiser
// tables that read it, and the context that takes pointers to them all. The context keeps pointing
// into this object's own planes and arrays, so a member-wise copy would still refer to the
// original's storage.
Mb::Mb(int chroma_format_, int lossless, int cabac, int width, int height) : chroma_format(chroma_format_) {
  lorv_param_default(&param);
  param.cabac = cabac;
  dct_init(0, &dct);
  quant_init(0, &quant);
  scan_init(0, &scan_progressive, &scan_interlaced);
  predict_init(0, &predict);
  pixel_init(0, &pixel);
  metrics_choose(&metric, &pixel, lossless, 7, 0, 0, chroma_format);
  mc_init(0, &mc);
  mc_select_chroma(&mc, chroma_format);
  funcs.dct = &dct;
  funcs.quant = &quant;
  funcs.scan = &scan_progressive;
  funcs.predict = &predict;
  funcs.pixel = &pixel;
  funcs.metric = &metric;
  funcs.mc = &mc;
  funcs.deblock = nullptr;

  // The index is the luma QP with no chroma offset. Below 30 the chroma QP equals it, above that
  // the table takes over (40 gives entry 10, which is 36), and QPs past 51 share the entry of 51.
  for (int q = 0; q <= LORV_QP_MAX; q++) {
    int qpi = q > 51 ? 51 : q;
    chroma_qp[q] = (uint8_t)(qpi < 30 ? qpi : chroma_qp_high[qpi - 30]);
  }
  quant_setup_t setup;
  memset(&setup, 0, sizeof(setup));
  // Flat scaling lists have to stay: the reference decoder's residual functions get levels and a
  // QP but no scaling list, so any other matrix here would make the two reconstructions differ.
  for (int i = 0; i < 4; i++) {
    setup.scaling4[i] = quant_flat16;
    setup.scaling8[i] = quant_flat16;
  }
  setup.chroma444 = chroma_format == 3;
  setup.lossless = lossless;
  setup.profile_idc = 244;
  setup.chroma_qp = chroma_qp;
  if (quant_tables_init(&tables, &param, &setup) < 0) tables = nullptr;

  memset(&mb, 0, sizeof(mb));
  if (mb_context_init(&mb, &param, &funcs, tables, chroma_qp, width, height, chroma_format, lossless) < 0)
    fprintf(stderr, "mb_context_init failed\n");

  const int v_shift = chroma_format == 1;
  for (int p = 0; p < 3; p++) {
    // Outside 4:4:4, plane 1 holds U and V interleaved, so it keeps the full luma width and plane
    // 2 stays unallocated with a null pix. At 48x48, 4:2:0 gives a plane 1 of 48 bytes by 24 rows.
    if (p == 2 && chroma_format != 3) break;
    int h = p == 0 || chroma_format == 3 ? height : height >> v_shift;
    fenc[p].init(width, h, 0);
    fdec[p].init(width, h, 0);
    mb.fenc_plane[p] = fenc[p].pix;
    mb.fenc_stride[p] = fenc[p].stride;
    mb.fdec_plane[p] = fdec[p].pix;
    mb.fdec_stride[p] = fdec[p].stride;
    for (int l = 0; l < 2; l++)
      for (int r = 0; r < 2; r++) ref[l][r][p].init(width, h, 48);
  }
  for (int l = 0; l < 2; l++) {
    mb.ref_count[l] = 2;
    for (int r = 0; r < 2; r++) {
      mb_ref_t *mr = &mb.ref[l][r];
      for (int k = 0; k < 4; k++) mr->luma[k] = ref[l][r][0].pix;
      for (int p = 0; p < 3; p++) {
        mr->plane[p] = ref[l][r][p].pix;
        mr->stride[p] = ref[l][r][p].stride;
        // Vectors of the tests are whole samples: the half-sample planes
        // are never read.
        if (chroma_format == 3)
          for (int k = 0; k < 4; k++) mr->plane444[p][k] = ref[l][r][p].pix;
      }
      // List 0 gets POCs -2 and -4, list 1 gets 2 and 4, so the lists lie on opposite sides of
      // zero and index 0 is the nearer one in both. The ids run from 1 to 4, distinct across the
      // lists.
      mr->poc = 2 * (l ? r + 1 : -r - 1);
      mr->id = l * 2 + r + 1;
    }
  }

  memset(nr_sum, 0, sizeof(nr_sum));
  memset(nr_count, 0, sizeof(nr_count));
  memset(nr_offset, 0, sizeof(nr_offset));
  mb.nr_residual_sum = nr_sum;
  mb.nr_count = nr_count;
  mb.nr_offset = nr_offset;
}

Mb::~Mb() {
  // The context was initialised with the quantiser tables, so it goes first and the tables after
  // it.
  mb_context_free(&mb);
  quant_tables_free(tables);
}

void Mb::start(int x, int y, int slice_type, int qp, int dct_decimate) {
  // The setting goes into param before mb_slice_init, which derives the slice's decimation from
  // it. Denoise and trellis are cleared last, so nothing the calls above them set can survive into
  // the encode.
  param.dct_decimate = dct_decimate;
  mb_slice_init(&mb, slice_type, 0, 1, 1);
  mb_cache_load(&mb, x, y);
  mb_set_qp(&mb, qp);
  mb.last_qp = qp;
  mb.denoise = 0;
  mb.trellis = 0;
}

// Call this after start() and before building a DecoderView: the view copies fdec_buf when
// constructed, and encoder and decoder must predict from the same edge samples. Subsampled chroma
// gets its 8 columns and the corner, with no samples further right.
void Mb::fill_neighbours(Rng &rng, int lo, int hi) {
  const int wide = mb.plane_count;
  for (int p = 0; p < wide; p++) {
    uint8_t *d = mb.fdec[p];
    for (int x = -1; x < 20; x++) d[x - REC_STRIDE] = (uint8_t)rng.range(lo, hi);
    for (int y = 0; y < 16; y++) d[y * REC_STRIDE - 1] = (uint8_t)rng.range(lo, hi);
  }
  if (wide == 1 && chroma_format) {
    for (int c = 1; c <= 2; c++) {
      uint8_t *d = mb.fdec[c];
      for (int x = -1; x < 8; x++) d[x - REC_STRIDE] = (uint8_t)rng.range(lo, hi);
      for (int y = 0; y < chroma_rows(); y++) d[y * REC_STRIDE - 1] = (uint8_t)rng.range(lo, hi);
    }
  }
}

// Writes the macroblock's own source buffer, at SRC_STRIDE, and leaves the frame planes behind
// fenc_plane untouched.
void Mb::fill_source(Rng &rng, int lo, int hi) {
  for (int p = 0; p < mb.plane_count; p++)
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) mb.fenc[p][x + y * SRC_STRIDE] = (uint8_t)rng.range(lo, hi);
  if (mb.plane_count == 1 && chroma_format)
    for (int c = 1; c <= 2; c++)
      for (int y = 0; y < chroma_rows(); y++)
        for (int x = 0; x < 8; x++) mb.fenc[c][x + y * SRC_STRIDE] = (uint8_t)rng.range(lo, hi);
}

void Mb::fill_reference(int list, int r, Rng &rng, int lo, int hi) {
  for (int p = 0; p < 3; p++) {
    Plane &pl = ref[list][r][p];
    if (!pl.pix) continue;
    for (int y = 0; y < pl.height; y++)
      for (int x = 0; x < pl.width; x++) pl.at(x, y) = (uint8_t)rng.range(lo, hi);
    // A pair of 2 keeps U and V apart in the side borders: column -1 repeats column 1 (V) and
    // column -2 repeats column 0 (U). A pair of 1 would smear one component over both.
    pl.expand(p == 1 && chroma_format != 3 ? 2 : 1);
  }
}

void Mb::flat_reference(int list, int r, int luma, int cb, int cr) {
  for (int p = 0; p < 3; p++) {
    Plane &pl = ref[list][r][p];
    if (!pl.pix) continue;
    for (int y = 0; y < pl.height; y++)
      for (int x = 0; x < pl.width; x++) {
        // In the interleaved plane even columns carry cb and odd columns cr. Plane 2 is reached
        // just in 4:4:4, since its null pix skips it otherwise.
        int v = p == 0 ? luma : p == 2 ? cr : chroma_format == 3 ? cb : (x & 1) ? cr : cb;
        pl.at(x, y) = (uint8_t)v;
      }
    pl.expand(p == 1 && chroma_format != 3 ? 2 : 1);
  }
}

uint8_t Mb::ref_sample(int list, int r, int c, int x, int y) {
  if (c == 0 || chroma_format == 3) {
    Plane &pl = ref[list][r][c];
    return pl.at(clamp(x, 0, pl.width - 1), clamp(y, 0, pl.height - 1));
  }
  Plane &pl = ref[list][r][1];
  // The clamp works on component samples before the interleaved position is formed, so a V request
  // can't land on a U byte. With a plane 48 bytes wide, x = 30 of V clamps to 23 and reads byte
  // 47.
  return pl.at(2 * clamp(x, 0, pl.width / 2 - 1) + c - 1, clamp(y, 0, pl.height - 1));
}

// Makes the zero-vector prediction from this reference exact, so the residual is zero. It reads
// mb_x and mb_y, so start() has to come first, and the reference must already be filled.
void Mb::source_from_reference(int list, int r) {
  for (int p = 0; p < mb.plane_count; p++)
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++)
        mb.fenc[p][x + y * SRC_STRIDE] = ref_sample(list, r, p, 16 * mb.mb_x + x, 16 * mb.mb_y + y);
  if (mb.plane_count == 1 && chroma_format)
    for (int c = 1; c <= 2; c++)
      for (int y = 0; y < chroma_rows(); y++)
        for (int x = 0; x < 8; x++)
          mb.fenc[c][x + y * SRC_STRIDE] = ref_sample(list, r, c, 8 * mb.mb_x + x, chroma_rows() * mb.mb_y + y);
}

// ---- Decoding ---------------------------------------------------------------------

namespace {

// Stands in for levels the coded-block pattern marks as absent, so the decode follows the pattern
// even if the level arrays hold something there. 64 entries cover the largest block, 8x8.
const int16_t zero_levels[64] = {0};

// Position of luma4x4BlkIdx (clause 6.4.3).
void block_xy(int idx, int *x, int *y) {
  *x = 2 * ((idx >> 2) & 1) + (idx & 1);
  *y = 2 * (idx >> 3) + ((idx >> 1) & 1);
}

// Inverse of block_xy: index 6 sits at (2, 1), and (2, 1) gives 0 + 4 + 2 + 0 = 6.
int block_at(int x, int y) { return 8 * (y >> 1) + 4 * (x >> 1) + 2 * (y & 1) + (x & 1); }

struct mb_avail_t {
  bool left, top, topleft, topright;
};

// Looks at picture edges alone, which is enough because start() puts the whole picture in one
// slice beginning at macroblock 0. In a frame three macroblocks wide, mb_x = 2 has no top-right
// neighbour.
mb_avail_t mb_availability(const mb_t *mb) {
  mb_avail_t a;
  a.left = mb->mb_x > 0;
  a.top = mb->mb_y > 0;
  a.topleft = a.left && a.top;
  a.topright = a.top && mb->mb_x < mb->mb_width - 1;
  return a;
}

// Neighbour flags of the 4x4 block idx (clause 6.4.11.4), INTRA_NB_* bits.
int avail4x4(const mb_t *mb, int idx) {
  mb_avail_t a = mb_availability(mb);
  int x, y;
  block_xy(idx, &x, &y);
  int f = 0;
  if (x > 0 || a.left) f |= INTRA_NB_LEFT;
  if (y > 0 || a.top) f |= INTRA_NB_TOP;
  if ((x > 0 && y > 0) || (x > 0 && a.top) || (y > 0 && a.left) || (x == 0 && y == 0 && a.topleft))
    f |= INTRA_NB_TOPLEFT;
  // Below the first row, the block up and to the right counts only if it was decoded earlier.
  // Block 2 can use block 1, but block 3 would need block 4, which comes later; in the last column
  // it would lie in the next macroblock.
  bool tr;
  if (y == 0)
    tr = x < 3 ? a.top : a.topright;
  else
    tr = x < 3 && block_at(x + 1, y - 1) < idx;
  if (tr) f |= INTRA_NB_TOPRIGHT;
  return f;
}

// Clause 6.4.11.2 for 8x8 blocks.
int avail8x8(const mb_t *mb, int idx) {
  mb_avail_t a = mb_availability(mb);
  int x = idx & 1, y = idx >> 1;
  int f = 0;
  if (x > 0 || a.left) f |= INTRA_NB_LEFT;
  if (y > 0 || a.top) f |= INTRA_NB_TOP;
  if ((x > 0 && y > 0) || (x > 0 && a.top) || (y > 0 && a.left) || (x == 0 && y == 0 && a.topleft))
    f |= INTRA_NB_TOPLEFT;
  // Block 2 looks up at block 1, already decoded. Block 3 would need the macroblock to the right,
  // which is not.
  bool tr = idx == 0 ? a.top : idx == 1 ? a.topright : idx == 2;
  if (tr) f |= INTRA_NB_TOPRIGHT;
  return f;
}

void add_block(uint8_t *dst, const int *r, int rstride, int w, int h) {
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) dst[x + y * REC_STRIDE] = clip_pixel(dst[x + y * REC_STRIDE] + r[x + y * rstride]);
}

// Planes 1 and 2 take their chroma QP even in 4:4:4, where they are otherwise decoded just like
// luma.
int plane_qp(const mb_t *mb, int p) { return p ? mb->chroma_qp[p - 1] : mb->qp; }

void decode_i16x16(Mb &f, DecoderView &dec, int p) {
  const mb_t *mb = &f.mb;
  const int mode = mb->intra16x16_mode;
  uint8_t *dst = dec.plane(p);
  f.predict.predict_16x16[mode](dst);
  int dc[4][4];
  if (mb->lossless)
    refdec::bypass_luma_dc(mb->luma_dc[p], dc);
  else
    refdec::luma_dc(mb->luma_dc[p], plane_qp(mb, p), dc);
  // The residual is collected for the whole macroblock before it is added, because the lossless
  // accumulation below runs across all 16 rows or columns and not within single 4x4 blocks. The DC
  // levels count whatever cbp_luma says; that pattern gates the AC levels alone.
  int r[16][16];
  for (int idx = 0; idx < 16; idx++) {
    int bx, by;
    block_xy(idx, &bx, &by);
    const int16_t *ac = mb->cbp_luma ? mb->luma4x4[p][idx] : zero_levels;
    int b[4][4];
    if (mb->lossless)
      refdec::bypass4x4(ac, true, dc[by][bx], b);
    else
      refdec::residual4x4(ac, plane_qp(mb, p), true, dc[by][bx], b);
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) r[4 * by + y][4 * bx + x] = b[y][x];
  }
  if (mb->lossless && (mode == INTRA_16x16_V || mode == INTRA_16x16_H))
    refdec::bypass_dpcm(&r[0][0], 16, 16, 16, mode == INTRA_16x16_H);
  add_block(dst, &r[0][0], 16, 16, 16);
}

void decode_i4x4(Mb &f, DecoderView &dec, int p) {
  const mb_t *mb = &f.mb;
  // Index order matters: each block is fully reconstructed in the view before the next is
  // predicted, since later blocks read its samples as neighbours.
  for (int idx = 0; idx < 16; idx++) {
    int bx, by;
    block_xy(idx, &bx, &by);
    uint8_t *dst = dec.plane(p) + 4 * bx + 4 * by * REC_STRIDE;
    const int mode = mb->intra_mode[mb_cache_pos4x4[idx]];
    // The substitution below writes into the view itself. Inside the macroblock it hits blocks not
    // yet decoded, which overwrite it later: block 3 writes to the bottom row of block 4.
    const int nb = avail4x4(mb, idx);
    // Clause 8.3.1.2: p[x, -1], x = 4..7, substituted by p[3, -1].
    if ((nb & INTRA_NB_TOP) && !(nb & INTRA_NB_TOPRIGHT))
      for (int x = 4; x < 8; x++) dst[x - REC_STRIDE] = dst[3 - REC_STRIDE];
    f.predict.predict_4x4[mode](dst);
    const int16_t *levels = (mb->cbp_luma >> (idx >> 2)) & 1 ? mb->luma4x4[p][idx] : zero_levels;
    int r[4][4];
    if (mb->lossless) {
      refdec::bypass4x4(levels, false, 0, r);
      if (mode == INTRA_NxN_V || mode == INTRA_NxN_H) refdec::bypass_dpcm(&r[0][0], 4, 4, 4, mode == INTRA_NxN_H);
    } else {
      refdec::residual4x4(levels, plane_qp(mb, p), false, 0, r);
    }
    add_block(dst, &r[0][0], 4, 4, 4);
  }
}

void decode_i8x8(Mb &f, DecoderView &dec, int p) {
  const mb_t *mb = &f.mb;
  for (int idx = 0; idx < 4; idx++) {
    uint8_t *dst = dec.plane(p) + 8 * (idx & 1) + 8 * (idx >> 1) * REC_STRIDE;
    const int mode = mb->intra_mode[mb_cache_pos4x4[4 * idx]];
    const int nb = avail8x8(mb, idx);
    uint8_t edge[INTRA_8x8_EDGE_SIZE];
    // Top-right is requested whenever the row above exists, even if those samples are missing; nb,
    // passed alongside, tells the filter which neighbours are real. The filtered edge goes to a
    // separate array, so the view's samples are not changed before prediction.
    int request = (nb & INTRA_NB_LEFT) | ((nb & INTRA_NB_TOP) ? INTRA_NB_TOP | INTRA_NB_TOPRIGHT : 0);
    f.predict.predict_8x8_filter(dst, edge, nb, request);
    f.predict.predict_8x8[mode](dst, edge);
    const int16_t *levels = (mb->cbp_luma >> idx) & 1 ? mb->luma8x8[p][idx] : zero_levels;
    int r[8][8];
    if (mb->lossless) {
      refdec::bypass8x8(levels, r);
      if (mode == INTRA_NxN_V || mode == INTRA_NxN_H) refdec::bypass_dpcm(&r[0][0], 8, 8, 8, mode == INTRA_NxN_H);
    } else {
      refdec::residual8x8(levels, plane_qp(mb, p), r);
    }
    add_block(dst, &r[0][0], 8, 8, 8);
  }
}

void decode_inter_luma(Mb &f, DecoderView &dec, int p) {
  const mb_t *mb = &f.mb;
  uint8_t *dst = dec.plane(p);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      dst[x + y * REC_STRIDE] = f.ref_sample(0, 0, p, 16 * mb->mb_x + x, 16 * mb->mb_y + y);
  for (int i8 = 0; i8 < 4; i8++) {
    // A quadrant without its pattern bit keeps the bare prediction. Inter blocks don't predict
    // from each other, so the whole macroblock can be predicted first and residuals added
    // afterwards.
    if (!((mb->cbp_luma >> i8) & 1)) continue;
    uint8_t *d8 = dst + 8 * (i8 & 1) + 8 * (i8 >> 1) * REC_STRIDE;
    if (mb->transform_8x8) {
      int r[8][8];
      if (mb->lossless)
        refdec::bypass8x8(mb->luma8x8[p][i8], r);
      else
        refdec::residual8x8(mb->luma8x8[p][i8], plane_qp(mb, p), r);
      add_block(d8, &r[0][0], 8, 8, 8);
      continue;
    }
    for (int k = 0; k < 4; k++) {
      int r[4][4];
      const int idx = 4 * i8 + k;
      if (mb->lossless)
        refdec::bypass4x4(mb->luma4x4[p][idx], false, 0, r);
      else
        refdec::residual4x4(mb->luma4x4[p][idx], plane_qp(mb, p), false, 0, r);
      add_block(d8 + 4 * (k & 1) + 4 * (k >> 1) * REC_STRIDE, &r[0][0], 4, 4, 4);
    }
  }
}

void decode_chroma(Mb &f, DecoderView &dec) {
  const mb_t *mb = &f.mb;
  const int rows = f.chroma_rows();
  const int n = rows == 16 ? 8 : 4;
  const bool intra = mb_is_intra(mb->type);
  const int mode = mb->chroma_pred_mode;
  for (int ch = 0; ch < 2; ch++) {
    uint8_t *dst = dec.plane(1 + ch);
    if (intra) {
      (rows == 16 ? f.predict.predict_8x16c : f.predict.predict_8x8c)[mode](dst);
    } else {
      for (int y = 0; y < rows; y++)
        for (int x = 0; x < 8; x++)
          dst[x + y * REC_STRIDE] = f.ref_sample(0, 0, 1 + ch, 8 * mb->mb_x + x, rows * mb->mb_y + y);
    }
    // A chroma pattern of 1 means DC levels alone and 2 means DC and AC, hence the different tests
    // here and for the AC levels.
    const int16_t *dcl = mb->cbp_chroma >= 1 ? mb->chroma_dc[ch] : zero_levels;
    int dc[4][2];
    if (mb->lossless)
      refdec::bypass_chroma_dc(dcl, f.chroma_format, dc);
    else
      refdec::chroma_dc(dcl, f.chroma_format, mb->chroma_qp[ch], dc);
    int r[16][8];
    // Blocks run in raster order, two per row: block 5, present in 4:2:2, takes its DC from
    // dc[2][1] and fills rows 8 to 11, columns 4 to 7.
    for (int b = 0; b < n; b++) {
      const int16_t *ac = mb->cbp_chroma == 2 ? mb->chroma_ac[ch][b] : zero_levels;
      int blk[4][4];
      if (mb->lossless)
        refdec::bypass4x4(ac, true, dc[b >> 1][b & 1], blk);
      else
        refdec::residual4x4(ac, mb->chroma_qp[ch], true, dc[b >> 1][b & 1], blk);
      for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) r[4 * (b >> 1) + y][4 * (b & 1) + x] = blk[y][x];
    }
    if (mb->lossless && intra && (mode == INTRA_CHROMA_V || mode == INTRA_CHROMA_H))
      refdec::bypass_dpcm(&r[0][0], 8, 8, rows, mode == INTRA_CHROMA_H);
    add_block(dst, &r[0][0], 8, 8, rows);
  }
}

}  // namespace

void decode_macroblock(Mb &f, DecoderView &dec) {
  const mb_t *mb = &f.mb;
  // PCM carries the samples themselves, so the expected result is the source, with no prediction
  // or residual.
  if (mb->type == I_PCM) {
    for (int p = 0; p < mb->plane_count; p++)
      for (int y = 0; y < 16; y++) memcpy(dec.plane(p) + y * REC_STRIDE, mb->fenc[p] + y * SRC_STRIDE, 16);
    if (mb->plane_count == 1)
      for (int c = 1; c <= 2; c++)
        for (int y = 0; y < f.chroma_rows(); y++)
          memcpy(dec.plane(c) + y * REC_STRIDE, mb->fenc[c] + y * SRC_STRIDE, 8);
    return;
  }
  for (int p = 0; p < mb->plane_count; p++) {
    if (mb->type == I_16x16)
      decode_i16x16(f, dec, p);
    else if (mb->type == I_4x4)
      decode_i4x4(f, dec, p);
    else if (mb->type == I_8x8)
      decode_i8x8(f, dec, p);
    else
      decode_inter_luma(f, dec, p);
  }
  if (mb->plane_count == 1 && f.chroma_format) decode_chroma(f, dec);
}

// Compares just the given width and height from the plane's origin, so neighbour samples,
// including those substituted during the 4x4 decode, stay out of it when the size is that of the
// macroblock.
bool same_plane(const mb_t *mb, DecoderView &dec, int p, int width, int height) {
  for (int y = 0; y < height; y++)
    if (memcmp(dec.plane(p) + y * REC_STRIDE, mb->fdec[p] + y * REC_STRIDE, (size_t)width)) return false;
  return true;
}

std::string check_coded_flags(const mb_t *mb, bool chroma_pattern) {
  char msg[160];
  auto count = [](const int16_t *l, int n) {
    int c = 0;
    for (int i = 0; i < n; i++) c += l[i] != 0;
    return c;
  };
  const bool i16 = mb->type == I_16x16;
  int cbp = 0, any_ac16 = 0;
  for (int p = 0; p < mb->plane_count; p++) {
    for (int idx = 0; idx < 16; idx++) {
      int expect;
      if (i16) {
        // Position 0 is skipped because the DC levels of this type are held in luma_dc and checked
        // through dc_coded.
        expect = count(mb->luma4x4[p][idx] + 1, 15);
        any_ac16 |= expect;
      } else if (mb->transform_8x8) {
        expect = 0;
        // An 8x8 block's 64 levels are dealt in turn to its four 4x4 counts. Index 6 belongs to
        // 8x8 block 1 and counts levels 2, 6, 10 and so on up to 62.
        for (int k = 0; k < 16; k++) expect += mb->luma8x8[p][idx >> 2][4 * k + (idx & 3)] != 0;
      } else {
        expect = count(mb->luma4x4[p][idx], 16);
      }
      if (expect) cbp |= 1 << (idx >> 2);
      int got = mb->non_zero_count[p][mb_cache_pos4x4[idx]];
      if (got != expect) {
        snprintf(msg, sizeof(msg), "plane %d block %d: count %d, levels %d", p, idx, got, expect);
        return msg;
      }
    }
    bool dc = i16 && count(mb->luma_dc[p], 16);
    if (mb->plane_count == 3 || p == 0)
      if (((mb->dc_coded >> p) & 1) != (int)dc) {
        snprintf(msg, sizeof(msg), "plane %d: dc_coded %d, DC levels %d", p, mb->dc_coded, (int)dc);
        return msg;
      }
  }
  // For 16x16 intra the luma pattern is all or nothing: one AC level in any block of any plane
  // makes it 15. Other types set one bit per 8x8 block, merged over the planes.
  int expect_cbp = i16 ? (any_ac16 ? 15 : 0) : cbp;
  if (mb->cbp_luma != expect_cbp) {
    snprintf(msg, sizeof(msg), "cbp_luma %d, levels say %d", mb->cbp_luma, expect_cbp);
    return msg;
  }
  if (mb->plane_count == 1 && mb->chroma_format) {
    const int n = mb->chroma_format == 2 ? 8 : 4;
    int ac = 0, dc = 0;
    for (int ch = 0; ch < 2; ch++) {
      int d = count(mb->chroma_dc[ch], n);
      dc |= d;
      // Bits 1 and 2 of dc_coded belong to U and V here, while bit 0 is luma. Turning
      // chroma_pattern off skips this and the cbp_chroma test, but the AC counts are still
      // compared.
      if (chroma_pattern && ((mb->dc_coded >> (1 + ch)) & 1) != (d != 0)) {
        snprintf(msg, sizeof(msg), "chroma %d: dc_coded %d, DC levels %d", ch, mb->dc_coded, d);
        return msg;
      }
      for (int b = 0; b < n; b++) {
        int c = count(mb->chroma_ac[ch][b] + 1, 15);
        ac |= c;
        int got = mb->non_zero_count[1 + ch][mb_cache_pos_chroma[b]];
        if (got != c) {
          snprintf(msg, sizeof(msg), "chroma %d block %d: count %d, levels %d", ch, b, got, c);
          return msg;
        }
      }
    }
    int expect = ac ? 2 : dc ? 1 : 0;
    if (chroma_pattern && mb->cbp_chroma != expect) {
      snprintf(msg, sizeof(msg), "cbp_chroma %d, levels say %d", mb->cbp_chroma, expect);
      return msg;
    }
  }
  return "";
}

}  // namespace mbtest
