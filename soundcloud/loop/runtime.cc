#include "loop/runtime.h"

#include <atomic>

namespace vel::soundcloud {
namespace {
std::atomic<BlockingThreads*> g_blocking{nullptr};
}

BlockingThreads* blocking_pool() { return g_blocking.load(); }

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
  // Every blocking job returns first (their contexts end here), so each wait it completes is queued in
  // the stopped context before the context goes: no job ever touches a runtime that is gone.
  blocking_.join();
  BlockingThreads* self = &blocking_;
  g_blocking.compare_exchange_strong(self, nullptr);
  // Destroying the context destroys every coroutine frame still waiting in it; work those frames hand
  // over now (reaping a killed child) runs on this thread.
  io_.reset();
}

}  // namespace vel::soundcloud
