// One curl transfer that a context can end at once.
//
// The transfer runs on its own multi handle, driven on the caller's thread with curl_multi_poll. The
// context's end callback sets a flag and calls curl_multi_wakeup, so a cancel or deadline interrupts
// a transfer blocked in a slow read or a stalled server within microseconds, not at curl's next
// progress tick (which can be a second away). The caller sets its options on `easy()` before `start`.
//
// Threading: one thread drives the transfer; only the context callback (any thread) touches it
// besides, and only through the atomic flag and curl_multi_wakeup, which curl allows.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <functional>

#include "context.h"

namespace vel {

class CurlTransfer {
 public:
  // Takes ownership of `multi` when given (a handle from a pool, possibly holding an idle
  // connection); makes a fresh one otherwise.
  explicit CurlTransfer(CURLM* multi = nullptr);
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  CURL* easy() { return easy_; }

  // Adds the transfer to its multi handle and ties it to `ctx`. Call once.
  void start(const ContextPtr& ctx);

  enum class Step {
    progress,  // `until` became true
    done,      // the transfer completed; `result()` tells how
    ended,     // the context ended (the transfer is left unfinished)
    wake,      // `wake_at` passed
  };
  // Drives the transfer until one of the Steps happens. `until` is tested after every round of
  // curl work (it may be empty). `wake_at` bounds the wait (for the caller's own timers).
  Step drive(const std::function<bool()>& until, Clock::time_point wake_at = Clock::time_point::max());

  CURLcode result() const { return result_; }
  bool finished() const { return finished_; }

  // Resumes a transfer whose write callback returned CURL_WRITEFUNC_PAUSE.
  void unpause();

  // Detaches the multi handle for reuse (only after a completed transfer; nullptr otherwise). The
  // transfer is unusable afterwards.
  CURLM* release_multi();

 private:
  void detach();

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  ContextPtr ctx_;
  uint64_t hook_ = 0;
  bool added_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  std::atomic<bool> ended_{false};
};

}  // namespace vel
