#!/usr/bin/env bash
# Render mode, --help and --version load none of the window's libraries: the
# window is a program of its own, and the main one is linked with only what
# it calls. One object that reaches for a window function from the render
# path pulls the whole desktop back in (SDL, X11, Wayland, the sound server,
# the desktop bus), with no other sign; this names the library and who needs
# it.
set -euo pipefail
bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
desktop='libSDL2|libX11|libxcb|libwayland|libpulse|libdbus|libasound|libdecor'
fail=0
needed=$(LC_ALL=C readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if bad=$(grep -E "$desktop" <<<"$needed"); then
  echo "FAIL: $bin is linked with the window's libraries:"; echo "$bad"; fail=1
fi
# What the loader actually initialises for each way of running without a
# window (a library can come in through another).
sox -R -n -r 44100 -b 16 "$work/in.wav" synth 0.2 sine 440 2>/dev/null
for args in "--version" "--help" "-q -o $work/out.wav $work/in.wav"; do
  # shellcheck disable=SC2086
  loaded=$(LD_DEBUG=libs "$bin" $args 2>&1 >/dev/null | sed -n 's/.*calling init: //p')
  if bad=$(grep -E "$desktop" <<<"$loaded"); then
    echo "FAIL: timestretch $args initialises:"; echo "$bad"; fail=1
  fi
  echo "timestretch $args: $(grep -c . <<<"$loaded") libraries initialised"
done
exit $fail
