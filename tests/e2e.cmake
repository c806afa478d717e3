# End-to-end tests: the built program on private X servers (Xvfb), driven
# through Xlib and XTest from a GoogleTest program, its sound captured by
# SDL's disk audio driver. They start their own displays, so they run from a
# plain shell or CI without one; a missing tool makes them skip (fail in CI).
# Built in the plain tree only: the sanitizer trees leave out the e2e label.
if(ENABLE_ASAN OR ENABLE_TSAN OR ENABLE_FUZZ)
  return()
endif()
find_package(X11 REQUIRED)
if(NOT X11_Xtst_FOUND)
  message(FATAL_ERROR "the XTest library is missing: install the libxtst-dev package")
endif()
add_executable(e2e_test
  ${CMAKE_CURRENT_SOURCE_DIR}/e2e/e2e_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/e2e/harness.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/e2e/checks.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/wav_bytes.cpp
  # The program's own 8x16 glyphs, to read the text it draws.
  $<TARGET_OBJECTS:font_glyphs>)
target_include_directories(e2e_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
target_link_libraries(e2e_test PRIVATE GTest::gtest GTest::gtest_main X11::X11 X11::Xtst)
target_compile_definitions(e2e_test PRIVATE TIMESTRETCH_PROGRAM="$<TARGET_FILE:timestretch>")
add_dependencies(e2e_test timestretch)
set(E2E_PROPERTIES
  LABELS e2e
  TIMEOUT 240
  ENVIRONMENT "E2E_FAILURE_DIR=${CMAKE_BINARY_DIR}/e2e-failures")
gtest_discover_tests(e2e_test TEST_PREFIX e2e. TEST_FILTER "-*LongSource*"
  PROPERTIES ${E2E_PROPERTIES} DISCOVERY_TIMEOUT 60)
# Timed against the wall clock: alone, not beside other tests on a small machine.
gtest_discover_tests(e2e_test TEST_PREFIX e2e. TEST_FILTER "*LongSource*"
  PROPERTIES ${E2E_PROPERTIES} RUN_SERIAL TRUE DISCOVERY_TIMEOUT 60)
