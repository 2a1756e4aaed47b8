// Encoder open: repairs with their warnings, refusals with their errors,
// automatic choices and level limits.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include "base/mem.h"
#include "dsp/cpu.h"
#include "tests/unit/encoder/encoder_fixture.h"

using lorv_test::EncoderFixture;

namespace {

using ParamSetup = std::function<void(lorv_param_t *)>;
using Check = std::function<void(const lorv_param_t &)>;

// One row of the repair table. setup edits the parameters before the open, check looks at the
// settings the encoder ends up with, and name goes into SCOPED_TRACE, so it is what identifies the
// row when it fails.
struct RepairCase {
  const char *name;
  ParamSetup setup;
  Check check;
  // Complete log lines, with the newline. An empty list is a claim too: the test then demands that
  // no warning was logged.
  std::vector<const char *> warnings;  // each must be logged at warning level
};

// Adds nothing to the fixture and only gives these tests their own suite name. open(), eff, h,
// param and the log helpers used below are inherited.
class EncoderValidate : public EncoderFixture {};

// Settings that are changed with a message. The table is a function-local static, so it is built
// at the first call and the returned reference stays valid afterwards. A row with several
// conflicts lists one warning for each, and the order in which they are logged is not compared.
const std::vector<RepairCase> &repair_cases() {
  // The figures in the 1080p level row follow from the picture: 120x68 = 8160 macroblocks, 204000
  // a second at 25 fps, and 8160 x 384 x 4 = 12533760 bytes for four frames. In the SAR row one
  // halving turns 1:200000 into 0:100000. The width is gone while the height is still too large
  // for its 16-bit field, so both end as 0.
  static const std::vector<RepairCase> cases = {
      {"VBV with constant QP is dropped",
       [](lorv_param_t *p) { p->rc_method = LORV_RC_CQP, p->vbv_bufsize = 1000, p->vbv_maxrate = 1000; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.vbv_bufsize, 0); EXPECT_EQ(e.vbv_maxrate, 0); },
       {"VBV is incompatible with constant QP, ignored.\n"}},
      {"average bitrate with a buffer and no maxrate becomes CBR",
       [](lorv_param_t *p) { p->rc_method = LORV_RC_ABR, p->bitrate = 1500, p->vbv_bufsize = 2000; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.vbv_maxrate, 1500); }, {"VBV maxrate unspecified, assuming CBR\n"}},
      {"CRF with a buffer and no maxrate drops the buffer", [](lorv_param_t *p) { p->vbv_bufsize = 2000; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.vbv_bufsize, 0); },
       {"VBV bufsize set but maxrate unspecified, ignored\n"}},
      {"maxrate below the average bitrate",
       [](lorv_param_t *p) {
         // A peak of 1000 cannot carry an average of 1500, so the peak is raised to the bitrate.
         // Lowering the bitrate to 1000 instead would fail the check below.
         p->rc_method = LORV_RC_ABR, p->bitrate = 1500, p->vbv_bufsize = 2000, p->vbv_maxrate = 1000;
       },
       [](const lorv_param_t &e) { EXPECT_EQ(e.vbv_maxrate, 1500); },
       {"max bitrate less than average bitrate, assuming CBR\n"}},
      {"maxrate without a buffer", [](lorv_param_t *p) { p->vbv_maxrate = 2000; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.vbv_maxrate, 0); }, {"VBV maxrate specified, but no bufsize, ignored\n"}},
      {"subme 0 with temporal direct", [](lorv_param_t *p) { p->subme = 0, p->direct = LORV_DIRECT_PRED_TEMPORAL; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.direct, LORV_DIRECT_PRED_SPATIAL); },
       {"subme=0 + direct=temporal is not supported\n"}},
      {"intra refresh with a normal pyramid, several references and open GOP",
       [](lorv_param_t *p) { p->intra_refresh = 1, p->b_pyramid = 2, p->ref = 3, p->open_gop = 1; },
       [](const lorv_param_t &e) {
         // Three independent repairs from one open: the normal pyramid falls back to strict, three
         // references to one, and open GOP is switched off. dpb_size is checked too because it
         // must follow the reduced reference count, not the three frames that were asked for.
         EXPECT_EQ(e.b_pyramid, LORV_B_PYRAMID_STRICT); EXPECT_EQ(e.ref, 1); EXPECT_EQ(e.dpb_size, 1);
         EXPECT_EQ(e.open_gop, 0);
       },
       {"b-pyramid normal + intra-refresh is not supported\n", "ref > 1 + intra-refresh is not supported\n",
        "intra-refresh is not compatible with open-gop\n"}},
      {"macroblock-tree without lookahead and with a finite keyint", [](lorv_param_t *p) { p->rc_lookahead = 0; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.mbtree, 0); },
       {"lookaheadless mb-tree requires intra refresh or infinite keyint\n"}},
      {"macroblock-tree without lookahead is fine with an infinite keyint",
       [](lorv_param_t *p) { p->rc_lookahead = 0, p->keyint = LORV_KEYINT_MAX_INFINITE; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.mbtree, 1); }, {}},
      {"PSNR with psy", [](lorv_param_t *p) { p->psnr = 1; }, [](const lorv_param_t &e) { EXPECT_EQ(e.psnr, 1); },
       {"--psnr used with psy on: results will be invalid!\n",
        "--tune psnr should be used if attempting to benchmark psnr!\n"}},
      {"SSIM with psy", [](lorv_param_t *p) { p->ssim = 1; }, [](const lorv_param_t &) {},
       {"--ssim used with psy on: results will be invalid!\n",
        "--tune ssim should be used if attempting to benchmark ssim!\n"}},
      {"PSNR with AQ", [](lorv_param_t *p) { p->psnr = 1, p->psy = 0; }, [](const lorv_param_t &) {},
       {"--psnr used with AQ on: results will be invalid!\n",
        "--tune psnr should be used if attempting to benchmark psnr!\n"}},
      {"SSIM without AQ", [](lorv_param_t *p) { p->ssim = 1, p->psy = 0, p->aq_mode = 0, p->mbtree = 0; },
       [](const lorv_param_t &) {},
       {"--ssim used with AQ off: results will be invalid!\n",
        "--tune ssim should be used if attempting to benchmark ssim!\n"}},
      {"interlaced with exhaustive search and weighted P",
       [](lorv_param_t *p) { p->interlaced = 1, p->me = LORV_ME_ESA, p->weightp = 2; },
       [](const lorv_param_t &e) {
         // The search falls back from exhaustive to multi-hexagon, so the open succeeds with a
         // weaker method and is not refused.
         EXPECT_EQ(e.me, LORV_ME_UMH);
         // -1 is a mode here, not a failure. The requested 2 is lost to interlacing, yet the value
         // does not drop to 0. The clamp table reaches the same -1 from a request of 0.
         EXPECT_EQ(e.weightp, -1);  // duplicate-frame weighting stays, with mbtree and psy
         // Not requested by setup: it is switched on as a consequence of interlaced coding.
         EXPECT_EQ(e.pic_struct, 1);
       },
       {"interlace + me=esa is not implemented\n", "interlace + weightp is not implemented\n"}},
      {"NAL HRD without VBV", [](lorv_param_t *p) { p->nal_hrd = LORV_NAL_HRD_VBR; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.nal_hrd, LORV_NAL_HRD_NONE); },
       {"NAL HRD parameters require VBV parameters\n"}},
      {"CBR HRD with a variable bitrate",
       [](lorv_param_t *p) {
         // The buffer and peak rate are valid, so HRD signalling can stay. Only the peak of 2000
         // against an average of 1000 rules out CBR, hence the step down to VBR and not to none as
         // in the row before, which has no buffer.
         p->rc_method = LORV_RC_ABR, p->bitrate = 1000, p->vbv_maxrate = 2000, p->vbv_bufsize = 2000;
         p->nal_hrd = LORV_NAL_HRD_CBR;
       },
       [](const lorv_param_t &e) { EXPECT_EQ(e.nal_hrd, LORV_NAL_HRD_VBR); }, {"CBR HRD requires constant bitrate\n"}},
      {"a SAR that halves to zero", [](lorv_param_t *p) { p->sar_width = 1, p->sar_height = 200000; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.sar_width, 0); EXPECT_EQ(e.sar_height, 0); },
       {"cannot create valid sample aspect ratio\n"}},
      {"a level too small for the picture (advisory)",
       [](lorv_param_t *p) { p->width = 1920, p->height = 1080, p->level_idc = 30; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.level_idc, 30); },
       {"frame MB size (120x68) > level limit (1620)\n",
        "DPB size (4 frames, 12533760 bytes) > level limit (0 frames, 3110400 bytes)\n",
        "MB rate (204000) > level limit (40500)\n"}},
      {"VBV and interlacing above the level (advisory)",
       [](lorv_param_t *p) {
         // 352x288 is 396 macroblocks, which level 2 still allows, so the warnings come from the
         // other settings. The bitrate limit is 2000 x 1.25 = 2500, the factor being that of the
         // High profile. Bitrate and maxrate are equal to keep the repair for a maxrate below the
         // average out of this row.
         p->level_idc = 20, p->width = 352, p->height = 288, p->interlaced = 1, p->rc_method = LORV_RC_ABR;
         p->bitrate = p->vbv_maxrate = 3000, p->vbv_bufsize = 3000, p->mv_range = 200;
       },
       [](const lorv_param_t &) {},
       {"VBV bitrate (3000) > level limit (2500)\n", "VBV buffer (3000) > level limit (2500)\n",
        "MV range (200) > level limit (128)\n", "interlaced (1) > level limit (0)\n"}},
  };
  return cases;
}

// Opens one encoder per row, then compares settings and log. A failed open ends the whole test,
// because eff would say nothing about that row. Wrong values and missing lines are only EXPECT
// failures, so the rows after them still run.
TEST_F(EncoderValidate, RepairsWithWarnings) {
  for (const RepairCase &c : repair_cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(open(c.setup), nullptr) << all_log();
    c.check(eff);
    // The level is part of the lookup: the right text logged as an error or as information counts
    // as missing. Further warnings in the same row go unnoticed, since only the listed ones are
    // searched for.
    for (const char *w : c.warnings) EXPECT_TRUE(logged(LORV_LOG_WARNING, w)) << w << "\nlog:\n" << all_log();
    // Without this branch a row with an empty list would pass whatever the encoder logged. The
    // infinite keyint row needs it to show that its combination is accepted silently.
    if (c.warnings.empty()) {
      EXPECT_EQ(at_level(LORV_LOG_WARNING).size(), 0u) << all_log();
    }
  }
}

// Like RepairCase but without messages. The test for this table does not look at the log, so a row
// whose adjustment is reported to the user belongs in the repair table.
struct ClampCase {
  const char *name;
  ParamSetup setup;
  Check check;
};

// Settings brought into range or switched off because of others. Rows rely on the fixture's
// defaults for whatever setup leaves alone. The row on psy and the chroma QP changes nothing at
// all and still expects -2, so a changed default can break rows that never mention it.
const std::vector<ClampCase> &clamp_cases() {
  // Some expected values by hand: 720 lines are 45 macroblock rows, so at most 45 slices, and
  // interlaced coding works on row pairs, 45 / 2 rounded up to 23. A minimum keyint of 200 is cut
  // to 250 / 2 + 1 = 126. A SAR of 65537:3 does not fit 16 bits and is halved in integers to
  // 32768:1.
  static const std::vector<ClampCase> cases = {
      {"keyint 0 becomes 1 and switches intra refresh and weighted P off",
       [](lorv_param_t *p) { p->keyint = 0, p->intra_refresh = 1, p->weightp = 2; },
       [](const lorv_param_t &e) {
         // With a keyint of 1 each frame is a keyframe, so the tools that depend on P-frames,
         // B-frames or a run of frames go off with it. bframes and mbtree are not touched by
         // setup; they must follow from the keyint alone.
         EXPECT_EQ(e.keyint, 1); EXPECT_EQ(e.intra_refresh, 0); EXPECT_EQ(e.weightp, 0); EXPECT_EQ(e.bframes, 0);
         EXPECT_EQ(e.mbtree, 0);
       }},
      {"frame packing above 5", [](lorv_param_t *p) { p->frame_packing = 9; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.frame_packing, 5); }},
      {"CRF above 51", [](lorv_param_t *p) { p->crf = 60; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.crf, 51); EXPECT_EQ(e.qp, 51); }},
      {"CRF 0.5 is lossless",
       [](lorv_param_t *p) { p->crf = 0.5f, p->cqm = LORV_CQM_JVT, p->trellis = 2, p->nr = 100, p->cabac = 0, p->subme = 5; },
       [](const lorv_param_t &e) {
         // A CRF this low ends at quantiser 0, which is lossless for 8-bit video. Rate control
         // therefore becomes constant QP. setup asks for a matrix, trellis and noise reduction on
         // purpose, to show that they are dropped.
         EXPECT_EQ(e.qp, 0); EXPECT_EQ(e.rc_method, LORV_RC_CQP); EXPECT_EQ(e.cqm, LORV_CQM_FLAT);
         EXPECT_EQ(e.bframes, 0); EXPECT_EQ(e.trellis, 0); EXPECT_EQ(e.nr, 0); EXPECT_EQ(e.psy, 0);
         // A ratio of 1 shifts the quantiser by 6 log2(1) = 0, so I-frames and B-frames stay at 0
         // along with P-frames. Any larger pbratio would take B-frames out of lossless coding.
         EXPECT_EQ(e.ipratio, 1); EXPECT_EQ(e.pbratio, 1); EXPECT_EQ(e.fast_pskip, 0); EXPECT_EQ(e.dct8x8, 0);
         // The chroma offset has to be 0 as well, and the range closes to 0..0, so that nothing
         // can move the quantiser away from lossless.
         EXPECT_EQ(e.chroma_qp_offset, 0); EXPECT_EQ(e.qpmin, 0); EXPECT_EQ(e.qpmax, 0);
       }},
      {"constant QP spans the I and B quantisers",
       [](lorv_param_t *p) { p->rc_method = LORV_RC_CQP, p->qp = 26; },
       [](const lorv_param_t &e) {
         // 26 - 6 log2(1.4) = 23.09, 26 + 6 log2(1.3) = 28.27
         EXPECT_EQ(e.qpmin, 23); EXPECT_EQ(e.qpmax, 29); EXPECT_EQ(e.aq_mode, 0); EXPECT_EQ(e.mbtree, 0);
       }},
      {"quantiser limits", [](lorv_param_t *p) { p->qpmin = 60, p->qpmax = 80, p->qpstep = 1; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.qpmax, 69); EXPECT_EQ(e.qpmin, 60); EXPECT_EQ(e.qpstep, 2); }},
      {"qpmin above qpmax", [](lorv_param_t *p) { p->qpmin = 40, p->qpmax = 30; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.qpmin, 30); }},
      {"1280x720 asks for 100 slices", [](lorv_param_t *p) { p->width = 1280, p->height = 720, p->slices = 100; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.slices, 45); }},
      {"1280x720 interlaced asks for 100 slices",
       [](lorv_param_t *p) { p->width = 1280, p->height = 720, p->slices = 100, p->interlaced = 1; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.slices, 23); }},
      {"slice limits replace the slice count", [](lorv_param_t *p) { p->slices = 4, p->slice_max_size = 1500; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.slices, 0); }},
      {"blu-ray restrictions", [](lorv_param_t *p) { p->bluray_compat = 1, p->bframes = 5, p->ref = 8; },
       [](const lorv_param_t &e) {
         // Five B-frames are cut to three and eight references to six. The other values are
         // checked although setup never sets them: the one compatibility switch has to bring them
         // along.
         EXPECT_EQ(e.bframes, 3); EXPECT_EQ(e.ref, 6); EXPECT_EQ(e.aud, 1); EXPECT_EQ(e.b_pyramid, 1);
         EXPECT_EQ(e.keyint_min, 1); EXPECT_EQ(e.weightp, 1);
       }},
      {"keyint_min from the frame rate",
       [](lorv_param_t *p) { p->keyint = 250, p->keyint_min = 0, p->fps_num = 30000, p->fps_den = 1001; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.keyint_min, 25); }},
      {"keyint_min above keyint / 2 + 1", [](lorv_param_t *p) { p->keyint = 250, p->keyint_min = 200; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.keyint_min, 126); }},
      {"B-frames limited by keyint", [](lorv_param_t *p) { p->bframes = 5, p->keyint = 3; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.bframes, 2); }},
      {"B-frames at most 16", [](lorv_param_t *p) { p->bframes = 20; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.bframes, 16); }},
      {"a pyramid needs two B-frames", [](lorv_param_t *p) { p->bframes = 1; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.b_pyramid, 0); }},
      {"no B-frames: no B-frame settings",
       [](lorv_param_t *p) { p->bframes = 0, p->open_gop = 1; },
       [](const lorv_param_t &e) {
         // Without B-frames there is nothing to place, predict or weight. Open GOP goes too, since
         // the frames that cross its keyframe are B-frames. setup requests it explicitly so that
         // the 0 is a real change.
         EXPECT_EQ(e.b_adapt, 0); EXPECT_EQ(e.direct, 0); EXPECT_EQ(e.weightb, 0); EXPECT_EQ(e.open_gop, 0);
       }},
      {"lookahead at most 250 frames", [](lorv_param_t *p) { p->rc_lookahead = 300, p->keyint = 1000; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.rc_lookahead, 250); }},
      {"lookahead at most keyint", [](lorv_param_t *p) { p->rc_lookahead = 60, p->keyint = 30; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.rc_lookahead, 30); }},
      {"lookahead may cover the VBV buffer",
       [](lorv_param_t *p) {
         // The buffer lasts 4000 / 1000 = 4 seconds, or 100 frames, which is more than the keyint
         // of 30. The limit becomes the larger of the two, and the requested 60 survives. The row
         // before has the same lookahead and keyint but no buffer, and gets 30.
         p->rc_lookahead = 60, p->keyint = 30, p->vbv_bufsize = 4000, p->vbv_maxrate = 1000;  // 4 s at 25 fps
       },
       [](const lorv_param_t &e) { EXPECT_EQ(e.rc_lookahead, 60); }},
      {"diamond and hexagon search at most 16", [](lorv_param_t *p) { p->me = LORV_ME_HEX, p->me_range = 64; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.me_range, 16); }},
      {"multi-hexagon range up to 1024", [](lorv_param_t *p) { p->me = LORV_ME_UMH, p->me_range = 2000; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.me_range, 1024); }},
      {"transformed exhaustive needs subme 2", [](lorv_param_t *p) { p->me = LORV_ME_TESA, p->subme = 1; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.me, LORV_ME_ESA); }},
      {"unknown search method", [](lorv_param_t *p) { p->me = 9; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.me, LORV_ME_HEX); }},
      {"mixed references need two", [](lorv_param_t *p) { p->ref = 1, p->mixed_refs = 1; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.mixed_refs, 0); }},
      {"partitions", [](lorv_param_t *p) { p->analyse_inter = 0xFFFF, p->analyse_intra = 0xFF; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.analyse_inter, 0x133u); EXPECT_EQ(e.analyse_intra, 0x3u); }},
      {"P 4x4 needs P 8x8, I8x8 needs the 8x8 transform",
       [](lorv_param_t *p) { p->analyse_inter = 0x23, p->dct8x8 = 0; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.analyse_inter, 0x1u); EXPECT_EQ(e.analyse_intra, 0x1u); }},
      {"subme 11 needs trellis 2", [](lorv_param_t *p) { p->subme = 20; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.subme, 9); }},
      {"subme 11 with trellis 2 and AQ", [](lorv_param_t *p) { p->subme = 11, p->trellis = 2; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.subme, 11); }},
      {"macroblock-tree without AQ gets AQ of strength 0", [](lorv_param_t *p) { p->aq_mode = 0; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.aq_mode, 1); EXPECT_EQ(e.aq_strength, 0); }},
      {"AQ strength 0 switches AQ off without macroblock-tree",
       [](lorv_param_t *p) { p->aq_strength = 0, p->mbtree = 0; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.aq_mode, 0); }},
      {"psy lowers the chroma QP", [](lorv_param_t *) {},
       [](const lorv_param_t &e) { EXPECT_EQ(e.chroma_qp_offset, -2); }},
      {"4:4:4 with psy raises it, weak psy trellis lowers it by one",
       [](lorv_param_t *p) { p->csp = LORV_CSP_I444, p->psy_trellis = 0.2f; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.chroma_qp_offset, 6 - 2 - 1); }},
      {"chroma QP offset limits", [](lorv_param_t *p) { p->chroma_qp_offset = -40, p->psy = 0; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.chroma_qp_offset, -12); EXPECT_EQ(e.psy_rd, 0); }},
      {"deblocking and dead zones", [](lorv_param_t *p) { p->deblock_alpha = 9, p->deblock_beta = -9, p->deadzone_inter = 40; },
       [](const lorv_param_t &e) {
         // H.264 restricts both deblocking offsets to -6..6, so 9 and -9 try one end each. The
         // dead zone stops at 32.
         EXPECT_EQ(e.deblock_alpha, 6); EXPECT_EQ(e.deblock_beta, -6); EXPECT_EQ(e.deadzone_inter, 32);
       }},
      {"timebase from the frame rate with constant frame rate",
       [](lorv_param_t *p) { p->fps_num = 30000, p->fps_den = 1001, p->vfr_input = 0, p->timebase_num = 1, p->timebase_den = 90000; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.timebase_num, 1001u); EXPECT_EQ(e.timebase_den, 30000u); }},
      {"variable frame rate keeps its timebase, reduced",
       [](lorv_param_t *p) { p->timebase_num = 2, p->timebase_den = 180000; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.timebase_num, 1u); EXPECT_EQ(e.timebase_den, 90000u); }},
      {"frame rate reduced", [](lorv_param_t *p) { p->fps_num = 50, p->fps_den = 2; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.fps_num, 25u); EXPECT_EQ(e.fps_den, 1u); }},
      {"MV range from the level, halved when interlaced", [](lorv_param_t *p) { p->interlaced = 1; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.level_idc, 30); EXPECT_EQ(e.mv_range, 128); }},
      {"MV range given", [](lorv_param_t *p) { p->mv_range = 1000; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.mv_range, 512); }},
      {"sps_id modulo 32", [](lorv_param_t *p) { p->sps_id = 33; }, [](const lorv_param_t &e) { EXPECT_EQ(e.sps_id, 1); }},
      {"on/off settings become 0 or 1", [](lorv_param_t *p) { p->constrained_intra = 5, p->aud = -3, p->annexb = 7; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.constrained_intra, 1); EXPECT_EQ(e.aud, 1); EXPECT_EQ(e.annexb, 1); }},
      {"weighted P 0 with macroblock-tree and psy: duplicates only", [](lorv_param_t *p) { p->weightp = 0; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.weightp, -1); }},
      {"SAR reduced", [](lorv_param_t *p) { p->sar_width = 131072, p->sar_height = 65536; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.sar_width, 2); EXPECT_EQ(e.sar_height, 1); }},
      {"SAR halved until both fit", [](lorv_param_t *p) { p->sar_width = 65537, p->sar_height = 3; },
       [](const lorv_param_t &e) { EXPECT_EQ(e.sar_width, 32768); EXPECT_EQ(e.sar_height, 1); }},
  };
  return cases;
}

// Same loop as RepairsWithWarnings without the log comparison. It passes whether or not an
// adjustment was logged.
TEST_F(EncoderValidate, Clamps) {
  for (const ClampCase &c : clamp_cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(open(c.setup), nullptr) << all_log();
    c.check(eff);
  }
}

// One row of expected thread settings for a given setup.
struct ThreadCase {
  const char *name;
  ParamSetup setup;
  // The rows fill these by position, so a new or moved field means editing each row. A 0 in slices
  // means no fixed slice count, and a 0 in sync_lookahead means no threaded lookahead.
  int threads, lookahead_threads, thread_frames, sync_lookahead, slices;
};

// Checks how one thread setting spreads to the related ones: lookahead threads, frames in flight,
// lookahead buffer and slices.
TEST_F(EncoderValidate, AutomaticThreads) {
  // The fixture reports 4 processors. A later pass reads a one-frame
  // statistics file of the fixture's size (without the tree, whose file
  // it would need too).
  char stats[] = "/tmp/lorv-validate-stats-XXXXXX";
  // mkstemp creates the file and writes its real name over the X's, which is why the name is a
  // writable array and not a pointer to a literal.
  const int fd = mkstemp(stats);
  ASSERT_GE(fd, 0);
  // Two literals joined into one string: the options line of the earlier pass, then the record of
  // a single I-frame, ended by a semicolon.
  const char text[] = "#options: 640x480 b_adapt=1\n"
                      "in:0 out:0 type:I dur:2 cpbdur:2 q:20.00 tex:100 mv:0 misc:50 imb:1 pmb:0 smb:0 d:- ref:;\n";
  // strlen keeps the terminating zero out of the file. The whole text must be written and the
  // descriptor closed before the last row opens the file by name. The cast avoids comparing signed
  // with unsigned.
  ASSERT_EQ((ssize_t)strlen(text), write(fd, text, strlen(text)));
  close(fd);
  // Worked for 4 processors: frame threads get 4 x 3 / 2 = 6, sliced threads one per processor. A
  // height of 128 is 8 macroblock rows and yields two slices of 4 rows. A height of 96 is 6 rows,
  // so 3 frame threads. Requests of 200 threads and 400 lookahead frames are cut to 128 and 250.
  const ThreadCase cases[] = {
      {"frame threads", [](lorv_param_t *) {}, 6, 1, 6, 4, 0},
      {"sliced threads", [](lorv_param_t *p) { p->sliced_threads = 1; }, 4, 4, 1, 0, 4},
      {"sliced threads limited by the height", [](lorv_param_t *p) { p->sliced_threads = 1, p->height = 128; }, 2, 2,
       1, 0, 2},
      {"frame threads limited by the height: one per two macroblock rows", [](lorv_param_t *p) { p->height = 96; }, 3,
       1, 3, 4, 0},
      {"one thread", [](lorv_param_t *p) { p->threads = 1, p->lookahead_threads = 3; }, 1, 1, 1, 0, 0},
      {"many threads", [](lorv_param_t *p) { p->threads = 200, p->sync_lookahead = 400; }, 128, 7, 128, 250, 0},
      {"two-pass read has no threaded lookahead",
       [&stats](lorv_param_t *p) {
         // The only row that reads the statistics file. The lambda holds a reference to the local
         // array, which outlives the loop that calls it. Two frame threads stay in use; only the
         // lookahead thread is given up.
         p->threads = 2, p->stat_read = 1, p->rc_method = LORV_RC_ABR, p->bitrate = 1000, p->psz_stat_in = stats;
         p->mbtree = 0;
       },
       2, 1, 2, 0, 0},
  };
  for (const ThreadCase &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(open(c.setup), nullptr) << all_log();
    EXPECT_EQ(eff.threads, c.threads);
    EXPECT_EQ(eff.lookahead_threads, c.lookahead_threads);
    // Frames in flight are not a parameter, so they are read from the open encoder and not from
    // eff. With sliced threads this is 1, because all threads share one frame.
    EXPECT_EQ(h->seq.thread_frames, c.thread_frames);
    EXPECT_EQ(eff.sync_lookahead, c.sync_lookahead);
    EXPECT_EQ(eff.slices, c.slices);
  }
  // Must come after the loop: the row that reads the file is the last one.
  unlink(stats);
}

// Frame threads bring two side effects: the callback per NAL unit is cleared, and vertical vectors
// are limited so that a thread does not refer to rows its reference frame has not finished.
TEST_F(EncoderValidate, FrameThreadsDropTheUnitCallbackAndLimitVectors) {
  // The open has to succeed even though the callback cannot be kept. A lambda without captures is
  // used because it converts to the plain function pointer of the C interface.
  ASSERT_NE(open([](lorv_param_t *p) {
              p->threads = 4;
              p->nalu_process = [](lorv_t *, lorv_nal_t *, void *) {};
            }),
            nullptr);
  EXPECT_EQ(eff.nalu_process, nullptr);
  // ((480 + 24) / 4 - 24) / 2 = 51 rows, rounded to 48 + 8.
  EXPECT_EQ(eff.mv_range_thread, 56);
  EXPECT_TRUE(logged(LORV_LOG_DEBUG, "using mv_range_thread = 56\n")) << all_log();

  // A requested range is raised to the next value of the form 16 n + 8, never lowered. 70 gives 64
  // + 8 = 72, and 77 needs one step more, 80 + 8 = 88.
  ASSERT_NE(open([](lorv_param_t *p) { p->threads = 2, p->mv_range_thread = 70; }), nullptr);
  EXPECT_EQ(eff.mv_range_thread, 72);
  ASSERT_NE(open([](lorv_param_t *p) { p->threads = 2, p->mv_range_thread = 77; }), nullptr);
  EXPECT_EQ(eff.mv_range_thread, 88);  // 64 + 8 is below 77
}

// level is in level_idc units, ten times the level: 41 stands for level 4.1.
struct LevelCase {
  const char *name;
  ParamSetup setup;
  int level;
};

// Leaves the level to the encoder, which must take the lowest one that holds the stream and report
// it both in the parameters and in the sequence parameter set.
TEST_F(EncoderValidate, AutomaticLevel) {
  // 1920x1080 is 8160 macroblocks and 204000 a second, within level 4. 640x480 is only 1200, but
  // 30000 a second is more than level 2.2 permits, hence 3.0. An average of 20000 is searched as
  // 40000, above the 25000 of level 4 in High profile, hence 4.1.
  const LevelCase cases[] = {
      {"1080p at 25 fps with 4 references", [](lorv_param_t *p) { p->width = 1920, p->height = 1080, p->ref = 4; }, 40},
      {"640x480 at 25 fps", [](lorv_param_t *) {}, 30},
      {"QCIF at 15 fps, baseline",
       [](lorv_param_t *p) {
         // 11 x 9 = 99 macroblocks at 15 fps are 1485 a second, both exactly the limits of level
         // 1. The row shows that reaching a limit still counts as fitting.
         p->width = 176, p->height = 144, p->fps_num = 15, p->bframes = 0, p->ref = 1, p->cabac = 0, p->dct8x8 = 0;
       },
       10},
      {"average bitrate counts twice its rate",
       [](lorv_param_t *p) { p->rc_method = LORV_RC_ABR, p->bitrate = 20000; }, 41},
      {"nothing fits: the highest level", [](lorv_param_t *p) { p->width = 8704, p->height = 16; }, 52},  // 544 MBs wide
  };
  for (const LevelCase &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(open(c.setup), nullptr) << all_log();
    EXPECT_EQ(eff.level_idc, c.level);
    // The level in the bitstream header must agree with the reported one, as decoders see only the
    // header.
    EXPECT_EQ(h->seq.sps.level_idc, c.level);
    EXPECT_EQ(eff.vbv_maxrate, 0);  // the doubled rate is only for the search
  }
}

// A setup that must not open, with the error lines that explain why.
struct ErrorCase {
  const char *name;
  ParamSetup setup;
  std::vector<const char *> errors;
};

// Covers input that is refused, not repaired. Only the null result and the log are examined, since
// there is no encoder whose settings could be compared.
TEST_F(EncoderValidate, RefusalsWithErrors) {
  // Static, so that the lambdas can use the arrays without capturing them, and writable, because
  // the parameter takes a plain char pointer.
  static char dir_name[] = "/tmp";
  // The directory is meant to be absent, which makes creating the file fail.
  static char missing_dir[] = "/nonexistent-lorv-dir/dump.yuv";
  // The wrapping crop adds 0xFFFFFFF0 and 0x20, which is 16 in 32 bits and would pass for a small
  // crop of 480 lines. A crop of 320 + 320 leaves a width of 0. The timebase denominator
  // 3000000001 fits in 32 bits, but twice that does not.
  const ErrorCase cases[] = {
      {"zero width", [](lorv_param_t *p) { p->width = 0; }, {"invalid width x height (0x480)\n"}},
      {"negative height", [](lorv_param_t *p) { p->height = -16; }, {"invalid width x height (640x-16)\n"}},
      {"a size whose macroblock count overflows",
       [](lorv_param_t *p) { p->width = 2147483646, p->height = 2147483646; },
       {"invalid width x height (2147483646x2147483646)\n"}},
      {"colour space 0", [](lorv_param_t *p) { p->csp = 0; },
       {"invalid CSP (only I420/YV12/NV12/I422/YV16/NV16/I444/YV24/BGR/BGRA/RGB supported)\n"}},
      {"colour space 12", [](lorv_param_t *p) { p->csp = 12; },
       {"invalid CSP (only I420/YV12/NV12/I422/YV16/NV16/I444/YV24/BGR/BGRA/RGB supported)\n"}},
      {"odd width in 4:2:2", [](lorv_param_t *p) { p->csp = LORV_CSP_I422, p->width = 641; },
       {"width not divisible by 2 (641x480)\n"}},
      {"odd height in 4:2:0", [](lorv_param_t *p) { p->height = 481; }, {"height not divisible by 2 (640x481)\n"}},
      {"4:2:0 interlaced height not a multiple of 4", [](lorv_param_t *p) { p->height = 482, p->interlaced = 1; },
       {"height not divisible by 4 (640x482)\n"}},
      // Field syntax without interlaced coding crops by the same units.
      {"4:2:0 fake-interlaced height not a multiple of 4",
       [](lorv_param_t *p) { p->width = 34, p->height = 18, p->fake_interlaced = 1; },
       {"height not divisible by 4 (34x18)\n"}},
      {"4:2:2 fake-interlaced odd height",
       [](lorv_param_t *p) { p->csp = LORV_CSP_I422, p->height = 481, p->fake_interlaced = 1; },
       {"height not divisible by 2 (640x481)\n"}},
      {"4:4:4 interlaced odd height", [](lorv_param_t *p) { p->csp = LORV_CSP_I444, p->height = 481, p->interlaced = 1; },
       {"height not divisible by 2 (640x481)\n"}},
      {"crop as wide as the picture", [](lorv_param_t *p) { p->crop_left = 320, p->crop_right = 320; },
       {"invalid crop-rect 320,0,320,0\n"}},
      {"crop terms that wrap around", [](lorv_param_t *p) { p->crop_top = 0xFFFFFFF0u, p->crop_bottom = 0x20; },
       {"invalid crop-rect 0,4294967280,0,32\n"}},
      {"no rate control method", [](lorv_param_t *p) { p->rc_method = 3; }, {"no ratecontrol method specified\n"}},
      {"level not in the table", [](lorv_param_t *p) { p->level_idc = 60; }, {"invalid level_idc: 60\n"}},
      {"another program's defaults",
       [](lorv_param_t *p) { p->keyint = 12, p->me_range = 0, p->qpstep = 3, p->qpmin = 2, p->qpmax = 31; },
       {"broken caller default settings detected\n", "use an encoding preset (e.g. -vpre medium)\n",
        "preset usage: -vpre <speed> -vpre <profile>\n", "speed presets are listed in lorv --help\n",
        "profile is optional; lorv defaults to high\n"}},
      {"a timebase denominator that overflows time_scale",
       [](lorv_param_t *p) { p->timebase_num = 1, p->timebase_den = 3000000001u; },
       {"Effective timebase denominator 3000000001 exceeds H.264 maximum\n"}},
      {"dump file that is a directory", [](lorv_param_t *p) { p->dump_yuv = dir_name; },
       {"dump_yuv: incompatible with non-regular file /tmp\n"}},
      {"dump file that cannot be created", [](lorv_param_t *p) { p->dump_yuv = missing_dir; },
       {"dump_yuv: can't write to /nonexistent-lorv-dir/dump.yuv\n"}},
  };
  for (const ErrorCase &c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT and not ASSERT: the log lines are worth checking even when the open wrongly succeeds.
    EXPECT_EQ(open(c.setup), nullptr);
    for (const char *e : c.errors) EXPECT_TRUE(logged(LORV_LOG_ERROR, e)) << e << "\nlog:\n" << all_log();
  }
}

// The counterpart of the refusals: near misses that must still open.
TEST_F(EncoderValidate, FourOfTheForeignDefaultsAreAccepted) {
  // The refused row sets five telltale values. Here qpmax is left out, and four matches are not
  // enough to reject the caller.
  EXPECT_NE(open([](lorv_param_t *p) { p->keyint = 12, p->me_range = 0, p->qpstep = 3, p->qpmin = 2; }), nullptr);
  // 4:4:4 chroma has full height, so an odd height is only a problem with interlaced coding, as
  // the refusal table shows.
  EXPECT_NE(open([](lorv_param_t *p) { p->csp = LORV_CSP_I444, p->height = 481; }), nullptr) << "odd 4:4:4 progressive";
}

// Compares the two information lines logged at open, processor capabilities and profile with
// level.
TEST_F(EncoderValidate, CapabilityAndProfileLines) {
  struct Case {
    const char *name;
    ParamSetup setup;
    // A null pointer means that this line is not checked in the row.
    const char *cpu_line, *profile_line;
  };
  // The chroma format and bit depth are appended to the profile line only for the 4:4:4 and 4:2:2
  // rows; High and below end after the level. A keyint of 1 turns 4:2:2 into its Intra variant.
  const Case cases[] = {
      {"no capabilities", [](lorv_param_t *p) { p->cpu = 0; }, "using cpu capabilities: none!\n",
       "profile High, level 3.0\n"},
      {"fast SSE2 to SSSE3 with 64-byte lines",
       [](lorv_param_t *p) {
         // A flag implied by a better one is not printed: MMX2 stands for MMX, SSE2Fast for SSE
         // and SSE2, and SSSE3 hides SSE3.
         p->cpu = CPU_MMX | CPU_MMX2 | CPU_SSE | CPU_SSE2 | CPU_SSE2_IS_FAST | CPU_SSE3 | CPU_SSSE3 | CPU_CACHE64;
       },
       "using cpu capabilities: MMX2 SSE2Fast SSSE3 Cache64\n", nullptr},
      {"SSE3 shows only with 64-byte lines",
       [](lorv_param_t *p) { p->cpu = CPU_MMX | CPU_MMX2 | CPU_SSE | CPU_SSE2 | CPU_SSE3 | CPU_CACHE64; },
       "using cpu capabilities: MMX2 SSE2 SSE3 Cache64\n", nullptr},
      {"SSE4.2 hides SSE4.1",
       [](lorv_param_t *p) {
         // SSE4 is set as well but must not appear next to SSE4.2.
         p->cpu = CPU_MMX | CPU_MMX2 | CPU_SSE | CPU_SSE2 | CPU_SSE2_IS_FAST | CPU_SSE3 | CPU_SSSE3 | CPU_FAST_SHUFFLE |
                  CPU_SSE4 | CPU_SSE42;
       },
       "using cpu capabilities: MMX2 SSE2Fast SSSE3 FastShuffle SSE4.2\n", nullptr},
      {"4:4:4", [](lorv_param_t *p) { p->csp = LORV_CSP_I444; }, nullptr,
       "profile High 4:4:4 Predictive, level 3.0, 4:4:4 8-bit\n"},
      {"4:2:2 intra", [](lorv_param_t *p) { p->csp = LORV_CSP_I422, p->keyint = 1; }, nullptr,
       "profile High 4:2:2 Intra, level 3.0, 4:2:2 8-bit\n"},
      {"baseline level 1b",
       [](lorv_param_t *p) {
         // level_idc 9 is printed as 1b, not 0.9. B-frames, CABAC, the 8x8 transform and weighted
         // prediction are all turned off, as each would call for a higher profile than Baseline.
         p->width = 176, p->height = 144, p->level_idc = 9, p->bframes = 0, p->cabac = 0, p->dct8x8 = 0, p->weightp = 0;
         p->ref = 1;
       },
       nullptr, "profile Constrained Baseline, level 1b\n"},
      {"main", [](lorv_param_t *p) { p->dct8x8 = 0; }, nullptr, "profile Main, level 3.0\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(open(c.setup), nullptr) << all_log();
    if (c.cpu_line) {
      EXPECT_TRUE(logged(LORV_LOG_INFO, c.cpu_line)) << all_log();
    }
    if (c.profile_line) {
      EXPECT_TRUE(logged(LORV_LOG_INFO, c.profile_line)) << all_log();
    }
  }
}

// The log level does more than hide lines: it also switches off measurements whose results would
// not be shown.
TEST_F(EncoderValidate, LogLevelFiltersMessages) {
  // Set on the fixture's own parameters, before the setup passed to open() adds the two
  // conflicting settings.
  param.log_level = LORV_LOG_WARNING;
  // vbv_maxrate without a buffer supplies a warning that must come through, while psnr would cause
  // a second one if it stayed on.
  ASSERT_NE(open([](lorv_param_t *p) { p->vbv_maxrate = 100, p->psnr = 1; }), nullptr);
  EXPECT_TRUE(logged(LORV_LOG_WARNING, "VBV maxrate specified, but no bufsize, ignored\n"));
  EXPECT_TRUE(at_level(LORV_LOG_INFO).empty()) << all_log();
  EXPECT_EQ(eff.psnr, 0);  // below info: no PSNR, so no PSNR warning
  EXPECT_FALSE(logged(LORV_LOG_WARNING, "--psnr used with psy on: results will be invalid!\n"));
}

}  // namespace
