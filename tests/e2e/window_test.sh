#!/usr/bin/env bash
# The program as a user meets it, on a private X server: window size, place
# and caption, the status line, what the window shows once the work is done,
# keys 1 and 2 (captured by SDL's disk audio driver), a window manager's close
# request, Escape, the exit status and the lines on standard output.
#
#   window_test.sh PROGRAM CASE
#     mono16   0.5 s, 44100 Hz, 16-bit mono (36 jobs)
#     stereo8  0.5 s, 22050 Hz, 8-bit stereo (14 jobs): key 1 at the file's
#              rate, key 2 at 44100 Hz all the same
#     short    4000 samples, 44100 Hz, 16-bit mono: no job at all
# E2E_KEEP=DIR copies the screenshot of the finished window to DIR.
set -u
program=$1
case_name=$2
source "$(dirname "$0")/lib.sh"
need_tools

case $case_name in
  mono16) frames=22050 rate=44100 channels=1 bits=16 keep_name=e2e-window ;;
  stereo8) frames=11025 rate=22050 channels=2 bits=8 keep_name=e2e-window-stereo8 ;;
  short) frames=4000 rate=44100 channels=1 bits=16 keep_name=e2e-window-short ;;
  *) echo "unknown case $case_name"; exit 2 ;;
esac
jobs=$("${CHECK[@]}" jobs "$frames")
out_len=$((4 * frames + 1))
stride=$((44100 / rate))

run=$work/run
mkdir -p "$run"
cp "$program" "$run/timestretch"
"${CHECK[@]}" wav "$run/dhm.wav" --frames "$frames" --rate "$rate" --channels "$channels" --bits "$bits"
log "case $case_name: $frames frames at $rate Hz, $channels channel(s), $bits-bit -> $jobs jobs"

start_x
start_program "$run"
wait_window 30

# --- window: 800x600 client area, centred, fixed size, caption
geometry=$(xwininfo -id "$main_window")
read -r x y w h < <(awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
                        /  Width:/ { w = $NF } /  Height:/ { h = $NF } END { print x, y, w, h }' <<<"$geometry")
want_x=$((SCREEN_W / 2 - 400))
want_y=$((SCREEN_H / 2 - 300))
log "window at ($x, $y), ${w}x$h on a ${SCREEN_W}x$SCREEN_H screen (centred: ($want_x, $want_y))"
[ "$w" = 800 ] && [ "$h" = 600 ] || fail "client area is ${w}x$h, expected 800x600"
[ "$x" = "$want_x" ] && [ "$y" = "$want_y" ] || fail "window is at ($x, $y), centred would be ($want_x, $want_y)"
hints=$(xprop -id "$main_window" WM_NORMAL_HINTS WM_NAME 2>/dev/null)
grep -q "minimum size: 800 by 600" <<<"$hints" && grep -q "maximum size: 800 by 600" <<<"$hints" ||
  fail "window is resizable (size hints: $(tr '\n' ' ' <<<"$hints"))"
grep -q "WM_NAME.*= \"$TITLE\"" <<<"$hints" || fail "caption is not \"$TITLE\": $hints"

# --- work: every job starts, then the status line turns to the instructions.
# (Before a worker has taken the first job the loop already counts as idle,
# so the instructions alone do not mean the work is done.)
here_lines() { grep -c "^HERE  " "$run/stdout" 2>/dev/null; }
all_started() { [ "$(here_lines)" -ge "$jobs" ]; }
seen_busy=no
watch_idle() {
  case $(shot status) in
    busy) seen_busy=yes; return 1 ;;
    idle) all_started ;;
    *) return 1 ;;
  esac
}
if ! poll 120 watch_idle; then
  fail "status line never showed the instructions after all $jobs jobs started ($(here_lines) started)"
  show_diagnostics
  exit 1
fi
log "idle: all $jobs jobs done (\"Working, wait....\" seen: $seen_busy)"
running || { fail "program ended on its own"; show_diagnostics; exit 1; }

shot finished >/dev/null
keep "$work/finished.ppm" "$keep_name"
"${CHECK[@]}" shot "$work/finished.ppm" --frames "$frames" --state idle || fail "finished window looks wrong"

# --- a window manager's close request (close button, Alt+F4) is ignored
"${CHECK[@]}" close "$main_window" || fail "could not send a close request"
sleep 0.5
if running && main_window_up; then
  log "close request ignored"
else
  fail "the close request ended the program or closed its window"
  show_diagnostics
  exit 1
fi

# --- key 1, then key 2 once the source is over. SDL opens the disk device at
# the first sound, so the capture starts with key 1.
# In the 44100 Hz case key 1 is pressed twice, a few frames apart: the two
# playbacks overlap and mix.
focus_window
press 1
twice=()
key1_len=$((stride * frames))
if [ "$case_name" = mono16 ]; then
  sleep 0.3
  press 1
  twice=(--key1-twice)
  key1_len=$((2 * frames))  # the second press lands well within the first playback
fi
if ! poll 30 capture_at_least "$run" $((key1_len + 8820)); then
  fail "key 1: capture stays at $(capture_samples "$run") samples"
  show_diagnostics
  exit 1
fi
key2_from=$(capture_samples "$run")
press 2
if ! poll 60 capture_at_least "$run" $((key2_from + out_len + 8820)); then
  fail "key 2: capture stays at $(capture_samples "$run") samples"
fi

# --- Escape ends the program with status 0
press Escape
if ! wait_exit 10; then
  fail "program still running 10 s after Escape"
  show_diagnostics
  exit 1
fi
log "exit status $exit_status"
[ "$exit_status" = 0 ] || fail "exit status $exit_status, expected 0"
if grep -q "Cant load audio" "$run/stderr"; then fail "the sound did not load"; fi

"${CHECK[@]}" stdout "$run/stdout" --frames "$frames" || fail "standard output is wrong"
"${CHECK[@]}" audio "$run/audio.raw" --wav "$run/dhm.wav" --key2-from "$key2_from" "${twice[@]}" ||
  fail "played sound is wrong"

if ((failed)); then
  show_diagnostics
  exit 1
fi
log "PASS $case_name"
