#!/usr/bin/env python3
"""Rate-control benchmark: how close --bitrate lands to its target (average bitrate, and constant
bitrate with a buffer of 0.5 s and NAL HRD), the lowest buffer level the constant-bitrate encodes
saw, and the Bjontegaard-delta rate of --crf against --qp over four points.

Not a test: the figures depend on the clips. Needs Python 3 and the lorv program.

    python3 bench/ratecontrol.py                    # every real clip of /work/shared/media
    python3 bench/ratecontrol.py --frames 16 --clips blackswan

Rows per clip:
  abr, cbr    three targets (0.05, 0.1 and 0.2 bits per pixel per frame) at each --threads value
              (1 and 4 unless --threads says otherwise): target and achieved kbit/s (stream bits
              over the clip's duration), their difference, and for cbr the lowest buffer fullness
              rate control saw (share of --vbv-bufsize)
  bd-rate     --crf 18/23/28/33 against --qp 18/23/28/33: the rate change at equal PSNR and at
              equal SSIM (negative: the rate factor needs fewer bits for the same quality)
"""
import argparse
import concurrent.futures
import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from rcbench import MEDIA, bd_rates, clip_info, encode, format_bd, list_clips  # noqa: E402,F401

QPS = (18, 23, 28, 33)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--lorv", default=os.path.join(ROOT, "build", "lorv"))
    ap.add_argument("--media", default=MEDIA)
    ap.add_argument("--clips", default="", help="comma-separated substrings of clip names")
    ap.add_argument("--frames", type=int, default=0, help="at most this many frames of each clip")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--extra", default="", help="more lorv options for every encode")
    ap.add_argument("--threads", default="1,4", help="comma-separated --threads values of the abr and cbr rows")
    opt = ap.parse_args()

    clips = list_clips(opt.media, opt.clips)
    threads = [int(t) for t in opt.threads.split(",")]
    pool = concurrent.futures.ThreadPoolExecutor(opt.jobs)
    with tempfile.TemporaryDirectory() as work:
        for clip in clips:
            w, h, fps, count = clip_info(clip)
            frames = min(count, opt.frames) if opt.frames else count
            seconds = frames / fps
            name = os.path.basename(clip)
            jobs = {}
            rates = [max(10, int(w * h * fps * bpp / 1000)) for bpp in (0.05, 0.1, 0.2)]
            for t in threads:
                for r in rates:
                    jobs[("abr", r, t)] = "--threads %d --bitrate %d" % (t, r)
                    jobs[("cbr", r, t)] = "--threads %d --bitrate %d --vbv-maxrate %d --vbv-bufsize %d --nal-hrd cbr" % (
                        t, r, r, r // 2)
            for q in QPS:
                jobs[("crf", q)] = "--crf %d" % q
                jobs[("qp", q)] = "--qp %d" % q
            futures = {k: pool.submit(encode, opt.lorv, clip, frames, a + " " + opt.extra, work,
                                      "%s_%s" % (name, "_".join(str(v) for v in k))) for k, a in jobs.items()}
            res = {k: f.result() for k, f in futures.items()}

            print("%s (%dx%d, %d frames, %.3g fps)" % (name, w, h, frames, fps))
            print("  %-4s %7s %10s %10s %8s %12s" % ("mode", "threads", "target", "achieved", "diff", "lowest fill"))
            for mode in ("abr", "cbr"):
                for t in threads:
                    for r in rates:
                        e = res[(mode, r, t)]
                        kbps = e["bytes"] * 8 / seconds / 1000
                        fill = "%.1f%%" % (100 * e["fill"]) if e["fill"] is not None else "-"
                        if e["underflows"]:
                            fill += " (%d underflows)" % e["underflows"]
                        print("  %-4s %7d %10d %10.1f %+7.1f%% %12s" % (mode, t, r, kbps, 100 * (kbps / r - 1), fill))
            print("  bd-rate crf vs qp: %s" % format_bd(bd_rates(res, "qp", "crf", QPS, seconds)))
            print()


if __name__ == "__main__":
    main()
