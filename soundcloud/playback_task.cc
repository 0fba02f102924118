/*
 * Nothing runs until the returned awaitable is awaited or spawned; it then completes without using
 * its arguments.
 */
#include "tasks.h"

namespace vel::soundcloud {

asio::awaitable<void> run_playback_task(TaskHandle, json, std::shared_ptr<const ServiceConfig>,
                                        std::shared_ptr<PcmChannel>, std::shared_ptr<PlaybackState>) {
  co_return;
}

}  // namespace vel::soundcloud
