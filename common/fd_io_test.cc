#include "fd_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

namespace vel {
namespace {

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) a = fds[0], b = fds[1];
  }
  ~Pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// Far more than a socket buffer holds, read on the other side in small pieces: every write and read
// is cut short many times.
TEST(FdIo, WholeTransfersThroughShortCalls) {
  Pair p;
  ASSERT_GE(p.a, 0);
  const std::string sent = pattern(3 << 20);
  std::string got(sent.size(), '\0');
  std::thread reader([&] {
    size_t at = 0;
    while (at < got.size()) {
      const size_t piece = std::min<size_t>(1000 + at % 3000, got.size() - at);
      ASSERT_TRUE(read_exact(p.b, &got[at], piece));
      at += piece;
    }
  });
  EXPECT_TRUE(write_all(p.a, sent.data(), sent.size() / 2));
  EXPECT_TRUE(send_all(p.a, sent.data() + sent.size() / 2, sent.size() - sent.size() / 2));
  reader.join();
  EXPECT_TRUE(got == sent);
}

TEST(FdIo, EndOfInputAndGonePeer) {
  Pair p;
  ASSERT_GE(p.a, 0);
  ASSERT_TRUE(write_all(p.a, "abc", 3));
  ::shutdown(p.a, SHUT_WR);
  char buf[8];
  errno = EINVAL;
  EXPECT_FALSE(read_exact(p.b, buf, 4));  // three bytes, then the end
  EXPECT_EQ(errno, 0);
  EXPECT_TRUE(read_exact(p.b, buf, 0));

  // The reader is gone: an error, never SIGPIPE (which would end this test program).
  ::close(p.b);
  p.b = -1;
  EXPECT_FALSE(send_all(p.a, "x", 1));
  EXPECT_EQ(errno, EPIPE);
}

TEST(FdIo, SendAllWritesToAPipe) {
  int fds[2];
  ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
  EXPECT_TRUE(send_all(fds[1], "pipe", 4));
  char buf[4];
  EXPECT_TRUE(read_exact(fds[0], buf, 4));
  EXPECT_EQ(std::string(buf, 4), "pipe");
  ::close(fds[0]);
  ::close(fds[1]);
}

std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

// The task state letter of thread `tid` of this process ('S' while it sleeps in a blocking call).
char task_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = all.rfind(')');
  return paren == std::string::npos || paren + 2 >= all.size() ? '?' : all[paren + 2];
}

// A signal handled without SA_RESTART interrupts the blocked read; the transfer goes on.
TEST(FdIo, ReadGoesOnAfterASignal) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = count_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ASSERT_EQ(0, ::sigaction(SIGUSR1, &sa, &old));
  Pair p;
  ASSERT_GE(p.a, 0);
  std::atomic<pid_t> tid{0};
  bool ok = false;
  char buf[6] = {};
  std::thread reader([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    ok = read_exact(p.b, buf, sizeof buf);
  });
  pthread_t handle = reader.native_handle();
  while (tid.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 3; ++i) {
    while (task_state(tid) != 'S') std::this_thread::yield();
    const int before = g_signals.load();
    ::pthread_kill(handle, SIGUSR1);
    while (g_signals.load() == before) std::this_thread::yield();
    if (i == 1) {
      ASSERT_TRUE(write_all(p.a, "abc", 3));  // half of it, then more signals
    }
  }
  ASSERT_TRUE(write_all(p.a, "def", 3));
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(ok);
  EXPECT_EQ(std::string(buf, 6), "abcdef");
}

}  // namespace
}  // namespace vel
