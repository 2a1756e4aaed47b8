// Trellis quantisation: the shared cost model, and for CAVLC a greedy search over the two roundings of each coefficient that lowers distortion + lambda * bits, with bits from the coder's block count.
#include "encoder/recon/trellis.h"

#include <stdlib.h>
#include <string.h>

#include "dsp/quant.h"

namespace {

// Squared norm of the transform basis of each position, 1/256 units.
int weight2(int size, int i) {
  if (size == 16) {
    const int x = i & 3, y = i >> 2;
    const int odd = (x & 1) + (y & 1);
    return odd == 0 ? 800 : odd == 1 ? 320 : 128;
  }
  static const int f[8] = {256, 227, 410, 227, 256, 227, 410, 227};
  return f[i & 7] * f[i >> 3] / 256;
}

// Square root of weight2 in 1/256 units.
int weight1(int size, int i) {
  if (size == 16) {
    const int odd = (i & 1) + ((i >> 2) & 1);
    return odd == 0 ? 453 : odd == 1 ? 286 : 181;
  }
  // 16 times the square roots of the factors 256, 227, 410, 227 of weight2.
  static const int f[8] = {256, 241, 324, 241, 256, 241, 324, 241};
  return f[i & 7] * f[i >> 3] / 256;
}

}  // namespace

int64_t trellis_distortion(const trellis_block_t *b, int i, int c, int level) {
  const int64_t u = ((int64_t)b->qmul_inverse[i] * abs(level) + 128) >> 8;
  const int64_t e = abs(c) - u;
  int64_t d = e * e * weight2(b->size, i);
  if (b->psy && b->source && i) {
    // The reconstructed coefficient: the prediction's (source - residual)
    // plus the level's, in the residual's sign.
    const int64_t pred = (int64_t)b->source[i] - c;
    const int64_t rec = u + (c < 0 ? -pred : pred);
    d -= (int64_t)weight1(b->size, i) * b->psy * (rec < 0 ? -rec : rec);
  }
  return d;
}

namespace {

// An 8x8 block goes to CAVLC as four interleaved lists of 16 (list l holds
// scan positions l, l + 4, ...); every other block is one list.
int list_count(const trellis_block_t *b) { return b->size == 64 && !b->cabac_state ? 4 : 1; }

// Bits of list l of the block (the whole block where it is one list).
int list_bits(const trellis_block_t *b, const int16_t *levels, int l) {
  int16_t s[64];
  if (list_count(b) == 4) {
    for (int k = 0; k < 16; k++) s[k] = levels[b->scan[4 * k + l]];
    return b->bits(b->bits_ctx, DCT_LUMA_4x4, b->nc, s);
  }
  for (int k = 0; k < b->size; k++) s[k] = levels[b->scan[k]];
  // CABAC codes every block whole in its own category.
  const int cat = b->cabac_state ? b->cabac_cat : b->ac ? DCT_LUMA_AC : DCT_LUMA_4x4;
  return b->bits(b->bits_ctx, cat, b->nc, b->ac ? s + 1 : s);
}

int block_bits(const trellis_block_t *b, const int16_t *levels) {
  int bits = 0;
  for (int l = 0; l < list_count(b); l++) bits += list_bits(b, levels, l);
  return bits;
}

}  // namespace

void trellis_scan_positions(void (*scan)(int16_t *, const int16_t *), int size, uint8_t *out) {
  int16_t idx[64] = {}, s[64];
  for (int i = 0; i < size; i++) idx[i] = (int16_t)i;
  scan(s, idx);
  for (int i = 0; i < size; i++) out[i] = (uint8_t)s[i];
}

int64_t trellis_cost(const trellis_block_t *b, const int16_t *coef, const int16_t *levels) {
  int64_t d = 0;
  for (int i = b->ac; i < b->size; i++) {
    const int p = b->scan[i];
    d += trellis_distortion(b, p, coef[p], levels[p]);
  }
  return d + (((int64_t)block_bits(b, levels) * b->lambda2) >> 4);
}

void trellis_floor(const trellis_block_t *b, const int16_t *coef, int16_t *level, int64_t cost) {
  const int n = b->size;
  int16_t plain[2][64];
  for (int i = 0; i < n; i++) {
    const int c = abs(coef[i]), sign = coef[i] < 0 ? -1 : 1;
    plain[0][i] = (int16_t)(sign * (int)(((int64_t)c * b->qmul[i] + (1 << 15)) >> 16));
    plain[1][i] = (int16_t)(sign * (int)(((int64_t)(c + b->qround[i]) * b->qmul[i]) >> 16));
  }
  const size_t bytes = n * sizeof(int16_t);
  for (int k = 0; k < 2; k++) {
    if (b->ac) plain[k][b->scan[0]] = 0;
    // A rounding equal to `level` (or to the one before) cannot cost less.
    if (!memcmp(plain[k], level, bytes) || (k && !memcmp(plain[1], plain[0], bytes))) continue;
    const int64_t c = trellis_cost(b, coef, plain[k]);
    if (c < cost) cost = c, memcpy(level, plain[k], bytes);
  }
}

int trellis_quant(const trellis_block_t *b, int16_t *dct) {
  return b->cabac_state ? trellis_quant_cabac(b, dct) : trellis_quant_cavlc(b, dct);
}

int trellis_quant_cavlc(const trellis_block_t *b, int16_t *dct) {
  const int n = b->size;
  int16_t coef[64], level[64], alt[64];
  memcpy(coef, dct, n * sizeof(int16_t));
  int any = 0;
  for (int i = 0; i < n; i++) {
    const int c = abs(coef[i]);
    const int sign = coef[i] < 0 ? -1 : 1;
    // Nearest level and one below it; the start takes the lower one where
    // a quarter-step rounding already does.
    const int q = (int)(((int64_t)c * b->qmul[i] + (1 << 15)) >> 16);
    const int dz = (int)(((int64_t)c * b->qmul[i] + (1 << 14)) >> 16);
    const int start = dz != q ? q - 1 : q;
    level[i] = (int16_t)(sign * start);
    alt[i] = (int16_t)(sign * (start == q ? q - 1 : q));
    if (q == 0 || (b->ac && b->scan[0] == i)) alt[i] = level[i];
    any |= q;
  }
  if (b->ac) level[b->scan[0]] = alt[b->scan[0]] = 0;
  if (!any) {
    memset(dct, 0, n * sizeof(int16_t));
    return 0;
  }
  // The distortion of each position's two choices once; only the bits
  // change with the whole block.
  int64_t dist_level[64], dist_alt[64], dist = 0;
  for (int i = b->ac; i < n; i++) {
    const int p = b->scan[i];
    dist_level[p] = trellis_distortion(b, p, coef[p], level[p]);
    dist_alt[p] = trellis_distortion(b, p, coef[p], alt[p]);
    dist += dist_level[p];
  }
  // Bits in 1/256 bit: lambda2 << 4 per whole bit. A change touches one
  // list's bits only: each list keeps its bits, and each candidate the bits
  // of its own list with it changed, counted again only after a change
  // lands in that list.
  const int lists = list_count(b);
  uint8_t list_of[64] = {};
  if (lists > 1)
    for (int k = 0; k < n; k++) list_of[b->scan[k]] = (uint8_t)(k & 3);
  int bits[4] = {}, total = 0;
  for (int l = 0; l < lists; l++) total += bits[l] = list_bits(b, level, l);
  int64_t cost = dist + (((int64_t)total * b->lambda2) >> 4);
  uint8_t changed[64] = {}, known[64] = {};
  int with_change[64];
  for (;;) {
    int best_i = -1;
    int64_t best = cost;
    for (int i = 0; i < n; i++) {
      if (changed[i] || alt[i] == level[i]) continue;
      const int l = list_of[i];
      const int64_t d = dist - dist_level[i] + dist_alt[i];
      if (!known[i]) {
        const int16_t keep = level[i];
        level[i] = alt[i];
        with_change[i] = list_bits(b, level, l);
        level[i] = keep;
        known[i] = 1;
      }
      const int64_t c = d + (((int64_t)(total - bits[l] + with_change[i]) * b->lambda2) >> 4);
      if (c < best) best = c, best_i = i;
    }
    if (best_i < 0) break;
    const int l = list_of[best_i];
    dist += dist_alt[best_i] - dist_level[best_i];
    level[best_i] = alt[best_i];
    changed[best_i] = 1;
    total += with_change[best_i] - bits[l];
    bits[l] = with_change[best_i];
    cost = best;
    for (int i = 0; i < n; i++)
      if (list_of[i] == l) known[i] = 0;
  }
  // A greedy search can stop in a local minimum: the plain roundings are
  // its floor.
  trellis_floor(b, coef, level, cost);
  int nz = 0;
  for (int i = 0; i < n; i++) {
    dct[i] = level[i];
    nz |= level[i];
  }
  return nz != 0;
}
