/*
 * Packs stereo float samples into little-endian packets and writes them to the channel's
 * descriptor. `write_pcm_samples` waits out a pause, drops what lies before a seek target,
 * announces playback once and cuts the rest into packets, which `write_pcm_packet` sends one at a
 * time under the channel's lock. The stream id in the shared playback state decides whether a
 * writer may go on: a writer whose id is no longer current is cancelled, though never in the
 * middle of a packet. An empty string means success, and other results are reason words.
 */
#include <errno.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "pcm_writer.h"
#include "shared_state.h"

namespace vel::soundcloud {
namespace {

constexpr std::chrono::milliseconds kPauseStep{10};
constexpr std::chrono::milliseconds kRetryStep{4};

// Least significant byte first, whatever the machine's own order: 44100 (0xAC44) becomes 44 AC 00
// 00.
void put_u32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
  out[3] = static_cast<uint8_t>(v >> 24);
}

float clean_sample(float v) {
  // This test must come first: every comparison with NaN is false, so NaN would pass the two range
  // tests. Infinities become silence, not full scale.
  if (!std::isfinite(v)) return 0.0f;
  if (v < -1.0f) return -1.0f;
  if (v > 1.0f) return 1.0f;
  return v;
}

}  // namespace

PcmChannel::PcmChannel(std::shared_ptr<PlaybackState> state, int descriptor)
    : playback_state(std::move(state)), fd(descriptor) {}

// The channel owns its descriptor, and a negative one means there is nothing to close.
PcmChannel::~PcmChannel() {
  if (fd >= 0) ::close(fd);
}

std::array<uint8_t, kPcmHeaderBytes> PcmPacketHeader::bytes() const {
  std::array<uint8_t, kPcmHeaderBytes> out{};
  put_u32(&out[0], stream_id);
  put_u32(&out[4], sample_count);
  put_u32(&out[8], sample_rate);
  put_u32(&out[12], flags);
  return out;
}

// `count` counts single values, not frames: one stereo frame is a count of 2 and adds 8 bytes
// after the header.
std::vector<uint8_t> pcm_audio_packet(uint32_t stream_id, uint32_t rate, const float* values, uint32_t count) {
  std::vector<uint8_t> packet(kPcmHeaderBytes + size_t{count} * 4);
  auto header = PcmPacketHeader{stream_id, count, rate, 0}.bytes();
  std::memcpy(packet.data(), header.data(), header.size());
  for (uint32_t i = 0; i < count; ++i) {
    float v = clean_sample(values[i]);
    uint32_t bits;
    // Copies the bit pattern without converting the number: 1.0 is 0x3F800000 and goes out as 00
    // 00 80 3F.
    std::memcpy(&bits, &v, 4);
    put_u32(&packet[kPcmHeaderBytes + size_t{i} * 4], bits);
  }
  return packet;
}

std::array<uint8_t, kPcmHeaderBytes> pcm_end_packet(uint32_t stream_id) {
  return PcmPacketHeader{stream_id, 0, 0, kPcmFlagEnd}.bytes();
}

// Id 0 stands for no stream, so it is not current even while the state itself holds 0.
bool stream_is_current(const PlaybackState& state, uint32_t stream_id) {
  return stream_id != 0 && state.current_stream_id.load() == stream_id;
}

std::string write_pcm_packet(const PcmChannel& channel, const uint8_t* data, size_t length, uint32_t stream_id,
                             std::chrono::milliseconds stall_limit) {
  using Clock = std::chrono::steady_clock;
  const PlaybackState& state = *channel.playback_state;
  auto start = Clock::now();
  if (stream_id == 0) return "cancelled";
  // Held until the packet is complete or given up, through pauses and retries, so packets of two
  // threads never mix.
  std::lock_guard<std::mutex> packet_lock(channel.write_lock);
  size_t sent = 0;
  for (;;) {
    // Once part of a packet is out, the rest must follow whatever happens to the stream, or the host
    // would read the next header from the middle of the samples.
    const bool current = stream_is_current(state, stream_id);
    if (sent == 0 && !current) return "cancelled";
    // A pause holds the rest of a started packet only while its stream is current: once the stream
    // has been replaced or stopped, waiting for a resume that may never come ("quit" while paused)
    // would hold this thread, and the service's exit, for ever. The rest then goes out under the
    // stall limit alone.
    if (state.paused.load() && current) {
      // Time spent paused does not count towards the stall limit.
      start = Clock::now();
      std::this_thread::sleep_for(kPauseStep);
      continue;
    }
    // May take only part of the data. The stall limit works only on a non-blocking descriptor,
    // since a blocking write would not come back to the check.
    ssize_t n = ::write(channel.fd, data + sent, length - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      if (sent == length) return "";
      // The limit measures time without progress, not the time for the packet: a slow reader that
      // keeps taking bytes does not stall.
      start = Clock::now();
      continue;
    }
    if (n == 0) return "pcm_channel_closed";
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return "pcm_channel_closed";
    // Covers a pause that began after the test at the top of the loop.
    if (state.paused.load() && stream_is_current(state, stream_id)) start = Clock::now();
    if (Clock::now() - start > stall_limit) return "pcm_channel_stalled";
    std::this_thread::sleep_for(kRetryStep);
  }
}

std::string write_pcm_samples(DecodeContext& context, uint32_t rate, std::vector<float> samples) {
  const PlaybackState& state = *context.state;
  if (context.stream_id == 0) return "cancelled";
  // The wait ends on a resume or when the stream is replaced; the next test tells the two apart.
  while (stream_is_current(state, context.stream_id) && state.paused.load())
    std::this_thread::sleep_for(kPauseStep);
  if (!stream_is_current(state, context.stream_id)) return "cancelled";

  // Seek skip: whole frames before the target are dropped; a buffer wholly before it writes nothing.
  const size_t frames = samples.size() / 2;
  size_t skip = 0;
  // With 0.5 s to skip at 48000 Hz, 24000 frames are left, so a buffer of 1024 frames is dropped
  // whole and 1024/48000 s is added to `skipped_seconds`. A fraction of a frame rounds up, so
  // nothing before the target is played.
  double left = (context.skip_seconds - context.skipped_seconds) * static_cast<double>(rate);
  if (left > 0) skip = left >= static_cast<double>(frames) ? frames : static_cast<size_t>(std::ceil(left));
  const size_t dropped = std::min(frames, skip);
  if (rate > 0) context.skipped_seconds += static_cast<double>(dropped) / static_cast<double>(rate);
  // A buffer without a whole frame also leaves here, before the event is sent.
  if (skip >= frames) return "";

  // The exchange lets just one caller see false, so the event goes out at most once for this flag,
  // with the first buffer that has something left after the skip.
  if (!context.played->exchange(true, std::memory_order_acq_rel)) {
    json playing = {{"event", "playing"},       {"uri", context.uri},     {"stream_id", context.stream_id},
                    {"position_ms", context.position_ms}, {"sample_rate", rate}, {"codec", context.codec},
                    {"bitrate_kbps", context.bitrate_kbps}};
    if (context.emit) {
      context.emit(playing);
    } else {
      std::lock_guard<std::mutex> lock(event_lock());
      // Tested again under the lock, because the stream may have been replaced while this thread
      // waited for it.
      if (stream_is_current(state, context.stream_id)) emit_event_locked(playing);
    }
  }
  if (rate < kPcmMinRate || rate > kPcmMaxRate || samples.size() % 2 != 0) return "audio_format_unsupported";

  for (size_t at = 2 * dropped; at < samples.size(); at += kPcmMaxValues) {
    uint32_t count = static_cast<uint32_t>(std::min<size_t>(kPcmMaxValues, samples.size() - at));
    auto packet = pcm_audio_packet(context.stream_id, rate, samples.data() + at, count);
    auto reason = write_pcm_packet(*context.channel, packet.data(), packet.size(), context.stream_id,
                                   context.stall_limit);
    if (!reason.empty()) return reason;
  }
  return "";
}

// The end packet obeys the same rule as samples: for a stream that is no longer current it is not
// written, and the result is "cancelled".
std::string write_pcm_end(const PcmChannel& channel, uint32_t stream_id, std::chrono::milliseconds stall_limit) {
  auto packet = pcm_end_packet(stream_id);
  return write_pcm_packet(channel, packet.data(), packet.size(), stream_id, stall_limit);
}

}  // namespace vel::soundcloud
