// The lorv program's command line: help levels, version, option scanning and
// every refusal before encoding starts, run on the real program (when the
// encoder library is part of the build) and on the scripted build.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "frontend/cli_options.h"
#include "tests/e2e/clips.h"
#include "tests/e2e/subprocess.h"

namespace {

// Each test starts the program as a separate process and judges it by exit status, standard output
// and standard error. The fixture is built anew for every test: SetUp writes a small Y4M clip and
// picks an output name in its own temporary directory, and lorv() puts the path of the program
// under test before the arguments. That program is the suite parameter, so every assertion has to
// hold for each entry of programs(). Most tests are tables of arguments and expected text walked
// by one loop.
class Cli : public ::testing::TestWithParam<const char *> {
 protected:
  // The output file is only named here, not created.
  void SetUp() override {
    y4m = dir.file("in.y4m");
    write_file(y4m, y4m_clip(16, 16, 3));
    out = dir.file("out.264");
  }
  // The argument list is taken by value, so putting the program path in front leaves the caller's
  // table entry unchanged for later messages.
  run_result lorv(std::vector<std::string> args, const run_options &opt = {}) {
    args.insert(args.begin(), bin_path(GetParam()));
    return run_program(args, opt);
  }
  temp_dir dir;
  std::string y4m, out;
};

bool has(const std::string &text, const std::string &what) {
  return text.find(what) != std::string::npos;
}

TEST_P(Cli, HelpLevelsShowTheirSections) {
  // The two flags say whether the section must be present; false means it must be absent, not that
  // it is ignored.
  struct Level {
    const char *option;
    bool analysis, vui;
  } levels[] = {{"--help", false, false}, {"-h", false, false},
                {"--longhelp", true, false}, {"--fullhelp", true, true}};
  for (const Level &l : levels) {
    run_result r = lorv({l.option});
    EXPECT_EQ(r.status, 0) << l.option;
    // Requested help is a success, so it goes to standard output with status 0 and leaves standard
    // error empty.
    EXPECT_EQ(r.err, "") << l.option;
    const std::string &o = r.out;
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test
    // that does not search the rest of the text.
    EXPECT_EQ(o.rfind("lorv core:1 r1\nSyntax: lorv [options] -o outfile infile\n\n", 0), 0u);
    for (const char *s : {"Infile can be raw (in which case resolution is required),\n",
                          "  or YUV4MPEG (*.y4m),\n", " .264 -> Raw bytestream\n", " .mkv -> Matroska\n",
                          " .flv -> Flash Video\n", " .mp4 -> MP4 if compiled with MP4 support (yes)\n",
                          "Output bit depth: 8 (configured at compile time)\n", "List basic options",
                          "List more options", "List all options", "Example usage:\n",
                          "lorv --crf 24 -o <output> <input>", "lorv --qp 0 -o <output> <input>",
                          "lorv --preset placebo --tune psnr -o <output> <input>",
                          "lorv --vbv-bufsize 2000 --bitrate 1000 -o <output> <input>",
                          "Presets:\n", "Frame-type options:\n", "Ratecontrol:\n", "Input/Output:\n",
                          "Filtering:\n", "      Available filters:\n",
                          "      crop:left,top,right,bottom\n", "      select_every:step,offset1[,...]\n"})
      EXPECT_TRUE(has(o, s)) << l.option << " lacks " << s;
    // Comparing the search result with the flag checks both directions: a section that shows up
    // too early fails as well as one that is missing.
    EXPECT_EQ(has(o, "Analysis:\n"), l.analysis) << l.option;
    EXPECT_EQ(has(o, "Video Usability Info (Annex E):\n"), l.vui) << l.option;
    // Long filter help only beyond --help.
    EXPECT_EQ(has(o, "removes pixels from the edges of the frame"), l.analysis) << l.option;
  }
}

TEST_P(Cli, OptionLinesAppearFromTheirLevel) {
  // level is the lowest help level that prints the text, as an index into options below. A line
  // with level 1 must be absent from --help and present in both --longhelp and --fullhelp.
  struct Line {
    const char *text;
    int level;
  } lines[] = {
      {"Use a preset to select encoding settings [medium]", 0},
      {"Maximum GOP size [250]", 0},
      {"Quality-based VBR (0-51) [23.0]", 0},
      {"Set bitrate (kbit/s)", 0},
      {"Use soft pulldown to change frame rate", 0},
      {"Number of B-frames between I and P [3]", 1},
      {"Number of reference frames [3]", 1},
      {"Loop filter parameters [0:0]", 1},
      {"Force constant QP (0-51, 0=lossless)", 1},
      {"Strength of psychovisual optimization [\"1.0:0.0\"]", 1},
      {"Filename for 2 pass stats [\"lorv_2pass.log\"]", 1},
      {"Specify the maximum level of logging [\"info\"]", 1},
      {"Specify output container format [\"auto\"]", 1},
      {"Don't force faster settings with --pass 1", 1},
      {"Influences how often B-frames are used [0]", 2},
      {"Minimum GOP size [auto]", 2},
      {"QP factor between I and P [1.40]", 2},
      {"Force frametypes and QPs for some or all frames", 2},
      {"Specify color range [\"auto\"]", 2},
      {"Output timecode v2 file from input timestamps", 2},
      {"- 3: middle pass", 2},
      {"- raw input accepts: i420, yv12, nv12, i422, yv16, nv16, i444, yv24, bgr, bgra, rgb", 2},
      {"- ultrafast:", 2},
      {"- zerolatency:", 2},
  };
  // The order matters, because the index of each option is the level its output is compared
  // against.
  const char *options[] = {"--help", "--longhelp", "--fullhelp"};
  for (int level = 0; level < 3; level++) {
    std::string o = lorv({options[level]}).out;
    for (const Line &l : lines)
      EXPECT_EQ(has(o, l.text), level >= l.level) << options[level] << ": " << l.text;
  }
}

TEST_P(Cli, HelpDefaultsIgnoreThePreset) {
  // The preset comes before the help option, so it has already been scanned when the help is
  // printed. The bracketed defaults must still be the general ones.
  std::string o = lorv({"--preset", "ultrafast", "--longhelp"}).out;
  EXPECT_TRUE(has(o, "Number of B-frames between I and P [3]"));
  EXPECT_TRUE(has(o, "Number of reference frames [3]"));
}

TEST_P(Cli, FullHelpNamesEveryDocumentedOption) {
  // Options that have no help line of their own.
  const std::vector<std::string> hidden = {
      "version", "no-b-adapt", "nf",       "filter",     "interlaced", "no-interlaced",
      "cabac",   "stdout",     "stdin",    "analyse",    "weightb",    "psy",
      "mixed-refs", "8x8dct",  "fast-pskip", "mbtree",   "no-sliced-threads"};
  std::string o = lorv({"--fullhelp"}).out;
  // The loop walks the program's own option table up to the entry with a null name, so a newly
  // added option is tested without touching this file. It then needs either a help line or an
  // entry in hidden.
  for (int i = 0; long_options[i].name; i++) {
    std::string name = long_options[i].name;
    bool is_hidden = false;
    for (const auto &h : hidden) is_hidden |= h == name;
    // On an option line: "  -x, --name ..." or "      --other, --name ...".
    std::regex line("\n  (-[^ ], |    )(--[a-z0-9-]+, )*--" + name + "[ ,\n]");
    // The match must start at a line break followed by the option column, so a mention inside a
    // description does not count. The character required after the name keeps a short name from
    // matching a longer one that begins with it, such as qp in --qpfile.
    bool shown = std::regex_search(o, line);
    // Exactly one of the two must hold: an option without a help line has to be listed as hidden,
    // and a hidden one must not appear.
    EXPECT_NE(shown, is_hidden) << "--" << name;
  }
}

TEST_P(Cli, Version) {
  for (const char *option : {"--version", "-V"}) {
    run_result r = lorv({option});
    EXPECT_EQ(r.status, 0);
    // The version number is spelled out here, so this line has to change together with the
    // program's version.
    ASSERT_EQ(r.out.rfind("lorv 0.1.1\nbuilt on ", 0), 0u) << r.out;
    EXPECT_TRUE(has(r.out, "\nconfiguration: --bit-depth=8 --chroma-format=all\n"));
    // Counting line breaks pins the output to four complete lines, so extra or unterminated text
    // fails.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4);
  }
}

TEST_P(Cli, Refusals) {
  // Only sub is created. Paths below sub/none therefore cannot be opened for writing, which the
  // output and timecode cases rely on.
  mkdir(dir.file("sub").c_str(), 0755);
  // Both files have the same content, and 384 bytes is one 16x16 frame in 4:2:0 (256 + 64 + 64).
  // Only the second carries a resolution in its name, so the first stops at the missing resolution
  // while the second gets as far as later refusals.
  write_file(dir.file("clip.yuv"), raw_clip(384, 2));
  write_file(dir.file("clip_16x16.yuv"), raw_clip(384, 2));
  write_file(dir.file("rgb_16x16.yuv"), raw_clip(768, 2));
  // The signature ends in 3 instead of the 2 of real Y4M files, so the file exists but is not
  // accepted as input. The alpha clip has a good signature and is refused for its colorspace
  // instead.
  write_file(dir.file("bad.y4m"), "YUV4MPEG3 W16 H16 F25:1\nFRAME\n");
  write_file(dir.file("alpha.y4m"), y4m_clip(16, 16, 1, "F25:1 C444alpha"));
  // This file exists so that the --tcfile-in case is refused for its combination with --fps and
  // not for a missing file.
  write_file(dir.file("qp.txt"), "0 I\n");
  const std::string raw = dir.file("clip_16x16.yuv");
  // message is a fragment that must occur somewhere in standard error, so entries may leave out
  // the prefix or the rest of the line. The timebase case with 4294967296 uses 2^32, one more than
  // an unsigned 32-bit field can hold.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--nosuchoption", y4m, "-o", out}, "unrecognized option"},
      {{y4m, "-o", out, "--crf"}, "requires an argument"},
      {{"-x", y4m, "-o", out}, "invalid option"},
      {{"--crf", "abc", y4m, "-o", out}, "lorv [error]: invalid argument: crf = abc\n"},
      {{"-b", "x", y4m, "-o", out}, "lorv [error]: invalid argument: bframes = x\n"},
      {{"--preset", "superslow", y4m, "-o", out}, "invalid preset 'superslow'\n"},
      {{"--tune", "flim", y4m, "-o", out}, "invalid tune 'flim'\n"},
      {{"--profile", "extended", y4m, "-o", out}, "invalid profile: extended\n"},
      {{"--profile", "main", "--output-csp", "i422", y4m, "-o", out},
       "main profile doesn't support 4:2:2\n"},
      {{"--muxer", "mov", y4m, "-o", out}, "lorv [error]: Unknown muxer `mov'\n"},
      {{"--demuxer", "avi", y4m, "-o", out}, "lorv [error]: Unknown demuxer `avi'\n"},
      {{"--pulldown", "41", y4m, "-o", out}, "lorv [error]: Unknown pulldown `41'\n"},
      {{"--output-csp", "nv12", y4m, "-o", out}, "lorv [error]: Unknown output csp `nv12'\n"},
      {{"--range", "full", y4m, "-o", out}, "lorv [error]: Unknown range `full'\n"},
      {{"--input-range", "x", y4m, "-o", out}, "lorv [error]: Unknown input range `x'\n"},
      {{"-o", out}, "lorv [error]: No input file. Run lorv --help for a list of options.\n"},
      {{y4m}, "lorv [error]: No output file. Run lorv --help for a list of options.\n"},
      {{"-o", out, dir.file("missing.y4m")},
       "lorv [error]: could not open input file `" + dir.file("missing.y4m") + "'\n"},
      {{"-o", out, dir.file("clip.yuv")}, "raw [error]: raw input requires a resolution.\n"},
      {{"-o", out, "--input-csp", "foo", raw}, "raw [error]: unsupported colorspace `foo'\n"},
      {{"-o", out, "--input-depth", "7", raw}, "raw [error]: unsupported bit depth `7'\n"},
      {{"-o", out, dir.file("bad.y4m")},
       "lorv [error]: could not open input file `" + dir.file("bad.y4m") + "'\n"},
      {{"-o", out, dir.file("alpha.y4m")}, "y4m [error]: colorspace unhandled\n"},
      {{"-o", dir.file("sub/none/out.264"), y4m},
       "lorv [error]: could not open output file `" + dir.file("sub/none/out.264") + "'\n"},
      {{"--qpfile", dir.file("none.txt"), "-o", out, y4m},
       "lorv [error]: can't open qpfile `" + dir.file("none.txt") + "'\n"},
      {{"--qpfile", "/dev/null", "-o", out, y4m},
       "lorv [error]: qpfile incompatible with non-regular file `/dev/null'\n"},
      {{"--tcfile-out", dir.file("sub/none/tc.txt"), "-o", out, y4m},
       "lorv [error]: can't open `" + dir.file("sub/none/tc.txt") + "'\n"},
      {{"--fps", "25", "--tcfile-in", dir.file("qp.txt"), "-o", out, y4m},
       "lorv [error]: --fps + --tcfile-in is incompatible.\n"},
      {{"--timebase", "1000", "-o", out, raw}, "lorv [error]: --timebase is incompatible with cfr input\n"},
      {{"--timebase", "x", "-o", out, y4m}, "lorv [error]: invalid argument: timebase = x\n"},
      {{"--timebase", "0/1000", "-o", out, y4m}, "lorv [error]: invalid argument: timebase = 0/1000\n"},
      {{"--timebase", "1/4294967296", "-o", out, y4m},
       "lorv [error]: timebase you specified exceeds H.264 maximum\n"},
      {{"--vf", "blur", "-o", out, y4m}, "lorv [error]: invalid filter `blur'\n"},
      {{"--output-csp", "i444", "-o", out, y4m}, "resize [error]: not compiled with swscale support\n"},
      {{"--output-csp", "rgb", "--input-csp", "rgb", "--range", "tv", "-o", out, dir.file("rgb_16x16.yuv")},
       "lorv [error]: RGB must be PC range"},
  };
  for (const Case &c : cases) {
    run_result r = lorv(c.args);
    std::string cmd;
    for (const auto &a : c.args) cmd += a + " ";
    // An exit code of -1 reaches the parent as 255, because only its low eight bits are passed on.
    // The signal check below keeps a crash from passing as a refusal.
    EXPECT_EQ(r.status, 255) << cmd << "\n" << r.err;
    EXPECT_EQ(r.signal, 0) << cmd;
    EXPECT_TRUE(has(r.err, c.message)) << cmd << "\nwanted: " << c.message << "\ngot: " << r.err;
    EXPECT_EQ(r.out, "") << cmd;
  }
}

TEST_P(Cli, PosixlyCorrectStopsAtTheFirstFileName) {
  // By default the scanner goes on past file names, so --help is found although it comes after
  // one.
  run_result permuted = lorv({y4m, "--help"});
  EXPECT_EQ(permuted.status, 0);
  EXPECT_TRUE(has(permuted.out, "Syntax: lorv"));

  run_options posix;
  // With this variable set, scanning ends at the first argument that is not an option. --help is
  // then just another operand, and as no -o was given the run ends at the missing output file.
  posix.env["POSIXLY_CORRECT"] = "1";
  run_result r = lorv({y4m, "--help"}, posix);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(has(r.err, "No output file."));

  // Options before the file name are still read.
  r = lorv({"--crf", "bad", y4m}, posix);
  // No output file is given here either, so this message shows that the bad value is reported
  // before that check is reached.
  EXPECT_TRUE(has(r.err, "invalid argument: crf = bad"));
}

TEST_P(Cli, OptionSyntax) {
  // Abbreviated long names, "=" values and grouped short options are read
  // like their long forms: each of these stops at the same bad value.
  struct Case {
    // In -8wb the first two letters take no value, so b, as the last of the group, takes the next
    // argument. In -bx the value is attached directly to the letter.
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bfr", "x"}, "invalid argument: bframes = x"},
      {{"--bframes=x"}, "invalid argument: bframes = x"},
      {{"-8wb", "x"}, "invalid argument: bframes = x"},
      {{"-bx"}, "invalid argument: bframes = x"},
      {{"-qx"}, "invalid argument: qp = x"},
      {{"-fx"}, "invalid argument: deblock = x"},
      {{"--me", "square"}, "invalid argument: me = square"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    // A valid output and input are added so that the bad value is the only thing left to refuse.
    args.insert(args.end(), {"-o", out, y4m});
    run_result r = lorv(args);
    EXPECT_EQ(r.status, 255) << c.args[0];
    EXPECT_TRUE(has(r.err, c.message)) << c.args[0] << ": " << r.err;
  }
  // An ambiguous abbreviation is refused by the scanner itself, also
  // between options that both go to the named-option parser.
  for (const char *abbrev : {"--qpm", "--no-m", "--std"}) {
    // Each of these is the beginning of more than one long option and the full name of none;
    // --std, for example, fits both stdin and stdout.
    run_result r = lorv({abbrev, "5", "-o", out, y4m});
    EXPECT_EQ(r.status, 255) << abbrev;
    EXPECT_TRUE(has(r.err, "ambiguous")) << abbrev << ": " << r.err;
  }
  run_result r;
  // "--" ends the options: "--help" after it is a file name.
  r = lorv({"-o", out, "--", y4m, "--help"});
  // Help text would go to standard output, so an empty one shows that --help was not acted on.
  EXPECT_EQ(r.out, "");
}

// The scripted build is always in the list, while the real program joins only when the build
// defines the macro for it.
std::vector<const char *> programs() {
  std::vector<const char *> p = {"lorv_fake"};
#ifdef LORV_E2E_REAL_PROGRAM
  p.push_back("lorv");
#endif
  return p;
}

// The generator names the instances after the program instead of an index. Test names may hold
// only letters, digits and underscores, so a program name with a hyphen or dot would need
// translating here.
INSTANTIATE_TEST_SUITE_P(Programs, Cli, ::testing::ValuesIn(programs()),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
