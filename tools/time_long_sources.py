#!/usr/bin/env python3
"""Times the real program on long sources under a private Xvfb.

    tools/time_long_sources.py [--runs N] [--frames F ...] NAME=PROGRAM ...

For every source length and every program (several programs are run in turn,
so that their figures come from the same machine load), it copies the program
beside a 16-bit mono 44.1 kHz "dhm.wav" of that many frames, starts it with
the dummy audio driver and records, from the launch:

  window   the 800x600 window exists
  plan     the first and the last "task::new" line on standard output
  first    the status line is drawn for the first time (the first frame)
  bands    where the two bands end: the rightmost white column of each
  frames   the main thread's frame period and its work per frame (period minus
           its sleeps), from the presents and sleeps seen by strace over a few
           seconds; of that work, the time it ran on a core and the time it
           waited for one (the kernel's schedstat)
  escape   Escape pressed some time after the first frame: how long until the
           process has ended, and its exit status

Needs Xvfb, xdotool and strace. Sources are made once in --dir (default
/tmp/timestretch-long); a 2^24-frame file is 32 MiB.
"""

import argparse
import array
import math
import os
import random
import re
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

TITLE = "Timestretch audio in Quillon"
BUSY_TEXT = "Working, wait...."
IDLE_TEXT = "Press 1 to play original sound, Press 2 to play stretched sound"


def jobs_for(frames):
    return 0 if frames <= 4096 else (frames - 4096 + 511) // 512


def make_wav(path, frames):
    """One second of tones with a little noise, repeated; the last second
    is cut to length."""
    if os.path.exists(path) and os.path.getsize(path) == 44 + 2 * frames:
        return
    rate = 44100
    seed = 1
    block = array.array("h")
    for i in range(rate):
        t = i / rate
        v = 0.3 * math.sin(2 * math.pi * 220 * t) + 0.15 * math.sin(2 * math.pi * 331 * t)
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        block.append(max(-32768, min(32767, int(v * 32767) + ((seed >> 16) % 401) - 200)))
    if sys.byteorder != "little":
        block.byteswap()
    raw = block.tobytes()
    with open(path + ".tmp", "wb") as f:
        data = 2 * frames
        f.write(b"RIFF" + struct.pack("<I", 36 + data) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, 2 * rate, 2, 16))
        f.write(b"data" + struct.pack("<I", data))
        left = data
        while left:
            piece = raw[:min(left, len(raw))]
            f.write(piece)
            left -= len(piece)
    os.replace(path + ".tmp", path)


class X:
    """GetImage over the display's socket: enough to watch the window."""

    def __init__(self, display):
        num = display.split(":", 1)[1].split(".", 1)[0]
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(f"/tmp/.X11-unix/X{num}")
        self.sock.sendall(struct.pack("<BxHHHHxx", ord("l"), 11, 0, 0, 0))
        head = self.recv(8)
        self.recv(struct.unpack("<H", head[6:8])[0] * 4)
        if head[0] != 1:
            raise SystemExit("X server refused the connection")

    def recv(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(min(n - len(buf), 1 << 20))
            if not chunk:
                raise SystemExit("X server closed the connection")
            buf += chunk
        return bytes(buf)

    def grab(self, window, x, y, w, h):
        """0x00RRGGBB words of the area, or None if the window cannot be read."""
        self.sock.sendall(struct.pack("<BBHIhhHHI", 73, 2, 5, window, x, y, w, h, 0xFFFFFFFF))
        pkt = self.recv(32)
        if pkt[0] == 0:
            return None
        data = self.recv(struct.unpack("<I", pkt[4:8])[0] * 4)
        return array.array("I", data[:4 * w * h])


def find_window():
    r = subprocess.run(["xdotool", "search", "--name", "^" + TITLE + "$"], capture_output=True, text=True)
    ids = r.stdout.split()
    return int(ids[-1]) if ids else None


def status_drawn(words, w):
    """True once the status line shows text (busy or idle)."""
    white = sum(1 for v in words if v & 0xFFFFFF == 0xFFFFFF)
    return white > 60


def band_ends(words):
    """Rightmost white column of the input band (rows 100..289) and of the
    output band (rows 290..519)."""
    ends = []
    for y0, y1 in ((100, 290), (290, 520)):
        right = -1
        for y in range(y0, y1):
            row = words[y * 800:(y + 1) * 800]
            for x in range(799, right, -1):
                if row[x] & 0xFFFFFF == 0xFFFFFF:
                    right = x
                    break
        ends.append(right)
    return ends


STRACE_LINE = re.compile(r"^(\d+\.\d+) (\w+)\((.*)\) = .*<(\d+\.\d+)>$")


def frame_times(trace):
    """Periods between presents and the work in each (period minus sleeps),
    in ms, from an strace -ttt -T log of the main thread."""
    presents, sleeps = [], []
    for line in open(trace):
        m = STRACE_LINE.match(line.strip())
        if not m:
            continue
        t, call, args, dur = float(m.group(1)), m.group(2), m.group(3), float(m.group(4))
        if call == "clock_nanosleep":
            sleeps.append((t, t + dur))
        elif call == "writev" and args.startswith(('3, [{iov_base="\\16\\3\\2\\0', '3, [{iov_base="\\202\\3\\n\\0')):
            # The present starts with a geometry request, or is a shared
            # memory PutImage (MIT-SHM, the extension's first opcode on Xvfb).
            presents.append(t)
    periods, work = [], []
    for a, b in zip(presents, presents[1:]):
        slept = sum(min(e, b) - max(s, a) for s, e in sleeps if e > a and s < b)
        periods.append(1000 * (b - a))
        work.append(1000 * (b - a - slept))
    return periods, work


def main_thread_sched(pid):
    """Nanoseconds the main thread has run and has waited to run."""
    with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
        run, wait, _ = f.read().split()
    return int(run), int(wait)


def run_once(name, program, wav, frames, args, display, log):
    d = os.path.join(args.dir, f"run-{name}-{frames}")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    shutil.copy2(program, os.path.join(d, "timestretch"))
    os.symlink(wav, os.path.join(d, "dhm.wav"))
    env = dict(os.environ, DISPLAY=display, SDL_AUDIODRIVER="dummy")
    out_path = os.path.join(d, "stdout")
    jobs = jobs_for(frames)
    res = {"name": name, "frames": frames, "jobs": jobs}

    out = open(out_path, "wb")
    t0 = time.monotonic()
    proc = subprocess.Popen([os.path.join(d, "timestretch")], cwd="/", env=env, stdout=out,
                            stderr=open(os.path.join(d, "stderr"), "wb"), stdin=subprocess.DEVNULL)
    marks = {}
    stop = threading.Event()

    def watch_stdout():
        seen, pos, tail = 0, 0, b""
        with open(out_path, "rb") as f:
            while not stop.is_set():
                chunk = f.read()
                now = time.monotonic()
                if chunk:
                    lines = (tail + chunk).split(b"\r\n")
                    tail = lines.pop()
                    n = sum(1 for l in lines if l == b"task::new")
                    if n and seen == 0:
                        marks["plan_first"] = now - t0
                    seen += n
                    if seen >= jobs and jobs and "plan_last" not in marks:
                        marks["plan_last"] = now - t0
                else:
                    time.sleep(0.002)
        marks["task_lines"] = seen

    reader = threading.Thread(target=watch_stdout)
    reader.start()
    x = X(display)
    window = None
    try:
        while window is None:
            if time.monotonic() - t0 > 60 or proc.poll() is not None:
                raise RuntimeError("no window")
            window = find_window()
            if window is None:
                time.sleep(0.005)
        res["window"] = time.monotonic() - t0
        text_w = 8 * len(IDLE_TEXT)
        while True:
            if time.monotonic() - t0 > 120 or proc.poll() is not None:
                raise RuntimeError("no first frame")
            words = x.grab(window, 10, 10, text_w, 16)
            if words is not None and status_drawn(words, text_w):
                break
            # Polling much faster than this starves the program of the
            # X server.
            time.sleep(0.02)
        res["first"] = time.monotonic() - t0
        words = x.grab(window, 0, 0, 800, 600)
        res["bands"] = band_ends(words)

        trace = os.path.join(d, "strace")
        st = subprocess.Popen(["strace", "-ttt", "-T", "-e", "trace=clock_nanosleep,writev", "-p", str(proc.pid),
                               "-o", trace], stderr=subprocess.DEVNULL)
        cpu0 = main_thread_sched(proc.pid)
        time.sleep(args.trace_seconds)
        cpu1 = main_thread_sched(proc.pid)
        st.send_signal(2)
        st.wait()
        periods, work = frame_times(trace)
        res["periods"], res["work"] = periods, work
        if periods:
            res["cpu"] = (cpu1[0] - cpu0[0]) / 1e6 / len(periods)
            res["waited"] = (cpu1[1] - cpu0[1]) / 1e6 / len(periods)

        time.sleep(random.uniform(0.0, 1.0))
        subprocess.run(["xdotool", "windowfocus", str(window)], capture_output=True)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "Escape"], capture_output=True)
        t_key = time.monotonic()
        while proc.poll() is None and time.monotonic() - t_key < 30:
            time.sleep(0.001)
        res["escape"] = time.monotonic() - t_key if proc.returncode is not None else None
        res["status"] = proc.returncode
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        stop.set()
        reader.join()
        out.close()
    res.update(marks)
    if not args.keep:
        shutil.rmtree(d, ignore_errors=True)
    return res


def fmt(res):
    def ms(v):
        return "-" if v is None else f"{1000 * v:.0f}"
    p, w = res.get("periods") or [0], res.get("work") or [0]
    return (f"{res['name']:>8} {res['frames']:>9} jobs {res['jobs']:>5}: window {ms(res.get('window'))} ms, "
            f"task::new {ms(res.get('plan_first'))}..{ms(res.get('plan_last'))} ms "
            f"({res.get('task_lines')} lines), first frame {ms(res.get('first'))} ms, "
            f"bands end at x {res.get('bands')}, frame period median {statistics.median(p):.0f} "
            f"max {max(p):.0f} ms, work median {statistics.median(w):.1f} max {max(w):.1f} ms "
            f"({len(p)} frames; per frame {res.get('cpu', 0):.1f} ms on a core, "
            f"{res.get('waited', 0):.1f} ms waiting for one), escape {ms(res.get('escape'))} ms, exit {res.get('status')}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("programs", nargs="+", help="NAME=PATH of a built program")
    ap.add_argument("--frames", type=int, nargs="+", default=[441000, 2646000, 1 << 24])
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--trace-seconds", type=float, default=4.0)
    ap.add_argument("--dir", default="/tmp/timestretch-long")
    ap.add_argument("--keep", action="store_true", help="keep each run's folder")
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    programs = [p.split("=", 1) for p in args.programs]

    fifo_r, fifo_w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(fifo_w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                             "-noreset"], pass_fds=(fifo_w,), stderr=subprocess.DEVNULL)
    os.close(fifo_w)
    display = ":" + os.read(fifo_r, 64).decode().strip()
    os.environ["DISPLAY"] = display
    try:
        for frames in args.frames:
            wav = os.path.join(args.dir, f"long-{frames}.wav")
            make_wav(wav, frames)
            for run in range(args.runs):
                for name, program in programs:
                    try:
                        res = run_once(name, os.path.abspath(program), wav, frames, args, display, None)
                        print(fmt(res), flush=True)
                    except RuntimeError as e:
                        print(f"{name} {frames}: {e}", flush=True)
    finally:
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    main()
