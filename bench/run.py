#!/usr/bin/env python3
"""Whole-encode benchmark: speed, rate, PSNR and SSIM of lorv on real clips.

Usage: bench/run.py [--lorv PATH] [--media DIR] [--quick] [--frames N] [--csv FILE] ...
(python3 bench/run.py --help lists every option; bench/README.md explains the figures).

Every setting is encoded twice: a speed run with nothing but the setting (its
wall time and the encoder's own fps line are the speed figures), then a
measured run with --psnr --ssim --dump-yuv whose stream and reconstruction
give the rate and the quality. The script computes PSNR and SSIM itself from
the source and the reconstruction and prints the encoder's summary beside
them, so each checks the other. Python 3 standard library only.
"""
import argparse
import concurrent.futures
import csv
import math
import operator
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from array import array

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_MEDIA = "/work/shared/media"
DEFAULT_QPS = (22, 27, 32, 37)
DEFAULT_PRESETS = ("ultrafast", "veryfast", "medium")
# Frame-type structures compared by the BD summary. --bframes 0 keeps the I/P
# row I/P once B-frames exist.
MODES = (("intra", ["--keyint", "1"]), ("IP", ["--bframes", "0"]))
QUICK_FRAMES = 8
# The encoder prints PSNR with 3 decimals and SSIM with 7; allow for that and
# for its single-precision SSIM sums.
PSNR_TOLERANCE = 0.002
SSIM_TOLERANCE = 2e-5


# ---- Clips ---------------------------------------------------------------------------

class Clip:
    """A YUV4MPEG2 4:2:0 8-bit file whose frame headers are all "FRAME\\n"."""

    def __init__(self, path):
        self.path = path
        self.name = os.path.basename(path)
        with open(path, "rb") as f:
            header = f.readline(200)
        if not header.startswith(b"YUV4MPEG2 ") or not header.endswith(b"\n"):
            raise ValueError("%s: not a YUV4MPEG2 file" % path)
        tags = {t[:1]: t[1:] for t in header.decode("ascii").split()[1:]}
        self.width, self.height = int(tags.get("W", 0)), int(tags.get("H", 0))
        num, den = (tags.get("F") or "25:1").split(":")
        self.fps_num, self.fps_den = int(num), int(den)
        csp = tags.get("C", "420")
        if not csp.startswith("420") or self.width <= 0 or self.height <= 0 or self.fps_num <= 0 or self.fps_den <= 0:
            raise ValueError("%s: only 8-bit 4:2:0 with a size and a frame rate is handled (%s)" % (path, header.strip()))
        if tags.get("I", "p") not in ("p", "?"):
            raise ValueError("%s: interlaced clips are not handled" % path)
        self.header_len = len(header)
        self.luma = self.width * self.height
        self.chroma = (self.width // 2) * (self.height // 2)
        self.frame_bytes = self.luma + 2 * self.chroma
        self.frames = (os.path.getsize(path) - self.header_len) // (6 + self.frame_bytes)

    @property
    def fps(self):
        return self.fps_num / self.fps_den

    def read_frame(self, f, n):
        f.seek(self.header_len + n * (6 + self.frame_bytes))
        if f.read(6) != b"FRAME\n":
            raise ValueError("%s: frame %d has no plain FRAME header" % (self.path, n))
        data = f.read(self.frame_bytes)
        if len(data) != self.frame_bytes:
            raise ValueError("%s: frame %d is cut short" % (self.path, n))
        return data


# ---- Quality metrics -----------------------------------------------------------------

# SQUARE[d] = d*d for -255 <= d <= 255 (negative indices count from the end).
SQUARE = [d * d for d in range(256)] + [d * d for d in range(-255, 0)]
SQUARE_LO = bytes((d * d) & 255 for d in range(256))
SQUARE_HI = bytes((d * d) >> 8 for d in range(256))
FIELD = 32  # bits per sample in the packed planes below
assert array("I").itemsize == 4


def ssd(a, b):
    return sum(map(SQUARE.__getitem__, map(operator.sub, a, b)))


def psnr(ssd_value, samples):
    # The encoder's form: 100 dB once the error is below 1e-10 of the peak.
    ratio = ssd_value / (samples * 255.0 * 255.0)
    return 100.0 if ratio <= 1e-10 else -10.0 * math.log10(ratio)


def _packed(samples):
    """The samples as one integer, sample i in bits 32i..32i+31."""
    buf = bytearray(4 * len(samples))
    buf[0::4] = samples
    return int.from_bytes(buf, "little")


def _packed_squares(samples):
    buf = bytearray(4 * len(samples))
    buf[0::4] = samples.translate(SQUARE_LO)
    buf[1::4] = samples.translate(SQUARE_HI)
    return int.from_bytes(buf, "little")


def _window_sums(x, stride):
    """Per position i of a packed plane, the sum over the 8x8 window whose
    top-left sample is i. Sums stay below 2^32, so no field carries into the
    next; positions near the right and bottom edges hold partial sums and are
    never read."""
    f = FIELD
    x = x + (x >> f) + (x >> 2 * f) + (x >> 3 * f)  # 4 across
    r = stride * f
    x = x + (x >> r) + (x >> 2 * r) + (x >> 3 * r)  # 4x4 block
    return x + (x >> 4 * f) + (x >> 4 * r) + (x >> (4 * r + 4 * f))  # 2x2 blocks


def ssim_luma(a, b, width, height):
    """Mean SSIM of two luma planes in the encoder's form: unweighted 8x8
    windows on a 4-sample grid (neighbours overlap by half), the grid starting
    2 samples in from the top and left edges, as the encoder's per-row
    measurement does (2 rows below the top so the windows straddle the
    transform grid, and 2 columns in). Returns (sum, count)."""
    wb, hb = (width - 2) // 4, (height - 2) // 4
    if wb < 2 or hb < 2:
        return 0.0, 0
    n = width * height
    sa, sb = _window_sums(_packed(a), width), _window_sums(_packed(b), width)
    sss = _window_sums(_packed_squares(a) + _packed_squares(b), width)
    s12 = _window_sums(int.from_bytes(array("I", map(operator.mul, a, b)).tobytes(), "little"), width)
    views = [memoryview(v.to_bytes(4 * n, "little")).cast("I") for v in (sa, sb, sss, s12)]
    c1, c2 = 416, 235963  # 0.01^2 * 255^2 * 64 and 0.03^2 * 255^2 * 64 * 63, rounded
    total = 0.0
    for j in range(hb - 1):
        start = (2 + 4 * j) * width + 2
        stop = start + 4 * (wb - 1)
        for s1, s2, ss, sab in zip(*(v[start:stop:4] for v in views)):
            vars_ = ss * 64 - s1 * s1 - s2 * s2
            covar = sab * 64 - s1 * s2
            total += (2 * s1 * s2 + c1) * (2 * covar + c2) / ((s1 * s1 + s2 * s2 + c1) * (vars_ + c2))
    return total, (wb - 1) * (hb - 1)


def measure_frames(clip, rec_path, first, last):
    """Per frame in first..last-1: (ssd Y, ssd U, ssd V, SSIM Y)."""
    out = []
    with open(clip.path, "rb") as src, open(rec_path, "rb") as rec:
        for n in range(first, last):
            s = clip.read_frame(src, n)
            rec.seek(n * clip.frame_bytes)
            r = rec.read(clip.frame_bytes)
            if len(r) != clip.frame_bytes:
                raise ValueError("%s: reconstruction of frame %d is cut short" % (rec_path, n))
            y, u = clip.luma, clip.luma + clip.chroma
            total, count = ssim_luma(s[:y], r[:y], clip.width, clip.height)
            out.append((ssd(s[:y], r[:y]), ssd(s[y:u], r[y:u]), ssd(s[u:], r[u:]), total / count if count else 0.0))
    return out


def measure(pool, jobs, clip, rec_path, frames):
    """Mean per-frame PSNR Y, U, V and over all samples, global PSNR and mean
    SSIM Y, as the encoder's summary defines them (all frames last alike)."""
    step = max(1, frames // (4 * jobs))
    jobs = [pool.submit(measure_frames, clip, rec_path, i, min(i + step, frames)) for i in range(0, frames, step)]
    per_frame = [r for j in jobs for r in j.result()]
    n_all = clip.luma + 2 * clip.chroma
    m = {
        "psnr_y": sum(psnr(f[0], clip.luma) for f in per_frame) / frames,
        "psnr_u": sum(psnr(f[1], clip.chroma) for f in per_frame) / frames,
        "psnr_v": sum(psnr(f[2], clip.chroma) for f in per_frame) / frames,
        "psnr_avg": sum(psnr(f[0] + f[1] + f[2], n_all) for f in per_frame) / frames,
        "psnr_global": psnr(sum(f[0] + f[1] + f[2] for f in per_frame), frames * n_all),
        "ssim_y": sum(f[3] for f in per_frame) / frames,
    }
    return m


# ---- Bjøntegaard delta ---------------------------------------------------------------

def _pchip_slopes(x, y):
    """Shape-preserving slopes of the piecewise cubic Hermite interpolant
    (Fritsch-Carlson, with the three-point end formula)."""
    n = len(x)
    h = [x[i + 1] - x[i] for i in range(n - 1)]
    s = [(y[i + 1] - y[i]) / h[i] for i in range(n - 1)]
    if n == 2:
        return [s[0], s[0]]
    d = [0.0] * n
    for k in range(1, n - 1):
        if s[k - 1] * s[k] > 0:
            w1, w2 = 2 * h[k] + h[k - 1], h[k] + 2 * h[k - 1]
            d[k] = (w1 + w2) / (w1 / s[k - 1] + w2 / s[k])

    def end(h0, h1, s0, s1):
        e = ((2 * h0 + h1) * s0 - h0 * s1) / (h0 + h1)
        if e * s0 <= 0:
            return 0.0
        if s0 * s1 <= 0 and abs(e) > abs(3 * s0):
            return 3 * s0
        return e

    d[0] = end(h[0], h[1], s[0], s[1])
    d[-1] = end(h[-1], h[-2], s[-1], s[-2])
    return d


def _pchip_integral(x, y, lo, hi):
    """Integral over [lo, hi] of the interpolant through (x, y), x increasing."""
    d = _pchip_slopes(x, y)
    total = 0.0
    for i in range(len(x) - 1):
        a, b = max(lo, x[i]), min(hi, x[i + 1])
        if a >= b:
            continue
        hh = x[i + 1] - x[i]
        sl = (y[i + 1] - y[i]) / hh
        c2 = (3 * sl - 2 * d[i] - d[i + 1]) / hh
        c3 = (d[i] + d[i + 1] - 2 * sl) / (hh * hh)

        def prim(t, i=i, c2=c2, c3=c3):
            return y[i] * t + d[i] * t * t / 2 + c2 * t ** 3 / 3 + c3 * t ** 4 / 4

        total += prim(b - x[i]) - prim(a - x[i])
    return total


def _curve(points):
    """Sorts (x, y) by x; None when x is not strictly increasing."""
    pts = sorted(points)
    if len(pts) < 2 or any(pts[i][0] >= pts[i + 1][0] for i in range(len(pts) - 1)):
        return None
    return [p[0] for p in pts], [p[1] for p in pts]


def bd_rate(ref, test):
    """Mean rate change in percent of test against ref at equal quality, over
    their common quality range. ref and test are lists of (kbit/s, quality)."""
    a = _curve([(q, math.log10(r)) for r, q in ref])
    b = _curve([(q, math.log10(r)) for r, q in test])
    if not a or not b:
        return None
    lo, hi = max(a[0][0], b[0][0]), min(a[0][-1], b[0][-1])
    if lo >= hi:
        return None
    diff = (_pchip_integral(*b, lo, hi) - _pchip_integral(*a, lo, hi)) / (hi - lo)
    return (10 ** diff - 1) * 100


def bd_quality(ref, test):
    """Mean quality change of test against ref at equal rate."""
    a = _curve([(math.log10(r), q) for r, q in ref])
    b = _curve([(math.log10(r), q) for r, q in test])
    if not a or not b:
        return None
    lo, hi = max(a[0][0], b[0][0]), min(a[0][-1], b[0][-1])
    if lo >= hi:
        return None
    return (_pchip_integral(*b, lo, hi) - _pchip_integral(*a, lo, hi)) / (hi - lo)


# ---- Encodes -------------------------------------------------------------------------

ENCODED_RE = re.compile(r"^encoded (\d+) frames, ([\d.]+) fps, ([\d.]+) kb/s", re.M)
PSNR_RE = re.compile(r"PSNR Mean Y:\s*([\d.]+) U:\s*([\d.]+) V:\s*([\d.]+) Avg:\s*([\d.]+) Global:\s*([\d.]+) kb/s:([\d.]+)")
SSIM_RE = re.compile(r"SSIM Mean Y:([\d.]+)")


def run_lorv(cmd):
    t0 = time.perf_counter()
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wall = time.perf_counter() - t0
    return p.returncode, p.stderr.decode("utf-8", "replace"), wall


def tail(text, lines=3):
    return " | ".join(text.strip().splitlines()[-lines:])


def encode(args, pool, clip, frames, preset, mode, mode_args, qp, work):
    row = {"clip": clip.name, "preset": preset, "mode": mode, "qp": qp, "frames": frames, "notes": []}
    base = [args.lorv, "--preset", preset, "--qp", str(qp)] + mode_args + args.extra + [
        "--frames", str(frames), "--no-progress"]
    speed_out = os.path.join(work, "speed.264")
    out, rec = os.path.join(work, "out.264"), os.path.join(work, "rec.yuv")

    best = None
    for _ in range(args.repeat):
        rc, err, wall = run_lorv(base + ["-o", speed_out, clip.path])
        if rc != 0:
            row["error"] = "speed run failed (exit %d): %s" % (rc, tail(err))
            return row
        m = ENCODED_RE.search(err)
        if not m:
            row["error"] = "no 'encoded ... fps' line: %s" % tail(err)
            return row
        if best is None or wall < best[0]:
            best = (wall, int(m.group(1)), float(m.group(2)))
    wall, done, enc_fps = best
    if done != frames:
        row["notes"].append("encoded %d of %d frames" % (done, frames))
        frames = row["frames"] = done
    row["fps_enc"], row["fps_wall"] = enc_fps, frames / wall

    for path in (out, rec):
        if os.path.exists(path):
            os.remove(path)
    rc, err, _ = run_lorv(base + ["--psnr", "--ssim", "--dump-yuv", rec, "-o", out, clip.path])
    if rc != 0:
        row["error"] = "measured run failed (exit %d): %s" % (rc, tail(err))
        return row
    size = os.path.getsize(out)
    row["bytes"] = size
    row["kbps"] = size * 8 / 1000 / (frames * clip.fps_den / clip.fps_num)
    if not filecmp_equal(out, speed_out):
        delta = size - os.path.getsize(speed_out)
        row["notes"].append("stream differs from the speed run's (%s)" % ("%+d bytes" % delta if delta else "same size"))
    if os.path.getsize(rec) != frames * clip.frame_bytes:
        row["error"] = "reconstruction holds %d bytes, %d frames need %d" % (
            os.path.getsize(rec), frames, frames * clip.frame_bytes)
        return row

    row.update(measure(pool, args.jobs, clip, rec, frames))
    m = PSNR_RE.search(err)
    if m:
        row["enc_psnr_y"], row["enc_psnr_avg"], row["enc_psnr_global"] = (float(m.group(i)) for i in (1, 4, 5))
        if abs(row["enc_psnr_y"] - row["psnr_y"]) > PSNR_TOLERANCE or \
           abs(row["enc_psnr_avg"] - row["psnr_avg"]) > PSNR_TOLERANCE or \
           abs(row["enc_psnr_global"] - row["psnr_global"]) > PSNR_TOLERANCE:
            row["notes"].append("encoder PSNR differs")
    else:
        row["notes"].append("no PSNR summary")
    m = SSIM_RE.search(err)
    if m:
        row["enc_ssim"] = float(m.group(1))
        if abs(row["enc_ssim"] - row["ssim_y"]) > SSIM_TOLERANCE:
            row["notes"].append("encoder SSIM differs")
    else:
        row["notes"].append("no SSIM summary")

    if args.decode_check:
        dec = os.path.join(work, "dec.yuv")
        p = subprocess.run(["node", os.path.join(ROOT, "tests", "decoder", "decode.mjs"), out, dec],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.returncode != 0:
            row["notes"].append("decoder failed: %s" % tail(p.stderr.decode("utf-8", "replace"), 1))
        elif not filecmp_equal(dec, rec):
            row["notes"].append("decoded frames differ from the reconstruction")
        else:
            row["notes"].append("decoded = reconstruction")
    return row


def filecmp_equal(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


# ---- Report --------------------------------------------------------------------------

COLUMNS = [  # (key, heading, format)
    ("clip", "clip", "%s"), ("preset", "preset", "%s"), ("mode", "mode", "%s"), ("qp", "qp", "%d"),
    ("frames", "frames", "%d"), ("fps_enc", "fps enc", "%.2f"), ("fps_wall", "fps wall", "%.2f"),
    ("kbps", "kbit/s", "%.1f"), ("psnr_y", "PSNR Y", "%.3f"), ("psnr_avg", "PSNR avg", "%.3f"),
    ("enc_psnr_y", "enc Y", "%.3f"), ("enc_psnr_avg", "enc avg", "%.3f"), ("ssim_y", "SSIM Y", "%.5f"),
    ("enc_ssim", "enc SSIM", "%.5f"), ("notes", "notes", "%s"),
]
CSV_KEYS = ["clip", "preset", "mode", "qp", "frames", "fps_enc", "fps_wall", "bytes", "kbps", "psnr_y", "psnr_u",
            "psnr_v", "psnr_avg", "psnr_global", "enc_psnr_y", "enc_psnr_avg", "enc_psnr_global", "ssim_y",
            "enc_ssim", "notes", "error"]


def short_clip(name):
    # "davis-blackswan_cif_352x288_24fps.y4m" -> "davis-blackswan"
    return name.rsplit(".", 1)[0].split("_", 1)[0]


def cell(row, key, fmt):
    v = row.get(key)
    if v is None:
        return "-"
    if key == "clip":
        return short_clip(v)
    if key == "notes":
        return "; ".join(v + ([row["error"]] if row.get("error") else []))
    return fmt % v


def print_row(row, widths, out):
    cells = [cell(row, k, f) for k, _, f in COLUMNS]
    out.write("  ".join(c.ljust(w) if i < 3 or i == len(cells) - 1 else c.rjust(w)
                        for i, (c, w) in enumerate(zip(cells, widths))).rstrip() + "\n")
    out.flush()


def bd_summary(rows, modes, presets):
    """Per clip and preset: I/P against intra-only; per clip and mode: each
    preset against the first."""
    lines, table = [], []
    done = [r for r in rows if "psnr_y" in r]
    for clip in sorted({r["clip"] for r in done}):
        def curve(preset, mode, key):
            return [(r["kbps"], r[key]) for r in done
                    if r["clip"] == clip and r["preset"] == preset and r["mode"] == mode]

        def line(label, ref_key, test_key):
            figures = {}
            for name, key in (("Y", "psnr_y"), ("avg", "psnr_avg")):
                figures["bd_rate_" + name] = bd_rate(curve(*ref_key, key), curve(*test_key, key))
            figures["bd_psnr_Y"] = bd_quality(curve(*ref_key, "psnr_y"), curve(*test_key, "psnr_y"))
            text = "  ".join("%s %s" % (k.replace("_", "-"), "n/a" if v is None else
                                        ("%+.2f%%" % v if "rate" in k else "%+.3f dB" % v))
                             for k, v in figures.items())
            lines.append("  %-52s %s" % (label, text))
            table.append(dict(clip=clip, test="%s %s" % test_key, ref="%s %s" % ref_key, **figures))

        lines.append(short_clip(clip))
        if len(modes) > 1:
            for p in presets:
                line("%s: %s against %s" % (p, modes[1], modes[0]), (p, modes[0]), (p, modes[1]))
        for m in modes:
            for p in presets[1:]:
                line("%s: %s against %s" % (m, p, presets[0]), (presets[0], m), (p, m))
    return lines, table


def write_csv(path, rows, bd_rows):
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(CSV_KEYS)
        for r in rows:
            w.writerow(["; ".join(r.get(k) or []) if k == "notes" else
                        ("" if r.get(k) is None else r.get(k)) for k in CSV_KEYS])
    if bd_rows:
        stem, ext = os.path.splitext(path)
        keys = ["clip", "test", "ref", "bd_rate_Y", "bd_rate_avg", "bd_psnr_Y"]
        with open(stem + "_bd" + (ext or ".csv"), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(keys)
            for r in bd_rows:
                w.writerow(["" if r[k] is None else r[k] for k in keys])


# ---- Main ----------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description="Encode the media clips with lorv at a table of settings and print "
                                             "speed, rate, PSNR, SSIM and a BD-rate summary.")
    ap.add_argument("--lorv", default=os.path.join(ROOT, "build", "lorv"), help="the lorv program [build/lorv]")
    ap.add_argument("--media", default=DEFAULT_MEDIA, help="directory of .y4m clips [%s]" % DEFAULT_MEDIA)
    ap.add_argument("--quick", action="store_true",
                    help="first %d frames of the CIF clip only (a few seconds)" % QUICK_FRAMES)
    ap.add_argument("--frames", type=int, default=0, help="encode at most N frames of each clip")
    ap.add_argument("--csv", metavar="FILE", help="also write the rows to FILE and the BD summary to FILE_bd.csv")
    ap.add_argument("--qps", default=",".join(map(str, DEFAULT_QPS)), help="comma-separated QPs [%(default)s]")
    ap.add_argument("--presets", default=",".join(DEFAULT_PRESETS), help="comma-separated presets [%(default)s]")
    ap.add_argument("--clips", default="", help="comma-separated substrings; only clips whose name has one")
    ap.add_argument("--extra", default="", help="more lorv options for every run, given as --extra=\"--threads 1\"")
    ap.add_argument("--repeat", type=int, default=1, help="speed runs per setting; the fastest counts [1]")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="processes for the metrics [all CPUs]")
    ap.add_argument("--decode-check", action="store_true",
                    help="decode every stream with tests/decoder/decode.mjs (node, chromium) and compare it "
                         "with the reconstruction")
    ap.add_argument("--keep", metavar="DIR", help="work in DIR and leave the last streams there")
    args = ap.parse_args()

    if not (os.path.isfile(args.lorv) and os.access(args.lorv, os.X_OK)):
        sys.exit("run.py: no lorv program at %s (build it, or give --lorv PATH)" % args.lorv)
    try:
        qps = [int(q) for q in args.qps.split(",") if q]
    except ValueError:
        sys.exit("run.py: --qps wants comma-separated integers")
    presets = [p for p in args.presets.split(",") if p]
    if not qps or not presets or args.frames < 0 or args.repeat < 1 or args.jobs < 1:
        sys.exit("run.py: --qps and --presets need at least one value; --frames, --repeat, --jobs must be positive")
    args.extra = args.extra.split()

    if not os.path.isdir(args.media):
        sys.exit("run.py: no media directory %s (give --media DIR)" % args.media)
    clips = []
    for n in sorted(os.listdir(args.media)):
        if n.endswith(".y4m"):
            try:
                clips.append(Clip(os.path.join(args.media, n)))
            except (OSError, ValueError) as e:
                sys.stderr.write("run.py: skipping %s\n" % e)
    if args.clips:
        clips = [c for c in clips if any(s in c.name for s in args.clips.split(","))]
    if args.quick:
        cif = [c for c in clips if (c.width, c.height) == (352, 288)]
        clips = cif[:1] or sorted(clips, key=lambda c: c.luma)[:1]
        if not args.frames:
            args.frames = QUICK_FRAMES
    if not clips:
        sys.exit("run.py: no usable .y4m clip in %s" % args.media)

    work = args.keep or tempfile.mkdtemp(prefix="lorv-bench-")
    os.makedirs(work, exist_ok=True)
    mode_names = [m for m, _ in MODES]
    rows = []
    out = sys.stdout
    out.write("lorv %s; clips from %s; speed and quality from separate runs; PSNR and SSIM computed here "
              "from the reconstruction (enc = the encoder's own summary)\n" % (args.lorv, args.media))
    widths = [max(len(h), 8) for _, h, _ in COLUMNS]
    widths[0] = max(len(short_clip(c.name)) for c in clips)
    widths[1] = max(max(len(p) for p in presets), 6)
    widths[2] = 5
    widths[3] = widths[4] = 6
    out.write("  ".join(h.ljust(w) if i < 3 or i == len(COLUMNS) - 1 else h.rjust(w)
                        for i, ((_, h, _), w) in enumerate(zip(COLUMNS, widths))).rstrip() + "\n")
    started = time.perf_counter()
    try:
        with concurrent.futures.ProcessPoolExecutor(max_workers=args.jobs) as pool:
            for clip in clips:
                frames = min(args.frames, clip.frames) if args.frames else clip.frames
                for preset in presets:
                    for mode, mode_args in MODES:
                        for qp in qps:
                            row = encode(args, pool, clip, frames, preset, mode, mode_args, qp, work)
                            rows.append(row)
                            print_row(row, widths, out)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)

    lines, bd_rows = bd_summary(rows, mode_names, presets)
    out.write("\nBD summary (piecewise cubic, rate in log10; negative BD-rate = fewer bits for the same PSNR)\n")
    out.write("\n".join(lines or ["  (no measured runs)"]) + "\n")
    failed = [r for r in rows if r.get("error")]
    out.write("\n%d runs, %d failed, %.0f s\n" % (len(rows), len(failed), time.perf_counter() - started))
    if args.csv:
        write_csv(args.csv, rows, bd_rows)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
