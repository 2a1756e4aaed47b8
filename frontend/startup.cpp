// Start-up after the options: output, input, timecode and threaded input,
// filter chain, and the settling of rate, timebase, interlacing and range.
#include <inttypes.h>
#include <string.h>
#include <strings.h>

#include "core/osdep.h"
#include "frontend/cli.h"
#include "frontend/cli_log.h"
#include "frontend/input_modules.h"
#include "frontend/startup_rules.h"
#include "frontend/timestamps.h"

cli_output_t cli_output;
cli_vid_filter_t cli_filter;
int cli_filter_built;

const char *cli_output_module_name(const char *filename, const char *muxer) {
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
    int64_t mbs = (int64_t)((width + 15) / 16) * ((height + 15) / 16);
    while (mbs * 384 * ref > l.dpb_bytes && ref > 1) ref--;
    break;
  }
  return ref;
}

int cli_frame_total(int num_frames, int seek, int user_frames) {
  int remaining = num_frames - seek > 0 ? num_frames - seek : 0;
  if (user_frames > 0 && (remaining == 0 || user_frames < remaining)) return user_frames;
  return remaining;
}

static int open_output(cli_args_t *args, lorv_param_t *param, cli_opt_t *opt) {
  const char *name = cli_output_module_name(args->output_filename, args->muxer);
  if (!strcasecmp(name, "mp4")) {
    cli_output = mp4_output;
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
    cli_output = raw_output;
  }
  if (cli_output.open_file(args->output_filename, &opt->output_handle, &args->output_opt)) {
    opt->output_handle = nullptr;
    lorv_cli_log("lorv", 0, "could not open output file `%s'\n", args->output_filename);
    return -1;
  }
  return 0;
}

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
  if (open_output(args, param, opt)) return -1;

  args->input_filename = argv[first_arg];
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
               info.fps_den, info.vfr ? 'v' : 'c');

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
    cli_input = *tc;
  } else if (!info.vfr && iopt->timebase) {
    lorv_cli_log("lorv", 0, "--timebase is incompatible with cfr input\n");
    return -1;
  }

  cli_input_t *threaded = cli_thread_module();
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
  if (args->user_fps) {
    info.fps_num = param->fps_num;
    info.fps_den = param->fps_den;
  }
  // An input that gives no timebase of its own counts in frame periods.
  if (!info.vfr || !info.timebase_num || !info.timebase_den) {
    info.timebase_num = info.fps_den;
    info.timebase_den = info.fps_num;
  }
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
    info.vfr = 1;
  }

  if (args->user_interlaced) {
    info.interlaced = param->interlaced;
    info.tff = param->tff;
  }
  if (iopt->input_range != -1) info.fullrange = iopt->input_range;

  cli_filter_built = 1;
  if (init_vid_filters(args->vf, &opt->input_handle, &cli_filter, &info, param, args->output_csp))
    return -1;

  param->vfr_input = info.vfr;
  param->fps_num = info.fps_num;
  param->fps_den = info.fps_den;
  param->timebase_num = info.timebase_num;
  param->timebase_den = info.timebase_den;
  param->sar_width = info.sar_width;
  param->sar_height = info.sar_height;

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
  if (out_csp >= LORV_CSP_BGR && out_csp <= LORV_CSP_RGB) {
    if (iopt->output_range == -1) {
      param->fullrange = 1;
    } else if (param->fullrange == 0) {
      lorv_cli_log("lorv", 0, "RGB must be PC range");
      return -1;
    }
  }

  if (!args->user_ref)
    param->ref = cli_limit_refs_to_level(param->ref, param->level_idc, param->width, param->height);
  return 0;
}
