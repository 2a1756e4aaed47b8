// Fuzz harness: the YUV4MPEG2 reader's stream header, frame headers and frame reads, seeks included.
#include "input/input.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

// Frames larger than this are not read (the reader would allocate them for
// real; here it would only slow the search down).
const uint64_t max_frame_bytes = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_quiet_logs();
  std::string path = fuzz_write_file("in.y4m", data, size);
  video_info_t info = {};
  cli_input_opt_t opt = {};
  opt.bit_depth = 8;
  hnd_t h = nullptr;
  if (y4m_input.open_file(&path[0], &h, &info, &opt)) return 0;
  if (cli_pic_size(info.csp, info.width, info.height) <= max_frame_bytes) {
    cli_pic_t pic = {};
    if (!y4m_input.picture_alloc(&pic, info.csp, info.width, info.height)) {
      // In order, then back to the start and past the end: every seek form.
      const int order[] = {0, 1, 3, 0, 2, info.num_frames, info.num_frames + 1};
      for (int n : order) y4m_input.read_frame(&pic, h, n);
    }
    y4m_input.picture_clean(&pic);
  }
  y4m_input.close_file(h);
  return 0;
}
