// Filter registry, chain building, the option splitter and the picture copy shared by filters.
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/log.h"
#include "base/mem.h"
#include "filters/internal.h"

namespace {

cli_vid_filter_t *first_filter = nullptr;

void register_vid_filter(cli_vid_filter_t *new_filter) {
  cli_vid_filter_t *filter_i = first_filter;
  while (filter_i->next) filter_i = filter_i->next;
  filter_i->next = new_filter;
  new_filter->next = nullptr;
}

}  // namespace

void register_vid_filters(void) {
  first_filter = &source_filter;
  source_filter.next = nullptr;
  register_vid_filter(&cache_filter);
  register_vid_filter(&crop_filter);
  register_vid_filter(&fix_vfr_pts_filter);
  register_vid_filter(&resize_filter);
  register_vid_filter(&select_every_filter);
  register_vid_filter(&depth_filter);
}

cli_vid_filter_t *vid_filter_list(void) {
  if (!first_filter) register_vid_filters();
  return first_filter;
}

void print_vid_filters_help(int longhelp) {
  for (cli_vid_filter_t *f = vid_filter_list(); f; f = f->next)
    if (f->help) f->help(longhelp);
}

int init_vid_filter(const char *name, hnd_t *handle, cli_vid_filter_t *filter, video_info_t *info,
                    lorv_param_t *param, char *opt_string) {
  cli_vid_filter_t *filter_i = vid_filter_list();
  while (filter_i && strcasecmp(name, filter_i->name)) filter_i = filter_i->next;
  if (!filter_i) {
    lorv_cli_log("lorv", 0, "invalid filter `%s'\n", name);
    return -1;
  }
  return filter_i->init(handle, filter, info, param, opt_string);
}

namespace {

// The filters the front end places itself (and the cache select_every
// inserts) are not for --vf: a second source or a cache of its own breaks the
// chain below it. resize stays reachable: it never installs itself and tells
// a user that no scaler is built in.
bool is_user_filter(const char *name) {
  static const char *const internal[] = {"source", "cache", "fix_vfr_pts", "depth"};
  for (const char *n : internal)
    if (!strcasecmp(name, n)) return false;
  return true;
}

}  // namespace

int init_vid_filters(char *sequence, hnd_t *handle, cli_vid_filter_t *filter, video_info_t *info,
                     lorv_param_t *param, int output_csp) {
  register_vid_filters();

  if (init_vid_filter("source", handle, filter, info, param, nullptr)) return -1;

  char normcsp[] = "normcsp";
  if (init_vid_filter("resize", handle, filter, info, param, normcsp)) return -1;

  if (init_vid_filter("fix_vfr_pts", handle, filter, info, param, nullptr)) return -1;

  if (sequence) {
    // The filters keep pointers into their option texts only while init
    // runs, so one working copy serves the whole chain.
    char *seq = lorv_strdup(sequence);
    if (!seq) return -1;
    char *item = seq;
    int ret = 0;
    for (;;) {
      char *slash = strchr(item, '/');
      if (slash) *slash = '\0';
      char *opt = strchr(item, ':');
      if (opt)
        *opt++ = '\0';
      else
        opt = item + strlen(item);  // "name" alone has the empty option text
      if (!is_user_filter(item)) {
        lorv_cli_log("lorv", 0, "invalid filter `%s'\n", item);
        ret = -1;
        break;
      }
      if (init_vid_filter(item, handle, filter, info, param, opt)) {
        ret = -1;
        break;
      }
      if (!slash) break;
      item = slash + 1;
    }
    lorv_free(seq);
    if (ret) return -1;
  }

  // The encoder takes the size the chain ends with unless one was forced.
  if (!param->width && !param->height) {
    param->width = info->width;
    param->height = info->height;
  }

  // Encode in the input's colour space when it is in the family of the
  // requested output, else in the family's first member (which then needs a
  // conversion the final check refuses).
  param->csp = info->csp;
  int csp = info->csp & LORV_CSP_MASK;
  if (output_csp == LORV_CSP_I420 && (csp < LORV_CSP_I420 || csp > LORV_CSP_NV12))
    param->csp = LORV_CSP_I420;
  else if (output_csp == LORV_CSP_I422 && (csp < LORV_CSP_I422 || csp > LORV_CSP_NV16))
    param->csp = LORV_CSP_I422;
  else if (output_csp == LORV_CSP_I444 && (csp < LORV_CSP_I444 || csp > LORV_CSP_YV24))
    param->csp = LORV_CSP_I444;
  else if (output_csp == LORV_CSP_RGB && (csp < LORV_CSP_BGR || csp > LORV_CSP_RGB))
    param->csp = LORV_CSP_RGB;
  param->csp |= info->csp & LORV_CSP_HIGH_DEPTH;

  if (param->fullrange == -1) param->fullrange = info->fullrange;

  if (init_vid_filter("resize", handle, filter, info, param, nullptr)) return -1;

  char args[20];
  snprintf(args, sizeof(args), "bit_depth=%d", 8);
  if (init_vid_filter("depth", handle, filter, info, param, args)) return -1;

  return 0;
}

// ---- Option splitting ----------------------------------------------------

namespace {

// Splits `text` at `sep` into at most `limit` pieces (0 = no limit); a
// piece ending in a backslash is joined to the next with the backslash
// replaced by the separator. The pieces are written one after the other,
// each terminated, into `buf` (as long as text); returns their count.
int split_escaped(const char *text, char sep, int limit, char *buf) {
  if (!*text) return 0;
  int count = 1;
  char *piece = buf, *out = buf;
  for (const char *p = text; *p; p++) {
    if (*p == sep && (!limit || count < limit)) {
      if (out > piece && out[-1] == '\\') {
        out[-1] = sep;
        continue;
      }
      *out++ = '\0';
      piece = out;
      count++;
      continue;
    }
    *out++ = *p;
  }
  *out = '\0';
  return count;
}

}  // namespace

void free_string_array(char **array) {
  if (!array) return;
  for (int i = 0; array[i]; i++) lorv_free(array[i]);
  lorv_free(array);
}

char **split_options(const char *opt_str, const char *const *options) {
  if (!opt_str) return nullptr;
  int options_count = 0;
  while (options[options_count]) options_count++;

  size_t len = strlen(opt_str);
  char *pieces = (char *)lorv_malloc(len + 1);
  char *name_value = (char *)lorv_malloc(len + 1);
  if (!pieces || !name_value) {
    lorv_free(pieces);
    lorv_free(name_value);
    return nullptr;
  }
  int split_count = split_escaped(opt_str, ',', 0, pieces);
  char **opts = (char **)lorv_calloc((2 * (size_t)split_count + 1) * sizeof(char *));
  if (!opts) {
    lorv_free(pieces);
    lorv_free(name_value);
    return nullptr;
  }

  int found_named = 0, invalid = 0, n = 0;
  const char *piece = pieces;
  for (int i = 0; i < split_count && !invalid; i++, piece += strlen(piece) + 1) {
    int parts = split_escaped(piece, '=', 2, name_value);
    const char *name;
    const char *value;
    if (parts == 2) {
      name = name_value;
      value = name_value + strlen(name_value) + 1;
      int j = 0;
      while (j < options_count && strcmp(name, options[j])) j++;
      if (j == options_count) {
        lorv_cli_log("options", 0, "Invalid option '%s'\n", name);
        invalid = 1;
        break;
      }
      found_named = 1;
    } else {
      if (found_named) {
        lorv_cli_log("options", 0, "Ordered option given after named\n");
        invalid = 1;
        break;
      }
      if (i >= options_count) {
        lorv_cli_log("options", 0, "Too many options given\n");
        invalid = 1;
        break;
      }
      name = options[i];
      value = parts ? name_value : "";
    }
    opts[n] = lorv_strdup(name);
    opts[n + 1] = lorv_strdup(value);
    if (!opts[n] || !opts[n + 1]) invalid = 1;
    n += 2;
  }
  lorv_free(pieces);
  lorv_free(name_value);
  if (invalid) {
    // Pairs stop at the first hole left by a failed copy.
    for (int i = 0; i < n; i++) lorv_free(opts[i]);
    lorv_free(opts);
    return nullptr;
  }
  return opts;
}

char *get_option(const char *name, char **split_options) {
  if (!split_options) return nullptr;
  int last_i = -1;
  for (int i = 0; split_options[i]; i += 2)
    if (!strcmp(split_options[i], name)) last_i = i;
  if (last_i >= 0 && split_options[last_i + 1][0]) return split_options[last_i + 1];
  return nullptr;
}

int cli_opt_to_int(const char *str, int def) {
  if (!str) return def;
  char *end;
  errno = 0;
  long v = strtol(str, &end, 0);
  if (end == str || *end != '\0') return def;
  // Out of range for an int is as unusable as no number.
  if (errno == ERANGE || v > 2147483647L || v < -2147483647L - 1) return def;
  return (int)v;
}

// ---- Picture copy ----------------------------------------------------------

int cli_pic_copy(cli_pic_t *out, const cli_pic_t *in) {
  int csp = in->img.csp & LORV_CSP_MASK;
  if (cli_csp_is_invalid(in->img.csp)) {
    lorv_cli_log("lorv", 0, "invalid colorspace arg %d\n", in->img.csp);
    return -1;
  }
  if (in->img.csp != out->img.csp || in->img.height != out->img.height || in->img.width != out->img.width) {
    lorv_cli_log("lorv", 0, "incompatible frame properties\n");
    return -1;
  }
  out->pts = in->pts;
  out->duration = in->duration;
  out->opaque = in->opaque;
  const cli_csp_t *c = &cli_csps[csp];
  int depth = cli_csp_depth_factor(in->img.csp);
  for (int i = 0; i < out->img.planes; i++) {
    int height = (int)(in->img.height * (double)c->height[i]);
    int width = (int)(in->img.width * (double)c->width[i] * depth);
    for (int y = 0; y < height; y++)
      memcpy(out->img.plane[i] + (ptrdiff_t)y * out->img.stride[i], in->img.plane[i] + (ptrdiff_t)y * in->img.stride[i],
             width);
  }
  return 0;
}
