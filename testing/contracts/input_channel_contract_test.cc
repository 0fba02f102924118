// The worker's input-channel server and the bridge's client, talking over one socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/fd_io.h"
#include "common/input_channel_wire.h"
#include "remux/input_channel.h"
#include "worker/feed/input_server.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

namespace {

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + i / 509) & 0xff);
  return s;
}

// An upstream that answers every range from bytes in memory: 206 with a Content-Range whose total is
// the size, or "*" when `size_known` is false; `fail_at`, when set, makes the body fail once it reaches
// that offset.
struct MemoryUpstream {
  std::string data;
  bool size_known = true;
  int64_t fail_at = -1;

  class Body : public mvw::UpstreamBody {
   public:
    Body(const MemoryUpstream& up, int64_t offset) : up_(up), pos_(static_cast<size_t>(offset)) {}
    mvw::Error read(std::string& out, size_t max, bool* eof) override {
      *eof = false;
      if (up_.fail_at >= 0 && pos_ >= static_cast<size_t>(up_.fail_at)) return mvw::Error("connection reset");
      if (pos_ >= up_.data.size()) {
        *eof = true;
        return mvw::Error();
      }
      size_t n = std::min({max, up_.data.size() - pos_, size_t{3000}});
      if (up_.fail_at >= 0) n = std::min(n, static_cast<size_t>(up_.fail_at) - pos_);
      out.append(up_.data, pos_, n);
      pos_ += n;
      return mvw::Error();
    }

   private:
    const MemoryUpstream& up_;
    size_t pos_;
  };

  mvw::UpstreamGet get() {
    return [this](int64_t offset, std::unique_ptr<mvw::UpstreamBody>& out) -> mvw::Error {
      if (offset > static_cast<int64_t>(data.size())) return mvw::Error("unsatisfiable");
      auto body = std::make_unique<Body>(*this, offset);
      body->status = 206;
      body->contentRange = "bytes " + std::to_string(offset) + "-" + std::to_string(data.size() - 1) + "/" +
                           (size_known ? std::to_string(data.size()) : std::string("*"));
      out = std::move(body);
      return mvw::Error();
    };
  }
};

// The worker serves one end on its own thread; the bridge's cursor holds the other.
class Channel {
 public:
  explicit Channel(MemoryUpstream& up) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    cursor.descriptor = sv[0];
    server_ = sv[1];
    thread_ = std::thread([this, get = up.get()] { mvw::serveInput(server_, get); });
  }
  ~Channel() {
    ::shutdown(cursor.descriptor, SHUT_RDWR);
    thread_.join();
    ::close(cursor.descriptor);
    ::close(server_);
  }
  // Reads from the cursor's position with reads of `size` until the end; "<error>" when a read fails.
  std::string read_to_end(int size) {
    std::string out;
    std::vector<uint8_t> buf(static_cast<size_t>(size));
    for (;;) {
      const int n = remux::rd(&cursor, buf.data(), size);
      if (n == AVERROR_EOF) return out;
      if (n < 0) return out + "<error>";
      out.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
    }
  }

  remux::InputCursor cursor;

 private:
  int server_ = -1;
  std::thread thread_;
};

TEST(InputChannelContract, TheBridgeReadsSizesSeeksAndBytesTheWorkerServes) {
  MemoryUpstream up;
  up.data = pattern(300'000);
  Channel ch(up);
  EXPECT_EQ(remux::sk(&ch.cursor, 0, AVSEEK_SIZE), 300'000);
  // Reads larger than the channel's limit are asked for at the limit, which the worker accepts.
  EXPECT_TRUE(ch.read_to_end(200'000) == up.data);
  EXPECT_EQ(remux::sk(&ch.cursor, -1000, SEEK_END), 299'000);
  EXPECT_TRUE(ch.read_to_end(4096) == up.data.substr(299'000));
  EXPECT_EQ(remux::sk(&ch.cursor, 12'345, SEEK_SET), 12'345);
  uint8_t buf[100];
  ASSERT_EQ(remux::rd(&ch.cursor, buf, sizeof buf), 100);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), 100), up.data.substr(12'345, 100));
}

TEST(InputChannelContract, AnUnknownSizeReachesTheBridgeAsUnknown) {
  MemoryUpstream up;
  up.data = pattern(5000);
  up.size_known = false;
  Channel ch(up);
  EXPECT_EQ(remux::sk(&ch.cursor, 0, AVSEEK_SIZE), -1);
  EXPECT_EQ(remux::sk(&ch.cursor, 0, SEEK_END), AVERROR(EINVAL));
  EXPECT_TRUE(ch.read_to_end(1024) == up.data);
}

// A request the worker refuses, or cannot serve, closes the channel: the bridge sees an error at
// once instead of waiting for a reply that never comes.
TEST(InputChannelContract, RefusedAndFailedRequestsEndTheChannel) {
  {
    MemoryUpstream up;
    up.data = pattern(5000);
    Channel ch(up);
    uint8_t request[vel::kInputRequestBytes];
    vel::encode_input_request({0, vel::kMaxInputRead + 1}, request);
    ASSERT_TRUE(vel::send_all(ch.cursor.descriptor, request, sizeof request));
    uint8_t buf[16];
    EXPECT_EQ(remux::rd(&ch.cursor, buf, sizeof buf), AVERROR(EIO));
  }
  {
    MemoryUpstream up;
    up.data = pattern(50'000);
    up.fail_at = 20'000;
    Channel ch(up);
    const std::string got = ch.read_to_end(8192);
    ASSERT_GE(got.size(), 7u);
    EXPECT_EQ(got.substr(got.size() - 7), "<error>");
    EXPECT_TRUE(got.substr(0, got.size() - 7) == up.data.substr(0, 20'000));
  }
}

}  // namespace
