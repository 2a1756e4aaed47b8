// Rate control through the lorv program: every VBV/HRD stream passes the independent CPB check, bitrates land on target, the rate factor orders size and quality, bad settings get their messages, and every stream decodes to exactly the encoder's reconstruction.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "tests/e2e/clips.h"
#include "tests/e2e/decode_batch.h"
#include "tests/e2e/cpb_check.h"
#include "tests/e2e/subprocess.h"

namespace {

const char *kSwan = "tests/data/ratecontrol/blackswan_128x96.y4m";  // 32 real frames at 24 fps
const double kSwanSeconds = 32 / 24.0;

// 128x96 frames of flat grey, noise or a moving gradient.
std::string synthetic(int frames, int (*kind)(int)) { return kinds_y4m(128, 96, frames, kind); }

// The rate-control tests need the rate control, not the depth of the
// analysis: a quick search keeps them cheap (the sanitizer build most of
// all). The repeated default encode keeps the default path.
const std::string kQuick = "--subme 1 --me dia --trellis 0 ";

int noise_after_flat(int f) { return f < 12 ? 0 : 1; }
int cuts_every_four(int f) { return (f / 4) % 3; }

struct encode_t {
  std::string label, base, err;
};

class RateControl : public ::testing::Test {
 protected:
  temp_dir dir;
  std::deque<encode_t> encodes;

  // One frame thread unless asked: most figures here are those of the model
  // planning each frame after the previous one finished.
  const encode_t &encode(const std::string &clip, const std::string &args, int threads = 1) {
    const std::string base = dir.file("e" + std::to_string(encodes.size()));
    std::vector<std::string> argv = {bin_path("lorv"), "--no-progress", "--threads", std::to_string(threads), "-o",
                                     base + ".264", "--dump-yuv", base + ".rec"};
    for (const auto &a : split_args(args)) argv.push_back(a);
    argv.push_back(clip);
    run_result r = run_program(argv);
    EXPECT_EQ(0, r.status) << args << "\n" << r.err;
    encodes.push_back({args, base, r.err});
    return encodes.back();
  }

  static double kbps(const encode_t &e, double seconds) {
    return read_file(e.base + ".264").size() * 8 / seconds / 1000;
  }

  // One decoder run for every stream; each must equal its reconstruction.
  void decode_all() { decode_batch(dir, encodes); }
};

// Buffers of 0.5 to 4 seconds of the maximum rate, constant and variable
// bitrate, with and without B-frames, on real and hard synthetic clips: the
// CPB schedule of the stream's own HRD values never underflows or overflows.
TEST_F(RateControl, HrdStreamsPassTheCpbScheduleAndDecode) {
  const std::string noise = dir.file("noise.y4m"), cuts = dir.file("cuts.y4m");
  write_file(noise, synthetic(30, noise_after_flat));
  write_file(cuts, synthetic(30, cuts_every_four));
  struct {
    const char *clip;
    std::string args;
  } cases[] = {
      {kSwan, "--bitrate 200 --vbv-maxrate 200 --vbv-bufsize 100 --nal-hrd cbr"},
      {kSwan, "--bitrate 200 --vbv-maxrate 200 --vbv-bufsize 800 --nal-hrd cbr --bframes 0"},
      {kSwan, "--bitrate 150 --vbv-maxrate 300 --vbv-bufsize 300 --nal-hrd vbr"},
      {kSwan, "--crf 20 --vbv-maxrate 250 --vbv-bufsize 125 --nal-hrd vbr --bframes 0"},
      {kSwan, "--crf 18 --vbv-maxrate 300 --vbv-bufsize 600 --vbv-init 0.5 --nal-hrd vbr --rc-lookahead 0"},
      {kSwan, "--crf 23 --vbv-maxrate 300 --vbv-bufsize 300 --nal-hrd vbr --interlaced"},
      // Intra-refresh columns cost their intra estimate in the buffer plan.
      {kSwan, "--crf 20 --vbv-maxrate 200 --vbv-bufsize 80 --nal-hrd vbr --intra-refresh --keyint 8 --bframes 0"},
      // Noise frames of this size take about 20 kbit even at QP 51: the
      // rates leave room for them, the buffers not for many. Some of these
      // CABAC frames pass the bin bound of clause 7.4.2.10: the
      // cabac_zero_words that pad them (up to 17 kbyte) are in the rows'
      // predictions.
      {noise.c_str(), "--bitrate 800 --vbv-maxrate 800 --vbv-bufsize 400 --nal-hrd cbr"},
      {noise.c_str(), "--crf 16 --vbv-maxrate 800 --vbv-bufsize 3200 --nal-hrd vbr --bframes 0"},
      // Several slices: the rows are predicted with the bits of the whole
      // frame, not of their slice alone; rows that start inside a slice cut
      // by size are still coded again when the buffer needs it.
      {noise.c_str(), "--crf 20 --vbv-maxrate 250 --vbv-bufsize 100 --nal-hrd vbr --bframes 0 --slices 4"},
      {noise.c_str(), "--crf 20 --vbv-maxrate 250 --vbv-bufsize 100 --nal-hrd vbr --bframes 0 --slice-max-size 1000"},
      {cuts.c_str(), "--bitrate 800 --vbv-maxrate 800 --vbv-bufsize 800 --nal-hrd cbr --keyint 8"},
      {cuts.c_str(), "--crf 22 --vbv-maxrate 800 --vbv-bufsize 400 --nal-hrd vbr"},
      // Macroblock pairs: rows are coded again as pair rows.
      {noise.c_str(), "--bitrate 200 --vbv-maxrate 200 --vbv-bufsize 100 --nal-hrd cbr --interlaced"},
      {noise.c_str(), "--crf 20 --vbv-maxrate 200 --vbv-bufsize 80 --nal-hrd vbr --interlaced --bframes 0"},
  };
  for (const auto &c : cases) {
    const encode_t &e = encode(c.clip, kQuick + c.args);
    const cpb_report r = cpb_check(read_file(e.base + ".264"));
    EXPECT_TRUE(r.ok) << c.args << " on " << c.clip << ": " << r.error;
    EXPECT_EQ(r.cbr, c.args.find("cbr") != std::string::npos) << c.args;
    EXPECT_EQ(std::string::npos, e.err.find("underflow")) << c.args << "\n" << e.err;
  }
  decode_all();
}

// Frame threads: a frame begun while others are still being coded sees
// them at their plans, and its rows at their own estimates as of the same
// rows; on a jump from flat to noise and on scene cuts every few frames the
// frames in flight come out far above their plans, and the buffer still
// holds at every thread count. The bytes depend on the thread count only.
TEST_F(RateControl, FrameThreadsKeepTheBufferAndRepeatTheirBytes) {
  const std::string noise = dir.file("noise.y4m"), cuts = dir.file("cuts.y4m");
  write_file(noise, synthetic(30, noise_after_flat));
  write_file(cuts, synthetic(30, cuts_every_four));
  struct {
    const char *clip;
    std::string args;
  } cases[] = {
      {kSwan, "--bitrate 200 --vbv-maxrate 200 --vbv-bufsize 100 --nal-hrd cbr"},
      {noise.c_str(), "--bitrate 800 --vbv-maxrate 800 --vbv-bufsize 400 --nal-hrd cbr"},
      {noise.c_str(), "--crf 20 --vbv-maxrate 200 --vbv-bufsize 80 --nal-hrd vbr"},
      {noise.c_str(), "--bitrate 200 --vbv-maxrate 200 --vbv-bufsize 100 --nal-hrd cbr --interlaced --no-cabac"},
      {cuts.c_str(), "--bitrate 800 --vbv-maxrate 800 --vbv-bufsize 800 --nal-hrd cbr --keyint 8"},
      {cuts.c_str(), "--crf 22 --vbv-maxrate 400 --vbv-bufsize 200 --nal-hrd vbr"},
      // Slices a size limit starts inside rows: rows are coded again from the slice's start.
      {noise.c_str(), "--crf 20 --vbv-maxrate 250 --vbv-bufsize 100 --nal-hrd vbr --bframes 0 --slice-max-size 1000"},
  };
  for (int threads : {2, 3, 4, 8, 16})
    for (const auto &c : cases) {
      const encode_t &e = encode(c.clip, kQuick + c.args, threads);
      const cpb_report r = cpb_check(read_file(e.base + ".264"));
      EXPECT_TRUE(r.ok) << threads << " threads, " << c.args << " on " << c.clip << ": " << r.error;
      EXPECT_EQ(std::string::npos, e.err.find("underflow")) << threads << " threads, " << c.args << "\n" << e.err;
    }
  const encode_t &a = encode(noise, kQuick + cases[2].args, 8);
  const encode_t &b = encode(noise, kQuick + cases[2].args, 8);
  EXPECT_TRUE(read_file(a.base + ".264") == read_file(b.base + ".264"));
  decode_all();
}

// Noise that takes more bits at QP 51 than a tiny buffer refills per
// frame: the quantisers go on into the emergency range above 51 (coded as
// 51, coefficients thinned harder at every step), and the buffer holds. The
// same encode stopped at 51 underflows, so the clip does need that range.
TEST_F(RateControl, EmergencyQuantisersKeepATinyBufferFromUnderflowing) {
  const std::string noise = dir.file("noise.y4m");
  write_file(noise, synthetic(30, noise_after_flat));
  for (const char *args : {"--bitrate 200 --vbv-maxrate 200 --vbv-bufsize 100 --nal-hrd cbr",
                           "--crf 20 --vbv-maxrate 200 --vbv-bufsize 80 --nal-hrd vbr",
                           "--crf 20 --vbv-maxrate 200 --vbv-bufsize 80 --nal-hrd vbr --no-cabac"}) {
    // With the default adaptive quantisation and macroblock-tree: the flat
    // frames' offsets of about -15 cannot take effect at QP 0, and the size
    // predictors must not learn from costs weighted as if they had.
    const encode_t &e = encode(noise, kQuick + args);
    const cpb_report r = cpb_check(read_file(e.base + ".264"));
    EXPECT_TRUE(r.ok) << args << ": " << r.error;
    EXPECT_EQ(std::string::npos, e.err.find("underflow")) << args << "\n" << e.err;
  }
  const encode_t &capped =
      encode(noise, kQuick + "--qpmax 51 --bitrate 200 --vbv-maxrate 200 --vbv-bufsize 100 --nal-hrd cbr");
  EXPECT_NE(std::string::npos, capped.err.find("VBV underflow")) << capped.err;
  decode_all();
}

// The checker itself: a stream that fits, then the same stream with a large
// filler unit pushed into its second access unit, which the buffer cannot take in time.
TEST_F(RateControl, CpbCheckFailsAStreamThatOverrunsItsBuffer) {
  const encode_t &e = encode(kSwan, kQuick + "--bitrate 200 --vbv-maxrate 200 --vbv-bufsize 200 --nal-hrd vbr --bframes 0");
  const std::string good = read_file(e.base + ".264");
  ASSERT_TRUE(cpb_check(good).ok) << cpb_check(good).error;
  // After the first slice: the filler unit joins the first access unit.
  size_t at = good.find(std::string("\0\0\1\x65", 4));
  ASSERT_NE(std::string::npos, at);
  at = good.find(std::string("\0\0\1", 3), at + 4);
  ASSERT_NE(std::string::npos, at);
  const std::string filler = std::string("\0\0\0\1\x0c", 5) + std::string(30000, '\xff') + "\x80";
  const cpb_report bad = cpb_check(good.substr(0, at) + filler + good.substr(at));
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(std::string::npos, bad.error.find("underflow")) << bad.error;
}

// Average bitrate within 10% of the target, at one frame thread and at four,
// constant bitrate (the buffer filling at the target rate, filler for what
// it cannot spend) within 3%, over the 32 real frames, with the default
// macroblock-tree; the clamps of --qpmin/--qpmax decode too. The
// constant-bitrate encodes start at the half-full level the buffer is kept
// at: over 1.3 seconds the default start of 0.9 would add what the encoder
// draws the buffer down by to the stream's rate.
TEST_F(RateControl, BitratesLandOnTarget) {
  struct {
    std::string args;
    double target, tolerance;
    int threads;
  } cases[] = {
      {"--bitrate 300", 300, 0.10, 1},
      {"--bitrate 300", 300, 0.10, 4},
      {"--bitrate 400 --bframes 0", 400, 0.10, 1},
      {"--bitrate 400 --bframes 0", 400, 0.10, 4},
      {"--bitrate 200 --vbv-maxrate 200 --vbv-bufsize 100 --vbv-init 0.5 --nal-hrd cbr", 200, 0.03, 1},
      {"--bitrate 200 --vbv-maxrate 200 --vbv-bufsize 200 --vbv-init 0.5 --nal-hrd cbr", 200, 0.03, 1},
  };
  for (const auto &c : cases) {
    const encode_t &e = encode(kSwan, kQuick + c.args, c.threads);
    const double got = kbps(e, kSwanSeconds);
    EXPECT_NEAR(c.target, got, c.target * c.tolerance) << c.args << " at " << c.threads << " threads";
  }
  // Clamps: the frame QPs stay inside the range asked for.
  const encode_t &lo = encode(kSwan, kQuick + "--bitrate 20 --qpmax 30 --verbose");
  const encode_t &hi = encode(kSwan, kQuick + "--bitrate 3000 --qpmin 30 --verbose");
  for (const encode_t *e : {&lo, &hi})
    for (size_t at = e->err.find("QP="); at != std::string::npos; at = e->err.find("QP=", at + 1)) {
      const double qp = atof(e->err.c_str() + at + 3);
      if (e == &lo) {
        EXPECT_LE(qp, 30.0) << e->err.substr(at, 40);
      } else {
        EXPECT_GE(qp, 30.0) << e->err.substr(at, 40);
      }
    }
  decode_all();
}

double summary_psnr(const std::string &log) {
  const size_t at = log.find("PSNR Mean Y:");
  return at == std::string::npos ? 0 : atof(log.c_str() + at + 12);
}

// A lower rate factor gives a larger stream of higher quality, at every
// step of 16..34; the same settings give the same bytes.
TEST_F(RateControl, RateFactorOrdersSizeAndQualityAndRepeats) {
  double last_size = 1e30, last_psnr = 1e30;
  for (int crf = 16; crf <= 34; crf += 3) {
    const encode_t &e = encode(kSwan, kQuick + "--psnr --crf " + std::to_string(crf));
    const double size = (double)read_file(e.base + ".264").size(), psnr = summary_psnr(e.err);
    EXPECT_LT(size, last_size) << "crf " << crf;
    EXPECT_LT(psnr, last_psnr) << "crf " << crf;
    last_size = size;
    last_psnr = psnr;
  }
  const encode_t &a = encode(kSwan, "--crf 23");
  const encode_t &b = encode(kSwan, "--crf 23");
  EXPECT_TRUE(read_file(a.base + ".264") == read_file(b.base + ".264"));
  EXPECT_EQ(std::string::npos, a.err.find("rate control is not available"));
}

// Settings that cannot work as given: the messages, and what is done instead.
TEST_F(RateControl, ImpossibleSettingsAreReported) {
  struct {
    std::string args, message;
  } cases[] = {
      {"--bitrate 2400 --vbv-maxrate 2400 --vbv-bufsize 10",
       "VBV buffer size cannot be smaller than one frame, using 100 kbit"},
      {"--crf 25 --crf-max 20 --vbv-maxrate 300 --vbv-bufsize 300", "CRF max must be greater than CRF"},
      {"--crf 25 --vbv-maxrate 300", "VBV maxrate specified, but no bufsize, ignored"},
      {"--crf 25 --vbv-bufsize 300", "VBV bufsize set but maxrate unspecified, ignored"},
      {"--qp 25 --vbv-maxrate 300 --vbv-bufsize 300", "VBV is incompatible with constant QP, ignored."},
      {"--bitrate 300 --vbv-maxrate 200 --vbv-bufsize 300", "max bitrate less than average bitrate, assuming CBR"},
      {"--crf 25 --nal-hrd vbr", "NAL HRD parameters require VBV parameters"},
      {"--bitrate 300 --ratetol 0.001", "bitrate tolerance too small, using .01"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv = {bin_path("lorv"), "--no-progress", "--frames", "4", "-o", dir.file("m.264")};
    for (const auto &a : split_args(c.args)) argv.push_back(a);
    argv.push_back(kSwan);
    run_result r = run_program(argv);
    EXPECT_EQ(0, r.status) << c.args << "\n" << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.args << "\n" << r.err;
  }
}

}  // namespace
