// The threads that run the service's blocking work: reading standard input, downloads, decoding,
// writing the PCM channel's end packet, reaping killed children.
//
// A job takes an idle thread, or a new one when none is idle, and a thread waits for the next job once
// its job is done. So handing a job over costs the caller (a runtime thread) a hand-over, never a wait
// for a busy thread: a download that an abort left winding down, or a track's decoding, never holds up
// another task's work. There are never more threads than jobs that ran at once.
//
// `context()` ends when `join` starts: work that waits on a context derived from it (a download, a
// child's output) ends then, so joining never waits for a slow server.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "context.h"

namespace vel::soundcloud {

class BlockingThreads {
 public:
  BlockingThreads() = default;
  ~BlockingThreads() { join(); }
  BlockingThreads(const BlockingThreads&) = delete;
  BlockingThreads& operator=(const BlockingThreads&) = delete;

  // Runs `job` on one of the threads. Once `join` has started, runs it on the calling thread instead.
  void post(std::function<void()> job);

  // Ends `context()`, lets every job run to its end and joins the threads. Idempotent.
  void join();

  const ContextPtr& context() const { return context_; }

 private:
  void work();

  const ContextPtr context_ = Context::with_cancel(Context::background());
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_
  size_t idle_ = 0;                         // guarded by mu_: threads waiting for a job
  bool stopped_ = false;                    // guarded by mu_
};

}  // namespace vel::soundcloud
