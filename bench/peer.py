#!/usr/bin/env python3
"""lorv against the peer encoder: speed ratio and BD-rate per preset, RD curves.

Usage: bench/peer.py [--lorv PATH] [--media DIR] [--presets a,b] [--qps 22,27,32,37]
                     [--frames N] [--clips a,b] [--svg FILE] [--quick]
(bench/README.md explains the figures.)

Every clip of --media is encoded at every QP by lorv at every preset and by
the peer (bench/peer/, Debian's libopenh264 behind a small driver, built
here from the copy in the tree) at its highest complexity with CABAC, each
process with one thread, one encode at a time. Speed is the wall time of the
whole encoding process; quality is measured by this script from the source
and the decoded pictures (lorv's reconstruction dump, the peer's own
decoder), with the same PSNR and SSIM code as bench/run.py.
"""
import argparse
import concurrent.futures
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as lorvbench  # noqa: E402  (the clip reader, metrics and BD code)

ROOT = lorvbench.ROOT
ALL_PRESETS = ("ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow", "slower",
               "veryslow", "placebo")
PEER_ARGS = ["--threads", "1", "--complexity", "2", "--cabac"]
PEER_NAME = "peer (cx2, CABAC)"


def build_peer(build_dir):
    """Builds the driver from a copy of bench/peer/ in build_dir; returns its path."""
    src = os.path.join(ROOT, "bench", "peer")
    dst = os.path.join(build_dir, "peer")
    os.makedirs(dst, exist_ok=True)
    for name in ("Makefile", "oh264.cpp"):
        shutil.copyfile(os.path.join(src, name), os.path.join(dst, name))
    p = subprocess.run(["make", "-s", "-C", dst], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode != 0:
        sys.exit("peer.py: building the peer failed (it needs g++ and libopenh264-dev):\n"
                 + p.stdout.decode("utf-8", "replace"))
    return os.path.join(dst, "oh264")


def timed(cmd):
    t0 = time.perf_counter()
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return p.returncode, time.perf_counter() - t0, (p.stdout + p.stderr).decode("utf-8", "replace")


def ssim_db(ssim):
    return 100.0 if ssim >= 1.0 else -10.0 * math.log10(1.0 - ssim)


def cut_clip(clip, frames, work):
    """The first `frames` frames of a clip as a file of its own (the peer
    takes whole files)."""
    if frames >= clip.frames:
        return clip
    path = os.path.join(work, "clip_%s" % clip.name)
    with open(clip.path, "rb") as f, open(path, "wb") as out:
        out.write(f.read(clip.header_len + frames * (6 + clip.frame_bytes)))
    return lorvbench.Clip(path)


def point(pool, jobs, clip, stream, rec, wall):
    m = lorvbench.measure(pool, jobs, clip, rec, clip.frames)
    kbps = os.path.getsize(stream) * 8 / 1000 / (clip.frames * clip.fps_den / clip.fps_num)
    return {"kbps": kbps, "wall": wall, "psnr_y": m["psnr_y"], "ssim_y": m["ssim_y"]}


def encode_lorv(args, pool, clip, preset, qp, work):
    out, rec = os.path.join(work, "lorv.264"), os.path.join(work, "lorv.yuv")
    base = [args.lorv, "--preset", preset, "--qp", str(qp), "--threads", "1", "--no-progress"] + args.extra
    best = None
    for _ in range(args.repeat):
        rc, wall, log = timed(base + ["-o", out, clip.path])
        if rc:
            raise RuntimeError("lorv --preset %s --qp %d failed: %s" % (preset, qp, lorvbench.tail(log)))
        best = wall if best is None else min(best, wall)
    rc, _, log = timed(base + ["--dump-yuv", rec, "-o", out, clip.path])
    if rc:
        raise RuntimeError("lorv measured run failed: %s" % lorvbench.tail(log))
    return point(pool, args.jobs, clip, out, rec, best)


def encode_peer(args, pool, peer, clip, qp, work):
    out, rec = os.path.join(work, "peer.264"), os.path.join(work, "peer.yuv")
    best = None
    for _ in range(args.repeat):
        rc, wall, log = timed([peer, "enc", clip.path, out, "--qp", str(qp)] + PEER_ARGS)
        if rc:
            raise RuntimeError("peer --qp %d failed: %s" % (qp, lorvbench.tail(log)))
        best = wall if best is None else min(best, wall)
    rc, _, log = timed([peer, "dec", out, rec])
    if rc:
        raise RuntimeError("peer decoder failed: %s" % lorvbench.tail(log))
    return point(pool, args.jobs, clip, out, rec, best)


# ---- RD curves as SVG --------------------------------------------------------------

COLOURS = ("#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f",
           "#bcbd22", "#17becf")


def svg_chart(title, curves, x0, y0, w, h):
    """One chart: curves is [(label, colour, dash, [(kbps, psnr)])], x log scale."""
    pts = [p for _, _, _, c in curves for p in c]
    lx = [math.log10(p[0]) for p in pts]
    ys = [p[1] for p in pts]
    xmin, xmax = min(lx), max(lx)
    ymin, ymax = math.floor(min(ys)), math.ceil(max(ys))
    xmin, xmax = xmin - 0.02 * (xmax - xmin or 1), xmax + 0.02 * (xmax - xmin or 1)
    L, R, T, B = 60, 10, 30, 40
    pw, ph = w - L - R, h - T - B

    def X(k):
        return x0 + L + (math.log10(k) - xmin) / (xmax - xmin) * pw

    def Y(q):
        return y0 + T + (ymax - q) / (ymax - ymin or 1) * ph

    s = ['<text x="%.1f" y="%.1f" font-size="14" font-weight="bold">%s</text>' % (x0 + L, y0 + 18, title)]
    s.append('<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="none" stroke="#000"/>' % (x0 + L, y0 + T, pw, ph))
    for q in range(int(ymin), int(ymax) + 1):
        s.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="#ddd"/>' % (x0 + L, Y(q), x0 + L + pw, Y(q)))
        s.append('<text x="%.1f" y="%.1f" font-size="10" text-anchor="end">%d</text>' % (x0 + L - 4, Y(q) + 3, q))
    e = math.floor(xmin)
    while e <= xmax:
        for m in (1, 2, 5):
            k = m * 10 ** e
            if xmin <= math.log10(k) <= xmax:
                s.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="#ddd"/>' % (X(k), y0 + T, X(k), y0 + T + ph))
                s.append('<text x="%.1f" y="%.1f" font-size="10" text-anchor="middle">%g</text>' % (X(k), y0 + T + ph + 14, k))
        e += 1
    s.append('<text x="%.1f" y="%.1f" font-size="11" text-anchor="middle">kbit/s (log)</text>' % (x0 + L + pw / 2, y0 + h - 6))
    s.append('<text x="%.1f" y="%.1f" font-size="11" text-anchor="middle" transform="rotate(-90 %.1f %.1f)">PSNR-Y (dB)</text>'
             % (x0 + 14, y0 + T + ph / 2, x0 + 14, y0 + T + ph / 2))
    # The legend sits in the lower right corner, where rate-distortion
    # curves (rising to the right) leave room, on a white box.
    lx0, ly0 = x0 + L + pw - 156, y0 + T + ph - 8 - 14 * len(curves)
    s.append('<rect x="%.1f" y="%.1f" width="150" height="%d" fill="#fff" fill-opacity="0.85" stroke="#999"/>' % (
        lx0, ly0 - 4, 14 * len(curves) + 6))
    for i, (label, colour, dash, c) in enumerate(curves):
        c = sorted(c)
        s.append('<polyline fill="none" stroke="%s" stroke-width="1.6"%s points="%s"/>' % (
            colour, ' stroke-dasharray="6,3"' if dash else "", " ".join("%.1f,%.1f" % (X(k), Y(q)) for k, q in c)))
        for k, q in c:
            s.append('<circle cx="%.1f" cy="%.1f" r="2.5" fill="%s"/>' % (X(k), Y(q), colour))
        ly = ly0 + 4 + 14 * i
        s.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="%s" stroke-width="2"%s/>' % (
            lx0 + 6, ly, lx0 + 26, ly, colour, ' stroke-dasharray="6,3"' if dash else ""))
        s.append('<text x="%.1f" y="%.1f" font-size="10">%s</text>' % (lx0 + 30, ly + 3, label))
    return s


def write_svg(path, clips, presets, results):
    w, h = 560, 420
    cols = min(2, len(clips))
    rows = (len(clips) + cols - 1) // cols
    s = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif">' % (w * cols, h * rows),
         '<rect width="100%" height="100%" fill="#fff"/>']
    for i, clip in enumerate(clips):
        curves = [(PEER_NAME, "#000", True, [(p["kbps"], p["psnr_y"]) for p in results[clip.name]["peer"]])]
        for j, preset in enumerate(presets):
            curves.append(("lorv " + preset, COLOURS[j % len(COLOURS)], False,
                           [(p["kbps"], p["psnr_y"]) for p in results[clip.name][preset]]))
        s += svg_chart(clip.name, curves, (i % cols) * w, (i // cols) * h, w, h)
    s.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(s) + "\n")


# ---- Main ----------------------------------------------------------------------------

def fmt(v, spec, none="n/a"):
    return none if v is None else spec % v


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--lorv", default=os.path.join(ROOT, "build", "lorv"))
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build"), help="where the peer is built")
    ap.add_argument("--media", default=lorvbench.DEFAULT_MEDIA)
    ap.add_argument("--clips", default="", help="keep clips whose name contains one of these")
    ap.add_argument("--presets", default=",".join(ALL_PRESETS))
    ap.add_argument("--qps", default="22,27,32,37")
    ap.add_argument("--frames", type=int, default=0, help="at most N frames of each clip")
    ap.add_argument("--repeat", type=int, default=1, help="speed runs per encode; the fastest counts")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="processes for the quality measurement")
    ap.add_argument("--svg", default="rd_curves.svg", help="RD curves (PSNR-Y over rate), one chart per clip")
    ap.add_argument("--quick", action="store_true", help="the CIF clip, 8 frames, presets ultrafast,veryfast,medium")
    ap.add_argument("--extra", default="", help="more lorv options for every run")
    args = ap.parse_args()
    args.extra = args.extra.split()
    presets = [p for p in args.presets.split(",") if p]
    qps = [int(q) for q in args.qps.split(",") if q]
    if args.quick:
        args.clips = args.clips or "cif"
        args.frames = args.frames or lorvbench.QUICK_FRAMES
        if args.presets == ",".join(ALL_PRESETS):
            presets = ["ultrafast", "veryfast", "medium"]
    if not os.access(args.lorv, os.X_OK):
        sys.exit("peer.py: no lorv program at %s (build it first)" % args.lorv)
    peer = build_peer(args.build_dir)

    names = sorted(n for n in os.listdir(args.media) if n.endswith(".y4m"))
    wanted = [c for c in args.clips.split(",") if c]
    if wanted:
        names = [n for n in names if any(w in n for w in wanted)]
    if not names:
        sys.exit("peer.py: no clips in %s" % args.media)

    results = {}
    clips = []
    work = tempfile.mkdtemp(prefix="lorv-peer-")
    try:
        with concurrent.futures.ProcessPoolExecutor(max_workers=args.jobs) as pool:
            for name in names:
                clip = lorvbench.Clip(os.path.join(args.media, name))
                clip = cut_clip(clip, args.frames or clip.frames, work)
                clip.name = name
                clips.append(clip)
                r = results[name] = {}
                print("%s, %d frames:" % (name, clip.frames), flush=True)
                r["peer"] = [encode_peer(args, pool, peer, clip, qp, work) for qp in qps]
                for p, qp in zip(r["peer"], qps):
                    print("  %-10s qp %2d  %8.1f kbit/s  %6.3f dB  SSIM %.5f  %6.2f s" % (
                        "peer", qp, p["kbps"], p["psnr_y"], p["ssim_y"], p["wall"]), flush=True)
                for preset in presets:
                    r[preset] = [encode_lorv(args, pool, clip, preset, qp, work) for qp in qps]
                    for p, qp in zip(r[preset], qps):
                        print("  %-10s qp %2d  %8.1f kbit/s  %6.3f dB  SSIM %.5f  %6.2f s" % (
                            preset, qp, p["kbps"], p["psnr_y"], p["ssim_y"], p["wall"]), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    # Per preset: speed ratio over all clips and QPs (peer time / lorv time,
    # above 1 means lorv is faster) and the BD-rates, averaged over clips.
    print()
    print("lorv against %s, one thread each, QPs %s, clips: %s" % (PEER_NAME, ",".join(map(str, qps)),
                                                                   ", ".join(c.name for c in clips)))
    print("%-10s %12s %12s %12s %16s %16s" % ("preset", "lorv s", "peer s", "speed ratio",
                                            "BD-rate PSNR-Y", "BD-rate SSIM"))
    peer_time = sum(p["wall"] for c in clips for p in results[c.name]["peer"])
    for preset in presets:
        lorv_time = sum(p["wall"] for c in clips for p in results[c.name][preset])
        bd_psnr, bd_ssim = [], []
        for c in clips:
            ref, test = results[c.name]["peer"], results[c.name][preset]
            bd_psnr.append(lorvbench.bd_rate([(p["kbps"], p["psnr_y"]) for p in ref],
                                             [(p["kbps"], p["psnr_y"]) for p in test]))
            bd_ssim.append(lorvbench.bd_rate([(p["kbps"], ssim_db(p["ssim_y"])) for p in ref],
                                             [(p["kbps"], ssim_db(p["ssim_y"])) for p in test]))
        mean = lambda v: None if not v or any(x is None for x in v) else sum(v) / len(v)  # noqa: E731
        print("%-10s %12.2f %12.2f %11.2fx %15s%% %15s%%" % (
            preset, lorv_time, peer_time, peer_time / lorv_time, fmt(mean(bd_psnr), "%+.1f"),
            fmt(mean(bd_ssim), "%+.1f")))
    if args.svg:
        write_svg(args.svg, clips, presets, results)
        print("RD curves: %s" % args.svg)


if __name__ == "__main__":
    main()
