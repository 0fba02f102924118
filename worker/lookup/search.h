// The video search: one result record (`video`), the parsing of the site's search replies and results
// page into at most 32 such records, and the worker's search with its five-minute cache.
//
// Replies come from outside, so parsing is bounded everywhere: the JSON walk stops at depth 40 and
// after 50,001 values, the page scan after 128 occurrences of its marker, the list at 32 entries, and
// nothing larger than 5 MiB is read. The cache is shared by the video search and the music catalog; it
// is touched only under the worker lock, never during a request, and emptied whole when full.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "lookup/json_fields.h"
#include "protocol/error.h"
#include "protocol/event.h"

namespace mvw {

class worker;

// One search result; also the item of the "results" event.
struct video {
  bool CatalogMV = false;    // the music catalog vouches for it as an official music video (never written)
  std::string ChannelID;     // "channel_id" ("UC" and 22 characters), left out when empty
  bool ArtistBadge = false;  // "artist_badge": verified-artist badge, left out when false
  bool Verified = false;     // "verified": verified or verified-artist badge, left out when false
  std::string ID;            // "id": the 11-character video id
  std::string Title;         // "title"
  std::string Channel;       // "channel": the channel's display name, maybe empty
  std::string Duration;      // "duration": the length as displayed ("3:45")
  std::string Source;        // "source": "youtube:" and the id
};

// The JSON record of a result, keys in the order above.
Value videoRecord(const video& v);
// The "items" of a "results" event: null for no list, else an array of records.
Value videoList(const std::optional<std::vector<video>>& list);

// Exactly 11 ASCII letters, digits, "-" or "_".
bool validVideoID(std::string_view id);
// Exactly 24 bytes: "UC" and 22 ASCII letters, digits, "-" or "_".
bool validChannelID(std::string_view id);

// Reading the site's replies: the member `key` of an object (null when `v` is no object or lacks it),
// the value at a path of member names, and a value's text (empty when it is not text).
const ojson& jsonMember(const ojson& v, const char* key);
const ojson& jsonAt(const ojson& v, std::initializer_list<const char*> path);
std::string jsonString(const ojson& v);

// The display text of a text node: its non-empty "simpleText", else its "runs" texts joined.
std::string text(const ojson& node);
// Whole seconds of "m:ss" or "h:mm:ss" (signed whole numbers joined by ":"); 0 when unreadable.
int64_t durationSeconds(std::string_view duration);
// The channel id of one result object: its owner runs' browse ids, then its thumbnail link.
std::string ownerChannelID(const ojson& result);

inline constexpr size_t kMaxSearchEntries = 32;

// The entries of an API reply or a results page. A reply with no usable entry that does not read as
// an empty result fails with the lookup error "search_unavailable".
Error parseSearch(std::string_view reply, std::vector<video>& out);

// One cached answer.
struct searchEntry {
  std::vector<video> items;
  std::chrono::steady_clock::time_point until;
};
using SearchCache = std::map<std::string, searchEntry>;

inline constexpr auto kSearchCacheLife = std::chrono::minutes(5);

// The cached list under `key` while it is fresh at `now`; empty lists come back as no list at all.
// Called with the worker lock held.
bool cachedSearch(const SearchCache& cache, const std::string& key, std::chrono::steady_clock::time_point now,
                  std::optional<std::vector<video>>& out);
// Stores a copy of `items` under `key`, emptying the cache first when it holds `limit` entries or
// more. Called with the worker lock held.
void storeSearch(SearchCache& cache, size_t limit, const std::string& key, const std::vector<video>& items,
                 std::chrono::steady_clock::time_point now);

// The video search of one text: the cache, the API, then the results page. A fresh empty answer is an
// empty list, a cached one no list.
Error searchVideos(worker& w, const vel::ContextPtr& ctx, const std::string& query,
                   std::optional<std::vector<video>>& out);
// The API's video search request followed by `parseSearch`.
Error youtubeSearch(worker& w, const vel::ContextPtr& ctx, const std::string& text, std::vector<video>& out);
// The results-page search.
Error searchHTML(worker& w, const vel::ContextPtr& ctx, const std::string& query, std::vector<video>& out);

// The video search request body.
ojson searchBody(const std::string& text, const std::string& webVersion, const std::string& visitor);
// `s` escaped as a URL query component (space as "+").
std::string queryEscape(std::string_view s);

}  // namespace mvw
