# The built program, run as a user would, without a display.
add_test(NAME program.bad_or_missing_sound
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/program_test.sh $<TARGET_FILE:timestretch>)
set_tests_properties(program.bad_or_missing_sound PROPERTIES
  ENVIRONMENT "SDL_VIDEODRIVER=dummy;SDL_AUDIODRIVER=dummy"
  LABELS process TIMEOUT 120)

# Render mode loads no desktop: the window is a program apart.
add_test(NAME program.render_loads_no_desktop
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/render_libraries_test.sh $<TARGET_FILE:timestretch>)
set_tests_properties(program.render_loads_no_desktop PROPERTIES LABELS process TIMEOUT 60)
