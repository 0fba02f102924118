// The asynchronous runtime: exactly two worker threads that run the command loop and every task, and a
// pool of threads for blocking work (reading standard input, reaping killed children, decoding).
//
// Tasks are C++20 coroutines on standalone Asio. Shutting down stops the workers, waits for the
// blocking pool to finish what it runs (its results are queued on the stopped context, never run),
// and then drops the tasks still alive (their coroutine frames are destroyed, so whatever they own,
// such as a yt-dlp child, is killed and reaped).
#pragma once

#include <asio.hpp>

#include <exception>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace vel::soundcloud {

class Runtime {
 public:
  static constexpr int kWorkerThreads = 2;
  static constexpr int kBlockingThreads = 4;

  // Throws when a thread cannot be started.
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return *io_; }
  asio::thread_pool& blocking() { return blocking_; }

  // Stops the workers, waits for blocking work, then drops every task still alive. Idempotent.
  void shutdown();

 private:
  asio::thread_pool blocking_{kBlockingThreads};
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  bool shut_down_ = false;
};

// The blocking pool of the runtime that is alive, or nullptr.
asio::thread_pool* blocking_pool();

namespace detail {

struct BlockingInitiation {
  asio::thread_pool* pool;

  template <typename Handler, typename Fn>
  void operator()(Handler handler, Fn fn) const {
    auto ex = asio::get_associated_executor(handler);
    asio::post(*pool, [fn = std::move(fn), handler = std::move(handler), ex]() mutable {
      using Result = std::invoke_result_t<Fn>;
      std::exception_ptr error;
      Result result{};
      try {
        result = fn();
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(ex, [handler = std::move(handler), error, result = std::move(result)]() mutable {
        std::move(handler)(error, std::move(result));
      });
    });
  }
};

}  // namespace detail

// Runs `fn` on the blocking pool and resumes the awaiting coroutine with its result on the coroutine's
// own executor. The work itself is not cancellable. (Not a coroutine itself: the function object travels
// inside the initiation, never as a coroutine parameter.)
template <typename Fn>
auto run_blocking(asio::thread_pool& pool, Fn fn) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::invoke_result_t<Fn>)>(
      detail::BlockingInitiation{&pool}, asio::use_awaitable, std::move(fn));
}

}  // namespace vel::soundcloud
