// Built-in defaults of the parameter block and the picture record, and the default log function.
#include <stdio.h>
#include <string.h>

#include "api/lorv.h"
#include "api/param_internal.h"
#include "base/log.h"
#include "dsp/cpu.h"

// Gives a parameter block its starting values, clears a picture record and routes log messages.
// lorv_param_default zeroes the whole block before it assigns fields, so it has to run before any
// setting is changed. It also installs lorv_log_default as the callback with level LORV_LOG_INFO.
// Those same fields later steer param_vlog, which filters by level first and then picks one sink.
void lorv_log_default(void *priv, int level, const char *fmt, va_list args) {
  (void)priv;
  lorv_log_vwrite("lorv", level, fmt, args);
}

void param_vlog(const lorv_param_t *param, int level, const char *fmt, va_list args) {
  // Smaller levels are more severe: with log_level 2 (info), levels 0 to 2 pass and debug (3) is
  // dropped, while LORV_LOG_NONE (-1) drops errors too.
  if (level > param->log_level) return;
  if (param->log_callback)
    param->log_callback(param->log_private, level, fmt, args);
  else
    lorv_log_default(nullptr, level, fmt, args);
}

void lorv_param_default(lorv_param_t *param) {
  // Fields not assigned below stay zero or null, such as bitrate, vbv_maxrate and zones.
  // owned_strings is cleared too, so a block being reused needs lorv_param_cleanup first, while
  // its list can still be reached.
  memset(param, 0, sizeof(*param));

  // general
  param->cpu = detect_capabilities();
  param->threads = 0;
  param->lookahead_threads = 0;
  param->deterministic = 1;
  param->sync_lookahead = -1;

  // video
  param->csp = LORV_CSP_I420;
  param->level_idc = -1;
  param->nal_hrd = LORV_NAL_HRD_NONE;

  // VUI
  param->videoformat = 5;  // undef
  param->fullrange = -1;
  param->colorprim = 2;  // undef
  param->transfer = 2;   // undef
  param->colormatrix = -1;
  param->chromaloc = 0;

  // frame
  param->ref = 3;
  param->keyint = 250;
  param->keyint_min = 0;
  param->scenecut = 40;
  param->bframes = 3;
  param->b_adapt = LORV_B_ADAPT_FAST;
  param->b_pyramid = LORV_B_PYRAMID_NORMAL;
  param->deblock = 1;
  param->cabac = 1;
  param->cqm = LORV_CQM_FLAT;
  // An option such as cqm4iy fills one matrix and switches cqm to custom, so the other matrices
  // must already hold coefficients in the 1..255 range that read_matrix accepts.
  memset(param->cqm_4iy, 16, sizeof(param->cqm_4iy));
  memset(param->cqm_4py, 16, sizeof(param->cqm_4py));
  memset(param->cqm_4ic, 16, sizeof(param->cqm_4ic));
  memset(param->cqm_4pc, 16, sizeof(param->cqm_4pc));
  memset(param->cqm_8iy, 16, sizeof(param->cqm_8iy));
  memset(param->cqm_8py, 16, sizeof(param->cqm_8py));
  memset(param->cqm_8ic, 16, sizeof(param->cqm_8ic));
  memset(param->cqm_8pc, 16, sizeof(param->cqm_8pc));

  // log
  param->log_callback = lorv_log_default;
  param->log_private = NULL;
  param->log_level = LORV_LOG_INFO;

  // analysis
  param->analyse_intra = LORV_ANALYSE_I4x4 | LORV_ANALYSE_I8x8;
  param->analyse_inter = LORV_ANALYSE_I4x4 | LORV_ANALYSE_I8x8 | LORV_ANALYSE_PSUB16x16 | LORV_ANALYSE_BSUB16x16;
  param->dct8x8 = 1;
  param->weightp = LORV_WEIGHTP_SMART;
  param->weightb = 1;
  param->direct = LORV_DIRECT_PRED_SPATIAL;
  param->me = LORV_ME_HEX;
  param->me_range = 16;
  param->mv_range = -1;
  param->mv_range_thread = -1;
  param->subme = 7;
  param->chroma_me = 1;
  param->mixed_refs = 1;
  param->trellis = 1;
  param->fast_pskip = 1;
  param->dct_decimate = 1;
  param->psy_rd = 1.0f;
  param->psy_trellis = 0.0f;
  param->psy = 1;
  param->deadzone_inter = 21;
  param->deadzone_intra = 11;

  // rate control
  param->rc_method = LORV_RC_CRF;
  param->qp = 23;
  param->qpmin = 0;
  param->qpmax = LORV_QP_MAX;
  param->qpstep = 4;
  param->crf = 23.0f;
  param->crf_max = 0.0f;
  param->ratetol = 1.0f;
  param->vbv_init = 0.9f;
  param->ipratio = 1.4f;
  param->pbratio = 1.3f;
  param->aq_mode = LORV_AQ_VARIANCE;
  param->aq_strength = 1.0f;
  param->mbtree = 1;
  param->rc_lookahead = 40;
  // The defaults point at constant text; lorv_param_parse replaces them
  // with copies of its own, and the encoder copies them at open.
  param->psz_stat_out = (char *)"lorv_2pass.log";
  param->psz_stat_in = (char *)"lorv_2pass.log";
  param->qcomp = 0.6f;
  param->qblur = 0.5f;
  param->cplxblur = 20.0f;

  // stream
  param->frame_packing = -1;
  param->repeat_headers = 1;
  param->annexb = 1;

  // timing
  param->vfr_input = 1;
  param->fps_num = 25;
  param->fps_den = 1;
  param->tff = 1;
}

// Zero is the automatic value of type, qp_plus_1 and pic_struct; csp becomes LORV_CSP_NONE.
void lorv_picture_init(lorv_picture_t *pic) { memset(pic, 0, sizeof(*pic)); }
