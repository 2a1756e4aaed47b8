#!/usr/bin/env python3
"""What the rate-control benchmarks share: the real clips and their headers, one encode with the
figures its log reports, and the Bjontegaard-delta rates of one curve against another at equal PSNR
and at equal SSIM. Imported by bench/ratecontrol.py, bench/aq.py and bench/multipass.py."""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from run import bd_rate  # noqa: E402

MEDIA = "/work/shared/media"
METRICS = (("PSNR", "psnr"), ("SSIM", "ssim_db"))


def clip_info(path):
    """Width, height, frame rate and frame count of a YUV4MPEG2 4:2:0 clip."""
    with open(path, "rb") as f:
        header = f.readline().decode()
    w = int(re.search(r" W(\d+)", header).group(1))
    h = int(re.search(r" H(\d+)", header).group(1))
    num, den = (int(v) for v in re.search(r" F(\d+):(\d+)", header).group(1, 2))
    frames = (os.path.getsize(path) - len(header)) // (6 + w * h * 3 // 2)
    return w, h, num / den, frames


def list_clips(media, names=""):
    """The .y4m clips of `media`, those whose names contain one of the comma-separated `names`."""
    clips = sorted(os.path.join(media, f) for f in os.listdir(media) if f.endswith(".y4m"))
    if names:
        clips = [c for c in clips if any(s in os.path.basename(c) for s in names.split(","))]
    if not clips:
        sys.exit("no clips")
    return clips


def encode(lorv, clip, frames, args, work, tag):
    """Encodes `frames` frames of `clip` with `args`: bytes, PSNR and SSIM (dB) of luma, the
    lowest VBV fullness as a share of the buffer, and the underflows warned about."""
    out = os.path.join(work, tag + ".264")
    cmd = [lorv, "--no-progress", "--psnr", "--ssim", "--log-level", "debug", "--frames", str(frames), "-o", out]
    cmd += args.split() + [clip]
    p = subprocess.run(cmd, capture_output=True, text=True)
    if p.returncode:
        sys.exit("lorv failed: %s\n%s" % (" ".join(cmd), p.stderr[-2000:]))
    err = p.stderr
    psnr = re.search(r"\]: PSNR Mean Y:\s*([\d.]+)", err)
    ssim = re.search(r"SSIM Mean Y:[\d.]+ \(\s*([\d.]+)db\)", err)
    fill = re.search(r"VBV lowest fullness: (-?[\d.]+) of ([\d.]+) bits", err)
    return {
        "bytes": os.path.getsize(out),
        "psnr": float(psnr.group(1)) if psnr else None,
        "ssim_db": float(ssim.group(1)) if ssim else None,
        "fill": float(fill.group(1)) / float(fill.group(2)) if fill else None,
        "underflows": err.count("VBV underflow"),
    }


def bd_rates(res, ref, test, points, seconds):
    """BD-rate of the encodes res[(test, p)] against res[(ref, p)] over `points`, at equal PSNR and
    at equal SSIM: a list of (metric name, percent or None)."""
    out = []
    for metric, key in METRICS:
        curve = {s: [(res[(s, p)]["bytes"] * 8 / seconds / 1000, res[(s, p)][key]) for p in points]
                 for s in (ref, test)}
        ok = all(v[1] is not None for v in curve[ref] + curve[test])
        out.append((metric, bd_rate(curve[ref], curve[test]) if ok else None))
    return out


def format_bd(rates):
    return ", ".join("%s %s" % (m, "%+.2f%%" % v if v is not None else "n/a") for m, v in rates)
