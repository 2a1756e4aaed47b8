// CABAC arithmetic coder (clause 9.3.4): the tables built at open, context set-up, the bins, flushing.
#include "encoder/entropy/cabac.h"

#include <math.h>
#include <string.h>

#include <mutex>

#include "base/intops.h"

uint8_t cabac_contexts[4][52][CABAC_CONTEXT_COUNT];
uint8_t cabac_range_lps[64][4];
uint8_t cabac_transition[128][2];
uint16_t cabac_entropy[128];
uint16_t cabac_size_unary[15][128];
uint8_t cabac_transition_unary[15][128];
uint16_t cabac_size_5ones[128];
uint8_t cabac_transition_5ones[128];

// Entry i: ranges 8i .. 8i + 7. The smallest range after an LPS is 6.
const uint8_t cabac_renorm_shift[64] = {
    6, 5, 4, 4, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

namespace {

void build_tables(void) {
  for (int model = 0; model < 4; model++)
    for (int qp = 0; qp < 52; qp++)
      for (int ctx = 0; ctx < CABAC_CONTEXT_COUNT; ctx++) {
        int m = cabac_init_mn[ctx][model][0], n = cabac_init_mn[ctx][model][1];
        int pre = clip3(1, 126, ((m * qp) >> 4) + n);
        cabac_contexts[model][qp][ctx] = (uint8_t)((pre < 127 - pre ? pre : 127 - pre) * 2 + (pre >> 6));
      }
  for (int i = 0; i < 64; i++) {
    int p = 63 - i;  // pStateIdx of state bytes 2i, 2i + 1
    memcpy(cabac_range_lps[i], cabac_range_lps_std[p], 4);
    for (int mps = 0; mps < 2; mps++) {
      int s = 2 * i + mps;
      cabac_transition[s][mps] = (uint8_t)((63 - cabac_trans_std[p][1]) * 2 + mps);
      int lps_mps = p == 0 ? 1 - mps : mps;
      cabac_transition[s][1 - mps] = (uint8_t)((63 - cabac_trans_std[p][0]) * 2 + lps_mps);
    }
  }
  const double alpha = pow(0.01875 / 0.5, 1.0 / 63);
  for (int i = 0; i < 64; i++) {
    double p_lps = 0.5 * pow(alpha, 63 - i);
    cabac_entropy[2 * i] = (uint16_t)lrint(-256 * log2(1 - p_lps));
    cabac_entropy[2 * i + 1] = (uint16_t)lrint(-256 * log2(p_lps));
  }
  for (int p = 0; p < 15; p++)
    for (int s0 = 0; s0 < 128; s0++) {
      int s = s0, bits = 256;
      for (int i = 1; i < p; i++) {
        bits += cabac_entropy[s ^ 1];
        s = cabac_transition[s][1];
      }
      if (p > 0 && p < 14) {
        bits += cabac_entropy[s];
        s = cabac_transition[s][0];
      }
      cabac_size_unary[p][s0] = (uint16_t)bits;
      cabac_transition_unary[p][s0] = (uint8_t)s;
    }
  for (int s0 = 0; s0 < 128; s0++) {
    int s = s0, bits = 256;
    for (int i = 0; i < 5; i++) {
      bits += cabac_entropy[s ^ 1];
      s = cabac_transition[s][1];
    }
    cabac_size_5ones[s0] = (uint16_t)bits;
    cabac_transition_5ones[s0] = (uint8_t)s;
  }
}

inline void put_byte(cabac_t *cb) { cabac_put_byte(cb); }

inline void renormalise(cabac_t *cb) { cabac_renormalise(cb); }

}  // namespace

void cabac_emit_byte(cabac_t *cb) {
  int out = cb->low >> (cb->queue + 10);
  cb->low &= (0x400 << cb->queue) - 1;
  cb->queue -= 8;
  if ((out & 0xFF) == 0xFF) {
    cb->bytes_outstanding++;
    return;
  }
  // No carry can reach the first byte: the interval starts inside [0, 510)
  // of a 9-bit scale and only shrinks.
  int carry = out >> 8;
  if (cb->prev >= 0) *cb->cur++ = (uint8_t)(cb->prev + carry);
  for (; cb->bytes_outstanding > 0; cb->bytes_outstanding--) *cb->cur++ = (uint8_t)(carry - 1);
  cb->prev = out & 0xFF;
}

void cabac_init(void) {
  static std::once_flag once;
  std::call_once(once, build_tables);
}

void cabac_context_init(cabac_t *cb, int slice_type_is_i, int qp, int cabac_init_idc, int contexts) {
  int model = slice_type_is_i ? 0 : 1 + clip3(0, 2, cabac_init_idc);
  memcpy(cb->state, cabac_contexts[model][clip3(0, 51, qp)], (size_t)contexts);
}

void cabac_encode_init(cabac_t *cb, uint8_t *start, uint8_t *end) {
  cb->low = 0;
  cb->range = 510;
  cb->queue = -9;
  cb->bytes_outstanding = 0;
  cb->prev = -1;
  cb->start = cb->cur = start;
  cb->end = end;
  cb->bits_encoded = 0;
  cb->bins = 0;
}

void cabac_encode_ue_bypass(cabac_t *cb, int k, int v) {
  uint32_t x = (uint32_t)v + (1u << k);
  int top = 31 - __builtin_clz(x);  // ones in the prefix: top - k
  int length = 2 * top - k + 1;
  // Prefix ones, a zero, then the top - k + k bits of x below its leading 1.
  uint64_t word = ((((uint64_t)1 << (top - k)) - 1) << (top + 1)) | (x & ((1u << top) - 1));
  cb->bins += length;
  int chunk = (length - 1) % 8 + 1;
  while (length > 0) {
    length -= chunk;
    int bits = (int)((word >> length) & ((1u << chunk) - 1));
    cb->low = (cb->low << chunk) + bits * cb->range;
    cb->queue += chunk;
    put_byte(cb);
    chunk = 8;
  }
}

void cabac_encode_terminal(cabac_t *cb) {
  cb->range -= 2;
  cb->bins++;
  renormalise(cb);
}

void cabac_encode_flush(cabac_t *cb) {
  // Bin 1 of the terminating bin and EncodeFlush: range 2 after the bin,
  // seven renormalising shifts, then three bits of which the last (forced
  // to 1) is rbsp_stop_one_bit.
  cb->bins++;
  cb->low += cb->range - 2;
  cb->low |= 1;
  cb->low <<= 9;
  cb->queue += 9;
  put_byte(cb);
  put_byte(cb);
  // The stop bit lies at bit 9; moving the pending bits up to a whole byte
  // fills the rest of it with rbsp_alignment_zero_bit, which must be 0.
  cb->low <<= -cb->queue;
  cb->queue = 0;
  put_byte(cb);
  if (cb->prev >= 0) *cb->cur++ = (uint8_t)cb->prev;
  cb->prev = -1;
  for (; cb->bytes_outstanding > 0; cb->bytes_outstanding--) *cb->cur++ = 0xFF;
}

int cabac_zero_words(int64_t bins, int64_t nal_bytes, int mbs, int raw_mb_bits) {
  // 96 * bins <= 1024 * bytes + 3 * raw_mb_bits * mbs, bytes grown by 2 a word.
  const int64_t excess = 96 * bins - 1024 * nal_bytes - 3 * (int64_t)raw_mb_bits * mbs;
  return excess > 0 ? (int)((excess + 2047) / 2048) : 0;
}
