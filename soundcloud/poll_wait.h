// Waiting in a coroutine for work that runs on another thread.
//
// The other thread only sets a flag; the coroutine looks at it on a timer (1 ms, doubling up to
// `max_step`). Work that outlives its coroutine (an aborted task, a runtime shutting down) then never
// touches the runtime, which a completion posted back to it would.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>

namespace vel::soundcloud {

// `done` must outlive the wait (the caller keeps it in a shared record it holds).
inline asio::awaitable<void> poll_until(const std::atomic<bool>& done, std::chrono::milliseconds max_step) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto step = std::chrono::milliseconds(1);
  while (!done.load()) {
    timer.expires_after(step);
    co_await timer.async_wait(asio::use_awaitable);
    if (step < max_step) step = std::min(step * 2, max_step);
  }
}

}  // namespace vel::soundcloud
