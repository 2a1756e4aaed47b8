// Shared pieces of the container, filter and timecode end-to-end tests: clips, encodes, tools, decoding.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "tests/e2e/subprocess.h"

// A planar 4:2:0 8-bit clip, frames back to back in display order.
struct io_clip_t {
  int width = 0, height = 0, frames = 0;
  std::string data;
  size_t frame_bytes() const { return (size_t)width * height + 2 * (size_t)(width / 2) * (height / 2); }
  std::string frame(int i) const { return data.substr((size_t)i * frame_bytes(), frame_bytes()); }
};

// A texture moving right and down a little per frame, so that P frames code real motion.
io_clip_t io_moving_texture(int width, int height, int frames);
// The clip with `left`, `top`, `right`, `bottom` samples removed (luma units; even values).
io_clip_t io_crop(const io_clip_t &clip, int left, int top, int right, int bottom);
// The clip's frames in the given order.
io_clip_t io_pick(const io_clip_t &clip, const std::vector<int> &order);

// Runs lorv with `--no-progress` and the arguments.
run_result io_lorv(const std::vector<std::string> &args, const run_options &opt = {});
// Runs a program found on PATH (the container tools).
run_result io_tool(const std::vector<std::string> &argv);

// Decodes every "in.264 out.yuv" pair with one browser; the decoder's standard error.
// Returns false when any stream failed to decode.
bool io_decode_batch(const std::vector<std::pair<std::string, std::string>> &jobs, const std::string &work_dir,
                     std::string *log);

// The H.264 stream of an FLV file as Annex B: parameter sets from the sequence header,
// then the NAL units of each frame tag. False with a reason when the file does not read.
bool io_flv_to_annexb(const std::string &flv_path, const std::string &out_path, std::string *error);

// Checks a Matroska file with the test reader, mkvinfo (no error or warning) and mkvmerge --identify
// (one AVC video track); empty when clean, else what the tools said.
std::string io_check_mkv(const std::string &path);
// Checks an MP4 file with the test reader and mkvmerge --identify (one AVC video track, no error
// or warning); empty when clean.
std::string io_check_mp4(const std::string &path);
// Checks an FLV file with flvmeta --check (no error); empty when clean.
std::string io_check_flv(const std::string &path);

// The frame and output counts of "aborted at input frame %d, output frame %d"; false when absent.
bool io_aborted_counts(const std::string &err, int *input_frame, int *output_frame);
