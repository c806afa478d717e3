# Shared by the end-to-end scripts: a private X server, the program in a
# scratch directory, polling helpers and clean-up on every way out.
# Source it after setting `program` (path of the built program).
#
# Without a window manager the program's window is placed exactly where SDL
# asks (the client area is the whole X window, no frame), nothing gives it
# the focus, and dialogs are not stacked or moved; the scripts focus the
# window themselves before typing.

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The system's interpreter when there is one: a version manager's shim in
# front of python3 can cost a second per start, and the scripts poll.
PYTHON=python3
[ -x /usr/bin/python3 ] && PYTHON=/usr/bin/python3
CHECK=("$PYTHON" "$E2E_DIR/e2e_check.py")
TITLE="Timestretch audio in Quillon"
SCREEN_W=1280
SCREEN_H=1024

work=$(mktemp -d /tmp/timestretch-e2e.XXXXXX)
xvfb_pid=
prog_pid=
failed=0

log() { echo "[$(date +%T.%3N)] $*"; }
fail() { echo "FAIL: $*"; failed=1; }

need_tools() {
  local t missing=()
  for t in Xvfb xdotool xwininfo xprop "$PYTHON" setpriv; do
    command -v "$t" >/dev/null || missing+=("$t")
  done
  if ((${#missing[@]})); then
    echo "SKIP: missing ${missing[*]} (packages xvfb xdotool x11-utils python3 util-linux)"
    # The test command installs these, so in CI a missing tool is a failure.
    if [ -n "${CI:-}" ]; then exit 1; fi
    exit 77
  fi
}

cleanup() {
  local status=$?
  if [ -n "$prog_pid" ] && kill -0 "$prog_pid" 2>/dev/null; then
    kill -KILL "$prog_pid" 2>/dev/null
    wait "$prog_pid" 2>/dev/null
  fi
  if [ -n "$xvfb_pid" ] && kill -0 "$xvfb_pid" 2>/dev/null; then
    kill -TERM "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# poll SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds; fails
# after SECONDS.
poll() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  # SECONDS counts whole seconds; one more try at the end keeps the limit honest.
  while ! "$@"; do
    ((SECONDS > end)) && return 1
    sleep 0.1
  done
}

start_x() {
  local fifo=$work/displayfd
  : >"$fifo"
  # -displayfd picks a free display number and writes it once the server is
  # ready. The server dies with this script even if it is killed outright.
  setpriv --pdeathsig KILL Xvfb -displayfd 3 -screen 0 ${SCREEN_W}x${SCREEN_H}x24 -nolisten tcp -noreset \
    3>"$fifo" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  if ! poll 20 grep -q '[0-9]' "$fifo"; then
    echo "Xvfb did not start:"; cat "$work/xvfb.log"; exit 1
  fi
  export DISPLAY=":$(tr -dc 0-9 <"$fifo")"
  unset XAUTHORITY
  log "Xvfb on $DISPLAY, screen ${SCREEN_W}x${SCREEN_H}"
}

# start_program DIR: runs DIR/timestretch with disk audio into DIR/audio.raw.
start_program() {
  local dir=$1
  rm -f "$dir/audio.raw" "$dir/status"
  # Started from elsewhere: the program finds "dhm.wav" beside itself.
  (
    cd /
    SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$dir/audio.raw" \
      exec setpriv --pdeathsig KILL "$dir/timestretch" >"$dir/stdout" 2>"$dir/stderr" </dev/null
  ) &
  prog_pid=$!
  log "program started (pid $prog_pid)"
}

running() { kill -0 "$prog_pid" 2>/dev/null; }

# wait_exit SECONDS: waits for the program to end; sets exit_status.
wait_exit() {
  exit_status=
  if ! poll "$1" eval '! running'; then
    return 1
  fi
  wait "$prog_pid"
  exit_status=$?
  prog_pid=
  return 0
}

# Windows titled TITLE, as "id width height x y" lines. xdotool does not see
# the caption of SDL's message box (a UTF8_STRING WM_NAME), xwininfo does.
titled_windows() {
  xwininfo -root -children 2>/dev/null | awk -v t="\"$TITLE\":" 'index($0, t) {
      for (i = 1; i <= NF; ++i)
        if ($i ~ /^[0-9]+x[0-9]+\+-?[0-9]+\+-?[0-9]+$/) { split($i, g, /[x+]/); print $1, g[1], g[2], g[3], g[4]; break }
    }'
}

main_window_up() {
  main_window=$(titled_windows | awk '$2 == 800 && $3 == 600 { print $1; exit }')
  [ -n "$main_window" ] && [ "$(xwininfo -id "$main_window" 2>/dev/null | awk '/Map State/ { print $3 }')" = IsViewable ]
}

# wait_window SECONDS: waits for the 800x600 window; sets main_window.
wait_window() {
  if ! poll "$1" main_window_up; then
    fail "no viewable 800x600 window titled \"$TITLE\" after $1 s"
    show_diagnostics
    exit 1
  fi
  log "window $main_window is up"
}

# shot NAME: screenshot of the main window into $work/NAME.ppm; prints the
# status line's state (idle, busy or none).
shot() {
  "${CHECK[@]}" grab "$main_window" "$work/$1.ppm"
}

# keep PPM NAME: copies a screenshot out as NAME.png when E2E_KEEP names a folder.
keep() {
  [ -n "${E2E_KEEP:-}" ] || return 0
  "${CHECK[@]}" png "$1" "$E2E_KEEP/$2.png" && log "kept $E2E_KEEP/$2.png"
}

status_is() { # STATE NAME
  [ "$(shot "$2")" = "$1" ]
}

focus_window() {
  xdotool windowfocus --sync "$main_window" 2>/dev/null || xdotool windowfocus "$main_window"
  # One frame for the focus change to be processed before any key.
  sleep 0.25
}

press() { # KEY
  log "key $1"
  xdotool key --clearmodifiers "$1"
}

capture_samples() { # prints the number of 16-bit samples in the capture so far
  local f=$1/audio.raw
  if [ -f "$f" ]; then echo $(($(stat -c %s "$f") / 2)); else echo 0; fi
}

capture_at_least() { # DIR SAMPLES
  (($(capture_samples "$1") >= $2))
}

show_diagnostics() {
  local d
  echo "--- diagnostics"
  for d in "$work"/*/; do
    [ -d "$d" ] || continue
    echo "-- $d"
    ls -la "$d"
    [ -f "$d/stderr" ] && { echo "stderr:"; tail -n 20 "$d/stderr"; }
    [ -f "$d/stdout" ] && { echo "stdout (last lines):"; tail -n 5 "$d/stdout" | cat -A | cut -c1-120; }
  done
  echo "X windows:"
  xwininfo -root -tree 2>/dev/null | head -n 20
}
