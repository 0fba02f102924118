/*
 * Turns loosely typed JSON entries into TrackItem records and writes them back as JSON for the
 * host. An entry counts when its "id" is a string of 1 to 32 ASCII digits; the other members have
 * fallbacks, so a missing title or cover does not cost the item. A refused entry is skipped and
 * the list goes on without it.
 */
#include "catalog/track_item.h"

#include <cmath>

#include "catalog/json_fields.h"

namespace vel::soundcloud {
namespace {

// Seconds (any finite, non-negative JSON number) to whole milliseconds, saturating, truncated.
uint32_t duration_from_seconds(const json& entry) {
  auto it = entry.find("duration");
  if (it == entry.end() || !it->is_number()) return 0;
  double seconds = it->get<double>();
  if (!std::isfinite(seconds) || seconds < 0) return 0;
  double ms = seconds * 1000.0;
  // The product can lie far outside the range or even be infinite, and casting such a double to
  // uint32_t is undefined, so the limit is tested before the cast: 2147484 seconds gives
  // 2147484000 and is cut to 2147483647.
  if (!(ms < static_cast<double>(kMaxDurationMs))) return kMaxDurationMs;
  return static_cast<uint32_t>(ms);
}

}  // namespace

json TrackItem::to_json() const {
  return json{{"id", uri},         {"uri", uri},           {"title", title},       {"artist", artist},
              {"album", album},    {"uploader", uploader}, {"cover", cover},       {"permalink", permalink},
              {"duration_ms", duration_ms}};
}

bool is_soundcloud_number(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_track_uri(std::string_view text) {
  static constexpr std::string_view kPrefix = "soundcloud:tracks:";
  // The prefix has to be compared first: substr throws when its start lies past the end, and a
  // match proves that the text is long enough.
  return text.substr(0, kPrefix.size()) == kPrefix && is_soundcloud_number(text.substr(kPrefix.size()));
}

std::optional<TrackItem> entry_to_track_item(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto id = string_member(entry, "id");
  if (!id || !is_soundcloud_number(*id)) return std::nullopt;
  bool is_playlist = true_member(entry, "vel_playlist");

  TrackItem item;
  item.uri = std::string("soundcloud:") + (is_playlist ? "playlists:" : "tracks:") + *id;
  item.uploader = string_member(entry, "uploader").value_or("SoundCloud");
  item.title = string_member(entry, "title").value_or("Untitled");
  // Reads item.uploader, so the uploader must be filled in before this line.
  item.artist = string_member(entry, "artist").value_or(item.uploader);
  item.album = "SoundCloud \xC2\xB7 " + item.uploader;
  item.cover = string_member(entry, "vel_cover").value_or("");
  item.permalink = string_member(entry, "vel_permalink").value_or("");
  item.duration_ms = duration_from_seconds(entry);
  return item;
}

std::vector<TrackItem> build_track_items(const json& entries) {
  std::vector<TrackItem> items;
  if (!entries.is_array()) return items;
  for (const auto& entry : entries)
    if (auto item = entry_to_track_item(entry)) items.push_back(std::move(*item));
  return items;
}

json track_items_json(const std::vector<TrackItem>& items) {
  // Starts as an array so that an empty list is written as [] and not as null.
  json out = json::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

}  // namespace vel::soundcloud
