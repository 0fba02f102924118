/*
 * Checks how lines are cut out of a pipe and which of them parse as commands. Most reader tests go
 * through read_lines, which runs a writer thread against a LineReader and gathers results up to
 * the first one that is not a line. The fill_ready test drives the pipe by hand instead, because
 * it depends on exactly which bytes are waiting at each step. The parsing tests need no descriptor
 * and work from tables of inputs.
 */
#include "loop/command_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

using namespace vel::soundcloud;

namespace {

// Feeds `input` through a pipe (from a thread, as it may exceed the pipe's buffer) and collects every
// line the reader gives until the end or an error.
std::vector<LineReader::Line> read_lines(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = write(fds[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += n;
    }
    // Closing the write end is what lets the reader see the end of input; without it the last
    // read_line would block and the join below would not be reached.
    close(fds[1]);
  });
  LineReader reader(fds[0]);
  std::vector<LineReader::Line> lines;
  for (;;) {
    auto line = reader.read_line();
    // The closing end or error result is stored too, so the vector holds one entry more than the
    // lines read.
    lines.push_back(line);
    if (line.status != LineReader::Status::line) break;
  }
  writer.join();
  close(fds[0]);
  return lines;
}

}  // namespace

TEST(LineReader, SplitsLinesAndKeepsTheLastWithoutLineFeed) {
  auto lines = read_lines("{\"cmd\":\"a\"}\n\n{\"cmd\":\"b\"}");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].bytes, "{\"cmd\":\"a\"}\n");
  EXPECT_EQ(lines[1].bytes, "\n");
  EXPECT_EQ(lines[2].bytes, "{\"cmd\":\"b\"}");
  EXPECT_EQ(lines[2].length, 11u);
  EXPECT_EQ(lines[3].status, LineReader::Status::end);
}

TEST(LineReader, KeepsAtMostOneByteOverTheLimitButMeasuresTheWholeLine) {
  // With the line feed added, these 8191 spaces make 8192 bytes, exactly the limit, and the next
  // string makes 8193, one over.
  std::string exact(kMaxCommandLine - 1, ' ');
  std::string over(kMaxCommandLine, ' ');
  std::string huge(5 * 1024 * 1024, 'x');
  auto lines = read_lines(exact + "\n" + over + "\n" + huge + "\nnext\n");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].length, 8192u);
  EXPECT_EQ(lines[0].bytes.size(), 8192u);
  EXPECT_EQ(lines[1].length, 8193u);
  EXPECT_EQ(lines[2].length, huge.size() + 1);
  EXPECT_EQ(lines[2].bytes.size(), 8193u);  // bounded memory
  EXPECT_EQ(lines[3].bytes, "next\n");      // the reader is still in step after the long line
}

TEST(LineReader, InvalidUtf8AnywhereInTheLineIsAReadFailure) {
  // The bad bytes sit in three places: in a short line, at offset 9000 where the reader no longer
  // stores anything, and at the end of input, where a three-byte character lacks its last byte. In
  // the first case "more" is not read, since read_lines stops at the error.
  for (const std::string& input : {std::string("{\"cmd\":\"\xFF\"}\nmore\n"), std::string(9000, 'a') + "\xC3\n",
                                   std::string("ok\n\xE2\x82")}) {
    auto lines = read_lines(input);
    EXPECT_EQ(lines.back().status, LineReader::Status::error);
  }
}

TEST(LineReader, FillReadyTakesOnlyWhatIsWaiting) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  LineReader reader(fds[0]);
  EXPECT_FALSE(reader.fill_ready());  // nothing waiting: returns at once
  // Two whole lines of 12 bytes each and the first 4 bytes of a third, 28 bytes in one write.
  const std::string first = "{\"cmd\":\"a\"}\n{\"cmd\":\"b\"}\n{\"cm";
  ASSERT_EQ(write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  EXPECT_TRUE(reader.fill_ready());
  ASSERT_TRUE(reader.line_buffered());
  EXPECT_EQ(reader.read_line().bytes, "{\"cmd\":\"a\"}\n");
  EXPECT_EQ(reader.read_line().bytes, "{\"cmd\":\"b\"}\n");
  // A line begun but not ended: nothing more is waiting, so it is not complete.
  EXPECT_FALSE(reader.line_buffered());
  EXPECT_FALSE(reader.fill_ready());
  ASSERT_EQ(write(fds[1], "d\":1}\n", 6), 6);
  // The 4 unread bytes move to the front of the buffer and the 6 new ones follow, giving one
  // complete line of 10 bytes.
  EXPECT_TRUE(reader.fill_ready());
  ASSERT_TRUE(reader.line_buffered());
  EXPECT_EQ(reader.read_line().bytes, "{\"cmd\":1}\n");
  close(fds[1]);
  EXPECT_FALSE(reader.fill_ready());  // the end is for read_line to report
  EXPECT_EQ(reader.read_line().status, LineReader::Status::end);
  close(fds[0]);
}

TEST(ParseCommand, AcceptsOneValueWithWhiteSpaceAroundIt) {
  // A bare number or an array counts as parsed, since parse_command does not ask for an object. A
  // form feed is refused because it is not JSON white space.
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {"{\"cmd\":\"quit\"}\n", true},
      {"{\"cmd\":\"quit\"}\r\n", true},
      {" \t{\"cmd\":\"quit\"} \t \r\n", true},
      {"[1,2]", true},
      {"7", true},
      {"{\"cmd\":\"quit\"} x\n", false},
      {"{\"cmd\":\"quit\"}{}\n", false},
      {"{\"cmd\":\"quit\"}\f\n", false},
      {"\xEF\xBB\xBF{\"cmd\":\"quit\"}\n", false},  // byte-order mark
      {"\n", false},
      {"{\"cmd\":\"quit\"\n", false},
      {"{\"cmd\":\"\\ud800\"}", false},  // lone surrogate escape
  };
  for (const auto& c : cases) EXPECT_EQ(parse_command(c.line).has_value(), c.ok) << c.line;
}

TEST(ParseCommand, RefusesNesting128DeepOrMore) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_command(nested(127)).has_value());
  EXPECT_FALSE(parse_command(nested(128)).has_value());
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_command("{\"cmd\":\"" + std::string(300, '[') + "\\\"\"}").has_value());
}

TEST(ParseCommand, CommandNameAndStreamId) {
  EXPECT_EQ(command_name(json::parse(R"({"cmd":"play"})")), "play");
  EXPECT_EQ(command_name(json::parse(R"({"cmd":7})")), "");
  EXPECT_EQ(command_name(json::parse(R"(["cmd"])")), "");

  // 1.0 and 1e2 are whole in value but parse as floating point, so they are refused.
  // 18446744073709551616 is 2^64, one more than a 64-bit unsigned integer holds, and the JSON
  // library turns it into a floating-point number as well.
  struct Case {
    std::string value;
    std::optional<uint32_t> id;
  } cases[] = {
      {"1", 1u},         {"4294967295", 4294967295u}, {"0", std::nullopt},  {"-1", std::nullopt},
      {"2.5", std::nullopt}, {"1.0", std::nullopt},   {"1e2", std::nullopt}, {"\"7\"", std::nullopt},
      {"4294967296", std::nullopt}, {"18446744073709551616", std::nullopt}, {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stream_id_of(json::parse("{\"stream_id\":" + c.value + "}")), c.id) << c.value;
  EXPECT_EQ(stream_id_of(json::parse("{}")), std::nullopt);
}
