# The libsndfile loader's tests read files that real encoders (sox, flac,
# opusenc, lame) write at test time, before the tests run (a CTest fixture);
# the Windows build's tests read the same files under Wine.
set(SOUND_FILES_DIR ${CMAKE_BINARY_DIR}/sound_files)
add_test(NAME sound_files.make
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/encoded/make_sound_files.sh ${SOUND_FILES_DIR})
set_tests_properties(sound_files.make PROPERTIES FIXTURES_SETUP sound_files TIMEOUT 120)

add_executable(audio_sndfile_test ${CMAKE_CURRENT_SOURCE_DIR}/encoded/audio_sndfile_test.cpp)
target_compile_definitions(audio_sndfile_test PRIVATE TIMESTRETCH_SOUND_FILES="${SOUND_FILES_DIR}")
target_link_libraries(audio_sndfile_test PRIVATE test_fixtures GTest::gtest GTest::gtest_main)
gtest_discover_tests(audio_sndfile_test PROPERTIES FIXTURES_REQUIRED sound_files DISCOVERY_TIMEOUT 60)
list(APPEND HEADLESS_TEST_TARGETS audio_sndfile_test)
