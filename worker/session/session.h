// A playback session: the record shared by the command loop, `stop` and the session's own task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>

#include "child_process.h"
#include "context.h"
#include "protocol/command.h"
#include "resolve/choice.h"

namespace mvw {

// A one-shot signal: given once, waited for by any number of threads.
class DoneSignal {
 public:
  void give() {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  // True when the signal was given within `timeout`.
  bool waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_; });
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
};

struct session {
  // Set before the session becomes the worker's current session, only read afterwards.
  std::function<void()> cancel;  // ends the session's context
  DoneSignal done;               // given when the session's task has finished its clean-up
  std::string dir;               // the session directory
  int64_t request = 0;           // the start command's request number
  mvw::choice choice;            // copy of the prepared video
  command start;                 // copy of the start command

  // Guarded by the worker's `mu`.
  int64_t x = 0, y = 0, w = 0, h = 0;
  int64_t seekSeq = 0;
  int64_t seekMS = 0;
  int64_t hidden = 0;
  bool paused = false;
  int64_t volume = 0;
  // The estimated clock of a player that reports no position: `clockBase` ms counted up to `clockAt`,
  // plus (unless `paused`) the time since. `fallback` says it is in use.
  bool fallback = false;
  int64_t clockBase = 0;
  vel::Clock::time_point clockAt{};
  // The write end of the player's standard input (non-blocking); invalid before the player runs and
  // after its shutdown took it.
  vel::OwnedFd input;

  // The player process: its start and its kill.
  std::mutex mu;
  // Guarded by mu: process group of the started player, 0 when none. Cleared before the player is
  // reaped, so a kill can never reach a recycled group.
  pid_t playerGroup = 0;
};

}  // namespace mvw
