// Custom quantisation matrices from a text file in the reference-software layout: one named list after another.
#include "encoder/syntax/cqm_file.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/mem.h"
#include "base/osdep.h"
#include "encoder/syntax/parameter_sets.h"

// One list: the values after its name, up to the next list's name. A list
// that starts with 0 takes the default of its kind (Table 7-3, 7-4); a
// missing list is flat.
static int parse_list(const char *text, const char *name, uint8_t *cqm, const uint8_t *jvt, int length,
                      cqm_log_t log, void *opaque) {
  const char *p = strstr(text, name);
  if (!p) {
    memset(cqm, 16, (size_t)length);
    return 0;
  }
  p += strlen(name);
  if (*p == 'U' || *p == 'V') p++;
  const char *next_int = strstr(p, "INT");
  int i = 0;
  for (; i < length; i++) {
    p += strcspn(p, " \t\n,");
    p += strcspn(p, "0123456789");
    if (!*p) break;
    char *end;
    long coef = strtol(p, &end, 10);
    p = end;
    if (i == 0 && coef == 0) {
      memcpy(cqm, jvt, (size_t)length);
      return 0;
    }
    if (coef < 1 || coef > 255) {
      log(opaque, LORV_LOG_ERROR, "bad coefficient in list '%s'\n", name);
      return -1;
    }
    cqm[i] = (uint8_t)coef;
  }
  if (i < length || (next_int && p > next_int)) {
    log(opaque, LORV_LOG_ERROR, "not enough coefficients in list '%s'\n", name);
    return -1;
  }
  return 0;
}

int cqm_parse_text(lorv_param_t *p, char *text, int chroma444, cqm_log_t log, void *opaque) {
  p->cqm = LORV_CQM_CUSTOM;
  // Comments run from '#' to the end of their line.
  for (char *c = strchr(text, '#'); c; c = strchr(c, '#')) {
    size_t n = strcspn(c, "\n");
    memset(c, ' ', n);
    c += n;
  }
  int bad = 0;
  bad |= parse_list(text, "INTRA4X4_LUMA", p->cqm_4iy, cqm_jvt4i, 16, log, opaque);
  bad |= parse_list(text, "INTER4X4_LUMA", p->cqm_4py, cqm_jvt4p, 16, log, opaque);
  bad |= parse_list(text, "INTRA4X4_CHROMA", p->cqm_4ic, cqm_jvt4i, 16, log, opaque);
  bad |= parse_list(text, "INTER4X4_CHROMA", p->cqm_4pc, cqm_jvt4p, 16, log, opaque);
  bad |= parse_list(text, "INTRA8X8_LUMA", p->cqm_8iy, cqm_jvt8i, 64, log, opaque);
  bad |= parse_list(text, "INTER8X8_LUMA", p->cqm_8py, cqm_jvt8p, 64, log, opaque);
  if (chroma444) {
    bad |= parse_list(text, "INTRA8X8_CHROMA", p->cqm_8ic, cqm_jvt8i, 64, log, opaque);
    bad |= parse_list(text, "INTER8X8_CHROMA", p->cqm_8pc, cqm_jvt8p, 64, log, opaque);
  }
  return bad ? -1 : 0;
}

int cqm_parse_file(lorv_param_t *p, const char *name, int chroma444, cqm_log_t log, void *opaque) {
  p->cqm = LORV_CQM_CUSTOM;
  char *text = lorv_read_whole_file(name, nullptr);
  if (!text) {
    log(opaque, LORV_LOG_ERROR, "can't open file '%s'\n", name);
    return -1;
  }
  int ret = cqm_parse_text(p, text, chroma444, log, opaque);
  lorv_free(text);
  return ret;
}
