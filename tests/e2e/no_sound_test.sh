#!/usr/bin/env bash
# A missing or unusable "dhm.wav" with a display: the 800x600 window opens,
# a modal message box with the program's caption appears over it, the reason
# "Cant load audio" goes to standard error, no job is made, and dismissing
# the box (Return) ends the program with status 0.
#
#   no_sound_test.sh PROGRAM
# E2E_KEEP=DIR copies a screenshot of the message box to DIR.
set -u
program=$1
source "$(dirname "$0")/lib.sh"
need_tools

start_x

message_box_up() {
  box=$(titled_windows | awk '!($2 == 800 && $3 == 600) { print $1; exit }')
  [ -n "$box" ]
}

check_case() { # NAME: dhm.wav is already prepared in $run
  local name=$1
  log "case $name"
  start_program "$run"
  if ! poll 30 message_box_up; then
    fail "$name: no message box titled \"$TITLE\" after 30 s"
    show_diagnostics
    exit 1
  fi
  log "message box $box: $(titled_windows | awk -v b="$box" '$1 == b { print $2 "x" $3 " at (" $4 ", " $5 ")" }')"
  main_window_up || fail "$name: the 800x600 window is not open under the message box"
  # Owned by the program's window and modal.
  local props
  props=$(xprop -id "$box" WM_TRANSIENT_FOR _NET_WM_STATE 2>/dev/null)
  [ "$(grep -o '0x[0-9a-f]*' <<<"$(grep WM_TRANSIENT_FOR <<<"$props")")" = "$main_window" ] ||
    fail "$name: message box does not belong to the program's window ($props)"
  grep -q _NET_WM_STATE_MODAL <<<"$props" || fail "$name: message box is not modal ($props)"
  grep -q "Cant load audio" "$run/stderr" || fail "$name: no \"Cant load audio\" on standard error"
  sleep 0.3
  running || fail "$name: program did not wait for the message box"
  if [ "$name" = missing ] && [ -n "${E2E_KEEP:-}" ]; then
    "${CHECK[@]}" grab "$box" --size "$(titled_windows | awk -v b="$box" '$1 == b { print $2 "x" $3 }')" \
      --png "$E2E_KEEP/e2e-message.png" && log "kept $E2E_KEEP/e2e-message.png"
  fi

  # Nothing gives the box the focus without a window manager.
  xdotool windowfocus --sync "$box" 2>/dev/null || xdotool windowfocus "$box"
  xdotool key Return
  if ! wait_exit 5; then
    log "Return did not dismiss the box; clicking its button"
    local g w h
    g=$(titled_windows | awk -v b="$box" '$1 == b { print $2, $3 }')
    read -r w h <<<"$g"
    xdotool mousemove --window "$box" $((w / 2)) $((h - 28)) click 1
    if ! wait_exit 5; then
      fail "$name: program still running after the message box was dismissed"
      show_diagnostics
      exit 1
    fi
  fi
  [ "$exit_status" = 0 ] || fail "$name: exit status $exit_status, expected 0"
  grep -q "task::new" "$run/stdout" && fail "$name: jobs were made"
  if message_box_up; then fail "$name: message box still open after the program ended"; fi
  log "$name: exit status $exit_status"
}

run=$work/run
mkdir -p "$run"
cp "$program" "$run/timestretch"

check_case missing

# A RIFF WAVE header that stops inside the "fmt " chunk.
printf 'RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00' >"$run/dhm.wav"
check_case truncated

# Well-formed, but 32-bit float samples, which no loader takes.
"${CHECK[@]}" wav "$run/dhm.wav" --frames 8000
"$PYTHON" - "$run/dhm.wav" <<'EOF'
import struct, sys
p = sys.argv[1]
b = bytearray(open(p, "rb").read())
# format tag 3 (IEEE float), 32 bits per sample
b[20:22] = struct.pack("<H", 3)
b[34:36] = struct.pack("<H", 32)
open(p, "wb").write(b)
EOF
check_case float

if ((failed)); then
  show_diagnostics
  exit 1
fi
log "PASS"
