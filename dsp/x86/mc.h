// Motion compensation: the x86 upgrades of the table, one per instruction-set level.
#pragma once
#include "dsp/mc.h"

// Each overwrites the entries it has a form for; mc_init calls them in
// increasing order for the levels the capability word has.
void mc_init_sse2(mc_function_t *pf);
void mc_init_avx2(mc_function_t *pf);
