#!/usr/bin/env bash
# Checks a built Debian package the way its users' tools will see it:
#
#   bash tools/check_package.sh timestretch_<version>_amd64.deb
#
# lintian must report no error; the unpacked desktop entry and metainfo must
# pass desktop-file-validate and `appstreamcli validate --pedantic`; the files
# a desktop looks for must be there, and the program started through the
# link on PATH must find its demo sound. A missing tool fails the check.
set -euo pipefail
deb=$(realpath "$1")
app_id=io.github.timestretch.timestretch

for tool in lintian desktop-file-validate appstreamcli dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

echo "lintian $(basename "$deb")"
# Errors fail; warnings are shown for a look.
lintian --fail-on error --tag-display-limit 0 "$deb" || { echo "FAIL: lintian found errors"; fail=1; }

dpkg-deb -x "$deb" "$work/root"
root=$work/root
for f in usr/lib/timestretch/timestretch usr/lib/timestretch/window/timestretch usr/lib/timestretch/dhm.wav \
         usr/share/applications/$app_id.desktop usr/share/metainfo/$app_id.metainfo.xml \
         usr/share/icons/hicolor/scalable/apps/$app_id.svg \
         usr/share/icons/hicolor/{48x48,128x128,256x256}/apps/$app_id.png \
         usr/share/man/man1/timestretch.1.gz \
         usr/share/doc/timestretch/copyright usr/share/doc/timestretch/changelog.gz; do
  [ -s "$root/$f" ] || { echo "FAIL: /$f is missing or empty"; fail=1; }
done
link=$(readlink "$root/usr/bin/timestretch" || true)
if [ "$link" != ../lib/timestretch/timestretch ]; then
  echo "FAIL: /usr/bin/timestretch is not a relative link to the program (it is '$link')"; fail=1
fi
# Started through the link from another folder, the program must find the
# demo sound beside itself and plan its jobs (SDL's dummy drivers: no
# display needed; it runs until Escape, so it is ended here).
if [ -L "$root/usr/bin/timestretch" ]; then
  (cd / && SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy exec "$root/usr/bin/timestretch" >"$work/out" 2>"$work/err") &
  program=$!
  for _ in $(seq 200); do
    grep -q '^task::new' "$work/out" && break
    kill -0 "$program" 2>/dev/null || break
    sleep 0.1
  done
  kill "$program" 2>/dev/null || true
  wait "$program" 2>/dev/null || true
  grep -q '^task::new' "$work/out" ||
    { echo "FAIL: started through /usr/bin/timestretch it planned no job:"; cat "$work/err"; fail=1; }
fi
for size in 48 128 256; do
  png=$root/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png
  [ -f "$png" ] || continue
  # The PNG header holds the width and height as big-endian words at 16 and 20.
  dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{ print $3 * 256 + $4 "x" $7 * 256 + $8 }')
  [ "$dims" = "${size}x${size}" ] || { echo "FAIL: the ${size}px icon is $dims"; fail=1; }
done

echo "desktop-file-validate $app_id.desktop"
desktop-file-validate "$root/usr/share/applications/$app_id.desktop" || { echo "FAIL: desktop entry"; fail=1; }
echo "appstreamcli validate --pedantic $app_id.metainfo.xml"
appstreamcli validate --pedantic --no-net "$root/usr/share/metainfo/$app_id.metainfo.xml" ||
  { echo "FAIL: metainfo"; fail=1; }
# The metainfo together with the desktop entry it names as its launchable.
echo "appstreamcli validate-tree --pedantic"
appstreamcli validate-tree --pedantic --no-net "$root" || { echo "FAIL: metainfo and desktop entry together"; fail=1; }

if ((fail)); then
  echo "FAIL: $(basename "$deb")"
  exit 1
fi
echo "ok   $(basename "$deb")"
