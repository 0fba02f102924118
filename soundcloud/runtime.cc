#include "runtime.h"

#include <atomic>

namespace vel::soundcloud {
namespace {
std::atomic<asio::thread_pool*> g_blocking{nullptr};
}

asio::thread_pool* blocking_pool() { return g_blocking.load(); }

Runtime::Runtime() : io_(std::make_unique<asio::io_context>(kWorkerThreads)) {
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_->get_executor());
  try {
    for (int i = 0; i < kWorkerThreads; ++i) workers_.emplace_back([this] { io_->run(); });
  } catch (...) {
    shutdown();
    throw;
  }
  g_blocking = &blocking_;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  work_.reset();
  io_->stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
  // Blocking work hands its result back by posting to the context and waking it, so the pool ends
  // while the context still exists; the stopped context only queues those results.
  blocking_.join();
  // From here on, whatever a frame being destroyed hands to the pool (reaping a killed child) runs
  // in place.
  asio::thread_pool* self = &blocking_;
  g_blocking.compare_exchange_strong(self, nullptr);
  // Destroying the context destroys every coroutine frame still waiting in it.
  io_.reset();
}

}  // namespace vel::soundcloud
