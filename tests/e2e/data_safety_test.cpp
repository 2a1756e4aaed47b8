// The program run as a careless or unlucky user runs it: missing and damaged
// inputs, outputs that collide, values that do not fit, rates no container
// holds, full disks and closed pipes. One table; every row also checks what
// must hold for every run: a file the user already had survives a failing
// run byte for byte, no temporary file is left behind, a run that printed
// an error does not exit 0, and the sanitizers have nothing to report.
//
// To add a case, add a row: its arguments name the files of its folder as
// "@name" (the inputs below exist in every folder), the outputs it names
// after -o, --tcfile-out and --dump-yuv are made to exist first (unless the
// row says fresh), and `check` may look further at what the run left.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/clips.h"
#include "tests/e2e/subprocess.h"
#include "tests/tools/mkv_reader.h"
#include "tests/tools/mp4_reader.h"

namespace {

bool has(const std::string &text, const std::string &what) {
  return text.find(what) != std::string::npos;
}

std::string le16_samples(int value, size_t count) {
  std::string s;
  for (size_t i = 0; i < count; i++) s += {(char)(value & 0xff), (char)(value >> 8)};
  return s;
}

// The inputs every row may use, in its own folder.
void make_inputs(const temp_dir &dir) {
  const std::string hdr = "YUV4MPEG2 W16 H16 F25:1 Ip A1:1 C420jpeg\n";
  auto frame = [](int i, const std::string &head = "FRAME\n") { return head + std::string(384, (char)(16 + i)); };
  write_file(dir.file("in.y4m"), y4m_clip(16, 16, 3));
  std::string s = hdr;
  for (int i = 0; i < 5; i++) s += frame(i, "FRAME Ip XA=1\n");
  write_file(dir.file("params.y4m"), s);
  write_file(dir.file("trunc.y4m"), hdr + frame(0) + frame(1) + frame(2).substr(0, 100));
  write_file(dir.file("nomagic.y4m"), hdr + frame(0) + "FRAMX\n" + std::string(384, 0) + frame(2));
  write_file(dir.file("cut.y4m"), hdr + frame(0) + "FRAME Ip");
  write_file(dir.file("neg.y4m"), "YUV4MPEG2 W16 H16 F-25:1 C420\n" + frame(0));
  write_file(dir.file("badsar.y4m"), "YUV4MPEG2 W16 H16 F25:1 A1:x C420\n" + frame(0));
  write_file(dir.file("hdronly.y4m"), hdr);
  // High-depth samples: 4:2:0 at 10 bits, 4:2:2 at 12, 4:4:4 at 16; the
  // value of frame i is 100 + i at 8 bits.
  struct {
    const char *name, *csp;
    int bits;
    size_t samples;
  } deep[] = {{"p10.y4m", "C420p10", 10, 384}, {"p12.y4m", "C422p12", 12, 512}, {"p16.y4m", "C444p16", 16, 768}};
  for (const auto &d : deep) {
    std::string y = "YUV4MPEG2 W16 H16 F25:1 " + std::string(d.csp) + "\n";
    for (int i = 0; i < 2; i++) y += "FRAME\n" + le16_samples((100 + i) << (d.bits - 8), d.samples);
    write_file(dir.file(d.name), y);
  }
  write_file(dir.file("odd.y4m"), "YUV4MPEG2 W16 H16 F25:1 C420p7\n" + frame(0));
  write_file(dir.file("clip_16x16.yuv"), raw_clip(384, 2) + std::string(10, 'x'));
  write_file(dir.file("short_16x16.yuv"), std::string(100, 'x'));
  // Noise, so that the stream outgrows a pipe's buffer.
  std::string noise = "YUV4MPEG2 W64 H48 F25:1 C420\n";
  uint32_t seed = 1;
  for (int i = 0; i < 30; i++) {
    noise += "FRAME\n";
    for (int j = 0; j < 64 * 48 * 3 / 2; j++) {
      seed = seed * 1103515245 + 12345;
      noise += (char)(seed >> 24);
    }
  }
  write_file(dir.file("noise.y4m"), noise);
  write_file(dir.file("tc_huge.txt"), "# timecode format v2\n0\n100000000000\n200000000000\n");
  mkdir(dir.file("folder").c_str(), 0755);
}

// Sample `index` of the reconstruction dump `name`.
int dumped(const temp_dir &dir, const std::string &name, size_t index) {
  std::string d = read_file(dir.file(name));
  return index < d.size() ? (uint8_t)d[index] : -1;
}

std::vector<int64_t> block_timecodes(const std::string &path) {
  std::string bytes = read_file(path);
  mkv_file mkv;
  std::string error;
  std::vector<int64_t> tc;
  if (!mkv_read(std::vector<uint8_t>(bytes.begin(), bytes.end()), &mkv, &error)) return tc;
  for (const mkv_block &b : mkv.blocks) tc.push_back(b.timecode);
  return tc;
}

// The presentation length of an MP4 file in seconds, from its movie header; -1 when it does not read.
double mp4_seconds(const std::string &path) {
  std::string bytes = read_file(path);
  mp4_file mp4;
  std::string error;
  if (!mp4_read(std::vector<uint8_t>(bytes.begin(), bytes.end()), &mp4, &error) || !mp4.movie_timescale) return -1;
  return (double)mp4.movie_duration / mp4.movie_timescale;
}

struct row_t {
  const char *name;
  std::vector<std::string> args;
  int status;           // 0 or 255 (the program's -1)
  std::string message;  // wanted on standard error ("" = nothing in particular)
  std::function<void(const temp_dir &, const run_result &)> check = nullptr;
  // Run through bash with this after the command ("> /dev/full", "| head -c 100").
  std::string shell = "";
  std::string stdin_file = "";  // fed on standard input
  bool fresh = false;           // the outputs do not exist before the run
  std::function<void(const temp_dir &)> setup = nullptr;
  // Files the run writes may grow to this many KiB at most (0: no limit);
  // a write past it fails with EFBIG instead of raising SIGXFSZ.
  int file_size_limit_kib = 0;
};

const char *const kOld = "a file the user already had\n";

std::vector<row_t> rows() {
  using std::string;
  const string quiet = "--no-progress";
  return {
      // A successful run replaces each target, keeping its mode.
      {"success replaces every output",
       {"-o", "@out.264", "--tcfile-out", "@tc.txt", "--dump-yuv", "@rec.yuv", "@in.y4m"}, 0, "encoded 3 frames",
       [](const temp_dir &d, const run_result &) {
         EXPECT_EQ(read_file(d.file("tc.txt")).rfind("# timecode format v2\n0.000000\n", 0), 0u);
         EXPECT_EQ(read_file(d.file("rec.yuv")).size(), 3u * 384);
         struct stat st;
         ASSERT_EQ(stat(d.file("out.264").c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 0777, 0640u);
       },
       "", "", false, [](const temp_dir &d) { chmod(d.file("out.264").c_str(), 0640); }},
      {"a link keeps pointing at the replaced file", {"-o", "@link.264", "@in.y4m"}, 0, "",
       [](const temp_dir &d, const run_result &) {
         struct stat st;
         ASSERT_EQ(lstat(d.file("link.264").c_str(), &st), 0);
         EXPECT_TRUE(S_ISLNK(st.st_mode));
         EXPECT_NE(read_file(d.file("target.264")), kOld);
       },
       "", "", true,
       [](const temp_dir &d) {
         write_file(d.file("target.264"), kOld);
         ASSERT_EQ(symlink("target.264", d.file("link.264").c_str()), 0);
       }},
      // 1: nothing is emptied by a run that fails before or after opening.
      {"missing input", {"-o", "@out.264", "--tcfile-out", "@tc.txt", "--dump-yuv", "@rec.yuv", "@none.y4m"}, 255,
       "could not open input file"},
      {"bad filter", {"--vf", "blur", "-o", "@out.mkv", "@in.y4m"}, 255, "invalid filter `blur'"},
      {"raw input without a size", {"-o", "@out.264", "@in.yuv"}, 255, "raw input requires a resolution",
       nullptr, "", "", false, [](const temp_dir &d) { write_file(d.file("in.yuv"), raw_clip(384, 1)); }},
      {"encoder refuses the settings", {"--fps", "4294967295/1", "-o", "@out.flv", "@in.y4m"}, 255,
       "lorv_encoder_open failed"},
      // 2: two files of one run that are one file.
      {"timecodes over the stream", {"--tcfile-out", "@out.264", "-o", "@out.264", "@in.y4m"}, 255,
       "the output and --tcfile-out name the same file"},
      {"dump over the stream", {"--dump-yuv", "@out.264", "-o", "@out.264", "@in.y4m"}, 255,
       "the output and --dump-yuv name the same file"},
      {"dump over a hard link of the stream", {"--dump-yuv", "@hard.264", "-o", "@out.264", "@in.y4m"}, 255,
       "the output and --dump-yuv name the same file", nullptr, "", "", false,
       [](const temp_dir &d) {
         unlink(d.file("hard.264").c_str());
         ASSERT_EQ(link(d.file("out.264").c_str(), d.file("hard.264").c_str()), 0);
       }},
      {"new dump and stream of one name", {"--dump-yuv", "@new.264", "-o", "@new.264", "@in.y4m"}, 255,
       "the output and --dump-yuv name the same file", nullptr, "", "", true},
      {"stream over the input", {"-o", "@in.y4m", "@in.y4m"}, 255, "the input and the output name the same file"},
      {"stats over the stream", {"--pass", "1", "--stats", "@out.264", "-o", "@out.264", "@in.y4m"}, 255,
       "the output and --stats name the same file"},
      {"stream over the qpfile", {"--qpfile", "@out.264", "-o", "@out.264", "@in.y4m"}, 255,
       "the output and --qpfile name the same file"},
      // 3: high-depth YUV4MPEG2 samples come down to 8 bits.
      {"10-bit 4:2:0", {"--qp", "0", "--dump-yuv", "@rec.yuv", "-o", "@out.264", "@p10.y4m"}, 0, "",
       [](const temp_dir &d, const run_result &) {
         EXPECT_EQ(dumped(d, "rec.yuv", 0), 100);
         EXPECT_EQ(dumped(d, "rec.yuv", 384), 101);
       }},
      {"12-bit 4:2:2", {"--qp", "0", "--output-csp", "i422", "--dump-yuv", "@rec.yuv", "-o", "@out.264", "@p12.y4m"},
       0, "",
       [](const temp_dir &d, const run_result &) {
         EXPECT_EQ(dumped(d, "rec.yuv", 0), 100);
         EXPECT_EQ(dumped(d, "rec.yuv", 512), 101);
       }},
      {"16-bit 4:4:4", {"--qp", "0", "--output-csp", "i444", "--dump-yuv", "@rec.yuv", "-o", "@out.264", "@p16.y4m"},
       0, "",
       [](const temp_dir &d, const run_result &) {
         EXPECT_EQ(dumped(d, "rec.yuv", 0), 100);
         EXPECT_EQ(dumped(d, "rec.yuv", 768), 101);
       }},
      {"7-bit samples", {"-o", "@out.264", "@odd.y4m"}, 255, "y4m [error]: colorspace unhandled"},
      // 4: seeking over frame headers with parameters, in a file and a pipe.
      {"seek in a file", {"--qp", "0", "--seek", "3", "--dump-yuv", "@rec.yuv", "-o", "@out.264", "@params.y4m"}, 0,
       "encoded 2 frames",
       [](const temp_dir &d, const run_result &) {
         EXPECT_EQ(dumped(d, "rec.yuv", 0), 19);
         EXPECT_EQ(dumped(d, "rec.yuv", 384), 20);
       }},
      {"seek in a pipe", {"--qp", "0", "--seek", "3", "--demuxer", "y4m", "--dump-yuv", "@rec.yuv", "-o", "@out.264", "-"},
       0, "encoded 2 frames",
       [](const temp_dir &d, const run_result &) { EXPECT_EQ(dumped(d, "rec.yuv", 0), 19); }, "", "params.y4m"},
      // 5: a frame cut short is named.
      {"truncated YUV4MPEG2", {"-o", "@out.264", "@trunc.y4m"}, 0,
       "y4m [warning]: frame 2 is incomplete: 290 of its 384 bytes are missing; it is dropped\n"},
      {"truncated YUV4MPEG2 in a pipe", {"--demuxer", "y4m", "-o", "@out.264", "-"}, 0,
       "y4m [warning]: frame 2 is incomplete: 290 of its 384 bytes are missing; it is dropped\n", nullptr, "",
       "trunc.y4m"},
      {"truncated raw", {"-o", "@out.264", "@clip_16x16.yuv"}, 0,
       "raw [warning]: frame 2 is incomplete: 374 of its 384 bytes are missing; it is dropped\n"},
      // 6: a damaged input fails after the good frames.
      {"missing FRAME marker", {"-o", "@out.264", "@nomagic.y4m"}, 255, "bad header magic (4d415246 <=> FRAMX)"},
      {"FRAME line cut off", {"-o", "@out.264", "@cut.y4m"}, 255, "y4m [error]: bad frame header!\n"},
      {"damaged input, new target keeps the good frames", {"-o", "@new.mkv", "@nomagic.y4m"}, 255, "bad header magic",
       [](const temp_dir &d, const run_result &) { EXPECT_EQ(block_timecodes(d.file("new.mkv")).size(), 1u); }, "",
       "", true},
      // 7: nothing to encode is no success.
      {"header only", {"-o", "@out.264", "@hdronly.y4m"}, 255, "lorv [error]: the input gave no frame to encode\n"},
      {"seek past the end", {"--seek", "5", "-o", "@out.264", "@in.y4m"}, 255,
       "lorv [error]: --seek 5 is past the end of the input (3 frames)\n"},
      {"seek past the end of a pipe", {"--seek", "5", "--demuxer", "y4m", "-o", "@out.264", "-"}, 255,
       "the input gave no frame to encode", nullptr, "", "in.y4m"},
      {"raw shorter than a frame", {"-o", "@out.264", "@short_16x16.yuv"}, 255, "the input gave no frame to encode"},
      {"a folder as raw input", {"--input-res", "16x16", "-o", "@out.264", "@folder"}, 255,
       "raw [error]: error reading frame 0: Is a directory\n"},
      {"/dev/null as raw input", {"--input-res", "16x16", "-o", "@out.264", "/dev/null"}, 255,
       "the input gave no frame to encode"},
      {"a filter that selects nothing", {"--vf", "select_every:5,4", "-o", "@out.264", "@in.y4m"}, 255,
       "the input gave no frame to encode"},
      // 8: text the user asked for must arrive.
      {"help into a full disk", {"--help"}, 255, "lorv [error]: error writing to standard output", nullptr,
       "> /dev/full"},
      {"version into a full disk", {"--version"}, 255, "lorv [error]: error writing to standard output", nullptr,
       "> /dev/full"},
      {"dump that runs out of room",
       {"-o", "@out.264", "--dump-yuv", "@rec.yuv", "@big.y4m"}, 255, "dump_yuv: can't write to", nullptr, "", "",
       false, [](const temp_dir &d) { write_file(d.file("big.y4m"), y4m_clip(64, 64, 10)); }, 24},
      // 9: values that do not fit are refused, not bent.
      {"frames not a number", {"--frames", "abc", "-o", "@out.264", "@in.y4m"}, 255, "invalid argument: frames = abc\n"},
      {"negative frames", {"--frames", "-1", "-o", "@out.264", "@in.y4m"}, 255, "invalid argument: frames = -1\n"},
      {"empty frames", {"--frames", "", "-o", "@out.264", "@in.y4m"}, 255, "invalid argument: frames = \n"},
      {"negative seek", {"--seek", "-1", "-o", "@out.264", "@in.y4m"}, 255, "invalid argument: seek = -1\n"},
      {"seek not a number", {"--seek", "abc", "-o", "@out.264", "@in.y4m"}, 255, "invalid argument: seek = abc\n"},
      {"seek beyond an int", {"--seek", "2147483648", "-o", "@out.264", "@in.y4m"}, 255,
       "invalid argument: seek = 2147483648\n"},
      {"size beyond an int", {"--input-res", "4294967312x16", "-o", "@out.264", "@clip_16x16.yuv"}, 255,
       "invalid argument: input-res = 4294967312x16\n"},
      {"size with junk", {"--input-res", "16x16junk", "-o", "@out.264", "@clip_16x16.yuv"}, 255,
       "invalid argument: input-res = 16x16junk\n"},
      {"depth beyond an int", {"--input-depth", "99999999999", "-o", "@out.264", "@clip_16x16.yuv"}, 255,
       "invalid argument: input-depth = 99999999999\n"},
      {"unknown log level", {"--log-level", "warnings", "-o", "@out.264", "@in.y4m"}, 255,
       "invalid argument: log-level = warnings\n"},
      // 10: a frame rate or aspect with a sign or junk.
      {"negative frame rate", {"-o", "@out.264", "@neg.y4m"}, 255, "y4m [error]: invalid frame rate `F-25:1'\n"},
      {"aspect with junk", {"-o", "@out.264", "@badsar.y4m"}, 255, "y4m [error]: invalid sample aspect ratio `A1:x'\n"},
      // 11: rates at the edges of what the containers hold.
      {"Matroska at 100000 fps", {"--fps", "100000", "-o", "@out.mkv", "@in.y4m"}, 0, "",
       [](const temp_dir &d, const run_result &) {
         std::vector<int64_t> tc = block_timecodes(d.file("out.mkv"));
         ASSERT_EQ(tc.size(), 3u);
         for (size_t i = 1; i < tc.size(); i++) EXPECT_NE(tc[i], tc[i - 1]) << "block " << i;
       }},
      {"Matroska, one frame per 136 years", {"--fps", "1/4294967295", "-o", "@out.mkv", "@in.y4m"}, 255,
       "mkv [error]: timestamp of 8589934590 s is beyond what Matroska can hold"},
      {"FLV, one frame per 136 years", {"--fps", "1/4294967295", "-o", "@out.flv", "@in.y4m"}, 255,
       "is beyond what FLV can hold (2147483647 ms)\n"},
      {"Matroska, timecodes 1e11 ms apart", {"--tcfile-in", "@tc_huge.txt", "-o", "@out.mkv", "@in.y4m"}, 0, "",
       [](const temp_dir &d, const run_result &) {
         std::string bytes = read_file(d.file("out.mkv"));
         mkv_file mkv;
         std::string error;
         ASSERT_TRUE(mkv_read(std::vector<uint8_t>(bytes.begin(), bytes.end()), &mkv, &error)) << error;
         // Three frames 1e8 s apart last 3e8 s.
         EXPECT_NEAR(mkv.duration * mkv.timecode_scale / 1e9, 3e8, 3e3);
       }},
      {"FLV, timecodes 1e11 ms apart", {"--tcfile-in", "@tc_huge.txt", "-o", "@out.flv", "@in.y4m"}, 255,
       "is beyond what FLV can hold"},
      // MP4 keeps the timebase as its timescale: 32-bit durations of it, 64-bit totals.
      {"MP4, one frame per 136 years", {"--fps", "1/4294967295", "--bframes", "0", "-o", "@out.mp4", "@in.y4m"}, 0,
       "", [](const temp_dir &d, const run_result &) { EXPECT_EQ(mp4_seconds(d.file("out.mp4")), 3 * 4294967295.0); }},
      {"MP4, one frame per 136 years, B-frames two frames late",
       {"--fps", "1/4294967295", "-o", "@out.mp4", "@in.y4m"}, 255,
       "mp4 [error]: composition offset of 8589934590 s is beyond what MP4 can hold (2147483647 s at timebase "
       "4294967295/1)\n"},
      {"MP4, timecodes 1e11 ms apart", {"--tcfile-in", "@tc_huge.txt", "-o", "@out.mp4", "@in.y4m"}, 0, "",
       [](const temp_dir &d, const run_result &) { EXPECT_EQ(mp4_seconds(d.file("out.mp4")), 3e8); }},
      {"MP4, timecodes 1e11 ms apart in milliseconds",
       {"--tcfile-in", "@tc_huge.txt", "--timebase", "1/1000", "-o", "@out.mp4", "@in.y4m"}, 255,
       "is beyond what MP4 can hold"},
      // 12: a reader that goes away; the frames still in the encoder are freed.
      {"stream into a closed pipe", {"-o", "-", "@noise.y4m"}, 255, "error writing to output file: Broken pipe",
       nullptr, "| head -c 100 > /dev/null"},
      // 13: values at the edges of int and float arithmetic are refused or clamped, never undefined.
      {"mvrange at INT_MAX", {"--mvrange", "2147483647", "-o", "@out.264", "@in.y4m"}, 0, ""},
      {"mvrange at INT_MIN", {"--mvrange", "-2147483648", "-o", "@out.264", "@in.y4m"}, 0, ""},
      {"slice-max-size at INT_MAX", {"--slice-max-size", "2147483647", "-o", "@out.264", "@in.y4m"}, 0, ""},
      {"crf nan", {"--crf", "nan", "-o", "@out.264", "@in.y4m"}, 255, "invalid argument: crf = nan\n"},
      {"crf inf", {"--crf", "inf", "-o", "@out.264", "@in.y4m"}, 255, "invalid argument: crf = inf\n"},
      {"crf 1e30 is clamped", {"--crf", "1e30", "-o", "@out.264", "@in.y4m"}, 0, ""},
      {"ipratio inf", {"--qp", "20", "--ipratio", "inf", "-o", "@out.264", "@in.y4m"}, 255,
       "invalid argument: ipratio = inf\n"},
      {"ipratio 1e30", {"--qp", "20", "--ipratio", "1e30", "-o", "@out.264", "@in.y4m"}, 0, ""},
      {"pbratio 1e-30 with B-frames", {"--qp", "20", "--pbratio", "1e-30", "--bframes", "2", "-o", "@out.264", "@in.y4m"},
       0, ""},
      {"pbratio -1e30", {"--pbratio", "-1e30", "-o", "@out.264", "@in.y4m"}, 0, ""},
      {"psy-rd nan:inf is clamped", {"--psy-rd", "nan:inf", "-o", "@out.264", "@in.y4m"}, 0, ""},
      {"level -1e30", {"--level", "-1e30", "-o", "@out.264", "@in.y4m"}, 255, "invalid argument: level = -1e30\n"},
      {"level inf", {"--level", "inf", "-o", "@out.264", "@in.y4m"}, 255, "invalid argument: level = inf\n"},
      // 14: the filters the front end places itself are not for --vf.
      {"vf source", {"--vf", "source", "-o", "@out.264", "@in.y4m"}, 255, "invalid filter `source'"},
      {"vf source/source", {"--vf", "source/source", "-o", "@out.264", "@in.y4m"}, 255, "invalid filter `source'"},
      {"vf cache", {"--vf", "crop:0,0,0,0/cache:3", "-o", "@out.264", "@in.y4m"}, 255, "invalid filter `cache'"},
      {"vf fix_vfr_pts", {"--vf", "FIX_VFR_PTS", "-o", "@out.264", "@in.y4m"}, 255, "invalid filter `FIX_VFR_PTS'"},
      {"vf depth", {"--vf", "depth:bit_depth=8", "-o", "@out.264", "@in.y4m"}, 255, "invalid filter `depth'"},
      {"vf resize", {"--vf", "resize:width=4", "-o", "@out.264", "@in.y4m"}, 255, "not compiled with swscale support"},
      // 15: a v1 timecode file reaching frame 2^31 is bounded by the input.
      {"v1 timecodes to frame 2^31", {"--tcfile-in", "@tc_v1.txt", "-o", "@out.mkv", "@in.y4m"}, 0, "encoded 3 frames",
       nullptr, "", "", false,
       [](const temp_dir &d) { write_file(d.file("tc_v1.txt"), "# timecode format v1\nassume 25\n0,2147483646,30\n"); }},
      // 16: malformed, empty and absurd inputs.
      {"empty YUV4MPEG2", {"-o", "@out.264", "@empty.y4m"}, 255, "could not open input file", nullptr, "", "", false,
       [](const temp_dir &d) { write_file(d.file("empty.y4m"), ""); }},
      {"YUV4MPEG2 header without its newline", {"-o", "@out.264", "@open.y4m"}, 255, "could not open input file",
       nullptr, "", "", false, [](const temp_dir &d) { write_file(d.file("open.y4m"), "YUV4MPEG2 W16 H16"); }},
      {"YUV4MPEG2 header with a NUL", {"-o", "@out.264", "@nul.y4m"}, 255, "", nullptr, "", "", false,
       [](const temp_dir &d) { write_file(d.file("nul.y4m"), std::string("YUV4MPEG2 W16 H16 C") + '\0' + "420\nFRAME\n"); }},
      {"YUV4MPEG2 width 2^31-1", {"-o", "@out.264", "@wide.y4m"}, 255, "invalid width x height", nullptr, "", "", false,
       [](const temp_dir &d) { write_file(d.file("wide.y4m"), "YUV4MPEG2 W2147483647 H2\nFRAME\n"); }},
      {"YUV4MPEG2 of 2^62 samples", {"-o", "@out.264", "@huge.y4m"}, 255, "", nullptr, "", "", false,
       [](const temp_dir &d) { write_file(d.file("huge.y4m"), "YUV4MPEG2 W2147483646 H2147483646\nFRAME\n"); }},
      {"raw of 2^62 samples", {"--input-res", "2147483646x2147483646", "-o", "@out.264", "@clip_16x16.yuv"}, 255, ""},
      {"stream over a hard link of the input", {"-o", "@hard.y4m", "@in.y4m"}, 255,
       "the input and the output name the same file", nullptr, "", "", true,
       [](const temp_dir &d) { ASSERT_EQ(link(d.file("in.y4m").c_str(), d.file("hard.y4m").c_str()), 0); }},
      {"stream over the input by another path", {"-o", "@./in.y4m", "@in.y4m"}, 255,
       "the input and the output name the same file"},
      // 17: settings that contradict each other.
      {"lossless in baseline", {"--qp", "0", "--profile", "baseline", "-o", "@out.264", "@in.y4m"}, 255,
       "baseline profile doesn't support lossless"},
      {"interlaced in baseline", {"--tff", "--profile", "baseline", "-o", "@out.264", "@in.y4m"}, 255,
       "baseline profile doesn't support interlacing"},
      {"fps with a timecode file", {"--fps", "25", "--tcfile-in", "@tc_huge.txt", "-o", "@out.264", "@in.y4m"}, 255,
       "--fps + --tcfile-in is incompatible."},
      {"pulldown at a rate it cannot hold", {"--pulldown", "32", "--fps", "24001/1000", "-o", "@out.264", "@in.y4m"},
       255, "unsupported framerate for chosen pulldown"},
      {"crop as large as the picture", {"--crop-rect", "8,0,8,0", "-o", "@out.264", "@in.y4m"}, 255,
       "invalid crop-rect"},
      {"maxrate below bitrate", {"--bitrate", "500", "--vbv-maxrate", "100", "--vbv-bufsize", "100", "-o", "@out.264",
       "@in.y4m"}, 0, "max bitrate less than average bitrate, assuming CBR"},
  };
}

// The names a row writes: those after -o, --tcfile-out and --dump-yuv.
std::vector<std::string> outputs_of(const std::vector<std::string> &args) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < args.size(); i++)
    if ((args[i] == "-o" || args[i] == "--tcfile-out" || args[i] == "--dump-yuv") && args[i + 1][0] == '@')
      out.push_back(args[i + 1].substr(1));
  return out;
}

std::vector<std::string> hidden_files(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] == '.' && strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
  closedir(d);
  return names;
}

TEST(DataSafety, CarelessAndUnluckyRuns) {
#ifndef LORV_E2E_REAL_PROGRAM
  GTEST_SKIP() << "needs the encoder library";
#endif
  for (const row_t &row : rows()) {
    SCOPED_TRACE(row.name);
    temp_dir dir;
    make_inputs(dir);
    std::vector<std::string> outputs = outputs_of(row.args);
    if (!row.fresh)
      for (const std::string &o : outputs)
        if (!file_exists(dir.file(o))) write_file(dir.file(o), kOld);
    if (row.setup) row.setup(dir);
    std::vector<std::string> before;
    for (const std::string &o : outputs) before.push_back(read_file(dir.file(o)));

    std::vector<std::string> argv = {bin_path("lorv"), "--no-progress"};
    for (const std::string &a : row.args) argv.push_back(!a.empty() && a[0] == '@' ? dir.file(a.substr(1)) : a);
    if (!row.shell.empty() || row.file_size_limit_kib) {
      std::string limit;
      if (row.file_size_limit_kib) limit = "ulimit -f " + std::to_string(row.file_size_limit_kib) + "; trap '' XFSZ; ";
      argv.insert(argv.begin(), {"/bin/bash", "-c", "set -o pipefail; " + limit + "\"$0\" \"$@\" " + row.shell});
    }
    run_options opt;
    // A size beyond memory must fail as an allocation does outside the sanitizer build.
    opt.env["ASAN_OPTIONS"] = "detect_leaks=1:allocator_may_return_null=1";
    if (!row.stdin_file.empty()) opt.stdin_data = read_file(dir.file(row.stdin_file));
    run_result r = run_program(argv, opt);

    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_TRUE(has(r.err, row.message)) << "wanted: " << row.message << "\ngot: " << r.err;
    if (has(r.err, "[error]")) {
      EXPECT_NE(r.status, 0) << "an error was printed";
    }
    EXPECT_FALSE(has(r.err, "ERROR: AddressSanitizer") || has(r.err, "ERROR: LeakSanitizer") ||
                 has(r.err, "runtime error:"))
        << r.err;
    EXPECT_EQ(hidden_files(dir.path), std::vector<std::string>{}) << "temporary files left behind";
    for (size_t i = 0; i < outputs.size() && !row.fresh; i++) {
      const std::string now = read_file(dir.file(outputs[i]));
      if (row.status) {
        EXPECT_TRUE(now == before[i]) << outputs[i] << " was changed by a failing run";
      } else {
        EXPECT_NE(now, kOld) << outputs[i] << " was not replaced";
      }
    }
    if (row.check) row.check(dir, r);
  }
}

}  // namespace
