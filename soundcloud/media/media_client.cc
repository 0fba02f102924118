#include "media/media_client.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <fstream>
#include <sstream>

#include <sys/socket.h>

#include "catalog/hosts.h"
#include "curl_transfer.h"
#include "loop/runtime.h"
#include "public_address.h"

namespace vel::soundcloud {
namespace {

constexpr size_t kMaxIdleMulti = 4;
constexpr int kMaxUrlsPerRequest = 4;  // the first URL and at most three redirects

std::optional<std::string> read_file_limited(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  char buf[8192];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<size_t>(in.gcount()));
    if (data.size() > limit) return data;  // the caller sees the size
  }
  if (in.bad()) return std::nullopt;
  return data;
}

// The certificates OpenSSL finds in PEM text (each one a reference of the caller's); nothing when the
// text cannot be read.
std::optional<std::vector<X509*>> parse_pem_certificates(const std::string& pem) {
  if (pem.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return std::nullopt;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!infos) return std::nullopt;
  std::vector<X509*> certs;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509* cert = sk_X509_INFO_value(infos, i)->x509;
    if (cert && X509_up_ref(cert) == 1) certs.push_back(cert);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return certs;
}

// The path of curl's own CA bundle.
std::string system_bundle_path() {
  std::string path;
  if (CURL* e = curl_easy_init()) {
    char* info = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_CAINFO, &info) == CURLE_OK && info) path = info;
    curl_easy_cleanup(e);
  }
  if (path.empty()) path = "/etc/ssl/certs/ca-certificates.crt";
  return path;
}

// The system's root certificates, read and parsed once per process: parsing the bundle (about 140
// certificates) costs more than a TLS handshake, so neither a connection nor a client build repeats it.
const std::vector<X509*>& system_roots() {
  static const std::vector<X509*>* roots = [] {
    auto* certs = new std::vector<X509*>;  // kept until exit
    if (auto pem = read_file_limited(system_bundle_path(), 64 * 1024 * 1024)) {
      if (auto parsed = parse_pem_certificates(*pem)) *certs = std::move(*parsed);
    }
    return certs;
  }();
  return *roots;
}

// A store of the system roots and the certificates of `extra`; nullptr when one cannot be added.
X509_STORE* new_store(const std::vector<X509*>& extra) {
  X509_STORE* store = X509_STORE_new();
  bool ok = store != nullptr;
  for (X509* cert : system_roots()) ok = ok && X509_STORE_add_cert(store, cert) == 1;
  for (X509* cert : extra) {
    // A certificate that is in the system set already is no failure.
    if (ok && X509_STORE_add_cert(store, cert) != 1) ERR_clear_error();
  }
  if (ok) return store;
  X509_STORE_free(store);
  return nullptr;
}

struct TrustStore {
  X509_STORE* store = nullptr;  // a reference of the caller's
  int extra_roots = 0;
};

// The trusted roots of a client: the system's alone (`extra_pem` null), or with the certificates of
// `extra_pem`. Building a store costs milliseconds (each added certificate sorts the store), so the
// stores are kept: the one of the system roots, and the last one built from extra certificates, which
// serves again for as long as the extra file holds the same text. Stores are only read once built, and
// OpenSSL lets connections on any thread share them. No store when `extra_pem` holds no certificate.
TrustStore trust_store(const std::string* extra_pem) {
  struct Cache {
    std::mutex mu;
    X509_STORE* system_only = nullptr;  // guarded by mu
    X509_STORE* with_extra = nullptr;   // guarded by mu
    std::string extra_pem;              // guarded by mu: the text `with_extra` was built from
    int extra_roots = 0;                // guarded by mu
  };
  static Cache* cache = new Cache;  // kept until exit
  std::lock_guard<std::mutex> lock(cache->mu);
  if (!extra_pem) {
    if (!cache->system_only) cache->system_only = new_store({});
    if (!cache->system_only || X509_STORE_up_ref(cache->system_only) != 1) return {};
    return {cache->system_only, 0};
  }
  if (!cache->with_extra || cache->extra_pem != *extra_pem) {
    auto extra = parse_pem_certificates(*extra_pem);
    X509_STORE* store = extra && !extra->empty() ? new_store(*extra) : nullptr;
    const int count = extra ? static_cast<int>(extra->size()) : 0;
    if (extra)
      for (X509* cert : *extra) X509_free(cert);
    if (!store) return {};
    X509_STORE_free(cache->with_extra);
    cache->with_extra = store;
    cache->extra_pem = *extra_pem;
    cache->extra_roots = count;
  }
  if (X509_STORE_up_ref(cache->with_extra) != 1) return {};
  return {cache->with_extra, cache->extra_roots};
}

// curl's hook into each new TLS context: the client's store replaces whatever curl set up (curl is told
// to load no CA file of its own).
CURLcode use_client_store(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// The socket-open callback of a client held to public addresses: an address it refuses makes curl
// try the next one.
curl_socket_t open_public_socket(void*, curlsocktype purpose, curl_sockaddr* address) {
  if (purpose != CURLSOCKTYPE_IPCXN || !vel::public_unicast(&address->addr, address->addrlen)) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool ascii_iequal_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char a = line[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (a != b) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// One hop of a request: status and headers as they come, the body into the bounded buffer only for a
// 2xx reply (anything else stops the transfer once its headers are in).
struct Hop {
  CURL* easy = nullptr;
  BoundedBody body;
  long status = 0;
  bool headers_done = false;
  bool stop_for_status = false;  // not 2xx: we do not read its body
  bool ranged = false;           // the request asked for a byte range
  bool range_refused = false;    // a ranged request answered 2xx but not 206: its body is not read
  bool too_large = false;
  std::optional<uint64_t> content_length;
  std::optional<std::string> location;

  explicit Hop(size_t limit) : body(limit) {}

  static size_t on_header(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Hop*>(self_ptr);
    std::string_view line(data, size * n);
    if (line.substr(0, 5) == "HTTP/") {
      // A new response (after an interim 1xx): start over.
      self->content_length.reset();
      self->location.reset();
      self->headers_done = false;
    } else if (ascii_iequal_prefix(line, "content-length:")) {
      auto value = trim_ows(line.substr(15));
      uint64_t v = 0;
      bool ok = !value.empty();
      for (char c : value) {
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
          ok = false;
          break;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      if (ok) self->content_length = v;
    } else if (ascii_iequal_prefix(line, "location:")) {
      self->location = std::string(trim_ows(line.substr(9)));
    } else if (trim_ows(line).empty()) {
      long code = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 100 && code < 200) return size * n;  // interim response
      self->status = code;
      self->headers_done = true;
      if (code < 200 || code > 299) {
        self->stop_for_status = true;
      } else if (self->ranged && code != 206) {
        // Refused by its status before anything is read: a server that ignores the range sends the
        // whole file, which may be far over the limit, and that is no reason to call it too large.
        self->range_refused = true;
      } else if (self->content_length && !self->body.declare_length(*self->content_length)) {
        self->too_large = true;
        return 0;  // stop before any body byte
      }
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Hop*>(self_ptr);
    if (self->stop_for_status || self->range_refused) return 0;
    if (!self->body.append(std::string_view(data, size * n))) {
      self->too_large = true;
      return 0;
    }
    return size * n;
  }
};

}  // namespace

bool BoundedBody::declare_length(uint64_t length) {
  if (length > limit_) failed_ = true;
  return !failed_;
}

bool BoundedBody::append(std::string_view chunk) {
  if (failed_) return false;
  if (chunk.size() > limit_ - bytes_.size()) {
    failed_ = true;
    bytes_.clear();
    return false;
  }
  bytes_.append(chunk);
  return true;
}

HttpsClient::HttpsClient(HttpsClientSettings settings, X509_STORE* store, int extra_roots)
    : settings_(std::move(settings)), store_(store), extra_roots_(extra_roots) {}

HttpsClient::~HttpsClient() {
  for (CURLM* m : idle_) curl_multi_cleanup(m);
  X509_STORE_free(store_);
}

CURLM* HttpsClient::take_multi() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.empty()) return nullptr;
  CURLM* m = idle_.back();
  idle_.pop_back();
  return m;
}

void HttpsClient::give_back_multi(CURLM* multi) const {
  if (!multi) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdleMulti) {
      idle_.push_back(multi);
      return;
    }
  }
  curl_multi_cleanup(multi);
}

bool media_redirect_check(const Url& target, int visited) {
  return visited < kMaxUrlsPerRequest && is_media_url(target);
}

ClientResult build_https_client(HttpsClientSettings settings) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::optional<std::string> extra_pem;
  if (settings.extra_ca_file) {
    extra_pem = read_file_limited(*settings.extra_ca_file, kCaFileLimit);
    if (!extra_pem || extra_pem->size() > kCaFileLimit) return Failure{"network_ca_invalid"};
  }
  // Certificates that cannot be used make the client unusable.
  TrustStore trust = trust_store(extra_pem ? &*extra_pem : nullptr);
  if (!trust.store) return Failure{"network_error"};
  try {
    return std::make_shared<const HttpsClient>(std::move(settings), trust.store, trust.extra_roots);
  } catch (...) {
    X509_STORE_free(trust.store);
    return Failure{"network_error"};
  }
}

ClientResult build_media_client(const std::optional<std::string>& extra_ca_file) {
  HttpsClientSettings settings;
  settings.extra_ca_file = extra_ca_file;
  settings.redirect_rule = media_redirect_check;
  return build_https_client(std::move(settings));
}

HttpResult https_get(const HttpsClient& client, const HttpRequest& request, const ContextPtr& ctx) {
  const auto& settings = client.settings();
  Url url = request.url;
  // The total time-out covers the whole request, redirects included.
  const auto deadline = std::chrono::steady_clock::now() + settings.total_timeout;
  for (int visited = 1;; ++visited) {
    if (ctx->done()) return Failure{"cancelled"};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Failure{"network_error"};
    vel::CurlTransfer transfer(client.take_multi());
    CURL* e = transfer.easy();
    if (!e) return Failure{"network_error"};
    Hop hop(request.limit);
    hop.easy = e;
    hop.ranged = request.range.has_value();
    std::string target = url.href_without_fragment();
    curl_easy_setopt(e, CURLOPT_URL, target.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(e, CURLOPT_USERAGENT, settings.user_agent.c_str());
    if (settings.public_addresses_only) curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_public_socket);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Hop::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Hop::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    // Trust: the client's own store, parsed once; curl loads no CA file for the connection.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &use_client_store);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, client.store());
    curl_slist* headers = nullptr;
    std::string range_header;
    if (request.range) {
      range_header = "Range: bytes=" + std::to_string(request.range->offset) + "-" +
                     std::to_string(request.range->offset + request.range->length - 1);
      headers = curl_slist_append(headers, range_header.c_str());
    }
    for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

    transfer.start(ctx);
    auto step = transfer.drive(nullptr);
    if (headers) curl_slist_free_all(headers);
    if (step == vel::CurlTransfer::Step::ended) return Failure{"cancelled"};
    if (hop.range_refused) return HttpReply{hop.status, {}};  // the caller refuses the status
    if (hop.too_large) return Failure{"response_too_large"};
    if (!hop.headers_done) return Failure{"network_error"};
    if (hop.stop_for_status) {
      if (is_redirect_status(hop.status) && hop.location && settings.redirect_rule) {
        auto next = parse_url(*hop.location, &url);
        if (next && settings.redirect_rule(*next, visited)) {
          url = std::move(*next);
          continue;  // the stopped transfer's connection is not reused
        }
      }
      return Failure{"media_http_" + std::to_string(hop.status)};
    }
    if (transfer.result() != CURLE_OK) return Failure{"network_error"};
    client.give_back_multi(transfer.release_multi());
    return HttpReply{hop.status, hop.body.take()};
  }
}

HttpResult fetch_media_blocking(const HttpsClient& client, const Url& url, const std::optional<ByteRange>& range,
                                size_t limit, const ContextPtr& ctx) {
  if (!is_media_url(url)) return Failure{"media_url_invalid"};
  HttpRequest request{url, range, {}, limit};
  auto result = https_get(client, request, ctx);
  if (!result.ok() || !range) return result;
  if (result->status != 206) return Failure{"media_range_unsupported"};
  if (result->body.size() != range->length) return Failure{"media_range_invalid"};
  return result;
}

asio::awaitable<HttpResult> fetch_media(std::shared_ptr<const HttpsClient> client, Url url,
                                        std::optional<ByteRange> range, size_t limit) {
  // A named function object: GCC 12 mishandles lambda temporaries inside co_await expressions.
  std::function<HttpResult(const ContextPtr&)> work = [client, url = std::move(url), range,
                                                       limit](const ContextPtr& ctx) {
    try {
      return fetch_media_blocking(*client, url, range, limit, ctx);
    } catch (...) {
      return HttpResult(Failure{"network_error"});
    }
  };
  co_return co_await run_blocking(std::move(work));
}

}  // namespace vel::soundcloud
