#!/usr/bin/env bash
# The user's sound keeps its level and sounds to its end: RMS of a steady
# tone and of white noise against the source's, the last second of a long
# stretch, a source far shorter than the window; clipping, --gain and
# --normalize; and FFTW's wisdom kept in the cache folder.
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
export XDG_CACHE_HOME=$work/cache
run() { # output-name args...
  local name=$1; shift
  (cd "$work" && timeout 300 "$program" -q -o "$name" "$@" >"$work/out" 2>"$work/err" </dev/null)
}
# RMS or peak level in dBFS from sox's stats.
rms() { sox "$1" -n stats 2>&1 | awk '/^RMS lev dB/ { print $4 }'; }
peak() { sox "$1" -n stats 2>&1 | awk '/^Pk lev dB/ { print $4 }'; }
near() { awk -v a="$1" -v b="$2" -v d="$3" 'BEGIN { x = a - b; if (x < 0) x = -x; exit !(x <= d) }'; }

# 10 s at 22.05 kHz: a tone at -13 dBFS RMS, and white noise.
sox -n -r 22050 -c 1 -b 16 "$work/tone.wav" synth 10 sine 440 gain -10
sox -n -r 22050 -c 1 -b 16 "$work/noise.wav" synth 10 whitenoise gain -12
for src in tone noise; do
  want=$(rms "$work/$src.wav")
  # A tone's few bins with random phases make each frame's loudness vary:
  # the large windows get enough frames (-s 40: 270 of 65536) to average out.
  for args in "-s 1 -w 4096" "-s 4 -w 256" "-s 3.7 -w 1024" "-s 30 -w 16384" "-s 40 -w 65536"; do
    # shellcheck disable=SC2086
    if ! run out.wav $args "$src.wav"; then bad "$src $args: $(cat "$work/err")"; continue; fi
    got=$(rms "$work/out.wav")
    near "$got" "$want" 0.5 && ok "$src $args: RMS $got dB, source $want dB" \
    || bad "$src $args: RMS $got dB, source $want dB"
  done
done

# -s 100 on 2 s: the last second still sounds (no window's worth of silence).
sox -n -r 22050 -c 1 -b 16 "$work/two.wav" synth 2 sine 440 gain -10
if run long.wav -s 100 two.wav; then
  n=$(soxi -s "$work/long.wav")
  last=$(sox "$work/long.wav" -n trim "$((n - 22050))s" stats 2>&1 | awk '/^RMS lev dB/ { print $4 }')
  awk -v l="$last" 'BEGIN { exit !(l > -40) }' && ok "-s 100: the last second at $last dB" \
    || bad "-s 100: the last second at $last dB"
  # The last half window (2048 samples) may fade to nothing, not more.
  tail=$(sox "$work/long.wav" -n trim "$((n - 4096))s" 2048s stats 2>&1 | awk '/^Pk lev dB/ { print $4 }')
  awk -v t="$tail" 'BEGIN { exit !(t > -80) }' && ok "-s 100: sound up to the last half window ($tail dB)" \
    || bad "-s 100: silence before the last half window ($tail dB)"
else
  bad "-s 100: $(cat "$work/err")"
fi

# About 100 samples, far shorter than the window: sound, not silence.
sox -n -r 44100 -c 1 -b 16 "$work/short.wav" synth 1 sine 1000 gain -3 trim 0 100s
if run short-out.wav short.wav; then
  p=$(peak "$work/short-out.wav")
  frames=$(soxi -s "$work/short.wav")
  [ "$frames" -lt 200 ] && [ "$(soxi -s "$work/short-out.wav")" = $((4 * frames + 1)) ] && awk -v p="$p" 'BEGIN { exit !(p > -40) }' \
    && ok "$frames-sample source: 4 x $frames + 1 samples, peak $p dB" || bad "$frames-sample source: peak $p dB"
else
  bad "100-sample source: $(cat "$work/err")"
fi

# Too loud: clipped at integers, said in one line that names --gain; as
# float nothing clips; --gain lowers it; --normalize puts the peak at -1 dBFS.
run loud.wav --seed 5 --gain 12 tone.wav
if [ "$(wc -l <"$work/err")" -eq 1 ] && grep -q "clipped.*--gain" "$work/err"; then
  ok "clipping: '$(cat "$work/err")'"
else
  bad "clipping: stderr '$(cat "$work/err")'"
fi
run loud32.wav --seed 5 --gain 12 --bits 32 tone.wav
[ ! -s "$work/err" ] && [ "$(soxi -b "$work/loud32.wav")" = 32 ] && ok "--bits 32 holds the loud sound unclipped" \
  || bad "--bits 32: '$(cat "$work/err")'"
run plain.wav --seed 5 tone.wav && run minus6.wav --seed 5 --gain -6 tone.wav
near "$(rms "$work/minus6.wav")" "$(echo "$(rms "$work/plain.wav") - 6" | bc -l)" 0.05 \
  && ok "--gain -6: $(rms "$work/plain.wav") dB to $(rms "$work/minus6.wav") dB" || bad "--gain -6 did not lower by 6 dB"
run norm.wav --seed 5 --gain 12 --normalize tone.wav
near "$(peak "$work/norm.wav")" -1 0.05 && [ ! -s "$work/err" ] && ok "--normalize: peak $(peak "$work/norm.wav") dB" \
  || bad "--normalize: peak $(peak "$work/norm.wav") dB, '$(cat "$work/err")'"

# Stereo: one set of phases for both channels. A centred sound stays equal
# in both, sample for sample; a sound on one side stays there; the exact
# engine and the FFT engine agree within a few steps with one seed.
sox -n -r 22050 -c 1 -b 16 "$work/m.wav" synth 2 sine 440 sine 1500 gain -12
sox -n -r 22050 -c 1 -b 16 "$work/q.wav" synth 2 sine 440 gain -200
sox -M "$work/m.wav" "$work/m.wav" "$work/centred.wav"
sox -M "$work/m.wav" "$work/q.wav" "$work/left.wav"
sox -M "$work/q.wav" "$work/m.wav" "$work/right.wav"
side() { sox "$1" -n remix "$2" stats 2>&1 | awk '/^RMS lev dB/ { print $4 }'; }
if run centred-out.wav --seed 4 centred.wav; then
  d=$(sox "$work/centred-out.wav" -n remix 1v1,2v-1 stats 2>&1 | awk '/^Pk lev dB/ { print $4 }')
  [ "$(soxi -c "$work/centred-out.wav")" = 2 ] && [ "$d" = "-inf" ] \
    && ok "centred stereo: 2 channels, left minus right is silence" || bad "centred stereo: left - right peaks at $d dB"
else
  bad "centred stereo: $(cat "$work/err")"
fi
for c in "left 1 2" "right 2 1"; do
  set -- $c
  if run "$1-out.wav" "$1.wav"; then
    on=$(side "$work/$1-out.wav" "$2"); off=$(side "$work/$1-out.wav" "$3")
    awk -v a="$on" -v b="$off" 'BEGIN { exit !(a > -20 && (b == "-inf" || b < a - 60)) }' \
    && ok "$1-only tone stays $1: $on dB against $off dB" || bad "$1-only tone: $on dB on its side, $off dB off it"
  else
    bad "$1-only: $(cat "$work/err")"
  fi
done
for src in m centred; do
  run exact.wav --exact --seed 6 --gain -6 "$src.wav" && run fft.wav --seed 6 --gain -6 "$src.wav"
  worst=$(sox -m -v 1 "$work/exact.wav" -v -1 "$work/fft.wav" -n stats 2>&1 | awk '/^Pk lev dB/ { print $4 }')
  # -74 dBFS: 6 steps of 16 bits (4 are usual).
  awk -v w="$worst" 'BEGIN { exit !(w == "-inf" || w < -74) }' \
    && ok "$src: --exact and the FFT engine with one seed differ by at most $worst dB" \
    || bad "$src: --exact and the FFT engine differ by $worst dB"
done

# FFTW's wisdom: written once into the cache folder, the same bytes from
# one seed before and after it exists.
rm -rf "$work/cache"
run w1.wav --seed 8 -s 2 two.wav && run w2.wav -s 2 two.wav && run w3.wav --seed 8 -s 2 two.wav
[ -s "$work/cache/timestretch/fftw-wisdom-float" ] && ok "wisdom kept in \$XDG_CACHE_HOME/timestretch" \
  || bad "no wisdom in $work/cache: $(ls -R "$work/cache" 2>&1)"
cmp -s "$work/w1.wav" "$work/w3.wav" && ok "one seed, the same bytes with and without wisdom" \
  || bad "one seed gave other bytes once the wisdom existed"
exit $fail
