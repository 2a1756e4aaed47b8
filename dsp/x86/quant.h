// Quantisation: the x86 upgrades of the table, one per instruction-set level.
#pragma once
#include "dsp/quant.h"

// Each overwrites the entries it has a form for; quant_init calls them in
// increasing order for the levels the capability word has.
void quant_init_sse2(quant_function_t *pf);
void quant_init_avx2(quant_function_t *pf);
