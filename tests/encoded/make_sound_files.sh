#!/usr/bin/env bash
# Writes the sound files the libsndfile loader's tests read, each made by a
# real encoder from one source: half a second of two tones, 44100 Hz stereo
# 16-bit (22050 frames). Run by CTest before those tests (a fixture), also
# for the Windows build, whose tests read the same files under Wine.
#
#   make_sound_files.sh OUTDIR
set -euo pipefail
out=$1
for tool in sox flac opusenc lame; do
  command -v "$tool" >/dev/null || { echo "make_sound_files: $tool is missing (see TEST_PKGS in build.sh)" >&2; exit 1; }
done
mkdir -p "$out"
cd "$out"
# -D: no dither, so every widening below is exact.
sox -D -n -r 44100 -c 2 -b 16 source.wav synth 0.5 sine 440 sine 660 vol 0.9
sox -D source.wav -b 24 pcm24.wav
sox -D source.wav -b 32 -e signed-integer pcm32.wav
sox -D source.wav -b 32 -e floating-point float32.wav
sox -D source.wav pcm16.aiff
sox -D source.wav -b 24 pcm24.aiff
sox -D source.wav -t caf pcm16.caf
sox -D source.wav -t w64 pcm16.w64
# Six channels of different tones, 0.1 s at 48000 Hz (4800 frames).
sox -D -n -r 48000 -c 6 -b 16 six.wav synth 0.1 sine 100 sine 200 sine 300 sine 400 sine 500 sine 600 vol 0.9
# The same in Ogg Vorbis: more channels than the program's own Vorbis reader takes.
sox -D six.wav six.ogg
flac --silent --force -o source.flac source.wav
opusenc --quiet source.wav source.opus
# With LAME's frame-count header (the default), and without it (-t).
lame --quiet source.wav counted.mp3
lame --quiet -t source.wav uncounted.mp3
# Four seconds, longer than a block of the reader's cache, in every format a
# source is read from in pieces (by seeking, or from a decoded copy).
sox -D -R -n -r 44100 -c 2 -b 16 long.wav synth 4 sine 440 whitenoise vol 0.5
sox -D long.wav -b 8 long8.wav
sox -D long.wav -b 24 long24.wav
sox -D long.wav long.ogg
flac --silent --force -o long.flac long.wav
opusenc --quiet long.wav long.opus
lame --quiet long.wav long.mp3
lame --quiet -t long.wav long-uncounted.mp3
sox -D -R -n -r 48000 -c 6 -b 24 long6.wav synth 2 sine 100 sine 200 sine 300 sine 400 sine 500 whitenoise vol 0.9
sox -n -r 44100 -c 2 -b 16 empty.wav trim 0 0
