# What the Windows build adds: a windowed program (no console window of its
# own), the Windows end-to-end tests and the zip a user unpacks.

# The platform layer asks for a 1 ms system timer period (timeBeginPeriod).
target_link_libraries(platform PUBLIC winmm)

# Double-clicked, the program opens its window only; its standard output
# still goes wherever the caller redirects it.
set_target_properties(timestretch PROPERTIES WIN32_EXECUTABLE ON)
# The zipped program carries no symbols.
target_link_options(timestretch PRIVATE -s)

if(BUILD_TESTING)
  # GoogleTest reads captured output back through a text-mode stream, which
  # would turn the CR LF we write into LF: every test program opens its files
  # in binary mode.
  get_property(test_targets DIRECTORY ${PROJECT_SOURCE_DIR}/tests PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${test_targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${t} PRIVATE ${PROJECT_SOURCE_DIR}/tests/windows/binary_streams.cpp)
    endif()
  endforeach()
  add_subdirectory(tests/windows)
endif()

# The icon, the version information, the staged files and the installer.
add_subdirectory(packaging/windows)

# timestretch-windows-x86_64.zip: the program, the demo sound, README.txt and
# LICENSE.txt, nothing else (every library is linked in).
set(WINDOWS_ZIP ${CMAKE_BINARY_DIR}/timestretch-windows-x86_64.zip)
set(WINDOWS_ZIP_FILES timestretch.exe dhm.wav README.txt LICENSE.txt)
list(TRANSFORM WINDOWS_ZIP_FILES PREPEND ${WINDOWS_STAGE}/)
add_custom_command(
  OUTPUT ${WINDOWS_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf zip
  COMMAND ${CMAKE_COMMAND} -E make_directory zip/timestretch
  COMMAND ${CMAKE_COMMAND} -E copy ${WINDOWS_ZIP_FILES} zip/timestretch/
  COMMAND ${CMAKE_COMMAND} -E chdir zip ${CMAKE_COMMAND} -E tar cf ${WINDOWS_ZIP} --format=zip timestretch
  DEPENDS windows_stage ${WINDOWS_ZIP_FILES}
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Packing ${WINDOWS_ZIP}"
  VERBATIM)
add_custom_target(windows_zip ALL DEPENDS ${WINDOWS_ZIP})
