// Transforms: the x86 upgrades of the table, one per instruction-set level.
#pragma once
#include "dsp/dct.h"

// Each overwrites the entries it has a form for; dct_init calls them in
// increasing order for the levels the capability word has.
void dct_init_sse2(dct_function_t *pf);
void dct_init_avx2(dct_function_t *pf);
