/*
 * Contexts form a tree: a child shares ownership of its parent, while the parent reaches the child
 * only through a callback that holds a weak reference. A cancel, a passed deadline and an ending
 * parent all arrive in finish, where the first caller fixes the reason and runs the registered
 * callbacks on its own thread. Deadlines wait in one process-wide timer, whose thread calls finish
 * when they pass. Callbacks run with neither the context's mutex nor the timer's held, so they can
 * query, create or drop contexts.
 */
#include "context.h"

#include <thread>

namespace vel {
namespace {

// One timer thread serves every deadline of the process. It holds only weak references, so a context
// that nobody uses any more is freed even while its deadline is pending.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    // Leaked on purpose: detached threads may still use it while the process exits.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  // The key pairs the time with a unique id, so two contexts with the same deadline both keep an
  // entry. The notify matters when the new deadline is the earliest: a thread sleeping towards 100
  // ms must wake and sleep towards 20 ms instead.
  uint64_t add(Clock::time_point when, std::weak_ptr<Context> ctx, std::function<void(const ContextPtr&)> fire) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t id = next_id_++;
    entries_.emplace(std::make_pair(when, id), Entry{std::move(ctx), std::move(fire)});
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_one();
    return id;
  }

  void remove(Clock::time_point when, uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.erase(std::make_pair(when, id));
  }

 private:
  struct Entry {
    std::weak_ptr<Context> ctx;
    std::function<void(const ContextPtr&)> fire;
  };

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = entries_.begin();
      // A copy: the entry may be erased (its context freed) while this thread waits.
      const Clock::time_point when = it->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      Entry entry = std::move(it->second);
      entries_.erase(it);
      // Firing can run callbacks that create or drop contexts, which enter add or remove and take
      // mu_; holding it here would deadlock. A slow callback delays later deadlines, since this
      // one thread fires them in turn.
      lock.unlock();
      if (ContextPtr ctx = entry.ctx.lock()) entry.fire(ctx);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  uint64_t next_id_ = 1;
  std::map<std::pair<Clock::time_point, uint64_t>, Entry> entries_;
};

}  // namespace

ContextPtr Context::background() { return ContextPtr(new Context()); }

ContextPtr Context::make_child(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
  ContextPtr child(new Context());
  child->parent_ = parent;
  std::optional<Clock::time_point> inherited = parent ? parent->deadline_ : std::nullopt;
  // With 20 ms left on the parent and one hour asked for, the child gets the 20 ms. A child that
  // asks for no deadline takes the parent's.
  if (inherited && (!deadline || *inherited < *deadline)) deadline = inherited;
  child->deadline_ = deadline;
  if (parent) {
    std::weak_ptr<Context> weak = child;
    // A shared pointer to the parent here would make the parent own itself through its callback.
    // The raw one is valid whenever the lock succeeds, because a live child holds parent_.
    child->parent_hook_ = parent->on_done([weak, parent_raw = parent.get()] {
      if (ContextPtr c = weak.lock()) c->finish(parent_raw->end());
    });
    if (child->parent_hook_ == 0) {  // parent had already ended
      child->finish(parent->end());
      return child;
    }
  }
  if (deadline) {
    if (Clock::now() >= *deadline) {
      child->finish(End::deadline);
    } else {
      child->timer_id_ = DeadlineTimer::get().add(*deadline, child,
                                                  [](const ContextPtr& c) { c->finish(End::deadline); });
    }
  }
  return child;
}

ContextPtr Context::with_deadline(const ContextPtr& parent, Clock::time_point deadline) {
  return make_child(parent, deadline);
}

ContextPtr Context::with_timeout(const ContextPtr& parent, Clock::duration timeout) {
  return make_child(parent, Clock::now() + timeout);
}

ContextPtr Context::with_cancel(const ContextPtr& parent) { return make_child(parent, std::nullopt); }

Context::~Context() {
  // Time and id together form the timer's key, so deadline_ must keep its value from creation on.
  // If the entry has already fired, the removal finds nothing.
  if (timer_id_ != 0 && deadline_) DeadlineTimer::get().remove(*deadline_, timer_id_);
  if (parent_ && parent_hook_ != 0) parent_->remove_on_done(parent_hook_);
}

void Context::finish(End why) {
  std::map<uint64_t, std::function<void()>> to_run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (end_ != End::none) return;
    end_ = why == End::none ? End::cancelled : why;
    // Taking the callbacks out under the lock decides between running and removal: remove_on_done
    // either erased one before this point, or finds it gone and waits for firing_ to clear.
    to_run.swap(callbacks_);
    firing_ = true;
    firing_thread_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  for (auto& [id, fn] : to_run) fn();
  {
    std::lock_guard<std::mutex> lock(mu_);
    firing_ = false;
  }
  cv_.notify_all();
}

bool Context::done() const { return end() != End::none; }

Context::End Context::end() const {
  std::lock_guard<std::mutex> lock(mu_);
  return end_;
}

Clock::duration Context::remaining() const {
  if (done()) return Clock::duration::zero();
  if (!deadline_) return std::chrono::hours(24 * 365);
  auto left = *deadline_ - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

uint64_t Context::on_done(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Test and insertion share one lock, so finish cannot slip in between and leave a callback
    // that is never run.
    if (end_ == End::none) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::remove_on_done(uint64_t id) {
  if (id == 0) return;
  std::unique_lock<std::mutex> lock(mu_);
  if (callbacks_.erase(id) > 0) return;
  // Ended already: the callback may be running right now on the ending thread. Wait for it so the
  // caller may free what the callback touches. (A callback never removes itself.)
  if (firing_thread_ == std::this_thread::get_id()) return;
  cv_.wait(lock, [this] { return !firing_; });
}

bool Context::wait_for(Clock::duration timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return end_ != End::none; });
}

void Context::wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return end_ != End::none; });
}

const char* context_end_text(Context::End end) {
  switch (end) {
    case Context::End::deadline: return "context deadline exceeded";
    case Context::End::cancelled: return "context canceled";
    default: return "";
  }
}

}  // namespace vel
