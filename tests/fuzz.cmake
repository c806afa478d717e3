# The sample loaders against untrusted bytes.
#
# Every build: the committed corpus (seeds and minimised finds) is replayed
# through the fuzz target's check, so the sanitizer builds check it for
# memory errors too. With -DENABLE_FUZZ=ON (clang): the libFuzzer target
# audio_load_fuzz. Each input goes through the loaders with the program's own
# frame limit, which also caps what one input may allocate.
#
# A short run, on a copy of the corpus:
#   mkdir -p /tmp/fuzz-corpus && cp tests/fuzz/corpus/* /tmp/fuzz-corpus/
#   LSAN_OPTIONS=suppressions=$PWD/tests/fuzz/lsan.supp \
#     build-fuzz/bin/audio_load_fuzz -max_total_time=600 -max_len=65536 \
#     -rss_limit_mb=1024 -malloc_limit_mb=256 -timeout=10 -close_fd_mask=2 /tmp/fuzz-corpus
#
# A long run (hours, one core), with memory bounded: leak detection stays on
# for our code and lsan.supp names only libvorbis's own leaks; ASan keeps
# 64 MB of freed memory in quarantine instead of 256; -rss_limit_mb and
# -malloc_limit_mb stop the run on anything that grows past them:
#   ASAN_OPTIONS=quarantine_size_mb=64 \
#   LSAN_OPTIONS=suppressions=$PWD/tests/fuzz/lsan.supp \
#     nice build-fuzz/bin/audio_load_fuzz -runs=100000000 -max_len=65536 \
#     -rss_limit_mb=1024 -malloc_limit_mb=256 -timeout=10 -close_fd_mask=2 \
#     -print_final_stats=1 -artifact_prefix=/tmp/fuzz-out/ /tmp/fuzz-corpus \
#     > /tmp/fuzz-out/log 2>&1
# (about 4,000 to 8,000 executions a second with -max_len=8192 on one core
# of a shared two-core machine; 10.5 million took 38 minutes). Nearly every
# input takes well under a millisecond: a slow-unit-* or timeout-* left in
# the artifact folder is an input that makes a loader work far beyond its
# size (a walk that repeats itself, a library asked to allocate what a
# header claims), to be bounded in the loader, not given a longer -timeout.
# Then fold the new coverage
# into the committed corpus, minimised, and replay it:
#   LSAN_OPTIONS=suppressions=$PWD/tests/fuzz/lsan.supp \
#     build-fuzz/bin/audio_load_fuzz -merge=1 -use_counters=0 -max_len=65536 \
#     tests/fuzz/corpus /tmp/fuzz-corpus
# (-use_counters=0 keeps an input only for new code reached, not for new
# loop counts, which keeps the committed corpus small.)
# A crash leaves /tmp/fuzz-out/crash-*: minimise it with -minimize_crash=1
# -runs=10000, fix the fault, and add the small input to tests/fuzz/corpus.
set(FUZZ_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
add_library(audio_load_check STATIC ${FUZZ_DIR}/audio_load_check.cpp)
target_include_directories(audio_load_check PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(audio_load_check PUBLIC platform)

add_executable(audio_load_replay ${FUZZ_DIR}/audio_load_replay.cpp)
target_link_libraries(audio_load_replay PRIVATE audio_load_check)
add_test(NAME fuzz.audio_load_corpus_replay COMMAND audio_load_replay ${FUZZ_DIR}/corpus)
set_tests_properties(fuzz.audio_load_corpus_replay PROPERTIES
  ENVIRONMENT "SDL_VIDEODRIVER=dummy;SDL_AUDIODRIVER=dummy;LSAN_OPTIONS=suppressions=${FUZZ_DIR}/lsan.supp"
  LABELS fuzz TIMEOUT 120)

if(ENABLE_FUZZ)
  add_executable(audio_load_fuzz ${FUZZ_DIR}/audio_load_fuzz.cpp)
  target_link_libraries(audio_load_fuzz PRIVATE audio_load_check)
  target_link_options(audio_load_fuzz PRIVATE -fsanitize=fuzzer)
  # The cover art readers (an ID3 tag, a Vorbis comment, an Ogg file's
  # first pages, base64; the first byte chooses), with the same flags:
  #   build-fuzz/bin/picture_fuzz -runs=10000000 -max_len=4096 /tmp/picture-corpus
  add_executable(picture_fuzz ${FUZZ_DIR}/picture_fuzz.cpp)
  target_link_libraries(picture_fuzz PRIVATE audio_load_check)
  target_link_options(picture_fuzz PRIVATE -fsanitize=fuzzer)
endif()

# Writes the Ogg Vorbis seeds (tests/fuzz/make_corpus.py --ogg-tool).
if(ENABLE_FUZZ)
  pkg_check_modules(FUZZ_VORBISENC IMPORTED_TARGET vorbisenc vorbis ogg)
  if(FUZZ_VORBISENC_FOUND)
    add_executable(make_ogg_seeds ${FUZZ_DIR}/make_ogg_seeds.cpp)
    target_link_libraries(make_ogg_seeds PRIVATE PkgConfig::FUZZ_VORBISENC)
  endif()
endif()
