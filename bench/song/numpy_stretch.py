#!/usr/bin/env python3
"""The usual FFT stretch in NumPy, as the yardstick for our FFT engine.

    numpy_stretch.py IN.wav [OUT.wav]

Reads a 16-bit WAV (mono, or the first channel), stretches it four times
with the same windows and hops as the program (4096-sample sine window, 512
in, 2048 out, rfft/irfft with a random phase per bin, overlap-add) on one
core, and prints the seconds the stretch alone took: reading and writing are
outside the timing.
"""
import os
import sys
import time
import wave

# One core: no threaded maths library may spread the work.
for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import numpy as np  # noqa: E402

N, HOP_IN, HOP_OUT = 4096, 512, 2048


def read(path):
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            sys.exit("numpy_stretch.py: 16-bit WAV only")
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        return data[:: w.getnchannels()].astype(np.float32) / 32768.0, w.getframerate()


def stretch(x, rng):
    window = np.sin(np.pi * np.arange(N) / N).astype(np.float32)
    frames = max(0, (len(x) - N) // HOP_IN + 1)
    out = np.zeros(len(x) * 4 + 1, dtype=np.float32)
    for k in range(frames):
        frame = x[k * HOP_IN : k * HOP_IN + N] * window
        magnitude = np.abs(np.fft.rfft(frame))
        magnitude[0] = 0.0
        phase = rng.uniform(-np.pi, np.pi, len(magnitude))
        frame = np.fft.irfft(magnitude * np.exp(1j * phase), N).astype(np.float32) * window
        out[k * HOP_OUT : k * HOP_OUT + N] += frame
    np.clip(out, -1.0, 1.0, out=out)
    return out


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    x, rate = read(sys.argv[1])
    rng = np.random.default_rng(1)
    start = time.perf_counter()
    y = stretch(x, rng)
    seconds = time.perf_counter() - start
    if len(sys.argv) == 3:
        with wave.open(sys.argv[2], "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(rate)
            w.writeframes((y * 32767).astype("<i2").tobytes())
    print(f"{seconds:.6f}")


if __name__ == "__main__":
    main()
