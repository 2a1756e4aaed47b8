// Start-up after the options: output, input, timecode and threaded input,
// filter chain, and the settling of rate, timebase, interlacing and range.
#include <inttypes.h>
#include <string.h>
#include <strings.h>

#include "base/log.h"
#include "base/osdep.h"
#include "frontend/cli.h"
#include "frontend/input_modules.h"
#include "frontend/startup_rules.h"
#include "frontend/timestamps.h"

// Carries a run from parsed options to open files and settled encoder parameters. startup picks
// the writer, refuses clashing file names, opens the input and may wrap it in timecode and
// threading layers. Rate, timebase, aspect ratio and range are gathered in one video_info_t, which
// passes through the filter chain before its values are copied back to the parameters. The outputs
// are opened last, so an earlier failure leaves them untouched. The chosen reader, writer and
// filter live in globals.
cli_output_t cli_output;
cli_vid_filter_t cli_filter;
// Set just before the chain is built, so 1 means building was begun, not that it succeeded.
int cli_filter_built;

const char *cli_output_module_name(const char *filename, const char *muxer) {
  // Standard output has no extension to go by, so "-" with "auto" returns "auto" itself, which
  // select_output then gives to the raw writer.
  if (strcmp(filename, "-") && !strcasecmp(muxer, "auto")) return get_filename_extension(filename);
  return muxer;
}

// Max DPB size in bytes per level_idc (H.264 Table A-1, MaxDpbMbs x 384).
static const struct {
  int level_idc;
  int dpb_bytes;
} level_dpb[] = {
    {10, 152064},   {9, 152064},    {11, 345600},   {12, 912384},   {13, 912384},  {20, 912384},
    {21, 1824768},  {22, 3110400},  {30, 3110400},  {31, 6912000},  {32, 7864320}, {40, 12582912},
    {41, 12582912}, {42, 13369344}, {50, 42393600}, {51, 70778880}, {52, 70778880},
};

int cli_limit_refs_to_level(int ref, int level_idc, int width, int height) {
  for (const auto &l : level_dpb) {
    if (l.level_idc != level_idc) continue;
    // Dimensions round up to whole 16x16 macroblocks. 1920x1080 is 120 * 68 = 8160 of them, or
    // 3133440 bytes a frame, so level_idc 40 (12582912 bytes) brings 16 references down to 4. One
    // reference is kept even if it does not fit.
    int64_t mbs = (int64_t)((width + 15) / 16) * ((height + 15) / 16);
    while (mbs * 384 * ref > l.dpb_bytes && ref > 1) ref--;
    break;
  }
  // A level that is not in the table leaves the count as it came.
  return ref;
}

int cli_frame_total(int num_frames, int seek, int user_frames) {
  // Zero stands for an unknown length, in which case the user's limit is taken as it is. With 100
  // frames and a seek of 20, a limit of 50 gives 50, while a limit of 200 gives 80.
  int remaining = num_frames - seek > 0 ? num_frames - seek : 0;
  if (user_frames > 0 && (remaining == 0 || user_frames < remaining)) return user_frames;
  return remaining;
}

// Chooses the writer by the output name or --muxer and sets the stream
// framing it needs; nothing is opened yet.
static int select_output(cli_args_t *args, lorv_param_t *param) {
  const char *name = cli_output_module_name(args->output_filename, args->muxer);
  if (!strcasecmp(name, "mp4")) {
    cli_output = mp4_output;
    // MP4, like the two containers below, stores NAL units with length prefixes and keeps the
    // parameter sets in its own header, so start codes and repeated headers are turned off.
    param->annexb = 0;
    param->repeat_headers = 0;
  } else if (!strcasecmp(name, "mkv")) {
    cli_output = mkv_output;
    param->annexb = 0;
    param->repeat_headers = 0;
  } else if (!strcasecmp(name, "flv")) {
    cli_output = flv_output;
    param->annexb = 0;
    param->repeat_headers = 0;
  } else {
    // Unrecognised names end here too, with the framing parameters left as they were.
    cli_output = raw_output;
  }
  return 0;
}

// Every file the run reads or writes must be a file of its own where one
// of them is written.
static int check_run_files(const cli_args_t *args, const lorv_param_t *param, const char *input) {
  // At most one of the two "--stats" entries has a name. When statistics are written, only the
  // written file is listed, so a run that reads and writes statistics under one name is not
  // refused. Entries with a null name are passed over by the check.
  const cli_run_file_t files[] = {
      {"the input", input, 0, 1},
      {"the output", args->output_filename, 1, 1},
      {"--dump-yuv", param->dump_yuv, 1, 0},
      {"--tcfile-out", args->tcfile_out_name, 1, 0},
      {"--stats", param->stat_write ? param->psz_stat_out : nullptr, 1, 0},
      {"--stats", !param->stat_write && param->stat_read ? param->psz_stat_in : nullptr, 0, 0},
      {"--tcfile-in", args->tcfile_in, 0, 0},
      {"--qpfile", args->qpfile_name, 0, 0},
      {"--cqmfile", param->cqm_file, 0, 0},
  };
  return cli_check_distinct_files(files, (int)(sizeof(files) / sizeof(files[0])));
}

// Opens what the run writes, each under a temporary name where it can be:
// the stream, the timecode file and the reconstruction dump.
static int open_outputs(cli_args_t *args, lorv_param_t *param, cli_opt_t *opt) {
  if (cli_out_file_stage(&args->output_file, args->output_filename, 1)) return -1;
  // The writer gets the staged path, while messages keep the name the user gave.
  if (cli_output.open_file(args->output_file.path, &opt->output_handle, &args->output_opt)) {
    opt->output_handle = nullptr;
    lorv_cli_log("lorv", 0, "could not open output file `%s'\n", args->output_filename);
    return -1;
  }
  if (args->tcfile_out_name) {
    if (cli_out_file_stage(&args->tcfile_out_file, args->tcfile_out_name, 0)) return -1;
    opt->tcfile_out = fopen(args->tcfile_out_file.path, "wb");
    if (!opt->tcfile_out) {
      lorv_cli_log("lorv", 0, "can't open `%s'\n", args->tcfile_out_name);
      return -1;
    }
  }
  if (param->dump_yuv) {
    // Staged only where it is a regular file; the encoder refuses the rest.
    if (cli_out_file_stage(&args->dump_file, param->dump_yuv, 0)) return -1;
    // Redirects the encoder to the temporary name. From here on dump_yuv may no longer hold the
    // user's name, so the same-file check has to come before this.
    if (args->dump_file.staged && lorv_param_parse(param, "dump-yuv", args->dump_file.path)) return -1;
  }
  return 0;
}

// Returns -1 at the first failure without releasing anything: what was opened or staged by then
// stays in opt, args and the globals for the caller to close.
int startup(int argc, char **argv, int first_arg, lorv_param_t *param, cli_opt_t *opt,
            cli_args_t *args) {
  if (first_arg >= argc) {
    lorv_cli_log("lorv", 0, "No %s file. Run lorv --help for a list of options.\n", "input");
    return -1;
  }
  if (!args->output_filename) {
    lorv_cli_log("lorv", 0, "No %s file. Run lorv --help for a list of options.\n", "output");
    return -1;
  }
  args->input_filename = argv[first_arg];
  if (select_output(args, param)) return -1;
  if (check_run_files(args, param, args->input_filename)) return -1;

  // The options seed info before the input is opened. The reader receives it by pointer and may
  // replace values, which is why explicit settings are applied again further down.
  video_info_t info;
  memset(&info, 0, sizeof(info));
  info.csp = param->csp;
  info.fps_num = param->fps_num;
  info.fps_den = param->fps_den;
  info.fullrange = args->input_opt.input_range == 1;
  info.interlaced = param->interlaced;
  info.sar_width = param->sar_width;
  info.sar_height = param->sar_height;
  info.tff = param->tff;
  info.vfr = param->vfr_input;

  cli_input_opt_t *iopt = &args->input_opt;
  iopt->seek = opt->seek;
  iopt->progress = opt->progress;
  iopt->output_csp = args->output_csp;

  char demuxer_name[8] = "";
  if (cli_select_input(args->demuxer, demuxer_name, args->input_filename, &opt->input_handle,
                       &info, iopt, cli_avs_module(), &cli_input))
    return -1;
  // A handle that is already set means cli_select_input has opened the input, so it must not be
  // opened a second time.
  if (!opt->input_handle &&
      cli_input.open_file(args->input_filename, &opt->input_handle, &info, iopt)) {
    opt->input_handle = nullptr;
    lorv_cli_log("lorv", 0, "could not open input file `%s'\n", args->input_filename);
    return -1;
  }

  reduce_fraction(&info.sar_width, &info.sar_height);
  reduce_fraction(&info.fps_num, &info.fps_den);
  lorv_cli_log(demuxer_name, 2, "%dx%d%c %u:%u @ %u/%u fps (%cfr)\n", info.width, info.height,
               info.interlaced ? 'i' : 'p', info.sar_width, info.sar_height, info.fps_num,
               info.fps_den, info.source_vfr ? 'v' : 'c');

  if (args->tcfile_in) {
    if (args->user_fps) {
      lorv_cli_log("lorv", 0, "--fps + --tcfile-in is incompatible.\n");
      return -1;
    }
    cli_input_t *tc = cli_timecode_module();
    if (!tc) lorv_cli_log("lorv", 0, "not compiled with timecode file support\n");
    if (!tc || tc->open_file(args->tcfile_in, &opt->input_handle, &info, iopt)) {
      lorv_cli_log("lorv", 0, "timecode input failed\n");
      return -1;
    }
    // cli_input still names the demuxer while the timecode module opens, and changes over only on
    // success.
    cli_input = *tc;
  } else if (!info.vfr && iopt->timebase) {
    lorv_cli_log("lorv", 0, "--timebase is incompatible with cfr input\n");
    return -1;
  }

  cli_input_t *threaded = cli_thread_module();
  // A thread count of 0 counts as a reason for threaded input only on a machine with several
  // processors. This layer comes after the timecode one so that it wraps whichever reader is
  // current.
  if (threaded && info.thread_safe &&
      (args->thread_input || param->threads > 1 ||
       (param->threads == 0 && lorv_cpu_num_processors() > 1))) {
    if (threaded->open_file(nullptr, &opt->input_handle, &info, nullptr)) {
      fprintf(stderr, "lorv [error]: threaded input failed\n");
      return -1;
    }
    cli_input = *threaded;
  }

  if (param->sar_width && param->sar_height) {
    info.sar_width = param->sar_width;
    info.sar_height = param->sar_height;
  }
  // Has to precede the timebase default below, which is derived from the frame rate.
  if (args->user_fps) {
    info.fps_num = param->fps_num;
    info.fps_den = param->fps_den;
  }
  // An input that gives no timebase of its own counts in frame periods.
  if (!info.vfr || !info.timebase_num || !info.timebase_den) {
    // The inverse of the frame rate: 30000/1001 fps gives a timebase of 1001/30000 second, so one
    // frame lasts one tick.
    info.timebase_num = info.fps_den;
    info.timebase_den = info.fps_num;
  }
  // Skipped with --tcfile-in, whose module already received the timebase option through iopt.
  if (!args->tcfile_in && iopt->timebase) {
    uint32_t num, den;
    int r = timebase_parse(iopt->timebase, info.timebase_num, info.timebase_den, &num, &den,
                           &opt->timebase_convert_multiplier);
    if (r == TIMEBASE_TOO_BIG) {
      lorv_cli_log("lorv", 0, "timebase you specified exceeds H.264 maximum\n");
      return -1;
    }
    if (r != TIMEBASE_OK) {
      lorv_cli_log("lorv", 0, "invalid argument: timebase = %s\n", iopt->timebase);
      return -1;
    }
    info.timebase_num = num;
    info.timebase_den = den;
    info.vfr = info.source_vfr = 1;
  }

  if (args->user_interlaced) {
    info.interlaced = param->interlaced;
    info.tff = param->tff;
  }
  // -1 means no range was given, so what the input reported stands.
  if (iopt->input_range != -1) info.fullrange = iopt->input_range;

  cli_filter_built = 1;
  if (init_vid_filters(args->vf, &opt->input_handle, &cli_filter, &info, param, args->output_csp))
    return -1;

  // Copied back only after the filter chain is built, since the chain receives info by pointer and
  // may change it.
  param->vfr_input = info.vfr;
  opt->source_vfr = info.source_vfr;
  param->fps_num = info.fps_num;
  param->fps_den = info.fps_den;
  param->timebase_num = info.timebase_num;
  param->timebase_den = info.timebase_den;
  param->sar_width = info.sar_width;
  param->sar_height = info.sar_height;

  // A length of 0 is unknown and cannot be checked. With 100 frames, a seek of 99 leaves one frame
  // and a seek of 100 is refused.
  if (info.num_frames && opt->seek >= info.num_frames) {
    lorv_cli_log("lorv", 0, "--seek %d is past the end of the input (%d frames)\n", opt->seek,
                 info.num_frames);
    return -1;
  }
  // On the right frame_total is still the user's limit; the assignment turns it into the number of
  // frames expected.
  param->frame_total = cli_frame_total(info.num_frames, opt->seek, param->frame_total);

  if (!args->user_interlaced && info.interlaced) {
    lorv_cli_log("lorv", 1,
                 "input appears to be interlaced, enabling %cff interlaced mode.\n"
                 "                If you want otherwise, use --no-interlaced or --%cff\n",
                 info.tff ? 't' : 'b', info.tff ? 'b' : 't');
    param->interlaced = 1;
    param->tff = !!info.tff;
  }

  int out_csp = args->output_csp & LORV_CSP_MASK;
  // Relies on the RGB formats having consecutive values from BGR to RGB. Without an output range
  // option full range is switched on; an explicit limited range is refused.
  if (out_csp >= LORV_CSP_BGR && out_csp <= LORV_CSP_RGB) {
    if (iopt->output_range == -1) {
      param->fullrange = 1;
    } else if (param->fullrange == 0) {
      lorv_cli_log("lorv", 0, "RGB must be PC range");
      return -1;
    }
  }

  // A reference count chosen by the user is kept even when it exceeds the level.
  if (!args->user_ref)
    param->ref = cli_limit_refs_to_level(param->ref, param->level_idc, param->width, param->height);

  // Only now, with the input open and the settings checked, is anything
  // created or emptied.
  return open_outputs(args, param, opt);
}
