// Shared fixture of the output writer tests: recorded NAL units, a writer driver, files and tools.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "output/output.h"

typedef std::vector<uint8_t> bytes_t;

// One NAL unit as the encoder emits it, without framing: header byte and
// escaped payload.
bytes_t make_sps(int width, int height);
bytes_t make_pps();
bytes_t make_sei(const char *text);
// A slice of the given frame type (FRAME_TYPE_*) with `fill` bytes of
// slice data; it does not decode, its header is plausible.
bytes_t make_slice(int frame_type, int frame_num, int poc, size_t fill, int seed);

// A unit framed with a 4-byte start code (annexb) or a 4-byte big-endian size.
bytes_t frame_nal(const bytes_t &nal, bool annexb);

struct recorded_frame {
  std::vector<bytes_t> nals;  // unframed
  int64_t pts, dts;
  int keyframe;
  int type;  // FRAME_TYPE_*
};

struct recorded_stream {
  bytes_t sps, pps, sei;
  std::vector<recorded_frame> frames;  // in coded order
  int64_t largest_pts = -1, second_largest_pts = -1;
};

// Headers of a width x height stream. Frames follow in coded order with
// `bframes` B-frames between anchors (a B-pyramid when `pyramid`),
// an IDR every `keyint` frames, pts in steps of `ticks` and dts delayed
// as the encoder delays it. Frame k holds `slices` slices of `fill` bytes.
recorded_stream make_stream(int width, int height, int frames, int bframes, bool pyramid, int keyint,
                            int64_t ticks, size_t fill = 40, int slices = 1);

// The three header units framed and back to back, with their records.
struct header_block {
  bytes_t buffer;
  lorv_nal_t nal[3];
  header_block(const recorded_stream &s, bool annexb);
  header_block(const header_block &) = delete;
};

bytes_t frame_payload(const recorded_frame &f, bool annexb);
// The Annex B byte stream a raw writer produces: headers, then every frame.
bytes_t annexb_stream(const recorded_stream &s, bool with_headers);

// A parameter block with only what the writers read.
lorv_param_t writer_param(int width, int height, uint32_t fps_num, uint32_t fps_den, uint32_t tb_num,
                          uint32_t tb_den, int vfr, int bframes = 0, int b_pyramid = 0);

// Result of driving a writer through its whole life.
struct write_result {
  int open = 0, set_param = 0, headers = 0, close = 0;
  std::vector<int> frames;  // every write_frame result
  bool ok() const;
};

// open, set_param, write_headers (when `headers`), every frame, close.
// Stops writing frames after a failure, as the encode loop does.
write_result write_stream(const cli_output_t &out, const std::string &path, const recorded_stream &s,
                          const lorv_param_t &param, bool annexb, int dts_compress = 0, bool headers = true,
                          int fast_start = 0);

// Ways of misusing a writer, each of which it must refuse.
enum writer_misuse_t {
  MISUSE_HEADERS_TWICE,  // write_headers called a second time
  MISUSE_ZERO_SIZE,      // a parameter block with width 0
  MISUSE_SHORT_SPS,      // an SPS too short to hold the level byte
  MISUSE_FRAME_FIRST,    // write_frame before write_headers
  MISUSE_DTS_BACKWARDS,  // the same decoding timestamp twice
};

struct writer_refusal {
  int ret = 0;      // result of the refused call
  int close = 0;    // result of close_file afterwards
  std::string log;  // what the refused call logged
};

// Drives `out` into `misuse` on a 64x48 stream written to `path`.
writer_refusal misuse_writer(const cli_output_t &out, const std::string &path, writer_misuse_t misuse);

// Converts 4-byte length-prefixed units to start codes (00 00 00 01).
// Returns false if the sizes do not add up.
bool annexb_from_length_prefixed(const uint8_t *p, size_t size, bytes_t *out);

// A fresh directory removed at destruction.
struct temp_dir {
  std::string path;
  temp_dir();
  ~temp_dir();
  std::string file(const std::string &name) const { return path + "/" + name; }
};

bytes_t read_file(const std::string &path);
void write_file_bytes(const std::string &path, const bytes_t &data);

// Runs `body` with standard output redirected into a pipe (so not
// seekable) and returns what came through it.
bytes_t capture_stdout(const std::function<void()> &body);

// Runs a shell command; returns its exit status and stores stdout+stderr.
int run_command(const std::string &cmd, std::string *output);
// True when `tool` is on the PATH. When it is not and env CI is unset the
// caller skips; under CI a missing tool is a failure.
bool have_tool(const char *tool);
#define REQUIRE_TOOL(tool)                                                              \
  do {                                                                                  \
    if (!have_tool(tool)) {                                                             \
      if (getenv("CI")) FAIL() << tool << " is not installed (tools/packages.txt)";    \
      GTEST_SKIP() << tool << " is not installed";                                      \
    }                                                                                   \
  } while (0)
