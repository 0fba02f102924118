// A cancellable deadline context.
//
// Every time limit of a lookup is a deadline on a context that the caller passes down; each outside
// request or child run derives its own shorter child. A context ends when it is cancelled, when its
// deadline passes, or when its parent ends. Whoever blocks on something a context may cut short
// (a curl transfer, a child process) registers a callback with `on_done`; it runs exactly once, on the
// thread that ends the context (for a deadline: the shared timer thread), and must be quick and must not
// take locks that the canceller may hold.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace vel {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

class Context : public std::enable_shared_from_this<Context> {
 public:
  enum class End { none, cancelled, deadline };

  // A root context that never ends on its own.
  static ContextPtr background();
  // A child that ends when `parent` ends, when cancelled, or at `deadline`, whichever comes first.
  static ContextPtr with_deadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr with_timeout(const ContextPtr& parent, Clock::duration timeout);
  // A child that ends only with its parent or when cancelled.
  static ContextPtr with_cancel(const ContextPtr& parent);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void cancel() { finish(End::cancelled); }
  bool done() const;
  End end() const;
  // The effective deadline (the earliest of this context's and its ancestors'), if any.
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // Time left before the deadline; a very long span without one. Zero once ended.
  Clock::duration remaining() const;

  // Runs `fn` once when the context ends; at once (on this thread) if it already has.
  // Returns an id for `remove_on_done`, or 0 when `fn` already ran.
  uint64_t on_done(std::function<void()> fn);
  // Unregisters a callback. When the callback is running on another thread right now, waits for it.
  void remove_on_done(uint64_t id);

  // Sleeps until the context has ended and its callbacks have run, or `timeout` passes; true when
  // the context has ended. Must not be called from one of this context's own callbacks.
  bool wait_for(Clock::duration timeout) const;
  void wait() const;

 private:
  Context() = default;
  void finish(End why);
  static ContextPtr make_child(const ContextPtr& parent, std::optional<Clock::time_point> deadline);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  End end_ = End::none;                          // guarded by mu_
  bool firing_ = false;                          // guarded by mu_: callbacks are running
  std::thread::id firing_thread_;                // guarded by mu_
  uint64_t next_id_ = 1;                         // guarded by mu_
  std::map<uint64_t, std::function<void()>> callbacks_;  // guarded by mu_
  std::optional<Clock::time_point> deadline_;   // set once at creation
  ContextPtr parent_;
  uint64_t parent_hook_ = 0;
  uint64_t timer_id_ = 0;
};

// Human-readable text for an ended context, as the worker reports it.
const char* context_end_text(Context::End end);

}  // namespace vel
