# Render mode and the command line, run as a user would: the built program
# writing files, checked with sox. Not in the Windows build (shell scripts).
target_compile_definitions(command_line_test PRIVATE TIMESTRETCH_TEST_VERSION="${PROJECT_VERSION}")
if(WIN32)
  return()
endif()
add_test(NAME program.render
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/render_test.sh $<TARGET_FILE:timestretch>)
set(RENDER_TEST_ENV "SDL_VIDEODRIVER=dummy;SDL_AUDIODRIVER=dummy")
if(ENABLE_ASAN OR ENABLE_TSAN)
  # The sanitizers reserve more address space than a ulimit -v test leaves.
  list(APPEND RENDER_TEST_ENV "TIMESTRETCH_SANITIZED=1")
endif()
set_tests_properties(program.render PROPERTIES
  ENVIRONMENT "${RENDER_TEST_ENV}"
  LABELS process TIMEOUT 1500)

# The program in a workflow: pipes, batches, --no-clobber, tags, -v, and the
# progress bar in pseudo-terminals of 40 and 200 columns.
add_test(NAME program.tool
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tool_test.sh $<TARGET_FILE:timestretch>)
set_tests_properties(program.tool PROPERTIES
  ENVIRONMENT "${RENDER_TEST_ENV}"
  LABELS process TIMEOUT 900)

# Render mode attacked: hostile names, devices, links, limits, signals and
# loud sources, each with its status, its line and nothing left behind.
add_test(NAME program.attacks
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/attack_test.sh $<TARGET_FILE:timestretch>)
set_tests_properties(program.attacks PROPERTIES
  ENVIRONMENT "${RENDER_TEST_ENV}"
  LABELS process TIMEOUT 900)
