/*
 * Sends the worker's events and ends its lookups and sessions. Worker state is guarded by `mu` and
 * output by `outMu`; cancel functions, event writes and waits run after `mu` is released, so a
 * slow one does not block the other threads.
 */
#include "worker.h"

#include "control_line.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace mvw {

worker::worker(std::string rootDir, int outFd) : root(std::move(rootDir)), outFd_(outFd) {}

void writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // write() may take only part: if 60 of 100 bytes go out, the next round sends the remaining
    // 40.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the event is lost; it is not retried
    }
    done += static_cast<size_t>(n);
  }
}

void worker::emit(const Event& event) {
  // Encoded before the lock is taken, so the lock covers only the write.
  const std::string line = encodeEvent(event);
  // Keeps events sent by different threads from mixing.
  std::lock_guard<std::mutex> lock(outMu);
  writeAll(outFd_, line);
}

void worker::fail(int64_t req, const Error& err) {
  emit({{"event", "error"}, {"code", lookupErrorCode(err)}, {"message", safeError(err)}, {"request", req}});
}

void worker::diagnostic(const std::string& text) {
  int64_t current;
  {
    std::lock_guard<std::mutex> lock(mu);
    current = request;
  }
  emit({{"event", "diagnostic"}, {"message", text}, {"request", current}});
}

void worker::cancelLookup() {
  std::function<void()> taken;
  {
    std::lock_guard<std::mutex> lock(mu);
    taken = std::move(cancel);
    // A moved-from std::function has an unspecified value, so it is cleared explicitly.
    cancel = nullptr;
    prepared.reset();
    ++request;
  }
  if (taken) taken();
}

// Takes no lock: the caller must hold `mu`, which guards the session fields read here.
Error worker::writeControl(const mvw::session& s) {
  ++sequence;
  ControlState state;
  state.sequence = sequence;
  state.paused = s.paused;
  state.volume = s.volume;
  state.x = s.x, state.y = s.y, state.w = s.w, state.h = s.h;
  state.seekSeq = s.seekSeq;
  state.seekMS = s.seekMS;
  state.hidden = s.hidden;
  const std::string err = writeControlLine(s.dir, state);
  return err.empty() ? Error() : Error(err);
}

void worker::stop() {
  cancelLookup();
  endSession();
}

// Must not be called with `mu` held, nor from the session's own task, which would wait for itself.
void worker::endSession() {
  std::shared_ptr<mvw::session> s;
  {
    std::lock_guard<std::mutex> lock(mu);
    s = std::move(session);
    session.reset();
  }
  if (!s) return;
  if (s->cancel) s->cancel();
  if (s->done.waitFor(std::chrono::seconds(3))) return;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    // A negative pid signals the whole process group. A tube session leaves the group at 0, so
    // nothing is killed.
    if (s->playerGroup > 0) ::kill(-s->playerGroup, SIGKILL);
  }
  s->done.wait();
}

}  // namespace mvw
