// Reading command lines from standard input and turning them into JSON values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vel::soundcloud {

using json = nlohmann::json;

inline constexpr size_t kMaxCommandLine = 8192;  // bytes, line feed included

// Reads lines through a buffer of 8192 bytes. A line is kept only up to `kMaxCommandLine + 1` bytes:
// past that the reader stops storing (an over-long line is refused whatever its length, so there is no
// reason to hold it) but still reads, and checks as UTF-8, up to the line's end.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  enum class Status {
    line,   // a line, possibly the last one without a line feed
    end,    // end of input, nothing read
    error,  // a read error, or a line that is not valid UTF-8
  };
  struct Line {
    Status status = Status::end;
    std::string bytes;   // at most kMaxCommandLine + 1 bytes
    uint64_t length = 0; // the whole line's length, line feed included
  };
  Line read_line();
  // True when a whole line is in the buffer already, so read_line returns without reading.
  bool line_buffered() const;
  // Reads what the descriptor holds now into the free part of the buffer, without waiting: true when
  // bytes came. Nothing is read when the input has nothing ready, has ended or failed (read_line then
  // finds out), or when the buffer is full.
  bool fill_ready();

 private:
  int fd_;
  char buf_[8192];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Parses a whole line as one JSON value: white space may stand before and after it (space, tab, line
// feed, carriage return), nothing else may follow, and arrays or objects nested 128 levels or deeper
// fail. Nothing when the line is not such a value.
std::optional<json> parse_command(std::string_view line);

// The "cmd" member when the value is an object and the member a string; "" otherwise.
std::string command_name(const json& command);

// "stream_id" as the loop accepts it: a JSON integer (no fraction, no exponent) from 1 to 4294967295.
std::optional<uint32_t> stream_id_of(const json& command);

}  // namespace vel::soundcloud
