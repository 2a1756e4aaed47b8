// Named options: every name and alias, value syntaxes, inversion, and what counts as a bad value.
#include <string.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "api/lorv.h"
#include "dsp/cpu.h"

namespace {

// Feeds named options to lorv_param_parse and checks both the return code and what ended up in the
// parameter block. Each table row pairs a name and a value with a predicate over the block, and
// starts from fresh defaults, so no row depends on another. Separate tests cover a null name, the
// accepted boolean words and who owns the stored texts. Ownership decides the order of calls:
// texts the parser stored belong to the block until lorv_param_cleanup, so they have to be read
// before it runs.
struct parse_case {
  const char *name;
  const char *value;  // nullptr: given without a value
  // 0 means accepted, -1 that the name is not known, and -2 that the name is known but the value
  // is bad or absent. REF=3 gives -1 because names are case-sensitive, while ref=12abc gives -2.
  int ret;
  // Source text of the predicate below, printed when it fails, since a std::function cannot show
  // what it compares.
  const char *check_text;
  std::function<bool(const lorv_param_t &)> check;
};

// Expands to two initialisers, the expression as text and a lambda that evaluates it, so
// check_text and check must stay next to each other and in this order. Commas inside the
// expression are fine only within parentheses, as in is_list16(...) calls; a bare one would split
// the macro argument.
#define CHECK(expr) #expr, [](const lorv_param_t &p) { return (expr); }
// For rows where only the return code matters. The predicate accepts whatever the block holds, so
// such a row says nothing about whether a refused value changed a field.
#define NONE "(none)", [](const lorv_param_t &) { return true; }

// The asm rows for auto, for no value and for plain detection compare with this, because the
// result differs from machine to machine. At namespace scope it can be read by the lambdas of
// CHECK, which capture nothing.
const uint32_t detected = detect_capabilities();

// Mostly used to show that a matrix an option does not name still has its default: cqm4iy must
// leave the 16 entries of cqm_4ic at 16.
bool all_equal(const uint8_t *m, int n, int v) {
  for (int i = 0; i < n; i++)
    if (m[i] != v) return false;
  return true;
}

// Sixteen different values, so that a swapped or shifted entry is noticed. It also serves as a
// list that is too short: cqm8 needs 64 values and refuses it with -2.
const char *list16 = "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16";
// Entry i must hold i + 1, so the first is 1 and the last 16, in the order they were written.
bool is_list16(const uint8_t *m) {
  for (int i = 0; i < 16; i++)
    if (m[i] != i + 1) return false;
  return true;
}
// Builds 64 values separated by commas, with no comma before the first. They run from 200 to 249
// and start again at index 50, so index 49 holds 249, index 50 holds 200 and index 63 holds 213.
// That keeps each one below 256, which the parser refuses as an entry, yet above 127, where a
// signed byte would go wrong.
std::string make_list64() {
  std::string s;
  for (int i = 0; i < 64; i++) s += (i ? "," : "") + std::to_string(200 + (i % 50));
  return s;
}
// Has to be defined above the table, whose rows keep list64.c_str(). Objects in one source file
// are initialised in the order of their definitions, so the pointer is taken from a finished
// string, and as the string is const its buffer stays put.
const std::string list64 = make_list64();
// Repeats the formula of make_list64, so the two must be changed together.
bool is_list64(const uint8_t *m) {
  for (int i = 0; i < 64; i++)
    if (m[i] != 200 + (i % 50)) return false;
  return true;
}

// Rows expecting -2 may have a check too, because a refused value can still leave traces: cqm4iy
// with 5,256 stores the 5 and stops at 256. Some accepted values are adjusted: fps 29.97 becomes
// 29970/1000, pass 7 acts like 3, and min-keyint 300 lifts keyint from its default 250 to 300,
// while keyint-min 25 leaves it at 250. Integers follow C prefixes, so ref 0x10 is 16 and 010 is
// 8. A no- prefix inverts the value given, so no-cabac=false turns cabac on.
const parse_case cases[] = {
    // general
    {"asm", "0", 0, CHECK(p.cpu == 0)},
    {"asm", "0x40", 0, CHECK(p.cpu == 0x40)},
    {"asm", "SSE2,FastShuffle", 0, CHECK(p.cpu == 0x878)},
    {"asm", "SSSE3", 0, CHECK(p.cpu == 0x778)},
    {"asm", "sse4.1", 0, CHECK(p.cpu == (0x2678 | 0x100 | 0x800))},
    {"asm", "auto", 0, CHECK(p.cpu == detected)},
    {"asm", nullptr, 0, CHECK(p.cpu == detected)},
    {"asm", "false", 0, CHECK(p.cpu == 0)},
    {"no-asm", nullptr, 0, CHECK(p.cpu == 0)},
    {"asm", "SSE2,Bogus", -2, NONE},
    {"asm", "3DNow", -2, NONE},
    {"threads", "auto", 0, CHECK(p.threads == 0)},
    {"threads", "6", 0, CHECK(p.threads == 6)},
    {"threads", "six", -2, NONE},
    {"lookahead-threads", "3", 0, CHECK(p.lookahead_threads == 3)},
    {"lookahead-threads", "auto", 0, CHECK(p.lookahead_threads == 0)},
    {"sliced-threads", nullptr, 0, CHECK(p.sliced_threads == 1)},
    {"sync-lookahead", "auto", 0, CHECK(p.sync_lookahead == -1)},
    {"sync-lookahead", "8", 0, CHECK(p.sync_lookahead == 8)},
    {"deterministic", "0", 0, CHECK(p.deterministic == 0)},
    {"non-deterministic", nullptr, 0, CHECK(p.deterministic == 0)},
    {"non-deterministic", "0", 0, CHECK(p.deterministic == 1)},
    {"cpu-independent", nullptr, 0, CHECK(p.cpu_independent == 1)},
    // video and VUI
    {"level", "4.1", 0, CHECK(p.level_idc == 41)},
    {"level", "41", 0, CHECK(p.level_idc == 41)},
    {"level", "1b", 0, CHECK(p.level_idc == 9)},
    {"level-idc", "5.2", 0, CHECK(p.level_idc == 52)},
    {"level", "high", -2, NONE},
    {"bluray-compat", nullptr, 0, CHECK(p.bluray_compat == 1)},
    {"sar", "16:9", 0, CHECK(p.sar_width == 16 && p.sar_height == 9)},
    {"sar", "4/3", 0, CHECK(p.sar_width == 4 && p.sar_height == 3)},
    {"sar", "16", -2, NONE},
    {"overscan", "crop", 0, CHECK(p.overscan == 2)},
    {"videoformat", "ntsc", 0, CHECK(p.videoformat == 2)},
    {"videoformat", "NTSC", -2, CHECK(p.videoformat == 5)},
    {"fullrange", "on", 0, CHECK(p.fullrange == 1)},
    {"colorprim", "film", 0, CHECK(p.colorprim == 8)},
    {"colorprim", "", -2, CHECK(p.colorprim == 2)},
    {"transfer", "log316", 0, CHECK(p.transfer == 10)},
    {"colormatrix", "GBR", 0, CHECK(p.colormatrix == 0)},
    {"colormatrix", "gbr", -2, CHECK(p.colormatrix == -1)},
    {"chromaloc", "3", 0, CHECK(p.chromaloc == 3)},
    {"chromaloc", "3rd", 0, CHECK(p.chromaloc == 3)},
    {"chromaloc", "6", -2, NONE},
    {"chromaloc", "-1", -2, NONE},
    {"fps", "29.97", 0, CHECK(p.fps_num == 29970 && p.fps_den == 1000)},
    {"fps", "30000/1001", 0, CHECK(p.fps_num == 30000 && p.fps_den == 1001)},
    {"fps", "fast", -2, NONE},
    {"fps", "-5", -2, CHECK(p.fps_num == 25 && p.fps_den == 1)},
    {"fps", "1e30", -2, CHECK(p.fps_num == 25 && p.fps_den == 1)},
    // frame
    {"ref", "5", 0, CHECK(p.ref == 5)},
    {"frameref", "4", 0, CHECK(p.ref == 4)},
    {"dpb-size", "6", 0, CHECK(p.dpb_size == 6)},
    {"keyint", "infinite", 0, CHECK(p.keyint == LORV_KEYINT_MAX_INFINITE)},
    {"keyint", "300", 0, CHECK(p.keyint == 300)},
    {"min-keyint", "300", 0, CHECK(p.keyint_min == 300 && p.keyint == 300)},
    {"keyint-min", "25", 0, CHECK(p.keyint_min == 25 && p.keyint == 250)},
    {"scenecut", "60", 0, CHECK(p.scenecut == 60)},
    {"scenecut", "0", 0, CHECK(p.scenecut == 0)},
    {"scenecut", nullptr, -2, NONE},
    {"no-scenecut", nullptr, 0, CHECK(p.scenecut == 0)},
    {"intra-refresh", nullptr, 0, CHECK(p.intra_refresh == 1)},
    {"bframes", "8", 0, CHECK(p.bframes == 8)},
    {"b-adapt", "2", 0, CHECK(p.b_adapt == 2)},
    {"b_adapt", "2", 0, CHECK(p.b_adapt == 2)},
    {"b-adapt", "false", 0, CHECK(p.b_adapt == 0)},
    {"no-b-adapt", nullptr, 0, CHECK(p.b_adapt == 0)},
    {"no-b-adapt", "2", -2, NONE},
    {"b-bias", "-10", 0, CHECK(p.b_bias == -10)},
    {"b-pyramid", "strict", 0, CHECK(p.b_pyramid == 1)},
    {"b-pyramid", "0", 0, CHECK(p.b_pyramid == 0)},
    {"b-pyramid", "weird", -2, NONE},
    {"open-gop", nullptr, 0, CHECK(p.open_gop == 1)},
    {"nf", nullptr, 0, CHECK(p.deblock == 0)},
    {"filter", "1:2", 0, CHECK(p.deblock == 1 && p.deblock_alpha == 1 && p.deblock_beta == 2)},
    {"deblock", "-1,-2", 0, CHECK(p.deblock == 1 && p.deblock_alpha == -1 && p.deblock_beta == -2)},
    {"deblock", "3", 0, CHECK(p.deblock == 1 && p.deblock_alpha == 3 && p.deblock_beta == 3)},
    {"deblock", nullptr, 0, CHECK(p.deblock == 1)},
    {"no-deblock", nullptr, 0, CHECK(p.deblock == 0)},
    {"deblock", "strong", -2, NONE},
    {"slice-max-size", "1400", 0, CHECK(p.slice_max_size == 1400)},
    {"slice-max-mbs", "99", 0, CHECK(p.slice_max_mbs == 99)},
    {"slices", "4", 0, CHECK(p.slices == 4)},
    {"cabac", "0", 0, CHECK(p.cabac == 0)},
    {"cabac-idc", "2", 0, CHECK(p.cabac_idc == 2)},
    {"interlaced", nullptr, 0, CHECK(p.interlaced == 1)},
    {"no-interlaced", nullptr, 0, CHECK(p.interlaced == 0)},
    {"tff", nullptr, 0, CHECK(p.interlaced == 1 && p.tff == 1)},
    {"bff", nullptr, 0, CHECK(p.interlaced == 1 && p.tff == 0)},
    {"constrained-intra", nullptr, 0, CHECK(p.constrained_intra == 1)},
    {"cqm", "jvt", 0, CHECK(p.cqm == LORV_CQM_JVT && !p.cqm_file)},
    {"cqm", "flat", 0, CHECK(p.cqm == LORV_CQM_FLAT && !p.cqm_file)},
    {"cqm", "mine.cfg", 0, CHECK(p.cqm_file && !strcmp(p.cqm_file, "mine.cfg"))},
    {"cqmfile", "m.cfg", 0, CHECK(p.cqm_file && !strcmp(p.cqm_file, "m.cfg"))},
    {"cqm4", list16, 0,
     CHECK(p.cqm == 2 && is_list16(p.cqm_4iy) && is_list16(p.cqm_4py) && is_list16(p.cqm_4ic) &&
           is_list16(p.cqm_4pc) && all_equal(p.cqm_8iy, 64, 16))},
    {"cqm4i", list16, 0,
     CHECK(is_list16(p.cqm_4iy) && is_list16(p.cqm_4ic) && all_equal(p.cqm_4py, 16, 16) &&
           all_equal(p.cqm_4pc, 16, 16))},
    {"cqm4p", list16, 0,
     CHECK(is_list16(p.cqm_4py) && is_list16(p.cqm_4pc) && all_equal(p.cqm_4iy, 16, 16))},
    {"cqm4iy", list16, 0, CHECK(is_list16(p.cqm_4iy) && all_equal(p.cqm_4ic, 16, 16) && p.cqm == 2)},
    {"cqm4ic", list16, 0, CHECK(is_list16(p.cqm_4ic) && all_equal(p.cqm_4iy, 16, 16))},
    {"cqm4py", list16, 0, CHECK(is_list16(p.cqm_4py) && all_equal(p.cqm_4pc, 16, 16))},
    {"cqm4pc", list16, 0, CHECK(is_list16(p.cqm_4pc) && all_equal(p.cqm_4py, 16, 16))},
    {"cqm8", list64.c_str(), 0,
     CHECK(p.cqm == 2 && is_list64(p.cqm_8iy) && is_list64(p.cqm_8py) && is_list64(p.cqm_8ic) &&
           is_list64(p.cqm_8pc) && all_equal(p.cqm_4iy, 16, 16))},
    {"cqm8i", list64.c_str(), 0,
     CHECK(is_list64(p.cqm_8iy) && is_list64(p.cqm_8ic) && all_equal(p.cqm_8py, 64, 16))},
    {"cqm8p", list64.c_str(), 0,
     CHECK(is_list64(p.cqm_8py) && is_list64(p.cqm_8pc) && all_equal(p.cqm_8iy, 64, 16))},
    // Too few values: what was read stays, in every matrix of the option.
    {"cqm4", "9,8", -2,
     CHECK(p.cqm_4iy[0] == 9 && p.cqm_4iy[1] == 8 && p.cqm_4iy[2] == 16 && p.cqm_4pc[0] == 9 &&
           p.cqm_4pc[1] == 8)},
    {"cqm4iy", "0,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1", -2, CHECK(p.cqm_4iy[0] == 16)},
    {"cqm4iy", "5,256,1,1,1,1,1,1,1,1,1,1,1,1,1,1", -2, CHECK(p.cqm_4iy[0] == 5 && p.cqm_4iy[1] == 16)},
    {"cqm8", list16, -2, NONE},
    // log
    {"log", "3", 0, CHECK(p.log_level == 3)},
    {"dump-yuv", "rec.yuv", 0, CHECK(p.dump_yuv && !strcmp(p.dump_yuv, "rec.yuv"))},
    // analysis
    {"partitions", "all", 0, CHECK(p.analyse_inter == ~0u)},
    {"partitions", "p8x8,b8x8", 0, CHECK(p.analyse_inter == 0x110)},
    {"partitions", "none", 0, CHECK(p.analyse_inter == 0)},
    {"analyse", "i4x4,p4x4", 0, CHECK(p.analyse_inter == 0x21)},
    {"analyse", "i8x8", 0, CHECK(p.analyse_inter == 0x2)},
    {"8x8dct", "0", 0, CHECK(p.dct8x8 == 0)},
    {"no-8x8dct", nullptr, 0, CHECK(p.dct8x8 == 0)},
    {"weightb", "0", 0, CHECK(p.weightb == 0)},
    {"weight-b", "no", 0, CHECK(p.weightb == 0)},
    {"weightp", "1", 0, CHECK(p.weightp == 1)},
    {"direct", "auto", 0, CHECK(p.direct == 3)},
    {"direct-pred", "temporal", 0, CHECK(p.direct == 2)},
    {"chroma-qp-offset", "-2", 0, CHECK(p.chroma_qp_offset == -2)},
    {"me", "umh", 0, CHECK(p.me == 2)},
    {"me", "UMH", -2, CHECK(p.me == 1)},
    {"merange", "32", 0, CHECK(p.me_range == 32)},
    {"me-range", "24", 0, CHECK(p.me_range == 24)},
    {"mvrange", "128", 0, CHECK(p.mv_range == 128)},
    {"mv-range", "64", 0, CHECK(p.mv_range == 64)},
    {"mvrange-thread", "16", 0, CHECK(p.mv_range_thread == 16)},
    {"mv-range-thread", "8", 0, CHECK(p.mv_range_thread == 8)},
    {"mv_range_thread", "4", 0, CHECK(p.mv_range_thread == 4)},
    {"subme", "9", 0, CHECK(p.subme == 9)},
    {"subq", "5", 0, CHECK(p.subme == 5)},
    {"psy-rd", "0.5:0.25", 0, CHECK(p.psy_rd == 0.5f && p.psy_trellis == 0.25f)},
    {"psy-rd", "0.5,0.25", 0, CHECK(p.psy_rd == 0.5f && p.psy_trellis == 0.25f)},
    {"psy-rd", "0.5|0.25", 0, CHECK(p.psy_rd == 0.5f && p.psy_trellis == 0.25f)},
    {"psy-rd", "0.75", 0, CHECK(p.psy_rd == 0.75f && p.psy_trellis == 0)},
    {"psy-rd", "strong", 0, CHECK(p.psy_rd == 0 && p.psy_trellis == 0)},
    {"psy", "0", 0, CHECK(p.psy == 0)},
    {"no-psy", nullptr, 0, CHECK(p.psy == 0)},
    {"chroma-me", "0", 0, CHECK(p.chroma_me == 0)},
    {"no-chroma-me", nullptr, 0, CHECK(p.chroma_me == 0)},
    {"mixed-refs", "0", 0, CHECK(p.mixed_refs == 0)},
    {"trellis", "2", 0, CHECK(p.trellis == 2)},
    {"fast-pskip", "0", 0, CHECK(p.fast_pskip == 0)},
    {"no-dct-decimate", nullptr, 0, CHECK(p.dct_decimate == 0)},
    {"deadzone-inter", "10", 0, CHECK(p.deadzone_inter == 10)},
    {"deadzone-intra", "9", 0, CHECK(p.deadzone_intra == 9)},
    {"nr", "100", 0, CHECK(p.nr == 100)},
    // rate control
    {"bitrate", "1000", 0, CHECK(p.bitrate == 1000 && p.rc_method == LORV_RC_ABR)},
    {"qp", "0", 0, CHECK(p.qp == 0 && p.rc_method == LORV_RC_CQP)},
    {"crf", "18.5", 0, CHECK(p.crf == 18.5f && p.rc_method == LORV_RC_CRF)},
    {"crf", "good", -2, CHECK(p.rc_method == LORV_RC_CRF)},
    {"crf-max", "30", 0, CHECK(p.crf_max == 30.0f)},
    {"rc-lookahead", "20", 0, CHECK(p.rc_lookahead == 20)},
    {"qpmin", "10", 0, CHECK(p.qpmin == 10)},
    {"qp-min", "11", 0, CHECK(p.qpmin == 11)},
    {"qpmax", "50", 0, CHECK(p.qpmax == 50)},
    {"qp-max", "51", 0, CHECK(p.qpmax == 51)},
    {"qpstep", "6", 0, CHECK(p.qpstep == 6)},
    {"qp-step", "7", 0, CHECK(p.qpstep == 7)},
    {"ratetol", "inf", 0, CHECK(p.ratetol == 1e9f)},
    {"ratetol", "2.5", 0, CHECK(p.ratetol == 2.5f)},
    {"vbv-maxrate", "5000", 0, CHECK(p.vbv_maxrate == 5000)},
    {"vbv-bufsize", "8000", 0, CHECK(p.vbv_bufsize == 8000)},
    {"vbv-init", "0.5", 0, CHECK(p.vbv_init == 0.5f)},
    {"ipratio", "1.5", 0, CHECK(p.ipratio == 1.5f)},
    {"ip-factor", "1.25", 0, CHECK(p.ipratio == 1.25f)},
    {"pbratio", "1.5", 0, CHECK(p.pbratio == 1.5f)},
    {"pb-factor", "1.25", 0, CHECK(p.pbratio == 1.25f)},
    {"aq-mode", "2", 0, CHECK(p.aq_mode == 2)},
    {"aq-strength", "0.8", 0, CHECK(p.aq_strength == 0.8f)},
    {"pass", "1", 0, CHECK(p.stat_write == 1 && p.stat_read == 0)},
    {"pass", "2", 0, CHECK(p.stat_write == 0 && p.stat_read == 2)},
    {"pass", "3", 0, CHECK(p.stat_write == 1 && p.stat_read == 2)},
    {"pass", "7", 0, CHECK(p.stat_write == 1 && p.stat_read == 2)},
    {"pass", "-1", 0, CHECK(p.stat_write == 0 && p.stat_read == 0)},
    {"stats", "run.log", 0, CHECK(!strcmp(p.psz_stat_in, "run.log") && !strcmp(p.psz_stat_out, "run.log"))},
    {"qcomp", "0.7", 0, CHECK(p.qcomp == 0.7f)},
    {"mbtree", "0", 0, CHECK(p.mbtree == 0)},
    {"no-mbtree", nullptr, 0, CHECK(p.mbtree == 0)},
    {"qblur", "0.25", 0, CHECK(p.qblur == 0.25f)},
    {"cplxblur", "10", 0, CHECK(p.cplxblur == 10.0f)},
    {"cplx-blur", "12", 0, CHECK(p.cplxblur == 12.0f)},
    {"zones", "0,100,q=20", 0, CHECK(p.zones && !strcmp(p.zones, "0,100,q=20"))},
    // stream, timing
    {"crop-rect", "1,2,3,4", 0, CHECK(p.crop_left == 1 && p.crop_top == 2 && p.crop_right == 3 && p.crop_bottom == 4)},
    {"crop-rect", "1,2,3", -2, NONE},
    {"psnr", nullptr, 0, CHECK(p.psnr == 1)},
    {"ssim", nullptr, 0, CHECK(p.ssim == 1)},
    {"aud", nullptr, 0, CHECK(p.aud == 1)},
    {"sps-id", "3", 0, CHECK(p.sps_id == 3)},
    {"global-header", nullptr, 0, CHECK(p.repeat_headers == 0)},
    {"repeat-headers", "0", 0, CHECK(p.repeat_headers == 0)},
    {"annexb", "0", 0, CHECK(p.annexb == 0)},
    {"force-cfr", nullptr, 0, CHECK(p.vfr_input == 0)},
    {"nal-hrd", "cbr", 0, CHECK(p.nal_hrd == 2)},
    {"nal-hrd", "yes", -2, CHECK(p.nal_hrd == 0)},
    {"pic-struct", nullptr, 0, CHECK(p.pic_struct == 1)},
    {"fake-interlaced", nullptr, 0, CHECK(p.fake_interlaced == 1)},
    {"frame-packing", "3", 0, CHECK(p.frame_packing == 3)},
    // Value syntax shared by every reader.
    {"ref", "=6", 0, CHECK(p.ref == 6)},
    {"ref", "0x10", 0, CHECK(p.ref == 16)},
    {"ref", "010", 0, CHECK(p.ref == 8)},
    {"ref", "12abc", -2, NONE},
    {"ref", "", -2, NONE},
    {"ref", "99999999999", -2, NONE},
    {"crf", "20x", -2, NONE},
    // Only switches may go without a value.
    {"ref", nullptr, -2, NONE},
    {"bitrate", nullptr, -2, NONE},
    {"partitions", nullptr, -2, NONE},
    {"no-ref", nullptr, -2, NONE},
    // Inversion and spellings.
    {"no-cabac", nullptr, 0, CHECK(p.cabac == 0)},
    {"nocabac", nullptr, 0, CHECK(p.cabac == 0)},
    {"no_cabac", nullptr, 0, CHECK(p.cabac == 0)},
    {"no-cabac", "false", 0, CHECK(p.cabac == 1)},
    {"no-cabac", "maybe", -2, NONE},
    {"rc_lookahead", "15", 0, CHECK(p.rc_lookahead == 15)},
    // Names are case-sensitive; unknown names.
    {"REF", "3", -1, NONE},
    {"bogus", "1", -1, NONE},
    {"no-bogus", nullptr, -1, NONE},
    {"no", nullptr, -1, NONE},
    {"", "1", -1, NONE},
    {"output-csp", "i444", -1, NONE},
};

}  // namespace

// Both checks are EXPECT, so a wrong return code still lets the predicate and the cleanup run, and
// one bad row does not hide those after it.
TEST(ApiParse, EveryNameAndValueForm) {
  for (const parse_case &c : cases) {
    lorv_param_t p;
    lorv_param_default(&p);
    // The value may be null, and building a std::string from a null pointer is undefined, hence
    // the substitute text.
    std::string what = std::string(c.name) + "=" + (c.value ? c.value : "(none)");
    EXPECT_EQ(lorv_param_parse(&p, c.name, c.value), c.ret) << what;
    EXPECT_TRUE(c.check(p)) << what << ": " << c.check_text;
    // Comes after the predicate, which for options such as stats or zones compares texts that this
    // call releases.
    lorv_param_cleanup(&p);
  }
}

// A null name counts as an unknown one, -1, and not as a bad value, -2. Nothing is stored, so
// there is nothing to clean up.
TEST(ApiParse, NoNameIsUnknown) {
  lorv_param_t p;
  lorv_param_default(&p);
  EXPECT_EQ(lorv_param_parse(&p, nullptr, "1"), -1);
}

// The words are matched exactly and in lower case: TRUE and Yes are refused, and so are 2 and the
// empty string, since a switch takes only 0 or 1 as a number.
TEST(ApiParse, BooleanWords) {
  const struct {
    const char *value;
    int ret;
    // Expected value of the field after the call, for refused words as well: those rows expect 0,
    // so a bad word returns -2 and still switches the field off.
    int cabac;
  } cases[] = {
      {"1", 0, 1},  {"true", 0, 1},  {"yes", 0, 1},  {"0", 0, 0},   {"false", 0, 0},
      {"no", 0, 0}, {"TRUE", -2, 0}, {"Yes", -2, 0}, {"2", -2, 0},  {"", -2, 0},
  };
  for (const auto &c : cases) {
    lorv_param_t p;
    lorv_param_default(&p);
    // Starts from the opposite of the expected result, so a call that never writes the field
    // fails. For "1" the field goes from 0 to 1; for "TRUE" it starts at 1 and must end at 0 even
    // though the call returns -2.
    p.cabac = 1 - c.cabac;
    EXPECT_EQ(lorv_param_parse(&p, "cabac", c.value), c.ret) << c.value;
    EXPECT_EQ(p.cabac, c.cabac) << c.value;
  }
}

// Follows stored texts through their whole life: copied on parse, kept when replaced, released
// once by cleanup. The value sits in a writable array so that it can be overwritten after the
// call.
TEST(ApiParse, TextsAreOwnedByTheBlock) {
  lorv_param_t p;
  lorv_param_default(&p);
  char value[] = "first.log";
  ASSERT_EQ(lorv_param_parse(&p, "stats", value), 0);
  // The block holds copies, not the caller's buffer.
  strcpy(value, "XXXXX.log");
  EXPECT_STREQ(p.psz_stat_in, "first.log");
  EXPECT_STREQ(p.psz_stat_out, "first.log");
  // One option fills two fields, and each gets a copy of its own, so equal contents must come with
  // different addresses.
  EXPECT_NE(p.psz_stat_in, p.psz_stat_out);
  // Given twice, the older copies stay alive until cleanup (a copy of the
  // block may still point at them).
  lorv_param_t copy = p;
  // Replaces the fields of p only. The plain struct copy made above still holds the first
  // pointers, so reading copy.psz_stat_in below works only because the parser kept the old text
  // instead of freeing it.
  ASSERT_EQ(lorv_param_parse(&p, "stats", "second.log"), 0);
  ASSERT_EQ(lorv_param_parse(&p, "dump-yuv", "rec.yuv"), 0);
  ASSERT_EQ(lorv_param_parse(&p, "zones", "0,10,b=2"), 0);
  ASSERT_EQ(lorv_param_parse(&p, "cqmfile", "m.cfg"), 0);
  EXPECT_STREQ(copy.psz_stat_in, "first.log");
  EXPECT_STREQ(p.psz_stat_in, "second.log");
  // Releases the replaced texts along with the current ones, so the pointers in copy are dead from
  // here on and copy must not be read or cleaned up itself.
  lorv_param_cleanup(&p);
  // Fields whose text was owned go to null, not back to their defaults: psz_stat_in does not
  // return to lorv_2pass.log. With the list of owned texts empty as well, cleanup can be called
  // again without releasing anything twice.
  EXPECT_EQ(p.psz_stat_in, nullptr);
  EXPECT_EQ(p.psz_stat_out, nullptr);
  EXPECT_EQ(p.dump_yuv, nullptr);
  EXPECT_EQ(p.zones, nullptr);
  EXPECT_EQ(p.cqm_file, nullptr);
  EXPECT_EQ(p.owned_strings, nullptr);
  // A second cleanup has nothing left to release.
  lorv_param_cleanup(&p);
}

// Cleanup may release and clear only what the parser stored. A pointer set directly by the caller
// stays the caller's, and the default file name, which was never recorded as owned, stays
// readable.
TEST(ApiParse, CleanupLeavesTextsTheParserDidNotStore) {
  lorv_param_t p;
  lorv_param_default(&p);
  char mine[] = "mine.yuv";
  // Points at an array on the stack, which must never reach free. The check after cleanup compares
  // addresses, so clearing the field would fail the test just as replacing it would.
  p.dump_yuv = mine;
  lorv_param_cleanup(&p);
  EXPECT_EQ(p.dump_yuv, mine);
  EXPECT_STREQ(p.psz_stat_in, "lorv_2pass.log");
}
