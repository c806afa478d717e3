# The FFT engine in render mode, run as a user would and read back with sox.
# Not in the Windows build (shell scripts).
if(WIN32)
  return()
endif()
add_test(NAME program.render_fft
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/render_fft_test.sh $<TARGET_FILE:timestretch>)
set_tests_properties(program.render_fft PROPERTIES
  ENVIRONMENT "SDL_VIDEODRIVER=dummy;SDL_AUDIODRIVER=dummy"
  LABELS process TIMEOUT 600)
