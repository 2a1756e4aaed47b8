// Deblocking: the x86 upgrades of the table, one per instruction-set level.
#pragma once
#include "dsp/deblock.h"

// Overwrites the entries it has a form for; deblock_init calls it when the
// capability word has SSE2.
void deblock_init_sse2(deblock_function_t *pf);
