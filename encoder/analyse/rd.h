// Rate-distortion costs of mode decision: the macroblock encoded at a candidate decision, its distortion with the psychovisual term and its rate from the entropy coder's bit count.
#pragma once
#include <stdint.h>

#include "encoder/analyse/analyse.h"

// Clears the per-macroblock caches of the source's psychovisual energies.
void rd_mb_init(analyse_t *a);

// Distortion of the reconstruction in fdec against the source: luma SSD with
// the psychovisual term (when psy-RD is on) plus the chroma SSD weighted by
// the chroma lambda2 offset.
uint64_t rd_distortion(mb_t *mb, analyse_t *a);

// Filters the inner edges (luma and chroma) of the macroblock just encoded
// in fdec as the slice's deblocking will; the edges with the neighbours are
// left for the slice.
void rd_deblock_inner(mb_t *mb);

// The RD cost of the decision in a->d: the macroblock is written into the
// cache, encoded, measured and counted by the slice's entropy coder
// (a->entropy), then its QP is restored. A decision that codes no
// coefficient at the skip motion costs one bit. COST_MAX at most (and for a
// decision the cache cannot hold). `coded` (may be null) receives whether
// the encode coded any coefficient.
int rd_mb_cost(mb_t *mb, analyse_t *a, int *coded);

// Whether the skip prediction in fdec is cheaper than the smallest coded
// macroblock (six bits) by distortion alone.
int rd_skip_by_ssd(mb_t *mb, analyse_t *a);

// The intra candidates whose metric cost is below `bound` (COST_MAX: every
// one measured) get RD costs in place of their metric costs; the others
// become COST_MAX. The chroma mode is chosen first where needed.
void rd_intra_candidates(mb_t *mb, analyse_t *a, int bound);

// RD refinement of the chosen intra type's modes (RD level 2): the chroma
// mode among those within a quarter of the best chroma metric cost; the
// 16x16 mode among those within 9/8 of the chosen one's metric cost; each
// 4x4 block over every mode and each 8x8 block over the modes within 11/8,
// by the block's own RD cost.
void rd_refine_intra(mb_t *mb, analyse_t *a);

// QP-RD (RD level 3): the macroblock's QP stepped up (when it codes
// coefficients) and down, lambda kept, each step by RD cost without the
// psychovisual term and with the delta back that a coded macroblock away
// from its QP costs the next one, stopping after more consecutive failures
// than allowed (one with psy-RD, one more towards the previous macroblock's
// QP); the previous macroblock's QP is always tried. Leaves the best QP in
// the macroblock, and the other transform size when it is no worse there.
void rd_qp(mb_t *mb, analyse_t *a);
