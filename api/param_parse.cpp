// Named-option parser: one setting of the parameter block from a name and a text value.
#include <errno.h>
#include <float.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "api/lorv.h"
#include "api/param_internal.h"
#include "base/mem.h"
#include "dsp/cpu.h"

namespace {

// Texts stored by the parser hang off the block in one list, so that
// lorv_param_cleanup can release every one of them, including those an
// option given twice has since replaced.
struct owned_text_t {
  // The text stored before this one, since param_strdup_owned adds at the head.
  owned_text_t *next;
  char *text;
};

// Readers of one value. Each sets *bad on failure but still returns what it read.
int read_bool(const char *s, int *bad) {
  // The match is exact and case-sensitive, so "True" and "on" are bad values here.
  if (!strcmp(s, "1") || !strcmp(s, "true") || !strcmp(s, "yes")) return 1;
  if (!strcmp(s, "0") || !strcmp(s, "false") || !strcmp(s, "no")) return 0;
  *bad = 1;
  // A 0 can mean "false" or "not readable"; callers that want to try another reading must look at
  // *bad.
  return 0;
}

// Probes with a flag of its own, so that asm can test for a boolean word without marking the
// option bad.
int is_bool(const char *s) {
  int bad = 0;
  read_bool(s, &bad);
  return !bad;
}

int read_int(const char *s, int *bad) {
  char *end;
  // strtol sets errno on failure but does not clear it on success, so a leftover ERANGE would make
  // a good number look out of range.
  errno = 0;
  // Base 0 honours prefixes: "0x10" reads as 16 and "010" as 8.
  long v = strtol(s, &end, 0);
  // Catches text without digits and trailing characters: "12x" is marked bad, yet 12 is still
  // returned.
  if (end == s || *end != '\0') *bad = 1;
  // A number outside int would otherwise wrap into an unrelated setting.
  if (errno == ERANGE || v > INT_MAX || v < INT_MIN) {
    *bad = 1;
    // Clamps towards the sign of the number, so "3000000000" yields INT_MAX and the cast below is
    // always in range.
    v = v > 0 ? INT_MAX : INT_MIN;
  }
  return (int)v;
}

float read_float(const char *s, int *bad) {
  char *end;
  double v = strtod(s, &end);
  if (end == s || *end != '\0') *bad = 1;
  // nan and inf are no setting: every float option is a ratio, a rate or a
  // strength that arithmetic later turns into integers.
  if (!isfinite(v) || fabs(v) > FLT_MAX) {
    *bad = 1;
    // Also keeps the cast below defined, since a double beyond the float range has no defined
    // float result.
    v = 0;
  }
  return (float)v;
}

// Index of s in a null-ended list of names; empty entries are values
// without a name and never match.
int read_name(const char *s, const char *const *names, int *field, int *bad) {
  for (int i = 0; names[i]; i++) {
    if (names[i][0] && !strcmp(s, names[i])) {
      *field = i;
      // The return value repeats what *bad says, so that b-pyramid can fall back to a number with
      // a simple test.
      return 1;
    }
  }
  *bad = 1;
  // *field keeps its former value here, unlike the numeric options, which store what was read even
  // when it is bad.
  return 0;
}

// n coefficients 1..255 separated by ","; those read before a failure stay stored.
void read_matrix(const char *s, uint8_t *cqm, int n, int *bad) {
  int count = 0;
  const char *p = s;
  // Reads one number, then jumps past the next comma. With n = 16, the text "16,20" stores two
  // coefficients, finds no further comma and leaves with count 2, which is marked bad. Nothing
  // after the nth number is looked at.
  while (count < n) {
    int c;
    if (sscanf(p, "%d", &c) != 1 || c < 1 || c > 255) break;
    cqm[count++] = (uint8_t)c;
    p = strchr(p, ',');
    if (!p) break;
    p++;
  }
  if (count != n) *bad = 1;
}

uint32_t read_cpu_names(const char *s, int *bad) {
  uint32_t cpu = 0;
  // strtok_r writes terminators into the text it splits, and the caller's value is const.
  char *copy = lorv_strdup(s);
  if (!copy) {
    *bad = 1;
    return 0;
  }
  char *save = NULL;
  for (char *tok = strtok_r(copy, ",", &save); tok; tok = strtok_r(NULL, ",", &save)) {
    int i = 0;
    while (capability_names[i].flags && strcasecmp(tok, capability_names[i].name)) i++;
    // An entry with zero flags ends the table, so stopping on it means the name is unknown. The
    // flags gathered from earlier names are still returned.
    if (!capability_names[i].flags) {
      *bad = 1;
      break;
    }
    cpu |= capability_names[i].flags;
  }
  lorv_free(copy);
  return cpu;
}

// Stores an owned copy in *field. A failed copy is a bad value (the
// allocator has logged it) and leaves the field as it was.
void read_text(lorv_param_t *p, char **field, const char *s, int *bad) {
  char *copy = param_strdup_owned(p, s);
  if (!copy)
    *bad = 1;
  else
    *field = copy;
}

// Finds the option by exact name and stores its value. An unknown name is the return value, while
// an unreadable value only sets *bad, because by then the field may already have changed.
// *is_switch tells lorv_param_parse that the option makes sense without a value. The name must
// already have dashes for underscores and no "no" prefix.
int parse_option(lorv_param_t *p, const char *name, const char *value, int *bad, int *is_switch) {
// Each macro continues one long else-if chain, so an entry must be a single statement or a braced
// block.
#define OPT(n) else if (!strcmp(name, n))
#define OPT2(n1, n2) else if (!strcmp(name, n1) || !strcmp(name, n2))
#define OPT4(n1, n2, n3, n4) \
  else if (!strcmp(name, n1) || !strcmp(name, n2) || !strcmp(name, n3) || !strcmp(name, n4))
// Marks the option as usable without a value. In asm and deblock it is set only in the branch that
// reads a boolean word.
#define SWITCH *is_switch = 1
  // An empty first branch, so that every option, including the first, can begin with "else if".
  if (0) {
  }
  OPT("asm") {
    // Digits are tried before booleans, so "1" is a flag mask with bit 0 set and not "true". A
    // value that starts with a digit but is no integer is tried again as a list of names, and
    // int_bad keeps the first failure out of *bad.
    if (value[0] >= '0' && value[0] <= '9') {
      int int_bad = 0;
      p->cpu = (uint32_t)read_int(value, &int_bad);
      if (int_bad) p->cpu = read_cpu_names(value, bad);
    } else if (!strcmp(value, "auto")) {
      p->cpu = detect_capabilities();
    } else if (is_bool(value)) {
      SWITCH;
      p->cpu = read_bool(value, bad) ? detect_capabilities() : 0;
    } else {
      p->cpu = read_cpu_names(value, bad);
    }
    // SSSE3 implies fast SSE2, SSE4.1 implies fast shuffles.
    if (p->cpu & CPU_SSSE3) p->cpu |= CPU_SSE2_IS_FAST;
    // Applied after every way of choosing flags, so a hand-written mask or name list gets the
    // implied bits as well.
    if (p->cpu & CPU_SSE4) p->cpu |= CPU_FAST_SHUFFLE;
  }
  OPT("threads") p->threads = !strcmp(value, "auto") ? 0 : read_int(value, bad);
  OPT("lookahead-threads") p->lookahead_threads = !strcmp(value, "auto") ? 0 : read_int(value, bad);
  OPT("sliced-threads") {
    SWITCH;
    p->sliced_threads = read_bool(value, bad);
  }
  OPT("sync-lookahead") p->sync_lookahead = !strcmp(value, "auto") ? -1 : read_int(value, bad);
  // The second spelling serves "non-deterministic": lorv_param_parse strips "no", leaving
  // "n-deterministic" with the value "false", which stores 0.
  OPT2("deterministic", "n-deterministic") {
    SWITCH;
    p->deterministic = read_bool(value, bad);
  }
  OPT("cpu-independent") {
    SWITCH;
    p->cpu_independent = read_bool(value, bad);
  }
  OPT2("level", "level-idc") {
    // Accepts both notations. "4.1" is below 6 and becomes (int)(41 + .5) = 41, while "41" is not
    // below 6 and is read as the integer 41. The .5 rounds, as a product such as 4.1 * 10 need not
    // be exact in binary. "1b" is compared first because it is not a number.
    char *end;
    double f = strtod(value, &end);
    if (!strcmp(value, "1b"))
      p->level_idc = 9;
    else if (end != value && *end == '\0' && f >= 0 && f < 6)
      p->level_idc = (int)(f * 10 + .5);
    else
      p->level_idc = read_int(value, bad);
  }
  OPT("bluray-compat") {
    SWITCH;
    p->bluray_compat = read_bool(value, bad);
  }
  OPT("sar") {
    // sscanf stores straight into the fields. For "16/11" the first pattern stores the width and
    // stops at the slash, then the second stores both. A lone "16" is bad but has already changed
    // sar_width.
    if (sscanf(value, "%d:%d", &p->sar_width, &p->sar_height) != 2 &&
        sscanf(value, "%d/%d", &p->sar_width, &p->sar_height) != 2)
      *bad = 1;
  }
  OPT("overscan") read_name(value, lorv_overscan_names, &p->overscan, bad);
  OPT("videoformat") read_name(value, lorv_vidformat_names, &p->videoformat, bad);
  OPT("fullrange") read_name(value, lorv_fullrange_names, &p->fullrange, bad);
  OPT("colorprim") read_name(value, lorv_colorprim_names, &p->colorprim, bad);
  OPT("transfer") read_name(value, lorv_transfer_names, &p->transfer, bad);
  OPT("colormatrix") read_name(value, lorv_colmatrix_names, &p->colormatrix, bad);
  OPT("chromaloc") {
    long loc = strtol(value, NULL, 0);
    // An out-of-range location is marked bad but still stored, limited to what an int can hold.
    if (loc < 0 || loc > 5) *bad = 1;
    p->chromaloc = (int)(loc < INT_MIN ? INT_MIN : loc > INT_MAX ? INT_MAX : loc);
  }
  OPT("fps") {
    // A fraction such as "30000/1001" is kept exactly. Anything else is scaled to thousandths:
    // "29.97" becomes 29970 over 1000 and "25" becomes 25000 over 1000.
    unsigned num, den;
    if (sscanf(value, "%u/%u", &num, &den) == 2) {
      p->fps_num = num;
      p->fps_den = den;
    } else {
      float f = read_float(value, bad);
      float scaled = f * 1000.0f + 0.5f;
      // Converting a value outside uint32 (negative, huge, NaN) is undefined.
      if (!(scaled >= 0.0f && scaled < 4294967296.0f)) {
        *bad = 1;
      } else {
        p->fps_num = (uint32_t)scaled;
        p->fps_den = 1000;
      }
    }
  }
  OPT2("ref", "frameref") p->ref = read_int(value, bad);
  OPT("dpb-size") p->dpb_size = read_int(value, bad);
  OPT("keyint") {
    if (strstr(value, "infinite"))
      p->keyint = LORV_KEYINT_MAX_INFINITE;
    else
      p->keyint = read_int(value, bad);
  }
  OPT2("min-keyint", "keyint-min") {
    p->keyint_min = read_int(value, bad);
    // Keeps the maximum from falling below the minimum: with keyint 250, a minimum of 300 raises
    // keyint to 300. This happens only here, so a keyint option given later is not adjusted.
    if (p->keyint < p->keyint_min) p->keyint = p->keyint_min;
  }
  OPT("scenecut") {
    SWITCH;
    // A false word turns scene cuts off. Everything else is read as a number, including "1", which
    // passes as a boolean but means threshold 1. The word "true" therefore ends as a bad value.
    int bool_bad = 0;
    p->scenecut = read_bool(value, &bool_bad);
    if (bool_bad || p->scenecut) p->scenecut = read_int(value, bad);
  }
  OPT("intra-refresh") {
    SWITCH;
    p->intra_refresh = read_bool(value, bad);
  }
  OPT("bframes") p->bframes = read_int(value, bad);
  OPT("b-adapt") {
    SWITCH;
    // Words give 0 or 1; "2" is no boolean and is read as a number. The separate flag keeps that
    // first attempt from marking the value bad.
    int bool_bad = 0;
    p->b_adapt = read_bool(value, &bool_bad);
    if (bool_bad) p->b_adapt = read_int(value, bad);
  }
  OPT("b-bias") p->b_bias = read_int(value, bad);
  OPT("b-pyramid") {
    int name_bad = 0;
    if (!read_name(value, lorv_b_pyramid_names, &p->b_pyramid, &name_bad)) p->b_pyramid = read_int(value, bad);
  }
  OPT("open-gop") {
    SWITCH;
    p->open_gop = read_bool(value, bad);
  }
  OPT("nf") {
    SWITCH;
    // The option is the inverse of the field: given without a value, it stores 0.
    p->deblock = !read_bool(value, bad);
  }
  OPT2("filter", "deblock") {
    int a, b;
    // Two numbers set alpha and beta separately, one number sets both: "1:-1" gives 1 and -1, "-2"
    // gives -2 twice. Numbers also enable the filter, so "0" means zero offsets, not off. Words
    // such as "false" reach the last branch, which is also the one "no-deblock" takes.
    if (sscanf(value, "%d:%d", &a, &b) == 2 || sscanf(value, "%d,%d", &a, &b) == 2) {
      p->deblock_alpha = a;
      p->deblock_beta = b;
      p->deblock = 1;
    } else if (sscanf(value, "%d", &a) == 1) {
      p->deblock_alpha = a;
      p->deblock_beta = a;
      p->deblock = 1;
    } else {
      SWITCH;
      p->deblock = read_bool(value, bad);
    }
  }
  OPT("slice-max-size") p->slice_max_size = read_int(value, bad);
  OPT("slice-max-mbs") p->slice_max_mbs = read_int(value, bad);
  OPT("slices") p->slices = read_int(value, bad);
  OPT("cabac") {
    SWITCH;
    p->cabac = read_bool(value, bad);
  }
  OPT("cabac-idc") p->cabac_idc = read_int(value, bad);
  OPT("interlaced") {
    SWITCH;
    p->interlaced = read_bool(value, bad);
  }
  OPT("tff") {
    SWITCH;
    // Sets both fields alike, so "false" selects progressive coding and clears tff too; bff below
    // stores opposite values in them.
    p->interlaced = p->tff = read_bool(value, bad);
  }
  OPT("bff") {
    SWITCH;
    p->interlaced = read_bool(value, bad);
    p->tff = !p->interlaced;
  }
  OPT("constrained-intra") {
    SWITCH;
    p->constrained_intra = read_bool(value, bad);
  }
  OPT("cqm") {
    // Matches by substring; a value containing neither word is stored as a file name and leaves
    // cqm itself unchanged. cqmfile stores its value without this test.
    if (strstr(value, "flat"))
      p->cqm = LORV_CQM_FLAT;
    else if (strstr(value, "jvt"))
      p->cqm = LORV_CQM_JVT;
    else
      read_text(p, &p->cqm_file, value, bad);
  }
  OPT("cqmfile") read_text(p, &p->cqm_file, value, bad);
  OPT("cqm4") {
    p->cqm = LORV_CQM_CUSTOM;
    // The same text is read once for each matrix, so one list of 16 coefficients fills all four.
    read_matrix(value, p->cqm_4iy, 16, bad);
    read_matrix(value, p->cqm_4py, 16, bad);
    read_matrix(value, p->cqm_4ic, 16, bad);
    read_matrix(value, p->cqm_4pc, 16, bad);
  }
  OPT("cqm8") {
    p->cqm = LORV_CQM_CUSTOM;
    read_matrix(value, p->cqm_8iy, 64, bad);
    read_matrix(value, p->cqm_8py, 64, bad);
    read_matrix(value, p->cqm_8ic, 64, bad);
    read_matrix(value, p->cqm_8pc, 64, bad);
  }
  OPT("cqm4i") {
    p->cqm = LORV_CQM_CUSTOM;
    read_matrix(value, p->cqm_4iy, 16, bad);
    read_matrix(value, p->cqm_4ic, 16, bad);
  }
  OPT("cqm4p") {
    p->cqm = LORV_CQM_CUSTOM;
    read_matrix(value, p->cqm_4py, 16, bad);
    read_matrix(value, p->cqm_4pc, 16, bad);
  }
  OPT4("cqm4iy", "cqm4ic", "cqm4py", "cqm4pc") {
    p->cqm = LORV_CQM_CUSTOM;
    // In "cqm4iy", character 4 is 'i' or 'p' and character 5 is 'y' or 'c'; together they pick one
    // of the four matrices.
    uint8_t *cqm = name[4] == 'i' ? (name[5] == 'y' ? p->cqm_4iy : p->cqm_4ic)
                                  : (name[5] == 'y' ? p->cqm_4py : p->cqm_4pc);
    read_matrix(value, cqm, 16, bad);
  }
  OPT("cqm8i") {
    p->cqm = LORV_CQM_CUSTOM;
    read_matrix(value, p->cqm_8iy, 64, bad);
    read_matrix(value, p->cqm_8ic, 64, bad);
  }
  OPT("cqm8p") {
    p->cqm = LORV_CQM_CUSTOM;
    read_matrix(value, p->cqm_8py, 64, bad);
    read_matrix(value, p->cqm_8pc, 64, bad);
  }
  OPT("log") p->log_level = read_int(value, bad);
  OPT("dump-yuv") read_text(p, &p->dump_yuv, value, bad);
  OPT2("analyse", "partitions") {
    // The list replaces the former partitions. Names are found as substrings and their bits are
    // added up: "p8x8,b8x8" gives 0x0010 | 0x0100 = 0x0110. analyse_intra is not touched.
    p->analyse_inter = 0;
    if (strstr(value, "none")) p->analyse_inter = 0;
    if (strstr(value, "all")) p->analyse_inter = ~0u;
    if (strstr(value, "i4x4")) p->analyse_inter |= LORV_ANALYSE_I4x4;
    if (strstr(value, "i8x8")) p->analyse_inter |= LORV_ANALYSE_I8x8;
    if (strstr(value, "p8x8")) p->analyse_inter |= LORV_ANALYSE_PSUB16x16;
    if (strstr(value, "p4x4")) p->analyse_inter |= LORV_ANALYSE_PSUB8x8;
    if (strstr(value, "b8x8")) p->analyse_inter |= LORV_ANALYSE_BSUB16x16;
  }
  OPT("8x8dct") {
    SWITCH;
    p->dct8x8 = read_bool(value, bad);
  }
  OPT2("weightb", "weight-b") {
    SWITCH;
    p->weightb = read_bool(value, bad);
  }
  OPT("weightp") p->weightp = read_int(value, bad);
  OPT2("direct", "direct-pred") read_name(value, lorv_direct_pred_names, &p->direct, bad);
  OPT("chroma-qp-offset") p->chroma_qp_offset = read_int(value, bad);
  OPT("me") read_name(value, lorv_motion_est_names, &p->me, bad);
  OPT2("merange", "me-range") p->me_range = read_int(value, bad);
  OPT2("mvrange", "mv-range") p->mv_range = read_int(value, bad);
  OPT2("mvrange-thread", "mv-range-thread") p->mv_range_thread = read_int(value, bad);
  OPT2("subme", "subq") p->subme = read_int(value, bad);
  OPT("psy-rd") {
    float a, b;
    // Three separators are accepted. A single number sets psy_rd and resets psy_trellis to 0, so
    // an earlier trellis strength does not survive.
    if (sscanf(value, "%f:%f", &a, &b) == 2 || sscanf(value, "%f,%f", &a, &b) == 2 ||
        sscanf(value, "%f|%f", &a, &b) == 2) {
      p->psy_rd = a;
      p->psy_trellis = b;
    } else if (sscanf(value, "%f", &a) == 1) {
      p->psy_rd = a;
      p->psy_trellis = 0;
    } else {
      p->psy_rd = 0;
      p->psy_trellis = 0;
    }
  }
  OPT("psy") {
    SWITCH;
    p->psy = read_bool(value, bad);
  }
  OPT("chroma-me") {
    SWITCH;
    p->chroma_me = read_bool(value, bad);
  }
  OPT("mixed-refs") {
    SWITCH;
    p->mixed_refs = read_bool(value, bad);
  }
  OPT("trellis") p->trellis = read_int(value, bad);
  OPT("fast-pskip") {
    SWITCH;
    p->fast_pskip = read_bool(value, bad);
  }
  OPT("dct-decimate") {
    SWITCH;
    p->dct_decimate = read_bool(value, bad);
  }
  OPT("deadzone-inter") p->deadzone_inter = read_int(value, bad);
  OPT("deadzone-intra") p->deadzone_intra = read_int(value, bad);
  OPT("nr") p->nr = read_int(value, bad);
  OPT("bitrate") {
    p->bitrate = read_int(value, bad);
    // bitrate, qp and crf each select their own method, so the last of them given decides; the
    // numbers of the others stay stored.
    p->rc_method = LORV_RC_ABR;
  }
  OPT("qp") {
    p->qp = read_int(value, bad);
    p->rc_method = LORV_RC_CQP;
  }
  OPT("crf") {
    p->crf = read_float(value, bad);
    p->rc_method = LORV_RC_CRF;
  }
  OPT("crf-max") p->crf_max = read_float(value, bad);
  OPT("rc-lookahead") p->rc_lookahead = read_int(value, bad);
  OPT2("qpmin", "qp-min") p->qpmin = read_int(value, bad);
  OPT2("qpmax", "qp-max") p->qpmax = read_int(value, bad);
  OPT2("qpstep", "qp-step") p->qpstep = read_int(value, bad);
  // read_float rejects infinities, so "inf" is caught first and replaced by a very large finite
  // tolerance.
  OPT("ratetol") p->ratetol = !strncmp(value, "inf", 3) ? 1e9f : read_float(value, bad);
  OPT("vbv-maxrate") p->vbv_maxrate = read_int(value, bad);
  OPT("vbv-bufsize") p->vbv_bufsize = read_int(value, bad);
  OPT("vbv-init") p->vbv_init = read_float(value, bad);
  OPT2("ipratio", "ip-factor") p->ipratio = read_float(value, bad);
  OPT2("pbratio", "pb-factor") p->pbratio = read_float(value, bad);
  OPT("aq-mode") p->aq_mode = read_int(value, bad);
  OPT("aq-strength") p->aq_strength = read_float(value, bad);
  OPT("pass") {
    int pass = read_int(value, bad);
    // After the clamp, bit 0 means write and bit 1 means read: pass 1 only writes, 2 only reads
    // and 3 does both. stat_read thus holds 0 or 2, not 0 or 1.
    pass = pass < 0 ? 0 : pass > 3 ? 3 : pass;
    p->stat_write = pass & 1;
    p->stat_read = pass & 2;
  }
  OPT("stats") {
    // Input and output get separate copies, each with its own list entry, so either can later be
    // replaced alone.
    read_text(p, &p->psz_stat_in, value, bad);
    read_text(p, &p->psz_stat_out, value, bad);
  }
  OPT("qcomp") p->qcomp = read_float(value, bad);
  OPT("mbtree") {
    SWITCH;
    p->mbtree = read_bool(value, bad);
  }
  OPT("qblur") p->qblur = read_float(value, bad);
  OPT2("cplxblur", "cplx-blur") p->cplxblur = read_float(value, bad);
  OPT("zones") read_text(p, &p->zones, value, bad);
  OPT("crop-rect") {
    // The numbers go directly into the fields in the order left, top, right, bottom; a short list
    // is bad but keeps those already read. They are not compared with the picture size here.
    if (sscanf(value, "%u,%u,%u,%u", &p->crop_left, &p->crop_top, &p->crop_right, &p->crop_bottom) != 4) *bad = 1;
  }
  OPT("psnr") {
    SWITCH;
    p->psnr = read_bool(value, bad);
  }
  OPT("ssim") {
    SWITCH;
    p->ssim = read_bool(value, bad);
  }
  OPT("aud") {
    SWITCH;
    p->aud = read_bool(value, bad);
  }
  OPT("sps-id") p->sps_id = read_int(value, bad);
  OPT("global-header") {
    SWITCH;
    // Inverse of repeat-headers on the same field, so the later of the two options wins.
    p->repeat_headers = !read_bool(value, bad);
  }
  OPT("repeat-headers") {
    SWITCH;
    p->repeat_headers = read_bool(value, bad);
  }
  OPT("annexb") {
    SWITCH;
    p->annexb = read_bool(value, bad);
  }
  OPT("force-cfr") {
    SWITCH;
    // Inverse again: forcing a constant frame rate clears vfr_input.
    p->vfr_input = !read_bool(value, bad);
  }
  OPT("nal-hrd") read_name(value, lorv_nal_hrd_names, &p->nal_hrd, bad);
  OPT("pic-struct") {
    SWITCH;
    p->pic_struct = read_bool(value, bad);
  }
  OPT("fake-interlaced") {
    SWITCH;
    p->fake_interlaced = read_bool(value, bad);
  }
  OPT("frame-packing") p->frame_packing = read_int(value, bad);
  else return LORV_PARAM_BAD_NAME;
#undef OPT
#undef OPT2
#undef OPT4
#undef SWITCH
  return 0;
}

}  // namespace

// The list is changed only after both allocations have succeeded, so a failure leaves the block as
// it was. The returned text stays valid until lorv_param_cleanup, even if the option is given
// again and the field moves to a newer copy.
char *param_strdup_owned(lorv_param_t *param, const char *text) {
  owned_text_t *node = (owned_text_t *)lorv_malloc(sizeof(*node));
  if (!node) return NULL;
  node->text = lorv_strdup(text);
  if (!node->text) {
    lorv_free(node);
    return NULL;
  }
  node->next = (owned_text_t *)param->owned_strings;
  param->owned_strings = node;
  return node->text;
}

void lorv_param_cleanup(lorv_param_t *param) {
  char **fields[] = {&param->cqm_file, &param->dump_yuv, &param->psz_stat_out, &param->psz_stat_in,
                     &param->zones};
  owned_text_t *node = (owned_text_t *)param->owned_strings;
  while (node) {
    // Only fields still pointing at this very text are cleared, and before it is freed. The
    // constant default names and pointers the caller set are not in the list, so they stay.
    // "stats" given twice leaves older nodes that match no field and are simply freed.
    for (char **field : fields)
      if (*field == node->text) *field = NULL;
    owned_text_t *next = node->next;
    lorv_free(node->text);
    lorv_free(node);
    node = next;
  }
  // Makes a second call on the same block do nothing.
  param->owned_strings = NULL;
}

// Normalises name and value, then lets parse_option store the setting. Underscores must become
// dashes before the prefix is stripped: "no_fast_pskip" turns into "no-fast-pskip", then
// "fast-pskip" with the value "false". Stripping first would leave a stray separator in front of
// the name.
int lorv_param_parse(lorv_param_t *param, const char *name, const char *value) {
  if (!name) return LORV_PARAM_BAD_NAME;

  // Noted before a null value is replaced by "true", because the check at the end can no longer
  // tell the two apart.
  int value_given = value != NULL;
  if (!value) value = "true";
  // Lets a caller pass the rest of "name=value" from the equals sign on; one sign is dropped.
  if (value[0] == '=') value++;

  char *name_copy = NULL;
  if (strchr(name, '_')) {
    name_copy = lorv_strdup(name);
    if (!name_copy) return LORV_PARAM_BAD_NAME;
    for (char *c = name_copy; *c; c++)
      if (*c == '_') *c = '-';
    // name moves past the prefix below, so name_copy keeps the start of the allocation for
    // lorv_free.
    name = name_copy;
  }

  int bad = 0;
  // "no-x" and "nox" mean x with the boolean value inverted.
  if (!strncmp(name, "no-", 3) || !strncmp(name, "no", 2)) {
    name += name[2] == '-' ? 3 : 2;
    // The inversion is done on the text, so the options need no code for it: "no-cabac=0" becomes
    // cabac with "true". An unreadable value also continues as "true", but bad is already set.
    value = read_bool(value, &bad) ? "false" : "true";
  }

  int is_switch = 0;
  int ret = parse_option(param, name, value, &bad, &is_switch);
  lorv_free(name_copy);
  // An unknown name takes precedence over a bad value.
  if (ret < 0) return ret;

  // Only switches may be given without a value.
  if (!value_given && !is_switch) bad = 1;
  // LORV_PARAM_BAD_VALUE does not undo anything; a caller that needs the former setting must save
  // it beforehand.
  return bad ? LORV_PARAM_BAD_VALUE : 0;
}
