#!/usr/bin/env python3
"""Thread scaling: speed of lorv at several thread counts, the BD-rate cost of
frame threads against one thread, sliced-thread latency, and the speed ratio
against the peer encoder at the same thread count.

Usage: bench/threads.py [--lorv PATH] [--media DIR] [--frames N] [--threads 1,2,4,8,auto]
                        [--presets veryfast,medium] [--crfs 18,23,28,33] [--bd-threads 4,auto]
                        [--no-1080p] [--no-peer] [--sliced-only]
(bench/README.md explains the figures.)

Clips: the largest clip of --media and a 1920x1080 clip made from it by
tiling its frames 3 x 3 and cropping the top-left 1920x1080 (written to a
temporary directory). Each encode is timed as a whole process, one at a time.
"""
import argparse
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer as peerbench  # noqa: E402
import run as lorvbench  # noqa: E402

ROOT = lorvbench.ROOT
FPS_RE = re.compile(r"encoded (\d+) frames, ([\d.]+) fps")


def tiled_1080p(clip, frames, work):
    """A 1920x1080 clip from `clip`: each frame tiled 3 x 3, the top-left
    1920x1080 kept (chroma likewise at half size)."""
    W, H = 1920, 1080
    path = os.path.join(work, "tiled_1920x1080.y4m")
    with open(clip.path, "rb") as src, open(path, "wb") as out:
        out.write(b"YUV4MPEG2 W%d H%d F%d:%d Ip A1:1 C420jpeg\n" % (W, H, clip.fps_num, clip.fps_den))
        for n in range(min(frames, clip.frames)):
            data = clip.read_frame(src, n)
            out.write(b"FRAME\n")
            planes = ((0, clip.width, clip.height, W, H),
                      (clip.luma, clip.width // 2, clip.height // 2, W // 2, H // 2),
                      (clip.luma + clip.chroma, clip.width // 2, clip.height // 2, W // 2, H // 2))
            for off, w, h, ow, oh in planes:
                rows = [data[off + y * w: off + (y + 1) * w] for y in range(h)]
                for y in range(oh):
                    row = rows[y % h]
                    out.write((row * (ow // w + 1))[:ow])
    return lorvbench.Clip(path)


def run(cmd):
    rc, wall, log = peerbench.timed(cmd)
    if rc:
        raise RuntimeError("%s failed: %s" % (" ".join(cmd), lorvbench.tail(log)))
    m = FPS_RE.search(log)
    return wall, float(m.group(2)) if m else None, log


def speed(args, clip, preset, threads, work, extra=()):
    out = os.path.join(work, "s.264")
    best = None
    for _ in range(args.repeat):
        wall, fps, _ = run([args.lorv, "--preset", preset, "--threads", threads, "--no-progress", *extra, "-o", out,
                            clip.path])
        best = (wall, fps) if best is None or wall < best[0] else best
    return clip.frames / best[0], best[1]


def rd_curve(args, clip, preset, threads, work):
    """(kbit/s, PSNR Y) at each rate factor (the default rate control, which
    frame threads plan differently), from the encoder's own summary."""
    points = []
    for qp in args.qps:
        _, _, log = run([args.lorv, "--preset", preset, "--threads", threads, "--crf", str(qp), "--psnr",
                         "--no-progress", "-o", os.path.join(work, "rd.264"), clip.path])
        m = lorvbench.PSNR_RE.search(log)
        if not m:
            raise RuntimeError("no PSNR line: %s" % lorvbench.tail(log))
        points.append((float(m.group(6)), float(m.group(1))))
    return points


def peer_speed(args, peer, clip, threads):
    out = os.path.join(os.path.dirname(peer), "p.264")
    best = None
    for _ in range(args.repeat):
        rc, wall, log = peerbench.timed([peer, "enc", clip.path, out, "--qp", "27", "--threads", str(threads),
                                         "--complexity", "2", "--cabac"])
        if rc:
            raise RuntimeError("peer failed: %s" % lorvbench.tail(log))
        best = wall if best is None else min(best, wall)
    return clip.frames / best


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--lorv", default=os.path.join(ROOT, "build", "lorv"))
    ap.add_argument("--media", default="/work/shared/media")
    ap.add_argument("--frames", type=int, default=60)
    ap.add_argument("--threads", default="1,2,4,8,auto")
    ap.add_argument("--presets", default="veryfast,medium")
    ap.add_argument("--crfs", dest="qps", default="18,23,28,33")
    ap.add_argument("--bd-threads", default="4,auto", help="thread counts whose BD-rate against one thread is measured")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--no-1080p", action="store_true")
    ap.add_argument("--no-peer", action="store_true")
    ap.add_argument("--sliced-only", action="store_true", help="only the sliced-thread latency")
    args = ap.parse_args()
    args.qps = [int(q) for q in args.qps.split(",")]
    counts = args.threads.split(",")
    presets = args.presets.split(",")

    clips = [lorvbench.Clip(os.path.join(args.media, f)) for f in sorted(os.listdir(args.media)) if f.endswith(".y4m")]
    if not clips:
        sys.exit("no .y4m clips in %s" % args.media)
    largest = max(clips, key=lambda c: c.luma)
    work = tempfile.mkdtemp(prefix="lorv-threads-")
    try:
        largest = peerbench.cut_clip(largest, args.frames, work)
        todo = [largest] if args.no_1080p else [largest, tiled_1080p(largest, args.frames, work)]
        peer = None if args.no_peer or args.sliced_only else peerbench.build_peer(work)
        print("processors: %d" % (os.cpu_count() or 0))
        for clip in todo:
            print("\n== %s (%dx%d, %d frames) ==" % (clip.name, clip.width, clip.height, clip.frames))
            for preset in [] if args.sliced_only else presets:
                base = None
                print("%-9s %8s %9s %8s %8s" % (preset, "threads", "fps wall", "fps enc", "speed-up"))
                for t in counts:
                    wall_fps, enc_fps = speed(args, clip, preset, t, work)
                    base = base or wall_fps
                    n = t if t != "auto" else "auto"
                    print("%-9s %8s %9.2f %8s %7.2fx" % ("", n, wall_fps, "%.2f" % enc_fps if enc_fps else "n/a",
                                                         wall_fps / base))
                if peer and preset == presets[0]:
                    for t in ("1", str(os.cpu_count() or 1)):
                        p = peer_speed(args, peer, clip, int(t))
                        l_fps, _ = speed(args, clip, preset, t, work)
                        print("%-9s peer at %s threads: %.2f fps; lorv %s / peer = %.2f" % ("", t, p, preset, l_fps / p))
                ref = rd_curve(args, clip, preset, "1", work)
                for t in args.bd_threads.split(","):
                    if t == "1":
                        continue
                    bd = lorvbench.bd_rate(ref, rd_curve(args, clip, preset, t, work))
                    print("%-9s BD-rate of --threads %s against 1: %s" % ("", t, "n/a" if bd is None else "%+.2f%%" % bd))
            # Sliced threads: one frame at a time, so the time per frame is the
            # latency (the encoder's own figure; wall time adds start-up). A
            # band needs 64 rows: (height + 15) / 64 threads at most.
            base = None
            for t in ("1", "2", "4", "8"):
                extra = ("--tune", "zerolatency") + (("--sliced-threads",) if t != "1" else ())
                wall_fps, enc_fps = speed(args, clip, "veryfast", t, work, extra)
                fps = enc_fps or wall_fps
                base = base or fps
                print("zerolatency veryfast, %s sliced threads (%d used): %.1f ms per frame, %.2f fps, %.2fx" %
                      (t, min(int(t), max(1, (clip.height + 15) // 64)), 1000.0 / fps, fps, fps / base))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
