// Shared pieces of the container, filter and timecode end-to-end tests.
#include "tests/e2e/io_support.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>

#include "tests/tools/flv_reader.h"
#include "tests/tools/mkv_reader.h"
#include "tests/tools/mp4_reader.h"

// Builds synthetic 4:2:0 clips, derives the frames a filter should deliver, and runs the encoder
// and external tools on the results. Clips are flat byte strings, each frame holding a luma plane
// and then two quarter-size chroma planes, so every function that cuts frames depends on that
// layout. Encodes and tool runs go through run_program. The container checks return an empty
// string on success and otherwise the complaint, which a test can compare with "" and print
// directly.
io_clip_t io_moving_texture(int width, int height, int frames) {
  io_clip_t c;
  c.width = width;
  c.height = height;
  c.frames = frames;
  for (int f = 0; f < frames; f++) {
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++) {
        int u = x + 2 * f, v = y + f;
        // The sum stays within 40 to 206 (40 + 7 * 18 + 40), so it fits a byte without wrapping.
        // For x = 4, y = 0, f = 0 it is 40 + 18 + 40 = 98.
        c.data += (char)(40 + ((u / 3 + v / 5) & 7) * 18 + (((u >> 2) ^ (v >> 2)) & 1) * 40);
      }
    for (int p = 0; p < 2; p++)
      for (int y = 0; y < height / 2; y++)
        for (int x = 0; x < width / 2; x++)
          c.data += (char)(p ? 100 + ((x * 6 + y * 2 + f) & 31) : 110 + ((x + y + f) & 15) * 3);
  }
  return c;
}

// Offsets must be even, because chroma planes are cut by half of each. Cropping 16,8,0,8 from
// 64x48 leaves 48x32 luma, and in chroma rows 4 to 19 with 24 samples from column 8.
io_clip_t io_crop(const io_clip_t &clip, int left, int top, int right, int bottom) {
  io_clip_t c;
  c.width = clip.width - left - right;
  c.height = clip.height - top - bottom;
  c.frames = clip.frames;
  for (int f = 0; f < clip.frames; f++) {
    const std::string src = clip.frame(f);
    size_t base = 0;
    for (int p = 0; p < 3; p++) {
      const int s = p ? 2 : 1, w = clip.width / s, h = clip.height / s;
      for (int y = top / s; y < h - bottom / s; y++)
        c.data += src.substr(base + (size_t)y * w + left / s, (size_t)(w - (left + right) / s));
      // Advances by the whole source plane, not the cropped one, since base indexes the uncropped
      // frame.
      base += (size_t)w * h;
    }
  }
  return c;
}

// Indices may repeat or skip frames; the frame count follows the list, while the dimensions come
// from the copied clip.
io_clip_t io_pick(const io_clip_t &clip, const std::vector<int> &order) {
  io_clip_t c = clip;
  c.data.clear();
  c.frames = (int)order.size();
  for (int i : order) c.data += clip.frame(i);
  return c;
}

run_result io_lorv(const std::vector<std::string> &args, const run_options &opt) {
  std::vector<std::string> argv = {bin_path("lorv"), "--no-progress"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, opt);
}

run_result io_tool(const std::vector<std::string> &argv) {
  // env does the PATH lookup; for a tool that is not installed it exits with 127, so the status
  // checks below fail.
  std::vector<std::string> full = {"/usr/bin/env"};
  full.insert(full.end(), argv.begin(), argv.end());
  return run_program(full);
}

// The log receives both output streams even on failure, because callers search it for lines such
// as "crop.264: 12 frames I420 48x32" as well as printing it.
bool io_decode_batch(const std::vector<std::pair<std::string, std::string>> &jobs, const std::string &work_dir,
                     std::string *log) {
  std::string list;
  for (const auto &j : jobs) list += j.first + " " + j.second + "\n";
  const std::string list_file = work_dir + "/decode.list";
  write_file(list_file, list);
  const char *node = getenv("LORV_NODE");
  const char *src = getenv("LORV_SOURCE_DIR");
  run_options opt;
  opt.timeout_seconds = 120;
  run_result r = run_program({node ? node : "/usr/bin/node", std::string(src ? src : ".") + "/tests/decoder/decode.mjs",
                              "--batch", list_file},
                             opt);
  *log = r.out + r.err;
  return r.status == 0;
}

namespace {

void put_startcode(std::string *out, const uint8_t *nal, size_t size) {
  // The explicit length is required: the literal begins with zero bytes, and a plain C-string
  // append would add nothing.
  out->append("\0\0\0\1", 4);
  out->append((const char *)nal, size);
}

}  // namespace

// Output is collected in memory and written only after every tag has parsed, so a false return
// leaves out_path untouched.
bool io_flv_to_annexb(const std::string &flv_path, const std::string &out_path, std::string *error) {
  const std::string bytes = read_file(flv_path);
  const std::vector<uint8_t> file(bytes.begin(), bytes.end());
  flv_file flv;
  if (!flv_read(file, &flv, error)) return false;
  std::string out;
  bool have_config = false;
  for (const flv_tag &tag : flv.tags) {
    if (tag.type != 9) continue;
    flv_video v;
    if (!flv_read_video(tag, &v, error)) return false;
    const std::vector<uint8_t> &d = v.data;
    if (v.packet_type == 0) {
      // AVCDecoderConfigurationRecord (ISO/IEC 14496-15 5.2.4.1): parameter sets with 16-bit sizes.
      size_t pos = 5;
      for (int kind = 0; kind < 2; kind++) {
        if (pos >= d.size()) break;
        // The SPS count occupies the low five bits, so 0xe1 means one set; the PPS count uses its
        // whole byte.
        int count = kind ? d[pos] : d[pos] & 0x1f;
        pos++;
        for (int i = 0; i < count; i++) {
          // The first test guarantees that both size bytes exist before the second reads them.
          if (pos + 2 > d.size() || pos + 2 + (d[pos] << 8 | d[pos + 1]) > d.size()) {
            *error = "parameter set overruns the sequence header";
            return false;
          }
          size_t n = (size_t)(d[pos] << 8 | d[pos + 1]);
          put_startcode(&out, &d[pos + 2], n);
          pos += 2 + n;
        }
      }
      have_config = true;
    } else if (v.packet_type == 1) {
      if (!have_config) {
        *error = "frame tag before the sequence header";
        return false;
      }
      for (size_t pos = 0; pos < d.size();) {
        if (pos + 4 > d.size()) {
          *error = "truncated NAL length in tag at offset " + std::to_string(tag.offset);
          return false;
        }
        // Widening before the shift keeps a top byte of 0x80 or more out of the sign bit of an
        // int.
        size_t n = (size_t)d[pos] << 24 | (size_t)d[pos + 1] << 16 | (size_t)d[pos + 2] << 8 | d[pos + 3];
        if (n == 0 || pos + 4 + n > d.size()) {
          *error = "NAL unit overruns the tag at offset " + std::to_string(tag.offset);
          return false;
        }
        put_startcode(&out, &d[pos + 4], n);
        pos += 4 + n;
      }
    }
  }
  write_file(out_path, out);
  return true;
}

namespace {

bool mentions_problem(const std::string &text) {
  std::string lower;
  // tolower is undefined for negative values other than EOF, which a signed char above 127 would
  // become.
  for (char c : text) lower += (char)tolower((unsigned char)c);
  return lower.find("error") != std::string::npos || lower.find("warning") != std::string::npos;
}

}  // namespace

std::string io_check_mkv(const std::string &path) {
  // mkvinfo passes over a cluster cut short at the end of a segment of unknown size; the
  // reader does not.
  const std::string bytes = read_file(path);
  mkv_file mkv;
  std::string error;
  if (!mkv_read(std::vector<uint8_t>(bytes.begin(), bytes.end()), &mkv, &error)) return "mkv reader: " + error;
  run_result info = io_tool({"mkvinfo", "-v", path});
  if (info.status != 0 || mentions_problem(info.out + info.err))
    return "mkvinfo (status " + std::to_string(info.status) + "):\n" + info.out + info.err;
  run_result id = io_tool({"mkvmerge", "--identify", path});
  if (id.status != 0 || id.out.find("container: Matroska") == std::string::npos ||
      id.out.find("video (AVC/H.264") == std::string::npos)
    return "mkvmerge --identify (status " + std::to_string(id.status) + "):\n" + id.out + id.err;
  return "";
}

std::string io_check_mp4(const std::string &path) {
  const std::string bytes = read_file(path);
  mp4_file mp4;
  std::string error;
  if (!mp4_read(std::vector<uint8_t>(bytes.begin(), bytes.end()), &mp4, &error)) return "mp4 reader: " + error;
  // The JSON form lists errors and warnings explicitly, so requiring both lists to be empty
  // catches problems without scanning free text.
  run_result id = io_tool({"mkvmerge", "--identify", "--identification-format", "json", path});
  if (id.status != 0 || id.out.find("\"errors\": []") == std::string::npos ||
      id.out.find("\"warnings\": []") == std::string::npos || id.out.find("QuickTime/MP4") == std::string::npos ||
      id.out.find("AVC/H.264") == std::string::npos)
    return "mkvmerge --identify (status " + std::to_string(id.status) + "):\n" + id.out + id.err;
  return "";
}

std::string io_check_flv(const std::string &path) {
  run_result r = io_tool({"flvmeta", "--check", path});
  // flvmeta also warns where its own estimate of the rates differs from the stored metadata;
  // only errors make a file invalid.
  const std::string text = "\n" + r.out + r.err;
  // The newline put before the text lets the match start only at a line's beginning, so "10
  // error(s)" is not taken for zero errors.
  if (r.status != 0 || text.find("\n0 error(s)") == std::string::npos)
    return "flvmeta --check (status " + std::to_string(r.status) + "):\n" + r.out + r.err;
  return "";
}

// Only the first occurrence is parsed. Both numbers must convert; if just the first does,
// input_frame has already been overwritten although the result is false.
bool io_aborted_counts(const std::string &err, int *input_frame, int *output_frame) {
  size_t at = err.find("aborted at input frame ");
  return at != std::string::npos &&
         sscanf(err.c_str() + at, "aborted at input frame %d, output frame %d", input_frame, output_frame) == 2;
}
