// The arithmetic coder against a decoder written from clause 9.3: random bins of every kind read back, carries, the flush, context set-up and the cost tables.
#include <random>
#include <vector>

#include "encoder/entropy/cabac.h"
#include "tests/unit/cabac/cabac_decoder.h"

namespace cabac_test {
namespace {

enum { OP_DECISION, OP_BYPASS, OP_UE, OP_TERMINAL };
struct Op {
  int kind, ctx, k, value;
};

struct Encoded {
  std::vector<uint8_t> buf;  // buf[0] stands for the slice header's last byte
  size_t size;               // bytes of slice data after buf[0]
};

Encoded encode(const std::vector<Op> &ops, int model, int qp) {
  static cabac_t cb;  // 1 KiB of contexts: not on the stack of every case
  cabac_init();
  Encoded e;
  e.buf.assign(ops.size() * 4 + 64, 0xA5);
  cabac_context_init(&cb, model == 0, qp, model - 1, CABAC_CONTEXT_COUNT);
  cabac_encode_init(&cb, e.buf.data() + 1, e.buf.data() + e.buf.size());
  for (const Op &op : ops) {
    switch (op.kind) {
      case OP_DECISION: cabac_encode_decision(&cb, op.ctx, op.value); break;
      case OP_BYPASS: cabac_encode_bypass(&cb, op.value); break;
      case OP_UE: cabac_encode_ue_bypass(&cb, op.k, op.value); break;
      case OP_TERMINAL: cabac_encode_terminal(&cb); break;
    }
  }
  cabac_encode_flush(&cb);
  e.size = (size_t)(cb.cur - (e.buf.data() + 1));
  return e;
}

// Decodes `ops` back and checks the end: the terminating 1, the stop bit as
// the last bit read, nothing but zero bits after it, no byte left over.
void check_decodes(const std::vector<Op> &ops, const Encoded &e, int model, int qp) {
  ASSERT_EQ(e.buf[0], 0xA5) << "a carry reached the byte before the slice data";
  Decoder d(e.buf.data() + 1, e.size, model, qp);
  for (size_t i = 0; i < ops.size(); i++) {
    const Op &op = ops[i];
    int got = -1;
    switch (op.kind) {
      case OP_DECISION: got = d.decision(op.ctx); break;
      case OP_BYPASS: got = d.bypass(); break;
      case OP_UE: got = d.ue_bypass(op.k); break;
      case OP_TERMINAL: got = d.terminate(); break;
    }
    ASSERT_EQ(got, op.kind == OP_TERMINAL ? 0 : op.value) << "op " << i << " kind " << op.kind;
  }
  ASSERT_EQ(d.terminate(), 1);
  ASSERT_FALSE(d.overrun());
  size_t stop = d.bits_read() - 1;
  const uint8_t *data = e.buf.data() + 1;
  EXPECT_EQ(stop / 8, e.size - 1) << "the stop bit is not in the last byte";
  EXPECT_EQ((data[stop / 8] >> (7 - stop % 8)) & 1, 1);
  EXPECT_EQ(data[stop / 8] & ((1 << (7 - stop % 8)) - 1), 0) << "alignment bits after the stop bit";
}

// Bins with probabilities that vary by context, from nearly certain to even,
// so every state is visited; some contexts flip their likely value midway.
std::vector<Op> random_ops(std::mt19937 &rng, int count, bool with_bypass) {
  std::vector<double> p_one(1024);
  std::uniform_real_distribution<double> u(0, 1);
  for (double &p : p_one) {
    double skew = pow(u(rng), 3) * 0.5;
    p = u(rng) < 0.5 ? skew : 1 - skew;
  }
  std::vector<Op> ops;
  for (int i = 0; i < count; i++) {
    int r = (int)(rng() % 100);
    if (!with_bypass || r < 80) {
      int ctx = (int)(rng() % 1024);
      if (ctx == 276) ctx = 277;
      if (i == count / 2) p_one[ctx] = 1 - p_one[ctx];
      ops.push_back({OP_DECISION, ctx, 0, u(rng) < p_one[ctx]});
    } else if (r < 92) {
      ops.push_back({OP_BYPASS, 0, 0, (int)(rng() & 1)});
    } else if (r < 98) {
      int k = (int)(rng() % 4);
      int v = rng() % 4 ? (int)(rng() % 40) : (int)(rng() % 65000);
      ops.push_back({OP_UE, 0, k, v});
    } else {
      ops.push_back({OP_TERMINAL, 0, 0, 0});
    }
  }
  return ops;
}

TEST(CabacCoder, RandomBinsDecodeBack) {
  std::mt19937 rng(1234);
  for (int run = 0; run < 60; run++) {
    int model = run % 4, qp = (int)(rng() % 52);
    bool bypass = run % 3 != 0;
    int count = run < 4 ? 1 + run : (int)(rng() % 20000);
    std::vector<Op> ops = random_ops(rng, count, bypass);
    Encoded e = encode(ops, model, qp);
    SCOPED_TRACE(testing::Message() << "run " << run << " model " << model << " qp " << qp << " bins " << count);
    check_decodes(ops, e, model, qp);
  }
}

// Bytes of 0xFF are held back until a carry is settled; a carry through two
// or more of them must turn them into 0x00 and raise the byte before (held
// back too). Such
// carries are rare in random data, so the bypass bins are steered: each is
// tried both ways on a copy of the coder and the one that keeps the pending
// bits all ones is taken until three bytes are held, then the bins go random
// again. The stream must
// still decode back.
TEST(CabacCoder, CarriesThroughOutstandingBytes) {
  static cabac_t cb, trial[2];
  cabac_init();
  std::mt19937 rng(77);
  std::vector<Op> ops;
  std::vector<uint8_t> buf(200000, 0xA5);
  cabac_context_init(&cb, 0, 26, 0, CABAC_CONTEXT_COUNT);
  cabac_encode_init(&cb, buf.data() + 1, buf.data() + buf.size());
  int carried = 0;
  for (int i = 0; i < 200000; i++) {
    int held = cb.bytes_outstanding, prev = cb.prev;
    uint8_t *at = cb.cur;
    int b = (int)(rng() & 1);
    if (held < 3) {
      uint8_t saved[16];
      memcpy(saved, at - 1, sizeof(saved));
      int keeps[2];
      for (int t = 0; t < 2; t++) {
        trial[t] = cb;
        cabac_encode_bypass(&trial[t], t);
        // The bits above the 10-bit register are all ones: a later carry
        // would run through them.
        int pending = trial[t].queue + 8;
        keeps[t] = trial[t].cur == at && pending > 0 && (trial[t].low >> 10) == (1 << pending) - 1;
        memcpy(at - 1, saved, sizeof(saved));
      }
      if (keeps[0] != keeps[1]) b = keeps[1];
    }
    ops.push_back({OP_BYPASS, 0, 0, b});
    cabac_encode_bypass(&cb, b);
    if (held >= 2 && cb.bytes_outstanding == 0 && cb.cur > at && at[0] != prev) {
      ASSERT_EQ(at[0], (uint8_t)(prev + 1));
      for (int j = 1; j <= held; j++) ASSERT_EQ(at[j], 0x00);
      carried++;
    }
  }
  cabac_encode_flush(&cb);
  EXPECT_GT(carried, 10) << "too few carries ran through held-back bytes";
  Encoded e{buf, (size_t)(cb.cur - (buf.data() + 1))};
  check_decodes(ops, e, 1, 26);
}

// Clause 9.3.1.1 for every context, model and QP extreme (clamped ones too).
TEST(CabacCoder, ContextInitMatchesTheStandardTable) {
  static cabac_t cb;
  cabac_init();
  const int qps[] = {-3, 0, 1, 26, 50, 51, 60};
  for (int slice_i = 0; slice_i < 2; slice_i++)
    for (int idc = 0; idc < 3; idc++)
      for (int qp : qps) {
        cabac_context_init(&cb, slice_i, qp, idc, CABAC_CONTEXT_COUNT);
        int model = slice_i ? 0 : idc + 1;
        for (int ctx = 0; ctx < 1024; ctx++) {
          if (ctx == 276 || (slice_i && ctx >= 11 && ctx <= 59)) continue;  // not initialised from the table
          Context want = std_context(ctx, model, qp);
          int s = cb.state[ctx];
          ASSERT_EQ(63 - (s >> 1), want.p_state) << "ctx " << ctx << " I " << slice_i << " idc " << idc << " qp " << qp;
          ASSERT_EQ(s & 1, want.val_mps) << "ctx " << ctx << " I " << slice_i << " idc " << idc << " qp " << qp;
        }
      }
  // The I model whatever cabac_init_idc says; 460 contexts leave the rest.
  cabac_context_init(&cb, 1, 30, 0, CABAC_CONTEXT_COUNT);
  uint8_t i_model[1024];
  memcpy(i_model, cb.state, sizeof(i_model));
  memset(cb.state, 0xEE, sizeof(cb.state));
  cabac_context_init(&cb, 1, 30, 2, CABAC_CONTEXT_COUNT_420);
  EXPECT_EQ(memcmp(cb.state, i_model, 460), 0);
  EXPECT_EQ(cb.state[460], 0xEE);
}

TEST(CabacCoder, CostTables) {
  cabac_init();
  EXPECT_EQ(cabac_entropy[0], 7);      // pStateIdx 63, MPS
  EXPECT_EQ(cabac_entropy[1], 1469);   // pStateIdx 63, LPS
  EXPECT_EQ(cabac_entropy[126], 256);  // pStateIdx 0
  EXPECT_EQ(cabac_entropy[127], 256);
  // The unary tables are the bins they stand for, coded one by one.
  static cabac_t cb;
  for (int p = 0; p < 15; p++)
    for (int s = 0; s < 128; s++) {
      cb.bits_encoded = 256;  // the sign
      cb.state[0] = (uint8_t)s;
      for (int i = 1; i < p; i++) cabac_size_decision(&cb, 0, 1);
      if (p > 0 && p < 14) cabac_size_decision(&cb, 0, 0);
      ASSERT_EQ(cabac_size_unary[p][s], cb.bits_encoded) << p << " " << s;
      ASSERT_EQ(cabac_transition_unary[p][s], cb.state[0]) << p << " " << s;
    }
  // Transitions: an LPS in the equiprobable state flips the likely value.
  EXPECT_EQ(cabac_transition[126][1], 127 - 2 * 0);
  EXPECT_EQ(cabac_transition[126][1] & 1, 1);
  EXPECT_EQ(cabac_transition[127][0] & 1, 0);
}

// The size of an Exp-Golomb suffix is what the coder writes.
TEST(CabacCoder, UeBypassLength) {
  for (int k = 0; k < 4; k++)
    for (int v : {0, 1, 2, 7, 8, 100, 4095, 65000}) {
      static cabac_t cb;
      uint8_t buf[64] = {0};
      cabac_encode_init(&cb, buf + 1, buf + sizeof(buf));
      cabac_encode_ue_bypass(&cb, k, v);
      EXPECT_EQ(cb.bins, cabac_size_ue_bypass_bits(k, v)) << k << " " << v;
    }
}

// cabac_zero_words: the fewest words that bring bins <= 32/3 * bytes +
// raw_mb_bits * mbs / 32 (each word two bytes).
TEST(CabacCoder, ZeroWordsMeetTheBinBound) {
  struct row_t {
    int64_t bins, bytes;
    int mbs, raw_mb_bits, words;
  } rows[] = {
      {0, 1, 1, 3072, 0},
      {96, 0, 1, 3072, 0},         // the macroblocks' allowance alone
      {97, 0, 1, 3072, 1},         // one bin over: one word (21 1/3 bins)
      {96 + 21, 0, 1, 3072, 1},
      {96 + 22, 0, 1, 3072, 2},
      {32 * 300 / 3, 300, 0, 3072, 0},
      {24333, 1513, 12, 3072, 331},  // a one-sample checker at QP 10
      {1000000, 10, 4, 6144, 46834},
  };
  for (const row_t &r : rows) {
    const int w = cabac_zero_words(r.bins, r.bytes, r.mbs, r.raw_mb_bits);
    EXPECT_EQ(r.words, w) << r.bins << " bins, " << r.bytes << " bytes";
    // The bound holds with the words and fails with one fewer.
    auto holds = [&](int words) { return 3 * r.bins * 32 <= 32 * 32 * (r.bytes + 2 * words) + 3 * r.raw_mb_bits * r.mbs; };
    EXPECT_TRUE(holds(w));
    if (w) {
      EXPECT_FALSE(holds(w - 1));
    }
  }
}

}  // namespace
}  // namespace cabac_test
