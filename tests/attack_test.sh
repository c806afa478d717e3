#!/usr/bin/env bash
# Render mode attacked as a hostile user would: empty output names, devices,
# FIFOs and links as outputs, a batch whose output is a later source, memory
# limits, very loud float sources, folders moved mid-write, killed runs,
# endless standard input, closed descriptors, signals while a source loads,
# names holding terminal controls, a bad TMPDIR. One table: each command
# line, its status, its one line, and afterwards no temporary file in the
# folder or in the temporary folder, and the source unchanged.
set -u
program=$(realpath "$1")
work=$(mktemp -d)
cleanup() {
  mountpoint -q "$work/small" 2>/dev/null && umount "$work/small"
  rm -rf "$work"
}
trap cleanup EXIT
fail=0
ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; fail=1; }
for tool in sox soxi perl; do
  command -v $tool >/dev/null || { echo "FAIL $tool is missing"; exit 1; }
done
src=$work/src
mkdir -p "$src" "$work/tmp"
sox -n -r 44100 -c 1 -b 16 "$src/song.wav" synth 0.3 sine 440 gain -12
sum=$(md5sum <"$src/song.wav")
# Nine channels of which the first is a tone; a 5.1 one whose centre alone is.
sox -n -r 44100 -c 1 -b 16 "$src/tone.wav" synth 0.3 sine 440 gain -20
sox "$src/tone.wav" "$src/nine.wav" remix 1 0 0 0 0 0 0 0 0
sox "$src/tone.wav" "$src/centre.wav" remix 0 0 1 0 0 0
# The RMS of one channel.
rms() { sox "$1" -n remix "$2" stat 2>&1 | awk '/RMS +amplitude/ { print $3 }'; }
# The stretched length of song.wav at the default factor.
frames=$((4 * 13230 + 1))
# A 32-bit float WAV of a 440 Hz sine whose peak is 1e20.
perl -e 'my ($r, $n) = (44100, 22050);
  my $d = pack("f<*", map { 1e20 * sin(2 * 3.14159265358979 * 440 * $_ / $r) } 0 .. $n - 1);
  print "RIFF", pack("V", 36 + length $d), "WAVEfmt ", pack("VvvVVvv", 16, 3, 1, $r, $r * 4, 4, 32),
    "data", pack("V", length $d), $d;' >"$src/loud.wav"
# True when every float sample of a float WAV is a finite number.
all_finite() {
  perl -e 'local $/; my $b = <STDIN>; my $at = index($b, "data"); my $n = unpack("V", substr($b, $at + 4, 4));
    for my $v (unpack("f<*", substr($b, $at + 8, $n))) { exit 1 if $v != $v || $v * 0 != 0 } exit 0' <"$1"
}
P=$program
export P src

# attack NAME STATUS LINE [CHECK] -- COMMAND...: COMMAND (run by bash in a
# fresh $work/run, TMPDIR=$work/tmp, standard input from /dev/null unless it
# says otherwise) must end with STATUS; LINE, a pattern, must match its one
# line on standard error (for status 2: the reason, then the usage hint;
# empty: nothing at all); CHECK, run after in $work/run, must hold. Always:
# no *.part-* anywhere, the temporary folder empty, song.wav unchanged, and
# no raw escape character on standard error.
attack() {
  local name=$1 want=$2 line=$3 check=$4 why=""
  shift 5
  rm -rf "$work/run" && mkdir -p "$work/run"
  (cd "$work/run" && TMPDIR=$work/tmp timeout 300 bash -c "$*" >"$work/out" 2>"$work/err" </dev/null)
  status=$?
  local err lines
  err=$(cat "$work/err")
  lines=$(grep -c '' "$work/err")
  [ "$status" = "$want" ] || why+=" status $status (wanted $want);"
  if [ -z "$line" ]; then
    [ -z "$err" ] || why+=" stderr '$err';"
  elif [ "$want" = 2 ]; then
    { [ "$lines" = 2 ] && head -1 "$work/err" | grep -q -- "$line" && tail -1 "$work/err" | grep -q "^Usage:"; } \
      || why+=" stderr '$err';"
  else
    { [ "$lines" = 1 ] && grep -q -- "$line" "$work/err"; } || why+=" stderr '$err';"
  fi
  if [ -n "$check" ] && ! (cd "$work/run" && eval "$check"); then why+=" check failed: $check;"; fi
  local left
  left=$(find "$work" -name '*.part-*')
  [ -z "$left" ] || why+=" left: $left;"
  [ -z "$(ls -A "$work/tmp")" ] || why+=" in the temporary folder: $(ls -A "$work/tmp");"
  [ "$(md5sum <"$src/song.wav")" = "$sum" ] || why+=" song.wav changed;"
  ! grep -q $'\033' "$work/err" || why+=" a raw escape on stderr;"
  if [ -z "$why" ]; then ok "$name: $status${err:+, '$(head -1 "$work/err")'}"; else bad "$name:$why"; fi
}
samples_are() { [ "$(soxi -s "$1" 2>/dev/null)" = "$2" ]; }
only() { # NAMES: the folder holds exactly these, in ls's order
  local got
  got=$(ls -A . | tr '\n' ' ')
  [ "${got% }" = "$1" ]
}

# --- an empty output name, and the demo's sound over an existing file
attack "--output= FILE" 2 "empty name" 'only ""' -- '"$P" -q --output= "$src/song.wav"'
attack "-o '' FILE" 2 "empty name" 'only ""' -- '"$P" -q -o "" "$src/song.wav"'
attack "-o FILE (no FILE to stretch: -o \$UNSET FILE)" 2 "not replaced by the demo" '' -- '"$P" -q -o "$src/song.wav"'

# --- devices, FIFOs and links as outputs: written into, never replaced
attack "-o /dev/null" 0 "" '[ -c /dev/null ] && only ""' -- '"$P" -q --type wav -o /dev/null "$src/song.wav"'
attack "-o /dev/stdout into a pipe" 0 "" "[ -L /dev/stdout ] && samples_are piped.wav $frames" -- \
  '"$P" -q --type wav -o /dev/stdout "$src/song.wav" | cat >piped.wav'
attack "-o FIFO with a reader" 0 "" "[ -p out.fifo ] && samples_are got.wav $frames && only 'got.wav out.fifo'" -- \
  'mkfifo out.fifo; cat out.fifo >got.wav & "$P" -q --type wav -o out.fifo "$src/song.wav"; wait'
attack "-o link to a file elsewhere" 0 "" \
  "[ -L link.wav ] && samples_are real/target.wav $frames && [ \"\$(readlink link.wav)\" = real/target.wav ]" -- \
  'mkdir real; cp "$src/song.wav" real/target.wav; ln -s real/target.wav link.wav; "$P" -q -o link.wav "$src/song.wav"'
attack "-o link to nothing yet" 0 "" "[ -L link.wav ] && samples_are real/new.wav $frames" -- \
  'mkdir real; ln -s real/new.wav link.wav; "$P" -q -o link.wav "$src/song.wav"'
attack "-o link to the source" 1 "itself" '[ -L link.wav ]' -- 'ln -s "$src/song.wav" link.wav; "$P" -q -o link.wav "$src/song.wav"'

# --- a batch whose output is another of its sources
attack "batch: out/x-x2.wav is the second source" 1 "out/x-x2.wav is also a source of this run: .*x.wav not written" \
  'cmp -s out/x-x2.wav "$src/song.wav" && samples_are out/x-x2-x2.wav 26461 && [ ! -e a/x-x2.wav ]' -- \
  'mkdir a out; sox -n -r 44100 a/x.wav synth 0.2 sine 300; cp "$src/song.wav" out/x-x2.wav;
   "$P" -q -s 2 -o out/ a/x.wav out/x-x2.wav'
attack "batch: a hard link of a source as output" 1 "is also the source .*b.wav of this run" \
  'cmp -s out/a-x4.wav "$src/song.wav"' -- \
  'mkdir out; cp "$src/song.wav" b.wav; ln b.wav out/a-x4.wav; cp "$src/song.wav" a.wav; "$P" -q -o out/ a.wav b.wav'

# --- -o DIR/ is made first; options that do not fit the format
attack "-o new/deeper/ makes the folders" 0 "" "samples_are new/deeper/song-x4.wav $frames" -- \
  '"$P" -q -o new/deeper/ "$src/song.wav"'
attack "-o under a file: no folder, nothing read" 1 "cannot make the folder" 'only "plain"' -- \
  'touch plain; "$P" -q -o plain/sub/ "$src/song.wav"'
attack "--bits 24 with .mp3: said, ignored" 0 "--bits 24 is ignored" '[ -s o.mp3 ]' -- \
  '"$P" -q --bits 24 -o o.mp3 "$src/song.wav"'
attack "--bits 32 with .flac" 2 "FLAC holds 16 or 24-bit" 'only ""' -- '"$P" -q --bits 32 -o o.flac "$src/song.wav"'
attack ".oga is Ogg Vorbis" 0 "" '[ "$(soxi -t o.oga)" = vorbis ]' -- '"$P" -q -o o.oga "$src/song.wav"'

# --- channels: every one the type holds, else mixed down to stereo and said
attack "9 channels to .wav: all kept" 0 "" '[ "$(soxi -c o.wav)" = 9 ] && samples_are o.wav $frames && [ "$(rms o.wav 2)" = 0.000000 ]' -- \
  '"$P" -q --no-dither -o o.wav "$src/nine.wav"'
attack "9 channels to .flac: stereo, said" 0 "9 channels mixed down to stereo: FLAC holds at most 8" \
  '[ "$(soxi -c o.flac)" = 2 ] && samples_are o.flac $frames' -- '"$P" -q -o o.flac "$src/nine.wav"'
# The centre at -3 dB into each side: L and R as the mono stretch times 0.707.
attack "5.1 to .mp3: stereo by the usual matrix, said" 0 "6 channels mixed down to stereo: MP3 holds at most 2" \
  '"$P" -q --seed 1 -o mono.wav "$src/tone.wav" && awk -v l="$(rms o.mp3 1)" -v r="$(rms o.mp3 2)" -v m="$(rms mono.wav 1)" \
    "BEGIN { exit !(l / m > 0.67 && l / m < 0.75 && r / m > 0.67 && r / m < 0.75) }"' -- \
  '"$P" -q --seed 1 -o o.mp3 "$src/centre.wav"'

# --- very loud float sources stay numbers; --normalize brings them to -1 dBFS
attack "1e20 float source to float WAV" 0 "" "all_finite o.wav && samples_are o.wav 88201" -- \
  '"$P" -q --seed 1 -o o.wav "$src/loud.wav"'
attack "1e20 float source, --normalize" 0 "" \
  "sox o.wav -n stat 2>&1 | awk '/Maximum amplitude/ { exit !(\$3 > 0.88 && \$3 < 0.90) }'" -- \
  '"$P" -q --seed 1 --normalize --bits 16 -o o.wav "$src/loud.wav"'
attack "1e20 float source to .mp3" 0 "clipped .*--normalize keeps them" '[ -s o.mp3 ]' -- \
  '"$P" -q --seed 1 --no-limit -o o.mp3 "$src/loud.wav"'

# --- a factor typed with decimals: the length floor(frames x factor) + 1 of the
# decimal as typed (3000 x 3.333 and 100 x 7.77 are whole), the name as typed
sox -n -r 8000 -c 1 -b 16 "$src/s3000.wav" synth 0.375 sine 300 gain -12
sox -n -r 8000 -c 1 -b 16 "$src/s100.wav" synth 0.0125 sine 300 gain -12
attack "-s 3.333 of 3000 frames" 0 "" "samples_are o.wav 10000" -- '"$P" -q -s 3.333 -o o.wav "$src/s3000.wav"'
attack "-s 7.77 of 100 frames" 0 "" "samples_are o.wav 778" -- '"$P" -q -s 7.77 -o o.wav "$src/s100.wav"'
attack "-s 3.14159265 into a folder" 0 "" "only out && samples_are out/s100-x3.14159265.wav 315" -- \
  '"$P" -q -s 3.14159265 -o out/ "$src/s100.wav"'
attack "-s 3.14159 into a folder" 0 "" "only out && samples_are out/s100-x3.14159.wav 315" -- \
  '"$P" -q -s 3.14159 -o out/ "$src/s100.wav"'
attack "-s 2.50 into a folder" 0 "" "samples_are out/s100-x2.5.wav 251" -- '"$P" -q -s 2.50 -o out/ "$src/s100.wav"'

# --- a source that promises more than it holds is refused when it is opened,
# before anything decodes (render mode reads the source as it needs it, so a
# long one takes no more memory): a stereo FLAC whose header promises 20
# minutes and holds 0.1 s, under ulimit -v 800000
sox -n -r 44100 -c 2 -b 16 "$src/short.flac" synth 0.1 sine 440 gain -12
perl -e 'local $/; my $b = <STDIN>; my $n = 1200 * 44100;
  substr($b, 21, 1) = chr((ord(substr($b, 21, 1)) & 0xF0) | (($n >> 32) & 0x0F));
  substr($b, 22, 4) = pack("N", $n & 0xFFFFFFFF); print $b' <"$src/short.flac" >"$src/twenty.flac"
if [ -z "${TIMESTRETCH_SANITIZED:-}" ]; then
  attack "20 minutes promised by a FLAC of 0.1 s, under ulimit -v 800000" 1 "cut short or damaged.*convert it" \
    'only ""' -- 'ulimit -v 800000; "$P" -q -o o.wav "$src/twenty.flac"'
fi

# --- closed descriptors
attack "-o - into a closed standard output" 1 "standard output is closed" 'only ""' -- \
  '"$P" -q -o - "$src/song.wav" >&-'
attack "- with standard error closed" 0 "" "samples_are o.wav $frames" -- '"$P" -q -o o.wav - <"$src/song.wav" 2>&-'

# --- names holding terminal controls are shown escaped
attack "a name holding ESC[2J and a newline" 1 'cannot load .*e\\033\[2Jv\\nil\.wav' '[ ! -e o.wav ]' -- \
  'head -c 3000 /dev/urandom >"$(printf "e\033[2Jv\nil.wav")"; "$P" -q -o o.wav "$(printf "e\033[2Jv\nil.wav")"'
attack "an output name holding an OSC title" 2 'o\\033\]0;T\\au\.m4a' '' -- \
  '"$P" -q -o "$(printf "o\033]0;T\007u.m4a")" "$src/song.wav"'

# --- a bad TMPDIR falls back to /tmp
attack "TMPDIR missing: - still read" 0 "" "samples_are o.wav $frames" -- \
  'TMPDIR=/nonexistent/folder "$P" -q -o o.wav - <"$src/song.wav"'
attack "TMPDIR a file: - -o - still written" 0 "" "samples_are o.wav $frames" -- \
  'touch plain; TMPDIR=$PWD/plain "$P" -q -o - - <"$src/song.wav" >o.wav'

# --- temporary files of killed runs are removed by the next run into the folder
# (outside the table: the ones that must stay are temporary files)
rm -rf "$work/run" && mkdir -p "$work/run"
(cd "$work/run" && touch -d "-2 minutes" o.wav.part-999999-0123abcd && touch fresh.wav.part-999998-0123abcd \
  && touch -d "-2 minutes" "live.wav.part-$$-0123abcd" other.part-99999-0123ABCD \
  && TMPDIR=$work/tmp "$program" -q -o o.wav "$src/song.wav" 2>"$work/err" </dev/null)
kept=$(cd "$work/run" && ls -A | tr '\n' ' ')
if [ "$kept" = "fresh.wav.part-999998-0123abcd live.wav.part-$$-0123abcd o.wav other.part-99999-0123ABCD " ]; then
  ok "abandoned temporary files: a dead process's old one removed; fresh, live and foreign ones kept"
else
  bad "abandoned temporary files: left '$kept', stderr '$(cat "$work/err")'"
fi
rm -rf "$work/run"

# A real SIGKILL mid-write, then a run into the same folder a while later.
sox -n -r 44100 -c 1 -b 16 "$src/s30.wav" synth 30 sine 440 gain -3
mkdir -p "$work/killed"
(cd "$work/killed" && exec "$program" -q --fft -s 40 -o cut.flac "$src/s30.wav" >/dev/null 2>&1 </dev/null) &
pid=$!
for _ in $(seq 1 30000); do find "$work/killed" -name '*.part-*' | grep -q . && break; sleep 0.01; done
{ kill -KILL "$pid" && wait "$pid"; } 2>/dev/null
left=$(find "$work/killed" -name "cut.flac.part-$pid-*")
if [ -n "$left" ]; then
  touch -d "-2 minutes" "$work/killed/"*.part-*
  (cd "$work/killed" && "$program" -q -o next.wav "$src/song.wav" >/dev/null 2>"$work/err" </dev/null)
  [ "$(ls -A "$work/killed")" = next.wav ] && ok "SIGKILL's temporary file ($(basename "$left")) removed by the next run" \
    || bad "SIGKILL's temporary file: left $(ls -A "$work/killed")"
else
  bad "SIGKILL mid-write: no temporary file named with the process id $pid: $(ls -A "$work/killed")"
fi
rm -rf "$work/killed"

# --- the output folder moved while the file is written: its temporary file goes too
mkdir -p "$work/van"
(cd "$work" && exec "$program" -q --fft -s 40 -o van/o.flac "$src/s30.wav" >/dev/null 2>"$work/err" </dev/null) &
pid=$!
for _ in $(seq 1 30000); do find "$work/van" -name '*.part-*' | grep -q . && break; sleep 0.01; done
mv "$work/van" "$work/van.moved"
wait "$pid"
status=$?
if [ "$status" = 1 ] && [ "$(wc -l <"$work/err")" = 1 ] && [ -z "$(ls -A "$work/van.moved")" ] && [ ! -e "$work/van" ]; then
  ok "folder moved mid-write: status 1, '$(cat "$work/err")', nothing left in the moved folder"
else
  bad "folder moved mid-write: status $status, stderr '$(cat "$work/err")', left: $(ls -A "$work/van.moved")"
fi
rm -rf "$work/van.moved" "$work/van"

# --- a signal while a long source loads: the same line as during the stretch
# (a lossy source is decoded into a temporary copy before the stretch starts)
sox -n -r 44100 -c 2 -t ogg "$src/long.ogg" synth 600 sine 440 sine 660 gain -3
mkdir -p "$work/load"
(cd "$work/load" && exec "$program" -q -o l.wav "$src/long.ogg" >/dev/null 2>"$work/err" </dev/null) &
pid=$!
# The source is open only while it is decoded.
for _ in $(seq 1 3000); do ls -l "/proc/$pid/fd" 2>/dev/null | grep -q long.ogg && break; sleep 0.01; done
kill -TERM "$pid"
wait "$pid"
status=$?
if [ "$status" = 143 ] && [ "$(cat "$work/err")" = "timestretch: stopped by SIGTERM" ] && [ -z "$(ls -A "$work/load")" ]; then
  ok "SIGTERM while loading: status 143, '$(cat "$work/err")'"
else
  bad "SIGTERM while loading: status $status, stderr '$(cat "$work/err")', left: $(ls -A "$work/load")"
fi
rm -f "$src/long.ogg"

# --- threads or memory refused by the system: one line, never an abort
if [ -z "${TIMESTRETCH_SANITIZED:-}" ]; then
  for limit in 30000 45000 60000; do
    (cd "$work/tmp" && ulimit -v $limit && timeout 300 "$program" -q -o /dev/null --type wav "$src/song.wav" \
      >/dev/null 2>"$work/err" </dev/null)
    status=$?
    if { [ "$status" = 0 ] || [ "$status" = 1 ]; } && [ "$(wc -l <"$work/err")" -le 1 ] \
       && ! grep -q "terminate\|Abort" "$work/err"; then
      ok "ulimit -v $limit: status $status, '$(cat "$work/err")'"
    else
      bad "ulimit -v $limit: status $status, stderr '$(cat "$work/err")'"
    fi
  done
  (ulimit -v 30000 && SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 20 "$program" "$src/song.wav" \
    >/dev/null 2>"$work/err" </dev/null)
  status=$?
  # The window: its message and status 0, as other failed starts; a limit
  # that lets it start runs until the timeout (124).
  if [ "$status" = 0 ] || [ "$status" = 124 ]; then
    ok "window under ulimit -v 30000: status $status, '$(head -1 "$work/err")'"
  else
    bad "window under ulimit -v 30000: status $status, stderr '$(cat "$work/err")'"
  fi
else
  echo "skip memory limits: sanitizer build"
fi

# --- endless standard input and a long -o - against a small temporary folder
mkdir -p "$work/small"
if mount -t tmpfs -o size=48m tmpfs "$work/small" 2>/dev/null; then
  rm -rf "$work/run" && mkdir -p "$work/run"
  (cd "$work/run" && yes | TMPDIR=$work/small timeout 120 "$program" -q -o y.wav - >/dev/null 2>"$work/err")
  status=$?
  if [ "$status" = 1 ] && [ "$(wc -l <"$work/err")" = 1 ] && grep -q "standard input: it goes on beyond" "$work/err" \
     && [ -z "$(ls -A "$work/small")" ] && [ -z "$(ls -A "$work/run")" ]; then
    ok "yes | -o y.wav -: status 1, '$(cat "$work/err")'"
  else
    bad "yes | -o y.wav -: status $status, stderr '$(cat "$work/err")', left $(ls -A "$work/small" "$work/run")"
  fi
  (TMPDIR=$work/small timeout 120 "$program" -q -s 100 -o - "$src/s30.wav" 2>"$work/err" </dev/null | wc -c >"$work/bytes")
  if [ "$(cat "$work/bytes")" = 0 ] && [ "$(wc -l <"$work/err")" = 1 ] && grep -q "not enough space: its scratch file" "$work/err" \
     && [ -z "$(ls -A "$work/small")" ]; then
    ok "-o - beyond the temporary folder: refused up front, '$(cat "$work/err")'"
  else
    bad "-o - beyond the temporary folder: $(cat "$work/bytes") bytes, stderr '$(cat "$work/err")'"
  fi
  umount "$work/small"
else
  echo "skip endless standard input: cannot mount a tmpfs here"
fi
exit $fail
