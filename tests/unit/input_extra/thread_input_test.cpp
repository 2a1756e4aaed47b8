// Threaded input: which frames the worker reads ahead, a request for another frame (a seek), the end of a known
// total, a failed read-ahead, and that the caller gets the planes read ahead.
#include <gtest/gtest.h>
#include <pthread.h>

#include <vector>

#include "input/input.h"

namespace {

// The input under the threaded reader: records which frame each read was
// for and whether it ran on the caller's thread; writes the frame number
// into the first sample; fails the frame it is told to.
struct read_t {
  int frame;
  bool on_caller;
};
struct wrapped_t {
  std::vector<read_t> reads;
  int fail_at = -1;
  int closes = 0;
  pthread_t caller;
} wrapped;

int wrapped_open(char *, hnd_t *, video_info_t *, cli_input_opt_t *) { return 0; }
int wrapped_read(cli_pic_t *pic, hnd_t, int n) {
  wrapped.reads.push_back({n, pthread_equal(pthread_self(), wrapped.caller) != 0});
  pic->img.plane[0][0] = (uint8_t)n;
  return n == wrapped.fail_at ? -1 : 0;
}
int wrapped_close(hnd_t) {
  wrapped.closes++;
  return 0;
}
const cli_input_t wrapped_input = {wrapped_open, cli_pic_alloc, wrapped_read, nullptr, cli_pic_clean, wrapped_close};
int wrapped_handle;

class ThreadInput : public ::testing::Test {
 protected:
  video_info_t info = {};
  hnd_t handle = &wrapped_handle;
  cli_pic_t pic = {};

  void open(int total) {
    wrapped = wrapped_t();
    wrapped.caller = pthread_self();
    cli_input = wrapped_input;
    info.csp = LORV_CSP_I420;
    info.width = 16;
    info.height = 16;
    info.num_frames = total;
    info.thread_safe = 1;
    ASSERT_EQ(thread_input.open_file(nullptr, &handle, &info, nullptr), 0);
    ASSERT_NE(handle, (hnd_t)&wrapped_handle);
    ASSERT_EQ(thread_input.picture_alloc(&pic, info.csp, info.width, info.height), 0);
  }
  int read(int n) { return thread_input.read_frame(&pic, handle, n); }
  void close() {
    thread_input.picture_clean(&pic);
    EXPECT_EQ(thread_input.close_file(handle), 0);
    EXPECT_EQ(wrapped.closes, 1);
  }
};

TEST_F(ThreadInput, ReadsTheNextFrameAheadOnTheWorker) {
  open(0);
  for (int n = 0; n < 4; n++) {
    ASSERT_EQ(read(n), 0);
    EXPECT_EQ(pic.img.plane[0][0], n);  // the planes read ahead reach the caller
  }
  close();
  // Frame 0 directly; 1 to 3 on the worker, and 4 read ahead before close.
  ASSERT_EQ(wrapped.reads.size(), 5u);
  for (size_t i = 0; i < wrapped.reads.size(); i++) {
    EXPECT_EQ(wrapped.reads[i].frame, (int)i);
    EXPECT_EQ(wrapped.reads[i].on_caller, i == 0) << "frame " << i;
  }
}

TEST_F(ThreadInput, AnotherFrameThanTheReadAheadIsReadDirectly) {
  open(0);
  ASSERT_EQ(read(0), 0);
  ASSERT_EQ(read(5), 0);  // frame 1 was read ahead for nothing
  EXPECT_EQ(pic.img.plane[0][0], 5);
  close();
  ASSERT_GE(wrapped.reads.size(), 3u);
  EXPECT_EQ(wrapped.reads[1].frame, 1);
  EXPECT_FALSE(wrapped.reads[1].on_caller);
  EXPECT_EQ(wrapped.reads[2].frame, 5);
  EXPECT_TRUE(wrapped.reads[2].on_caller);
}

TEST_F(ThreadInput, TheLastFrameOfAKnownTotalStartsNoReadAhead) {
  open(10);
  ASSERT_EQ(read(8), 0);
  ASSERT_EQ(read(9), 0);
  close();
  ASSERT_EQ(wrapped.reads.size(), 2u);  // 8 directly, 9 ahead, nothing after
  EXPECT_EQ(wrapped.reads[1].frame, 9);
}

TEST_F(ThreadInput, AFailedReadAheadFailsTheRequestForItsFrame) {
  open(0);
  wrapped.fail_at = 3;
  ASSERT_EQ(read(2), 0);
  EXPECT_NE(read(3), 0);
  close();
  for (const read_t &r : wrapped.reads) EXPECT_FALSE(r.frame == 3 && r.on_caller) << "frame 3 was read again";
}

}  // namespace
