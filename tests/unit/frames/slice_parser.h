// Test-side reader of slice_header() (clause 7.3.3), written from the syntax table alone.
#pragma once
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "encoder/syntax/parameter_sets.h"

namespace lorv_test {

// Decodes an H.264 slice header bit by bit so that tests can compare the coded fields with what
// they expect. parse_slice_header() pulls fixed-length and Exp-Golomb values from one BitReader
// strictly in syntax order. The parameter sets, the NAL values and fields read earlier decide
// which fields are present, so one wrong width or condition shifts everything after it. Reading
// past the end yields zeros and latches overrun, which becomes the error text once parsing is
// done.
class BitReader {
 public:
  BitReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint32_t u(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v = v << 1 | bit();
    return v;
  }
  uint32_t ue() {
    int zeros = 0;
    // Counts the zeros before the first 1, then reads that many bits: 00101 gives zeros = 2 and 3
    // + 1 = 4. The overrun test ends the loop when the data runs out, as bit() would go on
    // returning 0, and the limit of 31 keeps the shift within 32 bits.
    while (!bit()) {
      if (++zeros > 31 || overrun) return 0;
    }
    return ((1u << zeros) - 1) + u(zeros);
  }
  int32_t se() {
    uint32_t k = ue();
    // Odd codes are positive and even ones negative or zero: 1, 2, 3, 4 become 1, -1, 2, -2.
    return k & 1 ? (int32_t)((k + 1) / 2) : -(int32_t)(k / 2);
  }
  size_t pos() const { return pos_; }
  bool overrun = false;

 private:
  uint32_t bit() {
    if (pos_ >= 8 * size_) {
      overrun = true;
      return 0;
    }
    // The first bit of the stream is the top bit of byte 0, so pos_ 0 shifts by 7 and pos_ 7 by 0.
    uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    pos_++;
    return b;
  }
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

struct ParsedWeight {
  int luma = 0, luma_scale = 0, luma_offset = 0;
  int chroma = 0, chroma_scale[2] = {0, 0}, chroma_offset[2] = {0, 0};
};

struct ParsedSlice {
  int first_mb = 0, slice_type = 0, pps_id = 0, frame_num = 0, field_pic = 0;
  // -1 marks a field the header did not carry, to tell it from a coded 0.
  int idr_pic_id = -1;
  int poc_lsb = 0, delta_poc_bottom = 0;
  int direct_spatial = 0;
  int override = 0, active[2] = {0, 0};
  int modification[2] = {0, 0};
  std::vector<std::pair<int, int>> commands[2];  // (modification_of_pic_nums_idc, abs_diff_pic_num_minus1)
  int luma_denom = -1, chroma_denom = -1;
  std::vector<ParsedWeight> weights;
  int no_output_of_prior_pics = -1, long_term_reference = -1, adaptive_marking = -1;
  std::vector<int> mmco_difference_minus1;
  int cabac_init_idc = -1;
  int qp_delta = 0;
  int deblocking_filter_idc = -1, alpha_div2 = 0, beta_div2 = 0;
  std::string error;
  size_t bits = 0;
};

// Reads one slice header of a frame (slice_type 5..9, every slice of the
// picture the same type) from the raw payload after the NAL header byte.
inline ParsedSlice parse_slice_header(const uint8_t *data, size_t size, const sps_t &sps, const pps_t &pps,
                                      int nal_unit_type, int nal_ref_idc) {
  ParsedSlice s;
  BitReader r(data, size);
  s.first_mb = (int)r.ue();
  int type = (int)r.ue();
  if (type < 5 || type > 9) s.error = "slice_type " + std::to_string(type);
  // Types 5 to 9 fold to 0 to 4, so 5 is P, 6 is B and 7 is I.
  s.slice_type = type % 5;
  bool p = s.slice_type == 0, b = s.slice_type == 1;
  s.pps_id = (int)r.ue();
  s.frame_num = (int)r.u(sps.log2_max_frame_num);
  if (!sps.frame_mbs_only) {
    s.field_pic = (int)r.u(1);
    // The bottom field flag is not kept, but its bit must be consumed.
    if (s.field_pic) r.u(1);
  }
  if (nal_unit_type == 5) s.idr_pic_id = (int)r.ue();
  if (sps.poc_type == 0) {
    s.poc_lsb = (int)r.u(sps.log2_max_poc_lsb);
    if (pps.bottom_field_pic_order_in_frame_present && !s.field_pic) s.delta_poc_bottom = r.se();
  }
  if (pps.redundant_pic_cnt_present) r.ue();
  if (b) s.direct_spatial = (int)r.u(1);
  s.active[0] = pps.num_ref_idx_l0_default_active;
  s.active[1] = pps.num_ref_idx_l1_default_active;
  if (p || b) {
    s.override = (int)r.u(1);
    if (s.override) {
      // The header codes the count minus one, so a coded 0 means one active reference.
      s.active[0] = (int)r.ue() + 1;
      if (b) s.active[1] = (int)r.ue() + 1;
    }
  }
  for (int l = 0; l < (b ? 2 : p ? 1 : 0); l++) {
    s.modification[l] = (int)r.u(1);
    if (!s.modification[l]) continue;
    for (int n = 0;; n++) {
      int idc = (int)r.ue();
      // 3 ends the list; the other two tests bound the loop when the data is damaged or cut short.
      if (idc == 3 || r.overrun || n > 64) break;
      if (idc > 1) s.error = "modification_of_pic_nums_idc " + std::to_string(idc);
      int arg = (int)r.ue();
      s.commands[l].push_back({idc, arg});
    }
  }
  if ((pps.weighted_pred && p) || (pps.weighted_bipred_idc == 1 && b)) {
    s.luma_denom = (int)r.ue();
    if (sps.chroma_format_idc) s.chroma_denom = (int)r.ue();
    for (int i = 0; i < s.active[0]; i++) {
      ParsedWeight w;
      w.luma = (int)r.u(1);
      if (w.luma) {
        w.luma_scale = r.se();
        w.luma_offset = r.se();
      }
      if (sps.chroma_format_idc) {
        w.chroma = (int)r.u(1);
        if (w.chroma)
          for (int c = 0; c < 2; c++) {
            w.chroma_scale[c] = r.se();
            w.chroma_offset[c] = r.se();
          }
      }
      s.weights.push_back(w);
    }
  }
  if (nal_ref_idc) {
    if (nal_unit_type == 5) {
      s.no_output_of_prior_pics = (int)r.u(1);
      s.long_term_reference = (int)r.u(1);
    } else {
      s.adaptive_marking = (int)r.u(1);
      if (s.adaptive_marking)
        for (int n = 0;; n++) {
          int op = (int)r.ue();
          if (op == 0 || r.overrun || n > 64) break;
          if (op != 1) s.error = "memory_management_control_operation " + std::to_string(op);
          s.mmco_difference_minus1.push_back((int)r.ue());
        }
    }
  }
  if (pps.cabac && s.slice_type != 2) s.cabac_init_idc = (int)r.ue();
  s.qp_delta = r.se();
  if (pps.deblocking_filter_control_present) {
    s.deblocking_filter_idc = (int)r.ue();
    if (s.deblocking_filter_idc != 1) {
      s.alpha_div2 = r.se();
      s.beta_div2 = r.se();
    }
  }
  // Comes last so that it replaces an earlier message, which may stem from zeros returned after
  // the end.
  if (r.overrun) s.error = "read past the end";
  s.bits = r.pos();
  return s;
}

}  // namespace lorv_test
