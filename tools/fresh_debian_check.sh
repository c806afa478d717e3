#!/usr/bin/env bash
# Tries the README's two commands the way a new user would: on a brand-new
# minimal Debian 12 where nothing was installed by hand.
#
#   sudo bash tools/fresh_debian_check.sh [--no-windows] [DIR]
#
# Makes DIR (default: a new folder under /var/tmp) a minimal Debian 12 chroot
# with debootstrap, from the Debian mirror this machine's own apt sources
# name; clones this repository (its committed HEAD) into it; then, as root
# inside the chroot:
#   1. `bash build.sh run` on a private X server: the program's window must
#      appear, and Escape must end it with exit status 0;
#   2. `bash build.sh test` (with CI=true, so a missing tool fails a test
#      rather than skipping it);
#   3. `bash build.sh windows test`, the Windows build and its tests under
#      Wine, as CI runs it after the test command (skip with --no-windows).
# The run comes first so that its own package list is what it is tried with.
# Slow (a quarter of an hour or more on two cores), so not part of CI.
# Needs debootstrap, git, Xvfb and xdotool on this machine; installs the
# ones that are missing. The chroot is kept for a look afterwards; remove it
# with: sudo rm -rf --one-file-system DIR
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  exec sudo bash "$0" "$@"
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
windows=1
if [ "${1:-}" = --no-windows ]; then windows=0; shift; fi
dir=${1:-/var/tmp/timestretch-fresh-$(date +%Y%m%d-%H%M%S)}
title="Timestretch audio in Quillon"


log() { echo "[fresh $(date +%T)] $*"; }

# The first Debian mirror serving bookworm in this machine's apt sources
# (one-line or deb822 format).
find_mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" && $0 ~ /bookworm/ { for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) { print $i; exit } }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
         /Suites:[^\n]*bookworm([ \n]|$)/ && /URIs:[^\n]*debian/ {
           for (i = 1; i <= NF; i++) if ($i ~ /^URIs:/) { split($i, u, /[ \t]+/); print u[2]; exit }
         }' "$f"
  done
}
mirror=$(find_mirror | grep -v -- '-security' | head -1)
[ -n "$mirror" ] || { echo "no Debian bookworm mirror in this machine's apt sources" >&2; exit 2; }

missing=()
for tool in debootstrap:debootstrap git:git Xvfb:xvfb xdotool:xdotool; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
if ((${#missing[@]})); then
  log "installing on this machine: ${missing[*]}"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

xvfb_pid=
mounted=()
cleanup() {
  local status=$? m
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  for ((m = ${#mounted[@]} - 1; m >= 0; m--)); do umount -l "${mounted[m]}" 2>/dev/null || true; done
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

log "debootstrap --variant=minbase bookworm $dir $mirror"
mkdir -p "$dir"
debootstrap --variant=minbase bookworm "$dir" "$mirror" >"$dir.debootstrap.log" 2>&1 ||
  { tail -20 "$dir.debootstrap.log"; exit 1; }

bind() { # source target
  mkdir -p "$2"
  mount --bind "$1" "$2"
  mounted+=("$2")
}
mount -t proc proc "$dir/proc" && mounted+=("$dir/proc")
mount -t sysfs sysfs "$dir/sys" && mounted+=("$dir/sys")
bind /dev "$dir/dev"
bind /dev/pts "$dir/dev/pts"
mount -t tmpfs tmpfs "$dir/dev/shm" && mounted+=("$dir/dev/shm")
cp -L /etc/resolv.conf "$dir/etc/resolv.conf"

# The X server for the run step lives outside; the chroot sees its socket.
mkdir -p /tmp/.X11-unix
bind /tmp/.X11-unix "$dir/tmp/.X11-unix"
displayfile=$(mktemp)
Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp 9>"$displayfile" >/dev/null 2>&1 &
xvfb_pid=$!
for ((i = 0; i < 300; i++)); do
  [ -s "$displayfile" ] && break
  sleep 0.1
done
[ -s "$displayfile" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(head -1 "$displayfile")
rm -f "$displayfile"

log "cloning $repo into the chroot"
git clone -q "$repo" "$dir/root/timestretch"

in_chroot() {
  chroot "$dir" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

log "step 1: bash build.sh run"
in_chroot DISPLAY="$DISPLAY" bash -c 'cd /root/timestretch && exec bash build.sh run' >"$dir.run.log" 2>&1 &
run_pid=$!
window=
for ((i = 0; i < 1800; i++)); do
  window=$(xdotool search --name "^$title\$" 2>/dev/null | head -1) || true
  [ -n "$window" ] && break
  kill -0 "$run_pid" 2>/dev/null || break
  sleep 1
done
if [ -z "$window" ]; then
  tail -30 "$dir.run.log"
  echo "FAIL: the program's window never appeared" >&2
  exit 1
fi
log "window $window is up; pressing Escape"
sleep 2
# No window manager gives it the focus: take it, then type as a user does.
xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
xdotool key Escape
status=0
wait "$run_pid" || status=$?
if [ "$status" -ne 0 ]; then
  tail -30 "$dir.run.log"
  echo "FAIL: bash build.sh run ended with status $status" >&2
  exit 1
fi
log "step 1 passed (log: $dir.run.log)"

log "step 2: bash build.sh test"
status=0
in_chroot CI=true bash -c 'cd /root/timestretch && exec bash build.sh test' >"$dir.test.log" 2>&1 || status=$?
grep -E "tests passed|tests failed|Failed|\*\*\*" "$dir.test.log" | tail -40 || true
if [ "$status" -ne 0 ]; then
  echo "FAIL: bash build.sh test ended with status $status (log: $dir.test.log)" >&2
  exit 1
fi
log "step 2 passed (log: $dir.test.log)"

if ((windows)); then
  log "step 3: bash build.sh windows test"
  status=0
  in_chroot CI=true bash -c 'cd /root/timestretch && exec bash build.sh windows test' >"$dir.windows.log" 2>&1 ||
    status=$?
  grep -E "tests passed|tests failed|Failed|\*\*\*" "$dir.windows.log" | tail -20 || true
  if [ "$status" -ne 0 ]; then
    echo "FAIL: bash build.sh windows test ended with status $status (log: $dir.windows.log)" >&2
    exit 1
  fi
  ls -l "$dir/root/timestretch/build-win/"*.zip
  log "step 3 passed (log: $dir.windows.log)"
fi
log "all passed on a brand-new Debian 12"
