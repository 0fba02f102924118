// Starting and ending child processes the same way in every program.
//
// Every program here runs outside tools (yt-dlp, the stock player, the stream-copy bridge) that must not
// outlive us, must not inherit descriptors that are not meant for them, and must be killable as a whole
// family. `spawn` does that with fork/exec, because posix_spawn cannot set a parent-death signal:
//
//   - the argument list goes to execve as is: no shell ever sees it;
//   - the child gets exactly the descriptors asked for: chosen parent descriptors are moved onto
//     0, 1, 2, 3, 4 ... (first duplicated to high numbers, so that moving one cannot clobber another),
//     and every other descriptor is marked close-on-exec in the child;
//   - it runs in a process group of its own (its id is the child's pid), so the whole family can be
//     signalled at once;
//   - it gets the parent-death signal the caller chose, and it starts with an empty signal mask and
//     SIGPIPE at its default action (a blocked mask and an ignored SIGPIPE would survive exec);
//   - a failed exec is reported to the caller through a close-on-exec pipe, with its errno.
//
// Constraint: the parent-death signal fires when the *thread* that forked exits, not the process. Call
// `spawn` from a thread that outlives the child (the main thread, a runtime worker thread, a long-lived
// pool thread), never from a short-lived helper thread.
//
// Ending a child: the group is killed before the leader is reaped. While the leader is an unreaped
// zombie its pid (and so its process-group id) cannot be reused, so the group signal can never reach an
// unrelated, recycled group. `poll_exit` and `wait_exit` look at the exit without reaping for exactly
// that reason.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "context.h"

namespace vel {

// A descriptor owned by exactly one object; closed when the owner goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// What the child's descriptor 0, 1 or 2 is.
enum class Stdio {
  inherit,  // the parent's own descriptor of that number
  null,     // the null device
  pipe,     // a new pipe; the parent's end is in the ChildProcess
  closed,   // not open in the child
};

struct SpawnOptions {
  // The program. A name without "/" is looked up in the parent's PATH, as execvp does.
  std::string program;
  // argv[1...]; argv[0] is the program text itself.
  std::vector<std::string> args;
  // The child's whole environment, "NAME=value" each. Use `environment_with` to start from ours.
  std::vector<std::string> env;
  Stdio in = Stdio::inherit;
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
  // Further descriptors for the child: {descriptor number in the child (3 or more), parent descriptor}.
  // The parent keeps its descriptor; the child gets a copy without close-on-exec.
  std::vector<std::pair<int, int>> fds;
  // Sent to the child when the forking thread dies; 0 for none.
  int parent_death_signal = SIGKILL;
  // A process group of its own, whose id is the child's pid.
  bool new_process_group = true;
};

// Our environment with the given names set (replacing existing entries of the same name).
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set);

// A started child. Dropping it kills the child (and its group when it has one) and reaps it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !reaped_; }

  // Parent ends of the pipes asked for (invalid otherwise); take them to own them.
  OwnedFd stdin_pipe;
  OwnedFd stdout_pipe;
  OwnedFd stderr_pipe;

  // Signals the child's process group (or the child alone when it has none). Does nothing once the
  // child is reaped. Errors are ignored.
  void kill_group(int sig);
  void kill_leader(int sig);

  // The child's wait status (as waitpid gives it) once it has exited, without reaping it; nothing while
  // it runs. An error of the wait is reported as -1.
  std::optional<int> poll_exit();
  // Blocks until the child has exited, without reaping it. -1 on error.
  int wait_exit();
  // Reaps the child (blocking until it has exited) and returns its wait status; -1 on error.
  int reap();
  // Kills the group and the child with SIGKILL, then reaps: the way every child ends when nobody
  // waited for it. Returns the wait status.
  int kill_and_reap();

  // For the spawner.
  explicit ChildProcess(pid_t pid, bool own_group) : pid_(pid), own_group_(own_group) {}

 private:
  pid_t pid_ = -1;
  bool own_group_ = false;
  bool reaped_ = false;
  int status_ = -1;
};

// Starts the child. On failure returns the errno (of the exec in the child, or of a step in the parent)
// and starts nothing that outlives the call.
struct SpawnResult {
  ChildProcess child;
  int error = 0;  // 0 on success
};
SpawnResult spawn(const SpawnOptions& options);

// ---------------------------------------------------------------------------------------------------
// Bounded output runs
//
// A run of an outside program for what it prints. Such a program (yt-dlp above all) may hang, print
// without end, start children of its own or keep its output open after it exits. So its standard
// output, and its standard error when that is a pipe, is read with a limit each, reading stops as soon
// as a limit is passed (the child may then block on a full pipe until it is killed), and however the
// run ends, the child's whole process group is killed before its leader is reaped: nothing the run
// started outlives it.
//
// `OutputRun` is one such run for a caller that waits in its own way (the service waits on its
// asynchronous runtime); `run_bounded` is the whole run, with a cancellable context and a drain time,
// for a thread that may block.

// What a run keeps of one output stream.
struct CappedOutput {
  std::string data;    // what was read: at most limit + 1 bytes
  size_t limit = 0;    // the most the caller accepts
  bool ended = true;   // end of file, a failed read or the limit passed (or not read at all)
  int error = 0;       // errno of a failed read
  bool over_limit() const { return data.size() > limit; }
};

class OutputRun {
 public:
  OutputRun() = default;
  OutputRun(const OutputRun&) = delete;
  OutputRun& operator=(const OutputRun&) = delete;
  // Ends the run as `end` does, unless the child was moved out of `child()`.
  ~OutputRun();

  // Starts the child of `options` with its standard output made a pipe; its standard error is read
  // as well when `options.err` is Stdio::pipe. The read ends are non-blocking. Returns 0, or the errno
  // of a start that failed (then nothing runs).
  int start(SpawnOptions options, size_t stdout_limit, size_t stderr_limit);

  ChildProcess& child() { return child_; }

  // The read ends of the streams still being read (-1 for one that has ended or is not read), for a
  // caller that waits for them to become readable.
  int stdout_fd() const { return out.ended ? -1 : out_fd_.get(); }
  int stderr_fd() const { return err.ended ? -1 : err_fd_.get(); }

  // Reads what the pipes hold now, without blocking; a stream stops at its end of file, at a failed
  // read or once its limit is passed.
  void read_available();
  bool output_ended() const { return out.ended && err.ended; }
  bool over_limit() const { return out.over_limit() || err.over_limit(); }
  // errno of a failed read, 0 when none failed.
  int read_error() const { return out.error != 0 ? out.error : err.error; }

  CappedOutput out;
  CappedOutput err;

  // Kills the child's process group and the child with SIGKILL, without reaping it.
  void kill();
  // Kills as `kill` does, then reaps the child (blocking until it has exited); its wait status.
  int end();

 private:
  ChildProcess child_;
  OwnedFd out_fd_;
  OwnedFd err_fd_;
};

// How a run of `run_bounded` ended.
enum class RunEnd {
  exited,       // the output ended and the child exited; `status` is its wait status
  not_started,  // `start_error` says why; nothing ran
  cancelled,    // the context ended first (cancelled or its deadline passed)
  over_limit,   // an output passed its limit
  read_error,   // reading an output failed
  left_open,    // the child exited, but its output stayed open for the whole drain time
};

struct BoundedRunOptions {
  size_t stdout_limit = 0;
  size_t stderr_limit = 0;  // read only when the spawn options make standard error a pipe
  // How long the output may stay open after the child has exited (a child of its own still
  // writing, or one that holds the pipe without writing).
  std::chrono::milliseconds drain{0};
  // Called with the child's process-group id once it runs, and with nothing just before the leader is
  // reaped: between the two the id cannot belong to any other group.
  std::function<void(pid_t)> on_started;
  std::function<void()> before_reap;
};

struct BoundedRun {
  RunEnd end = RunEnd::not_started;
  int start_error = 0;
  int status = -1;  // the child's wait status, once it ran
  std::string out;  // at most the limit, unless `end` is over_limit
  std::string err;
};

// Runs the child of `spawn` to its end: until its output has ended and it has exited, until `ctx`
// ends, an output passes its limit or a read fails, or until the drain time after its exit has passed
// with the output still open. A context that has already ended starts nothing. Then the group is
// killed and the leader reaped. `ctx` may be null (no cancellation). Blocks the calling thread, which
// (see `spawn`) must outlive the run.
BoundedRun run_bounded(SpawnOptions spawn, const BoundedRunOptions& options, const ContextPtr& ctx);

}  // namespace vel
