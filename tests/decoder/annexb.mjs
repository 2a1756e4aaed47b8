// Annex B parsing for the decoder check: NAL units, access units, and just
// enough of the SPS, PPS and slice header to count the frames a stream codes.

export function splitNals(buf) {
  // Returns [{start, end, type, refIdc}] with start/end bounding the NAL unit
  // payload (after the start code, before the next one; trailing zero bytes
  // belong to the next start code and are dropped).
  const nals = [];
  const n = buf.length;
  let i = 0;
  const findStart = (from) => {
    for (let k = from; k + 2 < n; k++) {
      if (buf[k] === 0 && buf[k + 1] === 0 && buf[k + 2] === 1) return k;
    }
    return -1;
  };
  let sc = findStart(0);
  if (sc < 0) return nals;
  while (sc >= 0) {
    const start = sc + 3;
    let next = findStart(start);
    let end = next < 0 ? n : next;
    while (end > start && buf[end - 1] === 0) end--;
    if (end > start) {
      nals.push({ start, end, type: buf[start] & 0x1f, refIdc: (buf[start] >> 5) & 3 });
    }
    sc = next;
    i++;
  }
  return nals;
}

// RBSP of a NAL unit (header byte removed, emulation prevention undone).
export function rbsp(buf, nal) {
  const out = [];
  let zeros = 0;
  for (let k = nal.start + 1; k < nal.end; k++) {
    const b = buf[k];
    if (zeros >= 2 && b === 3) {
      zeros = 0;
      continue;
    }
    out.push(b);
    zeros = b === 0 ? zeros + 1 : 0;
  }
  return Uint8Array.from(out);
}

class BitReader {
  constructor(bytes) {
    this.b = bytes;
    this.pos = 0;
  }
  u1() {
    const byte = this.b[this.pos >> 3];
    if (byte === undefined) throw new Error('bitstream overrun');
    const bit = (byte >> (7 - (this.pos & 7))) & 1;
    this.pos++;
    return bit;
  }
  u(n) {
    let v = 0;
    for (let k = 0; k < n; k++) v = v * 2 + this.u1();
    return v;
  }
  ue() {
    let zeros = 0;
    while (this.u1() === 0) {
      zeros++;
      if (zeros > 31) throw new Error('bad Exp-Golomb code');
    }
    return zeros === 0 ? 0 : 2 ** zeros - 1 + this.u(zeros);
  }
  se() {
    const k = this.ue();
    return k & 1 ? (k + 1) / 2 : -(k / 2);
  }
}

function skipScalingList(r, size) {
  let last = 8;
  let next = 8;
  for (let j = 0; j < size; j++) {
    if (next !== 0) next = (last + r.se() + 256) % 256;
    last = next === 0 ? last : next;
  }
}

// Clause 7.3.2.1.1, up to frame_mbs_only_flag.
export function parseSps(bytes) {
  const r = new BitReader(bytes);
  const sps = {};
  sps.profileIdc = r.u(8);
  sps.constraints = r.u(8);
  sps.levelIdc = r.u(8);
  sps.id = r.ue();
  sps.chromaFormatIdc = 1;
  sps.separateColourPlane = 0;
  if ([100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135].includes(sps.profileIdc)) {
    sps.chromaFormatIdc = r.ue();
    if (sps.chromaFormatIdc === 3) sps.separateColourPlane = r.u1();
    r.ue(); // bit_depth_luma_minus8
    r.ue(); // bit_depth_chroma_minus8
    r.u1(); // qpprime_y_zero_transform_bypass_flag
    if (r.u1()) {
      const count = sps.chromaFormatIdc !== 3 ? 8 : 12;
      for (let k = 0; k < count; k++) if (r.u1()) skipScalingList(r, k < 6 ? 16 : 64);
    }
  }
  sps.log2MaxFrameNum = r.ue() + 4;
  sps.pocType = r.ue();
  if (sps.pocType === 0) {
    sps.log2MaxPocLsb = r.ue() + 4;
  } else if (sps.pocType === 1) {
    r.u1();
    r.se();
    r.se();
    const n = r.ue();
    for (let k = 0; k < n; k++) r.se();
  }
  r.ue(); // max_num_ref_frames
  r.u1(); // gaps_in_frame_num_value_allowed_flag
  sps.widthMbs = r.ue() + 1;
  sps.heightMapUnits = r.ue() + 1;
  sps.frameMbsOnly = r.u1();
  return sps;
}

function skipHrd(r) {
  const count = r.ue() + 1;
  r.u(8);
  for (let k = 0; k < count; k++) {
    r.ue();
    r.ue();
    r.u1();
  }
  r.u(20);
}

// Bit position in the SPS RBSP where a bitstream_restriction_flag (or, with
// no VUI, the vui_parameters_present_flag) stands, and whether the SPS
// already carries a bitstream restriction.
function reorderHintPosition(bytes) {
  const r = new BitReader(bytes);
  const sps = parseSps(bytes);
  // parseSps stops after frame_mbs_only_flag: replay it to reach that point.
  parseSpsInto(r);
  if (!sps.frameMbsOnly) r.u1();
  r.u1(); // direct_8x8_inference_flag
  if (r.u1()) for (let k = 0; k < 4; k++) r.ue();
  const vuiAt = r.pos;
  if (!r.u1()) return { pos: vuiAt, hasVui: false, hasRestriction: false };
  if (r.u1() && r.u(8) === 255) r.u(32);
  if (r.u1()) r.u1();
  if (r.u1()) {
    r.u(4);
    if (r.u1()) r.u(24);
  }
  if (r.u1()) {
    r.ue();
    r.ue();
  }
  if (r.u1()) r.u(65);
  const nalHrd = r.u1();
  if (nalHrd) skipHrd(r);
  const vclHrd = r.u1();
  if (vclHrd) skipHrd(r);
  if (nalHrd || vclHrd) r.u1();
  r.u1(); // pic_struct_present_flag
  const pos = r.pos;
  return { pos, hasVui: true, hasRestriction: r.u1() === 1 };
}

function parseSpsInto(r) {
  const profileIdc = r.u(8);
  r.u(16);
  r.ue();
  if ([100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135].includes(profileIdc)) {
    const chroma = r.ue();
    if (chroma === 3) r.u1();
    r.ue();
    r.ue();
    r.u1();
    if (r.u1()) {
      const count = chroma !== 3 ? 8 : 12;
      for (let k = 0; k < count; k++) if (r.u1()) skipScalingList(r, k < 6 ? 16 : 64);
    }
  }
  r.ue();
  const pocType = r.ue();
  if (pocType === 0) {
    r.ue();
  } else if (pocType === 1) {
    r.u1();
    r.se();
    r.se();
    const n = r.ue();
    for (let k = 0; k < n; k++) r.se();
  }
  r.ue();
  r.u1();
  r.ue();
  r.ue();
  r.u1();
}

class BitWriter {
  constructor() {
    this.bits = [];
  }
  u(n, v) {
    for (let k = n - 1; k >= 0; k--) this.bits.push(Math.floor(v / 2 ** k) % 2);
  }
  ue(v) {
    const len = Math.floor(Math.log2(v + 1));
    this.u(len, 0);
    this.u(len + 1, v + 1);
  }
  bytes() {
    const b = [...this.bits, 1];
    while (b.length % 8) b.push(0);
    const out = new Uint8Array(b.length / 8);
    for (let k = 0; k < b.length; k++) out[k >> 3] |= b[k] << (7 - (k & 7));
    return out;
  }
}

function escape(rbspBytes) {
  const out = [];
  let zeros = 0;
  for (const b of rbspBytes) {
    if (zeros >= 2 && b <= 3) {
      out.push(3);
      zeros = 0;
    }
    out.push(b);
    zeros = b === 0 ? zeros + 1 : 0;
  }
  return out;
}

// A decoder that must guess how far pictures are reordered may drop
// pictures when it guesses low (clause E.2.1, max_num_reorder_frames). For
// streams whose SPS does not state it, this adds a bitstream restriction
// with the largest reorder depth and DPB size; decoded samples are unchanged.
export function withReorderHint(buf) {
  const nals = splitNals(buf);
  let changed = false;
  const parts = [];
  for (const nal of nals) {
    let body = buf.subarray(nal.start, nal.end);
    if (nal.type === 7) {
      const bytes = rbsp(buf, nal);
      const at = reorderHintPosition(bytes);
      if (!at.hasRestriction) {
        const w = new BitWriter();
        const r = new BitReader(bytes);
        for (let k = 0; k < at.pos; k++) w.u(1, r.u1());
        if (!at.hasVui) {
          w.u(1, 1); // vui_parameters_present_flag
          w.u(8, 0); // no aspect, overscan, signal type, chroma location, timing, HRD, pic_struct
        }
        w.u(1, 1); // bitstream_restriction_flag
        w.u(1, 1); // motion_vectors_over_pic_boundaries_flag
        w.ue(0);
        w.ue(0);
        w.ue(16);
        w.ue(16);
        w.ue(16); // max_num_reorder_frames
        w.ue(16); // max_dec_frame_buffering
        body = Uint8Array.from([buf[nal.start], ...escape(w.bytes())]);
        changed = true;
      }
    }
    parts.push(Uint8Array.from([0, 0, 0, 1]), body);
  }
  if (!changed) return { buf, changed };
  return { buf: Buffer.concat(parts), changed };
}

export function parsePps(bytes) {
  const r = new BitReader(bytes);
  return { id: r.ue(), spsId: r.ue() };
}

// Slice header fields that decide picture boundaries and field coding.
export function parseSliceHead(bytes, ppsById, spsById) {
  const r = new BitReader(bytes);
  const firstMb = r.ue();
  r.ue(); // slice_type
  const pps = ppsById.get(r.ue());
  if (!pps) throw new Error('slice refers to a missing PPS');
  const sps = spsById.get(pps.spsId);
  if (!sps) throw new Error('PPS refers to a missing SPS');
  if (sps.separateColourPlane) r.u(2);
  r.u(sps.log2MaxFrameNum);
  let field = 0;
  if (!sps.frameMbsOnly && r.u1()) field = 1;
  return { firstMb, field };
}

// Groups NAL units into access units (clause 7.4.1.2.3): a new access unit
// starts at an AUD, SPS, PPS, SEI or types 14..18 after a picture's slices,
// or at a slice with first_mb_in_slice 0.
export function accessUnits(buf) {
  const nals = splitNals(buf);
  const spsById = new Map();
  const ppsById = new Map();
  const units = [];
  let cur = null;
  let curHasVcl = false;
  let firstSps = null;
  const close = () => {
    if (cur && cur.nals.length) units.push(cur);
    cur = null;
    curHasVcl = false;
  };
  for (const nal of nals) {
    const t = nal.type;
    const vcl = t === 1 || t === 5;
    if (t === 7) {
      const sps = parseSps(rbsp(buf, nal));
      spsById.set(sps.id, sps);
      if (!firstSps) firstSps = sps;
    } else if (t === 8) {
      const pps = parsePps(rbsp(buf, nal));
      ppsById.set(pps.id, pps);
    }
    if (!vcl) {
      if (curHasVcl && (t === 9 || t === 7 || t === 8 || t === 6 || (t >= 14 && t <= 18))) close();
      if (!cur) cur = { nals: [], key: false, field: 0, hasVcl: false };
      cur.nals.push(nal);
      continue;
    }
    const head = parseSliceHead(rbsp(buf, nal), ppsById, spsById);
    if (head.firstMb === 0 && curHasVcl) close();
    if (!cur) cur = { nals: [], key: false, field: 0, hasVcl: false };
    cur.nals.push(nal);
    cur.hasVcl = true;
    curHasVcl = true;
    if (t === 5) cur.key = true;
    cur.field = head.field;
  }
  close();
  // Trailing non-VCL units (end of stream, filler) ride with the last picture.
  const out = [];
  for (const u of units) {
    if (!u.hasVcl && out.length) out[out.length - 1].nals.push(...u.nals);
    else out.push(u);
  }
  return { units: out, sps: firstSps };
}

export function codecString(sps) {
  const hex = (v) => v.toString(16).padStart(2, '0');
  return `avc1.${hex(sps.profileIdc)}${hex(sps.constraints)}${hex(sps.levelIdc)}`;
}

// Frames the stream codes: frame pictures count one, field pictures a half.
export function codedFrameCount(units) {
  let fields = 0;
  let frames = 0;
  for (const u of units) {
    if (!u.hasVcl) continue;
    if (u.field) fields++;
    else frames++;
  }
  return frames + Math.ceil(fields / 2);
}
