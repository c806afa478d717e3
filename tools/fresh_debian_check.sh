#!/usr/bin/env bash
# Tries the README's two commands the way a new user would: on a brand-new
# minimal Debian 12 where nothing was installed by hand.
#
#   sudo bash tools/fresh_debian_check.sh [--no-windows] [DIR]
#   sudo bash tools/fresh_debian_check.sh --deb PACKAGE.deb [DIR]
#
# Makes DIR (default: a new folder under /var/tmp) a minimal Debian 12 chroot
# with debootstrap, from the Debian mirror this machine's own apt sources
# name; clones this repository (its committed HEAD) into it; then, as root
# inside the chroot:
#   1. `bash build.sh run` on a private X server: the program's window must
#      appear, and Escape must end it with exit status 0;
#   2. `bash build.sh test` (with CI=true, so a missing tool fails a test
#      rather than skipping it);
#   3. `bash build.sh package`, the Debian package and its checks;
#   4. the package in a second brand-new minimal chroot (DIR-install), which
#      has no build tools: installed with apt, `timestretch` started from
#      PATH shows its window and ends with status 0 on Escape, the installed
#      desktop entry and metainfo pass desktop-file-validate and appstreamcli,
#      and once the package is purged and its dependencies autoremoved the
#      chroot holds exactly the packages it held before;
#   5. `bash build.sh windows test`, the Windows build and its tests under
#      Wine, as CI runs it after the test command (skip with --no-windows).
# The run comes first so that its own package list is what it is tried with.
# With --deb only step 4 runs, with the given package.
# Slow (half an hour or more on two cores), so not part of CI.
# Needs debootstrap, git, Xvfb and xdotool on this machine; installs the
# ones that are missing. The chroot is kept for a look afterwards; remove it
# with: sudo rm -rf --one-file-system DIR
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  exec sudo bash "$0" "$@"
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
windows=1 deb=
if [ "${1:-}" = --no-windows ]; then windows=0; shift; fi
if [ "${1:-}" = --deb ]; then deb=$(realpath "$2"); shift 2; fi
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

# The X server for the window steps lives outside; each chroot sees its socket.
mkdir -p /tmp/.X11-unix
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

bind() { # source target
  mkdir -p "$2"
  mount --bind "$1" "$2"
  mounted+=("$2")
}

# A brand-new minimal Debian 12 in ROOT, with /proc, /sys, /dev, the name
# servers and the X server's socket.
make_chroot() { # root
  local root=$1
  log "debootstrap --variant=minbase bookworm $root $mirror"
  mkdir -p "$root"
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
    { tail -20 "$root.debootstrap.log"; exit 1; }
  mount -t proc proc "$root/proc" && mounted+=("$root/proc")
  mount -t sysfs sysfs "$root/sys" && mounted+=("$root/sys")
  bind /dev "$root/dev"
  bind /dev/pts "$root/dev/pts"
  mount -t tmpfs tmpfs "$root/dev/shm" && mounted+=("$root/dev/shm")
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  bind /tmp/.X11-unix "$root/tmp/.X11-unix"
}

in_root() { # root command...
  local root=$1
  shift
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
in_chroot() { in_root "$dir" "$@"; }

# Starts the program in ROOT with a shell command, waits (up to a half
# hour, as the command may build it first) for its window on the private
# X server, presses Escape as a user does, and wants exit status 0.
window_then_escape() { # root log command
  local root=$1 logfile=$2 command=$3 window= run_pid status=0
  in_root "$root" DISPLAY="$DISPLAY" bash -c "$command" >"$logfile" 2>&1 &
  run_pid=$!
  for ((i = 0; i < 1800; i++)); do
    window=$(xdotool search --name "^$title\$" 2>/dev/null | head -1) || true
    [ -n "$window" ] && break
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 1
  done
  if [ -z "$window" ]; then
    tail -30 "$logfile"
    echo "FAIL: the program's window never appeared" >&2
    exit 1
  fi
  log "window $window is up; pressing Escape"
  sleep 2
  # No window manager gives it the focus: take it, then type as a user does.
  xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
  xdotool key Escape
  wait "$run_pid" || status=$?
  if [ "$status" -ne 0 ]; then
    tail -30 "$logfile"
    echo "FAIL: '$command' ended with status $status" >&2
    exit 1
  fi
}

# The package in a second brand-new chroot with no build tools: install,
# run from PATH, validate what it installed, purge, and nothing is left.
check_installed_package() { # deb
  local deb=$1 root=$dir-install name before after files
  name=$(basename "$deb")
  make_chroot "$root"
  cp "$deb" "$root/root/$name"
  in_root "$root" bash -c 'apt-get update -q >/dev/null &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends desktop-file-utils appstream' \
    >"$root.apt.log" 2>&1 || { tail -20 "$root.apt.log"; echo "FAIL: could not install the validators" >&2; exit 1; }
  if in_root "$root" bash -c 'command -v cc || command -v gcc || command -v c++ || command -v cmake'; then
    echo "FAIL: the second chroot has build tools" >&2
    exit 1
  fi
  before=$(in_root "$root" dpkg-query -W -f='${Package}\n' | sort)
  log "apt-get install /root/$name"
  in_root "$root" bash -c "DEBIAN_FRONTEND=noninteractive apt-get install -y -q /root/$name" >>"$root.apt.log" 2>&1 ||
    { tail -20 "$root.apt.log"; echo "FAIL: apt could not install $name" >&2; exit 1; }
  files=$(in_root "$root" dpkg -L timestretch)

  log "timestretch from PATH"
  [ "$(in_root "$root" bash -c 'command -v timestretch')" = /usr/bin/timestretch ] ||
    { echo "FAIL: timestretch is not on PATH" >&2; exit 1; }
  window_then_escape "$root" "$root.run.log" 'cd / && exec timestretch'
  # Through the link it found the demo sound beside the program.
  grep -q '^task::new' "$root.run.log" ||
    { tail -5 "$root.run.log"; echo "FAIL: timestretch from PATH planned no job" >&2; exit 1; }

  log "validating the installed desktop entry and metainfo"
  in_root "$root" bash -c 'desktop-file-validate /usr/share/applications/*.timestretch.desktop &&
    appstreamcli validate --pedantic --no-net /usr/share/metainfo/*.timestretch.metainfo.xml' ||
    { echo "FAIL: the installed desktop entry or metainfo does not validate" >&2; exit 1; }

  log "apt-get purge timestretch, autoremove"
  in_root "$root" bash -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -q --autoremove timestretch' \
    >>"$root.apt.log" 2>&1 || { tail -20 "$root.apt.log"; echo "FAIL: apt could not remove it" >&2; exit 1; }
  after=$(in_root "$root" dpkg-query -W -f='${Package}\n' | sort)
  if [ "$before" != "$after" ]; then
    diff <(echo "$before") <(echo "$after") || true
    echo "FAIL: the chroot's packages differ from before the install" >&2
    exit 1
  fi
  # Every file it installed is gone, and its own folders with them.
  local f left=()
  while IFS= read -r f; do
    [ -n "$f" ] && [ "$f" != /. ] || continue
    if [ -f "$root$f" ] || [ -L "$root$f" ]; then left+=("$f"); fi
  done <<<"$files"
  [ -e "$root/usr/lib/timestretch" ] && left+=(/usr/lib/timestretch)
  [ -e "$root/usr/share/doc/timestretch" ] && left+=(/usr/share/doc/timestretch)
  if ((${#left[@]})); then
    echo "FAIL: left after the purge: ${left[*]}" >&2
    exit 1
  fi
}

if [ -n "$deb" ]; then
  log "the package $deb in a brand-new chroot"
  check_installed_package "$deb"
  log "installed, ran and removed cleanly on a brand-new Debian 12"
  exit 0
fi

make_chroot "$dir"
log "cloning $repo into the chroot"
git clone -q "$repo" "$dir/root/timestretch"

log "step 1: bash build.sh run"
window_then_escape "$dir" "$dir.run.log" 'cd /root/timestretch && exec bash build.sh run'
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

log "step 3: bash build.sh package"
status=0
in_chroot bash -c 'cd /root/timestretch && exec bash build.sh package' >"$dir.package.log" 2>&1 || status=$?
tail -5 "$dir.package.log"
if [ "$status" -ne 0 ]; then
  echo "FAIL: bash build.sh package ended with status $status (log: $dir.package.log)" >&2
  exit 1
fi
log "step 3 passed (log: $dir.package.log)"

log "step 4: the package in a second brand-new chroot"
check_installed_package "$(ls "$dir"/root/timestretch/build-pkg/timestretch_*_amd64.deb)"
log "step 4 passed (logs: $dir-install.*.log)"

if ((windows)); then
  log "step 5: bash build.sh windows test"
  status=0
  in_chroot CI=true bash -c 'cd /root/timestretch && exec bash build.sh windows test' >"$dir.windows.log" 2>&1 ||
    status=$?
  grep -E "tests passed|tests failed|Failed|\*\*\*" "$dir.windows.log" | tail -20 || true
  if [ "$status" -ne 0 ]; then
    echo "FAIL: bash build.sh windows test ended with status $status (log: $dir.windows.log)" >&2
    exit 1
  fi
  ls -l "$dir/root/timestretch/build-win/"*.zip "$dir/root/timestretch/build-win/"*-setup.exe
  log "step 5 passed (log: $dir.windows.log)"
fi
log "all passed on a brand-new Debian 12"
