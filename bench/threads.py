#!/usr/bin/env python3
"""Thread scaling: speed of lorv at several thread counts, the BD-rate cost of
frame threads against one thread, sliced-thread latency, and the speed ratio
against the peer encoder at the same thread count.

Usage: bench/threads.py [--lorv PATH] [--media DIR] [--frames N] [--threads 1,2,4,8,auto]
                        [--presets veryfast,medium] [--crfs 18,23,28,33] [--bd-threads 4,auto]
                        [--extra "ARGS"] [--no-1080p] [--no-peer] [--no-sliced | --sliced-only]
(bench/README.md explains the figures.)

Clips: the largest clip of --media and a 1920x1080 clip made from it by
tiling its frames 3 x 3 and cropping the top-left 1920x1080 (written to a
temporary directory); a clip shorter than --frames is played forwards and
backwards until it has them (filling and draining the frame threads would
otherwise dominate). Each encode is timed as a whole process, one at a
time. Beside the speed, each threaded run reports the encoder's own
threading summary (its debug log), which a shared machine does not blur:
processor cores busy, the share of the frame jobs' time spent waiting for
reference rows, the caller's waits for the oldest frame and for the
lookahead, how busy the lookahead thread was, and the most speed-up the
serial parts (the caller's thread, the lookahead's decisions with their cost
bands split evenly) allow, from processor times; and the machine's load
average around the run.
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
CORES_RE = re.compile(r"threads: \d+ frame threads, wall [\d.]+s, cpu [\d.]+s \(([\d.]+) cores busy\)")
JOBS_RE = re.compile(r"threads: frame jobs [\d.]+s \(([\d.]+) at once\), [\d.]+s of it waiting for reference rows "
                     r"\(([\d.]+)%\)")
CALLER_RE = re.compile(r"threads: caller [\d.]+s in encode calls \(([\d.]+)%\), waiting for the oldest frame "
                       r"([\d.]+)s, for the lookahead ([\d.]+)s")
LOOKAHEAD_RE = re.compile(r"threads: lookahead thread busy [\d.]+s \(([\d.]+)%\)")
BOUND_RE = re.compile(r"threads: processor time: .* at most ([\d.]+)x of one thread's speed")


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def thread_figures(log):
    """The threading summary of a debug log as one short text."""
    parts = []
    m = CORES_RE.search(log)
    if m:
        parts.append("cores %s" % m.group(1))
    m = JOBS_RE.search(log)
    if m:
        parts.append("jobs at once %s, ref wait %s%%" % (m.group(1), m.group(2)))
    m = CALLER_RE.search(log)
    if m:
        parts.append("caller waits frame %ss, lookahead %ss" % (m.group(2), m.group(3)))
    m = LOOKAHEAD_RE.search(log)
    if m:
        parts.append("lookahead busy %s%%" % m.group(1))
    m = BOUND_RE.search(log)
    if m:
        parts.append("serial parts allow %sx" % m.group(1))
    return "; ".join(parts)


def extended(clip, frames, work):
    """`clip` played forwards and backwards until it has `frames` frames."""
    if frames <= clip.frames or clip.frames < 2:
        return clip
    order = []
    while len(order) < frames:
        order += list(range(clip.frames)) if not order else list(range(clip.frames - 2, -1, -1)) + \
            list(range(1, clip.frames))
    order = order[:frames]
    path = os.path.join(work, "long_%s" % clip.name)
    with open(clip.path, "rb") as src, open(path, "wb") as out:
        out.write(b"YUV4MPEG2 W%d H%d F%d:%d Ip A1:1 C420jpeg\n" % (clip.width, clip.height, clip.fps_num,
                                                                    clip.fps_den))
        for n in order:
            out.write(b"FRAME\n")
            out.write(clip.read_frame(src, n))
    return lorvbench.Clip(path)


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
    """(fps by wall clock, fps by the encoder, threading figures, load
    average before and after) of the fastest of --repeat runs."""
    out = os.path.join(work, "s.264")
    best = None
    for _ in range(args.repeat):
        load0 = loadavg()
        wall, fps, log = run([args.lorv, "--preset", preset, "--threads", threads, "--no-progress", "--log-level",
                              "debug", *args.extra, *extra, "-o", out, clip.path])
        if best is None or wall < best[0]:
            best = (wall, fps, thread_figures(log), (load0, loadavg()))
    return clip.frames / best[0], best[1], best[2], best[3]


def rd_curve(args, clip, preset, threads, work):
    """(kbit/s, PSNR Y) at each rate factor (the default rate control, which
    frame threads plan differently), from the encoder's own summary."""
    points = []
    for qp in args.qps:
        _, _, log = run([args.lorv, "--preset", preset, "--threads", threads, "--crf", str(qp), "--psnr",
                         "--no-progress", *args.extra, "-o", os.path.join(work, "rd.264"), clip.path])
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
    ap.add_argument("--extra", default="", help="more lorv options for every run, e.g. \"--lookahead-threads 2\"")
    ap.add_argument("--no-1080p", action="store_true")
    ap.add_argument("--no-peer", action="store_true")
    ap.add_argument("--no-sliced", action="store_true")
    ap.add_argument("--sliced-only", action="store_true", help="only the sliced-thread latency")
    args = ap.parse_args()
    args.extra = args.extra.split()
    args.qps = [int(q) for q in args.qps.split(",")]
    counts = args.threads.split(",")
    presets = args.presets.split(",")

    clips = [lorvbench.Clip(os.path.join(args.media, f)) for f in sorted(os.listdir(args.media)) if f.endswith(".y4m")]
    if not clips:
        sys.exit("no .y4m clips in %s" % args.media)
    largest = max(clips, key=lambda c: c.luma)
    work = tempfile.mkdtemp(prefix="lorv-threads-")
    try:
        largest = extended(peerbench.cut_clip(largest, args.frames, work), args.frames, work)
        todo = [largest] if args.no_1080p else [largest, tiled_1080p(largest, args.frames, work)]
        peer = None if args.no_peer or args.sliced_only else peerbench.build_peer(work)
        print("processors: %d" % (os.cpu_count() or 0))
        for clip in todo:
            print("\n== %s (%dx%d, %d frames) ==" % (clip.name, clip.width, clip.height, clip.frames))
            for preset in [] if args.sliced_only else presets:
                base = None
                print("%-9s %8s %9s %8s %8s  %s" % (preset, "threads", "fps wall", "fps enc", "speed-up",
                                                    "load before/after; threading summary"))
                for t in counts:
                    wall_fps, enc_fps, figures, load = speed(args, clip, preset, t, work)
                    base = base or wall_fps
                    n = t if t != "auto" else "auto"
                    print("%-9s %8s %9.2f %8s %7.2fx  %.1f/%.1f; %s" % (
                        "", n, wall_fps, "%.2f" % enc_fps if enc_fps else "n/a", wall_fps / base, load[0], load[1],
                        figures))
                if peer and preset == presets[0]:
                    for t in ("1", str(os.cpu_count() or 1)):
                        p = peer_speed(args, peer, clip, int(t))
                        l_fps = speed(args, clip, preset, t, work)[0]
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
            for t in () if args.no_sliced else ("1", "2", "4", "8"):
                extra = ("--tune", "zerolatency") + (("--sliced-threads",) if t != "1" else ())
                wall_fps, enc_fps = speed(args, clip, "veryfast", t, work, extra)[:2]
                fps = enc_fps or wall_fps
                base = base or fps
                print("zerolatency veryfast, %s sliced threads (%d used): %.1f ms per frame, %.2f fps, %.2fx" %
                      (t, min(int(t), max(1, (clip.height + 15) // 64)), 1000.0 / fps, fps, fps / base))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
