#!/usr/bin/env bash
# The Windows installer under Wine, as an administrator's script would use it:
#   installer_test.sh WINE INSTALLER ZIP
# 1. a silent install (/S) into Program Files: the files, the Start-menu
#    shortcut and the uninstaller registered with Windows;
# 2. the installed program, started from elsewhere with SDL's dummy drivers,
#    finds its demo sound and runs every job (one "HERE" line per
#    "task::new" line);
# 3. a silent uninstall leaves none of it behind.
# The zip and the program carry README.txt and the icon and version
# resources. Runs in a fresh Wine prefix (WINEPREFIX); a missing tool fails.
set -u
wine=$1 installer=$(realpath "$2") zip=$(realpath "$3")
: "${WINEPREFIX:?WINEPREFIX must name the prefix for this test}"
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
for tool in "$wine" wrestool cmake; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed"; exit 1; }
done
wineserver=$(dirname "$(readlink -f "$(command -v "$wine")")")/wineserver
[ -x "$wineserver" ] || wineserver=wineserver

work=$(mktemp -d)
cleanup() {
  "$wineserver" -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

# The files Windows users get.
(cd "$work" && cmake -E tar xf "$zip")
for f in timestretch.exe dhm.wav README.txt LICENSE.txt; do
  [ -s "$work/timestretch/$f" ] || bad "the zip has no $f"
done
resources=$(wrestool -l "$work/timestretch/timestretch.exe")
grep -q 'type=group_icon' <<<"$resources" || bad "the program has no icon"
grep -q 'type=version' <<<"$resources" || bad "the program has no version information"
version=$(wrestool -x --raw -t16 "$work/timestretch/timestretch.exe" | tr -d '\0' | grep -ao 'ProductVersion[0-9.]*' | head -1)
[ "$version" = "ProductVersion$TIMESTRETCH_VERSION" ] || bad "the program's version information says '$version'"

# A prefix of its own, made fresh, so nothing of an earlier run counts.
"$wineserver" -k 2>/dev/null
rm -rf "$WINEPREFIX"
"$wine" wineboot -i >/dev/null 2>&1
"$wineserver" -w

drive=$WINEPREFIX/drive_c
dir="$drive/Program Files/Timestretch"
shortcut="$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Timestretch.lnk"
key='Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Timestretch'

echo "silent install"
timeout 120 "$wine" "$installer" /S
status=$?
"$wineserver" -w
[ "$status" -eq 0 ] || bad "the installer ended with status $status"
for f in timestretch.exe dhm.wav README.txt LICENSE.txt uninstall.exe; do
  [ -s "$dir/$f" ] || bad "no $f in Program Files"
done
[ -f "$shortcut" ] || bad "no Start-menu shortcut"
# The 64-bit view of HKLM, as Windows' "Apps" list reads it.
grep -q "^\[$key\]" "$WINEPREFIX/system.reg" || bad "no uninstaller registered"
grep -A12 "^\[$key\]" "$WINEPREFIX/system.reg" | grep -q 'UninstallString.*uninstall.exe' ||
  bad "the registered uninstaller names no uninstall.exe"

echo "the installed program, from another folder"
if [ -x "$dir/timestretch.exe" ] || [ -f "$dir/timestretch.exe" ]; then
  cd "$work"
  SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
    "$wine" 'C:\Program Files\Timestretch\timestretch.exe' >"$work/out" 2>"$work/err" &
  program=$!
  jobs=0 started=0
  for _ in $(seq 1800); do
    jobs=$(grep -c '^task::new' "$work/out")
    started=$(grep -c '^HERE  ' "$work/out")
    ((jobs > 0 && started == jobs)) && break
    kill -0 "$program" 2>/dev/null || break
    sleep 0.1
  done
  echo "$jobs task::new and $started HERE lines"
  ((jobs > 0 && started == jobs)) || { bad "the installed program did not run every job"; tail -5 "$work/err"; }
  # It runs until Escape, which the dummy driver never sends.
  "$wineserver" -k 2>/dev/null
  wait "$program" 2>/dev/null
  cd /
fi

echo "silent uninstall"
# The uninstaller copies itself away and runs from there; wait for all of it.
timeout 120 "$wine" 'C:\Program Files\Timestretch\uninstall.exe' /S
"$wineserver" -w
[ -e "$dir" ] && bad "left in Program Files: $(ls -A "$dir" | tr '\n' ' ')"
[ -e "$shortcut" ] && bad "the Start-menu shortcut is left"
grep -q "^\[$key\]" "$WINEPREFIX/system.reg" && bad "the uninstaller is still registered"

((fail)) && exit 1
echo "ok   install, run and uninstall"
