#include "lookup/youtube.h"

#include <cmath>
#include <cstdlib>

#include "lookup/sites.h"
#include "protocol/worker.h"
#include "resolve/ascii.h"
#include "resolve/http_client.h"
#include "resolve/remote.h"
#include "resolve/url.h"

namespace mvw {
namespace {

constexpr size_t kIdentityMax = 511;
constexpr size_t kWebVersionMax = 47;

// Every byte printable ASCII other than space, 1 to `max` bytes: safe to send back as a header value.
bool visibleAscii(std::string_view v, size_t max) {
  if (v.empty() || v.size() > max) return false;
  for (unsigned char c : v) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

// The value after the first `"key":"`, up to the next double quote; nullopt without the marker.
std::optional<std::string_view> markerValue(std::string_view raw, std::string_view key) {
  std::string marker = "\"" + std::string(key) + "\":\"";
  size_t at = raw.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  size_t start = at + marker.size();
  size_t end = raw.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return raw.substr(start, end - start);
}

// True for a decimal floating-point text: an optional sign, digits with an optional fraction (at least
// one digit in all), and an optional exponent. No white space, no hexadecimal form, no "inf" or "nan".
bool decimalNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// True when the raw query names parameter "n" at all, even with an empty value.
bool hasParamN(std::string_view rawQuery) {
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    auto key = unescapeUrl(pair.substr(0, pair.find('=')), true);
    if (key && *key == "n") return true;
  }
  return false;
}

const Binding<youtubeFormat> kFormatKeys[] = {
    {"url", [](const ojson& v, youtubeFormat& f) { return readString(v, f.URL); }},
    {"mimeType", [](const ojson& v, youtubeFormat& f) { return readString(v, f.Mime); }},
    {"itag", [](const ojson& v, youtubeFormat& f) { return readInt(v, f.ID); }},
    {"height", [](const ojson& v, youtubeFormat& f) { return readInt(v, f.Height); }},
    {"fps", [](const ojson& v, youtubeFormat& f) { return readDouble(v, f.FPS); }},
    {"audioSampleRate", [](const ojson& v, youtubeFormat& f) { return readString(v, f.Rate); }},
    {"bitrate", [](const ojson& v, youtubeFormat& f) { return readInt(v, f.Bitrate); }},
    {"contentLength", [](const ojson& v, youtubeFormat& f) { return readString(v, f.Size); }},
    {"audioTrack",
     [](const ojson& v, youtubeFormat& f) {
       static const Binding<youtubeFormat> kKeys[] = {
           {"audioIsDefault", [](const ojson& x, youtubeFormat& g) { return readBool(x, g.Track); }}};
       return readObject(v, f, kKeys);
     }},
};

bool readFormatList(const ojson& v, std::vector<youtubeFormat>& out) {
  return readList(v, out, kFormatKeys);
}

const Binding<PlayerReply> kStatusKeys[] = {
    {"status", [](const ojson& v, PlayerReply& r) { return readString(v, r.status); }}};
const Binding<PlayerReply> kDetailKeys[] = {
    {"lengthSeconds", [](const ojson& v, PlayerReply& r) { return readString(v, r.lengthSeconds); }},
    {"title", [](const ojson& v, PlayerReply& r) { return readString(v, r.title); }},
    {"videoId", [](const ojson& v, PlayerReply& r) { return readString(v, r.videoId); }},
    {"channelId", [](const ojson& v, PlayerReply& r) { return readString(v, r.channelId); }},
    {"author", [](const ojson& v, PlayerReply& r) { return readString(v, r.author); }},
    {"isLiveContent", [](const ojson& v, PlayerReply& r) { return readBool(v, r.live); }},
};
const Binding<PlayerReply> kStreamingKeys[] = {
    {"adaptiveFormats", [](const ojson& v, PlayerReply& r) { return readFormatList(v, r.adaptive); }},
    {"formats", [](const ojson& v, PlayerReply& r) { return readFormatList(v, r.muxed); }},
};
const Binding<PlayerReply> kReplyKeys[] = {
    {"playabilityStatus", [](const ojson& v, PlayerReply& r) { return readObject(v, r, kStatusKeys); }},
    {"videoDetails", [](const ojson& v, PlayerReply& r) { return readObject(v, r, kDetailKeys); }},
    {"streamingData", [](const ojson& v, PlayerReply& r) { return readObject(v, r, kStreamingKeys); }},
};

// Reads "responseContext"."visitorData" from the events of a reply, by the rules of `readObject`:
// keys matched exactly or without regard to ASCII case, the last match winning, null leaving the value
// as it is, and a value of the wrong type (on the way there too) spoiling the whole reading.
class ResponseContextScan : public SaxIgnoring {
 public:
  std::string visitor;
  bool failed = false;

  bool null() override { return value(Kind::null); }
  bool boolean(bool) override { return value(Kind::other); }
  bool number_integer(number_integer_t) override { return value(Kind::other); }
  bool number_unsigned(number_unsigned_t) override { return value(Kind::other); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::other); }
  bool string(string_t& v) override {
    if (depth_ == 2 && inContext_ && match_) visitor = v;
    return value(Kind::string);
  }
  bool start_object(std::size_t) override {
    if (depth_ == 1 && match_) inContext_ = true;
    value(Kind::object);
    ++depth_;
    match_ = false;
    return true;
  }
  bool start_array(std::size_t) override {
    value(Kind::other);
    ++depth_;
    match_ = false;
    return true;
  }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }
  bool key(string_t& k) override {
    if (depth_ == 1) match_ = keyIs(k, "responseContext");
    if (depth_ == 2 && inContext_) match_ = keyIs(k, "visitorData");
    return true;
  }

 private:
  enum class Kind { null, string, object, other };

  static bool keyIs(const std::string& k, std::string_view name) {
    return k == name || asciiLower(k) == asciiLower(std::string(name));
  }
  // A value starts at the current depth.
  bool value(Kind kind) {
    if (depth_ == 0 && kind != Kind::object && kind != Kind::null) failed = true;  // no object
    if (depth_ == 1 && match_ && kind != Kind::object && kind != Kind::null) failed = true;
    if (depth_ == 2 && inContext_ && match_ && kind != Kind::string && kind != Kind::null) failed = true;
    return true;
  }
  bool end() {
    --depth_;
    if (depth_ == 1) inContext_ = false;
    match_ = false;
    return true;
  }

  int depth_ = 0;
  bool match_ = false;      // the member being read is the one looked for at this depth
  bool inContext_ = false;  // inside a matching "responseContext" object
};

}  // namespace

CapturedIdentity parseIdentity(std::string_view reply, bool* wellFormed) {
  CapturedIdentity got;
  ResponseContextScan rc;
  const bool json = saxParseJson(reply, rc);
  if (wellFormed) *wellFormed = json;
  if (json && !rc.failed && visibleAscii(rc.visitor, kIdentityMax)) got.visitor = rc.visitor;
  for (const char* key : {"visitorData", "VISITOR_DATA"}) {
    auto v = markerValue(reply, key);
    if (v && visibleAscii(*v, kIdentityMax) && v->find('\\') == std::string_view::npos) got.visitor = std::string(*v);
  }
  auto version = markerValue(reply, "INNERTUBE_CLIENT_VERSION");
  if (version && visibleAscii(*version, kWebVersionMax) && version->find('\\') == std::string_view::npos) {
    got.webVersion = std::string(*version);
  }
  return got;
}

bool readPlayerReply(std::string_view text, PlayerReply& out) {
  ojson doc;
  if (!parseJson(text, doc)) return false;
  PlayerReply r;
  if (!readObject(doc, r, kReplyKeys)) return false;
  out = std::move(r);
  return true;
}

bool directYouTubeFormat(const youtubeFormat& e, bool muxed, format& out) {
  auto u = parseUrl(e.URL);
  if (!u || !validRemote(e.URL) || hasParamN(u->rawQuery)) return false;
  bool video = e.Mime.rfind("video/mp4", 0) == 0;
  bool audio = e.Mime.rfind("audio/mp4", 0) == 0;
  if (!video && !audio) return false;
  std::string codecs;
  if (size_t at = e.Mime.find("codecs="); at != std::string::npos && at + 7 < e.Mime.size() && e.Mime[at + 7] == '"') {
    size_t start = at + 8;
    size_t end = e.Mime.find('"', start);
    codecs = e.Mime.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t comma = codecs.find(',', start);
    parts.push_back(codecs.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::string first = asciiTrim(parts[0]);
  if (first.empty()) return false;

  format f;
  f.Protocol = "https";
  f.Ext = "mp4";
  f.ID = std::to_string(e.ID);
  f.URL = e.URL;
  f.Height = e.Height;
  f.FPS = e.FPS;
  f.VCodec = first;
  f.ACodec = "none";
  f.Original = e.Track;
  f.Headers = {{"User-Agent", kPlayerUserAgent}};
  int64_t n = 0;
  f.Size = parseInt64(e.Size, n) ? n : 0;
  n = 0;
  f.ASR = parseInt64(e.Rate, n) ? n : 0;
  if (e.Mime.rfind("audio/", 0) == 0) {
    f.VCodec = "none";
    f.ACodec = first;
    f.Ext = "m4a";
    f.ABR = static_cast<double>(e.Bitrate) / 1000.0;
  }
  if (muxed) {
    if (parts.size() < 2) return false;
    f.ACodec = asciiTrim(parts[1]);
  }
  out = std::move(f);
  return true;
}

Error playerSelection(const PlayerReply& r, selection& out) {
  selection s;
  s.VideoID = r.videoId;
  s.ChannelID = r.channelId;
  s.Author = r.author;
  s.Live = r.live;
  s.Title = r.title;
  const std::string& len = r.lengthSeconds;
  const double d = decimalNumber(len) ? std::strtod(len.c_str(), nullptr) : 0;
  s.Duration = std::isfinite(d) ? d : 0;
  for (const auto& e : r.adaptive) {
    format f;
    if (directYouTubeFormat(e, false, f)) s.Formats.push_back(std::move(f));
  }
  for (const auto& e : r.muxed) {
    format f;
    if (directYouTubeFormat(e, true, f)) s.Formats.push_back(std::move(f));
  }
  if (s.Formats.empty()) return Error("YouTube returned no direct MP4 URLs");
  out = std::move(s);
  return Error();
}

ojson playerBody(const std::string& videoId, const std::string& visitor) {
  ojson client = {{"clientName", "VISIONOS"},
                  {"clientVersion", "1.02"},
                  {"deviceMake", "Apple"},
                  {"deviceModel", "RealityDevice17,1"},
                  {"userAgent", kPlayerUserAgent},
                  {"osName", "visionOS"},
                  {"osVersion", "26.5.23O471"},
                  {"hl", "en"},
                  {"timeZone", "UTC"},
                  {"utcOffsetMinutes", 0}};
  if (!visitor.empty()) client["visitorData"] = visitor;
  return ojson{{"context", {{"client", client}}},
               {"videoId", videoId},
               {"playbackContext", {{"contentPlaybackContext", {{"html5Preference", "HTML5_PREF_WANTS"}}}}},
               {"contentCheckOk", true},
               {"racyCheckOk", true}};
}

std::pair<std::string, std::string> identity(worker& w) {
  std::lock_guard<std::mutex> lock(w.mu);
  return {w.visitor, w.webVersion.empty() ? std::string(kDefaultWebVersion) : w.webVersion};
}

void captureIdentity(worker& w, std::string_view reply) { keepIdentity(w, parseIdentity(reply)); }

void keepIdentity(worker& w, const CapturedIdentity& got) {
  std::lock_guard<std::mutex> lock(w.mu);
  if (got.visitor) w.visitor = *got.visitor;
  if (got.webVersion) w.webVersion = *got.webVersion;
}

Error youtubePOSTBase(worker& w, const vel::ContextPtr& ctx, std::string_view origin, std::string_view endpoint,
                      const ojson& body, std::string_view clientName, std::string_view clientVersion,
                      std::string_view userAgent, std::string& reply) {
  HttpRequest req;
  req.method = "POST";
  req.url = std::string(origin) + "/youtubei/v1/" + std::string(endpoint) + "?prettyPrint=false";
  req.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  req.headers = {{"Content-Type", "application/json"},
                 {"User-Agent", std::string(userAgent)},
                 {"Origin", std::string(origin)},
                 {"X-YouTube-Client-Name", std::string(clientName)},
                 {"X-YouTube-Client-Version", std::string(clientVersion)}};
  std::string visitor = identity(w).first;
  if (!visitor.empty()) req.headers.emplace_back("X-Goog-Visitor-Id", visitor);
  std::unique_ptr<HttpResponse> resp;
  if (Error err = w.client->send(ctx, req, resp)) return err;
  if (resp->status != 200) {
    return Error("YouTube " + std::string(endpoint) + " HTTP " + std::to_string(resp->status));
  }
  std::string text;
  if (Error err = resp->readAll(text, kYouTubeReplyLimit, "Invalid YouTube metadata response")) return err;
  // One reading, without a tree, both checks the reply and finds the identity in it.
  bool wellFormed = false;
  const CapturedIdentity got = parseIdentity(text, &wellFormed);
  if (!wellFormed) return Error("Invalid YouTube metadata response");
  keepIdentity(w, got);
  reply = std::move(text);
  return Error();
}

Error youtubePlayer(worker& w, const vel::ContextPtr& ctx, const std::string& id, selection& out) {
  std::string visitor = identity(w).first;
  for (int attempt = 0;; ++attempt) {
    std::string text;
    if (Error err = youtubePOSTBase(w, ctx, kVideoSiteOrigin, "player", playerBody(id, visitor), "101", "1.02",
                                    kPlayerUserAgent, text)) {
      return err;
    }
    PlayerReply r;
    if (!readPlayerReply(text, r)) return Error("json: cannot read the player reply");
    if (r.status == "OK") return playerSelection(r, out);
    std::string now = identity(w).first;
    if (attempt == 0 && r.status == "LOGIN_REQUIRED" && !now.empty() && now != visitor) {
      visitor = now;
      continue;
    }
    return Error("YouTube direct playback unavailable");
  }
}

}  // namespace mvw
