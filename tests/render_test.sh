#!/usr/bin/env bash
# Render mode end to end, and the command lines the program refuses: the
# built program run from scratch folders on sounds made by sox, its files
# read back with sox.
set -u
program=$(realpath "$1")
work=$(mktemp -d)
cleanup() {
  mountpoint -q "$work/full" 2>/dev/null && umount "$work/full"
  rm -rf "$work"
}
trap cleanup EXIT
fail=0
ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; fail=1; }
for tool in sox soxi; do
  command -v $tool >/dev/null || { echo "FAIL $tool is missing (package sox)"; exit 1; }
done

# Runs the program in $work/run with the given arguments; sets status, out, err.
run() {
  (cd "$work/run" && timeout 300 "$program" "$@" >"$work/out" 2>"$work/err" </dev/null)
  status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}
samples() { soxi -s "$1"; }
rate() { soxi -r "$1"; }
leftovers() { find "$work" -name '*.part-*' | grep -q . ; }

mkdir -p "$work/run" "$work/src"
# 1 s at 48 kHz, and 0.5 s of stereo 8-bit at 22.05 kHz.
sox -n -r 48000 -c 1 -b 16 "$work/src/tone48.wav" synth 1 sine 440 sine 1234 gain -3
sox -n -r 22050 -c 2 -b 8 "$work/src/tone22.wav" synth 0.5 sine 300 sine 500
tone=$work/src/tone48.wav
# FLAC under a name that says nothing: the content decides.
sox -n -r 32000 -c 1 -b 16 -t flac "$work/src/tone32.dat" synth 0.5 sine 700

# --- refused command lines: exit 2, a reason and a usage hint, no window, nothing written
for args in "-s 0" "-s 1001" "-w 300" "-w 128" "--seed minus" "-o out.m4a" "--frobnicate" "a.wav b.wav" "-s"; do
  # shellcheck disable=SC2086
  run $args
  lines=$(printf '%s\n' "$err" | wc -l)
  if [ "$status" -eq 2 ] && [ "$lines" -eq 2 ] && [ -z "$out" ] && grep -q "^Usage: timestretch" "$work/err" \
     && [ -z "$(ls -A "$work/run")" ]; then
    ok "refused: $args"
  else
    bad "refused: $args: status $status, stdout '$out', stderr '$err'"
  fi
done

# --- length and rate: factor x frames + 1 at the source's rate
check_render() { # name expected-samples expected-rate file args...
  local name=$1 want=$2 wantRate=$3 file=$4; shift 4
  run "$@"
  if [ "$status" -ne 0 ]; then bad "$name: status $status: $err"; return; fi
  if [ ! -f "$work/run/$file" ]; then bad "$name: no $file"; return; fi
  local got gotRate
  got=$(samples "$work/run/$file"); gotRate=$(rate "$work/run/$file")
  if [ "$got" = "$want" ] && [ "$gotRate" = "$wantRate" ] && [ "$(soxi -b "$work/run/$file")" = 16 ] \
     && [ "$(soxi -c "$work/run/$file")" = "${channels:-1}" ]; then
    ok "$name: $got samples at $gotRate Hz"
  else
    bad "$name: $got samples at $gotRate Hz, wanted $want at $wantRate"
  fi
}
check_render "default factor" 192001 48000 a.wav -q --seed 1 -o a.wav "$tone"
check_render "same seed" 192001 48000 b.wav -q --seed 1 -o b.wav "$tone"
check_render "other seed" 192001 48000 c.wav -q --seed 2 -o c.wav "$tone"
check_render "-s 8" 384001 48000 s8.wav -q -s 8 -o s8.wav "$tone"
check_render "-s 2.5" 120001 48000 s25.wav -q -s 2.5 --seed 1 -o s25.wav "$tone"
check_render "-w 16384" 192001 48000 w16k.wav -q -w 16384 --seed 1 -o w16k.wav "$tone"
# A hop below one sample (0.32): the short source keeps the job count down
# under the sanitizers.
channels=2 check_render "-w 256 -s 200" 2205001 22050 w256.wav -q -w 256 -s 200 -o w256.wav "$work/src/tone22.wav"
check_render "flac" 192001 48000 a.flac -q --seed 1 -o a.flac "$tone"
check_render "FLAC source named .dat" 64001 32000 t32.wav -q -o t32.wav "$work/src/tone32.dat"
# Both channels kept; 8 bits come out as 16.
channels=2 check_render "stereo 8-bit 22.05 kHz" 44101 22050 t22.wav -q -o t22.wav "$work/src/tone22.wav"

cmp -s "$work/run/a.wav" "$work/run/b.wav" && ok "same seed, same bytes" || bad "same seed gave other bytes"
cmp -s "$work/run/a.wav" "$work/run/c.wav" && bad "another seed gave the same bytes" || ok "another seed, other bytes"
cmp -s "$work/run/a.wav" "$work/run/w16k.wav" && bad "-w 16384 changed nothing" || ok "-w 16384 differs"
sox "$work/run/a.wav" -t raw "$work/a.raw"
sox "$work/run/a.flac" -t raw "$work/f.raw"
cmp -s "$work/a.raw" "$work/f.raw" && ok "flac holds the same samples as the wav" || bad "flac samples differ"
# Not silent: the stretched tone has a real level.
peak=$(sox "$work/run/a.wav" -n stat 2>&1 | awk '/Maximum amplitude/ {print $3}')
awk -v p="$peak" 'BEGIN { exit !(p > 0.2) }' && ok "stretched sound has a level ($peak)" || bad "peak $peak"

# --- standard output: task::new and HERE lines with -v; nothing on stderr when it is no terminal
# A gain that keeps the stretched peaks below full scale: no line about clipping.
run -v --seed 3 --gain -6 -o d.wav "$tone"
# The user's sound: windows at half-window steps over the whole output
# (4 x 48000 + 1 samples), one more before its start.
jobs=$(( (192001 + 2047) / 2048 + 1 ))
# Windows before the source's start read from negative positions.
news=$(grep -c $'^task::new\r$' "$work/out"); heres=$(grep -c $'^HERE  -\\?[0-9]* -\\?[0-9]*\r$' "$work/out")
if [ "$status" -eq 0 ] && [ "$news" -eq $jobs ] && [ "$heres" -eq $jobs ] && [ -z "$err" ]; then
  ok "stdout: $jobs task::new and HERE lines, stderr empty"
else
  bad "stdout: $news task::new, $heres HERE (wanted $jobs), status $status, stderr '$err'"
fi
cmp -s "$work/run/a.wav" "$work/run/d.wav" && bad "seed 3 equals seed 1" || true
# A progress bar when stderr is a terminal.
if command -v script >/dev/null; then
  (cd "$work/run" && script -qec "'$program' -q -o tty.wav '$tone'" /dev/null >"$work/tty" 2>&1)
  grep -q "100%" "$work/tty" && grep -q "elapsed" "$work/tty" && ok "progress bar on a terminal" \
    || bad "no progress bar on a terminal: $(tr '\r' '\n' <"$work/tty" | tail -3)"
fi

# --- relative names from the starting folder
mkdir -p "$work/run/sub"
cp "$tone" "$work/run/sub/rel.wav"
(cd "$work/run/sub" && "$program" -q --seed 1 -o rel-out.wav rel.wav >/dev/null 2>"$work/err")
cmp -s "$work/run/sub/rel-out.wav" "$work/run/a.wav" && ok "relative FILE and -o from the starting folder" \
  || bad "relative names: $(cat "$work/err")"

# --- failures: non-zero, one line on stderr, no file under the final name, nothing left over
head -c 5000 /dev/urandom >"$work/src/noise.wav"
for src in "$work/src/noise.wav" "$work/src/absent.wav" "$work/src"; do
  run -q -o bad.wav "$src"
  if [ "$status" -eq 1 ] && [ ! -e "$work/run/bad.wav" ] && [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] \
     && [ -n "$err" ] && ! leftovers; then
    ok "unloadable $(basename "$src"): status $status, '$err'"
  else
    bad "unloadable $(basename "$src"): status $status, stderr '$err'"
  fi
done
# An existing file under the name is left alone when the render fails.
cp "$work/run/a.wav" "$work/run/keep.wav"
run -q -o keep.wav "$work/src/noise.wav"
cmp -s "$work/run/a.wav" "$work/run/keep.wav" && ok "failed render leaves the existing file" || bad "existing file changed"
# A folder that does not exist.
run -q -o nowhere/x.wav "$tone"
[ "$status" -eq 1 ] && [ -n "$err" ] && ok "missing folder: '$err'" || bad "missing folder: status $status"

# A full disk: a small tmpfs (needs the right to mount; skipped without it).
mkdir -p "$work/full"
if mount -t tmpfs -o size=64k tmpfs "$work/full" 2>/dev/null; then
  run -q -o "$work/full/big.wav" "$tone"
  if [ "$status" -eq 1 ] && [ ! -e "$work/full/big.wav" ] && [ -z "$(ls -A "$work/full")" ] \
     && [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] && grep -qi "space" "$work/err"; then
    ok "full disk: status $status, '$err', nothing left"
  else
    bad "full disk: status $status, stderr '$err', left: $(ls -A "$work/full")"
  fi
  run -q -o "$work/full/big.flac" "$tone"
  [ "$status" -eq 1 ] && [ -z "$(ls -A "$work/full")" ] && ok "full disk (flac): '$err'" \
    || bad "full disk (flac): status $status, left: $(ls -A "$work/full")"
  umount "$work/full"
  # Full midway: stretched noise hardly compresses, so its FLAC passes the
  # check made before the stretch (which expects about 70 % of the samples'
  # bytes) and then fills the disk.
  sox -n -r 44100 -c 1 -b 16 "$work/src/noise2.wav" synth 2 whitenoise gain -6
  if mount -t tmpfs -o size=600k tmpfs "$work/full" 2>/dev/null; then
    run -q -o "$work/full/midway.flac" "$work/src/noise2.wav"
    if [ "$status" -eq 1 ] && [ -z "$(ls -A "$work/full")" ] && [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] \
       && grep -q "No space left" "$work/err"; then
      ok "disk full midway: '$err', nothing left"
    else
      bad "disk full midway: status $status, stderr '$err', left: $(ls -A "$work/full")"
    fi
    umount "$work/full"
  fi
else
  echo "skip full disk: cannot mount a tmpfs here"
fi
# --- hostile conditions: every end is a clean message, nothing is left behind
# Ten minutes of mono under a 200 MB address space: the source is read from
# its file as the stretch needs it, so it need not fit, and the whole
# stretch is written.
sox -n -r 44100 -c 1 -b 16 "$work/src/m600.wav" synth 600 sine 440 gain -3
# The sanitizers reserve terabytes of address space up front: no ulimit -v there.
if [ -z "${TIMESTRETCH_SANITIZED:-}" ]; then
  (cd "$work/run" && ulimit -v 200000 && timeout 300 "$program" -q --fft -s 2 -o limit.wav "$work/src/m600.wav" \
    >"$work/out" 2>"$work/err" </dev/null)
  status=$?
  if [ "$status" -eq 0 ] && [ "$(samples "$work/run/limit.wav")" = 52920001 ] \
     && ! grep -q "terminate\|bad_alloc" "$work/err" && ! leftovers; then
    ok "address-space limit: the whole stretch written, '$(tail -1 "$work/err")'"
  else
    bad "address-space limit: status $status, stderr '$(cat "$work/err")'"
  fi
else
  echo "skip address-space limit: sanitizer build"
fi
rm -f "$work/src/m600.wav" "$work/run/limit.wav"
# A long render in flat memory: 1 s at -s 1000 is 44.1 million frames, whose
# floats alone would take 176 MB; written as it goes, the process's peak
# stays well below that. Its length is exact (single precision would drop
# the last frame), and it sounds to its last second.
sox -n -r 44100 -c 1 -b 16 "$work/src/s1.wav" synth 1 pinknoise gain -6
(cd "$work/run" && exec "$program" -q -s 1000 -o long.wav "$work/src/s1.wav" >"$work/out" 2>"$work/err" </dev/null) &
pid=$!
peak=0
while kill -0 "$pid" 2>/dev/null; do
  hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
  [ -n "$hwm" ] && [ "$hwm" -gt "$peak" ] && peak=$hwm
  sleep 0.05
done
# The subshell execs the program: this is the program's status.
wait "$pid"
status=$?
if [ "$status" -eq 0 ] && [ "$(samples "$work/run/long.wav")" = 44100001 ] \
   && sox "$work/run/long.wav" -n trim 999 stat 2>&1 | awk '/RMS +amplitude/ { exit !($3 > 0.01) }' \
   && { [ -n "${TIMESTRETCH_SANITIZED:-}" ] || [ "$peak" -lt 100000 ]; }; then
  ok "long render: 44100001 frames, peak RSS $peak kB"
else
  bad "long render: status $status, $(samples "$work/run/long.wav" 2>/dev/null) frames, peak RSS $peak kB, '$(cat "$work/err")'"
fi
rm -f "$work/run/long.wav"

# A file size limit: the write fails (EFBIG) and says so; nothing is left.
(cd "$work/run" && ulimit -f 100 && timeout 300 "$program" -q -o fsize.wav "$tone" >"$work/out" 2>"$work/err" </dev/null)
status=$?
if [ "$status" -eq 1 ] && [ ! -e "$work/run/fsize.wav" ] && [ "$(wc -l <"$work/err")" -eq 1 ] \
   && grep -q "too large" "$work/err" && ! leftovers; then
  ok "ulimit -f: '$(cat "$work/err")'"
else
  bad "ulimit -f: status $status, stderr '$(cat "$work/err")', left: $(find "$work/run" -name '*.part-*')"
fi

# A reader that goes away: the file is still written, the status stays 0.
(cd "$work/run" && timeout 300 "$program" --seed 1 -o piped.wav "$tone" 2>"$work/err" </dev/null | head -1 >/dev/null;
 echo "${PIPESTATUS[0]}" >"$work/pipestatus")
if [ "$(cat "$work/pipestatus")" = 0 ] && cmp -s "$work/run/piped.wav" "$work/run/a.wav"; then
  ok "| head -1: status 0, the file written"
else
  bad "| head -1: status $(cat "$work/pipestatus"), stderr '$(cat "$work/err")'"
fi

# A name as long as the file system takes: the temporary name is shortened.
long=$(printf 'n%.0s' $(seq 1 246)).wav
run -q --seed 1 -o "$long" "$tone"
if [ "$status" -eq 0 ] && cmp -s "$work/run/$long" "$work/run/a.wav" && ! leftovers; then
  ok "a ${#long}-byte name"
else
  bad "a ${#long}-byte name: status $status, stderr '$err'"
fi
rm -f "$work/run/$long"

# -o over a private file keeps it private.
printf 'old' >"$work/run/private.wav"
chmod 600 "$work/run/private.wav"
run -q --seed 1 -o private.wav "$tone"
mode=$(stat -c %a "$work/run/private.wav")
if [ "$status" -eq 0 ] && [ "$mode" = 600 ] && cmp -s "$work/run/private.wav" "$work/run/a.wav"; then
  ok "-o over a 0600 file: replaced, mode $mode"
else
  bad "-o over a 0600 file: status $status, mode $mode, stderr '$err'"
fi

# Signals in the middle of the write: the half-written file goes, the status
# says which signal, one line says so. A long FLAC keeps the write going for
# a while; the signal is sent as soon as the temporary file appears.
sox -n -r 44100 -c 1 -b 16 "$work/src/s30.wav" synth 30 sine 440 gain -3
for sig in TERM INT HUP; do
  rm -rf "$work/sig" && mkdir -p "$work/sig"
  (cd "$work/sig" && exec "$program" -q --fft -s 40 -o cut.flac "$work/src/s30.wav" \
    >"$work/out" 2>"$work/err" </dev/null) &
  pid=$!
  for _ in $(seq 1 30000); do
    find "$work/sig" -name '*.part-*' | grep -q . && break
    sleep 0.01
  done
  kill -s $sig "$pid" 2>/dev/null
  wait "$pid"
  status=$?
  want=$((128 + $(kill -l $sig)))
  if [ "$status" -eq "$want" ] && [ -z "$(ls -A "$work/sig")" ] && [ "$(wc -l <"$work/err")" -eq 1 ] \
     && grep -q "SIG$sig; .*cut.flac was not written" "$work/err"; then
    ok "SIG$sig mid-write: status $status, '$(cat "$work/err")', nothing left"
  else
    bad "SIG$sig mid-write: status $status (wanted $want), stderr '$(cat "$work/err")', left: $(ls -A "$work/sig")"
  fi
done
exit $fail
