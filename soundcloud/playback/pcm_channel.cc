/*
 * Turns decoded stereo floats into PCM packets and writes them to a non-blocking descriptor.
 * `write_pcm_samples` drops audio before the seek target, announces "playing" once and cuts the
 * rest into packets; `write_pcm_packet` retries each one through `PcmChannel::send` until it is
 * out, its stream is replaced, or the channel stalls or closes. The channel keeps the unsent rest
 * of a partly written packet under its lock and writes it ahead of anything else, so packets of
 * different streams never mix.
 */
#include <errno.h>
#include <unistd.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "loop/shared_state.h"
#include "playback/pcm_writer.h"

namespace vel::soundcloud {
namespace {

// Both constants name the largest packet, 16 + 2048 * 4 = 8208 bytes; changing one alone stops the
// build.
static_assert(PcmChannel::kMaxPacketBytes == kPcmMaxPacketBytes);

constexpr std::chrono::milliseconds kPauseStep{10};
constexpr std::chrono::milliseconds kRetryStep{4};

// Little-endian on any host: 44100 (0xAC44) becomes 44 AC 00 00.
void put_u32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
  out[3] = static_cast<uint8_t>(v >> 24);
}

// Finite and within -1..1: NaN and infinities become 0. (fabs(v) <= FLT_MAX is false exactly for them.)
inline float clean_sample(float v) {
  if (!(std::fabs(v) <= FLT_MAX)) return 0.0f;
  return v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
}

}  // namespace

// Takes over the descriptor, which should already be non-blocking: `send` relies on EAGAIN to
// report a full channel.
PcmChannel::PcmChannel(std::shared_ptr<PlaybackState> state, int descriptor)
    : playback_state(std::move(state)), fd(descriptor) {}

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

// The block loop and the loop after it must give the same bytes for the same value. A count of 10
// takes one block of eight and two single values; a big-endian host takes the second loop for
// everything.
size_t put_pcm_audio_packet(uint8_t* out, uint32_t stream_id, uint32_t rate, const float* values, uint32_t count) {
  auto header = PcmPacketHeader{stream_id, count, rate, 0}.bytes();
  std::memcpy(out, header.data(), header.size());
  uint8_t* samples = out + kPcmHeaderBytes;
  uint32_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Blocks of eight without branches, which the compiler turns into vector code: the value held to
    // -1..1, then masked to 0 when its exponent bits are all ones (NaN, infinity).
    for (; i + 8 <= count; i += 8) {
      uint32_t block[8];
      for (int k = 0; k < 8; ++k) {
        const float v = values[i + k];
        float held = v > 1.0f ? 1.0f : v;
        held = held < -1.0f ? -1.0f : held;
        uint32_t bits, held_bits;
        // The mask must test the original bits: an infinity has already been held to 1 or -1 in
        // `held` and would pass as an ordinary value.
        std::memcpy(&bits, &v, 4);
        std::memcpy(&held_bits, &held, 4);
        block[k] = (bits & 0x7f800000u) != 0x7f800000u ? held_bits : 0u;
      }
      std::memcpy(samples + size_t{i} * 4, block, sizeof block);
    }
  }
  for (; i < count; ++i) {
    const float v = clean_sample(values[i]);
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put_u32(samples + size_t{i} * 4, bits);
  }
  return kPcmHeaderBytes + size_t{count} * 4;
}

std::vector<uint8_t> pcm_audio_packet(uint32_t stream_id, uint32_t rate, const float* values, uint32_t count) {
  std::vector<uint8_t> packet(kPcmHeaderBytes + size_t{count} * 4);
  put_pcm_audio_packet(packet.data(), stream_id, rate, values, count);
  return packet;
}

std::array<uint8_t, kPcmHeaderBytes> pcm_end_packet(uint32_t stream_id) {
  return PcmPacketHeader{stream_id, 0, 0, kPcmFlagEnd}.bytes();
}

// Id 0 means no stream, so it is not current even while the shared id is 0.
bool stream_is_current(const PlaybackState& state, uint32_t stream_id) {
  return stream_id != 0 && state.current_stream_id.load() == stream_id;
}

// `written` advances with each partial write and is valid whatever is returned. An interrupted
// call counts as full, which brings the caller back to its state checks.
PcmChannel::Send PcmChannel::write_some(const uint8_t* data, size_t length, size_t& written) const {
  while (written < length) {
    ssize_t n = ::write(fd, data + written, length - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return Send::closed;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Send::full;
    return Send::closed;
  }
  return Send::done;
}

// Makes one attempt, under the lock throughout. `ticket` is 0 until part of the packet is out, and
// afterwards names the rest kept here. If 4096 of 8208 bytes are taken, 4112 are stored, the
// ticket is set and the result is `progress`; the next call with that ticket writes from `rest_`
// and ignores `data`.
PcmChannel::Send PcmChannel::send(const uint8_t* data, size_t length, uint64_t& ticket) const {
  std::lock_guard<std::mutex> lock(write_lock_);
  // This packet's rest has gone out already (perhaps ahead of a later writer's packet).
  if (ticket != 0 && (rest_ticket_ != ticket || rest_begin_ == rest_end_)) return Send::done;
  bool progressed = false;
  if (rest_begin_ != rest_end_) {
    const size_t before = rest_begin_;
    const Send sent = write_some(rest_.data(), rest_end_, rest_begin_);
    progressed = rest_begin_ != before;
    if (sent == Send::closed) return Send::closed;
    if (sent == Send::full) return progressed ? Send::progress : Send::full;
    rest_begin_ = rest_end_ = 0;
    if (ticket != 0) return Send::done;  // that rest was this packet's
  }
  if (length > rest_.size()) return Send::closed;  // not a packet of this channel
  size_t written = 0;
  const Send sent = write_some(data, length, written);
  if (sent != Send::full) return sent;
  // None of this packet is out, so the ticket stays 0 and the caller offers it whole again. Bytes
  // of an older rest still count as progress.
  if (written == 0) return progressed ? Send::progress : Send::full;
  // Part of the packet is out: from here on its rest is the channel's.
  std::memcpy(rest_.data(), data + written, length - written);
  rest_begin_ = 0;
  rest_end_ = length - written;
  // Counting up before use makes the first ticket 1, which keeps 0 free for "nothing sent yet".
  ticket = rest_ticket_ = ++last_ticket_;
  return Send::progress;
}

bool PcmChannel::has_rest() const {
  std::lock_guard<std::mutex> lock(write_lock_);
  return rest_begin_ != rest_end_;
}

Result<> write_pcm_packet(const PcmChannel& channel, const uint8_t* data, size_t length, uint32_t stream_id,
                          std::chrono::milliseconds stall_limit) {
  using Clock = std::chrono::steady_clock;
  const PlaybackState& state = *channel.playback_state;
  // Restarted by progress and by pauses, so the limit covers time without progress, not the
  // packet's total time.
  auto start = Clock::now();
  if (stream_id == 0) return Failure{"cancelled"};
  uint64_t ticket = 0;
  for (;;) {
    // A stream that is no longer current ends here even with its packet half out: the rest stays with
    // the channel, which writes it before the next packet of any stream.
    if (!stream_is_current(state, stream_id)) return Failure{"cancelled"};
    if (state.paused.load()) {
      start = Clock::now();
      std::this_thread::sleep_for(kPauseStep);
      continue;
    }
    switch (channel.send(data, length, ticket)) {
      case PcmChannel::Send::done:
        return {};
      case PcmChannel::Send::closed:
        return Failure{"pcm_channel_closed"};
      case PcmChannel::Send::progress:
        // Continues the outer loop: more room is likely, so the next attempt follows without a
        // sleep.
        start = Clock::now();
        continue;
      case PcmChannel::Send::full:
        break;
    }
    // Covers a pause that began after the check at the top of the loop.
    if (state.paused.load() && stream_is_current(state, stream_id)) start = Clock::now();
    // A stall keeps the rest with the channel too.
    if (Clock::now() - start > stall_limit) return Failure{"pcm_channel_stalled"};
    std::this_thread::sleep_for(kRetryStep);
  }
}

Result<> write_pcm_samples(DecodeContext& context, uint32_t rate, const float* samples, size_t count) {
  const PlaybackState& state = *context.state;
  if (context.stream_id == 0) return Failure{"cancelled"};
  // Waiting here also holds back "playing" until the pause ends.
  while (stream_is_current(state, context.stream_id) && state.paused.load())
    std::this_thread::sleep_for(kPauseStep);
  if (!stream_is_current(state, context.stream_id)) return Failure{"cancelled"};

  // Seek skip: whole frames before the target are dropped; a buffer wholly before it writes nothing.
  const size_t frames = count / 2;
  size_t skip = 0;
  // Seeking 0.025 s at 44100 Hz means 1102.5 frames: a first buffer of 1024 is dropped whole, then
  // 78.5 remain and are rounded up to 79 of the next. Rounding up ensures that nothing before the
  // target is heard.
  double left = (context.skip_seconds - context.skipped_seconds) * static_cast<double>(rate);
  if (left > 0) skip = left >= static_cast<double>(frames) ? frames : static_cast<size_t>(std::ceil(left));
  const size_t dropped = std::min(frames, skip);
  if (rate > 0) context.skipped_seconds += static_cast<double>(dropped) / static_cast<double>(rate);
  // An empty buffer returns here too, without announcing "playing".
  if (skip >= frames) return {};

  // The exchange lets just one call per attempt announce it.
  if (!context.played->exchange(true, std::memory_order_acq_rel)) {
    json playing = {{"event", "playing"},       {"uri", context.uri},     {"stream_id", context.stream_id},
                    {"position_ms", context.position_ms}, {"sample_rate", rate}, {"codec", context.codec},
                    {"bitrate_kbps", context.bitrate_kbps}};
    if (context.emit) {
      context.emit(playing);
    } else {
      std::lock_guard<std::mutex> lock(event_lock());
      if (stream_is_current(state, context.stream_id)) emit_event_locked(playing);
    }
  }
  if (rate < kPcmMinRate || rate > kPcmMaxRate || count % 2 != 0) return Failure{"audio_format_unsupported"};

  std::array<uint8_t, kPcmMaxPacketBytes> packet;
  // `at` counts values, hence twice the dropped frames. 5000 values go out as 2048, 2048 and 904;
  // the even limit keeps each packet starting on a left value.
  for (size_t at = 2 * dropped; at < count; at += kPcmMaxValues) {
    const auto values = static_cast<uint32_t>(std::min<size_t>(kPcmMaxValues, count - at));
    const size_t length = put_pcm_audio_packet(packet.data(), context.stream_id, rate, samples + at, values);
    Result<> written = write_pcm_packet(*context.channel, packet.data(), length, context.stream_id, context.stall_limit);
    if (!written.ok()) return written;
  }
  return {};
}

// Takes the same path as audio, so it waits out a pause and follows any stored rest.
Result<> write_pcm_end(const PcmChannel& channel, uint32_t stream_id, std::chrono::milliseconds stall_limit) {
  auto packet = pcm_end_packet(stream_id);
  return write_pcm_packet(channel, packet.data(), packet.size(), stream_id, stall_limit);
}

}  // namespace vel::soundcloud
