#include "session/relay.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "resolve/clean_headers.h"
#include "resolve/url.h"
#include "session/loopback_server.h"
#include "sys_error.h"

namespace mvw {
namespace {

constexpr size_t kCopyBuffer = 64 * 1024;

// The last element of a path: trailing slashes dropped first; "/" for a path of slashes.
std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  return std::string(p);
}

// What one relay serves; shared read-only by its request handlers.
struct RelayState {
  HttpClient* client = nullptr;
  std::string url;
  HeaderMap headers;  // cleanHeaders of the format's map
  std::string path;   // "/" + the token as it appears in the URL
};

void handle(const RelayState& st, ServerRequest& req, ResponseWriter& w) {
  if (req.path != st.path || (req.method != "GET" && req.method != "HEAD")) {
    replyText(w, 404, "404 page not found");
    return;
  }
  if (!parseUrl(st.url)) {
    replyText(w, 502, "source");
    return;
  }
  HttpRequest up;
  up.method = req.method;
  up.url = st.url;
  for (const auto& [k, v] : st.headers) up.headers.emplace_back(k, v);
  const std::string range = req.header("range");
  if (!range.empty()) up.headers.emplace_back("Range", range);

  // The request's context ends with the player's connection, the server's close and the session.
  std::unique_ptr<HttpResponse> resp;
  if (Error err = st.client->send(req.ctx, up, resp)) {
    replyText(w, 502, "network");
    return;
  }
  if (resp->status != 200 && resp->status != 206 && resp->status != 416) {
    replyText(w, 502, "upstream");
    return;
  }
  for (const char* name : {"Content-Length", "Content-Range", "Accept-Ranges", "Content-Type"}) {
    std::string v = resp->header(name);
    if (!v.empty()) w.setHeader(name, v);
  }
  if (!w.writeHeader(static_cast<int>(resp->status)) || req.method == "HEAD") return;
  std::string buf;
  buf.reserve(kCopyBuffer);
  for (;;) {
    buf.clear();
    bool eof = false;
    if (resp->read(buf, kCopyBuffer, &eof)) return;  // a failure simply ends the reply
    if (!buf.empty() && !w.write(buf)) return;
    if (eof) return;
  }
}

}  // namespace

std::string tokenSecret() {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  unsigned char bytes[32];
  while (out.size() < kTokenSecretLength) {
    const ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    for (ssize_t i = 0; i < n && out.size() < kTokenSecretLength; ++i) {
      // 252 is the largest multiple of 36 below 256: bytes above it are dropped, so every digit is
      // equally likely.
      if (bytes[i] < 252) out += kDigits[bytes[i] % 36];
    }
  }
  return out;
}

std::string relayToken(const char* tmpdir, const std::string& secret) {
  return ((tmpdir && *tmpdir) ? baseName(tmpdir) : std::string("tmp")) + secret;
}

Error newLoopbackToken(std::string& token, std::string& secret) {
  secret = tokenSecret();
  if (secret.empty()) return Error("random generator unavailable: " + vel::errno_text(errno));
  token = relayToken(std::getenv("TMPDIR"), secret);
  return Error();
}

std::string tokenPath(const std::string& token) { return escapeUrl(token, false); }

Error proxy(const vel::ContextPtr& sessionCtx, HttpClient& client, const format& f, std::string& url,
            std::function<void()>& close, std::string* secret) {
  auto st = std::make_shared<RelayState>();
  st->client = &client;
  st->url = f.URL;
  st->headers = cleanHeaders(f.Headers);
  std::string token, tokenSecretPart;
  if (Error err = newLoopbackToken(token, tokenSecretPart)) return err;
  st->path = "/" + tokenPath(token);

  std::unique_ptr<LoopbackServer> server;
  if (Error err = LoopbackServer::listen(sessionCtx, [st](ServerRequest& req, ResponseWriter& w) {
        handle(*st, req, w);
      }, server)) {
    return err;
  }
  url = "http://" + server->address() + st->path;
  std::shared_ptr<LoopbackServer> shared(std::move(server));
  close = [shared] { shared->close(); };
  if (secret) *secret = tokenSecretPart;
  return Error();
}

}  // namespace mvw
