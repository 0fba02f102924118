// Records shared between the command loop and the tasks it starts.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vel::soundcloud {

// Written only by the command loop; read by playback tasks and the PCM writer from any thread.
// Every access is sequentially consistent.
struct PlaybackState {
  std::atomic<uint32_t> current_stream_id{0};  // 0: no stream
  std::atomic<bool> paused{false};
};

// The PCM channel on descriptor 3. Owns the descriptor: closed when the last holder lets go.
//
// The descriptor is non-blocking, so a packet can go out in part. The rest of such a packet belongs to
// the channel from then on, not to its writer: it is kept here and written before any later packet of
// any stream, so the host can parse every packet ever written, whatever became of the stream (replaced,
// stopped, stalled) and of the writer that started it.
struct PcmChannel {
  static constexpr size_t kMaxPacketBytes = 16 + 2048 * 4;

  PcmChannel(std::shared_ptr<PlaybackState> state, int descriptor);
  ~PcmChannel();
  PcmChannel(const PcmChannel&) = delete;
  PcmChannel& operator=(const PcmChannel&) = delete;

  // One round of writing for a packet of at most kMaxPacketBytes: first the rest of a packet that went
  // out in part, then, once nothing is left of it, the packet itself, as far as the descriptor takes
  // them. `ticket` is 0 for a packet that has not gone out yet; it names the packet once part of it
  // has, so the next call knows its rest is the channel's business (done once that rest is out).
  enum class Send {
    done,      // the whole packet has gone out
    progress,  // some bytes went out, not all: call again at once
    full,      // nothing could be written now
    closed,    // the descriptor failed (or took no byte)
  };
  Send send(const uint8_t* data, size_t length, uint64_t& ticket) const;

  // True while the rest of a packet waits to go out.
  bool has_rest() const;

  std::shared_ptr<PlaybackState> playback_state;
  int fd;

 private:
  Send write_some(const uint8_t* data, size_t length, size_t& written) const;

  mutable std::mutex write_lock_;
  mutable std::array<uint8_t, kMaxPacketBytes> rest_{};  // guarded by write_lock_
  mutable size_t rest_begin_ = 0;                        // guarded by write_lock_
  mutable size_t rest_end_ = 0;                          // guarded by write_lock_
  mutable uint64_t rest_ticket_ = 0;                     // guarded by write_lock_: the packet it belongs to
  mutable uint64_t last_ticket_ = 0;                     // guarded by write_lock_
};

}  // namespace vel::soundcloud
