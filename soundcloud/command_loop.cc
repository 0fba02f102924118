#include "command_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "command_line.h"
#include "events.h"
#include "login.h"
#include "service_config.h"
#include "shared_state.h"
#include "task_slots.h"
#include "tasks.h"

namespace vel::soundcloud {
namespace {

constexpr int kPcmFd = 3;

struct Loop {
  Runtime& runtime;
  LoopOptions options;
  std::shared_ptr<const ServiceConfig> config;
  std::shared_ptr<PlaybackState> state;
  std::shared_ptr<PcmChannel> pcm;
  std::shared_ptr<CatalogCache> cache;
  TaskSlots slots;

  // Handles one command completely. False when the loop must end.
  bool dispatch(const json& command) {
    const std::string cmd = command_name(command);
    asio::io_context& io = runtime.io();
    if (cmd == "quit") return false;
    if (cmd == "play" || cmd == "seek") {
      auto id = stream_id_of(command);
      if (!id) {
        emit_error("track_invalid", command);
        return true;
      }
      // The new id is stored before the old task is aborted, so decoding that the old task handed to a
      // blocking thread sees the change and stops writing.
      state->current_stream_id = *id;
      auto paused = command.find("paused");
      state->paused = paused != command.end() && paused->is_boolean() && paused->get<bool>();
      abort_task(slots.playback);
      slots.playback = start_task(io, run_playback_task, command, config, pcm, state);
    } else if (cmd == "stop") {
      state->current_stream_id = 0;
      abort_task(slots.playback);
      abort_task(slots.cover);
      abort_task(slots.lyrics);
    } else if (cmd == "pause") {
      state->paused = true;
    } else if (cmd == "resume") {
      state->paused = false;
    } else if (cmd == "login") {
      abort_task(slots.login);
      auto limit = options.ytdlp_time_limit;
      slots.login = start_task(
          io,
          [limit](TaskHandle task, json command, std::shared_ptr<const ServiceConfig> config) {
            return run_login(std::move(task), std::move(command), std::move(config), limit);
          },
          command, config);
    } else if (cmd == "search" || cmd == "resolve" || cmd == "search_playlists" || cmd == "playlist_tracks" ||
               cmd == "saved_tracks") {
      abort_task(slots.catalog);
      slots.catalog = start_task(io, run_catalog_task, command, config, cache);
    } else if (cmd == "cover") {
      abort_task(slots.cover);
      slots.cover = start_task(io, fetch_cover, command);
    } else if (cmd == "lyrics") {
      abort_task(slots.lyrics);
      slots.lyrics = start_task(io, fetch_lyrics, command);
    } else if (cmd == "favorite" || cmd == "check_favorite") {
      if (handle_favorite(command, cmd == "favorite")) {
        auto member = [&](const char* key) {
          auto it = command.find(key);
          return it == command.end() ? json(nullptr) : *it;
        };
        emit_event(json{{"event", "favorite_error"}, {"uri", member("uri")}, {"stream_id", member("stream_id")}});
      }
    } else if (cmd == "source_link") {
      handle_source_link(command);
    } else {
      emit_error("command_invalid", command);
    }
    return true;
  }

  void shut_down() {
    state->current_stream_id = 0;
    abort_task(slots.playback);
    abort_task(slots.catalog);
    abort_task(slots.cover);
    abort_task(slots.lyrics);
    abort_task(slots.login);
  }
};

}  // namespace

asio::awaitable<void> run_command_loop(Runtime& runtime, LoopOptions options) {
  emit_event(ready_event());
  auto config = std::make_shared<const ServiceConfig>(config_from_environment());
  auto state = std::make_shared<PlaybackState>();
  const json startup_request = {{"cmd", "login"}};
  if (!pcm_fd_variable_names_3(std::getenv("VEL_SOUNDCLOUD_PCM_FD"))) {
    emit_error("pcm_channel_missing", startup_request);
    co_return;
  }
  int on = 1;
  if (::ioctl(kPcmFd, FIONBIO, &on) != 0) {
    ::close(kPcmFd);
    emit_error("pcm_channel_invalid", startup_request);
    co_return;
  }
  // The channel is ours alone: no child may inherit it.
  ::fcntl(kPcmFd, F_SETFD, FD_CLOEXEC);

  Loop loop{runtime, options, config, state, std::make_shared<PcmChannel>(state, kPcmFd), make_catalog_cache(), {}};
  auto reader = std::make_shared<LineReader>(options.input_fd);
  for (;;) {
    // Standard input is read on a blocking thread; the loop itself only waits for the line.
    // (A named function object: GCC 12 mishandles lambda temporaries inside co_await expressions.)
    auto read_next = [reader] { return reader->read_line(); };
    LineReader::Line line = co_await run_blocking(runtime.blocking(), std::move(read_next));
    if (line.status != LineReader::Status::line) break;
    if (line.length > kMaxCommandLine) {
      emit_error("command_too_large", json::object());
      break;
    }
    auto command = parse_command(line.bytes);
    if (!command) continue;
    if (!loop.dispatch(*command)) break;
  }
  loop.shut_down();
}

int program_main() {
  ::signal(SIGPIPE, SIG_IGN);
  // yt-dlp runs are waited for by their exit status: an ignored SIGCHLD inherited from the host would
  // make the kernel reap them behind our back.
  ::signal(SIGCHLD, SIG_DFL);
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (...) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 1;
  }
  std::promise<void> done;
  asio::co_spawn(runtime->io(), run_command_loop(*runtime), [&done](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
  runtime->shutdown();
  return 0;
}

}  // namespace vel::soundcloud
