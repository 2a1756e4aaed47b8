// Rate control's record of a frame: created and freed with the frame through
// the hooks of the frame pool's configuration.
#include "encoder/ratecontrol/ratecontrol_frame.h"

#include "base/mem.h"

namespace {

// Also undoes a partly failed attach, so lorv_free has to accept null row arrays; clearing f->rc
// makes a repeated call return early.
void ratecontrol_frame_detach(lorv_frame_t *f) {
  ratecontrol_frame_t *rc = f->rc;
  if (!rc) return;
  lorv_free(rc->row_satd);
  lorv_free(rc->row_bits);
  lorv_free(rc->row_qp);
  lorv_free(rc->row_qscale);
  lorv_free(rc);
  f->rc = nullptr;
}

int ratecontrol_frame_attach(lorv_frame_t *f, const frame_config_t *c, int) {
  ratecontrol_frame_t *rc = (ratecontrol_frame_t *)lorv_calloc(sizeof(ratecontrol_frame_t));
  if (!rc) return -1;
  // Linked before the row arrays are allocated, because the failure path below finds the record
  // through f->rc.
  f->rc = rc;
  const size_t rows = (size_t)c->mb_height;
  // Row arrays start uninitialised, so write a row before reading it.
  rc->row_satd = (int *)lorv_malloc(rows * sizeof(int));
  rc->row_bits = (int *)lorv_malloc(rows * sizeof(int));
  rc->row_qp = (float *)lorv_malloc(rows * sizeof(float));
  rc->row_qscale = (float *)lorv_malloc(rows * sizeof(float));
  if (!rc->row_satd || !rc->row_bits || !rc->row_qp || !rc->row_qscale) {
    ratecontrol_frame_detach(f);
    return -1;
  }
  // Zeroed memory would read as a set value of 0.
  rc->lookahead_coded_fields = -1;
  rc->lookahead_cpb_delay = -1;
  return 0;
}

}  // namespace

// The header's extern declaration gives this const external linkage; without it C++ would keep it
// local.
const frame_hooks_t ratecontrol_frame_hooks = {ratecontrol_frame_attach, ratecontrol_frame_detach, nullptr};
