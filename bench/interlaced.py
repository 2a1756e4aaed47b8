#!/usr/bin/env python3
"""Interlaced benchmark: what field macroblock pairs buy on interlaced material.

Not a test: the figures depend on the clips. Needs Python 3 and the lorv program.

    python3 bench/interlaced.py                     # every real clip of /work/shared/media
    python3 bench/interlaced.py --frames 24 --clips blackswan

Each real clip is turned into interlaced video: frame k of the result has the top field of frame
2k and the bottom field of frame 2k + 1 (two instants per frame, as a camera of half the frame
rate that scans fields would give). The woven clip is coded at every QP of --qps

  progressive     no interlaced option: every macroblock a frame macroblock
  fake-interlaced --fake-interlaced: field syntax, frame coding
  interlaced      --interlaced (top field first): each pair frame or field by its content

and the Bjontegaard rate difference (rate at equal PSNR, negative = smaller) of the interlaced
coding against each of the others is printed, with the share of field macroblocks.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import bd_rate  # noqa: E402  (the benchmark's own Bjontegaard helper)
from lookahead import read_y4m, write_y4m  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MEDIA = "/work/shared/media"
MODES = [("progressive", []), ("fake-interlaced", ["--fake-interlaced"]), ("interlaced", ["--interlaced"])]


def weave(w, h, frames):
    """Frames of two fields each: the even rows of frame 2k and the odd rows of frame 2k + 1."""
    cw, ch = w // 2, h // 2
    out = []
    for k in range(len(frames) // 2):
        top, bottom = frames[2 * k], frames[2 * k + 1]
        f = bytearray(top)
        for y in range(1, h, 2):
            f[y * w:(y + 1) * w] = bottom[y * w:(y + 1) * w]
        for p in range(2):
            base = w * h + p * cw * ch
            for y in range(1, ch, 2):
                f[base + y * cw:base + (y + 1) * cw] = bottom[base + y * cw:base + (y + 1) * cw]
        out.append(bytes(f))
    return out


def encode(lorv, clip, args, out):
    r = subprocess.run([lorv, "--no-progress", "--psnr"] + args + ["-o", out, clip], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("lorv failed: %s\n%s" % (" ".join(args), r.stderr))
    m = re.search(r"PSNR Mean Y:([\d.]+) .*Global:([\d.]+) kb/s:([\d.]+)", r.stderr)
    field = re.search(r"field mbs: intra: ([\d.]+)%(?: inter:([\d.]+)%)?", r.stderr)
    return float(m.group(3)), float(m.group(2)), field.group(0)[len("field mbs: "):] if field else "-"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--media", default=MEDIA)
    ap.add_argument("--clips", default="", help="substrings of the clip file names to keep")
    ap.add_argument("--frames", type=int, default=32, help="source frames per clip (half as many are coded)")
    ap.add_argument("--qps", default="22,27,32,37")
    ap.add_argument("--preset", default="medium")
    ap.add_argument("--lorv", default=os.path.join(ROOT, "build", "lorv"))
    args = ap.parse_args()
    qps = [int(q) for q in args.qps.split(",")]
    keep = [c for c in args.clips.split(",") if c]
    clips = sorted(f for f in os.listdir(args.media) if f.endswith(".y4m") and (not keep or any(k in f for k in keep)))
    with tempfile.TemporaryDirectory() as work:
        for name in clips:
            header, w, h, frames = read_y4m(os.path.join(args.media, name), args.frames)
            woven = os.path.join(work, "woven.y4m")
            write_y4m(woven, header, weave(w, h, frames))
            print("%s (%dx%d, %d woven frames), preset %s" % (name, w, h, len(frames) // 2, args.preset))
            points = {}
            for mode, extra in MODES:
                points[mode] = []
                for qp in qps:
                    kbps, psnr, field = encode(args.lorv, woven, ["--preset", args.preset, "--qp", str(qp)] + extra,
                                               os.path.join(work, "out.264"))
                    points[mode].append((kbps, psnr))
                    print("  %-16s qp %2d  %9.2f kb/s  %6.3f dB  field: %s" % (mode, qp, kbps, psnr, field))
            for ref in ("progressive", "fake-interlaced"):
                d = bd_rate(points[ref], points["interlaced"])
                print("  interlaced against %-16s BD-rate %s" % (ref, "%+.2f%%" % d if d is not None else "n/a"))


if __name__ == "__main__":
    main()
