/*
 * Drives the read and seek callbacks over a real socket pair, with the test itself playing the
 * worker in the same thread. Replies have to be queued before a call that exchanges messages,
 * since the callback blocks until its reply arrives. Afterwards the requests are drained from the
 * other end to check what was asked, or that nothing was. One cursor serves a whole test, so its
 * position and remembered size carry over from call to call.
 */
#include "input_channel.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

namespace remux {
namespace {

// A channel whose worker side is scripted in advance: replies are queued on the socket before the
// call, and the requests the bridge sent are read back afterwards.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    cursor.descriptor = fds[0];
    worker = fds[1];
  }
  void TearDown() override {
    close(cursor.descriptor);
    if (worker >= 0) close(worker);
  }
  // The data follows the count directly, as the client expects. With no data given only the count
  // is queued, which suits size replies, end of stream and refused counts.
  void queue_reply(int64_t value, const std::vector<uint8_t>& data = {}) {
    uint8_t bytes[vel::kInputReplyBytes];
    vel::encode_input_reply(value, bytes);
    ASSERT_EQ(static_cast<ssize_t>(sizeof bytes), write(worker, bytes, sizeof bytes));
    if (!data.empty()) {
      ASSERT_EQ(static_cast<ssize_t>(data.size()), write(worker, data.data(), data.size()));
    }
  }
  // Reads every request sent so far as (position, length) pairs.
  std::vector<std::pair<int64_t, uint32_t>> requests() {
    std::vector<std::pair<int64_t, uint32_t>> out;
    uint8_t r[vel::kInputRequestBytes];
    // Without MSG_DONTWAIT the loop would block once the queue is empty. Reading consumes the
    // requests, so a second call returns only those sent later.
    while (recv(worker, r, sizeof r, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof r)) {
      const vel::InputRequest request = vel::decode_input_request(r);
      out.emplace_back(request.position, request.length);
    }
    return out;
  }
  InputCursor cursor{-1, 0, -1};
  int worker = -1;
};

TEST_F(ChannelTest, ReadAdvancesThePositionByTheCount) {
  cursor.position = 100;
  queue_reply(3, {'a', 'b', 'c'});
  uint8_t buf[16] = {};
  EXPECT_EQ(3, rd(&cursor, buf, sizeof buf));
  EXPECT_EQ(0, std::memcmp(buf, "abc", 3));
  EXPECT_EQ(cursor.position, 103);
  EXPECT_EQ(requests(), (std::vector<std::pair<int64_t, uint32_t>>{{100, 16}}));
}

// The one-byte reply moves the cursor from 0 to 1, so the second request starts at 1. It asks for
// exactly the limit, which passes unclipped.
TEST_F(ChannelTest, ReadNeverAsksForMoreThan64KiB) {
  std::vector<uint8_t> buf(200'000);
  queue_reply(1, {'x'});
  EXPECT_EQ(1, rd(&cursor, buf.data(), static_cast<int>(buf.size())));
  queue_reply(1, {'y'});
  EXPECT_EQ(1, rd(&cursor, buf.data(), 65'536));
  EXPECT_EQ(requests(), (std::vector<std::pair<int64_t, uint32_t>>{{0, 65'536}, {1, 65'536}}));
}

TEST_F(ChannelTest, BadCountsAndEndOfStream) {
  struct Case {
    int64_t reply;
    int want;
  } cases[] = {
      {0, AVERROR_EOF},
      {-1, AVERROR(EIO)},
      {INT64_MIN, AVERROR(EIO)},
      {9, AVERROR(EIO)},  // more than the 8 bytes asked for
  };
  // A count outside 0 to 8 is refused before any data is read, so the channel stays in step and
  // the next case can reuse it.
  for (const Case& c : cases) {
    queue_reply(c.reply);
    uint8_t buf[8];
    EXPECT_EQ(c.want, rd(&cursor, buf, sizeof buf)) << c.reply;
    EXPECT_EQ(cursor.position, 0);
  }
}

TEST_F(ChannelTest, BrokenChannelIsAnIoErrorNotASignal) {
  queue_reply(10, {'1', '2', '3'});  // promises 10 bytes, delivers 3, then closes
  close(worker);
  // TearDown closes this end only while it is not negative, so the descriptor is not closed twice.
  worker = -1;
  uint8_t buf[16];
  EXPECT_EQ(AVERROR(EIO), rd(&cursor, buf, sizeof buf));
  // The peer is gone: the next request's write fails with EPIPE, which must not kill the process.
  EXPECT_EQ(AVERROR(EIO), rd(&cursor, buf, sizeof buf));
  EXPECT_EQ(AVERROR(EIO), sk(&cursor, 0, AVSEEK_SIZE));
}

// Five calls cost three requests: two replies of -1 leave the size unknown, the reply of 1000 is
// kept, and the last two calls use it, the seek giving 1000 - 10 = 990.
TEST_F(ChannelTest, SizeIsAskedUntilKnownThenRemembered) {
  queue_reply(-1);
  EXPECT_EQ(-1, sk(&cursor, 0, AVSEEK_SIZE));
  EXPECT_EQ(cursor.size, -1);
  queue_reply(-1);
  EXPECT_EQ(AVERROR(EINVAL), sk(&cursor, -10, SEEK_END));  // unknown size: asks again
  queue_reply(1000);
  EXPECT_EQ(1000, sk(&cursor, 0, AVSEEK_SIZE | AVSEEK_FORCE));
  EXPECT_EQ(1000, sk(&cursor, 0, AVSEEK_SIZE));  // known: no request
  EXPECT_EQ(990, sk(&cursor, -10, SEEK_END));
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(ChannelTest, SeeksOnlyMoveTheCursor) {
  // A known size lets SEEK_END work without a request; nothing is queued here, so a size query
  // would block.
  cursor.size = 500;
  struct Case {
    int64_t start;
    int64_t offset;
    int whence;
    int64_t want;
    int64_t position_after;
  } cases[] = {
      {7, 40, SEEK_SET, 40, 40},
      {7, 40, SEEK_SET | AVSEEK_FORCE, 40, 40},
      {7, 3, SEEK_CUR, 10, 10},
      {7, -8, SEEK_CUR, AVERROR(EINVAL), 7},
      {7, -1, SEEK_SET, AVERROR(EINVAL), 7},
      {7, 0, SEEK_END, 500, 500},
      {7, INT64_MAX, SEEK_END, AVERROR(EINVAL), 7},
      {7, 0, 3, AVERROR(EINVAL), 7},
  };
  for (const Case& c : cases) {
    cursor.position = c.start;
    EXPECT_EQ(c.want, sk(&cursor, c.offset, c.whence)) << c.offset << " " << c.whence;
    // A refused seek must leave the cursor where it was: 7 - 8 is negative and 500 + INT64_MAX
    // overflows, so both stay at 7.
    EXPECT_EQ(c.position_after, cursor.position);
  }
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace remux
