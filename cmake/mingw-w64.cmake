# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DWIN_DEPS_PREFIX=<prefix printed by tools/build-windows-deps.sh>
#
# The posix thread model gives std::thread and std::mutex; everything,
# the C++ runtime included, is linked statically. Programs built here run
# on Linux through Wine (CMAKE_CROSSCOMPILING_EMULATOR), so tests and the
# build-time tools work as on Windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_HOST}-windres)

# The prefix reaches try_compile projects too.
if(NOT WIN_DEPS_PREFIX AND DEFINED ENV{WIN_DEPS_PREFIX})
  set(WIN_DEPS_PREFIX "$ENV{WIN_DEPS_PREFIX}")
endif()
if(NOT WIN_DEPS_PREFIX)
  message(FATAL_ERROR "Set WIN_DEPS_PREFIX to the prefix printed by tools/build-windows-deps.sh")
endif()
set(ENV{WIN_DEPS_PREFIX} "${WIN_DEPS_PREFIX}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WIN_DEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${WIN_DEPS_PREFIX} /usr/${MINGW_HOST})
set(CMAKE_PREFIX_PATH ${WIN_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the Windows libraries and lists what static linking needs.
set(ENV{PKG_CONFIG_LIBDIR} "${WIN_DEPS_PREFIX}/lib/pkgconfig:${WIN_DEPS_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --static)

# GCC cannot align the stack beyond 16 bytes on Windows, so aligned AVX moves
# of spilled vectors could fault: the assembler makes every such move unaligned.
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Wine runs the cross-built tests and build-time tools.
find_program(WINE_EMULATOR NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(WINE_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_EMULATOR})
endif()
