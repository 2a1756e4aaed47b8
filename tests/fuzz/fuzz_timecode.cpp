// Fuzz harness: the timecode-file reader (v1 and v2), its timebase derivation and the timestamps of the frames.
//
// Input: a rate byte, a frame-count byte, a flag byte, the --timebase text
// (first line, used when flag bit 0 is set), then the timecode file. Flag
// bit 1 makes the input's length unknown (a pipe), so that a v1 file's
// ranges bound the frames.
#include "input/input.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

int stub_read(cli_pic_t *, hnd_t, int) { return 0; }
int stub_close(hnd_t) { return 0; }
const cli_input_t stub_input = {nullptr, nullptr, stub_read, nullptr, nullptr, stub_close};

const uint32_t rates[][2] = {{25, 1}, {30000, 1001}, {24000, 1001}, {1, 1}, {4294967295u, 1}, {1, 4294967295u}, {60, 1}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_quiet_logs();
  fuzz_bytes in = {data, size};
  const uint32_t *rate = rates[in.byte() % (sizeof(rates) / sizeof(rates[0]))];
  int frames = 1 + in.byte() * 4;
  int flags = in.byte();
  std::string timebase = in.line();
  std::string path = fuzz_write_file("in.tc", in.data, in.size);

  video_info_t info = {};
  info.fps_num = rate[0];
  info.fps_den = rate[1];
  info.timebase_num = rate[1];
  info.timebase_den = rate[0];
  info.num_frames = frames;
  cli_input_opt_t opt = {};
  if (flags & 1) opt.timebase = &timebase[0];
  if (flags & 2) info.num_frames = 0;

  cli_input = stub_input;
  int wrapped = 0;
  hnd_t h = &wrapped;
  if (timecode_input.open_file(&path[0], &h, &info, &opt)) return 0;
  cli_pic_t pic = {};
  for (int n = 0; n < frames + 2; n++)
    if (cli_input.read_frame(&pic, h, n)) break;
  cli_input.close_file(h);
  return 0;
}
