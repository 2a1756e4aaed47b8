#!/usr/bin/env python3
"""Adaptive quantisation and macroblock-tree benchmark: Bjontegaard-delta rates of --aq-mode 1 and 2
against --aq-mode 0 (all without the macroblock-tree), and of --mbtree against --no-mbtree (both
with the default --aq-mode), at equal PSNR and at equal SSIM, over --crf 18/23/28/33.

Not a test: the figures depend on the clips. Needs Python 3 and the lorv program.

    python3 bench/aq.py                             # every real clip of /work/shared/media, --preset medium
    python3 bench/aq.py --frames 30 --clips walk --extra="--preset fast"

Negative figures: the setting needs fewer bits for the same quality. PSNR favours aq-mode 0 by
construction (AQ moves bits to where the eye sees them, not to where the squared error is largest);
SSIM is the fairer judge of AQ.
"""
import argparse
import concurrent.futures
import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from rcbench import MEDIA, bd_rates, clip_info, encode, format_bd, list_clips  # noqa: E402

SETTINGS = {
    "aq0": "--aq-mode 0 --no-mbtree",
    "aq1": "--aq-mode 1 --no-mbtree",
    "aq2": "--aq-mode 2 --no-mbtree",
    "mbtree": "--mbtree",
}
COMPARISONS = (("aq-mode 1 vs 0", "aq0", "aq1"), ("aq-mode 2 vs 0", "aq0", "aq2"),
               ("mbtree on vs off", "aq1", "mbtree"))
CRFS = (18, 23, 28, 33)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--lorv", default=os.path.join(ROOT, "build", "lorv"))
    ap.add_argument("--media", default=MEDIA)
    ap.add_argument("--clips", default="", help="comma-separated substrings of clip names")
    ap.add_argument("--frames", type=int, default=0, help="at most this many frames of each clip")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--extra", default="--preset medium", help="lorv options for every encode")
    opt = ap.parse_args()

    clips = list_clips(opt.media, opt.clips)
    pool = concurrent.futures.ThreadPoolExecutor(opt.jobs)
    with tempfile.TemporaryDirectory() as work:
        for clip in clips:
            w, h, fps, count = clip_info(clip)
            frames = min(count, opt.frames) if opt.frames else count
            seconds = frames / fps
            name = os.path.basename(clip)
            futures = {(s, q): pool.submit(encode, opt.lorv, clip, frames, "%s --crf %d %s" % (opt.extra, q, a), work,
                                           "%s_%s_%d" % (name, s, q))
                       for s, a in SETTINGS.items() for q in CRFS}
            res = {k: f.result() for k, f in futures.items()}
            print("%s (%dx%d, %d frames, %.3g fps), %s" % (name, w, h, frames, fps, opt.extra))
            for s in SETTINGS:
                pts = ["%.0f kb/s %.2f dB %.2f dB" % (res[(s, q)]["bytes"] * 8 / seconds / 1000, res[(s, q)]["psnr"],
                                                      res[(s, q)]["ssim_db"]) for q in CRFS]
                print("  %-7s %s" % (s, " | ".join(pts)))
            for label, ref, test in COMPARISONS:
                print("  bd-rate %-17s %s" % (label, format_bd(bd_rates(res, ref, test, CRFS, seconds))))
            print()


if __name__ == "__main__":
    main()
