// Colour-space table, shared picture helpers and the choice of the input module.
#include "input/input.h"

#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "base/log.h"
#include "base/mem.h"

// Holds the layout table of the colour spaces and derives plane sizes, strides and picture buffers
// from it, so a change to a row changes the allocations of every reader that uses cli_pic_alloc.
// It also maps a demuxer name and file name to a module table. Selection goes by name or extension
// first and opens the file through a module only when neither decides, AviSynth before raw. The
// current input table lives here too; wrapper modules copy it when they open.
cli_input_t cli_input;

// The row position is the colour-space code, so rows must stay in code order. A semi-planar chroma
// plane has width 1, not .5, because its half-width rows hold two interleaved samples per
// position.
const cli_csp_t cli_csps[LORV_CSP_MAX] = {
    {nullptr, 0, {0}, {0}, 0, 0},
    {"i420", 3, {1, .5, .5}, {1, .5, .5}, 2, 2},
    {"yv12", 3, {1, .5, .5}, {1, .5, .5}, 2, 2},
    {"nv12", 2, {1, 1}, {1, .5}, 2, 2},
    {"i422", 3, {1, .5, .5}, {1, 1, 1}, 2, 1},
    {"yv16", 3, {1, .5, .5}, {1, 1, 1}, 2, 1},
    {"nv16", 2, {1, 1}, {1, 1}, 2, 1},
    {"i444", 3, {1, 1, 1}, {1, 1, 1}, 1, 1},
    {"yv24", 3, {1, 1, 1}, {1, 1, 1}, 1, 1},
    {"bgr", 1, {3}, {1}, 1, 1},
    {"bgra", 1, {4}, {1}, 1, 1},
    {"rgb", 1, {3}, {1}, 1, 1},
};

// Masking drops flags such as the high-depth bit before the range test, so a 16-bit variant of a
// table entry stays valid.
int cli_csp_is_invalid(int csp) {
  int csp_mask = csp & LORV_CSP_MASK;
  return csp_mask <= LORV_CSP_NONE || csp_mask >= LORV_CSP_MAX || (csp & CLI_CSP_OTHER);
}

int cli_csp_depth_factor(int csp) { return (csp & LORV_CSP_HIGH_DEPTH) ? 2 : 1; }

// For i420 at 1920x1080, plane 1 takes 1920 * 1080 * .5 * .5 = 518400 bytes, or 1036800 with the
// high-depth flag.
uint64_t cli_pic_plane_size(int csp, int width, int height, int plane) {
  if (cli_csp_is_invalid(csp)) return 0;
  const cli_csp_t *c = &cli_csps[csp & LORV_CSP_MASK];
  if (plane < 0 || plane >= c->planes) return 0;
  // Double keeps every product of int sizes and the table's halves exact.
  double size = (double)width * height * c->width[plane] * c->height[plane];
  return (uint64_t)(size * cli_csp_depth_factor(csp));
}

uint64_t cli_pic_size(int csp, int width, int height) {
  if (cli_csp_is_invalid(csp)) return 0;
  uint64_t size = 0;
  for (int i = 0; i < cli_csps[csp & LORV_CSP_MASK].planes; i++)
    size += cli_pic_plane_size(csp, width, height, i);
  return size;
}

int cli_pic_alloc(cli_pic_t *pic, int csp, int width, int height) {
  // Clearing first leaves null pointers for planes not reached, so cli_pic_clean can follow a
  // failure at any point. An invalid colour space gives zero planes and returns 0 with nothing
  // allocated.
  memset(pic, 0, sizeof(*pic));
  int csp_mask = csp & LORV_CSP_MASK;
  pic->img.planes = cli_csp_is_invalid(csp) ? 0 : cli_csps[csp_mask].planes;
  pic->img.csp = csp;
  pic->img.width = width;
  pic->img.height = height;
  for (int i = 0; i < pic->img.planes; i++) {
    // Rows are addressed with int strides.
    double stride = (double)width * cli_csps[csp_mask].width[i] * cli_csp_depth_factor(csp);
    if (stride > INT_MAX) {
      lorv_cli_log("lorv", 0, "picture of %dx%d is too large\n", width, height);
      return -1;
    }
    uint64_t size = cli_pic_plane_size(csp, width, height, i);
    // Matters where size_t is narrower than 64 bits: the cast below would otherwise cut the size
    // and allocate too little.
    if (size > SIZE_MAX) {
      lorv_cli_log("lorv", 0, "malloc of size %" PRIu64 " failed\n", size);
      return -1;
    }
    pic->img.plane[i] = (uint8_t *)lorv_malloc((size_t)size);
    if (!pic->img.plane[i]) return -1;
    pic->img.stride[i] = (int)stride;
  }
  return 0;
}

// Goes through all MAX_PLANES slots, whatever img.planes says, so the picture must have been
// zeroed or allocated before. The final clearing makes a second call harmless.
void cli_pic_clean(cli_pic_t *pic) {
  for (int i = 0; i < MAX_PLANES; i++)
    if (pic->img.plane[i]) lorv_free(pic->img.plane[i]);
  memset(pic, 0, sizeof(*pic));
}

// Walks back from the terminator: "a.b.yuv" gives "yuv" and "clip." gives an empty string. The
// result points into the argument and lives no longer than it.
const char *get_filename_extension(const char *filename) {
  const char *ext = filename + strlen(filename);
  while (*ext != '.' && ext > filename) ext--;
  ext += *ext == '.';
  return ext;
}

int cli_is_regular_path(const char *filename) {
  struct stat st;
  if (stat(filename, &st)) return 1;
  return S_ISREG(st.st_mode);
}

int cli_is_regular_file(FILE *fh) {
  struct stat st;
  if (fstat(fileno(fh), &st)) return 1;
  return S_ISREG(st.st_mode);
}

// Tries a file of no known kind with AviSynth. It is only a try: what
// AviSynth has to say about a file it cannot open is neither shown nor
// counted as an error of the run, since another reader may take the file.
static int probe_avs(const cli_input_t *avs, char *filename, hnd_t *p_handle, video_info_t *info,
                     cli_input_opt_t *opt) {
  int level = cli_log_level, errors = lorv_cli_error_count();
  // Errors are logged at level 0, so -1 lies below even those. The level is global and must be
  // restored on both outcomes.
  cli_log_level = -1;
  int ret = avs->open_file(filename, p_handle, info, opt);
  cli_log_level = level;
  if (ret) lorv_cli_error_count_rewind(errors);
  return ret;
}

int cli_select_input(const char *demuxer, char *used_demuxer, char *filename, hnd_t *p_handle,
                     video_info_t *info, cli_input_opt_t *opt, const cli_input_t *avs,
                     cli_input_t *module) {
  int b_auto = !strcasecmp(demuxer, "auto");
  // An explicit demuxer leaves the extension empty, so the extension tests below cannot override
  // the caller's choice.
  const char *ext = b_auto ? get_filename_extension(filename) : "";
  int b_regular = strcmp(filename, "-");
  // Standard input has no name to judge by, so automatic choice takes it as raw.
  if (!b_regular && b_auto) ext = "raw";
  if (b_regular) {
    b_regular = cli_is_regular_path(filename);
    FILE *fh = fopen(filename, "r");
    if (fh) {
      b_regular = b_regular && cli_is_regular_file(fh);
      fclose(fh);
    }
  }
  const char *module_name = b_auto ? ext : demuxer;
  *p_handle = nullptr;
  memset(module, 0, sizeof(*module));

  if (!strcasecmp(module_name, "avs") || !strcasecmp(ext, "d2v") || !strcasecmp(ext, "dga")) {
    strcpy(used_demuxer, "avs");
    if (!avs) {
      // A program built without the AviSynth module fails here as if the
      // library could not be loaded.
      lorv_cli_log("avs", 0, "failed to load avisynth\n");
      return -1;
    }
    *module = *avs;
  } else if (!strcasecmp(module_name, "y4m")) {
    strcpy(used_demuxer, "y4m");
    *module = y4m_input;
  } else if (!strcasecmp(module_name, "raw") || !strcasecmp(ext, "yuv")) {
    strcpy(used_demuxer, "raw");
    *module = raw_input;
  } else {
    // Reached by unknown extensions and unknown demuxer names; with the latter b_auto is 0, so
    // nothing is tried and the call fails. In automatic mode "clip_640x480.bin" that AviSynth
    // refuses can still open as raw, which reads 640x480 from the name.
    if (b_regular && (b_auto || !strcasecmp(demuxer, "avs")) && avs && !probe_avs(avs, filename, p_handle, info, opt)) {
      strcpy(used_demuxer, "avs");
      *module = *avs;
    } else if (b_auto && !raw_input.open_file(filename, p_handle, info, opt)) {
      strcpy(used_demuxer, "raw");
      *module = raw_input;
    } else {
      *p_handle = nullptr;
      lorv_cli_log("lorv", 0, "could not open input file `%s' via any method!\n", filename);
      return -1;
    }
  }
  return 0;
}

int cli_close_frame_file(FILE *fh, void *handle) {
  if (!fh) return 0;
  if (fh != stdin) fclose(fh);
  lorv_free(handle);
  return 0;
}
