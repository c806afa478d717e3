#!/usr/bin/env bash
# Builds the Windows (x86-64, MinGW-w64) libraries the program and its tests
# link: SDL2, libogg, libvorbis, Highway, FFTW, GoogleTest, libsoxr and
# libsndfile with its codecs, from the Debian source packages of the very versions the Linux
# build uses.
#
#   tools/build-windows-deps.sh        prints the install prefix on its last line
#
# Sources come through apt with a private configuration (its own source list,
# state and cache directories), so the machine's own apt sources stay as they
# are. Everything is built once into
#   ${XDG_CACHE_HOME:-$HOME/.cache}/timestretch-win/<versions>/
# and reused while the versions, the compiler and the recipe stay the same.
# All libraries are static, so the program needs no DLL of its own.
set -euo pipefail

HOST=x86_64-w64-mingw32
CC=${HOST}-gcc-posix
CXX=${HOST}-g++-posix
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
CACHE_ROOT=${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/timestretch-win

log() { echo "windows deps: $*" >&2; }

# One run at a time: a second run would empty the prefix the first is
# filling, and share its apt lists mid-update. It waits for the first and
# then finds the libraries built.
mkdir -p "$CACHE_ROOT"
exec 9>"$CACHE_ROOT/.lock"
if ! flock -n 9; then
  log "another run is building the libraries; waiting for it"
  flock 9
fi

# The Debian packages the Linux build links; their source packages are built here.
BINARY_PKGS=(libsdl2-dev libogg-dev libvorbis-dev libhwy-dev libgtest-dev)
# The FFT engine's transforms.
BINARY_PKGS+=(libfftw3-dev)
# The resampler in front of the Opus encoder.
BINARY_PKGS+=(libsoxr-dev)

# libsndfile and the codecs it reads and writes through: FLAC, Opus, mpg123
# (MP3 reading) and LAME (MP3 writing, without which libsndfile builds no
# MPEG support at all). Ogg and Vorbis come from the list above.
SNDFILE_PKGS=(libflac-dev libopus-dev libmpg123-dev libmp3lame-dev libsndfile1-dev)
BINARY_PKGS+=("${SNDFILE_PKGS[@]}")

# ---- A private apt configuration --------------------------------------------
# The machine's mirror and suites, with deb-src lines, and lists and
# downloads of its own.
APT_DIR=$CACHE_ROOT/apt
APT_OPTS=(
  -o "Dir::Etc::sourcelist=$APT_DIR/etc/sources.list"
  -o "Dir::Etc::sourceparts=-"
  -o "Dir::State=$APT_DIR/state"
  -o "Dir::State::status=/var/lib/dpkg/status"
  -o "Dir::Cache=$APT_DIR/cache"
  -o "Debug::NoLocking=1"
  -o "APT::Sandbox::User=$(id -un)"
)
private_apt_ready=false
private_apt_update() {
  "$private_apt_ready" && return 0
  mkdir -p "$APT_DIR/etc" "$APT_DIR/state/lists/partial" "$APT_DIR/cache/archives/partial"
  local mirror=http://deb.debian.org/debian security=http://deb.debian.org/debian-security m s type
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    m=$(awk '/^URIs:/ && $2 !~ /security/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources)
    s=$(awk '/^URIs:/ && $2 ~ /security/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources)
    mirror=${m:-$mirror}
    security=${s:-$security}
  fi
  : >"$APT_DIR/etc/sources.list"
  for type in deb deb-src; do
    {
      echo "$type [signed-by=$keyring] $mirror bookworm main"
      echo "$type [signed-by=$keyring] $mirror bookworm-updates main"
      echo "$type [signed-by=$keyring] $security bookworm-security main"
    } >>"$APT_DIR/etc/sources.list"
  done
  log "apt-get update (private source list)"
  apt-get "${APT_OPTS[@]}" -qq update
  private_apt_ready=true
}

# Downloads the source packages and unpacks each with Debian's patches. A
# mirror may lack an upstream tarball's detached signature (*.asc), which
# apt-get source then treats as a failed download of the whole set: the
# files apt did fetch are checked against the signed source index, and a
# package whose only missing file is such a signature is unpacked by hand
# (orig tarball, debian tarball, then its quilt series).
fetch_sources() { # dir, name=version...
  local dir=$1 dsc missing f name
  shift
  (cd "$dir" && apt-get "${APT_OPTS[@]}" -qq --download-only source "$@" >/dev/null 2>&1) || true
  for f in "$@"; do
    name=${f%%=*}
    dsc=$(find "$dir" -maxdepth 1 -name "${name}_*.dsc" | head -n1)
    [ -n "$dsc" ] || { log "cannot download the source of $f"; exit 1; }
    if (cd "$dir" && dpkg-source -q -x "$(basename "$dsc")" >/dev/null 2>&1); then continue; fi
    missing=$(awk '/^Files:/ { on = 1; next } /^[^ ]/ { on = 0 } on { print $3 }' "$dsc" |
      while read -r f; do [ -e "$dir/$f" ] || echo "$f"; done)
    if [ -z "$missing" ] || grep -qv '\.asc$' <<<"$missing"; then
      log "cannot unpack $(basename "$dsc") (missing: ${missing:-none})"
      exit 1
    fi
    unpack_by_hand "$dir" "$dsc"
  done
}

unpack_by_hand() { # dir, .dsc of a "3.0 (quilt)" package
  local dir=$1 dsc=$2 base version tree orig deb p
  base=$(basename "$dsc" .dsc)
  version=${base#*_}
  version=${version#*:}
  tree=$dir/${base%%_*}-${version%-*}
  orig=$(find "$dir" -maxdepth 1 -name "${base%%_*}_${version%-*}.orig.tar.*" ! -name '*.asc' | head -n1)
  deb=$(find "$dir" -maxdepth 1 -name "${base}.debian.tar.*" | head -n1)
  [ -n "$orig" ] && [ -n "$deb" ] || { log "cannot unpack $base by hand"; exit 1; }
  log "unpacking $base by hand (its upstream signature is missing from the mirror)"
  mkdir -p "$tree"
  tar -xf "$orig" -C "$tree" --strip-components=1
  tar -xf "$deb" -C "$tree"
  if [ -f "$tree/debian/patches/series" ]; then
    while read -r p _; do
      case "$p" in ''|'#'*) continue ;; esac
      patch -d "$tree" -p1 -s -N <"$tree/debian/patches/$p" || { log "patch $p of $base fails"; exit 1; }
    done <"$tree/debian/patches/series"
  fi
}

# "name=version" of the source package behind a binary package: the version
# installed for the Linux build, else the one apt would install.
source_of() { # binary package
  local pkg=$1 ver src name sver
  local apt=(apt-cache)
  ver=$(dpkg-query -W -f='${Status} ${Version}\n' "$pkg" 2>/dev/null | awk '/install ok installed/ { print $4 }')
  [ -n "$ver" ] || ver=$(apt-cache policy "$pkg" 2>/dev/null | awk '/Candidate:/ { print $2 }')
  if [ -z "$ver" ] || [ "$ver" = "(none)" ]; then
    # The machine's package lists are empty: ask the private ones.
    private_apt_update
    apt=(apt-cache "${APT_OPTS[@]}")
    ver=$("${apt[@]}" policy "$pkg" | awk '/Candidate:/ { print $2 }')
  fi
  if [ -z "$ver" ] || [ "$ver" = "(none)" ]; then
    log "apt knows no version of $pkg"
    return 1
  fi
  src=$("${apt[@]}" show "$pkg=$ver" 2>/dev/null | awk '/^Source:/ { print $2, $3; exit }') || true
  if [ -z "$src" ]; then
    echo "$pkg=$ver"  # the source package has the binary's name
  else
    read -r name sver <<<"$src"
    sver=${sver#(}
    sver=${sver%)}
    # A binary rebuilt on its own (+bN) names the source version in brackets.
    echo "$name=${sver:-$ver}"
  fi
}

SOURCES=()
for p in "${BINARY_PKGS[@]}"; do
  src=$(source_of "$p")
  SOURCES+=("$src")
done

# Raise when the way the libraries are built below changes.
RECIPE=3
# The cache key: source versions, compiler version and the recipe.
key_text="${SOURCES[*]} $($CXX -dumpfullversion 2>/dev/null || $CXX -dumpversion) recipe $RECIPE"
key=$(printf '%s' "${SOURCES[*]}" | tr ' =' '_-' | tr -c 'A-Za-z0-9._+_-' '_')-$(printf '%s' "$key_text" | sha256sum | cut -c1-12)
PREFIX=$CACHE_ROOT/$key
if [ -f "$PREFIX/.complete" ]; then
  log "cached in $PREFIX"
  echo "$PREFIX"
  exit 0
fi

log "building ${SOURCES[*]} into $PREFIX"
rm -rf "$PREFIX"
mkdir -p "$PREFIX"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/timestretch-win-deps.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# dpkg-source unpacks each and applies Debian's patches.
private_apt_update
mkdir -p "$WORK/src"
fetch_sources "$WORK/src" "${SOURCES[@]}"

srcdir() { # source package name -> its unpacked tree
  local d
  d=$(find "$WORK/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n1)
  [ -n "$d" ] || { log "no unpacked source for $1"; exit 1; }
  echo "$d"
}

# ---- Cross builds -----------------------------------------------------------
# The same rounding rules as the program (no fused multiply-add), and no
# aligned vector moves to the stack, which GCC cannot align beyond 16 bytes
# on Windows.
FLAGS="-O2 -ffp-contract=off -Wa,-muse-unaligned-vector-move"
# libsoxr's pkg-config file, as its build writes it on Unix.
soxr_pc() {
  [ -f "$PREFIX/lib/pkgconfig/soxr.pc" ] && return 0
  mkdir -p "$PREFIX/lib/pkgconfig"
  cat >"$PREFIX/lib/pkgconfig/soxr.pc" <<PC
prefix=$PREFIX
exec_prefix=\${prefix}
libdir=\${exec_prefix}/lib
includedir=\${prefix}/include

Name: soxr
Description: High quality, one-dimensional sample-rate conversion library
Version: 0.1.3
Libs: -L\${libdir} -lsoxr
Libs.private: -lm
Cflags: -I\${includedir}
PC
}

cmake_build() { # source dir, build name, cmake args...
  local src=$1 name=$2
  shift 2
  log "building $name"
  cmake -S "$src" -B "$WORK/build-$name" -G "Unix Makefiles" \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64 \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_RC_COMPILER=${HOST}-windres \
    -DCMAKE_FIND_ROOT_PATH="$PREFIX;/usr/$HOST" \
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="$FLAGS" -DCMAKE_CXX_FLAGS_RELEASE="$FLAGS" \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_PREFIX_PATH="$PREFIX" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POLICY_DEFAULT_CMP0074=NEW "$@" >"$WORK/$name.configure.log" 2>&1 ||
    { cat "$WORK/$name.configure.log" >&2; exit 1; }
  cmake --build "$WORK/build-$name" -j "$JOBS" >"$WORK/$name.build.log" 2>&1 ||
    { tail -n 60 "$WORK/$name.build.log" >&2; exit 1; }
  cmake --install "$WORK/build-$name" >/dev/null
}

# Static libraries without stack-protector calls (MinGW would need libssp for
# them) or programs. _FORTIFY_SOURCE stays off (Opus turns it on by itself):
# its checked string calls would need MinGW's libssp.
autotools_build() { # source dir, build name, configure args...
  local src=$1 name=$2
  shift 2
  log "building $name"
  (cd "$src" && CC=$CC CFLAGS="$FLAGS" CPPFLAGS=-D_FORTIFY_SOURCE=0 ./configure --host=$HOST --prefix="$PREFIX" --disable-shared --enable-static \
    "$@" >"$WORK/$name.configure.log" 2>&1) || { cat "$WORK/$name.configure.log" >&2; exit 1; }
  # Only the library: the folders named in SKIP_SUBDIRS (its tests, benchmarks
  # and tools) are left out of the build and the install.
  if [ -n "${SKIP_SUBDIRS:-}" ]; then
    # The list may go on over several lines, each but the last ending in a backslash.
    sed -i -E "/^SUBDIRS *=/,/[^\\\\]\$/ s/\\b(${SKIP_SUBDIRS})\\b//g" "$src/Makefile"
  fi
  (cd "$src" && make -j "$JOBS" && make install) >"$WORK/$name.build.log" 2>&1 ||
    { tail -n 60 "$WORK/$name.build.log" >&2; exit 1; }
}

# FFTW: single precision only (the FFT engine's), with its SSE2 and AVX
# kernels, which it picks between at run time. Its configure script, not its
# CMake build: that one compiles the whole library with the instruction sets
# it enables, so the program would need AVX everywhere. MinGW has no aligned
# malloc it knows: it brings its own. It needs none of the others and takes
# longest: it is built in the background while they are (waited for below).
SKIP_SUBDIRS='libbench2|tests|mpi|doc|tools' autotools_build "$(srcdir fftw3)" fftw3f \
  --enable-single --enable-sse2 --enable-avx --with-our-malloc \
  --disable-fortran --disable-threads --disable-openmp --disable-doc >/dev/null 2>&1 &
fftw_build=$!
# A build that fails meanwhile takes FFTW's down with it.
trap 'kill "$fftw_build" 2>/dev/null || true; rm -rf "$WORK"' EXIT

cmake_build "$(srcdir libogg)" ogg -DINSTALL_DOCS=OFF -DBUILD_TESTING=OFF
cmake_build "$(srcdir libvorbis)" vorbis -DOGG_ROOT="$PREFIX" -DBUILD_TESTING=OFF
# SDL without the parts the program never starts (game controllers and
# joysticks, force feedback, sensors).
cmake_build "$(srcdir libsdl2)" sdl2 -DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_TEST=OFF -DSDL_TESTS=OFF \
  -DSDL_JOYSTICK=OFF -DSDL_HIDAPI=OFF -DSDL_HAPTIC=OFF -DSDL_SENSOR=OFF
cmake_build "$(srcdir highway)" hwy -DHWY_ENABLE_TESTS=OFF -DHWY_ENABLE_EXAMPLES=OFF -DHWY_ENABLE_CONTRIB=OFF \
  -DHWY_ENABLE_INSTALL=ON -DHWY_FORCE_STATIC_LIBS=ON
# libsoxr: the library alone, single-threaded (no OpenMP), without its
# libsamplerate interface, tests or examples.
cmake_build "$(srcdir libsoxr)" soxr -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF -DWITH_OPENMP=OFF \
  -DWITH_LSR_BINDINGS=OFF -DBUILD_LSR_TESTS=OFF
# Its build installs its pkg-config file on Unix only: the same file here.
soxr_pc
cmake_build "$(srcdir googletest)" gtest -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -Dgtest_build_tests=OFF

# ---- libsndfile and its codecs ----------------------------------------------
# libsndfile includes FLAC's headers, which declare DLL imports unless told
# the library is static.
build_sndfile() {
  cmake_build "$(srcdir flac)" flac -DBUILD_CXXLIBS=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_TESTING=OFF -DBUILD_DOCS=OFF -DINSTALL_MANPAGES=OFF -DWITH_OGG=ON -DOGG_ROOT="$PREFIX" \
    -DWITH_STACK_PROTECTOR=OFF -DWITH_FORTIFY_SOURCE=OFF
  # Opus 1.3.1's release lacks a file its CMake build includes; LAME has no
  # CMake build at all.
  autotools_build "$(srcdir opus)" opus --disable-doc --disable-extra-programs --disable-stack-protector
  cmake_build "$(srcdir mpg123)/ports/cmake" mpg123 -DBUILD_LIBOUT123=OFF -DBUILD_PROGRAMS=OFF -DNETWORK=OFF
  # Its file name calls come from shlwapi, which its CMake build links but its
  # pkg-config file does not name for a static link.
  sed -i 's/^Libs.private:.*/& -lshlwapi/' "$PREFIX/lib/pkgconfig/libmpg123.pc"
  autotools_build "$(srcdir lame)" lame --disable-frontend --disable-decoder --disable-gtktest \
    --disable-analyzer-hooks
  cmake_build "$(srcdir libsndfile)" sndfile -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
    -DENABLE_CPACK=OFF -DINSTALL_MANPAGES=OFF -DENABLE_EXTERNAL_LIBS=ON -DENABLE_MPEG=ON \
    -DCMAKE_C_FLAGS=-DFLAC__NO_DLL
  # Without every codec the build would quietly drop formats.
  grep -q 'libmpg123' "$PREFIX/lib/pkgconfig/sndfile.pc" && grep -q 'opus' "$PREFIX/lib/pkgconfig/sndfile.pc" ||
    { log "libsndfile was built without all its codecs"; exit 1; }
}
build_sndfile

# ---- FFTW, built meanwhile ----------------------------------------------------
# It takes longer than all the others together, so it is built beside them
# (its configure and theirs leave a core idle otherwise) and waited for here.
if ! wait "$fftw_build"; then
  log "FFTW failed: $(tail -n 60 "$WORK/fftw3f.build.log" 2>/dev/null || cat "$WORK/fftw3f.configure.log")"
  exit 1
fi

# The program links everything statically: pkg-config is asked with --static
# (see cmake/mingw-w64.cmake). SDL's own list asks for a windowed (GUI)
# program and for SDL2main, renaming main; which programs are windowed is the
# build's choice, and every program here has its own main.
sed -i -e 's/ -mwindows//g' -e 's/ -lSDL2main//g' -e 's/ -Dmain=SDL_main//g' "$PREFIX/lib/pkgconfig/sdl2.pc"

printf '%s\n' "${SOURCES[@]}" >"$PREFIX/.versions"
touch "$PREFIX/.complete"
log "done: $PREFIX"
echo "$PREFIX"
