#!/usr/bin/env python3
"""Multi-pass benchmark: a second pass (after a fast first pass) against one-pass average bitrate
at the same targets: the achieved rates and the Bjontegaard-delta rate at equal PSNR and SSIM.

Not a test: the figures depend on the clips. Needs Python 3 and the lorv program.

    python3 bench/multipass.py                      # every real clip of /work/shared/media
    python3 bench/multipass.py --preset fast --clips blackswan
    python3 bench/multipass.py --slow-firstpass       # the first pass with the full settings

Rows per clip:
  rates     per target (0.03, 0.06, 0.12 and 0.24 bits per pixel per frame): target kbit/s and
            the kbit/s of one pass and of the second pass
  bd-rate   the second pass against one pass: the rate change at equal PSNR and at equal SSIM
            (negative: the second pass needs fewer bits for the same quality)
"""
import argparse
import concurrent.futures
import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from ratecontrol import MEDIA, clip_info, encode  # noqa: E402
from run import bd_rate  # noqa: E402


def one_target(lorv, clip, frames, preset, kbps, work, slow):
    tag = "%s_%d" % (os.path.basename(clip).split(".")[0], kbps)
    base = "--preset %s --bitrate %d" % (preset, kbps)
    one = encode(lorv, clip, frames, base, work, tag + "_1")
    stats = os.path.join(work, tag + ".log")
    first = " --pass 1 --stats " + stats + (" --slow-firstpass" if slow else "")
    encode(lorv, clip, frames, base + first, work, tag + "_p1")
    two = encode(lorv, clip, frames, base + " --pass 2 --stats " + stats, work, tag + "_p2")
    return kbps, one, two


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--lorv", default=os.path.join(ROOT, "build", "lorv"))
    ap.add_argument("--clips", nargs="*", help="name parts of the clips of %s" % MEDIA)
    ap.add_argument("--frames", type=int, default=0, help="frames per clip (0: all)")
    ap.add_argument("--preset", default="medium")
    ap.add_argument("--slow-firstpass", action="store_true", help="a first pass with the full settings")
    ap.add_argument("-j", type=int, default=os.cpu_count() or 2)
    a = ap.parse_args()
    clips = sorted(os.path.join(MEDIA, f) for f in os.listdir(MEDIA) if f.endswith(".y4m"))
    if a.clips:
        clips = [c for c in clips if any(k in c for k in a.clips)]
    with tempfile.TemporaryDirectory() as work, concurrent.futures.ThreadPoolExecutor(a.j) as pool:
        for clip in clips:
            w, h, fps, frames = clip_info(clip)
            frames = min(frames, a.frames) if a.frames else frames
            seconds = frames / fps
            rates = [max(10, int(w * h * fps * bpp / 1000)) for bpp in (0.03, 0.06, 0.12, 0.24)]
            jobs = [pool.submit(one_target, a.lorv, clip, frames, a.preset, r, work, a.slow_firstpass) for r in rates]
            pts = {"one": {"psnr": [], "ssim": []}, "two": {"psnr": [], "ssim": []}}
            print("%s (%d frames, --preset %s)" % (os.path.basename(clip), frames, a.preset))
            for job in jobs:
                kbps, one, two = job.result()
                got = [r["bytes"] * 8 / seconds / 1000 for r in (one, two)]
                print("  rates  target %7d  one pass %9.1f (%+5.1f%%)  second pass %9.1f (%+5.1f%%)" %
                      (kbps, got[0], 100 * (got[0] / kbps - 1), got[1], 100 * (got[1] / kbps - 1)))
                for name, r, g in (("one", one, got[0]), ("two", two, got[1])):
                    pts[name]["psnr"].append((g, r["psnr"]))
                    pts[name]["ssim"].append((g, r["ssim_db"]))
            bd_p = bd_rate(pts["one"]["psnr"], pts["two"]["psnr"])
            bd_s = bd_rate(pts["one"]["ssim"], pts["two"]["ssim"])
            fmt = lambda v: "n/a" if v is None else "%+.2f%%" % v  # noqa: E731
            print("  bd-rate  second pass against one pass: PSNR %s  SSIM %s" % (fmt(bd_p), fmt(bd_s)))


if __name__ == "__main__":
    main()
