#include "loop/tasks.h"
#include "playback/playback_session.h"

namespace vel::soundcloud {

asio::awaitable<void> run_playback_task(TaskHandle task, json command, std::shared_ptr<const ServiceConfig> config,
                                        std::shared_ptr<PcmChannel> pcm, std::shared_ptr<PlaybackState> state) {
  // The session gets its own copy; the task keeps the command for the error event.
  Result<> outcome = co_await run_playback_session(command, std::move(config), std::move(pcm), std::move(state));
  // Success writes nothing: the audio, "playing" and the end packet have gone out already.
  if (!outcome.ok()) task_emit_error(*task, outcome.reason(), command);
}

}  // namespace vel::soundcloud
