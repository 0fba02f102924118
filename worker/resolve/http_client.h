// The worker's one HTTPS client.
//
// Everything the worker fetches (the video site's API and pages, stream probes, relayed media) goes
// through one `HttpClient` made at start-up and then only read. Its rules:
// - trust roots: the system's roots plus every certificate in the extra PEM file (read once; a missing
//   file or non-certificate blocks are ignored); TLS 1.2 at least; HTTP/1.1 only; never a proxy;
// - every connection is made by the dial rule of public_address.h: only public unicast addresses,
//   checked after resolution and before connecting ("Video host has no public address" when none
//   qualifies);
// - redirects are followed here, not by curl: at most 4 per call, each target through `validRemote`;
//   a refused one fails with a text that names the refused URL ("Invalid video redirect");
// - a response header must arrive within 10 s of sending the request; connect and TLS handshake are
//   bounded too; otherwise the caller's context is the only limit, and its end stops a transfer at once;
// - gzip is asked for (and decoded) only when the request names no encoding and no byte range.
// Transport failures read like "Get \"<url>\": <detail>", so `safeError` never lets a link through.
//
// Idle connections: each transfer runs on its own curl multi handle that keeps at most one idle
// connection; after a complete transfer the handle goes into a small pool (at most 8 in all, 2 per
// host) and a later request to that host takes it, reusing the connection.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context.h"
#include "protocol/error.h"

typedef void CURLM;

namespace mvw {

inline constexpr const char* kExtraCaFile = "./bin/tg5040/vel-mv-ca.pem";

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in order; names as given
  std::string body;
};

class HttpClient;
struct Exchange;

// A response whose header has arrived; the body is read on demand on the caller's thread, bounded by
// the context given to `send`. Destroying it closes the transfer (an unread body closes the connection).
class HttpResponse {
 public:
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  long status = 0;
  std::string url;  // the URL that answered (after redirects)
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in arrival order

  // The first value of header `name` (any case); empty when absent.
  std::string header(std::string_view name) const;
  // Appends at most `max` more body bytes to `out` (at least one unless at the end); `*eof` is set
  // when the body has ended.
  Error read(std::string& out, size_t max, bool* eof);
  // Reads up to `max` bytes, stopping early only at the end of the body.
  Error readUpTo(std::string& out, size_t max);
  // Reads the whole body; fails with `tooLong` as its text when it holds more than `limit` bytes.
  Error readAll(std::string& out, size_t limit, const std::string& tooLong);

 private:
  friend class HttpClient;
  HttpResponse() = default;
  HttpClient* client_ = nullptr;
  std::unique_ptr<Exchange> ex_;
};

class HttpClient {
 public:
  // Reads the extra trust roots from `extraPemPath` (relative to the working directory).
  explicit HttpClient(const std::string& extraPemPath = kExtraCaFile);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `req`, following redirects, and returns once a final response header has arrived.
  Error send(const vel::ContextPtr& ctx, const HttpRequest& req, std::unique_ptr<HttpResponse>& out);

  // Number of extra trust roots read at start-up.
  size_t extraRoots() const;

 private:
  friend class HttpResponse;
  friend struct Exchange;
  Error exchange(const vel::ContextPtr& ctx, const HttpRequest& req, std::unique_ptr<Exchange>& out);
  CURLM* takeIdle(const std::string& hostKey);
  void putIdle(const std::string& hostKey, CURLM* multi);

  struct Roots;
  std::unique_ptr<Roots> roots_;

  std::mutex idleMu_;
  std::map<std::string, std::deque<CURLM*>> idle_;  // guarded by idleMu_
  std::deque<std::string> idleOrder_;                // guarded by idleMu_: hosts, oldest first
};

// "Get", "Post": the method as transport errors name it.
std::string methodWord(std::string_view method);

}  // namespace mvw
