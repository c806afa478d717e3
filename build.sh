#!/usr/bin/env bash
# One entry point for a fresh Debian 12 machine:
#   bash build.sh run    install what is missing, build (Release), start the program
#   bash build.sh test   install what is missing, build, run every test, build
#                        and check the Debian package
#   bash build.sh bench  build and run the benchmarks
#   bash build.sh package
#                        build the Debian package timestretch_<version>_amd64.deb
#                        (build-pkg/) and check it with lintian and the
#                        desktop-entry and AppStream validators
#   bash build.sh windows [test]
#                        cross-build the Windows program, its zip and its
#                        installer (build-win/), with "test" also run its
#                        tests under Wine
set -euo pipefail
cd "$(dirname "$0")"

BUILD_PKGS=(build-essential cmake pkg-config libsdl2-dev libpulse-dev libx11-dev libwayland-dev libdbus-1-dev libvorbis-dev libhwy-dev libfftw3-dev libsndfile1-dev libsoxr-dev libcli11-dev libgtest-dev libbenchmark-dev console-setup-linux)
# Real encoders write the sound files the libsndfile loader's tests read;
# real decoders and taggers read back what the program writes.
ENCODER_PKGS=(sox libsox-fmt-all flac opus-tools lame vorbis-tools mpg123 libimage-exiftool-perl)
# The desktop tests start real sound servers (PulseAudio; PipeWire with its
# session manager and PulseAudio layer on a private D-Bus) and weston, whose
# clients draw through Mesa's software EGL.
DESKTOP_PKGS=(pulseaudio pulseaudio-utils pipewire pipewire-bin pipewire-pulse wireplumber dbus-daemon dbus-session-bus-common
  weston libegl-mesa0 libgl1-mesa-dri)
TEST_PKGS=(xvfb xfonts-base libxtst-dev openbox zenity imagemagick clang libclang-rt-14-dev "${ENCODER_PKGS[@]}" "${DESKTOP_PKGS[@]}")
# The Windows build: MinGW-w64, Wine to run its tools and tests, Xvfb for the
# window tests, dpkg-dev to unpack the Debian sources of its libraries.
WINDOWS_PKGS=(build-essential cmake pkg-config dpkg-dev debian-archive-keyring console-setup-linux
  g++-mingw-w64-x86-64-posix wine64 xvfb xauth libcli11-dev)
# The Windows icon (drawn from the SVG, packed by icotool, also read back by
# wrestool in the tests) and the NSIS installer.
WINDOWS_PKGS+=(librsvg2-bin icoutils nsis)
# The Debian package: icons drawn from the SVG, and the checks of what it installs.
PACKAGE_PKGS=(librsvg2-bin dpkg-dev file lintian desktop-file-utils appstream)
JOBS=$(nproc 2>/dev/null || echo 2)

install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

# The Windows program: libraries from tools/build-windows-deps.sh (cached),
# everything run under Wine in a prefix of the build tree.
build_windows() { # [test]
  local deps
  deps=$(JOBS=$JOBS bash tools/build-windows-deps.sh | tail -n 1)
  export WINEPREFIX=$PWD/build-win/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p build-win
  cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DWIN_DEPS_PREFIX="$deps" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=OFF >/dev/null
  cmake --build build-win -j "$JOBS"
  echo "Windows program: build-win/timestretch-windows-x86_64.zip"
  echo "Windows installer: $(ls build-win/timestretch-*-setup.exe)"
  if [ "${1:-}" = test ]; then
    ctest --test-dir build-win --no-tests=error --output-on-failure -j "$JOBS"
  fi
}

# The Debian package from a tree configured with BUILD_PACKAGE=ON, checked:
# lintian must find no error, and the desktop entry and metainfo it installs
# must pass their validators.
package_and_check() { # dir
  local dir=$1 deb
  rm -f "$dir"/timestretch_*.deb
  (cd "$dir" && cpack -G DEB >/dev/null)
  deb=$(ls "$dir"/timestretch_*_amd64.deb)
  bash tools/check_package.sh "$deb"
  echo "Debian package: $deb"
}

configure_and_build() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

case "${1:-}" in
  run)
    install_missing "${BUILD_PKGS[@]}"
    configure_and_build build -DBUILD_TESTING=OFF
    exec ./build/bin/timestretch
    ;;
  test)
    install_missing "${BUILD_PKGS[@]}" "${TEST_PKGS[@]}" "${PACKAGE_PKGS[@]}"
    # Sanitizer builds run the unit tests and the short headless pipeline
    # (everything but the real-window tests, which run once below).
    configure_and_build build-asan -DENABLE_ASAN=ON -DBUILD_BENCHMARKS=OFF -DBUILD_TESTING=ON
    ctest --test-dir build-asan --no-tests=error --output-on-failure -j "$JOBS" -LE e2e
    # The thread sanitizer runs the same, but for the hour-long render
    # (label "long"): under its fifteen-fold slowdown that one took eight
    # minutes to prove what the shorter renders' threads already prove; the
    # address sanitizer and the Release tree still run it.
    configure_and_build build-tsan -DENABLE_TSAN=ON -DBUILD_BENCHMARKS=OFF -DBUILD_TESTING=ON
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      ctest --test-dir build-tsan --no-tests=error --output-on-failure -j "$JOBS" -LE "e2e|long"
    # The run command may have configured this tree without tests: say so.
    configure_and_build build -DBUILD_TESTING=ON -DBUILD_PACKAGE=ON
    ctest --test-dir build --no-tests=error --output-on-failure -j "$JOBS"
    # The same program, packaged and checked (a few seconds).
    package_and_check build
    ;;
  bench)
    # The wait benchmark drives the real window on its own X server.
    install_missing "${BUILD_PKGS[@]}" xvfb xauth libxtst-dev python3-numpy
    configure_and_build build
    ./build/bin/timestretch_bench "${@:2}"
    ;;
  package)
    install_missing "${BUILD_PKGS[@]}" "${PACKAGE_PKGS[@]}"
    configure_and_build build-pkg -DBUILD_PACKAGE=ON -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF
    package_and_check build-pkg
    ;;
  windows)
    install_missing "${WINDOWS_PKGS[@]}"
    if [ "${2:-}" = test ]; then install_missing "${ENCODER_PKGS[@]}"; fi
    build_windows "${2:-}"
    ;;
  *)
    echo "usage: bash build.sh run|test|bench|package|windows [test]" >&2
    exit 2
    ;;
esac
