// HTTPS downloads of the service: playlists, init maps, segments and cover art from the media hosts
// (`build_media_client`, `fetch_media`), and the same machinery with other settings for the lyrics
// lookup (`build_https_client`, `https_get`).
//
// Over libcurl with these rules:
// - only HTTPS, never a proxy; curl follows no redirect itself: each hop is resolved by our URL parser
//   and asked of the client's redirect rule (the media client allows at most three redirects in a row,
//   each to a host of the media allow-list); a redirect that is not followed is the response;
// - trusted roots: the system bundle (parsed once per process), plus the PEM certificates of the file
//   named by `VEL_SOUNDCLOUD_CA` (the client's `extra_ca_file`, read again at each build, at most
//   128 KiB), in one store per client
//   that all its connections share, so no connection parses certificates;
// - 8 s to connect, 20 s for a whole request, User-Agent "VEL-Dune-Music/1.2";
// - every body is read with a byte limit (`BoundedBody`): a declared Content-Length over the limit fails
//   before any byte is read, a body that grows past it fails as soon as it does;
// - a transfer runs on the calling thread on its own multi handle and ends within microseconds when
//   its context ends (curl_multi_poll + curl_multi_wakeup), so a stop never waits for a slow server.
//   Idle multi handles (each with its connection cache) are kept for reuse by the next request.
//
// Each failure is one reason word: "network_error", "network_ca_invalid", "media_url_invalid",
// "media_http_<status>", "media_range_unsupported", "media_range_invalid", "response_too_large", and
// "cancelled" when the context ended first.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/url.h"
#include "context.h"
#include "loop/result.h"

typedef void CURLM;
typedef struct x509_store_st X509_STORE;

namespace vel::soundcloud {

// Bytes offset to offset + length - 1. 1 <= length <= 8 MiB and offset + length fits in 64 bits.
struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

inline constexpr size_t kPlaylistLimit = 524288;
inline constexpr size_t kInitMapLimit = 1048576;
inline constexpr size_t kSegmentLimit = 8388608;
inline constexpr size_t kCoverLimit = 4194304;
inline constexpr size_t kCaFileLimit = 131072;

// The size-bounded body read (read_body_bounded) shared by every download.
class BoundedBody {
 public:
  explicit BoundedBody(size_t limit) : limit_(limit) {}
  // The response's declared length; false (and "response_too_large") when it is over the limit.
  bool declare_length(uint64_t length);
  // Appends a chunk; false once the bytes received would exceed the limit (nothing more is kept).
  bool append(std::string_view chunk);
  const std::string& bytes() const { return bytes_; }
  std::string take() { return std::move(bytes_); }
  bool failed() const { return failed_; }

 private:
  size_t limit_;
  std::string bytes_;
  bool failed_ = false;
};

// A redirect is followed when this returns true for its target and the number of URLs already visited
// in the request (the first one included).
using RedirectRule = std::function<bool(const Url& target, int visited)>;

struct HttpsClientSettings {
  std::chrono::milliseconds connect_timeout{8000};
  std::chrono::milliseconds total_timeout{20000};
  std::string user_agent = "VEL-Dune-Music/1.2";
  RedirectRule redirect_rule;  // empty: never follow
  // A PEM file whose certificates are trusted besides the system's (the service's VEL_SOUNDCLOUD_CA);
  // a file that cannot be read, even an empty name, makes the build fail.
  std::optional<std::string> extra_ca_file;
  // Connect only to public unicast addresses (each resolved address is tested before it is used).
  bool public_addresses_only = false;
};

class HttpsClient {
 public:
  // Takes ownership of `store` (the trusted roots), which holds `extra_roots` certificates besides the
  // system's.
  HttpsClient(HttpsClientSettings settings, X509_STORE* store, int extra_roots);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  const HttpsClientSettings& settings() const { return settings_; }
  // The trusted roots, shared by every connection of the client.
  X509_STORE* store() const { return store_; }
  int extra_roots() const { return extra_roots_; }

  // Idle multi handles with their connection caches. Taken and given back by transfers.
  CURLM* take_multi() const;
  void give_back_multi(CURLM* multi) const;

 private:
  HttpsClientSettings settings_;
  X509_STORE* store_;
  int extra_roots_;
  mutable std::mutex mu_;
  mutable std::vector<CURLM*> idle_;  // guarded by mu_
};

// A client, or "network_ca_invalid" / "network_error".
using ClientResult = Result<std::shared_ptr<const HttpsClient>>;

// The media client: the settings above with the media redirect rule.
ClientResult build_media_client(const std::optional<std::string>& extra_ca_file);
// Another client (the lyrics lookup's): same trust and transfer rules, its own settings.
ClientResult build_https_client(HttpsClientSettings settings);

// The media client's redirect rule: fewer than four URLs visited so far and a target on the media hosts.
bool media_redirect_check(const Url& target, int visited);

struct HttpRequest {
  Url url;
  std::optional<ByteRange> range;           // sent as "Range: bytes=a-b"
  std::vector<std::string> headers;         // extra "Name: value" lines
  size_t limit = 0;                         // body byte limit
};

struct HttpReply {
  long status = 0;   // the final response's status
  std::string body;
};
using HttpResult = Result<HttpReply>;

// A GET with redirects by the client's rule and the body read with the request's limit. A status
// outside 200-299 is a failure "media_http_<status>" (the body is not read). A ranged request answered
// with a 2xx other than 206 comes back with its status and no body, for the caller to refuse. Blocks
// the calling thread; ends at once with "cancelled" when `ctx` ends.
HttpResult https_get(const HttpsClient& client, const HttpRequest& request, const ContextPtr& ctx);

// The playback form: the URL must pass the media allow-list (else "media_url_invalid" and no request);
// with a range the reply must be 206 with exactly the range's length.
HttpResult fetch_media_blocking(const HttpsClient& client, const Url& url, const std::optional<ByteRange>& range,
                                size_t limit, const ContextPtr& ctx);

// `fetch_media_blocking` for a coroutine: on the blocking threads, ended at once by the coroutine's
// cancellation.
asio::awaitable<HttpResult> fetch_media(std::shared_ptr<const HttpsClient> client, Url url,
                                        std::optional<ByteRange> range, size_t limit);

}  // namespace vel::soundcloud
