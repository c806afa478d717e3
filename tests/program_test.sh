#!/usr/bin/env bash
# Runs the program from a scratch directory holding a copy of it and either no
# "dhm.wav" or a broken one: it must say "Cant load audio" and exit with 0.
set -u
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$program" "$work/timestretch"

fail=0
check() { # name
  local name=$1 status
  timeout 30 "$work/timestretch" >"$work/out" 2>"$work/err" </dev/null
  status=$?
  if [ "$status" -ne 0 ]; then
    echo "FAIL $name: exit status $status"; fail=1
  elif ! grep -q "Cant load audio" "$work/err"; then
    echo "FAIL $name: no \"Cant load audio\" on standard error:"; cat "$work/err"; fail=1
  elif grep -q "task::new" "$work/out"; then
    echo "FAIL $name: jobs were planned"; fail=1
  else
    echo "ok   $name"
  fi
}

# Started from elsewhere: the file is looked up beside the program, not here.
cd /
check missing
printf 'RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00' >"$work/dhm.wav"
check truncated
head -c 4096 /dev/urandom >"$work/dhm.wav"
check noise
mkdir -p "$work/dir" && rm -f "$work/dhm.wav" && mv "$work/dir" "$work/dhm.wav"
check directory
exit $fail
