# A finished file as careful tools make it: dither, the speaker layout, a
# float WAV's header, the bar's first estimate. The built program in render
# mode, read back with sox, soxi and metaflac. Not in the Windows build
# (shell scripts).
if(WIN32)
  return()
endif()
add_test(NAME program.render_finish
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/render_finish_test.sh $<TARGET_FILE:timestretch>)
set_tests_properties(program.render_finish PROPERTIES
  ENVIRONMENT "SDL_VIDEODRIVER=dummy;SDL_AUDIODRIVER=dummy"
  LABELS process TIMEOUT 600)
