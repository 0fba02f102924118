// A resolved video (`choice`), the choice cache and the lifetime of stream URLs.
//
// A choice is a plain value, copied and never shared. Choices resolved over the network go into the
// worker's choice cache under "source key/quality", so preparing the same video at the same quality
// again, while its stream URLs still live, needs no request. The cache is emptied whole when it is
// full, never pruned by age; local files are never cached.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "resolve/format.h"

namespace mvw {

using WallClock = std::chrono::system_clock;

struct choice {
  std::string VideoID;    // video id from the metadata; empty for a local file or a direct link
  std::string ChannelID;  // uploading channel's id
  std::string Title;      // video title
  std::string Author;     // uploader's name ("channel" in "ready")
  bool Live = false;      // live stream
  bool Official = false;  // set only by the official-video confirmation
  format Video;           // single stream, picture stream of a split choice, or the direct link
  format Audio;           // sound stream of a split choice
  bool DASH = false;      // picture and sound are the two streams Video and Audio
  std::string Local;      // resolved path of an SD-card file
  int64_t Height = 0;     // picture height, 0 when unknown
  int64_t Duration = 0;   // length in ms, 0 when unknown
  WallClock::time_point Expires{};  // stream URLs may be reused until then
  std::string Source;     // the source key the choice was resolved from
};

inline constexpr size_t kChoiceCacheLimit = 12;

using ChoiceCache = std::map<std::string, choice>;

// The cache key of a source key and the quality the command asked for: "%s/%d".
std::string choiceCacheKey(const std::string& sourceKey, int64_t quality);

// The cached choice under `key` when its stream URLs are still good at `now`.
const choice* cachedChoice(const ChoiceCache& cache, const std::string& key, WallClock::time_point now);

// Stores `c` under `key`; a cache that already holds the limit is emptied first (also when `key` is
// one of its entries).
void storeChoice(ChoiceCache& cache, const std::string& key, const choice& c);

// Until when stream URL `url` is reused: now plus 240 s, or earlier when its "expire" query parameter
// (Unix seconds) minus 90 s comes first.
WallClock::time_point expiry(const std::string& url, WallClock::time_point now = WallClock::now());

}  // namespace mvw
