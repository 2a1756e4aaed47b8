// SEI payloads (Annex D), access unit delimiters and the order of the
// non-slice units of an access unit.
#include "encoder/syntax/sei.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/mem.h"
#include "encoder/state.h"

// Builds the units that surround a picture's slices and reports the bytes rate control must book
// for them. The fixed-form payload writers fill a small stack buffer through a bit writer of their
// own, and finish_payload passes the bytes to sei_write, which puts type and size in front; the
// version message takes a heap buffer instead. write_access_unit_units brackets each writer with
// nal_start and nal_end, and the order of its blocks is the order in the stream. Delays and saved
// marking come from the encoder state, so they must be set beforehand. With several frame threads
// the buffering period is left to write_buffering_period_late.
const uint8_t lorv_version_uuid[16] = {0x5a, 0x1c, 0x93, 0xe0, 0x7b, 0x42, 0x4d, 0x18,
                                       0xa6, 0x3f, 0x0c, 0x75, 0xe9, 0xd2, 0xb4, 0x61};

// Scratch room of the payload writers; every fixed-form payload is far smaller.
#define SEI_SCRATCH 100

void sei_write(bit_writer_t *s, const uint8_t *payload, int payload_size, int payload_type) {
  bs_realign(s);
  int type = payload_type;
  // Type and size are each coded as a run of 255 bytes closed by one byte below 255. A size of 300
  // becomes 255, 45, and a size of exactly 255 becomes 255, 0; the closing byte is needed even
  // when it is zero, or the reader would take the next byte as part of the number.
  for (; type >= 255; type -= 255) bs_write(s, 8, 255);
  bs_write(s, 8, (uint32_t)type);
  int size = payload_size;
  for (; size >= 255; size -= 255) bs_write(s, 8, 255);
  bs_write(s, 8, (uint32_t)size);
  for (int i = 0; i < payload_size; i++) bs_write(s, 8, payload[i]);
  bs_rbsp_trailing(s);
  bs_flush(s);
}

// Ends a payload built in a scratch writer (payload bit alignment of
// clause D.1.1) and writes it as one message.
static void finish_payload(bit_writer_t *s, bit_writer_t *q, uint8_t *scratch, int payload_type) {
  // Alignment comes first so that the bit position is a multiple of 8 and the division below is
  // exact; the flush puts the last bits into scratch before sei_write reads it.
  bs_align_10(q);
  bs_flush(q);
  sei_write(s, scratch, bs_pos(q) / 8, payload_type);
}

char *sei_version_text(lorv_t *h) {
  char *opts = lorv_param2string(&h->seq.param, 0);
  if (!opts) return nullptr;
  // The 200 spare bytes hold the fixed wording, the build number and the NUL; snprintf is bounded
  // by the same size.
  size_t size = strlen(opts) + 200;
  char *text = (char *)lorv_malloc(size);
  if (text)
    snprintf(text, size,
             "lorv - H.264/AVC encoder - core %d - (c) the lorv developers, free software - "
             "https://lorv.example.org/ - options: %s",
             LORV_BUILD, opts);
  // The options string is released on both outcomes, with free rather than lorv_free, which is for
  // the returned text. If the allocation failed, text is null here and is returned as such.
  free(opts);
  return text;
}

int sei_version_write(lorv_t *h, bit_writer_t *s) {
  char *text = sei_version_text(h);
  if (!text) return -1;
  int length = (int)strlen(text) + 1;  // the NUL is part of the payload
  // The 16 extra bytes are for the identifier. A text of 300 characters gives length 301 and a
  // payload of 317 bytes, whose size is coded as 255, 62.
  uint8_t *payload = (uint8_t *)lorv_malloc((size_t)length + 16);
  if (!payload) {
    lorv_free(text);
    return -1;
  }
  memcpy(payload, lorv_version_uuid, 16);
  memcpy(payload + 16, text, (size_t)length);
  sei_write(s, payload, length + 16, SEI_USER_DATA_UNREGISTERED);
  lorv_free(payload);
  lorv_free(text);
  return 0;
}

// Keeps v modulo 2^n, the form in which the delay fields are sent. Negative values wrap: -1 in 5
// bits gives 31. The mask is built in 64 bits so that n = 32 is still a valid shift.
static uint32_t low_bits(int64_t v, int n) { return (uint32_t)((uint64_t)v & ((1ull << n) - 1)); }

void sei_buffering_period_write(lorv_t *h, bit_writer_t *s) {
  uint8_t scratch[SEI_SCRATCH];
  bit_writer_t q;
  bs_init(&q, scratch, SEI_SCRATCH);
  const sps_t *sps = &h->seq.sps;
  bs_write_ue(&q, sps->id);
  if (sps->vui.nal_hrd_present) {
    int n = sps->vui.hrd.initial_cpb_removal_delay_length;
    // Both values take the same field length, which the SPS announces. They are read from the job,
    // so rate control must have stored them before this call.
    bs_write(&q, n, low_bits(h->job->initial_cpb_removal_delay, n));
    bs_write(&q, n, low_bits(h->job->initial_cpb_removal_delay_offset, n));
  }
  finish_payload(s, &q, scratch, SEI_BUFFERING_PERIOD);
}

void sei_pic_timing_write(lorv_t *h, bit_writer_t *s, int64_t cpb_delay, int64_t dpb_delay, int pic_struct) {
  // NumClockTS of Table D-1 for pic_struct 1..9 (lorv's codes are pic_struct + 1).
  static const int clock_ts[10] = {0, 1, 1, 1, 2, 2, 3, 3, 2, 3};
  uint8_t scratch[SEI_SCRATCH];
  bit_writer_t q;
  bs_init(&q, scratch, SEI_SCRATCH);
  const vui_t *vui = &h->seq.sps.vui;
  if (vui->nal_hrd_present || vui->vcl_hrd_present) {
    bs_write(&q, vui->hrd.cpb_removal_delay_length,
             low_bits(cpb_delay - h->intra_refresh_cpb_offset, vui->hrd.cpb_removal_delay_length));
    bs_write(&q, vui->hrd.dpb_output_delay_length, low_bits(dpb_delay, vui->hrd.dpb_output_delay_length));
  }
  if (vui->pic_struct_present) {
    // An unknown code falls back to progressive, which also keeps the index into clock_ts within
    // its ten entries.
    if (pic_struct < 1 || pic_struct > 9) pic_struct = PIC_STRUCT_PROGRESSIVE;
    bs_write(&q, 4, (uint32_t)(pic_struct - 1));
    // One zero flag per clock timestamp says that none follows. For pic_struct 6 the code written
    // is 5, followed by three flags; a wrong number of flags would shift whatever the decoder
    // reads next.
    for (int i = 0; i < clock_ts[pic_struct]; i++) bs_write1(&q, 0);  // clock_timestamp_flag
  }
  finish_payload(s, &q, scratch, SEI_PIC_TIMING);
}

void sei_recovery_point_write(bit_writer_t *s, int recovery_frame_cnt) {
  uint8_t scratch[SEI_SCRATCH];
  bit_writer_t q;
  bs_init(&q, scratch, SEI_SCRATCH);
  bs_write_ue_big(&q, (uint32_t)recovery_frame_cnt);
  bs_write1(&q, 1);    // exact_match_flag
  bs_write1(&q, 0);    // broken_link_flag
  bs_write(&q, 2, 0);  // changing_slice_group_idc
  finish_payload(s, &q, scratch, SEI_RECOVERY_POINT);
}

void sei_frame_packing_write(lorv_t *h, bit_writer_t *s, int frame_number) {
  int type = h->seq.param.frame_packing;
  // Type 0 is the checkerboard arrangement, the one whose samples are interleaved in quincunx
  // fashion.
  int quincunx = type == 0;
  uint8_t scratch[SEI_SCRATCH];
  bit_writer_t q;
  bs_init(&q, scratch, SEI_SCRATCH);
  bs_write_ue(&q, 0);                // frame_packing_arrangement_id
  bs_write1(&q, 0);                  // frame_packing_arrangement_cancel_flag
  bs_write(&q, 7, (uint32_t)type);   // frame_packing_arrangement_type
  bs_write1(&q, (uint32_t)quincunx); // quincunx_sampling_flag
  bs_write(&q, 6, 1);                // content_interpretation_type: frame 0 is the left view
  bs_write1(&q, 0);                  // spatial_flipping_flag
  bs_write1(&q, 0);                  // frame0_flipped_flag
  bs_write1(&q, 0);                  // field_views_flag
  // Only temporal interleaving (type 5) carries one view per frame: even frame numbers are frame
  // 0, odd ones frame 1.
  bs_write1(&q, type == 5 && !(frame_number & 1));  // current_frame_is_frame0_flag
  bs_write1(&q, 0);                  // frame0_self_contained_flag
  bs_write1(&q, 0);                  // frame1_self_contained_flag
  // The syntax has the grid positions only for arrangements that are neither quincunx nor
  // temporal, so this condition must agree with the two fields written above.
  if (!quincunx && type != 5) bs_write(&q, 16, 0);  // the four grid positions
  bs_write(&q, 8, 0);                // frame_packing_arrangement_reserved_byte
  bs_write_ue(&q, 1);                // frame_packing_arrangement_repetition_period
  bs_write1(&q, 0);                  // frame_packing_arrangement_extension_flag
  finish_payload(s, &q, scratch, SEI_FRAME_PACKING);
}

void sei_dec_ref_pic_marking_write(lorv_t *h, bit_writer_t *s) {
  uint8_t scratch[SEI_SCRATCH];
  bit_writer_t q;
  bs_init(&q, scratch, SEI_SCRATCH);
  bs_write1(&q, 0);  // original_idr_flag
  bs_write_ue_big(&q, (uint32_t)h->saved_marking.frame_num);
  if (!h->seq.sps.frame_mbs_only) bs_write1(&q, 0);  // original_field_pic_flag
  // dec_ref_pic_marking() of clause 7.3.3.3 for a non-IDR picture.
  int count = h->saved_marking.mmco_count;
  // With no saved operations the flag is 0 and the message ends there, which stands for sliding
  // window marking.
  bs_write1(&q, count > 0);  // adaptive_ref_pic_marking_mode_flag
  if (count > 0) {
    for (int i = 0; i < count; i++) {
      bs_write_ue(&q, 1);  // memory_management_control_operation: unmark a short-term picture
      // The syntax codes the difference minus one, so a saved difference of 2 is written as 1;
      // saved differences must be at least 1.
      bs_write_ue_big(&q, (uint32_t)(h->saved_marking.difference_of_pic_nums[i] - 1));
    }
    bs_write_ue(&q, 0);  // end of the operations
  }
  finish_payload(s, &q, scratch, SEI_DEC_REF_PIC_MARKING);
}

void aud_write(bit_writer_t *s, int slice_type) {
  bs_realign(s);
  // primary_pic_type (Table 7-5): 0 I, 1 I and P, 2 I, P and B.
  int primary_pic_type = slice_type == SLICE_TYPE_I ? 0 : slice_type == SLICE_TYPE_P ? 1 : 2;
  bs_write(s, 3, (uint32_t)primary_pic_type);
  bs_rbsp_trailing(s);
  bs_flush(s);
}

// Overhead of the unit just finished: a parameter set or buffering period
// books its payload plus 5 bytes; other units one byte less when they take
// a 3-byte start code (not first in the access unit, with start codes).
static int unit_overhead(lorv_t *h, int full) {
  // Looks at the last unit in the list, so it must be called after nal_end and before the next
  // unit is added. A payload_size of 20 books 25 bytes, or 24 for a later unit with a 3-byte start
  // code.
  int index = h->job->out.nal_count - 1;
  int bytes = h->job->out.nal[index].payload_size + 5;
  if (!full && h->seq.param.annexb && index > 0) bytes--;
  return bytes;
}

int write_access_unit_units(lorv_t *h, access_unit_t *au, void (*hrd_fullness)(lorv_t *h)) {
  nal_output_t *out = &h->job->out;
  int overhead = NALU_OVERHEAD;

  if (h->seq.param.aud) {
    nal_start(out, NAL_AUD, NAL_PRIORITY_DISPOSABLE);
    aud_write(&out->bs, au->slice_type);
    if (nal_end(out) < 0) return -1;
    overhead += unit_overhead(h, 0);
  }

  // The SPS precedes the PPS because the PPS refers to it, and both precede the messages whose
  // fields are laid out by the SPS.
  if (au->keyframe && h->seq.param.repeat_headers) {
    nal_start(out, NAL_SPS, NAL_PRIORITY_HIGHEST);
    sps_write(&out->bs, &h->seq.sps);
    if (nal_end(out) < 0) return -1;
    overhead += unit_overhead(h, 1);
    nal_start(out, NAL_PPS, NAL_PRIORITY_HIGHEST);
    pps_write(&out->bs, &h->seq.sps, &h->seq.pps);
    if (nal_end(out) < 0) return -1;
    overhead += unit_overhead(h, 1);
  }

  if (au->keyframe && h->seq.thread_frames == 1 && h->seq.sps.vui.nal_hrd_present) {
    // Has to run before the payload is built, since sei_buffering_period_write copies the delays
    // out of the job.
    if (hrd_fullness) hrd_fullness(h);
    nal_start(out, NAL_SEI, NAL_PRIORITY_DISPOSABLE);
    sei_buffering_period_write(h, &out->bs);
    if (nal_end(out) < 0) return -1;
    overhead += unit_overhead(h, 1);
  }

  if (au->extra_sei) {
    lorv_sei_t *sei = au->extra_sei;
    // A failure is only noted here, so that the loop still reaches and releases the remaining
    // payloads; the -1 is returned after the cleanup.
    int failed = 0;
    for (int i = 0; i < sei->count; i++) {
      lorv_sei_payload_t *p = &sei->payloads[i];
      if (!failed) {
        nal_start(out, NAL_SEI, NAL_PRIORITY_DISPOSABLE);
        sei_write(&out->bs, p->payload, p->payload_size, p->payload_type);
        if (nal_end(out) < 0)
          failed = 1;
        else
          overhead += unit_overhead(h, 0);
      }
      // The payloads are released even when writing failed: the encoder is
      // done with them either way.
      if (sei->free) sei->free(p->payload);
    }
    if (sei->free) sei->free(sei->payloads);
    // Emptying the caller's structure keeps the released payloads from being written or released a
    // second time.
    sei->count = 0;
    sei->payloads = nullptr;
    sei->free = nullptr;
    if (failed) return -1;
  }

  if (au->keyframe) {
    if (h->seq.param.repeat_headers && au->frame_number == 0) {
      nal_start(out, NAL_SEI, NAL_PRIORITY_DISPOSABLE);
      if (sei_version_write(h, &out->bs) < 0) return -1;
      if (nal_end(out) < 0) return -1;
      overhead += unit_overhead(h, 0);
    }
    // A keyframe that is not IDR needs a recovery point to tell decoders where they may start.
    if (!au->idr) {
      int cnt = 0;
      if (!h->seq.param.open_gop) {
        // For a picture 120 macroblocks wide with keyint 250 and 3 B-frames, span is 119 and cnt
        // is 121. With a width of 1 and no B-frames the sum is -1, and the clamp keeps the
        // unsigned conversion in the writer from turning it into a huge count.
        int span = h->seq.mb_width - 1 < h->seq.param.keyint ? h->seq.mb_width - 1 : h->seq.param.keyint;
        cnt = span + h->seq.param.bframes - 1;
        if (cnt < 0) cnt = 0;
      }
      nal_start(out, NAL_SEI, NAL_PRIORITY_DISPOSABLE);
      sei_recovery_point_write(&out->bs, cnt);
      if (nal_end(out) < 0) return -1;
      overhead += unit_overhead(h, 0);
    }
    if (h->seq.param.frame_packing >= 0) {
      nal_start(out, NAL_SEI, NAL_PRIORITY_DISPOSABLE);
      sei_frame_packing_write(h, &out->bs, au->frame_number);
      if (nal_end(out) < 0) return -1;
      overhead += unit_overhead(h, 0);
    }
  }

  if (h->seq.sps.vui.pic_struct_present || h->seq.sps.vui.nal_hrd_present) {
    nal_start(out, NAL_SEI, NAL_PRIORITY_DISPOSABLE);
    sei_pic_timing_write(h, &out->bs, au->cpb_delay, au->dpb_delay, au->pic_struct);
    if (nal_end(out) < 0) return -1;
    overhead += unit_overhead(h, 0);
  }

  // B-frames leave the request pending, so the repetition goes out with the next picture of
  // another type. The flag is cleared only once the unit is complete.
  if (!FRAME_TYPE_IS_B(au->frame_type) && h->saved_marking.pending) {
    nal_start(out, NAL_SEI, NAL_PRIORITY_DISPOSABLE);
    sei_dec_ref_pic_marking_write(h, &out->bs);
    if (nal_end(out) < 0) return -1;
    overhead += unit_overhead(h, 0);
    h->saved_marking.pending = 0;
  }

  return overhead;
}

int write_buffering_period_late(lorv_t *h) {
  nal_output_t *out = &h->job->out;
  nal_start(out, NAL_SEI, NAL_PRIORITY_DISPOSABLE);
  sei_buffering_period_write(h, &out->bs);
  if (nal_end(out) < 0) return -1;
  int last = out->nal_count - 1;
  int at = 0;
  // Finds the first unit that is neither delimiter nor parameter set. With AUD, SPS, PPS, SEI,
  // slice and the new unit at index 5, at stops at 3; the SEI and slice entries shift to 4 and 5,
  // and the new unit takes 3. If only leading units precede it, at equals last and nothing moves.
  while (at < last && (out->nal[at].type == NAL_AUD || out->nal[at].type == NAL_SPS || out->nal[at].type == NAL_PPS))
    at++;
  lorv_nal_t moved = out->nal[last];
  memmove(&out->nal[at + 1], &out->nal[at], (size_t)(last - at) * sizeof(lorv_nal_t));
  out->nal[at] = moved;
  return 0;
}
