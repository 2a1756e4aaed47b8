// The fixed frame-type pattern: mini-GOPs, keyframes, forced types and their conversions, coding order.
#include <ctype.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "encoder/lookahead/slicetype_fixed.h"

namespace {

// Every message the decision logs, in order, with its trailing newline. SetUp empties it; a test
// that reads logged[0] or checks one run among several has to clear it again before that run.
std::vector<std::string> logged;
// Formats into 256 bytes, so a longer message is cut at 255 characters. The tests compare whole
// lines, newline included.
void collect(void *, const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  logged.push_back(buf);
}

// The decision over frames whose forced types are given (0 = automatic):
// the coded sequence as type letters with display numbers, mini-GOPs
// separated by '|' (I IDR, i I, P, B reference B, b B), and the keyframes.
struct coded_run_t {
  std::string types;
  std::vector<int> keyframes;
};

// A type that the decision left unresolved, such as automatic or keyframe, comes out as '?', so it
// shows up in the compared string.
char letter(int type) {
  switch (type) {
    case FRAME_TYPE_IDR: return 'I';
    case FRAME_TYPE_I: return 'i';
    case FRAME_TYPE_P: return 'P';
    case FRAME_TYPE_BREF: return 'B';
    case FRAME_TYPE_B: return 'b';
  }
  return '?';
}

// Plays the caller's part: queues all frames in display order, asks for one mini-GOP at a time and
// appends it to the string in the order returned. Settings come in by value, so a test can vary
// them per run.
coded_run_t run(lorv_param_t param, const std::vector<int> &forced) {
  sps_t sps = {};
  sps.vui.time_scale = 50;
  sps.vui.num_units_in_tick = 1;
  // One state serves the whole run. The distance to the last keyframe has to survive from call to
  // call, or the keyframe interval would never be reached.
  slicetype_fixed_t st;
  slicetype_fixed_init(&st, param.keyint, 2);
  // Owns the frames until the run ends; pending and out hold plain pointers into it, so erasing
  // from pending frees nothing.
  std::vector<std::unique_ptr<lorv_frame_t>> storage;
  std::vector<lorv_frame_t *> pending;
  for (size_t i = 0; i < forced.size(); i++) {
    storage.emplace_back(new lorv_frame_t());
    lorv_frame_t *f = storage.back().get();
    f->frame_number = (int)i;
    f->pts = (int64_t)i;
    f->type = forced[i];
    f->pic_struct = PIC_STRUCT_PROGRESSIVE;
    pending.push_back(f);
  }
  coded_run_t r;
  while (!pending.empty()) {
    // Room for the longest mini-GOP: the maximum number of B-frames and their anchor.
    lorv_frame_t *out[LORV_BFRAME_MAX + 1];
    // The 1 before out says that no more frames will come, so a short tail is still coded: with
    // two B-frames and six frames, the last group is "P5 b4". With 0 the call returns 0 until the
    // mini-GOP is complete.
    int n = slicetype_fixed_next(&st, &param, &sps, pending.data(), (int)pending.size(), 1, out, collect, nullptr);
    // Without this exit a call that decides nothing would repeat forever. Frames left over are
    // then absent from the string, which the callers' checks notice.
    if (n <= 0) break;
    if (!r.types.empty()) r.types += '|';
    for (int k = 0; k < n; k++) {
      if (k) r.types += ' ';
      r.types += letter(out[k]->type) + std::to_string(out[k]->frame_number);
      if (out[k]->keyframe_flag) r.keyframes.push_back(out[k]->frame_number);
    }
    // out is in coding order and pending in display order, but both cover the same n frames: "P3
    // b1 b2" uses up frames 1 to 3, the first three pending.
    pending.erase(pending.begin(), pending.begin() + n);
  }
  return r;
}

class Slicetype : public ::testing::Test {
 protected:
  void SetUp() override {
    logged.clear();
    lorv_param_default(&param);
    param.keyint = 250;
    param.keyint_min = 25;
    param.bframes = 2;
    param.b_pyramid = LORV_B_PYRAMID_NONE;
    param.vfr_input = 0;
  }
  lorv_param_t param;
};

TEST_F(Slicetype, Patterns) {
  const int A = FRAME_TYPE_AUTO, I = FRAME_TYPE_I, R = FRAME_TYPE_IDR, B = FRAME_TYPE_B, K = FRAME_TYPE_KEYFRAME;
  struct Case {
    const char *name;
    int bframes, pyramid, keyint, open_gop;
    std::vector<int> forced;
    const char *want;
  } cases[] = {
      {"runs of B-frames closed by P frames", 2, 0, 250, 0, {A, A, A, A, A, A}, "I0|P3 b1 b2|P5 b4"},
      {"no B-frames", 0, 0, 250, 0, {A, A, A}, "I0|P1|P2"},
      {"a pyramid references the middle B-frame", 3, 2, 250, 0, {A, A, A, A, A}, "I0|P4 B2 b1 b3"},
      {"keyframe interval", 2, 0, 3, 0, {A, A, A, A, A, A, A}, "I0|P2 b1|I3|P5 b4|I6"},
      {"open GOP keyframes are I frames", 1, 0, 3, 1, {A, A, A, A, A, A, A}, "I0|P2 b1|i3|P5 b4|i6"},
      {"a forced IDR closes the run before it", 3, 0, 250, 0, {A, A, A, R, A}, "I0|P2 b1|I3|P4"},
      {"a forced keyframe", 2, 0, 250, 0, {A, A, K, A}, "I0|P1|I2|P3"},
      {"a forced B at the end of the run becomes P", 1, 0, 250, 0, {A, B, B, A}, "I0|P2 b1|P3"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    lorv_param_t p = param;
    p.bframes = c.bframes;
    p.b_pyramid = c.pyramid;
    p.keyint = c.keyint;
    // Half the interval, held between 1 and 25: an interval of 3 gives 3 / 2 = 1, and 250 gives
    // 125, cut to 25.
    p.keyint_min = c.keyint < 3 ? 1 : c.keyint / 2 < 25 ? c.keyint / 2 : 25;
    p.open_gop = c.open_gop;
    coded_run_t r = run(p, c.forced);
    EXPECT_EQ(r.types, c.want);
  }
  // The forced B frame warned. A forced I frame past keyint_min becomes an
  // IDR frame without open GOP.
  bool b_warning = false;
  // The log is not cleared between the cases, so this looks through the messages of all of them.
  for (const std::string &l : logged) b_warning |= l == "specified frame type is not compatible with max B-frames\n";
  EXPECT_TRUE(b_warning);
  std::vector<int> forced(40, A);
  forced[30] = I;
  lorv_param_t p = param;
  p.bframes = 0;
  coded_run_t r = run(p, forced);
  // Frame 30 is past keyint_min (25) and short of keyint (250), so only the forced type can make
  // it a keyframe. The bars in the search text require it to be a mini-GOP of its own.
  EXPECT_NE(r.types.find("|I30|"), std::string::npos) << r.types;
  EXPECT_EQ(r.keyframes, (std::vector<int>{0, 30}));
}

TEST_F(Slicetype, ReferenceBframesThePyramidCannotHold) {
  const int A = FRAME_TYPE_AUTO, R = FRAME_TYPE_BREF;
  lorv_param_t p = param;
  p.bframes = 4;
  p.b_pyramid = LORV_B_PYRAMID_STRICT;
  // Frames 1 to 4 are the B-frames before anchor 5, and two of them ask to be references. Frame 1
  // keeps its type; frame 2 is turned into a plain B-frame with a warning.
  coded_run_t r = run(p, {A, R, R, A, A, A});
  EXPECT_EQ(r.types, "I0|P5 B1 b2 b3 b4");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0], "B-ref at frame 2 incompatible with B-pyramid strict \n");

  logged.clear();
  p.b_pyramid = LORV_B_PYRAMID_NORMAL;
  // With only four reference frames the normal pyramid has no room for the second reference
  // B-frame either, so the coded order is the same and only the message differs.
  p.ref = 4;
  r = run(p, {A, R, R, A, A, A});
  EXPECT_EQ(r.types, "I0|P5 B1 b2 b3 b4");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0], "B-ref at frame 2 incompatible with B-pyramid normal and 4 reference frames\n");
}

// Random forced types over random GOP settings: every frame is coded once,
// the stream opens with an IDR frame, each mini-GOP is its anchor followed
// by the B-frames before it, and every forced type is kept or converted as
// the rules allow, with the warning the conversion calls for.
TEST_F(Slicetype, ForcedTypesAreKeptOrConvertedWithTheirWarning) {
  const int letters[] = {FRAME_TYPE_AUTO, FRAME_TYPE_IDR, FRAME_TYPE_I, FRAME_TYPE_P,
                         FRAME_TYPE_BREF, FRAME_TYPE_B,   FRAME_TYPE_KEYFRAME};
  // The fixed seed makes each run draw the same settings, so a failing iteration can be repeated.
  // The low eight bits are dropped because in a generator that wraps at a power of two they repeat
  // after short periods. The result lies in 0 to n - 1, and n must be positive.
  uint32_t seed = 2024;
  auto below = [&](int n) {
    seed = seed * 1664525u + 1013904223u;
    return (int)((seed >> 8) % (uint32_t)n);
  };
  for (int iter = 0; iter < 2000; iter++) {
    // Settings as validation leaves them.
    lorv_param_t p = param;
    p.keyint = below(3) ? 1 + below(10) : LORV_KEYINT_MAX_INFINITE;
    // From 1 up to the smaller of keyint / 2 + 1 and 5: an interval of 1 allows only 1, an
    // interval of 10 allows 1 to 5.
    p.keyint_min = 1 + below(p.keyint / 2 + 1 < 5 ? p.keyint / 2 + 1 : 5);
    p.bframes = below(4) ? below(17) : 0;
    // A keyframe interval holds at most keyint - 1 other frames; with keyint 1 no B-frames remain.
    if (p.bframes > p.keyint - 1) p.bframes = p.keyint - 1;
    p.b_pyramid = p.bframes > 1 ? below(3) : 0;
    p.open_gop = p.bframes > 0 && below(3) == 0;
    p.intra_refresh = p.keyint > 1 && below(4) == 0;
    if (p.intra_refresh) {
      p.open_gop = 0;
      if (p.b_pyramid == LORV_B_PYRAMID_NORMAL) p.b_pyramid = LORV_B_PYRAMID_STRICT;
    }
    p.ref = 1 + below(8);
    std::vector<int> forced(1 + below(40));
    for (int &t : forced) t = below(3) ? letters[below(7)] : FRAME_TYPE_AUTO;
    logged.clear();
    coded_run_t r = run(p, forced);
    std::string trace = "keyint " + std::to_string(p.keyint) + " min " + std::to_string(p.keyint_min) + " bframes " +
                        std::to_string(p.bframes) + " pyramid " + std::to_string(p.b_pyramid) + " open " +
                        std::to_string(p.open_gop) + " refresh " + std::to_string(p.intra_refresh) + " ref " +
                        std::to_string(p.ref) + " forced";
    for (int t : forced) trace += " " + std::to_string(t);
    trace += " -> " + r.types;
    SCOPED_TRACE(trace);

    // The coded sequence: the type of each display number, every frame once.
    std::vector<int> type(forced.size(), -1);
    // Starting at -1 lets the first mini-GOP pass the same count check as the others: anchor 0
    // gives 0 - (-1) - 1 = 0 B-frames.
    int prev_anchor = -1;
    size_t at = 0;
    const std::string &s = r.types;
    while (at < s.size()) {
      size_t end = s.find('|', at);
      if (end == std::string::npos) end = s.size();
      std::vector<std::pair<char, int>> gop;
      // Splits a mini-GOP such as "P3 b1 b2" into pairs of letter and display number; the first
      // pair is the anchor.
      for (size_t k = at; k < end;) {
        char c = s[k++];
        int n = 0;
        while (k < end && isdigit((unsigned char)s[k])) n = n * 10 + (s[k++] - '0');
        if (k < end && s[k] == ' ') k++;
        gop.push_back({c, n});
      }
      at = end + 1;
      ASSERT_FALSE(gop.empty());
      const int anchor = gop[0].second;
      ASSERT_TRUE(gop[0].first != 'B' && gop[0].first != 'b');
      // For "P3 b1 b2" after anchor 0 both sides are 2. Together with the range check and the
      // check for repeats below, this means that the B-frames are exactly the frames between the
      // two anchors.
      ASSERT_EQ((int)gop.size() - 1, anchor - prev_anchor - 1) << "the B-frames of the mini-GOP";
      bool plain_seen = false;
      for (size_t k = 1; k < gop.size(); k++) {
        ASSERT_TRUE(gop[k].first == 'B' || gop[k].first == 'b');
        ASSERT_TRUE(gop[k].second > prev_anchor && gop[k].second < anchor);
        ASSERT_FALSE(gop[k].first == 'B' && plain_seen) << "reference B-frames are coded first";
        plain_seen |= gop[k].first == 'b';
      }
      for (const auto &g : gop) {
        ASSERT_EQ(type[g.second], -1) << "frame " << g.second << " coded twice";
        type[g.second] = g.first == 'I' ? FRAME_TYPE_IDR : g.first == 'i' ? FRAME_TYPE_I : g.first == 'P' ? FRAME_TYPE_P
                         : g.first == 'B' ? FRAME_TYPE_BREF : FRAME_TYPE_B;
      }
      prev_anchor = anchor;
    }
    // B-frames lie before their anchor in display order, so the last frame has to be an anchor.
    // Reaching it, with each group's count right, leaves no gap.
    ASSERT_EQ(prev_anchor, (int)forced.size() - 1) << "every frame is coded";
    ASSERT_EQ(type[0], FRAME_TYPE_IDR) << "the stream opens with an IDR frame";

    auto warned = [&](const std::string &text) {
      for (const std::string &l : logged)
        if (l == text) return true;
      return false;
    };
    const std::string max_b = "specified frame type is not compatible with max B-frames\n";
    for (size_t n = 0; n < forced.size(); n++) {
      const int want = forced[n], got = type[n];
      SCOPED_TRACE("frame " + std::to_string(n));
      if (n == 0 && want != FRAME_TYPE_AUTO && want != FRAME_TYPE_IDR && want != FRAME_TYPE_I &&
          want != FRAME_TYPE_KEYFRAME) {
        // Without a pyramid a forced reference B-frame has already become a plain one when the
        // keyframe check reports it, so the message carries the number of the plain type.
        const int as_seen = want == FRAME_TYPE_BREF && p.b_pyramid == LORV_B_PYRAMID_NONE ? FRAME_TYPE_B : want;
        EXPECT_TRUE(warned("specified frame type (" + std::to_string(as_seen) +
                           ") at 0 is not compatible with keyframe interval\n"));
      }
      // An IDR frame closes the run before it, so a B-frame right in front of it becomes the P
      // anchor of that run, and no warning is called for.
      const bool before_idr = n + 1 < forced.size() && type[n + 1] == FRAME_TYPE_IDR;
      switch (want) {
        case FRAME_TYPE_AUTO: break;
        case FRAME_TYPE_IDR: EXPECT_EQ(got, FRAME_TYPE_IDR); break;
        case FRAME_TYPE_I: EXPECT_TRUE(got == FRAME_TYPE_I || got == FRAME_TYPE_IDR) << got; break;
        case FRAME_TYPE_KEYFRAME:
          EXPECT_TRUE(got == FRAME_TYPE_IDR || (p.open_gop && got == FRAME_TYPE_I)) << got;
          break;
        case FRAME_TYPE_P: EXPECT_TRUE(got == FRAME_TYPE_P || (n == 0 && got == FRAME_TYPE_IDR)) << got; break;
        case FRAME_TYPE_BREF:
        case FRAME_TYPE_B:
          if (n == 0) {
            EXPECT_EQ(got, FRAME_TYPE_IDR);
          } else if (got == FRAME_TYPE_P) {
            EXPECT_TRUE(before_idr || warned(max_b)) << "a B-frame became P without a reason";
          } else if (want == FRAME_TYPE_BREF && got == FRAME_TYPE_B) {
            bool said = false;
            // Matches only the start of the message, since the rest depends on the pyramid mode.
            // The space after the number keeps frame 1 from matching frame 12.
            for (const std::string &l : logged) said |= l.rfind("B-ref at frame " + std::to_string(n) + " ", 0) == 0;
            EXPECT_TRUE(said) << "a reference B-frame became B without its warning";
          } else {
            // A plain forced B-frame may also be promoted, when the pyramid picks it as its
            // reference.
            EXPECT_TRUE(got == want || (want == FRAME_TYPE_B && got == FRAME_TYPE_BREF && p.b_pyramid)) << got;
          }
          break;
      }
    }
  }
}

// Coding order takes the timestamps of display order, so that decoding
// timestamps can follow the coded frames; CPB and DPB delays count fields.
TEST_F(Slicetype, ReorderedTimestampsAndDelays) {
  sps_t sps = {};
  sps.vui.num_reorder_frames = 1;
  sps.vui.time_scale = 50;
  sps.vui.num_units_in_tick = 1;
  slicetype_fixed_t st;
  slicetype_fixed_init(&st, param.keyint, 2);
  lorv_frame_t f[4] = {};
  lorv_frame_t *pending[4];
  for (int i = 0; i < 4; i++) {
    f[i].frame_number = i;
    f[i].pts = 100 + 10 * i;
    f[i].pic_struct = PIC_STRUCT_PROGRESSIVE;
    pending[i] = &f[i];
  }
  lorv_frame_t *out[LORV_BFRAME_MAX + 1];
  // Not enough frames for a mini-GOP yet (2 B-frames + anchor): wait.
  param.bframes = 2;
  // The three calls share one state and advance through pending by hand: the IDR frame is returned
  // alone although three more frames wait, then two frames are too few, then three complete the
  // group.
  ASSERT_EQ(slicetype_fixed_next(&st, &param, &sps, pending, 4, 0, out, collect, nullptr), 1) << "IDR alone";
  ASSERT_EQ(slicetype_fixed_next(&st, &param, &sps, pending + 1, 2, 0, out, collect, nullptr), 0);
  ASSERT_EQ(slicetype_fixed_next(&st, &param, &sps, pending + 1, 3, 0, out, collect, nullptr), 3);
  EXPECT_EQ(out[0], &f[3]);
  EXPECT_EQ(out[1], &f[1]);
  EXPECT_EQ(out[2], &f[2]);
  // Frame 3 is coded first in its group and takes the earliest timestamp, 110; frames 1 and 2
  // follow with 120 and 130.
  EXPECT_EQ(f[3].reordered_pts, 110);
  EXPECT_EQ(f[1].reordered_pts, 120);
  EXPECT_EQ(f[2].reordered_pts, 130);
  EXPECT_EQ(f[3].bframes_before, 2);
  EXPECT_EQ(f[2].last_minigop_bframe, 1);
  for (int i = 0; i < 4; i++) {
    // Coding order is 0, 3, 1, 2, so frame 3 gets number 1 and frames 1 and 2 move up to 2 and 3.
    EXPECT_EQ(f[i].coded_number, i == 0 ? 0 : i == 3 ? 1 : i + 1) << i;
    // A progressive frame lasts two fields, each one tick of 1/50 second, hence 0.04 seconds.
    EXPECT_EQ(f[i].duration, 2);
    EXPECT_FLOAT_EQ(f[i].duration_seconds, 0.04f);
  }
  // Fields shown before each frame minus fields coded before it, plus
  // 2 x num_reorder_frames.
  EXPECT_EQ(f[0].dpb_output_delay, 2);
  // Three frames (6 fields) are shown before frame 3 and one (2 fields) is coded before it. For
  // frame 1 it is one shown and two coded, which gives 0.
  EXPECT_EQ(f[3].dpb_output_delay, 6 - 2 + 2);
  EXPECT_EQ(f[1].dpb_output_delay, 2 - 4 + 2);
  // Counts the fields coded since the IDR frame: one frame precedes frame 3 in coding order, three
  // precede frame 2.
  EXPECT_EQ(f[3].cpb_delay, 2);
  EXPECT_EQ(f[2].cpb_delay, 6);
}

}  // namespace
