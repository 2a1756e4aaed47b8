// Threaded encodes: frame threads, sliced threads and threaded input over a matrix of settings. Every stream is
// decoded by the independent decoder and must equal the reconstruction dump, and every case is encoded five
// times at once (far more threads than cores) with identical bytes each time.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/e2e/streams_clips.h"
#include "tests/e2e/subprocess.h"

namespace {

// Encodes of each case at once; LORV_THREAD_RUNS lowers it (the sanitizer
// pass, where determinism is already checked by the plain builds).
const int kMaxRuns = 5;
int runs() {
  const char *e = getenv("LORV_THREAD_RUNS");
  const int n = e ? atoi(e) : kMaxRuns;
  return n < 1 ? 1 : n > kMaxRuns ? kMaxRuns : n;
}

struct thread_case_t {
  std::string name;
  clip_kind kind;
  int width, height, frames, chroma_format;
  std::string args;
  // Slice units a frame has at least (sliced threads: one per band).
  int slices_per_frame = 0;
  // The stream carries cabac_zero_words (as escaped: 00 00 03 00 00 03).
  bool zero_words = false;
};

// Each case combines several of the settings threads must survive: B-frames
// and the pyramid, many references, every search method with long vectors
// (which point into rows a slower thread has not finished), weighted
// prediction, both entropy coders, VBV, interlaced coding with field pairs, 4:4:4, a slice
// size limit, intra refresh, fewer frames than threads and clips shorter
// than the frame delay.
const std::vector<thread_case_t> &all_cases() {
  static const std::vector<thread_case_t> list = {
      {"frame2_bpyramid_dia", clip_kind::pan, 96, 80, 14, 1,
       "--threads 2 --bframes 3 --b-pyramid normal --me dia --merange 64 --crf 24"},
      {"frame3_ref16_hex_cavlc", clip_kind::texture, 64, 48, 20, 1,
       "--threads 3 --ref 16 --me hex --merange 48 --no-cabac --qp 26"},
      {"frame4_esa_weightp", clip_kind::pan, 80, 64, 12, 1,
       "--threads 4 --me esa --merange 64 --weightp 2 --bframes 2 --crf 22"},
      {"frame8_umh_vbv", clip_kind::pan, 96, 80, 16, 1,
       "--threads 8 --me umh --merange 48 --bitrate 200 --vbv-maxrate 200 --vbv-bufsize 200 --bframes 3"},
      {"frame16_tesa_interlaced_few_frames", clip_kind::pan, 64, 64, 6, 1,
       "--threads 16 --me tesa --merange 32 --interlaced --bframes 2"},
      {"frame_auto_444", clip_kind::texture, 48, 128, 8, 3, "--threads auto --bframes 2 --b-pyramid strict --output-csp i444"},
      {"frame6_umh_pyramid_weightp_cif_quarter", clip_kind::pan, 176, 144, 16, 1,
       "--threads 6 --me umh --merange 64 --bframes 3 --b-pyramid normal --weightp 2 --subme 7 --ref 4"},
      {"frame4_slice_max_size_intra_refresh_cavlc", clip_kind::pan, 96, 80, 12, 1,
       "--threads 4 --slice-max-size 300 --intra-refresh --keyint 6 --no-cabac --bframes 0"},
      {"frame4_shorter_than_delay", clip_kind::texture, 64, 48, 2, 1, "--threads 4 --bframes 3 --rc-lookahead 20"},
      {"frame2_real_clip_thread_input", clip_kind::texture, 0, 0, 6, 1, "--threads 2 --preset veryfast --thread-input"},
      // Field macroblock pairs: two fields of different motion woven into
      // each frame, and the real clip woven from consecutive frames.
      {"frame3_field_pairs_woven_bframes_cavlc", clip_kind::woven, 64, 96, 10, 1,
       "--threads 3 --interlaced --bframes 2 --b-pyramid normal --ref 3 --direct auto --no-cabac --qp 26"},
      // With every partition, where frame and field pairs meet with 16x8
      // partitions beside them (the neighbour D of a bottom 16x8 partition
      // is in another macroblock than A there).
      {"frame4_field_pairs_real_woven_bff", clip_kind::woven, 0, 0, 5, 1,
       "--threads 4 --interlaced --bff --bframes 3 --ref 2 --subme 7 --crf 24"},
      {"frame1_field_pairs_real_woven_bff_crf25", clip_kind::woven, 0, 0, 5, 1,
       "--threads 1 --interlaced --bff --bframes 3 --ref 2 --subme 7 --crf 25"},
      // Interlaced pictures publish their rows pair row by pair row: long
      // field vectors (64 field rows, 128 frame rows of 288) reach rows of
      // references still being coded, and rate control reads their rows.
      {"frame4_field_pairs_real_woven_long_vectors", clip_kind::woven, 0, 0, 6, 1,
       "--threads 4 --interlaced --tff --me umh --merange 64 --bframes 2 --ref 3 --crf 22"},
      {"frame3_field_pairs_woven_long_vectors_vbv", clip_kind::woven, 64, 256, 8, 1,
       "--threads 3 --interlaced --me umh --merange 48 --bframes 2 --bitrate 300 --vbv-maxrate 300 --vbv-bufsize 300"},
      // Sliced threads: every band of a frame coded at once on its own
      // thread, the filtering across band borders handed over between them.
      // A band needs 64 rows of the picture, so the clips are tall.
      {"sliced2_bframes", clip_kind::pan, 96, 128, 8, 1, "--sliced-threads --threads 2 --bframes 2", 2},
      {"sliced4_vbv_cavlc", clip_kind::texture, 64, 256, 8, 1,
       "--sliced-threads --threads 4 --no-cabac --bitrate 300 --vbv-maxrate 300 --vbv-bufsize 150", 4},
      {"sliced4_zerolatency_vbv_psnr_ssim", clip_kind::pan, 64, 256, 8, 1,
       "--sliced-threads --threads 4 --tune zerolatency --bitrate 400 --vbv-maxrate 400 --vbv-bufsize 200 --psnr --ssim",
       4},
      {"sliced8_ultrafast", clip_kind::pan, 48, 512, 6, 1, "--sliced-threads --threads 8 --preset ultrafast", 8},
      {"sliced3_slice_max_size", clip_kind::pan, 64, 192, 6, 1,
       "--sliced-threads --threads 3 --slice-max-size 250 --qp 24", 3},
      {"sliced4_444_intra_refresh_cavlc", clip_kind::texture, 48, 256, 8, 3,
       "--sliced-threads --threads 4 --output-csp i444 --intra-refresh --keyint 5 --no-cabac --crf 24", 4},
      {"sliced2_field_pairs_woven", clip_kind::woven, 64, 128, 8, 1,
       "--sliced-threads --threads 2 --interlaced --bframes 2 --weightp 0 --crf 24", 2},
      {"sliced8_interlaced_cavlc", clip_kind::woven, 48, 512, 4, 1,
       "--sliced-threads --threads 8 --interlaced --no-cabac --qp 26", 8},
      // Quantiser 1: the picture's bins need cabac_zero_words.
      {"sliced4_cabac_zero_words", clip_kind::texture, 48, 256, 2, 1,
       "--sliced-threads --threads 4 --qp 1 --subme 1 --no-8x8dct", 4, true},
      {"sliced4_real_clip_nr", clip_kind::texture, 0, 0, 6, 1, "--sliced-threads --threads 4 --nr 200 --ref 3", 4},
  };
  return list;
}

// The cases named in LORV_THREAD_CASES (comma-separated), or all.
const std::vector<thread_case_t> &cases() {
  static const std::vector<thread_case_t> list = [] {
    const char *names = getenv("LORV_THREAD_CASES");
    if (!names || !*names) return all_cases();
    std::vector<thread_case_t> kept;
    const std::string wanted = "," + std::string(names) + ",";
    for (const thread_case_t &c : all_cases())
      if (wanted.find("," + c.name + ",") != std::string::npos) kept.push_back(c);
    return kept;
  }();
  return list;
}

// Slice units (types 1 and 5) of an Annex B stream.
int slice_units(const std::string &s) {
  int n = 0;
  for (size_t i = 0; i + 3 < s.size(); i++)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      const int type = s[i + 3] & 0x1f;
      n += type == 1 || type == 5;
    }
  return n;
}

struct outcome_t {
  clip_t clip;
  std::string streams[kMaxRuns];
  std::string dump, decoded;
  run_result encode;
};

std::vector<outcome_t> outcomes;
std::string decoder_log;
temp_dir *work;

class Threads : public ::testing::TestWithParam<size_t> {
 public:
  // Encodes every case five times at once, then decodes the first stream of
  // each with one browser.
  static void SetUpTestSuite() {
    work = new temp_dir();
    const char *src = getenv("LORV_SOURCE_DIR");
    const std::string source_dir = src ? src : ".";
    outcomes.resize(cases().size());
    std::string list;
    for (size_t i = 0; i < cases().size(); i++) {
      const thread_case_t &c = cases()[i];
      outcome_t &o = outcomes[i];
      // The real clip, woven (each frame from the fields of two consecutive
      // frames) for the woven kind.
      const bool woven = c.kind == clip_kind::woven;
      o.clip = c.width ? make_clip(c.kind, c.width, c.height, c.frames, c.chroma_format)
                       : read_y4m_420(source_dir + "/tests/data/media/blackswan_cif_10f.y4m", c.frames << woven);
      if (!c.width && woven) o.clip = weave_fields(o.clip);
      const std::string input = work->file(c.name + ".y4m");
      write_file(input, clip_y4m(o.clip));
      o.dump = work->file(c.name + ".rec.yuv");
      o.decoded = work->file(c.name + ".dec.yuv");
      std::string script;
      for (int r = 0; r < runs(); r++) {
        o.streams[r] = work->file(c.name + "." + std::to_string(r) + ".264");
        script += "'" + bin_path("lorv") + "' --no-progress " + c.args + (r == 0 ? " --dump-yuv '" + o.dump + "'" : "") +
                  " -o '" + o.streams[r] + "' '" + input + "' 2>>'" + work->file(c.name + ".log") + "' || echo fail " +
                  std::to_string(r) + " &\n";
      }
      script += "wait\n";
      run_options opt;
      opt.timeout_seconds = 120;
      o.encode = run_program({"/bin/sh", "-c", script}, opt);
      o.encode.err += read_file(work->file(c.name + ".log"));
      list += o.streams[0] + " " + o.decoded + "\n";
    }
    const std::string list_file = work->file("decode.list");
    write_file(list_file, list);
    const char *node = getenv("LORV_NODE");
    run_options opt;
    opt.timeout_seconds = 240;
    decoder_log =
        run_program({node ? node : "/usr/bin/node", source_dir + "/tests/decoder/decode.mjs", "--batch", list_file}, opt)
            .err;
  }
  static void TearDownTestSuite() {
    delete work;
    work = nullptr;
  }
};

TEST_P(Threads, DecodesToTheReconstructionAndRepeatsItsBytes) {
  const thread_case_t &c = cases()[GetParam()];
  const outcome_t &o = outcomes[GetParam()];
  ASSERT_EQ(o.encode.status, 0) << o.encode.err;
  ASSERT_EQ(o.encode.out.find("fail"), std::string::npos) << o.encode.out << o.encode.err;
  const std::string first = read_file(o.streams[0]);
  ASSERT_FALSE(first.empty()) << o.encode.err;
  for (int r = 1; r < runs(); r++) EXPECT_TRUE(read_file(o.streams[r]) == first) << c.name << ": run " << r << " differs";
  EXPECT_GE(slice_units(first), c.slices_per_frame * (int)o.clip.frames.size()) << c.name << ": fewer bands than threads";
  if (c.zero_words) {
    EXPECT_NE(first.find(std::string("\0\0\3\0\0\3", 6)), std::string::npos) << c.name;
  }
  const std::string decoded = read_file(o.decoded), dump = read_file(o.dump);
  ASSERT_FALSE(decoded.empty()) << "the decoder gave nothing:\n" << decoder_log;
  EXPECT_EQ(dump.size(), o.clip.frames.size() * o.clip.frame_bytes());
  EXPECT_TRUE(decoded == dump) << c.name << ": the decoded pictures differ from the reconstruction";
}

INSTANTIATE_TEST_SUITE_P(Matrix, Threads, ::testing::Range<size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) { return cases()[info.param].name; });

}  // namespace
