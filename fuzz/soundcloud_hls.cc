// HLS playlists as the media hosts serve them, through the parser and the choice of the segment a
// seek starts at. What the parser accepts must hold to its limits: only allowed media addresses,
// segment lengths in (0, 600] s, at most 30000 segments and 48 hours, byte ranges of at most 8 MiB
// that do not wrap.
#include <cmath>

#include "catalog/hosts.h"
#include "fuzz_check.h"
#include "media/hls_playlist.h"
#include "playback/playback_session.h"

using namespace vel::soundcloud;

namespace {

void check_range(const std::optional<ByteRange>& range) {
  if (!range) return;
  FUZZ_CHECK(range->length >= 1 && range->length <= kMaxRangeLength);
  FUZZ_CHECK(range->offset <= UINT64_MAX - range->length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kPlaylistLimit) return 0;  // the fetch refuses a larger document
  static const Url kWhere = *parse_url("https://cf-hls-media.sndcdn.com/playlist/abc/0/30/a.m3u8?Policy=x");
  const Result<Playlist> result = parse_playlist(fuzz_text(data, size), kWhere);
  if (!result.ok()) return 0;
  FUZZ_CHECK(result->variants.empty() != result->segments.empty());
  for (const Url& v : result->variants) FUZZ_CHECK(is_media_url(v));
  FUZZ_CHECK(result->segments.size() <= kMaxSegments);
  double total = 0;
  for (const MediaSegment& s : result->segments) {
    FUZZ_CHECK(is_media_url(s.url));
    FUZZ_CHECK(s.duration > 0 && s.duration <= kMaxSegmentSeconds);
    total += s.duration;
    check_range(s.range);
    if (s.init_map) {
      FUZZ_CHECK(is_media_url(s.init_map->url));
      check_range(s.init_map->range);
    }
  }
  FUZZ_CHECK(total <= kMaxTotalSeconds);
  if (!result->segments.empty()) {
    for (uint32_t position : {0u, 1u, 29999u, 30000u, 86400000u, UINT32_MAX}) {
      const auto start = select_start_segment(result->segments, position);
      if (start) {
        FUZZ_CHECK(start->index < result->segments.size());
        FUZZ_CHECK(start->skip_seconds >= 0 && start->skip_seconds <= result->segments[start->index].duration + 1e-6);
      }
    }
    FUZZ_CHECK(select_start_segment(result->segments, 0).has_value());
  }
  return 0;
}
