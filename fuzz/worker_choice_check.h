// The promises of the format choice that hold whatever metadata it was given.
#pragma once

#include "fuzz_check.h"
#include "resolve/choose.h"
#include "resolve/remote.h"

inline void check_choices(const mvw::selection& s) {
  for (int64_t quality : {360, 480, 720, 1080}) {
    mvw::choice c;
    if (mvw::choose(quality, s, c)) continue;
    const int64_t limit = quality == 1080 ? 480 : quality;  // other heights mean 480
    FUZZ_CHECK(mvw::validRemote(c.Video.URL));
    FUZZ_CHECK(c.Height > 0 && c.Height <= limit);
    if (c.DASH) FUZZ_CHECK(mvw::validRemote(c.Audio.URL));
  }
}
