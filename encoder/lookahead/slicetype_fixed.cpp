// Frame types by a fixed pattern: keyframes at the keyframe interval, runs of B-frames closed by P frames, forced types kept where they fit; coded order, frame timing and HRD delays.
#include "encoder/lookahead/slicetype_fixed.h"

void slicetype_fixed_init(slicetype_fixed_t *st, int keyint, int64_t prev_duration) {
  st->last_keyframe = -keyint;
  st->prev_duration = prev_duration;
  st->displayed_fields = 0;
  st->last_counted = -1;
  st->cpb_delay = 0;
  st->coded_fields = 0;
  st->next_coded_number = 0;
}

int slicetype_pic_struct_fields(int pic_struct) {
  static const int fields[10] = {0, 2, 1, 1, 2, 2, 3, 3, 4, 6};
  return pic_struct >= 0 && pic_struct < 10 ? fields[pic_struct] : 0;
}

static const char *const pyramid_names[3] = {"none", "strict", "normal"};

// Duration, field count and seconds of pending frame i.
static void frame_timing(slicetype_fixed_t *st, const lorv_param_t *param, const sps_t *sps,
                         lorv_frame_t *const *pending, int count, int i) {
  lorv_frame_t *f = pending[i];
  const lorv_frame_t *next = i + 1 < count ? pending[i + 1] : nullptr;
  int64_t duration;
  if (param->vfr_input)
    duration = next ? 2 * (next->pts - f->pts) : st->prev_duration;
  else
    duration = slicetype_pic_struct_fields(f->pic_struct);
  st->prev_duration = duration;
  f->duration = duration;
  f->duration_seconds =
      sps->vui.time_scale ? (float)((double)duration * sps->vui.num_units_in_tick / sps->vui.time_scale) : 0.f;
  if (f->frame_number > st->last_counted && (next || !param->vfr_input)) {
    f->field_count = st->displayed_fields;
    st->displayed_fields += duration;
    st->last_counted = f->frame_number;
  } else if (param->vfr_input && !next) {
    f->field_count = st->displayed_fields;
  }
}

int slicetype_fixed_next(slicetype_fixed_t *st, const lorv_param_t *param, const sps_t *sps,
                         lorv_frame_t *const *pending, int count, int flush, lorv_frame_t **out,
                         void (*log)(void *opaque, const char *fmt, ...), void *opaque) {
  const int max_b = param->bframes < 0 ? 0 : param->bframes > LORV_BFRAME_MAX ? LORV_BFRAME_MAX : param->bframes;
  // A whole mini-GOP, and with variable frame rate the frame after it
  // (its timestamp gives the last frame's duration).
  if (count == 0 || (!flush && count < max_b + 1 + param->vfr_input)) return 0;

  int bframes = 0, brefs = 0;
  for (;;) {
    lorv_frame_t *f = pending[bframes];
    const int n = f->frame_number;
    if (f->type == FRAME_TYPE_BREF) {
      if ((param->b_pyramid == LORV_B_PYRAMID_NONE || param->b_pyramid == LORV_B_PYRAMID_STRICT) &&
          brefs == param->b_pyramid) {
        f->type = FRAME_TYPE_B;
        log(opaque, "B-ref at frame %d incompatible with B-pyramid %s \n", n, pyramid_names[param->b_pyramid]);
      } else if (param->b_pyramid == LORV_B_PYRAMID_NORMAL && brefs > 0 && param->ref <= brefs + 3) {
        f->type = FRAME_TYPE_B;
        log(opaque, "B-ref at frame %d incompatible with B-pyramid %s and %d reference frames\n", n,
            pyramid_names[param->b_pyramid], param->ref);
      }
    }
    if (f->type == FRAME_TYPE_KEYFRAME) f->type = param->open_gop ? FRAME_TYPE_I : FRAME_TYPE_IDR;
    if ((!param->intra_refresh || n == 0) && n - st->last_keyframe >= param->keyint) {
      if (f->type == FRAME_TYPE_AUTO || f->type == FRAME_TYPE_I)
        f->type = param->open_gop && st->last_keyframe >= 0 ? FRAME_TYPE_I : FRAME_TYPE_IDR;
      if (f->type != FRAME_TYPE_IDR && !(param->open_gop && f->type == FRAME_TYPE_I)) {
        log(opaque, "specified frame type (%d) at %d is not compatible with keyframe interval\n", f->type, n);
        // A stream opens with an IDR picture: before it nothing can be
        // predicted from, and a B-frame ahead of it would be decoded after
        // it.
        if (st->last_keyframe < 0) f->type = FRAME_TYPE_IDR;
      }
    }
    if (f->type == FRAME_TYPE_I && n - st->last_keyframe >= param->keyint_min) {
      if (param->open_gop) {
        st->last_keyframe = n;
        f->keyframe_flag = 1;
      } else {
        f->type = FRAME_TYPE_IDR;
      }
    }
    if (f->type == FRAME_TYPE_IDR) {
      st->last_keyframe = n;
      f->keyframe_flag = 1;
      if (bframes > 0) {
        // The GOP closes before the IDR frame, which opens the next call's
        // mini-GOP.
        bframes--;
        if (pending[bframes]->type == FRAME_TYPE_BREF) brefs--;
        pending[bframes]->type = FRAME_TYPE_P;
        break;
      }
    }
    if (bframes == max_b || bframes + 1 >= count) {
      if (FRAME_TYPE_IS_B(f->type)) log(opaque, "specified frame type is not compatible with max B-frames\n");
      if (f->type == FRAME_TYPE_AUTO || FRAME_TYPE_IS_B(f->type)) f->type = FRAME_TYPE_P;
    }
    if (f->type == FRAME_TYPE_BREF) brefs++;
    if (f->type == FRAME_TYPE_AUTO) f->type = FRAME_TYPE_B;
    if (!FRAME_TYPE_IS_B(f->type)) break;
    bframes++;
  }

  lorv_frame_t *anchor = pending[bframes];
  for (int i = 0; i <= bframes; i++) pending[i]->last_minigop_bframe = 0;
  if (bframes > 0) pending[bframes - 1]->last_minigop_bframe = 1;
  anchor->bframes_before = (uint8_t)bframes;
  if (param->b_pyramid != LORV_B_PYRAMID_NONE && bframes > 1 && brefs == 0) {
    pending[bframes / 2]->type = FRAME_TYPE_BREF;
    brefs = 1;
  }

  for (int i = 0; i <= bframes; i++) frame_timing(st, param, sps, pending, count, i);

  // Coding order: the anchor, the reference B-frames, the other B-frames,
  // each group in display order; slot k takes the PTS of display position k.
  int slot_ref = 1, slot_b = brefs + 1;
  out[0] = anchor;
  for (int i = 0; i < bframes; i++) {
    int slot = pending[i]->type == FRAME_TYPE_BREF ? slot_ref++ : slot_b++;
    out[slot] = pending[i];
  }
  for (int k = 0; k <= bframes; k++) out[k]->reordered_pts = pending[k]->pts;

  for (int k = 0; k <= bframes; k++) {
    lorv_frame_t *f = out[k];
    f->coded_number = st->next_coded_number++;
    f->cpb_delay = st->cpb_delay;
    f->dpb_output_delay = f->field_count - st->coded_fields + 2 * sps->vui.num_reorder_frames;
    if (f->dpb_output_delay < 0) {
      f->cpb_delay += f->dpb_output_delay;
      f->dpb_output_delay = 0;
    }
    if (f->keyframe_flag && !param->intra_refresh) st->cpb_delay = 0;
    st->cpb_delay += f->duration;
    st->coded_fields += f->duration;
    f->cpb_duration = f->duration;
  }
  return bframes + 1;
}
