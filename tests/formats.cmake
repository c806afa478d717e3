# The program on FLAC, MP3, Opus, AIFF, 24-bit, float and six-channel files
# made by real encoders (render mode). Not in the Windows build (a shell
# script); its loader tests there read the same formats under Wine.
if(WIN32)
  return()
endif()
add_test(NAME program.formats COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/formats_test.sh $<TARGET_FILE:timestretch>)
set_tests_properties(program.formats PROPERTIES
  ENVIRONMENT "SDL_VIDEODRIVER=dummy;SDL_AUDIODRIVER=dummy"
  LABELS process TIMEOUT 600)
