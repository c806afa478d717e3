#!/usr/bin/env python3
"""Helpers for the end-to-end tests: makes test sounds and checks what the
program left behind (a screenshot, its standard output, the audio it played).

Standard library only. Every check prints what it saw and exits 1 on a
mismatch, so the calling script can stop with a useful message.

  e2e_check.py wav OUT --frames N [--rate R] [--channels C] [--bits B]
  e2e_check.py jobs N                       print the number of jobs for N frames
  e2e_check.py stdout FILE --frames N [--partial]
  e2e_check.py shot PPM --frames N --state idle|busy
  e2e_check.py audio RAW --wav WAV [--key2-from SAMPLE] [--key1-twice]
  e2e_check.py close WINDOW                 send a window manager's close request
  e2e_check.py grab WINDOW [OUT.ppm] [--png OUT.png] [--size WxH]
                                            screenshot; prints the status line state
  e2e_check.py png IN.ppm OUT.png
"""
import argparse
import array
import math
import re
import struct
import sys
import wave

WINDOW = 4096
IN_HOP = 512
OUT_HOP = 2048
DEVICE_RATE = 44100
WIDTH, HEIGHT = 800, 600
BUSY_TEXT = "Working, wait...."
IDLE_TEXT = "Press 1 to play original sound, Press 2 to play stretched sound"

failures = []


def fail(msg):
    failures.append(msg)
    print("  FAIL: " + msg)


def note(msg):
    print("  " + msg)


def finish(what):
    if failures:
        print(f"{what}: {len(failures)} check(s) failed")
        sys.exit(1)
    print(f"{what}: ok")


def jobs_for(frames):
    """Windows of 4096 advancing by 512 while the window ends before the last sample."""
    if frames <= WINDOW:
        return 0
    return (frames - WINDOW + IN_HOP - 1) // IN_HOP


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def running_x(step, indices):
    """x of the given samples when x starts at 0 and grows by step once per
    sample in single precision, as the display draws them (the drift of
    that sum is visible for long signals)."""
    want = sorted(set(indices))
    acc = array.array("f", [0.0])
    out = {}
    i = 0
    for target in want:
        while i < target:
            acc[0] += step  # the double sum of two floats is exact; the store rounds once
            i += 1
        out[target] = acc[0]
    return out


# ---------------------------------------------------------------- test sounds

def make_wav(path, frames, rate, channels, bits):
    """A few steady tones (left and right differ), with a little deterministic
    noise on 16-bit files so that the sample sequence occurs nowhere else."""
    seed = 12345
    left_tones = [(220.0, 0.30), (331.0, 0.15), (587.0, 0.10)]
    right_tones = [(277.0, 0.25), (415.0, 0.12)]
    out = bytearray()
    for i in range(frames):
        t = i / rate
        frame = []
        for tones in ([left_tones] if channels == 1 else [left_tones, right_tones]):
            v = sum(a * math.sin(2 * math.pi * f * t) for f, a in tones)
            if bits == 16:
                seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
                noise = ((seed >> 16) % 401) - 200
                s = max(-32768, min(32767, int(v * 32767) + noise))
                frame.append(struct.pack("<h", s))
            else:
                frame.append(bytes([max(0, min(255, 128 + int(round(v * 127))))]))
        out += b"".join(frame)
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(bits // 8)
        w.setframerate(rate)
        w.writeframes(bytes(out))


def read_source(path):
    """The file as the program plays it on key 1: mono signed 16-bit, 8-bit
    values widened as u * 257 - 32768 and stereo frames averaged toward zero."""
    with wave.open(path, "rb") as w:
        channels, width, rate, n = w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()
        raw = w.readframes(n)
    if width == 2:
        vals = array.array("h", raw)
        if sys.byteorder != "little":
            vals.byteswap()
    else:
        vals = [b * 257 - 32768 for b in raw]
    if channels == 2:
        mono = []
        for i in range(n):
            s = vals[2 * i] + vals[2 * i + 1]
            mono.append(int(s / 2))  # toward zero
        vals = mono
    return array.array("h", vals), rate


# ---------------------------------------------------------------- standard output

def check_stdout(path, frames, partial):
    data = open(path, "rb").read()
    jobs = jobs_for(frames)
    note(f"{len(data)} bytes of standard output; {frames} frames -> {jobs} jobs")
    if data and not data.endswith(b"\r\n"):
        fail("standard output does not end with CR LF: %r" % data[-20:])
    body = data[:-2] if data.endswith(b"\r\n") else data
    lines = body.split(b"\r\n") if body else []
    bare = [ln for ln in lines if b"\n" in ln or b"\r" in ln]
    if bare:
        fail(f"{len(bare)} line(s) end in a bare LF or CR, e.g. {bare[0][:40]!r}")
    created = 0
    started = []
    for n, ln in enumerate(lines):
        if ln == b"task::new":
            created += 1
        elif ln.startswith(b"HERE  "):
            parts = ln[6:].split(b" ")
            if len(parts) != 2 or not all(p.lstrip(b"-").isdigit() for p in parts):
                fail(f"line {n + 1} is not 'HERE  <read> <write>': {ln!r}")
                continue
            started.append((int(parts[0]), int(parts[1])))
            if len(started) > created:
                fail(f"line {n + 1}: job started before it was made ({ln!r})")
        else:
            fail(f"line {n + 1} is unexpected: {ln!r}")
    note(f"{created} 'task::new' lines, {len(started)} 'HERE  ' lines")
    if created != jobs:
        fail(f"{created} 'task::new' lines, expected {jobs}")
    expected = {(IN_HOP * k, OUT_HOP * k) for k in range(jobs)}
    got = set(started)
    if len(got) != len(started):
        fail("a job position is named twice")
    if not got <= expected:
        bad = sorted(got - expected)[:5]
        fail(f"'HERE  ' lines name positions no job has: {bad}")
    if partial:
        if len(started) >= jobs and jobs > 0:
            fail(f"all {jobs} jobs started although the program was ended while busy")
    elif got != expected:
        missing = sorted(expected - got)[:5]
        fail(f"{len(expected - got)} job(s) never started, e.g. {missing}")
    # Workers take the queue first in, first out; a worker may print its line
    # a little after a later-taken job's, so the order is only reported.
    order = [r // IN_HOP for r, _ in started]
    if order:
        note(f"start order: job k is started as number k +- {max(abs(i - k) for i, k in enumerate(order))}")
    finish("stdout")


# ---------------------------------------------------------------- screenshot

def read_ppm(path):
    data = open(path, "rb").read()
    tokens = []
    pos = 0
    while len(tokens) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        tokens.append(data[pos:end])
        pos = end
    pos += 1
    if tokens[0] != b"P6" or int(tokens[3]) != 255:
        raise SystemExit(f"{path}: not an 8-bit binary PPM")
    w, h = int(tokens[1]), int(tokens[2])
    return w, h, data[pos:pos + 3 * w * h]


def check_shot(path, frames, state):
    w, h, px = read_ppm(path)
    if (w, h) != (WIDTH, HEIGHT):
        fail(f"screenshot is {w}x{h}, expected {WIDTH}x{HEIGHT}")
        finish("screenshot")

    def at(x, y):
        i = 3 * (y * w + x)
        return px[i], px[i + 1], px[i + 2]

    WHITE, MAGENTA, BLACK = (255, 255, 255), (255, 0, 255), (0, 0, 0)
    white = set()
    magenta = set()
    others = {}
    lit = re.compile(rb"[^\x00]")
    for y in range(h):
        row = px[3 * y * w:3 * (y + 1) * w]
        for x in sorted({m.start() // 3 for m in lit.finditer(row)}):
            c = (row[3 * x], row[3 * x + 1], row[3 * x + 2])
            if c == WHITE:
                white.add((x, y))
            elif c == MAGENTA:
                magenta.add((x, y))
            elif c != BLACK:
                others[c] = others.get(c, 0) + 1
    note(f"{len(white)} white and {len(magenta)} magenta pixels")
    if others:
        fail(f"colours other than black, white and magenta: {sorted(others.items(), key=lambda kv: -kv[1])[:5]}")

    def count(pixels, x0, x1, y0, y1):
        return sum(1 for x, y in pixels if x0 <= x < x1 and y0 <= y < y1)

    # Status line: 8x16 cells from (10, 10).
    busy_end = 10 + 8 * len(BUSY_TEXT)
    idle_end = 10 + 8 * len(IDLE_TEXT)
    head = count(white, 10, busy_end, 10, 26)
    tail = count(white, busy_end, idle_end, 10, 26)
    stray = count(white, 0, 10, 10, 26) + count(white, idle_end, w, 10, 26)
    note(f"status line: {head} white pixels in x 10..{busy_end - 1}, {tail} in x {busy_end}..{idle_end - 1}")
    if head < 60:
        fail("status line has (almost) no text")
    if state == "idle" and tail < 200:
        fail(f"status line is not the instructions (\"{IDLE_TEXT}\")")
    if state == "busy" and tail != 0:
        fail(f"status line is longer than \"{BUSY_TEXT}\"")
    if stray:
        fail(f"{stray} white pixels on the status rows outside the text")
    # Far end of the instructions: the last word reaches its cell.
    if state == "idle" and count(white, idle_end - 5 * 8, idle_end, 10, 26) < 20:
        fail("the end of the instructions is missing")

    # Labels, magenta, drawn over the bands.
    for name, y0 in (("Original", 195), ("Streched", 395)):
        n = count(magenta, 50, 50 + 8 * len(name), y0, y0 + 16)
        note(f"label {name!r}: {n} magenta pixels in its cells")
        if n < 40:
            fail(f"label {name!r} missing at (50, {y0})")
    stray_m = len(magenta) - count(magenta, 50, 114, 195, 211) - count(magenta, 50, 114, 395, 411)
    if stray_m:
        fail(f"{stray_m} magenta pixels outside the label cells")

    out_len = 4 * frames + 1
    step = f32(800.0 / f32(float(out_len)))
    jobs = jobs_for(frames)
    written = OUT_HOP * (jobs - 1) + WINDOW if jobs else 0

    # Input band: within 200 +- 100 * 0.8, on the output's scale.
    band_in = {(x, y) for x, y in white if 26 <= y < 290}
    xs_at = running_x(step, [max(frames - 1, 0), out_len - 1, written])
    in_end = xs_at[max(frames - 1, 0)]
    out_end = min(xs_at[out_len - 1], 798.0)
    if frames > 0:
        xs = [x for x, _ in band_in]
        ys = [y for _, y in band_in]
        note(f"input band: x {min(xs)}..{max(xs)}, y {min(ys)}..{max(ys)} (last sample at x {in_end:.1f})")
        if max(xs) > in_end + 2 or max(xs) < in_end - 2:
            fail(f"input band ends at x {max(xs)}, expected about {in_end:.1f}")
        if min(ys) < 200 - 81 or max(ys) > 200 + 81:
            fail("input band leaves 200 +- 80")
        if max(ys) - min(ys) < 20:
            fail("input band is (nearly) flat although the sound is loud")
        # Every column up to the end shows some of the sound.
        cols = {x for x in xs}
        gaps = [x for x in range(0, int(in_end)) if x not in cols]
        if gaps:
            fail(f"{len(gaps)} empty columns in the input band, e.g. x = {gaps[:5]}")

    # Output band: 400 +- 100; the silent tail lies on y = 400 to the right edge.
    band_out = {(x, y) for x, y in white if 290 <= y < h}
    off_axis = [x for x, y in band_out if y != 400]
    axis = {x for x, y in band_out if y == 400}
    label_cols = set(range(50, 50 + 8 * 8))  # "Streched" covers y = 400 there
    ys = [y for _, y in band_out]
    note(f"output band: y {min(ys)}..{max(ys)}, {len(axis)} columns on y = 400, "
         f"sound (off the axis) up to x {max(off_axis) if off_axis else None}")
    if min(ys) < 300 or max(ys) > 500:
        fail("output band leaves 400 +- 100")
    if abs(max(axis, default=-1) - out_end) > 2:
        fail(f"output band stops at x {max(axis, default=-1)}, expected about {out_end:.1f}")
    if state == "idle":
        if jobs:
            written_x = xs_at[written]
            if not off_axis or abs(max(off_axis) - written_x) > 8:
                fail(f"stretched sound ends at x {max(off_axis) if off_axis else None}, "
                     f"expected about {written_x:.1f} ({written} of {out_len} samples written)")
            flat = [x for x in range(4, int(written_x) - 4) if x not in set(off_axis)]
            if flat:
                fail(f"{len(flat)} columns of the written output are silent, e.g. x = {flat[:5]}")
            if len(set(range(800)) - axis - set(off_axis) - label_cols) > 2:
                fail("output band has empty columns")
        else:
            if off_axis:
                fail("output band shows sound although no job ran")
            if len(set(range(800)) - axis - label_cols) > 2:
                fail(f"silent output line has only {len(axis)} columns")
    # Nothing between and around the bands.
    for y0, y1 in ((26, 200 - 81), (200 + 82, 300), (501, h)):
        n = count(white, 0, w, y0, y1)
        if n:
            fail(f"{n} white pixels in rows {y0}..{y1 - 1}, where nothing is drawn")
    finish(f"screenshot ({state})")


# ---------------------------------------------------------------- audio

def check_audio(raw_path, wav_path, key2_from, key1_twice):
    raw = array.array("h")
    data = open(raw_path, "rb").read()
    raw.frombytes(data[:len(data) // 2 * 2])
    if sys.byteorder != "little":
        raw.byteswap()
    src, rate = read_source(wav_path)
    n = len(src)
    jobs = jobs_for(n)
    note(f"capture: {len(raw)} samples ({len(raw) / DEVICE_RATE:.2f} s at {DEVICE_RATE} Hz); "
         f"source: {n} frames at {rate} Hz, {jobs} jobs")
    if DEVICE_RATE % rate:
        raise SystemExit("test sounds must have a rate that divides 44100")
    stride = DEVICE_RATE // rate
    nonzero = [i for i, v in enumerate(raw) if v]
    if not nonzero:
        fail("nothing was played")
        finish("audio")

    # Key 1: the source at its own rate. At 44100 Hz every sample comes out as
    # it is; at an integral fraction of it every stride-th device sample is a
    # source sample and the ones between lie near their neighbours.
    first_src = next((i for i, v in enumerate(src) if v), 0)
    found = None
    second = 0
    if stride == 1 and key1_twice:
        # Two presses in different frames: two playbacks, the second mixed
        # into the first from some offset d on: clip(src[i] + src[i - d]).
        head = src[:2048].tobytes()
        pos = data.find(head)
        if pos >= 0 and pos % 2 == 0:
            p = pos // 2
            first_diff = next((i for i in range(n) if p + i >= len(raw) or raw[p + i] != src[i]), n)

            def mixed(i, d):
                return max(-32768, min(32767, (src[i] if i < n else 0) + (src[i - d] if d <= i < n + d else 0)))

            # The second copy starts at most a few samples before the first
            # difference (its first samples may be 0).
            for d in range(first_diff, max(0, first_diff - 64), -1):
                if p + n + d > len(raw):
                    continue
                if (all(raw[p + i] == mixed(i, d) for i in range(d, min(d + 256, n + d))) and
                        all(raw[p + i] == mixed(i, d) for i in range(n + d))):
                    found, second = p, d
                    break
        if found is None:
            fail("two presses of key 1 did not give two overlapping copies of the source")
            finish("audio")
        note(f"key 1 twice: the second playback starts {second} samples ({second / DEVICE_RATE * 1000:.0f} ms) "
             "after the first and mixes with it")
        tolerance = 0
    elif stride == 1:
        pos = data.find(src.tobytes())
        if pos >= 0 and pos % 2 == 0:
            found = pos // 2
            again = data.find(src.tobytes(), pos + 2)
            if again >= 0:
                fail(f"the source was played twice (at samples {found} and {again // 2}) for one press")
        tolerance = 0
    else:
        tolerance = 330
        guess = nonzero[0] - stride * first_src
        best = None
        for p in range(max(0, guess - 2 * stride), guess + 2 * stride + 1):
            if p + stride * (n - 1) >= len(raw):
                break
            err = max(abs(raw[p + stride * i] - src[i]) for i in range(n))
            if best is None or err < best[0]:
                best = (err, p)
        if best and best[0] <= tolerance:
            found = best[1]
        note(f"best match of the source at every {stride}nd sample: offset {best[1] if best else None}, "
             f"largest difference {best[0] if best else None}")
    if found is None:
        fail("the source sound (key 1) is not in the capture")
        finish("audio")
    key1_end = found + stride * n + second
    note(f"key 1: source found at samples {found}..{key1_end - 1}")
    early = [i for i in nonzero if i < found]
    if early:
        fail(f"{len(early)} nonzero samples before the source, from {early[0]}")

    # Key 2: 4 * n + 1 samples at 44100 Hz whatever the source rate; jobs
    # write the first 2048 * (J - 1) + 4096 of them, the rest stay silent.
    after = [i for i in nonzero if i >= key1_end + 2]
    if key2_from is not None:
        before_key2 = [i for i in after if i < key2_from]
        if before_key2:
            fail(f"{len(before_key2)} nonzero samples between the source and the press of key 2, "
                 f"from {before_key2[0]}")
    if jobs == 0:
        if after:
            fail(f"{len(after)} nonzero samples after the source, although the stretched sound is silent")
        finish("audio")
        return
    if not after:
        fail("the stretched sound (key 2) is not in the capture")
        finish("audio")
    a, b = after[0], after[-1]
    written = OUT_HOP * (jobs - 1) + WINDOW
    note(f"key 2: sound at samples {a}..{b} ({b - a + 1} samples; {written} written of {4 * n + 1})")
    if b - a + 1 > written:
        fail(f"stretched sound lasts {b - a + 1} samples, more than the {written} the jobs write")
    if b - a + 1 < written - 256:
        fail(f"stretched sound lasts {b - a + 1} samples, expected about {written} "
             f"(4 x {n} + 1 samples at {DEVICE_RATE} Hz, the last {4 * n + 1 - written} silent)")
    seg = raw[a:b + 1]
    low = min(seg)
    high = max(seg)
    note(f"stretched sound: values {low}..{high}")
    if low < -32767:
        fail("stretched sound holds -32768; values are clamped to +-32767")
    # The steady source gives a steady stretched sound: no block is missing.
    blocks = []
    for s in range(a, b + 1 - 1024, 1024):
        blk = raw[s:s + 1024]
        blocks.append(math.sqrt(sum(v * v for v in blk) / len(blk)))
    if blocks:
        med = sorted(blocks)[len(blocks) // 2]
        weak = [i for i, r in enumerate(blocks[1:-1], 1) if r < 0.25 * med]
        note(f"block loudness (RMS of 1024 samples): median {med:.0f}, min {min(blocks):.0f}, max {max(blocks):.0f}")
        if weak:
            fail(f"{len(weak)} quiet stretches inside the stretched sound, first at sample {a + 1024 * weak[0]}")
        if med < 300:
            fail("stretched sound is nearly silent")
    finish("audio")


# ---------------------------------------------------------------- X requests

class XConnection:
    """Just enough of the X protocol, spoken over the display's local socket
    (the standard library has no X client): a window manager's close request
    and a window's pixels, much faster than starting an image tool per shot."""

    def __init__(self):
        import os
        import socket
        disp = os.environ["DISPLAY"]
        num = disp.split(":", 1)[1].split(".", 1)[0]
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(f"/tmp/.X11-unix/X{num}")
        self.sock.sendall(struct.pack("<BxHHHHxx", ord("l"), 11, 0, 0, 0))
        head = self.recv(8)
        setup = self.recv(struct.unpack("<H", head[6:8])[0] * 4)
        if head[0] != 1:
            raise SystemExit("X server refused the connection: %r" % setup[:head[1]])
        vendor_len, _, _, nformats = struct.unpack("<HHBB", setup[16:22])
        at = 32 + vendor_len + (4 - vendor_len % 4) % 4
        self.bits_per_pixel = {}
        for i in range(nformats):
            depth, bpp = setup[at + 8 * i], setup[at + 8 * i + 1]
            self.bits_per_pixel[depth] = bpp

    def recv(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(min(n - len(buf), 1 << 20))
            if not chunk:
                raise SystemExit("X server closed the connection")
            buf += chunk
        return bytes(buf)

    def reply(self):
        pkt = self.recv(32)
        if pkt[0] == 0:
            raise SystemExit(f"X error {pkt[1]} (request {pkt[10]})")
        extra = struct.unpack("<I", pkt[4:8])[0] * 4
        return pkt + self.recv(extra)

    def intern(self, name):
        raw = name.encode()
        pad = (4 - len(raw) % 4) % 4
        self.sock.sendall(struct.pack("<BBHHxx", 16, 0, 2 + (len(raw) + pad) // 4, len(raw)) + raw + b"\0" * pad)
        return struct.unpack("<I", self.reply()[8:12])[0]

    def close_request(self, window):
        """WM_DELETE_WINDOW, as a window manager sends for the close button or Alt+F4."""
        protocols = self.intern("WM_PROTOCOLS")
        delete = self.intern("WM_DELETE_WINDOW")
        event = struct.pack("<BBHII5I", 33, 32, 0, window, protocols, delete, 0, 0, 0, 0)
        # SendEvent with an empty mask goes to the client that made the window.
        self.sock.sendall(struct.pack("<BBHII", 25, 0, 11, window, 0) + event)
        self.sock.sendall(struct.pack("<BxH", 43, 1))  # GetInputFocus: a round trip
        self.reply()

    def grab(self, window, w, h):
        """The window's pixels as packed RGB bytes (depth 24, 0x00RRGGBB)."""
        self.sock.sendall(struct.pack("<BBHIhhHHI", 73, 2, 5, window, 0, 0, w, h, 0xFFFFFFFF))
        rep = self.reply()
        depth = rep[1]
        if depth != 24 or self.bits_per_pixel.get(24) != 32:
            raise SystemExit(f"window depth {depth} with {self.bits_per_pixel.get(depth)} bits per pixel; "
                             "expected 24 in 32")
        data = rep[32:32 + 4 * w * h]
        rgb = bytearray(3 * w * h)
        rgb[0::3] = data[2::4]
        rgb[1::3] = data[1::4]
        rgb[2::3] = data[0::4]
        return bytes(rgb)


def write_ppm(path, w, h, rgb):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h) + rgb)


def write_png(path, w, h, rgb):
    import zlib

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    rows = b"".join(b"\0" + rgb[3 * w * y:3 * w * (y + 1)] for y in range(h))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def status_of(w, rgb):
    """idle, busy or none: white pixels of the status line left and right of
    where "Working, wait...." ends."""
    def white(x0, x1):
        n = 0
        for y in range(10, 26):
            row = rgb[3 * (y * w + x0):3 * (y * w + x1)]
            n += sum(1 for i in range(0, len(row), 3) if row[i:i + 3] == b"\xff\xff\xff")
        return n
    busy_end = 10 + 8 * len(BUSY_TEXT)
    head_n, tail_n = white(10, busy_end), white(busy_end, 10 + 8 * len(IDLE_TEXT))
    return "idle" if tail_n > 200 else "busy" if head_n > 60 and tail_n == 0 else "none"


def grab(window, out, png, size):
    w, h = map(int, size.split("x"))
    rgb = XConnection().grab(window, w, h)
    if out:
        write_ppm(out, w, h, rgb)
    if png:
        write_png(png, w, h, rgb)
    if (w, h) == (WIDTH, HEIGHT):
        print(status_of(w, rgb))


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("wav")
    s.add_argument("out")
    s.add_argument("--frames", type=int, required=True)
    s.add_argument("--rate", type=int, default=44100)
    s.add_argument("--channels", type=int, default=1)
    s.add_argument("--bits", type=int, default=16)
    s = sub.add_parser("jobs")
    s.add_argument("frames", type=int)
    s = sub.add_parser("stdout")
    s.add_argument("file")
    s.add_argument("--frames", type=int, required=True)
    s.add_argument("--partial", action="store_true", help="the program was ended while jobs ran")
    s = sub.add_parser("shot")
    s.add_argument("ppm")
    s.add_argument("--frames", type=int, required=True)
    s.add_argument("--state", choices=["idle", "busy"], required=True)
    s = sub.add_parser("audio")
    s.add_argument("raw")
    s.add_argument("--wav", required=True)
    s.add_argument("--key2-from", type=int, help="capture sample count when key 2 was pressed")
    s.add_argument("--key1-twice", action="store_true", help="key 1 was pressed twice, in different frames")
    s = sub.add_parser("close")
    s.add_argument("window", type=lambda v: int(v, 0))
    s = sub.add_parser("grab")
    s.add_argument("window", type=lambda v: int(v, 0))
    s.add_argument("out", nargs="?")
    s.add_argument("--png")
    s.add_argument("--size", default=f"{WIDTH}x{HEIGHT}")
    s = sub.add_parser("png")
    s.add_argument("ppm")
    s.add_argument("out")
    a = p.parse_args()
    if a.cmd == "wav":
        make_wav(a.out, a.frames, a.rate, a.channels, a.bits)
    elif a.cmd == "jobs":
        print(jobs_for(a.frames))
    elif a.cmd == "stdout":
        check_stdout(a.file, a.frames, a.partial)
    elif a.cmd == "shot":
        check_shot(a.ppm, a.frames, a.state)
    elif a.cmd == "audio":
        check_audio(a.raw, a.wav, a.key2_from, a.key1_twice)
    elif a.cmd == "close":
        XConnection().close_request(a.window)
    elif a.cmd == "grab":
        grab(a.window, a.out, a.png, a.size)
    elif a.cmd == "png":
        write_png(a.out, *read_ppm(a.ppm))


if __name__ == "__main__":
    main()
