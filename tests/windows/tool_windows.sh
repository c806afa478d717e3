#!/usr/bin/env bash
# Render mode of the Windows program under Wine: a batch into a folder with
# one bad file, and --no-clobber, alone and in a batch.
#   tool_windows.sh WINE PROGRAM
set -u
wine=$1 program=$2
command -v "$wine" >/dev/null || { echo "FAIL: $wine is not installed"; exit 1; }
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; fail=1; }
# The demo sound the build puts beside the program is the source.
demo=$(dirname "$program")/dhm.wav
[ -f "$demo" ] || { echo "FAIL: no dhm.wav beside $program"; exit 1; }
cd "$work" || exit 1
cp "$demo" a.wav
cp "$demo" c.wav
head -c 3000 /dev/urandom >bad.wav

run() {
  timeout 600 "$wine" "$program" "$@" </dev/null >"$work/stdout.txt" 2>"$work/stderr.txt"
  status=$?
  err=$(tr -d '\r' <"$work/stderr.txt")
}
lines() { [ -z "$1" ] && echo 0 || printf '%s\n' "$1" | wc -l; }
riff() { [ "$(head -c 4 "$1" 2>/dev/null)" = RIFF ]; }

# Wine's first start in a new prefix talks on standard error: not counted.
"$wine" "$program" --version >/dev/null 2>&1 </dev/null
mkdir out
# The demo sound at its kept level clips a little: -6 dB keeps the lines ours.
run -q -s 1.5 --seed 1 --gain -6 -o out/ a.wav bad.wav c.wav
if [ "$status" -eq 1 ] && [ "$(lines "$err")" -eq 1 ] && grep -q "bad.wav" <<<"$err" && riff out/a-x1.5.wav \
   && riff out/c-x1.5.wav && cmp -s out/a-x1.5.wav out/c-x1.5.wav && [ ! -e out/bad-x1.5.wav ] \
   && [ -z "$(find out -name '*.part-*')" ]; then
  ok "batch of three, one bad: status 1, one line, two written"
else
  bad "batch: status $status, stderr '$err', out: $(ls out)"
fi

cp out/a-x1.5.wav keep.wav
run -q -n -s 2 -o keep.wav c.wav
if [ "$status" -eq 1 ] && [ "$(lines "$err")" -eq 1 ] && grep -q "no-clobber" <<<"$err" && cmp -s keep.wav out/a-x1.5.wav; then
  ok "-n: the existing file kept, status 1, one line"
else
  bad "-n: status $status, stderr '$err'"
fi

rm out/c-x1.5.wav
cp out/a-x1.5.wav a.keep
run -q -n -s 1.5 --gain -6 -o out/ a.wav c.wav
if [ "$status" -eq 1 ] && [ "$(lines "$err")" -eq 1 ] && cmp -s out/a-x1.5.wav a.keep && riff out/c-x1.5.wav; then
  ok "-n in a batch: the existing one kept, the other written"
else
  bad "-n batch: status $status, stderr '$err', out: $(ls out)"
fi

run -q -o a.wav a.wav
if [ "$status" -eq 1 ] && grep -q "itself" <<<"$err" && cmp -s a.wav "$demo"; then
  ok "the source as output: refused"
else
  bad "source as output: status $status, stderr '$err'"
fi
exit $fail
