#!/usr/bin/env bash
# The program in a workflow: pipes in and out, batches into a folder, the
# source never written over, --no-clobber, tags, the job lines only with -v,
# FILE forgotten, one line per failure, and the progress bar fitted to a
# terminal of 40 and of 200 columns. The built program on sounds made by
# sox, flac, lame, opusenc and oggenc; what it writes read back by sox,
# flac, metaflac, mpg123, ogginfo, opusinfo and exiftool.
set -u
program=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; fail=1; }
for tool in sox soxi flac metaflac lame opusenc opusinfo oggenc ogginfo vorbiscomment mpg123 exiftool base64 script perl convert; do
  command -v $tool >/dev/null || { echo "FAIL $tool is missing"; exit 1; }
done
mkdir -p "$work/run" "$work/src"
cd "$work/run" || exit 1
src=$work/src
# Quiet enough that the stretched sound, at the source's level, stays below
# full scale: no line about clipping.
sox -n -r 44100 -c 1 -b 16 "$src/a.wav" synth 0.4 sine 440 gain -12
sox -n -r 22050 -c 2 -b 16 "$src/c.flac" synth 0.3 sine 300 sine 500 gain -12
head -c 3000 /dev/urandom >"$src/bad.wav"
# Tagged FLAC: the tags travel to FLAC and WAV outputs.
sox -n -r 32000 -c 1 -b 16 "$src/tagged.flac" synth 0.3 sine 600 gain -12
metaflac --remove-all-tags --set-tag=TITLE=Bell --set-tag=ARTIST=Someone --set-tag=ALBUM=Tests \
  --set-tag=DATE=2024 --set-tag=COMMENT=original "$src/tagged.flac"
# An MP3 whose Xing header promises more than the stream holds: libmpg123
# has a warning of its own about it.
sox -n -r 44100 -c 1 -b 16 "$src/long.wav" synth 2 sine 500 gain -12
lame --quiet -b 128 "$src/long.wav" "$src/long.mp3"
size=$(stat -c %s "$src/long.mp3")
head -c $((size * 3 / 4)) "$src/long.mp3" >"$src/cut.mp3"

# run ARGS...: the program in $work/run, stdin from $stdin_file (default
# /dev/null); sets status, out (stdout file), err (stderr text).
stdin_file=/dev/null
run() {
  timeout 300 "$program" "$@" <"$stdin_file" >"$work/out" 2>"$work/err"
  status=$?
  err=$(cat "$work/err")
  stdin_file=/dev/null
}
lines() { [ -z "$1" ] && echo 0 || printf '%s\n' "$1" | wc -l; }
raw() { sox "$1" -t raw - 2>/dev/null | md5sum | cut -d' ' -f1; }

# The reference: a file render of a.wav with seed 1.
"$program" -q --seed 1 -o ref.wav "$src/a.wav" </dev/null >/dev/null 2>&1
"$program" -q --seed 1 -o ref.flac "$src/a.wav" </dev/null >/dev/null 2>&1
want=$(raw ref.wav)

# ---- one table of command lines: name | check | command line
# check() functions see status, err, $work/out.
expect_ok() { [ "$status" -eq 0 ] && [ -z "$err" ]; }
expect_fail1() { [ "$status" -eq 1 ] && [ "$(lines "$err")" -eq 1 ]; }
check_case() { # name command...
  local name=$1; shift
  if "$@"; then ok "$name"; else bad "$name: status $status, stderr '$err'"; fi
}

# stdin from a pipe
cat "$src/a.wav" | timeout 300 "$program" -q --seed 1 -o piped.wav - >"$work/out" 2>"$work/err"; status=$?; err=$(cat "$work/err")
check_case "stdin from a pipe: the same sound as from the file" \
  eval 'expect_ok && [ "$(raw piped.wav)" = "$want" ]'
cat "$src/c.flac" | timeout 300 "$program" -q -o pipedc.wav - >"$work/out" 2>"$work/err"; status=$?; err=$(cat "$work/err")
check_case "stdin from a pipe: FLAC" eval 'expect_ok && [ "$(soxi -s pipedc.wav)" = 26461 ]'
stdin_file=$src/a.wav run -q --seed 1 -o redirected.wav -
check_case "stdin redirected from a file" eval 'expect_ok && [ "$(raw redirected.wav)" = "$want" ]'
head -c 2000 /dev/urandom | timeout 300 "$program" -q -o junk.wav - >"$work/out" 2>"$work/err"; status=$?; err=$(cat "$work/err")
check_case "stdin: junk is one line naming standard input, no file" \
  eval 'expect_fail1 && grep -q "standard input" "$work/err" && [ ! -e junk.wav ]'
leftover=$(find "${TMPDIR:-/tmp}" -maxdepth 1 -name 'timestretch-*.tmp' -newer "$src/a.wav" 2>/dev/null | head -1)
[ -z "$leftover" ] && ok "no scratch file left in the temporary folder" || bad "scratch file left: $leftover"

# stdout into a pipe read by real decoders; nothing else on stdout, even with -v
timeout 300 "$program" -v --seed 1 -o - "$src/a.wav" 2>"$work/err" </dev/null | sox -t wav - -t raw - | md5sum | cut -d' ' -f1 >"$work/sum"
status=${PIPESTATUS[0]}; err=$(cat "$work/err")
check_case "-o - (wav) into sox, with -v: only the sound on stdout" eval 'expect_ok && [ "$(cat "$work/sum")" = "$want" ]'
timeout 300 "$program" -q --seed 1 -o - --type flac "$src/a.wav" 2>"$work/err" </dev/null | flac -s -d -c - >fromflac.wav
status=${PIPESTATUS[0]}; err=$(cat "$work/err")
check_case "-o - --type flac into flac -d" eval 'expect_ok && [ "$(raw fromflac.wav)" = "$want" ]'
cat "$src/a.wav" | timeout 300 "$program" -q --seed 1 -o - - 2>"$work/err" | sox -t wav - -t raw - | md5sum | cut -d' ' -f1 >"$work/sum"
status=${PIPESTATUS[1]}; err=$(cat "$work/err")
check_case "pipe in, pipe out" eval 'expect_ok && [ "$(cat "$work/sum")" = "$want" ]'
script -qec "'$program' -q -o - '$src/a.wav'; echo status=\$?" /dev/null </dev/null >"$work/tty" 2>&1
status=$(tr -d '\r' <"$work/tty" | sed -n 's/^status=//p'); err=$(tr -d '\r' <"$work/tty" | grep -v '^status=')
check_case "-o - onto a terminal: refused in one line" eval '[ "$status" = 1 ] && [ "$(lines "$err")" -eq 1 ] && grep -q "terminal" <<<"$err"'
script -qec "'$program' -q -o fromtty.wav -; echo status=\$?" /dev/null </dev/null >"$work/tty" 2>&1
status=$(tr -d '\r' <"$work/tty" | sed -n 's/^status=//p'); err=$(tr -d '\r' <"$work/tty" | grep -v '^status=')
check_case "- with a terminal as standard input: refused in one line, no wait" \
  eval '[ "$status" = 1 ] && [ "$(lines "$err")" -eq 1 ] && grep -q "terminal" <<<"$err" && [ ! -e fromtty.wav ]'
run -q --seed 1 --type flac -o typed.wav "$src/a.wav"
check_case "--type overrides the extension" eval 'expect_ok && [ "$(soxi -t typed.wav)" = flac ]'

# a batch of three with one bad file
mkdir -p out
run -q --seed 1 -o out/ "$src/a.wav" "$src/bad.wav" "$src/c.flac"
check_case "batch of three, one bad: status 1, one line naming it, the others written" \
  eval 'expect_fail1 && grep -q "bad.wav" "$work/err" && [ "$(raw out/a-x4.wav)" = "$want" ] && [ "$(soxi -s out/c-x4.wav)" = 26461 ] && [ ! -e out/bad-x4.wav ]'
run -q -s 2.5 --type flac -o out "$src/c.flac"
check_case "existing folder without a slash, --type flac: <name>-x2.5.flac" eval 'expect_ok && [ "$(soxi -t out/c-x2.5.flac)" = flac ]'
mkdir -p "$src/sub" && cp "$src/c.flac" "$src/sub/a.wav"
run -q -o out/ "$src/a.wav" "$src/sub/a.wav"
check_case "batch: two sources of one name do not write over each other" eval '[ "$status" -eq 1 ]'
run -q -o one.wav "$src/a.wav" "$src/c.flac"
check_case "several FILEs into a file: refused, status 2" eval '[ "$status" -eq 2 ] && [ ! -e one.wav ]'

# the source as output: refused before anything is read
cp "$src/a.wav" self.wav; cp self.wav self.keep
ln self.wav hardlink.wav; ln -s "$work/run/self.wav" symlink.wav
for target in self.wav ./self.wav "$work/run/self.wav" hardlink.wav symlink.wav; do
  run -q -o "$target" self.wav
  check_case "source as output ($target): status 1, one line, unchanged" \
    eval 'expect_fail1 && grep -q "itself" "$work/err" && cmp -s self.wav self.keep'
done
mkdir -p selfdir && cp "$src/a.wav" selfdir/x-x4.wav
run -q -o selfdir/ selfdir/x-x4.wav
check_case "batch: a source whose output name is itself is fine (another name)" eval 'expect_ok && cmp -s selfdir/x-x4.wav "$src/a.wav"'
stdin_file=self.wav run -q -o self.wav -
check_case "stdin redirected from the output file: refused" eval 'expect_fail1 && cmp -s self.wav self.keep'

# --no-clobber
cp ref.wav keep.wav; cp ref.wav keep.orig
run -q -n -o keep.wav "$src/c.flac"
check_case "-n: an existing output stays, status 1, one line" eval 'expect_fail1 && grep -q "no-clobber" "$work/err" && cmp -s keep.wav keep.orig'
run -q --no-clobber -o fresh.wav "$src/c.flac"
check_case "--no-clobber: a new output is written" eval 'expect_ok && [ -f fresh.wav ]'
mkdir -p nc && cp ref.wav nc/a-x4.wav && cp ref.wav nc.orig
run -q -n --seed 2 -o nc/ "$src/a.wav" "$src/c.flac"
check_case "-n in a batch: the existing one kept, the other written" \
  eval 'expect_fail1 && cmp -s nc/a-x4.wav nc.orig && [ -f nc/c-x4.wav ]'
run -q -o keep.wav "$src/c.flac"
check_case "without -n an existing output is replaced" eval 'expect_ok && ! cmp -s keep.wav keep.orig'

# tags: FLAC to FLAC and to WAV, with the stretch in the comment
run -q -s 8 --seed 5 -o tagged-out.flac "$src/tagged.flac"
# libsndfile writes the names in lower case; Vorbis comment names ignore case.
tags=$(metaflac --export-tags-to=- tagged-out.flac 2>/dev/null | sed 's/^[^=]*=/\U&/')
check_case "tags FLAC to FLAC" eval 'expect_ok && grep -qx "TITLE=Bell" <<<"$tags" && grep -qx "ARTIST=Someone" <<<"$tags" && grep -qx "ALBUM=Tests" <<<"$tags" && grep -qx "DATE=2024" <<<"$tags" && grep -q "^COMMENT=original; stretched x8, window 4096, seed 5, fft$" <<<"$tags"'
run -q -w 2048 -o tagged-out.wav "$src/tagged.flac"
check_case "tags FLAC to WAV (INFO chunk), no seed in the comment" \
  eval 'expect_ok && LC_ALL=C grep -aq "INAM....Bell" tagged-out.wav && LC_ALL=C grep -aq "IART....Someone" tagged-out.wav && LC_ALL=C grep -aq "stretched x4, window 2048" tagged-out.wav && ! LC_ALL=C grep -aq "seed" tagged-out.wav'
run -q --seed 5 -o untagged.flac "$src/a.wav"
check_case "an untagged source gets the comment alone" \
  eval 'expect_ok && metaflac --export-tags-to=- untagged.flac | grep -qix "COMMENT=stretched x4, window 4096, seed 5, fft"'
# The factor as typed, not as a float prints it (3.14159 with %g).
run -q -s 3.14159265 --seed 5 -o typed.flac "$src/a.wav"
check_case "the comment says the factor as typed" \
  eval 'expect_ok && metaflac --export-tags-to=- typed.flac | grep -qix "COMMENT=stretched x3.14159265, window 4096, seed 5, fft"'

# bands: in the comment (the bands in use), the same bytes for the same seed
run -q -s 8 -w 8192 --bands 6 --seed 5 -o bands1.flac "$src/a.wav"
run -q -s 8 -w 8192 --bands 6 --seed 5 -o bands2.flac "$src/a.wav"
check_case "--bands 6: in the comment, the same samples for the same seed" \
  eval 'expect_ok && metaflac --export-tags-to=- bands1.flac | grep -qix "COMMENT=stretched x8, window 8192, seed 5, fft, bands 6" && [ "$(raw bands1.flac)" = "$(raw bands2.flac)" ]'
run -q -s 8 -w 1024 --bands 6 --seed 5 -o bands3.flac "$src/a.wav"
check_case "--bands 6 from a 1024 window: the three bands down to 256 in use" \
  eval 'expect_ok && metaflac --export-tags-to=- bands3.flac | grep -qix "COMMENT=stretched x8, window 1024, seed 5, fft, bands 3"'

# Hostile tags, written into a FLAC's comment block by hand (metaflac
# refuses invalid UTF-8 and lines this long): settags IN OUT ENTRY... with
# perl escapes in ENTRY, "NAME=*N" for N bytes of x.
settags() {
  perl -e 'my ($in, $out, @entries) = @ARGV;
    open my $f, "<:raw", $in or die; local $/; my $b = <$f>; close $f;
    my ($pos, @blocks) = (4);
    while (1) { my ($h, $n) = (ord(substr($b, $pos, 1)), unpack("N", "\0" . substr($b, $pos + 1, 3)));
      push @blocks, [$h & 0x7F, substr($b, $pos + 4, $n)]; $pos += 4 + $n; last if $h & 0x80; }
    my $c = pack("V", 4) . "test" . pack("V", scalar @entries);
    for (@entries) { my $e = /^(\w+)=\*(\d+)$/ ? "$1=" . ("x" x $2) : eval "\"$_\""; $c .= pack("V", length $e) . $e; }
    @blocks = ((grep { $_->[0] != 4 } @blocks), [4, $c]);
    my $o = "fLaC";
    for my $i (0 .. $#blocks) { $o .= chr($blocks[$i][0] | ($i == $#blocks ? 0x80 : 0)) . substr(pack("N", length $blocks[$i][1]), 1) . $blocks[$i][1]; }
    open my $g, ">:raw", $out or die; print $g $o, substr($b, $pos); close $g;' "$@"
}
settags "$src/tagged.flac" "$src/many.flac" 'TITLE=Caf\xc3\xa9 \xff\xc0\xaf ok' 'ARTIST=One' 'ARTIST=Two' \
  'GENRE=Rock' 'GENRE=Jazz' 'SOFTWARE=LAME 3.100'
# A comment block of 16 MiB less one byte, the most FLAC holds: with the
# stretch's own comment added it no longer fits.
settags "$src/tagged.flac" "$src/huge.flac" 'TITLE=Big' 'ARTIST=One' 'COMMENT=*16777160'
run -q -o many-out.flac "$src/many.flac"
# Each byte that begins no character becomes U+FFFD.
title=$'TITLE=Caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd ok'
tags=$(metaflac --no-utf8-convert --export-tags-to=- many-out.flac 2>/dev/null | sed 's/^[^=]*=/\U&/')
check_case "repeated tags all kept in FLAC, invalid UTF-8 as U+FFFD, the source's encoder left out" \
  eval 'expect_ok && grep -qx "ARTIST=One" <<<"$tags" && grep -qx "ARTIST=Two" <<<"$tags" && grep -qx "GENRE=Rock" <<<"$tags" && grep -qx "GENRE=Jazz" <<<"$tags" && grep -qxF "$title" <<<"$tags" && ! grep -qi "^SOFTWARE=" <<<"$tags"'
run -q -o many-out.wav "$src/many.flac"
check_case "repeated tags joined in WAV's INFO, one line each" \
  eval '[ "$status" -eq 0 ] && [ "$(lines "$err")" -eq 2 ] && grep -q "ARTIST: its 2 values joined" <<<"$err" && LC_ALL=C grep -aq "One; Two" many-out.wav && LC_ALL=C grep -aq "Rock; Jazz" many-out.wav && ! LC_ALL=C grep -aq "LAME 3.100" many-out.wav'
run -q -o many-out.mp3 "$src/many.flac"
check_case "MP3: tags in Latin-1, beyond it '?' with a line; the source's encoder left out" \
  eval '[ "$status" -eq 0 ] && grep -q "TITLE: characters beyond Latin-1" <<<"$err" && soxi many-out.mp3 2>/dev/null | grep -q "Title=Caf.* ??? ok" && ! LC_ALL=C grep -aq "LAME 3.100" many-out.mp3'
# Ogg's encoder grows its header packet by reallocating it a few hundred
# bytes at a time: cheap with the system's allocator, hours under the
# sanitizers' (each reallocation copies). The cut itself is the same code for
# every type.
huge_types="flac wav ogg mp3"
[ -n "${TIMESTRETCH_SANITIZED:-}" ] && huge_types="flac wav mp3"
for type in $huge_types; do
  run -q -o huge-out.$type "$src/huge.flac"
  check_case "a 16 MiB comment into .$type: the render goes on, the comment cut with one line" \
    eval '[ "$status" -eq 0 ] && [ "$(grep -c "COMMENT cut from" <<<"$err")" -eq 1 ] && soxi huge-out.$type >/dev/null 2>&1'
done
tags=$(metaflac --export-tags-to=- huge-out.flac 2>/dev/null | sed 's/^[^=]*=/\U&/' | cut -c1-20)
check_case "the cut comment's FLAC keeps its other tags" eval 'grep -qx "TITLE=Big" <<<"$tags" && grep -qx "ARTIST=One" <<<"$tags"'

# Cover art: the source's PICTURE blocks go into a FLAC output as stored.
convert -size 8x8 xc:red "$src/cover.png"
convert -size 4x4 xc:blue "$src/back.png"
sox -n -r 22050 -c 1 -b 16 "$src/pictured.flac" synth 0.2 sine 440 gain -12
metaflac --import-picture-from="$src/cover.png" --import-picture-from="4|image/png|back side||$src/back.png" \
  "$src/pictured.flac"
run -q -o pictured-out.flac "$src/pictured.flac"
pictures=$(metaflac --list --block-type=PICTURE pictured-out.flac 2>/dev/null)
check_case "pictures FLAC to FLAC: both kept as stored" \
  eval 'expect_ok && [ "$(grep -c "^  type: 6" <<<"$pictures")" = 2 ] && grep -q "description: back side" <<<"$pictures" && metaflac --export-picture-to=- pictured-out.flac | cmp -s - "$src/cover.png" && flac -st pictured-out.flac'

# An MP3's ID3 picture (lame --ti) goes into a FLAC output as a PICTURE block.
sox -n -r 44100 -c 1 -b 16 "$src/to-mp3.wav" synth 0.3 sine 440 gain -12
lame --quiet --ti "$src/cover.png" "$src/to-mp3.wav" "$src/pictured.mp3"
run -q -o pictured-mp3.flac "$src/pictured.mp3"
pictures=$(metaflac --list --block-type=PICTURE pictured-mp3.flac 2>/dev/null)
check_case "picture MP3 to FLAC: its APIC frame kept" \
  eval 'expect_ok && [ "$(grep -c "^  type: 6" <<<"$pictures")" = 1 ] && grep -q "MIME type: image/png" <<<"$pictures" && metaflac --export-picture-to=- pictured-mp3.flac | cmp -s - "$src/cover.png" && flac -st pictured-mp3.flac'

# Cover art from each kind of source into each output that holds pictures:
# FLAC's PICTURE blocks, MP3's ID3 APIC frames (lame --ti), Opus's and
# Vorbis's METADATA_BLOCK_PICTURE comments (opusenc --picture, vorbiscomment).
# Read back by metaflac and exiftool: the images' bytes in order, their types,
# MIME types and descriptions; the output still decodes; WAV holds none and
# says nothing of them.
opusenc --quiet --picture "$src/cover.png" --picture "4|image/png|back side||$src/back.png" \
  "$src/to-mp3.wav" "$src/pictured.opus"
sox "$src/to-mp3.wav" "$src/to-ogg.wav" rate 22050
oggenc -Q "$src/to-ogg.wav" -o "$src/pictured.ogg"
for p in "3||$src/cover.png" "4|back side|$src/back.png"; do
  IFS='|' read -r ptype pdesc pfile <<<"$p"
  block=$(perl -e 'local $/; open F, "<", $ARGV[2] or die; binmode F; my $i = <F>; my $m = "image/png";
    print pack("N N a* N a* N N N N N a*", $ARGV[0], length $m, $m, length $ARGV[1], $ARGV[1], 0, 0, 0, 0, length $i, $i)' \
    "$ptype" "$pdesc" "$pfile" | base64 -w0)
  vorbiscomment -a -t "METADATA_BLOCK_PICTURE=$block" "$src/pictured.ogg"
done
# source | its pictures' types | their descriptions | their images in order
picture_sources=(
  "pictured.flac|Front Cover,Back Cover|,back side|cover.png back.png"
  "pictured.mp3|Other||cover.png"
  "pictured.opus|Front Cover,Back Cover|,back side|cover.png back.png"
  "pictured.ogg|Front Cover,Back Cover|,back side|cover.png back.png"
)
# sox here has no Opus: opusinfo checks those.
decodes() { case $1 in *.opus) opusinfo "$1" >/dev/null 2>&1 ;; *) [ "$(soxi -s "$1" 2>/dev/null || echo 0)" -gt 0 ] ;; esac; }
# Opus output says its rate was changed: that line alone.
expect_art() { [ "$status" -eq 0 ] && { [ -z "$err" ] || { [ "$(lines "$err")" -eq 1 ] && grep -q "resampled from" <<<"$err"; }; }; }
for row in "${picture_sources[@]}"; do
  IFS='|' read -r source types descs images <<<"$row"
  want_images=$(cd "$src" && cat $images | md5sum)
  for type in flac mp3 ogg opus; do
    out="art-${source%.*}-${source##*.}.$type"
    run -q -o "$out" "$src/$source"
    got_types=$(exiftool -a -s3 -PictureType "$out" 2>/dev/null | paste -sd,)
    got_descs=$(exiftool -a -s3 -PictureDescription "$out" 2>/dev/null | paste -sd,)
    got_mimes=$(exiftool -a -s3 -PictureMIMEType "$out" 2>/dev/null | sort -u)
    got_images=$(exiftool -a -b -Picture "$out" 2>/dev/null | md5sum)
    check_case "pictures $source to .$type: images, types, MIME types and descriptions as they were" \
      eval 'expect_art && [ "$got_images" = "$want_images" ] && [ "$got_types" = "$types" ] && [ "$got_descs" = "$descs" ] && [ "$got_mimes" = image/png ] && decodes "$out"'
  done
  run -q -o "art-${source%.*}-${source##*.}.wav" "$src/$source"
  check_case "pictures $source to .wav: none, no word" eval 'expect_ok && [ -z "$(exiftool -a -s3 -Picture "art-${source%.*}-${source##*.}.wav" 2>/dev/null)" ]'
done
check_case "outputs with pictures decode in mpg123, flac, ogginfo and opusinfo" \
  eval 'mpg123 -q -w /dev/null art-pictured-flac.mp3 2>/dev/null && flac -st art-pictured-ogg.flac && ogginfo art-pictured-flac.ogg >/dev/null 2>&1 && opusinfo art-pictured-flac.opus >/dev/null 2>&1'
# Onto standard output too (made whole in a scratch file first).
for type in mp3 ogg; do
  run -q --type $type -o - "$src/pictured.flac"
  cp "$work/out" "art-stdout.$type"
  check_case "pictures onto standard output as .$type" \
    eval 'expect_ok && [ "$(exiftool -a -b -Picture "art-stdout.$type" 2>/dev/null | md5sum)" = "$(cd "$src" && cat cover.png back.png | md5sum)" ] && decodes "art-stdout.$type"'
done
# A seeded render with pictures makes the same bytes every time.
for type in mp3 ogg opus flac; do
  run -q --seed 3 -o "art-seed1.$type" "$src/pictured.flac"
  run -q --seed 3 -o "art-seed2.$type" "$src/pictured.flac"
  check_case "--seed with pictures into .$type: the same bytes twice" eval 'expect_art && cmp -s "art-seed1.$type" "art-seed2.$type"'
done

# job lines on stdout only with -v in render mode; -q wins
run --seed 1 -o v0.wav "$src/a.wav"
check_case "render without -v: nothing on stdout" eval 'expect_ok && [ ! -s "$work/out" ]'
run -v --seed 1 -o v1.wav "$src/a.wav"
# The user's sound: windows at half-window steps over the whole output
# (4 x 17640 + 1 samples), one more before its start.
jobs=$(( (4 * 17640 + 1 + 2047) / 2048 + 1 ))
check_case "render with -v: $jobs task::new and HERE lines" \
  eval 'expect_ok && [ "$(grep -c $'"'"'^task::new\r$'"'"' "$work/out")" -eq $jobs ] && [ "$(grep -c "^HERE  " "$work/out")" -eq $jobs ]'
run -v -q --seed 1 -o v2.wav "$src/a.wav"
check_case "-v -q: nothing on stdout" eval 'expect_ok && [ ! -s "$work/out" ]'

# FILE forgotten: one line says what is stretched
run -q -o demo.wav
check_case "FILE forgotten: one line naming dhm.wav, the demo written" \
  eval '[ "$status" -eq 0 ] && [ "$(lines "$err")" -eq 1 ] && grep -q "dhm.wav" "$work/err" && [ -f demo.wav ]'

# one line per failure: a decoder's own warning does not come first
run -q -o cut.wav "$src/cut.mp3"
check_case "damaged MP3: one line of ours" eval '[ "$status" -ne 2 ] && { [ "$status" -eq 0 ] || expect_fail1; } && ! grep -qi "xing\|mpg123" "$work/err" && { [ -z "$err" ] || grep -q "^timestretch: " "$work/err"; }'

# the progress bar in a pseudo-terminal: never wider than the terminal,
# a reading phase, the file's place in the batch
for cols in 40 200; do
  mkdir -p "bar$cols"
  script -qec "stty cols $cols rows 24; '$program' -q -s 20 -o 'bar$cols/' '$src/a.wav' '$src/long.wav' '$src/c.flac'" /dev/null \
    </dev/null >"$work/tty$cols" 2>&1
  widest=$(tr '\r' '\n' <"$work/tty$cols" | awk '{ if (length($0) > m) m = length($0) } END { print m + 0 }')
  if [ "$widest" -lt "$cols" ] && grep -q "reading" "$work/tty$cols" && grep -q "100%" "$work/tty$cols" \
     && grep -q "2/3" "$work/tty$cols" && [ "$(ls "bar$cols" | wc -l)" -eq 3 ]; then
    ok "progress bar in $cols columns: widest line $widest, reading phase, 2/3 shown"
  else
    bad "progress bar in $cols columns: widest $widest: $(tr '\r' '\n' <"$work/tty$cols" | tail -5)"
  fi
done
exit $fail
