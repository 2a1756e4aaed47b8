// The size-estimation mode of the CABAC macroblock writer against the bytes the writer really produces, over random macroblocks of every type.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "encoder/entropy/cabac_mb.h"

namespace {

// A macroblock context with two neighbours (0 left, 1 top) in its frame
// arrays, and one random macroblock at a time.
struct Fixture {
  mb_t mb;
  // Indexed by macroblock address: randomise() sets mb_left_xy to 0 and mb_top_xy to 1, so two
  // entries are enough. The test points the arrays of mb here once, and only the values change
  // from macroblock to macroblock.
  int8_t type_of[2], chroma_pred_of[2], field_of[2];
  int16_t cbp_of[2];
  uint8_t direct_of[2];
  mb_syntax_t s;
  int16_t luma_dc[3][16], luma4x4[3][16][16], luma8x8[3][4][64], chroma_dc[2][8], chroma_ac[2][8][16];
  uint8_t pcm[3][256];
};

// Never returns 0, so a caller can rely on it to make a block non-empty. Magnitudes are 1 in 60%
// of draws, 2 to 5 in 25%, 6 to 25 in 12% and 26 to 3025 in the last 3%, which reaches the long
// escape codes as well.
int16_t random_level(std::mt19937 &rng) {
  int r = (int)(rng() % 100);
  int a = r < 60 ? 1 : r < 85 ? 2 + (int)(rng() % 4) : r < 97 ? 6 + (int)(rng() % 20) : 26 + (int)(rng() % 3000);
  return (int16_t)(rng() & 1 ? -a : a);
}

// Writes all n entries, zeros included, so nothing survives from the previous macroblock. density
// is the percentage of non-zero coefficients.
void random_block(std::mt19937 &rng, int16_t *c, int n, int density) {
  for (int i = 0; i < n; i++) c[i] = (int)(rng() % 100) < density ? random_level(rng) : 0;
}

const int p_types[] = {P_L0, P_8x8, I_4x4, I_8x8, I_16x16};
const int b_types[] = {B_DIRECT, B_L0_L0, B_L0_L1, B_L0_BI, B_L1_L0, B_L1_L1, B_L1_BI, B_BI_L0, B_BI_L1, B_BI_BI,
                       B_8x8,    I_4x4,   I_16x16};

// Needs ref_count of at least 1, because it is used as a divisor. The draws come from one shared
// generator, so adding or reordering one changes every later macroblock of the test.
void randomise(Fixture *f, std::mt19937 &rng, int slice_type, int chroma_format, int ref_count) {
  mb_t *mb = &f->mb;
  mb_syntax_t *s = &f->s;
  // Neighbours.
  mb->neighbour = (int)(rng() % 4);
  mb->mb_left_xy = 0;
  mb->mb_top_xy = 1;
  mb->mb_y = 0;
  for (int n = 0; n < 2; n++) {
    int t = slice_type == SLICE_TYPE_I ? (int)(rng() % 4) : (int)(rng() % MB_TYPE_COUNT);
    // The clamp keeps types above P_SKIP away from a P macroblock, and makes P_SKIP the most
    // frequent neighbour there.
    if (slice_type == SLICE_TYPE_P && t > P_SKIP) t = P_SKIP;
    f->type_of[n] = (int8_t)t;
    f->cbp_of[n] = (int16_t)(rng() % 0x200);
    f->chroma_pred_of[n] = (int8_t)(rng() % 4);
    f->direct_of[n] = (uint8_t)(rng() % 16);
    f->field_of[n] = 0;
  }
  mb->dc_coded_left = (int)(rng() % 8);
  mb->dc_coded_top = (int)(rng() % 8);
  mb->skip_left = (int)(rng() & 1);
  mb->skip_top = (int)(rng() & 1);
  for (int p = 0; p < 3; p++)
    for (int i = 0; i < MB_CACHE_SIZE; i++) mb->non_zero_count[p][i] = (uint8_t)(rng() % 3 ? (int)(rng() % 17) : (int)MB_CACHE_NNZ_NA);
  for (int l = 0; l < 2; l++)
    for (int i = 0; i < MB_CACHE_SIZE; i++) {
      // Gives -1 to ref_count - 1. With ref_count 4, the draw is 0 to 4 and the index -1 to 3.
      mb->ref_index[l][i] = (int8_t)((int)(rng() % (ref_count + 1)) - 1);
      mb->mvd[l][i][0] = (uint8_t)(rng() % 67);
      mb->mvd[l][i][1] = (uint8_t)(rng() % 67);
    }

  // The macroblock.
  memset(s, 0, sizeof(*s));
  // The memset above also cleared the pointers, so they are hooked up again for each macroblock.
  // nnz is the same array as mb->non_zero_count, not a copy.
  s->cache = mb;
  s->nnz = mb->non_zero_count;
  s->luma_dc = f->luma_dc;
  s->luma4x4 = f->luma4x4;
  s->luma8x8 = f->luma8x8;
  s->chroma_dc = f->chroma_dc;
  s->chroma_ac = f->chroma_ac;
  for (int p = 0; p < 3; p++) s->pcm[p] = f->pcm[p];
  s->pcm_stride = 16;
  if (slice_type == SLICE_TYPE_I)
    s->type = (int)(rng() % 3);
  else if (slice_type == SLICE_TYPE_P)
    s->type = p_types[rng() % (sizeof(p_types) / sizeof(p_types[0]))];
  else
    s->type = b_types[rng() % (sizeof(b_types) / sizeof(b_types[0]))];
  s->partition = mb_is_halves(s->type) ? (int)(rng() % 3) : PART_16x16;
  int small_parts = 0;
  for (int i = 0; i < 4; i++) {
    s->sub_partition[i] = s->type == P_8x8 ? (int)(rng() % 4) : s->type == B_8x8 ? (int)(rng() % SUB_COUNT) : 0;
    // A sub type with either of its low two bits set counts as smaller than 8x8, except
    // SUB_DIRECT_8x8. One such part is enough to rule out the 8x8 transform below.
    if (s->type == P_8x8 || s->type == B_8x8) small_parts |= (s->sub_partition[i] & 3) != 0 && s->sub_partition[i] != SUB_DIRECT_8x8;
  }
  for (int l = 0; l < 2; l++)
    for (int i = 0; i < 4; i++) s->ref[l][i] = (int8_t)(rng() % ref_count);
  for (int l = 0; l < 2; l++)
    for (int i = 0; i < 16; i++)
      for (int c = 0; c < 2; c++) {
        int r = (int)(rng() % 10);
        // Zero in 30% of draws, up to 8 in 40%, up to 69 in 20% and up to 1999 in 10%, so both
        // short and escaped vector differences occur.
        int v = r < 3 ? 0 : r < 7 ? (int)(rng() % 9) : r < 9 ? (int)(rng() % 70) : (int)(rng() % 2000);
        s->mvd[l][i][c] = (int16_t)(rng() & 1 ? -v : v);
      }
  s->intra16x16_mode = (int)(rng() % 4);
  s->chroma_pred_mode = (int)(rng() % 4);
  for (int i = 0; i < 16; i++) {
    s->intra_mode[i] = (int8_t)(rng() % 9);
    // Two draws in three copy the real mode, so the short "mode equals prediction" case is common;
    // the rest may still match by chance.
    s->intra_pred_mode[i] = rng() % 3 ? s->intra_mode[i] : (int8_t)(rng() % 9);
  }
  // I_16x16 can only signal all luma AC blocks or none, hence 0 or 15. In 4:4:4 chroma is coded
  // like luma and has no pattern of its own, so cbp_chroma stays 0.
  s->cbp_luma = s->type == I_16x16 ? (rng() & 1) * 15 : (int)(rng() % 16);
  s->cbp_chroma = chroma_format == 1 || chroma_format == 2 ? (int)(rng() % 3) : 0;
  s->transform_8x8 = s->type == I_8x8 || (!mb_is_intra(s->type) && s->cbp_luma && !small_parts && (rng() & 1));
  s->qp = (int)(rng() % 52);
  s->last_qp = (int)(rng() % 52);
  int density = 5 + (int)(rng() % 60);
  for (int p = 0; p < 3; p++) {
    random_block(rng, f->luma_dc[p], 16, density);
    for (int b = 0; b < 16; b++) random_block(rng, f->luma4x4[p][b], 16, density);
    for (int b = 0; b < 4; b++) {
      random_block(rng, f->luma8x8[p][b], 64, density);
      // At density 5 a block of 64 would come out empty about 4% of the time (0.95 to the power
      // 64), so one position is forced.
      f->luma8x8[p][b][rng() % 64] = random_level(rng);  // a coded 8x8 block is never empty
    }
  }
  for (int c = 0; c < 2; c++) {
    random_block(rng, f->chroma_dc[c], 8, density);
    for (int b = 0; b < 8; b++) random_block(rng, f->chroma_ac[c][b], 16, density);
  }
}

// Estimates every macroblock from the contexts the stream has reached, then
// writes it; over a slice of random macroblocks the estimates must add up to
// the bytes written within the approximation of the cost table (0.15% at
// worst over these slices; the bound leaves room for other seeds).
TEST(CabacSize, EstimatesMatchTheWrittenBits) {
  static Fixture f;
  static cabac_writer_t w;
  cabac_init();
  std::mt19937 rng(99);
  std::vector<uint8_t> buf(1 << 22);
  f.mb.type_of = f.type_of;
  f.mb.cbp_of = f.cbp_of;
  f.mb.chroma_pred_of = f.chroma_pred_of;
  f.mb.direct_of = f.direct_of;
  f.mb.field_of = f.field_of;
  double worst = 0;
  // The slice type follows run % 3 and the chroma format (run / 3) % 3, so runs 0 to 8 cover all
  // nine pairs and runs 9 to 17 repeat them with other QPs and reference counts.
  for (int run = 0; run < 18; run++) {
    const int slice_type = run % 3 == 0 ? SLICE_TYPE_I : run % 3 == 1 ? SLICE_TYPE_P : SLICE_TYPE_B;
    const int chroma_format = 1 + (run / 3) % 3;
    const int ref_count = 1 + (int)(rng() % 4);
    memset(&w, 0, sizeof(w));
    w.slice_type = slice_type;
    w.chroma_format = chroma_format;
    w.transform_8x8_mode = 1;
    w.direct_8x8_inference = 1;
    w.ref_count[0] = w.ref_count[1] = ref_count;
    w.first_in_slice = 1;
    int qp = (int)(rng() % 52);
    cabac_context_init(&w.cb, slice_type == SLICE_TYPE_I, qp, 0,
                       chroma_format == 3 ? CABAC_CONTEXT_COUNT : CABAC_CONTEXT_COUNT_420);
    cabac_encode_init(&w.cb, buf.data() + 1, buf.data() + buf.size());
    double estimated = 0;
    for (int i = 0; i < 300; i++) {
      randomise(&f, rng, slice_type, chroma_format, ref_count);
      // Must come before cabac_mb_write(), which moves the contexts on; the estimate has to see
      // the states the writer is about to use. Sizes are in 1/256 bit, so 256 stands for one bit.
      int bits = cabac_mb_size(&w, &f.s);
      if (slice_type != SLICE_TYPE_I) bits += cabac_mb_skip_size(&w, &f.mb, 0);
      if (i > 0) bits += cabac_entropy[0];  // end_of_slice_flag 0
      estimated += bits / 256.0;
      cabac_mb_write(&w, &f.s);
    }
    // Flushing first brings the bits still held in the coder into the buffer, so that cur - start
    // covers the whole slice.
    cabac_encode_flush(&w.cb);
    double written = 8.0 * (double)(w.cb.cur - w.cb.start);
    // Compared over the slice, since an arithmetic coder gives no exact bit count for a single
    // macroblock. For 100000 written bits the estimate may be off by less than 500.
    double error = fabs(estimated - written) / written;
    if (error > worst) worst = error;
    EXPECT_LT(error, 0.005) << "slice type " << slice_type << " chroma " << chroma_format << ": estimated "
                           << estimated << " bits, written " << written;
  }
  RecordProperty("worst_relative_error", std::to_string(worst));
}

}  // namespace
