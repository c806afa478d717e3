# End-to-end tests of the program as a tool (command line, key S, dropped
# files) on private X servers; same world and label as tests/e2e.cmake.
if(ENABLE_ASAN OR ENABLE_TSAN OR ENABLE_FUZZ OR WIN32)
  return()
endif()
find_package(X11 REQUIRED)
add_executable(e2e_tool_test
  ${CMAKE_CURRENT_SOURCE_DIR}/e2e/tool_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/e2e/harness.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/e2e/checks.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/wav_bytes.cpp
  $<TARGET_OBJECTS:font_glyphs>)
target_include_directories(e2e_tool_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
target_link_libraries(e2e_tool_test PRIVATE GTest::gtest GTest::gtest_main X11::X11 X11::Xtst)
target_compile_definitions(e2e_tool_test PRIVATE TIMESTRETCH_PROGRAM="$<TARGET_FILE:timestretch>")
add_dependencies(e2e_tool_test timestretch)
gtest_discover_tests(e2e_tool_test TEST_PREFIX e2e. PROPERTIES LABELS e2e TIMEOUT 240
  ENVIRONMENT "E2E_FAILURE_DIR=${CMAKE_BINARY_DIR}/e2e-failures" DISCOVERY_TIMEOUT 60)
