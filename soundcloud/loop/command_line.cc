/*
 * Turns the bytes of a descriptor into lines, and a line into a JSON value. The line-reading
 * methods share one buffer whose unread bytes lie from pos_ up to len_, so what fill_ready adds is
 * what read_line takes first. read_line may block in read, so a caller that must not wait tests
 * line_buffered before calling it. Parsing keeps no state.
 */
#include "loop/command_line.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "catalog/json_fields.h"
#include "json_text.h"
#include "utf8.h"

namespace vel::soundcloud {

LineReader::Line LineReader::read_line() {
  Line line;
  Utf8Validator utf8;
  bool any = false;
  for (;;) {
    // Refill only once the buffer is used up: bytes behind a line feed belong to the next call.
    if (pos_ == len_) {
      ssize_t n;
      do {
        n = ::read(fd_, buf_, sizeof buf_);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        line.status = Status::error;
        return line;
      }
      if (n == 0) break;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    const char* start = buf_ + pos_;
    size_t avail = len_ - pos_;
    const void* nl = memchr(start, '\n', avail);
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
    any = true;
    utf8.feed(std::string_view(start, take));
    // A line of 9000 bytes plus its line feed is stored as 8193 bytes but reports length 9001.
    size_t keep = kMaxCommandLine + 1;
    if (line.bytes.size() < keep) line.bytes.append(start, std::min(take, keep - line.bytes.size()));
    line.length += take;
    pos_ += take;
    if (nl) break;
  }
  if (!any) {
    line.status = Status::end;
    return line;
  }
  // The validator sees all pieces of a line, so a character split between two reads passes, while
  // one cut off at the end fails here.
  line.status = utf8.finish() ? Status::line : Status::error;
  return line;
}

bool LineReader::line_buffered() const { return std::memchr(buf_ + pos_, '\n', len_ - pos_) != nullptr; }

bool LineReader::fill_ready() {
  if (pos_ > 0) {
    std::memmove(buf_, buf_ + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  if (len_ == sizeof buf_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) return false;
  ssize_t n;
  do {
    n = ::read(fd_, buf_ + len_, sizeof buf_ - len_);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  len_ += static_cast<size_t>(n);
  return true;
}

std::optional<json> parse_command(std::string_view line) {
  // The JSON library would also accept a byte-order mark; the protocol does not.
  if (line.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  if (!json_nesting_within(line, 127)) return std::nullopt;  // 128 levels or more fail
  json value = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string command_name(const json& command) { return string_member(command, "cmd").value_or(""); }

std::optional<uint32_t> stream_id_of(const json& command) {
  auto value = non_negative_integer_member(command, "stream_id");
  // The range is checked before narrowing, as 4294967296 would be cast to 0.
  if (!value || *value < 1 || *value > 4294967295ULL) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

}  // namespace vel::soundcloud
