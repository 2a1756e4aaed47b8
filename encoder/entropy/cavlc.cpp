// CAVLC macroblock writer (clause 7.3.5) and residual block coding (clause 9.2), writing or counting bits.
#include "encoder/entropy/cavlc.h"

#include <assert.h>
#include <string.h>

#include "encoder/entropy/cavlc_tables.h"

level_token_t level_token[7][128];
uint32_t run_before_table[1 << 16];

namespace {


// Penalty of a level the profile cannot code, so that rate-distortion
// steers away from it.
const int OVERFLOW_PENALTY_BITS = 2000;

// One coded level: level_prefix, then suffix_length bits of suffix.
struct level_code_t {
  int prefix;
  int suffix_length;
  uint32_t suffix;
};

// Splits levelCode (clause 9.2.2.1, already lowered by 2 for the first level
// after fewer than three trailing ones) into level_prefix and level_suffix at
// suffix length s. Returns 0, or -1 when it needs a level_prefix above 15
// and `big_prefix` (profiles with profile_idc >= 100) is off.
int split_level_code(int level_code, int s, int big_prefix, level_code_t *out) {
  if (s == 0 && level_code < 14) {
    *out = {level_code, 0, 0};
    return 0;
  }
  if (s == 0 && level_code < 30) {  // level_prefix 14 has a 4-bit suffix at s = 0
    *out = {14, 4, (uint32_t)(level_code - 14)};
    return 0;
  }
  if (s > 0 && (level_code >> s) < 15) {
    *out = {level_code >> s, s, (uint32_t)(level_code & ((1 << s) - 1))};
    return 0;
  }
  // level_prefix 15 and above: levelCode = (15 << s) + level_suffix, plus 15
  // at s = 0, plus (1 << (level_prefix - 3)) - 4096 from level_prefix 16 on;
  // level_suffix has level_prefix - 3 bits.
  int rest = level_code - (15 << s) - (s == 0 ? 15 : 0);
  int prefix = 15;
  while (rest >= (1 << (prefix - 3))) {
    rest -= 1 << (prefix - 3);
    prefix++;
  }
  if (prefix > 15 && !big_prefix) {
    *out = {15, 12, (uint32_t)(rest & 4095)};
    return -1;
  }
  *out = {prefix, prefix - 3, (uint32_t)rest};
  return 0;
}

// levelCode of a level (clause 9.2.2.1): 2L - 2 for L > 0, -2L - 1 for L < 0.
inline int level_code_of(int level) { return level > 0 ? 2 * level - 2 : -2 * level - 1; }

// suffixLength after coding a level of magnitude `mag` at s.
inline int next_suffix_length(int s, int mag) {
  if (s == 0) s = 1;
  if (mag > (3 << (s - 1)) && s < 6) s++;
  return s;
}

bool build_tables() {
  for (int s = 0; s < 7; s++) {
    for (int i = 0; i < 128; i++) {
      int level = i - 64;
      if (!level) {
        level_token[s][i] = {0, 0, 0};
        continue;
      }
      level_code_t c;
      int ok = split_level_code(level_code_of(level), s, 0, &c);
      assert(ok == 0 && c.prefix + 1 + c.suffix_length <= 28);
      (void)ok;
      level_token[s][i].value = (uint16_t)((1u << c.suffix_length) | c.suffix);
      level_token[s][i].length = (uint8_t)(c.prefix + 1 + c.suffix_length);
      level_token[s][i].next = (uint8_t)next_suffix_length(s, level < 0 ? -level : level);
    }
  }

  run_before_table[0] = 0;
  for (uint32_t mask = 1; mask < (1u << 16); mask++) {
    int pos[16];
    int total = 0;
    for (int j = 0; j < 16; j++)
      if (mask >> j & 1) pos[total++] = j;
    int zeros_left = pos[total - 1] + 1 - total;
    uint32_t code = 0;
    int length = 0;
    // From the highest coefficient down; the lowest one's run is implied.
    for (int k = total - 1; k > 0 && zeros_left > 0; k--) {
      int run = pos[k] - pos[k - 1] - 1;
      const vlc_t &v = cavlc_run_before[(zeros_left < 7 ? zeros_left : 7) - 1][run];
      code = code << v.length | v.code;
      length += v.length;
      zeros_left -= run;
    }
    assert(length < 32 && length <= 27);
    run_before_table[mask] = code << 5 | (uint32_t)length;
  }
  return true;
}

// ---- Bit output: written, or counted in bits_encoded ------------------------

template <bool SIZE>
inline void put(bit_writer_t *bs, int n, uint32_t v) {
  if (SIZE)
    bs->bits_encoded += n;
  else
    bs_write(bs, n, v);
}

template <bool SIZE>
inline void put_vlc(bit_writer_t *bs, const vlc_t &v) {
  assert(v.length > 0);
  put<SIZE>(bs, v.length, v.code);
}

template <bool SIZE>
inline void put_ue(bit_writer_t *bs, int v) {
  if (SIZE)
    bs->bits_encoded += bs_size_ue(v);
  else
    bs_write_ue(bs, v);
}

template <bool SIZE>
inline void put_se(bit_writer_t *bs, int v) {
  if (SIZE)
    bs->bits_encoded += bs_size_se(v);
  else
    bs_write_se(bs, v);
}

template <bool SIZE>
inline void put_te(bit_writer_t *bs, int range, int v) {
  if (SIZE)
    bs->bits_encoded += bs_size_te(range, v);
  else
    bs_write_te(bs, range, v);
}

template <bool SIZE>
inline int position(const bit_writer_t *bs) {
  return SIZE ? bs->bits_encoded : bs_pos(bs);
}

// ---- Residual blocks (clause 9.2) ----------------------------------------------

// coeff_token class of nC = 0..16.
const uint8_t nc_class[17] = {0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3};

// maxNumCoeff of the categories other than chroma DC (8x8 blocks: each of
// their interleaved lists).
const uint8_t max_coeff[DCT_CATEGORY_COUNT] = {16, 15, 16, 0, 15, 16, 16, 15, 16, 16, 16, 15, 16, 16};

template <bool SIZE>
void write_level_escape(cavlc_t *w, int level_code, int s) {
  bit_writer_t *bs = w->bs;
  level_code_t c;
  if (split_level_code(level_code, s, w->profile_idc >= 100, &c) < 0) {
    if (SIZE)
      bs->bits_encoded += OVERFLOW_PENALTY_BITS;
    else
      w->overflow = 1;
  }
  // Up to 20 + 16 bits from level_prefix 19: written in two parts.
  put<SIZE>(bs, c.prefix + 1, 1);
  put<SIZE>(bs, c.suffix_length, c.suffix);
}

template <bool SIZE>
int block_residual(cavlc_t *w, int cat, int nc, const int16_t *coef) {
  bit_writer_t *bs = w->bs;
  run_level_t rl;
  int total, max;
  int cls;
  if (cat == DCT_CHROMA_DC) {
    assert(w->chroma_format == 1 || w->chroma_format == 2);
    assert(nc == (w->chroma_format == 1 ? -1 : -2));
    if (w->chroma_format == 2) {
      max = 8;
      cls = CAVLC_NC_CHROMA_DC_422;
      total = w->quant->coeff_level_run8(coef, &rl);
    } else {
      max = 4;
      cls = CAVLC_NC_CHROMA_DC_420;
      total = w->quant->coeff_level_run4(coef, &rl);
    }
  } else {
    assert(cat >= 0 && cat < DCT_CATEGORY_COUNT && nc >= 0 && nc <= 16);
    max = max_coeff[cat];
    cls = nc_class[nc];
    total = w->quant->coeff_level_run[cat](coef, &rl);
  }
  assert(total <= max);

  if (!total) {
    put_vlc<SIZE>(bs, cavlc_coeff_token[cls][0][0]);
    return 0;
  }

  // Trailing ones: up to three +-1 levels at the high end, signs first one
  // first (1 = negative).
  int t1 = 0;
  uint32_t signs = 0;
  while (t1 < 3 && t1 < total && (rl.level[t1] == 1 || rl.level[t1] == -1)) {
    signs = signs << 1 | (rl.level[t1] < 0);
    t1++;
  }
  put_vlc<SIZE>(bs, cavlc_coeff_token[cls][t1][total]);
  put<SIZE>(bs, t1, signs);

  int s = total > 10 && t1 < 3;
  for (int i = t1; i < total; i++) {
    int level = rl.level[i];
    // After fewer than three trailing ones the next level cannot be +-1:
    // it is coded one step closer to zero.
    int coded = level;
    if (i == t1 && t1 < 3) coded = level > 0 ? level - 1 : level + 1;
    if ((unsigned)(level + 64) < 128) {
      const level_token_t &e = level_token[s][coded + 64];
      assert(e.length);
      put<SIZE>(bs, e.length, e.value);
      s = level_token[s][level + 64].next;
    } else {
      write_level_escape<SIZE>(w, level_code_of(coded), s);
      s = next_suffix_length(s, level < 0 ? -level : level);
    }
  }

  if (total < max) {
    int zeros = rl.last + 1 - total;
    if (max == 4 && cat == DCT_CHROMA_DC)
      put_vlc<SIZE>(bs, cavlc_total_zeros_2x2[total - 1][zeros]);
    else if (cat == DCT_CHROMA_DC)
      put_vlc<SIZE>(bs, cavlc_total_zeros_2x4[total - 1][zeros]);
    else
      put_vlc<SIZE>(bs, cavlc_total_zeros_4x4[total - 1][zeros]);
  }
  uint32_t runs = run_before_table[rl.mask];
  put<SIZE>(bs, runs & 31, runs >> 5);
  return total;
}

// ---- Macroblock layer (clause 7.3.5) ----------------------------------------------

// x and y, in 4x4 blocks, of each luma4x4BlkIdx.
const uint8_t block_x[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
const uint8_t block_y[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};

inline int luma_pos(int blk) { return mb_cache_pos(block_x[blk], block_y[blk]); }
inline int chroma_pos(int blk) { return mb_cache_pos(blk & 1, blk >> 1); }

inline int nc_at(const uint8_t *nnz, int pos) { return cavlc_nc(nnz[pos - 1], nnz[pos - MB_CACHE_STRIDE]); }

// Partitions of the 16x16, 16x8 and 8x16 shapes (PART_*): count, first 8x8
// block and first 4x4 block of each.
struct partition_shape_t {
  int count;
  int block8[2];
  int block4[2];
};
const partition_shape_t partition_shapes[3] = {{1, {0, 0}, {0, 0}}, {2, {0, 2}, {0, 8}}, {2, {0, 1}, {0, 4}}};

// First 4x4 blocks of the sub-partitions of an 8x8 block, by shape (8x8,
// 8x4, 4x8, 4x4), relative to its first 4x4 block.
const uint8_t sub_count[4] = {1, 2, 2, 4};
const uint8_t sub_block4[4][4] = {{0}, {0, 2}, {0, 1}, {0, 1, 2, 3}};

// List bits (1 L0, 2 L1) of a B_8x8 sub-macroblock, 0 for direct.
inline int sub_lists(int sub) { return sub == SUB_DIRECT_8x8 ? 0 : (sub >> 2) + 1; }

inline int coded_nxn_mode(int m) { return m >= INTRA_NxN_DC_LEFT ? INTRA_NxN_DC : m; }
inline int coded_16x16_mode(int m) { return m >= INTRA_16x16_DC_LEFT ? INTRA_16x16_DC : m; }
inline int coded_chroma_mode(int m) { return m >= INTRA_CHROMA_DC_LEFT ? INTRA_CHROMA_DC : m; }

// Active references of a list for this macroblock: field macroblocks of
// MBAFF frames address each field of a frame reference (clause 7.4.5.1).
inline int ref_range(const cavlc_t *w, const mb_syntax_t *mb, int list) {
  return w->ref_count[list] << (w->mbaff && mb->field);
}

template <bool SIZE>
void write_ref(cavlc_t *w, const mb_syntax_t *mb, int list, int ref) {
  int refs = ref_range(w, mb, list);
  assert(ref >= 0 && ref < refs);
  if (refs > 1) put_te<SIZE>(w->bs, refs - 1, ref);
}

template <bool SIZE>
void write_mvd(cavlc_t *w, const mb_syntax_t *mb, int list, int block4) {
  put_se<SIZE>(w->bs, mb->mvd[list][block4][0]);
  put_se<SIZE>(w->bs, mb->mvd[list][block4][1]);
}

// References and vector differences of the partitions of a P_L0 or
// two-list B macroblock; lists[p] are the list bits of partition p.
template <bool SIZE>
void write_partitions(cavlc_t *w, const mb_syntax_t *mb, const partition_shape_t &shape, const int lists[2]) {
  for (int list = 0; list < 2; list++)
    for (int p = 0; p < shape.count; p++)
      if (lists[p] >> list & 1) write_ref<SIZE>(w, mb, list, mb->ref[list][shape.block8[p]]);
  for (int list = 0; list < 2; list++)
    for (int p = 0; p < shape.count; p++)
      if (lists[p] >> list & 1) write_mvd<SIZE>(w, mb, list, shape.block4[p]);
}

template <bool SIZE>
void write_intra_nxn_modes(cavlc_t *w, const mb_syntax_t *mb, int count) {
  for (int i = 0; i < count; i++) {
    int m = coded_nxn_mode(mb->intra_mode[i]);
    int p = coded_nxn_mode(mb->intra_pred_mode[i]);
    assert(m >= 0 && m < 9 && p >= 0 && p < 9);
    if (m == p)
      put<SIZE>(w->bs, 1, 1);  // prev_intra_pred_mode_flag
    else
      put<SIZE>(w->bs, 4, (uint32_t)(m - (m > p)));  // flag 0, 3-bit rem_intra_pred_mode
  }
}

// The header up to mb_pred / sub_mb_pred. Returns whether the syntax admits
// transform_size_8x8_flag after coded_block_pattern (inter types whose
// partitions are all 8x8 or larger).
template <bool SIZE>
int write_header(cavlc_t *w, mb_syntax_t *mb) {
  bit_writer_t *bs = w->bs;
  int intra_offset = w->slice_type == SLICE_TYPE_I ? 0 : w->slice_type == SLICE_TYPE_P ? 5 : 23;
  int chroma_mode = w->chroma_format == 1 || w->chroma_format == 2;
  switch (mb->type) {
    case I_16x16:
      put_ue<SIZE>(bs, intra_offset + 1 + coded_16x16_mode(mb->intra16x16_mode) + 4 * mb->cbp_chroma +
                           (mb->cbp_luma ? 12 : 0));
      if (chroma_mode) put_ue<SIZE>(bs, coded_chroma_mode(mb->chroma_pred_mode));
      return 0;
    case I_4x4:
    case I_8x8:
      put_ue<SIZE>(bs, intra_offset);
      if (w->transform_8x8_mode) put<SIZE>(bs, 1, mb->type == I_8x8);
      assert(w->transform_8x8_mode || mb->type == I_4x4);
      write_intra_nxn_modes<SIZE>(w, mb, mb->type == I_8x8 ? 4 : 16);
      if (chroma_mode) put_ue<SIZE>(bs, coded_chroma_mode(mb->chroma_pred_mode));
      return 0;
    case P_L0: {
      assert(w->slice_type == SLICE_TYPE_P && mb->partition >= PART_16x16 && mb->partition <= PART_8x16);
      put_ue<SIZE>(bs, mb->partition);  // mb_type 0, 1, 2 of Table 7-13
      const int lists[2] = {1, 1};
      write_partitions<SIZE>(w, mb, partition_shapes[mb->partition], lists);
      return 1;
    }
    case P_8x8: {
      assert(w->slice_type == SLICE_TYPE_P);
      int ref0 = !(mb->ref[0][0] | mb->ref[0][1] | mb->ref[0][2] | mb->ref[0][3]);
      put_ue<SIZE>(bs, ref0 ? 4 : 3);  // P_8x8ref0 infers every reference
      int all_8x8 = 1;
      for (int i = 0; i < 4; i++) {
        assert(mb->sub_partition[i] >= SUB_L0_8x8 && mb->sub_partition[i] <= SUB_L0_4x4);
        put_ue<SIZE>(bs, cavlc_p_sub_mb_type[mb->sub_partition[i]]);
        all_8x8 &= mb->sub_partition[i] == SUB_L0_8x8;
      }
      if (!ref0)
        for (int i = 0; i < 4; i++) write_ref<SIZE>(w, mb, 0, mb->ref[0][i]);
      for (int i = 0; i < 4; i++) {
        int shape = mb->sub_partition[i];
        for (int j = 0; j < sub_count[shape]; j++) write_mvd<SIZE>(w, mb, 0, 4 * i + sub_block4[shape][j]);
      }
      return all_8x8;
    }
    case B_DIRECT:
      assert(w->slice_type == SLICE_TYPE_B);
      put_ue<SIZE>(bs, 0);
      return w->direct_8x8_inference;
    case B_8x8: {
      assert(w->slice_type == SLICE_TYPE_B);
      put_ue<SIZE>(bs, 22);
      int allow_8x8 = 1;
      for (int i = 0; i < 4; i++) {
        int sub = mb->sub_partition[i];
        assert(sub >= SUB_L0_8x8 && sub <= SUB_DIRECT_8x8);
        int code = cavlc_b_sub_mb_type[sub & 3][sub_lists(sub)];
        assert(code >= 0);
        put_ue<SIZE>(bs, code);
        allow_8x8 &= sub == SUB_DIRECT_8x8 ? w->direct_8x8_inference : (sub & 3) == 0;
      }
      for (int list = 0; list < 2; list++)
        for (int i = 0; i < 4; i++)
          if (sub_lists(mb->sub_partition[i]) >> list & 1) write_ref<SIZE>(w, mb, list, mb->ref[list][i]);
      for (int list = 0; list < 2; list++)
        for (int i = 0; i < 4; i++) {
          int sub = mb->sub_partition[i];
          if (!(sub_lists(sub) >> list & 1)) continue;
          for (int j = 0; j < sub_count[sub & 3]; j++) write_mvd<SIZE>(w, mb, list, 4 * i + sub_block4[sub & 3][j]);
        }
      return allow_8x8;
    }
    default: {
      assert(w->slice_type == SLICE_TYPE_B && mb->type >= B_L0_L0 && mb->type <= B_BI_BI);
      assert(mb->partition >= PART_16x16 && mb->partition <= PART_8x16);
      int pair = mb->type - B_L0_L0;
      int lists[2] = {pair / 3 + 1, pair % 3 + 1};
      if (mb->partition == PART_16x16) lists[1] = lists[0];
      int code = cavlc_b_mb_type[mb->partition][lists[0]][lists[1]];
      assert(code > 0);
      put_ue<SIZE>(bs, code);
      write_partitions<SIZE>(w, mb, partition_shapes[mb->partition], lists);
      return 1;
    }
  }
}

template <bool SIZE>
void write_pcm(cavlc_t *w, mb_syntax_t *mb, int start) {
  bit_writer_t *bs = w->bs;
  int intra_offset = w->slice_type == SLICE_TYPE_I ? 0 : w->slice_type == SLICE_TYPE_P ? 5 : 23;
  put_ue<SIZE>(bs, 25 + intra_offset);
  int header_end = position<SIZE>(bs);
  if (!SIZE) bs_write(bs, bs->bits_left & 7, 0);  // pcm_alignment_zero_bit
  int planes = w->chroma_format ? 3 : 1;
  for (int p = 0; p < planes; p++) {
    int width = p == 0 || w->chroma_format == 3 ? 16 : 8;
    int height = p == 0 || w->chroma_format >= 2 ? 16 : 8;
    if (SIZE) {
      bs->bits_encoded += 8 * width * height;
      continue;
    }
    const uint8_t *src = mb->pcm[p];
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++) bs_write(bs, 8, src[y * mb->pcm_stride + x]);
  }
  if (!SIZE) {
    w->bits_inter += header_end - start;
    w->bits_texture += bs_pos(bs) - header_end;
  }
  // An I_PCM neighbour counts as 16 coefficients in every block (clause 9.2.1).
  for (int p = 0; p < 3; p++)
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) mb->nnz[p][mb_cache_pos(x, y)] = 16;
}

template <bool SIZE>
void write_luma_plane(cavlc_t *w, mb_syntax_t *mb, int p) {
  static const int cat_dc[3] = {DCT_LUMA_DC, DCT_CHROMAU_DC, DCT_CHROMAV_DC};
  static const int cat_ac[3] = {DCT_LUMA_AC, DCT_CHROMAU_AC, DCT_CHROMAV_AC};
  static const int cat_4x4[3] = {DCT_LUMA_4x4, DCT_CHROMAU_4x4, DCT_CHROMAV_4x4};
  static const int cat_8x8[3] = {DCT_LUMA_8x8, DCT_CHROMAU_8x8, DCT_CHROMAV_8x8};
  uint8_t *nnz = mb->nnz[p];

  if (mb->type == I_16x16) {
    // The DC block takes the context of 4x4 block 0 and stores no count.
    block_residual<SIZE>(w, cat_dc[p], nc_at(nnz, luma_pos(0)), mb->luma_dc[p]);
    for (int blk = 0; blk < 16; blk++) {
      int pos = luma_pos(blk);
      nnz[pos] = mb->cbp_luma
                     ? (uint8_t)block_residual<SIZE>(w, cat_ac[p], nc_at(nnz, pos), mb->luma4x4[p][blk] + 1)
                     : 0;
    }
    return;
  }
  for (int i8 = 0; i8 < 4; i8++) {
    if (!(mb->cbp_luma >> i8 & 1)) {
      for (int j = 0; j < 4; j++) nnz[luma_pos(4 * i8 + j)] = 0;
      continue;
    }
    if (mb->transform_8x8) {
      // An 8x8 block is coded as four 4x4 lists: list j takes the scanned
      // coefficients 4k + j (clause 7.3.5.3.2) and the context and count of
      // 4x4 block j of the 8x8 block.
      const int16_t *c8 = mb->luma8x8[p][i8];
      int16_t list[4][16];
      for (int k = 0; k < 16; k++)
        for (int j = 0; j < 4; j++) list[j][k] = c8[4 * k + j];
      for (int j = 0; j < 4; j++) {
        int pos = luma_pos(4 * i8 + j);
        nnz[pos] = (uint8_t)block_residual<SIZE>(w, cat_8x8[p], nc_at(nnz, pos), list[j]);
      }
    } else {
      for (int j = 0; j < 4; j++) {
        int blk = 4 * i8 + j;
        int pos = luma_pos(blk);
        nnz[pos] = (uint8_t)block_residual<SIZE>(w, cat_4x4[p], nc_at(nnz, pos), mb->luma4x4[p][blk]);
      }
    }
  }
}

template <bool SIZE>
void write_chroma(cavlc_t *w, mb_syntax_t *mb) {
  int blocks = w->chroma_format == 2 ? 8 : 4;
  if (mb->cbp_chroma) {
    int nc = w->chroma_format == 2 ? -2 : -1;
    for (int c = 0; c < 2; c++) block_residual<SIZE>(w, DCT_CHROMA_DC, nc, mb->chroma_dc[c]);
  }
  for (int c = 0; c < 2; c++) {
    uint8_t *nnz = mb->nnz[1 + c];
    for (int blk = 0; blk < blocks; blk++) {
      int pos = chroma_pos(blk);
      nnz[pos] = mb->cbp_chroma & 2
                     ? (uint8_t)block_residual<SIZE>(w, DCT_CHROMA_AC, nc_at(nnz, pos), mb->chroma_ac[c][blk] + 1)
                     : 0;
    }
  }
}

template <bool SIZE>
void macroblock(cavlc_t *w, mb_syntax_t *mb) {
  bit_writer_t *bs = w->bs;
  assert(!mb_is_skip(mb->type));
  int start = position<SIZE>(bs);

  // mb_field_decoding_flag: top macroblock of a pair, or the bottom one
  // after a skipped top one (which then inferred it).
  if (w->mbaff && (!mb->bottom || mb->top_skipped)) {
    put<SIZE>(bs, 1, mb->field != 0);
    if (!SIZE) w->field_decoding = mb->field != 0;
  }

  if (mb->type == I_PCM) {
    write_pcm<SIZE>(w, mb, start);
    return;
  }

  int inter_8x8_flag = write_header<SIZE>(w, mb);
  int header_end = position<SIZE>(bs);

  int cbp = mb->cbp_luma | mb->cbp_chroma << 4;
  assert(mb->cbp_luma >= 0 && mb->cbp_luma < 16 && mb->cbp_chroma >= 0 && mb->cbp_chroma < 3);
  assert(w->chroma_format == 1 || w->chroma_format == 2 || !mb->cbp_chroma);
  if (mb->type != I_16x16) {
    int inter = mb->type != I_4x4 && mb->type != I_8x8;
    int code = w->chroma_format == 1 || w->chroma_format == 2 ? cavlc_cbp_to_code[inter][cbp]
                                                              : cavlc_cbp_to_code_luma[inter][mb->cbp_luma];
    put_ue<SIZE>(bs, code);
    if (inter && mb->cbp_luma && w->transform_8x8_mode && inter_8x8_flag) put<SIZE>(bs, 1, mb->transform_8x8 != 0);
    assert(!mb->transform_8x8 || !inter || !mb->cbp_luma || (w->transform_8x8_mode && inter_8x8_flag));
  } else {
    assert(mb->cbp_luma == 0 || mb->cbp_luma == 15);
  }

  int planes = w->chroma_format == 3 ? 3 : 1;
  if (mb->type == I_16x16 || cbp) {
    int dqp = mb->qp - mb->last_qp;
    if (mb->type == I_16x16 && !cbp) {
      // Nothing but the DC blocks can carry coefficients; without them the
      // QP is left unchanged, so nothing depends on it.
      int dc = 0;
      for (int p = 0; p < planes; p++) dc |= w->quant->coeff_last[DCT_LUMA_DC](mb->luma_dc[p]) >= 0;
      if (!dc) {
        dqp = 0;
        if (!SIZE) mb->qp = mb->last_qp;
      }
    }
    // mb_qp_delta lies in -26..25 and wraps round the QP range (7.4.5).
    if (dqp < -26)
      dqp += 52;
    else if (dqp > 25)
      dqp -= 52;
    put_se<SIZE>(bs, dqp);
  } else if (!SIZE) {
    mb->qp = mb->last_qp;  // no mb_qp_delta: the decoder keeps the previous QP
  }

  for (int p = 0; p < planes; p++) write_luma_plane<SIZE>(w, mb, p);
  if (w->chroma_format == 1 || w->chroma_format == 2) write_chroma<SIZE>(w, mb);

  if (!SIZE) {
    w->bits_inter += header_end - start;
    w->bits_texture += bs_pos(bs) - header_end;
  }
}

}  // namespace

void cavlc_init(void) {
  // Initialised once; the language makes the first call's initialisation
  // safe against concurrent callers.
  static const bool built = build_tables();
  (void)built;
}

void cavlc_macroblock_write(cavlc_t *w, mb_syntax_t *mb) {
  assert(level_token[0][65].length == 1);  // cavlc_init() has run
  macroblock<false>(w, mb);
}

int cavlc_macroblock_size(cavlc_t *w, mb_syntax_t *mb) {
  assert(level_token[0][65].length == 1);
  w->bs->bits_encoded = 0;
  macroblock<true>(w, mb);
  return w->bs->bits_encoded;
}

int cavlc_block_residual(cavlc_t *w, int cat, int nc, const int16_t *coef) {
  assert(level_token[0][65].length == 1);
  return block_residual<false>(w, cat, nc, coef);
}

int cavlc_block_size(const cavlc_t *w, int cat, int nc, const int16_t *coef) {
  assert(level_token[0][65].length == 1);
  cavlc_t counting = *w;
  bit_writer_t bs;
  memset(&bs, 0, sizeof(bs));
  counting.bs = &bs;
  block_residual<true>(&counting, cat, nc, coef);
  return bs.bits_encoded;
}
