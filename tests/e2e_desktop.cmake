# End-to-end tests on today's desktop stacks: real PulseAudio and PipeWire
# servers, weston as a native Wayland compositor, and the program's end on
# every path. Each fixture starts its own servers in a private runtime
# directory. Plain tree only, like the other end-to-end tests.
if(WIN32 OR ENABLE_ASAN OR ENABLE_TSAN OR ENABLE_FUZZ)
  return()
endif()
find_package(X11 REQUIRED)
add_executable(e2e_desktop_test
  ${CMAKE_CURRENT_SOURCE_DIR}/e2e/desktop_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/e2e/harness.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/e2e/checks.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/wav_bytes.cpp
  $<TARGET_OBJECTS:font_glyphs>)
target_include_directories(e2e_desktop_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
target_link_libraries(e2e_desktop_test PRIVATE GTest::gtest GTest::gtest_main X11::X11 X11::Xtst)
target_compile_definitions(e2e_desktop_test PRIVATE TIMESTRETCH_PROGRAM="$<TARGET_FILE:timestretch>")
add_dependencies(e2e_desktop_test timestretch)
# The sound tests load the machine on purpose: alone, not beside other tests.
gtest_discover_tests(e2e_desktop_test TEST_PREFIX e2e. PROPERTIES LABELS e2e TIMEOUT 300 RUN_SERIAL TRUE
  DISCOVERY_TIMEOUT 60)
