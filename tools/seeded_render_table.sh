#!/usr/bin/env bash
# Prints the SHA-256 of a table of seeded renders: mono, stereo and 6-channel
# sources; the exact and the FFT engine; factors 1, 4 and 1000; windows 256,
# 4096 and 65536; and the demo's own sound (dhm.wav beside the program) by
# the demo's rules. Run it with two builds and compare the lists: a change
# that should keep every byte keeps them all.
#   tools/seeded_render_table.sh build/bin/timestretch > before.txt
# The exact engine's largest windows cost N^2 per job, so it covers them on
# the short mono source only. More options for every render may follow the
# program (for example --no-dither, to compare with a build that had none).
set -euo pipefail
bin=$(realpath "$1")
shift
extra=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# Short sources of noise and tones, made by sox with fixed seeds.
sox -R -n -r 44100 -b 16 mono.wav synth 0.1 sine 440 synth 0.1 whitenoise amod 0.4 2>/dev/null
sox -R -n -r 44100 -b 16 -c 2 stereo.wav synth 0.1 sine 330 sine 550 2>/dev/null
sox -R -n -r 48000 -b 24 -c 6 six.wav synth 0.05 sine 200 sine 300 sine 400 sine 500 sine 600 whitenoise 2>/dev/null
for src in mono stereo six; do
  for engine in exact fft; do
    for factor in 1 4 1000; do
      for window in 256 4096 65536; do
        if [ "$engine" = exact ]; then
          # N^2 per job: the largest windows and factors only where cheap.
          [ "$window" = 65536 ] && { [ "$src" = mono ] && [ "$factor" = 1 ] || continue; }
          [ "$window" = 4096 ] && [ "$factor" = 1000 ] && continue
          [ "$window" = 256 ] && [ "$factor" = 1000 ] && [ "$src" = six ] && continue
        fi
        out="$src-$engine-x$factor-w$window.wav"
        "$bin" -q --seed 7 --"$engine" -s "$factor" -w "$window" "${extra[@]}" -o "$out" "$src.wav"
        echo "$(sha256sum <"$out" | cut -c1-64)  $out"
        rm -f "$out"
      done
    done
  done
done
# The demo's sound, stretched by the demo's rules (no FILE).
for engine in exact fft; do
  for shape in "4 4096" "1 256" "16 1024"; do
    set -- $shape
    out="demo-$engine-x$1-w$2.wav"
    "$bin" -q --seed 7 --"$engine" -s "$1" -w "$2" "${extra[@]}" -o "$out" 2>/dev/null
    echo "$(sha256sum <"$out" | cut -c1-64)  $out"
    rm -f "$out"
  done
done
