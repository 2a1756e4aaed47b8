// Rate-distortion costs of mode decision: encode at the candidate, SSD with the psychovisual term, entropy bit count.
#include "encoder/analyse/rd.h"

#include <stdlib.h>
#include <string.h>

#include "dsp/deblock.h"
#include "encoder/entropy/entropy.h"
#include "encoder/recon/macroblock_encode.h"

namespace {

// Luma SSD of the macroblock plus the psychovisual term: how far the
// reconstruction's AC energy (4x4 and 8x8 Hadamard) lies from the source's,
// which keeps texture that plain SSD would smooth away.
uint64_t luma_distortion(mb_t *mb, analyse_t *a, int plane) {
  const pixel_metric_table_t *px = mb->func->pixel;
  uint64_t d = (uint64_t)px->ssd[BLOCK_16x16](mb->fenc[plane], SRC_STRIDE, mb->fdec[plane], REC_STRIDE);
  if (a->psy_rd > 0 && plane == 0) {
    if (!a->psy_src16) a->psy_src16 = px->ac_energy[BLOCK_16x16](mb->fenc[0], SRC_STRIDE) + 1;
    const uint64_t src = a->psy_src16 - 1;
    const uint64_t rec = px->ac_energy[BLOCK_16x16](mb->fdec[0], REC_STRIDE);
    const int64_t d4 = (int64_t)(uint32_t)rec - (int64_t)(uint32_t)src;
    const int64_t d8 = (int64_t)(rec >> 32) - (int64_t)(src >> 32);
    const int64_t e = (llabs(d4) + llabs(d8)) >> 1;
    d += (uint64_t)((e * a->psy_rd * a->d.psy_lambda + 128) >> 8);
  }
  return d;
}

}  // namespace

// Filters the inner edges of the macroblock just encoded in fdec, luma and
// chroma, as the slice's deblocking will (its edges with the neighbours are
// left alone: they are not final yet). The filter takes 4:2:0 and 4:2:2
// chroma as U,V pairs: the planes are paired for it and split again.
void rd_deblock_inner(mb_t *mb) {
  const lorv_param_t *p = mb->param;
  const int intra = mb_is_intra(mb->type);
  const int qp = mb->qp;
  const int thresh = deblock_qp_threshold(2 * p->deblock_alpha, 2 * p->deblock_beta, p->chroma_qp_offset);
  const int inter16 = !intra && (mb->type == P_SKIP || (mb_is_halves(mb->type) && mb->partition == PART_16x16)) &&
                      !(mb->cbp_luma & 15);
  const int inner = deblock_filter_inner(qp, thresh, inter16);
  if (!inner) return;
  deblock_bs_t bs = {};
  if (!intra) {
    uint8_t nnz[DEBLOCK_CACHE_SIZE] = {0};
    int8_t ref[2][DEBLOCK_CACHE_SIZE];
    int16_t mv[2][DEBLOCK_CACHE_SIZE][2] = {};
    memset(ref, -1, sizeof(ref));
    for (int by = 0; by < 4; by++)
      for (int bx = 0; bx < 4; bx++) {
        const int i = deblock_cache_index(bx, by);
        int coded = 0;
        for (int pl = 0; pl < (mb->chroma_format == 3 ? 3 : 1); pl++) {
          if (mb->transform_8x8) {
            // The flag of the whole 8x8 block.
            const int x0 = bx & 2, y0 = by & 2;
            for (int k = 0; k < 4; k++) coded |= mb->non_zero_count[pl][mb_cache_pos(x0 + (k & 1), y0 + (k >> 1))];
          } else {
            coded |= mb->non_zero_count[pl][mb_cache_pos(bx, by)];
          }
        }
        nnz[i] = coded != 0;
        for (int l = 0; l < 2; l++) {
          const int pos = mb_cache_pos(bx, by);
          ref[l][i] = mb->ref_index[l][pos] < 0 ? -1 : mb->ref_index[l][pos];
          mv[l][i][0] = ref[l][i] < 0 ? 0 : mb->mv[l][pos][0];
          mv[l][i][1] = ref[l][i] < 0 ? 0 : mb->mv[l][pos][1];
        }
      }
    mb->func->deblock->strength(nnz, ref, mv, bs, 4, mb->slice_type == SLICE_TYPE_B);
  }
  deblock_mb_t d = {};
  d.plane[0] = mb->fdec[0];
  d.stride[0] = REC_STRIDE;
  d.chroma_format = mb->chroma_format;
  const int chroma_rows = mb->chroma_format == 2 ? 16 : 8;
  alignas(16) uint8_t pairs[16 * 16];
  if (mb->chroma_format == 3) {
    for (int pl = 1; pl < 3; pl++) d.plane[pl] = mb->fdec[pl], d.stride[pl] = REC_STRIDE;
  } else if (mb->chroma_format) {
    for (int y = 0; y < chroma_rows; y++)
      for (int x = 0; x < 8; x++) {
        pairs[16 * y + 2 * x] = mb->fdec[1][x + y * REC_STRIDE];
        pairs[16 * y + 2 * x + 1] = mb->fdec[2][x + y * REC_STRIDE];
      }
    d.plane[1] = pairs;
    d.stride[1] = 16;
  }
  d.qp = qp;
  d.qpc = mb->chroma_qp_table[qp];
  d.intra = intra;
  d.transform_8x8 = mb->transform_8x8;
  d.inner = inner;
  d.alpha_offset = 2 * p->deblock_alpha;
  d.beta_offset = 2 * p->deblock_beta;
  d.bs = bs;
  deblock_macroblock(mb->func->deblock, &d);
  if (mb->chroma_format == 1 || mb->chroma_format == 2) {
    for (int y = 0; y < chroma_rows; y++)
      for (int x = 0; x < 8; x++) {
        mb->fdec[1][x + y * REC_STRIDE] = pairs[16 * y + 2 * x];
        mb->fdec[2][x + y * REC_STRIDE] = pairs[16 * y + 2 * x + 1];
      }
  }
}

void rd_mb_init(analyse_t *a) { a->psy_src16 = 0; }

uint64_t rd_distortion(mb_t *mb, analyse_t *a) {
  const pixel_metric_table_t *px = mb->func->pixel;
  uint64_t d = luma_distortion(mb, a, 0);
  uint64_t c = 0;
  if (mb->chroma_format == 3) {
    for (int p = 1; p <= 2; p++) c += luma_distortion(mb, a, p);
  } else if (mb->chroma_format) {
    const int size = mb->chroma_format == 2 ? BLOCK_8x16 : BLOCK_8x8;
    for (int p = 1; p <= 2; p++) c += (uint64_t)px->ssd[size](mb->fenc[p], SRC_STRIDE, mb->fdec[p], REC_STRIDE);
  }
  return d + ((c * a->d.chroma_lambda2_offset + 128) >> 8);
}

int rd_mb_cost(mb_t *mb, analyse_t *a, int *coded) {
  mb_decision_t *d = &a->d;
  if (coded) *coded = 0;
  if (analyse_update_cache(mb, a) < 0) return COST_MAX;
  const int qp = mb->qp, type = mb->type, t8 = mb->transform_8x8;
  mb->skip_mc_done = 0;
  mb->intra_done = 0;
  macroblock_encode(mb);
  if (a->deblock_rd) rd_deblock_inner(mb);
  const uint64_t dist = rd_distortion(mb, a);
  uint64_t bits;
  int any = 0;
  if (mb_is_skip(mb->type)) {
    bits = ((uint64_t)d->lambda2 + 128) >> 8;
  } else {
    any = mb->cbp_luma || mb->cbp_chroma || mb->type == I_16x16 || mb->type == I_PCM;
    mb_syntax_t s;
    mb_syntax_from_cache(&s, mb, mb->mbaff && (mb->mb_y & 1), 0);
    const entropy_t *e = a->entropy;
    const int b = e ? e->coder->macroblock_bits(a->entropy, &s) : 0;
    bits = ((uint64_t)b * d->lambda2 + 32768) >> 16;  // b in 1/256 bit
  }
  // Back to the decision's state; the final encode starts afresh.
  mb_set_qp(mb, qp);
  mb->type = type;
  mb->transform_8x8 = t8;
  mb->skip_mc_done = 0;
  if (coded) *coded = any;
  const uint64_t cost = dist + bits;
  return cost < COST_MAX ? (int)cost : COST_MAX;
}

int rd_skip_by_ssd(mb_t *mb, analyse_t *a) {
  const uint64_t ssd = rd_distortion(mb, a);
  return ssd <= (((uint64_t)6 * a->d.lambda2 + 128) >> 8);
}

void rd_intra_candidates(mb_t *mb, analyse_t *a, int bound) {
  mb_decision_t *d = &a->d;
  if (mb->chroma_format && mb->chroma_format != 3 && !d->chroma_done) analyse_intra_chroma(mb, a);
  const int saved_type = d->type, saved_partition = d->partition, saved_t8 = d->transform_8x8;
  int *costs[3] = {&d->i16x16_cost, &d->i4x4_cost, &d->i8x8_cost};
  const int types[3] = {I_16x16, I_4x4, I_8x8};
  for (int i = 0; i < 3; i++) {
    if (*costs[i] >= COST_MAX) continue;
    if (bound < COST_MAX && *costs[i] >= bound) {
      *costs[i] = COST_MAX;
      continue;
    }
    d->type = types[i];
    d->partition = PART_16x16;
    *costs[i] = rd_mb_cost(mb, a, nullptr);
  }
  d->type = saved_type;
  d->partition = saved_partition;
  d->transform_8x8 = saved_t8;
}

// ---- RD refinement of intra modes -------------------------------------------------

namespace {

// nC of 4x4 block idx of the luma grid from its left and top counts (an
// 8x8 block counted whole, as CABAC stores it, at most 16).
int luma_nc(const mb_t *mb, int idx) {
  const int pos = mb_cache_pos4x4[idx];
  const int na = mb->non_zero_count[0][pos - 1], nb = mb->non_zero_count[0][pos - MB_CACHE_STRIDE];
  const int avail = (na != MB_CACHE_NNZ_NA) + (nb != MB_CACHE_NNZ_NA);
  int nc = 0;
  if (avail == 2)
    nc = (na + nb + 1) >> 1;
  else if (avail == 1)
    nc = na != MB_CACHE_NNZ_NA ? na : nb;
  return nc < 16 ? nc : 16;
}

// RD cost (8 more bits of precision) of the luma block of `size` (4 or 8)
// at offset (x, y) just encoded with coded mode `mode`: SSD and the bits of
// its mode and levels.
int64_t block_cost(mb_t *mb, analyse_t *a, int size, int idx, int x, int y, int mode, int pred) {
  const pixel_metric_table_t *px = mb->func->pixel;
  const int bs = size == 4 ? BLOCK_4x4 : BLOCK_8x8;
  const int64_t ssd =
      px->ssd[bs](mb->fenc[0] + x + y * SRC_STRIDE, SRC_STRIDE, mb->fdec[0] + x + y * REC_STRIDE, REC_STRIDE);
  int64_t bits = 256 * (intra_nxn_coded_mode(mode) == pred ? 1 : 4);  // 1/256 bit
  const entropy_t *e = a->entropy;
  if (size == 4) {
    bits += e->coder->block_bits(e, DCT_LUMA_4x4, luma_nc(mb, idx), mb->luma4x4[0][idx]);
  } else {
    const int nc = luma_nc(mb, 4 * idx);
    for (int l = 0; l < 4; l++) {
      int16_t s[16];
      for (int k = 0; k < 16; k++) s[k] = mb->luma8x8[0][idx][4 * k + l];
      bits += e->coder->block_bits(e, DCT_LUMA_4x4, nc, s);
    }
  }
  return (ssd << 8) + ((bits * a->d.lambda2) >> 8);
}

void refine_i16x16(mb_t *mb, analyse_t *a) {
  mb_decision_t *d = &a->d;
  const int chosen = d->i16x16_mode;
  const int64_t limit = d->early_exit ? (int64_t)d->i16x16_mode_cost[chosen] * 9 / 8 : (int64_t)COST_MAX;
  int best = rd_mb_cost(mb, a, nullptr), best_mode = chosen;
  for (int m = 0; m < INTRA_16x16_COUNT; m++) {
    if (m == chosen || d->i16x16_mode_cost[m] >= COST_MAX || d->i16x16_mode_cost[m] > limit) continue;
    d->i16x16_mode = m;
    const int c = rd_mb_cost(mb, a, nullptr);
    if (c < best) best = c, best_mode = m;
  }
  d->i16x16_mode = best_mode;
}

void refine_chroma(mb_t *mb, analyse_t *a) {
  mb_decision_t *d = &a->d;
  const int chosen = d->chroma_mode;
  const int64_t limit = (int64_t)d->chroma_mode_cost[chosen] * 5 / 4;
  int best = COST_MAX, best_mode = chosen;
  for (int m = 0; m < INTRA_CHROMA_COUNT; m++) {
    if (m != chosen && (d->chroma_mode_cost[m] >= COST_MAX || d->chroma_mode_cost[m] >= limit)) continue;
    d->chroma_mode = m;
    const int c = rd_mb_cost(mb, a, nullptr);
    if (c < best) best = c, best_mode = m;
  }
  d->chroma_mode = best_mode;
}

// Every block in coding order: its modes by block RD cost (4x4: all, 8x8:
// those within 11/8 of the chosen mode's metric cost), the best one's
// reconstruction kept for the blocks after it.
void refine_nxn(mb_t *mb, analyse_t *a, int size) {
  mb_decision_t *d = &a->d;
  const int n = size == 4 ? 16 : 4;
  for (int idx = 0; idx < n; idx++) {
    const int x = size == 4 ? 4 * mb_block4x4_x[idx] : 8 * (idx & 1);
    const int y = size == 4 ? 4 * mb_block4x4_y[idx] : 8 * (idx >> 1);
    const int pred = size == 4 ? mb_predict_intra4x4_mode(mb, idx) : mb_predict_intra8x8_mode(mb, idx);
    int nb = size == 4 ? mb_intra4x4_neighbours(mb, idx) : mb_intra8x8_neighbours(mb, idx);
    if (d->no_topright && idx == (size == 4 ? 5 : 1)) nb &= ~INTRA_NB_TOPRIGHT;
    int *chosen = size == 4 ? &d->i4x4_mode[idx] : &d->i8x8_mode[idx];
    const int64_t limit = size == 8 && d->early_exit ? (int64_t)d->i8x8_mode_cost[idx][*chosen] * 11 / 8 : INT64_MAX;
    const int8_t *modes = intra_nxn_modes(nb);
    int64_t best = INT64_MAX;
    int best_mode = *chosen;
    for (int i = 0; modes[i] >= 0; i++) {
      const int m = modes[i];
      if (size == 8 && m != *chosen && (d->i8x8_mode_cost[idx][m] >= COST_MAX || d->i8x8_mode_cost[idx][m] > limit))
        continue;
      if (size == 4)
        macroblock_encode_i4x4(mb, idx, m, 1);
      else
        macroblock_encode_i8x8(mb, idx, m, nullptr, 1);
      const int64_t c = block_cost(mb, a, size, idx, x, y, m, pred);
      if (c < best) best = c, best_mode = m;
    }
    *chosen = best_mode;
    if (size == 4) {
      mb_set_intra4x4_mode(mb, idx, best_mode);
      macroblock_encode_i4x4(mb, idx, best_mode, 1);
    } else {
      mb_set_intra8x8_mode(mb, idx, best_mode);
      macroblock_encode_i8x8(mb, idx, best_mode, nullptr, 1);
    }
  }
}

}  // namespace

void rd_refine_intra(mb_t *mb, analyse_t *a) {
  mb_decision_t *d = &a->d;
  if (!a->entropy || mb->lossless) return;
  if (mb->chroma_format && mb->chroma_format != 3) {
    if (!d->chroma_done) analyse_intra_chroma(mb, a);
    refine_chroma(mb, a);
  }
  switch (d->type) {
    case I_16x16:
      refine_i16x16(mb, a);
      break;
    case I_4x4:
    case I_8x8:
      // The cache holds the decision's modes for the predictions.
      if (analyse_update_cache(mb, a) < 0) return;
      refine_nxn(mb, a, d->type == I_4x4 ? 4 : 8);
      break;
    default:
      break;
  }
  mb->intra_done = 0;
}

// ---- QP-RD ----------------------------------------------------------------------

namespace {

// Bits of mb_qp_delta `dqp` beyond those of a zero delta: CABAC codes the
// mapped value k (2|dqp| - 1 up, 2|dqp| down) as k + 1 bins of about a bit
// each, CAVLC as se(v).
int qp_delta_extra_bits(const entropy_t *e, int dqp) {
  const int k = dqp > 0 ? 2 * dqp - 1 : -2 * dqp;
  if (e->coder == &entropy_cabac) return k;
  int len = 0;
  while ((k + 1) >> (len + 1)) len++;
  return 2 * len;
}

}  // namespace

void rd_qp(mb_t *mb, analyse_t *a) {
  mb_decision_t *d = &a->d;
  const lorv_param_t *p = mb->param;
  if (!a->entropy || mb->lossless || d->qp > QUANT_QP_MAX_H264) return;
  if (mb_is_skip(d->type) || d->type == I_PCM) return;
  const int lo = p->qpmin > 0 ? p->qpmin : 0;
  const int hi = p->qpmax < QUANT_QP_MAX_H264 ? p->qpmax : QUANT_QP_MAX_H264;
  const int start = mb->qp, last = mb->last_qp;
  int cost_of[QUANT_QP_MAX_H264 + 1], coded_of[QUANT_QP_MAX_H264 + 1];
  for (int q = 0; q <= QUANT_QP_MAX_H264; q++) cost_of[q] = -1;
  // The QPs are compared by rate and plain distortion: the psychovisual
  // term, which rewards any QP that keeps more of the source's energy,
  // would buy that energy with bits at every step down.
  const int psy_rd = a->psy_rd;
  a->psy_rd = 0;
  // The RD cost at qp (lambda stays that of the starting QP), each QP once.
  // A coded macroblock away from the starting QP also costs the macroblock
  // after it the delta back, which rate control will ask for again.
  auto trial = [&](int qp, int *coded) {
    mb_set_qp(mb, qp);
    int64_t c = rd_mb_cost(mb, a, coded);
    if (*coded && qp != start) c += (int64_t)qp_delta_extra_bits(a->entropy, start - qp) * d->lambda2 / 256;
    return c < COST_MAX ? (int)c : COST_MAX;
  };
  auto cost_at = [&](int qp) {
    if (cost_of[qp] < 0) cost_of[qp] = trial(qp, &coded_of[qp]);
    return cost_of[qp];
  };
  int best = cost_at(start), best_qp = start;
  const int coded = coded_of[start];
  const int dirs[2] = {coded ? 1 : -1, coded ? -1 : 0};
  for (int k = 0; k < 2 && dirs[k]; k++) {
    const int dir = dirs[k];
    const int allowed = (psy_rd > 0) + ((last - start) * dir > 0);
    int qp = start, prev = cost_of[start], fails = 0;
    if (dir < 0 && !coded) {
      // Nothing coded: first a jump down past as many steps as may fail.
      const int jump = start - allowed - 1 > lo ? start - allowed - 1 : lo;
      if (jump < start) {
        const int c = cost_at(jump);
        if (c < best) best = c, best_qp = jump;
        if (!coded_of[jump]) {
          if (last > jump && cost_of[last] < 0) cost_of[last] = COST_MAX;  // counts as tried
          continue;
        }
      }
    }
    for (;;) {
      qp += dir;
      if (qp < lo || qp > hi) break;
      const int c = cost_at(qp);
      if (c < best) best = c, best_qp = qp;
      if (c >= prev) {
        if (++fails > allowed) break;
      } else {
        fails = 0;
      }
      prev = c;
      if (dir > 0 && !coded_of[qp]) break;
    }
  }
  if (last >= lo && last <= hi && cost_of[last] < 0) {
    const int c = cost_at(last);
    if (c < best) best = c, best_qp = last;
  }
  mb_set_qp(mb, best_qp);
  // A new QP may favour the other transform size.
  if (best_qp != start && !mb_is_intra(d->type) && d->type != B_DIRECT && d->partition != PART_8x8 &&
      mb->transform_8x8_allowed && p->dct8x8) {
    d->transform_8x8 ^= 1;
    int coded_other;
    if (trial(best_qp, &coded_other) > best) d->transform_8x8 ^= 1;
  }
  a->psy_rd = psy_rd;
}
