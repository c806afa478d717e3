# Sources of any length in flat memory: a one-hour FLAC renders whole under
# a bound on the peak memory, and a source past 2^27 frames renders to its
# last second. The built program in render mode, its output read back with
# soxi and sox. Minutes of work: one test. Not in the Windows build (shell
# scripts).
if(WIN32)
  return()
endif()
add_test(NAME program.long_source
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/long_source_test.sh $<TARGET_FILE:timestretch>)
set(LONG_SOURCE_ENV "SDL_VIDEODRIVER=dummy;SDL_AUDIODRIVER=dummy")
if(ENABLE_ASAN OR ENABLE_TSAN)
  # The sanitizers' own memory is no part of the bound.
  list(APPEND LONG_SOURCE_ENV "TIMESTRETCH_SANITIZED=1")
endif()
set_tests_properties(program.long_source PROPERTIES
  ENVIRONMENT "${LONG_SOURCE_ENV}"
  LABELS "process;long" TIMEOUT 1800)
