// One track or playlist as the host sees it: the items of "results" pages and the records of the
// bookmarks file share this shape, so a page of bookmarks reads like a page of search results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vel::soundcloud {

using json = nlohmann::json;

struct TrackItem {
  std::string uri;  // "soundcloud:tracks:<digits>" or "soundcloud:playlists:<digits>"; also the "id"
  std::string title;
  std::string artist;
  std::string album;
  std::string uploader;
  std::string cover;
  std::string permalink;
  uint32_t duration_ms = 0;  // 0 to 2147483647

  json to_json() const;
};

inline constexpr uint32_t kMaxDurationMs = 2147483647;

// 1 to 32 ASCII digits, nothing else: the form of a SoundCloud number.
bool is_soundcloud_number(std::string_view text);
// "soundcloud:tracks:" followed by a SoundCloud number.
bool is_track_uri(std::string_view text);

// The item for one entry of the plug-in's "entries", or nothing when its "id" is not a SoundCloud
// number given as a string.
std::optional<TrackItem> entry_to_track_item(const json& entry);

// The items of the entries that `entry_to_track_item` accepts, in order.
std::vector<TrackItem> build_track_items(const json& entries);

json track_items_json(const std::vector<TrackItem>& items);

}  // namespace vel::soundcloud
