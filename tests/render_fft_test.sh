#!/usr/bin/env bash
# --fft in render mode: the length and rate of every render, the same bytes
# from the same seed, and the exact engine's sound up to rounding (with one
# seed both engines give each bin the same phase and add the jobs in order).
set -u
program=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; fail=1; }
for tool in sox soxi cmp; do
  command -v $tool >/dev/null || { echo "FAIL $tool is missing"; exit 1; }
done

run() { # output-name args...
  local name=$1; shift
  (cd "$work" && timeout 300 "$program" -q -o "$name" "$@" >"$work/out" 2>"$work/err" </dev/null)
}
# "Maximum amplitude" or "RMS amplitude" of a file, from sox's stat.
stat_of() { sox "$1" -n stat 2>&1 | awk -v what="$2" -F: '$1 ~ what { gsub(/ /, "", $2); print $2 }'; }

# 1 s at 48 kHz and 0.7 s at 22.05 kHz: tones over a little noise.
sox -n -r 48000 -c 1 -b 16 "$work/tone48.wav" synth 1 sine 440 sine 1234 whitenoise gain -6
sox -n -r 22050 -c 1 -b 16 "$work/tone22.wav" synth 0.7 sine 300 sine 2500 gain -3

# --- length and rate
for c in "tone48.wav 48000 192001 -s 4" "tone22.wav 22050 61741 -s 4" "tone48.wav 48000 96001 -s 2 -w 2048"; do
  set -- $c
  src=$1 wantRate=$2 want=$3; shift 3
  if ! run fft.wav --fft "$@" "$src"; then bad "render $src $*: $(cat "$work/err")"; continue; fi
  got=$(soxi -s "$work/fft.wav"); gotRate=$(soxi -r "$work/fft.wav")
  if [ "$got" = "$want" ] && [ "$gotRate" = "$wantRate" ] && [ "$(soxi -c "$work/fft.wav")" = 1 ]; then
    ok "--fft $* $src: $got samples at $gotRate Hz"
  else
    bad "--fft $* $src: $got samples at $gotRate Hz, want $want at $wantRate"
  fi
done

# --- one seed, the same bytes
run a.wav --fft --seed 77 tone48.wav && run b.wav --fft --seed 77 tone48.wav
if cmp -s "$work/a.wav" "$work/b.wav"; then ok "--fft --seed 77 twice: the same bytes"; else bad "--fft --seed 77 twice differ"; fi

# --- against the exact engine with the same seed: sample by sample within
# a few steps of 16 bits, and as loud
run exact.wav --exact --seed 77 tone48.wav
sox -m -v 1 "$work/exact.wav" -v -1 "$work/a.wav" "$work/diff.wav"
worst=$(stat_of "$work/diff.wav" "Maximum amplitude")
loudExact=$(stat_of "$work/exact.wav" "RMS +amplitude")
loudFft=$(stat_of "$work/a.wav" "RMS +amplitude")
if awk -v w="$worst" -v e="$loudExact" -v f="$loudFft" \
     'BEGIN { exit !(w <= 0.0005 && e > 0.05 && f / e > 0.99 && f / e < 1.01) }'; then
  ok "exact and --fft with one seed: largest difference $worst, loudness $loudExact and $loudFft"
else
  bad "exact and --fft with one seed: largest difference $worst, loudness $loudExact and $loudFft"
fi

exit $fail
