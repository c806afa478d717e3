# The sample loaders against untrusted bytes.
#
# Every build: the committed corpus (seeds and minimised crashers) is replayed
# through the fuzz target's check, so the sanitizer builds check it for
# memory errors too. With -DENABLE_FUZZ=ON (clang): the libFuzzer target
# audio_load_fuzz; run it on a copy of the corpus, e.g.
#   mkdir -p /tmp/fuzz-corpus && cp tests/fuzz/corpus/* /tmp/fuzz-corpus/
#   build-fuzz/bin/audio_load_fuzz -max_total_time=600 -max_len=65536 \
#     -rss_limit_mb=2048 -timeout=10 -close_fd_mask=2 /tmp/fuzz-corpus
set(FUZZ_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
add_library(audio_load_check STATIC ${FUZZ_DIR}/audio_load_check.cpp)
target_include_directories(audio_load_check PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(audio_load_check PUBLIC platform)

add_executable(audio_load_replay ${FUZZ_DIR}/audio_load_replay.cpp)
target_link_libraries(audio_load_replay PRIVATE audio_load_check)
add_test(NAME fuzz.audio_load_corpus_replay COMMAND audio_load_replay ${FUZZ_DIR}/corpus)
set_tests_properties(fuzz.audio_load_corpus_replay PROPERTIES
  ENVIRONMENT "SDL_VIDEODRIVER=dummy;SDL_AUDIODRIVER=dummy"
  LABELS fuzz TIMEOUT 120)

if(ENABLE_FUZZ)
  add_executable(audio_load_fuzz ${FUZZ_DIR}/audio_load_fuzz.cpp)
  target_link_libraries(audio_load_fuzz PRIVATE audio_load_check)
  target_link_options(audio_load_fuzz PRIVATE -fsanitize=fuzzer)
endif()

# Writes the Ogg Vorbis seeds (tests/fuzz/make_corpus.py --ogg-tool).
if(ENABLE_FUZZ)
  pkg_check_modules(FUZZ_VORBISENC IMPORTED_TARGET vorbisenc vorbis ogg)
  if(FUZZ_VORBISENC_FOUND)
    add_executable(make_ogg_seeds ${FUZZ_DIR}/make_ogg_seeds.cpp)
    target_link_libraries(make_ogg_seeds PRIVATE PkgConfig::FUZZ_VORBISENC)
  endif()
endif()
