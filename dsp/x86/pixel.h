// Pixel metrics: the x86 upgrades of the table, one per instruction-set level.
#pragma once
#include "dsp/pixel.h"

// Each overwrites the entries it has a form for; pixel_init calls them in
// increasing order for the levels the capability word has.
void pixel_init_sse2(pixel_metric_table_t *t);
void pixel_init_avx2(pixel_metric_table_t *t);
