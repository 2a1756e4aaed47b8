// The CPB schedule of H.264 Annex C (C.1, C.3) over an Annex B stream, from its own parse of the SPS HRD parameters and the buffering-period and picture-timing SEI.
#include "tests/e2e/cpb_check.h"

#include <math.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace {

// Replays the decoder's buffer timing for a stream and reports the first contradiction. Start
// codes split the bytes into NAL units, which are grouped into access units carrying their size in
// bits and the delays from their SEI messages. The SPS must come before the SEI that depends on
// it, because it gives the widths of the delay fields. One pass then computes arrival and removal
// times, and a second measures the buffer level at each removal. An early return leaves ok false
// and the report partly filled.
struct rbsp_reader {
  std::vector<uint8_t> d;
  size_t bit = 0;
  bool over = false;
  // Reads most significant bit first. Running out sets over, which stays set, and returns the bits
  // gathered so far, so callers may read on and test over once at the end.
  uint32_t u(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
      if (bit >= d.size() * 8) {
        over = true;
        return v;
      }
      v = (v << 1) | ((d[bit >> 3] >> (7 - (bit & 7))) & 1);
      bit++;
    }
    return v;
  }
  // Exp-Golomb: 00101 has two leading zeros, then the suffix 01, giving 3 + 1 = 4. More than 31
  // zeros counts as an overrun, which also keeps the shift within 32 bits.
  uint32_t ue() {
    int zeros = 0;
    while (!u(1)) {
      if (over || ++zeros > 31) {
        over = true;
        return 0;
      }
    }
    return ((1u << zeros) - 1) + u(zeros);
  }
  // Maps 1, 2, 3, 4 to 1, -1, 2, -2.
  int32_t se() {
    uint32_t k = ue();
    return k & 1 ? (int32_t)((k + 1) / 2) : -(int32_t)(k / 2);
  }
  bool more_data() const {
    // Data remains before the rbsp_stop_one_bit.
    if (bit >= d.size() * 8) return false;
    // The stop bit is the last set bit once trailing zero bytes are ignored. With a final byte of
    // 0x80 the data ends where that byte begins.
    size_t last = d.size();
    while (last > 0 && d[last - 1] == 0) last--;
    if (last == 0) return false;
    int trailing = 0;
    while (!((d[last - 1] >> trailing) & 1)) trailing++;
    return bit < (last - 1) * 8 + (7 - trailing);
  }
};

// The RBSP of a NAL unit payload (after its header byte).
rbsp_reader rbsp_of(const uint8_t *p, size_t n) {
  rbsp_reader r;
  int zeros = 0;
  for (size_t i = 0; i < n; i++) {
    // A 3 after two zeros is an emulation prevention byte, absent from the syntax: 00 00 03 01
    // becomes 00 00 01. Keeping it would shift every later field.
    if (zeros >= 2 && p[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = p[i] == 0 ? zeros + 1 : 0;
    r.d.push_back(p[i]);
  }
  return r;
}

// Rate in bit/s, size in bits; the three lengths are the bit widths of the SEI delay fields.
struct hrd_params {
  bool present = false;
  double bit_rate = 0, cpb_size = 0;
  bool cbr = false;
  int delay_len = 24, removal_len = 24, output_len = 24;
};

struct sps_info {
  bool seen = false;
  hrd_params nal, vcl;
  uint32_t num_units_in_tick = 0, time_scale = 0;
  bool pic_struct_present = false;
};

void skip_scaling_list(rbsp_reader &r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size; j++) {
    // Once next reaches 0 the remaining entries carry no bits, so reading a delta for them would
    // misalign the rest of the SPS.
    if (next != 0) next = (last + r.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

void parse_hrd(rbsp_reader &r, hrd_params *h) {
  h->present = true;
  const uint32_t count = r.ue() + 1;
  const uint32_t rate_scale = r.u(4), size_scale = r.u(4);
  for (uint32_t i = 0; i < count; i++) {
    // A coded 999 with scale 0 means 1000 * 64 = 64000 bit/s; the same code for the size means
    // 1000 * 16 = 16000 bits.
    const double rate = (double)(r.ue() + 1) * pow(2.0, 6 + rate_scale);
    const double size = (double)(r.ue() + 1) * pow(2.0, 4 + size_scale);
    const bool cbr = r.u(1);
    if (i == 0) {  // the schedule checked is SchedSelIdx 0
      h->bit_rate = rate;
      h->cpb_size = size;
      h->cbr = cbr;
    }
  }
  h->delay_len = (int)r.u(5) + 1;
  h->removal_len = (int)r.u(5) + 1;
  h->output_len = (int)r.u(5) + 1;
  r.u(5);  // time_offset_length
}

// Fields have no fixed position, so even unwanted ones must be read in order to reach the VUI. An
// SPS without VUI returns before seen is set, which the caller later reports as missing HRD
// parameters.
bool parse_sps(rbsp_reader &r, sps_info *s) {
  const uint32_t profile = r.u(8);
  r.u(16);  // constraint flags, reserved bits, level_idc
  r.ue();
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
      profile == 86 || profile == 118 || profile == 128) {
    if (r.ue() == 3) r.u(1);
    r.ue();
    r.ue();
    r.u(1);
    if (r.u(1))
      for (int i = 0; i < 8; i++)
        if (r.u(1)) skip_scaling_list(r, i < 6 ? 16 : 64);
  }
  r.ue();  // log2_max_frame_num_minus4
  const uint32_t poc_type = r.ue();
  if (poc_type == 0) {
    r.ue();
  } else if (poc_type == 1) {
    r.u(1);
    r.se();
    r.se();
    const uint32_t n = r.ue();
    for (uint32_t i = 0; i < n && !r.over; i++) r.se();
  }
  r.ue();
  r.u(1);
  r.ue();
  r.ue();
  if (!r.u(1)) r.u(1);  // frame_mbs_only, mb_adaptive_frame_field
  r.u(1);
  if (r.u(1)) {
    r.ue();
    r.ue();
    r.ue();
    r.ue();
  }
  if (!r.u(1)) return !r.over;  // no VUI
  // Aspect ratio code 255 is followed by an explicit 16-bit width and height.
  if (r.u(1) && r.u(8) == 255) r.u(32);
  if (r.u(1)) r.u(1);
  if (r.u(1)) {
    r.u(4);
    if (r.u(1)) r.u(24);
  }
  if (r.u(1)) {
    r.ue();
    r.ue();
  }
  if (r.u(1)) {
    s->num_units_in_tick = r.u(32);
    s->time_scale = r.u(32);
    r.u(1);
  }
  if (r.u(1)) parse_hrd(r, &s->nal);
  if (r.u(1)) parse_hrd(r, &s->vcl);
  // The low-delay flag is coded once, and only if at least one HRD was present.
  if (s->nal.present || s->vcl.present) r.u(1);
  s->pic_struct_present = r.u(1);
  s->seen = true;
  return !r.over;
}

// Initial delay and offset count 90 kHz ticks, removal_delay counts clock ticks of the SPS; -1
// means no SEI supplied the value.
struct access_unit {
  double bits = 0;
  bool has_vcl = false;
  bool buffering_period = false;
  int64_t initial_delay = -1, initial_offset = -1;
  int64_t removal_delay = -1;
};

}  // namespace

cpb_report cpb_check(const std::string &stream) {
  cpb_report rep;
  const uint8_t *b = (const uint8_t *)stream.data();
  const size_t n = stream.size();

  // NAL units: [start of start code (with its zero_byte), payload start, payload end).
  struct nal_pos {
    size_t start, payload, end;
  };
  std::vector<nal_pos> nals;
  for (size_t i = 0; i + 2 < n; i++) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      // One zero before the three-byte start code belongs to this unit; further zeros stay with
      // the previous one, so no byte goes uncounted.
      size_t start = i > 0 && b[i - 1] == 0 ? i - 1 : i;
      if (!nals.empty()) nals.back().end = start;
      // The end is provisional: the next start code found pulls it back.
      nals.push_back({start, i + 3, n});
      i += 2;
    }
  }
  if (nals.empty()) {
    rep.error = "no NAL units";
    return rep;
  }
  nals.front().start = 0;

  sps_info sps;
  std::vector<access_unit> aus;
  access_unit cur;
  bool cur_open = false;
  for (size_t k = 0; k < nals.size(); k++) {
    const nal_pos &p = nals[k];
    if (p.payload >= p.end) continue;
    const int type = b[p.payload] & 31;
    const bool vcl = type == 1 || type == 5;
    bool starts = false;
    // Parameter sets and SEI open a new unit only after a slice has been seen; before that they
    // belong to the picture that follows.
    if (cur_open && cur.has_vcl) {
      if (type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18)) starts = true;
      if (vcl) {
        rbsp_reader r = rbsp_of(b + p.payload + 1, p.end - p.payload - 1);
        // A slice whose first macroblock is 0 begins another picture, which separates pictures
        // that have no delimiter or SEI between them.
        if (r.ue() == 0) starts = true;
      }
    }
    if (starts) {
      aus.push_back(cur);
      cur = access_unit();
    }
    cur_open = true;
    cur.bits += 8.0 * (double)(p.end - p.start);
    if (vcl) cur.has_vcl = true;
    if (type == 12) rep.filler_units++;
    if (type == 7) {
      rbsp_reader r = rbsp_of(b + p.payload + 1, p.end - p.payload - 1);
      if (!parse_sps(r, &sps)) {
        rep.error = "unreadable SPS";
        return rep;
      }
    }
    if (type == 6) {
      rbsp_reader r = rbsp_of(b + p.payload + 1, p.end - p.payload - 1);
      while (r.more_data() && !r.over) {
        // Type and size are sums of 255 bytes plus a final smaller byte: ff 2d is 255 + 45 = 300.
        uint32_t ptype = 0, psize = 0, v;
        while ((v = r.u(8)) == 255) ptype += 255;
        ptype += v;
        while ((v = r.u(8)) == 255) psize += 255;
        psize += v;
        // The next message is located from the size, so payloads read partly or not at all are
        // still skipped whole.
        const size_t next = r.bit + 8 * (size_t)psize;
        if (ptype == 0 && sps.seen) {
          r.ue();
          if (sps.nal.present) {
            cur.buffering_period = true;
            cur.initial_delay = r.u(sps.nal.delay_len);
            cur.initial_offset = r.u(sps.nal.delay_len);
          }
        } else if (ptype == 1 && sps.seen && (sps.nal.present || sps.vcl.present)) {
          const hrd_params &h = sps.nal.present ? sps.nal : sps.vcl;
          cur.removal_delay = r.u(h.removal_len);
          r.u(h.output_len);
        }
        r.bit = next;
      }
    }
  }
  // No later unit closes the last one, so it is added here.
  if (cur_open) aus.push_back(cur);

  if (!sps.seen || !sps.nal.present) {
    rep.error = "no NAL HRD parameters in the SPS";
    return rep;
  }
  if (!sps.num_units_in_tick || !sps.time_scale) {
    rep.error = "no timing information";
    return rep;
  }
  const double rate = sps.nal.bit_rate, size = sps.nal.cpb_size;
  // Seconds per clock tick: 1 / 50 gives 0.02 s, so a removal delay of 2 means 0.04 s.
  const double tc = (double)sps.num_units_in_tick / sps.time_scale;
  rep.cbr = sps.nal.cbr;
  rep.bit_rate = rate;
  rep.cpb_size = size;
  rep.access_units = (int)aus.size();
  if (aus.empty() || !aus[0].buffering_period) {
    rep.error = "the first access unit has no buffering period";
    return rep;
  }

  // C.1.2: removal times; C.1.1: arrival times.
  const size_t count = aus.size();
  std::vector<double> t_r(count), t_ai(count), t_af(count);
  double t_rnb = 0;  // removal time of the first access unit of the current buffering period
  int64_t delay = 0, offset = 0;
  const int64_t sum = aus[0].initial_delay + aus[0].initial_offset;
  // Time to fill the whole buffer, in 90 kHz ticks: 500000 bits at 1000000 bit/s take 45000.
  const double max_delay = 90000.0 * size / rate;
  char msg[256];
  for (size_t i = 0; i < count; i++) {
    const access_unit &a = aus[i];
    rep.bits += a.bits;
    if (i > 0 && a.removal_delay < 0) {
      snprintf(msg, sizeof msg, "access unit %zu has no picture timing", i);
      rep.error = msg;
      return rep;
    }
    if (a.buffering_period) {
      if (a.initial_delay <= 0 || a.initial_delay > max_delay + 1) {
        snprintf(msg, sizeof msg, "access unit %zu: initial_cpb_removal_delay %lld outside 1..%.0f", i,
                 (long long)a.initial_delay, max_delay);
        rep.error = msg;
        return rep;
      }
      if (a.initial_delay + a.initial_offset != sum) {
        snprintf(msg, sizeof msg, "access unit %zu: initial delay + offset %lld, the first period had %lld", i,
                 (long long)(a.initial_delay + a.initial_offset), (long long)sum);
        rep.error = msg;
        return rep;
      }
    }
    if (i == 0) {
      // Time 0 is the arrival of the first bit.
      t_r[0] = a.initial_delay / 90000.0;
      t_rnb = t_r[0];
      t_ai[0] = 0;
    } else {
      // The delay counts from the first unit of the period. A unit that opens a new period still
      // counts from the old one, so t_rnb may move only after this line.
      t_r[i] = t_rnb + tc * (double)a.removal_delay;
      if (a.buffering_period) {
        // C.3: the initial removal delay of a later period matches the
        // gap between the previous unit's final arrival and this removal.
        const double gap = 90000.0 * (t_r[i] - t_af[i - 1]);
        // For a gap of 4500.4 ticks CBR accepts 4500 or 4501, while VBR accepts anything up to
        // 4501, since delivery may pause.
        const bool bad = sps.nal.cbr ? (a.initial_delay < floor(gap - 1e-6) || a.initial_delay > ceil(gap + 1e-6))
                                     : a.initial_delay > ceil(gap + 1e-6);
        if (bad) {
          snprintf(msg, sizeof msg, "access unit %zu: initial_cpb_removal_delay %lld against a gap of %.2f", i,
                   (long long)a.initial_delay, gap);
          rep.error = msg;
          return rep;
        }
      }
      // Under VBR a unit may not start arriving before this time, even if the channel is idle. CBR
      // ignores it and sends without a break.
      const double earliest = a.buffering_period ? t_r[i] - a.initial_delay / 90000.0
                                                 : t_r[i] - (delay + offset) / 90000.0;
      t_ai[i] = sps.nal.cbr ? t_af[i - 1] : fmax(t_af[i - 1], earliest);
      if (a.buffering_period) t_rnb = t_r[i];
    }
    if (a.buffering_period) {
      delay = a.initial_delay;
      offset = a.initial_offset;
    }
    t_af[i] = t_ai[i] + a.bits / rate;
    if (i > 0 && t_r[i] <= t_r[i - 1]) {
      snprintf(msg, sizeof msg, "access unit %zu removed at %.6f s, not after the previous one", i, t_r[i]);
      rep.error = msg;
      return rep;
    }
  }

  // Underflow: a unit not all there when it is removed. Overflow: the level
  // right before a removal (the highest between two removals) above the size.
  // Rounding of the 90 kHz delays allows one tick of arrival either way.
  const double slack_bits = rate / 90000.0 + 1;
  // Both extremes start at the opposite end so that the first measured levels replace them.
  rep.min_fullness = size;
  rep.max_fullness = 0;
  double removed = 0;
  for (size_t i = 0; i < count; i++) {
    if (t_af[i] > t_r[i] + 1.0 / 90000) {
      snprintf(msg, sizeof msg, "CPB underflow at access unit %zu: final arrival %.6f s after removal %.6f s", i,
               t_af[i], t_r[i]);
      rep.error = msg;
      return rep;
    }
    double arrived = 0;
    // Every unit is visited because those after i may already be in the buffer, wholly or in part,
    // when i is removed.
    for (size_t m = 0; m < count; m++) {
      if (t_r[i] >= t_af[m])
        arrived += aus[m].bits;
      else if (t_r[i] > t_ai[m])
        arrived += (t_r[i] - t_ai[m]) * rate;
    }
    // Unit i itself is still counted here; its bits leave only after the overflow test.
    const double level = arrived - removed;
    if (level > size + slack_bits) {
      snprintf(msg, sizeof msg, "CPB overflow before access unit %zu: %.0f bits in a %.0f-bit buffer", i, level, size);
      rep.error = msg;
      return rep;
    }
    if (level > rep.max_fullness) rep.max_fullness = level;
    removed += aus[i].bits;
    // May dip slightly below 0 when a unit arrives late within the allowed tick.
    if (level - aus[i].bits < rep.min_fullness) rep.min_fullness = level - aus[i].bits;
  }
  // Spans count - 1 intervals: 25 units 0.04 s apart give 0.96, and a single unit gives 0.
  rep.seconds = t_r[count - 1] - t_r[0];
  rep.ok = true;
  return rep;
}
