#include "protocol/line_reader.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace mvw {

bool LineReader::next(std::string& line) {
  size_t scanned = 0;  // bytes of the pending line already known to hold no "\n"
  for (;;) {
    const size_t pending = buf_.size() - start_;
    const size_t nl = buf_.find('\n', start_ + scanned);
    if (nl != std::string::npos) {
      size_t end = nl;
      if (end > start_ && buf_[end - 1] == '\r') --end;
      line.assign(buf_, start_, end - start_);
      start_ = nl + 1;
      return true;
    }
    scanned = pending;
    if (eof_) {
      if (pending == 0) return false;
      size_t end = buf_.size();
      if (buf_[end - 1] == '\r') --end;
      line.assign(buf_, start_, end - start_);
      start_ = buf_.size();
      return true;
    }
    if (pending >= kLineBufferMax) return false;  // over-long line
    // Move the pending bytes to the front and read more, growing the buffer only as needed.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    const size_t room = std::max(kLineBufferStart, std::min(kLineBufferMax, pending * 2)) - pending;
    const size_t want = std::min(room, kLineBufferMax - pending);
    const size_t old = buf_.size();
    buf_.resize(old + want);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + old, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    buf_.resize(old + static_cast<size_t>(n));
    if (n == 0) eof_ = true;
  }
}

}  // namespace mvw
