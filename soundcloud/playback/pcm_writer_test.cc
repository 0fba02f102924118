#include "playback/pcm_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <thread>

namespace vel::soundcloud {
namespace {

using std::chrono::milliseconds;

// A PCM channel over a non-blocking socket pair (or pipe); the test reads the other end.
struct Channel {
  explicit Channel(bool pipe = false) {
    int fds[2];
    if (pipe) {
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      peer = fds[0];
      ours = fds[1];
    } else {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      peer = fds[0];
      ours = fds[1];
    }
    ::fcntl(ours, F_SETFL, O_NONBLOCK);
    ::fcntl(peer, F_SETFL, O_NONBLOCK);
    state = std::make_shared<PlaybackState>();
    channel = std::make_shared<PcmChannel>(state, ours);
  }
  ~Channel() {
    if (peer >= 0) ::close(peer);
  }
  std::vector<uint8_t> read_all() {
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::read(peer, buf, sizeof buf);
      if (n <= 0) return out;
      out.insert(out.end(), buf, buf + n);
    }
  }
  // Fills the channel; the number of bytes it took.
  size_t fill() {
    std::vector<uint8_t> junk(65536);
    size_t total = 0;
    for (ssize_t n; (n = ::write(ours, junk.data(), junk.size())) > 0;) total += static_cast<size_t>(n);
    return total;
  }
  DecodeContext context(uint32_t id) {
    DecodeContext c;
    c.state = state;
    c.channel = channel;
    c.stream_id = id;
    c.uri = "soundcloud:tracks:1";
    c.codec = "AAC";
    c.bitrate_kbps = 160;
    c.emit = [this](const json& e) { events.push_back(e); };
    return c;
  }
  int ours = -1, peer = -1;
  std::shared_ptr<PlaybackState> state;
  std::shared_ptr<PcmChannel> channel;
  std::vector<json> events;
};

struct Packet {
  uint32_t id, count, rate, flags;
  std::vector<float> values;
};

std::vector<Packet> parse(const std::vector<uint8_t>& bytes) {
  std::vector<Packet> out;
  size_t at = 0;
  auto u32 = [&](size_t o) {
    return uint32_t(bytes[o]) | uint32_t(bytes[o + 1]) << 8 | uint32_t(bytes[o + 2]) << 16 | uint32_t(bytes[o + 3]) << 24;
  };
  while (at + 16 <= bytes.size()) {
    Packet p{u32(at), u32(at + 4), u32(at + 8), u32(at + 12), {}};
    at += 16;
    for (uint32_t i = 0; i < p.count; ++i, at += 4) {
      uint32_t bits = u32(at);
      float f;
      std::memcpy(&f, &bits, 4);
      p.values.push_back(f);
    }
    out.push_back(std::move(p));
  }
  EXPECT_EQ(at, bytes.size());
  return out;
}

TEST(PcmPacket, HeaderBytesAreLittleEndian) {
  auto h = PcmPacketHeader{0x04030201, 2048, 44100, 0}.bytes();
  const uint8_t want[16] = {1, 2, 3, 4, 0x00, 0x08, 0, 0, 0x44, 0xAC, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(h.data(), want, 16), 0);
  auto end = pcm_end_packet(7);
  const uint8_t want_end[16] = {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(std::memcmp(end.data(), want_end, 16), 0);
}

TEST(PcmPacket, ValuesAreMadeFiniteAndHeld) {
  // Long enough for whole blocks of eight and a rest, each odd value in every position of a block.
  const float odd[] = {NAN, INFINITY, -INFINITY, 1.5f, -3.0f, 0.25f, -NAN, FLT_MAX, -FLT_MIN, 1.0f, -1.0f};
  const float want[] = {0.0f, 0.0f, 0.0f, 1.0f, -1.0f, 0.25f, 0.0f, 1.0f, -FLT_MIN, 1.0f, -1.0f};
  std::vector<float> in, expected;
  for (int i = 0; i < 29; ++i) {
    in.push_back(odd[i % 11]);
    expected.push_back(want[i % 11]);
  }
  auto packet = pcm_audio_packet(1, 8000, in.data(), static_cast<uint32_t>(in.size()));
  ASSERT_EQ(packet.size(), 16u + 4 * in.size());
  auto parsed = parse(packet);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].values, expected);
}

TEST(PcmSamples, SplitsIntoPacketsOf2048) {
  struct Case {
    size_t values;
    std::vector<uint32_t> counts;
  };
  for (const Case& c : {Case{4096, {2048, 2048}}, Case{2050, {2048, 2}}, Case{2, {2}}}) {
    Channel ch;
    ch.state->current_stream_id = 9;
    auto ctx = ch.context(9);
    EXPECT_EQ(write_pcm_samples(ctx, 44100, std::vector<float>(c.values, 0.5f)).reason(), "");
    std::vector<uint32_t> counts;
    for (const auto& p : parse(ch.read_all())) {
      EXPECT_EQ(p.id, 9u);
      EXPECT_EQ(p.rate, 44100u);
      EXPECT_EQ(p.flags, 0u);
      counts.push_back(p.count);
    }
    EXPECT_EQ(counts, c.counts) << c.values;
  }
}

TEST(PcmSamples, PlayingOnceBeforeTheFirstPacket) {
  Channel ch;
  ch.state->current_stream_id = 5;
  auto ctx = ch.context(5);
  ctx.position_ms = 1234;
  EXPECT_EQ(write_pcm_samples(ctx, 48000, std::vector<float>(8, 0.1f)).reason(), "");
  EXPECT_EQ(write_pcm_samples(ctx, 48000, std::vector<float>(8, 0.1f)).reason(), "");
  ASSERT_EQ(ch.events.size(), 1u);
  EXPECT_EQ(ch.events[0], (json{{"event", "playing"}, {"uri", "soundcloud:tracks:1"}, {"stream_id", 5},
                                {"position_ms", 1234}, {"sample_rate", 48000}, {"codec", "AAC"},
                                {"bitrate_kbps", 160}}));
  EXPECT_TRUE(ctx.played->load());
  EXPECT_EQ(parse(ch.read_all()).size(), 2u);
}

TEST(PcmSamples, SeekSkipDropsFramesBeforeTheTarget) {
  Channel ch;
  ch.state->current_stream_id = 2;
  auto ctx = ch.context(2);
  ctx.skip_seconds = 1.5;  // at 1000 Hz: 1500 frames
  // A buffer wholly before the target: nothing written, no event.
  EXPECT_EQ(write_pcm_samples(ctx, 8000, std::vector<float>(2 * 8000, 0.1f)).reason(), "");  // 1 s
  EXPECT_TRUE(ch.events.empty());
  EXPECT_TRUE(ch.read_all().empty());
  // The buffer in which the target falls loses its first 0.5 s.
  std::vector<float> second(2 * 8000);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<float>(i / 2) / 8000.0f;
  EXPECT_EQ(write_pcm_samples(ctx, 8000, second).reason(), "");
  auto packets = parse(ch.read_all());
  size_t values = 0;
  for (const auto& p : packets) values += p.count;
  EXPECT_EQ(values, 2u * 4000u);
  EXPECT_FLOAT_EQ(packets[0].values[0], 0.5f);
  EXPECT_EQ(ch.events.size(), 1u);
}

TEST(PcmSamples, RefusalsAndCancellation) {
  Channel ch;
  ch.state->current_stream_id = 3;
  auto ctx = ch.context(3);
  EXPECT_EQ(write_pcm_samples(ctx, 44100, std::vector<float>(3, 0.1f)).reason(), "audio_format_unsupported");
  EXPECT_EQ(write_pcm_samples(ctx, 7999, std::vector<float>(4, 0.1f)).reason(), "audio_format_unsupported");
  auto other = ch.context(4);
  EXPECT_EQ(write_pcm_samples(other, 44100, std::vector<float>(4, 0.1f)).reason(), "cancelled");
  auto zero = ch.context(0);
  EXPECT_EQ(write_pcm_samples(zero, 44100, std::vector<float>(4, 0.1f)).reason(), "cancelled");
  EXPECT_EQ(write_pcm_end(*ch.channel, 0).reason(), "cancelled");
  EXPECT_EQ(write_pcm_end(*ch.channel, 4).reason(), "cancelled");
  EXPECT_TRUE(ch.read_all().empty());
  EXPECT_EQ(write_pcm_end(*ch.channel, 3).reason(), "");
  auto end = parse(ch.read_all());
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].flags, 1u);
}

TEST(PcmPacketWriter, StallsOnlyWhenNotPaused) {
  Channel ch;
  ch.state->current_stream_id = 1;
  ch.fill();
  auto end = pcm_end_packet(1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(write_pcm_packet(*ch.channel, end.data(), end.size(), 1, milliseconds(100)).reason(), "pcm_channel_stalled");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(100));

  // Paused for longer than the limit: no stall; the limit starts again on resuming, and a stop well
  // within it ends the wait with "cancelled". The limit is long here so that a busy machine delaying
  // this thread does not run it out before the stop.
  ch.state->paused = true;
  std::string result;
  std::thread writer([&] {
    result = write_pcm_packet(*ch.channel, end.data(), end.size(), 1, milliseconds(1000)).reason();
  });
  std::this_thread::sleep_for(milliseconds(1300));
  ch.state->paused = false;
  std::this_thread::sleep_for(milliseconds(50));
  ch.state->current_stream_id = 0;
  writer.join();
  EXPECT_EQ(result, "cancelled");
}

TEST(PcmPacketWriter, ClosedPeer) {
  ::signal(SIGPIPE, SIG_IGN);  // as the service does
  Channel ch;
  ch.state->current_stream_id = 1;
  ::close(ch.peer);
  ch.peer = -1;
  auto end = pcm_end_packet(1);
  EXPECT_EQ(write_pcm_packet(*ch.channel, end.data(), end.size(), 1).reason(), "pcm_channel_closed");
}

TEST(PcmPacketWriter, PipeTakingPartOfAPacketStillGetsItWhole) {
  Channel ch(/*pipe=*/true);
  ch.state->current_stream_id = 1;
  // Leave less room than one packet, then let a reader drain slowly.
  ch.fill();
  std::vector<uint8_t> drained;
  std::thread reader([&] {
    std::this_thread::sleep_for(milliseconds(50));
    for (int i = 0; i < 200; ++i) {
      uint8_t buf[1000];
      ssize_t n = ::read(ch.peer, buf, sizeof buf);
      if (n > 0) drained.insert(drained.end(), buf, buf + n);
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  std::vector<float> values(2048, 0.25f);
  auto packet = pcm_audio_packet(1, 44100, values.data(), 2048);
  EXPECT_EQ(write_pcm_packet(*ch.channel, packet.data(), packet.size(), 1, milliseconds(5000)).reason(), "");
  reader.join();
  auto rest = ch.read_all();
  drained.insert(drained.end(), rest.begin(), rest.end());
  ASSERT_GE(drained.size(), packet.size());
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), drained.end() - static_cast<long>(packet.size())));
}

// Waits (without a fixed sleep) until `cond` holds; false after a generous limit.
template <typename Cond>
bool wait_until(Cond cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(PcmPacketWriter, RestOfAStartedPacketStaysWithTheChannel) {
  // However the writer of a packet that went out in part ends (its stream replaced, stopped while
  // paused, or the host not reading for longer than the stall limit), the rest goes out before the
  // next packet of any stream, and every byte on the channel parses as whole packets.
  enum class Ending { replaced, stopped_while_paused, stalled };
  for (Ending ending : {Ending::replaced, Ending::stopped_while_paused, Ending::stalled}) {
    SCOPED_TRACE(static_cast<int>(ending));
    Channel ch(/*pipe=*/true);
    ch.state->current_stream_id = 1;
    // One free page in a full pipe: stream 1's packet goes out in part, then the host stops reading.
    const size_t junk = ch.fill();
    uint8_t page[4096];
    ASSERT_EQ(::read(ch.peer, page, sizeof page), 4096);
    std::vector<float> ones(2048, 0.25f), twos(2048, -0.5f);
    auto first = pcm_audio_packet(1, 44100, ones.data(), 2048);
    auto second = pcm_audio_packet(2, 48000, twos.data(), 2048);

    if (ending == Ending::stalled) {
      EXPECT_EQ(write_pcm_packet(*ch.channel, first.data(), first.size(), 1, milliseconds(100)).reason(),
                "pcm_channel_stalled");
    } else {
      std::atomic<bool> done{false};
      std::string result;
      std::thread writer([&] {
        result = write_pcm_packet(*ch.channel, first.data(), first.size(), 1, std::chrono::minutes(2)).reason();
        done = true;
      });
      ASSERT_TRUE(wait_until([&] { return ch.channel->has_rest(); }));
      if (ending == Ending::stopped_while_paused) ch.state->paused = true;
      ch.state->current_stream_id = ending == Ending::replaced ? 2 : 0;
      // The writer of a stream that is no longer current returns at once, not when its rest is out.
      EXPECT_TRUE(wait_until([&] { return done.load(); })) << "the writer still waits for room";
      ch.state->paused = false;
      ch.state->current_stream_id = 0;  // lets a writer that still waits end, so the test does
      writer.join();
      EXPECT_EQ(result, "cancelled");
    }
    EXPECT_TRUE(ch.channel->has_rest());

    // The host plays stream 2 and reads again.
    ch.state->current_stream_id = 2;
    std::vector<uint8_t> drained(page, page + sizeof page);
    const size_t expected = junk + first.size() + second.size();
    std::atomic<bool> stop_reading{false};
    std::atomic<size_t> drained_size{drained.size()};  // what the reader has taken; `drained` is its own
    std::thread reader([&] {
      while (!stop_reading && drained.size() < expected) {
        uint8_t buf[1000];
        ssize_t n = ::read(ch.peer, buf, sizeof buf);
        if (n > 0) {
          drained.insert(drained.end(), buf, buf + n);
          drained_size = drained.size();
        } else {
          std::this_thread::sleep_for(milliseconds(1));
        }
      }
    });
    EXPECT_EQ(write_pcm_packet(*ch.channel, second.data(), second.size(), 2, std::chrono::minutes(2)).reason(), "");
    wait_until([&] { return drained_size.load() >= expected; });
    stop_reading = true;
    reader.join();
    ASSERT_EQ(drained.size(), expected);
    drained.erase(drained.begin(), drained.begin() + static_cast<long>(junk));
    auto packets = parse(drained);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].id, 1u);
    EXPECT_EQ(packets[0].values, ones);
    EXPECT_EQ(packets[1].id, 2u);
    EXPECT_EQ(packets[1].values, twos);
    EXPECT_FALSE(ch.channel->has_rest());
  }
}

TEST(StreamIsCurrent, ZeroAndChange) {
  PlaybackState state;
  EXPECT_FALSE(stream_is_current(state, 0));
  state.current_stream_id = 4;
  EXPECT_TRUE(stream_is_current(state, 4));
  EXPECT_FALSE(stream_is_current(state, 5));
}

}  // namespace
}  // namespace vel::soundcloud
