// Rate-distortion costs of mode decision: encode at the candidate, SSD with the psychovisual term, entropy bit count.
#include "encoder/analyse/rd.h"

#include <stdlib.h>
#include <string.h>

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
    bits = ((uint64_t)b * d->lambda2 + 128) >> 8;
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
