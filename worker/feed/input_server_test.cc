#include "feed/input_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace mvw {
namespace {

TEST(ContentRangeTotal, Table) {
  struct Case {
    const char* value;
    bool split;
    int64_t size;
  } cases[] = {
      {"bytes 0-99/1000", true, 1000},
      {"bytes 0-99/*", true, -1},
      {"bytes 0-99/", true, -1},
      {"bytes 0-99/12x", true, -1},
      {"bytes 0-99/-5", true, -1},
      {"bytes 0-99/+7", true, 7},
      {"bytes 0-99/9223372036854775807", true, 9223372036854775807LL},
      {"bytes 0-99/9223372036854775808", true, -1},  // overflows
      {"bytes 0-99", false, 42},                     // no "/": size stays
      {"a/b/c", false, 42},                          // three parts: size stays
  };
  for (const auto& c : cases) {
    int64_t size = 42;
    EXPECT_EQ(contentRangeTotal(c.value, &size), c.split) << c.value;
    EXPECT_EQ(size, c.size) << c.value;
  }
}

TEST(ContentRangeStart, Table) {
  struct Case {
    const char* value;
    bool ok;
    int64_t first;
  } cases[] = {
      {"bytes 5000-5999/10000", true, 5000},
      {"bytes 0-99/*", true, 0},
      {"Bytes  12-13/14", true, 12},
      {" bytes 7-", true, 7},
      {"bytes 9223372036854775807-9223372036854775807/*", true, 9223372036854775807LL},
      {"bytes 9223372036854775808-1/*", false, -1},  // overflows
      {"bytes */1000", false, -1},
      {"bytes -5/10", false, -1},
      {"bytes 1x-5/10", false, -1},
      {"bytes=5-9/10", false, -1},
      {"items 5-9/10", false, -1},
      {"", false, -1},
  };
  for (const auto& c : cases) {
    int64_t first = -1;
    EXPECT_EQ(contentRangeStart(c.value, &first), c.ok) << c.value;
    EXPECT_EQ(first, c.first) << c.value;
  }
}

// An upstream made of bytes in memory, scripted per answer, that logs the offsets asked for.
struct FakeUpstream {
  std::string data;
  // ranged: 206 from the offset with its Content-Range; wrongStart: 206 with the bytes (and the
  // Content-Range) from 0 whatever the offset; capped: 206 with at most `cap` bytes from the offset
  // and a Content-Range that says so; oneByte: a 206 with the single byte "x" at whatever offset is
  // asked for.
  enum class Mode { ranged, plain200, noTotal, unknownTotal, bare206, wrongStart, capped, oneByte } mode = Mode::ranged;
  size_t cap = 0;
  std::mutex mu;
  std::vector<int64_t> opens;  // guarded by mu

  class Body : public UpstreamBody {
   public:
    Body(std::string d) : data_(std::move(d)) {}
    Error read(std::string& out, size_t max, bool* eof) override {
      *eof = false;
      if (pos_ >= data_.size()) {
        *eof = true;
        return Error();
      }
      // Hand out at most 1000 bytes at once, like a network body arriving in pieces.
      size_t n = std::min({max, data_.size() - pos_, size_t{1000}});
      out.append(data_, pos_, n);
      pos_ += n;
      return Error();
    }

   private:
    std::string data_;
    size_t pos_ = 0;
  };

  UpstreamGet get() {
    return [this](int64_t offset, std::unique_ptr<UpstreamBody>& out) -> Error {
      {
        std::lock_guard<std::mutex> lock(mu);
        opens.push_back(offset);
      }
      if (mode == Mode::oneByte) {
        auto b = std::make_unique<Body>("x");
        b->status = 206;
        out = std::move(b);
        return Error();
      }
      if (offset > static_cast<int64_t>(data.size())) return Error("unsatisfiable");
      const size_t from = mode == Mode::wrongStart ? 0 : static_cast<size_t>(offset);
      const size_t count = mode == Mode::capped ? cap : std::string::npos;
      auto b = std::make_unique<Body>(data.substr(from, count));
      const std::string total = std::to_string(data.size());
      const std::string span = "bytes " + std::to_string(offset) + "-" + std::to_string(data.size() - 1);
      switch (mode) {
        case Mode::ranged: b->status = 206, b->contentRange = span + "/" + total; break;
        case Mode::plain200: b->status = 200, b->contentLength = static_cast<int64_t>(data.size()); break;
        case Mode::noTotal: b->status = 200; break;
        case Mode::unknownTotal: b->status = 206, b->contentRange = span + "/*"; break;
        case Mode::bare206: b->status = 206; break;
        case Mode::oneByte: break;  // answered above
        case Mode::wrongStart: b->status = 206, b->contentRange = "bytes 0-" + std::to_string(data.size() - 1) + "/" + total; break;
        case Mode::capped: {
          const size_t last = std::min(data.size(), static_cast<size_t>(offset) + cap) - 1;
          b->status = 206, b->contentRange = "bytes " + std::to_string(offset) + "-" + std::to_string(last) + "/" + total;
          break;
        }
      }
      out = std::move(b);
      return Error();
    };
  }
  std::vector<int64_t> opened() {
    std::lock_guard<std::mutex> lock(mu);
    return opens;
  }
};

// The bridge's side of a channel served by `serveInput` on its own thread.
class Channel {
 public:
  explicit Channel(FakeUpstream& up) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fd_ = sv[1];
    server_ = sv[0];
    thread_ = std::thread([this, get = up.get()] { serveInput(server_, get); });
  }
  ~Channel() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::close(server_);
  }

  void ask(int64_t position, uint32_t length) {
    unsigned char b[12];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(static_cast<uint64_t>(position) >> (8 * i));
    for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<unsigned char>(length >> (8 * i));
    ASSERT_EQ(::send(fd_, b, sizeof b, MSG_NOSIGNAL), 12);
  }
  // The reply value, or nothing when the server closed the channel.
  std::optional<int64_t> value() {
    unsigned char b[8];
    if (!readExact(b, 8)) return std::nullopt;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return static_cast<int64_t>(v);
  }
  std::string bytes(size_t n) {
    std::string out(n, '\0');
    if (!readExact(out.data(), n)) return "<short>";
    return out;
  }
  // A read request answered in full: the bytes, or "<closed>".
  std::string read(int64_t position, uint32_t length) {
    ask(position, length);
    auto v = value();
    if (!v) return "<closed>";
    return bytes(static_cast<size_t>(*v));
  }
  bool closed() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  bool readExact(void* buf, size_t n) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1, server_ = -1;
  std::thread thread_;
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

TEST(ServeInput, SequentialReadsReuseOneUpstreamAndSeeksOpenAnother) {
  FakeUpstream up;
  up.data = pattern(200000);
  Channel ch(up);
  ch.ask(0, 0);
  EXPECT_EQ(ch.value(), 200000);
  // Sequential reads continue the body opened by the size query; at least one byte each, at most
  // the length asked for.
  std::string got;
  while (got.size() < 5000) {
    std::string piece = ch.read(static_cast<int64_t>(got.size()), 4096);
    ASSERT_FALSE(piece.empty());
    ASSERT_LE(piece.size(), 4096u);
    got += piece;
  }
  EXPECT_EQ(got, up.data.substr(0, got.size()));
  EXPECT_EQ(up.opened(), std::vector<int64_t>({0}));
  // A seek opens the upstream at the new offset; the size is known, so size queries open nothing.
  EXPECT_EQ(ch.read(150000, 10), up.data.substr(150000, 10));
  ch.ask(-1, 0);  // a size query with any position is answered
  EXPECT_EQ(ch.value(), 200000);
  EXPECT_EQ(up.opened(), std::vector<int64_t>({0, 150000}));
  // Reading to the end; then a read at the same position answers 0, and once more.
  size_t pos = 150010;
  while (pos < up.data.size()) {
    std::string piece = ch.read(static_cast<int64_t>(pos), 65536);
    ASSERT_FALSE(piece.empty());
    ASSERT_EQ(piece, up.data.substr(pos, piece.size()));
    pos += piece.size();
  }
  ch.ask(200000, 100);
  EXPECT_EQ(ch.value(), 0);
  ch.ask(200000, 100);
  EXPECT_EQ(ch.value(), 0);
  EXPECT_EQ(up.opened(), std::vector<int64_t>({0, 150000}));
}

TEST(ServeInput, LengthLimitAndNegativePosition) {
  FakeUpstream up;
  up.data = pattern(100000);
  {
    Channel ch(up);
    ch.ask(0, 65536);
    auto v = ch.value();
    ASSERT_TRUE(v);
    EXPECT_GE(*v, 1);
    EXPECT_LE(*v, 65536);
    ch.bytes(static_cast<size_t>(*v));
    ch.ask(0, 65537);
    EXPECT_EQ(ch.value(), std::nullopt);
    EXPECT_TRUE(ch.closed());
  }
  {
    Channel ch(up);
    ch.ask(-1, 1);
    EXPECT_EQ(ch.value(), std::nullopt);
  }
}

// The position advances by what is read, so a request whose end lies beyond the signed 64-bit range
// is refused before anything is opened; one that ends exactly at the top is served.
TEST(ServeInput, PositionPlusLengthMustFit) {
  FakeUpstream up;
  up.mode = FakeUpstream::Mode::oneByte;
  const int64_t top = INT64_MAX;
  struct Case {
    int64_t position;
    uint32_t length;
    bool served;
  } cases[] = {
      {top, 1, false},
      {top - 1, 2, false},
      {top - 65535, 65536, false},
      {top - 65536, 65536, true},
      {top - 1, 1, true},
  };
  for (const auto& c : cases) {
    up.opens.clear();
    Channel ch(up);
    SCOPED_TRACE(c.position);
    if (c.served) {
      EXPECT_EQ(ch.read(c.position, c.length), "x");
      EXPECT_EQ(up.opened(), std::vector<int64_t>({c.position}));
    } else {
      EXPECT_EQ(ch.read(c.position, c.length), "<closed>");
      EXPECT_TRUE(up.opened().empty());
    }
  }
}

TEST(ServeInput, UpstreamStatusAndSizeRules) {
  FakeUpstream up;
  up.data = pattern(1000);
  {  // 200 at offset 0: accepted, the content length gives the size
    up.mode = FakeUpstream::Mode::plain200;
    Channel ch(up);
    ch.ask(0, 0);
    EXPECT_EQ(ch.value(), 1000);
    EXPECT_EQ(ch.read(0, 10), up.data.substr(0, 10));
    // 200 at a non-zero offset ends the channel without a reply.
    EXPECT_EQ(ch.read(500, 10), "<closed>");
  }
  {  // neither header at offset 0: unknown, and every size query opens the upstream at 0 again
    up.opens.clear();
    up.mode = FakeUpstream::Mode::noTotal;
    Channel ch(up);
    ch.ask(0, 0);
    EXPECT_EQ(ch.value(), -1);
    ch.ask(0, 0);
    EXPECT_EQ(ch.value(), -1);
    EXPECT_EQ(up.opened(), std::vector<int64_t>({0, 0}));
    EXPECT_EQ(ch.read(0, 5), up.data.substr(0, 5));
  }
  {  // a total of "*" is unknown
    up.mode = FakeUpstream::Mode::unknownTotal;
    Channel ch(up);
    ch.ask(0, 0);
    EXPECT_EQ(ch.value(), -1);
  }
  {  // a 206 without Content-Range at a non-zero offset keeps the size known before
    up.opens.clear();
    up.mode = FakeUpstream::Mode::ranged;
    Channel ch(up);
    ch.ask(0, 0);
    EXPECT_EQ(ch.value(), 1000);
    up.mode = FakeUpstream::Mode::bare206;
    EXPECT_EQ(ch.read(600, 4), up.data.substr(600, 4));
    ch.ask(0, 0);
    EXPECT_EQ(ch.value(), 1000);
    EXPECT_EQ(up.opened(), std::vector<int64_t>({0, 600}));
  }
  {  // an upstream that cannot be reached ends the channel
    Channel ch(up);
    EXPECT_EQ(ch.read(5000, 4), "<closed>");
  }
}

TEST(ServeInput, A206FromAnotherOffsetEndsTheChannel) {
  FakeUpstream up;
  up.data = pattern(10000);
  Channel ch(up);
  EXPECT_EQ(ch.read(0, 10), up.data.substr(0, 10));  // at offset 0 the range starts where asked
  up.mode = FakeUpstream::Mode::wrongStart;
  EXPECT_EQ(ch.read(5000, 10), "<closed>");  // not the bytes from 0 served as if they were from 5000
}

TEST(ServeInput, ARangeThatEndsBeforeTheSizeIsAskedForAgain) {
  FakeUpstream up;
  up.data = pattern(10000);
  up.mode = FakeUpstream::Mode::capped;
  up.cap = 3000;
  Channel ch(up);
  ch.ask(0, 0);
  EXPECT_EQ(ch.value(), 10000);
  std::string got;
  for (int i = 0; i < 100 && got.size() < up.data.size(); ++i) {
    std::string piece = ch.read(static_cast<int64_t>(got.size()), 65536);
    ASSERT_FALSE(piece.empty()) << "an early end at " << got.size();
    got += piece;
  }
  EXPECT_EQ(got, up.data);
  EXPECT_EQ(up.opened(), std::vector<int64_t>({0, 3000, 6000, 9000}));
  // At the known size the end is the end: nothing more is opened.
  ch.ask(10000, 100);
  EXPECT_EQ(ch.value(), 0);
  EXPECT_EQ(up.opened().size(), 4u);

  // A server that keeps answering with no bytes gets a few tries, then the read answers the end.
  up.opens.clear();
  up.cap = 0;
  ch.ask(4000, 100);
  EXPECT_EQ(ch.value(), 0);
  EXPECT_EQ(up.opened(), std::vector<int64_t>({4000, 4000, 4000, 4000}));
}

}  // namespace
}  // namespace mvw
