// Steps the P and B inter decisions share: 16x16 predictions and candidates, search set-up, transform size, the intra comparison.
#pragma once
#include <stdint.h>

#include "encoder/analyse/analyse.h"

namespace analyse_inter {

// A 16x16 luma prediction: its block and row stride (which may point into
// the reference).
struct pred16_t {
  alignas(16) uint8_t buf[16 * 16];
  const uint8_t *pix;
  intptr_t stride;
};

// Copies a prediction; one held in the source's own buffer moves into the
// copy's.
void copy_pred(pred16_t *dst, const pred16_t *src);
// The four luma planes of reference r at offset off; a half-sample plane the
// reference lacks (no sub-sample search) is the full-sample plane. The
// full-sample plane is always there.
void ref_planes(const mb_ref_t *r, intptr_t off, uint8_t *planes[4]);
// The 16x16 prediction of reference `ref` of `list` at vector (mvx, mvy).
void predict16x16(const mb_t *mb, int list, int ref, int mvx, int mvy, pred16_t *p);
// Without a search context: the predicted and the zero vector of one
// reference, and the best over the other references of a list.
void search16x16(const mb_t *mb, const analyse_t *a, int list, int ref, mb_motion_t *m, pred16_t *pred);
void search_list(const mb_t *mb, const analyse_t *a, int list, mb_motion_t *best, pred16_t *best_pred);
// Sets up the search of the block of 4x4 blocks at (bx, by) of size `pixel`
// (w x h in 4x4 blocks) against reference `ref` of `list`, with its
// predicted vector from the cache.
void me_setup_list(const mb_t *mb, const analyse_t *a, int list, int ref, int pixel, int bx, int by, int w, int h,
                   me_result_t *m);
// A search result as the decision keeps it.
void keep_result(mb_motion_t *o, const me_result_t *m);
// Whether the inter prediction p is better coded with the 8x8 transform.
int choose_transform(const mb_t *mb, const pred16_t *p);
// Intra candidates against the inter cost `inter`, then the final choice
// between the inter candidate and the intra ones.
void intra_against(mb_t *mb, analyse_t *a, int inter);
void choose_final(analyse_t *a);

}  // namespace analyse_inter
