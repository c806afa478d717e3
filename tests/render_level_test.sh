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
  # Seeded, so that each case is one draw of those phases every time (at
  # -s 1 -w 4096 a tone's RMS spreads about 0.35 dB from draw to draw, and
  # one draw in some tens fell 0.5 dB out).
  for args in "-s 1 -w 4096" "-s 4 -w 256" "-s 3.7 -w 1024" "-s 30 -w 16384" "-s 40 -w 65536"; do
    # shellcheck disable=SC2086
    if ! run out.wav --seed 1 $args "$src.wav"; then bad "$src $args: $(cat "$work/err")"; continue; fi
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

# Too loud: by default its integers are limited under -1 dBFS without a
# word; with --no-limit clipped at integers, said in one line that names the
# file and --gain; as float nothing clips; --gain lowers it; --normalize puts
# the peak at -1 dBFS.
run limited.wav --seed 5 --gain 12 tone.wav
p=$(peak "$work/limited.wav")
[ ! -s "$work/err" ] && awk -v p="$p" 'BEGIN { exit !(p <= -1.0 && p > -1.5) }' \
  && ok "limited: peak $p dB, no line" || bad "limited: peak $p dB, stderr '$(cat "$work/err")'"
run loud.wav --seed 5 --gain 12 --no-limit tone.wav
if [ "$(wc -l <"$work/err")" -eq 1 ] && grep -q "loud.wav: .*clipped.*--gain" "$work/err"; then
  ok "clipping: '$(cat "$work/err")'"
else
  bad "clipping: stderr '$(cat "$work/err")'"
fi
run loud32.wav --seed 5 --gain 12 --bits 32 tone.wav
[ ! -s "$work/err" ] && [ "$(soxi -b "$work/loud32.wav")" = 32 ] && ok "--bits 32 holds the loud sound unclipped" \
  || bad "--bits 32: '$(cat "$work/err")'"
run plain.wav --seed 5 tone.wav && run minus6.wav --seed 5 --gain -6 tone.wav
near "$(rms "$work/minus6.wav")" "$(awk -v r="$(rms "$work/plain.wav")" 'BEGIN { print r - 6 }')" 0.05 \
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

# Six channels, each its own tone, keep their tones in their places.
args=()
for f in 300 500 700 900 1100 1300; do
  sox -n -r 22050 -c 1 -b 16 "$work/c$f.wav" synth 1 sine $f gain -12
  args+=("$work/c$f.wav")
done
sox -M "${args[@]}" "$work/six.wav"
if run six-out.wav --seed 2 six.wav && [ "$(soxi -c "$work/six-out.wav")" = 6 ]; then
  c=1 wrong=""
  for f in 300 500 700 900 1100 1300; do
    # Its own tone, not its neighbour's, through a band around each.
    other=$((f == 1300 ? 1100 : f + 200))
    own=$(sox "$work/six-out.wav" -n remix $c sinc $((f - 60))-$((f + 60)) stats 2>&1 | awk '/^RMS lev dB/ { print $4 }')
    next=$(sox "$work/six-out.wav" -n remix $c sinc $((other - 60))-$((other + 60)) stats 2>&1 | awk '/^RMS lev dB/ { print $4 }')
    awk -v o="$own" -v n="$next" 'BEGIN { exit !(o > -30 && (n == "-inf" || n < o - 20)) }' \
      || wrong="$wrong channel $c ($f Hz at $own dB, $other Hz at $next dB)"
    c=$((c + 1))
  done
  [ -z "$wrong" ] && ok "six channels keep their tones" || bad "six channels:$wrong"
else
  bad "six channels: $(soxi -c "$work/six-out.wav" 2>&1) channels, $(cat "$work/err")"
fi

# Depth: 24 bits in, 24 out by default; float in, float out; --bits 16 and
# --bits 32 as asked; FLAC refuses 32.
sox -n -r 44100 -c 2 -b 24 "$work/deep24.wav" synth 1 sine 440 sine 660 gain -12
sox -n -r 44100 -c 1 -e floating-point -b 32 "$work/float.wav" synth 1 sine 440 gain -12
for c in "deep24.wav out24.wav 24 2" "float.wav outf.wav 32 1" "deep24.wav o16.wav 16 2 --bits 16" \
         "float.wav o32.wav 32 1 --bits 32" "float.wav f.flac 24 1" "deep24.wav f24.aiff 24 2"; do
  set -- $c
  src=$1 out=$2 want=$3 chans=$4; shift 4
  if run "$out" "$@" "$src"; then
    got=$(soxi -b "$work/$out"); gotc=$(soxi -c "$work/$out")
    [ "$got" = "$want" ] && [ "$gotc" = "$chans" ] && [ "$(soxi -s "$work/$out")" = 176401 ] \
      && ok "$src $* -> $out: $got bits, $gotc channels" || bad "$src $* -> $out: $got bits, $gotc channels"
  else
    bad "$src $* -> $out: $(cat "$work/err")"
  fi
done
run x.flac --bits 32 float.wav
[ -s "$work/err" ] && [ ! -e "$work/x.flac" ] && grep -q "24" "$work/err" && ok "FLAC with --bits 32 refused: $(cat "$work/err")" \
  || bad "FLAC with --bits 32: '$(cat "$work/err")'"
# The deep source's precision reaches the output: a 24-bit render is not
# 16-bit samples padded with zeros.
sox "$work/out24.wav" -t s32 "$work/out24.raw"
low=$(od -An -v -tu1 -w4 "$work/out24.raw" | awk '$2 != 0 { n++ } END { print n + 0 }')
[ "$low" -gt 1000 ] && ok "24-bit output holds more than 16 bits ($low samples with a low byte)" \
  || bad "24-bit output holds only 16 bits"

# Every output extension, decoded again: the stretched length (lossy coders
# add a little; MP3 decoders may keep up to two frames of the coder's delay).
sox -n -r 48000 -c 2 -b 16 "$work/s48.wav" synth 0.5 sine 440 sine 550 gain -12
want=96001
for ext in wav flac aiff ogg mp3 opus; do
  if ! run "e.$ext" s48.wav; then bad ".$ext: $(cat "$work/err")"; continue; fi
  if [ "$ext" = opus ]; then
    opusdec --quiet "$work/e.opus" "$work/e-opus.wav" 2>/dev/null; got=$(soxi -s "$work/e-opus.wav" 2>/dev/null)
  else
    got=$(soxi -s "$work/e.$ext" 2>/dev/null)
    [ "$ext" = mp3 ] && got=$(sox "$work/e.mp3" -n stat 2>&1 | awk '/^Samples read/ { print $3 / 2 }')
  fi
  slack=0; [ "$ext" = mp3 ] && slack=2400
  awk -v g="$got" -v w="$want" -v s="$slack" 'BEGIN { d = g - w; if (d < 0) d = -d; exit !(g != "" && d <= s) }' \
    && ok ".$ext decodes to $got frames (want $want)" || bad ".$ext decodes to '$got' frames, want $want"
done
# Opus holds only its own rates: a 44.1 kHz source comes out at 48 kHz, of
# the length and pitch it had, with a line saying so, and one seed gives the
# same bytes twice.
sox -n -r 44100 -c 1 -b 16 "$work/t44.wav" synth 2 sine 440 gain -10
# The frequency of a tone from the times of its first and last upward zero
# crossings (interpolated between samples) and the cycles between them.
pitch() {
  sox "$1" -t dat - 2>/dev/null | awk '
    /^;/ { next }
    { t = $1; v = $2
      if (n++ && p < 0 && v >= 0) { x = pt + (t - pt) * (-p) / (v - p); if (!c++) first = x; last = x }
      p = v; pt = t }
    END { if (c > 1) printf "%.3f", (c - 1) / (last - first) }'
}
if run r.opus --seed 3 -s 2 t44.wav && cp "$work/r.opus" "$work/r1.opus" && run r.opus --seed 3 -s 2 t44.wav; then
  grep -q "resampled from 44100 to 48000 Hz" "$work/err" && ok "44.1 kHz to .opus: $(cat "$work/err")" \
    || bad "44.1 kHz to .opus said nothing of the rate: '$(cat "$work/err")'"
  opusdec --quiet "$work/r.opus" "$work/r-opus.wav" 2>/dev/null
  # -s 2 of 88200 frames is 176401 at 44.1 kHz, 192001 at 48 kHz.
  rate=$(soxi -r "$work/r-opus.wav" 2>/dev/null); got=$(soxi -s "$work/r-opus.wav" 2>/dev/null)
  [ "$rate" = 48000 ] && [ "$got" = 192001 ] && ok "44.1 kHz to .opus decodes to $got frames at $rate Hz" \
    || bad "44.1 kHz to .opus decodes to '$got' frames at '$rate' Hz, want 192001 at 48000"
  # The middle second, away from the fade-in and the end.
  sox "$work/r-opus.wav" "$work/r-mid.wav" trim 1 1 2>/dev/null
  f=$(pitch "$work/r-mid.wav")
  near "$f" 440 1 && ok "44.1 kHz to .opus: the tone at $f Hz" || bad "44.1 kHz to .opus: the tone at '$f' Hz, not 440"
  cmp -s "$work/r.opus" "$work/r1.opus" && ok "44.1 kHz to .opus: one seed, the same bytes twice" \
    || bad "44.1 kHz to .opus: one seed gave other bytes"
else
  bad "44.1 kHz to .opus: $(cat "$work/err")"
fi

# FFTW's wisdom: written once into the cache folder (by a process that times
# the plans after the render that asked for them, so it is waited for), the
# same bytes from one seed before and after it exists.
rm -rf "$work/cache"
run w1.wav --seed 8 -s 2 two.wav && run w2.wav -s 2 two.wav
for _ in $(seq 600); do
  [ -s "$work/cache/timestretch/fftw-wisdom-float" ] && break
  sleep 0.2
done
run w3.wav --seed 8 -s 2 two.wav
[ -s "$work/cache/timestretch/fftw-wisdom-float" ] && ok "wisdom kept in \$XDG_CACHE_HOME/timestretch" \
  || bad "no wisdom in $work/cache: $(ls -R "$work/cache" 2>&1)"
cmp -s "$work/w1.wav" "$work/w3.wav" && ok "one seed, the same bytes with and without wisdom" \
  || bad "one seed gave other bytes once the wisdom existed"
exit $fail
