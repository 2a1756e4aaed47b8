// Output files under temporary names, and the same-file check.
#include "frontend/output_files.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"

static char *dup_text(const char *s) {
  char *d = strdup(s);
  if (!d) lorv_cli_log("lorv", 0, "malloc of size %d failed\n", (int)strlen(s) + 1);
  return d;
}

// The folder part of `path` ("." when there is none) and its last part.
static void split_path(const char *path, char **dir, const char **base) {
  const char *slash = strrchr(path, '/');
  if (!slash) {
    *dir = strdup(".");
    *base = path;
  } else if (slash == path) {
    *dir = strdup("/");
    *base = slash + 1;
  } else {
    *dir = strndup(path, (size_t)(slash - path));
    *base = slash + 1;
  }
}

int cli_out_file_stage(cli_out_file_t *f, const char *target, int dash_is_stdout) {
  memset(f, 0, sizeof(*f));
  if (!target) return 0;
  f->target = dup_text(target);
  if (!f->target) return -1;
  f->path = f->target;
  if (dash_is_stdout && !strcmp(target, "-")) return 0;

  // Through a symbolic link to the file it names; a dangling link is
  // written through directly.
  char *real = nullptr;
  struct stat st;
  if (lstat(target, &st) == 0 && S_ISLNK(st.st_mode)) {
    real = realpath(target, nullptr);
    if (!real) return 0;
  }
  const char *final_name = real ? real : target;
  mode_t mode;
  if (stat(final_name, &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      free(real);
      return 0;
    }
    f->existed = 1;
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }

  char *dir;
  const char *base;
  split_path(final_name, &dir, &base);
  size_t len = (dir ? strlen(dir) : 0) + strlen(base) + 16;
  char *temp = (char *)malloc(len);
  if (!dir || !temp) {
    free(dir);
    free(temp);
    free(real);
    lorv_cli_log("lorv", 0, "malloc of size %d failed\n", (int)len);
    return -1;
  }
  snprintf(temp, len, "%s/.%s.XXXXXX", dir, base);
  free(dir);
  int fd = mkstemp(temp);
  if (fd < 0) {
    // No file can be made there: opening the target will say why.
    free(temp);
    free(real);
    f->existed = 0;
    return 0;
  }
  if (fchmod(fd, mode)) { /* the temporary file keeps its private mode */ }
  close(fd);
  if (real) {
    // The rename at the end replaces the file the link names.
    free(f->target);
    f->target = real;
  }
  f->path = temp;
  f->staged = 1;
  return 0;
}

int cli_out_file_finish(cli_out_file_t *f, int keep) {
  int ret = 0;
  if (f->staged) {
    if (!keep) {
      unlink(f->path);
    } else if (rename(f->path, f->target)) {
      lorv_cli_log("lorv", 0, "could not move `%s' to `%s': %s\n", f->path, f->target, strerror(errno));
      ret = -1;
    }
    free(f->path);
  }
  free(f->target);
  memset(f, 0, sizeof(*f));
  return ret;
}

// What tells two names apart: the device and inode of an existing file,
// else the name with its folder resolved.
typedef struct {
  int exists;
  dev_t dev;
  ino_t ino;
  char *place;
} file_identity_t;

static void identify(const char *name, file_identity_t *id) {
  struct stat st;
  memset(id, 0, sizeof(*id));
  if (stat(name, &st) == 0) {
    id->exists = 1;
    id->dev = st.st_dev;
    id->ino = st.st_ino;
    return;
  }
  char *dir;
  const char *base;
  split_path(name, &dir, &base);
  char *real_dir = dir ? realpath(dir, nullptr) : nullptr;
  size_t len = (real_dir ? strlen(real_dir) : strlen(name)) + strlen(base) + 2;
  id->place = (char *)malloc(len);
  if (id->place) {
    if (real_dir)
      snprintf(id->place, len, "%s/%s", real_dir, base);
    else
      snprintf(id->place, len, "%s", name);
  }
  free(real_dir);
  free(dir);
}

static int same_identity(const file_identity_t *a, const file_identity_t *b) {
  if (a->exists != b->exists) return 0;
  if (a->exists) return a->dev == b->dev && a->ino == b->ino;
  return a->place && b->place && !strcmp(a->place, b->place);
}

int cli_check_distinct_files(const cli_run_file_t *files, int count) {
  file_identity_t *ids = (file_identity_t *)calloc((size_t)count, sizeof(*ids));
  if (!ids) return -1;
  int ret = 0;
  for (int i = 0; i < count; i++) {
    const cli_run_file_t *f = &files[i];
    if (!f->name || (f->dash_is_stdio && !strcmp(f->name, "-"))) continue;
    identify(f->name, &ids[i]);
    for (int j = 0; j < i && !ret; j++) {
      const cli_run_file_t *g = &files[j];
      if (!g->name || (g->dash_is_stdio && !strcmp(g->name, "-")) || !(f->writes || g->writes)) continue;
      if (!same_identity(&ids[i], &ids[j])) continue;
      lorv_cli_log("lorv", 0, "%s and %s name the same file `%s'\n", g->what, f->what, f->name);
      ret = -1;
    }
    if (ret) break;
  }
  for (int i = 0; i < count; i++) free(ids[i].place);
  free(ids);
  return ret;
}
