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
    cursor_.descriptor = fds[0];
    worker_ = fds[1];
  }
  void TearDown() override {
    close(cursor_.descriptor);
    if (worker_ >= 0) close(worker_);
  }
  void QueueReply(int64_t value, const std::vector<uint8_t>& data = {}) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) {
      bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    }
    ASSERT_EQ(8, write(worker_, bytes, 8));
    if (!data.empty()) {
      ASSERT_EQ(static_cast<ssize_t>(data.size()), write(worker_, data.data(), data.size()));
    }
  }
  // Reads every request sent so far as (position, length) pairs.
  std::vector<std::pair<int64_t, uint32_t>> Requests() {
    std::vector<std::pair<int64_t, uint32_t>> out;
    uint8_t r[vel::kInputRequestBytes];
    while (recv(worker_, r, sizeof r, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof r)) {
      uint64_t p = 0;
      uint32_t n = 0;
      for (int i = 0; i < 8; ++i) p |= static_cast<uint64_t>(r[i]) << (8 * i);
      for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(r[8 + i]) << (8 * i);
      out.emplace_back(static_cast<int64_t>(p), n);
    }
    return out;
  }
  InputCursor cursor_{-1, 0, -1};
  int worker_ = -1;
};

TEST_F(ChannelTest, ReadAdvancesThePositionByTheCount) {
  cursor_.position = 100;
  QueueReply(3, {'a', 'b', 'c'});
  uint8_t buf[16] = {};
  EXPECT_EQ(3, rd(&cursor_, buf, sizeof buf));
  EXPECT_EQ(0, std::memcmp(buf, "abc", 3));
  EXPECT_EQ(cursor_.position, 103);
  EXPECT_EQ(Requests(), (std::vector<std::pair<int64_t, uint32_t>>{{100, 16}}));
}

TEST_F(ChannelTest, ReadNeverAsksForMoreThan64KiB) {
  std::vector<uint8_t> buf(200'000);
  QueueReply(1, {'x'});
  EXPECT_EQ(1, rd(&cursor_, buf.data(), static_cast<int>(buf.size())));
  QueueReply(1, {'y'});
  EXPECT_EQ(1, rd(&cursor_, buf.data(), 65'536));
  EXPECT_EQ(Requests(), (std::vector<std::pair<int64_t, uint32_t>>{{0, 65'536}, {1, 65'536}}));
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
  for (const Case& c : cases) {
    QueueReply(c.reply);
    uint8_t buf[8];
    EXPECT_EQ(c.want, rd(&cursor_, buf, sizeof buf)) << c.reply;
    EXPECT_EQ(cursor_.position, 0);
  }
}

TEST_F(ChannelTest, BrokenChannelIsAnIoErrorNotASignal) {
  QueueReply(10, {'1', '2', '3'});  // promises 10 bytes, delivers 3, then closes
  close(worker_);
  worker_ = -1;
  uint8_t buf[16];
  EXPECT_EQ(AVERROR(EIO), rd(&cursor_, buf, sizeof buf));
  // The peer is gone: the next request's write fails with EPIPE, which must not kill the process.
  EXPECT_EQ(AVERROR(EIO), rd(&cursor_, buf, sizeof buf));
  EXPECT_EQ(AVERROR(EIO), sk(&cursor_, 0, AVSEEK_SIZE));
}

TEST_F(ChannelTest, SizeIsAskedUntilKnownThenRemembered) {
  QueueReply(-1);
  EXPECT_EQ(-1, sk(&cursor_, 0, AVSEEK_SIZE));
  EXPECT_EQ(cursor_.size, -1);
  QueueReply(-1);
  EXPECT_EQ(AVERROR(EINVAL), sk(&cursor_, -10, SEEK_END));  // unknown size: asks again
  QueueReply(1000);
  EXPECT_EQ(1000, sk(&cursor_, 0, AVSEEK_SIZE | AVSEEK_FORCE));
  EXPECT_EQ(1000, sk(&cursor_, 0, AVSEEK_SIZE));  // known: no request
  EXPECT_EQ(990, sk(&cursor_, -10, SEEK_END));
  EXPECT_EQ(Requests().size(), 3u);
}

TEST_F(ChannelTest, SeeksOnlyMoveTheCursor) {
  cursor_.size = 500;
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
    cursor_.position = c.start;
    EXPECT_EQ(c.want, sk(&cursor_, c.offset, c.whence)) << c.offset << " " << c.whence;
    EXPECT_EQ(c.position_after, cursor_.position);
  }
  EXPECT_TRUE(Requests().empty());
}

}  // namespace
}  // namespace remux
