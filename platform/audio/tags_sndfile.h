// TSoundTag in libsndfile's numbers, for the reader and the writer.
#pragma once

#include <sndfile.h>

#include "platform/audio/tags.h"

inline constexpr int kSndfileStringIds[kSoundTagCount] = {
    SF_STR_TITLE, SF_STR_COPYRIGHT, SF_STR_SOFTWARE, SF_STR_ARTIST,       SF_STR_COMMENT,
    SF_STR_DATE,  SF_STR_ALBUM,     SF_STR_LICENSE,  SF_STR_TRACKNUMBER, SF_STR_GENRE,
};
