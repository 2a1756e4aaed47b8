// Presets, tunes, the fast first pass and profiles: what each changes, and what each refuses.
#include <string.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "api/lorv.h"

namespace {

// Checks how presets, tunes, the fast first pass and profiles rewrite a parameter block, and what
// they return and print. The tables pair an input with an edit function that rebuilds the expected
// block from the defaults, and expect_block compares the two byte for byte, so an unexpected
// change to any field fails. Calls that may print go through run_quietly, which hands back the
// stderr text for an exact match. The named edit functions are shared between rows, so changing
// one changes the expectation of each row that uses it.
typedef void (*edit_fn)(lorv_param_t *);

// The whole block must equal the defaults with exactly `edit` applied: a
// preset that touched any other field would show up here.
void expect_block(const lorv_param_t &got, edit_fn edit, const std::string &what) {
  // Both blocks begin as uninitialised stack memory and memcmp also sees padding, so the
  // comparison relies on lorv_param_default giving every byte a fixed value. Floats must match bit
  // for bit and pointers by address, not by the text they point to.
  lorv_param_t want;
  lorv_param_default(&want);
  if (edit) edit(&want);
  EXPECT_EQ(memcmp(&got, &want, sizeof(want)), 0) << what;
  // Field-by-field hints when the block differs.
  EXPECT_EQ(got.ref, want.ref) << what;
  // These repeat part of the comparison above only to make a failure readable. A difference in a
  // field not listed here shows up as the memcmp failure alone.
  EXPECT_EQ(got.bframes, want.bframes) << what;
  EXPECT_EQ(got.subme, want.subme) << what;
  EXPECT_EQ(got.me, want.me) << what;
  EXPECT_EQ(got.analyse_inter, want.analyse_inter) << what;
  EXPECT_EQ(got.rc_lookahead, want.rc_lookahead) << what;
}

struct preset_case {
  const char *text;
  // Null means that the preset must leave the defaults as they are, as for "medium".
  edit_fn edit;
};

// Also serves as the expectation for index "0" and as the base of the "ultrafast" with "animation"
// row.
void ultrafast(lorv_param_t *p) {
  p->ref = 1;
  p->scenecut = 0;
  p->deblock = 0;
  p->cabac = 0;
  p->bframes = 0;
  p->analyse_intra = 0;
  p->analyse_inter = 0;
  p->dct8x8 = 0;
  p->me = 0;
  p->subme = 0;
  p->aq_mode = 0;
  p->mixed_refs = 0;
  p->trellis = 0;
  p->b_adapt = 0;
  p->mbtree = 0;
  p->weightp = 0;
  p->weightb = 0;
  p->rc_lookahead = 0;
}
void veryslow(lorv_param_t *p) {
  p->me = 2;
  p->subme = 10;
  p->me_range = 24;
  p->ref = 16;
  p->b_adapt = 2;
  p->direct = 3;
  // Adds a bit to the default mask instead of replacing it: 0x113 becomes 0x133.
  p->analyse_inter |= 0x20;
  p->trellis = 2;
  p->bframes = 8;
  p->rc_lookahead = 60;
}
// Expected for the name, for index "9" and for the mixed case spelling, so all three must give
// identical blocks.
void placebo(lorv_param_t *p) {
  p->me = 4;
  p->subme = 11;
  p->me_range = 24;
  p->ref = 16;
  p->b_adapt = 2;
  p->direct = 3;
  p->analyse_inter |= 0x20;
  p->fast_pskip = 0;
  p->trellis = 2;
  p->bframes = 16;
  p->rc_lookahead = 60;
}

// The ten names stand in index order, which is why "0" must equal ultrafast and "9" placebo.
// InvalidPresetNames covers "10", the first index past the end.
const preset_case preset_cases[] = {
    {"ultrafast", ultrafast},
    {"superfast",
     [](lorv_param_t *p) {
       // A plain assignment, so the other bits of the default 0x113 are lost. The touhou row built
       // on superfast depends on that.
       p->analyse_inter = 0x3;
       p->me = 0;
       p->subme = 1;
       p->ref = 1;
       p->mixed_refs = 0;
       p->trellis = 0;
       p->mbtree = 0;
       p->weightp = 1;
       p->rc_lookahead = 0;
     }},
    {"veryfast",
     [](lorv_param_t *p) {
       p->me = 1;
       p->subme = 2;
       p->ref = 1;
       p->mixed_refs = 0;
       p->trellis = 0;
       p->weightp = 1;
       p->rc_lookahead = 10;
     }},
    {"faster",
     [](lorv_param_t *p) {
       p->mixed_refs = 0;
       p->ref = 2;
       p->subme = 4;
       p->weightp = 1;
       p->rc_lookahead = 20;
     }},
    {"fast",
     [](lorv_param_t *p) {
       p->ref = 2;
       p->subme = 6;
       p->weightp = 1;
       p->rc_lookahead = 30;
     }},
    {"medium", nullptr},
    {"slow",
     [](lorv_param_t *p) {
       p->me = 2;
       p->subme = 8;
       p->ref = 5;
       p->b_adapt = 2;
       p->direct = 3;
       p->rc_lookahead = 50;
     }},
    {"slower",
     [](lorv_param_t *p) {
       p->me = 2;
       p->subme = 9;
       p->ref = 8;
       p->b_adapt = 2;
       p->direct = 3;
       p->analyse_inter |= 0x20;
       p->trellis = 2;
       p->rc_lookahead = 60;
     }},
    {"veryslow", veryslow},
    {"placebo", placebo},
    // Index forms and case.
    {"0", ultrafast},
    {"9", placebo},
    {"PlAcEbO", placebo},
};

// Touches no field that fastdecode touches, so the rows combining the two expect the same block
// whichever tune is named first.
void film(lorv_param_t *p) {
  p->deblock_alpha = -1;
  p->deblock_beta = -1;
  p->psy_trellis = 0.15f;
}
void fastdecode(lorv_param_t *p) {
  p->deblock = 0;
  p->cabac = 0;
  p->weightb = 0;
  p->weightp = 0;
}

// A null preset means that the tune acts on the plain defaults. An empty stderr_text demands
// silence, not merely the absence of an error.
struct tune_case {
  const char *preset;
  const char *tune;
  edit_fn edit;        // preset and tunes, as expected
  const char *stderr_text;
};

// Every row expects a return value of 0, including the one that prints a warning. "filmic" shows
// that a token may run on past a tune name; the reverse, a shortened name such as "fil", is
// refused in a later test.
const tune_case tune_cases[] = {
    {nullptr, "film", film, ""},
    {nullptr, "FILM", film, ""},
    {nullptr, "filmic", film, ""},
    {nullptr, "animation",
     [](lorv_param_t *p) {
       p->deblock_alpha = 1;
       p->deblock_beta = 1;
       p->psy_rd = 0.4f;
       p->aq_strength = 0.6f;
       // Relative to what the preset left: 3 reference frames double to 6, and 3 B-frames gain 2
       // to make 5.
       p->ref = 6;
       p->bframes = 5;
     },
     ""},
    {"ultrafast", "animation",
     [](lorv_param_t *p) {
       ultrafast(p);
       p->deblock_alpha = 1;
       p->deblock_beta = 1;
       p->psy_rd = 0.4f;
       p->aq_strength = 0.6f;
       // A single reference frame stays single instead of doubling, while B-frames still go from 0
       // to 2.
       p->ref = 1;
       p->bframes = 2;
     },
     ""},
    {"veryslow", "animation",
     [](lorv_param_t *p) {
       veryslow(p);
       p->deblock_alpha = 1;
       p->deblock_beta = 1;
       p->psy_rd = 0.4f;
       p->aq_strength = 0.6f;
       // Doubled from 16 with no cap applied at this stage, and the B-frames go from 8 to 10.
       p->ref = 32;
       p->bframes = 10;
     },
     ""},
    {nullptr, "grain",
     [](lorv_param_t *p) {
       p->deblock_alpha = -2;
       p->deblock_beta = -2;
       p->ipratio = 1.1f;
       p->pbratio = 1.1f;
       p->aq_strength = 0.5f;
       p->deadzone_inter = 6;
       p->deadzone_intra = 6;
       p->psy_trellis = 0.25f;
       p->dct_decimate = 0;
       p->qcomp = 0.8f;
     },
     ""},
    {nullptr, "stillimage",
     [](lorv_param_t *p) {
       p->deblock_alpha = -3;
       p->deblock_beta = -3;
       p->psy_rd = 2.0f;
       p->psy_trellis = 0.7f;
       p->aq_strength = 1.2f;
     },
     ""},
    {nullptr, "psnr",
     [](lorv_param_t *p) {
       p->aq_mode = 0;
       // Switches psy off as a whole; the strengths in psy_rd and psy_trellis keep their default
       // values and must not be cleared.
       p->psy = 0;
     },
     ""},
    {nullptr, "ssim",
     [](lorv_param_t *p) {
       p->aq_mode = 2;
       p->psy = 0;
     },
     ""},
    {nullptr, "fastdecode", fastdecode, ""},
    {nullptr, "zerolatency",
     [](lorv_param_t *p) {
       p->rc_lookahead = 0;
       p->sync_lookahead = 0;
       p->bframes = 0;
       p->sliced_threads = 1;
       p->vfr_input = 0;
       p->mbtree = 0;
     },
     ""},
    {nullptr, "touhou",
     [](lorv_param_t *p) {
       p->deblock_alpha = -1;
       p->deblock_beta = -1;
       p->psy_trellis = 0.2f;
       p->aq_strength = 1.3f;
       p->ref = 6;
       // Expected here because the default mask is 0x113, giving 0x133. The superfast row below
       // starts from 0x3 and must stay at 0x3.
       p->analyse_inter |= 0x20;
     },
     ""},
    // Without the P 8x8 bit touhou adds no P 4x4 either.
    {"superfast", "touhou",
     [](lorv_param_t *p) {
       p->analyse_inter = 0x3;
       p->me = 0;
       p->subme = 1;
       p->mixed_refs = 0;
       p->trellis = 0;
       p->mbtree = 0;
       p->weightp = 1;
       p->rc_lookahead = 0;
       p->deblock_alpha = -1;
       p->deblock_beta = -1;
       p->psy_trellis = 0.2f;
       p->aq_strength = 1.3f;
       // Already 1 from superfast. The default 3 doubles to 6 in the row above, but a single
       // reference frame is left alone.
       p->ref = 1;
     },
     ""},
    // Combinations: separators, empty tokens, one psy tuning only.
    {nullptr, "film,fastdecode",
     [](lorv_param_t *p) {
       film(p);
       fastdecode(p);
     },
     ""},
    {nullptr, "+fastdecode..film-", [](lorv_param_t *p) {
       film(p);
       fastdecode(p);
     },
     ""},
    {nullptr, "film/grain", film, "lorv [warning]: only 1 psy tuning can be used: ignoring tune grain\n"},
    {nullptr, "", nullptr, ""},
};

// The function runs inside the capture, so err is complete once this returns and must be checked
// in a later statement. The callback returns int, so it cannot hold a fatal ASSERT, which needs a
// void function.
int run_quietly(std::string *err, const std::function<int()> &f) {
  // Google Test allows one stderr capture at a time, so calls to this helper must not be nested.
  testing::internal::CaptureStderr();
  int ret = f();
  *err = testing::internal::GetCapturedStderr();
  return ret;
}

}  // namespace

TEST(ApiPresets, EachPresetSetsExactlyItsFields) {
  for (const preset_case &c : preset_cases) {
    // Left uninitialised on purpose of the check: the preset call has to fill the whole block
    // itself, or expect_block fails.
    lorv_param_t p;
    std::string err;
    EXPECT_EQ(run_quietly(&err, [&] { return lorv_param_default_preset(&p, c.text, nullptr); }), 0) << c.text;
    EXPECT_EQ(err, "") << c.text;
    expect_block(p, c.edit, c.text);
  }
}

TEST(ApiPresets, InvalidPresetNames) {
  // Presets match more strictly than tunes: trailing characters are refused after an index ("05x")
  // and after a name ("mediumm"). An empty name is an error, whereas a null preset is accepted and
  // so is an empty tune string.
  const char *names[] = {"10", "05x", "-1", "mediumm", ""};
  for (const char *name : names) {
    lorv_param_t p;
    std::string err;
    EXPECT_EQ(run_quietly(&err, [&] { return lorv_param_default_preset(&p, name, "film"); }), -1) << name;
    EXPECT_EQ(err, std::string("lorv [error]: invalid preset '") + name + "'\n");
    // The tune is not applied after a failed preset.
    EXPECT_EQ(p.psy_trellis, 0.0f) << name;
  }
}

TEST(ApiTunes, EachTuneActsOnWhatThePresetLeft) {
  for (const tune_case &c : tune_cases) {
    // The dash stands in for a null preset, because a std::string cannot be built from a null
    // pointer.
    std::string what = std::string(c.preset ? c.preset : "-") + " / " + c.tune;
    lorv_param_t p;
    std::string err;
    EXPECT_EQ(run_quietly(&err, [&] { return lorv_param_default_preset(&p, c.preset, c.tune); }), 0) << what;
    EXPECT_EQ(err, c.stderr_text) << what;
    expect_block(p, c.edit, what);
  }
}

TEST(ApiTunes, PresetComesBeforeTuneWhateverTheCallerOrder) {
  // "--tune film --preset fast": the helper always applies fast, then film.
  lorv_param_t by_helper, by_hand;
  // animation suits this check because its result depends on what the preset left. With the preset
  // first, ref is 2 and doubles to 4; the other way round, 3 would double to 6 and then be
  // overwritten with 2.
  ASSERT_EQ(lorv_param_default_preset(&by_helper, "fast", "animation"), 0);
  ASSERT_EQ(lorv_param_default_preset(&by_hand, "fast", nullptr), 0);
  EXPECT_EQ(by_hand.ref, 2);
  by_hand.ref *= 2;
  by_hand.bframes += 2;
  by_hand.deblock_alpha = by_hand.deblock_beta = 1;
  by_hand.psy_rd = 0.4f;
  by_hand.aq_strength = 0.6f;
  // Covers the whole block, so it also fails if the combined call changes a field that the manual
  // steps do not.
  EXPECT_EQ(memcmp(&by_helper, &by_hand, sizeof(by_hand)), 0);
  EXPECT_EQ(by_helper.ref, 4);
}

// Tokens are applied one by one with no rollback. In each string film succeeds first, so its
// psy_trellis of 0.15 must survive the -1 caused by the second token, and the message names that
// token alone rather than the full string.
TEST(ApiTunes, InvalidTuneStopsButKeepsEarlierTunes) {
  const struct {
    const char *tune;
    const char *bad_token;
  } cases[] = {{"film,bogus", "bogus"}, {"film,fil", "fil"}, {"film+zerolatenc", "zerolatenc"}};
  for (const auto &c : cases) {
    lorv_param_t p;
    std::string err;
    EXPECT_EQ(run_quietly(&err, [&] { return lorv_param_default_preset(&p, nullptr, c.tune); }), -1) << c.tune;
    EXPECT_EQ(err, std::string("lorv [error]: invalid tune '") + c.bad_token + "'\n");
    EXPECT_EQ(p.psy_trellis, 0.15f) << c.tune;
  }
}

TEST(ApiFastFirstPass, OnlyAPureFirstPassGetsCheaper) {
  const struct {
    int stat_write, stat_read, subme;
    bool changes;
    // The first pass lowers subme to at most 2: 7 becomes 2, but 1 stays 1 and is not raised. Rows
    // that must not change repeat their input here, though the loop does not read it for them.
    int want_subme;
  } cases[] = {
      {1, 0, 7, true, 2}, {1, 0, 1, true, 1}, {1, 2, 7, false, 7}, {0, 0, 7, false, 7}, {0, 2, 7, false, 7},
  };
  for (const auto &c : cases) {
    lorv_param_t p;
    lorv_param_default(&p);
    p.stat_write = c.stat_write;
    p.stat_read = c.stat_read;
    p.subme = c.subme;
    // Taken after the row's own settings, so the comparison sees only what the call changes.
    lorv_param_t before = p;
    lorv_param_apply_fastfirstpass(&p);
    // A pass that reads statistics, even if it also writes them, must come back untouched, as must
    // one that does neither.
    if (!c.changes) {
      EXPECT_EQ(memcmp(&p, &before, sizeof(p)), 0);
      continue;
    }
    EXPECT_EQ(p.ref, 1);
    EXPECT_EQ(p.dct8x8, 0);
    EXPECT_EQ(p.analyse_inter, 0u);
    // Only the inter mask is cleared; the intra mask has to keep its earlier value.
    EXPECT_EQ(p.analyse_intra, before.analyse_intra);
    EXPECT_EQ(p.me, LORV_ME_DIA);
    EXPECT_EQ(p.subme, c.want_subme);
    EXPECT_EQ(p.trellis, 0);
    EXPECT_EQ(p.fast_pskip, 1);
  }
}

namespace {
// The edit must include the setup, since the expected block is rebuilt from the defaults. It is
// checked after refusals too, which pins what a failed call leaves behind.
struct profile_case {
  const char *profile;
  edit_fn setup;  // applied to the defaults before the profile
  int ret;
  const char *stderr_text;
  edit_fn edit;  // setup plus what the profile changes
};

void set_cqp0(lorv_param_t *p) {
  p->rc_method = LORV_RC_CQP;
  p->qp = 0;
}
// A rate factor below 1 has to count as lossless just as QP 0 does: the high profile refuses both
// with the same wording.
void set_crf_below_1(lorv_param_t *p) { p->crf = 0.9f; }
void set_i422(lorv_param_t *p) { p->csp = LORV_CSP_I422; }
// The flip flag shares the field with the colour format. The profile check must see through it to
// accept the format, and the flag must still be there afterwards.
void set_nv12(lorv_param_t *p) { p->csp = LORV_CSP_NV12 | LORV_CSP_VFLIP; }
void set_i444(lorv_param_t *p) { p->csp = LORV_CSP_I444; }
// The high profile reports this format as 4:4:4, the same words used for I444.
void set_rgb(lorv_param_t *p) { p->csp = LORV_CSP_RGB; }
void set_interlaced(lorv_param_t *p) { p->interlaced = 1; }
void set_fake_interlaced(lorv_param_t *p) { p->fake_interlaced = 1; }
void set_cqm(lorv_param_t *p) {
  p->cqm = LORV_CQM_JVT;
  // The whole-block comparison sees this pointer's address, so both sides get it from this one
  // function. It refers to a literal, so code that clears the field must not free it.
  p->cqm_file = (char *)"matrix.cfg";
}
// Unlike main_profile, this also drops cabac, bframes and weightp. weightb is not listed, so it
// must keep its default even with B-frames gone.
void baseline(lorv_param_t *p) {
  p->dct8x8 = 0;
  p->cabac = 0;
  p->cqm = 0;
  p->cqm_file = nullptr;
  p->bframes = 0;
  p->weightp = 0;
}
void main_profile(lorv_param_t *p) {
  p->dct8x8 = 0;
  p->cqm = 0;
  p->cqm_file = nullptr;
}

// Refusals over lossless or the colour format expect the setup alone, so those checks must come
// before any field is changed. Messages repeat the profile name in the caller's spelling, as the
// "High" row shows.
const profile_case profile_cases[] = {
    {"baseline", set_cqm, 0, "", baseline},
    {"BaseLine", nullptr, 0, "", baseline},
    {"main", set_cqm, 0, "", main_profile},
    {"high", set_cqm, 0, "", set_cqm},
    {"high10", set_cqm, 0, "", set_cqm},
    {"high422", set_i422, 0, "", set_i422},
    {"high444", set_i444, 0, "", set_i444},
    {"high444", set_cqp0, 0, "", set_cqp0},
    {"main", set_nv12, 0, "", [](lorv_param_t *p) {
       set_nv12(p);
       main_profile(p);
     }},
    {"high", set_cqp0, -1, "lorv [error]: high profile doesn't support lossless\n", set_cqp0},
    {"High", set_crf_below_1, -1, "lorv [error]: High profile doesn't support lossless\n", set_crf_below_1},
    {"main", set_i422, -1, "lorv [error]: main profile doesn't support 4:2:2\n", set_i422},
    {"high10", set_i422, -1, "lorv [error]: high10 profile doesn't support 4:2:2\n", set_i422},
    {"high422", set_i444, -1, "lorv [error]: high422 profile doesn't support 4:4:4\n", set_i444},
    {"high", set_rgb, -1, "lorv [error]: high profile doesn't support 4:4:4\n", set_rgb},
    {"baseline", set_interlaced, -1, "lorv [error]: baseline profile doesn't support interlacing\n",
     [](lorv_param_t *p) {
       // The call returns -1, yet the baseline changes are already in the block: interlacing is
       // refused after they are made. The fake interlacing row expects the same.
       set_interlaced(p);
       baseline(p);
     }},
    {"baseline", set_fake_interlaced, -1, "lorv [error]: baseline profile doesn't support fake interlacing\n",
     [](lorv_param_t *p) {
       set_fake_interlaced(p);
       baseline(p);
     }},
    {"extended", nullptr, -1, "lorv [error]: invalid profile: extended\n", nullptr},
};
}  // namespace

TEST(ApiProfiles, RestrictionsAndRefusals) {
  for (const profile_case &c : profile_cases) {
    lorv_param_t p;
    lorv_param_default(&p);
    // Runs after the defaults, because lorv_param_default would otherwise wipe the setup.
    if (c.setup) c.setup(&p);
    std::string err;
    EXPECT_EQ(run_quietly(&err, [&] { return lorv_param_apply_profile(&p, c.profile); }), c.ret) << c.profile;
    EXPECT_EQ(err, c.stderr_text) << c.profile;
    expect_block(p, c.edit, c.profile);
  }
}

TEST(ApiProfiles, NoProfileChangesNothing) {
  lorv_param_t p;
  lorv_param_default(&p);
  // Lossless is a setting that the high profile refuses, so a return of 0 here shows that a null
  // profile skips the checks as well as the changes.
  set_cqp0(&p);
  EXPECT_EQ(lorv_param_apply_profile(&p, nullptr), 0);
  expect_block(p, set_cqp0, "null");
}
