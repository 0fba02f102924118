/*
 * A transfer is attached to a multi handle by start, then advanced by repeated drive calls on the
 * caller's thread until it completes or its context ends. The context callback shares only the
 * ended_ flag and the multi handle with that thread, and detach cuts this link before either goes
 * away. After a successful transfer the multi handle can be handed on with release_multi.
 */
#include "curl_transfer.h"

#include <algorithm>
#include <mutex>

namespace vel {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

CurlTransfer::CurlTransfer(CURLM* multi) {
  global_init();
  multi_ = multi ? multi : curl_multi_init();
  easy_ = curl_easy_init();
}

CurlTransfer::~CurlTransfer() {
  detach();
  if (multi_) curl_multi_cleanup(multi_);
  if (easy_) curl_easy_cleanup(easy_);
}

void CurlTransfer::detach() {
  // The context callback must be gone before the multi handle it wakes.
  if (ctx_ && hook_ != 0) ctx_->remove_on_done(hook_);
  hook_ = 0;
  ctx_.reset();
  if (added_ && multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
  added_ = false;
}

void CurlTransfer::start(const ContextPtr& ctx) {
  ctx_ = ctx;
  curl_multi_add_handle(multi_, easy_);
  added_ = true;
  CURLM* multi = multi_;
  std::atomic<bool>* ended = &ended_;
  hook_ = ctx_->on_done([multi, ended] {
    ended->store(true);
    curl_multi_wakeup(multi);
  });
  if (hook_ == 0) ended_.store(true);
}

CurlTransfer::Step CurlTransfer::drive(const std::function<bool()>& until, Clock::time_point wake_at) {
  for (;;) {
    if (ended_.load()) return Step::ended;
    if (!finished_) {
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
          finished_ = true;
          result_ = msg->data.result;
        }
      }
    }
    // This comes before the finished_ test, so data that arrives in the transfer's last round is
    // reported as progress first and completion on a later call.
    if (until && until()) return Step::progress;
    if (finished_) return Step::done;
    if (ended_.load()) return Step::ended;
    auto now = Clock::now();
    if (now >= wake_at) return Step::wake;
    // The cast truncates, so 0.4 ms left would become 0 and spin; adding one makes it 1 ms.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - now).count() + 1;
    int timeout = static_cast<int>(std::min<long long>(wait, 1000));
    curl_multi_poll(multi_, nullptr, 0, timeout, nullptr);
  }
}

void CurlTransfer::unpause() { curl_easy_pause(easy_, CURLPAUSE_CONT); }

CURLM* CurlTransfer::release_multi() {
  if (!finished_ || result_ != CURLE_OK) return nullptr;
  detach();
  CURLM* m = multi_;
  multi_ = nullptr;
  return m;
}

}  // namespace vel
