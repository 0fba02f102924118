#include "lookup/search.h"

#include <cstdio>
#include <set>

#include "lookup/official_text.h"
#include "lookup/sites.h"
#include "lookup/youtube.h"
#include "protocol/worker.h"
#include "resolve/http_client.h"
#include "resolve/url.h"
#include "utf8.h"

namespace mvw {
namespace {

constexpr int kMaxWalkDepth = 40;
constexpr size_t kMaxWalkValues = 50001;
constexpr int kMaxPageMarkers = 128;
constexpr size_t kMinQuery = 2;
constexpr size_t kMaxQuery = 768;
constexpr size_t kVideoSearchCacheLimit = 8;
constexpr auto kApiLimit = std::chrono::seconds(8);
constexpr auto kPageLimit = std::chrono::seconds(2);

const char* const kQueryRefused = "Enter artist and song title";

bool idByte(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
}

// The keys of a result object that the entry maker reads, and how deep below the object it reads.
constexpr const char* kEntryKeys[] = {"videoId",        "title",          "lengthText",
                                      "thumbnailOverlays", "ownerText",   "longBylineText",
                                      "shortBylineText", "ownerBadges",  "channelThumbnailSupportedRenderers"};
constexpr size_t kEntryDepth = 6;

bool entryKey(std::string_view key) {
  for (const char* k : kEntryKeys) {
    if (key == k) return true;
  }
  return false;
}

// The state of one parse: entries, taken ids and flags.
struct Parse {
  std::vector<video> entries;
  std::set<std::string> taken;
  bool met = false;      // a "videoRenderer" object was met
  bool unknown = false;  // a layout we do not read
  bool message = false;  // a message instead of results
  bool empty = false;    // an explicitly empty result section

  void entry(const ojson& r) {
    if (entries.size() >= kMaxSearchEntries) return;
    const std::string id = jsonString(jsonMember(r, "videoId"));
    const std::string title = text(jsonMember(r, "title"));
    if (!validVideoID(id) || taken.count(id) || title.empty()) return;
    std::string duration = text(jsonMember(r, "lengthText"));
    if (duration.empty()) {
      const ojson& overlays = jsonMember(r, "thumbnailOverlays");
      if (overlays.is_array()) {
        for (const auto& o : overlays) {
          std::string t = text(jsonAt(o, {"thumbnailOverlayTimeStatusRenderer", "text"}));
          if (durationSeconds(t) > 0) {
            duration = std::move(t);
            break;
          }
        }
      }
    }
    if (duration.empty()) return;
    video v;
    v.ID = id;
    v.Title = title;
    v.Duration = duration;
    v.Channel = text(jsonMember(r, "ownerText"));
    if (v.Channel.empty()) v.Channel = text(jsonMember(r, "longBylineText"));
    taken.insert(id);
    const ojson& badges = jsonMember(r, "ownerBadges");
    if (badges.is_array()) {
      for (const auto& b : badges) {
        const ojson& style = jsonAt(b, {"metadataBadgeRenderer", "style"});
        if (style == "BADGE_STYLE_TYPE_VERIFIED_ARTIST") {
          v.ArtistBadge = true;
          v.Verified = true;
        } else if (style == "BADGE_STYLE_TYPE_VERIFIED") {
          v.Verified = true;
        }
      }
    }
    v.ChannelID = ownerChannelID(r);
    v.Source = "youtube:" + id;
    entries.push_back(std::move(v));
  }
};

// Builds the part of one result object that the entry maker reads (the members of kEntryKeys, at most
// kEntryDepth deep), from the events of the reading; everything else of the object is passed over.
class EntryBuilder {
 public:
  bool building() const { return !stack_.empty() || skip_ > 0; }
  // Begins with the result object itself.
  void begin() {
    root_ = ojson::object();
    stack_ = {&root_};
    slot_ = nullptr;
    skip_ = 0;
  }
  // The events while building; `open` and `close` for the brackets. True when the object is complete.
  void key(std::string& k) {
    if (skip_ > 0) return;
    ojson& obj = *stack_.back();
    slot_ = stack_.size() == 1 && !entryKey(k) ? nullptr : &obj[k];
  }
  void value(ojson&& v) {
    if (skip_ > 0) return;
    if (ojson* at = place()) *at = std::move(v);
  }
  void open(bool object) {
    if (skip_ > 0 || stack_.size() > kEntryDepth) {
      ++skip_;
      return;
    }
    ojson* at = place();
    if (at == nullptr) {
      ++skip_;
      return;
    }
    *at = object ? ojson::object() : ojson::array();
    stack_.push_back(at);
  }
  bool close() {
    if (skip_ > 0) {
      --skip_;
      return false;
    }
    stack_.pop_back();
    slot_ = nullptr;
    return stack_.empty();
  }
  const ojson& result() const { return root_; }
  void clear() { root_ = nullptr; }

 private:
  // Where the value that begins now goes: the member named by the last key, or the end of an array;
  // nothing for a member that is not read.
  ojson* place() {
    ojson& container = *stack_.back();
    if (container.is_array()) {
      container.push_back(nullptr);
      return &container.back();
    }
    ojson* at = slot_;
    slot_ = nullptr;
    return at;
  }

  ojson root_;
  std::vector<ojson*> stack_;  // the containers being built, the result object first
  ojson* slot_ = nullptr;      // the member whose value comes next
  int skip_ = 0;               // nesting depth of a value that is passed over
};

// The walk of a JSON reply, done on the events of one reading, without a tree: values deeper than 40
// are not visited, the walk stops once 50,001 values were visited; in a visited object, a
// "videoRenderer" member that is an object is met and made an entry, other known members set the
// flags, and every other member is walked.
class SearchWalk : public nlohmann::json_sax<ojson> {
 public:
  // `entryOnly`: the text is one result object on its own (from a results page), read only for its
  // entry (a text that is no object gives none).
  explicit SearchWalk(Parse& p, bool entryOnly = false) : out_(p), entryOnly_(entryOnly) {}

  bool null() override { return primitive(nullptr); }
  bool boolean(bool v) override { return primitive(v); }
  bool number_integer(number_integer_t v) override { return primitive(v); }
  bool number_unsigned(number_unsigned_t v) override { return primitive(v); }
  bool number_float(number_float_t v, const string_t&) override { return primitive(v); }
  bool string(string_t& v) override { return primitive(std::move(v)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (builder_.building()) {
      builder_.key(k);
      return true;
    }
    if (skip_ > 0) return true;
    Frame& f = frames_.back();
    f.key = k;
    if (f.walked) {
      if (k == "lockupViewModel" || k == "compactVideoRenderer" || k == "error" || k == "consentBumpV2Renderer") {
        out_.unknown = true;
      }
      if (k == "messageRenderer") out_.message = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    bool object = false;
    bool walked = false;    // visited by the walk (its members or elements may be)
    int depth = 0;          // its depth in the walk
    bool section = false;   // a section object of a visited object: an empty "contents" list counts
    bool contents = false;  // an array whose emptiness counts
    size_t items = 0;       // elements so far (arrays)
    std::string key;        // the member being read (objects)
  };

  // What the value that begins now is to the walk.
  enum class Role { passed, walked, renderer };

  Role role(bool isObject) {
    if (entryOnly_) return isObject && frames_.empty() && !builder_.building() ? Role::renderer : Role::passed;
    if (frames_.empty()) return visit(0) ? Role::walked : Role::passed;
    Frame& parent = frames_.back();
    if (!parent.object) ++parent.items;
    if (!parent.walked) return Role::passed;
    if (parent.object && parent.key == "videoRenderer") return isObject ? Role::renderer : Role::passed;
    return visit(parent.depth + 1) ? Role::walked : Role::passed;
  }
  bool visit(int depth) {
    if (depth > kMaxWalkDepth || visited_ >= kMaxWalkValues) return false;
    ++visited_;
    return true;
  }

  template <typename T>
  bool primitive(T&& v) {
    if (builder_.building()) {
      builder_.value(ojson(std::forward<T>(v)));
      return true;
    }
    if (skip_ > 0) return true;
    role(false);
    return true;
  }

  bool open(bool object) {
    if (builder_.building()) {
      builder_.open(object);
      return true;
    }
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    const Frame* parent = frames_.empty() ? nullptr : &frames_.back();
    // The checks on a visited object's members look one level further, whether or not the walk does.
    const bool section = object && parent && parent->object && parent->walked &&
                         (parent->key == "sectionListRenderer" || parent->key == "itemSectionRenderer");
    const bool contents = !object && parent && parent->object && parent->key == "contents" &&
                          (parent->section || frames_.size() == 1);
    const int depth = parent ? parent->depth + 1 : 0;
    switch (role(object)) {
      case Role::renderer:
        out_.met = true;
        if (out_.entries.size() < kMaxSearchEntries) {
          builder_.begin();
        } else {
          ++skip_;
        }
        return true;
      case Role::walked:
        push(object, true, depth, section, contents);
        return true;
      case Role::passed:
        if (section || contents) {
          push(object, false, depth, section, contents);
        } else {
          ++skip_;
        }
        return true;
    }
    return true;
  }

  void push(bool object, bool walked, int depth, bool section, bool contents) {
    Frame f;
    f.object = object;
    f.walked = walked;
    f.depth = depth;
    f.section = section;
    f.contents = contents;
    frames_.push_back(std::move(f));
  }

  bool close() {
    if (builder_.building()) {
      if (builder_.close()) {
        out_.entry(builder_.result());
        builder_.clear();
      }
      return true;
    }
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    const Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (f.contents && f.items == 0) out_.empty = true;
    return true;
  }

  Parse& out_;
  const bool entryOnly_;
  std::vector<Frame> frames_;  // the open containers the walk keeps track of
  int skip_ = 0;               // nesting depth of a value the walk passes over
  size_t visited_ = 0;
  EntryBuilder builder_;
};

Error unavailable() { return Error::lookup("search_unavailable", "YouTube search response unavailable"); }

bool space(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// The end (one past the matching "}") of the object that begins at `open`; npos when the bytes end first.
size_t balancedEnd(std::string_view s, size_t open) {
  int depth = 0;
  bool inString = false;
  for (size_t i = open; i < s.size(); ++i) {
    const char ch = s[i];
    if (inString) {
      if (ch == '\\') {
        ++i;
      } else if (ch == '"') {
        inString = false;
      }
      continue;
    }
    if (ch == '"') {
      inString = true;
    } else if (ch == '{') {
      ++depth;
    } else if (ch == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

Error scanPage(std::string_view page, std::vector<video>& out) {
  Parse p;
  const std::string_view marker = "\"videoRenderer\"";
  size_t pos = 0;
  for (int found = 0; found < kMaxPageMarkers && p.entries.size() < kMaxSearchEntries; ++found) {
    const size_t hit = page.find(marker, pos);
    if (hit == std::string_view::npos) break;
    pos = hit + marker.size();
    size_t i = pos;
    while (i < page.size() && space(page[i])) ++i;
    if (i >= page.size() || page[i] != ':') continue;
    ++i;
    while (i < page.size() && space(page[i])) ++i;
    if (i >= page.size() || page[i] != '{') continue;
    const size_t end = balancedEnd(page, i);
    if (end == std::string_view::npos) break;
    // The entry is made when the object closes, the last event of the slice, so only an object that
    // reads whole gives one.
    SearchWalk object(p, true);
    saxParseJson(page.substr(i, end - i), object);
    pos = end;
  }
  if (!p.entries.empty()) {
    out = std::move(p.entries);
    return Error();
  }
  auto has = [&](std::string_view s) { return page.find(s) != std::string_view::npos; };
  if (!has("videoRenderer") && !has("lockupViewModel") && has("ytInitialData") && has("messageRenderer")) {
    out.clear();
    return Error();
  }
  return unavailable();
}

// Queries that differ only in letter case share one key.
std::string lowerKey(const std::string& trimmed) { return lowerCase(trimmed); }

Error checkQuery(const std::string& trimmed) {
  if (trimmed.size() < kMinQuery || trimmed.size() > kMaxQuery) return Error(kQueryRefused);
  return Error();
}

}  // namespace

const ojson& jsonMember(const ojson& v, const char* key) {
  static const ojson kNone;
  if (!v.is_object()) return kNone;
  auto it = v.find(key);
  return it == v.end() ? kNone : *it;
}

const ojson& jsonAt(const ojson& v, std::initializer_list<const char*> path) {
  const ojson* cur = &v;
  for (const char* key : path) cur = &jsonMember(*cur, key);
  return *cur;
}

std::string jsonString(const ojson& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

Value videoRecord(const video& v) {
  Record r;
  if (!v.ChannelID.empty()) r.emplace_back("channel_id", v.ChannelID);
  if (v.ArtistBadge) r.emplace_back("artist_badge", true);
  if (v.Verified) r.emplace_back("verified", true);
  r.emplace_back("id", v.ID);
  r.emplace_back("title", v.Title);
  r.emplace_back("channel", v.Channel);
  r.emplace_back("duration", v.Duration);
  r.emplace_back("source", v.Source);
  return Value(std::move(r));
}

Value videoList(const std::optional<std::vector<video>>& list) {
  if (!list) return Value();
  Array items;
  for (const auto& v : *list) items.push_back(videoRecord(v));
  return Value(std::move(items));
}

bool validVideoID(std::string_view id) {
  if (id.size() != 11) return false;
  for (char ch : id) {
    if (!idByte(ch)) return false;
  }
  return true;
}

bool validChannelID(std::string_view id) {
  if (id.size() != 24 || id.substr(0, 2) != "UC") return false;
  for (char ch : id.substr(2)) {
    if (!idByte(ch)) return false;
  }
  return true;
}

std::string text(const ojson& node) {
  if (!node.is_object()) return "";
  const ojson& simple = jsonMember(node, "simpleText");
  if (simple.is_string() && !simple.get_ref<const std::string&>().empty()) return simple.get<std::string>();
  std::string out;
  const ojson& runs = jsonMember(node, "runs");
  if (runs.is_array()) {
    for (const auto& run : runs) out += jsonString(jsonMember(run, "text"));
  }
  return out;
}

int64_t durationSeconds(std::string_view duration) {
  int64_t total = 0;
  size_t start = 0;
  for (;;) {
    const size_t colon = duration.find(':', start);
    std::string_view piece = duration.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    bool negative = false;
    if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) {
      negative = piece[0] == '-';
      piece.remove_prefix(1);
    }
    if (piece.empty()) return 0;
    int64_t value = 0;
    for (char ch : piece) {
      if (ch < '0' || ch > '9') return 0;
      if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, ch - '0', &value)) return 0;
    }
    if (negative) value = -value;
    if (__builtin_mul_overflow(total, 60, &total) || __builtin_add_overflow(total, value, &total)) return 0;
    if (colon == std::string_view::npos) return total;
    start = colon + 1;
  }
}

std::string ownerChannelID(const ojson& r) {
  for (const char* key : {"ownerText", "longBylineText", "shortBylineText"}) {
    const ojson& runs = jsonAt(r, {key, "runs"});
    if (!runs.is_array()) continue;
    for (const auto& run : runs) {
      std::string id = jsonString(jsonAt(run, {"navigationEndpoint", "browseEndpoint", "browseId"}));
      if (validChannelID(id)) return id;
    }
  }
  std::string id = jsonString(jsonAt(r, {"channelThumbnailSupportedRenderers", "channelThumbnailWithLinkRenderer",
                                   "navigationEndpoint", "browseEndpoint", "browseId"}));
  return validChannelID(id) ? id : "";
}

Error parseSearch(std::string_view reply, std::vector<video>& out) {
  // One reading of the reply as events: no tree of it is ever built, only the small part of each
  // result object that becomes an entry.
  Parse p;
  SearchWalk walk(p);
  if (!saxParseJson(reply, walk)) return scanPage(reply, out);
  if (!p.entries.empty()) {
    out = std::move(p.entries);
    return Error();
  }
  if (!p.met && !p.unknown && (p.empty || p.message)) {
    out.clear();
    return Error();
  }
  return unavailable();
}

bool cachedSearch(const SearchCache& cache, const std::string& key, std::chrono::steady_clock::time_point now,
                  std::optional<std::vector<video>>& out) {
  auto it = cache.find(key);
  if (it == cache.end() || !(now < it->second.until)) return false;
  if (it->second.items.empty()) {
    out.reset();
  } else {
    out = it->second.items;
  }
  return true;
}

void storeSearch(SearchCache& cache, size_t limit, const std::string& key, const std::vector<video>& items,
                 std::chrono::steady_clock::time_point now) {
  if (cache.size() >= limit) cache.clear();
  cache[key] = searchEntry{items, now + kSearchCacheLife};
}

std::string queryEscape(std::string_view s) { return escapeUrl(s, true); }

ojson searchBody(const std::string& text, const std::string& webVersion, const std::string& visitor) {
  ojson client = {{"clientName", "WEB"}, {"clientVersion", webVersion}, {"hl", "vi"}, {"gl", "VN"}};
  if (!visitor.empty()) client["visitorData"] = visitor;
  return ojson{{"context", {{"client", client}}}, {"query", text}, {"params", "EgIQAQ%3D%3D"}};
}

Error youtubeSearch(worker& w, const vel::ContextPtr& ctx, const std::string& text, std::vector<video>& out) {
  auto [visitor, version] = identity(w);
  std::string reply;
  if (Error err = youtubePOSTBase(w, ctx, kVideoSiteOrigin, "search", searchBody(text, version, visitor), "1",
                                  version, kSearchUserAgent, reply)) {
    return err;
  }
  return parseSearch(reply, out);
}

Error searchHTML(worker& w, const vel::ContextPtr& ctx, const std::string& query, std::vector<video>& out) {
  const std::string q(vel::trim_unicode_whitespace(query));
  if (Error err = checkQuery(q)) return err;
  HttpRequest req;
  req.url = std::string(kVideoSiteOrigin) + "/results?search_query=" + queryEscape(q) + "&hl=vi";
  req.headers = {{"User-Agent", kSearchUserAgent}, {"Accept-Language", "vi-VN,vi;q=0.9,en;q=0.8"}};
  std::unique_ptr<HttpResponse> resp;
  if (Error err = w.client->send(ctx, req, resp)) return err;
  if (resp->status != 200) return Error("Video search unavailable; paste a link or choose SD video");
  std::string page;
  if (Error err = resp->readAll(page, kYouTubeReplyLimit, "Search response exceeded limit")) return err;
  captureIdentity(w, page);
  return parseSearch(page, out);
}

Error searchVideos(worker& w, const vel::ContextPtr& ctx, const std::string& query,
                   std::optional<std::vector<video>>& out) {
  const std::string q(vel::trim_unicode_whitespace(query));
  if (Error err = checkQuery(q)) return err;
  const std::string key = lowerKey(q);
  std::optional<std::vector<video>> hit;
  bool cached = false;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    cached = cachedSearch(w.searchCache, key, std::chrono::steady_clock::now(), hit);
  }
  if (cached) {
    w.diagnostic("YouTube search: cached results");
    out = std::move(hit);
    return Error();
  }
  const auto started = std::chrono::steady_clock::now();
  std::vector<video> list;
  auto api = vel::Context::with_timeout(ctx, kApiLimit);
  Error err = youtubeSearch(w, api, q, list);
  api->cancel();
  if (err && !ctx->done()) {
    auto page = vel::Context::with_timeout(ctx, kPageLimit);
    list.clear();
    err = searchHTML(w, page, q, list);
    page->cancel();
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  char line[96];
  std::snprintf(line, sizeof line, "YouTube search: %lldms results=%zu success=%s", static_cast<long long>(ms),
                err ? size_t{0} : list.size(), err ? "false" : "true");
  w.diagnostic(line);
  if (err) return err;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    storeSearch(w.searchCache, kVideoSearchCacheLimit, key, list, std::chrono::steady_clock::now());
  }
  out = std::move(list);
  return Error();
}

Error worker::search(const vel::ContextPtr& ctx, const std::string& query, Value& items) {
  std::optional<std::vector<video>> list;
  if (Error err = searchVideos(*this, ctx, query, list)) return err;
  items = videoList(list);
  return Error();
}

void worker::forgetSearch(const std::string& query) {
  const std::string key = lowerKey(std::string(vel::trim_unicode_whitespace(query)));
  std::lock_guard<std::mutex> lock(mu);
  searchCache.erase(key);
}

}  // namespace mvw
