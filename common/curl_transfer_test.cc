/*
 * Checks that a CurlTransfer stops waiting on time: when its context is cancelled during a stalled
 * transfer, when the context had ended before the start, and when drive is given a wake time. A
 * loopback server that never answers keeps a transfer pending, so the tests that use it can
 * measure what ends the wait. Each test sets its options on easy(), calls start with a context,
 * then judges drive by the Step it returns.
 */
#include "curl_transfer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace vel {
namespace {

using namespace std::chrono_literals;

// A loopback server that accepts one connection, reads the request, then stays silent until the
// client closes; it records when that happened.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    // The zeroed sin_port lets bind pick a free port; getsockname reads it back for url().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      while (::read(c, buf, sizeof buf) > 0) {
      }
      // Stored before the atomic flag is set, so a caller that has seen closed() return true may
      // read this plain field without a race.
      closed_at_ = Clock::now();
      closed_ = true;
      ::close(c);
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  bool closed() const { return closed_; }
  Clock::time_point closed_at() const { return closed_at_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> closed_{false};
  Clock::time_point closed_at_{};
};

// Returning the full count tells curl that everything was consumed; a smaller count would abort
// the transfer.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

TEST(CurlTransfer, CancelEndsAStalledTransferAtOnce) {
  SilentServer server;
  auto ctx = Context::with_cancel(Context::background());
  Clock::time_point cancelled_at;
  {
    CurlTransfer t;
    curl_easy_setopt(t.easy(), CURLOPT_URL, server.url().c_str());
    curl_easy_setopt(t.easy(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(t.easy(), CURLOPT_WRITEFUNCTION, &discard);
    t.start(ctx);
    std::thread canceller([&] {
      std::this_thread::sleep_for(200ms);
      cancelled_at = Clock::now();
      ctx->cancel();
    });
    EXPECT_EQ(t.drive(nullptr), CurlTransfer::Step::ended);
    auto woke = Clock::now();
    // Joined before cancelled_at is read, since the other thread writes it.
    canceller.join();
    EXPECT_LT(woke - cancelled_at, 100ms);  // not at curl's next one-second tick
    EXPECT_FALSE(t.finished());
  }
  // The server's thread notices the close a little later, so it gets up to 100 x 10 ms, one
  // second.
  for (int i = 0; i < 100 && !server.closed(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(server.closed());
  EXPECT_LT(server.closed_at() - cancelled_at, 300ms);
}

TEST(CurlTransfer, EndedContextBeforeStart) {
  auto ctx = Context::with_cancel(Context::background());
  ctx->cancel();
  CurlTransfer t;
  curl_easy_setopt(t.easy(), CURLOPT_URL, "http://127.0.0.1:9/");
  t.start(ctx);
  EXPECT_EQ(t.drive(nullptr), CurlTransfer::Step::ended);
}

TEST(CurlTransfer, WakeAtBoundsTheWait) {
  // Declared before the transfer and so destroyed after it: the server's destructor waits for a
  // thread that reads until the connection closes.
  SilentServer server;
  CurlTransfer t;
  curl_easy_setopt(t.easy(), CURLOPT_URL, server.url().c_str());
  curl_easy_setopt(t.easy(), CURLOPT_NOPROXY, "*");
  t.start(Context::background());
  auto t0 = Clock::now();
  EXPECT_EQ(t.drive(nullptr, t0 + 150ms), CurlTransfer::Step::wake);
  EXPECT_LT(Clock::now() - t0, 500ms);
}

}  // namespace
}  // namespace vel
