// The video site's internal web API ("/youtubei/v1/"): the common POST, the visitor identity the site
// hands out and expects back, and the player data of one video with its direct stream URLs.
//
// The identity (visitor id and web client version) lives in the worker record under its lock, in
// memory only. Values taken from replies go into request headers of every later request, so only
// printable ASCII of bounded length is ever kept: a control byte there would break or inject into
// those requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "context.h"
#include "lookup/json_fields.h"
#include "protocol/error.h"
#include "resolve/choose.h"

namespace mvw {

class worker;

inline constexpr const char* kDefaultWebVersion = "2.20260708.00.00";
inline constexpr const char* kSearchUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/138.0.0.0 Safari/537.36";
inline constexpr const char* kPlayerUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 15_7_3) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/26.0 Safari/605.1.15";
inline constexpr size_t kYouTubeReplyLimit = 5 * 1024 * 1024;

// What one reply says about the identity; each value only when acceptable.
struct CapturedIdentity {
  std::optional<std::string> visitor;
  std::optional<std::string> webVersion;
};
// Reads "responseContext"."visitorData", then the raw markers "VISITOR_DATA", "visitorData" and
// "INNERTUBE_CLIENT_VERSION" (each its first occurrence, later ones winning over the JSON value). The
// reply is read once, as events, without building a tree; `wellFormed`, when given, tells whether it
// is one JSON text.
CapturedIdentity parseIdentity(std::string_view reply, bool* wellFormed = nullptr);

// One entry of the player data's "adaptiveFormats" or "formats".
struct youtubeFormat {
  std::string URL;      // "url"
  std::string Mime;     // "mimeType", with a "codecs" parameter
  int64_t ID = 0;       // "itag"
  int64_t Height = 0;   // "height"
  double FPS = 0;       // "fps"
  std::string Rate;     // "audioSampleRate": decimal text
  int64_t Bitrate = 0;  // "bitrate": bit/s
  std::string Size;     // "contentLength": decimal text
  bool Track = false;   // "audioTrack"."audioIsDefault"
};

// The parts of a player reply that are read.
struct PlayerReply {
  std::string status;         // "playabilityStatus"."status"
  std::string lengthSeconds;  // "videoDetails": "lengthSeconds" (decimal text), ...
  std::string title, videoId, channelId, author;
  bool live = false;
  std::vector<youtubeFormat> adaptive;  // "streamingData"."adaptiveFormats"
  std::vector<youtubeFormat> muxed;     // "streamingData"."formats"
};

// Reads a player reply by the JSON reading rules; false when it does not read.
bool readPlayerReply(std::string_view text, PlayerReply& out);

// A player entry as a `format`; false when it is refused (no usable URL, an "n" parameter, not MP4,
// no codec, or a muxed entry without a second codec).
bool directYouTubeFormat(const youtubeFormat& entry, bool muxed, format& out);

// The selection of a reply with status "OK"; "YouTube returned no direct MP4 URLs" without formats.
Error playerSelection(const PlayerReply& reply, selection& out);

// The player request body for `videoId` (with "visitorData" when `visitor` is not empty).
ojson playerBody(const std::string& videoId, const std::string& visitor);

// The stored visitor id (maybe empty) and web version (or its default).
std::pair<std::string, std::string> identity(worker& w);
// Keeps what `reply` says about the identity.
void captureIdentity(worker& w, std::string_view reply);
// Keeps an identity read before.
void keepIdentity(worker& w, const CapturedIdentity& got);

// POSTs `body` to origin + "/youtubei/v1/" + endpoint + "?prettyPrint=false" and returns the reply.
Error youtubePOSTBase(worker& w, const vel::ContextPtr& ctx, std::string_view origin, std::string_view endpoint,
                      const ojson& body, std::string_view clientName, std::string_view clientVersion,
                      std::string_view userAgent, std::string& reply);

// The player data of video `id` as a selection, with one repeat for "LOGIN_REQUIRED" when the site
// has handed out a new visitor id meanwhile.
Error youtubePlayer(worker& w, const vel::ContextPtr& ctx, const std::string& id, selection& out);

}  // namespace mvw
