// Zones: frame ranges with their own fixed QP or bitrate factor and, optionally, settings of their own.
#pragma once
#include "api/lorv.h"

typedef void (*zones_log_t)(void *opaque, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Rate control's zone list: record 0 covers every frame with the base
// settings (a private copy of the encoder's block), records 1.. are the
// user's in order; a zone without settings of its own points at record 0's.
typedef struct rc_zones_t {
  rc_zone_t *list;
  unsigned char *owned;  // per record: its parameter block is a private copy
  int count;
} rc_zones_t;

// Builds the list from base->zones (when no zone_list was given through
// the programming interface) or base->zone_list. 0, or -1 after logging
// why (the list is then empty).
int zones_parse(rc_zones_t *z, const lorv_param_t *base, zones_log_t log, void *opaque);
void zones_free(rc_zones_t *z);
// The zone of display frame n: the last record that contains it (later
// zones win); record 0 when only it does. Null for an empty list.
const rc_zone_t *zones_find(const rc_zones_t *z, int n);
