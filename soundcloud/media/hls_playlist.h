// HLS playlist documents: a master playlist gives its variant URLs, a complete unencrypted media
// playlist its segments; everything else is refused with a reason.
//
// Written by hand: the service needs exactly these few rules (tags matched case-sensitively as prefixes,
// byte ranges that continue the previous segment of the same URL, init maps, limits on segments and
// total length) and no playlist library in the stack applies them. Every URL in a document is resolved
// against the playlist's URL and must pass the media allow-list.
//
// Limits that bound one document: 30000 segments, 48 hours in total, 600 s per segment, 8 MiB per byte
// range (the text itself is fetched with a 512 KiB limit).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/url.h"
#include "loop/result.h"
#include "media/media_client.h"

namespace vel::soundcloud {

struct InitMap {
  Url url;
  std::optional<ByteRange> range;
  // The same init map: equal URL text and equal ranges (both absent or both equal).
  bool same_as(const InitMap& other) const { return url.href() == other.url.href() && range == other.range; }
};

struct MediaSegment {
  Url url;
  double duration = 0;  // seconds, > 0 and <= 600
  std::optional<ByteRange> range;
  std::optional<InitMap> init_map;
};

struct Playlist {
  std::vector<Url> variants;            // a master playlist: non-empty, segments empty
  std::vector<MediaSegment> segments;   // a media playlist: non-empty, variants empty
};

inline constexpr size_t kMaxSegments = 30000;
inline constexpr double kMaxTotalSeconds = 172800;
inline constexpr double kMaxSegmentSeconds = 600;
inline constexpr uint64_t kMaxRangeLength = 8388608;

Result<Playlist> parse_playlist(std::string_view document, const Url& playlist_url);

// "NAME=VALUE,NAME2=\"quoted, value\"" -> pairs in order; pieces without '=' are dropped. Never fails.
std::vector<std::pair<std::string, std::string>> parse_hls_attributes(std::string_view text);

// The URL of a segment, a variant or an init map; "hls_invalid" or "media_url_invalid" otherwise.
Result<Url> resolve_segment_url(const Url& playlist_url, std::string_view text);

// "length[@offset]"; without '@' the offset is `default_offset`. nullopt ("hls_invalid") when malformed.
std::optional<ByteRange> parse_byte_range(std::string_view text, uint64_t default_offset);

}  // namespace vel::soundcloud
