// The packets of the PCM channel (descriptor 3) and their writers.
//
// A packet is a 16-byte little-endian header {stream id, sample count, sample rate, flags} followed by
// `sample count` 32-bit floats, interleaved left and right: an audio packet carries 2 to 2048 values
// (flags 0), the end packet none (count 0, rate 0, flags 1). A stream's packets follow each other in
// decoding order; its end packet, when there is one, comes last.
//
// The descriptor is non-blocking. Before every write attempt the writer looks at the shared playback
// state: a stream that is no longer current stops ("cancelled"), a paused service writes nothing and
// waits in 10 ms steps, and a full channel is retried every 4 ms until no write has succeeded for more
// than 20 s ("pcm_channel_stalled"; time spent paused does not count). A packet always goes out whole:
// when the channel takes only part of it (a pipe does that with packets over 4096 bytes), the rest stays
// with the channel and goes out before any later packet of any stream, also when its writer gives up
// (its stream replaced or stopped: "cancelled" at once; or stalled), so the host never sees a torn
// packet.
//
// `write_pcm_samples` runs on a decoding thread, `write_pcm_end` in the playback task; both sleep their
// thread in place.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "loop/events.h"
#include "loop/result.h"
#include "loop/shared_state.h"

namespace vel::soundcloud {

inline constexpr size_t kPcmHeaderBytes = 16;
inline constexpr uint32_t kPcmMaxValues = 2048;
inline constexpr uint32_t kPcmMinRate = 8000;
inline constexpr uint32_t kPcmMaxRate = 192000;
inline constexpr uint32_t kPcmFlagEnd = 1;
inline constexpr std::chrono::milliseconds kPcmStallLimit{20000};

struct PcmPacketHeader {
  uint32_t stream_id = 0;
  uint32_t sample_count = 0;
  uint32_t sample_rate = 0;
  uint32_t flags = 0;

  std::array<uint8_t, kPcmHeaderBytes> bytes() const;
};

inline constexpr size_t kPcmMaxPacketBytes = kPcmHeaderBytes + size_t{kPcmMaxValues} * 4;

// Writes an audio packet into `out` (room for kPcmHeaderBytes + 4 * count bytes): the header and the
// values, each made finite and held to -1..1. Returns its length.
size_t put_pcm_audio_packet(uint8_t* out, uint32_t stream_id, uint32_t rate, const float* values, uint32_t count);
// The same as a buffer of its own.
std::vector<uint8_t> pcm_audio_packet(uint32_t stream_id, uint32_t rate, const float* values, uint32_t count);
std::array<uint8_t, kPcmHeaderBytes> pcm_end_packet(uint32_t stream_id);

// True when `stream_id` is not 0 and is the current stream.
bool stream_is_current(const PlaybackState& state, uint32_t stream_id);

// Writes one whole packet; fails with "cancelled", "pcm_channel_stalled" or "pcm_channel_closed".
Result<> write_pcm_packet(const PcmChannel& channel, const uint8_t* data, size_t length, uint32_t stream_id,
                          std::chrono::milliseconds stall_limit = kPcmStallLimit);

// What one decoding attempt hands to `write_pcm_samples` with every buffer.
struct DecodeContext {
  std::shared_ptr<PlaybackState> state;
  std::shared_ptr<PcmChannel> channel;
  uint32_t stream_id = 0;
  uint32_t position_ms = 0;      // echoed in "playing"
  double skip_seconds = 0;       // decoded audio to drop from the start of this attempt
  double skipped_seconds = 0;    // advanced only by write_pcm_samples
  std::shared_ptr<std::atomic<bool>> played = std::make_shared<std::atomic<bool>>(false);
  std::string uri;
  std::string codec;             // "AAC" or "MP3"
  int32_t bitrate_kbps = 0;
  std::chrono::milliseconds stall_limit = kPcmStallLimit;
  // Where "playing" goes. Empty: standard output, under the event lock and only while the stream is
  // still current, so a "stop" handled before it is never followed by a "playing" of the old stream.
  std::function<void(const json&)> emit;
};

// Takes one decoded buffer of `count` interleaved stereo floats at `rate`, read in place: drops what
// lies before the seek target, emits "playing" before the attempt's first packet, and writes the rest
// in packets of at most 2048 values, each built in one buffer on the stack (nothing is allocated per
// buffer or packet). Fails with "cancelled", "audio_format_unsupported" or a write_pcm_packet reason.
Result<> write_pcm_samples(DecodeContext& context, uint32_t rate, const float* samples, size_t count);
inline Result<> write_pcm_samples(DecodeContext& context, uint32_t rate, const std::vector<float>& samples) {
  return write_pcm_samples(context, rate, samples.data(), samples.size());
}

// The end packet of `stream_id`, through write_pcm_packet.
Result<> write_pcm_end(const PcmChannel& channel, uint32_t stream_id,
                       std::chrono::milliseconds stall_limit = kPcmStallLimit);

}  // namespace vel::soundcloud
