// Intra prediction: the x86 upgrades of the tables, one per instruction-set level.
#pragma once
#include "dsp/predict.h"

// Overwrites the 8x8 entries it has forms for; predict_8x8_init calls it
// when the capability word has SSE2.
void predict_8x8_init_sse2(predict8x8_fn_t pf[INTRA_NxN_COUNT]);
