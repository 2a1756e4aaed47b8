// Whole GOP structures through the reference upkeep, checked against a decoder's view of the slice headers.
//
// Each case codes a sequence of frame types the way the frame pipeline does
// (reference update, POC and frame_num, reference reset or hierarchy reset,
// list building, slice header), writes every slice header, reads it back
// with the test's own parser and feeds it to a model of a decoder: POC
// decoding (clause 8.2.1), reference list initialisation and modification
// (clause 8.2.4), reference marking (clause 8.2.5) and the output order of
// the buffer (Annex C.4). The decoder must arrive at the same lists as the
// encoder, hold the same references, never overflow its buffer and output
// frames in display order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "encoder/state.h"
#include "encoder/reference.h"
#include "encoder/syntax/slice_header.h"
#include "tests/unit/frames/slice_parser.h"

namespace {

using lorv_test::parse_slice_header;
using lorv_test::ParsedSlice;

// ---- Decoder model ------------------------------------------------------------

struct DecodedPicture {
  // The pts the encoder gave the frame, used to compare pictures between the two sides.
  int64_t id;
  int frame_num;
  int poc;
  bool ref;
  bool waiting;  // needed for output
};

// Takes one parsed slice header per picture through decode(), which leaves the picture's POC and
// lists in the public fields. Broken rules are gathered in errors for the caller to report and
// clear, so decoding goes on after a fault. A final flush() is needed to check the output order of
// the pictures still waiting.
class DecoderModel {
 public:
  DecoderModel(const sps_t &sps) : sps_(sps) {}

  std::vector<std::string> errors;
  // Picture ids in list order; an active entry without a picture is -1.
  std::vector<int64_t> list[2];
  int poc = 0;

  // Sorted by id, since the encoder keeps its references in another order and only the set has to
  // agree.
  std::vector<int64_t> references() const {
    std::vector<int64_t> ids;
    for (const DecodedPicture &p : dpb_)
      if (p.ref) ids.push_back(p.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // The steps depend on their order. The POC comes first because B lists are sorted around it, the
  // lists come before marking because marking only affects later pictures, and the picture is
  // stored last so that it can never refer to itself.
  void decode(const ParsedSlice &s, int nal_ref_idc, int64_t id) {
    int max_fn = 1 << sps_.log2_max_frame_num;
    bool idr = s.idr_pic_id >= 0;
    cur_fn_ = s.frame_num;
    // Holds for non-reference pictures too: they carry the next number without using it up. After
    // a reference with frame_num 1, two plain B-frames and the P-frame after them all have 2.
    if (!idr && s.frame_num != (prev_ref_fn_ + 1) % max_fn)
      fail("frame_num " + std::to_string(s.frame_num) + " after reference frame_num " + std::to_string(prev_ref_fn_));

    decode_poc(s, nal_ref_idc, idr, max_fn);
    if (idr) {
      // flush() outputs what is waiting but keeps references, so the clear is needed to drop those
      // as well.
      flush();
      dpb_.clear();
    }
    list[0].clear();
    list[1].clear();
    if (s.slice_type != SLICE_TYPE_I) build_lists(s, max_fn);
    if (nal_ref_idc) mark(s, idr, max_fn);
    store({id, s.frame_num, poc, nal_ref_idc != 0, true});
  }

  void flush() {
    std::vector<DecodedPicture *> waiting;
    for (DecodedPicture &p : dpb_)
      if (p.waiting) waiting.push_back(&p);
    // POC order is display order. The pointers lead into dpb_, so the erase has to wait until all
    // of them have been output.
    std::sort(waiting.begin(), waiting.end(), [](auto *a, auto *b) { return a->poc < b->poc; });
    for (DecodedPicture *p : waiting) output(*p);
    dpb_.erase(std::remove_if(dpb_.begin(), dpb_.end(), [](const DecodedPicture &p) { return !p.ref; }), dpb_.end());
    // The next picture may start again at a low POC, so it is not compared with the last one
    // output before the flush.
    has_output_ = false;
  }

 private:
  void fail(const std::string &what) { errors.push_back("picture " + std::to_string(count_) + ": " + what); }

  void decode_poc(const ParsedSlice &s, int nal_ref_idc, bool idr, int max_fn) {
    count_++;
    if (sps_.poc_type == 0) {
      int max_lsb = 1 << sps_.log2_max_poc_lsb;
      if (idr) prev_msb_ = prev_lsb_ = 0;
      int lsb = s.poc_lsb, msb = prev_msb_;
      // A jump of half the range or more means the low bits wrapped. With max_lsb 16, going from
      // 14 to 2 is a drop of 12, so msb rises by 16 and the POC is 18. Going from 2 to 14 is read
      // as a step back, to -2.
      if (lsb < prev_lsb_ && prev_lsb_ - lsb >= max_lsb / 2)
        msb = prev_msb_ + max_lsb;
      else if (lsb > prev_lsb_ && lsb - prev_lsb_ > max_lsb / 2)
        msb = prev_msb_ - max_lsb;
      int top = msb + lsb, bottom = top + s.delta_poc_bottom;
      // The two fields may have different POCs when interlaced; the frame counts as the earlier of
      // them.
      poc = std::min(top, bottom);
      // Only reference pictures move the base for the next one, so a dropped B-frame cannot upset
      // the decoding of later POCs.
      if (nal_ref_idc) {
        prev_msb_ = msb;
        prev_lsb_ = lsb;
      }
    } else {
      // Type 2 (clause 8.2.1.3): output order follows decoding order.
      int offset = idr ? 0 : prev_fn_ > s.frame_num ? prev_offset_ + max_fn : prev_offset_;
      poc = idr ? 0 : 2 * (offset + s.frame_num) - (nal_ref_idc ? 0 : 1);
      prev_offset_ = offset;
      prev_fn_ = s.frame_num;
    }
  }

  // A held frame_num above the current one dates from before the wrap and becomes negative. With
  // max_fn 16 and current number 1, held 15 counts as -1 and so sorts as older than held 0.
  int pic_num(const DecodedPicture &p, int max_fn) const {
    return p.frame_num > cur_fn_ ? p.frame_num - max_fn : p.frame_num;
  }

  DecodedPicture *find_ref(int num, int max_fn) {
    for (DecodedPicture &p : dpb_)
      if (p.ref && pic_num(p, max_fn) == num) return &p;
    return nullptr;
  }

  void build_lists(const ParsedSlice &s, int max_fn) {
    std::vector<DecodedPicture *> refs;
    for (DecodedPicture &p : dpb_)
      if (p.ref) refs.push_back(&p);
    std::vector<DecodedPicture *> init[2];
    // P lists start with the most recently coded reference. B lists go by display distance: list 0
    // has the past pictures nearest first and then the future ones, list 1 the other way round.
    if (s.slice_type == SLICE_TYPE_P) {
      init[0] = refs;
      std::sort(init[0].begin(), init[0].end(),
                [&](auto *a, auto *b) { return pic_num(*a, max_fn) > pic_num(*b, max_fn); });
    } else {
      std::vector<DecodedPicture *> before, after;
      for (DecodedPicture *p : refs) (p->poc < poc ? before : after).push_back(p);
      std::sort(before.begin(), before.end(), [](auto *a, auto *b) { return a->poc > b->poc; });
      std::sort(after.begin(), after.end(), [](auto *a, auto *b) { return a->poc < b->poc; });
      init[0] = before;
      init[0].insert(init[0].end(), after.begin(), after.end());
      init[1] = after;
      init[1].insert(init[1].end(), before.begin(), before.end());
      // When all references lie on one side both lists come out equal, and list 1 would add
      // nothing in its first entry, so its first two are swapped.
      if (init[1].size() > 1 && init[1] == init[0]) std::swap(init[1][0], init[1][1]);
    }
    for (int l = 0; l < (s.slice_type == SLICE_TYPE_B ? 2 : 1); l++) {
      int n = s.active[l];
      std::vector<DecodedPicture *> lst = init[l];
      // Cuts the list to the active size or pads it with nulls, which end up as id -1 unless a
      // modification fills them.
      lst.resize(n, nullptr);
      if (s.modification[l]) {
        // Each command is relative to the picture named by the one before it, and the first to the
        // current picture.
        int pred = cur_fn_, idx = 0;
        for (auto [idc, abs_diff] : s.commands[l]) {
          // The coded difference is one less than the real one. With max_fn 16 and pred and
          // current number 3, idc 0 and value 4 give 3 - 5 = -2, wrapped to 14. As 14 is above 3
          // it stands for PicNum -2, the held picture with frame_num 14.
          int no_wrap = idc == 0 ? pred - (abs_diff + 1) : pred + (abs_diff + 1);
          if (no_wrap < 0) no_wrap += max_fn;
          if (no_wrap >= max_fn) no_wrap -= max_fn;
          pred = no_wrap;
          int num = no_wrap > cur_fn_ ? no_wrap - max_fn : no_wrap;
          DecodedPicture *pic = find_ref(num, max_fn);
          if (!pic) {
            // Returning here leaves this list empty, which the test then sees as missing entries.
            fail("list modification names no reference (PicNum " + std::to_string(num) + ")");
            return;
          }
          if (idx >= n) {
            fail("more modification commands than active entries");
            return;
          }
          // Clause 8.2.4.3.1: insert at idx, drop the picture's later entry.
          lst.resize(n + 1, nullptr);
          // Entries from idx on move up one place and the named picture goes in. Moving C to the
          // front of A,B,C gives C,A,B,C, and the pass below removes the later C.
          for (int c = n; c > idx; c--) lst[c] = lst[c - 1];
          lst[idx++] = pic;
          // Only entries behind the insertion point are filtered, so naming a picture twice in a
          // row keeps both copies. That is how a duplicated reference for weighted prediction
          // shows up here.
          int next = idx;
          for (int c = idx; c <= n; c++)
            if (!lst[c] || pic_num(*lst[c], max_fn) != num) lst[next++] = lst[c];
          lst.resize(n);
        }
      }
      for (DecodedPicture *p : lst) list[l].push_back(p ? p->id : -1);
    }
  }

  void mark(const ParsedSlice &s, bool idr, int max_fn) {
    int max_refs = std::max(sps_.num_ref_frames, 1);
    if (!idr) {
      if (s.adaptive_marking == 1) {
        // Explicit commands replace the sliding window altogether. A picture that loses its
        // reference mark stays in the buffer while it waits for output.
        for (int d : s.mmco_difference_minus1) {
          DecodedPicture *p = find_ref(cur_fn_ - (d + 1), max_fn);
          if (!p) {
            fail("marking command names no reference");
            continue;
          }
          p->ref = false;
        }
      } else {
        // Sliding window (clause 8.2.5.3).
        int n = 0;
        DecodedPicture *oldest = nullptr;
        for (DecodedPicture &p : dpb_)
          if (p.ref) {
            // Besides counting, the loop finds the lowest PicNum, which is the reference coded
            // longest ago even across a wrap of frame_num.
            n++;
            if (!oldest || pic_num(p, max_fn) < pic_num(*oldest, max_fn)) oldest = &p;
          }
        // Room is made only when the references are at the limit. The limit is at least 1, so a
        // full set always has an oldest picture.
        if (n == max_refs) oldest->ref = false;
      }
      // Counted again after either kind of marking, with one added for the current picture, which
      // is not in the buffer yet. An IDR skips this because the buffer has just been cleared.
      int n = 0;
      for (DecodedPicture &p : dpb_) n += p.ref;
      if (n + 1 > max_refs) fail("more than max_num_ref_frames references after marking");
    }
    prev_ref_fn_ = s.frame_num;
  }

  void output(DecodedPicture &p) {
    // POCs must rise strictly, so a repeated POC is reported as well as a step back.
    if (has_output_ && p.poc <= last_output_poc_)
      fail("output order: POC " + std::to_string(p.poc) + " after " + std::to_string(last_output_poc_));
    has_output_ = true;
    last_output_poc_ = p.poc;
    p.waiting = false;
  }

  // Annex C.4.5: bump the smallest POC while the buffer has no free frame;
  // a non-reference picture earlier than everything waiting goes straight out.
  void store(DecodedPicture cur) {
    dpb_.erase(std::remove_if(dpb_.begin(), dpb_.end(), [](const DecodedPicture &p) { return !p.ref && !p.waiting; }),
               dpb_.end());
    size_t size = (size_t)sps_.vui.max_dec_frame_buffering;
    // One pass may not be enough: outputting a picture that is still a reference frees no place,
    // so the next waiting picture has to follow.
    while (dpb_.size() >= size) {
      DecodedPicture *first = nullptr;
      for (DecodedPicture &p : dpb_)
        if (p.waiting && (!first || p.poc < first->poc)) first = &p;
      // Such a picture never takes a place in the buffer. If anything waiting is earlier, that one
      // is output first and the test is made again.
      if (!cur.ref && (!first || cur.poc < first->poc)) {
        output(cur);
        return;
      }
      // Reached only when the current picture is itself a reference and everything held is a
      // reference already output, so no further output could make room.
      if (!first) {
        fail("buffer full of references");
        return;
      }
      output(*first);
      dpb_.erase(std::remove_if(dpb_.begin(), dpb_.end(), [](const DecodedPicture &p) { return !p.ref && !p.waiting; }),
                 dpb_.end());
    }
    dpb_.push_back(cur);
  }

  sps_t sps_;
  std::vector<DecodedPicture> dpb_;
  int count_ = 0;
  int cur_fn_ = 0;
  // The frame_num of the last reference picture, against which gaps are checked; prev_fn_ below
  // follows every picture and serves POC type 2.
  int prev_ref_fn_ = 0;
  int prev_msb_ = 0, prev_lsb_ = 0;
  int prev_fn_ = 0, prev_offset_ = 0;
  bool has_output_ = false;
  int last_output_poc_ = 0;
};

// ---- Sequences ----------------------------------------------------------------

struct SequenceCase {
  const char *name;
  // The rows of the table fill these by position, so a new field needs a value in the same place
  // in every row.
  int bframes, b_pyramid, ref, keyint, open_gop, weightp, interlaced, tff, bluray, cabac;
  int frames;
};

// Display-order types and the coding order, in mini-GOPs: up to `bframes`
// B-frames and the anchor after them; with a pyramid the middle B-frame is
// a reference coded right after the anchor. Keyframes fall on multiples of
// keyint: IDR frames alone (closed GOPs), or I-frames that end a mini-GOP
// with an open GOP.
struct Gop {
  std::vector<int> type;
  std::vector<std::vector<int>> minigops;  // display numbers in coding order
};

Gop make_gop(const SequenceCase &c) {
  Gop g;
  g.type.assign((size_t)c.frames, FRAME_TYPE_B);
  g.type[0] = FRAME_TYPE_IDR;
  g.minigops.push_back({0});
  for (int pos = 1; pos < c.frames;) {
    // The next multiple of keyint at or after pos: with keyint 30, pos 28 gives 30 and pos 30
    // gives 30 itself.
    int next_key = (pos + c.keyint - 1) / c.keyint * c.keyint;
    int anchor;
    if (pos == next_key)
      anchor = pos;
    else
      anchor = std::min({pos + c.bframes, c.open_gop ? next_key : next_key - 1, c.frames - 1});
    g.type[(size_t)anchor] =
        anchor == next_key ? (c.open_gop ? FRAME_TYPE_I : FRAME_TYPE_IDR) : FRAME_TYPE_P;
    std::vector<int> coded = {anchor};
    int count = anchor - pos;
    // A lone B-frame has no other to serve, so it takes two to make a reference. For pos 1 and
    // anchor 4 the middle is (1 + 3) / 2 = 2 and the coding order is 4, 2, 1, 3.
    int mid = c.b_pyramid && count >= 2 ? (pos + anchor - 1) / 2 : -1;
    if (mid >= 0) {
      g.type[(size_t)mid] = FRAME_TYPE_BREF;
      coded.push_back(mid);
    }
    for (int d = pos; d < anchor; d++)
      if (d != mid) coded.push_back(d);
    g.minigops.push_back(coded);
    pos = anchor + 1;
  }
  return g;
}

// Rows whose keyint exceeds the frame count, such as 500 over 300 frames, run on a single IDR
// frame, so frame_num and POC are not reset on the way.
const SequenceCase sequence_cases[] = {
    {"p_only", 0, 0, 3, 40, 0, 0, 0, 0, 0, 0, 90},
    {"p_only_one_ref", 0, 0, 1, 1000, 0, 0, 0, 0, 0, 1, 70},
    {"b2_no_pyramid", 2, 0, 2, 30, 0, 0, 0, 0, 0, 1, 90},
    {"b3_normal_pyramid", 3, LORV_B_PYRAMID_NORMAL, 3, 48, 0, 0, 0, 0, 0, 1, 100},
    {"b3_strict_pyramid", 3, LORV_B_PYRAMID_STRICT, 2, 48, 0, 0, 0, 0, 0, 0, 100},
    {"b3_normal_pyramid_open_gop", 3, LORV_B_PYRAMID_NORMAL, 4, 24, 1, 0, 0, 0, 0, 1, 100},
    {"b2_open_gop", 2, 0, 2, 18, 1, 0, 0, 0, 0, 0, 80},
    {"b7_normal_pyramid_many_refs", 7, LORV_B_PYRAMID_NORMAL, 16, 500, 0, 0, 0, 0, 0, 1, 300},
    {"p_only_weighted_duplicates", 0, 0, 3, 60, 0, LORV_WEIGHTP_SMART, 0, 0, 0, 0, 80},
    {"b3_weighted_duplicates_16_refs", 3, LORV_B_PYRAMID_NORMAL, 16, 250, 0, LORV_WEIGHTP_SMART, 0, 0, 0, 1, 200},
    {"interlaced_tff_b2", 2, 0, 2, 30, 0, 0, 1, 1, 0, 1, 60},
    {"interlaced_bff_pyramid", 3, LORV_B_PYRAMID_NORMAL, 3, 30, 0, 0, 1, 0, 0, 0, 60},
    {"bluray_strict_pyramid", 3, LORV_B_PYRAMID_STRICT, 6, 24, 0, 0, 0, 0, 1, 1, 80},
};

class DpbSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(DpbSequence, TheDecoderFollowsTheEncodersReferences) {
  const SequenceCase &c = GetParam();
  lorv_param_t param;
  lorv_param_default(&param);
  param.width = 48;
  param.height = 32;
  param.bframes = c.bframes;
  param.b_pyramid = c.b_pyramid;
  param.ref = c.ref;
  param.keyint = c.keyint;
  param.open_gop = c.open_gop;
  param.weightp = c.weightp;
  param.interlaced = c.interlaced;
  param.tff = c.tff;
  param.bluray_compat = c.bluray;
  param.cabac = c.cabac;
  param.frame_packing = -1;
  param.level_idc = 40;
  sps_t sps;
  pps_t pps;
  sps_init(&sps, 0, &param);
  pps_init(&pps, 0, &param, &sps);
  mc_function_t mc;
  mc_init(0, &mc);

  frame_config_t config;
  frame_config_init(&config, &param, sps.mb_width, sps.mb_height, 0, 0);
  frame_pool_t pool;
  ASSERT_EQ(frame_pool_init(&pool, &config, 4, 4, 4, 32), 0);
  dpb_t dpb;
  dpb_init(&dpb, &sps, &param, &mc);

  DecoderModel decoder(sps);
  Gop gop = make_gop(c);
  // A last_open_gop_poc of -1 means that no open-GOP I-frame is pending.
  int coded = 0, frame_num = 0, idr_pic_id = 0, last_idr = 0, last_open_gop_poc = -1;
  int blind_duplicates = 0;
  for (const std::vector<int> &minigop : gop.minigops) {
    // The decided mini-GOP arrives in coding order.
    for (int d : minigop) {
      // The whole mini-GOP is queued before any of it is coded, because the hierarchy reset is
      // handed the frames still to come in pool.current.
      lorv_frame_t *f = frame_pop_spare(&pool, 0);
      ASSERT_NE(f, nullptr);
      f->frame_number = d;
      f->coded_number = coded++;
      f->type = gop.type[(size_t)d];
      f->pts = d;
      f->keyframe_flag = FRAME_TYPE_IS_INTRA(f->type);
      frame_push(pool.current, f);
    }
    while (pool.current[0]) {
      lorv_frame_t *fenc = frame_shift(pool.current);
      SCOPED_TRACE("display " + std::to_string(fenc->frame_number));
      // Has to run before the comparison below: the decoder has already marked the previous
      // picture, and this call brings the encoder's references to the same point.
      ASSERT_EQ(reference_update(&dpb, &pool, 1), 0);
      std::vector<int64_t> held;
      for (lorv_frame_t **f = dpb.reference; *f; f++) held.push_back((*f)->pts);
      std::sort(held.begin(), held.end());
      EXPECT_EQ(held, decoder.references());

      lorv_frame_t *fdec = dpb.fdec;
      int type = fenc->type;
      // Done before frame_poc(), which counts from the last IDR frame, and before frame_num goes
      // into the header.
      if (type == FRAME_TYPE_IDR) {
        frame_num = 0;
        last_idr = fenc->frame_number;
      }
      dpb_frame_start(&dpb);
      fenc->poc = fdec->poc = frame_poc(fenc->frame_number, last_idr);
      frame_coding_t coding = frame_coding_of_type(type, param.b_pyramid);
      switch (type) {
        case FRAME_TYPE_IDR:
          reference_reset(&dpb, &pool);
          last_open_gop_poc = -1;
          break;
        case FRAME_TYPE_I:
          reference_hierarchy_reset(&dpb, &pool, &param, pool.current, coding.slice_type, frame_num,
                                    last_open_gop_poc);
          // Set only after the reset has used the old value. It lasts through the B-frames that
          // follow and is cleared by the next P-frame or IDR frame.
          last_open_gop_poc = param.open_gop && fenc->keyframe_flag ? fenc->poc : -1;
          break;
        case FRAME_TYPE_P:
          reference_hierarchy_reset(&dpb, &pool, &param, pool.current, coding.slice_type, frame_num,
                                    last_open_gop_poc);
          last_open_gop_poc = -1;
          break;
        case FRAME_TYPE_BREF:
          reference_hierarchy_reset(&dpb, &pool, &param, pool.current, coding.slice_type, frame_num,
                                    last_open_gop_poc);
          break;
        default: break;
      }
      fdec->type = type;
      fdec->frame_number = fenc->frame_number;
      fdec->pts = fenc->pts;
      fdec->kept_as_ref = coding.ref_idc != 0 && param.keyint > 1;
      ASSERT_EQ(reference_build_lists(&dpb, &pool, &param, fenc, coding.slice_type, frame_num), 0);
      if (dpb.ref_count[0]) fdec->poc_l0ref0 = dpb.fref[0][0]->poc;
      blind_duplicates += dpb.ref_blind_dupe >= 0;

      // The fifth value, idr_pic_id, stays -1 except for IDR frames.
      slice_init_t in = {&param, &sps, &pps, coding.slice_type, -1, frame_num, 26, 1, {0, 0}, -1};
      if (type == FRAME_TYPE_IDR) {
        in.idr_pic_id = idr_pic_id;
        // Two IDR pictures in a row must carry different ids, so the value alternates between 0
        // and 1.
        idr_pic_id ^= 1;
      }
      slice_header_t sh;
      slice_header_init(&sh, &in, &dpb, fenc, fdec);
      // Raised after the header has taken the value and only for references, which is the rule the
      // decoder model checks.
      if (coding.ref_idc) frame_num++;

      uint8_t buffer[512] = {};
      bit_writer_t s;
      bs_init(&s, buffer, sizeof(buffer));
      slice_header_write(&s, &sh, coding.ref_idc);
      // The length is taken before the flush pads the last byte; the parser gets it rounded up to
      // whole bytes, 43 bits becoming 6.
      size_t bits = (size_t)bs_pos(&s);
      bs_flush(&s);
      ParsedSlice parsed = parse_slice_header(buffer, (bits + 7) / 8, sps, pps, coding.nal_type, coding.ref_idc);
      ASSERT_EQ(parsed.error, "");
      ASSERT_EQ(parsed.bits, bits) << "the reader and the writer disagree on the header's fields";
      EXPECT_EQ(parsed.slice_type, coding.slice_type);

      decoder.decode(parsed, coding.ref_idc, fenc->pts);
      EXPECT_EQ(decoder.poc, fdec->poc);
      for (int l = 0; l < 2; l++)
        for (int i = 0; i < dpb.ref_count[l]; i++) {
          ASSERT_LT((size_t)i, decoder.list[l].size()) << "list " << l;
          // A weighted duplicate is a frame of its own on the encoder's side, so the comparison
          // goes through orig to the picture it stands for.
          EXPECT_EQ(decoder.list[l][(size_t)i], dpb.fref[l][i]->orig->pts) << "list " << l << " entry " << i;
        }
      if (dpb.ref_blind_dupe >= 0) {
        const lorv_test::ParsedWeight &w = parsed.weights[(size_t)dpb.ref_blind_dupe];
        // A denominator of 0 with scale 1 leaves the prediction as it is and the offset lowers it
        // by 1, which is what sets the duplicate apart from its original.
        EXPECT_EQ(parsed.luma_denom, 0);
        EXPECT_EQ(w.luma, 1);
        EXPECT_EQ(w.luma_scale, 1);
        EXPECT_EQ(w.luma_offset, -1);
      }
      // Reported inside the loop so that each error appears with the display number of its
      // picture.
      for (const std::string &e : decoder.errors) ADD_FAILURE() << e;
      decoder.errors.clear();

      // The duplicates belong to this picture's lists alone and go back to the pool before the
      // next reference update.
      reference_release_duplicates(&dpb, &pool);
      frame_push_spare(&pool, fenc);
      if (HasFatalFailure()) break;
    }
    if (HasFatalFailure()) break;
  }
  decoder.flush();
  for (const std::string &e : decoder.errors) ADD_FAILURE() << e;
  // Otherwise these rows could pass without a duplicate ever having been made.
  if (c.weightp == LORV_WEIGHTP_SMART) {
    EXPECT_GT(blind_duplicates, 0);
  }

  while (pool.current[0]) frame_push_spare(&pool, frame_shift(pool.current));
  dpb_close(&dpb, &pool);
  frame_pool_close(&pool);
}

// The row name becomes part of the test name, so it must be unique and keep to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Frames, DpbSequence, ::testing::ValuesIn(sequence_cases),
                         [](const ::testing::TestParamInfo<SequenceCase> &i) { return std::string(i.param.name); });

}  // namespace
