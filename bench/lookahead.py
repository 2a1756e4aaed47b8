#!/usr/bin/env python3
"""Lookahead benchmark: what adaptive frame types, scene-cut detection and weighted prediction buy
at equal QP, and what the lookahead costs per frame.

Not a test: the figures depend on the machine and the clips. Needs Python 3 and the lorv program.

    python3 bench/lookahead.py                      # every real clip of /work/shared/media
    python3 bench/lookahead.py --frames 16 --qp 27

Rows:
  b-adapt     each real clip at --bframes 3 with --b-adapt 0, 1, 2 (scene cuts and weights off)
  scenecut    the CIF clip spliced with a 352x288 crop of another real clip (a cut at its end),
              --scenecut 0 and 40
  weightp     the CIF clip faded to black over its frames, --weightp 0, 1, 2
  speed       ms per frame with and without the lookahead's estimates on P-only coding of the
              same clip (identical frame types: the difference is the lookahead's own work)
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MEDIA = "/work/shared/media"


def read_y4m(path, max_frames):
    with open(path, "rb") as f:
        data = f.read()
    nl = data.index(b"\n")
    header = data[: nl + 1].decode()
    w = int(re.search(r" W(\d+)", header).group(1))
    h = int(re.search(r" H(\d+)", header).group(1))
    size = w * h * 3 // 2
    frames, at = [], nl + 1
    while at + 6 + size <= len(data) and (not max_frames or len(frames) < max_frames):
        frames.append(data[at + 6: at + 6 + size])
        at += 6 + size
    return header, w, h, frames


def write_y4m(path, header, frames):
    with open(path, "wb") as f:
        f.write(header.encode())
        for fr in frames:
            f.write(b"FRAME\n" + fr)


def crop(frame, W, H, x0, y0, w, h):
    out = bytearray()
    for y in range(h):
        out += frame[(y0 + y) * W + x0: (y0 + y) * W + x0 + w]
    for p in range(2):
        base = W * H + p * (W // 2) * (H // 2)
        for y in range(h // 2):
            row = base + (y0 // 2 + y) * (W // 2) + x0 // 2
            out += frame[row: row + w // 2]
    return bytes(out)


def fade(frame, w, h, gain):
    luma = bytes(min(255, int(v * gain + 0.5)) for v in frame[: w * h])
    chroma = bytes(min(255, max(0, int(128 + (v - 128) * gain + 0.5))) for v in frame[w * h:])
    return luma + chroma


def encode(lorv, clip, args, work):
    out = os.path.join(work, "out.264")
    cmd = [lorv, "--no-progress", "--psnr", "--threads", "1"] + args + ["-o", out, clip]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode:
        sys.exit("lorv failed: %s\n%s" % (" ".join(cmd), r.stderr))
    m = re.search(r"PSNR Mean Y:([\d.]+) .*Global:([\d.]+) kb/s:([\d.]+)", r.stderr)
    fps = float(re.search(r"encoded (\d+) frames, ([\d.]+) fps", r.stderr).group(2))
    types = {t: int(n) for t, n in re.findall(r"frame ([IPB]):(\d+)", r.stderr)}
    return {"psnr_y": float(m.group(1)), "psnr": float(m.group(2)), "kbps": float(m.group(3)), "fps": fps,
            "types": "I%d P%d B%d" % (types.get("I", 0), types.get("P", 0), types.get("B", 0))}


def row(label, setting, r, base=None):
    delta = ""
    if base:
        delta = "  rate %+6.2f%%  PSNR %+5.2f dB" % (100.0 * (r["kbps"] / base["kbps"] - 1), r["psnr"] - base["psnr"])
    print("%-34s %-22s %9.2f kb/s  %6.3f dB  %-13s%s" % (label, setting, r["kbps"], r["psnr"], r["types"], delta))


def best_fps(lorv, clip, args, work, repeat):
    return max(encode(lorv, clip, args, work)["fps"] for _ in range(repeat))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--lorv", default=os.path.join(ROOT, "build", "lorv"))
    ap.add_argument("--media", default=MEDIA)
    ap.add_argument("--qp", type=int, default=27)
    ap.add_argument("--frames", type=int, default=0, help="at most N frames of each clip")
    ap.add_argument("--repeat", type=int, default=3, help="speed runs; the fastest counts")
    a = ap.parse_args()
    clips = sorted(os.path.join(a.media, f) for f in os.listdir(a.media) if f.endswith(".y4m"))
    qp = ["--qp", str(a.qp)]
    with tempfile.TemporaryDirectory() as work:
        print("== B-frame placement, --bframes 3, --scenecut 0 --weightp 0, --qp %d" % a.qp)
        for clip in clips:
            args = qp + ["--bframes", "3", "--scenecut", "0", "--weightp", "0"]
            if a.frames:
                args += ["--frames", str(a.frames)]
            base = None
            for adapt in (0, 1, 2):
                r = encode(a.lorv, clip, args + ["--b-adapt", str(adapt)], work)
                row(os.path.basename(clip), "--b-adapt %d" % adapt, r, base)
                base = base or r

        cif = next(c for c in clips if "cif" in c)
        header, w, h, swan = read_y4m(cif, a.frames)
        others = [c for c in clips if c != cif]
        _, W, H, walk = read_y4m(others[-1], 16)
        spliced = swan[: max(8, len(swan) // 2)] + [crop(f, W, H, (W - w) // 2 & ~1, (H - h) // 2 & ~1, w, h)
                                                    for f in walk]
        path = os.path.join(work, "spliced.y4m")
        write_y4m(path, header, spliced)
        print("\n== Scene cut: %d frames of %s, then %d of %s (cropped), --bframes 3 --b-adapt 2"
              % (len(spliced) - len(walk), os.path.basename(cif), len(walk), os.path.basename(others[-1])))
        base = None
        for sc in (0, 40):
            r = encode(a.lorv, path, qp + ["--bframes", "3", "--b-adapt", "2", "--weightp", "0", "--scenecut", str(sc)],
                       work)
            row("spliced", "--scenecut %d" % sc, r, base)
            base = base or r

        n = len(swan)
        faded = [fade(f, w, h, 1.0 - i / float(n)) for i, f in enumerate(swan)]
        path = os.path.join(work, "fade.y4m")
        write_y4m(path, header, faded)
        print("\n== Fade to black over %d frames of %s, --bframes 3 --b-adapt 2" % (n, os.path.basename(cif)))
        base = None
        for wp in (0, 1, 2):
            r = encode(a.lorv, path, qp + ["--bframes", "3", "--b-adapt", "2", "--weightp", str(wp)], work)
            row("fade", "--weightp %d" % wp, r, base)
            base = base or r

        print("\n== Lookahead cost per frame (P only, one thread, fastest of %d)" % a.repeat)
        for clip in clips:
            args = qp + ["--bframes", "0", "--weightp", "0"]
            if a.frames:
                args += ["--frames", str(a.frames)]
            off = best_fps(a.lorv, clip, args + ["--scenecut", "0"], work, a.repeat)
            on = best_fps(a.lorv, clip, args + ["--scenecut", "40"], work, a.repeat)
            print("%-34s without %7.2f ms/frame, with estimates %7.2f ms/frame: %+6.2f ms/frame"
                  % (os.path.basename(clip), 1000 / off, 1000 / on, 1000 / on - 1000 / off))


if __name__ == "__main__":
    main()
