#!/usr/bin/env bash
# Sources of any length, read from their files as the stretch needs them.
# A one-hour 44.1 kHz stereo FLAC stretched by 2 is written whole with a
# peak resident memory under 150 MB; a mono FLAC longer than 2^27 frames
# (silence, then a one-second tone) is written whole and its last second
# holds the tone.
set -u
program=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; fail=1; }
for tool in sox soxi flac; do
  command -v $tool >/dev/null || { echo "FAIL $tool is missing"; exit 1; }
done
export XDG_CACHE_HOME=$work/cache
# Runs the program in $work; sets status and peak (the largest VmHWM seen, kB).
run() {
  # The subshell execs the program: its pid is the program's.
  (cd "$work" && exec "$program" -q "$@" >"$work/out" 2>"$work/err" </dev/null) &
  local pid=$!
  peak=0
  while kill -0 "$pid" 2>/dev/null; do
    local hwm
    hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    [ -n "$hwm" ] && [ "$hwm" -gt "$peak" ] && peak=$hwm
    sleep 0.2
  done
  wait "$pid"
  status=$?
}
rms() { local file=$1; shift; sox "$file" -n "$@" stat 2>&1 | awk '/RMS +amplitude/ { print $3 }'; }

# ---- One hour of two tones, 44.1 kHz stereo: 158760000 frames. Ten seconds
# repeated, encoded by flac at its fastest setting.
sox -n -r 44100 -c 2 -b 16 "$work/ten.wav" synth 10 sine 440 sine 660 gain -6
raw=(--force-raw-format --endian=little --sign=signed --bps=16 --sample-rate=44100)
sox "$work/ten.wav" -t raw - repeat 359 | flac -0 --silent "${raw[@]}" --channels=2 -o "$work/hour.flac" -
run -s 2 -o hour-out.flac hour.flac
frames=$(soxi -s "$work/hour-out.flac" 2>/dev/null)
if [ "$status" -eq 0 ] && [ "$frames" = 317520001 ] \
   && { [ -n "${TIMESTRETCH_SANITIZED:-}" ] || [ "$peak" -lt 150000 ]; }; then
  ok "one hour at -s 2: $frames frames, peak RSS $peak kB"
else
  bad "one hour at -s 2: status $status, $frames frames, peak RSS $peak kB, '$(cat "$work/err")'"
fi
rm -f "$work/hour.flac" "$work/hour-out.flac"

# ---- 2^27 frames of silence, then a second of a tone: 134261828 frames.
sox -n -r 44100 -c 1 -b 16 "$work/tone.wav" synth 1 sine 1000 gain -6
sox "$work/tone.wav" -t raw - pad 134217728s 0 | flac -0 --silent "${raw[@]}" --channels=1 -o "$work/past.flac" -
run -s 1 -o past-out.flac past.flac
frames=$(soxi -s "$work/past-out.flac" 2>/dev/null)
last=$(rms "$work/past-out.flac" trim 134218728s)
early=$(rms "$work/past-out.flac" trim 134000000s 44100s)
if [ "$status" -eq 0 ] && [ "$frames" = 134261829 ] && awk -v a="$last" -v b="$early" 'BEGIN { exit !(a > 0.1 && b < 0.001) }'; then
  ok "past 2^27 frames: $frames frames, the last second's RMS $last, before it $early"
else
  bad "past 2^27 frames: status $status, $frames frames, last second's RMS '$last', before it '$early', '$(cat "$work/err")'"
fi
exit $fail
