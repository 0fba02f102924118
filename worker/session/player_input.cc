/*
 * Writes a command to the player's input pipe with a time limit, turning a broken pipe into a
 * plain false instead of a process-ending signal. The write loop runs under a guard that blocks
 * SIGPIPE in the calling thread, and it tells the guard about EPIPE so that the guard's destructor
 * can remove the signal before restoring the mask.
 */
#include "session/player_input.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "context.h"

namespace mvw {
namespace {

// Blocks SIGPIPE in this thread for its lifetime; on the way out takes back a SIGPIPE that arrived
// meanwhile (unless one was already pending before), then restores the mask.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
  }
  ~SigpipeGuard() {
    // Standard signals do not queue, so a SIGPIPE pending from before cannot be told from ours and
    // is left alone. The zero timeout keeps this from blocking.
    if (broken && !pendingBefore_) {
      const struct timespec zero = {0, 0};
      while (sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  bool broken = false;  // a write failed with EPIPE

 private:
  sigset_t pipeSet_;
  sigset_t old_;
  bool pendingBefore_ = false;
};

}  // namespace

bool writePlayerInput(int fd, std::string_view data, std::chrono::milliseconds limit) {
  if (fd < 0) return false;
  const int savedErrno = errno;
  SigpipeGuard guard;
  const auto deadline = vel::Clock::now() + limit;
  size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - vel::Clock::now());
      if (left.count() <= 0) {
        ok = false;
        break;
      }
      struct pollfd p = {fd, POLLOUT, 0};
      // The cast above rounds down, so one is added: with 99.6 ms left, `poll` gets 100. A timeout
      // also loops back, giving the write one last try before the deadline check fails it.
      const int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (r < 0 && errno != EINTR) {
        ok = false;
        break;
      }
      continue;
    }
    if (n < 0 && errno == EPIPE) guard.broken = true;
    ok = false;
    break;
  }
  errno = savedErrno;
  return ok;
}

}  // namespace mvw
