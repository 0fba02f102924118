// Test fixture shared by the official-video tests: a search entry that every rule accepts for the
// song "Song" by "Artist A" (200 s), on the artist's own verified channel.
#pragma once

#include <string>

#include "lookup/search.h"

namespace mvw::fixture {

inline const std::string kChannel = "UCabcdefghijklmnopqrstuv";

inline video officialEntry(const std::string& id = "AAAAAAAAAA1",
                           const std::string& title = "Artist A - Song (Official Video)") {
  video v;
  v.ID = id;
  v.Source = "youtube:" + id;
  v.ChannelID = kChannel;
  v.Verified = true;
  v.Channel = "Artist A";
  v.Title = title;
  v.Duration = "3:20";
  return v;
}

}  // namespace mvw::fixture
