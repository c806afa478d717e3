# The writer's test reads its files back with libsndfile itself.
target_link_libraries(audio_write_test PRIVATE PkgConfig::SNDFILE)
