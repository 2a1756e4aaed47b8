// Golden streams: the MD5 of the stream of every encode in a fixed set, so that a change meant to keep
// output (a refactor, a faster primitive) proves it does.
//
// The recorded sums are tests/data/golden/streams.md5. Regenerate them only for a change that is meant
// to alter output, and say why in its commit:
//   LORV_GOLDEN_UPDATE=1 build/golden_test
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/streams_clips.h"
#include "tests/e2e/subprocess.h"

namespace {

// Every case runs on a corner of the stored camera clip (synthetic clips where the content has to
// be made for the feature), with one thread so the options string in the stream does not depend
// on the machine.
struct golden_case_t {
  // Serves as the key in the outcome map and the golden file, as the stem of the work files and as
  // the gtest parameter name. It must therefore be unique and hold only letters, digits and
  // underscores; a space would also break the parsing in read_golden.
  std::string name;
  // For camera cases frames is an upper limit, since encode_all loads at most 10 of them. In
  // chroma_format 1 is 4:2:0, 2 is 4:2:2 and 3 is 4:4:4.
  int frames, chroma_format;
  std::vector<std::string> args;
  // Read only when synthetic is set; camera cases ignore it.
  clip_kind kind = clip_kind::texture;
  bool synthetic = false;
};

const int crop_width = 160, crop_height = 96;

// The list is a function-local static, so it is built on first use and is ready when the suite
// instantiation below asks for its size. Tests refer to cases by index into it.
const std::vector<golden_case_t> &cases() {
  static const std::vector<golden_case_t> list = {
      {"preset_ultrafast", 8, 1, {"--preset", "ultrafast"}},
      {"preset_superfast", 8, 1, {"--preset", "superfast"}},
      {"preset_veryfast", 8, 1, {"--preset", "veryfast"}},
      {"preset_faster", 8, 1, {"--preset", "faster"}},
      {"preset_fast", 8, 1, {"--preset", "fast"}},
      {"preset_medium", 8, 1, {"--preset", "medium"}},
      {"preset_slow", 8, 1, {"--preset", "slow"}},
      {"preset_slower", 8, 1, {"--preset", "slower"}},
      {"preset_veryslow", 8, 1, {"--preset", "veryslow"}},
      {"preset_placebo", 6, 1, {"--preset", "placebo"}},
      {"b_pyramid", 10, 1, {"--qp", "26", "--bframes", "3", "--b-pyramid", "normal", "--b-adapt", "0", "--weightb"}},
      {"chroma_422", 4, 2, {"--qp", "24", "--output-csp", "i422"}},
      {"chroma_444", 4, 3, {"--qp", "24", "--output-csp", "i444"}},
      {"lossless", 3, 1, {"--qp", "0"}},
      {"lossless_444", 2, 3, {"--qp", "0", "--output-csp", "i444"}},
      {"slices_by_count", 4, 1, {"--qp", "26", "--slices", "4"}},
      {"slices_by_size", 4, 1, {"--qp", "20", "--slice-max-size", "900"}},
      {"interlaced", 4, 1, {"--qp", "26", "--interlaced", "--bframes", "2"}},
      {"intra_refresh", 8, 1, {"--qp", "26", "--intra-refresh", "--keyint", "4"}},
      {"weightp_2", 8, 1, {"--qp", "26", "--weightp", "2", "--ref", "3"}, clip_kind::scenecut, true},
      {"level_overflow_main", 2, 1, {"--qp", "1", "--profile", "main", "--preset", "ultrafast"}, clip_kind::step,
       true},
  };
  return list;
}

// Keeps the top left width x height corner of every frame. The planes lie one after another
// without padding, and the requested size must not exceed the input's, or rows would be read past
// their plane.
clip_t crop(const clip_t &in, int width, int height) {
  clip_t c;
  c.width = width;
  c.height = height;
  c.chroma_format = in.chroma_format;
  // Chroma shifts: 4:2:0 halves both directions, 4:2:2 only the width, 4:4:4 neither. A 160x96
  // crop thus has chroma planes of 80x48, 80x96 or 160x96.
  const int sh = in.chroma_format == 3 ? 0 : 1, sv = in.chroma_format == 1 ? 1 : 0;
  for (const auto &f : in.frames) {
    std::vector<uint8_t> buf;
    const uint8_t *plane = f.data();
    for (int p = 0; p < 3; p++) {
      const int iw = p ? in.chroma_width() : in.width, ih = p ? in.chroma_height() : in.height;
      const int w = p ? width >> sh : width, h = p ? height >> sv : height;
      for (int y = 0; y < h; y++) buf.insert(buf.end(), plane + (size_t)y * iw, plane + (size_t)y * iw + w);
      // Steps over the whole input plane, not just the cropped rows, to reach the next one.
      plane += (size_t)iw * ih;
    }
    c.frames.push_back(std::move(buf));
  }
  return c;
}

// Without the variable, paths are relative to the working directory, which then has to be the
// source root.
std::string source_dir() {
  const char *src = getenv("LORV_SOURCE_DIR");
  return src ? src : ".";
}
std::string golden_path() { return source_dir() + "/tests/data/golden/streams.md5"; }

// name -> MD5 as recorded.
std::map<std::string, std::string> read_golden() {
  // A file that cannot be opened gives an empty map, so each test then fails at its lookup. If a
  // name occurs twice, the later line wins.
  std::map<std::string, std::string> m;
  std::ifstream in(golden_path());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ss(line);
    std::string sum, name;
    if (ss >> sum >> name) m[name] = sum;
  }
  return m;
}

std::string md5_of(const std::string &path) {
  run_result r = run_program({"/usr/bin/md5sum", path});
  // md5sum prints the sum, then a space and the path; the cut at the first space keeps the sum. An
  // empty result means that the tool failed.
  return r.status == 0 ? r.out.substr(0, r.out.find(' ')) : "";
}

struct outcome_t {
  run_result encode;
  // Empty when the encode or md5sum failed.
  std::string md5;
};

std::map<std::string, outcome_t> encode_all() {
  temp_dir work;
  std::map<std::string, outcome_t> out;
  const clip_t camera = read_y4m_420(source_dir() + "/tests/data/media/blackswan_cif_10f.y4m", 10);
  for (const golden_case_t &c : cases()) {
    clip_t clip;
    if (c.synthetic) {
      clip = make_clip(c.kind, 64, 48, c.frames, c.chroma_format);
    } else {
      clip = camera;
      // Only ever shortens the clip: growing it would append empty frames, which crop would read
      // out of bounds.
      clip.frames.resize(std::min<size_t>(clip.frames.size(), c.frames));
      // Upsampling comes before the crop, which takes its plane sizes from the clip's chroma
      // format.
      if (c.chroma_format != 1) clip = upsample_chroma(clip, c.chroma_format);
      clip = crop(clip, crop_width, crop_height);
    }
    const std::string input = work.file(c.name + ".y4m"), stream = work.file(c.name + ".264");
    // The temporary stream is closed at the end of this statement, so the input is complete on
    // disk before the encoder starts.
    std::ofstream(input, std::ios::binary) << clip_y4m(clip);
    std::vector<std::string> argv = {bin_path("lorv"), "--no-progress", "--threads", "1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"-o", stream, input});
    // Creates the entry even if the encode then fails, so that at() finds every case and the test
    // can show the error text.
    outcome_t &o = out[c.name];
    run_options opt;
    opt.timeout_seconds = 300;
    o.encode = run_program(argv, opt);
    if (o.encode.status == 0) o.md5 = md5_of(stream);
  }
  return out;
}

// Encodes the whole set once per process, at the first call, even if a filter selects a single
// test.
const std::map<std::string, outcome_t> &outcomes() {
  static const std::map<std::string, outcome_t> m = encode_all();
  return m;
}

class Golden : public ::testing::TestWithParam<size_t> {};

TEST_P(Golden, StreamIsUnchanged) {
  const golden_case_t &c = cases()[GetParam()];
  const outcome_t &o = outcomes().at(c.name);
  ASSERT_EQ(o.encode.status, 0) << o.encode.err;
  // An MD5 is 32 hex digits; this stops a failed md5sum from showing up as a changed stream.
  ASSERT_EQ(o.md5.size(), 32u);
  const std::map<std::string, std::string> golden = read_golden();
  auto it = golden.find(c.name);
  ASSERT_NE(it, golden.end()) << "no recorded sum for " << c.name << " in " << golden_path();
  EXPECT_EQ(o.md5, it->second) << "the stream of " << c.name << " changed; if the change is meant to alter "
                               << "output, regenerate with LORV_GOLDEN_UPDATE=1 and say why in the commit";
}

INSTANTIATE_TEST_SUITE_P(Set, Golden, ::testing::Range<size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) { return cases()[info.param].name; });

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const char *update = getenv("LORV_GOLDEN_UPDATE");
  // Unset, empty or starting with 0 means a normal test run.
  if (update && *update && *update != '0') {
    std::ofstream out(golden_path());
    out << "# MD5 of the golden streams (tests/e2e/golden_test.cpp); regenerate only for a change meant\n"
        << "# to alter output: LORV_GOLDEN_UPDATE=1 build/golden_test\n";
    for (const golden_case_t &c : cases()) {
      const outcome_t &o = outcomes().at(c.name);
      if (o.md5.empty()) {
        fprintf(stderr, "golden_test: %s did not encode:\n%s", c.name.c_str(), o.encode.err.c_str());
        return 1;
      }
      // Sum first, then name, the order read_golden expects.
      out << o.md5 << "  " << c.name << "\n";
    }
    fprintf(stderr, "golden_test: wrote %s\n", golden_path().c_str());
    return 0;
  }
  return RUN_ALL_TESTS();
}
