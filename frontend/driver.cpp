// The program's run: process start-up, options and start-up sequence,
// encode, and the clean-up in order.
#include <signal.h>
#include <string.h>

#include <initializer_list>

#include "base/log.h"
#include "base/osdep.h"
#include "frontend/cli.h"

volatile sig_atomic_t ctrl_c = 0;

static void sigint_handler(int) { ctrl_c = 1; }

// Process-lifetime records: --help and --version end the process from inside
// the parser, and these stay reachable until then.
static lorv_param_t param;
static cli_opt_t opt;
static cli_args_t args;

int lorv_cli_main(int argc, char **argv) {
  char original_title[200] = "";
  int first_arg = 0;
  int ret;

  if (lorv_threading_init()) {
    lorv_cli_log("lorv", 0, "unable to initialize threading\n");
    return -1;
  }
  lorv_stdio_binary_mode();
  lorv_console_title_get(original_title, sizeof(original_title));

  ret = parse(argc, argv, &param, &opt, &args, &first_arg);
  if (!ret) ret = startup(argc, argv, first_arg, &param, &opt, &args);
  // Input modules may have changed the title.
  lorv_console_title_set(original_title);

  signal(SIGINT, sigint_handler);

  if (!ret) ret = encode(&param, &opt);

  if (cli_filter_built && cli_filter.free)
    cli_filter.free(opt.input_handle);
  else if (opt.input_handle)
    cli_input.close_file(opt.input_handle);
  opt.input_handle = nullptr;
  if (opt.output_handle) cli_output.close_file(opt.output_handle, 0, 0);
  opt.output_handle = nullptr;
  if (opt.tcfile_out && fclose(opt.tcfile_out)) {
    // The timecodes did not all reach the disk.
    lorv_cli_log("lorv", 0, "error writing timecode file `%s'\n", args.tcfile_out_name);
    ret = -1;
  }
  opt.tcfile_out = nullptr;
  if (opt.qpfile) fclose(opt.qpfile);
  opt.qpfile = nullptr;

  // Whatever went wrong was logged as an error: the exit says so too.
  if (lorv_cli_error_count()) ret = -1;
  // A successful run replaces the targets. A failed one leaves a file the
  // user had as it was, and gives a new name only a file the writer
  // finished properly (the frames before a damaged part of the input).
  for (cli_out_file_t *f : {&args.output_file, &args.tcfile_out_file, &args.dump_file})
    if (cli_out_file_finish(f, !ret || (!f->existed && opt.output_complete))) ret = -1;
  lorv_param_cleanup(&param);
  lorv_console_title_set(original_title);
  return ret;
}
