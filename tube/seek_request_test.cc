#include "seek_request.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tube {
namespace {

// A seeker raises bursts of requests while a demuxer takes them as the demuxer thread does (take under
// the lock, then seek without it). After each burst the demuxer must end up at the burst's last
// target: a request raised while the demuxer was between taking and seeking must not be lost.
TEST(SeekRequest, ARequestRaisedWhileTheDemuxerSeeksIsNotLost) {
  std::mutex mu;
  std::condition_variable cv;
  SeekRequest req;
  double last_taken = -1;
  bool idle = false;  // the demuxer found nothing to take and waits
  bool stop = false;

  std::thread demuxer([&] {
    std::unique_lock<std::mutex> lock(mu);
    while (!stop) {
      double t;
      if (req.take_locked(&t)) {
        lock.unlock();
        std::this_thread::yield();  // the seek itself runs without the lock
        lock.lock();
        last_taken = t;
      } else {
        idle = true;
        cv.notify_all();
        cv.wait(lock, [&] { return stop || req.pending; });
        idle = false;
      }
    }
  });

  int lost = 0;
  for (int burst = 0; burst < 2000 && lost == 0; burst++) {
    double last = 0;
    for (int i = 0; i < 20; i++) {
      std::lock_guard<std::mutex> hold(mu);
      last = burst * 100.0 + i;
      req.raise_locked(last);
      cv.notify_all();
    }
    // Wait until the demuxer has gone idle after the burst, then see where it ended up.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return idle && !req.pending; });
    if (last_taken != last) lost++;
  }
  {
    std::lock_guard<std::mutex> hold(mu);
    stop = true;
    cv.notify_all();
  }
  demuxer.join();
  EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace tube
