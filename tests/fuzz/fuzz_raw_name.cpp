// Fuzz harness: the raw reader's size from --input-res or the file name, its colour spaces and depths, and its reads.
//
// Input: a flag byte, a colour-space byte, a depth byte, then the
// --input-res text (first line, used when flag bit 0 is set), the file name
// (second line) and the file contents (the rest).
#include "input/input.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

const uint64_t max_frame_bytes = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_quiet_logs();
  fuzz_bytes in = {data, size};
  int flags = in.byte();
  int csp = in.byte() % (LORV_CSP_MAX + 1);
  int depth = 6 + in.byte() % 12;
  std::string res = in.line();
  std::string name = in.line();
  if (name.size() > 200) name.resize(200);

  cli_input_opt_t opt = {};
  opt.bit_depth = depth;
  if (flags & 1) opt.resolution = &res[0];
  std::string csp_name = csp < LORV_CSP_MAX && cli_csps[csp].name ? cli_csps[csp].name : "nosuch";
  if (flags & 2) opt.colorspace = &csp_name[0];

  // A name that is a plain file name is created with the contents; one with
  // directories points nowhere, so only the scan runs.
  std::string path;
  if (name.find('/') == std::string::npos && !name.empty() && name != "." && name != "..")
    path = fuzz_write_file(name.c_str(), in.data, in.size);
  else
    path = fuzz_scratch_dir() + "/missing/" + name;

  video_info_t info = {};
  hnd_t h = nullptr;
  if (!raw_input.open_file(&path[0], &h, &info, &opt)) {
    if (cli_pic_size(info.csp, info.width, info.height) <= max_frame_bytes) {
      cli_pic_t pic = {};
      if (!raw_input.picture_alloc(&pic, info.csp, info.width, info.height)) {
        const int order[] = {0, 2, 1, info.num_frames};
        for (int n : order) raw_input.read_frame(&pic, h, n);
      }
      raw_input.picture_clean(&pic);
    }
    raw_input.close_file(h);
  }
  if (path.rfind(fuzz_scratch_dir() + "/missing/", 0) != 0) remove(path.c_str());
  return 0;
}
