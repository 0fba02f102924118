/*
 * Runs LineReader over real pipes. A helper thread writes the input in pieces of at most 1000
 * bytes while the calling thread collects lines until next returns false, so a long line can
 * arrive over several reads.
 */
#include "protocol/line_reader.h"

#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace mvw {
namespace {

// Feeds `input` through a pipe and collects the lines the reader returns.
std::vector<std::string> readAll(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = write(fds[1], input.data() + done, std::min<size_t>(input.size() - done, 1000));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // This close gives the reader its end of input; without it next would block in read after the
    // last line.
    close(fds[1]);
  });
  LineReader reader(fds[0]);
  std::vector<std::string> lines;
  std::string line;
  while (reader.next(line)) lines.push_back(line);
  close(fds[0]);
  writer.join();
  return lines;
}

TEST(LineReader, SplitsLinesAndDropsOneCarriageReturn) {
  EXPECT_EQ(readAll("a\nb\r\n\nc\r\r\nlast"), (std::vector<std::string>{"a", "b", "", "c\r", "last"}));
  EXPECT_EQ(readAll("x\r"), (std::vector<std::string>{"x"}));
  EXPECT_EQ(readAll(""), (std::vector<std::string>{}));
}

TEST(LineReader, LongestLineFitsAndOneMoreByteEndsTheInput) {
  const std::string longest(kLineBufferMax - 1, 'a');
  EXPECT_EQ(readAll("x\n" + longest + "\ny\n"), (std::vector<std::string>{"x", longest, "y"}));
  // With 16,384 bytes and no newline among them, pending reaches kLineBufferMax and next returns
  // false, so "y" is never returned.
  const std::string tooLong(kLineBufferMax, 'b');
  EXPECT_EQ(readAll("x\n" + tooLong + "\ny\n"), (std::vector<std::string>{"x"}));
  // The limit counts a carriage return like any other byte.
  EXPECT_EQ(readAll(longest + "\r\n"), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace mvw
