/*
 * Serves one HTTP request per connection, with one thread that polls and accepts and one more
 * thread for each connection. The serving thread watches the sockets of running handlers for
 * hang-ups and cancels their contexts; an eventfd wakes it when that set changes, a connection
 * finishes or the server stops. A connection thread reads the head, parses it, runs the handler
 * and closes the socket. Both kinds of thread share the connection list under `mu_`, while
 * cancelling and joining are done with that lock released.
 */
#include "session/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "fd_io.h"
#include "resolve/ascii.h"
#include "sys_error.h"

namespace mvw {
namespace {

constexpr auto kHeadLimit = std::chrono::seconds(5);
constexpr auto kDrainLimit = std::chrono::milliseconds(200);  // waiting for the client to close
// Ends the drain early when a client sends fast; the time limit alone would let it go on reading.
constexpr size_t kDrainBytes = 256 * 1024;

bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The view's length leaves out the literal's closing NUL, so a NUL character is not found and is
  // refused.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

// A CR or LF inside a value would start a new header line when `writeHeader` joins the lines.
bool safeValue(std::string_view v) {
  for (char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace

// Relies on `parseRequestHead` having stored the names in lower case. An absent header and one
// with an empty value look the same to the caller.
std::string ServerRequest::header(std::string_view name) const {
  const std::string want = asciiLower(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return "";
}

const char* statusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 416: return "Requested Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

// `out` is filled as parsing goes on, so after a false return it may hold a method and some
// headers and must not be used.
bool parseRequestHead(std::string_view head, ServerRequest& out) {
  // Split into lines ending in CRLF (a bare LF is accepted too); the block ends with an empty line.
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (;;) {
    size_t nl = head.find('\n', pos);
    if (nl == std::string_view::npos) return false;
    size_t end = nl;
    // Strips one CR only; a second one stays in the line and makes the version or the header value
    // fail.
    if (end > pos && head[end - 1] == '\r') --end;
    std::string_view line = head.substr(pos, end - pos);
    pos = nl + 1;
    if (line.empty()) break;
    lines.push_back(line);
  }
  if (lines.empty()) return false;

  std::string_view first = lines[0];
  size_t sp1 = first.find(' ');
  if (sp1 == std::string_view::npos) return false;
  size_t sp2 = first.find(' ', sp1 + 1);
  // Exactly two spaces are accepted, so "GET /a b HTTP/1.1" is malformed.
  if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos) return false;
  std::string_view method = first.substr(0, sp1);
  std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = first.substr(sp2 + 1);
  if (!isToken(method) || target.empty()) return false;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  for (char c : target) {
    // The cast keeps bytes from 0x80 up acceptable; as negative chars they would compare below
    // 0x20.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  out.method = std::string(method);
  out.target = std::string(target);
  // Without a "?" `find` gives npos and the whole target is kept; "/v.ts?x=1" gives "/v.ts".
  out.path = out.target.substr(0, out.target.find('?'));
  out.headers.clear();
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    if (!isToken(name)) return false;  // also refuses folded continuation lines
    std::string_view value = line.substr(colon + 1);
    if (!safeValue(value)) return false;
    out.headers.emplace_back(asciiLower(name), asciiTrim(value));
  }
  return true;
}

// An invalid name or value is dropped without a sign to the caller. A replaced header keeps its
// place and the spelling of its first use.
void ResponseWriter::setHeader(const std::string& name, const std::string& value) {
  if (!isToken(name) || !safeValue(value)) return;
  const std::string lower = asciiLower(name);
  for (auto& [k, v] : headers_) {
    if (asciiLower(k) == lower) {
      v = value;
      return;
    }
  }
  headers_.emplace_back(name, value);
}

bool ResponseWriter::sendAll(const char* data, size_t len) {
  // The first failure is final: later calls return false without touching the socket.
  if (failed_) return false;
  if (!vel::send_all(fd_, data, len)) failed_ = true;
  return !failed_;
}

bool ResponseWriter::writeHeader(int status) {
  if (headerSent_) return !failed_;
  // Set before sending, so a failed attempt also counts and `serveConn` does not try a 500 after
  // it.
  headerSent_ = true;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) + "\r\n";
  for (const auto& [k, v] : headers_) head += k + ": " + v + "\r\n";
  head += "Connection: close\r\n\r\n";
  return sendAll(head.data(), head.size());
}

bool ResponseWriter::write(const char* data, size_t len) {
  if (!headerSent_ && !writeHeader(200)) return false;
  // Reports success for a HEAD, so a handler can run the same code as for a GET.
  if (head_) return !failed_;
  return sendAll(data, len);
}

void replyText(ResponseWriter& w, int status, std::string_view word) {
  std::string body(word);
  body += "\n";
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  // Counts the added line end: "bad request" gives 12. For a HEAD the length is still announced
  // although no body follows.
  w.setHeader("Content-Length", std::to_string(body.size()));
  if (w.writeHeader(status)) w.write(body);
}

Error LoopbackServer::listen(const vel::ContextPtr& parent, Handler handler,
                             std::unique_ptr<LoopbackServer>& out) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("listen tcp4 127.0.0.1:0: socket: " + vel::errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; `getsockname` then writes the chosen port back into `addr`.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, since closing the descriptor may change errno.
    int err = errno;
    ::close(fd);
    return Error("listen tcp4 127.0.0.1:0: " + vel::errno_text(err));
  }
  // Non-blocking, so neither a write to a full counter nor a read of an empty one can hold up a
  // thread.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return Error("listen tcp4 127.0.0.1:0: eventfd: " + vel::errno_text(err));
  }
  std::unique_ptr<LoopbackServer> s(new LoopbackServer());
  s->parent_ = parent ? parent : vel::Context::background();
  s->handler_ = std::move(handler);
  s->port_ = ntohs(addr.sin_port);
  s->address_ = "127.0.0.1:" + std::to_string(s->port_);
  s->listenFd_ = fd;
  s->wakeFd_ = wake;
  // Started last, when every field the loop reads is set. The raw pointer stays good when `s` is
  // moved to `out`, as the object itself does not move.
  s->serveThread_ = std::thread([srv = s.get()] { srv->serveLoop(); });
  out = std::move(s);
  return Error();
}

LoopbackServer::~LoopbackServer() { close(); }

void LoopbackServer::wake() {
  uint64_t one = 1;
  ssize_t n = ::write(wakeFd_, &one, sizeof one);
  (void)n;  // a full counter already wakes the loop
}

// Moves each thread out before its entry is erased, because destroying a joinable std::thread ends
// the process. The caller joins them after releasing `mu_`.
void LoopbackServer::reapFinished(std::vector<std::thread>& toJoin) {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->finished.load()) {
      toJoin.push_back(std::move((*it)->thread));
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void LoopbackServer::serveLoop() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  for (;;) {
    fds.clear();
    ids.clear();
    // Index 0 is the listener and 1 the eventfd; watched connections follow, so `fds[i]` belongs
    // to `ids[i - 2]`.
    fds.push_back({listenFd_, POLLIN, 0});
    fds.push_back({wakeFd_, POLLIN, 0});
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) break;
      for (const auto& c : conns_) {
        if (c->watched && c->fd >= 0) {
          // POLLIN is not asked for: unread body bytes would otherwise make every poll return at
          // once.
          fds.push_back({c->fd, POLLRDHUP, 0});
          ids.push_back(c->id);
        }
      }
    }
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      // Resets the counter, so several wakes are answered by one round and the next poll can wait
      // again.
      uint64_t v;
      ssize_t r = ::read(wakeFd_, &v, sizeof v);
      (void)r;
    }
    std::vector<vel::ContextPtr> hungUp;
    std::vector<std::thread> toJoin;
    int accepted = -1;
    bool acceptFailed = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Must come before `reapFinished`: leaving the loop with threads in `toJoin` would destroy
      // them unjoined.
      if (stopping_) break;
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
        for (const auto& c : conns_) {
          if (c->id == ids[i - 2] && c->watched) {
            // Also takes the socket out of the next poll set, where the lasting hang-up would wake
            // the loop without end.
            c->watched = false;  // told once; the handler sees its context end
            hungUp.push_back(c->ctx);
          }
        }
      }
      reapFinished(toJoin);
      if (fds[0].revents & POLLIN) {
        accepted = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0 && errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
          acceptFailed = true;  // out of descriptors or memory: back off instead of spinning
        }
        // Finished connections were reaped just above and no longer count. With 31 entries the new
        // one is kept; with 32 it is closed without a reply.
        if (accepted >= 0 && conns_.size() >= kMaxConnections) {
          ::close(accepted);
          accepted = -1;
        }
        if (accepted >= 0) {
          auto c = std::make_unique<Conn>();
          c->id = nextId_++;
          c->fd = accepted;
          c->ctx = vel::Context::with_cancel(parent_);
          Conn* raw = c.get();
          conns_.push_back(std::move(c));
          // Assigned with `mu_` held, which `serveConn` takes first, so the connection cannot
          // finish before its thread is stored.
          raw->thread = std::thread([this, raw] { serveConn(raw); });
        }
      }
    }
    for (auto& ctx : hungUp) ctx->cancel();
    // A short wait: after setting `finished` a thread has nothing left but its wake.
    for (auto& t : toJoin) t.join();
    if (acceptFailed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::close(listenFd_);
  listenFd_ = -1;
}

// `c` stays valid throughout, because its entry is erased only after `finished` is set, or by
// `close` after joining this thread.
void LoopbackServer::serveConn(Conn* c) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fd = c->fd;
  }
  // The request head, within the time limit and the size limit.
  std::string head;
  // One deadline for the whole head, so a client sending a byte every 2 s is still cut off after 5
  // s.
  const auto deadline = vel::Clock::now() + kHeadLimit;
  bool complete = false;
  char buf[4096];
  while (!complete && head.size() < kMaxHeadBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - vel::Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Asks for no more than the room left, so the head never grows past kMaxHeadBytes.
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, kMaxHeadBytes - head.size()), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    // Steps back 3 bytes because the 4-byte end mark may be split, for example "\r\n\r" in one
    // read and "\n" in the next.
    size_t from = head.size() >= 3 ? head.size() - 3 : 0;
    head.append(buf, static_cast<size_t>(r));
    if (head.find("\r\n\r\n", from) != std::string::npos || head.find("\n\n", from) != std::string::npos) {
      complete = true;
    }
  }
  // A head cut short by time, size or hang-up gets no reply, just the close below.
  if (complete) {
    ServerRequest req;
    req.ctx = c->ctx;
    bool ok = parseRequestHead(head, req);
    ResponseWriter w(fd, ok && req.method == "HEAD");
    if (!ok) {
      replyText(w, 400, "bad request");
    } else {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!stopping_) c->watched = true;
      }
      // The serving thread may be waiting on a poll set without this socket; the wake makes it
      // rebuild the set.
      wake();
      handler_(req, w);
      // A handler that wants an empty reply must call `writeHeader` itself, or the client gets
      // this 500.
      if (!w.headerSent()) replyText(w, 500, "internal");
    }
  }
  // End our side first, then take what the client still sends (an unread request body) for a
  // moment, so closing does not reset the connection before the client has read the reply.
  ::shutdown(fd, SHUT_WR);
  const auto drainUntil = vel::Clock::now() + kDrainLimit;
  size_t drained = 0;
  while (drained < kDrainBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drainUntil - vel::Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    drained += static_cast<size_t>(r);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    c->watched = false;
    // Cleared under `mu_` before the descriptor is closed, so `close` cannot shut down a number
    // the system has since given to another file.
    c->fd = -1;
  }
  ::close(fd);
  c->ctx->cancel();
  // Has to be the last use of `c`: the serving thread may erase the entry right after it.
  c->finished.store(true);
  wake();
}

void LoopbackServer::close() {
  // Held to the end, so a second caller returns only when the first has finished the shutdown.
  std::lock_guard<std::mutex> closeLock(closeMu_);
  if (closed_) return;
  closed_ = true;
  std::vector<vel::ContextPtr> ctxs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (const auto& c : conns_) {
      // Shuts down without closing: blocked reads and writes return, while the descriptor still
      // belongs to the connection's thread.
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
      ctxs.push_back(c->ctx);
    }
  }
  for (auto& ctx : ctxs) ctx->cancel();
  wake();
  if (serveThread_.joinable()) serveThread_.join();
  // The serving thread has ended, so no connection is added any more.
  std::list<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conns.swap(conns_);
  }
  // Joined without `mu_`, which each connection thread still needs in order to finish; holding it
  // here would deadlock. The eventfd is closed after this because those threads write to it until
  // they end.
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
  ::close(wakeFd_);
  wakeFd_ = -1;
}

}  // namespace mvw
