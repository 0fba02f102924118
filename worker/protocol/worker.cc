/*
 * Writes the worker's event lines and takes down its lookup and session. cancelLookup and
 * endSession each move what they need out of the shared fields under mu, release the lock and only
 * then call the cancel functions or wait, so the tasks being ended can still take mu.
 */
#include "protocol/worker.h"

#include "fd_io.h"
#include "session/control_line.h"

#include <csignal>

namespace mvw {

worker::worker(std::string rootDir, int outFd) : root(std::move(rootDir)), outFd_(outFd) {}

void worker::emit(const Event& event) {
  // Encoded before the lock is taken, so the lock covers only the write.
  const std::string line = encodeEvent(event);
  std::lock_guard<std::mutex> lock(outMu);
  vel::write_all(outFd_, line.data(), line.size());  // a failed write loses the event; it is not retried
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
    // A moved-from std::function has an unspecified value, so it is emptied explicitly.
    cancel = nullptr;
    prepared.reset();
    ++request;
  }
  if (taken) taken();
}

Error worker::writeControl(const mvw::session& s) {
  // Raised before the write, so a failed write uses up its number too.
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
    // The negative number signals the player's whole process group; a group of 0 would make this
    // the worker's own group, hence the check.
    if (s->playerGroup > 0) ::kill(-s->playerGroup, SIGKILL);
  }
  s->done.wait();
}

}  // namespace mvw
