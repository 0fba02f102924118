#include "worker.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace mvw {

worker::worker(std::string rootDir, int outFd) : root(std::move(rootDir)), outFd_(outFd) {}

void writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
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
    cancel = nullptr;
    prepared.reset();
    ++request;
  }
  if (taken) taken();
}

void worker::stop() {
  cancelLookup();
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
    if (s->playerGroup > 0) ::kill(-s->playerGroup, SIGKILL);
  }
  s->done.wait();
}

}  // namespace mvw
