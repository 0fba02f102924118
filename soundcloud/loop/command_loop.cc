#include "loop/command_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "ffmpeg_alloc_cap.h"
#include "loop/command_dispatch.h"
#include "loop/command_line.h"
#include "loop/events.h"
#include "loop/login.h"
#include "loop/service_config.h"
#include "loop/shared_state.h"
#include "loop/task_slots.h"
#include "loop/tasks.h"

namespace vel::soundcloud {
namespace {

constexpr int kPcmFd = 3;

}  // namespace

asio::awaitable<void> run_command_loop(Runtime& runtime, LoopOptions options) {
  emit_event(ready_event());
  auto config = std::make_shared<const ServiceConfig>(config_from_environment());
  auto state = std::make_shared<PlaybackState>();
  const json startup_request = {{"cmd", "login"}};
  if (!config->pcm_fd_is_3) {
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

  CommandDispatcher loop{runtime.io(), config, state, std::make_shared<PcmChannel>(state, kPcmFd),
                         make_catalog_cache(), options.ytdlp_time_limit, {}};
  auto reader = std::make_shared<LineReader>(options.input_fd);
  for (;;) {
    // Standard input is waited for on a blocking thread; the loop itself only waits for the line. A
    // line that is in the reader's buffer already, or that input waiting in the pipe completes, is
    // taken at once: a burst of commands is handled back to back, without a trip through the pool.
    // (A named function object: GCC 12 mishandles lambda temporaries inside co_await expressions.)
    LineReader::Line line;
    if (reader->line_buffered() || (reader->fill_ready() && reader->line_buffered())) {
      line = reader->read_line();
    } else {
      auto read_next = [reader](const ContextPtr&) { return reader->read_line(); };
      line = co_await run_blocking(std::move(read_next));
    }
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
  vel::cap_ffmpeg_allocations();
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
