#!/usr/bin/env python3
"""Rate-distortion settings against each other: BD-rate (PSNR-Y and SSIM-Y) and speed.

Usage: bench/rd.py [--lorv PATH] [--media DIR] [--preset medium] [--qps 22,27,32,37]
                   [--frames N] [--clips a,b] [--jobs N] [--only a,b] [--crf] [--extra="..."]
(bench/README.md explains the figures.)

Every clip of --media is encoded at every QP with --preset and each variant's
options (one thread per encode, --jobs encodes at a time); each variant is
compared with its reference variant: BD-rate at equal PSNR-Y and at equal
SSIM-Y (as -10 log10(1 - SSIM) dB), the mean over the clips, negative meaning
fewer bits, and the time ratio (variant time / reference time over all clips
and QPs).
"""
import argparse
import concurrent.futures
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer  # noqa: E402  (timed runs, SSIM in dB, clip cutting)
import run as lorvbench  # noqa: E402  (the clip reader, metrics and BD code)

# name, reference variant, options
VARIANTS = [
    ("cabac", None, []),
    ("cavlc", "cabac", ["--no-cabac"]),
    ("trellis 0", None, ["--trellis", "0"]),
    ("trellis 1", "trellis 0", ["--trellis", "1"]),
    ("trellis 2", "trellis 0", ["--trellis", "2"]),
    ("subme 5", None, ["--subme", "5"]),
    ("subme 7", "subme 5", ["--subme", "7"]),
    ("subme 8", None, ["--subme", "8"]),
    ("subme 9", "subme 8", ["--subme", "9"]),
    ("subme 10", "subme 9", ["--subme", "10"]),
    ("subme 11", "subme 9", ["--subme", "11"]),
    ("psy-rd 0:0", None, ["--psy-rd", "0:0"]),
    ("psy-rd 1:0", "psy-rd 0:0", ["--psy-rd", "1:0"]),
    ("psy-rd 1:0.15", "psy-rd 0:0", ["--psy-rd", "1:0.15"]),
    # Whole presets against medium (a later --preset replaces --preset).
    ("preset medium", None, ["--preset", "medium"]),
    ("preset slow", "preset medium", ["--preset", "slow"]),
    ("preset slower", "preset medium", ["--preset", "slower"]),
    ("preset veryslow", "preset medium", ["--preset", "veryslow"]),
    ("preset placebo", "preset medium", ["--preset", "placebo"]),
]


def encode(args, clip, opts, qp, work):
    out, rec = os.path.join(work, "out.264"), os.path.join(work, "rec.yuv")
    cmd = [args.lorv, "--preset", args.preset, "--crf" if args.crf else "--qp", str(qp), "--threads", "1", "--no-progress"] + args.extra.split() + opts
    rc, wall, log = peer.timed(cmd + ["-o", out, clip.path])
    if rc:
        raise RuntimeError("%s failed: %s" % (" ".join(cmd), lorvbench.tail(log)))
    rc, _, log = peer.timed(cmd + ["--dump-yuv", rec, "-o", out, clip.path])
    if rc:
        raise RuntimeError("measured run failed: %s" % lorvbench.tail(log))
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        return peer.point(pool, 1, clip, out, rec, wall)


def job(args, clip_path, name, opts, qp):
    with tempfile.TemporaryDirectory(prefix="lorv_rd_") as work:
        clip = peer.cut_clip(lorvbench.Clip(clip_path), args.frames, work) if args.frames else lorvbench.Clip(clip_path)
        return clip_path, name, qp, encode(args, clip, opts, qp, work)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lorv", default=os.path.join(lorvbench.ROOT, "build", "lorv"))
    ap.add_argument("--media", default="/work/shared/media")
    ap.add_argument("--preset", default="medium")
    ap.add_argument("--qps", default="22,27,32,37")
    ap.add_argument("--frames", type=int, default=0, help="encode at most N frames of each clip")
    ap.add_argument("--clips", default="", help="comma-separated substrings of clip names")
    ap.add_argument("--only", default="", help="comma-separated variant names (their references are added)")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--crf", action="store_true", help="the --qps values are rate factors (--crf), not QPs")
    ap.add_argument("--extra", default="", help='more lorv options for every run, as --extra="--no-cabac"')
    args = ap.parse_args()
    qps = [int(q) for q in args.qps.split(",")]
    clips = sorted(os.path.join(args.media, f) for f in os.listdir(args.media) if f.endswith(".y4m"))
    if args.clips:
        clips = [c for c in clips if any(s in os.path.basename(c) for s in args.clips.split(","))]
    variants = VARIANTS
    if args.only:
        keep = set(args.only.split(","))
        keep |= {ref for name, ref, _ in VARIANTS if name in keep and ref}
        variants = [v for v in VARIANTS if v[0] in keep]
    results = {}
    with concurrent.futures.ProcessPoolExecutor(max_workers=args.jobs) as ex:
        futures = [ex.submit(job, args, c, name, opts, qp) for c in clips for name, _, opts in variants for qp in qps]
        for f in concurrent.futures.as_completed(futures):
            c, name, qp, p = f.result()
            results[(c, name, qp)] = p
    print("preset %s%s, %s %s, %s frames, %d clips" % (args.preset, " " + args.extra if args.extra else "", "CRF" if args.crf else "QPs", args.qps,
                                                      args.frames or "all", len(clips)))
    print("%-14s %-12s %12s %12s %10s" % ("variant", "against", "BD-rate PSNR", "BD-rate SSIM", "time ratio"))
    kept = {name for name, _, _ in variants}
    for name, ref, _ in variants:
        if not ref or ref not in kept:  # a reference kept only as the reference of another
            continue
        bd_p, bd_s, t, t_ref = [], [], 0.0, 0.0
        for c in clips:
            test = [results[(c, name, q)] for q in qps]
            base = [results[(c, ref, q)] for q in qps]
            t += sum(p["wall"] for p in test)
            t_ref += sum(p["wall"] for p in base)
            bd_p.append(lorvbench.bd_rate([(p["kbps"], p["psnr_y"]) for p in base], [(p["kbps"], p["psnr_y"]) for p in test]))
            bd_s.append(lorvbench.bd_rate([(p["kbps"], peer.ssim_db(p["ssim_y"])) for p in base],
                                          [(p["kbps"], peer.ssim_db(p["ssim_y"])) for p in test]))
        mean = lambda v: None if any(x is None for x in v) else sum(v) / len(v)  # noqa: E731
        print("%-14s %-12s %12s %12s %10.2f" % (name, ref, peer.fmt(mean(bd_p), "%+.2f%%"), peer.fmt(mean(bd_s), "%+.2f%%"),
                                               t / t_ref if t_ref else 0))
        for c, p, s in zip(clips, bd_p, bd_s):
            print("    %-40s %12s %12s" % (os.path.basename(c), peer.fmt(p, "%+.2f%%"), peer.fmt(s, "%+.2f%%")))


if __name__ == "__main__":
    main()
