#!/usr/bin/env python3
"""Chunked encoding with tools/lorv-chunked, end to end.

    chunked_test.py streams|faults|remote --lorv build/lorv

streams: joined Annex B, Matroska and MP4 streams of real footage (constant QP
and rate factor, B-frames, fixed and scene-cut chunks) decode in Chromium's
WebCodecs decoder to exactly the chunks' reconstructions, with every frame and
continuous timestamps. faults: a chunk that fails once is retried and
reported; one that always fails ends the run naming it, and no output is
written; misuse is refused. remote: the chunks go over ssh to a throwaway
sshd on 127.0.0.1 (exit 77, skipped, where sshd cannot run), with file names
full of shell metacharacters.
"""
import argparse
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(ROOT, "tools", "lorv-chunked")
DECODE = os.path.join(ROOT, "tests", "decoder", "decode.mjs")
PLAY = os.path.join(ROOT, "tests", "decoder", "play.mjs")
SHARED_CLIP = "/work/shared/media/davis-blackswan_cif_352x288_24fps.y4m"
REPO_CLIP = os.path.join(ROOT, "tests", "data", "media", "blackswan_cif_10f.y4m")
# A name no shell may take apart: spaces, quotes, $(...), backquotes, ;, &, |, *, and parallel's
# replacement strings. A shell that
# runs part of it touches the file named by $LORV_CANARY.
NASTY = "a b'c\"d $(touch ${LORV_CANARY}) `touch ${LORV_CANARY}`;&|* {} {1}"
CANARY = None
SKIP = 77


class TestFailure(Exception):
    pass


def check(cond, msg):
    if not cond:
        raise TestFailure(msg)


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def y4m_frames(path):
    """(header, [frame bytes]) of an 8-bit 4:2:0 YUV4MPEG2 file."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"\n") + 1
    header = data[:end]
    w = int(re.search(rb" W(\d+)", header).group(1))
    h = int(re.search(rb" H(\d+)", header).group(1))
    size = w * h * 3 // 2
    frames, pos = [], end
    while pos < len(data):
        pos = data.index(b"\n", pos) + 1
        frames.append(data[pos:pos + size])
        pos += size
    return header, frames, w * h


def write_y4m(path, header, frames):
    with open(path, "wb") as f:
        f.write(header)
        for fr in frames:
            f.write(b"FRAME\n" + fr)


def write_raw(path, y4m):
    with open(path, "wb") as f:
        f.write(b"".join(y4m_frames(y4m)[1]))


def scene_cut_clip(path):
    """Ten frames of footage, then the same ten as a negative: one hard cut, at frame 10."""
    header, frames, luma = y4m_frames(REPO_CLIP)
    negative = [bytes(255 - b for b in fr[:luma]) + fr[luma:] for fr in frames]
    write_y4m(path, header, frames + negative)
    return len(frames) * 2


def tool(args, lorv, *, cwd=None):
    p = run([sys.executable, TOOL, "--lorv", lorv] + args, cwd=cwd, env=dict(os.environ, LORV_CANARY=CANARY))
    check(not os.path.exists(CANARY), "a file name ran as a shell command")
    return p


def plan(stderr):
    m = re.search(r"(\d+) frames in (\d+) chunk\(s\): ([\d, ]+)", stderr)
    check(m, "no chunk plan in the output:\n" + stderr)
    return [int(n) for n in m.group(3).split(",")]


def decode(stream, out):
    p = run(["node", DECODE, stream, out])
    check(p.returncode == 0, f"decoder check failed on {stream}:\n{p.stderr}")


def timestamps(container, tmp):
    """Presentation times (ms) of every frame, read by mkvtoolnix; MP4 remuxed to Matroska first."""
    mkv = container
    if container.endswith(".mp4"):
        mkv = os.path.join(tmp, "remux.mkv")
        p = run(["mkvmerge", "-q", "-o", mkv, container])
        check(p.returncode == 0, "mkvmerge cannot read the joined MP4:\n" + p.stdout)
    es, tc = os.path.join(tmp, "track.264"), os.path.join(tmp, "times.txt")
    p = run(["mkvextract", mkv, "tracks", "0:" + es, "timestamps_v2", "0:" + tc])
    check(p.returncode == 0, "mkvextract failed:\n" + p.stdout)
    with open(tc) as f:
        times = [float(x) for x in f.read().split("\n")[1:] if x.strip()]
    return es, times[:-1]  # the last line is where the last frame ends


def check_continuous(times, frames, fps):
    check(len(times) == frames, f"{len(times)} timestamps for {frames} frames")
    step = 1000.0 / fps
    for k, t in enumerate(sorted(times)):
        check(abs(t - k * step) <= 1.0, f"frame {k} shown at {t} ms, expected {k * step:.1f} ms")


def top_boxes(path):
    with open(path, "rb") as f:
        data = f.read()
    kinds, pos = [], 0
    while pos + 16 <= len(data):
        size, kind = struct.unpack_from(">I4s", data, pos)
        size = struct.unpack_from(">Q", data, pos + 8)[0] if size == 1 else size
        kinds.append(kind)
        pos += max(size, 8)
    return kinds


def idr_count(stream):
    with open(stream, "rb") as f:
        data = f.read()
    return sum(1 for m in re.finditer(rb"\x00\x00\x01", data) if m.end() < len(data) and data[m.end()] & 31 == 5
               and (data[m.end() + 1] & 0x80))  # first_mb_in_slice 0: one per picture


# --- streams ------------------------------------------------------------------

def test_streams(lorv, tmp):
    clip = SHARED_CLIP if os.path.exists(SHARED_CLIP) else REPO_CLIP
    clip_frames = len(y4m_frames(clip)[1])
    cut = os.path.join(tmp, "cut.y4m")
    cut_frames = scene_cut_clip(cut)
    third = max(clip_frames // 3, 2)
    cases = [
        # name, input, frames, tool options, lorv options, expected chunk sizes
        ("qp-mkv", clip, clip_frames, ["--chunk-frames", str(third)], ["--qp", "27", "--bframes", "3"],
         [third] * (clip_frames // third) + ([clip_frames % third] if clip_frames % third else [])),
        ("crf-mp4-scenes", cut, cut_frames, ["--split", "scenes", "--chunk-frames", "4"],
         ["--crf", "24", "--bframes", "3", "--b-adapt", "2", "--fast-start"], [10, 10]),
        (NASTY, clip, 9, ["--chunk-frames", "4", "--seek", "3", "--frames", "9"],
         ["--crf", "26", "--preset", "fast"], [4, 4, 1]),
    ]
    for name, src, frames, topts, lopts, sizes in cases:
        ext = {"qp-mkv": ".mkv", "crf-mp4-scenes": ".mp4"}.get(name, ".264")
        if name == NASTY:  # raw input, its size in its name
            src = os.path.join(tmp, NASTY + "_352x288.yuv")
            write_raw(src, clip)
        out = os.path.join(tmp, name + ext)
        rec = os.path.join(tmp, name + "-rec.yuv")
        p = tool(topts + ["--dump-yuv", rec, "-o", out, src, "--", "--quiet"] + lopts, lorv)
        check(p.returncode == 0, f"{name}: lorv-chunked failed:\n{p.stderr}")
        check(plan(p.stderr) == sizes, f"{name}: chunks {plan(p.stderr)}, expected {sizes}")
        if ext == ".264":
            es = out
        else:
            es, times = timestamps(out, tmp)
            check_continuous(times, frames, 24.0)
        check(idr_count(es) >= len(sizes), f"{name}: fewer IDR pictures than chunks")
        dec = os.path.join(tmp, name + "-dec.yuv")
        decode(es, dec)
        with open(dec, "rb") as a, open(rec, "rb") as b:
            check(a.read() == b.read(), f"{name}: decoded frames differ from the chunks' reconstructions")
        if ext == ".mp4":
            check(top_boxes(out)[:3] == [b"ftyp", b"moov", b"mdat"], f"{name}: --fast-start index not in front")
            # Chromium plays the joined file through to its end: the index and the edit list hold together.
            p = run(["node", PLAY, out])
            check(p.returncode == 0, f"{name}: playback failed:\n{p.stdout}{p.stderr}")
            info = json.loads(p.stdout.strip().splitlines()[-1])
            check(abs(info["duration"] - frames / 24.0) < 0.01, f"{name}: plays for {info['duration']} s")
        print(f"ok {'range with a hostile name' if name == NASTY else name}: {frames} frames in chunks {sizes}")


# --- faults ---------------------------------------------------------------------

def wrapper(path, lorv, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + f'\nexec "{lorv}" "$@"\n')
    os.chmod(path, 0o755)
    return path


def test_faults(lorv, tmp):
    clip = REPO_CLIP
    marks = os.path.join(tmp, "marks")
    os.mkdir(marks)
    # Fails the first attempt of every chunk (the -o argument names the chunk).
    once = wrapper(os.path.join(tmp, "once.sh"), lorv,
                   'prev=; for a; do [ "$prev" = -o ] && out=$a; prev=$a; done\n'
                   f'if [ ! -e "{marks}/$out" ]; then : > "{marks}/$out"; echo "lost the host" >&2; exit 1; fi')
    out = os.path.join(tmp, "once.mkv")
    p = tool(["--chunk-frames", "4", "-o", out, clip, "--", "--qp", "30", "--quiet"], once)
    check(p.returncode == 0, "a chunk failing once ended the run:\n" + p.stderr)
    for c in ("c00001", "c00002", "c00003"):
        check(re.search(c + r" \(frames \d+-\d+\) failed on attempt 1 \(exit 1\), trying again", p.stderr),
              f"retry of {c} not reported:\n{p.stderr}")
    es, times = timestamps(out, tmp)
    check_continuous(times, 10, 24.0)
    print("ok retried: every chunk failed once, the run completed")

    # Always fails chunk 2: named in the error, non-zero exit, nothing written.
    always = wrapper(os.path.join(tmp, "always.sh"), lorv,
                     'case "$*" in *c00002*) echo "disk full" >&2; exit 3;; esac')
    for ext in (".264", ".mkv"):
        out = os.path.join(tmp, "kept" + ext)
        with open(out, "w") as f:
            f.write("earlier file")
        rec = os.path.join(tmp, "never.yuv")
        p = tool(["--chunk-frames", "4", "--retries", "1", "--dump-yuv", rec, "-o", out, clip, "--", "--qp", "30"],
                 always)
        check(p.returncode != 0, "a chunk that always fails gave exit 0")
        check("chunk c00002 (frames 4-7) failed 2 time(s), last: exit 3" in p.stderr,
              "the failing chunk is not named:\n" + p.stderr)
        check(p.stderr.count("disk full") == 2, "the failing attempts' output is not shown")
        with open(out) as f:
            check(f.read() == "earlier file", "the earlier output was replaced")
        check(not os.path.exists(rec), "a reconstruction was written for a failed run")
        left = [n for n in os.listdir(tmp) if n.startswith(".lorv-")]
        check(not left, f"temporary files left behind: {left}")
    print("ok failing chunk: named, non-zero exit, no output")

    # Misuse: refused before any job runs.
    raw = os.path.join(tmp, "noname.yuv")
    with open(raw, "wb") as f:
        f.write(b"\0" * 1000)
    misuse = [
        (["-o", "x.mkv", clip, "--", "--seek", "2"], "lorv option --seek cannot be given to the chunks"),
        (["-o", "x.mkv", clip, "--", "--qpfile=q.txt"], "lorv option --qpfile cannot be given to the chunks"),
        (["--chunk-frames", "0", "-o", "x.mkv", clip], "--chunk-frames must be at least 1"),
        (["-o", "x.mkv", clip, "--", "--cqmfile", "m{1}.cfg"], "braces would be taken by GNU parallel"),
        (["-o", "x.mkv", os.path.join(tmp, "missing.y4m")], "not a regular file"),
        (["-o", "x.mkv", raw], "raw input needs its size"),
        (["--seek", "10", "-o", "x.mkv", clip], "no frames to encode"),
    ]
    for args, message in misuse:
        p = tool(args, lorv, cwd=tmp)
        check(p.returncode != 0 and message in p.stderr, f"{args}: expected {message!r}, got:\n{p.stderr}")
        check(not os.path.exists(os.path.join(tmp, "x.mkv")), f"{args}: wrote an output")
    print("ok misuse refused")


# --- remote ---------------------------------------------------------------------

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_sshd(tmp):
    """A throwaway sshd on 127.0.0.1 for this user: (process, ssh command) or (None, reason)."""
    sshd = shutil.which("sshd") or "/usr/sbin/sshd"
    if not os.path.exists(sshd) or not shutil.which("ssh") or not shutil.which("rsync"):
        return None, "sshd, ssh or rsync is not installed"
    d = os.path.join(tmp, "ssh")
    os.mkdir(d, 0o700)
    for key in ("host", "user"):
        p = run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(d, key)])
        if p.returncode:
            return None, "ssh-keygen failed: " + p.stderr
    shutil.copy(os.path.join(d, "user.pub"), os.path.join(d, "authorized_keys"))
    if not os.path.isdir("/run/sshd"):
        try:
            os.makedirs("/run/sshd", 0o755)
        except OSError as e:
            return None, f"sshd needs /run/sshd and it cannot be made ({e})"
    port = free_port()
    with open(os.path.join(d, "sshd_config"), "w") as f:
        f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {d}/host\nAuthorizedKeysFile {d}/authorized_keys\n"
                "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                f"PidFile {d}/sshd.pid\nPermitRootLogin prohibit-password\nMaxSessions 50\nMaxStartups 50\n")
    proc = subprocess.Popen([sshd, "-D", "-e", "-f", os.path.join(d, "sshd_config")],
                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(d, "log"), "w"))
    ssh = (f"ssh -i {d}/user -p {port} -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
           "-o BatchMode=yes -o LogLevel=ERROR")
    for _ in range(50):
        if proc.poll() is not None:
            with open(os.path.join(d, "log")) as f:
                return None, "sshd did not start: " + f.read().strip()[-300:]
        if run(ssh.split() + ["127.0.0.1", "true"]).returncode == 0:
            return proc, ssh
        time.sleep(0.1)
    stop(proc)
    return None, "sshd did not accept a login on 127.0.0.1"


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def test_remote(lorv, tmp):
    proc, ssh = start_sshd(tmp)
    if proc is None:
        print(f"SKIPPED: the remote path needs a local sshd, which cannot run here: {ssh}")
        return SKIP
    try:
        d = os.path.join(tmp, NASTY)
        os.mkdir(d)
        src = os.path.join(d, NASTY + ".y4m")
        shutil.copy(REPO_CLIP, src)
        out, rec = os.path.join(d, NASTY + ".264"), os.path.join(d, NASTY + ".yuv")
        p = tool(["--chunk-frames", "4", "-S", "2/127.0.0.1", "--ssh", ssh, "--dump-yuv", rec, "-o", out, src,
                  "--", "--crf", "25", "--bframes", "2", "--quiet"], lorv, cwd=tmp)
        check(p.returncode == 0, "remote run failed:\n" + p.stderr)
        check(plan(p.stderr) == [4, 4, 2], "remote chunk plan")
        check(idr_count(out) >= 3, "fewer IDR pictures than chunks")
        dec = os.path.join(tmp, "remote-dec.yuv")
        decode(out, dec)
        with open(dec, "rb") as a, open(rec, "rb") as b:
            check(a.read() == b.read(), "decoded frames differ from the chunks' reconstructions")
        print("ok remote: 3 chunks over ssh to 127.0.0.1, names with shell metacharacters")
    finally:
        stop(proc)
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("group", choices=("streams", "faults", "remote"))
    ap.add_argument("--lorv", required=True)
    a = ap.parse_args()
    lorv = os.path.abspath(a.lorv)
    tmp = tempfile.mkdtemp(prefix="lorv-chunked-test-")
    global CANARY
    CANARY = os.path.join(tmp, "CANARY")
    try:
        rc = {"streams": test_streams, "faults": test_faults, "remote": test_remote}[a.group](lorv, tmp) or 0
    except TestFailure as e:
        print(f"FAIL: {e}")
        rc = 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return rc


if __name__ == "__main__":
    sys.exit(main())
