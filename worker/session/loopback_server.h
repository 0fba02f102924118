// A small HTTP/1.1 server on a loopback port, for the players' side of the worker.
//
// The relays and the split-stream feed serve media to players on this machine only. They need exact
// control over ranges and status lines and a shutdown that ends transfers in flight, which ready-made
// servers get wrong, so this one does just what they need:
//   - it listens on 127.0.0.1 (IPv4 only) on a port the system picks; every descriptor is close-on-exec;
//   - one request per connection: the reply always says "Connection: close", and a reply without a
//     length ends when the connection closes;
//   - a request's header must arrive within 5 s and fit in 16 KiB, or the connection is dropped
//     (a malformed one gets 400);
//   - each connection runs on its own thread, at most kMaxConnections at once (more are closed at once);
//   - each request has a context that ends when the peer hangs up, when the server closes, or when
//     the parent context given to `listen` ends, so a handler blocked on upstream work is cut short;
//   - `close` stops accepting, closes the listener and every open connection at once (a handler
//     blocked writing to a player that stopped reading is released) and waits for the handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "context.h"
#include "protocol/error.h"

namespace mvw {

struct ServerRequest {
  std::string method;  // as sent ("GET", "HEAD", ...)
  std::string target;  // the request target as sent
  std::string path;    // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, values trimmed
  vel::ContextPtr ctx;  // ends when the peer hangs up, the server closes or the parent context ends

  // The first value of header `name` (any case); empty when absent.
  std::string header(std::string_view name) const;
};

// The reply of one request. Header lines are sent by `writeHeader` (or by the first `write`); body
// bytes go out at once (there is no buffering to flush).
class ResponseWriter {
 public:
  // `head`: the request was a HEAD, so body bytes are dropped.
  ResponseWriter(int fd, bool head) : fd_(fd), head_(head) {}

  // Sets a header line of the reply (before `writeHeader`); a repeated name replaces the value.
  void setHeader(const std::string& name, const std::string& value);
  // Sends the status line and the header lines once; false when the connection failed.
  bool writeHeader(int status);
  // Sends body bytes (the header first, with status 200, when not yet sent); false on failure.
  bool write(const char* data, size_t len);
  bool write(std::string_view data) { return write(data.data(), data.size()); }

  bool headerSent() const { return headerSent_; }
  bool failed() const { return failed_; }

 private:
  bool sendAll(const char* data, size_t len);
  int fd_;
  bool head_;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool headerSent_ = false;
  bool failed_ = false;
};

// A plain-text error reply: `status`, a text content type and `word` followed by a line end.
void replyText(ResponseWriter& w, int status, std::string_view word);

// The reason phrase of a status code ("OK", "Partial Content", ...).
const char* statusText(int status);

// Parses a request header block (up to and including the empty line). False when it is malformed.
bool parseRequestHead(std::string_view head, ServerRequest& out);

using Handler = std::function<void(ServerRequest&, ResponseWriter&)>;

class LoopbackServer {
 public:
  static constexpr size_t kMaxConnections = 32;
  static constexpr size_t kMaxHeadBytes = 16 * 1024;

  // Listens on 127.0.0.1 with a system-chosen port and starts serving with `handler`. Request
  // contexts descend from `parent`. On failure returns the error and nothing runs.
  static Error listen(const vel::ContextPtr& parent, Handler handler, std::unique_ptr<LoopbackServer>& out);

  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "127.0.0.1:PORT".
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }

  // Stops accepting, closes the listener and every open connection, and waits until every handler
  // has returned. Safe to call more than once and from any thread but a handler's own.
  void close();

 private:
  struct Conn {
    uint64_t id = 0;
    int fd = -1;               // guarded by mu_: -1 once closed
    bool watched = false;      // guarded by mu_: its handler runs; a hang-up ends its context
    vel::ContextPtr ctx;
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  LoopbackServer() = default;
  void serveLoop();
  void serveConn(Conn* c);
  void wake();
  void reapFinished(std::vector<std::thread>& toJoin);  // called with mu_ held

  vel::ContextPtr parent_;
  Handler handler_;
  std::string address_;
  uint16_t port_ = 0;
  int listenFd_ = -1;  // owned by the serving thread once it runs; closed by it
  int wakeFd_ = -1;    // eventfd: rebuilds the poll set or ends the serving thread
  std::thread serveThread_;

  std::mutex closeMu_;  // serialises `close`
  bool closed_ = false; // guarded by closeMu_

  std::mutex mu_;
  bool stopping_ = false;                  // guarded by mu_
  uint64_t nextId_ = 1;                    // guarded by mu_
  std::list<std::unique_ptr<Conn>> conns_;  // guarded by mu_
};

}  // namespace mvw
