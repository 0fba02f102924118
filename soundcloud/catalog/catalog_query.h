// Catalog queries: the paging rules of the catalog commands, the "results" event, the "saved_tracks"
// page, and `query_extractor`, the one way the service asks the extractor plug-in (through yt-dlp) for
// search results, playlists, links and, for playback, a track's formats.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_cache.h"
#include "catalog/ytdlp_runner.h"
#include "loop/events.h"
#include "loop/result.h"
#include "loop/service_config.h"

namespace vel::soundcloud {

inline constexpr uint32_t kPageSize = 20;
inline constexpr uint32_t kMaxLimit = 100;
inline constexpr uint64_t kMaxOffset = 2147483648ULL;  // offsets must stay below 2^31
inline constexpr size_t kMaxQueryBytes = 500;

// The values of one catalog command after the defaults and clamps.
struct CatalogRequest {
  std::string kind;   // the command's "cmd"
  json request_id;    // copied; null when absent
  uint64_t offset = 0;
  std::string query;
  std::string id;
  uint32_t limit = kPageSize;  // the command's own "limit" only for "playlist_tracks"
  bool refresh = false;

  // kind, query, id, offset and limit, each preceded by its length in bytes and a colon.
  std::string cache_key() const;
};

// Reads the command; fails with "command_invalid" or "page_invalid" when it cannot be served.
Result<CatalogRequest> read_catalog_request(const json& command);

// The 21 arguments of a catalog run for one extractor URL.
std::vector<std::string> extractor_arguments(const ServiceConfig& config, const std::string& extractor_url);

// "velsoundcloud:<kind>?query=...&resource=...&offset=...&limit=..." after the checks of the kind, the
// id and the query (for "resolve" the query is the checked link, serialised); a reason otherwise
// ("page_invalid", "track_invalid", "link_invalid", "query_invalid", "command_invalid").
Result<std::string> extractor_url(std::string_view kind, std::string_view query, std::string_view id, uint64_t offset,
                           uint64_t limit);

// Asks the plug-in. Completes with the parsed JSON value or a reason. Playback resolves a track with
// kind "play", query "", the track's uri as id, offset 0 and limit 20. `config` must outlive the wait.
asio::awaitable<Result<json>> query_extractor(const ServiceConfig& config, std::string kind, std::string query,
                                             std::string id, uint64_t offset, uint64_t limit,
                                             std::chrono::milliseconds time_limit = kYtdlpTimeLimit);

// The "results" event for the plug-in's value (which must hold an "entries" array of at most `limit`
// members), or "api_invalid_json" / "response_too_large".
Result<json> results_event(const CatalogRequest& request, const json& value);

// The "saved_tracks" page at the request's offset from the stored bookmarks.
json saved_tracks_event(const CatalogRequest& request, const std::vector<json>& bookmarks);

// One catalog command from start to answer: the checks, the bookmarks page or the cache and the
// plug-in. Writes nothing itself.
asio::awaitable<Result<json>> run_catalog_request(
    json command, std::shared_ptr<const ServiceConfig> config, std::shared_ptr<CatalogCache> cache,
    std::chrono::milliseconds time_limit = kYtdlpTimeLimit);

}  // namespace vel::soundcloud
