// Explicit weighted-prediction analysis of P frames: scale, denominator and offset per plane from the plane statistics and a low-resolution cost search.
#pragma once
#include "core/frame.h"
#include "encoder/lookahead/cost.h"

// Constants of the search: a plane is left unweighted when its mean moves
// less than WEIGHT_MEAN_TOLERANCE and its deviation ratio differs from 1 by
// less than WEIGHT_EPSILON; a weight is kept only when it brings the cost
// below WEIGHT_ACCEPT times the unweighted one.
#define WEIGHT_EPSILON (1.f / 128)
#define WEIGHT_MEAN_TOLERANCE 0.5f
#define WEIGHT_ACCEPT 0.998f

// Fills fenc->weight[0][0..2], the weights of reference `ref` (an earlier
// frame in display order) for coding fenc. In lookahead mode only luma is
// searched with one offset, and a found luma weight is applied to ref's
// half-resolution plane into the context's weight buffer, which
// fenc->la->weighted_lowres then points at (null otherwise). In decision mode
// luma and, after a luma weight, chroma are searched with three offsets
// each. With weightp -1 (analysis only) the gain of the luma weight is
// recorded in fenc->la->weighted_cost_delta.
void weights_analyse(lowres_search_t *s, lorv_frame_t *fenc, lorv_frame_t *ref, int lookahead_mode);

// Bits of the signed Exp-Golomb code of v.
int weight_se_bits(int v);
