#include "protocol/program.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "fd_io.h"
#include "protocol/dispatch.h"
#include "protocol/line_reader.h"
#include "resolve/extractor.h"

namespace mvw {
namespace {

sigset_t endSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The signal task: waits for the first SIGTERM or SIGINT, then runs the end steps. Both signals are
// blocked in every thread (the mask is set before any thread starts and is inherited), so they are
// only ever taken here.
void startSignalTask(worker& w) {
  std::thread([&w] {
    const sigset_t set = endSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    endWorker(w);
  }).detach();
}

}  // namespace

std::string makeRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string pattern = dir + "/vel-mv-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

void endWorker(worker& w) {
  static std::atomic_flag ending = ATOMIC_FLAG_INIT;
  if (ending.test_and_set()) {
    for (;;) pause();
  }
  w.stop();
  // The cancelled lookup kills its yt-dlp run from its own thread, which may not get to it before
  // the exit below; the runs in flight are killed from here as well.
  endExtractorRuns(std::chrono::milliseconds(500));
  std::error_code ec;
  std::filesystem::remove_all(w.root, ec);
  _exit(0);
}

int runWorker(int argc, char** argv, const std::function<void(worker&)>& setup) {
  if (argc > 1 && std::strcmp(argv[1], "--build-info") == 0) {
    vel::write_all(STDOUT_FILENO, kBuildInfo, std::strlen(kBuildInfo));
    return 0;
  }
  // A host that is gone ends the worker at its next event, as the system default does. Writers to other
  // descriptors that may break (a player's input) must keep the signal from reaching the process, for
  // example by blocking it in the writing thread, so a broken pipe there is only a failed write.
  std::signal(SIGPIPE, SIG_DFL);
  const sigset_t set = endSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const std::string root = makeRoot();
  if (root.empty()) return 1;
  // Never freed: lookup threads may still use it until _exit.
  auto* w = new worker(root);
  w->client = std::make_unique<HttpClient>();
  if (setup) setup(*w);
  startSignalTask(*w);
  w->emit({{"event", "hello"}, {"version", kVersion}, {"hardware_tested", false}, {"request", 0}});

  LineReader reader(0);
  std::string line;
  while (reader.next(line)) {
    const auto c = decodeCommand(line);
    if (!c) continue;
    if (dispatch(*w, *c) == Next::quit) break;
  }
  endWorker(*w);
}

}  // namespace mvw
