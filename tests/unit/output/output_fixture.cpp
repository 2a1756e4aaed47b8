// Shared fixture of the output writer tests.
#include "tests/unit/output/output_fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace {

// RBSP bit writer with Exp-Golomb codes (H.264 clause 9.1).
struct rbsp_writer {
  bytes_t out;
  int bits = 0;  // bits used in the last byte
  // Writes the low n bits of v, highest first. A new byte is added only when the last one is full,
  // so u(1, 1) on an empty writer gives 0x80 and leaves bits at 1; n of 0 writes nothing.
  void u(int n, uint32_t v) {
    for (int i = n - 1; i >= 0; i--) {
      if (!bits) out.push_back(0);
      out.back() |= ((v >> i) & 1) << (7 - bits);
      bits = (bits + 1) & 7;
    }
  }
  // Writes v + 1 in binary after as many zeros as it has bits below its top one. For v = 4, v + 1
  // is 101, len becomes 2 and the code is 00101. v + 1 must stay below 2^31 for the shifts to be
  // valid.
  void ue(uint32_t v) {
    int len = 0;
    while ((v + 1) >> (len + 1)) len++;
    u(len, 0);
    u(len + 1, v + 1);
  }
  // Maps signed values to unsigned codes by size: 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4.
  void se(int v) { ue(v > 0 ? 2 * v - 1 : -2 * v); }
  // Adds the stop bit and pads with zeros to a full byte; a writer that is already aligned gains a
  // whole 0x80 byte.
  void trailing() {
    u(1, 1);
    while (bits) u(1, 0);
  }
};

// Emulation prevention (clause 7.4.1): no 00 00 0x (x <= 3) in the payload.
bytes_t escape(uint8_t header, const bytes_t &rbsp) {
  bytes_t nal{header};
  int zeros = 0;
  for (uint8_t b : rbsp) {
    // The count restarts at the inserted 3, and b is then counted itself. So 00 00 01 becomes 00
    // 00 03 01, and four zeros become 00 00 03 00 00.
    if (zeros >= 2 && b <= 3) {
      nal.push_back(3);
      zeros = 0;
    }
    nal.push_back(b);
    zeros = b ? 0 : zeros + 1;
  }
  return nal;
}

}  // namespace

// The field widths chosen here bind make_slice: frame_num takes 0 + 4 = 4 bits and the picture
// order count 2 + 4 = 6 bits. Change them together.
bytes_t make_sps(int width, int height) {
  rbsp_writer w;
  w.u(8, 77);    // profile_idc: Main
  w.u(8, 0x40);  // constraint_set1_flag
  w.u(8, 30);    // level_idc
  w.ue(0);       // seq_parameter_set_id
  w.ue(0);       // log2_max_frame_num_minus4
  w.ue(0);       // pic_order_cnt_type
  w.ue(2);       // log2_max_pic_order_cnt_lsb_minus4
  w.ue(2);       // max_num_ref_frames
  w.u(1, 0);     // gaps_in_frame_num_value_allowed_flag
  // Sizes are coded as whole macroblocks minus one: width 100 rounds up to 7 macroblocks and
  // writes 6.
  w.ue((width + 15) / 16 - 1);
  w.ue((height + 15) / 16 - 1);
  w.u(1, 1);  // frame_mbs_only_flag
  w.u(1, 1);  // direct_8x8_inference_flag
  bool crop = width % 16 || height % 16;
  w.u(1, crop);
  // Cropping is coded as left, right, top, bottom in steps of two pixels, so sizes must be even to
  // be exact. For 100x60 right is 12 / 2 = 6 and bottom is 4 / 2 = 2, which cuts 112x64 back to
  // 100x60.
  if (crop) {
    w.ue(0);
    w.ue((16 - width % 16) % 16 / 2);
    w.ue(0);
    w.ue((16 - height % 16) % 16 / 2);
  }
  w.u(1, 0);  // vui_parameters_present_flag
  w.trailing();
  return escape(0x67, w.out);
}

// These flags decide which fields make_slice has to write. With deblocking control present, each
// slice header carries the three deblocking fields, and with weighted prediction off it has no
// weight table.
bytes_t make_pps() {
  rbsp_writer w;
  w.ue(0);    // pic_parameter_set_id
  w.ue(0);    // seq_parameter_set_id
  w.u(1, 0);  // entropy_coding_mode_flag
  w.u(1, 0);  // bottom_field_pic_order_in_frame_present_flag
  w.ue(0);    // num_slice_groups_minus1
  w.ue(0);    // num_ref_idx_l0_default_active_minus1
  w.ue(0);    // num_ref_idx_l1_default_active_minus1
  w.u(1, 0);  // weighted_pred_flag
  w.u(2, 0);  // weighted_bipred_idc
  w.se(0);    // pic_init_qp_minus26
  w.se(0);    // pic_init_qs_minus26
  w.se(0);    // chroma_qp_index_offset
  w.u(1, 1);  // deblocking_filter_control_present_flag
  w.u(1, 0);  // constrained_intra_pred_flag
  w.u(1, 0);  // redundant_pic_cnt_present_flag
  w.trailing();
  return escape(0x68, w.out);
}

bytes_t make_sei(const char *text) {
  static const uint8_t uuid[16] = {0x4c, 0x6f, 0x72, 0x76, 0x20, 0x74, 0x65, 0x73,
                                   0x74, 0x20, 0x73, 0x74, 0x72, 0x65, 0x61, 0x6d};
  // The size covers the UUID, the text and its terminating zero.
  size_t size = 16 + strlen(text) + 1;
  bytes_t rbsp{5};  // user data unregistered
  // Sizes of 255 and more take a run of 255 bytes and then the rest: 300 is written as 255, 45,
  // and exactly 255 as 255, 0.
  while (size >= 255) {
    rbsp.push_back(255);
    size -= 255;
  }
  rbsp.push_back((uint8_t)size);
  rbsp.insert(rbsp.end(), uuid, uuid + 16);
  rbsp.insert(rbsp.end(), text, text + strlen(text) + 1);
  rbsp.push_back(0x80);  // rbsp_trailing_bits
  return escape(0x06, rbsp);
}

// Builds a header that matches make_sps and make_pps, followed by fill bytes of patterned data.
// seed varies the pattern, so that swapped slices of equal size can be told apart.
bytes_t make_slice(int frame_type, int frame_num, int poc, size_t fill, int seed) {
  bool idr = frame_type == FRAME_TYPE_IDR;
  bool b = frame_type == FRAME_TYPE_B || frame_type == FRAME_TYPE_BREF;
  int ref_idc = idr ? 3 : frame_type == FRAME_TYPE_P ? 2 : frame_type == FRAME_TYPE_BREF ? 1 : 0;
  rbsp_writer w;
  w.ue(0);                                        // first_mb_in_slice
  w.ue(idr || frame_type == FRAME_TYPE_I ? 7 : b ? 6 : 5);  // slice_type
  w.ue(0);                                        // pic_parameter_set_id
  // Only the low four bits fit, so frame number 17 is written as 1.
  w.u(4, frame_num & 15);
  if (idr) w.ue(0);  // idr_pic_id
  w.u(6, poc & 63);
  if (b) w.u(1, 1);  // direct_spatial_mv_pred_flag
  if (!idr && frame_type != FRAME_TYPE_I) {
    w.u(1, 0);         // num_ref_idx_active_override_flag
    w.u(1, 0);         // ref_pic_list_modification_flag_l0
    if (b) w.u(1, 0);  // ref_pic_list_modification_flag_l1
  }
  // Only slices with a nonzero ref_idc carry reference marking, and an IDR slice has two flags
  // where the others have one.
  if (ref_idc) {
    if (idr) {
      w.u(1, 0);  // no_output_of_prior_pics_flag
      w.u(1, 0);  // long_term_reference_flag
    } else {
      w.u(1, 0);  // adaptive_ref_pic_marking_mode_flag
    }
  }
  w.se(0);  // slice_qp_delta
  w.ue(0);  // disable_deblocking_filter_idc
  w.se(0);
  w.se(0);
  while (w.bits) w.u(1, 1);
  // Slice data stand-in: never zero, so it needs no escaping.
  for (size_t i = 0; i < fill; i++) w.out.push_back((uint8_t)((i * 131 + seed * 29) % 255 + 1));
  // The header byte joins ref_idc and the NAL type: 0x65 for an IDR slice, 0x41 for P, 0x21 for
  // BREF and 0x01 for B.
  return escape((uint8_t)(ref_idc << 5 | (idr ? 5 : 1)), w.out);
}

// Both prefixes are a four-byte big-endian number. The value 1 gives the start code 00 00 00 01;
// otherwise it is the NAL's length, 00 00 00 05 for five bytes.
bytes_t frame_nal(const bytes_t &nal, bool annexb) {
  // The prefix byte by byte: GCC 12 at -O3 warns falsely (stringop-overread)
  // on assigning a four-byte initializer list to the vector here.
  const uint32_t n = annexb ? 1 : (uint32_t)nal.size();
  bytes_t out;
  out.reserve(4 + nal.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back((uint8_t)(n >> shift));
  out.insert(out.end(), nal.begin(), nal.end());
  return out;
}

// With bframes 3 and pyramid, display frames 0 to 4 are coded as 0, 4, 2, 1, 3. The same arguments
// give the same bytes, so tests can compare against them.
recorded_stream make_stream(int width, int height, int frames, int bframes, bool pyramid, int keyint,
                            int64_t ticks, size_t fill, int slices) {
  recorded_stream s;
  s.sps = make_sps(width, height);
  s.pps = make_pps();
  s.sei = make_sei("lorv - H.264/MPEG-4 AVC codec - test stream");

  // Display-order types, then coded order: each anchor before the B-frames
  // that precede it in display order.
  std::vector<int> type(frames);
  for (int d = 0; d < frames; d++) {
    int in_gop = d % keyint;
    type[d] = in_gop == 0 ? FRAME_TYPE_IDR : in_gop % (bframes + 1) == 0 ? FRAME_TYPE_P : FRAME_TYPE_B;
  }
  std::vector<int> order;
  for (int d = 0; d < frames;) {
    if (type[d] == FRAME_TYPE_IDR) {
      order.push_back(d++);
      continue;
    }
    int anchor = d;
    while (anchor < frames && type[anchor] == FRAME_TYPE_B) anchor++;
    // No anchor is left before the end or the next IDR, so the last B-frame takes that role. With
    // keyint 12 and bframes 2, frames 10 and 11 precede the IDR at 12, and 11 becomes P. At least
    // one B-frame was passed here, so anchor stays at d or above.
    if (anchor == frames || type[anchor] == FRAME_TYPE_IDR) {
      anchor--;  // a short last group ends with a P-frame
      type[anchor] = FRAME_TYPE_P;
    }
    order.push_back(anchor);
    // A middle reference needs at least two B-frames. For d = 1 and anchor = 4, mid is (1 + 3) / 2
    // = 2, and it is coded before 1 and 3, which may refer to it.
    if (pyramid && anchor - d >= 2) {
      int mid = (d + anchor - 1) / 2;
      type[mid] = FRAME_TYPE_BREF;
      order.push_back(mid);
      for (int k = d; k < anchor; k++)
        if (k != mid) order.push_back(k);
    } else {
      for (int k = d; k < anchor; k++) order.push_back(k);
    }
    d = anchor + 1;
  }

  // Starting the decoding times this many frames early keeps dts at or below pts. In the order 0,
  // 4, 2, 1, 3 with delay 2, frame 1 is fourth and gets dts 3 - 2 = 1, equal to its pts.
  int delay = bframes ? (pyramid ? 2 : 1) : 0;
  int frame_num = 0;
  for (size_t k = 0; k < order.size(); k++) {
    int d = order[k];
    recorded_frame f;
    f.type = type[d];
    f.keyframe = f.type == FRAME_TYPE_IDR;
    f.pts = d * ticks;
    f.dts = ((int64_t)k - delay) * ticks;
    if (f.keyframe) frame_num = 0;
    // Each further slice is one byte longer and has another seed, so the slices of a frame differ
    // in size and content.
    for (int i = 0; i < slices; i++)
      f.nals.push_back(make_slice(f.type, frame_num, 2 * (d % keyint), fill + i, (int)k * 7 + i));
    // The number moves on only after a reference frame: the order 0, 4, 2, 1, 3 with a pyramid
    // gets 0, 1, 2, 3, 3.
    if (f.type != FRAME_TYPE_B) frame_num++;
    s.frames.push_back(f);
  }
  // The encode loop tracks the two largest input pts; input arrives in
  // display order.
  s.largest_pts = (frames - 1) * ticks;
  s.second_largest_pts = frames > 1 ? s.largest_pts - ticks : -1;
  return s;
}

// The payload pointers are set in a second loop because appending can move the buffer. They point
// into this object's buffer, so the block must outlive their use, and a copy would still point
// into the original.
header_block::header_block(const recorded_stream &s, bool annexb) {
  const bytes_t *units[3] = {&s.sps, &s.pps, &s.sei};
  int sizes[3];
  for (int i = 0; i < 3; i++) {
    bytes_t f = frame_nal(*units[i], annexb);
    sizes[i] = (int)f.size();
    buffer.insert(buffer.end(), f.begin(), f.end());
  }
  static const int types[3] = {NAL_SPS, NAL_PPS, NAL_SEI};
  size_t off = 0;
  for (int i = 0; i < 3; i++) {
    memset(&nal[i], 0, sizeof(nal[i]));
    nal[i].type = types[i];
    nal[i].ref_idc = i < 2 ? NAL_PRIORITY_HIGHEST : NAL_PRIORITY_DISPOSABLE;
    nal[i].long_startcode = annexb;
    // The size includes the four-byte prefix.
    nal[i].payload_size = sizes[i];
    nal[i].payload = buffer.data() + off;
    off += sizes[i];
  }
}

bytes_t frame_payload(const recorded_frame &f, bool annexb) {
  bytes_t out;
  for (const bytes_t &n : f.nals) {
    bytes_t x = frame_nal(n, annexb);
    out.insert(out.end(), x.begin(), x.end());
  }
  return out;
}

bytes_t annexb_stream(const recorded_stream &s, bool with_headers) {
  bytes_t out;
  if (with_headers) {
    header_block h(s, true);
    out = h.buffer;
  }
  for (const recorded_frame &f : s.frames) {
    bytes_t x = frame_payload(f, true);
    out.insert(out.end(), x.begin(), x.end());
  }
  return out;
}

// Fields not set here stay zero, the aspect ratio among them; a caller that needs one sets it on
// the result.
lorv_param_t writer_param(int width, int height, uint32_t fps_num, uint32_t fps_den, uint32_t tb_num,
                          uint32_t tb_den, int vfr, int bframes, int b_pyramid) {
  lorv_param_t p;
  memset(&p, 0, sizeof(p));
  p.width = width;
  p.height = height;
  p.fps_num = fps_num;
  p.fps_den = fps_den;
  p.timebase_num = tb_num;
  p.timebase_den = tb_den;
  p.vfr_input = vfr;
  p.bframes = bframes;
  p.b_pyramid = b_pyramid;
  return p;
}

bool write_result::ok() const {
  if (open < 0 || set_param < 0 || headers < 0 || close < 0) return false;
  for (int r : frames)
    if (r < 0) return false;
  return true;
}

// Drives a writer through open, parameters, headers, frames and close. Once open has succeeded,
// close is called even if a later step failed, and the result keeps the return values for the
// caller to judge.
write_result write_stream(const cli_output_t &out, const std::string &path, const recorded_stream &s,
                          const lorv_param_t &param, bool annexb, int dts_compress, bool headers,
                          int fast_start) {
  write_result r;
  cli_output_opt_t opt = {dts_compress, fast_start};
  hnd_t h = NULL;
  r.open = out.open_file(path.c_str(), &h, &opt);
  if (r.open < 0) return r;
  r.set_param = out.set_param(h, &param);
  if (r.set_param >= 0 && headers) {
    header_block hb(s, annexb);
    r.headers = out.write_headers(h, hb.nal);
  }
  if (r.set_param >= 0 && r.headers >= 0) {
    for (const recorded_frame &f : s.frames) {
      bytes_t payload = frame_payload(f, annexb);
      lorv_picture_t pic;
      memset(&pic, 0, sizeof(pic));
      pic.pts = f.pts;
      pic.dts = f.dts;
      pic.keyframe = f.keyframe;
      pic.type = f.type;
      int ret = out.write_frame(h, payload.data(), (int)payload.size(), &pic);
      r.frames.push_back(ret);
      // The failing frame is the last entry in r.frames; nothing more is written after it.
      if (ret < 0) break;
    }
  }
  r.close = out.close_file(h, s.largest_pts, s.second_largest_pts);
  return r;
}

// Appends to out, which keeps the units converted so far when a later one is bad.
bool annexb_from_length_prefixed(const uint8_t *p, size_t size, bytes_t *out) {
  size_t i = 0;
  while (i < size) {
    if (size - i < 4) return false;
    size_t n = (size_t)p[i] << 24 | p[i + 1] << 16 | p[i + 2] << 8 | p[i + 3];
    i += 4;
    // The length is compared with what is left instead of being added to i, so a huge value cannot
    // wrap around. A zero length is refused as well.
    if (n == 0 || n > size - i) return false;
    static const uint8_t sc[4] = {0, 0, 0, 1};
    out->insert(out->end(), sc, sc + 4);
    out->insert(out->end(), p + i, p + i + n);
    i += n;
  }
  return true;
}

temp_dir::temp_dir() {
  char tmpl[] = "/tmp/lorv_output_XXXXXX";
  const char *d = mkdtemp(tmpl);
  path = d ? d : "/tmp";
}

temp_dir::~temp_dir() {
  std::error_code ec;
  // /tmp is the fallback when mkdtemp fails and must not be removed. The error code overload keeps
  // a failed removal from throwing out of the destructor.
  if (path != "/tmp") std::filesystem::remove_all(path, ec);
}

// A file that cannot be opened gives the same empty result as an empty file.
bytes_t read_file(const std::string &path) {
  bytes_t out;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

void write_file_bytes(const std::string &path, const bytes_t &data) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

// Returns the exit status, or -1 if the command could not be started or did not exit normally.
// Error output is merged into output, so failure messages can show it.
int run_command(const std::string &cmd, std::string *output) {
  output->clear();
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) output->append(buf, n);
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_tool(const char *tool) {
  std::string out;
  return run_command(std::string("command -v ") + tool, &out) == 0;
}

// Swaps descriptor 1 for a pipe while body runs. A thread drains the pipe meanwhile, since a pipe
// holds a limited amount and a large file would otherwise block the writer forever. If no pipe can
// be made, body is not run.
bytes_t capture_stdout(const std::function<void()> &body) {
  int fds[2];
  if (pipe(fds)) return bytes_t();
  // Text already buffered must leave before the swap, or it would end up in the captured bytes.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  // From here stdout is the only write end this function holds.
  close(fds[1]);
  bytes_t got;
  std::thread reader([&] {
    uint8_t buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) got.insert(got.end(), buf, buf + n);
  });
  body();
  // Flush first, while stdout is still the pipe. Restoring the old descriptor then closes the
  // write end, which ends the reader's loop; join must come after that or it would wait forever.
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  reader.join();
  close(fds[0]);
  return got;
}

writer_refusal misuse_writer(const cli_output_t &out, const std::string &path, writer_misuse_t misuse) {
  writer_refusal r;
  recorded_stream s = make_stream(64, 48, 2, 0, false, 10, 1);
  // The zero width goes in through set_param, which is expected to accept it; the refusal is
  // looked for in write_headers.
  lorv_param_t param = writer_param(misuse == MISUSE_ZERO_SIZE ? 0 : 64, 48, 25, 1, 1, 25, 0);
  hnd_t h = nullptr;
  cli_output_opt_t opt = {0, 0};
  if (out.open_file(path.c_str(), &h, &opt) || out.set_param(h, &param)) {
    ADD_FAILURE() << "cannot open " << path;
    return r;
  }
  header_block hb(s, false);
  bytes_t payload = frame_payload(s.frames[0], false);
  lorv_picture_t pic;
  memset(&pic, 0, sizeof(pic));
  pic.keyframe = 1;
  // Capturing starts after the setup and ends before close_file, so the log holds only what the
  // calls in the switch print.
  testing::internal::CaptureStderr();
  switch (misuse) {
    case MISUSE_HEADERS_TWICE:
      EXPECT_GT(out.write_headers(h, hb.nal), 0);
      r.ret = out.write_headers(h, hb.nal);
      break;
    case MISUSE_SHORT_SPS:
      hb.nal[0].payload_size = 7;  // prefix and three bytes: no level byte
      r.ret = out.write_headers(h, hb.nal);
      break;
    case MISUSE_FRAME_FIRST:
      r.ret = out.write_frame(h, payload.data(), (int)payload.size(), &pic);
      break;
    // The same picture is written twice with dts 0. The first write must succeed, so that the
    // second fails for its timestamp alone.
    case MISUSE_DTS_BACKWARDS:
      EXPECT_GT(out.write_headers(h, hb.nal), 0);
      EXPECT_GT(out.write_frame(h, payload.data(), (int)payload.size(), &pic), 0);
      r.ret = out.write_frame(h, payload.data(), (int)payload.size(), &pic);
      break;
    case MISUSE_ZERO_SIZE:
      r.ret = out.write_headers(h, hb.nal);
      break;
  }
  r.log = testing::internal::GetCapturedStderr();
  r.close = out.close_file(h, 0, 0);
  return r;
}
