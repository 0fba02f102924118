#include "loop/blocking_threads.h"

namespace vel::soundcloud {

void BlockingThreads::post(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopped_) {  // past the end of the runtime: nobody waits for it any more
    lock.unlock();
    job();
    return;
  }
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    cv_.notify_one();
    return;
  }
  try {
    threads_.emplace_back([this] { work(); });
  } catch (...) {
    // No new thread: a busy one takes the job when it is done; with none at all it runs here.
    if (threads_.empty()) {
      std::function<void()> own = std::move(jobs_.back());
      jobs_.pop_back();
      lock.unlock();
      own();
    }
  }
}

void BlockingThreads::join() {
  context_->cancel();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    cv_.notify_all();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void BlockingThreads::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    while (jobs_.empty() && !stopped_) {
      ++idle_;
      cv_.wait(lock);
      --idle_;
    }
    if (jobs_.empty()) return;  // stopped, and nothing left to run
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // whatever the job holds goes before the thread waits again
    lock.lock();
  }
}

}  // namespace vel::soundcloud
