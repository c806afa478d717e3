#!/usr/bin/env bash
# A finished file as careful tools make it. Dither: a tone near the last bit
# keeps no rounding harmonics, the noise is TPDF's level, the bytes stay the
# same with one seed, and --no-dither gives the bytes the program wrote
# before it dithered. A 5.1 source keeps its speakers through .wav and
# .flac. A float WAV reads in soxi without a warning. The progress bar's
# first estimate is none, or within a factor of two of the real time.
set -u
program=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; fail=1; }
for tool in sox soxi metaflac od dd script cmp md5sum; do
  command -v $tool >/dev/null || { echo "FAIL $tool is missing"; exit 1; }
done
export XDG_CACHE_HOME=$work/cache
run() { # output-name args...
  local name=$1; shift
  (cd "$work" && timeout 300 "$program" -q -o "$name" "$@" >"$work/out" 2>"$work/err" </dev/null)
}
stat_of() { sox "$1" -n "${@:3}" stats 2>&1 | awk -v k="$2" 'index($0, k) == 1 { print $NF }'; }
# RMS in dBFS of the band f - w .. f + w Hz (steep filter).
band() { stat_of "$1" "RMS lev dB" sinc -a 120 -t 5 $(($2 - $3))-$(($2 + $3)); }
near() { awk -v a="$1" -v b="$2" -v d="$3" 'BEGIN { x = a - b; if (x < 0) x = -x; exit !(x <= d) }'; }

# ---- Dither. A 1 kHz tone at -92 dBFS (peak 0.8 of a 16-bit step), in
# float, and float silence: no sox dither in the sources (-D).
sox -D -n -r 48000 -c 1 -e floating-point -b 32 "$work/quiet.wav" synth 4 sine 1000 gain -92
sox -D -n -r 48000 -c 1 -e floating-point -b 32 "$work/silence.wav" trim 0 2
run d1.wav -s 1 --bits 16 --seed 3 quiet.wav && run d2.wav -s 1 --bits 16 --seed 3 quiet.wav \
  && run d3.wav -s 1 --bits 16 --seed 4 quiet.wav && run r.wav -s 1 --bits 16 --seed 3 --no-dither quiet.wav \
  || bad "quiet tone: $(cat "$work/err")"
cmp -s "$work/d1.wav" "$work/d2.wav" && ok "dither: one seed, the same bytes" || bad "dither: one seed gave other bytes"
cmp -s "$work/d1.wav" "$work/d3.wav" && bad "dither: another seed gave the same bytes" || ok "dither: another seed, other bytes"
# Rounding leaves odd harmonics (the third about 13 dB under the tone);
# dither turns them into noise at least 10 dB lower, the tone kept.
fd=$(band "$work/d1.wav" 1000 15); fr=$(band "$work/r.wav" 1000 15)
hd=$(band "$work/d1.wav" 3000 15); hr=$(band "$work/r.wav" 3000 15)
awk -v fd="$fd" -v fr="$fr" -v hd="$hd" -v hr="$hr" \
  'BEGIN { d = fd - fr; if (d < 0) d = -d; exit !(d < 1 && hd <= hr - 10) }' \
  && ok "dither: 3 kHz at $hd dB against $hr dB rounded (the 1 kHz tone at $fd and $fr dB)" \
  || bad "dither: 3 kHz at $hd dB against $hr dB rounded (the 1 kHz tone at $fd and $fr dB)"
# TPDF at the last bit, with rounding's own error: half a step RMS, -96.3
# dBFS at 16 bits, -144.5 at 24; at most one step either way; silence
# rounded stays silence.
for c in "16 -96.3 -90.3" "24 -144.5 -138.5"; do
  set -- $c
  if run "s$1.wav" -s 1 --bits "$1" --seed 2 silence.wav; then
    rms=$(stat_of "$work/s$1.wav" "RMS lev dB"); pk=$(stat_of "$work/s$1.wav" "Pk lev dB")
    near "$rms" "$2" 0.5 && near "$pk" "$3" 0.1 && ok "dither noise at $1 bits: RMS $rms dBFS, peak $pk dBFS" \
      || bad "dither noise at $1 bits: RMS $rms dBFS (want $2), peak $pk dBFS (want $3)"
  else
    bad "silence at $1 bits: $(cat "$work/err")"
  fi
done
run s0.wav -s 1 --bits 16 --no-dither silence.wav
[ "$(stat_of "$work/s0.wav" "Pk lev dB")" = "-inf" ] && ok "--no-dither: silence stays silence" \
  || bad "--no-dither: silence peaks at $(stat_of "$work/s0.wav" "Pk lev dB") dB"

# --no-dither writes what the program wrote before it dithered: checksums of
# renders made then, of a source made here the same on every machine
# (16-bit noise over a ramp from awk's small integers, read by sox as text;
# its own checksum pinned too). The exact engine is defined to the bit. A
# 24-bit WAV's header is now the extensible one: its samples are compared.
# Since the output fades in, the first half window (2048 samples) is that of
# the fade; every sample after it is as before.
awk 'BEGIN { print "; Sample Rate 22050"; print "; Channels 1"; x = 1
       for (i = 0; i < 33075; i++) { x = (x * 75 + 74) % 65537
         printf "%.8f %.15f\n", i / 22050, (x % 8192 - 4096 + int(8000 * ((i % 100) / 50 - 1))) / 32768 } }' \
  >"$work/pinned.dat"
sox -D "$work/pinned.dat" -b 16 -e signed "$work/pinned.wav"
sum() { md5sum <"$1" | cut -d' ' -f1; }
samples() { sox "$1" -t raw - | md5sum | cut -d' ' -f1; }
if [ "$(sum "$work/pinned.wav")" != 86f9857cef06f0feeb412b711bfa3ecb ]; then
  bad "the pinned source came out otherwise here: $(sum "$work/pinned.wav")"
else
  for c in "p16.wav sum a7d36c4b1650a962d44ec8bf8110509d -s 3 --exact --seed 5" \
           "p24.wav samples 62e9bb1cedb0fce95891e7d5ac532aca -s 2.5 --exact --seed 7 --bits 24"; do
    set -- $c
    out=$1 how=$2 want=$3; shift 3
    if run "$out" "$@" --no-dither pinned.wav; then
      got=$($how "$work/$out")
      [ "$got" = "$want" ] && ok "--no-dither $*: the bytes from before dither" \
        || bad "--no-dither $*: $how $got, before dither $want"
    else
      bad "--no-dither $*: $(cat "$work/err")"
    fi
  done
fi

# ---- Speakers: sox makes six channels a 5.1 WAV (mask 0x3F, back
# surrounds); the same with side surrounds (0x60F) written into its mask.
args=()
for f in 300 500 700 900 1100 1300; do
  sox -D -n -r 22050 -c 1 -b 16 "$work/c$f.wav" synth 1 sine $f gain -12
  args+=("$work/c$f.wav")
done
sox -D -M "${args[@]}" "$work/back.wav"
cp "$work/back.wav" "$work/side.wav"
printf '\x0f\x06\x00\x00' | dd of="$work/side.wav" bs=1 seek=40 conv=notrunc status=none
# The mask of a WAV whose fmt chunk comes first, as libsndfile and sox write.
mask() { [ "$(od -An -tx2 -j20 -N2 "$1" | tr -d ' ')" = fffe ] && printf '0x%04X' "0x$(od -An -tx4 -j40 -N4 "$1" | tr -d ' ')"; }
flacmask() { metaflac --export-tags-to=- "$1" | sed -n 's/^WAVEFORMATEXTENSIBLE_CHANNEL_MASK=//ip'; }
for c in "back 0x003F" "side 0x060F"; do
  set -- $c
  [ "$(mask "$work/$1.wav")" = "$2" ] || bad "$1.wav was made with mask $(mask "$work/$1.wav"), not $2"
  if run "$1-out.wav" --seed 1 "$1.wav" && run "$1-out.flac" --seed 1 "$1.wav"; then
    w=$(mask "$work/$1-out.wav"); f=$(flacmask "$work/$1-out.flac")
    [ "$w" = "$2" ] && [ "$f" = "$2" ] && [ "$(soxi -c "$work/$1-out.flac")" = 6 ] \
      && [ "$(sox "$work/$1-out.flac" -t raw - | md5sum)" = "$(sox "$work/$1-out.wav" -t raw - | md5sum)" ] \
      && ok "5.1 ($1, $2) kept: WAV mask $w, FLAC comment $f, the same samples" \
      || bad "5.1 ($1, $2): WAV mask '$w', FLAC comment '$f'"
  else
    bad "5.1 ($1): $(cat "$work/err")"
  fi
done
# The extensible header beyond stereo or 16 bits; a plain one within.
sox -D -n -r 22050 -c 2 -b 24 "$work/deep.wav" synth 0.5 sine 440 gain -12
sox -D -n -r 22050 -c 2 -b 16 "$work/plain.wav" synth 0.5 sine 440 gain -12
for c in "deep.wav 24 fffe" "plain.wav 16 0001" "plain.wav 24 fffe"; do
  set -- $c
  run "x$2-$1" --bits "$2" "$1"
  tag=$(od -An -tx2 -j20 -N2 "$work/x$2-$1" | tr -d ' ')
  [ "$tag" = "$3" ] && ok "$1 at $2 bits: format tag $tag" || bad "$1 at $2 bits: format tag $tag, want $3"
done

# ---- A float WAV: a fmt chunk of 18 bytes and a fact chunk, so soxi has no
# warning; the same file onto standard output.
sox -D -n -r 44100 -c 2 -e floating-point -b 32 "$work/float.wav" synth 0.5 sine 440 sine 660 gain -12
if run f.wav --seed 1 float.wav && (cd "$work" && "$program" -q --seed 1 -o - float.wav >fpipe.wav 2>/dev/null </dev/null); then
  warn=$(soxi "$work/f.wav" 2>&1 >/dev/null | grep -i warn)
  size=$(od -An -tu4 -j16 -N4 "$work/f.wav" | tr -d ' ')
  [ -z "$warn" ] && [ "$size" = 18 ] && LC_ALL=C grep -aq "fact" "$work/f.wav" && [ "$(soxi -b "$work/f.wav")" = 32 ] \
    && cmp -s "$work/f.wav" "$work/fpipe.wav" && [ "$(soxi -s "$work/f.wav")" = 88201 ] \
    && ok "float WAV: fmt of $size bytes, a fact chunk, soxi without a warning, the same onto a pipe" \
    || bad "float WAV: fmt of $size bytes, soxi '$warn'"
  near "$(stat_of "$work/f.wav" "RMS lev dB")" "$(stat_of "$work/float.wav" "RMS lev dB")" 0.5 \
    && ok "float WAV: its samples read back at the source's level" || bad "float WAV: samples read back wrong"
else
  bad "float WAV: $(cat "$work/err")"
fi

# ---- The bar's first estimate. Standard input arrives after 3 s, as a slow
# source would be read; reading is no work of the stretch. The exact
# transform on large windows makes a stretch of some seconds (many minutes
# under the sanitizers, whose trees leave this case to the plain build).
if [ -n "${TIMESTRETCH_SANITIZED:-}" ]; then
  echo "skip bar: the estimate is timed in the plain build"
  exit $fail
fi
sox -D -n -r 22050 -c 1 -b 16 "$work/n4.wav" synth 4 whitenoise gain -12
script -qec "stty cols 120 rows 24; (sleep 3; cat '$work/n4.wav') | '$program' -q --exact -w 16384 -s 6 -o '$work/est.wav' -" \
  /dev/null </dev/null >"$work/tty" 2>&1
verdict=$(tr '\r' '\n' <"$work/tty" | grep -o '[0-9]*:[0-9]* elapsed, [-:0-9]* left' | awk '
  function secs(t, p) { split(t, p, ":"); return p[1] * 60 + p[2] }
  { end = secs($1); if (first == "" && $3 != "--:--") { first = $3; at = end } }
  END {
    if (end == "") { print "FAIL no bar"; exit }
    if (first == "") { print "ok none shown in " end " s"; exit }
    real = end - at; left = secs(first)
    # One second either way: the bar shows whole seconds.
    v = (left >= real / 2 - 1 && left <= 2 * real + 1) ? "ok" : "FAIL"
    print v " first estimate " first " at " at " s, done " real " s later"
  }')
case $verdict in
  ok*) [ -s "$work/est.wav" ] && ok "bar: ${verdict#ok }" || bad "bar: nothing written" ;;
  *) bad "bar: ${verdict#FAIL }: $(tr '\r' '\n' <"$work/tty" | grep -o '[0-9]*%.*left' | uniq | head -12 | tr -s ' ' | paste -sd'|')" ;;
esac
exit $fail
