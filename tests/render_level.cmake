# The user's sound through render mode: its level, its end, its formats,
# read back with sox. Not in the Windows build (shell scripts).
if(WIN32)
  return()
endif()
add_test(NAME program.render_level
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/render_level_test.sh $<TARGET_FILE:timestretch>)
set_tests_properties(program.render_level PROPERTIES
  ENVIRONMENT "SDL_VIDEODRIVER=dummy;SDL_AUDIODRIVER=dummy"
  LABELS process TIMEOUT 900)
