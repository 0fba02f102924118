#include "resolve/extractor.h"

#include <sys/wait.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "child_process.h"
#include "lookup/sites.h"
#include "protocol/worker.h"
#include "resolve/choose.h"
#include "resolve/http_client.h"
#include "resolve/probe.h"
#include "resolve/remote.h"
#include "resolve/video_source.h"
#include "session/bin.h"

namespace mvw {
namespace {

constexpr auto kExtractorLimit = std::chrono::seconds(6);
constexpr auto kDrain = std::chrono::milliseconds(500);
const char kRunFailed[] = "YouTube compatible stream unavailable; retry another video";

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
  static Runs* registry = new Runs;  // never destroyed: lookup threads may use it until the program exits
  return *registry;
}

// Registration of one run, ended on every way out.
class RunEntry {
 public:
  RunEntry() {
    std::lock_guard<std::mutex> lock(runs().mu);
    ++runs().active;
  }
  ~RunEntry() {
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
    for (pid_t group : r.groups) ::kill(-group, SIGKILL);
    if (r.active == 0 || r.cv.wait_until(lock, until) == std::cv_status::timeout) break;
  }
  for (pid_t group : r.groups) ::kill(-group, SIGKILL);
  r.ending = false;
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
                 size_t limit, std::string& out) {
  vel::SpawnOptions opt;
  opt.program = program;
  opt.args = args;
  opt.env = vel::environment_with({});
  opt.in = vel::Stdio::null;
  opt.err = vel::Stdio::null;
  opt.parent_death_signal = SIGKILL;
  opt.new_process_group = true;
  vel::BoundedRunOptions bounds;
  bounds.stdout_limit = limit;
  bounds.drain = kDrain;
  // A run whose lookup has already ended starts nothing (the end steps rely on it too: they cancel
  // the lookup before they kill the runs in flight).
  RunEntry entry;
  bounds.on_started = [&entry](pid_t group) { entry.started(group); };
  bounds.before_reap = [&entry] { entry.forget(); };
  vel::BoundedRun run = vel::run_bounded(std::move(opt), bounds, ctx);
  out = std::move(run.out);

  switch (run.end) {
    case vel::RunEnd::not_started:
      return Error("cannot start " + program + ": " + std::to_string(run.start_error));
    case vel::RunEnd::over_limit:
      return Error("Metadata exceeded limit");
    case vel::RunEnd::cancelled:
      return Error::fromContext(ctx->end());
    case vel::RunEnd::left_open:
      return Error("output still open after the program ended");
    case vel::RunEnd::read_error:
      return Error("cannot read the output");
    case vel::RunEnd::exited:
      break;
  }
  if (!WIFEXITED(run.status)) return Error("killed by a signal");
  if (WEXITSTATUS(run.status) != 0) return Error("exit status " + std::to_string(WEXITSTATUS(run.status)));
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
  std::string output;
  Error run = runBounded(ctx, ytdlp, extractorArgs(bin("vel-mv-qjs"), target), kMetadataLimit, output);
  if (run) {
    ctx->cancel();
    return Error(kRunFailed);
  }
  selection s;
  if (!readSelection(output, s)) {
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
