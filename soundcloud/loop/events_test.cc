/*
 * Pins down the bytes of event lines and the way threads share the output. Most tests compare text
 * from format_event_line or append_json with a literal and touch no descriptor. The last one
 * points the process-wide event descriptor at a pipe and must put it back to 1 before closing that
 * pipe.
 */
#include "loop/events.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace vel::soundcloud;

TEST(Events, ReadyLineIsExact) {
  std::string line = format_event_line(ready_event());
  EXPECT_EQ(line,
            "{\"api\":\"yt-dlp-public-unofficial\",\"build\":\"Shared-v1.10.3-SoundCloud\","
            "\"credentials_required\":false,\"event\":\"ready\"}\n");
  EXPECT_EQ(line.size(), 116u);
}

TEST(Events, EscapesOnlyWhatTheProtocolEscapes) {
  // The third input is built with an explicit length of 3, because it starts with a zero byte that
  // would end a plain C string.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"https://x/y", "\"https://x/y\""},          // "/" stays raw
      {"<&>\xE2\x80\xA8\xC2\xB7", "\"<&>\xE2\x80\xA8\xC2\xB7\""},  // raw UTF-8, U+2028 too
  };
  for (const auto& c : cases) {
    std::string out;
    append_json(out, json(c.in));
    EXPECT_EQ(out, c.out);
  }
}

TEST(Events, KeysComeOutInByteOrderAtEveryLevel) {
  // The first bytes of the outer keys, in hex, are 5A, 5F, 61, 6C, 7A and C3, which gives the
  // order expected below.
  json event = {{"zeta", 1}, {"Zeta", 2}, {"_", 3}, {"\xC3\xA9", 4}, {"a", {{"y", true}, {"b", nullptr}}},
                {"list", json::array({3, -4, json::object()})}};
  EXPECT_EQ(format_event_line(event),
            "{\"Zeta\":2,\"_\":3,\"a\":{\"b\":null,\"y\":true},\"list\":[3,-4,{}],\"zeta\":1,\"\xC3\xA9\":4}\n");
}

TEST(Events, NumbersAreWrittenShortest) {
  // A floating-point value that is whole keeps its ".0", so 30.0 does not come out as an integer
  // would.
  struct Case {
    json value;
    std::string out;
  } cases[] = {
      {json(4294967295u), "4294967295"}, {json(-1), "-1"},           {json(30.0), "30.0"},
      {json(2.5), "2.5"},                {json(0.001), "0.001"},     {json(1e-7), "1e-7"},
      {json(1.5e21), "1.5e21"},          {json(-0.25), "-0.25"},     {json(123456.789), "123456.789"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json(out, c.value);
    EXPECT_EQ(out, c.out);
  }
}

TEST(Events, ErrorEventCopiesTheRequestWhateverItsTypes) {
  // "query" is there to show that only the four named members are copied. {1, 2} becomes an array,
  // as its elements are not key and value pairs.
  json request = {{"cmd", "search"}, {"uri", 12}, {"stream_id", "7"}, {"request_id", {1, 2}}, {"query", "x"}};
  EXPECT_EQ(format_event_line(error_event("query_invalid", request)),
            "{\"event\":\"error\",\"operation\":\"search\",\"reason\":\"query_invalid\",\"request_id\":[1,2],"
            "\"stream_id\":\"7\",\"uri\":12}\n");
  EXPECT_EQ(format_event_line(error_event("command_invalid", json::array({1}))),
            "{\"event\":\"error\",\"operation\":null,\"reason\":\"command_invalid\",\"request_id\":null,"
            "\"stream_id\":null,\"uri\":null}\n");
}

TEST(Events, LinesFromManyThreadsNeverInterleaveAndCancelledIsSilent) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  set_event_fd(fds[1]);
  std::string all;
  // The pipe must be drained while the writers run: 800 lines of 3023 bytes are about 2.4 MB, far
  // beyond a pipe's usual buffer, and the writers would block for good.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) all.append(buf, n);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        emit_event(json{{"event", "x"}, {"pad", std::string(3000, static_cast<char>('a' + t))}});
        emit_error("cancelled", json::object());
      }
    });
  for (auto& w : writers) w.join();
  set_event_fd(1);
  // The reader's loop ends only when the write end is closed, so this must come before the join.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  size_t lines = 0;
  for (size_t pos = 0; pos < all.size();) {
    size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = all.substr(pos, nl - pos);
    // Skips the 7 characters of "pad":" to reach the first letter of the padding; the whole line
    // must then repeat that letter, which a mix of two threads' output would not.
    char c = line[line.find("\"pad\":\"") + 7];
    EXPECT_EQ(line, "{\"event\":\"x\",\"pad\":\"" + std::string(3000, c) + "\"}");
    ++lines;
    pos = nl + 1;
  }
  // Four threads with 200 events each; the equally many "cancelled" errors add no line.
  EXPECT_EQ(lines, 800u);
}
