// The encode loop: timestamps, qpfile, encoding, writing, flush, progress and summary.
#include <inttypes.h>
#include <string.h>

#include "base/log.h"
#include "base/osdep.h"
#include "frontend/cli.h"
#include "frontend/progress.h"
#include "frontend/qpfile.h"
#include "frontend/timestamps.h"

// Encodes one picture (null = drain a delayed frame) and writes what comes
// out. Returns the bytes written, 0 when no frame came out, or -1.
static int encode_frame(lorv_t *h, hnd_t hout, lorv_picture_t *pic, int64_t *last_dts) {
  lorv_picture_t pic_out;
  lorv_nal_t *nal;
  int i_nal;
  int frame_size = lorv_encoder_encode(h, &nal, &i_nal, pic, &pic_out);
  if (frame_size < 0) {
    lorv_cli_log("lorv", 0, "lorv_encoder_encode failed\n");
    return -1;
  }
  if (frame_size) {
    // Every unit of the frame lies back to back from the first payload.
    frame_size = cli_output.write_frame(hout, nal[0].payload, frame_size, &pic_out);
    *last_dts = pic_out.dts;
  }
  return frame_size;
}

// What the writer has been given so far: bytes, frames, and the DTS of the
// first, the one before last and the last frame (for the progress line and
// the duration).
struct output_tally_t {
  int64_t bytes = 0;
  int frames = 0;
  int64_t first_dts = 0, prev_dts = 0, last_dts = 0;
};

// encode_frame, counted in the tally. Returns -1 on failure, else 0.
static int encode_and_count(lorv_t *h, hnd_t hout, lorv_picture_t *pic, output_tally_t *out) {
  out->prev_dts = out->last_dts;
  int frame_size = encode_frame(h, hout, pic, &out->last_dts);
  if (frame_size < 0) return -1;
  if (frame_size) {
    out->bytes += frame_size;
    out->frames++;
    if (out->frames == 1) out->first_dts = out->prev_dts = out->last_dts;
  }
  return 0;
}

// The progress line, once a frame has come out.
static void show_frame_progress(const output_tally_t *out, int64_t start, int64_t *previous, progress_info_t *prog) {
  if (!out->frames) return;
  prog->frames = out->frames;
  prog->i_file = out->bytes;
  prog->last_ts = 2 * out->last_dts - out->prev_dts - out->first_dts;
  progress_update(lorv_mdate(), start, previous, prog);
}

int encode(lorv_param_t *param, cli_opt_t *opt) {
  lorv_t *h = nullptr;
  lorv_picture_t pic;
  cli_pic_t cli_pic;
  int pulldown = 0;
  int i_frame = 0;
  output_tally_t out;
  pts_tracker_t pts;
  double pulldown_pts = 0;
  int64_t ticks = 1;
  int64_t i_start = 0, i_end, i_previous = 0;
  double duration;
  int retval = 0;
  progress_info_t prog;

  pts_tracker_init(&pts);
  int show_progress = opt->progress && param->log_level < LORV_LOG_DEBUG;

  // Pulldown replaces the timestamps of a constant-rate input (which the
  // timing default may count as variable) by its own pattern.
  if (opt->pulldown_mode && (!param->vfr_input || !opt->source_vfr)) {
    param->vfr_input = 0;
    param->pulldown = 1;
    param->pic_struct = 1;
    param->timebase_num = param->fps_den;
    if (pulldown_timebase_den(opt->pulldown_mode, param->fps_num, &param->timebase_den)) {
      lorv_cli_log("lorv", 0, "unsupported framerate for chosen pulldown\n");
      retval = -1;
      goto finish;
    }
    pulldown = 1;
  }

  h = lorv_encoder_open(param);
  if (!h) {
    lorv_cli_log("lorv", 0, "lorv_encoder_open failed\n");
    retval = -1;
    goto finish;
  }
  lorv_encoder_parameters(h, param);

  if (cli_output.set_param(opt->output_handle, param)) {
    lorv_cli_log("lorv", 0, "can't set outfile param\n");
    retval = -1;
    goto finish;
  }

  i_start = lorv_mdate();

  ticks = ticks_per_frame(param->timebase_num, param->timebase_den, param->fps_num,
                          param->fps_den);
  if (ticks < 1) {
    if (!param->vfr_input) {
      lorv_cli_log("lorv", 0, "ticks_per_frame invalid: %" PRId64 "\n", ticks);
      retval = -1;
      goto finish;
    }
    ticks = 1;
  }

  if (!param->repeat_headers) {
    lorv_nal_t *headers;
    int i_nal;
    if (lorv_encoder_headers(h, &headers, &i_nal) < 0) {
      lorv_cli_log("lorv", 0, "lorv_encoder_headers failed\n");
      retval = -1;
      goto finish;
    }
    out.bytes = cli_output.write_headers(opt->output_handle, headers);
    if (out.bytes < 0) {
      lorv_cli_log("lorv", 0, "error writing headers to output file\n");
      out.bytes = 0;
      retval = -1;
      goto finish;
    }
  }

  if (opt->tcfile_out) fprintf(opt->tcfile_out, "# timecode format v2\n");

  memset(&prog, 0, sizeof(prog));
  prog.frame_total = param->frame_total;
  prog.timebase_num = param->timebase_num;
  prog.timebase_den = param->timebase_den;
  prog.fps_num = param->fps_num;
  prog.fps_den = param->fps_den;

  while (!ctrl_c && (param->frame_total == 0 || i_frame < param->frame_total)) {
    if (cli_filter.get_frame(opt->input_handle, &cli_pic, i_frame + opt->seek)) break;

    lorv_picture_init(&pic);
    pic.img.csp = cli_pic.img.csp;
    pic.img.planes = cli_pic.img.planes;
    for (int i = 0; i < 4; i++) {
      pic.img.stride[i] = cli_pic.img.stride[i];
      pic.img.plane[i] = cli_pic.img.plane[i];
    }
    pic.pts = cli_pic.pts;

    if (!param->vfr_input) pic.pts = i_frame;

    if (pulldown)
      pic.pts = pulldown_next_pts(opt->pulldown_mode, i_frame, &pulldown_pts, &pic.pic_struct);
    else if (opt->timebase_convert_multiplier)
      pic.pts = timebase_convert_pts(pic.pts, opt->timebase_convert_multiplier);

    pic.pts = pts_tracker_push(&pts, pic.pts, ticks, i_frame, cli_log_level);

    if (opt->tcfile_out)
      fprintf(opt->tcfile_out, "%.6f\n",
              pic.pts * ((double)param->timebase_num / param->timebase_den) * 1e3);

    if (opt->qpfile &&
        qpfile_read_frame(opt->qpfile, i_frame + opt->seek, &pic.type, &pic.qp_plus_1)) {
      lorv_cli_log("lorv", 0, "can't parse qpfile for frame %d\n", i_frame + opt->seek);
      fclose(opt->qpfile);
      opt->qpfile = nullptr;
    }

    if (encode_and_count(h, opt->output_handle, &pic, &out) < 0) {
      ctrl_c = 1;
      retval = -1;
    }

    if (cli_filter.release_frame(opt->input_handle, &cli_pic, i_frame + opt->seek)) break;

    if (show_progress) show_frame_progress(&out, i_start, &i_previous, &prog);
    i_frame++;
  }

  // An input that ends before its first picture leaves nothing to encode:
  // that is no success.
  if (!ctrl_c && !i_frame) lorv_cli_log("lorv", 0, "the input gave no frame to encode\n");

  while (!ctrl_c && lorv_encoder_delayed_frames(h)) {
    if (encode_and_count(h, opt->output_handle, nullptr, &out) < 0) {
      ctrl_c = 1;
      retval = -1;
    }
    if (show_progress) show_frame_progress(&out, i_start, &i_previous, &prog);
  }

  pts_tracker_finish(&pts, cli_log_level);

finish:
  if (out.frames == 1)
    duration = (double)param->fps_den / param->fps_num;
  else if (ctrl_c)
    duration = (double)(2 * out.last_dts - out.prev_dts - out.first_dts) * param->timebase_num /
               param->timebase_den;
  else
    duration = (double)(2 * pts.largest_pts - pts.second_largest_pts) * param->timebase_num /
               param->timebase_den;
  i_end = lorv_mdate();

  if (show_progress) fprintf(stderr, "%79s\r", "");
  if (h) lorv_encoder_close(h);
  fprintf(stderr, "\n");

  if (ctrl_c)
    fprintf(stderr, "aborted at input frame %d, output frame %d\n", i_frame + opt->seek,
            out.frames);

  // A writer that cannot finish its file (a full disk, a closed pipe) fails
  // the run: the file is incomplete.
  if (cli_output.close_file(opt->output_handle, pts.largest_pts, pts.second_largest_pts))
    retval = -1;
  opt->output_handle = nullptr;
  opt->output_complete = !retval && out.frames > 0;

  if (out.frames > 0)
    fprintf(stderr, "encoded %d frames, %.2f fps, %.2f kb/s\n", out.frames,
            summary_fps(out.frames, i_end - i_start), summary_kbps(out.bytes, duration));

  return retval;
}
