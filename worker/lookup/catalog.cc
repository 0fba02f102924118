/*
 * Asks the music site's search for a query and reduces its deeply nested reply to records of
 * official music videos. musicCatalog looks in the worker's search cache first; on a miss it posts
 * the request, has parseMusicCatalog walk the reply, stores the list and reports a diagnostic. The
 * cache is shared state under the worker's mutex, which is held for the lookup and the store but
 * not during the request.
 */
#include "lookup/catalog.h"

#include <cstdio>
#include <set>

#include "lookup/official_text.h"
#include "lookup/sites.h"
#include "lookup/youtube.h"
#include "protocol/worker.h"
#include "utf8.h"

namespace mvw {
namespace {

constexpr int kMaxWalkDepth = 40;
constexpr size_t kMaxWalkValues = 50001;
constexpr size_t kCatalogCacheLimit = 12;
// Sent both in the request body and as an argument of the post, so one constant keeps the two
// equal.
constexpr const char* kMusicClientVersion = "1.20261020.10.00";

struct Walk {
  std::vector<video> entries;
  // An ID is added only with a complete entry, so a listing that lacks a field does not block a
  // fuller one later.
  std::set<std::string> taken;
  size_t visited = 0;

  void entry(const ojson& r) {
    const ojson& columns = jsonMember(r, "flexColumns");
    if (!columns.is_array() || columns.size() < 2) return;
    const ojson& first = jsonAt(columns[0], {"musicResponsiveListItemFlexColumnRenderer", "text"});
    const ojson& runs = jsonMember(first, "runs");
    if (!runs.is_array() || runs.empty()) return;
    const ojson& watch = jsonAt(runs[0], {"navigationEndpoint", "watchEndpoint"});
    const std::string id = jsonString(jsonMember(watch, "videoId"));
    const std::string kind = jsonString(
        jsonAt(watch, {"watchEndpointMusicSupportedConfigs", "watchEndpointMusicConfig", "musicVideoType"}));
    if (!validVideoID(id) || taken.count(id) || kind != "MUSIC_VIDEO_TYPE_OMV") return;
    video v;
    v.CatalogMV = true;
    v.ID = id;
    v.Source = "youtube:" + id;
    v.Title = text(first);
    const ojson& credits = jsonAt(columns[1], {"musicResponsiveListItemFlexColumnRenderer", "text", "runs"});
    if (credits.is_array()) {
      for (const auto& run : credits) {
        const std::string label = jsonString(jsonMember(run, "text"));
        const ojson& browse = jsonAt(run, {"navigationEndpoint", "browseEndpoint"});
        const std::string browseId = jsonString(jsonMember(browse, "browseId"));
        const std::string page = jsonString(
            jsonAt(browse, {"browseEndpointContextSupportedConfigs", "browseEndpointContextMusicConfig", "pageType"}));
        // The first artist page wins: with credits for Artist A and then Artist B, A's channel is
        // kept. Links to albums or user profiles fail the page test.
        if (v.ChannelID.empty() && validChannelID(browseId) && page == "MUSIC_PAGE_TYPE_ARTIST") {
          v.ChannelID = browseId;
          v.Channel = label;
        }
        // The colon tells a length from other numbers: "3:20" passes, "1.2M views" and "180" do
        // not. A later match replaces an earlier one.
        if (label.find(':') != std::string::npos && durationSeconds(label) > 0) v.Duration = label;
      }
    }
    if (v.Title.empty() || v.Channel.empty() || v.ChannelID.empty() || v.Duration.empty()) return;
    taken.insert(id);
    entries.push_back(std::move(v));
  }

  void walk(const ojson& v, int depth) {
    // Reaching a limit is no error: the walk returns what it has gathered so far.
    if (depth > kMaxWalkDepth || visited >= kMaxWalkValues || entries.size() >= kMaxSearchEntries) return;
    ++visited;
    if (v.is_object()) {
      const ojson& r = jsonMember(v, "musicResponsiveListItemRenderer");
      if (r.is_object()) entry(r);
      for (auto it = v.begin(); it != v.end(); ++it) {
        // entry() has already dealt with this subtree, so walking it again would only use up the
        // budget of visited values.
        if (it.key() != "musicResponsiveListItemRenderer") walk(it.value(), depth + 1);
      }
    } else if (v.is_array()) {
      for (const auto& item : v) walk(item, depth + 1);
    }
  }
};

}  // namespace

Error parseMusicCatalog(std::string_view reply, std::vector<video>& out) {
  ojson doc;
  if (!parseJson(reply, doc)) return Error("json: cannot read the music catalog reply");
  Walk w;
  w.walk(doc, 0);
  out = std::move(w.entries);
  return Error();
}

ojson catalogBody(const std::string& query, const std::string& visitor) {
  ojson client = {{"clientName", "WEB_REMIX"}, {"clientVersion", kMusicClientVersion}, {"hl", "en"}, {"gl", "US"}};
  if (!visitor.empty()) client["visitorData"] = visitor;
  return ojson{{"context", {{"client", client}}}, {"query", query}, {"params", "EgWKAQIQAWoKEAkQBRAKEAMQBA%3D%3D"}};
}

std::string catalogKey(const std::string& query) {
  // The zero byte is built by count, because a literal starting with one would convert to an empty
  // string.
  return std::string(1, '\0') + "catalog:" + lowerCase(std::string(vel::trim_unicode_whitespace(query)));
}

Error musicCatalog(worker& w, const vel::ContextPtr& ctx, const std::string& query,
                   std::optional<std::vector<video>>& out) {
  const std::string key = catalogKey(query);
  {
    std::lock_guard<std::mutex> lock(w.mu);
    if (cachedSearch(w.searchCache, key, std::chrono::steady_clock::now(), out)) return Error();
  }
  std::string reply;
  if (Error err = youtubePOSTBase(w, ctx, kMusicSiteOrigin, "search", catalogBody(query, identity(w).first), "67",
                                  kMusicClientVersion, kSearchUserAgent, reply)) {
    return err;
  }
  std::vector<video> list;
  const Error err = parseMusicCatalog(reply, list);
  // An empty list is stored too, but an unreadable reply is not, so the next call asks again.
  if (!err) {
    std::lock_guard<std::mutex> lock(w.mu);
    storeSearch(w.searchCache, kCatalogCacheLimit, key, list, std::chrono::steady_clock::now());
  }
  char line[96];
  std::snprintf(line, sizeof line, "YouTube Music catalog: official_video_entries=%zu success=%s", list.size(),
                err ? "false" : "true");
  w.diagnostic(line);
  if (err) return err;
  // A fresh reply without entries gives an engaged optional holding an empty list, unlike a cached
  // empty answer.
  out = std::move(list);
  return Error();
}

}  // namespace mvw
