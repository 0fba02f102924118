/*
 * Turns one catalog command into a "results" event or a single reason word. The command is first
 * read into a request; saved tracks are then answered from the bookmarks, while other kinds go to
 * the cache and, on a miss, through yt-dlp, whose JSON is checked and reshaped into the event.
 * Each step passes on either a value or a reason, and the first reason ends the request. The cache
 * is the state that lasts between requests, and it receives successful events only.
 */
#include "catalog_query.h"

#include <algorithm>

#include "bookmarks.h"
#include "command_line.h"
#include "hosts.h"
#include "json_fields.h"
#include "track_item.h"
#include "url.h"
#include "utf8.h"

namespace vel::soundcloud {
namespace {

// A JSON number without fraction or exponent that is not negative; anything else counts as 0.
uint64_t count_member(const json& command, const char* key) {
  return non_negative_integer_member(command, key).value_or(0);
}

// The upper bound is exclusive and the offset must fall on a page boundary. An offset that counted
// as 0 therefore means the first page.
bool page_offset_ok(uint64_t offset) { return offset < kMaxOffset && offset % kPageSize == 0; }

// The resource of a "play" or "playlist_tracks" id: the digits after "soundcloud:<kind>:".
std::optional<std::string> resource_of(std::string_view id, std::string_view prefix) {
  // substr shortens the count for an id shorter than the prefix, so such an id simply fails to
  // match. Once the prefix has matched, the substr below cannot start past the end.
  if (id.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view digits = id.substr(prefix.size());
  if (!is_soundcloud_number(digits)) return std::nullopt;
  return std::string(digits);
}

}  // namespace

// For kind "search", query "a:b", an empty id, offset 0 and limit 50 the key is
// "6:search3:a:b0:1:02:50". request_id and refresh are left out, so the same question asked under
// another request id finds the same entry.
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

// Reports only a bad command or a bad offset; ids, links and query length are checked later by
// extractor_url. When a reason is set the request is only partly filled, so callers must test the
// reason first.
CatalogRequestRead read_catalog_request(const json& command) {
  CatalogRequestRead read;
  auto cmd = command.is_object() ? command.find("cmd") : command.end();
  if (!command.is_object() || cmd == command.end() || !cmd->is_string()) {
    read.reason = "command_invalid";
    return read;
  }
  CatalogRequest& request = read.request;
  request.kind = cmd->get<std::string>();
  request.request_id = member_or_null(command, "request_id");
  request.offset = count_member(command, "offset");
  if (!page_offset_ok(request.offset)) {
    read.reason = "page_invalid";
    return read;
  }
  request.query = string_member(command, "query").value_or("");
  request.id = string_member(command, "id").value_or("");
  if (request.kind == "playlist_tracks" && command.contains("limit")) {
    // An out-of-range limit is corrected where a bad offset is rejected: 0 or a non-number becomes
    // 1. Clamping happens in 64 bits before the cast, so 4294967297 becomes kMaxLimit and does not
    // wrap to 1.
    uint64_t limit = count_member(command, "limit");
    request.limit = static_cast<uint32_t>(std::clamp<uint64_t>(limit, 1, kMaxLimit));
  }
  request.refresh = true_member(command, "refresh");
  return read;
}

// The order matters in two places: the plug-in directories are cleared before ours is added, and
// "--" comes last so that the URL cannot be taken for an option. Silencing warnings also keeps
// their text out of standard error, where reason_from_stderr would match a stray "403" or "429".
std::vector<std::string> extractor_arguments(const ServiceConfig& config, const std::string& url) {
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

// Fills either the URL or the reason. The checks run in a fixed order (page, id, link or query,
// kind), so a request with several faults reports the first of these.
ExtractorUrl extractor_url(std::string_view kind, std::string_view query, std::string_view id, uint64_t offset,
                           uint64_t limit) {
  ExtractorUrl out;
  // These arrive as plain values that need not have passed through read_catalog_request, so the
  // page rules are applied again here.
  if (limit < 1 || limit > kMaxLimit || !page_offset_ok(offset)) {
    out.reason = "page_invalid";
    return out;
  }
  std::string resource;
  std::string query_text(query);
  if (kind == "play" || kind == "playlist_tracks") {
    auto digits = resource_of(id, kind == "play" ? "soundcloud:tracks:" : "soundcloud:playlists:");
    if (!digits) {
      out.reason = "track_invalid";
      return out;
    }
    resource = *digits;
  }
  if (kind == "resolve") {
    // The length is tested before parsing, so an over-long link is never parsed and is reported as
    // "link_invalid", not "query_invalid".
    auto link = query.size() <= kMaxQueryBytes ? parse_url(query) : std::nullopt;
    if (!link || !is_link_url(*link)) {
      out.reason = "link_invalid";
      return out;
    }
    // The plug-in gets the link as it was checked, in its serialised form: another URL parser may
    // read the raw text differently ("https://soundcloud.com\@evil.com/x" has the host evil.com for
    // some, soundcloud.com for us).
    query_text = link->href();
  } else if (query.size() > kMaxQueryBytes) {
    out.reason = "query_invalid";
    return out;
  }
  // The kind comes from the command and is placed in the URL unescaped, so the base must parse by
  // itself before the encoded members are added.
  std::string base = "velsoundcloud:" + std::string(kind);
  if (!parse_url(base)) {
    out.reason = "command_invalid";
    return out;
  }
  out.url = base + "?" +
            form_urlencode_pairs({{"query", query_text},
                                  {"resource", resource},
                                  {"offset", std::to_string(offset)},
                                  {"limit", std::to_string(limit)}});
  return out;
}

// The texts are taken by value because they must survive the suspension while yt-dlp runs. The
// configuration is a reference, so the caller has to keep it alive until completion. A request
// that extractor_url refuses never starts a child.
asio::awaitable<QueryResult> query_extractor(const ServiceConfig& config, std::string kind, std::string query,
                                             std::string id, uint64_t offset, uint64_t limit,
                                             std::chrono::milliseconds time_limit) {
  QueryResult result;
  ExtractorUrl url = extractor_url(kind, query, id, offset, limit);
  if (!url.reason.empty()) {
    result.reason = url.reason;
    co_return result;
  }
  YtdlpResult run = co_await run_ytdlp(config, extractor_arguments(config, url.url), kYtdlpQueryOutputLimit,
                                       time_limit);
  if (!run.ok) {
    result.reason = run.reason;
    co_return result;
  }
  // One JSON value with white space around it at most, nested less than 128 deep, valid UTF-8.
  result.value = parse_command(run.output);
  if (!result.value) result.reason = "api_invalid_json";
  co_return result;
}

JsonOrReason results_event(const CatalogRequest& request, const json& value) {
  JsonOrReason out;
  auto entries = value.is_object() ? value.find("entries") : value.end();
  if (!value.is_object() || entries == value.end() || !entries->is_array()) {
    out.reason = "api_invalid_json";
    return out;
  }
  // Too many entries fail the whole answer; it is not cut to the limit, which would hide that the
  // page is not the one asked for.
  if (entries->size() > request.limit) {
    out.reason = "response_too_large";
    return out;
  }
  auto kind = value.find("vel_kind");
  auto next = non_negative_integer_member(value, "vel_next_offset");
  // The plug-in's own kind and next offset win when they have the right type. Otherwise the
  // request supplies them: offset 0 with limit 10 gives a next offset of 10.
  out.value = json{
      {"event", "results"},
      {"kind", kind != value.end() && kind->is_string() ? *kind : json(request.kind)},
      {"request_id", request.request_id},
      {"offset", request.offset},
      {"next_offset", next.value_or(request.offset + request.limit)},
      {"total", member_or_null(value, "vel_total")},
      {"items", track_items_json(build_track_items(*entries))},
      {"has_next", true_member(value, "vel_has_next")},
  };
  return out;
}

// Pages by kPageSize, whatever limit the request holds. With one bookmark more than a page, offset
// 0 gives a full page and has_next true, and offset kPageSize gives the last one and has_next
// false. An offset past the end gives no items.
json saved_tracks_event(const CatalogRequest& request, const std::vector<json>& bookmarks) {
  json items = json::array();
  const uint64_t n = bookmarks.size();
  for (uint64_t i = request.offset; i < n && i < request.offset + kPageSize; ++i) items.push_back(bookmarks[i]);
  return json{{"event", "results"},
              {"kind", request.kind},
              {"request_id", request.request_id},
              {"offset", request.offset},
              {"next_offset", request.offset + kPageSize},
              {"items", std::move(items)},
              {"has_next", request.offset + kPageSize < n}};
}

// The command and both shared pointers are held by value, so the configuration and the cache stay
// alive across the wait for yt-dlp even if the caller lets go of them.
asio::awaitable<JsonOrReason> run_catalog_request(json command, std::shared_ptr<const ServiceConfig> config,
                                                  std::shared_ptr<CatalogCache> cache,
                                                  std::chrono::milliseconds time_limit) {
  JsonOrReason out;
  CatalogRequestRead read = read_catalog_request(command);
  if (!read.reason.empty()) {
    out.reason = read.reason;
    co_return out;
  }
  const CatalogRequest& request = read.request;
  // Answered before the cache is consulted, so each request reads the bookmarks afresh and a
  // change to them shows at once.
  if (request.kind == "saved_tracks") {
    out.value = saved_tracks_event(request, load_bookmarks());
    co_return out;
  }
  const std::string key = request.cache_key();
  // A stored event carries the request_id of the request that produced it, so a hit must be given
  // the current one before it is returned.
  if (auto hit = cache->lookup(key, request.refresh, CatalogCache::Clock::now())) {
    (*hit)["request_id"] = request.request_id;
    out.value = std::move(*hit);
    co_return out;
  }
  QueryResult query = co_await query_extractor(*config, request.kind, request.query, request.id, request.offset,
                                               request.limit, time_limit);
  if (!query.value) {
    out.reason = query.reason;
    co_return out;
  }
  out = results_event(request, *query.value);
  // Failures are not stored, so the next identical request tries again. The clock is read after
  // the run, so the entry's age counts from the answer and not from the request.
  if (out.value) cache->store(key, *out.value, CatalogCache::Clock::now());
  co_return out;
}

}  // namespace vel::soundcloud
