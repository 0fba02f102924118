#include "runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>

using namespace std::chrono_literals;
using vel::soundcloud::Runtime;

TEST(Runtime, RunsExactlyTwoWorkerThreads) {
  Runtime runtime;
  // Three handlers that each wait for the others: only two can ever run at once.
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 3; ++i) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    asio::post(runtime.io(), [&, p] {
      int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        ids.insert(std::this_thread::get_id());
      }
      // Two run at once however busy the machine is (a minute only bounds a runtime with one thread);
      // a third, if there were a third thread, would join them within the next 300 ms.
      auto pair_by = std::chrono::steady_clock::now() + 60s;
      while (peak.load() < 2 && std::chrono::steady_clock::now() < pair_by) std::this_thread::sleep_for(1ms);
      auto until = std::chrono::steady_clock::now() + 300ms;
      while (running.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      --running;
      p->set_value();
    });
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(peak.load(), 2);
  EXPECT_EQ(ids.size(), 2u);
}

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndResumesOnThem) {
  Runtime runtime;
  auto work = []() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
    auto fn = [] { return std::this_thread::get_id(); };
    std::thread::id inside = co_await vel::soundcloud::run_blocking(*vel::soundcloud::blocking_pool(), fn);
    co_return std::pair{inside, std::this_thread::get_id()};
  };
  auto [inside, after] = asio::co_spawn(runtime.io(), work(), asio::use_future).get();
  // The worker threads' ids, collected by keeping both busy at once.
  std::set<std::thread::id> workers;
  std::mutex mu;
  std::atomic<int> arrived{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 2; ++i) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    asio::post(runtime.io(), [&, p] {
      ++arrived;
      while (arrived.load() < 2) std::this_thread::sleep_for(1ms);
      std::lock_guard<std::mutex> lock(mu);
      workers.insert(std::this_thread::get_id());
      p->set_value();
    });
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(workers.count(inside), 0u);
  EXPECT_EQ(workers.count(after), 1u);
}

// A pool thread hands a result back by posting to the context and then wakes a worker; the task may
// resume, finish and let the runtime go before that thread has left the context. Ending the runtime
// right after each such task must never touch a destroyed context (the sanitizer builds see it).
TEST(Runtime, EndsRightAfterATaskResumedFromBlockingWork) {
  for (int round = 0; round < 100; ++round) {
    Runtime runtime;
    auto work = []() -> asio::awaitable<int> {
      auto fn = [] { return 7; };
      co_return co_await vel::soundcloud::run_blocking(*vel::soundcloud::blocking_pool(), fn);
    };
    ASSERT_EQ(asio::co_spawn(runtime.io(), work(), asio::use_future).get(), 7);
  }
}

