#!/usr/bin/env python3
"""Rate-control benchmark: how close --bitrate lands to its target (average bitrate, and constant
bitrate with a buffer of 0.5 s and NAL HRD), the lowest buffer level the constant-bitrate encodes
saw, and the Bjontegaard-delta rate of --crf against --qp over four points.

Not a test: the figures depend on the clips. Needs Python 3 and the lorv program.

    python3 bench/ratecontrol.py                    # every real clip of /work/shared/media
    python3 bench/ratecontrol.py --frames 16 --clips blackswan

Rows per clip:
  abr, cbr    three targets (0.05, 0.1 and 0.2 bits per pixel per frame): target and achieved
              kbit/s (stream bits over the clip's duration), their difference, and for cbr the
              lowest buffer fullness rate control saw (share of --vbv-bufsize)
  bd-rate     --crf 18/23/28/33 against --qp 18/23/28/33: the rate change at equal PSNR and at
              equal SSIM (negative: the rate factor needs fewer bits for the same quality)
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from run import bd_rate  # noqa: E402

MEDIA = "/work/shared/media"


def clip_info(path):
    with open(path, "rb") as f:
        header = f.readline().decode()
    w = int(re.search(r" W(\d+)", header).group(1))
    h = int(re.search(r" H(\d+)", header).group(1))
    num, den = (int(v) for v in re.search(r" F(\d+):(\d+)", header).group(1, 2))
    frames = (os.path.getsize(path) - len(header)) // (6 + w * h * 3 // 2)
    return w, h, num / den, frames


def encode(lorv, clip, frames, args, work, tag):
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


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--lorv", default=os.path.join(ROOT, "build", "lorv"))
    ap.add_argument("--media", default=MEDIA)
    ap.add_argument("--clips", default="", help="comma-separated substrings of clip names")
    ap.add_argument("--frames", type=int, default=0, help="at most this many frames of each clip")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--extra", default="", help="more lorv options for every encode")
    opt = ap.parse_args()

    clips = sorted(os.path.join(opt.media, f) for f in os.listdir(opt.media) if f.endswith(".y4m"))
    if opt.clips:
        clips = [c for c in clips if any(s in os.path.basename(c) for s in opt.clips.split(","))]
    if not clips:
        sys.exit("no clips")
    pool = concurrent.futures.ThreadPoolExecutor(opt.jobs)
    with tempfile.TemporaryDirectory() as work:
        for clip in clips:
            w, h, fps, count = clip_info(clip)
            frames = min(count, opt.frames) if opt.frames else count
            seconds = frames / fps
            name = os.path.basename(clip)
            jobs = {}
            rates = [max(10, int(w * h * fps * bpp / 1000)) for bpp in (0.05, 0.1, 0.2)]
            for r in rates:
                jobs[("abr", r)] = "--bitrate %d" % r
                jobs[("cbr", r)] = "--bitrate %d --vbv-maxrate %d --vbv-bufsize %d --nal-hrd cbr" % (r, r, r // 2)
            for q in (18, 23, 28, 33):
                jobs[("crf", q)] = "--crf %d" % q
                jobs[("qp", q)] = "--qp %d" % q
            futures = {k: pool.submit(encode, opt.lorv, clip, frames, a + " " + opt.extra, work,
                                      "%s_%s_%d" % (name, k[0], k[1])) for k, a in jobs.items()}
            res = {k: f.result() for k, f in futures.items()}

            print("%s (%dx%d, %d frames, %.3g fps)" % (name, w, h, frames, fps))
            print("  %-4s %10s %10s %8s %12s" % ("mode", "target", "achieved", "diff", "lowest fill"))
            for mode in ("abr", "cbr"):
                for r in rates:
                    e = res[(mode, r)]
                    kbps = e["bytes"] * 8 / seconds / 1000
                    fill = "%.1f%%" % (100 * e["fill"]) if e["fill"] is not None else "-"
                    if e["underflows"]:
                        fill += " (%d underflows)" % e["underflows"]
                    print("  %-4s %10d %10.1f %+7.1f%% %12s" % (mode, r, kbps, 100 * (kbps / r - 1), fill))
            for metric, key in (("PSNR", "psnr"), ("SSIM", "ssim_db")):
                pts = {m: [(res[(m, q)]["bytes"] * 8 / seconds / 1000, res[(m, q)][key]) for q in (18, 23, 28, 33)]
                       for m in ("crf", "qp")}
                bd = bd_rate(pts["qp"], pts["crf"]) if all(p[1] is not None for p in pts["qp"] + pts["crf"]) else None
                print("  bd-rate crf vs qp (%s): %s" % (metric, "%+.2f%%" % bd if bd is not None else "n/a"))
            print()


if __name__ == "__main__":
    main()
