// The command line reader: lines end at "\n" (one "\r" before it is dropped), a last line without
// "\n" counts at the end of input, and a line may hold at most 16,383 bytes before its "\n". The buffer
// starts small and grows only for long lines.
#pragma once

#include <string>

namespace mvw {

inline constexpr size_t kLineBufferStart = 4096;
inline constexpr size_t kLineBufferMax = 16384;

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its end. False at the end of input, on a read error and on a line that
  // does not fit the buffer: all three end the command loop.
  bool next(std::string& line);

 private:
  int fd_;
  std::string buf_;   // bytes read and not yet returned, starting at start_
  size_t start_ = 0;
  bool eof_ = false;
};

}  // namespace mvw
