// The options string: exact text for typical blocks, conditional words, and oversized values.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "api/lorv.h"

namespace {

// Pins the exact text that lorv_param2string builds from a parameter block. Each table row takes a
// default block, applies an optional edit and holds the whole expected string, so one added,
// dropped or reordered word fails it. Macros supply runs of words that an edit leaves alone, and a
// row that disturbs such a run spells it out instead. A second test fills the float fields with
// extreme values and checks the length and the ending of the result. The returned string is heap
// memory that the caller releases with free.
typedef void (*edit_fn)(lorv_param_t *);

// Analysis words of a default block up to (but excluding) the B-frame words.
#define HEAD                                                                                                 \
  "cabac=1 ref=3 deblock=1:0:0 analyse=0x3:0x113 me=hex subme=7 psy=1 psy_rd=1.00:0.00 mixed_ref=1 "        \
  "me_range=16 chroma_me=1 trellis=1 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 threads=0 " \
  "lookahead_threads=0 sliced_threads=0 nr=0 decimate=1 interlaced=0 bluray_compat=0 constrained_intra=0 "
// These words hang on B-frames being enabled: rows that set bframes to 0 expect a bare "bframes=0"
// and nothing else from this run. Like HEAD and GOP it ends in a space, so the pieces can be
// joined directly.
#define BFRAMES "bframes=3 b_pyramid=2 b_adapt=1 b_bias=0 direct=1 weightb=1 open_gop=0 "
#define GOP "weightp=2 keyint=250 keyint_min=0 scenecut=40 intra_refresh=0 "
// Starts with a space and has none at the end, unlike the macros above, because it follows the
// rate value. The constant QP rows leave it out.
#define RC_TAIL " qcomp=0.60 qpmin=0 qpmax=69 qpstep=4"

struct string_case {
  const char *what;
  // Null keeps the defaults. The lambdas in the table must capture nothing, or they would not
  // convert to this plain function pointer.
  edit_fn edit;
  int with_dimensions;
  const char *expected;
};

const string_case cases[] = {
    {"defaults", nullptr, 0,
     HEAD BFRAMES GOP "rc_lookahead=40 rc=crf mbtree=1 crf=23.0" RC_TAIL " ip_ratio=1.40 aq=1:1.00"},
    {"defaults with dimensions",
     [](lorv_param_t *p) {
       // The frame rate and the timebase are separate fields with their own words, so they get
       // inverse values here, which would expose a swap: 30000/1001 against 1001/30000.
       p->width = 1920;
       p->height = 1080;
       p->fps_num = 30000;
       p->fps_den = 1001;
       p->timebase_num = 1001;
       p->timebase_den = 30000;
     },
     1,
     "1920x1080 fps=30000/1001 timebase=1001/30000 bitdepth=8 " HEAD BFRAMES GOP
     "rc_lookahead=40 rc=crf mbtree=1 crf=23.0" RC_TAIL " ip_ratio=1.40 aq=1:1.00"},
    {"dimensions are left out without the flag",
     [](lorv_param_t *p) {
       p->width = 640;
       p->height = 480;
     },
     0, HEAD BFRAMES GOP "rc_lookahead=40 rc=crf mbtree=1 crf=23.0" RC_TAIL " ip_ratio=1.40 aq=1:1.00"},
    {"constant bitrate with every optional stream word",
     [](lorv_param_t *p) {
       p->rc_method = LORV_RC_ABR;
       p->bitrate = 2000;
       // A maximum rate equal to the bitrate, with a buffer size set, is what turns the method
       // word into "cbr". The average bitrate row has 1500 against 1000 and expects "abr".
       p->vbv_maxrate = 2000;
       p->vbv_bufsize = 4000;
       p->nal_hrd = LORV_NAL_HRD_CBR;
       p->slices = 4;
       p->slice_max_size = 1400;
       p->slice_max_mbs = 50;
       p->interlaced = 1;
       p->tff = 0;
       p->bframes = 0;
       // This sentinel prints as the word "infinite", not as its numeric value.
       p->keyint = LORV_KEYINT_MAX_INFINITE;
       // A negative weightp is printed as 0, so the text never shows the -1 held in the block.
       p->weightp = -1;
       p->crop_bottom = 8;
       p->frame_packing = 3;
       p->psy = 0;
       p->mbtree = 0;
       p->aq_mode = 0;
       // Nothing may write through this pointer, because it refers to a string literal and the
       // cast only removes the const.
       p->zones = (char *)"0,100,b=0.5";
     },
     0,
     "cabac=1 ref=3 deblock=1:0:0 analyse=0x3:0x113 me=hex subme=7 psy=0 mixed_ref=1 me_range=16 chroma_me=1 "
     "trellis=1 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 threads=0 lookahead_threads=0 "
     "sliced_threads=0 slices=4 slice_max_size=1400 slice_max_mbs=50 nr=0 decimate=1 interlaced=bff "
     "bluray_compat=0 constrained_intra=0 bframes=0 weightp=0 keyint=infinite keyint_min=0 scenecut=40 "
     "intra_refresh=0 rc_lookahead=40 rc=cbr mbtree=0 bitrate=2000 ratetol=1.0" RC_TAIL
     " vbv_maxrate=2000 vbv_bufsize=4000 nal_hrd=cbr crop_rect=0,0,0,8 frame-packing=3 ip_ratio=1.40 aq=0 "
     "zones=0,100,b=0.5"},
    {"second pass without mbtree",
     [](lorv_param_t *p) {
       p->rc_method = LORV_RC_ABR;
       p->bitrate = 1000;
       // Reading statistics changes the method word to "2pass" and adds cplxblur and qblur. With
       // mbtree also off and no VBV buffer, the rc_lookahead word disappears; the VBV rows keep it
       // even without mbtree.
       p->stat_read = 2;
       p->mbtree = 0;
       p->fake_interlaced = 1;
       // A zone count without a zone string yields the bare word "zones", with no value after it.
       p->zone_count = 2;
     },
     0,
     "cabac=1 ref=3 deblock=1:0:0 analyse=0x3:0x113 me=hex subme=7 psy=1 psy_rd=1.00:0.00 mixed_ref=1 "
     "me_range=16 chroma_me=1 trellis=1 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 threads=0 "
     "lookahead_threads=0 sliced_threads=0 nr=0 decimate=1 interlaced=fake bluray_compat=0 constrained_intra=0 "
     BFRAMES GOP "rc=2pass mbtree=0 bitrate=1000 ratetol=1.0" RC_TAIL
     " cplxblur=20.0 qblur=0.5 ip_ratio=1.40 pb_ratio=1.30 aq=1:1.00 zones"},
    {"average bitrate",
     [](lorv_param_t *p) {
       p->rc_method = LORV_RC_ABR;
       p->bitrate = 1000;
       // The buffer size stays at its default here, so no VBV words are expected although a
       // maximum rate is set.
       p->vbv_maxrate = 1500;
       p->ratetol = 2.0f;
     },
     0, HEAD BFRAMES GOP "rc_lookahead=40 rc=abr mbtree=1 bitrate=1000 ratetol=2.0" RC_TAIL " ip_ratio=1.40 aq=1:1.00"},
    {"rate factor under VBV, top field first",
     [](lorv_param_t *p) {
       p->vbv_maxrate = 3000;
       p->vbv_bufsize = 3000;
       p->crf_max = 30.0f;
       p->interlaced = 1;
       // pb_ratio is expected when mbtree is off and B-frames are on. This row keeps the default 3
       // B-frames and gets the word; the row with unnamed values also turns mbtree off but has no
       // B-frames, so it does not.
       p->mbtree = 0;
     },
     0,
     "cabac=1 ref=3 deblock=1:0:0 analyse=0x3:0x113 me=hex subme=7 psy=1 psy_rd=1.00:0.00 mixed_ref=1 "
     "me_range=16 chroma_me=1 trellis=1 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 threads=0 "
     "lookahead_threads=0 sliced_threads=0 nr=0 decimate=1 interlaced=tff bluray_compat=0 constrained_intra=0 "
     BFRAMES GOP "rc_lookahead=40 rc=crf mbtree=0 crf=23.0" RC_TAIL
     " vbv_maxrate=3000 vbv_bufsize=3000 crf_max=30.0 nal_hrd=none ip_ratio=1.40 pb_ratio=1.30 aq=1:1.00"},
    {"constant QP",
     [](lorv_param_t *p) {
       p->rc_method = LORV_RC_CQP;
       p->qp = 20;
     },
     0, HEAD BFRAMES GOP "rc_lookahead=40 rc=cqp mbtree=1 qp=20 ip_ratio=1.40 aq=1:1.00"},
    {"lossless ends after the QP",
     [](lorv_param_t *p) {
       p->rc_method = LORV_RC_CQP;
       p->qp = 0;
       // Set to show that it is dropped: at QP 0 the text stops right after "qp=0", without
       // ratios, aq or zones.
       p->zones = (char *)"0,10,q=1";
     },
     0, HEAD BFRAMES GOP "rc_lookahead=40 rc=cqp mbtree=1 qp=0"},
    {"values without a name print as numbers",
     [](lorv_param_t *p) {
       p->me = 9;
       p->vbv_bufsize = 100;
       p->vbv_maxrate = 100;
       p->nal_hrd = 7;
       p->mbtree = 0;
       p->bframes = 0;
       // Zero prints as a bare "0" with no 0x prefix, giving "analyse=0x3:0".
       p->analyse_inter = 0;
     },
     0,
     "cabac=1 ref=3 deblock=1:0:0 analyse=0x3:0 me=9 subme=7 psy=1 psy_rd=1.00:0.00 mixed_ref=1 "
     "me_range=16 chroma_me=1 trellis=1 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 threads=0 "
     "lookahead_threads=0 sliced_threads=0 nr=0 decimate=1 interlaced=0 bluray_compat=0 constrained_intra=0 "
     "bframes=0 " GOP "rc_lookahead=40 rc=crf mbtree=0 crf=23.0" RC_TAIL
     " vbv_maxrate=100 vbv_bufsize=100 crf_max=0.0 nal_hrd=7 ip_ratio=1.40 aq=1:1.00"},
};

}  // namespace

TEST(ApiString, ExactText) {
  for (const string_case &c : cases) {
    lorv_param_t p;
    lorv_param_default(&p);
    if (c.edit) c.edit(&p);
    char *s = lorv_param2string(&p, c.with_dimensions);
    // Stops the whole test on null, since building a std::string from a null pointer on the next
    // line would be undefined. The label tells which row failed.
    ASSERT_NE(s, nullptr) << c.what;
    EXPECT_EQ(std::string(s), c.expected) << c.what;
    free(s);
  }
}

TEST(ApiString, HugeValuesGrowTheTextInsteadOfOverrunningIt) {
  lorv_param_t p;
  lorv_param_default(&p);
  p.rc_method = LORV_RC_ABR;
  // Together with the next two settings this switches on as many float words as possible: the blur
  // pair through the second pass, and pb_ratio through mbtree being off.
  p.stat_read = 2;
  p.vbv_bufsize = 1;
  p.mbtree = 0;
  float *floats[] = {&p.psy_rd, &p.psy_trellis, &p.ratetol, &p.qcomp, &p.cplxblur, &p.qblur,
                     &p.ipratio, &p.pbratio, &p.aq_strength, &p.crf};
  // Still finite, as a float reaches about 3.4e38, but each value needs a sign and 39 digits
  // before the decimal point. crf is set too, though the bitrate rows above show no crf word.
  for (float *f : floats) *f = -3e38f;
  char *s = lorv_param2string(&p, 1);
  ASSERT_NE(s, nullptr);
  std::string text(s);
  free(s);
  EXPECT_GT(text.size(), 1000u);
  // The last words are all there.
  char tail[64];
  // Formatting the expected ending with the C library avoids writing out the digits by hand. The
  // aq words come last because no zones are set.
  snprintf(tail, sizeof(tail), " aq=1:%.2f", -3e38f);
  // Confirms that the ending is really long: 6 characters of label, a sign, 39 digits and ".00"
  // make 49, which also fits the 64 byte buffer uncut.
  ASSERT_GT(strlen(tail), 40u);
  EXPECT_EQ(text.substr(text.size() - strlen(tail)), tail);
}
