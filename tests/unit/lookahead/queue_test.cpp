// The lookahead queues and thread: frame delay, first output, the same decisions inline and threaded, clean shut-down on flush, on close without flush and on an interrupted encode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "encoder/lookahead/lookahead.h"
#include "tests/unit/lookahead/fixture.h"

namespace {

TEST(LookaheadDelay, DecisionLengthAndFrameDelay) {
  struct {
    const char *name;
    int bframes, b_adapt, stat_read, mbtree, vbv, rc_lookahead, threads, sync, vfr;
    int length, delay;
  } cases[] = {
      {"plain", 3, 1, 0, 0, 0, 40, 1, 0, 0, 3, 3},
      {"trellis_b1", 1, 2, 0, 0, 0, 0, 1, 0, 0, 12, 12},
      {"trellis_b16", 16, 2, 0, 0, 0, 0, 1, 0, 0, 64, 64},
      {"trellis_second_pass", 8, 2, 2, 0, 0, 0, 1, 0, 0, 8, 8},
      {"mbtree", 3, 2, 0, 1, 0, 40, 1, 0, 0, 40, 40},
      {"mbtree_short", 3, 2, 0, 1, 0, 5, 1, 0, 0, 12, 12},
      {"vbv", 0, 0, 0, 0, 500, 20, 1, 0, 0, 20, 20},
      {"threads", 3, 1, 0, 0, 0, 0, 4, 4, 1, 3, 3 + 3 + 4 + 1},
  };
  for (auto &c : cases) {
    lorv_param_t p;
    lorv_param_default(&p);
    p.bframes = c.bframes;
    p.b_adapt = c.b_adapt;
    p.stat_read = c.stat_read;
    p.mbtree = c.mbtree;
    p.vbv_bufsize = c.vbv;
    p.rc_lookahead = c.rc_lookahead;
    p.sync_lookahead = c.sync;
    p.vfr_input = c.vfr;
    int length = -1;
    EXPECT_EQ(lookahead_frame_delay(&p, c.threads, &length), c.delay) << c.name;
    EXPECT_EQ(length, c.length) << c.name;
  }
}

struct Outcome {
  std::string coded;         // display numbers and type letters in coding order
  int first_output = -1;     // pictures taken in when the first frame came out
  int max_held = 0;          // most frames held (lookahead and decided) after a call
};

// Feeds the clip as the encoder does: a frame out per picture in once the
// frame delay is filled, then a flush (unless `interrupt_at` stops the
// input early, or `flush` is false), and closes.
Outcome drive(Estimation &e, const std::vector<Picture> &clip, int frame_threads, int interrupt_at = -1,
          bool flush = true, bool take = true) {
  Outcome r;
  e.open_for(clip[0].width, clip[0].height);
  sps_t sps = {};
  sps.vui.time_scale = 50;
  sps.vui.num_units_in_tick = 1;
  frame_config_t fc = e.config();
  frame_pool_t pool;
  EXPECT_EQ(frame_pool_init(&pool, &fc, 4, 0, 0, 64), 0);
  lookahead_config_t c = {};
  c.param = &e.param;
  c.sps = &sps;
  c.tables = {&e.pixf, &e.metric, &e.mc, &e.predict, analyse_mv_cost(e.costs, 12)};
  c.mb_width = e.mb_width;
  c.mb_height = e.mb_height;
  c.frame_delay = lookahead_frame_delay(&e.param, frame_threads, &c.decision_length);
  c.prev_duration = 2;
  c.pool = &pool;
  lookahead_t *la = nullptr;
  EXPECT_EQ(lookahead_open(&la, &c), 0);
  if (!la) return r;
  EXPECT_EQ(la->has_thread, e.param.sync_lookahead > 0);

  int taken_in = 0;
  auto encode_one = [&]() {
    if (!pool.current[0]) lookahead_take_frames(la, pool.current);
    lorv_frame_t *f = frame_shift(pool.current);
    if (!f) return false;
    if (r.first_output < 0) r.first_output = taken_in;
    const char *letters = "?IiPBb";
    r.coded += std::to_string(f->frame_number) + letters[f->type] + " ";
    frame_push_spare(&pool, f);
    return true;
  };
  for (size_t i = 0; i < clip.size() && (interrupt_at < 0 || (int)i < interrupt_at); i++) {
    lookahead_push_frame(la, e.frame(clip[i], (int)i).release());
    taken_in++;
    if (take && taken_in > c.frame_delay + 1 - frame_threads) encode_one();
    r.max_held = std::max(r.max_held, lookahead_frames_held(la) + frame_list_count(pool.current));
  }
  if (flush && interrupt_at < 0) {
    lookahead_flush(la);
    while (encode_one() || !lookahead_is_drained(la)) {
    }
    EXPECT_TRUE(lookahead_is_drained(la));
  }
  if (!take) usleep(20000);  // let the thread reach its wait
  lookahead_close(la);
  while (lorv_frame_t *f = frame_shift(pool.current)) frame_push_spare(&pool, f);
  frame_pool_close(&pool);
  return r;
}

std::vector<Picture> cut_clip() {
  std::vector<Picture> clip;
  for (int i = 0; i < 13; i++) clip.push_back(texture(128, 96, 1, i, 0));
  for (int i = 13; i < 30; i++) clip.push_back(texture(128, 96, 2, 2 * i, i, 60, 64));
  return clip;
}

// The thread decides exactly what the inline lookahead decides, the first
// frame comes out after the frame delay, and every picture comes out once.
TEST(LookaheadQueue, InlineAndThreadedAgree) {
  const std::vector<Picture> clip = cut_clip();
  Outcome runs[2];
  for (int threaded = 0; threaded < 2; threaded++) {
    Estimation e;
    e.param.bframes = 3;
    e.param.b_adapt = LORV_B_ADAPT_TRELLIS;
    e.param.keyint_min = 25;
    e.param.sync_lookahead = threaded ? 4 : 0;
    e.param.lookahead_threads = 2;  // bands change the vectors found, threads do not
    runs[threaded] = drive(e, clip, threaded ? 2 : 1);
    int length;
    const int delay = lookahead_frame_delay(&e.param, threaded ? 2 : 1, &length);
    EXPECT_EQ(runs[threaded].first_output, delay + 2 - (threaded ? 2 : 1));
    // Held: the frame delay's worth, and a decided mini-GOP not yet coded.
    EXPECT_LE(runs[threaded].max_held, delay + 1 - (threaded ? 2 : 1) + e.param.bframes + 1) << threaded;
  }
  EXPECT_EQ(runs[0].coded, runs[1].coded);
  EXPECT_EQ(runs[0].coded.rfind("0I ", 0), 0u) << runs[0].coded;
  EXPECT_NE(runs[0].coded.find("13i "), std::string::npos) << runs[0].coded;
  int frames = 0;
  for (char ch : runs[0].coded) frames += ch == ' ';
  EXPECT_EQ(frames, 30);
}

// Closing without a flush, with the thread waiting for room or for input,
// or inline with frames pending, neither hangs nor loses a frame (the
// sanitizer build checks the frames all went back and were freed).
TEST(LookaheadQueue, ShutsDownCleanly) {
  const std::vector<Picture> clip = cut_clip();
  struct {
    const char *name;
    int sync, interrupt_at;
    bool flush, take;
  } cases[] = {
      {"thread_interrupted", 3, 17, false, true},
      {"thread_close_without_flush", 3, -1, false, true},
      // 18 frames fill the output queue (frame delay 6 + 3) and leave the
      // rest pending and in the input queue without blocking the caller;
      // the thread then waits for room that never comes.
      {"thread_output_full", 3, 18, false, false},
      {"inline_interrupted", 0, 17, false, true},
      {"thread_flush", 3, -1, true, true},
  };
  for (auto &c : cases) {
    Estimation e;
    e.param.bframes = 2;
    e.param.b_adapt = LORV_B_ADAPT_FAST;
    e.param.sync_lookahead = c.sync;
    Outcome r = drive(e, clip, c.sync ? 2 : 1, c.interrupt_at, c.flush, c.take);
    if (c.flush) {
      int frames = 0;
      for (char ch : r.coded) frames += ch == ' ';
      EXPECT_EQ(frames, 30) << c.name;
    }
  }
}

// A flush with nothing in the lookahead leaves it drained and gives nothing.
TEST(LookaheadQueue, EmptyFlush) {
  for (int sync : {0, 2}) {
    Estimation e;
    e.param.sync_lookahead = sync;
    std::vector<Picture> clip = {texture(64, 64, 1)};
    Outcome r = drive(e, clip, sync ? 2 : 1, 0, true);
    EXPECT_EQ(r.coded, "");
  }
}

}  // namespace
