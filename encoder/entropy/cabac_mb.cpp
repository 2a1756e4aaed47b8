// CABAC macroblock writer: mb_type and sub_mb_type of every slice type, references, vector differences, coded_block_pattern, mb_qp_delta, intra modes and the residual blocks (clauses 7.3.5, 9.3.2, 9.3.3.1).
#include "encoder/entropy/cabac_mb.h"
#include "encoder/recon/mbaff.h"

#include <assert.h>
#include <string.h>

#include "encoder/entropy/cabac_residual.h"
#include "encoder/entropy/cavlc_tables.h"

namespace {

// ---- Residual blocks (clause 7.3.5.3.3) -------------------------------------

// The residual context tables under short names.
const int16_t (&cbf_base)[14] = cabac_cbf_base;
const int16_t (&sig_base)[2][14] = cabac_sig_base;
const int16_t (&last_base)[2][14] = cabac_last_base;
const int16_t (&abs_base)[14] = cabac_abs_base;
const uint8_t (&sig_8x8)[2][63] = cabac_sig_8x8;
const uint8_t (&last_8x8)[63] = cabac_last_8x8;
const uint8_t (&level1_ctx)[8] = cabac_level1_ctx;
const uint8_t (&gt1_ctx)[2][8] = cabac_gt1_ctx;
const uint8_t (&next_eq1)[8] = cabac_next_eq1;
const uint8_t (&next_gt1)[8] = cabac_next_gt1;

enum { CAT_LUMA_DC = 0, CAT_LUMA_AC, CAT_LUMA_4x4, CAT_CHROMA_DC, CAT_CHROMA_AC, CAT_LUMA_8x8 };
// The categories of 4:4:4's planes: luma's plus 0, 4 (Cb: 6..9) or 8 (Cr).
inline int plane_cat(int cat, int p) { return p == 0 ? cat : cat == CAT_LUMA_8x8 ? 5 + 4 * p : cat + 2 + 4 * p; }
inline int is_8x8_cat(int cat) { return cabac_is_8x8_cat(cat); }

// The bins of a residual block or a vector difference, the writers'
// hottest loops. The writer codes them; the size mode
// keeps its state pointer and bit count in locals, as every state byte it
// stores could otherwise alias the record's count and be re-read.
template <bool SIZE> struct local_bins;
// The writer keeps low, range and queue in locals for the same reason and
// hands them back to the record around every call that reads it: the byte
// emission, the Exp-Golomb suffix, the end of the block. The arithmetic is
// that of cabac_encode_decision and cabac_encode_bypass.
template <> struct local_bins<false> {
  cabac_t *cb;
  uint8_t *state;
  int low, range, queue, bins = 0;
  explicit local_bins(cabac_t *c) : cb(c), state(c->state), low(c->low), range(c->range), queue(c->queue) {}
  void store() {
    cb->low = low;
    cb->range = range;
    cb->queue = queue;
  }
  void load() {
    low = cb->low;
    range = cb->range;
    queue = cb->queue;
  }
  void put_byte() {
    if (queue < 0) return;
    store();
    cabac_emit_byte(cb);
    load();
  }
  void decision(int ctx, int b) {
    const int s = state[ctx];
    const int r_lps = cabac_range_lps[s >> 1][(range >> 6) - 4];
    range -= r_lps;
    if (b != (s & 1)) {
      low += range;
      range = r_lps;
    }
    state[ctx] = cabac_transition[s][b];
    bins++;
    const int shift = cabac_renorm_shift[range >> 3];
    range <<= shift;
    low <<= shift;
    queue += shift;
    put_byte();
  }
  void bypass(int b) {
    low = 2 * low + (b ? range : 0);
    queue += 1;
    bins++;
    put_byte();
  }
  void ue_bypass(int k, int v) {
    store();
    cabac_encode_ue_bypass(cb, k, v);
    load();
  }
  void done() {
    store();
    cb->bins += bins;
  }
};
template <> struct local_bins<true> {
  cabac_t *cb;
  uint8_t *state;
  int bits = 0;
  explicit local_bins(cabac_t *c) : cb(c), state(c->state) {}
  void decision(int ctx, int b) {
    const int s = state[ctx];
    state[ctx] = cabac_transition[s][b];
    bits += cabac_entropy[s ^ b];
  }
  void bypass(int) { bits += 256; }
  void ue_bypass(int k, int v) { bits += 256 * cabac_size_ue_bypass_bits(k, v); }
  // A level above 1 after its first bin, sign included.
  void level_rest(int ctx, int abs_level) {
    const int prefix = abs_level < 15 ? abs_level : 15;
    const int s = state[ctx];
    bits += cabac_size_unary[prefix - 1][s];
    state[ctx] = cabac_transition_unary[prefix - 1][s];
    if (abs_level >= 15) ue_bypass(0, abs_level - 15);
  }
  void done() { cb->bits_encoded += bits; }
};

// One block: coded_block_flag (cbf_ctx >= 0), significance map, levels.
// Returns the number of non-zero coefficients.
template <bool SIZE>
int residual_block(cabac_t *cb, int cat, int cbf_ctx, const int16_t *l, int count, int field, int chroma422) {
  local_bins<SIZE> C(cb);
  int last = count - 1;
  while (last >= 0 && !l[last]) last--;
  if (cbf_ctx >= 0) {
    C.decision(cbf_base[cat] + cbf_ctx, last >= 0);
    if (last < 0) {
      C.done();
      return 0;
    }
  }
  assert(last >= 0);
  const int sig = sig_base[field][cat], lst = last_base[field][cat];
  const int chroma_dc = cat == CAT_CHROMA_DC;
  const int dc_shift = chroma422;  // numC8x8 = 2 for 4:2:2
  int total = 0;
  // The significance map up to the last coefficient (none after it when it
  // is the block's last position). One loop per kind of context increment,
  // so that the choice is made once a block.
  if (is_8x8_cat(cat)) {
    const uint8_t *sig_inc = sig_8x8[field];
    for (int i = 0; i < last; i++) {
      const int nz = l[i] != 0;
      C.decision(sig + sig_inc[i], nz);
      if (nz) C.decision(lst + last_8x8[i], 0);
    }
    if (last < count - 1) {
      C.decision(sig + sig_inc[last], 1);
      C.decision(lst + last_8x8[last], 1);
    }
  } else if (chroma_dc) {
    for (int i = 0; i < last; i++) {
      const int inc = (i >> dc_shift) < 2 ? i >> dc_shift : 2;
      const int nz = l[i] != 0;
      C.decision(sig + inc, nz);
      if (nz) C.decision(lst + inc, 0);
    }
    if (last < count - 1) {
      const int inc = (last >> dc_shift) < 2 ? last >> dc_shift : 2;
      C.decision(sig + inc, 1);
      C.decision(lst + inc, 1);
    }
  } else {
    for (int i = 0; i < last; i++) {
      const int nz = l[i] != 0;
      C.decision(sig + i, nz);
      if (nz) C.decision(lst + i, 0);
    }
    if (last < count - 1) {
      C.decision(sig + last, 1);
      C.decision(lst + last, 1);
    }
  }
  const int base = abs_base[cat];
  int node = 0;
  for (int i = last; i >= 0; i--) {
    if (!l[i]) continue;
    total++;
    int a = l[i] < 0 ? -l[i] : l[i];
    const int ctx1 = base + level1_ctx[node];
    if (a == 1) {
      C.decision(ctx1, 0);
      C.bypass(l[i] < 0);
    } else {
      C.decision(ctx1, 1);
      const int ctx = base + gt1_ctx[chroma_dc][node];
      if constexpr (SIZE) {
        C.level_rest(ctx, a);
      } else {
        const int prefix = a < 15 ? a : 15;
        for (int k = 2; k < prefix; k++) C.decision(ctx, 1);
        if (a < 15)
          C.decision(ctx, 0);
        else
          C.ue_bypass(0, a - 15);
        C.bypass(l[i] < 0);
      }
    }
    node = a == 1 ? next_eq1[node] : next_gt1[node];
  }
  C.done();
  return total;
}

// ---- Neighbours -----------------------------------------------------------

// What the contexts read of the left (0) and top (1) macroblock.
struct neighbour_t {
  int available;
  int type;
  int cbp;  // cbp_of: luma bits, chroma << 4, 0x100 with the 8x8 transform
  int chroma_mode;
  int direct;  // 8x8 blocks coded as direct
  int field;
};

struct context_t {
  cabac_writer_t *w;
  cabac_t *cb;
  mb_syntax_t *s;
  mb_t *mb;
  neighbour_t nb[2];
  int intra;
  int field;  // field scan contexts (field macroblock)
  // Reference and vector-difference state of the current macroblock and
  // its neighbours in the grid of the cache: reference index above 0 (for
  // ref_idx contexts), |mvd| per component (capped at 66).
  uint8_t ref_gt0[2][MB_CACHE_SIZE];
  uint8_t mvd[2][MB_CACHE_SIZE][2];
};

void load_neighbours(context_t *c) {
  mb_t *mb = c->mb;
  const int xy[2] = {mb->mb_left_xy, mb->mb_top_xy};
  const int bit[2] = {MB_LEFT, MB_TOP};
  for (int n = 0; n < 2; n++) {
    neighbour_t *d = &c->nb[n];
    memset(d, 0, sizeof(*d));
    d->available = (mb->neighbour & bit[n]) != 0;
    if (!d->available) continue;
    int a = xy[n];
    d->type = mb->type_of[a];
    d->cbp = mb->cbp_of[a];
    d->chroma_mode = mb->chroma_pred_of[a];
    d->direct = mb->direct_of[a];
    d->field = mb->field_of[a];
  }
  memset(c->ref_gt0, 0, sizeof(c->ref_gt0));
  memcpy(c->mvd, mb->mvd, sizeof(c->mvd));
  for (int l = 0; l < 2; l++) {
    // With pairs the block left of each row may lie in either macroblock
    // of the left pair, in any of its rows.
    for (int by = 0; by < 4; by++) {
      int pos = mb_cache_pos(-1, by);
      if (!c->nb[0].available) continue;
      const int a = mb->left4_xy[by], type = mb->type_of[a];
      const int i8 = (mb->left4_row[by] >> 1) * 2 + 1;
      c->ref_gt0[l][pos] = !mb_is_intra(type) && !mb_is_skip(type) && !(mb->direct_of[a] >> i8 & 1) &&
                           mb->ref_index[l][pos] > 0;
    }
    for (int bx = 0; bx < 4; bx++) {
      int pos = mb_cache_pos(bx, -1);
      const neighbour_t &d = c->nb[1];
      int i8 = 2 + (bx >> 1);
      c->ref_gt0[l][pos] = d.available && !mb_is_intra(d.type) && !mb_is_skip(d.type) && !(d.direct >> i8 & 1) &&
                           mb->ref_index[l][pos] > 0;
    }
    for (int by = 0; by < 4; by++)
      for (int bx = 0; bx < 4; bx++) {
        int pos = mb_cache_pos(bx, by);
        c->mvd[l][pos][0] = c->mvd[l][pos][1] = 0;
      }
  }
}

// transform_size_8x8_flag as a decoder sees it (inferred 0 where absent).
inline int coded_t8x8(const neighbour_t &d) {
  if (!d.available || mb_is_skip(d.type) || !(d.cbp & 0x100)) return 0;
  if (d.type == I_8x8) return 1;
  return !mb_is_intra(d.type) && (d.cbp & 15);
}

inline int coded_chroma_mode(int m) { return m >= INTRA_CHROMA_DC_LEFT ? INTRA_CHROMA_DC : m; }
inline int coded_16x16_mode(int m) { return m >= INTRA_16x16_DC_LEFT ? INTRA_16x16_DC : m; }
inline int coded_nxn_mode(int m) { return m >= INTRA_NxN_DC_LEFT ? INTRA_NxN_DC : m; }
inline int sub_lists(int sub) { return sub == SUB_DIRECT_8x8 ? 0 : (sub >> 2) + 1; }

// ---- Header elements ----------------------------------------------------------

// I macroblock types: the whole mb_type of I slices (base 3) or the suffix
// after the intra prefix of P and B slices (base 17, 32). Returns 1 for
// I_PCM, whose terminating bin 1 the caller codes.
template <bool SIZE>
int intra_mb_type(context_t *c, int base, int i_slice) {
  using C = cabac_coder<SIZE>;
  cabac_t *cb = c->cb;
  const mb_syntax_t *s = c->s;
  int first = base;
  if (i_slice)
    for (int n = 0; n < 2; n++)
      first += c->nb[n].available && c->nb[n].type != I_4x4 && c->nb[n].type != I_8x8;
  if (s->type == I_4x4 || s->type == I_8x8) {
    C::decision(cb, first, 0);
    return 0;
  }
  C::decision(cb, first, 1);
  if (s->type == I_PCM) return 1;
  C::terminal(cb);
  C::decision(cb, base + (i_slice ? 3 : 1), s->cbp_luma != 0);
  C::decision(cb, base + (i_slice ? 4 : 2), s->cbp_chroma != 0);
  if (s->cbp_chroma) C::decision(cb, base + (i_slice ? 5 : 2), s->cbp_chroma == 2);
  int m = coded_16x16_mode(s->intra16x16_mode);
  C::decision(cb, base + (i_slice ? 6 : 3), m >> 1);
  C::decision(cb, base + (i_slice ? 7 : 3), m & 1);
  return 0;
}

// Bins of value v, `n` bits most significant first, at one context.
template <bool SIZE>
void bits_msb(cabac_t *cb, int ctx, int v, int n) {
  for (int i = n - 1; i >= 0; i--) cabac_coder<SIZE>::decision(cb, ctx, v >> i & 1);
}

// mb_type of the inter types (Tables 9-37). Returns I_PCM's flag as above.
template <bool SIZE>
int mb_type(context_t *c) {
  using C = cabac_coder<SIZE>;
  cabac_t *cb = c->cb;
  const mb_syntax_t *s = c->s;
  const int slice = c->w->slice_type;
  if (slice == SLICE_TYPE_I) return intra_mb_type<SIZE>(c, 3, 1);
  if (slice == SLICE_TYPE_P) {
    if (c->intra) {
      C::decision(cb, 14, 1);
      return intra_mb_type<SIZE>(c, 17, 0);
    }
    C::decision(cb, 14, 0);
    if (s->type == P_8x8) {
      C::decision(cb, 15, 0);
      C::decision(cb, 16, 1);
    } else if (s->partition == PART_16x16) {
      C::decision(cb, 15, 0);
      C::decision(cb, 16, 0);
    } else {
      C::decision(cb, 15, 1);
      C::decision(cb, 17, s->partition == PART_16x8);
    }
    return 0;
  }
  int inc = 0;
  for (int n = 0; n < 2; n++)
    inc += c->nb[n].available && c->nb[n].type != B_SKIP && c->nb[n].type != B_DIRECT;
  if (s->type == B_DIRECT) {
    C::decision(cb, 27 + inc, 0);
    return 0;
  }
  C::decision(cb, 27 + inc, 1);
  int v;  // mb_type of Table 7-14
  if (c->intra) {
    v = 23;
  } else if (s->type == B_8x8) {
    v = 22;
  } else {
    int pair = s->type - B_L0_L0;
    int lists[2] = {pair / 3 + 1, pair % 3 + 1};
    if (s->partition == PART_16x16) lists[1] = lists[0];
    v = cavlc_b_mb_type[s->partition][lists[0]][lists[1]];
    assert(v > 0);
  }
  if (v <= 2) {
    C::decision(cb, 27 + 3, 0);
    C::decision(cb, 27 + 5, v - 1);
    return 0;
  }
  C::decision(cb, 27 + 3, 1);
  // The third bin has a context of its own.
  if (v <= 10) {
    C::decision(cb, 27 + 4, 0);
    bits_msb<SIZE>(cb, 27 + 5, v - 3, 3);
  } else if (v == 11 || v == 22 || v == 23) {
    // 111110, 111111, and the intra prefix 111101.
    C::decision(cb, 27 + 4, 1);
    bits_msb<SIZE>(cb, 27 + 5, v == 11 ? 6 : v == 22 ? 7 : 5, 3);
    if (v == 23) return intra_mb_type<SIZE>(c, 32, 0);
  } else {
    C::decision(cb, 27 + 4, 1);
    bits_msb<SIZE>(cb, 27 + 5, v - 12, 4);
  }
  return 0;
}

template <bool SIZE>
void p_sub_mb_type(cabac_t *cb, int sub) {
  using C = cabac_coder<SIZE>;
  if (sub == SUB_L0_8x8) {
    C::decision(cb, 21, 1);
    return;
  }
  C::decision(cb, 21, 0);
  if (sub == SUB_L0_8x4) {
    C::decision(cb, 22, 0);
    return;
  }
  C::decision(cb, 22, 1);
  C::decision(cb, 23, sub == SUB_L0_4x8);
}

template <bool SIZE>
void b_sub_mb_type(cabac_t *cb, int sub) {
  using C = cabac_coder<SIZE>;
  int v = sub == SUB_DIRECT_8x8 ? 0 : cavlc_b_sub_mb_type[sub & 3][sub_lists(sub)];
  assert(v >= 0);
  if (v == 0) {
    C::decision(cb, 36, 0);
    return;
  }
  C::decision(cb, 36, 1);
  if (v <= 2) {
    C::decision(cb, 37, 0);
    C::decision(cb, 39, v - 1);
    return;
  }
  C::decision(cb, 37, 1);
  if (v <= 6) {
    C::decision(cb, 38, 0);
    bits_msb<SIZE>(cb, 39, v - 3, 2);
  } else if (v <= 10) {
    C::decision(cb, 38, 1);
    C::decision(cb, 39, 0);
    bits_msb<SIZE>(cb, 39, v - 7, 2);
  } else {
    C::decision(cb, 38, 1);
    C::decision(cb, 39, 1);
    C::decision(cb, 39, v - 11);
  }
}

template <bool SIZE>
void ref_idx(context_t *c, int list, int bx, int by, int w, int h, int ref) {
  using C = cabac_coder<SIZE>;
  int pos = mb_cache_pos(bx, by);
  int inc = c->ref_gt0[list][pos - 1] + 2 * c->ref_gt0[list][pos - MB_CACHE_STRIDE];
  for (int i = 0; i < ref; i++) C::decision(c->cb, i == 0 ? 54 + inc : i == 1 ? 58 : 59, 1);
  C::decision(c->cb, ref == 0 ? 54 + inc : ref == 1 ? 58 : 59, 0);
  for (int y = by; y < by + h; y++)
    for (int x = bx; x < bx + w; x++) c->ref_gt0[list][mb_cache_pos(x, y)] = ref > 0;
}

template <bool SIZE>
void mvd_component(cabac_t *cb, int base, int sum, int v) {
  local_bins<SIZE> C(cb);
  int a = v < 0 ? -v : v;
  int inc = sum < 3 ? 0 : sum > 32 ? 2 : 1;
  if (!a) {
    C.decision(base + inc, 0);
    C.done();
    return;
  }
  C.decision(base + inc, 1);
  int prefix = a < 9 ? a : 9;
  for (int i = 1; i < prefix; i++) C.decision(base + (i < 4 ? i + 2 : 6), 1);
  if (a < 9)
    C.decision(base + (prefix < 4 ? prefix + 2 : 6), 0);
  else
    C.ue_bypass(3, a - 9);
  C.bypass(v < 0);
  C.done();
}

template <bool SIZE>
void mvd(context_t *c, int list, int bx, int by, int w, int h) {
  int pos = mb_cache_pos(bx, by);
  int i = (by >> 1) * 8 + (bx >> 1) * 4 + (by & 1) * 2 + (bx & 1);
  uint8_t abs_v[2];
  for (int comp = 0; comp < 2; comp++) {
    int v = c->s->mvd[list][i][comp];
    int sum = c->mvd[list][pos - 1][comp] + c->mvd[list][pos - MB_CACHE_STRIDE][comp];
    mvd_component<SIZE>(c->cb, comp ? 47 : 40, sum, v);
    int a = v < 0 ? -v : v;
    abs_v[comp] = (uint8_t)(a > 66 ? 66 : a);
  }
  for (int y = by; y < by + h; y++)
    for (int x = bx; x < bx + w; x++) {
      c->mvd[list][mb_cache_pos(x, y)][0] = abs_v[0];
      c->mvd[list][mb_cache_pos(x, y)][1] = abs_v[1];
    }
}

// Partitions of the 16x16, 16x8 and 8x16 shapes: position and size in 4x4
// blocks, first 8x8 block.
struct part_t {
  int x, y, w, h, b8;
};
const part_t part_shape[3][2] = {{{0, 0, 4, 4, 0}, {0, 0, 4, 4, 0}},
                                 {{0, 0, 4, 2, 0}, {0, 2, 4, 2, 2}},
                                 {{0, 0, 2, 4, 0}, {2, 0, 2, 4, 1}}};
// Sub-partitions of an 8x8 block by shape (8x8, 8x4, 4x8, 4x4).
const uint8_t sub_count[4] = {1, 2, 2, 4};
const uint8_t sub_w[4] = {2, 2, 1, 1}, sub_h[4] = {2, 1, 2, 1};

// The header after mb_type. Returns whether transform_size_8x8_flag may
// follow coded_block_pattern.
template <bool SIZE>
int prediction(context_t *c) {
  using C = cabac_coder<SIZE>;
  cabac_t *cb = c->cb;
  mb_syntax_t *s = c->s;
  cabac_writer_t *w = c->w;
  const int chroma_mode = w->chroma_format == 1 || w->chroma_format == 2;
  if (c->intra) {
    if (s->type == I_4x4 || s->type == I_8x8) {
      if (w->transform_8x8_mode) C::decision(cb, 399 + coded_t8x8(c->nb[0]) + coded_t8x8(c->nb[1]), s->type == I_8x8);
      int n = s->type == I_8x8 ? 4 : 16;
      for (int i = 0; i < n; i++) {
        int m = coded_nxn_mode(s->intra_mode[i]), p = coded_nxn_mode(s->intra_pred_mode[i]);
        if (m == p) {
          C::decision(cb, 68, 1);
        } else {
          C::decision(cb, 68, 0);
          int rem = m - (m > p);
          for (int b = 0; b < 3; b++) C::decision(cb, 69, rem >> b & 1);
        }
      }
    }
    if (chroma_mode) {
      int inc = 0;
      for (int n = 0; n < 2; n++) {
        const neighbour_t &d = c->nb[n];
        inc += d.available && mb_is_intra(d.type) && d.type != I_PCM && d.chroma_mode != 0;
      }
      int m = coded_chroma_mode(s->chroma_pred_mode);
      C::decision(cb, 64 + inc, m > 0);
      if (m > 0) C::decision(cb, 67, m > 1);
      if (m > 1) C::decision(cb, 67, m > 2);
    }
    return 0;
  }
  if (s->type == B_DIRECT) return w->direct_8x8_inference;
  if (s->type == P_8x8 || s->type == B_8x8) {
    const int b = s->type == B_8x8;
    int allow_8x8 = 1;
    for (int i = 0; i < 4; i++) {
      int sub = s->sub_partition[i];
      if (b)
        b_sub_mb_type<SIZE>(cb, sub);
      else
        p_sub_mb_type<SIZE>(cb, sub);
      allow_8x8 &= sub == SUB_DIRECT_8x8 ? w->direct_8x8_inference : (sub & 3) == 0;
    }
    for (int list = 0; list < 2; list++) {
      if ((w->ref_count[list] << c->field) <= 1) continue;
      for (int i = 0; i < 4; i++) {
        int lists = b ? sub_lists(s->sub_partition[i]) : 1;
        if (lists >> list & 1) ref_idx<SIZE>(c, list, (i & 1) * 2, (i >> 1) * 2, 2, 2, s->ref[list][i]);
      }
    }
    for (int list = 0; list < 2; list++)
      for (int i = 0; i < 4; i++) {
        int sub = s->sub_partition[i];
        int lists = b ? sub_lists(sub) : 1;
        if (!(lists >> list & 1)) continue;
        int shape = sub & 3;
        for (int j = 0; j < sub_count[shape]; j++) {
          int bx = (i & 1) * 2 + (shape == 2 || shape == 3 ? (j & 1) : 0);
          int by = (i >> 1) * 2 + (shape == 1 ? j : shape == 3 ? j >> 1 : 0);
          mvd<SIZE>(c, list, bx, by, sub_w[shape], sub_h[shape]);
        }
      }
    return allow_8x8;
  }
  int lists[2] = {1, 1};
  if (s->type != P_L0) {
    int pair = s->type - B_L0_L0;
    lists[0] = pair / 3 + 1;
    lists[1] = pair % 3 + 1;
    if (s->partition == PART_16x16) lists[1] = lists[0];
  }
  const int parts = s->partition == PART_16x16 ? 1 : 2;
  for (int list = 0; list < 2; list++)
    for (int p = 0; p < parts; p++) {
      const part_t &q = part_shape[s->partition][p];
      if ((lists[p] >> list & 1) && (w->ref_count[list] << c->field) > 1)
        ref_idx<SIZE>(c, list, q.x, q.y, q.w, q.h, s->ref[list][q.b8]);
    }
  for (int list = 0; list < 2; list++)
    for (int p = 0; p < parts; p++) {
      const part_t &q = part_shape[s->partition][p];
      if (lists[p] >> list & 1) mvd<SIZE>(c, list, q.x, q.y, q.w, q.h);
    }
  return 1;
}

// condTermFlagN of coded_block_pattern's luma bins for 8x8 block b8 of a
// neighbour (clause 9.3.3.1.1.4).
inline int cbp_luma_cond(const neighbour_t &d, int b8) {
  if (!d.available || d.type == I_PCM) return 0;
  if (mb_is_skip(d.type)) return 1;
  return !(d.cbp >> b8 & 1);
}

inline int cbp_chroma_cond(const neighbour_t &d, int bin) {
  if (!d.available || mb_is_skip(d.type)) return 0;
  if (d.type == I_PCM) return 1;
  int chroma = d.cbp >> 4 & 3;
  return bin ? chroma == 2 : chroma != 0;
}

template <bool SIZE>
void coded_block_pattern(context_t *c) {
  using C = cabac_coder<SIZE>;
  const mb_syntax_t *s = c->s;
  for (int b8 = 0; b8 < 4; b8++) {
    int a;
    if (b8 & 1) {
      a = !(s->cbp_luma >> (b8 - 1) & 1);
    } else {
      // The left 8x8 block, of the macroblock that covers it.
      neighbour_t left = c->nb[0];
      const int xy = c->mb->left8_xy[b8 >> 1];
      if (left.available && xy >= 0) {
        left.type = c->mb->type_of[xy];
        left.cbp = c->mb->cbp_of[xy];
      }
      a = cbp_luma_cond(left, 2 * c->mb->left8_row[b8 >> 1] + 1);
    }
    int b = b8 & 2 ? !(s->cbp_luma >> (b8 - 2) & 1) : cbp_luma_cond(c->nb[1], b8 + 2);
    C::decision(c->cb, 73 + a + 2 * b, s->cbp_luma >> b8 & 1);
  }
  if (c->w->chroma_format == 1 || c->w->chroma_format == 2) {
    int inc = cbp_chroma_cond(c->nb[0], 0) + 2 * cbp_chroma_cond(c->nb[1], 0);
    C::decision(c->cb, 77 + inc, s->cbp_chroma != 0);
    if (s->cbp_chroma) {
      inc = cbp_chroma_cond(c->nb[0], 1) + 2 * cbp_chroma_cond(c->nb[1], 1);
      C::decision(c->cb, 81 + inc, s->cbp_chroma == 2);
    }
  }
}

template <bool SIZE>
void qp_delta(context_t *c, int dqp) {
  using C = cabac_coder<SIZE>;
  int v = dqp > 0 ? 2 * dqp - 1 : -2 * dqp;
  int first = 60 + (c->w->last_dqp != 0);
  for (int i = 0; i < v; i++) C::decision(c->cb, i == 0 ? first : i == 1 ? 62 : 63, 1);
  C::decision(c->cb, v == 0 ? first : v == 1 ? 62 : 63, 0);
}

// ---- Residual of the macroblock -------------------------------------------------

// coded_block_flag condition of a neighbouring block from its non-zero
// count: unavailable blocks count as coded for intra macroblocks.
inline int cbf_cond(const context_t *c, int nnz) { return nnz == MB_CACHE_NNZ_NA ? c->intra : nnz != 0; }

inline int dc_cond(const context_t *c, int n, int bit) {
  const neighbour_t &d = c->nb[n];
  if (!d.available) return c->intra;
  const mb_t *mb = c->mb;
  return (n == 0 ? mb->dc_coded_left : mb->dc_coded_top) >> bit & 1;
}

inline int luma_pos(int blk) { return mb_cache_pos4x4[blk]; }

template <bool SIZE>
void luma_plane(context_t *c, int p, int *dc_coded) {
  cabac_t *cb = c->cb;
  mb_syntax_t *s = c->s;
  uint8_t *nnz = s->nnz[p];
  const int f = c->field;
  if (s->type == I_16x16) {
    int inc = dc_cond(c, 0, p) + 2 * dc_cond(c, 1, p);
    if (residual_block<SIZE>(cb, plane_cat(CAT_LUMA_DC, p), inc, s->luma_dc[p], 16, f, 0)) *dc_coded |= 1 << p;
    for (int blk = 0; blk < 16; blk++) {
      int pos = luma_pos(blk);
      if (!s->cbp_luma) {
        nnz[pos] = 0;
        continue;
      }
      int ctx = cbf_cond(c, nnz[pos - 1]) + 2 * cbf_cond(c, nnz[pos - MB_CACHE_STRIDE]);
      nnz[pos] = (uint8_t)residual_block<SIZE>(cb, plane_cat(CAT_LUMA_AC, p), ctx, s->luma4x4[p][blk] + 1, 15, f, 0);
    }
    return;
  }
  for (int i8 = 0; i8 < 4; i8++) {
    if (!(s->cbp_luma >> i8 & 1)) {
      for (int j = 0; j < 4; j++) nnz[luma_pos(4 * i8 + j)] = 0;
      continue;
    }
    if (s->transform_8x8) {
      int pos = luma_pos(4 * i8);
      int ctx = -1;
      if (c->w->chroma_format == 3) {
        // The neighbouring 8x8 blocks: inside the macroblock they are 8x8
        // transform blocks too; outside only when the neighbour used the
        // 8x8 transform (I_PCM counts as coded).
        int cond[2];
        for (int n = 0; n < 2; n++) {
          int inside = n == 0 ? (i8 & 1) : (i8 & 2);
          int npos = n == 0 ? pos - 1 : pos - MB_CACHE_STRIDE;
          // With pairs the left 8x8 block of a row may lie in either
          // macroblock of the left pair.
          neighbour_t left = c->nb[0];
          if (n == 0 && !inside && left.available) {
            const int a = c->mb->left8_xy[i8 >> 1];
            left.type = c->mb->type_of[a];
            left.cbp = c->mb->cbp_of[a];
          }
          const neighbour_t &d = n == 0 ? left : c->nb[n];
          if (inside)
            cond[n] = nnz[npos] != 0;
          else if (!d.available)
            cond[n] = c->intra;
          else if (d.type == I_PCM)
            cond[n] = 1;
          else
            cond[n] = coded_t8x8(d) && nnz[npos] != 0;
        }
        ctx = cond[0] + 2 * cond[1];
      }
      int n = residual_block<SIZE>(cb, plane_cat(CAT_LUMA_8x8, p), ctx, s->luma8x8[p][i8], 64, f, 0);
      for (int j = 0; j < 4; j++) nnz[luma_pos(4 * i8 + j)] = (uint8_t)n;
    } else {
      for (int j = 0; j < 4; j++) {
        int blk = 4 * i8 + j;
        int pos = luma_pos(blk);
        int ctx = cbf_cond(c, nnz[pos - 1]) + 2 * cbf_cond(c, nnz[pos - MB_CACHE_STRIDE]);
        nnz[pos] = (uint8_t)residual_block<SIZE>(cb, plane_cat(CAT_LUMA_4x4, p), ctx, s->luma4x4[p][blk], 16, f, 0);
      }
    }
  }
}

template <bool SIZE>
void chroma(context_t *c, int *dc_coded) {
  cabac_t *cb = c->cb;
  mb_syntax_t *s = c->s;
  const int f = c->field;
  const int c422 = c->w->chroma_format == 2;
  const int blocks = c422 ? 8 : 4;
  if (s->cbp_chroma)
    for (int ch = 0; ch < 2; ch++) {
      int inc = dc_cond(c, 0, 1 + ch) + 2 * dc_cond(c, 1, 1 + ch);
      if (residual_block<SIZE>(cb, CAT_CHROMA_DC, inc, s->chroma_dc[ch], blocks, f, c422)) *dc_coded |= 2 << ch;
    }
  for (int ch = 0; ch < 2; ch++) {
    uint8_t *nnz = s->nnz[1 + ch];
    for (int blk = 0; blk < blocks; blk++) {
      int pos = mb_cache_pos_chroma[blk];
      if (!(s->cbp_chroma & 2)) {
        nnz[pos] = 0;
        continue;
      }
      int ctx = cbf_cond(c, nnz[pos - 1]) + 2 * cbf_cond(c, nnz[pos - MB_CACHE_STRIDE]);
      nnz[pos] = (uint8_t)residual_block<SIZE>(cb, CAT_CHROMA_AC, ctx, s->chroma_ac[ch][blk] + 1, 15, f, 0);
    }
  }
}

template <bool SIZE>
void write_pcm(context_t *c) {
  cabac_t *cb = c->cb;
  mb_syntax_t *s = c->s;
  const int chroma_format = c->w->chroma_format;
  const int planes = chroma_format ? 3 : 1;
  int samples = 0;
  for (int p = 0; p < planes; p++) {
    int width = p == 0 || chroma_format == 3 ? 16 : 8;
    int height = p == 0 || chroma_format >= 2 ? 16 : 8;
    samples += width * height;
    if (SIZE) continue;
    if (p == 0) cabac_encode_flush(cb);  // the terminating bin 1 of mb_type, then byte alignment
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++) *cb->cur++ = s->pcm[p][y * s->pcm_stride + x];
  }
  if (SIZE)
    cb->bits_encoded += 256 * (8 * samples + 9);
  else {
    // The bins of the slice still count after the restart (clause 7.4.2.10).
    const int bins = cb->bins;
    cabac_encode_init(cb, cb->cur, cb->end);
    cb->bins = bins;
  }
  for (int p = 0; p < 3; p++)
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) s->nnz[p][mb_cache_pos(x, y)] = 16;
}

inline int position(const cabac_t *cb, bool size) { return size ? cb->bits_encoded : cabac_pos(cb) * 256; }

template <bool SIZE>
void macroblock(cabac_writer_t *w, cabac_t *cb, mb_syntax_t *s) {
  using C = cabac_coder<SIZE>;
  static thread_local context_t ctx_storage;
  context_t *c = &ctx_storage;
  c->w = w;
  c->cb = cb;
  c->s = s;
  c->mb = s->cache;
  c->intra = mb_is_intra(s->type);
  c->field = s->field;
  load_neighbours(c);
  int start = position(cb, SIZE);

  if (w->mbaff && (!s->bottom || s->top_skipped))
    C::decision(cb, 70 + mbaff_field_flag_context(c->mb), s->field != 0);

  int pcm = mb_type<SIZE>(c);
  if (pcm) {
    int header_end = position(cb, SIZE);
    write_pcm<SIZE>(c);
    if (!SIZE) {
      w->last_dqp = 0;
      s->cache->dc_coded = 7;
      w->bits_inter += (header_end - start) >> 8;
      w->bits_texture += 8 * 384;
      memcpy(s->cache->mvd, c->mvd, sizeof(c->mvd));
    }
    return;
  }
  int inter_8x8 = prediction<SIZE>(c);
  int header_end = position(cb, SIZE);

  const int cbp = s->cbp_luma | s->cbp_chroma << 4;
  if (s->type != I_16x16) {
    coded_block_pattern<SIZE>(c);
    if (!c->intra && s->cbp_luma && w->transform_8x8_mode && inter_8x8)
      C::decision(cb, 399 + coded_t8x8(c->nb[0]) + coded_t8x8(c->nb[1]), s->transform_8x8 != 0);
  }
  const int planes = w->chroma_format == 3 ? 3 : 1;
  int dqp_coded = 0;
  if (s->type == I_16x16 || cbp) {
    int dqp = s->qp - s->last_qp;
    if (s->type == I_16x16 && !cbp) {
      int dc = 0;
      for (int p = 0; p < planes; p++)
        for (int i = 0; i < 16; i++) dc |= s->luma_dc[p][i];
      if (!dc) {
        dqp = 0;
        if (!SIZE) s->qp = s->last_qp;
      }
    }
    if (dqp < -26)
      dqp += 52;
    else if (dqp > 25)
      dqp -= 52;
    qp_delta<SIZE>(c, dqp);
    dqp_coded = dqp;
  } else if (!SIZE) {
    s->qp = s->last_qp;
  }
  int dc_coded = 0;
  for (int p = 0; p < planes; p++) luma_plane<SIZE>(c, p, &dc_coded);
  if (w->chroma_format == 1 || w->chroma_format == 2) chroma<SIZE>(c, &dc_coded);

  if (!SIZE) {
    w->last_dqp = dqp_coded;
    s->cache->dc_coded = dc_coded;
    memcpy(s->cache->mvd, c->mvd, sizeof(c->mvd));
    w->bits_inter += (header_end - start) >> 8;
    w->bits_texture += (position(cb, false) - header_end) >> 8;
  }
}

inline int skip_ctx(const cabac_writer_t *w, const mb_t *mb) {
  int inc = mb->skip_ctx_left + mb->skip_ctx_top;
  return (w->slice_type == SLICE_TYPE_B ? 24 : 11) + inc;
}

// end_of_slice_flag 0 before every macroblock but the slice's first; in
// MBAFF frames only after the bottom macroblock of a pair (clause 7.3.4).
inline void end_of_slice(cabac_writer_t *w, const mb_t *mb) {
  if (!w->first_in_slice && !(w->mbaff && (mb->mb_y & 1))) cabac_encode_terminal(&w->cb);
  w->first_in_slice = 0;
}

}  // namespace

void cabac_mb_skip(cabac_writer_t *w, mb_t *mb) {
  end_of_slice(w, mb);
  int start = cabac_pos(&w->cb);
  cabac_encode_decision(&w->cb, skip_ctx(w, mb), 1);
  w->bits_inter += cabac_pos(&w->cb) - start;
  w->last_dqp = 0;
  mb->dc_coded = 0;
  for (int l = 0; l < 2; l++)
    for (int by = 0; by < 4; by++)
      for (int bx = 0; bx < 4; bx++) mb->mvd[l][mb_cache_pos(bx, by)][0] = mb->mvd[l][mb_cache_pos(bx, by)][1] = 0;
}

void cabac_mb_write(cabac_writer_t *w, mb_syntax_t *mb) {
  end_of_slice(w, mb->cache);
  if (w->slice_type != SLICE_TYPE_I) {
    int start = cabac_pos(&w->cb);
    cabac_encode_decision(&w->cb, skip_ctx(w, mb->cache), 0);
    w->bits_inter += cabac_pos(&w->cb) - start;
  }
  macroblock<false>(w, &w->cb, mb);
}

int cabac_mb_size(const cabac_writer_t *w, mb_syntax_t *mb) {
  static thread_local cabac_t scratch;
  memcpy(scratch.state, w->cb.state, w->chroma_format == 3 ? CABAC_CONTEXT_COUNT : CABAC_CONTEXT_COUNT_420);
  scratch.bits_encoded = 0;
  // The counting form reads the writer's settings and changes nothing in it.
  macroblock<true>(const_cast<cabac_writer_t *>(w), &scratch, mb);
  return scratch.bits_encoded;
}

int cabac_mb_skip_size(const cabac_writer_t *w, const mb_t *mb, int b) {
  return cabac_entropy[w->cb.state[skip_ctx(w, mb)] ^ b];
}

int cabac_block_size(cabac_t *cb, int cat, int cbf_ctx, const int16_t *coef, int count, int field, int chroma422) {
  cb->bits_encoded = 0;
  residual_block<true>(cb, cat, cbf_ctx, coef, count, field, chroma422);
  return cb->bits_encoded;
}

int cabac_block_size_of(const cabac_t *cb, int cat, int cbf_ctx, const int16_t *coef, int count, int field,
                        int chroma422) {
  // Only the block's own contexts are copied: coded_block_flag, the
  // significance and last maps (at most 15 increments each) and the ten
  // level contexts, as fixed runs of sixteen bytes from each base (every
  // base lies at least 16 below the end of the states); the scratch's other
  // states are never read.
  cabac_t scratch;
  if (cbf_ctx >= 0) scratch.state[cbf_base[cat] + cbf_ctx] = cb->state[cbf_base[cat] + cbf_ctx];
  memcpy(scratch.state + sig_base[field][cat], cb->state + sig_base[field][cat], 16);
  memcpy(scratch.state + last_base[field][cat], cb->state + last_base[field][cat], 16);
  memcpy(scratch.state + abs_base[cat], cb->state + abs_base[cat], 16);
  return cabac_block_size(&scratch, cat, cbf_ctx, coef, count, field, chroma422);
}
