// Command-line options: the option table and the two scanning passes.
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/log.h"
#include "base/number.h"
#include "base/osdep.h"
#include "frontend/cli.h"
#include "frontend/cli_options.h"
#include "frontend/timestamps.h"

// Scans the command line twice and fills the encoder parameters, the front end's own settings and
// the start-up arguments. The first scan collects the preset and tune, because they set the base
// that other options then change, wherever they stand on the line. The second applies the options
// in order: the front end's own are stored here, the rest go to the parameter parser under their
// long names. First-pass limits and the profile follow once all options are known. The name tables
// are shared with the help text, and for several of them the position of a name determines its
// value.
const char *const demuxer_names[] = {"auto", "raw", "y4m", "avs", nullptr};
const char *const muxer_names[] = {"auto", "raw", "mkv", "flv", "mp4", nullptr};
// Parallel to the code table below: a name's index selects its code, so both must be extended
// together and in the same order. The null ends only this table.
const char *const output_csp_names[] = {"i420", "i422", "i444", "rgb", nullptr};
const int output_csp_codes[] = {LORV_CSP_I420, LORV_CSP_I422, LORV_CSP_I444, LORV_CSP_RGB};
// The index minus one is the stored value: auto is -1, tv is 0 and pc is 1. Reordering the names
// would change what the options mean.
const char *const range_names[] = {"auto", "tv", "pc", nullptr};
// The index minus one is the log level, so "none" becomes -1 and "debug" becomes 3.
const char *const log_level_names[] = {"none", "error", "warning", "info", "debug", nullptr};

// A colon marks a letter that takes a value. Each letter handed on to the parameter parser also
// needs a long entry with the same value, since that is where its name comes from.
const char short_options[] = "8A:B:b:f:hI:i:m:o:p:q:r:t:Vvw";

// Options the front end acts on itself; every other entry is handed to
// lorv_param_parse under its long name (OPT_NAMED, or its short letter).
enum {
  // Starts above the range of a character, so a long-only option can never be mistaken for a short
  // letter in the switch.
  OPT_FRAMES = 256,
  OPT_SEEK,
  OPT_QPFILE,
  OPT_THREAD_INPUT,
  OPT_QUIET,
  OPT_NOPROGRESS,
  OPT_VISUALIZE,
  OPT_LONGHELP,
  OPT_FULLHELP,
  OPT_PROFILE,
  OPT_PRESET,
  OPT_TUNE,
  OPT_SLOWFIRSTPASS,
  OPT_FPS,
  OPT_MUXER,
  OPT_DEMUXER,
  OPT_INDEX,
  // Shared by four long options, among them --tff and --no-interlaced; which one was typed is
  // known from the table index, not from this value.
  OPT_INTERLACED,
  OPT_TCFILE_IN,
  OPT_TCFILE_OUT,
  OPT_TIMEBASE,
  OPT_PULLDOWN,
  OPT_LOG_LEVEL,
  OPT_VIDEO_FILTER,
  OPT_INPUT_FMT,
  OPT_INPUT_RES,
  OPT_INPUT_CSP,
  OPT_INPUT_DEPTH,
  OPT_DTS_COMPRESSION,
  OPT_FAST_START,
  OPT_OUTPUT_CSP,
  OPT_INPUT_RANGE,
  OPT_RANGE,
  // Named options each get a value of their own from here on: getopt_long
  // takes an abbreviation that fits several entries as the first of them
  // when they share a value, so "--qpm" would silently mean --qpmin.
  OPT_NAMED_BASE = 1000,
};
// Each use expands to a new number, so two mentions are never equal. It therefore belongs in the
// table only and cannot serve as a case label; these entries reach the switch's default branch
// instead.
#define OPT_NAMED (OPT_NAMED_BASE + __COUNTER__)

// In help order; the order is also the search order for the long name of a
// short option.
const struct option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"longhelp", no_argument, nullptr, OPT_LONGHELP},
    {"fullhelp", no_argument, nullptr, OPT_FULLHELP},
    {"version", no_argument, nullptr, 'V'},
    {"profile", required_argument, nullptr, OPT_PROFILE},
    {"preset", required_argument, nullptr, OPT_PRESET},
    {"tune", required_argument, nullptr, OPT_TUNE},
    {"slow-firstpass", no_argument, nullptr, OPT_SLOWFIRSTPASS},
    {"bitrate", required_argument, nullptr, 'B'},
    {"bframes", required_argument, nullptr, 'b'},
    {"b-adapt", required_argument, nullptr, OPT_NAMED},
    {"no-b-adapt", no_argument, nullptr, OPT_NAMED},
    {"b-bias", required_argument, nullptr, OPT_NAMED},
    {"b-pyramid", required_argument, nullptr, OPT_NAMED},
    {"open-gop", no_argument, nullptr, OPT_NAMED},
    {"bluray-compat", no_argument, nullptr, OPT_NAMED},
    {"min-keyint", required_argument, nullptr, 'i'},
    {"keyint", required_argument, nullptr, 'I'},
    {"intra-refresh", no_argument, nullptr, OPT_NAMED},
    {"scenecut", required_argument, nullptr, OPT_NAMED},
    {"no-scenecut", no_argument, nullptr, OPT_NAMED},
    {"nf", no_argument, nullptr, OPT_NAMED},
    {"no-deblock", no_argument, nullptr, OPT_NAMED},
    {"filter", required_argument, nullptr, OPT_NAMED},
    {"deblock", required_argument, nullptr, 'f'},
    {"interlaced", no_argument, nullptr, OPT_INTERLACED},
    {"tff", no_argument, nullptr, OPT_INTERLACED},
    {"bff", no_argument, nullptr, OPT_INTERLACED},
    {"no-interlaced", no_argument, nullptr, OPT_INTERLACED},
    {"constrained-intra", no_argument, nullptr, OPT_NAMED},
    {"cabac", no_argument, nullptr, OPT_NAMED},
    {"no-cabac", no_argument, nullptr, OPT_NAMED},
    {"qp", required_argument, nullptr, 'q'},
    {"qpmin", required_argument, nullptr, OPT_NAMED},
    {"qpmax", required_argument, nullptr, OPT_NAMED},
    {"qpstep", required_argument, nullptr, OPT_NAMED},
    {"crf", required_argument, nullptr, OPT_NAMED},
    {"rc-lookahead", required_argument, nullptr, OPT_NAMED},
    {"ref", required_argument, nullptr, 'r'},
    {"asm", required_argument, nullptr, OPT_NAMED},
    {"no-asm", no_argument, nullptr, OPT_NAMED},
    {"sar", required_argument, nullptr, OPT_NAMED},
    {"fps", required_argument, nullptr, OPT_FPS},
    {"frames", required_argument, nullptr, OPT_FRAMES},
    {"seek", required_argument, nullptr, OPT_SEEK},
    {"output", required_argument, nullptr, 'o'},
    {"muxer", required_argument, nullptr, OPT_MUXER},
    {"demuxer", required_argument, nullptr, OPT_DEMUXER},
    {"stdout", required_argument, nullptr, OPT_MUXER},
    {"stdin", required_argument, nullptr, OPT_DEMUXER},
    {"index", required_argument, nullptr, OPT_INDEX},
    {"analyse", required_argument, nullptr, OPT_NAMED},
    {"partitions", required_argument, nullptr, 'A'},
    {"direct", required_argument, nullptr, OPT_NAMED},
    {"weightb", no_argument, nullptr, 'w'},
    {"no-weightb", no_argument, nullptr, OPT_NAMED},
    {"weightp", required_argument, nullptr, OPT_NAMED},
    {"me", required_argument, nullptr, OPT_NAMED},
    {"merange", required_argument, nullptr, OPT_NAMED},
    {"mvrange", required_argument, nullptr, OPT_NAMED},
    {"mvrange-thread", required_argument, nullptr, OPT_NAMED},
    {"subme", required_argument, nullptr, 'm'},
    {"psy-rd", required_argument, nullptr, OPT_NAMED},
    {"no-psy", no_argument, nullptr, OPT_NAMED},
    {"psy", no_argument, nullptr, OPT_NAMED},
    {"mixed-refs", no_argument, nullptr, OPT_NAMED},
    {"no-mixed-refs", no_argument, nullptr, OPT_NAMED},
    {"no-chroma-me", no_argument, nullptr, OPT_NAMED},
    {"8x8dct", no_argument, nullptr, '8'},
    {"no-8x8dct", no_argument, nullptr, OPT_NAMED},
    {"trellis", required_argument, nullptr, 't'},
    {"fast-pskip", no_argument, nullptr, OPT_NAMED},
    {"no-fast-pskip", no_argument, nullptr, OPT_NAMED},
    {"no-dct-decimate", no_argument, nullptr, OPT_NAMED},
    {"aq-strength", required_argument, nullptr, OPT_NAMED},
    {"aq-mode", required_argument, nullptr, OPT_NAMED},
    {"deadzone-inter", required_argument, nullptr, OPT_NAMED},
    {"deadzone-intra", required_argument, nullptr, OPT_NAMED},
    {"level", required_argument, nullptr, OPT_NAMED},
    {"ratetol", required_argument, nullptr, OPT_NAMED},
    {"vbv-maxrate", required_argument, nullptr, OPT_NAMED},
    {"vbv-bufsize", required_argument, nullptr, OPT_NAMED},
    {"vbv-init", required_argument, nullptr, OPT_NAMED},
    {"crf-max", required_argument, nullptr, OPT_NAMED},
    {"ipratio", required_argument, nullptr, OPT_NAMED},
    {"pbratio", required_argument, nullptr, OPT_NAMED},
    {"chroma-qp-offset", required_argument, nullptr, OPT_NAMED},
    {"pass", required_argument, nullptr, 'p'},
    {"stats", required_argument, nullptr, OPT_NAMED},
    {"qcomp", required_argument, nullptr, OPT_NAMED},
    {"mbtree", no_argument, nullptr, OPT_NAMED},
    {"no-mbtree", no_argument, nullptr, OPT_NAMED},
    {"qblur", required_argument, nullptr, OPT_NAMED},
    {"cplxblur", required_argument, nullptr, OPT_NAMED},
    {"zones", required_argument, nullptr, OPT_NAMED},
    {"qpfile", required_argument, nullptr, OPT_QPFILE},
    {"threads", required_argument, nullptr, OPT_NAMED},
    {"lookahead-threads", required_argument, nullptr, OPT_NAMED},
    {"sliced-threads", no_argument, nullptr, OPT_NAMED},
    {"no-sliced-threads", no_argument, nullptr, OPT_NAMED},
    {"slice-max-size", required_argument, nullptr, OPT_NAMED},
    {"slice-max-mbs", required_argument, nullptr, OPT_NAMED},
    {"slices", required_argument, nullptr, OPT_NAMED},
    {"thread-input", no_argument, nullptr, OPT_THREAD_INPUT},
    {"sync-lookahead", required_argument, nullptr, OPT_NAMED},
    {"non-deterministic", no_argument, nullptr, OPT_NAMED},
    {"cpu-independent", no_argument, nullptr, OPT_NAMED},
    {"psnr", no_argument, nullptr, OPT_NAMED},
    {"ssim", no_argument, nullptr, OPT_NAMED},
    {"quiet", no_argument, nullptr, OPT_QUIET},
    {"verbose", no_argument, nullptr, 'v'},
    {"log-level", required_argument, nullptr, OPT_LOG_LEVEL},
    {"no-progress", no_argument, nullptr, OPT_NOPROGRESS},
    {"visualize", no_argument, nullptr, OPT_VISUALIZE},
    {"dump-yuv", required_argument, nullptr, OPT_NAMED},
    {"sps-id", required_argument, nullptr, OPT_NAMED},
    {"aud", no_argument, nullptr, OPT_NAMED},
    {"nr", required_argument, nullptr, OPT_NAMED},
    {"cqm", required_argument, nullptr, OPT_NAMED},
    {"cqmfile", required_argument, nullptr, OPT_NAMED},
    {"cqm4", required_argument, nullptr, OPT_NAMED},
    {"cqm4i", required_argument, nullptr, OPT_NAMED},
    {"cqm4iy", required_argument, nullptr, OPT_NAMED},
    {"cqm4ic", required_argument, nullptr, OPT_NAMED},
    {"cqm4p", required_argument, nullptr, OPT_NAMED},
    {"cqm4py", required_argument, nullptr, OPT_NAMED},
    {"cqm4pc", required_argument, nullptr, OPT_NAMED},
    {"cqm8", required_argument, nullptr, OPT_NAMED},
    {"cqm8i", required_argument, nullptr, OPT_NAMED},
    {"cqm8p", required_argument, nullptr, OPT_NAMED},
    {"overscan", required_argument, nullptr, OPT_NAMED},
    {"videoformat", required_argument, nullptr, OPT_NAMED},
    {"range", required_argument, nullptr, OPT_RANGE},
    {"colorprim", required_argument, nullptr, OPT_NAMED},
    {"transfer", required_argument, nullptr, OPT_NAMED},
    {"colormatrix", required_argument, nullptr, OPT_NAMED},
    {"chromaloc", required_argument, nullptr, OPT_NAMED},
    {"force-cfr", no_argument, nullptr, OPT_NAMED},
    {"tcfile-in", required_argument, nullptr, OPT_TCFILE_IN},
    {"tcfile-out", required_argument, nullptr, OPT_TCFILE_OUT},
    {"timebase", required_argument, nullptr, OPT_TIMEBASE},
    {"pic-struct", no_argument, nullptr, OPT_NAMED},
    {"crop-rect", required_argument, nullptr, OPT_NAMED},
    {"nal-hrd", required_argument, nullptr, OPT_NAMED},
    {"pulldown", required_argument, nullptr, OPT_PULLDOWN},
    {"fake-interlaced", no_argument, nullptr, OPT_NAMED},
    {"frame-packing", required_argument, nullptr, OPT_NAMED},
    {"vf", required_argument, nullptr, OPT_VIDEO_FILTER},
    {"video-filter", required_argument, nullptr, OPT_VIDEO_FILTER},
    {"input-fmt", required_argument, nullptr, OPT_INPUT_FMT},
    {"input-res", required_argument, nullptr, OPT_INPUT_RES},
    {"input-csp", required_argument, nullptr, OPT_INPUT_CSP},
    {"input-depth", required_argument, nullptr, OPT_INPUT_DEPTH},
    {"dts-compress", no_argument, nullptr, OPT_DTS_COMPRESSION},
    {"fast-start", no_argument, nullptr, OPT_FAST_START},
    {"output-csp", required_argument, nullptr, OPT_OUTPUT_CSP},
    {"input-range", required_argument, nullptr, OPT_INPUT_RANGE},
    {nullptr, 0, nullptr, 0},
};

// Position of a name in a null-terminated table, ignoring case, or -1 if it is not there. Callers
// either use the position as a value or merely test whether the name is known.
int cli_name_index(const char *name, const char *const *names) {
  for (int i = 0; names[i]; i++)
    if (!strcasecmp(name, names[i])) return i;
  return -1;
}

// Gives the long name to use for an option typed as a letter: 'B' leads to "bitrate" and 'f' to
// "deblock". The first matching entry wins, and null is returned if no entry has that value.
const char *cli_long_name_of_short(int c) {
  for (int i = 0; long_options[i].name; i++)
    if (long_options[i].val == c) return long_options[i].name;
  return nullptr;
}

// Sets the front end's and the encoder's log level together.
static void set_log_level(lorv_param_t *param, int level) {
  // The front end and the encoder log separately, so changing one alone would leave the other
  // still printing at the old level.
  cli_log_level = level;
  param->log_level = level;
}

// The exit status after printing text the user asked for: a text that did
// not all reach standard output (a full disk, say) is a failure.
static int stdout_exit_status(void) {
  // Cleared so that an error left from an earlier call is not reported as the cause of this one.
  errno = 0;
  // Both checks are needed: the flush reports data still waiting in the buffer, while ferror()
  // remembers a write that failed earlier, when the buffer was emptied in the middle of the text.
  if (fflush(stdout) == 0 && !ferror(stdout)) return 0;
  // The stream's error flag may be set while errno is still zero, in which case a general
  // input/output error is named.
  lorv_cli_log("lorv", 0, "error writing to standard output: %s\n", strerror(errno ? errno : EIO));
  return -1;
}

// The CLI's refusal of a value it cannot take.
static int invalid_argument(int long_index, const char *value) {
  // Needs a valid table index, so call it only for options without a short letter; for a letter
  // the index is still -1. The return value lets the caller report and leave in one statement.
  lorv_cli_log("lorv", 0, "invalid argument: %s = %s\n", long_options[long_index].name, value);
  return -1;
}

static FILE *reopen(FILE *old, const char *name, const char *mode) {
  // A repeated option replaces the earlier file.
  if (old) fclose(old);
  // May return null. The old file is closed by then, so the caller has to overwrite its pointer
  // with this result even on failure.
  return fopen(name, mode);
}

// Returns 0 with `first_arg` set to the first argument that is not an option, or -1 on failure.
// Help and version requests end the process from inside. The file names and other texts in `args`
// are pointers into `argv` and not copies, so `argv` must outlive `args`.
int parse(int argc, char **argv, lorv_param_t *param, cli_opt_t *opt, cli_args_t *args,
          int *first_arg) {
  lorv_param_t defaults;
  const char *preset = nullptr, *tune = nullptr;

  // A separate set that the options never touch, so the help shows the library's defaults whatever
  // else is on the command line.
  lorv_param_default(&defaults);
  cli_log_level = defaults.log_level;

  // Clearing comes first, because the settings below are those whose starting value is not zero.
  memset(opt, 0, sizeof(*opt));
  memset(args, 0, sizeof(*args));
  args->muxer = "auto";
  args->demuxer = "auto";
  args->input_opt.bit_depth = 8;
  // -1 means automatic for both ranges, the same value that "auto" gives by way of its table
  // index.
  args->input_opt.output_range = -1;
  args->input_opt.input_range = -1;
  opt->progress = 1;
  param->fullrange = -1;
  args->output_csp = defaults.csp;

  // First pass: only the preset and tunes, which act before every option.
  optind = 0;
  // The first scan lets getopt_long print its own message about an unknown or incomplete option.
  // The second scan turns that off, so the same mistake is not reported twice.
  opterr = 1;
  for (;;) {
    // The table index is not needed here, since only the returned value is looked at. Options
    // other than preset and tune are passed over, but their syntax is checked.
    int c = getopt_long(argc, argv, short_options, long_options, nullptr);
    if (c == -1) break;
    // A later --preset or --tune replaces an earlier one, so several tunes have to be given in one
    // value.
    if (c == OPT_PRESET)
      preset = optarg;
    else if (c == OPT_TUNE)
      tune = optarg;
    else if (c == '?')
      return -1;
  }

  // On unless the preset is placebo in any letter case; with no preset given it is on.
  // --slow-firstpass can still turn it off in the second scan, and it is acted on after that scan.
  int fast_firstpass = !(preset && !strcasecmp(preset, "placebo"));

  // Either name may be null here when its option was not given. This has to come before the second
  // scan, or the preset would overwrite the user's single options.
  if (lorv_param_default_preset(param, preset, tune) < 0) return -1;
  // Set again after the preset call, so the second scan starts from "auto" whatever that call left
  // in the field.
  param->fullrange = -1;
  args->preset = preset;
  args->tune = tune;

  // Second pass: every option in the order given.
  optind = 0;
  opterr = 0;
  for (;;) {
    // Reset for each option, because getopt_long writes the index only for long ones. With "--crf
    // 20 -B 1000" a leftover index would make -B look like a second --crf.
    int long_index = -1;
    int c = getopt_long(argc, argv, short_options, long_options, &long_index);
    if (c == -1) break;
    int idx;
    switch (c) {
      case 'h':
        // Reached only if the first scan and the preset were accepted, so an unknown option
        // anywhere on the line takes precedence over the help.
        help(&defaults, 0);
        // The status covers the whole text, so a script that redirects the help to a full disk
        // sees a failure.
        exit(stdout_exit_status());
      case OPT_LONGHELP:
        help(&defaults, 1);
        exit(stdout_exit_status());
      case OPT_FULLHELP:
        help(&defaults, 2);
        exit(stdout_exit_status());
      case 'V':
        print_version();
        exit(stdout_exit_status());
      case OPT_FRAMES:
        // 0 is no limit; a negative count is a mistake, not a wish.
        if (cli_read_int(optarg, 0, INT_MAX, &param->frame_total))
          return invalid_argument(long_index, optarg);
        break;
      case OPT_SEEK:
        if (cli_read_int(optarg, 0, INT_MAX, &opt->seek)) return invalid_argument(long_index, optarg);
        // Stored twice, because the input reader gets its own options and does not see `opt`.
        args->input_opt.seek = opt->seek;
        break;
      case 'o':
        args->output_filename = optarg;
        break;
      case OPT_MUXER:
        // Only checks that the name is known; the text itself is stored, as typed, and the
        // position is dropped.
        if (cli_name_index(optarg, muxer_names) < 0) {
          lorv_cli_log("lorv", 0, "Unknown muxer `%s'\n", optarg);
          return -1;
        }
        args->muxer = optarg;
        break;
      case OPT_DEMUXER:
        if (cli_name_index(optarg, demuxer_names) < 0) {
          lorv_cli_log("lorv", 0, "Unknown demuxer `%s'\n", optarg);
          return -1;
        }
        args->demuxer = optarg;
        break;
      case OPT_INDEX:
        args->input_opt.index_file = optarg;
        break;
      case OPT_QPFILE:
        opt->qpfile = reopen(opt->qpfile, optarg, "rb");
        args->qpfile_name = optarg;
        if (!opt->qpfile) {
          lorv_cli_log("lorv", 0, "can't open qpfile `%s'\n", optarg);
          return -1;
        }
        // Something like a pipe is refused even though it opened. The file is closed and the
        // pointer cleared, so `opt` does not keep a handle that is no longer valid.
        if (!lorv_is_regular_file(opt->qpfile)) {
          lorv_cli_log("lorv", 0, "qpfile incompatible with non-regular file `%s'\n", optarg);
          fclose(opt->qpfile);
          opt->qpfile = nullptr;
          return -1;
        }
        break;
      case OPT_THREAD_INPUT:
        args->thread_input = 1;
        break;
      case OPT_QUIET:
        set_log_level(param, LORV_LOG_NONE);
        break;
      case 'v':
        set_log_level(param, LORV_LOG_DEBUG);
        break;
      case OPT_LOG_LEVEL:
        // Accepts a name or a number. "warning" is found at index 2 and becomes level 1, the same
        // as typing 1. A text that is neither, or a number outside the known levels, is refused.
        idx = cli_name_index(optarg, log_level_names);
        if (idx >= 0)
          idx--;
        else if (cli_read_int(optarg, LORV_LOG_NONE, LORV_LOG_DEBUG, &idx))
          return invalid_argument(long_index, optarg);
        set_log_level(param, idx);
        break;
      case OPT_NOPROGRESS:
        opt->progress = 0;
        break;
      case OPT_VISUALIZE:
        // A notice and not a failure: the option is accepted and the run goes on without it.
        lorv_cli_log("lorv", 1, "not compiled with visualization support\n");
        break;
      // Already dealt with in the first scan. The cases must remain, since otherwise the default
      // branch would hand both names to the parameter parser.
      case OPT_TUNE:
      case OPT_PRESET:
        break;
      case OPT_PROFILE:
        // Only remembered here. Its limits have to hold against options that come later on the
        // line, so it is applied after the loop.
        args->profile = optarg;
        break;
      case OPT_SLOWFIRSTPASS:
        fast_firstpass = 0;
        break;
      case OPT_INTERLACED:
        // Records that the user said something about interlacing, --no-interlaced included. The
        // option itself still has to reach the parameter parser, hence the jump.
        args->user_interlaced = 1;
        goto generic;
      case OPT_TCFILE_IN:
        args->tcfile_in = optarg;
        break;
      case OPT_TCFILE_OUT:
        // Opened by the start-up, once the input is known to be good and
        // no two files of the run are one.
        args->tcfile_out_name = optarg;
        break;
      case OPT_TIMEBASE:
        args->input_opt.timebase = optarg;
        break;
      case OPT_PULLDOWN:
        idx = cli_name_index(optarg, pulldown_names);
        if (idx < 0) {
          lorv_cli_log("lorv", 0, "Unknown pulldown `%s'\n", optarg);
          return -1;
        }
        // The position in the name table is itself the mode, so the order of that table matters.
        opt->pulldown_mode = idx;
        break;
      case OPT_VIDEO_FILTER:
        // A repeated option replaces the earlier filter chain and does not extend it.
        args->vf = optarg;
        break;
      case OPT_INPUT_FMT:
        args->input_opt.format = optarg;
        break;
      case OPT_INPUT_RES: {
        int w, h;
        // The numbers are read just to refuse a malformed size early; the text is what gets
        // stored, and both integers are dropped.
        if (cli_read_size(optarg, &w, &h)) return invalid_argument(long_index, optarg);
        args->input_opt.resolution = optarg;
        break;
      }
      case OPT_INPUT_CSP:
        args->input_opt.colorspace = optarg;
        break;
      case OPT_INPUT_DEPTH:
        // The range (8 to 16) is the reader's to check, with its own message.
        if (cli_read_int(optarg, INT_MIN, INT_MAX, &args->input_opt.bit_depth))
          return invalid_argument(long_index, optarg);
        break;
      case OPT_DTS_COMPRESSION:
        args->output_opt.use_dts_compress = 1;
        break;
      case OPT_FAST_START:
        args->output_opt.use_fast_start = 1;
        break;
      case OPT_OUTPUT_CSP:
        idx = cli_name_index(optarg, output_csp_names);
        if (idx < 0) {
          lorv_cli_log("lorv", 0, "Unknown output csp `%s'\n", optarg);
          return -1;
        }
        // The index found among the names picks the code: "rgb" is index 3 and gives LORV_CSP_RGB.
        // The start-up arguments and the encoder parameters are set together so that they agree.
        args->output_csp = output_csp_codes[idx];
        param->csp = args->output_csp;
        break;
      case OPT_INPUT_RANGE:
        idx = cli_name_index(optarg, range_names);
        if (idx < 0) {
          lorv_cli_log("lorv", 0, "Unknown input range `%s'\n", optarg);
          return -1;
        }
        args->input_opt.input_range = idx - 1;
        break;
      case OPT_RANGE:
        idx = cli_name_index(optarg, range_names);
        if (idx < 0) {
          lorv_cli_log("lorv", 0, "Unknown range `%s'\n", optarg);
          return -1;
        }
        // One option sets two places: the range given to the encoder and the range the input side
        // is to deliver.
        param->fullrange = idx - 1;
        args->input_opt.output_range = idx - 1;
        break;
      case OPT_FPS:
        args->user_fps = 1;
        // An explicit frame rate turns off variable frame rate input; the rate itself is then read
        // by the parameter parser through the common path.
        param->vfr_input = 0;
        goto generic;
      case 'r':
        // Notes that the reference count was the user's choice and not the preset's. Both -r and
        // --ref arrive here, as they share the letter's value.
        args->user_ref = 1;
        goto generic;
      case '?':
        return -1;
      default:
      generic: {
        // The index is preferred over the value because several long options may share a value:
        // --tff has to be passed on as "tff", not as the first entry with the same number. A short
        // letter has no index and is looked up in the table instead.
        const char *name =
            long_index >= 0 ? long_options[long_index].name : cli_long_name_of_short(c);
        // `optarg` is null for an option without a value, which is why the message below has a
        // substitute text. Any nonzero result ends the parsing, so later options are not looked
        // at.
        if (!name || lorv_param_parse(param, name, optarg)) {
          lorv_cli_log("lorv", 0, "invalid argument: %s = %s\n", name ? name : "?",
                       optarg ? optarg : "(null)");
          return -1;
        }
        break;
      }
    }
  }

  // Comes after the loop because --pass and --slow-firstpass may stand anywhere on the line.
  if (fast_firstpass) lorv_param_apply_fastfirstpass(param);
  // Last of all, so that the profile's limits win over the preset, the single options and the
  // first-pass settings. The name is null when no profile was asked for.
  if (lorv_param_apply_profile(param, args->profile) < 0) return -1;

  *first_arg = optind;
  return 0;
}
