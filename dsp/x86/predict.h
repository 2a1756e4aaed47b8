// Intra prediction: the x86 upgrades of the tables, one per instruction-set level.
#pragma once
#include "dsp/predict.h"

// Overwrites the 8x8 entries it has forms for; predict_8x8_init calls it
// when the capability word has SSE2.
void predict_8x8_init_sse2(predict8x8_fn_t pf[INTRA_NxN_COUNT]);
// The 16x16 luma forms and the chroma plane forms (either table may be
// null); predict_16x16_init, predict_8x8c_init and predict_8x16c_init call
// them when the capability word has SSE2.
void predict_16x16_init_sse2(predict_fn_t pf[INTRA_16x16_COUNT]);
void predict_chroma_init_sse2(predict_fn_t pf8x8c[INTRA_CHROMA_COUNT], predict_fn_t pf8x16c[INTRA_CHROMA_COUNT]);
