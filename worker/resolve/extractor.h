// The one bounded yt-dlp run that extracts a page's video metadata.
//
// yt-dlp is an outside program: it may hang, start children of its own, print without end or keep
// its output open after it exits. So the run (a bounded run of child_process.h) gets a process group
// of its own (SIGKILL as parent-death signal), no input, no error output, a hard time limit from the
// caller's context (its end kills the whole group at once), a 6 MiB cap on its output, and at most
// 500 ms more for the output to end after the program exits; however it ends, what is left of its
// group is killed. It is tried once: yt-dlp is told not to retry anything. Every run is registered
// while its group exists, so the worker's end steps can kill it too.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "context.h"
#include "protocol/error.h"
#include "resolve/choice.h"

namespace mvw {

class worker;

// The most output a run may give; one byte more fails it ("Metadata exceeded limit").
inline constexpr size_t kMetadataLimit = 6 * 1024 * 1024;

// The URL yt-dlp is given: the bare watch link for a YouTube source, else the source itself.
std::string extractorTarget(const std::string& source);

// yt-dlp's arguments for `target`; "--js-runtimes quickjs:<qjs>" first when `qjs` is not empty.
std::vector<std::string> extractorArgs(const std::string& qjs, const std::string& target);

// Runs `program` with `args` (environment and working directory inherited) until it exits and its
// output ends, `ctx` ends (the process group is killed) or the output passes `limit`. `out` gets the
// output. Any failure is an error; its text says what happened (for logs and tests; callers show
// their own text).
Error runBounded(const vel::ContextPtr& ctx, const std::string& program, const std::vector<std::string>& args,
                 size_t limit, std::string& out);

// For the worker's end steps: kills the process group of every run in flight and waits up to `limit`
// for the runs to finish. A lookup's own kill comes from its thread once it sees the cancellation,
// which can lose the race with the program's exit; this one does not depend on that thread. A run
// that starts during the wait is killed as soon as it is registered.
void endExtractorRuns(std::chrono::milliseconds limit);

// The whole extraction: yt-dlp's metadata of `source`, checked and chosen like the player data's.
Error resolveExtractor(worker& w, const vel::ContextPtr& ctx, const std::string& source, int64_t quality,
                       choice& out);

}  // namespace mvw
