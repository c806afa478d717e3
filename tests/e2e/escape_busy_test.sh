#!/usr/bin/env bash
# Escape while the workers are busy: the status line reads "Working, wait....",
# a press of key 2 plays nothing, and Escape ends the program at once with
# status 0, dropping the jobs not yet run.
#
#   escape_busy_test.sh PROGRAM
# E2E_KEEP=DIR copies the screenshot of the busy window to DIR.
set -u
program=$1
source "$(dirname "$0")/lib.sh"
need_tools

# 8 s of sound: 682 jobs, seconds of work for the four workers even with a
# fast kernel on more cores.
frames=352800
jobs=$("${CHECK[@]}" jobs "$frames")
run=$work/run
mkdir -p "$run"
cp "$program" "$run/timestretch"
"${CHECK[@]}" wav "$run/dhm.wav" --frames "$frames"
log "$frames frames -> $jobs jobs"

start_x
start_program "$run"
wait_window 30

started() { grep -c "^HERE  " "$run/stdout" 2>/dev/null; }
if ! poll 30 status_is busy busy; then
  fail "status line never read \"Working, wait....\" ($(started) of $jobs jobs started)"
  show_diagnostics
  exit 1
fi

# Key 2 while busy: consumed, nothing plays (SDL's disk device would open at
# the first sound and create the capture file). The screenshot after it shows
# that the press was handled while the workers were still busy.
focus_window
press 2
sleep 0.5
[ "$(shot after_key2)" = busy ] || fail "work ended before the test could press Escape; use a longer sound"
[ -e "$run/audio.raw" ] && fail "key 2 while busy started a sound"

before=$(started)
press Escape
t0=$(date +%s%N)
if ! wait_exit 5; then
  fail "program still running 5 s after Escape ($(started) of $jobs jobs started)"
  show_diagnostics
  exit 1
fi
ms=$((($(date +%s%N) - t0) / 1000000))
after=$(started)
log "exit status $exit_status ${ms} ms after Escape; $before jobs started before it, $after in all, of $jobs"
[ "$exit_status" = 0 ] || fail "exit status $exit_status, expected 0"
keep "$work/busy.ppm" e2e-busy
"${CHECK[@]}" shot "$work/busy.ppm" --frames "$frames" --state busy || fail "busy window looks wrong"
((after < jobs)) || fail "all $jobs jobs ran although Escape came while they were running"
"${CHECK[@]}" stdout "$run/stdout" --frames "$frames" --partial || fail "standard output is wrong"

if ((failed)); then
  show_diagnostics
  exit 1
fi
log "PASS"
