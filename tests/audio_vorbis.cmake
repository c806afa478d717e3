# The Ogg Vorbis loader test encodes its own input with libvorbisenc, which
# the program itself never needs.
if(TARGET audio_vorbis_test)
  pkg_check_modules(VORBISENC REQUIRED IMPORTED_TARGET vorbisenc vorbis ogg)
  target_link_libraries(audio_vorbis_test PRIVATE PkgConfig::VORBISENC)
endif()
