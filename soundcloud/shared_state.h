// Records shared between the command loop and the tasks it starts.
#pragma once

#include <atomic>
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
struct PcmChannel {
  PcmChannel(std::shared_ptr<PlaybackState> state, int descriptor);
  ~PcmChannel();
  PcmChannel(const PcmChannel&) = delete;
  PcmChannel& operator=(const PcmChannel&) = delete;

  std::shared_ptr<PlaybackState> playback_state;
  int fd;
  // Held while one packet goes out. The rest of a packet that went out in part is written even after
  // its stream was replaced, so without it a new stream's packet could land in the middle of it.
  mutable std::mutex write_lock;
};

}  // namespace vel::soundcloud
