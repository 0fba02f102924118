#include "catalog/ytdlp_runner.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>

#include "child_process.h"
#include "loop/runtime.h"

namespace vel::soundcloud {
namespace {

using namespace asio::experimental::awaitable_operators;

// Owns the run. However it ends (return, exception, or the coroutine frame destroyed at shutdown), the
// group is killed first, then the leader, and the leader is reaped off the worker threads.
class RunGuard {
 public:
  RunGuard() = default;
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard() {
    run.kill();
    if (run.child().poll_exit().has_value()) {
      run.end();  // already a zombie: returns at once
      return;
    }
    BlockingThreads* pool = blocking_pool();
    if (pool == nullptr) {
      run.end();
      return;
    }
    auto owned = std::make_shared<ChildProcess>(std::move(run.child()));
    pool->post([owned] { owned->reap(); });
  }

  OutputRun run;
};

// Reads both pipes until each has ended. A pipe that passes its limit settles the result: the reads
// stop there and the run ends with "response_too_large" (unless a read failed), rather than waiting
// for a child that may be blocked writing into the full pipe.
asio::awaitable<std::optional<std::string>> read_both(OutputRun& run) {
  // The runtime waits on duplicates of the pipes; the run keeps and reads its own descriptors.
  auto ex = co_await asio::this_coro::executor;
  std::optional<asio::posix::stream_descriptor> out, err;
  try {
    out.emplace(ex, ::dup(run.stdout_fd()));
    err.emplace(ex, ::dup(run.stderr_fd()));
  } catch (const std::exception&) {
    co_return "extractor_failed";
  }
  constexpr auto kRead = asio::posix::stream_descriptor::wait_read;
  for (;;) {
    run.read_available();
    if (run.read_error() != 0) co_return "extractor_failed";
    if (run.over_limit()) co_return "response_too_large";
    if (run.output_ended()) co_return std::nullopt;
    if (run.stdout_fd() >= 0 && run.stderr_fd() >= 0) {
      co_await (out->async_wait(kRead, asio::use_awaitable) || err->async_wait(kRead, asio::use_awaitable));
    } else {
      co_await (run.stdout_fd() >= 0 ? *out : *err).async_wait(kRead, asio::use_awaitable);
    }
  }
}

// Waits for the child to exit without reaping it (see RunGuard). Children have no descriptor to wait
// on with this kernel, so the exit is polled, quickly at first.
asio::awaitable<int> wait_exit(ChildProcess& child) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    if (auto status = child.poll_exit()) co_return *status;
    timer.expires_after(step);
    co_await timer.async_wait(asio::use_awaitable);
    step = std::min(step * 2, std::chrono::milliseconds(25));
  }
}

asio::awaitable<Result<std::string>> timed_part(OutputRun& run) {
  if (auto reason = co_await read_both(run)) co_return Failure{*reason};
  int status = co_await wait_exit(run.child());
  if (status == -1) co_return Failure{"extractor_failed"};
  if (status != 0) co_return Failure{reason_from_stderr(run.err.data)};
  co_return std::move(run.out.data);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Result<std::string> failure(const char* reason) { return Failure{reason}; }

}  // namespace

std::string reason_from_stderr(std::string_view text) {
  // Tests 1 to 10 look for ASCII texts, which lenient UTF-8 decoding never changes (an ill-formed
  // sequence never swallows an ASCII byte), so they can look at the raw bytes.
  static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
      {"VEL:track_restricted", "track_restricted"},
      {"VEL:link_invalid", "link_invalid"},
      {"VEL:track_invalid", "track_invalid"},
      {"VEL:page_invalid", "page_invalid"},
      {"VEL:query_invalid", "query_invalid"},
      {"VEL:command_invalid", "command_invalid"},
      {"429", "api_http_429"},
      {"geo-restricted", "track_restricted"},
      {"403", "api_http_403"},
      {"404", "track_unavailable"},
  };
  for (const auto& [needle, reason] : kRules)
    if (text.find(needle) != std::string_view::npos) return std::string(reason);
  // Only ASCII letters can lower-case into the letters of "timed out" alone, so an ASCII lower-casing
  // finds exactly what a full Unicode one would.
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
  if (lower.find("timed out") != std::string::npos) return "extractor_timeout";
  return "extractor_failed";
}

asio::awaitable<Result<std::string>> run_ytdlp(const ServiceConfig& config, std::vector<std::string> args,
                                       size_t stdout_limit, std::chrono::milliseconds time_limit) {
  SpawnOptions options;
  options.program = config.ytdlp_path;
  options.args = std::move(args);
  options.env = environment_with({{"PYTHONDONTWRITEBYTECODE", "1"}});
  options.in = Stdio::null;
  options.out = Stdio::pipe;
  options.err = Stdio::pipe;
  options.parent_death_signal = SIGTERM;
  options.new_process_group = true;
  // Descriptor 3 is not among the child's descriptors, so the child never holds the PCM channel.
  // The fork happens on a runtime worker thread, which lives until shutdown: the parent-death signal
  // follows the forking thread, not the process.
  RunGuard guard;
  if (guard.run.start(std::move(options), stdout_limit, kYtdlpStderrLimit) != 0) {
    co_return failure("extractor_missing");
  }

  auto outcome = co_await (timed_part(guard.run) || sleep_for(time_limit));
  if (outcome.index() == 1) co_return failure("extractor_timeout");
  co_return std::move(std::get<0>(outcome));
}

}  // namespace vel::soundcloud
