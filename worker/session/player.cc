#include "session/player.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "child_process.h"
#include "feed/feed.h"
#include "protocol/worker.h"
#include "session/bin.h"
#include "session/diagnostic.h"
#include "session/player_clock.h"
#include "session/player_input.h"
#include "session/player_status.h"
#include "session/relay.h"
#include "sys_error.h"

namespace mvw {
namespace {

// What ends a wait of the poll loop or the shutdown: the session's context, or the player's exit.
// The exit stays recorded once seen, so the shutdown finds it at once.
struct Wake {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;  // guarded by mu
  bool exited = false;     // guarded by mu

  void setCancelled() {
    std::lock_guard<std::mutex> lock(mu);
    cancelled = true;
    cv.notify_all();
  }
  void setExited() {
    std::lock_guard<std::mutex> lock(mu);
    exited = true;
    cv.notify_all();
  }
  // True when the player exited by `deadline`.
  bool waitExit(vel::Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_until(lock, deadline, [&] { return exited; });
  }
  void waitExit() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return exited; });
  }
};

// Copies the player's standard output and standard error, in arrival order, into one diagnostics
// filter, from a thread of its own.
class OutputCopier {
 public:
  OutputCopier(vel::OwnedFd out, vel::OwnedFd err, std::shared_ptr<vendorDiagnostic> filter)
      : out_(std::move(out)), err_(std::move(err)), filter_(std::move(filter)),
        stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] { run(); });
  }
  ~OutputCopier() { finish(std::chrono::milliseconds(0)); }

  // Waits up to `grace` for both streams to end (a helper of the player may still hold them), then
  // stops the copy and joins the thread.
  void finish(std::chrono::milliseconds grace) {
    if (!thread_.joinable()) return;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, grace, [&] { return ended_; });
    }
    stopping_ = true;
    const uint64_t one = 1;
    if (stop_.valid()) (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  void run() {
    char buf[4096];
    bool open[2] = {out_.valid(), err_.valid()};
    while ((open[0] || open[1]) && !stopping_) {
      struct pollfd p[3] = {{open[0] ? out_.get() : -1, POLLIN, 0},
                            {open[1] ? err_.get() : -1, POLLIN, 0},
                            {stop_.valid() ? stop_.get() : -1, POLLIN, 0}};
      // Without the eventfd (descriptors ran out) the flag is looked at ten times a second.
      if (::poll(p, 3, stop_.valid() ? -1 : 100) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[2].revents != 0) break;
      for (int i = 0; i < 2; ++i) {
        if (!open[i] || p[i].revents == 0) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n > 0) {
          filter_->Write(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          open[i] = false;
        }
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  vel::OwnedFd out_, err_;
  std::shared_ptr<vendorDiagnostic> filter_;
  vel::OwnedFd stop_;  // eventfd that ends the copy early
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;  // guarded by mu_: both streams ended
  std::thread thread_;
};

// The monitor's view of the worker and the session.
// Where a split-stream feed's first picture lies, in ms of the video; -1 until the feed has told it.
using ShownStart = std::shared_ptr<std::atomic<int64_t>>;

class SessionSink : public MonitorSink {
 public:
  SessionSink(worker& w, std::shared_ptr<session> s, ShownStart shown)
      : w_(w), s_(std::move(s)), shown_(std::move(shown)) {}

  void send(const Event& event) override { w_.emit(event); }
  void fail(const Error& err) override { w_.fail(s_->request, err); }
  void useEstimatedClock(vel::Clock::time_point now) override {
    std::lock_guard<std::mutex> lock(w_.mu);
    if (!startEstimatedClock(*s_, now)) return;
    w_.emit({{"event", "diagnostic"},
             {"message", "Native clock unavailable; actual picture/PCM confirmed, using CedarX CLI and estimated clock"},
             {"request", s_->request}});
  }
  bool estimatedClock(vel::Clock::time_point now, int64_t& position, bool& playing) override {
    std::lock_guard<std::mutex> lock(w_.mu);
    if (!s_->fallback) return false;
    position = estimatedPosition(*s_, now);
    playing = !s_->paused;
    return true;
  }
  void steer(const command& c) override { (void)w_.control(c); }
  std::optional<int64_t> shownStart() override {
    const int64_t ms = shown_->load();
    if (ms < 0) return std::nullopt;
    return ms;
  }

 private:
  worker& w_;
  std::shared_ptr<session> s_;
  ShownStart shown_;
};

// The media address of the choice: the local file's path; for split streams the URL of the feed that
// joins them, started at the start command's position; else the URL of a relay of the one stream.
// `close` stops the feed or relay; `secret` is the secret of its loopback URL (empty for a file). A
// feed tells `shown` where its first picture lies.
Error openMedia(const vel::ContextPtr& ctx, worker& w, const choice& video, const command& start, std::string& url,
                std::function<void()>& close, std::string& secret, const ShownStart& shown) {
  close = nullptr;
  secret.clear();
  if (!video.Local.empty()) {
    url = video.Local;
    return Error();
  }
  if (video.DASH) {
    return startRemux(ctx, *w.client, start.Position, video, url, close, &secret,
                      [shown](int64_t ms) { shown->store(ms); });
  }
  return proxy(ctx, *w.client, video.Video, url, close, &secret);
}

// The playback task of one session: launch, poll loop, the player's end and the clean-up.
class PlaybackTask {
 public:
  PlaybackTask(worker& w, vel::ContextPtr ctx, std::shared_ptr<session> s, choice video, command start,
               PlayerTimers timers)
      : w_(w), ctx_(std::move(ctx)), s_(std::move(s)), video_(std::move(video)), start_(std::move(start)),
        timers_(timers), wake_(std::make_shared<Wake>()) {}

  void run() {
    const uint64_t hook = ctx_->on_done([wake = wake_] { wake->setCancelled(); });
    if (launch()) {
      poll();
      endPlayer();
      waiter_.join();
      copier_->finish(std::chrono::milliseconds(500));
    }
    ctx_->remove_on_done(hook);
    shim_.reset();
    if (closeMedia_) closeMedia_();
    std::error_code ec;
    std::filesystem::remove_all(s_->dir, ec);
    s_->done.give();
  }

 private:
  // Opens the media and the shim file and starts the player with its output copier and exit waiter.
  // False (after sending the failure, if any) when no player runs.
  bool launch() {
    std::string media, secret;
    if (Error err = openMedia(ctx_, w_, video_, start_, media, closeMedia_, secret, shownStart_)) {
      w_.fail(s_->request, err);
      return false;
    }
    std::string shimPath = bin("libvel-mv.so");
    if (!shimPath.empty()) {
      std::error_code ec;
      const auto full = std::filesystem::absolute(shimPath, ec);
      if (!ec) shimPath = full.string();
      shim_.reset(::open(shimPath.c_str(), O_RDONLY | O_CLOEXEC));
    }
    if (!shim_.valid()) {
      w_.fail(s_->request, Error("Cannot open MV compatibility library"));
      return false;
    }
    vel::SpawnOptions o;
    o.program = bin("tplayerdemo");
    o.args = {media};
    o.env = vel::environment_with({
        {"LD_PRELOAD", "/proc/self/fd/3"},
        {"VEL_MV_DIR", s_->dir},
        {"VEL_MV_PCM", "speaker"},
        {"SLATETUBE_PANEL_W", "1024"},
        {"SLATETUBE_PANEL_H", "768"},
        {"VEL_MV_VOLUME", std::to_string(start_.Volume)},
        {"VEL_MV_RECT", std::to_string(start_.X) + " " + std::to_string(start_.Y) + " " + std::to_string(start_.W) +
                            " " + std::to_string(start_.H)},
    });
    o.in = vel::Stdio::pipe;
    o.out = vel::Stdio::pipe;
    o.err = vel::Stdio::pipe;
    o.fds = {{3, shim_.get()}};
    o.parent_death_signal = SIGKILL;
    o.new_process_group = true;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      // A session stopped while it was being set up starts no player.
      if (ctx_->done()) return false;
      vel::SpawnResult r = vel::spawn(o);
      if (r.error != 0) {
        w_.fail(s_->request, Error("Cannot start CedarX hardware player"));
        return false;
      }
      child_ = std::move(r.child);
      s_->playerGroup = child_.pid();
    }

    const int64_t request = s_->request;
    worker& w = w_;
    auto filter = std::make_shared<vendorDiagnostic>(
        [&w, request](const std::string& message) {
          w.emit({{"event", "diagnostic"}, {"message", message}, {"request", request}});
        },
        std::vector<std::string>{secret});
    copier_ = std::make_unique<OutputCopier>(std::move(child_.stdout_pipe), std::move(child_.stderr_pipe), filter);
    const int flags = ::fcntl(child_.stdin_pipe.get(), F_GETFL);
    if (flags >= 0) ::fcntl(child_.stdin_pipe.get(), F_SETFL, flags | O_NONBLOCK);
    {
      std::lock_guard<std::mutex> lock(w_.mu);
      s_->input = std::move(child_.stdin_pipe);
    }
    // Only looks at the exit, without reaping: the group stays safe to signal until `endPlayer`.
    waiter_ = std::thread([this] {
      child_.wait_exit();
      wake_->setExited();
    });
    return true;
  }

  // Reads the status file every tick until the session ends, is stopped or the player exits.
  void poll() {
    SessionSink sink(w_, s_, shownStart_);
    const vel::Clock::time_point startedAt = vel::Clock::now();
    PlaybackMonitor monitor(sink, video_, start_, startedAt, timers_);
    const std::string statusPath = s_->dir + "/status";
    vel::Clock::time_point next = startedAt + timers_.tick;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(wake_->mu);
        wake_->cv.wait_until(lock, next, [&] { return wake_->cancelled || wake_->exited; });
        if (wake_->cancelled) return;
        if (wake_->exited) {
          lock.unlock();
          monitor.exited();
          return;
        }
      }
      const vel::Clock::time_point now = vel::Clock::now();
      if (now < next) continue;
      // Like a ticker, a late tick does not make up for the ones it missed.
      while (next <= now) next += timers_.tick;
      if (!monitor.tick(now, readStatusFile(statusPath))) return;
    }
  }

  // "quit" on the player's input, then SIGTERM and SIGKILL to its group if it has not ended 600 ms
  // after each; returns once it has exited, reaped. Whatever the player left running in its group
  // (helpers it forked) is killed once the player has exited, before it is reaped, so the group id
  // is still ours.
  void endPlayer() {
    vel::OwnedFd input;
    {
      std::lock_guard<std::mutex> lock(w_.mu);
      input = std::move(s_->input);
    }
    // A player that is gone or does not read makes this fail; that changes nothing below.
    writePlayerInput(input.get(), "quit\n", kInputWriteLimit);
    input.reset();
    if (!wake_->waitExit(vel::Clock::now() + kPlayerEndStep)) {
      child_.kill_group(SIGTERM);
      if (!wake_->waitExit(vel::Clock::now() + kPlayerEndStep)) {
        child_.kill_group(SIGKILL);
        wake_->waitExit();
      }
    }
    child_.kill_group(SIGKILL);
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      s_->playerGroup = 0;
    }
    child_.reap();
  }

  worker& w_;
  const vel::ContextPtr ctx_;
  const std::shared_ptr<session> s_;
  const choice video_;   // the task's own copies
  const command start_;
  const PlayerTimers timers_;
  const std::shared_ptr<Wake> wake_;
  const ShownStart shownStart_ = std::make_shared<std::atomic<int64_t>>(-1);
  std::function<void()> closeMedia_;  // stops the relay or feed; empty for a local file
  vel::OwnedFd shim_;
  vel::ChildProcess child_;
  std::thread waiter_;                    // waits for the player's exit
  std::unique_ptr<OutputCopier> copier_;  // the player's output into the diagnostics filter
};

}  // namespace

void playSession(worker& w, vel::ContextPtr ctx, std::shared_ptr<session> s, choice video, command start,
                 PlayerTimers timers) {
  PlaybackTask(w, std::move(ctx), std::move(s), std::move(video), std::move(start), timers).run();
}

void worker::startPlayer(const command& c, const choice& video) {
  const std::string pattern = root + "/session-XXXXXX";
  std::string dir = pattern;
  if (::mkdtemp(dir.data()) == nullptr) {
    fail(c.Request, Error("mkdir " + pattern + ": " + vel::errno_text(errno)));
    return;
  }
  vel::ContextPtr ctx = vel::Context::with_cancel(vel::Context::background());
  auto s = std::make_shared<mvw::session>();
  s->cancel = [ctx] { ctx->cancel(); };
  s->dir = dir;
  s->request = c.Request;
  s->volume = c.Volume;
  s->x = c.X, s->y = c.Y, s->w = c.W, s->h = c.H;
  s->choice = video;
  s->start = c;
  s->paused = c.Paused;
  s->hidden = c.Hidden;
  {
    std::lock_guard<std::mutex> lock(mu);
    session = s;
  }
  std::thread([this, ctx, s, video, c] { playSession(*this, ctx, s, video, c); }).detach();
}

}  // namespace mvw
