/*
 * Turns one JSON catalog command into a "results" event or a failure reason. The command is read
 * and checked first; "saved_tracks" is then answered from the bookmarks file, and other kinds go
 * through the cache and, on a miss, through yt-dlp with a URL that carries the request. The output
 * is parsed and shaped into the event, and only a successful event is stored. Failures travel back
 * as Result reasons, so each step returns early. The cache and the configuration are passed in; no
 * state is kept here.
 */
#include "catalog/catalog_query.h"

#include <algorithm>

#include "catalog/hosts.h"
#include "catalog/json_fields.h"
#include "catalog/track_item.h"
#include "catalog/url.h"
#include "extras/bookmarks.h"
#include "loop/command_line.h"
#include "utf8.h"

namespace vel::soundcloud {
namespace {

// A JSON number without fraction or exponent that is not negative; anything else counts as 0.
uint64_t count_member(const json& command, const char* key) {
  // A malformed offset such as "40" or 20.5 therefore reads as the first page, while a malformed
  // limit reads as 0, which the clamp raises to 1.
  return non_negative_integer_member(command, key).value_or(0);
}

// Offsets are whole pages: 40 passes and 30 does not. The largest one accepted is 2147483640, the
// last multiple of 20 below 2^31.
bool page_offset_ok(uint64_t offset) { return offset < kMaxOffset && offset % kPageSize == 0; }

// The resource of a "play" or "playlist_tracks" id: the digits after "soundcloud:<kind>:".
std::optional<std::string> resource_of(std::string_view id, std::string_view prefix) {
  // An id shorter than the prefix yields a shorter view here and simply compares unequal. After
  // this test the id is at least as long as the prefix, so the next substr cannot throw.
  if (id.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view digits = id.substr(prefix.size());
  if (!is_soundcloud_number(digits)) return std::nullopt;
  return std::string(digits);
}

}  // namespace

// request_id and refresh stay out of the key, because neither changes what the extractor is asked
// for.
std::string CatalogRequest::cache_key() const {
  // Each part is preceded by its length, so no two requests share a key whatever bytes their texts
  // hold (a separator character could stand inside a query or an id).
  std::string key;
  for (const std::string& part : {kind, query, id, std::to_string(offset), std::to_string(limit)}) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  }
  return key;
}

Result<CatalogRequest> read_catalog_request(const json& command) {
  auto kind = string_member(command, "cmd");
  if (!kind) return Failure{"command_invalid"};
  CatalogRequest request;
  request.kind = std::move(*kind);
  request.request_id = member_or_null(command, "request_id");
  request.offset = count_member(command, "offset");
  // Later sums such as offset + limit rely on this bound and cannot overflow 64 bits.
  if (!page_offset_ok(request.offset)) return Failure{"page_invalid"};
  // A missing or non-string text becomes empty instead of failing here. Whether an empty id is
  // acceptable depends on the kind and is decided in extractor_url.
  request.query = string_member(command, "query").value_or("");
  request.id = string_member(command, "id").value_or("");
  // Without a "limit" the default of 20 stays, whereas a present but unusable one becomes 1.
  if (request.kind == "playlist_tracks" && command.contains("limit")) {
    uint64_t limit = count_member(command, "limit");
    // The clamp works on 64 bits before the value is narrowed: 4294967297 gives 100, where
    // narrowing first would have given 1.
    request.limit = static_cast<uint32_t>(std::clamp<uint64_t>(limit, 1, kMaxLimit));
  }
  request.refresh = true_member(command, "refresh");
  return request;
}

std::vector<std::string> extractor_arguments(const ServiceConfig& config, const std::string& url) {
  // Order matters: --no-plugin-dirs clears the search list, and the --plugin-dirs after it adds
  // back the configured directory alone. The "--" before the URL ends the options, so the URL
  // cannot be taken for one.
  return {"--ignore-config",
          "--no-plugin-dirs",
          "--plugin-dirs",
          lossy_utf8_per_subpart(config.plugin_dir),
          "--cache-dir",
          lossy_utf8_per_subpart(config.cache_dir),
          "--no-warnings",
          "--no-progress",
          "--socket-timeout",
          "12",
          "--retries",
          "1",
          "--extractor-retries",
          "1",
          "--extractor-args",
          "soundcloud:formats=hls_aac,hls_mp3",
          "--skip-download",
          "--flat-playlist",
          "--dump-single-json",
          "--",
          url};
}

Result<std::string> extractor_url(std::string_view kind, std::string_view query, std::string_view id,
                                  uint64_t offset, uint64_t limit) {
  // Checked again although read_catalog_request did so, because playback calls query_extractor
  // directly.
  if (limit < 1 || limit > kMaxLimit || !page_offset_ok(offset)) return Failure{"page_invalid"};
  std::string resource;
  std::string query_text(query);
  if (kind == "play" || kind == "playlist_tracks") {
    // The prefix has to fit the kind, so a track id given to "playlist_tracks" fails. Other kinds
    // ignore the id and send an empty resource.
    auto digits = resource_of(id, kind == "play" ? "soundcloud:tracks:" : "soundcloud:playlists:");
    if (!digits) return Failure{"track_invalid"};
    resource = *digits;
  }
  if (kind == "resolve") {
    // The length is tested before parsing, so an overlong link is reported as "link_invalid", not
    // "query_invalid".
    auto link = query.size() <= kMaxQueryBytes ? parse_url(query) : std::nullopt;
    if (!link || !is_link_url(*link)) return Failure{"link_invalid"};
    // The plug-in gets the link as it was checked, in its serialised form: another URL parser may
    // read the raw text differently ("https://soundcloud.com\@evil.com/x" has the host evil.com for
    // some, soundcloud.com for us).
    query_text = link->href();
  } else if (query.size() > kMaxQueryBytes) {
    return Failure{"query_invalid"};
  }
  std::string base = "velsoundcloud:" + std::string(kind);
  if (!parse_url(base)) return Failure{"command_invalid"};
  // Encoding keeps the pairs apart: an "&" inside the query becomes %26 and cannot begin another
  // pair.
  return base + "?" +
         form_urlencode_pairs({{"query", query_text},
                               {"resource", resource},
                               {"offset", std::to_string(offset)},
                               {"limit", std::to_string(limit)}});
}

// The texts are taken by value so that they live in the coroutine frame while yt-dlp runs.
asio::awaitable<Result<json>> query_extractor(const ServiceConfig& config, std::string kind, std::string query,
                                              std::string id, uint64_t offset, uint64_t limit,
                                              std::chrono::milliseconds time_limit) {
  Result<std::string> url = extractor_url(kind, query, id, offset, limit);
  if (!url.ok()) co_return url.failure();
  Result<std::string> run =
      co_await run_ytdlp(config, extractor_arguments(config, *url), kYtdlpQueryOutputLimit, time_limit);
  if (!run.ok()) co_return run.failure();
  // One JSON value with white space around it at most, nested less than 128 deep, valid UTF-8.
  std::optional<json> value = parse_command(*run);
  if (!value) co_return Failure{"api_invalid_json"};
  co_return std::move(*value);
}

Result<json> results_event(const CatalogRequest& request, const json& value) {
  auto entries = value.is_object() ? value.find("entries") : value.end();
  if (!value.is_object() || entries == value.end() || !entries->is_array()) return Failure{"api_invalid_json"};
  // The raw members are counted, before build_track_items leaves out unusable ones: 21 entries
  // fail at a limit of 20 even if one track would remain.
  if (entries->size() > request.limit) return Failure{"response_too_large"};
  auto kind = value.find("vel_kind");
  auto next = non_negative_integer_member(value, "vel_next_offset");
  // A missing or unusable next offset falls back to offset + limit, so offset 20 with limit 20
  // gives 40; a 0 from the plug-in is kept. The total is passed on whatever its type.
  return json{
      {"event", "results"},
      {"kind", kind != value.end() && kind->is_string() ? *kind : json(request.kind)},
      {"request_id", request.request_id},
      {"offset", request.offset},
      {"next_offset", next.value_or(request.offset + request.limit)},
      {"total", member_or_null(value, "vel_total")},
      {"items", track_items_json(build_track_items(*entries))},
      {"has_next", true_member(value, "vel_has_next")},
  };
}

json saved_tracks_event(const CatalogRequest& request, const std::vector<json>& bookmarks) {
  json items = json::array();
  const uint64_t n = bookmarks.size();
  // With 45 bookmarks, offset 40 copies indexes 40 to 44; an offset past the end copies nothing
  // and is not an error.
  for (uint64_t i = request.offset; i < n && i < request.offset + kPageSize; ++i) items.push_back(bookmarks[i]);
  return json{{"event", "results"},
              {"kind", request.kind},
              {"request_id", request.request_id},
              {"offset", request.offset},
              {"next_offset", request.offset + kPageSize},
              {"items", std::move(items)},
              {"has_next", request.offset + kPageSize < n}};
}

// The shared pointers are held by value, which keeps the configuration alive across the wait, as
// query_extractor requires.
asio::awaitable<Result<json>> run_catalog_request(json command, std::shared_ptr<const ServiceConfig> config,
                                                  std::shared_ptr<CatalogCache> cache,
                                                  std::chrono::milliseconds time_limit) {
  Result<CatalogRequest> read = read_catalog_request(command);
  if (!read.ok()) co_return read.failure();
  const CatalogRequest& request = *read;
  // Bookmarks are loaded for each request and bypass the cache.
  if (request.kind == "saved_tracks")
    co_return saved_tracks_event(request, load_bookmarks_from(config->bookmarks_path));
  const std::string key = request.cache_key();
  // The stored event holds the request_id of the request that filled the entry, so it is replaced
  // by the caller's own.
  if (auto hit = cache->lookup(key, request.refresh, CatalogCache::Clock::now())) {
    (*hit)["request_id"] = request.request_id;
    co_return std::move(*hit);
  }
  Result<json> answer = co_await query_extractor(*config, request.kind, request.query, request.id, request.offset,
                                                 request.limit, time_limit);
  if (!answer.ok()) co_return answer.failure();
  Result<json> event = results_event(request, *answer);
  // A failure is not stored, so the next equal request asks again. The clock is read afresh
  // because the run may have taken seconds.
  if (event.ok()) cache->store(key, *event, CatalogCache::Clock::now());
  co_return event;
}

}  // namespace vel::soundcloud
