# Key O's chooser through the desktop portal, answered by a stand-in portal
# on a private session bus (dbus-daemon). Linux only.
if(WIN32)
  return()
endif()
pkg_check_modules(PORTAL_DBUS REQUIRED IMPORTED_TARGET dbus-1)
add_executable(file_chooser_portal_test ${CMAKE_CURRENT_SOURCE_DIR}/portal/file_chooser_portal_test.cpp)
target_include_directories(file_chooser_portal_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(file_chooser_portal_test PRIVATE platform PkgConfig::PORTAL_DBUS GTest::gtest GTest::gtest_main)
gtest_discover_tests(file_chooser_portal_test DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/portal/tsan.supp")
