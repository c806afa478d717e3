# A finished file as careful tools make it: dither, the speaker layout, a
# float WAV's header, the bar's first estimate. The built program in render
# mode, read back with sox, soxi and metaflac. Not in the Windows build
# (shell scripts).
if(WIN32)
  return()
endif()
add_test(NAME program.render_finish
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/render_finish_test.sh $<TARGET_FILE:timestretch>)
set(RENDER_FINISH_ENV "SDL_VIDEODRIVER=dummy;SDL_AUDIODRIVER=dummy")
if(ENABLE_ASAN OR ENABLE_TSAN)
  # The exact transform of the estimate's case takes minutes there.
  list(APPEND RENDER_FINISH_ENV "TIMESTRETCH_SANITIZED=1")
endif()
# Alone: the bar's estimate is timed against the render's own pace, and a
# test beside it that starts or ends midway changes that pace by half or
# twice (once seen: an estimate of 21 s for what then took 8).
set_tests_properties(program.render_finish PROPERTIES
  ENVIRONMENT "${RENDER_FINISH_ENV}"
  LABELS process TIMEOUT 600 RUN_SERIAL TRUE)
