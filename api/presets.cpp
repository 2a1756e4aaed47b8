// Presets, tunes, the fast first pass and profile restrictions.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "api/lorv.h"
#include "api/param_internal.h"
#include "base/mem.h"

// Turns the names of presets, tunes and profiles into changes of individual fields in one
// lorv_param_t. A new set of parameters starts from the defaults, then takes the preset, then the
// tune, each step overwriting or scaling what the one before left. The fast first pass and the
// profile work on parameters already filled in, so they belong after those steps. Unknown names
// and settings a profile can't hold are logged through param_log and reported as -1. A failure
// doesn't undo fields already changed.
void param_log(int level, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  lorv_log_default(NULL, level, fmt, args);
  va_end(args);
}

namespace {

// A preset given as a lone decimal index 0..9 stands for that entry of the list.
const char *preset_name_from_index(const char *preset) {
  char *end;
  long index = strtol(preset, &end, 10);
  // Requires at least one digit and nothing after the number, so "3" picks entry 3 while "3x" and
  // "" come back unchanged. So does "10", which apply_preset then rejects as an unknown name.
  if (end != preset && *end == '\0' && index >= 0 && index <= 9) return lorv_preset_names[index];
  return preset;
}

// Writes only the fields listed for the chosen preset and leaves the others alone, so p must
// already hold the defaults. Names match in full, ignoring case; an unknown one returns -1 with p
// untouched.
int apply_preset(lorv_param_t *p, const char *text) {
  const char *preset = preset_name_from_index(text);
  if (!strcasecmp(preset, "ultrafast")) {
    p->ref = 1;
    p->scenecut = 0;
    p->deblock = 0;
    p->cabac = 0;
    p->bframes = 0;
    p->analyse_intra = 0;
    p->analyse_inter = 0;
    p->dct8x8 = 0;
    p->me = LORV_ME_DIA;
    p->subme = 0;
    p->aq_mode = LORV_AQ_NONE;
    p->mixed_refs = 0;
    p->trellis = 0;
    p->b_adapt = LORV_B_ADAPT_NONE;
    p->mbtree = 0;
    p->weightp = LORV_WEIGHTP_NONE;
    p->weightb = 0;
    p->rc_lookahead = 0;
  } else if (!strcasecmp(preset, "superfast")) {
    // Assigned, so it replaces the default partition mask; the slower presets use |= to add to it
    // instead.
    p->analyse_inter = LORV_ANALYSE_I8x8 | LORV_ANALYSE_I4x4;
    p->me = LORV_ME_DIA;
    p->subme = 1;
    p->ref = 1;
    p->mixed_refs = 0;
    p->trellis = 0;
    p->mbtree = 0;
    p->weightp = LORV_WEIGHTP_SIMPLE;
    p->rc_lookahead = 0;
  } else if (!strcasecmp(preset, "veryfast")) {
    p->me = LORV_ME_HEX;
    p->subme = 2;
    p->ref = 1;
    p->mixed_refs = 0;
    p->trellis = 0;
    p->weightp = LORV_WEIGHTP_SIMPLE;
    p->rc_lookahead = 10;
  } else if (!strcasecmp(preset, "faster")) {
    p->mixed_refs = 0;
    p->ref = 2;
    p->subme = 4;
    p->weightp = LORV_WEIGHTP_SIMPLE;
    p->rc_lookahead = 20;
  } else if (!strcasecmp(preset, "fast")) {
    p->ref = 2;
    p->subme = 6;
    p->weightp = LORV_WEIGHTP_SIMPLE;
    p->rc_lookahead = 30;
  } else if (!strcasecmp(preset, "medium")) {
    // the defaults
  } else if (!strcasecmp(preset, "slow")) {
    p->me = LORV_ME_UMH;
    p->subme = 8;
    p->ref = 5;
    p->b_adapt = LORV_B_ADAPT_TRELLIS;
    p->direct = LORV_DIRECT_PRED_AUTO;
    p->rc_lookahead = 50;
  } else if (!strcasecmp(preset, "slower")) {
    p->me = LORV_ME_UMH;
    p->subme = 9;
    p->ref = 8;
    p->b_adapt = LORV_B_ADAPT_TRELLIS;
    p->direct = LORV_DIRECT_PRED_AUTO;
    p->analyse_inter |= LORV_ANALYSE_PSUB8x8;
    p->trellis = 2;
    p->rc_lookahead = 60;
  } else if (!strcasecmp(preset, "veryslow")) {
    p->me = LORV_ME_UMH;
    p->subme = 10;
    p->me_range = 24;
    p->ref = 16;
    p->b_adapt = LORV_B_ADAPT_TRELLIS;
    p->direct = LORV_DIRECT_PRED_AUTO;
    p->analyse_inter |= LORV_ANALYSE_PSUB8x8;
    p->trellis = 2;
    p->bframes = 8;
    p->rc_lookahead = 60;
  } else if (!strcasecmp(preset, "placebo")) {
    p->me = LORV_ME_TESA;
    p->subme = 11;
    p->me_range = 24;
    p->ref = 16;
    p->b_adapt = LORV_B_ADAPT_TRELLIS;
    p->direct = LORV_DIRECT_PRED_AUTO;
    p->analyse_inter |= LORV_ANALYSE_PSUB8x8;
    p->fast_pskip = 0;
    p->trellis = 2;
    p->bframes = 16;
    p->rc_lookahead = 60;
  } else {
    param_log(LORV_LOG_ERROR, "invalid preset '%s'\n", text);
    return -1;
  }
  return 0;
}

// Tunes that double the references of content with long static stretches.
void double_refs(lorv_param_t *p) { p->ref = p->ref < 2 ? 1 : p->ref * 2; }

// Applies the listed tunes from left to right. An unknown token returns -1, but the tunes before
// it have already changed p. Empty tokens are skipped by strtok_r, so "film,,fastdecode" works
// like "film,fastdecode".
int apply_tune(lorv_param_t *p, const char *tune) {
  // strtok_r writes NULs into the text it splits, so it needs a private copy of the caller's
  // string.
  char *copy = lorv_strdup(tune);
  if (!copy) return -1;
  int psy_tuning_used = 0;
  char *save = NULL;
  for (char *s = strtok_r(copy, ",./-+", &save); s; s = strtok_r(NULL, ",./-+", &save)) {
    // Tokens match by prefix: "filmic" is film, "stillframe" is stillimage.
    int is_psy = 1;
    // The branches only choose the function; it runs after the psy check below, so an ignored tune
    // leaves p untouched. It can't be NULL by then, since the last branch returns.
    void (*apply)(lorv_param_t *) = NULL;
    // The whole keyword must be present at the start of the token: "fil" doesn't match.
    if (!strncasecmp(s, "film", 4)) {
      apply = [](lorv_param_t *q) {
        q->deblock_alpha = -1;
        q->deblock_beta = -1;
        q->psy_trellis = 0.15f;
      };
    } else if (!strncasecmp(s, "animation", 9)) {
      apply = [](lorv_param_t *q) {
        q->deblock_alpha = 1;
        q->deblock_beta = 1;
        q->psy_rd = 0.4f;
        q->aq_strength = 0.6f;
        // Builds on the preset's value: 5 references become 10, while 1 stays 1.
        double_refs(q);
        // Relative too: a preset with 8 B-frames ends up with 10.
        q->bframes += 2;
      };
    } else if (!strncasecmp(s, "grain", 5)) {
      apply = [](lorv_param_t *q) {
        q->deblock_alpha = -2;
        q->deblock_beta = -2;
        q->ipratio = 1.1f;
        q->pbratio = 1.1f;
        q->aq_strength = 0.5f;
        q->deadzone_inter = 6;
        q->deadzone_intra = 6;
        q->psy_trellis = 0.25f;
        q->dct_decimate = 0;
        q->qcomp = 0.8f;
      };
    } else if (!strncasecmp(s, "stillimage", 5)) {
      apply = [](lorv_param_t *q) {
        q->deblock_alpha = -3;
        q->deblock_beta = -3;
        q->psy_rd = 2.0f;
        q->psy_trellis = 0.7f;
        q->aq_strength = 1.2f;
      };
    } else if (!strncasecmp(s, "psnr", 4)) {
      apply = [](lorv_param_t *q) {
        q->aq_mode = LORV_AQ_NONE;
        q->psy = 0;
      };
    } else if (!strncasecmp(s, "ssim", 4)) {
      apply = [](lorv_param_t *q) {
        q->aq_mode = LORV_AQ_AUTOVARIANCE;
        q->psy = 0;
      };
    } else if (!strncasecmp(s, "fastdecode", 10)) {
      // Not counted as a psy tune, so it combines with one, as in "film,fastdecode".
      is_psy = 0;
      apply = [](lorv_param_t *q) {
        q->deblock = 0;
        q->cabac = 0;
        q->weightb = 0;
        q->weightp = LORV_WEIGHTP_NONE;
      };
    } else if (!strncasecmp(s, "zerolatency", 11)) {
      is_psy = 0;
      apply = [](lorv_param_t *q) {
        q->rc_lookahead = 0;
        q->sync_lookahead = 0;
        q->bframes = 0;
        q->sliced_threads = 1;
        q->vfr_input = 0;
        q->mbtree = 0;
      };
    } else if (!strncasecmp(s, "touhou", 6)) {
      apply = [](lorv_param_t *q) {
        q->deblock_alpha = -1;
        q->deblock_beta = -1;
        q->psy_trellis = 0.2f;
        q->aq_strength = 1.3f;
        double_refs(q);
        // The smaller partitions are added only where the 16x16 ones are on, so a preset that
        // cleared the mask keeps it cleared.
        if (q->analyse_inter & LORV_ANALYSE_PSUB16x16) q->analyse_inter |= LORV_ANALYSE_PSUB8x8;
      };
    } else {
      // Must come before the free, because s points into copy.
      param_log(LORV_LOG_ERROR, "invalid tune '%s'\n", s);
      lorv_free(copy);
      return -1;
    }
    // The post-increment lets the first psy tune through and stops later ones: "psnr,film" applies
    // psnr and warns about film. The short circuit keeps other tunes out of the count.
    if (is_psy && psy_tuning_used++) {
      param_log(LORV_LOG_WARNING, "only 1 psy tuning can be used: ignoring tune %s\n", s);
      continue;
    }
    apply(p);
  }
  lorv_free(copy);
  return 0;
}

}  // namespace

// The preset must precede the tune, since some tunes scale or add to the preset's values. Either
// name may be NULL to skip its step; on -1 param may be partly filled.
int lorv_param_default_preset(lorv_param_t *param, const char *preset, const char *tune) {
  lorv_param_default(param);
  if (preset && apply_preset(param, preset) < 0) return -1;
  if (tune && apply_tune(param, tune) < 0) return -1;
  return 0;
}

// Lowers the analysis settings to save time, leaving rate control fields as they are.
void lorv_param_apply_fastfirstpass(lorv_param_t *param) {
  // Only a pure first pass: a pass that also reads statistics must stay exact.
  if (!param->stat_write || param->stat_read) return;
  param->ref = 1;
  param->dct8x8 = 0;
  param->analyse_inter = 0;
  param->me = LORV_ME_DIA;
  // Only ever lowered: 8 becomes 2, but a preset's 0 or 1 stays.
  if (param->subme > 2) param->subme = 2;
  param->trellis = 0;
  param->fast_pskip = 1;
}

// Refuses what the profile can't represent and, for baseline and main, switches off tools they
// lack. NULL means no restriction. The idc numbers are compared by size below, so their order
// matters.
int lorv_param_apply_profile(lorv_param_t *param, const char *profile) {
  if (!profile) return 0;
  // profile_idc values of H.264 Annex A.
  int idc;
  if (!strcasecmp(profile, "baseline"))
    idc = 66;
  else if (!strcasecmp(profile, "main"))
    idc = 77;
  else if (!strcasecmp(profile, "high"))
    idc = 100;
  else if (!strcasecmp(profile, "high10"))
    idc = 110;
  else if (!strcasecmp(profile, "high422"))
    idc = 122;
  else if (!strcasecmp(profile, "high444"))
    idc = 244;
  else {
    param_log(LORV_LOG_ERROR, "invalid profile: %s\n", profile);
    return -1;
  }

  if (idc < 244) {
    // Lossless coding (transform bypass) exists only in High 4:4:4 Predictive.
    if ((param->rc_method == LORV_RC_CQP && param->qp <= 0) ||
        (param->rc_method == LORV_RC_CRF && param->crf < 1)) {
      param_log(LORV_LOG_ERROR, "%s profile doesn't support lossless\n", profile);
      return -1;
    }
    // Masking drops the flag bits, which would otherwise upset the ordered comparisons that
    // follow.
    int csp = param->csp & LORV_CSP_MASK;
    if (csp >= LORV_CSP_I444) {
      param_log(LORV_LOG_ERROR, "%s profile doesn't support 4:4:4\n", profile);
      return -1;
    }
    // Of the profiles reaching this test, only high422 (122) may keep 4:2:2; high10 (110) and
    // lower are refused.
    if (idc < 122 && csp >= LORV_CSP_I422) {
      param_log(LORV_LOG_ERROR, "%s profile doesn't support 4:2:2\n", profile);
      return -1;
    }
  }

  if (idc == 66) {
    // Coding tools are turned off silently, whereas interlacing returns an error. These fields are
    // already changed when that error is returned.
    param->dct8x8 = 0;
    param->cabac = 0;
    param->cqm = LORV_CQM_FLAT;
    param->cqm_file = NULL;
    param->bframes = 0;
    param->weightp = LORV_WEIGHTP_NONE;
    if (param->interlaced) {
      param_log(LORV_LOG_ERROR, "baseline profile doesn't support interlacing\n");
      return -1;
    }
    if (param->fake_interlaced) {
      param_log(LORV_LOG_ERROR, "baseline profile doesn't support fake interlacing\n");
      return -1;
    }
  } else if (idc == 77) {
    // Unlike baseline, main keeps CABAC, B-frames and weighted prediction as set.
    param->dct8x8 = 0;
    param->cqm = LORV_CQM_FLAT;
    param->cqm_file = NULL;
  }
  return 0;
}
