#!/usr/bin/env python3
"""Writes the seed corpus of the sample-loader fuzz target: tiny RIFF WAVE
files, well-formed and broken, one trait each. Standard library only.

  make_corpus.py OUTDIR [--ogg-tool PATH] [--encoded]

With --ogg-tool (the make_ogg_seeds program built with -DENABLE_FUZZ=ON) it
also writes short Ogg Vorbis streams (one of them a chain whose third link is
broken), which a fuzzer cannot easily invent
(every Ogg page carries a checksum).

With --encoded it also writes one tiny file of each format the libsndfile
loader reads, made by the real encoders (sox, flac, opusenc, lame): FLAC,
Ogg Opus, MP3 with and without its frame-count header, AIFF, CAF, Wave64,
24-bit, floating-point and 6-channel WAV.
"""
import argparse
import os
import struct
import subprocess


def chunk(cid, body, size=None, pad=True):
    """A chunk; an odd body gets its pad byte unless pad is False."""
    out = cid + struct.pack("<I", len(body) if size is None else size) + body
    if pad and len(body) % 2:
        out += b"\0"
    return out


def fmt(channels=1, rate=8000, bits=16, tag=1, extra=b"", size=None):
    align = channels * bits // 8
    body = struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits) + extra
    return chunk(b"fmt ", body, size)


def riff(*chunks, size=None):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body) if size is None else size) + body


def s16(*values):
    return struct.pack("<%dh" % len(values), *values)


def u8(*values):
    return bytes(values)


# Frames with the extremes and values whose stereo halves round toward zero.
MONO16 = s16(0, 1, -1, 32767, -32768, 12345, -12345, 2, -3, 100)
STEREO16 = s16(0, 0, 1, 0, -1, 0, -3, 0, 32767, 32767, -32768, -32768, 32767, -32768, -7, 2)
MONO8 = u8(0, 1, 127, 128, 129, 255, 64, 192)
STEREO8 = u8(0, 255, 128, 128, 127, 128, 1, 2, 255, 255, 0, 0)

SEEDS = {
    "mono8.wav": riff(fmt(1, 8000, 8), chunk(b"data", MONO8)),
    "stereo8.wav": riff(fmt(2, 22050, 8), chunk(b"data", STEREO8)),
    "mono16.wav": riff(fmt(1, 44100, 16), chunk(b"data", MONO16)),
    "stereo16.wav": riff(fmt(2, 11025, 16), chunk(b"data", STEREO16)),
    "empty_data.wav": riff(fmt(), chunk(b"data", b"")),
    # "fmt " with the two-byte extension size, and with one odd extra byte.
    "fmt_extra.wav": riff(fmt(extra=s16(0)), chunk(b"data", MONO16)),
    "fmt_extra_odd.wav": riff(fmt(1, 8000, 8, extra=b"\x55"), chunk(b"data", MONO8)),
    # Odd-sized chunk before the data, with and without the pad byte.
    "odd_chunk_padded.wav": riff(fmt(), chunk(b"LIST", b"abc"), chunk(b"data", MONO16)),
    "odd_chunk_unpadded.wav": riff(fmt(), chunk(b"junk", b"abc", pad=False), chunk(b"data", MONO16)),
    "several_chunks.wav": riff(fmt(2, 8000, 8), chunk(b"fact", struct.pack("<I", 6)), chunk(b"LIST", b"INFOx"),
                               chunk(b"data", STEREO8)),
    # Sizes that disagree with the bytes present.
    "data_longer_than_file.wav": riff(fmt(), chunk(b"data", MONO16, size=1000)),
    "data_size_max.wav": riff(fmt(2, 8000, 16), chunk(b"data", STEREO16, size=0xFFFFFFFF)),
    "data_half_frame.wav": riff(fmt(2, 8000, 16), chunk(b"data", s16(1, 2, 3))),
    "chunk_past_end.wav": riff(fmt(), chunk(b"junk", b"xy", size=0xFFFFFFF0), chunk(b"data", MONO16)),
    "fmt_past_end.wav": riff(fmt(size=0x7FFFFFFF)),
    "fmt_too_short.wav": riff(chunk(b"fmt ", struct.pack("<HHI", 1, 1, 8000)), chunk(b"data", MONO16)),
    "riff_size_wrong.wav": riff(fmt(), chunk(b"data", MONO16), size=4),
    "no_data.wav": riff(fmt(), chunk(b"LIST", b"info")),
    "truncated_header.wav": riff(fmt(), chunk(b"data", MONO16))[:30],
    "truncated_frames.wav": riff(fmt(1, 8000, 16), chunk(b"data", MONO16))[:49],
    # Well-formed but not taken: other encodings and layouts.
    "float32.wav": riff(fmt(1, 8000, 32, tag=3), chunk(b"data", struct.pack("<4f", 0, 0.5, -0.5, 1))),
    "pcm24.wav": riff(fmt(1, 8000, 24), chunk(b"data", b"\0\0\0\xff\xff\x7f")),
    "three_channels.wav": riff(fmt(3, 8000, 16), chunk(b"data", s16(1, 2, 3, 4, 5, 6))),
    "extensible.wav": riff(fmt(2, 8000, 16, tag=0xFFFE, extra=s16(22) + b"\0" * 22), chunk(b"data", STEREO16)),
    "rate_zero.wav": riff(fmt(1, 0, 16), chunk(b"data", MONO16)),
    "list_before_fmt.wav": riff(chunk(b"LIST", b"info"), fmt(), chunk(b"data", MONO16)),
    # Not RIFF at all, and an Ogg capture pattern with nothing behind it.
    "not_audio.bin": b"hello, not a sound file\n",
    "ogg_garbage.ogg": b"OggS" + bytes(range(60)),
}


# A few milliseconds each, so that the seeds stay small: (name, commands)
# with {src} the source file and {out} the seed.
ENCODED = [
    ("pcm24_sox.wav", ["sox", "-D", "{src}", "-b", "24", "{out}"]),
    ("float32_sox.wav", ["sox", "-D", "{src}", "-e", "floating-point", "-b", "32", "{out}"]),
    ("six_channels.wav", ["sox", "-D", "-n", "-r", "8000", "-c", "6", "-b", "16", "{out}", "synth", "0.005",
                          "sine", "100", "sine", "200", "sine", "300", "sine", "400", "sine", "500", "sine", "600"]),
    ("pcm16.aiff", ["sox", "-D", "{src}", "{out}"]),
    ("pcm16.caf", ["sox", "-D", "{src}", "-t", "caf", "{out}"]),
    ("pcm16.w64", ["sox", "-D", "{src}", "-t", "w64", "{out}"]),
    ("tiny.flac", ["flac", "--silent", "--force", "--no-padding", "-o", "{out}", "{src}"]),
    ("tiny.opus", ["opusenc", "--quiet", "--bitrate", "6", "{src}", "{out}"]),
    ("counted.mp3", ["lame", "--quiet", "-b", "64", "{src}", "{out}"]),
    ("uncounted.mp3", ["lame", "--quiet", "-t", "-b", "64", "{src}", "{out}"]),
]


def write_encoded(outdir):
    src = os.path.join(outdir, "encoded_source.tmp.wav")
    subprocess.run(["sox", "-D", "-n", "-r", "8000", "-c", "2", "-b", "16", src, "synth", "0.02", "sine", "440",
                    "sine", "660"], check=True)
    try:
        for name, cmd in ENCODED:
            out = os.path.join(outdir, name)
            subprocess.run([a.format(src=src, out=out) for a in cmd], check=True)
    finally:
        os.remove(src)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("outdir")
    p.add_argument("--ogg-tool")
    p.add_argument("--encoded", action="store_true")
    a = p.parse_args()
    os.makedirs(a.outdir, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(a.outdir, name), "wb") as f:
            f.write(data)
    if a.ogg_tool:
        subprocess.run([a.ogg_tool, a.outdir], check=True)
    if a.encoded:
        write_encoded(a.outdir)
    print(f"{len(SEEDS)} seeds in {a.outdir}" + (" plus Ogg Vorbis streams" if a.ogg_tool else ""))


if __name__ == "__main__":
    main()
