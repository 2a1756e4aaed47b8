// RD refinement of the chosen inter macroblock's vectors.
#pragma once

#include "encoder/analyse/analyse.h"

// RD level 2 and up: every vector of the chosen inter decision in a->d, in
// coding order, by the RD cost of the whole macroblock (me_refine_rd); the
// bi-predicted pairs of B 16x16, 16x8, 8x16 and 8x8 blocks jointly
// (me_refine_bidir with RD). Skip and direct decisions are left as they are.
void rd_refine_inter(mb_t *mb, analyse_t *a);
