#!/usr/bin/env bash
# The program on sound files of other formats, as a user hands them over:
# render mode on files made by real encoders, each stretched to factor x
# frames + 1 at its own rate; a cut file refused with its reason.
set -u
program=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
for tool in sox soxi flac opusenc lame; do
  command -v $tool >/dev/null || { echo "FAIL $tool is missing (see TEST_PKGS in build.sh)"; exit 1; }
done
cd "$work"
# 0.25 s at 44100 Hz: 11025 frames.
sox -D -n -r 44100 -c 2 -b 16 src.wav synth 0.25 sine 440 sine 660 gain -3
sox -D src.wav -b 24 pcm24.wav
sox -D src.wav -e floating-point -b 32 float.wav
sox -D -n -r 44100 -c 6 -b 16 six.wav synth 0.25 sine 100 sine 200 sine 300 sine 400 sine 500 sine 600 gain -3
sox -D src.wav src.aiff
flac --silent -o src.flac src.wav
lame --quiet src.wav src.mp3
opusenc --quiet src.wav src.opus

check() { # file expected-frames expected-rate
  local file=$1 frames=$2 rate=$3 want got gotRate
  want=$((frames * 4 + 1))
  if ! timeout 300 "$program" -q --seed 1 -o "out-$file.wav" "$file" >out 2>err; then
    echo "FAIL $file: status $?: $(cat err)"; fail=1; return
  fi
  got=$(soxi -s "out-$file.wav"); gotRate=$(soxi -r "out-$file.wav")
  if [ "$got" = "$want" ] && [ "$gotRate" = "$rate" ]; then
    echo "ok   $file: $got samples at $gotRate Hz"
  else
    echo "FAIL $file: $got samples at $gotRate Hz, want $want at $rate"; fail=1
  fi
}
for f in pcm24.wav float.wav six.wav src.aiff src.flac src.mp3; do check "$f" 11025 44100; done
# Opus decodes at 48000 Hz.
check src.opus 12000 48000

# A cut FLAC file: refused with its reason, status 1, nothing written.
head -c "$(($(stat -c %s src.flac) / 2))" src.flac >cut.flac
timeout 300 "$program" -q -o cut-out.wav cut.flac >out 2>err
status=$?
if [ "$status" -eq 1 ] && grep -q "cut.flac.*sound file: " err && [ ! -e cut-out.wav ]; then
  echo "ok   cut.flac refused: $(head -n 1 err)"
else
  echo "FAIL cut.flac: status $status, stderr: $(cat err)"; fail=1
fi
exit $fail
