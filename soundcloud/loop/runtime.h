// The asynchronous runtime: exactly two worker threads that run the command loop and every task, the
// blocking threads (blocking_threads.h), and `run_blocking`, the one way a coroutine waits for blocking
// work.
//
// Tasks are C++20 coroutines on standalone Asio. Shutting down stops the workers, ends the blocking
// threads' context and waits for every blocking job to return, then drops the tasks still alive (their
// coroutine frames are destroyed, so whatever they own, such as a yt-dlp child, is killed).
#pragma once

#include <asio.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "context.h"
#include "loop/blocking_threads.h"

namespace vel::soundcloud {

class Runtime {
 public:
  static constexpr int kWorkerThreads = 2;

  // Throws when a thread cannot be started.
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return *io_; }
  BlockingThreads& blocking() { return blocking_; }

  // Stops the workers, waits for blocking work, then drops every task still alive. Idempotent.
  void shutdown();

 private:
  BlockingThreads blocking_;
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  bool shut_down_ = false;
};

// The blocking threads of the runtime that is alive, or nullptr.
BlockingThreads* blocking_pool();

namespace detail {

// One coroutine's wait for one blocking job. Whichever comes first completes the wait: the job's end,
// or the cancellation of the waiting coroutine (the abort of its task). The other finds the handler
// gone and does nothing, so a job that outlives its wait never touches the coroutine or its runtime.
template <typename T, typename Handler>
struct BlockingWait {
  std::mutex mu;
  std::optional<Handler> handler;  // guarded by mu: taken by whoever completes the wait
  asio::cancellation_slot slot;    // touched only on the handler's executor
  ContextPtr context;              // the job's; cancelled once the wait is over, however it ended

  void complete(std::exception_ptr error, std::optional<T> result) {
    std::optional<Handler> taken;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!handler) return;
      taken.emplace(std::move(*handler));
      handler.reset();
    }
    context->cancel();
    auto ex = asio::get_associated_executor(*taken);
    // The handler runs on its own executor, never on the thread of the job or of the cancellation;
    // the slot is cleared there, where it is used. The error goes with it, so that the exception is
    // freed where it is handled rather than on whichever thread drops the last reference.
    asio::post(ex, [handler = std::move(*taken), slot = slot, error = std::move(error),
                    result = std::move(result)]() mutable {
      slot.clear();
      std::move(handler)(error, std::move(result));
    });
  }
};

struct BlockingInitiation {
  template <typename Handler, typename T>
  void operator()(Handler handler, std::function<T(const ContextPtr&)> work, ContextPtr parent) const {
    BlockingThreads* pool = blocking_pool();
    auto wait = std::make_shared<BlockingWait<T, Handler>>();
    wait->context = Context::with_cancel(parent ? parent : pool ? pool->context() : Context::background());
    wait->slot = asio::get_associated_cancellation_slot(handler);
    wait->handler.emplace(std::move(handler));
    if (wait->slot.is_connected()) {
      wait->slot.assign([wait](asio::cancellation_type) {
        wait->complete(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)), std::nullopt);
      });
    }
    // The end of the runtime ends the job's context too, whatever its parent.
    uint64_t hook = 0;
    if (pool && parent)
      hook = pool->context()->on_done([context = std::weak_ptr<Context>(wait->context)] {
        if (auto c = context.lock()) c->cancel();
      });
    auto job = [wait, pool, hook, work = std::move(work)] {
      std::exception_ptr error;
      std::optional<T> result;
      try {
        result.emplace(work(wait->context));
      } catch (...) {
        error = std::current_exception();
      }
      if (hook != 0) pool->context()->remove_on_done(hook);
      wait->complete(std::move(error), std::move(result));
    };
    if (pool) {
      pool->post(std::move(job));
    } else {
      job();  // no runtime: the caller's thread is the only one there is
    }
  }
};

template <typename T>
asio::awaitable<T> await_blocking(std::function<T(const ContextPtr&)> work, ContextPtr parent) {
  std::optional<T> result = co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                                          void(std::exception_ptr, std::optional<T>)>(
      BlockingInitiation{}, asio::use_awaitable, std::move(work), std::move(parent));
  co_return std::move(*result);
}

}  // namespace detail

// Runs `work` on the blocking threads and resumes the awaiting coroutine with its result (or its
// exception) on the coroutine's own executor, as soon as it returns.
//
// The context handed to `work` ends when `parent` ends (a task passes its own context, which its abort
// cancels on the aborting thread), when the awaiting coroutine is cancelled, and when the runtime shuts
// down. Work that can be cut short (a download, a wait for a child) watches it; other work (decoding,
// reading standard input) ends by its own rules. Cancelling the coroutine never waits for the work: the
// wait completes at once with asio::error::operation_aborted, and the work's late result is dropped
// on the blocking thread.
template <typename Fn>
auto run_blocking(Fn work, ContextPtr parent = nullptr) {
  using T = std::invoke_result_t<Fn&, const ContextPtr&>;
  static_assert(!std::is_void_v<T>, "blocking work returns a value");
  return detail::await_blocking<T>(std::function<T(const ContextPtr&)>(std::move(work)), std::move(parent));
}

}  // namespace vel::soundcloud
