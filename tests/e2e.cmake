# End-to-end tests: the built program on a private X server (Xvfb), driven
# with xdotool, its sound captured by SDL's disk audio driver. They start
# their own display, so they run from a plain shell or CI without one; a
# missing tool makes them skip (exit 77), not pass.
set(E2E_DIR ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
set(E2E_TESTS
  "window_mono16|window_test.sh|mono16"
  "window_stereo8_22050hz|window_test.sh|stereo8"
  "window_short_no_jobs|window_test.sh|short"
  "escape_while_busy|escape_busy_test.sh|"
  "missing_or_bad_sound_message|no_sound_test.sh|")
foreach(entry ${E2E_TESTS})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 script)
  list(LENGTH parts n)
  set(args "")
  if(n GREATER 2)
    list(GET parts 2 args)
  endif()
  add_test(NAME e2e.${name} COMMAND bash ${E2E_DIR}/${script} $<TARGET_FILE:timestretch> ${args})
  set_tests_properties(e2e.${name} PROPERTIES
    LABELS e2e
    TIMEOUT 240
    SKIP_RETURN_CODE 77
    # The real X11 video driver and the disk audio driver, whatever the caller set.
    ENVIRONMENT_MODIFICATION "SDL_VIDEODRIVER=unset:;SDL_AUDIODRIVER=unset:;DISPLAY=unset:")
endforeach()

