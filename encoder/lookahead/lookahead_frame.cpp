// The lookahead's record of a frame: created, reset and freed with the frame
// through the hooks of the frame pool's configuration.
#include "encoder/lookahead/lookahead_frame.h"

#include <string.h>

#include "base/mem.h"

namespace {

void lookahead_frame_detach(lorv_frame_t *f) {
  lookahead_frame_t *la = f->la;
  if (!la) return;
  lorv_free(la->buffer_lowres);
  for (int l = 0; l < 2; l++)
    for (int d = 0; d <= LORV_BFRAME_MAX; d++) {
      lorv_free(la->lowres_mv[l][d]);
      lorv_free(la->lowres_mv_cost[l][d]);
    }
  for (int i = 0; i < LORV_BFRAME_MAX + 2; i++)
    for (int j = 0; j < LORV_BFRAME_MAX + 2; j++) {
      lorv_free(la->row_cost[i][j]);
      lorv_free(la->mb_cost[i][j]);
    }
  lorv_free(la->propagate_cost);
  lorv_free(la->inv_qscale_factor);
  lorv_free(la->qp_offset);
  lorv_free(la->qp_offset_aq);
  lorv_free(la);
  f->la = nullptr;
}

// Every frame gets the record; input frames get the half-resolution planes
// and cost arrays when the lookahead needs them, and the quantiser offsets
// with adaptive quantisation.
int lookahead_frame_attach(lorv_frame_t *f, const frame_config_t *c, int is_recon) {
  lookahead_frame_t *la = (lookahead_frame_t *)lorv_calloc(sizeof(lookahead_frame_t));
  if (!la) return -1;
  f->la = la;
  if (is_recon) return 0;

  const size_t mb_count = (size_t)c->mb_width * (size_t)c->mb_height;
  const size_t rows = (size_t)c->mb_height;
  const int bframes = c->bframes < 0 ? 0 : c->bframes > LORV_BFRAME_MAX ? LORV_BFRAME_MAX : c->bframes;
  if (c->have_lowres) {
    la->lowres_width = 8 * c->mb_width;
    la->lowres_lines = 8 * c->mb_height;
    la->lowres_stride = frame_plane_stride(c->cpu, la->lowres_width + 2 * FRAME_PAD_LOWRES);
    size_t plane_size = (size_t)la->lowres_stride * (size_t)(la->lowres_lines + 2 * FRAME_PAD_LOWRES);
    size_t offset = (size_t)la->lowres_stride * FRAME_PAD_LOWRES + FRAME_PAD_LOWRES;
    la->buffer_lowres = (uint8_t *)lorv_malloc(4 * plane_size);
    if (!la->buffer_lowres) goto fail;
    for (int i = 0; i < 4; i++) la->lowres[i] = la->buffer_lowres + plane_size * (size_t)i + offset;

    for (int l = 0; l < (bframes ? 2 : 1); l++)
      for (int d = 0; d <= bframes; d++) {
        la->lowres_mv[l][d] = (int16_t(*)[2])lorv_calloc(mb_count * sizeof(int16_t[2]));
        la->lowres_mv_cost[l][d] = (int *)lorv_malloc(mb_count * sizeof(int));
        if (!la->lowres_mv[l][d] || !la->lowres_mv_cost[l][d]) goto fail;
      }
    for (int i = 0; i <= bframes + 1; i++)
      for (int j = 0; j <= bframes + 1; j++) {
        la->row_cost[i][j] = (int *)lorv_malloc(rows * sizeof(int));
        la->mb_cost[i][j] = (uint16_t *)lorv_malloc((mb_count + 3) * sizeof(uint16_t));
        if (!la->row_cost[i][j] || !la->mb_cost[i][j]) goto fail;
      }
    la->intra_cost = la->mb_cost[0][0];
    memset(la->intra_cost, 0xFF, (mb_count + 3) * sizeof(uint16_t));
    la->propagate_cost = (uint16_t *)lorv_malloc((mb_count + 7) * sizeof(uint16_t));
    if (!la->propagate_cost) goto fail;
    if (c->aq_mode > 0) {
      la->inv_qscale_factor = (uint16_t *)lorv_calloc((mb_count + 3) * sizeof(uint16_t));
      if (!la->inv_qscale_factor) goto fail;
    }
  }
  if (c->aq_mode > 0) {
    la->qp_offset = (float *)lorv_malloc(mb_count * sizeof(float));
    la->qp_offset_aq = (float *)lorv_malloc(mb_count * sizeof(float));
    if (!la->qp_offset || !la->qp_offset_aq) goto fail;
  }
  return 0;

fail:
  lookahead_frame_detach(f);
  return -1;
}

// A frame taken for a new use: its intra costs are stale, it may be a scene
// cut until the decision says otherwise, and it has no weighted costs.
void lookahead_frame_reset(lorv_frame_t *f) {
  lookahead_frame_t *la = f->la;
  if (!la) return;
  la->intra_done = 0;
  la->scenecut_flag = 1;
  for (int i = 0; i < LORV_BFRAME_MAX + 2; i++) la->weighted_cost_delta[i] = 0.f;
}

}  // namespace

const frame_hooks_t lookahead_frame_hooks = {lookahead_frame_attach, lookahead_frame_detach, lookahead_frame_reset};
