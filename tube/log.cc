/*
 * Formats each message into a stack buffer, tests the finished text and hands it to the host's
 * callback under a lock, so lines logged by different threads reach the host one at a time.
 */
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/error.h>
}

namespace tube {
namespace {
MVTubeLogFn log_callback = nullptr;
std::mutex log_lock;  // held while the callback runs
}  // namespace

void set_log_callback(MVTubeLogFn fn) { log_callback = fn; }

bool log_line_allowed(const char* line) {
  return std::strstr(line, "http://") == nullptr && std::strstr(line, "https://") == nullptr;
}

std::string av_error_text(int e) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(e, buf, sizeof buf);
  return buf;
}

}  // namespace tube

void Tube_log(const char* fmt, ...) {
  char line[tube::kLogLineBytes];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // Tested after formatting, so a link that came in through an argument is caught too.
  if (!tube::log_line_allowed(line)) return;
  std::lock_guard<std::mutex> hold(tube::log_lock);
  if (tube::log_callback) tube::log_callback(line);
}
