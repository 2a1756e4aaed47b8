// Zones: frame ranges with their own fixed QP or bitrate factor and, optionally, settings of their own.
#include "encoder/ratecontrol/zones.h"

#include <stdio.h>
#include <string.h>

#include "base/mem.h"

// The struct assignment copies pointers, not texts, so strings set in `base` are shared with it
// and `base` has to outlive the copy. Returns null when memory runs out.
static lorv_param_t *param_copy(const lorv_param_t *base) {
  lorv_param_t *p = (lorv_param_t *)lorv_malloc(sizeof(*p));
  if (!p) return nullptr;
  *p = *base;
  // Texts the copy's own options store belong to the copy alone.
  p->owned_strings = nullptr;
  // A copy carries no zone list, so it never points at the caller's records.
  p->zone_list = nullptr;
  p->zone_count = 0;
  return p;
}

static void param_release(lorv_param_t *p) {
  if (!p) return;
  lorv_param_cleanup(p);
  lorv_free(p);
}

// The options after a zone's range and rate: name=value items split at ','
// applied to a private copy of the base settings.
static int zone_options(rc_zone_t *zone, char *items, const lorv_param_t *base, zones_log_t log, void *opaque) {
  // Attached to the zone before any item is parsed, so on failure the caller still finds the block
  // and releases it.
  zone->param = param_copy(base);
  if (!zone->param) return -1;
  // Cuts the text in place: "a=1,b" gives "a" with "1", then "b" with a null value. The loop tests
  // the pointer, not the text, so a trailing comma yields one more item with an empty name.
  for (char *item = items; item;) {
    char *next = strchr(item, ',');
    if (next) *next++ = 0;
    char *value = strchr(item, '=');
    if (value) *value++ = 0;
    if (lorv_param_parse(zone->param, item, value) < 0) {
      log(opaque, LORV_LOG_ERROR, "invalid zone param: %s = %s\n", item, value ? value : "(null)");
      return -1;
    }
    item = next;
  }
  return 0;
}

// One zone text: "start,end,q=QP", "start,end,b=factor" or "start,end",
// each optionally followed by ",name=value,...".
static int zone_parse_one(rc_zone_t *zone, char *text, const lorv_param_t *base, zones_log_t log, void *opaque) {
  int len = 0;
  zone->param = nullptr;
  zone->bitrate_factor = 1;
  zone->force_qp = 0;
  zone->qp = 0;
  // The longer forms come first because "%d,%d" also matches their beginning. `%n` isn't counted
  // in the result and stores the characters consumed: "0,99,q=20,ref=3" gives 3 with `len` 9,
  // leaving ",ref=3" as options.
  if (sscanf(text, "%d,%d,q=%d%n", &zone->start, &zone->end, &zone->qp, &len) == 3) {
    zone->force_qp = 1;
  } else if (sscanf(text, "%d,%d,b=%f%n", &zone->start, &zone->end, &zone->bitrate_factor, &len) == 3) {
  } else if (sscanf(text, "%d,%d%n", &zone->start, &zone->end, &len) == 2) {
  } else {
    log(opaque, LORV_LOG_ERROR, "invalid zone: \"%s\"\n", text);
    return -1;
  }
  if (text[len]) {
    char *rest = text + len;
    if (*rest == ',') rest++;
    return zone_options(zone, rest, base, log, opaque);
  }
  return 0;
}

// Zones without settings share record 0's block, so only owned ones are released; otherwise it
// would be freed repeatedly. Also clears a partly built list.
void zones_free(rc_zones_t *z) {
  if (z->list && z->owned)
    for (int i = 0; i < z->count; i++)
      if (z->owned[i]) param_release(z->list[i].param);
  lorv_free(z->list);
  lorv_free(z->owned);
  memset(z, 0, sizeof(*z));
}

int zones_parse(rc_zones_t *z, const lorv_param_t *base, zones_log_t log, void *opaque) {
  memset(z, 0, sizeof(*z));
  int user_count = base->zone_count > 0 && base->zone_list ? base->zone_count : 0;
  const rc_zone_t *user = base->zone_list;
  rc_zone_t *parsed = nullptr;
  unsigned char *parsed_owned = nullptr;
  char *text = nullptr;
  int ret = -1;
  if (!user_count && base->zones && *base->zones) {
    text = lorv_strdup(base->zones);
    if (!text) return -1;
    user_count = 1;
    // One zone more than there are slashes: "0,9,q=20/10,19,b=2" makes two.
    for (const char *c = text; *c; c++) user_count += *c == '/';
    parsed = (rc_zone_t *)lorv_calloc(sizeof(rc_zone_t) * (size_t)user_count);
    parsed_owned = (unsigned char *)lorv_calloc((size_t)user_count);
    if (!parsed || !parsed_owned) goto done;
    char *tok = text;
    for (int i = 0; i < user_count; i++) {
      char *slash = strchr(tok, '/');
      if (slash) *slash = 0;
      int r = zone_parse_one(&parsed[i], tok, base, log, opaque);
      // Noted before `r` is checked, so the cleanup at `done` also releases the block of a zone
      // whose options failed midway.
      parsed_owned[i] = parsed[i].param != nullptr;
      if (r < 0) goto done;
      tok = slash ? slash + 1 : tok + strlen(tok);
    }
    user = parsed;
  }
  // Zones from either source pass these checks. Both range ends are inclusive, so start == end is
  // one frame.
  for (int i = 0; i < user_count; i++) {
    const rc_zone_t *u = &user[i];
    if (u->start < 0 || u->end < u->start) {
      log(opaque, LORV_LOG_ERROR, "invalid zone: start=%d end=%d\n", u->start, u->end);
      goto done;
    }
    // Written as a negated comparison so that NaN is rejected too.
    if (!u->force_qp && !(u->bitrate_factor > 0)) {
      log(opaque, LORV_LOG_ERROR, "invalid zone: bitrate_factor=%f\n", u->bitrate_factor);
      goto done;
    }
  }
  z->count = user_count + 1;
  z->list = (rc_zone_t *)lorv_calloc(sizeof(rc_zone_t) * (size_t)z->count);
  z->owned = (unsigned char *)lorv_calloc((size_t)z->count);
  if (!z->list || !z->owned) goto done;
  z->list[0].start = 0;
  z->list[0].end = 0x7FFFFFFF;
  z->list[0].bitrate_factor = 1;
  z->list[0].param = param_copy(base);
  if (!z->list[0].param) goto done;
  z->owned[0] = 1;
  for (int i = 0; i < user_count; i++) {
    z->list[i + 1] = user[i];
    // Blocks from the caller's `zone_list` keep `owned` at 0 and stay the caller's.
    if (parsed) {
      z->owned[i + 1] = parsed_owned[i];
      parsed_owned[i] = 0;  // moved
    }
    if (!z->list[i + 1].param) z->list[i + 1].param = z->list[0].param;
  }
  ret = 0;
done:
  if (parsed)
    for (int i = 0; i < user_count; i++)
      if (parsed_owned[i]) param_release(parsed[i].param);
  lorv_free(parsed);
  lorv_free(parsed_owned);
  lorv_free(text);
  if (ret < 0) zones_free(z);
  return ret;
}

const rc_zone_t *zones_find(const rc_zones_t *z, int n) {
  // Searches backwards: with user zones 0-99 and 50-60, frame 55 gets the second. A negative `n`
  // matches nothing and gives null.
  for (int i = z->count - 1; i >= 0; i--)
    if (z->list[i].start <= n && n <= z->list[i].end) return &z->list[i];
  return nullptr;
}
