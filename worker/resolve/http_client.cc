/*
 * Sends HTTPS requests through libcurl and hands back responses whose bodies are read piece by
 * piece. HttpClient::send follows redirects itself and runs one Exchange per hop; curl's callbacks
 * fill that Exchange with status, headers and body. The last hop's Exchange moves into the
 * HttpResponse, whose reads drive the same transfer on. When an Exchange is destroyed after a
 * clean finish, its curl multi handle goes back to the client's idle pool, so the client must
 * outlive its responses. The pool is guarded by idleMu_; the extra root certificates are loaded
 * once in the constructor.
 */
#include "resolve/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "curl_transfer.h"
#include "public_address.h"
#include "resolve/ascii.h"
#include "resolve/remote.h"
#include "resolve/url.h"

namespace mvw {
namespace {

using vel::Clock;
using vel::CurlTransfer;

// The failure of a connection whose host has no address the dial rule accepts.
constexpr char kNoPublicAddress[] = "Video host has no public address";

// A threshold, not a hard cap: onBody still takes a whole chunk when 65535 bytes are held, and
// pauses at the next one.
constexpr size_t kBodyBuffer = 64 * 1024;          // body bytes held before the transfer pauses
// Counted from the moment the request is about to be sent, so connecting and the TLS handshake do
// not use it up.
constexpr auto kHeaderLimit = std::chrono::seconds(10);
constexpr long kConnectLimitMs = 16000;            // TCP connect (8 s) and TLS handshake (8 s)
constexpr int kMaxRequests = 5;                    // the first request and 4 redirects
constexpr size_t kIdleTotal = 8;
constexpr size_t kIdlePerHost = 2;

bool hasHeader(const HttpRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (asciiLower(k) == asciiLower(name)) return true;
  }
  return false;
}

std::string hostKey(const std::string& url) {
  auto u = parseUrl(url);
  if (!u) return "";
  std::string port = u->port();
  return asciiLower(u->hostname()) + ":" + (port.empty() ? "443" : port);
}

}  // namespace

// Writes a method the way error texts show it: "GET" becomes "Get". An empty method stays empty.
std::string methodWord(std::string_view method) {
  std::string out = asciiLower(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Holds one reference to each certificate; the TLS stores they are added to take their own.
struct HttpClient::Roots {
  std::vector<X509*> certs;
  ~Roots() {
    for (X509* c : certs) X509_free(c);
  }
};

// One request/response hop on one curl transfer.
struct Exchange {
  HttpClient* client = nullptr;
  vel::ContextPtr ctx;
  std::string method;
  std::string url;
  std::unique_ptr<CurlTransfer> transfer;
  // curl does not copy this list, so it must live as long as the transfer.
  curl_slist* headerList = nullptr;
  // curl keeps the address of this buffer, one reason why an Exchange stays at one place on the
  // heap.
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Filled by curl's callbacks on the driving thread.
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool headersDone = false;
  std::string body;          // unread body bytes from `bodyStart`
  // Read position in body; moving it is cheaper than erasing the front after each small read.
  size_t bodyStart = 0;
  bool paused = false;
  int refused = 0;           // addresses the dial rule refused
  int opened = 0;            // sockets opened
  Clock::time_point sentAt{};
  bool sent = false;
  bool decoded = false;      // gzip asked for

  ~Exchange() {
    CURLM* multi = nullptr;
    // After an unfinished or failed transfer the connection may still have response bytes pending,
    // so the handle is kept for reuse only after a clean end.
    if (transfer && transfer->finished() && transfer->result() == CURLE_OK) multi = transfer->release_multi();
    // The order matters: the transfer still refers to headerList, so it goes first, and the handle
    // is parked last.
    transfer.reset();
    if (headerList) curl_slist_free_all(headerList);
    if (multi && client) client->putIdle(hostKey(url), multi);
  }

  size_t buffered() const { return body.size() - bodyStart; }

  // Drops body bytes already handed out, so a long stream read in small pieces stays bounded.
  void compact() {
    // Moves the remaining bytes only once 64 KiB have been read. With 70000 bytes held, read 1000
    // at a time and nothing new arriving, the erase comes at position 66000 and moves 4000 bytes.
    if (bodyStart == 0) return;
    if (bodyStart == body.size()) {
      body.clear();
      bodyStart = 0;
    } else if (bodyStart >= kBodyBuffer) {
      body.erase(0, bodyStart);
      bodyStart = 0;
    }
  }

  Error transportError(const std::string& detail) const {
    return Error(methodWord(method) + " \"" + url + "\": " + detail);
  }

  // For use once the context has ended, since the cause is taken from its end.
  Error contextError() const {
    return Error::wrap(methodWord(method) + " \"" + url + "\"", Error::fromContext(ctx->end()));
  }

  Error curlError() const {
    CURLcode code = transfer->result();
    // Applies when no socket was opened at all. If one address was refused but another was dialled
    // and failed, curl's own error is reported instead.
    if (code == CURLE_COULDNT_CONNECT && refused > 0 && opened == 0) return Error(kNoPublicAddress);
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    return transportError(detail);
  }

  // Called by curl once per header line. It returns the full length in all cases, since any other
  // value makes curl abort the transfer.
  static size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* ex = static_cast<Exchange*>(p);
    size_t len = size * n;
    std::string_view line(data, len);
    if (line.substr(0, 5) == "HTTP/") {
      // A status line starts a new header block, so what an interim response such as 100 left
      // behind is cleared.
      ex->headers.clear();
      ex->headersDone = false;
      long code = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        // "HTTP/1.1 206 Partial" builds 2, 20, 206. The check against 1000 stops a long run of
        // digits before it can overflow.
        for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9' && code < 1000; ++i) {
          code = code * 10 + (line[i] - '0');
        }
      }
      ex->status = code;
      return len;
    }
    if (line == "\r\n" || line == "\n") {
      // A blank line after a 1xx status ends just the interim block; the wait goes on for the
      // final one.
      if (ex->status >= 200) ex->headersDone = true;
      return len;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      // Names are stored in lower case, which the lookups in send and header() rely on. Repeated
      // headers stay as separate entries in their order of arrival.
      ex->headers.emplace_back(asciiLower(asciiTrim(line.substr(0, colon))), asciiTrim(line.substr(colon + 1)));
    }
    return len;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* p) {
    auto* ex = static_cast<Exchange*>(p);
    size_t len = size * n;
    ex->headersDone = true;
    // On a pause curl keeps this chunk and delivers it again after the resume, so nothing of it
    // may be appended here.
    if (ex->buffered() >= kBodyBuffer) {
      ex->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    ex->compact();
    ex->body.append(data, len);
    return len;
  }

  // curl calls this with the resolved address it is about to dial, so the rule judges the address
  // itself rather than the host name, and does so again on a redirect hop that opens a connection.
  static curl_socket_t onOpenSocket(void* p, curlsocktype purpose, struct curl_sockaddr* a) {
    auto* ex = static_cast<Exchange*>(p);
    if (purpose != CURLSOCKTYPE_IPCXN || !vel::public_unicast(&a->addr, a->addrlen)) {
      ++ex->refused;
      return CURL_SOCKET_BAD;
    }
    // Close-on-exec keeps the socket out of programs the process starts.
    int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    ++ex->opened;
    return fd;
  }

  // curl calls this when the connection is ready, new or reused, just before the request goes out;
  // it starts the header clock.
  static int onPrereq(void* p, char*, char*, int, int) {
    auto* ex = static_cast<Exchange*>(p);
    ex->sent = true;
    ex->sentAt = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  // Adds the extra roots to the store curl has prepared for this handshake. The error queue is
  // cleared afterwards so that a leftover entry is not taken for a TLS failure.
  static CURLcode onSslCtx(CURL*, void* sslctx, void* p) {
    auto* roots = static_cast<HttpClient::Roots*>(p);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    for (X509* c : roots->certs) X509_STORE_add_cert(store, c);  // a duplicate is harmless
    ERR_clear_error();
    return CURLE_OK;
  }

  // Drives the transfer until the final response header is in; an error otherwise.
  Error awaitHeaders() {
    for (;;) {
      // Until the request is sent there is no deadline to aim for, so the loop wakes each second
      // and looks again. Once it is sent at, say, 5.2 s, the wake time becomes 15.2 s.
      auto wake = sent && !headersDone ? sentAt + kHeaderLimit : Clock::now() + std::chrono::seconds(1);
      auto step = transfer->drive([this] { return headersDone; }, wake);
      switch (step) {
        case CurlTransfer::Step::progress:
          return Error();
        case CurlTransfer::Step::ended:
          return contextError();
        case CurlTransfer::Step::done:
          if (transfer->result() != CURLE_OK) return curlError();
          // A transfer can succeed without a usable status line, which leaves the status at 0 or
          // another value below 100.
          if (status < 100) return transportError("malformed HTTP response");
          headersDone = true;
          return Error();
        case CurlTransfer::Step::wake:
          // The wake may be the one-second one, so the deadline is checked again before giving up.
          if (sent && !headersDone && Clock::now() >= sentAt + kHeaderLimit) {
            return transportError("net/http: timeout awaiting response headers");
          }
          break;
      }
    }
  }
};

// A file that cannot be opened simply adds no roots.
HttpClient::HttpClient(const std::string& extraPemPath) : roots_(new Roots) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string text;
  if (FILE* f = std::fopen(extraPemPath.c_str(), "re")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  // Each "CERTIFICATE" block is read on its own, so a block that does not decode (or any other kind
  // of block) is skipped without losing the certificates that follow it; OpenSSL's file reader would
  // stop at the first bad block.
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kDashes = "-----";
  size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string::npos) {
    const size_t typeStart = pos + kBegin.size();
    const size_t typeEnd = text.find(kDashes, typeStart);
    if (typeEnd == std::string::npos) break;
    const std::string type = text.substr(typeStart, typeEnd - typeStart);
    const std::string endMarker = "-----END " + type + "-----";
    // A line break inside the type means the dashes found belong to a later line, so this BEGIN
    // line is not a proper header.
    const size_t end = type.find('\n') == std::string::npos ? text.find(endMarker, typeEnd) : std::string::npos;
    if (end == std::string::npos) {
      // Moving past this "-----BEGIN " guarantees progress; staying at pos would find it again
      // forever.
      pos = typeStart;  // no block here; look for the next one
      continue;
    }
    size_t blockEnd = end + endMarker.size();
    if (blockEnd < text.size() && text[blockEnd] == '\r') ++blockEnd;
    if (blockEnd < text.size() && text[blockEnd] == '\n') ++blockEnd;
    // OpenSSL takes the length as an int, hence the bound.
    if (type == "CERTIFICATE" && blockEnd - pos <= static_cast<size_t>(INT32_MAX)) {
      X509* cert = nullptr;
      // The BIO reads straight from text without copying, so text must stay unchanged while it is
      // in use.
      if (BIO* bio = BIO_new_mem_buf(text.data() + pos, static_cast<int>(blockEnd - pos))) {
        cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
      }
      if (cert == nullptr) {
        pos = typeStart;  // not a certificate: a good block may still begin inside it
        continue;
      }
      roots_->certs.push_back(cert);
    }
    // Also steps over a whole block of another kind, such as a private key.
    pos = blockEnd;
  }
  ERR_clear_error();
}

HttpClient::~HttpClient() {
  std::lock_guard<std::mutex> lock(idleMu_);
  for (auto& [host, list] : idle_) {
    for (CURLM* m : list) curl_multi_cleanup(m);
  }
}

size_t HttpClient::extraRoots() const { return roots_->certs.size(); }

// Hands out the handle parked last, whose connection has had the least time to be closed by the
// server. The caller owns it; null means none is parked for this key.
CURLM* HttpClient::takeIdle(const std::string& key) {
  std::lock_guard<std::mutex> lock(idleMu_);
  auto it = idle_.find(key);
  if (it == idle_.end() || it->second.empty()) return nullptr;
  CURLM* m = it->second.back();
  it->second.pop_back();
  // Removes the key's last entry, matching the handle just taken: with order a, b, a, taking one
  // for a leaves a, b. The step through next and base turns the reverse iterator into one for the
  // same element.
  auto pos = std::find(idleOrder_.rbegin(), idleOrder_.rend(), key);
  if (pos != idleOrder_.rend()) idleOrder_.erase(std::next(pos).base());
  return m;
}

// Takes ownership of the handle. idleOrder_ has one entry per parked handle, oldest first, and
// must change together with the lists.
void HttpClient::putIdle(const std::string& key, CURLM* multi) {
  std::vector<CURLM*> drop;
  {
    std::lock_guard<std::mutex> lock(idleMu_);
    auto& list = idle_[key];
    // A third handle for one host pushes out that host's oldest, along with its earliest entry in
    // the order.
    if (list.size() >= kIdlePerHost) {
      drop.push_back(list.front());
      list.pop_front();
      auto pos = std::find(idleOrder_.begin(), idleOrder_.end(), key);
      if (pos != idleOrder_.end()) idleOrder_.erase(pos);
    }
    list.push_back(multi);
    idleOrder_.push_back(key);
    // With a ninth handle overall, the oldest entry names the host, and the front of that host's
    // list is the matching handle.
    while (idleOrder_.size() > kIdleTotal) {
      std::string oldest = idleOrder_.front();
      idleOrder_.pop_front();
      auto& l = idle_[oldest];
      if (!l.empty()) {
        drop.push_back(l.front());
        l.pop_front();
      }
    }
  }
  // Closing connections can take time, so it happens after the lock is released.
  for (CURLM* m : drop) curl_multi_cleanup(m);
}

Error HttpClient::exchange(const vel::ContextPtr& ctx, const HttpRequest& req, std::unique_ptr<Exchange>& out) {
  // The callbacks get this object's address, which stays the same when ownership later moves to
  // the response.
  auto ex = std::make_unique<Exchange>();
  ex->client = this;
  ex->ctx = ctx;
  ex->method = req.method;
  ex->url = req.url;
  if (ctx->done()) return ex->contextError();

  CURLM* multi = takeIdle(hostKey(req.url));
  if (multi == nullptr) {
    multi = curl_multi_init();
    // One connection per multi handle, so the pool's limits on handles are limits on connections
    // too.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ex->transfer = std::make_unique<CurlTransfer>(multi);
  CURL* e = ex->transfer->easy();
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  // send follows redirects itself, so that each new location passes validRemote first.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Together with the empty proxy below this ignores proxy settings from the environment; through
  // a proxy, the address check would see the proxy's address instead of the host's.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // This sets the lowest version accepted; TLS 1.3 can still be negotiated.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Exchange::onSslCtx);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, roots_.get());
  // Turns off curl's caching of the CA store, so the store onSslCtx adds to is built for that
  // handshake.
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectLimitMs);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  // curl by default does not reuse a connection that has been idle for about two minutes; a year
  // lets the pool's own limits decide.
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 365L * 24 * 3600);
  // Keeps curl from using signals for timeouts, which does not work well with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex->errbuf);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Exchange::onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, ex.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Exchange::onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, ex.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, ex.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, ex.get());
  // Without a system bundle, leave OpenSSL its default paths rather than failing every handshake.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info->cainfo && access(info->cainfo, R_OK) != 0) {
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  }

  std::string method = req.method.empty() ? "GET" : req.method;
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // The size must come before the copy: curl then copies exactly that many bytes, where it would
    // otherwise stop at the first zero byte.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  for (const auto& [name, value] : req.headers) {
    // A line break would start a header line of its own, and a colon in the name would move the
    // point where name and value split.
    if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return Error("net/http: invalid header field for " + methodWord(method) + " request");
    }
    ex->headerList = curl_slist_append(ex->headerList, (name + ": " + value).c_str());
  }
  if (!req.body.empty() || method == "POST") {
    // Removes the "Expect: 100-continue" curl may add, which could hold the body back while it
    // waits for an interim answer.
    ex->headerList = curl_slist_append(ex->headerList, "Expect:");
  }
  // A caller who sets Accept-Encoding wants the bytes as sent, and a Range counts encoded bytes,
  // so in both cases curl must not decode.
  if (!hasHeader(req, "Accept-Encoding") && !hasHeader(req, "Range")) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    ex->decoded = true;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, ex->headerList);

  ex->transfer->start(ctx);
  if (Error err = ex->awaitHeaders()) return err;
  out = std::move(ex);
  return Error();
}

// Works on a copy of the request, because a redirect may change its URL, method, body and headers.
Error HttpClient::send(const vel::ContextPtr& ctx, const HttpRequest& first, std::unique_ptr<HttpResponse>& out) {
  HttpRequest req = first;
  int made = 0;
  for (;;) {
    std::unique_ptr<Exchange> ex;
    if (Error err = exchange(ctx, req, ex)) return err;
    ++made;
    long s = ex->status;
    std::string location;
    for (const auto& [k, v] : ex->headers) {
      if (k == "location") {
        location = v;
        break;
      }
    }
    // A redirect status without a location is returned to the caller as an ordinary response.
    bool redirect = (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && !location.empty();
    if (!redirect) {
      auto resp = std::unique_ptr<HttpResponse>(new HttpResponse());
      resp->client_ = this;
      resp->status = ex->status;
      resp->url = req.url;
      resp->headers = ex->headers;
      if (ex->decoded) {
        bool gz = false;
        for (const auto& [k, v] : resp->headers) gz = gz || (k == "content-encoding" && asciiLower(v) == "gzip");
        if (gz) {
          // The body is handed over decoded: its encoded length and encoding no longer apply.
          std::erase_if(resp->headers, [](const auto& h) {
            return h.first == "content-length" || h.first == "content-encoding";
          });
        }
      }
      // The body is still to be read, so the running transfer moves along with the response.
      resp->ex_ = std::move(ex);
      out = std::move(resp);
      return Error();
    }
    // Resolve the new location against the URL that answered.
    std::string next;
    CURLU* h = curl_url();
    if (curl_url_set(h, CURLUPART_URL, req.url.c_str(), 0) == CURLUE_OK &&
        curl_url_set(h, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
      char* full = nullptr;
      if (curl_url_get(h, CURLUPART_URL, &full, 0) == CURLUE_OK && full) {
        next = full;
        curl_free(full);
      }
    }
    curl_url_cleanup(h);
    // Ends this hop before the next begins; if its transfer has already finished, the next hop to
    // the same host can reuse the connection.
    ex.reset();
    std::string word = methodWord(req.method.empty() ? "GET" : req.method);
    if (next.empty()) return Error(word + " \"" + location + "\": Invalid video redirect");
    // When the fifth response is again a redirect, made is 5 and the chain ends here.
    if (made >= kMaxRequests || !validRemote(next)) {
      return Error(word + " \"" + next + "\": Invalid video redirect");
    }
    // 307 and 308 skip this and repeat the same method and body.
    if (s == 301 || s == 302 || s == 303) {
      if (req.method != "GET" && req.method != "HEAD") {
        req.method = "GET";
        req.body.clear();
        // These headers describe the body that was just dropped.
        std::erase_if(req.headers, [](const auto& hv) {
          std::string n = asciiLower(hv.first);
          return n == "content-type" || n == "content-length";
        });
      }
    }
    req.url = next;
  }
}

// Defined here because deleting the Exchange needs its full type.
HttpResponse::~HttpResponse() = default;

// Gives the first match, or an empty string when there is none, so an absent header and an empty
// one look the same.
std::string HttpResponse::header(std::string_view name) const {
  std::string want = asciiLower(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return "";
}

// Appends at most max bytes and returns as soon as it has some. The end is reported by a call of
// its own that adds nothing, so a caller must go on until eof is set.
Error HttpResponse::read(std::string& out, size_t max, bool* eof) {
  *eof = false;
  Exchange* ex = ex_.get();
  if (max == 0) return Error();
  for (;;) {
    // Held bytes come before the finish check, so what arrived ahead of a failure is still
    // delivered before the error.
    if (ex->buffered() > 0) {
      size_t n = std::min(max, ex->buffered());
      out.append(ex->body, ex->bodyStart, n);
      ex->bodyStart += n;
      ex->compact();
      if (ex->paused && ex->buffered() < kBodyBuffer) {
        // Cleared before the resume, because curl may call onBody again during it and set the flag
        // anew.
        ex->paused = false;
        ex->transfer->unpause();
      }
      return Error();
    }
    if (ex->transfer->finished()) {
      if (ex->transfer->result() != CURLE_OK) return ex->curlError();
      *eof = true;
      return Error();
    }
    // A transfer that finishes without new bytes goes round once more and is handled by the check
    // above.
    auto step = ex->transfer->drive([ex] { return ex->buffered() > 0; });
    if (step == vel::CurlTransfer::Step::ended) return ex->contextError();
  }
}

// Fills up to max bytes: with max 100 and a first read of 60, the next asks for 40. Success with
// fewer bytes means the body ended.
Error HttpResponse::readUpTo(std::string& out, size_t max) {
  size_t start = out.size();
  while (out.size() - start < max) {
    bool eof = false;
    if (Error err = read(out, max - (out.size() - start), &eof)) return err;
    if (eof) break;
  }
  return Error();
}

Error HttpResponse::readAll(std::string& out, size_t limit, const std::string& tooLong) {
  size_t start = out.size();
  for (;;) {
    bool eof = false;
    if (Error err = read(out, 64 * 1024, &eof)) return err;
    if (eof) return Error();
    // Checked after each read, so out may run past the limit by up to 64 KiB before the error, and
    // those bytes stay in it. A body of exactly limit bytes passes.
    if (out.size() - start > limit) return Error(tooLong);
  }
}

}  // namespace mvw
