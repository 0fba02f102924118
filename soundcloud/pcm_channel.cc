#include <unistd.h>

#include "shared_state.h"

namespace vel::soundcloud {

PcmChannel::PcmChannel(std::shared_ptr<PlaybackState> state, int descriptor)
    : playback_state(std::move(state)), fd(descriptor) {}

PcmChannel::~PcmChannel() {
  if (fd >= 0) ::close(fd);
}

}  // namespace vel::soundcloud
