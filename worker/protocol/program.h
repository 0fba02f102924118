// The worker program from start-up to exit: "--build-info", the worker root, the signal task, "hello",
// the command loop and the end steps.
#pragma once

#include <functional>
#include <string>

#include "protocol/worker.h"

namespace mvw {

inline constexpr const char* kBuildInfo = "VEL MV 2.0.2 KO Rework; Dune Tube FFmpeg/SDL; YouTube-first MP4\n";

// Makes the worker root: a new directory with prefix "vel-mv-" and permission 0700 in $TMPDIR, or in
// /tmp when TMPDIR is unset or empty. Empty when it cannot be made.
std::string makeRoot();

// The end steps: `stop`, removal of the worker root, then _exit(0), so that detached lookup threads
// never run static destructors. Only the first caller runs them; a later one waits for the exit.
[[noreturn]] void endWorker(worker& w);

// The whole program. `setup`, when given, runs on the new worker before "hello" (test builds use it).
int runWorker(int argc, char** argv, const std::function<void(worker&)>& setup = nullptr);

}  // namespace mvw
