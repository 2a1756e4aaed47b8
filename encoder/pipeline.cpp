// The frame pipeline: input frames, frame types, NAL type, frame_num, POC and DTS, the access unit, slices and frame end.
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/mem.h"
#include "base/osdep.h"
#include "encoder/state.h"
#include "encoder/lookahead/lookahead.h"
#include "encoder/lookahead/lookahead_frame.h"
#include "encoder/lookahead/lowres.h"
#include "encoder/ratecontrol/aq.h"
#include "encoder/ratecontrol/twopass_mbtree.h"
#include "encoder/syntax/sei.h"
#include "encoder/slice.h"
#include "encoder/recon/mbaff.h"
#include "encoder/frame_threads.h"
#include "encoder/threads/threads.h"

// ---- Input ----------------------------------------------------------------------

// The adaptive quantiser's view of the sequence.
static aq_config_t aq_config_of(const lorv_t *h) {
  const lorv_param_t *p = &h->seq.param;
  aq_config_t c = {};
  c.mode = p->aq_mode;
  c.strength = p->aq_strength;
  c.mb_width = h->seq.mb_width;
  c.mb_height = h->seq.mb_height;
  c.chroma_format = h->seq.sps.chroma_format_idc;
  c.interlaced = p->interlaced;
  c.adaptive_mbaff = h->seq.adaptive_mbaff;
  c.have_lowres = h->seq.have_lowres;
  c.pixf = &h->seq.pixf;
  return c;
}

// Copies the caller's picture into a spare frame, numbers it, attaches its QP offsets and hands it
// to the lookahead. On failure the frame goes back to the spares and the caller gets -1.
static int take_picture(lorv_t *h, lorv_picture_t *pic) {
  lorv_param_t *p = &h->seq.param;
  lorv_frame_t *f = frame_pop_spare(&h->pool, 0);
  if (!f) return -1;
  if (frame_copy_picture(h->seq.mcf, p, f, pic) < 0) {
    frame_push_spare(&h->pool, f);
    return -1;
  }
  frame_pad_to_macroblocks(f, p->width, p->height, p->interlaced);
  f->reordered_pts = f->pts;

  f->frame_number = h->input_count++;
  if (f->frame_number == 0) h->first_pts = f->pts;
  // The PTS distance from the first picture to the one numbered bframe_delay. encode takes it off
  // the first DTS values: with a delay of 2 and PTS 0, 100, 200 it is 200.
  if (h->seq.bframe_delay && f->frame_number == h->seq.bframe_delay) h->bframe_delay_time = f->pts - h->first_pts;
  if (p->vfr_input && f->pts <= h->largest_pts) lorv_log(h, LORV_LOG_WARNING, "non-strictly-monotonic PTS\n");
  h->second_largest_pts = h->largest_pts;
  h->largest_pts = f->pts;

  if (f->pic_struct < 0 || f->pic_struct > PIC_STRUCT_TRIPLE) f->pic_struct = PIC_STRUCT_AUTO;
  if (f->pic_struct == PIC_STRUCT_AUTO) {
    int tff = f->param ? f->param->tff : p->tff;
    int interlaced = f->param ? f->param->interlaced : p->interlaced;
    f->pic_struct = interlaced ? (tff ? PIC_STRUCT_TOP_BOTTOM : PIC_STRUCT_BOTTOM_TOP) : PIC_STRUCT_PROGRESSIVE;
  }
  // Per-macroblock QP offsets: adaptive quantisation with the caller's
  // offsets on top, or for the first pass's references the offsets its
  // macroblock-tree wrote; the caller's array is released once they are
  // taken.
  const int tree = p->mbtree && p->stat_read ? mbtree_stats_read(h->rc, f, h->seq.have_lowres) : 1;
  // A positive tree runs the adaptive quantiser, 0 means the offsets came from the first pass's
  // statistics, and a negative value is a failed read.
  if (tree > 0) {
    const aq_config_t aq = aq_config_of(h);
    aq_frame(&aq, f, pic->prop.quant_offsets);
  }
  if (pic->prop.quant_offsets && pic->prop.quant_offsets_free) pic->prop.quant_offsets_free(pic->prop.quant_offsets);
  if (tree < 0) {
    frame_push_spare(&h->pool, f);
    return -1;
  }

  // A later pass codes the first pass's frame types.
  if (p->stat_read && f->type == FRAME_TYPE_AUTO) f->type = ratecontrol_type_of(h->rc, f->frame_number);
  if (h->seq.have_lowres) lowres_build(h->seq.mcf, f, p->bframes);
  // From here on the lookahead holds the frame, so offsets, type and low-resolution planes have to
  // be in place before.
  lookahead_push_frame(h->lookahead, f);
  return 0;
}

// ---- Per-frame set-up -----------------------------------------------------------

// A later pass weights a P frame as the first pass did (its analysis does
// not run on the statistics' frames).
static void weights_from_stats(lorv_t *h, lorv_frame_t *fenc) {
  const ratecontrol_entry_t *e = ratecontrol_entry_of(h->rc, fenc->frame_number);
  // Cleared first, so that an early return or a skipped plane leaves the P frame unweighted there.
  for (int p = 0; p < 3; p++) mc_weight_none(&fenc->weight[0][p]);
  if (!e || e->weight_denom[0] < 0) return;
  for (int p = 0; p < 3; p++) {
    mc_weight_t *w = &fenc->weight[0][p];
    // Luma has a denominator of its own and the two chroma planes share the second.
    const int denom = e->weight_denom[p ? 1 : 0];
    if (denom < 0 || (p && h->seq.sps.chroma_format_idc == 0)) continue;
    w->scale = e->weights[p][0];
    w->offset = e->weights[p][1];
    w->denom = denom;
    h->seq.mcf->weight_cache(h->seq.mcf, w);
  }
}

static int stat_type_of(int slice_type) {
  return slice_type == SLICE_TYPE_I ? STAT_TYPE_I : slice_type == SLICE_TYPE_P ? STAT_TYPE_P : STAT_TYPE_B;
}

// The lookahead's vectors of fenc against reference r in list l: the
// estimate searched them when the frames lie within a mini-GOP's reach.
static const int16_t (*lowres_vectors(const lorv_t *h, const lorv_frame_t *fenc, const lorv_frame_t *r, int l))[2] {
  if (!h->seq.have_lowres || r->orig != r) return nullptr;
  // Distance in input order, positive towards the past for list 0 and towards the future for list
  // 1. Frame 10 against frame 7 in list 0 gives 3, allowed from bframes 2 up and stored at index
  // 2.
  const int d = l == 0 ? fenc->frame_number - r->frame_number : r->frame_number - fenc->frame_number;
  const int bframes = h->seq.param.bframes;
  if (d < 1 || d > bframes + 1 || (l == 1 && !bframes)) return nullptr;
  const int16_t(*mv)[2] = fenc->la->lowres_mv[l][d - 1];
  // 0x7FFF in the first vector marks a field that was not searched.
  return mv && mv[0][0] != 0x7FFF ? mv : nullptr;
}

// The references of the slice as the macroblock layer sees them.
static void bind_references(lorv_t *h, mb_t *mb) {
  mb->ref = mb->ref_view[0];
  for (int l = 0; l < 2; l++) {
    mb->ref_count[l] = mb->ref_count_frame[l] = h->dpb->ref_count[l];
    for (int i = 0; i < h->dpb->ref_count[l] && i < 32; i++) {
      lorv_frame_t *r = h->dpb->fref[l][i];
      mb_ref_t *m = &mb->ref[l][i];
      // Fields set under a condition below, such as the 4:4:4 planes, stay null when it does not
      // hold, instead of keeping the previous frame's pointers.
      memset(m, 0, sizeof(*m));
      // Where a reference has no interpolated plane, its full-sample plane stands in, so the entry
      // is not left null.
      for (int k = 0; k < 4; k++) m->luma[k] = r->filtered[0][k] ? r->filtered[0][k] : r->plane[0];
      for (int p = 0; p < 3; p++) {
        m->plane[p] = r->plane[p];
        m->stride[p] = r->stride[p];
      }
      if (mb->plane_count == 3)
        for (int p = 0; p < 3; p++)
          for (int k = 0; k < 4; k++) m->plane444[p][k] = r->filtered[p][k] ? r->filtered[p][k] : r->plane[p];
      m->poc = r->poc;
      m->frame = r;
      for (int k = 0; k < 4; k++) m->field_planes[k] = r->filtered_field[0][k];
      for (int k = 0; k < 2; k++) m->field_poc[k] = r->poc + r->delta_poc[k];
      m->field_planes[4] = r->plane_field[1];
      if (mb->plane_count == 3 && r->plane_field[0])
        for (int p = 0; p < 3; p++)
          for (int k = 0; k < 4; k++)
            m->field_plane444[p][k] = r->filtered_field[p][k] ? r->filtered_field[p][k] : r->plane_field[p];
      // Duplicates share the identity of the picture they copy.
      int id = i;
      // For entries A, B and a duplicate of A the ids are 0, 1, 0. The first match is enough,
      // because the earlier entry has its id already.
      for (int j = 0; j < i; j++)
        if (h->dpb->fref[l][j]->orig == r->orig) {
          id = mb->ref[l][j].id;
          break;
        }
      m->id = id;
      // The luma weight decides for the whole row: without it the pointer stays null, which stands
      // for no weighting in the chroma planes too.
      m->weight = l == 0 && i < LORV_REF_MAX && frame_weight_is_set(&h->job->fenc->weight[i][0]) ? h->job->fenc->weight[i]
                                                                                                 : nullptr;
      m->lowres_mv = i == 0 ? lowres_vectors(h, h->job->fenc, r, l) : nullptr;
    }
  }
  if (h->seq.param.interlaced) mb_bind_field_references(mb);
  // Direct prediction: the slice's mode and the co-located picture.
  mb->direct_spatial = h->job->sh.direct_spatial_mv_pred;
  mb->direct_8x8_inference = h->seq.sps.direct8x8_inference;
  // Cleared for slices without co-located data, so that no pointers of an earlier B frame remain.
  mb->col_type = nullptr;
  mb->col_field = nullptr;
  if (h->job->slice_type == SLICE_TYPE_B && h->dpb->ref_count[1] > 0) {
    const lorv_frame_t *c = h->dpb->fref[1][0];
    mb->col_type = c->mb_type;
    mb->col_field = c->field;
    const int *col_poc = mb->ref_view[0][1][0].field_poc;
    // Picks the field of the co-located picture nearer in POC, the second on a tie. With mb->poc 4
    // and field POCs 8 and 9 the distances are 4 and 5, giving 0.
    mb->col_parity = abs(col_poc[0] - mb->poc) >= abs(col_poc[1] - mb->poc);
    for (int l = 0; l < 2; l++) {
      mb->col_mv[l] = c->mv[l];
      mb->col_ref[l] = c->ref[l];
      mb->col_ref_count[l] = c->ref_count[l] < LORV_REF_MAX ? c->ref_count[l] : LORV_REF_MAX;
      for (int i = 0; i < mb->col_ref_count[l] && i < 32; i++) mb->col_ref_poc[l][i] = c->ref_poc[l][i];
    }
  }
}

static void bind_frame_planes(lorv_t *h, mb_t *mb, lorv_frame_t *fenc, lorv_frame_t *fdec) {
  for (int p = 0; p < 3; p++) {
    mb->fenc_plane[p] = fenc->plane[p];
    mb->fenc_stride[p] = fenc->stride[p];
    mb->fdec_plane[p] = fdec->plane[p];
    mb->fdec_stride[p] = fdec->stride[p];
  }
  // The macroblock layer gets fdec's own arrays for types, vectors and references, and a later B
  // frame reads them there as its co-located data in bind_references.
  mb_bind_frame(mb, fdec->mb_type, fdec->mb_partition, fdec->mv[0], fdec->mv[1], fdec->ref[0], fdec->ref[1]);
  mb->poc = fdec->poc;
  // The field POCs the slice header gives (the later field one more).
  const int interlaced = h->seq.param.interlaced;
  // With poc 8, top field first gives 8 and 9, bottom field first 9 and 8, and progressive 8 for
  // both.
  mb->field_poc[0] = fdec->poc + (interlaced && !h->seq.param.tff);
  mb->field_poc[1] = fdec->poc + (interlaced && h->seq.param.tff);
}

// Readies one worker for the frame in the job. The reference lists and the slice header have to be
// final, since the bindings read both. bind_frame_planes goes first because bind_references uses
// the mb->poc it sets.
void pipeline_worker_setup(lorv_t *h, slice_worker_t *w) {
  const lorv_param_t *p = &h->seq.param;
  lorv_frame_t *fenc = h->job->fenc, *fdec = h->dpb->fdec;
  bind_frame_planes(h, &w->mb, fenc, fdec);
  bind_references(h, &w->mb);
  analyse_frame_init(&w->analyse);
  if (h->dpb->ref_count[0] > 0) w->analyse.ref0_type_of = h->dpb->fref[0][0]->mb_type;
  if (p->intra_refresh && h->job->slice_type == SLICE_TYPE_P) {
    w->analyse.refresh_col_first = fdec->pir_start_col;
    w->analyse.refresh_col_last = fdec->pir_end_col;
  }
  if (p->nr > 0) {
    // Every worker adds to its own sums; the offsets are the pipeline's.
    w->analyse.nr_sum = w->nr_sum;
    w->analyse.nr_count = w->nr_count;
    w->analyse.nr_offset = h->worker->nr_offset;
  }
  w->analyse.entropy = &w->entropy;
  w->analyse.psy_rd = h->seq.psy_rd_fixed;
  w->mb.psy_trellis = h->seq.psy_trellis_fixed;
}

// The refresh columns of the frame, continued from its first reference.
static void intra_refresh_columns(lorv_t *h, lorv_frame_t *fenc, lorv_frame_t *fdec) {
  const int width = h->seq.mb_width;
  if (h->job->slice_type == SLICE_TYPE_I) {
    fdec->frames_since_pir = 0;
    h->queued_intra_refresh = 0;
    fdec->pir_position = (float)width;
    return;
  }
  if (h->job->slice_type != SLICE_TYPE_P || h->dpb->ref_count[0] < 1) return;
  const lorv_frame_t *ref = h->dpb->fref[0][0];
  // POC advances by 2 per frame, so this is the distance in frames. The sweep moves on by one
  // increment for each of them, so B frames between the two are accounted for.
  const int pocdiff = (fdec->poc - ref->poc) / 2;
  // Columns per frame: a width of 120 with keyint 60 gives 119 / 60 = 1.98. With the floor of 1, a
  // narrow picture finishes its sweep before keyint frames are over.
  float increment = (float)(width - 1) / (float)h->seq.param.keyint;
  if (increment < 1) increment = 1;
  fdec->pir_position = ref->pir_position;
  fdec->frames_since_pir = ref->frames_since_pir + pocdiff;
  // A sweep starts anew after keyint frames, or earlier on request once the last one has reached
  // the right edge.
  if (fdec->frames_since_pir >= h->seq.param.keyint || (h->queued_intra_refresh && fdec->pir_position + 0.5f >= width)) {
    fdec->pir_position = 0;
    fdec->frames_since_pir = 0;
    h->queued_intra_refresh = 0;
    // Set before encode fills the access unit, so that the frame is written as a keyframe though
    // it is a P slice.
    fenc->keyframe_flag = 1;
  }
  // Tracing 1.98 per frame from 0: the first frame covers columns 0 to 2, the next 2 to 4, so
  // neighbouring frames share a column and no gap opens.
  fdec->pir_start_col = (int)(fdec->pir_position + 0.5f);
  fdec->pir_position += increment * pocdiff;
  fdec->pir_end_col = (int)(fdec->pir_position + 0.5f);
  if (fdec->pir_end_col >= width - 1) {
    // Once finished, later frames start at the width, past their end column width - 1, which is an
    // empty range.
    fdec->pir_position = (float)width;
    fdec->pir_end_col = width - 1;
  }
}

// The buffering period of a keyframe takes the buffer level rate control
// holds now.
static void hrd_fullness(lorv_t *h) {
  ratecontrol_hrd_fullness(h->rc, &h->job->initial_cpb_removal_delay, &h->job->initial_cpb_removal_delay_offset);
}

// ---- Frame end ---------------------------------------------------------------------

// The statistics line of the frame just coded.
static void stats_line_of(const lorv_t *h, const lorv_frame_t *fenc, const lorv_frame_t *fdec, stats_line_t *l) {
  const lorv_param_t *p = &h->seq.param;
  const frame_stats_t *s = &h->job->stat_frame;
  memset(l, 0, sizeof(*l));
  l->in = fenc->frame_number;
  l->out = h->job->coded_number;
  const int st = h->job->slice_type;
  l->type = st == SLICE_TYPE_I ? (fdec->poc == 0 ? 'I' : 'i')
            : st == SLICE_TYPE_P ? 'P'
            : fenc->type == FRAME_TYPE_BREF ? 'B' : 'b';
  l->dur = fenc->duration;
  l->cpbdur = fenc->cpb_duration;
  l->q = fdec->qp_avg_rc;
  l->tex = s->bits_texture;
  l->mv = s->bits_inter;
  l->misc = s->bits_misc;
  l->imb = s->mb_count[I_4x4] + s->mb_count[I_8x8] + s->mb_count[I_16x16];
  l->pmb = s->mb_count[P_L0] + s->mb_count[P_8x8] + s->mb_count[B_DIRECT];
  for (int t = B_L0_L0; t <= B_BI_BI; t++) l->pmb += s->mb_count[t];
  l->smb = s->mb_count[P_SKIP] + s->mb_count[B_SKIP];
  l->direct = '-';
  if (st == SLICE_TYPE_B && p->direct == LORV_DIRECT_PRED_AUTO) {
    // direct_score: (temporal, spatial).
    const int fs = s->direct_score[1], ft = s->direct_score[0];
    // The frame's own scores decide first and the running totals break a tie. If these tie too,
    // '-' gives a later pass no preference, and its direct_from_stats stays -1.
    const int ts = h->stat.direct_score[1], tt = h->stat.direct_score[0];
    l->direct = fs > ft ? 's' : fs < ft ? 't' : ts > tt ? 's' : ts < tt ? 't' : '-';
  }
  l->ref_n = h->dpb->ref_count[0] < 32 ? h->dpb->ref_count[0] : 32;
  // Per reference frame: with field macroblocks both fields of a frame
  // count for it, so a later pass orders list 0 by the frames' real use.
  for (int i = 0; i < l->ref_n; i++) l->refs[i] = s->ref0_frame_use[i];
  if (p->weightp >= 1 && st == SLICE_TYPE_P && frame_weight_is_set(&fenc->weight[0][0])) {
    const mc_weight_t *w = fenc->weight[0];
    l->weighted = 1;
    l->luma_denom = w[0].denom;
    l->luma_scale = w[0].scale;
    l->luma_offset = w[0].offset;
    if (frame_weight_is_set(&w[1]) || frame_weight_is_set(&w[2])) {
      l->chroma_weighted = 1;
      // Both chroma planes are written with one denominator. A plane without a weight gets the
      // scale that changes nothing: with denom 6, 1 << 6 = 64 and offset 0.
      l->chroma_denom = frame_weight_is_set(&w[1]) ? w[1].denom : w[2].denom;
      l->u_scale = frame_weight_is_set(&w[1]) ? w[1].scale : 1 << l->chroma_denom;
      l->u_offset = frame_weight_is_set(&w[1]) ? w[1].offset : 0;
      l->v_scale = frame_weight_is_set(&w[2]) ? w[2].scale : 1 << l->chroma_denom;
      l->v_offset = frame_weight_is_set(&w[2]) ? w[2].offset : 0;
    }
  }
}

// Delivers the frame of thread t (the oldest), once it is coded.
static int frame_end(lorv_t *h, frame_thread_t *t, lorv_nal_t **pp_nal, int *pi_nal, lorv_picture_t *pic_out) {
  // Makes t's frame the one that h->job refers to, so it has to come before the job is read here.
  frame_threads_use(h, t);
  if (!h->job->frame_has_output) {
    if (pic_out) pic_out->type = FRAME_TYPE_AUTO;
    return 0;
  }
  // Cleared before delivery, so a frame that fails is not delivered a second time.
  h->job->frame_has_output = 0;
  if (frame_thread_deliver(h, t) < 0) return -1;
  lorv_param_t *p = &h->seq.param;
  lorv_frame_t *fenc = h->job->fenc;
  lorv_frame_t *fdec = h->dpb->fdec;

  if (fenc->mb_info_free && fenc->mb_info) {
    // The caller's array is released once the frame is coded; the null pointer guards against a
    // second release when the frame is reused.
    fenc->mb_info_free(fenc->mb_info);
    fenc->mb_info = nullptr;
  }

  // With frame threads the buffering period of a keyframe is written now,
  // in front of everything but the delimiter and the parameter sets.
  if (h->seq.thread_frames > 1 && fenc->keyframe_flag && h->seq.sps.vui.nal_hrd_present) {
    hrd_fullness(h);
    if (write_buffering_period_late(h) < 0) return -1;
  }

  int frame_size = nal_encapsulate(&h->job->out, 0, p->annexb);
  if (frame_size < 0) return -1;

  // Rate control books the frame; a constant-bitrate buffer that would
  // overflow takes filler.
  const int booked = (frame_size + h->header_bytes_pending) * 8;
  // booked is in bits and takes in header bytes still pending, so 1000 bytes here with 40 pending
  // book 8320. The pending count is cleared afterwards so that they count once.
  const int filler = ratecontrol_end(h->rc, &h->job->rc, booked, &fenc->hrd_timing);
  h->header_bytes_pending = 0;
  if (p->stat_write) {
    stats_line_t line;
    stats_line_of(h, fenc, fdec, &line);
    // Everything of the access unit that is neither residual nor motion,
    // the parameter sets and SEI booked with it included: a later pass
    // plans with the sizes the stream really has.
    line.misc = booked - line.tex - line.mv;
    if (ratecontrol_write_stats(h->rc, &h->job->rc, &line) < 0) return -1;
  }
  if (filler > 0) {
    const int framed = nal_write_filler(&h->job->out, filler, p->slice_max_size, p->annexb);
    if (framed < 0) return -1;
    // Filler counts in the size returned to the caller but not in booked, so the statistics line
    // does not carry it.
    frame_size += framed;
  }

  if (pic_out) {
    pic_out->type = fenc->type;
    pic_out->pic_struct = fenc->pic_struct;
    pic_out->keyframe = fenc->keyframe_flag;
    pic_out->pts = fdec->pts;
    pic_out->dts = fdec->dts;
    if (pic_out->pts < pic_out->dts) lorv_log(h, LORV_LOG_WARNING, "invalid DTS: PTS is less than DTS\n");
    pic_out->opaque = fenc->opaque;
    pic_out->img.csp = fdec->csp;
    pic_out->img.planes = fdec->plane_count;
    for (int i = 0; i < 4; i++) {
      pic_out->img.plane[i] = nullptr;
      pic_out->img.stride[i] = 0;
    }
    for (int i = 0; i < fdec->plane_count && i < 3; i++) {
      // The caller gets pointers to fdec's own planes, not a copy, so it must read them before
      // that frame is reused.
      pic_out->img.plane[i] = fdec->plane[i];
      pic_out->img.stride[i] = fdec->stride[i];
    }
    pic_out->qp_plus_1 = ratecontrol_frame_qp(h->rc, &h->job->rc) + 1;
    pic_out->hrd_timing = fenc->hrd_timing;
  }

  // Statistics.
  frame_result_t r = {};
  // r goes both ways: these fields are inputs, and stats_frame_end puts in the PSNR and SSIM
  // values read further down.
  r.stat_type = stat_type_of(h->job->slice_type);
  r.frame_size = frame_size;
  r.qp_avg = fdec->qp_avg_aq;
  r.duration = fenc->duration_seconds;
  r.bframes_before = fenc->bframes_before;
  r.mb_total = h->seq.mb_count;
  r.direct_spatial = h->job->sh.direct_spatial_mv_pred;
  r.direct_auto = h->job->sh.direct_auto_write;
  if (h->job->slice_type == SLICE_TYPE_P && h->dpb->ref_count[0] > 0) {
    r.weighted[0] = frame_weight_is_set(&fenc->weight[0][0]);
    r.weighted[1] = frame_weight_is_set(&fenc->weight[0][1]) || frame_weight_is_set(&fenc->weight[0][2]);
  }
  const int chroma444 = h->seq.sps.chroma_format_idc == 3;
  stats_frame_end(&h->stat, &h->job->stat_frame, &r, p->psnr, p->ssim, (int64_t)p->width * p->height,
                  h->seq.chroma_h_shift, h->seq.chroma_v_shift, chroma444);

  char msg[81] = "";
  if (p->psnr) {
    if (pic_out) {
      for (int i = 0; i < 3; i++) pic_out->prop.psnr[i] = r.psnr[i];
      pic_out->prop.psnr_avg = r.psnr_avg;
    }
    snprintf(msg, sizeof(msg), " PSNR Y:%5.2f U:%5.2f V:%5.2f", r.psnr[0], r.psnr[1], r.psnr[2]);
  }
  if (p->ssim) {
    if (pic_out) pic_out->prop.ssim = r.ssim;
    size_t len = strlen(msg);
    // Appended behind the PSNR text, if there is one; the size passed shrinks by len so the 81
    // bytes are not overrun.
    snprintf(msg + len, sizeof(msg) - len, " SSIM Y:%.5f", r.ssim);
  }
  {
    const frame_stats_t *s = &h->job->stat_frame;
    int intra = s->mb_count[I_4x4] + s->mb_count[I_8x8] + s->mb_count[I_16x16] + s->mb_count[I_PCM];
    int skip = s->mb_count[P_SKIP] + s->mb_count[B_SKIP];
    int inter = h->seq.mb_count - intra - skip;
    char type = h->job->slice_type == SLICE_TYPE_I ? 'I' : h->job->slice_type == SLICE_TYPE_P ? 'P' : 'B';
    lorv_log(h, LORV_LOG_DEBUG,
             "frame=%4d QP=%.2f NAL=%d Slice:%c Poc:%-3d I:%-4d P:%-4d SKIP:%-4d size=%d bytes%s\n",
             h->frame_counter, fdec->qp_avg_aq, h->job->nal_ref_idc, type, fdec->poc, intra, inter, skip, frame_size, msg);
  }

  // Noise-reduction offsets for the next frames, from the coefficients of
  // the blocks denoised so far.
  if (p->nr > 0)
    for (int c = 0; c < NR_CATEGORY_COUNT; c++)
      nr_update_offsets(p->nr, c == NR_LUMA_8x8 || c == NR_CHROMA_8x8 ? 64 : 16, h->worker->nr_sum[c], &h->worker->nr_count[c],
                        h->worker->nr_offset[c]);

  reference_release_duplicates(h->dpb, &h->pool);

  // A dump that misses a frame is not what the user asked for: the call
  // fails (after the frame's own bookkeeping) rather than going on quietly.
  int dump_failed = 0;
  if (p->dump_yuv &&
      stats_dump_frame(p->dump_yuv, fenc->frame_number, p->width, p->height, h->seq.sps.chroma_format_idc, fdec->plane,
                       fdec->stride) < 0) {
    lorv_log(h, LORV_LOG_ERROR, "dump_yuv: can't write to %s\n", p->dump_yuv);
    dump_failed = 1;
  }

  // The source frame goes back after the dump and the statistics, which still read it. Clearing
  // the job's pointer keeps it from being handed back twice.
  frame_push_spare(&h->pool, fenc);
  h->job->fenc = nullptr;

  if (pp_nal) *pp_nal = h->job->out.nal;
  if (pi_nal) *pi_nal = h->job->out.nal_count;
  h->job->out.nal_count = 0;
  return dump_failed ? -1 : frame_size;
}

// ---- The call -------------------------------------------------------------------------

// A frame taken for coding that cannot be coded goes back to the spares (the
// call fails; a later call must not find it in the job and lose it).
static int drop_frame(lorv_t *h, lorv_frame_t *fenc) {
  h->job->fenc = nullptr;
  frame_push_spare(&h->pool, fenc);
  return -1;
}

static int encode(lorv_t *h, lorv_nal_t **pp_nal, int *pi_nal, lorv_picture_t *pic_in, lorv_picture_t *pic_out);

int lorv_encoder_encode(lorv_t *h, lorv_nal_t **pp_nal, int *pi_nal, lorv_picture_t *pic_in,
                        lorv_picture_t *pic_out) {
  const int64_t start = lorv_mdate();
  const int r = encode(h, pp_nal, pi_nal, pic_in, pic_out);
  if (h) h->times.caller += lorv_mdate() - start;
  return r;
}

static int encode(lorv_t *h, lorv_nal_t **pp_nal, int *pi_nal, lorv_picture_t *pic_in, lorv_picture_t *pic_out) {
  if (pi_nal) *pi_nal = 0;
  if (pp_nal) *pp_nal = h ? h->job->out.nal : nullptr;
  if (!h) return -1;
  lorv_param_t *p = &h->seq.param;
  h->intra_refresh_cpb_offset = h->next_intra_refresh_cpb_offset;

  if (pic_in) {
    if (take_picture(h, pic_in) < 0) return -1;
    // Pictures are collected until the delay is covered. With frame_delay 5 and one frame thread,
    // the first five calls return 0 and the sixth starts coding.
    if (h->input_count <= h->seq.frame_delay + 1 - h->seq.thread_frames) {
      if (pic_out) pic_out->type = FRAME_TYPE_AUTO;
      return 0;
    }
  } else {
    // A null picture means the input has ended, and the frames still held are to be given out.
    lookahead_flush(h->lookahead);
  }

  frame_thread_t *oldest;
  frame_thread_t *current = frame_threads_rotate(h, &oldest);
  h->frame_counter++;
  // The lookahead gives out frames in batches, and it is asked again when the last batch has been
  // used up.
  if (!h->pool.current[0]) {
    const int64_t start = lorv_mdate();
    lookahead_take_frames(h->lookahead, h->pool.current);
    h->times.lookahead_wait += lorv_mdate() - start;
  }
  // No frame is left to code, but the threads may still hold some: such calls deliver the oldest.
  if (!h->pool.current[0]) return frame_end(h, oldest, pp_nal, pi_nal, pic_out);

  lorv_frame_t *fenc = frame_shift(h->pool.current);
  h->job->fenc = fenc;
  h->job->coded_number = h->frame_counter;
  if (h->frame_counter == h->seq.thread_frames - 1) h->reordered_pts_delay = fenc->reordered_pts;
  // A zone with settings of its own (or the way back out of one).
  if (const lorv_param_t *zp = ratecontrol_zone_settings(h->rc, fenc->frame_number)) {
    lorv_param_t copy = *zp;
    if (lorv_encoder_reconfig(h, &copy) < 0) return drop_frame(h, fenc);
  }
  if (fenc->param) {
    lorv_param_t *fp = fenc->param;
    // Detached from the frame before use and freed whether or not the change succeeds, so the
    // settings are released once. Coming after the zone, a frame's own settings win.
    fenc->param = nullptr;
    int r = lorv_encoder_reconfig(h, fp);
    if (fp->param_free) fp->param_free(fp);
    if (r < 0) return drop_frame(h, fenc);
  }

  // References.
  if (reference_update(h->dpb, &h->pool, h->seq.thread_frames) < 0) return drop_frame(h, fenc);
  lorv_frame_t *fdec = h->dpb->fdec;
  // -1 says that no row of the new frame is ready, whatever the buffer held before.
  frame_progress_publish(fdec, -1);

  // Without a usable reference nothing can be predicted, so the frame turns into an IDR. This must
  // come before the POC and the coding type are derived, as both depend on it.
  if (!FRAME_TYPE_IS_INTRA(fenc->type) && reference_usable_count(h->dpb) == 0) {
    fenc->type = FRAME_TYPE_IDR;
    fenc->keyframe_flag = 1;
  }
  if (fenc->keyframe_flag) h->last_keyframe = fenc->frame_number;
  if (fenc->type == FRAME_TYPE_IDR) {
    h->frame_num = 0;
    h->last_idr = fenc->frame_number;
  }
  dpb_frame_start(h->dpb);
  fenc->poc = fdec->poc = frame_poc(fenc->frame_number, h->last_idr);

  frame_coding_t coding = frame_coding_of_type(fenc->type, p->b_pyramid);
  h->job->nal_type = coding.nal_type;
  h->job->nal_ref_idc = coding.ref_idc;
  h->job->slice_type = coding.slice_type;
  switch (fenc->type) {
    case FRAME_TYPE_IDR:
      reference_reset(h->dpb, &h->pool);
      h->last_open_gop_poc = -1;
      break;
    case FRAME_TYPE_I:
      reference_hierarchy_reset(h->dpb, &h->pool, p, h->pool.current, h->job->slice_type, h->frame_num,
                                h->last_open_gop_poc);
      // Stored after the reset, which still needs the POC of the previous open-GOP keyframe. The
      // value stays through B frames, referenced or not, until the next I, P or IDR frame replaces
      // it.
      h->last_open_gop_poc = p->open_gop && fenc->keyframe_flag ? fenc->poc : -1;
      break;
    case FRAME_TYPE_P:
      reference_hierarchy_reset(h->dpb, &h->pool, p, h->pool.current, h->job->slice_type, h->frame_num,
                                h->last_open_gop_poc);
      h->last_open_gop_poc = -1;
      break;
    case FRAME_TYPE_BREF:
      reference_hierarchy_reset(h->dpb, &h->pool, p, h->pool.current, h->job->slice_type, h->frame_num,
                                h->last_open_gop_poc);
      break;
    default: break;
  }

  fdec->type = fenc->type;
  fdec->frame_number = fenc->frame_number;
  fdec->pts = fenc->pts;
  fenc->kept_as_ref = fdec->kept_as_ref = h->job->nal_ref_idc != NAL_PRIORITY_DISPOSABLE && p->keyint > 1;
  if (h->seq.bframe_delay) {
    // A ring of d entries: the read slot and the write slot are the same, so reading has to come
    // first. With d = 2, frame 5 gets the PTS stored by frame 3 in slot 1 and leaves its own for
    // frame 7. The first frames take their own PTS less bframe_delay_time.
    int d = h->seq.bframe_delay;
    if (h->frame_counter > d)
      fdec->dts = h->bframe_delay_pts[(h->frame_counter - d) % d];
    else
      fdec->dts = fenc->reordered_pts - h->bframe_delay_time;
    h->bframe_delay_pts[h->frame_counter % d] = fenc->reordered_pts;
  } else {
    fdec->dts = fenc->reordered_pts;
  }
  if (fenc->type == FRAME_TYPE_IDR) h->last_idr_pts = fenc->pts;

  if (p->stat_read && p->weightp >= LORV_WEIGHTP_SIMPLE && h->job->slice_type == SLICE_TYPE_P)
    weights_from_stats(h, fenc);
  if (reference_build_lists(h->dpb, &h->pool, p, fenc, h->job->slice_type, h->frame_num) < 0) return -1;
  // Reordered before the refresh columns, rate control and the slice header read the lists, since
  // they depend on which frame is entry 0.
  if (p->stat_read && h->job->slice_type != SLICE_TYPE_I)
    if (const ratecontrol_entry_t *e = ratecontrol_entry_of(h->rc, fenc->frame_number))
      reference_order_by_use(h->dpb, fdec, e->ref_counts, e->ref_count_n, h->job->slice_type);

  // Periodic intra refresh: a column of intra macroblocks sweeps the
  // picture from left to right over keyint frames.
  if (p->intra_refresh) intra_refresh_columns(h, fenc, fdec);

  // Non-slice units of the access unit.
  nal_output_reset(&h->job->out);
  h->job->out.nalu_opaque = fenc->opaque;
  access_unit_t au = {};
  au.slice_type = h->job->slice_type;
  au.frame_type = fenc->type;
  au.keyframe = fenc->keyframe_flag;
  au.idr = fenc->type == FRAME_TYPE_IDR;
  au.frame_number = fenc->frame_number;
  au.pic_struct = fenc->pic_struct;
  au.cpb_delay = fenc->cpb_delay;
  au.dpb_delay = fenc->dpb_output_delay;
  au.extra_sei = &fenc->extra_sei;
  // The result is in bytes; rate control gets it in bits below. hrd_fullness is passed along so
  // that the writer can fetch the buffer levels itself.
  const int overhead = write_access_unit_units(h, &au, hrd_fullness);
  if (overhead < 0) return -1;
  // Takes effect with the next call, which copies it to intra_refresh_cpb_offset at its start, so
  // this keyframe is still planned with the old offset.
  if (fenc->keyframe_flag && p->intra_refresh) h->next_intra_refresh_cpb_offset = fenc->cpb_delay;

  // The frame QP.
  {
    rc_frame_in_t rin = {};
    rin.fenc = fenc;
    rin.fdec = fdec;
    rin.slice_type = h->job->slice_type;
    rin.ref0 = h->dpb->ref_count[0] > 0 ? h->dpb->fref[0][0] : nullptr;
    rin.ref1 = h->dpb->ref_count[1] > 0 ? h->dpb->fref[1][0] : nullptr;
    rin.overhead_bits = overhead * 8;
    rin.vfr = p->vfr_input;
    rin.elapsed_ticks = fenc->reordered_pts - h->reordered_pts_delay;
    rin.cpb_delay_offset = h->intra_refresh_cpb_offset;
    // Frames of the other frame threads not delivered yet, oldest first.
    const rc_frame_t *in_flight[LORV_THREAD_MAX];
    for (int k = 1; k < h->seq.thread_frames; k++) {
      const frame_thread_t *t = h->thread[(h->thread_phase + k) % h->seq.thread_frames];
      if (t->job.frame_has_output) in_flight[rin.in_flight_count++] = &t->job.rc;
    }
    // in_flight lives on the stack, so rate control may use the pointer during the call below but
    // must not keep it.
    rin.in_flight = in_flight;
    ratecontrol_begin_frame(h->rc, &h->job->rc, &rin);
    h->job->frame_qp = h->job->rc.frame_qp_int;
  }
  if (h->dpb->ref_count[0] > 0) fdec->poc_l0ref0 = h->dpb->fref[0][0]->poc;

  // Slice header.
  slice_init_t in = {};
  in.param = p;
  in.sps = &h->seq.sps;
  in.pps = &h->seq.pps;
  in.slice_type = h->job->slice_type;
  // -1 stands for a frame that is not an IDR. The id flips after each IDR, so two IDR pictures in
  // a row carry different values, as H.264 demands.
  in.idr_pic_id = fenc->type == FRAME_TYPE_IDR ? h->idr_pic_id : -1;
  in.frame_num = h->frame_num;
  in.global_qp = h->job->frame_qp;
  in.qp_constant = !ratecontrol_varies_qp(h->rc);
  // The order is swapped here: the statistics hold (temporal, spatial), the slice header takes
  // spatial first.
  in.direct_score[0] = h->stat.direct_score[1];
  in.direct_score[1] = h->stat.direct_score[0];
  // -1 means no word from the first pass, 1 spatial and 0 temporal.
  in.direct_from_stats = -1;
  if (const ratecontrol_entry_t *e = h->job->rc.entry)
    if (e->direct_mode == 's' || e->direct_mode == 't') in.direct_from_stats = e->direct_mode == 's';
  slice_header_init(&h->job->sh, &in, h->dpb, fenc, fdec);
  h->job->rc.ref_rows_ahead = h->seq.thread_frames > 1 ? frame_thread_rows_ahead(p, h->job->sh.mbaff) : 0;
  if (fenc->type == FRAME_TYPE_IDR) h->idr_pic_id ^= 1;
  // Raised after the header took the old value, and just for reference frames, so a disposable
  // frame leaves the number for its successor unchanged.
  if (h->job->nal_ref_idc != NAL_PRIORITY_DISPOSABLE) h->frame_num++;

  // The macroblock layer.
  memset(&h->job->stat_frame, 0, sizeof(h->job->stat_frame));
  pipeline_worker_setup(h, h->worker);

  h->job->fdec = h->dpb->fdec;
  // Set before coding starts and taken back on failure, because frame_end goes by this flag when
  // it decides whether a thread has a frame to deliver.
  h->job->frame_has_output = 1;
  if (frame_thread_code(h, current) < 0) {
    h->job->frame_has_output = 0;
    return -1;
  }
  // With several frame threads this delivers an earlier frame than the one just started, so the
  // output lags behind the coding.
  return frame_end(h, oldest, pp_nal, pi_nal, pic_out);
}

int lorv_encoder_delayed_frames(lorv_t *h) {
  if (!h) return 0;
  // Frames wait in three places: in the lookahead, in the batch taken from it, and in the frame
  // threads. A caller can go on passing null pictures until this is 0.
  return lookahead_frames_held(h->lookahead) + frame_list_count(h->pool.current) + frame_threads_pending(h);
}
