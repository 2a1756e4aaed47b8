// Defaults of the parameter block and the picture record, and the default log function.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "api/lorv.h"
#include "dsp/cpu.h"

namespace {

// Checks the values that lorv_param_default and lorv_picture_init write, and the line that
// lorv_log_default prints. The parameter tests share dirty_default, which fills a block with a
// byte pattern before the defaults are set, so a field that was skipped shows up as a mismatch.
// Integer and float fields are compared through two tables with one row per field; pointers, texts
// and matrices are compared one by one.
struct int_default {
  const char *field;
  std::function<long long(const lorv_param_t &)> get;
  long long value;
};

// The field name is used twice, as text for the failure message and as the member the lambda
// reads, so the two cannot drift apart. Widening to long long lets one table hold signed and
// unsigned fields: an unsigned 0xFFFFFFFF stays 4294967295 and does not pass for -1.
#define F(name, v) {#name, [](const lorv_param_t &p) { return (long long)p.name; }, v}

const int_default int_defaults[] = {
    F(threads, 0),        F(lookahead_threads, 0), F(sliced_threads, 0), F(deterministic, 1),
    F(cpu_independent, 0), F(sync_lookahead, -1),  F(width, 0),          F(height, 0),
    F(csp, 1),            F(level_idc, -1),        F(frame_total, 0),    F(nal_hrd, 0),
    F(sar_height, 0),     F(sar_width, 0),         F(overscan, 0),       F(videoformat, 5),
    F(fullrange, -1),     F(colorprim, 2),         F(transfer, 2),       F(colormatrix, -1),
    F(chromaloc, 0),      F(ref, 3),               F(dpb_size, 0),       F(keyint, 250),
    F(keyint_min, 0),     F(scenecut, 40),         F(intra_refresh, 0),  F(bframes, 3),
    F(b_adapt, 1),        F(b_bias, 0),            F(b_pyramid, 2),      F(open_gop, 0),
    F(bluray_compat, 0),  F(deblock, 1),           F(deblock_alpha, 0),  F(deblock_beta, 0),
    F(cabac, 1),          F(cabac_idc, 0),         F(interlaced, 0),     F(constrained_intra, 0),
    F(cqm, 0),            F(log_level, 2),         F(visualize, 0),      F(full_recon, 0),
    F(analyse_intra, 0x3), F(analyse_inter, 0x113), F(dct8x8, 1),        F(weightp, 2),
    F(weightb, 1),        F(direct, 1),            F(chroma_qp_offset, 0), F(me, 1),
    F(me_range, 16),      F(mv_range, -1),         F(mv_range_thread, -1), F(subme, 7),
    F(chroma_me, 1),      F(mixed_refs, 1),        F(trellis, 1),        F(fast_pskip, 1),
    F(dct_decimate, 1),   F(nr, 0),                F(psy, 1),            F(mb_info, 0),
    F(deadzone_inter, 21), F(deadzone_intra, 11),  F(psnr, 0),           F(ssim, 0),
    F(rc_method, 1),      F(qp, 23),               F(qpmin, 0),          F(qpmax, 69),
    F(qpstep, 4),         F(bitrate, 0),           F(vbv_maxrate, 0),    F(vbv_bufsize, 0),
    F(aq_mode, 1),        F(mbtree, 1),            F(rc_lookahead, 40),  F(stat_write, 0),
    F(stat_read, 0),      F(zone_count, 0),        F(crop_left, 0),      F(crop_top, 0),
    F(crop_right, 0),     F(crop_bottom, 0),       F(frame_packing, -1), F(aud, 0),
    F(repeat_headers, 1), F(annexb, 1),            F(sps_id, 0),         F(vfr_input, 1),
    F(pulldown, 0),       F(fps_num, 25),          F(fps_den, 1),        F(timebase_num, 0),
    F(timebase_den, 0),   F(tff, 1),               F(pic_struct, 0),     F(fake_interlaced, 0),
    F(slice_max_size, 0), F(slice_max_mbs, 0),     F(slices, 0),
};
#undef F

// One pointer-to-member type is enough here because the listed fields are all float, whereas the
// integer table goes through a getter so that fields of different types fit.
struct float_default {
  const char *field;
  float lorv_param_t::*member;
  float value;
};

const float_default float_defaults[] = {
    {"psy_rd", &lorv_param_t::psy_rd, 1.0f},   {"psy_trellis", &lorv_param_t::psy_trellis, 0.0f},
    {"crf", &lorv_param_t::crf, 23.0f},        {"crf_max", &lorv_param_t::crf_max, 0.0f},
    {"ratetol", &lorv_param_t::ratetol, 1.0f}, {"vbv_init", &lorv_param_t::vbv_init, 0.9f},
    {"ipratio", &lorv_param_t::ipratio, 1.4f}, {"pbratio", &lorv_param_t::pbratio, 1.3f},
    {"aq_strength", &lorv_param_t::aq_strength, 1.0f}, {"qcomp", &lorv_param_t::qcomp, 0.6f},
    {"qblur", &lorv_param_t::qblur, 0.5f},     {"cplxblur", &lorv_param_t::cplxblur, 20.0f},
};

// A block full of garbage first, so that "cleared, then defaults" is what is checked.
lorv_param_t dirty_default() {
  lorv_param_t p;
  // The fill leaves no byte at zero, so fields whose default is 0 are really tested: without it,
  // memory that happened to be zero already would pass.
  memset(&p, 0xA5, sizeof(p));
  lorv_param_default(&p);
  return p;
}

}  // namespace

TEST(ApiDefaults, IntegerFields) {
  lorv_param_t p = dirty_default();
  for (const int_default &d : int_defaults) EXPECT_EQ(d.get(p), d.value) << d.field;
}

TEST(ApiDefaults, FloatFieldsAreTheNearestSinglePrecisionValues) {
  lorv_param_t p = dirty_default();
  // The comparison is exact, with no tolerance. The table holds floats as well, since 0.9f and the
  // double 0.9 are different values and would not compare equal.
  for (const float_default &d : float_defaults) EXPECT_EQ(p.*d.member, d.value) << d.field;
}

TEST(ApiDefaults, PointersTextsAndMatrices) {
  lorv_param_t p = dirty_default();
  EXPECT_EQ(p.cpu, detect_capabilities());
  EXPECT_STREQ(p.psz_stat_in, "lorv_2pass.log");
  EXPECT_STREQ(p.psz_stat_out, "lorv_2pass.log");
  EXPECT_EQ(p.cqm_file, nullptr);
  EXPECT_EQ(p.dump_yuv, nullptr);
  EXPECT_EQ(p.zones, nullptr);
  EXPECT_EQ(p.zone_list, nullptr);
  EXPECT_EQ(p.log_callback, &lorv_log_default);
  EXPECT_EQ(p.log_private, nullptr);
  EXPECT_EQ(p.param_free, nullptr);
  EXPECT_EQ(p.nalu_process, nullptr);
  // With no owned texts on record there is nothing to release, which is why the tests here end
  // without lorv_param_cleanup.
  EXPECT_EQ(p.owned_strings, nullptr);
  const uint8_t *matrices[] = {p.cqm_4iy, p.cqm_4py, p.cqm_4ic, p.cqm_4pc};
  for (const uint8_t *m : matrices)
    for (int i = 0; i < 16; i++) EXPECT_EQ(m[i], 16);
  const uint8_t *matrices8[] = {p.cqm_8iy, p.cqm_8py, p.cqm_8ic, p.cqm_8pc};
  for (const uint8_t *m : matrices8)
    for (int i = 0; i < 64; i++) EXPECT_EQ(m[i], 16);
}

TEST(ApiDefaults, PictureInitClearsEverything) {
  lorv_picture_t pic;
  memset(&pic, 0x5A, sizeof(pic));
  lorv_picture_init(&pic);
  lorv_picture_t zero;
  memset(&zero, 0, sizeof(zero));
  // Compares the whole records, padding included, so a padding byte still holding 0x5A fails too.
  // The checks after it confirm that zero bytes read as pts 0, a null param and FRAME_TYPE_AUTO.
  EXPECT_EQ(memcmp(&pic, &zero, sizeof(pic)), 0);
  EXPECT_EQ(pic.pts, 0);
  EXPECT_EQ(pic.param, nullptr);
  EXPECT_EQ(pic.type, FRAME_TYPE_AUTO);
}

namespace {
// lorv_log_default takes a va_list, so this variadic wrapper builds one from ordinary arguments.
void call_log(int level, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  lorv_log_default(nullptr, level, fmt, args);
  va_end(args);
}
}  // namespace

// Levels 0 to 3 each have a word of their own; 4 and -1 lie just outside that range, one on either
// side, and both must print unknown.
TEST(ApiDefaults, LogFunctionPrefixesTheLevelWord) {
  const struct {
    int level;
    const char *expected;
  } cases[] = {
      {0, "lorv [error]: x=7\n"},   {1, "lorv [warning]: x=7\n"}, {2, "lorv [info]: x=7\n"},
      {3, "lorv [debug]: x=7\n"},   {4, "lorv [unknown]: x=7\n"}, {-1, "lorv [unknown]: x=7\n"},
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStderr();
    call_log(c.level, "x=%d\n", 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected) << c.level;
  }
}
