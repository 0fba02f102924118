// What the command loop does with one parsed command: its own checks and state changes, the slot
// aborts, the task starts and the in-place handlers. Owned and called by the loop alone, one command at
// a time, so the slots need no lock.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <memory>

#include "catalog/ytdlp_runner.h"
#include "loop/events.h"
#include "loop/service_config.h"
#include "loop/shared_state.h"
#include "loop/task_slots.h"
#include "loop/tasks.h"

namespace vel::soundcloud {

struct CommandDispatcher {
  asio::io_context& io;
  std::shared_ptr<const ServiceConfig> config;
  std::shared_ptr<PlaybackState> state;
  std::shared_ptr<PcmChannel> pcm;
  std::shared_ptr<CatalogCache> cache;
  std::chrono::milliseconds ytdlp_time_limit = kYtdlpTimeLimit;
  TaskSlots slots;

  // Handles one command completely (checks, state changes, aborts, task start or in-place work) and
  // never waits for a task. False when the loop must end ("quit").
  bool dispatch(const json& command);

  // The end of the loop: no stream any more, then every slot aborted, playback first.
  void shut_down();
};

}  // namespace vel::soundcloud
