#include "ytdlp_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>

#include "child_process.h"
#include "runtime.h"

namespace vel::soundcloud {
namespace {

using namespace asio::experimental::awaitable_operators;

// Owns the started child for the whole run. However the run ends (return, exception, or the coroutine
// frame destroyed at shutdown), the group is killed first, then the leader, and the leader is reaped
// off the worker threads.
class RunGuard {
 public:
  explicit RunGuard(ChildProcess child) : child_(std::move(child)) {}
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard() {
    child_.kill_group(SIGKILL);
    child_.kill_leader(SIGKILL);
    if (child_.poll_exit().has_value()) {
      child_.reap();  // already a zombie: returns at once
      return;
    }
    BlockingThreads* pool = blocking_pool();
    if (pool == nullptr) {
      child_.reap();
      return;
    }
    auto owned = std::make_shared<ChildProcess>(std::move(child_));
    pool->post([owned] { owned->reap(); });
  }
  ChildProcess& child() { return child_; }

 private:
  ChildProcess child_;
};

struct Pipe {
  std::unique_ptr<asio::posix::stream_descriptor> stream;
  std::string data;
  size_t cap = 0;     // limit + 1: reaching it means the limit was passed
  bool done = false;  // end of file, cap or error
  bool error = false;
};

// Reads what is available now, without blocking.
void read_available(Pipe& p) {
  if (p.done) return;
  char chunk[65536];
  for (;;) {
    size_t want = std::min(sizeof chunk, p.cap - p.data.size());
    ssize_t n = ::read(p.stream->native_handle(), chunk, want);
    if (n > 0) {
      p.data.append(chunk, static_cast<size_t>(n));
      if (p.data.size() >= p.cap) {
        p.done = true;  // the pipe stays open; the child may block on it until it is killed
        return;
      }
      continue;
    }
    if (n == 0) {
      p.done = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      p.done = true;
      p.error = true;
    }
    return;
  }
}

asio::awaitable<void> wait_readable(Pipe& p) {
  co_await p.stream->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

// Reads both pipes until each has ended. A pipe that reaches its cap settles the result: the reads
// stop there and the run ends with "response_too_large" (unless the other pipe already failed), rather
// than waiting for a child that may be blocked writing into the full pipe.
asio::awaitable<std::optional<std::string>> read_both(Pipe& out, Pipe& err) {
  bool out_first = true;
  for (;;) {
    Pipe& a = out_first ? out : err;
    Pipe& b = out_first ? err : out;
    out_first = !out_first;
    read_available(a);
    read_available(b);
    if (out.error || err.error) co_return "extractor_failed";
    if (out.data.size() >= out.cap || err.data.size() >= err.cap) co_return "response_too_large";
    if (out.done && err.done) co_return std::nullopt;
    if (!out.done && !err.done) {
      co_await (wait_readable(out) || wait_readable(err));
    } else {
      co_await wait_readable(out.done ? err : out);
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

asio::awaitable<Result<std::string>> timed_part(Pipe& out, Pipe& err, ChildProcess& child) {
  if (auto reason = co_await read_both(out, err)) co_return Failure{*reason};
  int status = co_await wait_exit(child);
  if (status == -1) co_return Failure{"extractor_failed"};
  if (status != 0) co_return Failure{reason_from_stderr(err.data)};
  co_return std::move(out.data);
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
  auto started = spawn(options);
  if (started.error != 0) co_return failure("extractor_missing");
  RunGuard guard(std::move(started.child));

  auto ex = co_await asio::this_coro::executor;
  Pipe out, err;
  out.cap = stdout_limit + 1;
  err.cap = kYtdlpStderrLimit + 1;
  try {
    for (auto [pipe, fd] : {std::pair{&out, &guard.child().stdout_pipe}, std::pair{&err, &guard.child().stderr_pipe}}) {
      if (!fd->valid()) co_return failure("extractor_failed");
      int flags = ::fcntl(fd->get(), F_GETFL);
      if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK) < 0) co_return failure("extractor_failed");
      pipe->stream = std::make_unique<asio::posix::stream_descriptor>(ex, fd->release());
    }
  } catch (const std::exception&) {
    co_return failure("extractor_failed");
  }

  auto outcome = co_await (timed_part(out, err, guard.child()) || sleep_for(time_limit));
  if (outcome.index() == 1) co_return failure("extractor_timeout");
  co_return std::move(std::get<0>(outcome));
}

}  // namespace vel::soundcloud
