# The built program, run as a user would, without a display.
add_test(NAME program.bad_or_missing_sound
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/program_test.sh $<TARGET_FILE:timestretch>)
set_tests_properties(program.bad_or_missing_sound PROPERTIES
  ENVIRONMENT "SDL_VIDEODRIVER=dummy;SDL_AUDIODRIVER=dummy"
  LABELS process TIMEOUT 120)
