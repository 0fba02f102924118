#include "loop/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>

#include "loop/task_slots.h"

using namespace std::chrono_literals;
using namespace vel::soundcloud;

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
    auto fn = [](const vel::ContextPtr&) { return std::this_thread::get_id(); };
    std::thread::id inside = co_await run_blocking(fn);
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

// A blocking thread hands a result back by posting to the context and then wakes a worker; the task may
// resume, finish and let the runtime go before that thread has left the context. Ending the runtime
// right after each such task must never touch a destroyed context (the sanitizer builds see it).
TEST(Runtime, EndsRightAfterATaskResumedFromBlockingWork) {
  for (int round = 0; round < 100; ++round) {
    Runtime runtime;
    auto work = []() -> asio::awaitable<int> {
      auto fn = [](const vel::ContextPtr&) { return 7; };
      co_return co_await run_blocking(fn);
    };
    ASSERT_EQ(asio::co_spawn(runtime.io(), work(), asio::use_future).get(), 7);
  }
}

TEST(Runtime, BlockingWorkNeverWaitsForABusyThread) {
  // Jobs that each hold their thread until all of them have started: they can only finish if every
  // one of them got a thread of its own at once.
  Runtime runtime;
  constexpr int kJobs = 12;
  struct Barrier {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;  // guarded by mu
  };
  auto barrier = std::make_shared<Barrier>();
  auto job = [barrier](const vel::ContextPtr&) {
    std::unique_lock<std::mutex> lock(barrier->mu);
    ++barrier->started;
    barrier->cv.notify_all();
    return barrier->cv.wait_for(lock, 30s, [&] { return barrier->started == kJobs; });
  };
  std::vector<std::future<bool>> results;
  for (int i = 0; i < kJobs; ++i) {
    // The job travels as a parameter, into the coroutine's frame: a lambda's captures would die with it.
    auto one = [](decltype(job) j) -> asio::awaitable<bool> { co_return co_await run_blocking(j); };
    results.push_back(asio::co_spawn(asio::make_strand(runtime.io()), one(job), asio::use_future));
  }
  for (auto& r : results) EXPECT_TRUE(r.get());
}

TEST(Runtime, BlockingWorkHandsItsExceptionToTheCoroutine) {
  Runtime runtime;
  auto work = []() -> asio::awaitable<std::string> {
    auto fn = [](const vel::ContextPtr&) -> int { throw std::runtime_error("from the job"); };
    try {
      co_await run_blocking(fn);
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(asio::co_spawn(runtime.io(), work(), asio::use_future).get(), "from the job");
}

// Jobs that see their context end and then keep their threads until released, as a curl step or a
// decoding pass that cannot be interrupted would.
struct HeldJobs {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;       // guarded by mu
  int cancelled = 0;     // guarded by mu: jobs that saw their context end
  int resumed = 0;       // guarded by mu: waits that completed with the job's result
  bool release = false;  // guarded by mu

  bool wait_until(const std::function<bool()>& ready) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 30s, ready);
  }
  void set(int& field) {
    std::lock_guard<std::mutex> lock(mu);
    ++field;
    cv.notify_all();
  }
};

TEST(Runtime, AnAbortNeitherWaitsForBlockingWorkNorLeavesItRunning) {
  // Two tasks, one per runtime thread, whose jobs hold their threads past the cancel. Aborting both
  // must end both jobs' contexts and leave both runtime threads free; the jobs' late results go
  // nowhere. Both ways a wait learns of the abort: through the task's context handed over as the
  // parent, and through the coroutine's own cancellation alone.
  for (bool pass_task_context : {true, false}) {
    SCOPED_TRACE(pass_task_context ? "task context" : "cancellation only");
    Runtime runtime;
    auto held = std::make_shared<HeldJobs>();
    auto body = [held, pass_task_context](TaskHandle task) -> asio::awaitable<void> {
      auto work = [held](const vel::ContextPtr& ctx) {
        held->set(held->started);
        ctx->wait();
        held->set(held->cancelled);
        std::unique_lock<std::mutex> lock(held->mu);
        held->cv.wait(lock, [&] { return held->release; });
        return 1;
      };
      // Named: GCC 12 releases a conditional's temporary twice inside a co_await expression.
      vel::ContextPtr parent = pass_task_context ? task->context : nullptr;
      co_await run_blocking(work, parent);
      held->set(held->resumed);
    };
    std::optional<TaskHandle> first = start_task(runtime.io(), body);
    std::optional<TaskHandle> second = start_task(runtime.io(), body);
    ASSERT_TRUE(held->wait_until([&] { return held->started == 2; }));
    abort_task(first);
    abort_task(second);
    EXPECT_TRUE(held->wait_until([&] { return held->cancelled == 2; })) << "the jobs were not told";
    // While both jobs still hold their threads, the runtime runs other work.
    std::promise<void> ran;
    asio::post(runtime.io(), [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready)
        << "a runtime thread waits for an aborted job";
    {
      std::lock_guard<std::mutex> lock(held->mu);
      held->release = true;
      held->cv.notify_all();
    }
    runtime.shutdown();
    EXPECT_EQ(held->resumed, 0) << "an aborted task went on after its wait";
  }
}

TEST(Runtime, ShutdownEndsWaitingWorkAndDropsItsTask) {
  // A task that nobody aborts waits for a job that only its context can end (a silent server). The
  // runtime's shutdown ends that context, waits for the job, and destroys the task with what it owns.
  Runtime runtime;
  auto held = std::make_shared<HeldJobs>();
  auto owned = std::make_shared<int>(0);
  auto body = [held](TaskHandle task, std::shared_ptr<int> mine) -> asio::awaitable<void> {
    auto work = [held](const vel::ContextPtr& ctx) {
      held->set(held->started);
      ctx->wait();
      held->set(held->cancelled);
      return 1;
    };
    co_await run_blocking(work, task->context);
    held->set(held->resumed);
  };
  // The test keeps no handle: a task's strand may not outlive the runtime.
  start_task(runtime.io(), body, owned);
  ASSERT_TRUE(held->wait_until([&] { return held->started == 1; }));
  runtime.shutdown();
  EXPECT_EQ(held->cancelled, 1);
  EXPECT_EQ(held->resumed, 0);
  EXPECT_EQ(owned.use_count(), 1) << "the task's frame outlived the runtime";
}
