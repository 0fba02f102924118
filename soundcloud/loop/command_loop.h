// The service's spine: start-up checks, then one command line at a time from standard input.
//
// The loop handles "quit", "stop", "pause", "resume" and the checks of "play"/"seek" itself, runs
// "favorite", "check_favorite" and "source_link" in place, and starts everything else as a task in one
// of five slots, so that a newer command of a kind aborts the older one. It never waits for a task.
#pragma once

#include <asio.hpp>

#include <chrono>

#include "catalog/ytdlp_runner.h"
#include "loop/runtime.h"

namespace vel::soundcloud {

struct LoopOptions {
  int input_fd = 0;
  std::chrono::milliseconds ytdlp_time_limit = kYtdlpTimeLimit;
};

// Runs on the runtime's workers; returns when the loop has ended and every slot has been aborted.
asio::awaitable<void> run_command_loop(Runtime& runtime, LoopOptions options = {});

// The process entry: builds the runtime, runs the loop, shuts the runtime down. Returns the exit status.
int program_main();

}  // namespace vel::soundcloud
