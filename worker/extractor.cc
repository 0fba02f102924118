/*
 * Runs yt-dlp as a child process to get a video's metadata, then picks a playable stream from it.
 * resolveExtractor checks the target, starts the program through runBounded, parses what it
 * printed and lets playable choose, all within one time limit. runBounded watches the end of the
 * context, the child's exit and its output in one poll loop, while a helper thread turns the exit
 * into a readable descriptor. Each run is also registered in one shared record, through which
 * endExtractorRuns kills the process groups in flight and waits for the runs to finish.
 */
#include "extractor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "bin.h"
#include "child_process.h"
#include "choose.h"
#include "http_client.h"
#include "probe.h"
#include "remote.h"
#include "sites.h"
#include "video_source.h"
#include "worker.h"

extern char** environ;

namespace mvw {
namespace {

// Covers the program and the checks of its formats together: a run of 4 s leaves 2 s for the rest.
constexpr auto kExtractorLimit = std::chrono::seconds(6);
constexpr auto kDrain = std::chrono::milliseconds(500);
const char kRunFailed[] = "YouTube compatible stream unavailable; retry another video";

void signalFd(int fd) {
  uint64_t one = 1;
  ssize_t r = ::write(fd, &one, sizeof one);
  (void)r;
}

// Reading sets the counter back to zero; otherwise poll would report the descriptor at once on
// every pass.
void drainFd(int fd) {
  uint64_t n;
  ssize_t r = ::read(fd, &n, sizeof n);
  (void)r;
}

// The runs in flight: counted from just before the start to just after the reap, and their process
// groups from the start until just before the reap, so a group in the set is never a recycled one.
struct Runs {
  std::mutex mu;
  std::condition_variable cv;
  size_t active = 0;        // guarded by mu
  std::set<pid_t> groups;   // guarded by mu
  bool ending = false;      // guarded by mu: the end steps are waiting; kill new groups at once
};

Runs& runs() {
  static Runs* r = new Runs;  // never destroyed: lookup threads may use it until the program exits
  return *r;
}

// Registration of one run, ended on every way out.
class RunEntry {
 public:
  RunEntry() {
    std::lock_guard<std::mutex> lock(runs().mu);
    ++runs().active;
  }
  ~RunEntry() {
    // Takes and releases the mutex itself, so it has to come before the lock below.
    forget();
    std::lock_guard<std::mutex> lock(runs().mu);
    --runs().active;
    runs().cv.notify_all();
  }
  RunEntry(const RunEntry&) = delete;
  RunEntry& operator=(const RunEntry&) = delete;

  void started(pid_t group) {
    std::lock_guard<std::mutex> lock(runs().mu);
    group_ = group;
    runs().groups.insert(group);
    // A run may pass its context check and register only after endExtractorRuns has sent its first
    // kills, so its group is killed here.
    if (runs().ending) ::kill(-group, SIGKILL);
    runs().cv.notify_all();
  }
  // Before the leader is reaped.
  void forget() {
    std::lock_guard<std::mutex> lock(runs().mu);
    if (group_ > 0) runs().groups.erase(group_);
    group_ = 0;
  }

 private:
  pid_t group_ = 0;
};

}  // namespace

void endExtractorRuns(std::chrono::milliseconds limit) {
  Runs& r = runs();
  std::unique_lock<std::mutex> lock(r.mu);
  r.ending = true;
  const auto until = vel::Clock::now() + limit;
  for (;;) {
    // Sent with the mutex held: forget needs it before the leader is reaped, so these ids cannot
    // have been reused.
    for (pid_t group : r.groups) ::kill(-group, SIGKILL);
    if (r.active == 0 || r.cv.wait_until(lock, until) == std::cv_status::timeout) break;
  }
  for (pid_t group : r.groups) ::kill(-group, SIGKILL);
  r.ending = false;
}

Error limitedBuffer::Write(std::string_view bytes, size_t& taken) {
  taken = 0;
  // A chunk is taken whole or refused whole, and filling up to exactly the limit is allowed: with
  // a limit of 10 and 8 held, 2 more fit and 3 do not.
  if (static_cast<int64_t>(data.size()) + static_cast<int64_t>(bytes.size()) > limit) {
    return Error("Metadata exceeded limit");
  }
  data.append(bytes);
  taken = bytes.size();
  return Error();
}

std::string extractorTarget(const std::string& source) {
  std::string id = youtubeID(source);
  if (id.empty()) return source;
  return std::string(kVideoSiteOrigin) + "/watch?v=" + id;
}

std::vector<std::string> extractorArgs(const std::string& qjs, const std::string& target) {
  std::vector<std::string> args;
  if (!qjs.empty()) {
    args.push_back("--js-runtimes");
    args.push_back("quickjs:" + qjs);
  }
  for (const char* a : {"--ignore-config", "--no-playlist", "--no-progress", "--no-warnings", "--socket-timeout",
                        "3", "--retries", "0", "--extractor-retries", "0", "--skip-download",
                        "--dump-single-json"}) {
    args.push_back(a);
  }
  args.push_back(target);
  return args;
}

Error runBounded(const vel::ContextPtr& ctx, const std::string& program, const std::vector<std::string>& args,
                 limitedBuffer& out) {
  vel::OwnedFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  vel::OwnedFd exited(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid() || !exited.valid()) return Error("cannot make an event descriptor");

  vel::SpawnOptions opt;
  opt.program = program;
  opt.args = args;
  for (char** e = environ; e && *e; ++e) opt.env.emplace_back(*e);
  opt.in = vel::Stdio::null;
  opt.out = vel::Stdio::pipe;
  opt.err = vel::Stdio::null;
  opt.parent_death_signal = SIGKILL;
  opt.new_process_group = true;
  // Counted before the check and the start, so there is no moment when a child runs but
  // endExtractorRuns sees no run.
  RunEntry entry;
  // A run whose lookup has already ended starts nothing (the end steps rely on it too: they cancel
  // the lookup before they kill the runs in flight).
  if (ctx->done()) return Error::fromContext(ctx->end());
  vel::SpawnResult started = vel::spawn(opt);
  if (started.error != 0) return Error("cannot start " + program + ": " + std::to_string(started.error));
  vel::ChildProcess& child = started.child;
  entry.started(child.pid());
  vel::OwnedFd output = std::move(child.stdout_pipe);
  ::fcntl(output.get(), F_SETFL, ::fcntl(output.get(), F_GETFL) | O_NONBLOCK);

  // The waiter only looks at the exit (it does not reap), so the group id stays ours until the end.
  int exitedFd = exited.get();
  std::thread waiter([&child, exitedFd] {
    child.wait_exit();
    signalFd(exitedFd);
  });
  int wakeFd = wake.get();
  uint64_t hook = ctx->on_done([wakeFd] { signalFd(wakeFd); });
  // With no hook registered, the loop is woken by hand and takes the same kill path.
  if (hook == 0) signalFd(wakeFd);

  bool hasExited = false, killed = false, eof = false, overflow = false, stillOpen = false;
  std::optional<vel::Clock::time_point> drainBy;
  char buf[65536];
  while (!(eof && hasExited)) {
    int timeout = -1;
    // Processes the leader started may hold the pipe open after it exits, so from the exit or the
    // kill on, output gets only the drain time.
    if (drainBy && !eof) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drainBy - vel::Clock::now()).count();
      if (left <= 0) {
        stillOpen = true;
        break;
      }
      // The count was cut to whole milliseconds; one more lets poll wake past the deadline: 5.7 ms
      // left becomes 5, then a wait of 6.
      timeout = static_cast<int>(left) + 1;
    }
    // poll skips a negative descriptor; after end of file the pipe would otherwise keep reporting
    // a hang-up.
    pollfd fds[3] = {{wakeFd, POLLIN, 0}, {exitedFd, POLLIN, 0}, {eof ? -1 : output.get(), POLLIN, 0}};
    int n = ::poll(fds, 3, timeout);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      drainFd(wakeFd);
      if (!killed && !hasExited) child.kill_group(SIGKILL);
      // Set even when the leader has already exited, so a context that ends during the drain still
      // gives its own error.
      killed = true;
      if (!drainBy) drainBy = vel::Clock::now() + kDrain;
    }
    if (fds[1].revents & POLLIN) {
      drainFd(exitedFd);
      hasExited = true;
      if (!drainBy) drainBy = vel::Clock::now() + kDrain;
    }
    if (!eof && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      for (;;) {
        ssize_t r = ::read(output.get(), buf, sizeof buf);
        if (r > 0) {
          size_t taken = 0;
          if (out.Write(std::string_view(buf, static_cast<size_t>(r)), taken)) {
            overflow = true;
            break;
          }
          continue;
        }
        if (r == 0) eof = true;
        if (r < 0 && errno == EINTR) continue;
        break;
      }
      if (overflow) break;
    }
    // No need to wait for the exit here: the kills below bring it about, and the join waits for
    // it.
    if (eof && killed) break;
  }
  // The hook writes to the bare descriptor number, so it is removed before wake closes it.
  ctx->remove_on_done(hook);
  // Whatever still runs of the family is ended before the leader is reaped.
  if (!hasExited || stillOpen || overflow || killed) child.kill_group(SIGKILL);
  child.kill_leader(SIGKILL);
  // The thread uses child, so it has to finish before the reap.
  waiter.join();
  entry.forget();
  int status = child.reap();

  // The reasons for a kill come first, since the status of a killed child only tells of the
  // signal.
  if (overflow) return Error("Metadata exceeded limit");
  if (killed) return Error::fromContext(ctx->end());
  if (stillOpen) return Error("output still open after the program ended");
  if (!WIFEXITED(status)) return Error("killed by a signal");
  if (WEXITSTATUS(status) != 0) return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  return Error();
}

Error resolveExtractor(worker& w, const vel::ContextPtr& parent, const std::string& source, int64_t quality,
                       choice& out) {
  const std::string target = extractorTarget(source);
  const std::string key = sourceKey(source);
  if (!validRemote(target)) return Error("Invalid video source");
  const std::string ytdlp = bin("yt-dlp");
  if (ytdlp.empty()) return Error("Bundled yt-dlp is missing");
  auto ctx = vel::Context::with_timeout(parent, kExtractorLimit);
  w.diagnostic("YouTube compatibility extractor: one bounded attempt");
  limitedBuffer output;
  Error run = runBounded(ctx, ytdlp, extractorArgs(bin("vel-mv-qjs"), target), output);
  // The run's own error is dropped in favour of one fixed text.
  if (run) {
    ctx->cancel();
    return Error(kRunFailed);
  }
  selection s;
  if (!readSelection(output.data, s)) {
    ctx->cancel();
    return Error("Invalid video metadata");
  }
  choice c;
  Error err = playable(
      ctx, quality, s, [&w](const vel::ContextPtr& c2, const format& f) { return probe(*w.client, c2, f); },
      [&w](const std::string& text) { w.diagnostic(text); }, c);
  ctx->cancel();
  if (err) return err;
  out = w.rememberChoice(key, quality, c);
  return Error();
}

}  // namespace mvw
