#!/usr/bin/env bash
# Runs one Windows end-to-end case under Wine on a private X server:
#   run_e2e.sh WINE DRIVER PROGRAM CASE
# Xvfb (1280x1024) gets its own display; the Wine prefix (WINEPREFIX, kept
# apart from the unit tests' one) has its server stopped at the end, so the
# next case starts clean on its own display. A missing tool fails the test.
set -u
wine=$1 driver=$2 program=$3 case=$4

for tool in Xvfb "$wine"; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed"; exit 1; }
done
: "${WINEPREFIX:?WINEPREFIX must name the prefix for these tests}"
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko download prompts in a fresh prefix.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
wineserver=$(dirname "$(readlink -f "$(command -v "$wine")")")/wineserver
[ -x "$wineserver" ] || wineserver=wineserver

work=$(mktemp -d)
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
cleanup() {
  "$wineserver" -k 2>/dev/null
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "FAIL: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=:$(cat "$work/display")
# The case runs with the real Windows drivers of SDL, whatever the caller set.
unset SDL_VIDEODRIVER SDL_AUDIODRIVER
# Start from a stopped server, so no process is left on an old display.
"$wineserver" -k 2>/dev/null
timeout 200 "$wine" "$driver" "$program" "$case"
