"""Joins MP4 files of one video track, coded with the same sample description, into one MP4.

Used by tools/lorv-chunked. Each input's samples keep their bytes, sizes,
sync flags and composition offsets; decoding times run on from one input to
the next, so presentation is continuous (ISO/IEC 14496-12 8.6, 8.7).
"""
import os
import struct

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"edts", b"dinf"}


class Mp4Error(Exception):
    pass


def parse_boxes(data, start=0, end=None):
    """[(type, payload)] of the boxes in data[start:end]; containers as lists."""
    end = len(data) if end is None else end
    boxes, pos = [], start
    while pos + 8 <= end:
        size, kind = struct.unpack_from(">I4s", data, pos)
        head = 8
        if size == 1:
            size = struct.unpack_from(">Q", data, pos + 8)[0]
            head = 16
        elif size == 0:
            size = end - pos
        if size < head or pos + size > end:
            raise Mp4Error(f"damaged box {kind!r}")
        body = (pos + head, pos + size)
        if kind in CONTAINERS:
            boxes.append([kind, parse_boxes(data, *body)])
        else:
            boxes.append([kind, data[body[0]:body[1]]])
        pos += size
    return boxes


def find(boxes, *path):
    for kind, body in boxes:
        if kind == path[0]:
            return body if len(path) == 1 else find(body, *path[1:])
    return None


def top_level(path):
    """(offset, size, type) of every top-level box of a file, without reading the media data."""
    out = []
    with open(path, "rb") as f:
        size_all = os.fstat(f.fileno()).st_size
        pos = 0
        while pos + 8 <= size_all:
            f.seek(pos)
            size, kind = struct.unpack(">I4s", f.read(8))
            if size == 1:
                size = struct.unpack(">Q", f.read(8))[0]
            elif size == 0:
                size = size_all - pos
            if size < 8 or pos + size > size_all:
                raise Mp4Error(f"{path}: damaged top-level box {kind!r}")
            out.append((pos, size, kind))
            pos += size
    return out


def full_box(body):
    return body[0], body[4:]


def timed_fields(body):
    """(version, timescale, duration) of an mvhd or mdhd payload."""
    version, rest = full_box(body)
    if version == 1:
        _, _, scale, dur = struct.unpack_from(">QQIQ", rest)
    else:
        _, _, scale, dur = struct.unpack_from(">IIII", rest)
    return version, scale, dur


def with_duration(kind, body, duration):
    """An mvhd, mdhd or tkhd payload with a new duration, version 1 when it needs 64 bits."""
    version, rest = full_box(body)
    flags = body[1:4]
    if kind == b"tkhd":
        fmt0, fmt1 = ">IIIII", ">QQIIQ"
    else:
        fmt0, fmt1 = ">IIII", ">QQIQ"
    fields = list(struct.unpack_from(fmt1 if version == 1 else fmt0, rest))
    tail = rest[struct.calcsize(fmt1 if version == 1 else fmt0):]
    fields[-1] = duration
    wide = version == 1 or duration > 0xffffffff
    return bytes([1 if wide else 0]) + flags + struct.pack(fmt1 if wide else fmt0, *fields) + tail


class Track:
    """The samples of one input file: offset, size, decoding delta, composition offset, sync."""

    def __init__(self, path):
        self.path = path
        boxes = top_level(path)
        moov = [b for b in boxes if b[2] == b"moov"]
        mdat = [b for b in boxes if b[2] == b"mdat"]
        self.moov_first = bool(moov and mdat and moov[0][0] < mdat[0][0])
        if len(moov) != 1:
            raise Mp4Error(f"{path}: no single moov box")
        with open(path, "rb") as f:
            f.seek(moov[0][0])
            data = f.read(moov[0][1])
        self.moov = parse_boxes(data, 8 if struct.unpack_from(">I", data)[0] != 1 else 16)
        self.ftyp = None
        for pos, size, kind in boxes:
            if kind == b"ftyp":
                with open(path, "rb") as f:
                    f.seek(pos)
                    self.ftyp = f.read(size)
        traks = [b for k, b in self.moov if k == b"trak"]
        if len(traks) != 1:
            raise Mp4Error(f"{path}: expected one track, found {len(traks)}")
        self.trak = traks[0]
        stbl = find(self.trak, b"mdia", b"minf", b"stbl")
        if stbl is None or find(self.moov, b"mvex") is not None:
            raise Mp4Error(f"{path}: fragmented or without sample tables")
        self.stbl = stbl
        self.stsd = find(stbl, b"stsd")
        _, self.movie_scale, _ = timed_fields(find(self.moov, b"mvhd"))
        _, self.media_scale, _ = timed_fields(find(self.trak, b"mdia", b"mdhd"))

        def table(kind):
            body = find(stbl, kind)
            if body is None:
                return None, []
            version, rest = full_box(body)
            return version, rest

        _, stsz = table(b"stsz")
        fixed, count = struct.unpack_from(">II", stsz)
        sizes = [fixed] * count if fixed else list(struct.unpack_from(f">{count}I", stsz, 8))
        deltas = []
        _, stts = table(b"stts")
        for i in range(struct.unpack_from(">I", stts)[0]):
            n, d = struct.unpack_from(">II", stts, 4 + 8 * i)
            deltas += [d] * n
        ver, ctts = table(b"ctts")
        offsets = []
        if ctts:
            for i in range(struct.unpack_from(">I", ctts)[0]):
                n, o = struct.unpack_from(">Ii" if ver == 1 else ">II", ctts, 4 + 8 * i)
                offsets += [o] * n
        else:
            offsets = [0] * count
        _, stss = table(b"stss")
        if stss:
            n = struct.unpack_from(">I", stss)[0]
            sync = set(struct.unpack_from(f">{n}I", stss, 4))
            syncs = [i + 1 in sync for i in range(count)]
        else:
            syncs = [True] * count
        co64 = find(stbl, b"co64") is not None
        _, stco = table(b"co64" if co64 else b"stco")
        n = struct.unpack_from(">I", stco)[0]
        chunk_offsets = list(struct.unpack_from(f">{n}{'Q' if co64 else 'I'}", stco, 4))
        _, stsc = table(b"stsc")
        runs = [struct.unpack_from(">III", stsc, 4 + 12 * i) for i in range(struct.unpack_from(">I", stsc)[0])]
        per_chunk = []
        for r, (first, spc, _) in enumerate(runs):
            last = runs[r + 1][0] - 1 if r + 1 < len(runs) else len(chunk_offsets)
            per_chunk += [spc] * (last - first + 1)
        if len(deltas) != count or len(offsets) != count or sum(per_chunk) != count:
            raise Mp4Error(f"{path}: sample tables disagree")
        self.sizes, self.deltas, self.offsets, self.syncs = sizes, deltas, offsets, syncs
        self.chunks = list(zip(chunk_offsets, per_chunk))  # (file offset, samples)
        elst = find(self.trak, b"edts", b"elst")
        self.media_start = 0
        if elst is not None:
            version, rest = full_box(elst)
            fmt = ">IQqI" if version == 1 else ">IIiI"
            _, _, media_time, _ = struct.unpack_from(fmt, rest)
            self.media_start = max(media_time, 0)


def box(kind, payload):
    if isinstance(payload, list):
        payload = b"".join(box(k, b) for k, b in payload)
    return struct.pack(">I4s", 8 + len(payload), kind) + payload


def runs(values):
    out = []
    for v in values:
        if out and out[-1][1] == v:
            out[-1][0] += 1
        else:
            out.append([1, v])
    return out


def sample_tables(stsd, sizes, deltas, offsets, syncs, chunks, shift):
    t = [[b"stsd", stsd]]
    r = runs(deltas)
    t.append([b"stts", b"\0\0\0\0" + struct.pack(">I", len(r)) + b"".join(struct.pack(">II", *x) for x in r)])
    if any(offsets):
        neg = any(o < 0 for o in offsets)
        r = runs(offsets)
        t.append([b"ctts", bytes([1 if neg else 0, 0, 0, 0]) + struct.pack(">I", len(r)) +
                  b"".join(struct.pack(">Ii" if neg else ">II", *x) for x in r)])
    if not all(syncs):
        keys = [i + 1 for i, s in enumerate(syncs) if s]
        t.append([b"stss", b"\0\0\0\0" + struct.pack(f">I{len(keys)}I", len(keys), *keys)])
    r, first = [], 1
    for c, (_, n) in enumerate(chunks):
        if not r or r[-1][1] != n:
            r.append((c + 1, n, 1))
    t.append([b"stsc", b"\0\0\0\0" + struct.pack(">I", len(r)) + b"".join(struct.pack(">III", *x) for x in r)])
    t.append([b"stsz", b"\0\0\0\0" + struct.pack(f">II{len(sizes)}I", 0, len(sizes), *sizes)])
    offs = [o + shift for o, _ in chunks]
    wide = offs and offs[-1] > 0xffffffff
    t.append([b"co64" if wide else b"stco", b"\0\0\0\0" +
              struct.pack(f">I{len(offs)}{'Q' if wide else 'I'}", len(offs), *offs)])
    return t


def replace(boxes, kind, new):
    return [[k, new if k == kind else b] for k, b in boxes]


def build_moov(first, tables, start, shift):
    """The joined moov: the first input's, with the joined tables, durations and edit."""
    sizes, deltas, offsets, syncs, chunks = tables
    media = sum(deltas)
    movie = media * first.movie_scale // first.media_scale
    stbl = sample_tables(first.stsd, sizes, deltas, offsets, syncs, chunks, shift)
    minf = replace(find(first.trak, b"mdia", b"minf"), b"stbl", stbl)
    mdia = [[k, with_duration(k, b, media) if k == b"mdhd" else b] for k, b in find(first.trak, b"mdia")]
    mdia = replace(mdia, b"minf", minf)
    trak = []
    for k, b in first.trak:
        if k == b"tkhd":
            b = with_duration(k, b, movie)
        elif k == b"edts":
            continue
        elif k == b"mdia":
            b = mdia
        trak.append([k, b])
        if k == b"tkhd" and start:
            v = movie > 0xffffffff or start > 0xffffffff
            elst = bytes([1 if v else 0, 0, 0, 0]) + struct.pack(">IQQI" if v else ">IIII", 1, movie, start, 0x10000)
            trak.append([b"edts", [[b"elst", elst]]])
    moov = [[k, with_duration(k, b, movie) if k == b"mvhd" else (trak if k == b"trak" else b)]
            for k, b in first.moov]
    return box(b"moov", moov)


def join(paths, dest):
    """Writes the joined file; its index goes in front of the media data when the first input's is."""
    tracks = [Track(p) for p in paths]
    first = tracks[0]
    for t in tracks[1:]:
        if t.stsd != first.stsd or t.media_scale != first.media_scale:
            raise Mp4Error(f"{os.path.basename(t.path)}: another sample description or timescale than the first")
    # Every input's first shown frame lands right after the previous input's
    # last: its composition offsets are raised to the largest start delay.
    start = max(t.media_start for t in tracks)
    sizes, deltas, offsets, syncs, chunks = [], [], [], [], []
    pos = 0  # chunk positions within the media data, shifted below
    for t in tracks:
        sizes += t.sizes
        deltas += t.deltas
        offsets += [o + start - t.media_start for o in t.offsets]
        syncs += t.syncs
        k = 0
        for _, n in t.chunks:
            chunks.append((pos, n))
            pos += sum(t.sizes[k:k + n])
            k += n
    tables = (sizes, deltas, offsets, syncs, chunks)
    ftyp = first.ftyp or box(b"ftyp", b"isom\0\0\2\0isomiso2avc1mp41")
    mdat_head = 16  # 64-bit size: the media data may pass 4 GiB
    moov = b""
    if first.moov_first:
        for _ in range(3):  # stco may widen to co64 once the shift is known
            shift = len(ftyp) + len(moov) + mdat_head
            moov = build_moov(first, tables, start, shift)
            if len(ftyp) + len(moov) + mdat_head == shift:
                break
    with open(dest, "wb") as out:
        out.write(ftyp)
        out.write(moov)
        out.write(struct.pack(">I4sQ", 1, b"mdat", mdat_head + pos))
        for t in tracks:
            k = 0
            with open(t.path, "rb") as f:
                for off, n in t.chunks:
                    length = sum(t.sizes[k:k + n])
                    k += n
                    f.seek(off)
                    data = f.read(length)
                    if len(data) != length:
                        raise Mp4Error(f"{t.path}: media data cut short")
                    out.write(data)
        if not first.moov_first:
            out.write(build_moov(first, tables, start, len(ftyp) + mdat_head))
