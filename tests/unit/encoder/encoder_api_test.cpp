// The encoder's public calls: headers, parameters, reconfiguration,
// the not-yet-available frame path, and allocation failures.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/mem.h"
#include "encoder/syntax/sei.h"
#include "tests/unit/encoder/encoder_fixture.h"

using lorv_test::EncoderFixture;

namespace {

using Bytes = std::vector<uint8_t>;

// Decoder side of emulation prevention (clause 7.4.1).
Bytes unescape(const uint8_t *p, size_t n) {
  Bytes out;
  int zeros = 0;
  for (size_t i = 0; i < n; i++) {
    // A 3 behind two zeros is the inserted byte and is dropped: 00 00 03 01 comes out as 00 00 01.
    // The count restarts there, so in 00 00 03 00 00 03 both threes go.
    if (zeros >= 2 && p[i] == 0x03) {
      zeros = 0;
      continue;
    }
    out.push_back(p[i]);
    zeros = p[i] == 0 ? zeros + 1 : 0;
  }
  return out;
}

class EncoderApi : public EncoderFixture {};

TEST_F(EncoderApi, HeadersAreFramedParameterSetsAndVersion) {
  ASSERT_NE(open(), nullptr);
  lorv_nal_t *nal = nullptr;
  // Starts at -1 so that a call which never sets the count fails the check below.
  int count = -1;
  int size = lorv_encoder_headers(h, &nal, &count);
  ASSERT_EQ(count, 3);
  const int types[3] = {NAL_SPS, NAL_PPS, NAL_SEI};
  const int refs[3] = {3, 3, 0};
  // Start code lengths: 00 00 00 01 before the two parameter sets, 00 00 01 before the SEI unit.
  const int prefix[3] = {4, 4, 3};
  int total = 0;
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(nal[i].type, types[i]);
    EXPECT_EQ(nal[i].ref_idc, refs[i]);
    EXPECT_EQ(nal[i].long_startcode, prefix[i] == 4);
    // total holds the sizes of the units before this one, so each payload must begin exactly where
    // the previous one ended.
    EXPECT_EQ(nal[i].payload, nal[0].payload + total) << "units lie back to back";
    const uint8_t *p = nal[i].payload;
    for (int k = 0; k < prefix[i] - 1; k++) EXPECT_EQ(p[k], 0);
    EXPECT_EQ(p[prefix[i] - 1], 1);
    // The header byte carries ref_idc in bits 5 and 6 and the type in the low five bits. An SPS
    // with ref_idc 3 and type 7 gives 0x67.
    EXPECT_EQ(p[prefix[i]], refs[i] << 5 | types[i]);
    total += nal[i].payload_size;
  }
  EXPECT_EQ(size, total);

  // The SPS unit carries exactly what the SPS writer produces.
  alignas(16) uint8_t buf[512];
  bit_writer_t s;
  bs_init(&s, buf, sizeof(buf));
  sps_write(&s, &h->seq.sps);
  // Five bytes are skipped: the 4-byte start code and the header byte. The rest has to be
  // unescaped first, because the writer's own buffer holds no emulation prevention bytes.
  Bytes raw = unescape(nal[0].payload + 5, (size_t)nal[0].payload_size - 5);
  EXPECT_EQ(raw, Bytes(buf, buf + bs_pos(&s) / 8));
  EXPECT_EQ(raw[0], 100);  // High
  EXPECT_EQ(raw[2], 30);   // level 3.0
  // The version text is in the third unit.
  std::string sei(nal[2].payload, nal[2].payload + nal[2].payload_size);
  EXPECT_NE(sei.find("core 1"), std::string::npos);

  // A second call gives the same bytes.
  Bytes first(nal[0].payload, nal[0].payload + size);
  // The first result was copied out, so the comparison holds even if this call writes into the
  // same storage again.
  ASSERT_EQ(lorv_encoder_headers(h, &nal, &count), size);
  EXPECT_EQ(Bytes(nal[0].payload, nal[0].payload + size), first);
}

TEST_F(EncoderApi, HeadersWithSizePrefixes) {
  ASSERT_NE(open([](lorv_param_t *p) { p->annexb = 0; }), nullptr);
  lorv_nal_t *nal;
  int count;
  ASSERT_GT(lorv_encoder_headers(h, &nal, &count), 0);
  for (int i = 0; i < count; i++) {
    const uint8_t *p = nal[i].payload;
    // With annexb off, four bytes of big-endian length stand in place of the start code. The
    // length leaves itself out: 00 00 00 1A announces 26 bytes in a unit whose payload_size is 30.
    // The header byte then follows at p[4].
    uint32_t length = (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
    EXPECT_EQ((int)length + 4, nal[i].payload_size);
    EXPECT_EQ(p[4] & 0x1f, nal[i].type);
  }
}

// see_unit ignores its private pointer and reaches the list through this global. It points to a
// vector on the test's stack, so it has to be set before the encoder can call back.
std::vector<Bytes> *seen_units;
void see_unit(lorv_t *, lorv_nal_t *nal, void *) { seen_units->emplace_back(nal->payload, nal->payload + nal->payload_size); }

TEST_F(EncoderApi, HeadersThroughTheUnitCallback) {
  std::vector<Bytes> seen;
  seen_units = &seen;
  // see_unit appends without a lock, hence a single thread here; see_slice below is the locking
  // counterpart.
  ASSERT_NE(open([](lorv_param_t *p) { p->threads = 1, p->nalu_process = see_unit; }), nullptr);
  lorv_nal_t *nal;
  int count;
  int size = lorv_encoder_headers(h, &nal, &count);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(size, (int)(seen[0].size() + seen[1].size() + seen[2].size()));
  EXPECT_EQ(seen[2][0], SEI_USER_DATA_UNREGISTERED);  // raw payload, no header byte
}

// With slice threads the callback comes from the band workers, at once.
std::vector<Bytes> *seen_slices;
// Guards the appends to seen_slices. The test itself reads the list without it, after the drain
// loop has ended.
std::mutex seen_lock;
void see_slice(lorv_t *, lorv_nal_t *nal, void *) {
  // Headers and SEI units are left out because the list this is compared with holds slices only.
  if (nal->type != NAL_SLICE && nal->type != NAL_SLICE_IDR) return;
  std::lock_guard<std::mutex> hold(seen_lock);
  seen_slices->emplace_back(nal->payload, nal->payload + nal->payload_size);
}

// Sliced threads with CABAC at quantiser 1: the picture needs
// cabac_zero_words, known only once every band is done, at the end of its
// last slice. The unit callback sees every slice as it is in the frame's
// list, the last one with its padding (it once saw it without).
TEST_F(EncoderApi, UnitCallbackSeesFinalSlicesOfSlicedThreads) {
  std::vector<Bytes> seen;
  seen_slices = &seen;
  ASSERT_NE(open([](lorv_param_t *p) {
              // 256 lines are 16 macroblock rows, which leaves room for the four slices checked
              // below.
              p->width = 48, p->height = 256;
              static const char *const options[][2] = {{"threads", "4"}, {"sliced-threads", "1"}, {"qp", "1"},
                                                       {"subme", "1"},   {"8x8dct", "0"},         {"bframes", "0"}};
              for (const auto &o : options) ASSERT_EQ(lorv_param_parse(p, o[0], o[1]), 0) << o[0];
              p->nalu_process = see_slice;
            }),
            nullptr);
  // The case depends on several bands ending on their own, so the slice count in effect is checked
  // before any picture goes in.
  ASSERT_EQ(eff.slices, 4);
  // For 4:2:0 at 48 x 256 each chroma plane is 24 x 128. One buffer serves as both chroma planes.
  std::vector<uint8_t> y(48 * 256), uv(24 * 128);
  // A fixed seed makes the noise the same on every run. Noise barely compresses, and at quantiser
  // 1 that makes the slices large enough to call for padding.
  uint32_t seed = 7;
  std::vector<Bytes> slices;
  // The first three turns send pictures; later turns pass null to drain, for as long as the
  // encoder still holds delayed frames.
  for (int frame = 0; frame < 3 || lorv_encoder_delayed_frames(h) > 0; frame++) {
    lorv_picture_t pic, out;
    lorv_picture_init(&pic);
    if (frame < 3) {
      for (uint8_t &v : y) v = (uint8_t)((seed = seed * 1103515245 + 12345) >> 24);
      for (uint8_t &v : uv) v = (uint8_t)((seed = seed * 1103515245 + 12345) >> 24);
      pic.img.csp = LORV_CSP_I420;
      pic.img.planes = 3;
      pic.img.plane[0] = y.data(), pic.img.stride[0] = 48;
      pic.img.plane[1] = pic.img.plane[2] = uv.data(), pic.img.stride[1] = pic.img.stride[2] = 24;
      pic.pts = frame;
    }
    lorv_nal_t *nal;
    int count = 0;
    ASSERT_GE(lorv_encoder_encode(h, &nal, &count, frame < 3 ? &pic : nullptr, &out), 0) << all_log();
    for (int i = 0; i < count; i++)
      if (nal[i].type == NAL_SLICE_IDR || nal[i].type == NAL_SLICE)
        slices.emplace_back(nal[i].payload, nal[i].payload + nal[i].payload_size);
    // Bounds the loop, so that an encoder whose delay never reaches zero fails the test and does
    // not hang it.
    ASSERT_LT(frame, 20);
  }
  // Three pictures of four slices each make 12.
  ASSERT_GE(slices.size(), 12u);
  // Bands end in any order; the callback sees each slice once, as final.
  std::sort(slices.begin(), slices.end());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, slices);
  int zero_padded = 0;
  // An unpadded unit ends in a byte that holds the stop bit, so it cannot end in zero. Two zero
  // bytes at the end therefore mark padding.
  for (const Bytes &u : slices) zero_padded += u.size() > 6 && !u[u.size() - 1] && !u[u.size() - 2];
  EXPECT_GT(zero_padded, 0) << "no picture needed cabac_zero_words: the case shows nothing";
}

// Draining an encoder that never had a picture gives nothing at once; a
// picture of another colour space is refused.
TEST_F(EncoderApi, EmptyDrainAndARefusedPicture) {
  ASSERT_NE(open(), nullptr);
  lorv_nal_t *nal;
  // Not zero at the start, so the check for 0 shows that the call wrote the count.
  int count = 7;
  lorv_picture_t out;
  EXPECT_EQ(lorv_encoder_delayed_frames(h), 0);
  EXPECT_EQ(lorv_encoder_encode(h, &nal, &count, nullptr, &out), 0);
  EXPECT_EQ(count, 0);
  lorv_picture_t pic;
  lorv_picture_init(&pic);
  // The picture is only initialised and names no colour space, which is enough for the refusal.
  EXPECT_EQ(lorv_encoder_encode(h, &nal, &count, &pic, &out), -1);
  EXPECT_TRUE(logged(LORV_LOG_ERROR, "Invalid input colorspace\n")) << all_log();
  // A refused picture must not be queued, or a later drain would wait for it.
  EXPECT_EQ(lorv_encoder_delayed_frames(h), 0);
}

// The hook gets nothing but the block's address, so it notes it in a global. It frees nothing,
// since the block in the test lives on the stack.
lorv_param_t *freed_block;
void free_block(void *p) { freed_block = (lorv_param_t *)p; }

TEST_F(EncoderApi, TheCallersBlockIsCopied) {
  char stats[64] = "first.log";
  lorv_param_t p = param;
  p.psz_stat_out = stats;
  p.param_free = free_block;
  freed_block = nullptr;
  // Calls the library directly because the fixture's open() passes a copy of its own, whose
  // address the hook could not be compared with. Storing the result in h leaves the closing to
  // TearDown.
  h = lorv_encoder_open(&p);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(freed_block, &p);
  // Both the block and the string it points to change after open; neither change may show in the
  // encoder's settings, where ref keeps its default of 3.
  p.ref = 9;
  strcpy(stats, "changed.log");
  lorv_encoder_parameters(h, &eff);
  EXPECT_EQ(eff.ref, 3);
  EXPECT_STREQ(eff.psz_stat_out, "first.log");
  EXPECT_NE(eff.psz_stat_out, stats);
}

TEST_F(EncoderApi, DumpFileIsCreatedEmpty) {
  char name[] = "/tmp/lorv_dump_XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // The file starts with three bytes, so a size of 0 later proves that open emptied it and did not
  // just find it empty.
  ASSERT_EQ(write(fd, "old", 3), 3);
  close(fd);
  param.dump_yuv = name;
  ASSERT_NE(open(), nullptr) << all_log();
  struct stat st;
  ASSERT_EQ(stat(name, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  unlink(name);
}

// One run of Reconfig: at_open adjusts the opening block and may be null for the defaults, change
// edits a copy of the settings in effect, check receives the settings read back afterwards, and
// result is the expected return code.
struct ReconfigCase {
  const char *name;
  std::function<void(lorv_param_t *)> at_open, change;
  std::function<void(const lorv_param_t &)> check;
  int result;
};

TEST_F(EncoderApi, Reconfig) {
  const ReconfigCase cases[] = {
      {"copies what may change between frames", nullptr,
       [](lorv_param_t *p) { p->me_range = 8, p->trellis = 2, p->crf = 30, p->deblock_alpha = 2, p->bframes = 0; },
       [](const lorv_param_t &e) {
         EXPECT_EQ(e.me_range, 8);
         EXPECT_EQ(e.trellis, 2);
         EXPECT_EQ(e.crf, 30);
         EXPECT_EQ(e.deblock_alpha, 2);
         EXPECT_EQ(e.bframes, 3) << "not a reconfigurable setting";
       },
       0},
      {"never more references than at open", nullptr, [](lorv_param_t *p) { p->ref = 8; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.ref, 3); }, 0},
      {"scene cuts and subme stay off when off at open",
       [](lorv_param_t *p) { p->scenecut = 0, p->subme = 0; }, [](lorv_param_t *p) { p->scenecut = 40, p->subme = 7; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.scenecut, 0); EXPECT_EQ(e.subme, 0); }, 0},
      {"exhaustive search is not switched on", nullptr, [](lorv_param_t *p) { p->me = LORV_ME_ESA, p->me_range = 32; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.me, LORV_ME_HEX); EXPECT_EQ(e.me_range, 16); }, 0},
      {"VBV changes only when VBV was on",
       nullptr, [](lorv_param_t *p) { p->vbv_maxrate = 1000, p->vbv_bufsize = 1000; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.vbv_maxrate, 0); EXPECT_EQ(e.vbv_bufsize, 0); }, 0},
      {"VBV changes when it stays on",
       [](lorv_param_t *p) { p->vbv_maxrate = 2000, p->vbv_bufsize = 2000; },
       [](lorv_param_t *p) { p->vbv_maxrate = 1000, p->vbv_bufsize = 1500; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.vbv_maxrate, 1000); EXPECT_EQ(e.vbv_bufsize, 1500); }, 0},
      {"an impossible change keeps the previous settings", nullptr,
       [](lorv_param_t *p) { p->crop_left = 700, p->me_range = 8; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.crop_left, 0u); EXPECT_EQ(e.me_range, 16); }, -1},
  };
  for (const ReconfigCase &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(open(c.at_open), nullptr) << all_log();
    // Starting from the effective block means that only the fields touched by change differ from
    // what the encoder already uses.
    lorv_param_t change = eff;
    c.change(&change);
    // An EXPECT, so that check also runs after a refused change. In the last case a crop of 700 in
    // a picture 640 wide returns -1, and me_range must still be 16 although 8 was asked for in the
    // same call.
    EXPECT_EQ(lorv_encoder_reconfig(h, &change), c.result);
    lorv_param_t now;
    lorv_encoder_parameters(h, &now);
    c.check(now);
  }
}

TEST_F(EncoderApi, ReconfigAspectRatioRederivesTheSpsKeepingHrd) {
  ASSERT_NE(open([](lorv_param_t *p) {
              p->rc_method = LORV_RC_ABR, p->bitrate = p->vbv_maxrate = p->vbv_bufsize = 4000;
              p->nal_hrd = LORV_NAL_HRD_VBR;
            }),
            nullptr);
  // Taken by value, because the reconfiguration rewrites the SPS inside the encoder.
  hrd_t hrd = h->seq.sps.vui.hrd;
  // Without a bit rate in it, the later comparison could pass on two empty structures.
  ASSERT_GT(hrd.bit_rate_value, 0);
  lorv_param_t change = eff;
  // 16:22 reduces by 2 to 8:11, the form expected in both the log and the SPS.
  change.sar_width = 16, change.sar_height = 22;
  EXPECT_EQ(lorv_encoder_reconfig(h, &change), 0);
  EXPECT_TRUE(logged(LORV_LOG_DEBUG, "using SAR=8/11\n")) << all_log();
  EXPECT_EQ(h->seq.sps.vui.sar_width, 8);
  EXPECT_EQ(h->seq.sps.vui.sar_height, 11);
  EXPECT_EQ(memcmp(&h->seq.sps.vui.hrd, &hrd, sizeof(hrd)), 0);
}

// Every allocation of open and of the header call may fail: the call fails
// cleanly (the sanitizer build checks that nothing leaks) and a later
// attempt works.
TEST_F(EncoderApi, AllocationFailures) {
  param.log_level = LORV_LOG_NONE;
  int n = 1;
  // Fails the first allocation, then the second and so on, until open succeeds because it makes
  // fewer than n. Passing 0 ends the injection before the encoder is closed.
  for (; n < 1000; n++) {
    lorv_mem_fail_after(n);
    lorv_t *e = lorv_encoder_open(&param);
    lorv_mem_fail_after(0);
    if (e) {
      lorv_encoder_close(e);
      break;
    }
  }
  // Above 1 means that at least one injected failure reached open; below 1000 means that the loop
  // ended by success.
  EXPECT_GT(n, 1);
  EXPECT_LT(n, 1000);

  ASSERT_NE(open(), nullptr);
  lorv_nal_t *nal;
  int count;
  int failures = 0;
  // The same encoder goes through all the failed header calls, so each one has to leave it fit for
  // the next.
  for (int k = 1; k < 20; k++) {
    lorv_mem_fail_after(k);
    int size = lorv_encoder_headers(h, &nal, &count);
    lorv_mem_fail_after(0);
    if (size > 0) break;
    EXPECT_EQ(size, -1);
    failures++;
  }
  EXPECT_GT(failures, 0);
  EXPECT_GT(lorv_encoder_headers(h, &nal, &count), 0);
}

}  // namespace
