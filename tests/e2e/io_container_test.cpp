// Matroska, FLV and MP4 files written by real encodes: tool checks, decoding, interrupted encodes, write failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>

#include "tests/e2e/io_support.h"

namespace {

const std::vector<std::string> kSettings = {"--qp", "26", "--bframes", "0", "--input-res", "64x48"};

// The threaded encodes the interrupt and the write failure meet: frame
// threads, with frames still being coded, and sliced threads, with the bands
// of a frame being coded (the clip tall enough for four bands).
struct threading_t {
  const char *name;
  int width, height;
  std::vector<std::string> args;
};
const threading_t kThreading[] = {
    {"frame threads", 64, 48, {"--threads", "4"}},
    {"sliced threads", 64, 256, {"--sliced-threads", "--threads", "4"}},
};
std::vector<std::string> settings_for(const threading_t &t) {
  return {"--qp", "26", "--bframes", "0", "--input-res", std::to_string(t.width) + "x" + std::to_string(t.height)};
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A container's H.264 track turned back into Annex B at `annexb`; empty or the failure.
std::string extract(const std::string &container, const std::string &path, const std::string &annexb) {
  if (container == "mkv" || container == "mp4") {
    std::string mkv = path;
    if (container == "mp4") {
      // mkvmerge reads the MP4 and carries its track over unchanged.
      mkv = path + ".mkv";
      run_result r = io_tool({"mkvmerge", "-q", "-o", mkv, path});
      if (r.status != 0) return "mkvmerge failed:\n" + r.out + r.err;
    }
    run_result r = io_tool({"mkvextract", mkv, "tracks", "0:" + annexb});
    return r.status == 0 ? "" : "mkvextract failed:\n" + r.out + r.err;
  }
  std::string error;
  return io_flv_to_annexb(path, annexb, &error) ? "" : "FLV reader: " + error;
}

std::string check(const std::string &container, const std::string &path) {
  return container == "mkv" ? io_check_mkv(path) : container == "mp4" ? io_check_mp4(path) : io_check_flv(path);
}

TEST(IoContainers, MatroskaFlvAndMp4CarryTheFramesOfTheRawStream) {
  temp_dir work;
  const io_clip_t clip = io_moving_texture(64, 48, 12);
  const std::string input = work.file("clip.yuv");
  write_file(input, clip.data);

  std::vector<std::pair<std::string, std::string>> jobs;
  for (const std::string ext : {"264", "mkv", "flv", "mp4"}) {
    const std::string out = work.file("out." + ext);
    run_result r = io_lorv(with(kSettings, {"--dump-yuv", work.file(ext + ".rec"), "-o", out, input}));
    ASSERT_EQ(r.status, 0) << ext << ":\n" << r.err;
    std::string annexb = out;
    if (ext != "264") {
      EXPECT_EQ(check(ext, out), "") << ext;
      annexb = work.file(ext + ".annexb.264");
      ASSERT_EQ(extract(ext, out, annexb), "");
    }
    jobs.push_back({annexb, work.file(ext + ".dec")});
  }
  std::string log;
  ASSERT_TRUE(io_decode_batch(jobs, work.path, &log)) << log;

  const std::string raw_rec = read_file(work.file("264.rec"));
  ASSERT_EQ(raw_rec.size(), clip.data.size());
  for (const std::string ext : {"264", "mkv", "flv", "mp4"}) {
    // The container changes the packaging only: same reconstruction, same decoded frames.
    EXPECT_TRUE(read_file(work.file(ext + ".rec")) == raw_rec) << ext << " reconstruction differs from the raw encode";
    EXPECT_TRUE(read_file(work.file(ext + ".dec")) == raw_rec) << ext << " decodes to other frames";
  }
}

// lorv reading raw frames from a pipe that the test feeds frame by frame.
struct fed_child_t {
  pid_t pid = -1;
  int in = -1, err = -1;
  std::string err_text;

  bool start(const std::vector<std::string> &args) {
    int pin[2], perr[2];
    if (pipe(pin) || pipe(perr)) return false;
    pid = fork();
    if (pid == 0) {
      dup2(pin[0], 0);
      dup2(perr[1], 2);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      for (int fd : {pin[0], pin[1], perr[0], perr[1], devnull}) close(fd);
      std::vector<std::string> argv = {bin_path("lorv")};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char *> c;
      for (auto &a : argv) c.push_back(const_cast<char *>(a.c_str()));
      c.push_back(nullptr);
      execv(c[0], c.data());
      _exit(127);
    }
    close(pin[0]);
    close(perr[1]);
    in = pin[1];
    err = perr[0];
    return pid > 0;
  }
  // Collects standard error for up to `ms` milliseconds; false at its end.
  bool drain(int ms) {
    struct pollfd p = {err, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return true;
    char buf[4096];
    ssize_t n = read(err, buf, sizeof(buf));
    if (n <= 0) return false;
    err_text.append(buf, (size_t)n);
    return true;
  }
  bool feed(const std::string &data) {
    return write(in, data.data(), data.size()) == (ssize_t)data.size();
  }
  int finish() {
    if (in >= 0) close(in);
    in = -1;
    time_t deadline = time(nullptr) + 30;
    while (drain(200) && time(nullptr) < deadline) {
    }
    close(err);
    int status = 0;
    if (time(nullptr) >= deadline) kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST(IoContainers, InterruptedEncodeLeavesValidFilesWithEveryFrameWritten) {
  signal(SIGPIPE, SIG_IGN);
  for (const threading_t &t : kThreading) {
    SCOPED_TRACE(t.name);
    temp_dir work;
    const io_clip_t clip = io_moving_texture(t.width, t.height, 60);
    std::vector<std::pair<std::string, std::string>> jobs;
    std::map<std::string, int> written;
    for (const std::string ext : {"mkv", "flv", "mp4"}) {
      SCOPED_TRACE(ext);
      const std::string out = work.file("cut." + ext);
      fed_child_t child;
      // Progress stays on: its first line tells that a frame has reached the writer. Frame threads: the
      // frames still being coded at the interrupt are dropped, the finished ones all reach the file.
      ASSERT_TRUE(child.start(
          with(settings_for(t), with(t.args, {"--dump-yuv", work.file(ext + ".rec"), "-o", out, "-"}))));
      int fed = 0;
      while (fed < clip.frames && child.err_text.find(" frames: ") == std::string::npos) {
        ASSERT_TRUE(child.feed(clip.frame(fed++)));
        for (int i = 0; i < 5; i++) child.drain(20);
      }
      ASSERT_LT(fed, clip.frames) << "no progress line before the input ran out:\n" << child.err_text;
      // The program waits for the next frame; the interrupt takes effect once that frame is encoded.
      kill(child.pid, SIGINT);
      for (int i = 0; i < 3 && fed < clip.frames; i++) child.feed(clip.frame(fed++));
      const int status = child.finish();
      EXPECT_EQ(status, 0) << child.err_text;
      int in_frames = 0, out_frames = 0;
      ASSERT_TRUE(io_aborted_counts(child.err_text, &in_frames, &out_frames)) << child.err_text;
      EXPECT_LT(in_frames, fed) << "the encode did not stop at the interrupt";
      ASSERT_GT(out_frames, 0);
      written[ext] = out_frames;

      EXPECT_EQ(check(ext, out), "");
      const std::string annexb = work.file(ext + ".annexb.264");
      ASSERT_EQ(extract(ext, out, annexb), "");
      jobs.push_back({annexb, work.file(ext + ".dec")});
    }
    std::string log;
    ASSERT_TRUE(io_decode_batch(jobs, work.path, &log)) << log;
    for (const std::string ext : {"mkv", "flv", "mp4"}) {
      const std::string rec = read_file(work.file(ext + ".rec"));
      const std::string dec = read_file(work.file(ext + ".dec"));
      EXPECT_EQ(dec.size(), (size_t)written[ext] * clip.frame_bytes()) << ext << ": frames in the file";
      EXPECT_TRUE(dec == rec) << ext << " decodes to other frames than were encoded";
    }
  }
}

TEST(IoContainers, WriteFailureEndsWithAMessageAndNonZeroExit) {
  for (const threading_t &t : kThreading) {
    SCOPED_TRACE(t.name);
    temp_dir work;
    const io_clip_t clip = io_moving_texture(t.width, t.height, 60);
    const std::string input = work.file("clip.yuv");
    write_file(input, clip.data);
    struct failure_case_t {
      const char *name, *muxer;
      bool device_full;  // else a file size limit that a later write crosses
    } cases[] = {
        {"raw to /dev/full", "raw", true},          {"mkv to /dev/full", "mkv", true},
        {"flv to /dev/full", "flv", true},          {"raw past a size limit", "raw", false},
        {"mkv past a size limit", "mkv", false},    {"flv past a size limit", "flv", false},
        {"mp4 to /dev/full", "mp4", true},          {"mp4 past a size limit", "mp4", false},
    };
    for (const failure_case_t &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string out = c.device_full ? "/dev/full" : work.file(std::string("limited.") + c.muxer);
      // The encode stops with frames (or bands) still being coded.
      std::vector<std::string> args = with(settings_for(t), with(t.args, {"--muxer", c.muxer, "-o", out, input}));
      run_result r;
      if (c.device_full) {
        r = io_lorv(args);
      } else {
        // 8 blocks of 512 bytes: the headers fit, the frames do not. Writes past the limit fail with EFBIG.
        std::string cmd = "trap '' XFSZ; ulimit -f 8; exec \"$0\" --no-progress \"$@\"";
        std::vector<std::string> argv = {"/bin/sh", "-c", cmd, bin_path("lorv")};
        r = run_program(with(argv, args));
      }
      EXPECT_NE(r.status, 0) << r.err;
      EXPECT_EQ(r.signal, 0);
      // A failure exit must not hide a sanitizer's own report (frames left in the encoder, say).
      EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("error writing to output file"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
