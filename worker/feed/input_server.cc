#include "feed/input_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "fd_io.h"
#include "input_channel_wire.h"
#include "resolve/ascii.h"
#include "resolve/clean_headers.h"

namespace mvw {
namespace {

class HttpsBody : public UpstreamBody {
 public:
  explicit HttpsBody(std::unique_ptr<HttpResponse> r) : resp_(std::move(r)) {}
  Error read(std::string& out, size_t max, bool* eof) override { return resp_->read(out, max, eof); }
  const HttpResponse& response() const { return *resp_; }

 private:
  std::unique_ptr<HttpResponse> resp_;
};

// The state of one channel's server.
struct InputState {
  explicit InputState(const UpstreamGet& g) : get(g) {}
  const UpstreamGet& get;
  int64_t position = -1;  // upstream offset of the next byte of `body`; -1 while nothing is open
  int64_t size = -1;      // total size; -1 while unknown
  std::unique_ptr<UpstreamBody> body;

  // Opens the upstream at `offset`; false when that fails. A 206 whose Content-Range starts
  // elsewhere is refused like a 200 at an offset: its bytes are not the ones asked for.
  bool open(int64_t offset) {
    body.reset();
    position = -1;
    std::unique_ptr<UpstreamBody> b;
    if (get(offset, b) || !b) return false;
    if (!(b->status == 206 || (b->status == 200 && offset == 0))) return false;
    if (b->status == 206 && !b->contentRange.empty()) {
      int64_t first = -1;
      if (!contentRangeStart(b->contentRange, &first) || first != offset) return false;
    }
    if (!b->contentRange.empty()) {
      contentRangeTotal(b->contentRange, &size);
    } else if (offset == 0) {
      size = b->contentLength < 0 ? -1 : b->contentLength;
    }
    body = std::move(b);
    position = offset;
    return true;
  }
};

}  // namespace

bool contentRangeStart(const std::string& contentRange, int64_t* first) {
  // "bytes" SP first "-" last "/" total; the unit without regard to case.
  std::string_view v(contentRange);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  static constexpr std::string_view kUnit = "bytes";
  if (v.size() <= kUnit.size()) return false;
  for (size_t i = 0; i < kUnit.size(); ++i) {
    if ((v[i] | 0x20) != kUnit[i]) return false;
  }
  v.remove_prefix(kUnit.size());
  if (v.front() != ' ') return false;
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  const size_t dash = v.find('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  int64_t value = 0;
  for (char ch : v.substr(0, dash)) {
    if (ch < '0' || ch > '9') return false;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, ch - '0', &value)) return false;
  }
  *first = value;
  return true;
}

bool contentRangeTotal(const std::string& contentRange, int64_t* size) {
  size_t slash = contentRange.find('/');
  if (slash == std::string::npos || contentRange.find('/', slash + 1) != std::string::npos) return false;
  int64_t v = -1;
  if (!parseInt64(std::string_view(contentRange).substr(slash + 1), v) || v < 0) v = -1;
  *size = v;
  return true;
}

UpstreamGet httpsUpstream(const vel::ContextPtr& ctx, HttpClient& client, const format& f) {
  HttpRequest base;
  base.method = "GET";
  base.url = f.URL;
  for (const auto& [k, v] : cleanHeaders(f.Headers)) base.headers.emplace_back(k, v);
  return [ctx, &client, base](int64_t offset, std::unique_ptr<UpstreamBody>& out) -> Error {
    HttpRequest req = base;
    req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
    std::unique_ptr<HttpResponse> resp;
    if (Error err = client.send(ctx, req, resp)) return err;
    auto body = std::make_unique<HttpsBody>(std::move(resp));
    body->status = body->response().status;
    body->contentRange = body->response().header("content-range");
    int64_t length = -1;
    if (!parseInt64(body->response().header("content-length"), length) || length < 0) length = -1;
    body->contentLength = length;
    out = std::move(body);
    return Error();
  };
}

void serveInput(int fd, const UpstreamGet& get) {
  InputState st(get);
  std::string buf;
  buf.reserve(vel::kMaxInputRead);
  for (;;) {
    uint8_t req[vel::kInputRequestBytes];
    if (!vel::read_exact(fd, req, sizeof req)) break;
    const auto [position, length] = vel::decode_input_request(req);
    int64_t value;
    buf.clear();
    if (length != 0) {
      if (length > vel::kMaxInputRead || position < 0) break;
      // The position advances by up to `length`; a request that would carry it past the signed
      // 64-bit range is refused rather than served.
      if (position > INT64_MAX - static_cast<int64_t>(length)) break;
      if (position != st.position && !st.open(position)) break;
      bool eof = false;
      if (st.body->read(buf, length, &eof)) break;
      // A body that ends before the known total (a server that caps its range answers) is not the
      // end of the stream: the range is asked for again at the same position, a few times and only
      // for a while, before the end is answered.
      const auto began = vel::Clock::now();
      bool failed = false;
      for (int again = 0; buf.empty() && eof && st.size >= 0 && st.position < st.size &&
                          again < kInputReopens && vel::Clock::now() - began < kInputReopenWindow;
           ++again) {
        if (!st.open(st.position) || st.body->read(buf, length, &eof)) {
          failed = true;
          break;
        }
      }
      if (failed) break;
      if (buf.size() > length) break;  // never more than asked
      if (st.position > std::numeric_limits<int64_t>::max() - static_cast<int64_t>(buf.size())) break;
      st.position += static_cast<int64_t>(buf.size());
      value = static_cast<int64_t>(buf.size());
    } else {
      if (st.size < 0 && !st.open(0)) break;
      value = st.size;
    }
    uint8_t head[vel::kInputReplyBytes];
    vel::encode_input_reply(value, head);
    if (!vel::send_all(fd, head, sizeof head)) break;
    if (!buf.empty() && !vel::send_all(fd, buf.data(), buf.size())) break;
  }
  st.body.reset();
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace mvw
