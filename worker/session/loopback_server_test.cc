/*
 * Checks request-head parsing, token building and the loopback server, the server over real TCP
 * connections to 127.0.0.1. The server tests share one shape: a lambda handler is passed to
 * `listen`, a client connects to `port()`, and what comes back or how long the handler runs is
 * compared. Handlers run while the test thread goes on, so the two sides share atomics and the
 * test polls them with a bounded wait. `close` is part of what is tested: it has to end handlers
 * that are still blocked, and later checks read the counters right after it returns.
 */
#include "session/loopback_server.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "session/loopback_client_test_util.h"
#include "session/relay.h"

namespace mvw {
namespace {

using testutil::connectTo;
using testutil::exchange;

TEST(ParseRequestHead, AcceptsAndRefuses) {
  ServerRequest r;
  // The Range value has two spaces before it and one after; the expected "bytes=0-" shows that
  // both ends are trimmed, and the "RANGE" lookup that header names match in any case.
  ASSERT_TRUE(parseRequestHead("GET /mv.ts?x=1 HTTP/1.1\r\nHost: a\r\nRange:  bytes=0- \r\n\r\n", r));
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/mv.ts?x=1");
  EXPECT_EQ(r.path, "/mv.ts");
  EXPECT_EQ(r.header("RANGE"), "bytes=0-");
  EXPECT_EQ(r.header("user-agent"), "");
  // Bare LF line ends and HTTP/1.0 are accepted too.
  ASSERT_TRUE(parseRequestHead("HEAD / HTTP/1.0\n\n", r));
  EXPECT_EQ(r.method, "HEAD");

  const char* bad[] = {
      "GET /\r\n\r\n",                             // no version
      "GET  / HTTP/1.1\r\n\r\n",                   // empty target
      "GET / HTTP/2\r\n\r\n",                      // unknown version
      "GET / HTTP/1.1 x\r\n\r\n",                  // extra word
      "G(T / HTTP/1.1\r\n\r\n",                    // method is no token
      "GET / HTTP/1.1\r\nNo colon\r\n\r\n",        // header without colon
      "GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n",  // folded line
      "GET / HTTP/1.1\r\nA: b\r\n",                // no end of head
  };
  for (const char* h : bad) EXPECT_FALSE(parseRequestHead(h, r)) << h;
}

TEST(RelayToken, BaseNameAndARandomSecret) {
  // A null, empty or slash-terminated directory has no last component, so "tmp" stands in for it;
  // otherwise the component after the last slash is put before the secret.
  EXPECT_EQ(relayToken(nullptr, "0"), "tmp0");
  EXPECT_EQ(relayToken("", "z"), "tmpz");
  EXPECT_EQ(relayToken("/var/tmp/", "10"), "tmp10");
  EXPECT_EQ(relayToken("/home/x/cache", "df0n7i56wrh1"), "cachedf0n7i56wrh1");
  // Space, slash and percent are escaped, so a token stays a single path segment; the unreserved
  // marks pass unchanged.
  EXPECT_EQ(tokenPath("a b/%c~._-Z9"), "a%20b%2F%25c~._-Z9");
  // Secrets are 12 base-36 characters and never repeat; every character turns up.
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 1000; ++i) {
    const std::string s = tokenSecret();
    ASSERT_EQ(s.size(), kTokenSecretLength);
    for (char ch : s) {
      ASSERT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z')) << s;
      chars.insert(ch);
    }
    EXPECT_TRUE(seen.insert(s).second) << s;
  }
  // 1000 secrets of 12 characters give 12000 draws, about 333 for each of the 36 characters, so a
  // missing one points to a biased source rather than bad luck.
  EXPECT_EQ(chars.size(), 36u);
}

TEST(LoopbackServer, ServesOneRequestPerConnectionWithTextErrors) {
  std::unique_ptr<LoopbackServer> srv;
  // `listen` returns an error that is false on success; the ASSERT leaves the test before `srv` is
  // used if listening failed.
  ASSERT_FALSE(LoopbackServer::listen(nullptr, [](ServerRequest& req, ResponseWriter& w) {
    if (req.path == "/body") {
      w.setHeader("Content-Length", "5");
      w.setHeader("Bad", "a\r\nInjected: 1");  // refused: would split the header
      w.write("hello");
      return;
    }
    replyText(w, 404, "404 page not found");
  }, srv));
  EXPECT_EQ(srv->address(), "127.0.0.1:" + std::to_string(srv->port()));

  std::string r = exchange(srv->port(), "GET /body HTTP/1.1\r\nHost: x\r\n\r\n");
  // Comparing the whole response also proves that the "Bad" header is gone. The handler set no
  // status, so 200 is the default.
  EXPECT_EQ(r, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  // The same handler still writes "hello" for HEAD; the writer drops the body but keeps the length
  // of 5.
  r = exchange(srv->port(), "HEAD /body HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
  r = exchange(srv->port(), "GET /nope HTTP/1.1\r\n\r\n");
  // The length of 19 is the 18 characters of the message plus the newline that `replyText` adds.
  EXPECT_EQ(r, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
               "404 page not found\n");
  r = exchange(srv->port(), "NOT HTTP\r\n\r\n");
  EXPECT_EQ(r.substr(0, 24), "HTTP/1.1 400 Bad Request");
  srv->close();
  EXPECT_LT(connectTo(srv->port()), 0);
}

TEST(LoopbackServer, OversizedHeadIsDropped) {
  std::unique_ptr<LoopbackServer> srv;
  std::atomic<int> calls{0};
  ASSERT_FALSE(LoopbackServer::listen(nullptr, [&](ServerRequest&, ResponseWriter& w) {
    ++calls;
    replyText(w, 404, "x");
  }, srv));
  // The filler alone is `kMaxHeadBytes` long, so the request line and header name push the head
  // over the limit.
  std::string req = "GET / HTTP/1.1\r\nX: " + std::string(LoopbackServer::kMaxHeadBytes, 'a') + "\r\n\r\n";
  std::string r = exchange(srv->port(), req);
  EXPECT_EQ(r, "");
  EXPECT_EQ(calls.load(), 0);
}

// A handler blocked on work (here: its context) and one blocked writing to a client that does not
// read both end when the server closes; close returns only after they have.
TEST(LoopbackServer, CloseEndsTransfersInFlight) {
  std::unique_ptr<LoopbackServer> srv;
  std::atomic<int> running{0}, ended{0};
  ASSERT_FALSE(LoopbackServer::listen(nullptr, [&](ServerRequest& req, ResponseWriter& w) {
    ++running;
    if (req.path == "/wait") {
      req.ctx->wait();
    } else {
      // The client never reads, so repeated 64 KiB writes fill the socket buffers and then block.
      // The loop ends only when `write` returns false.
      std::string chunk(64 * 1024, 'x');
      while (w.write(chunk)) {
      }
    }
    ++ended;
  }, srv));
  int a = connectTo(srv->port());
  int b = connectTo(srv->port());
  std::string ra = "GET /wait HTTP/1.1\r\n\r\n", rb = "GET /flood HTTP/1.1\r\n\r\n";
  ::send(a, ra.data(), ra.size(), MSG_NOSIGNAL);
  ::send(b, rb.data(), rb.size(), MSG_NOSIGNAL);
  for (int i = 0; i < 500 && running.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(running.load(), 2);
  // Gives the flood handler time to fill the buffers and block; `ended` still at 0 then shows that
  // both handlers are in flight when `close` is called.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ended.load(), 0);
  auto t0 = std::chrono::steady_clock::now();
  srv->close();
  // Read without any wait, so it holds only if `close` waited for both handlers.
  EXPECT_EQ(ended.load(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  ::close(a);
  ::close(b);
}

// Starts a request whose handler waits for its context, then runs `end`; true when the handler saw
// its context end before the server was closed.
bool requestContextEnds(const vel::ContextPtr& parent, const std::function<void(int fd)>& end) {
  std::unique_ptr<LoopbackServer> srv;
  std::atomic<bool> started{false}, sawEnd{false};
  // EXPECT instead of ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_FALSE(LoopbackServer::listen(parent, [&](ServerRequest& req, ResponseWriter&) {
    started = true;
    sawEnd = req.ctx->wait_for(std::chrono::seconds(5));
  }, srv));
  int fd = connectTo(srv->port());
  testutil::sendText(fd, "GET / HTTP/1.1\r\n\r\n");
  for (int i = 0; i < 500 && !started.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  end(fd);
  // Waits at most about 2 s, less than the handler's 5 s, so the case where nothing ends the
  // context gives false while the handler is still waiting.
  for (int i = 0; i < 400 && !sawEnd.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Must be read before `close`, which itself ends the request context and could turn the result
  // true.
  const bool ended = sawEnd.load();
  srv->close();
  ::close(fd);
  return ended;
}

TEST(LoopbackServer, HangUpOrParentEndsTheRequestContext) {
  // The client hangs up while the handler still waits.
  EXPECT_TRUE(requestContextEnds(nullptr, [](int fd) { ::shutdown(fd, SHUT_RDWR); }));
  // The parent context ends.
  auto parent = vel::Context::with_cancel(vel::Context::background());
  EXPECT_TRUE(requestContextEnds(parent, [&](int) { parent->cancel(); }));
  // Neither: the handler keeps waiting.
  EXPECT_FALSE(requestContextEnds(nullptr, [](int) {}));
}

}  // namespace
}  // namespace mvw
