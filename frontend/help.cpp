// --help, --longhelp and --fullhelp texts, and --version.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "frontend/cli.h"
#include "frontend/cli_options.h"
#include "frontend/input_modules.h"
#include "frontend/timestamps.h"

// Prints the option reference at three levels of detail, and the version text, to standard output.
// Text mostly passes through small printers that compare a line's level with one file-wide setting
// and drop lines that are too detailed, so the group functions simply list their lines in display
// order. help() stores that setting before it runs the groups. Bracketed defaults mostly come from
// the parameter struct the caller passes in, and value lists mostly from the name tables that the
// option parser searches. Nothing here ends the process or checks for output errors; parse() does
// both after the call.
#define LORV_VERSION "0.1.1"
// Both this and the version must stay string literals, because print_version() joins them to
// neighbouring literals at compile time.
#define LORV_LICENSE "license: GNU General Public License, version 2 or later"

// Column of the descriptions, and of their continuation lines.
#define HELP_COLUMN 30
// Four columns right of the descriptions, so a note reads as belonging to the option above it,
// while wrap() text lines up with the description itself.
#define NOTE_COLUMN 34

// Detail level of the current call: 0 basic, 1 long, 2 full. A line is shown when its own level is
// not above this value, so a level 1 line is dropped at 0 and shown at 1 and 2. It is shared by
// the printers below and is set only in help().
static int help_level;

// One option line: "  <left><padding><description>", shown from `level` on.
static void __attribute__((format(printf, 3, 4))) opt_line(int level, const char *left,
                                                           const char *fmt, ...) {
  // The test comes before the first printf, so a hidden option leaves no stray padding or newline
  // behind.
  if (level > help_level) return;
  // printf returns the number of characters written, including the two-space indent. For "-h,
  // --help" that is 2 + 10 = 12, so 18 blanks follow and the description starts after column 30.
  int n = printf("  %s", left);
  // A left part that reaches the column cannot be padded, and a width of zero would glue the
  // description to it. The --keyint line is 2 + 36 = 38 characters, so it gets two plain spaces
  // and its description starts at 40 instead.
  if (n < HELP_COLUMN)
    printf("%*s", HELP_COLUMN - n, "");
  else
    printf("  ");
  va_list ap;
  // The description is a printf format even when no values follow, so a literal percent sign in it
  // has to be written twice. The format attribute on the function lets the compiler check the
  // values against it.
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  printf("\n");
}

// A continuation line under the description, shown from `level` on.
static void __attribute__((format(printf, 2, 3))) note(int level, const char *fmt, ...) {
  // A note has its own level, independent of the option it follows. It must not be lower than that
  // option's level, or the note would appear without its option.
  if (level > help_level) return;
  // An empty string printed with a field width of 34 yields exactly 34 blanks; the same trick pads
  // the other printers.
  printf("%*s", NOTE_COLUMN, "");
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  printf("\n");
}

// A continuation line at the description column itself.
static void __attribute__((format(printf, 2, 3))) wrap(int level, const char *fmt, ...) {
  // Give this the same level as the opt_line() it continues, otherwise the sentence is cut in half
  // at some help levels.
  if (level > help_level) return;
  printf("%*s", HELP_COLUMN, "");
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  printf("\n");
}

// "- a, b, c" from a name list (empty entries are values without a name).
static void name_list(int level, const char *const *names) {
  // Prints the names straight from the table, so a name added there shows up in the help without a
  // change here. The table must end with a null pointer, which is what stops the loop.
  if (level > help_level) return;
  printf("%*s- ", NOTE_COLUMN, "");
  // Tracks whether a name has been printed yet. The loop index cannot serve for this, because the
  // first entries may be empty: a table of "", "a", "", "b" must give "- a, b" and not start with
  // a comma.
  int first = 1;
  for (int i = 0; names[i]; i++) {
    // Empty entries keep the later names at their numeric positions, so they are skipped here and
    // not removed from the table.
    if (!names[i][0]) continue;
    printf("%s%s", first ? "" : ", ", names[i]);
    first = 0;
  }
  printf("\n");
}

// Turns a numeric setting into its name, using the value as an index into a null-terminated table.
// Returns `none` when the value is negative, lies past the end, or falls on an empty entry, so the
// caller always has something to print as long as `none` is not null.
static const char *name_of(const char *const *names, int value, const char *none) {
  // The walk stops at the terminator and never indexes the table with the value directly, because
  // the table's length is not known here and the value may lie outside it.
  for (int i = 0; names[i]; i++)
    if (i == value && names[i][0]) return names[i];
  return none;
}

// The title is passed as an argument and not as a format, so unlike the option texts it may hold a
// percent sign as it is.
static void section(int level, const char *title) {
  if (level > help_level) return;
  printf("%s\n", title);
}

// Separator lines carry a level too. Give them the level of the group they belong to, so that a
// hidden group does not leave empty lines in the shorter help.
static void blank(int level) {
  if (level <= help_level) printf("\n");
}

// The usage and format lines are printed directly and so appear at every level; the three help
// switches go through opt_line() at level 0 with the same effect.
static void help_header(void) {
  printf("lorv core:%d%s\n"
         "Syntax: lorv [options] -o outfile infile\n"
         "\n",
         LORV_BUILD, " r1");
  // The placeholders are filled in order: the first answer depends on whether the module getter
  // returns a pointer, and the two after it are fixed to "no" in this build.
  printf("Infile can be raw (in which case resolution is required),\n"
         "  or YUV4MPEG (*.y4m),\n"
         "  or Avisynth if compiled with support (%s).\n"
         "  or other container formats if compiled with demuxer-library support (%s) or indexer "
         "support (%s).\n",
         cli_avs_module() ? "yes" : "no", "no", "no");
  printf("Outfile type is selected by filename:\n"
         " .264 -> Raw bytestream\n"
         " .mkv -> Matroska\n"
         " .flv -> Flash Video\n"
         " .mp4 -> MP4 if compiled with MP4 support (%s)\n",
         "yes");
  // The depth is a constant of the build, passed as a value so that the sentence itself need not
  // change with it.
  printf("Output bit depth: %d (configured at compile time)\n", 8);
  printf("\nOptions:\n\n");
  // These come first so that a reader of the basic list learns at once that two longer lists
  // exist. Their numbers match what parse() passes to help(): 0, 1 and 2.
  opt_line(0, "-h, --help", "List basic options");
  opt_line(0, "    --longhelp", "List more options");
  opt_line(0, "    --fullhelp", "List all options");
  printf("\n");
}

// Independent of the help level and of the defaults. Angle brackets stand for names the user fills
// in.
static void help_examples(void) {
  printf("Example usage:\n"
         "\n"
         "      Constant quality:\n"
         "            lorv --crf 24 -o <output> <input>\n"
         "\n"
         "      Two passes at 1000 kbit/s:\n"
         "            lorv --pass 1 --bitrate 1000 -o <output> <input>\n"
         "            lorv --pass 2 --bitrate 1000 -o <output> <input>\n"
         "\n"
         "      Lossless:\n"
         "            lorv --qp 0 -o <output> <input>\n"
         "\n"
         "      Highest PSNR, at any cost in speed:\n"
         "            lorv --preset placebo --tune psnr -o <output> <input>\n"
         "\n"
         "      Constant bitrate of 1000 kbit/s with a 2-second buffer:\n"
         "            lorv --vbv-bufsize 2000 --bitrate 1000 -o <output> <input>\n"
         "\n");
}

// Describes the options that set many others at once. The order described in the notes is the one
// parse() carries out: preset and tune first, then the single options, then the first-pass
// settings, and the profile last.
static void help_presets(void) {
  section(0, "Presets:");
  blank(0);
  opt_line(0, "    --profile <string>", "Force the limits of an H.264 profile");
  note(0, "Applied after every other option, which it overrides.");
  // An explicit branch is needed because a level 0 line is also shown at level 2. Without it the
  // full help would print the short list of names and then the detailed list as well.
  if (help_level < 2) {
    note(0, "- baseline,main,high,high10,high422,high444");
  } else {
    // The contents of each profile are written out by hand; no table is read here, so a change to
    // what a profile does has to be repeated in this text.
    note(2, "- baseline:");
    note(2, "  --no-8x8dct --bframes 0 --no-cabac --cqm flat");
    note(2, "  --weightp 0; no interlacing, no lossless");
    note(2, "- main:");
    note(2, "  --no-8x8dct --cqm flat; no lossless");
    note(2, "- high:");
    note(2, "  no lossless");
    note(2, "- high10:");
    note(2, "  no lossless");
    note(2, "- high422:");
    note(2, "  no lossless; 4:2:0 and 4:2:2 colour spaces");
    note(2, "- high444:");
    note(2, "  4:2:0, 4:2:2 and 4:4:4 colour spaces, lossless allowed");
  }
  // The bracketed default is fixed text, since the parameter struct is not consulted for a preset
  // name.
  opt_line(0, "    --preset <string>", "Use a preset to select encoding settings [medium]");
  note(0, "Applied before every other option; options given override it.");
  // Same split as for the profiles: names alone below level 2, each preset's settings at level 2.
  if (help_level < 2) {
    note(0, "- ultrafast,superfast,veryfast,faster,fast");
    note(0, "- medium,slow,slower,veryslow,placebo");
  } else {
    // Each entry lists the differences from the defaults, which is why medium has none to show.
    // The lists are typed in by hand and must follow any change to the presets themselves.
    note(2, "- ultrafast:");
    note(2, "  --no-8x8dct --aq-mode 0 --b-adapt 0 --bframes 0");
    note(2, "  --no-cabac --no-deblock --no-mbtree --me dia");
    note(2, "  --no-mixed-refs --partitions none --rc-lookahead 0");
    note(2, "  --ref 1 --scenecut 0 --subme 0 --trellis 0");
    note(2, "  --no-weightb --weightp 0");
    note(2, "- superfast:");
    note(2, "  --no-mbtree --me dia --no-mixed-refs");
    note(2, "  --partitions i8x8,i4x4 --rc-lookahead 0 --ref 1");
    note(2, "  --subme 1 --trellis 0 --weightp 1");
    note(2, "- veryfast:");
    note(2, "  --me hex --no-mixed-refs --rc-lookahead 10 --ref 1");
    note(2, "  --subme 2 --trellis 0 --weightp 1");
    note(2, "- faster:");
    note(2, "  --no-mixed-refs --rc-lookahead 20 --ref 2");
    note(2, "  --subme 4 --weightp 1");
    note(2, "- fast:");
    note(2, "  --rc-lookahead 30 --ref 2 --subme 6 --weightp 1");
    note(2, "- medium:");
    note(2, "  the defaults");
    note(2, "- slow:");
    note(2, "  --b-adapt 2 --direct auto --me umh");
    note(2, "  --rc-lookahead 50 --ref 5 --subme 8");
    note(2, "- slower:");
    note(2, "  --b-adapt 2 --direct auto --me umh");
    note(2, "  --partitions all --rc-lookahead 60 --ref 8");
    note(2, "  --subme 9 --trellis 2");
    note(2, "- veryslow:");
    note(2, "  --b-adapt 2 --bframes 8 --direct auto --me umh");
    note(2, "  --merange 24 --partitions all --rc-lookahead 60");
    note(2, "  --ref 16 --subme 10 --trellis 2");
    note(2, "- placebo:");
    note(2, "  --b-adapt 2 --bframes 16 --direct auto");
    note(2, "  --no-fast-pskip --me tesa --merange 24");
    note(2, "  --partitions all --rc-lookahead 60 --ref 16");
    // This is the one preset whose list names --slow-firstpass. parse() matches it by clearing its
    // fast first-pass flag when the preset is "placebo".
    note(2, "  --subme 11 --trellis 2 --slow-firstpass");
  }
  opt_line(0, "    --tune <string>", "Tune the settings for a particular type of source");
  // The second half of the sentence above, at the same level and in the description column, so
  // both halves appear or vanish together.
  wrap(0, "or situation");
  note(0, "Applied after the preset; options given override it.");
  note(0, "Several tunings are separated by commas; only one");
  note(0, "of them may be a psy tuning.");
  // The short form groups the tunings by kind, so that the rule about a single psy tuning can be
  // followed without the detailed list.
  if (help_level < 2) {
    note(0, "- psy tunings: film,animation,grain,");
    // The blanks inside the string align this line under the first name of the line above; they
    // need adjusting if that label changes.
    note(0, "               stillimage,psnr,ssim");
    note(0, "- other tunings: fastdecode,zerolatency");
  } else {
    note(2, "- film (psy tuning):");
    note(2, "  --deblock -1:-1 --psy-rd <unchanged>:0.15");
    note(2, "- animation (psy tuning):");
    // Braces mark a change relative to the value in force, which a fixed option cannot express.
    // Since a tune comes after the preset, that value is the preset's: by the rule printed below,
    // 3 reference frames become 6.
    note(2, "  --bframes {2 more} --deblock 1:1");
    note(2, "  --psy-rd 0.4:<unchanged> --aq-strength 0.6");
    note(2, "  --ref {twice as many, 1 stays 1}");
    note(2, "- grain (psy tuning):");
    note(2, "  --aq-strength 0.5 --no-dct-decimate");
    note(2, "  --deadzone-inter 6 --deadzone-intra 6");
    note(2, "  --deblock -2:-2 --ipratio 1.1 --pbratio 1.1");
    note(2, "  --psy-rd <unchanged>:0.25 --qcomp 0.8");
    note(2, "- stillimage (psy tuning):");
    note(2, "  --aq-strength 1.2 --deblock -3:-3");
    note(2, "  --psy-rd 2.0:0.7");
    note(2, "- psnr (psy tuning):");
    note(2, "  --aq-mode 0 --no-psy");
    note(2, "- ssim (psy tuning):");
    note(2, "  --aq-mode 2 --no-psy");
    note(2, "- fastdecode:");
    note(2, "  --no-cabac --no-deblock --no-weightb");
    note(2, "  --weightp 0");
    note(2, "- zerolatency:");
    note(2, "  --bframes 0 --force-cfr --no-mbtree");
    note(2, "  --sync-lookahead 0 --sliced-threads");
    note(2, "  --rc-lookahead 0");
  }
  // The option appears from the long help on, but the list of settings it prevents only in the
  // full help.
  opt_line(1, "    --slow-firstpass", "Don't force faster settings with --pass 1");
  note(2, "Without it, a first pass (--pass 1) uses:");
  note(2, "  --ref 1 --no-8x8dct --partitions none --me dia");
  note(2, "  --subme {at most 2} --trellis 0 --fast-pskip");
  blank(0);
}

// `d` holds the library defaults, not the settings of the current command line, so a --preset
// given together with --help does not change the bracketed values.
static void help_frame_type(const lorv_param_t *d) {
  section(0, "Frame-type options:");
  blank(0);
  opt_line(1, "-b, --bframes <integer>", "Number of B-frames between I and P [%d]", d->bframes);
  opt_line(1, "    --b-adapt <integer>", "Adaptive B-frame decision method [%d]", d->b_adapt);
  note(1, "- 0: always as many B-frames as allowed");
  note(1, "- 1: quick cost estimate");
  note(1, "- 2: search over every run length (slower the more");
  note(1, "     --bframes allows)");
  opt_line(2, "    --b-bias <integer>", "Influences how often B-frames are used [%d]", d->b_bias);
  // The struct holds a number while the user types a name, so name_of() translates it; a question
  // mark shows if the table has no name for the default.
  opt_line(1, "    --b-pyramid <string>", "Keep some B-frames as references [%s]",
           name_of(lorv_b_pyramid_names, d->b_pyramid, "?"));
  note(1, "- none: no B-frame is a reference");
  note(1, "- strict: one reference B-frame per run, kept only");
  note(1, "          until the next anchor");
  note(1, "- normal: reference B-frames kept as long as needed");
  opt_line(1, "    --open-gop", "Use recovery points to close GOPs");
  note(1, "(takes effect with B-frames)");
  opt_line(1, "    --bluray-compat", "Enable compatibility hacks for Blu-ray support");
  // The default is the word "auto" typed into the text, not a field of `d`.
  opt_line(2, "-i, --min-keyint <integer>", "Minimum GOP size [auto]");
  opt_line(0, "-I, --keyint <integer or \"infinite\">", "Maximum GOP size [%d]", d->keyint);
  opt_line(2, "    --intra-refresh", "Use Periodic Intra Refresh instead of IDR frames");
  opt_line(2, "    --scenecut <integer>", "How aggressively to insert extra I-frames [%d]",
           d->scenecut);
  opt_line(2, "    --no-scenecut", "Disable adaptive I-frame decision");
  opt_line(1, "    --no-deblock", "Disable loop filter");
  // Two placeholders for one option, in the order the user types them: alpha, then beta.
  opt_line(1, "-f, --deblock <alpha:beta>", "Loop filter parameters [%d:%d]", d->deblock_alpha,
           d->deblock_beta);
  opt_line(0, "    --tff", "Enable interlaced mode (top field first)");
  opt_line(0, "    --bff", "Enable interlaced mode (bottom field first)");
  opt_line(2, "    --constrained-intra", "Enable constrained intra prediction.");
  opt_line(1, "    --no-cabac", "Disable CABAC");
  opt_line(1, "-r, --ref <integer>", "Number of reference frames [%d]", d->ref);
  opt_line(2, "    --slice-max-size <integer>", "Limit the size of each slice in bytes");
  opt_line(2, "    --slice-max-mbs <integer>", "Limit the size of each slice in macroblocks");
  // Two wordings of one option. The short one stands alone, while the full one needs a
  // continuation line; the branch keeps the option from being listed twice.
  if (help_level < 2) {
    opt_line(1, "    --slices <integer>", "Number of slices per frame");
  } else {
    opt_line(2, "    --slices <integer>", "Number of slices per frame; forces rectangular");
    wrap(2, "slices and is overridden by the other slicing options");
  }
  opt_line(0, "    --pulldown <string>", "Use soft pulldown to change frame rate");
  // The same table that parse() searches for the option's value, so the names offered here are the
  // names accepted there.
  name_list(0, pulldown_names);
  note(0, "(constant frame rate input only)");
  opt_line(2, "    --fake-interlaced", "Flag stream as interlaced but encode progressive.");
  note(2, "Ignored when --tff or --bff is given.");
  opt_line(2, "    --frame-packing <integer>", "For stereoscopic videos define frame arrangement");
  note(2, "(the arrangement type of the frame-packing SEI)");
  // The numbers have no name table, since the option takes the integer itself; the meanings are
  // therefore written out here.
  note(2, "- 0: checkerboard of left and right samples");
  note(2, "- 1: alternate columns");
  note(2, "- 2: alternate rows");
  note(2, "- 3: left view beside right view");
  note(2, "- 4: left view above right view");
  note(2, "- 5: alternate frames");
  blank(0);
}

// Shows the rate settings with their defaults. Fractional fields need a floating format and
// integer fields %d, so a field that changes its type needs its placeholder changed too.
static void help_ratecontrol(const lorv_param_t *d) {
  section(0, "Ratecontrol:");
  blank(0);
  opt_line(0, "-B, --bitrate <integer>", "Set bitrate (kbit/s)");
  // The upper limit is passed as a value and the lower one is part of the text; the --crf line
  // below does it the other way round.
  opt_line(1, "-q, --qp <integer>", "Force constant QP (0-%d, 0=lossless)", 51);
  opt_line(2, "    --qpmin <integer>", "Set min QP [%d]", d->qpmin);
  opt_line(2, "    --qpmax <integer>", "Set max QP [%d]", d->qpmax);
  opt_line(2, "    --qpstep <integer>", "Set max QP step [%d]", d->qpstep);
  // The first placeholder takes the lower limit and the second the default, so a default of 23
  // would read "(0-51) [23.0]".
  opt_line(0, "    --crf <float>", "Quality-based VBR (%d-51) [%.1f]", 0, d->crf);
  opt_line(1, "    --rc-lookahead <integer>", "Number of frames for frametype lookahead [%d]",
           d->rc_lookahead);
  opt_line(1, "    --aq-strength <float>", "Reduces blocking and blurring in flat and");
  // The default is printed here and not on the line above because the description runs over two
  // lines and the bracket belongs at its end.
  wrap(1, "textured areas. [%.1f]", d->aq_strength);
  opt_line(2, "    --aq-mode <integer>", "AQ method [%d]", d->aq_mode);
  note(2, "- 0: off");
  note(2, "- 1: by block variance");
  note(2, "- 2: by block variance, strength adapted per frame");
  opt_line(2, "    --ratetol <float>", "Tolerance of ABR ratecontrol and VBV [%.1f]", d->ratetol);
  opt_line(0, "    --vbv-maxrate <integer>", "Max local bitrate (kbit/s) [%d]", d->vbv_maxrate);
  opt_line(0, "    --vbv-bufsize <integer>", "Set size of the VBV buffer (kbit) [%d]",
           d->vbv_bufsize);
  opt_line(2, "    --vbv-init <float>", "Initial VBV buffer occupancy [%.1f]", d->vbv_init);
  opt_line(2, "    --crf-max <float>", "With CRF+VBV, limit RF to this value");
  note(2, "(the buffer may raise the rate factor up to it)");
  opt_line(2, "    --ipratio <float>", "QP factor between I and P [%.2f]", d->ipratio);
  opt_line(2, "    --pbratio <float>", "QP factor between P and B [%.2f]", d->pbratio);
  opt_line(0, "-p, --pass <integer>", "Enable multipass ratecontrol");
  // Passes 1 and 2 are explained at level 0, so that the two-pass example near the top makes sense
  // in the basic help; pass 3 is left to the full help.
  note(0, "- 1: first pass, writes the stats file");
  note(0, "- 2: final pass, reads the stats file");
  note(2, "- 3: middle pass, reads and rewrites the stats file");
  // Printed with %s, so the defaults must hold a valid string here, not a null pointer.
  opt_line(1, "    --stats <string>", "Filename for 2 pass stats [\"%s\"]", d->psz_stat_out);
  opt_line(2, "    --qcomp <float>", "QP curve compression [%.2f]", d->qcomp);
  opt_line(2, "    --no-mbtree", "Disable mb-tree ratecontrol.");
  opt_line(2, "    --qblur <float>", "Reduce fluctuations in QP (after curve compression) [%.1f]",
           d->qblur);
  opt_line(2, "    --cplxblur <float>",
           "Reduce fluctuations in QP (before curve compression) [%.1f]", d->cplxblur);
  opt_line(2, "    --zones <zone0>/<zone1>/...", "Tweak the bitrate of regions of the video");
  note(2, "A zone is <first frame>,<last frame>,<setting>");
  note(2, "with the setting q=<integer> (a fixed QP)");
  note(2, "or b=<float> (a bitrate factor)");
  opt_line(2, "    --qpfile <string>", "Force frametypes and QPs for some or all frames");
  // The format of the file is described here because the option's value is only its name; parse()
  // opens the file but does not read its lines.
  note(2, "One line per frame, in increasing frame order:");
  note(2, "  <frame number> <type> [<QP>]");
  note(2, "types: I (IDR), i (I), K (keyframe), P, B (reference),");
  note(2, "b (non-reference); a QP of -1 or none is chosen freely");
  blank(0);
}

// This group starts at level 1, title and blank lines included, so the basic help passes over it
// completely.
static void help_analysis(const lorv_param_t *d) {
  section(1, "Analysis:");
  blank(1);
  // Quotes inside the brackets mark defaults that the user would type as text; this one is written
  // out and not derived from `d`.
  opt_line(1, "-A, --partitions <string>", "Partitions to consider [\"p8x8,b8x8,i8x8,i4x4\"]");
  note(1, "- p8x8, p4x4, b8x8, i8x8, i4x4, none, all");
  note(1, "(p4x4 needs p8x8; i8x8 needs the 8x8 transform)");
  opt_line(1, "    --direct <string>", "Direct MV prediction mode [\"%s\"]",
           name_of(lorv_direct_pred_names, d->direct, "?"));
  // Prints the table that also supplied the bracketed default, so the default is spelled the same
  // way in both places.
  name_list(1, lorv_direct_pred_names);
  opt_line(2, "    --no-weightb", "Disable weighted prediction for B-frames");
  opt_line(1, "    --weightp <integer>", "Weighted prediction for P-frames [%d]", d->weightp);
  note(1, "- 0: off");
  note(1, "- 1: weights and offsets per reference");
  note(1, "- 2: also weighted copies of a reference");
  opt_line(1, "    --me <string>", "Integer pixel motion estimation method [\"%s\"]",
           name_of(lorv_motion_est_names, d->me, "?"));
  // The long help takes the method names from the table. The full help explains each method by
  // hand, so a method added to the table has to be added to the notes below as well.
  if (help_level < 2) {
    name_list(1, lorv_motion_est_names);
  } else {
    note(2, "- dia: small diamond, fastest");
    note(2, "- hex: hexagon");
    note(2, "- umh: multi-hexagon over a wider area");
    note(2, "- esa: every position in the range");
    note(2, "- tesa: every position, ranked by transformed");
    note(2, "        differences (slowest)");
  }
  opt_line(2, "    --merange <integer>", "Maximum motion vector search range [%d]", d->me_range);
  opt_line(2, "    --mvrange <integer>", "Maximum motion vector length [-1 (auto)]");
  opt_line(2, "    --mvrange-thread <int>", "Minimum buffer between threads [-1 (auto)]");
  opt_line(1, "-m, --subme <integer>", "Subpixel motion estimation and mode decision [%d]",
           d->subme);
  // The same two-way split: one line giving the range in the long help, the meaning of the steps
  // in the full help.
  if (help_level < 2) {
    note(1, "- 0 (whole samples only) to 11 (slowest, best)");
  } else {
    note(2, "- 0: whole-sample vectors only");
    note(2, "- 1-5: more sub-sample refinement, modes chosen by");
    note(2, "       distortion estimates");
    note(2, "- 6-7: modes chosen by rate-distortion (6: I and P");
    note(2, "       frames, 7: every frame)");
    note(2, "- 8-9: rate-distortion refinement of the vectors too");
    note(2, "       (8: I and P frames, 9: every frame)");
    note(2, "- 10: also per-block QP decisions (needs --trellis 2");
    note(2, "      and adaptive quantisation)");
    note(2, "- 11: no early exits at all");
  }
  // One option with two values joined by a colon, printed with one decimal each; strengths of 1
  // and 0 would read "1.0:0.0".
  opt_line(1, "    --psy-rd <float:float>", "Strength of psychovisual optimization [\"%.1f:%.1f\"]",
           d->psy_rd, d->psy_trellis);
  note(1, "first: mode decision (from --subme 6 on)");
  note(1, "second: trellis (with --trellis)");
  opt_line(2, "    --no-psy", "Disable all visual optimizations that worsen");
  wrap(2, "both PSNR and SSIM.");
  opt_line(2, "    --no-mixed-refs", "Don't decide references on a per partition basis");
  opt_line(2, "    --no-chroma-me", "Ignore chroma in motion estimation");
  opt_line(1, "    --no-8x8dct", "Disable adaptive spatial transform size");
  opt_line(1, "-t, --trellis <integer>", "Trellis RD quantization. [%d]", d->trellis);
  note(1, "- 0: off");
  note(1, "- 1: on the final coding of each macroblock");
  note(1, "- 2: in every mode decision as well");
  opt_line(2, "    --no-fast-pskip", "Disables early SKIP detection on P-frames");
  opt_line(2, "    --no-dct-decimate", "Disables coefficient thresholding on P-frames");
  opt_line(2, "    --deadzone-inter <int>",
           "Set the size of the inter luma quantization deadzone [%d]", d->deadzone_inter);
  opt_line(2, "    --deadzone-intra <int>",
           "Set the size of the intra luma quantization deadzone [%d]", d->deadzone_intra);
  note(2, "(deadzones are meaningful from 0 to 32)");
  opt_line(2, "    --chroma-qp-offset <int>", "QP difference between chroma and luma [%d]",
           d->chroma_qp_offset);
  opt_line(1, "    --nr <integer>", "Noise reduction [%d]", d->nr);
  opt_line(2, "    --cqm <string>", "Preset quant matrices [\"flat\"]");
  note(2, "- flat, jvt");
  opt_line(1, "    --cqmfile <string>", "Read custom quant matrices from a JM-compatible file");
  note(1, "(takes precedence over the other --cqm options)");
  opt_line(2, "    --cqm4 <list>", "Set all 4x4 quant matrices");
  note(2, "(16 values from 1 to 255, separated by commas)");
  opt_line(2, "    --cqm8 <list>", "Set all 8x8 quant matrices");
  note(2, "(64 values from 1 to 255, separated by commas)");
  // Related options share one line because they take the same kind of list. The text is wider than
  // the column, so opt_line() puts just two spaces before the description.
  opt_line(2, "    --cqm4i, --cqm4p, --cqm8i, --cqm8p <list>",
           "Set both luma and chroma quant matrices");
  opt_line(2, "    --cqm4iy, --cqm4ic, --cqm4py, --cqm4pc <list>", "Set individual quant matrices");
  blank(1);
}

static void help_vui(const lorv_param_t *d) {
  section(2, "Video Usability Info (Annex E):");
  // The paragraph below is printed directly, without going through a printer that checks the
  // level, so the test has to be made here. Without it the text would turn up in the shorter helps
  // with no title above it.
  if (help_level >= 2) {
    printf("\n"
           "The encoder itself ignores these settings: they only tell playback\n"
           "equipment how the pictures are meant to be shown.\n"
           "\n");
  }
  opt_line(2, "    --overscan <string>", "Specify crop overscan setting [\"%s\"]",
           name_of(lorv_overscan_names, d->overscan, "?"));
  note(2, "- undef, show, crop");
  opt_line(2, "    --videoformat <string>", "Specify video format [\"%s\"]",
           name_of(lorv_vidformat_names, d->videoformat, "?"));
  name_list(2, lorv_vidformat_names);
  // The default is the table's first name, "auto". parse() agrees with this by starting the range
  // at -1, the value it derives from index 0.
  opt_line(2, "    --range <string>", "Specify color range [\"%s\"]", range_names[0]);
  name_list(2, range_names);
  opt_line(2, "    --colorprim <string>", "Specify color primaries [\"%s\"]",
           name_of(lorv_colorprim_names, d->colorprim, "?"));
  name_list(2, lorv_colorprim_names);
  opt_line(2, "    --transfer <string>", "Specify transfer characteristics [\"%s\"]",
           name_of(lorv_transfer_names, d->transfer, "?"));
  name_list(2, lorv_transfer_names);
  // Falls back to "auto" where the neighbouring options show a question mark, so a default that
  // has no name in the table is presented as an automatic choice.
  opt_line(2, "    --colormatrix <string>", "Specify color matrix setting [\"%s\"]",
           name_of(lorv_colmatrix_names, d->colormatrix, "auto"));
  name_list(2, lorv_colmatrix_names);
  opt_line(2, "    --chromaloc <integer>", "Specify chroma sample location (0 to 5) [%d]",
           d->chromaloc);
  opt_line(2, "    --nal-hrd <string>", "Signal HRD information (requires vbv-bufsize)");
  name_list(2, lorv_nal_hrd_names);
  opt_line(2, "    --pic-struct", "Force pic_struct in Picture Timing SEI");
  opt_line(2, "    --crop-rect <string>", "Add 'left,top,right,bottom' to the bitstream-level");
  wrap(2, "cropping rectangle");
  blank(2);
}

// Covers what surrounds the encoder: files, threads, logging and timestamps. Many of these options
// are handled by parse() itself and are not passed on to the parameter parser.
static void help_input_output(const lorv_param_t *d) {
  section(0, "Input/Output:");
  blank(0);
  opt_line(2, "    --asm <integer>", "Override CPU detection");
  opt_line(2, "    --no-asm", "Disable all CPU optimizations");
  opt_line(0, "    --sar width:height", "Specify Sample Aspect Ratio");
  opt_line(0, "    --fps <float|rational>", "Specify framerate");
  opt_line(0, "    --frames <integer>", "Maximum number of frames to encode");
  opt_line(0, "    --seek <integer>", "First frame to encode");
  opt_line(0, "-o, --output <string>", "Specify output file");
  // The first table entry is shown as the default; it must stay "auto", the value parse() stores
  // before it reads the options.
  opt_line(1, "    --muxer <string>", "Specify output container format [\"%s\"]", muxer_names[0]);
  name_list(1, muxer_names);
  opt_line(1, "    --demuxer <string>", "Specify input container format [\"%s\"]",
           demuxer_names[0]);
  name_list(1, demuxer_names);
  opt_line(1, "    --index <string>", "Filename for input index file");
  opt_line(0, "    --level <string>", "Specify level (as defined by Annex A)");
  opt_line(1, "    --threads <integer>", "Force a specific number of threads");
  opt_line(2, "    --lookahead-threads <int>", "Force a specific number of lookahead threads");
  opt_line(2, "    --sliced-threads", "Low-latency but lower-efficiency threading");
  opt_line(2, "    --thread-input", "Run Avisynth in its own thread");
  opt_line(2, "    --sync-lookahead <integer>", "Number of buffer frames for threaded lookahead");
  opt_line(2, "    --non-deterministic", "Slightly improve quality of SMP, at the cost of repeatability");
  opt_line(2, "    --cpu-independent", "Ensure exact reproducibility across different cpus,");
  wrap(2, "at the cost of some speed");
  opt_line(1, "    --psnr", "Enable PSNR computation");
  opt_line(1, "    --ssim", "Enable SSIM computation");
  opt_line(0, "    --quiet", "Quiet Mode");
  opt_line(1, "-v, --verbose", "Print stats for each frame");
  // The names start one level below zero, so the level is raised by one to become an index: level
  // 2 gives index 3, "info", and level -1 gives index 0, "none". parse() does the reverse when it
  // reads a name.
  opt_line(1, "    --log-level <string>", "Specify the maximum level of logging [\"%s\"]",
           name_of(log_level_names, d->log_level + 1, "?"));
  name_list(1, log_level_names);
  opt_line(1, "    --no-progress", "Don't show the progress indicator while encoding");
  opt_line(2, "    --visualize", "Show MB types overlayed on the encoded video");
  opt_line(2, "    --dump-yuv <string>", "Save reconstructed frames");
  opt_line(2, "    --sps-id <integer>", "Set SPS and PPS id numbers [%d]", d->sps_id);
  opt_line(2, "    --aud", "Use access unit delimiters");
  opt_line(2, "    --force-cfr", "Force constant framerate timestamp generation");
  opt_line(2, "    --tcfile-in <string>", "Force timestamp generation with timecode file");
  opt_line(2, "    --tcfile-out <string>", "Output timecode v2 file from input timestamps");
  opt_line(2, "    --timebase <int/int>", "Specify timebase numerator and denominator");
  note(2, "<integer> alone sets the denominator and keeps");
  note(2, "the input's numerator");
  opt_line(1, "    --input-fmt <string>", "Specify input file format (requires lavf support)");
  opt_line(1, "    --input-res <intxint>", "Specify input resolution (width x height)");
  opt_line(1, "    --input-csp <string>", "Specify input colorspace format for raw input");
  // The list is built by hand because name_list() would start at entry 0, and this one starts at
  // 1. The direct printf calls bypass the level check, hence the test around them.
  if (help_level >= 2) {
    printf("%*s- raw input accepts: ", NOTE_COLUMN, "");
    // The comma is printed before a name and only from the second one on, so the list neither
    // starts nor ends with a separator.
    for (int i = 1; i < LORV_CSP_MAX; i++) printf("%s%s", i > 1 ? ", " : "", lorv_csp_names[i]);
    printf("\n");
  }
  opt_line(1, "    --input-depth <integer>", "Specify input bit depth for raw input");
  opt_line(2, "    --dts-compress", "Eliminate initial delay with container DTS hack");
  opt_line(2, "    --fast-start", "Put the MP4 index in front of the media data");
  note(2, "so that playback can start before the whole file");
  note(2, "is read (moved there at the end of the encode);");
  note(2, "output that cannot seek is always a fragmented MP4");
  // Finds the name that goes with the default colour space by searching the codes, which run
  // parallel to the names. The loop is bounded by the names, because the code table has no
  // terminator. If no code matches, index 0 remains and the first name is shown.
  int csp_index = 0;
  for (int i = 0; output_csp_names[i]; i++)
    if (output_csp_codes[i] == d->csp) csp_index = i;
  opt_line(1, "    --output-csp <string>", "Specify output colorspace [\"%s\"]",
           output_csp_names[csp_index]);
  name_list(1, output_csp_names);
  opt_line(1, "    --input-range <string>", "Specify input color range [\"%s\"]", range_names[0]);
  name_list(1, range_names);
  blank(0);
}

// The syntax paragraph is printed at every level, like the option it explains.
static void help_filtering(void) {
  section(0, "Filtering:");
  blank(0);
  opt_line(0, "    --vf, --video-filter <filter0>/<filter1>/...",
           "Apply video filtering to the input file");
  printf("\n"
         "      Filters run from left to right. A filter's options follow its name\n"
         "      after a colon, either in order (name:a,b,...) or by name\n"
         "      (name:key=value,...); a comma or an equals sign inside a value is\n"
         "      written with a backslash before it.\n"
         "\n");
  printf("      Available filters:\n");
  // The filters describe themselves. The level is handed over because help_level is private to
  // this file and the filter code cannot read it.
  print_vid_filters_help(help_level);
}

// `longhelp` is the level, not a yes or no: parse() passes 0, 1 or 2. `defaults` must be filled in
// beforehand, since the groups read its fields without checking them.
void help(const lorv_param_t *defaults, int longhelp) {
  // Has to come before the first group, because the printers read the level as soon as they are
  // called.
  help_level = longhelp;
  help_header();
  help_examples();
  help_presets();
  help_frame_type(defaults);
  help_ratecontrol(defaults);
  help_analysis(defaults);
  help_vui(defaults);
  help_input_output(defaults);
  help_filtering();
}

// Prints text fixed at compile time. The date is that of this file's own compilation, so
// rebuilding other files alone leaves it unchanged. The caller flushes the output and picks the
// exit status.
void print_version(void) {
  printf("lorv " LORV_VERSION "\n");
#if defined(__clang__)
  // Clang also defines __GNUC__, so it has to be tested before gcc; in the other order a clang
  // build would be reported as gcc.
  printf("built on " __DATE__ ", clang: " __clang_version__ "\n");
#elif defined(__GNUC__)
  printf("built on " __DATE__ ", gcc: " __VERSION__ "\n");
#else
  printf("built on " __DATE__ ", an unknown compiler\n");
#endif
  // Both values are constants passed as arguments and are not read from a configuration at run
  // time.
  printf("configuration: --bit-depth=%d --chroma-format=%s\n", 8, "all");
  printf(LORV_LICENSE "\n");
}
