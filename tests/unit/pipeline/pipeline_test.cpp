// The frame pipeline through the public calls: frame types, frame_num, POC, DTS, the units of an access
// unit, slice records, delay and draining.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "base/mem.h"
#include "encoder/state.h"

namespace {

std::vector<std::string> warnings;
void capture(void *, int level, const char *fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, sizeof(buf), fmt, ap);
  if (level == LORV_LOG_WARNING) warnings.push_back(buf);
}

// One coded frame as the caller sees it.
struct coded_t {
  lorv_picture_t out;
  std::vector<lorv_nal_t> nal;
  std::vector<std::vector<uint8_t>> payload;  // each unit without start code
};

// Reads slice header fields (clause 7.3.3) from an escaped slice unit.
struct reader_t {
  std::vector<uint8_t> rbsp;
  size_t bit = 0;
  explicit reader_t(const std::vector<uint8_t> &unit) {
    for (size_t i = 1; i < unit.size(); i++) {  // after the header byte
      if (i >= 3 && unit[i] == 3 && unit[i - 1] == 0 && unit[i - 2] == 0) continue;
      rbsp.push_back(unit[i]);
    }
  }
  int u(int n) {
    int v = 0;
    for (int i = 0; i < n; i++, bit++) v = v * 2 + ((rbsp[bit / 8] >> (7 - bit % 8)) & 1);
    return v;
  }
  int ue() {
    int zeros = 0;
    while (!u(1)) zeros++;
    return (1 << zeros) - 1 + u(zeros);
  }
};

struct slice_fields_t {
  int first_mb, slice_type, frame_num, idr_pic_id, poc_lsb;
};

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    warnings.clear();
    lorv_param_default(&param);
    param.width = 48;
    param.height = 32;
    param.fps_num = 25;
    param.fps_den = 1;
    param.rc_method = LORV_RC_CQP;
    param.qp = 30;
    param.bframes = 0;
    param.threads = 1;
    param.vfr_input = 0;
    param.log_level = LORV_LOG_WARNING;
    param.log_callback = capture;
  }
  void TearDown() override { lorv_encoder_close(h); }

  void open(const std::function<void(lorv_param_t *)> &setup = nullptr) {
    if (setup) setup(&param);
    h = lorv_encoder_open(&param);
    ASSERT_NE(h, nullptr);
  }

  // Encodes picture n (pts = 10 n unless given), or drains with n < 0.
  int encode(int n, int64_t pts = -1, const std::function<void(lorv_picture_t *)> &edit = nullptr) {
    lorv_picture_t pic;
    lorv_picture_init(&pic);
    pic.img.csp = LORV_CSP_I420;
    pic.img.planes = 3;
    for (int p = 0; p < 3; p++) {
      int w = p ? param.width / 2 : param.width, hh = p ? param.height / 2 : param.height;
      planes[p].assign((size_t)w * hh, 0);
      for (int y = 0; y < hh; y++)
        for (int x = 0; x < w; x++) planes[p][y * w + x] = (uint8_t)(p * 60 + ((x * 7 + y * 3 + n * 5) & 63));
      pic.img.plane[p] = planes[p].data();
      pic.img.stride[p] = w;
    }
    pic.pts = pts >= 0 ? pts : 10 * n;
    if (edit) edit(&pic);
    lorv_nal_t *nal = nullptr;
    int count = 0;
    coded_t c = {};
    int size = lorv_encoder_encode(h, &nal, &count, n >= 0 ? &pic : nullptr, &c.out);
    if (size > 0) {
      int sum = 0;
      for (int i = 0; i < count; i++) {
        c.nal.push_back(nal[i]);
        const uint8_t *p = nal[i].payload;
        int skip = p[2] == 1 ? 3 : 4;  // start code
        c.payload.emplace_back(p + skip, p + nal[i].payload_size);
        sum += nal[i].payload_size;
      }
      EXPECT_EQ(sum, size) << "units lie back to back";
      coded.push_back(c);
    }
    return size;
  }

  slice_fields_t slice_of(const coded_t &c) {
    for (size_t i = 0; i < c.nal.size(); i++) {
      if (c.nal[i].type != NAL_SLICE && c.nal[i].type != NAL_SLICE_IDR) continue;
      reader_t r(c.payload[i]);
      slice_fields_t f = {};
      f.first_mb = r.ue();
      f.slice_type = r.ue();
      r.ue();  // pps id
      f.frame_num = r.u(h->seq.sps.log2_max_frame_num);
      f.idr_pic_id = c.nal[i].type == NAL_SLICE_IDR ? r.ue() : -1;
      f.poc_lsb = h->seq.sps.poc_type == 0 ? r.u(h->seq.sps.log2_max_poc_lsb) : -1;
      return f;
    }
    ADD_FAILURE() << "no slice";
    return {};
  }

  lorv_param_t param;
  lorv_t *h = nullptr;
  std::vector<uint8_t> planes[3];
  std::vector<coded_t> coded;
};

TEST_F(Pipeline, FrameTypesNumbersAndTimestamps) {
  open([](lorv_param_t *p) { p->keyint = 3; });
  for (int n = 0; n < 7; n++) ASSERT_GT(encode(n), 0) << "frame " << n;
  ASSERT_EQ(coded.size(), 7u);
  const int types[7] = {FRAME_TYPE_IDR, FRAME_TYPE_P, FRAME_TYPE_P, FRAME_TYPE_IDR,
                        FRAME_TYPE_P,   FRAME_TYPE_P, FRAME_TYPE_IDR};
  const int frame_num[7] = {0, 1, 2, 0, 1, 2, 0};
  const int idr_pic_id[7] = {0, -1, -1, 1, -1, -1, 0};
  for (int n = 0; n < 7; n++) {
    SCOPED_TRACE("frame " + std::to_string(n));
    const coded_t &c = coded[n];
    EXPECT_EQ(c.out.type, types[n]);
    EXPECT_EQ(c.out.keyframe, types[n] == FRAME_TYPE_IDR);
    EXPECT_EQ(c.out.pts, 10 * n);
    EXPECT_EQ(c.out.dts, 10 * n);
    EXPECT_EQ(c.out.pic_struct, PIC_STRUCT_PROGRESSIVE);
    slice_fields_t f = slice_of(c);
    EXPECT_EQ(f.slice_type, (types[n] == FRAME_TYPE_IDR ? SLICE_TYPE_I : SLICE_TYPE_P) + 5);
    EXPECT_EQ(f.frame_num, frame_num[n]);
    EXPECT_EQ(f.idr_pic_id, idr_pic_id[n]);
  }
  EXPECT_EQ(lorv_encoder_delayed_frames(h), 0);
}

// Three B-frames with a pyramid: coded order, types, POC, and DTS from the
// reordered timestamps shifted by the B-frame delay.
TEST_F(Pipeline, BframesInCodingOrderWithTheirTimestamps) {
  open([](lorv_param_t *p) {
    p->bframes = 3;
    p->b_pyramid = LORV_B_PYRAMID_NORMAL;
    p->b_adapt = LORV_B_ADAPT_NONE;
  });
  ASSERT_EQ(h->seq.bframe_delay, 2);
  ASSERT_EQ(h->seq.sps.poc_type, 0);
  const int frames = 6;
  int returned = 0;
  for (int n = 0; n < frames; n++) {
    int size = encode(n, n);
    ASSERT_GE(size, 0);
    if (size == 0) {
      EXPECT_EQ((int)coded.size(), 0) << "the delay comes first";
    }
    returned += size > 0;
  }
  EXPECT_EQ(returned, frames - h->seq.frame_delay);
  EXPECT_EQ(lorv_encoder_delayed_frames(h), h->seq.frame_delay);
  while (lorv_encoder_delayed_frames(h) > 0) ASSERT_GT(encode(-1), 0);
  EXPECT_EQ(encode(-1), 0) << "nothing left";
  ASSERT_EQ((int)coded.size(), frames);
  // Display 0 (IDR), then the mini-GOP 1 2 3 | 4 coded as 4 2 1 3, then 5.
  const int display[frames] = {0, 4, 2, 1, 3, 5};
  const int types[frames] = {FRAME_TYPE_IDR, FRAME_TYPE_P, FRAME_TYPE_BREF, FRAME_TYPE_B, FRAME_TYPE_B, FRAME_TYPE_P};
  // bframe_delay_time = pts 2 - pts 0; the first two take their reordered
  // PTS (0, 1) minus it, the later ones the reordered PTS of two frames
  // earlier.
  const int dts[frames] = {-2, -1, 0, 1, 2, 3};
  for (int k = 0; k < frames; k++) {
    SCOPED_TRACE("coded frame " + std::to_string(k));
    EXPECT_EQ(coded[k].out.pts, display[k]);
    EXPECT_EQ(coded[k].out.type, types[k]);
    EXPECT_EQ(coded[k].out.dts, dts[k]);
    EXPECT_LE(coded[k].out.dts, coded[k].out.pts);
    EXPECT_EQ(slice_of(coded[k]).poc_lsb, 2 * display[k]);
  }
  // Only the plain B-frames are not references.
  for (int k = 0; k < frames; k++)
    for (const lorv_nal_t &n : coded[k].nal)
      if (n.type == NAL_SLICE) {
        EXPECT_EQ(n.ref_idc == 0, types[k] == FRAME_TYPE_B) << "coded frame " << k;
      }
  for (const std::string &w : warnings) EXPECT_EQ(w.find("invalid DTS"), std::string::npos) << w;
}

TEST_F(Pipeline, AccessUnitUnitsInOrder) {
  static uint8_t user_payload[20] = {1, 2, 3};
  static lorv_sei_payload_t sei = {20, 5, user_payload};
  open([](lorv_param_t *p) {
    p->aud = 1;
    p->repeat_headers = 1;
    p->keyint = 2;
  });
  ASSERT_GT(encode(0, -1, [](lorv_picture_t *pic) {
    pic->extra_sei.count = 1;
    pic->extra_sei.payloads = &sei;
  }), 0);
  ASSERT_GT(encode(1), 0);
  ASSERT_GT(encode(2), 0);
  std::vector<std::vector<int>> types;
  for (const coded_t &c : coded) {
    std::vector<int> t;
    for (size_t i = 0; i < c.nal.size(); i++)
      t.push_back(c.nal[i].type == NAL_SEI ? 100 + c.payload[i][1] : c.nal[i].type);  // SEI: 100 + payloadType
    types.push_back(t);
  }
  // Delimiter, parameter sets, the picture's own SEI, the version SEI of
  // frame 0, the slice.
  EXPECT_EQ(types[0], (std::vector<int>{NAL_AUD, NAL_SPS, NAL_PPS, 105, 105, NAL_SLICE_IDR}));
  EXPECT_EQ(types[1], (std::vector<int>{NAL_AUD, NAL_SLICE}));
  EXPECT_EQ(types[2], (std::vector<int>{NAL_AUD, NAL_SPS, NAL_PPS, NAL_SLICE_IDR}));
  // The first user SEI is the picture's payload, written verbatim.
  EXPECT_EQ(coded[0].payload[3][2], 20);
  EXPECT_EQ(coded[0].payload[3][3], 1);
  // Delimiter: primary_pic_type 0 for I, 1 for P.
  EXPECT_EQ(coded[0].payload[0][1] >> 5, 0);
  EXPECT_EQ(coded[1].payload[0][1] >> 5, 1);
}

TEST_F(Pipeline, SliceRecordsCoverTheFrame) {
  open([](lorv_param_t *p) {
    p->height = 64;
    p->slices = 3;
  });
  ASSERT_GT(encode(0), 0);
  std::vector<std::pair<int, int>> slices;
  for (const lorv_nal_t &n : coded[0].nal)
    if (n.type == NAL_SLICE_IDR) slices.push_back({n.first_mb, n.last_mb});
  // 4 rows of 3 macroblocks in 3 slices ending after rows (4n + 1) / 3 = 1, 3, 4.
  EXPECT_EQ(slices, (std::vector<std::pair<int, int>>{{0, 2}, {3, 8}, {9, 11}}));
  std::vector<int> first;
  for (size_t i = 0; i < coded[0].nal.size(); i++)
    if (coded[0].nal[i].type == NAL_SLICE_IDR) first.push_back(reader_t(coded[0].payload[i]).ue());
  EXPECT_EQ(first, (std::vector<int>{0, 3, 9}));
}

TEST_F(Pipeline, PictureStructureAndMonotonicPts) {
  open([](lorv_param_t *p) { p->vfr_input = 1; });
  ASSERT_GE(encode(0, 0, [](lorv_picture_t *pic) { pic->pic_struct = 12; }), 0);
  ASSERT_GE(encode(1, 0), 0);  // the same PTS again
  while (lorv_encoder_delayed_frames(h) > 0) ASSERT_GT(encode(-1), 0);
  ASSERT_EQ(coded.size(), 2u);
  EXPECT_EQ(coded[0].out.pic_struct, PIC_STRUCT_PROGRESSIVE) << "12 is automatic";
  int monotonic = 0;
  for (const std::string &w : warnings) monotonic += w == "non-strictly-monotonic PTS\n";
  EXPECT_EQ(monotonic, 1);
}

}  // namespace

namespace {

// Every allocation of an encode and of its close may fail: the call that
// meets it returns -1, and closing afterwards leaks nothing (the sanitizer
// build checks).
// With B-frames a failure also leaves frames decided but not yet coded.
TEST_F(Pipeline, AllocationFailuresDuringEncoding) {
  param.log_level = LORV_LOG_NONE;
  for (int bframes : {0, 2}) {
    SCOPED_TRACE(bframes ? "B-frames" : "no B-frames");
    param.bframes = bframes;
    int failures = 0, n = 1;
    for (; n < 400; n++) {
      open();
      lorv_mem_fail_after(n);
      int result = 0;
      for (int f = 0; f < 4 && result >= 0; f++) result = encode(f);
      while (result >= 0 && lorv_encoder_delayed_frames(h) > 0) result = encode(-1);
      lorv_encoder_close(h);
      lorv_mem_fail_after(0);
      h = nullptr;
      coded.clear();
      if (result >= 0) break;
      failures++;
    }
    EXPECT_GT(failures, 0) << "an encode allocates";
    EXPECT_LT(n, 400) << "an allocation that keeps failing";
  }
}

}  // namespace

namespace {

// cabac_init_idc picks the P/B context tables: the I frame is the same
// whatever it says, the P frames are not (the decoder check of the stream
// matrix covers the tables themselves).
TEST_F(Pipeline, CabacInitIdcChoosesTheTablesOfPAndBSlicesOnly) {
  std::vector<std::vector<uint8_t>> frames[3];
  for (int idc = 0; idc < 3; idc++) {
    lorv_encoder_close(h);
    h = nullptr;
    coded.clear();
    open([idc](lorv_param_t *p) {
      p->cabac = 1;
      p->cabac_idc = idc;
    });
    for (int n = 0; n < 3; n++) ASSERT_GT(encode(n), 0);
    for (const coded_t &c : coded)
      for (size_t i = 0; i < c.nal.size(); i++)
        if (c.nal[i].type == NAL_SLICE || c.nal[i].type == NAL_SLICE_IDR) frames[idc].push_back(c.payload[i]);
    ASSERT_EQ(frames[idc].size(), 3u);
  }
  for (int idc = 1; idc < 3; idc++) {
    EXPECT_EQ(frames[idc][0], frames[0][0]) << "the I slice depends on cabac_init_idc " << idc;
    EXPECT_NE(frames[idc][1], frames[0][1]) << "the P slice ignores cabac_init_idc " << idc;
  }
}

}  // namespace
