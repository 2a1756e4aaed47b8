// Shared helpers of the input reader tests: a scratch directory, file and pipe writers, captured log text.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "input/input.h"

typedef std::vector<uint8_t> bytes_t;

// A fresh directory per test, removed afterwards.
class InputTest : public ::testing::Test {
 protected:
  std::filesystem::path dir;

  void SetUp() override {
    char tmpl[] = "/tmp/lorv_input_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    if (writer.joinable()) writer.join();
    if (read_end >= 0) close(read_end);
    std::filesystem::remove_all(dir);
  }

  std::string write_file(const std::string &name, const bytes_t &data) {
    std::string path = (dir / name).string();
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!data.empty()) fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    return path;
  }

  // A pipe fed from a thread; the returned name opens its read end, so the
  // reader sees a stream that cannot seek.
  std::string pipe_with(const bytes_t &data) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_end = fds[0];
    int write_end = fds[1];
    writer = std::thread([write_end, data] {
      size_t done = 0;
      while (done < data.size()) {
        ssize_t n = write(write_end, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += (size_t)n;
      }
      close(write_end);
    });
    return "/dev/fd/" + std::to_string(read_end);
  }

  static cli_input_opt_t default_opt() {
    cli_input_opt_t opt = {};
    opt.bit_depth = 8;
    opt.output_range = -1;
    opt.input_range = -1;
    opt.progress = 1;
    opt.output_csp = LORV_CSP_I420;
    return opt;
  }

 private:
  std::thread writer;
  int read_end = -1;
};

// Frame `n` of a synthetic clip: every byte of the frame identifies the
// frame and its position, so a frame read from the wrong offset shows.
inline bytes_t synthetic_frame(size_t size, int n) {
  bytes_t f(size);
  for (size_t i = 0; i < size; i++) f[i] = (uint8_t)(n * 37 + i * 7);
  return f;
}

inline void append(bytes_t &to, const bytes_t &from) { to.insert(to.end(), from.begin(), from.end()); }
inline void append(bytes_t &to, const std::string &from) { to.insert(to.end(), from.begin(), from.end()); }

// Concatenated planes of a picture allocated by cli_pic_alloc (rows back to back).
inline bytes_t picture_bytes(const cli_pic_t &pic) {
  bytes_t out;
  for (int i = 0; i < pic.img.planes; i++) {
    size_t size = cli_pic_plane_size(pic.img.csp, pic.img.width, pic.img.height, i);
    out.insert(out.end(), pic.img.plane[i], pic.img.plane[i] + size);
  }
  return out;
}
