/*
 * Checks the way from status file to values: what decodes, how the readers treat missing or
 * mistyped keys, and how numbers are cut to milliseconds. The last two tests use real files in a
 * temporary directory, to show that reading stays bounded and does not wait on a FIFO.
 */
#include "session/player_status.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace mvw {
namespace {

// A typical line is decoded, read key by key and encoded again. The encoded keys come out in
// sorted order, not in the order of the input.
TEST(PlayerStatus, DecodesTheShimLineWithEveryNumberAsADouble) {
  const auto s = decodeStatus(
      "{\"player_hook\":true,\"started\":false,\"position_ms\":-1,\"duration_ms\":245000,\"playing\":false,"
      "\"pcm_error\":0,\"pcm_written\":true,\"frame_seen\":false,\"width\":1920,\"height\":1080}\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 10u);
  EXPECT_TRUE(std::holds_alternative<double>(s->at("position_ms").v));
  EXPECT_EQ(statusNumber(*s, "position_ms"), -1);
  EXPECT_EQ(statusNumber(*s, "duration_ms"), 245000);
  EXPECT_TRUE(statusFlag(*s, "player_hook"));
  EXPECT_FALSE(statusFlag(*s, "started"));
  // Readers of a missing key, or of a value of the other type, give 0 and false.
  EXPECT_EQ(statusNumber(*s, "nothing"), 0);
  EXPECT_EQ(statusNumber(*s, "pcm_written"), 0);
  EXPECT_FALSE(statusFlag(*s, "height"));
  // The map re-encodes as the event writer writes numbers: integers without a fraction.
  std::string out;
  appendJson(out, Value(*s));
  EXPECT_EQ(out,
            "{\"duration_ms\":245000,\"frame_seen\":false,\"height\":1080,\"pcm_error\":0,\"pcm_written\":true,"
            "\"player_hook\":true,\"playing\":false,\"position_ms\":-1,\"started\":false,\"width\":1920}");
}

TEST(PlayerStatus, OnlyOneJsonObjectDecodes) {
  // Besides broken or empty text this holds valid JSON that is no object, text after a complete
  // object, and a number with a leading zero, which JSON forbids.
  const char* refused[] = {"", "{", "null", "[1]", "5", "{\"a\":1} {\"b\":2}", "{\"a\":1}x", "{\"a\":01}"};
  for (const char* text : refused) EXPECT_FALSE(decodeStatus(text)) << text;
  // White space around the object is accepted, the second "a" wins, and the stray byte 0xFF
  // becomes the three bytes of U+FFFD.
  const auto repeated = decodeStatus("  {\"a\":1,\"a\":2,\"s\":\"x\xFFy\",\"n\":{\"m\":[1,true]}}  ");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(statusNumber(*repeated, "a"), 2);
  EXPECT_EQ(statusText(*repeated, "s"), "x\xEF\xBF\xBDy");
  EXPECT_EQ(statusText(*repeated, "n"), "{\"m\":[1,true]}");
  // Refused because the outermost value is an array; 200 levels are below the depth limit.
  EXPECT_FALSE(decodeStatus(std::string(200, '[') + std::string(200, ']')));
  // The text goes on after the zero byte, so decoding must use its length and not stop there.
  EXPECT_FALSE(decodeStatus(std::string("{\"a\":1}") + std::string(1, '\0') + "x"));
  // A deeply nested member is no reason to refuse the line; it is carried on as it is.
  const std::string deep = std::string(kMaxStatusDepth - 1, '[') + std::string(kMaxStatusDepth - 1, ']');
  const auto nested = decodeStatus("{\"position_ms\":5,\"deep\":" + deep + "}");
  ASSERT_TRUE(nested);
  EXPECT_EQ(statusNumber(*nested, "position_ms"), 5);
  EXPECT_EQ(statusText(*nested, "deep"), deep);
  // The object itself is one level: 511 arrays inside it make 512 and pass above, while 512 arrays
  // make 513 and are refused.
  EXPECT_FALSE(decodeStatus("{\"deep\":" + std::string(kMaxStatusDepth, '[') + std::string(kMaxStatusDepth, ']') + "}"));
}

// A null and a missing key give the same text, and 3 is written without a fraction although it is
// held as a double.
TEST(PlayerStatus, TextOfAValue) {
  const auto s = decodeStatus("{\"t\":true,\"f\":false,\"n\":12.5,\"i\":3,\"z\":null,\"s\":\"word\"}");
  ASSERT_TRUE(s);
  const std::pair<const char*, const char*> cases[] = {
      {"t", "true"}, {"f", "false"}, {"n", "12.5"}, {"i", "3"}, {"z", "<nil>"}, {"missing", "<nil>"}, {"s", "word"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(statusText(*s, key), want) << key;
}

// Small values are cut toward zero, so -0.5 gives 0. The value 2^63 is the first double above the
// range and must give the maximum instead of being cast.
TEST(PlayerStatus, TruncationSaturates) {
  const std::pair<double, int64_t> cases[] = {
      {1.9, 1},
      {-1.9, -1},
      {-0.5, 0},
      {1e300, std::numeric_limits<int64_t>::max()},
      {-1e300, std::numeric_limits<int64_t>::min()},
      {9223372036854775808.0, std::numeric_limits<int64_t>::max()},
      {std::nan(""), 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(truncateMs(in), want) << in;
}

TEST(PlayerStatus, FileReadingIsBounded) {
  // An array and not a pointer to a literal, because `mkdtemp` writes the final name into it.
  char dir[] = "/tmp/status-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/status";
  EXPECT_FALSE(readStatusFile(path));
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  const std::string big = "{\"pad\":\"" + std::string(kMaxStatusBytes * 2, 'x') + "\"}";
  fwrite(big.data(), 1, big.size(), f);
  fclose(f);
  const auto text = readStatusFile(path);
  ASSERT_TRUE(text);
  // The file holds 131082 bytes, of which 65537 come back: enough to show that it was too long.
  EXPECT_EQ(text->size(), kMaxStatusBytes + 1);
  EXPECT_FALSE(decodeStatus(*text));
  unlink(path.c_str());
  rmdir(dir);
}

TEST(PlayerStatus, ANonRegularFileReadsAsNoStatusWithoutWaiting) {
  char dir[] = "/tmp/status-test-XXXXXX";
  // The FIFO is read on another thread, so that a blocked read shows up as a failure after 30 s
  // instead of hanging the test run.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/status";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // A FIFO without a writer: an open that waits for one would never return.
  auto read = std::async(std::launch::async, [&] { return readStatusFile(path); });
  if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Needed before the test can finish: the future of `std::async` waits for its thread, which
    // would stay blocked in `open` until a writer appears.
    const int unblock = open(path.c_str(), O_WRONLY | O_CLOEXEC);  // lets the reader's open return
    if (unblock >= 0) close(unblock);
    ADD_FAILURE() << "reading a FIFO status file blocked";
  }
  EXPECT_FALSE(read.get());
  // A directory can be opened for reading, so it is the check for a regular file that refuses it.
  EXPECT_FALSE(readStatusFile(dir));  // a directory
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace mvw
