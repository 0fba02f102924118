// One bounded run of yt-dlp.
//
// Every use of yt-dlp goes through `run_ytdlp`: one child process with no shell, standard input on the
// null device, a process group of its own, SIGTERM as its parent-death signal, descriptor 3 (the PCM
// channel) never inherited, and "PYTHONDONTWRITEBYTECODE=1" added to our environment. Both output pipes
// are read with caps, the whole run (reading and waiting) is bounded by a time limit, and the child's
// process group gets SIGKILL on every way out: success, failure, time-out and the abort of the task
// that waits for it. The group is killed before the leader is reaped, so the signal cannot reach a
// recycled group.
//
// Every failure becomes one reason word, which the caller reports unchanged.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "loop/result.h"
#include "loop/service_config.h"

namespace vel::soundcloud {

inline constexpr std::chrono::milliseconds kYtdlpTimeLimit{65000};
inline constexpr size_t kYtdlpStderrLimit = 65536;
inline constexpr size_t kYtdlpQueryOutputLimit = 8 * 1024 * 1024;

// Runs yt-dlp once. Completes with its standard output (at most `stdout_limit` bytes) or a reason.
// `time_limit` is fixed at 65 s in the service; tests pass shorter ones.
asio::awaitable<Result<std::string>> run_ytdlp(const ServiceConfig& config, std::vector<std::string> args,
                                       size_t stdout_limit,
                                       std::chrono::milliseconds time_limit = kYtdlpTimeLimit);

// The reason for a failed run, from its standard error: the plug-in's "VEL:" markers first, then
// yt-dlp's own texts, else "extractor_failed".
std::string reason_from_stderr(std::string_view stderr_bytes);

}  // namespace vel::soundcloud
