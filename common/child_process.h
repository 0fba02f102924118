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

#include <cstddef>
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

// Reading what a child writes, with a cap per stream, from a thread that may block.
struct CaptureStream {
  int fd = -1;            // read end, not owned
  size_t cap = 0;         // stop reading once this many bytes are held
  std::string data;       // what was read, at most `cap` bytes
  bool eof = false;
  bool at_cap = false;    // reading stopped because the cap was reached (the pipe stays open)
  int error = 0;          // errno of a failed read
};

enum class CaptureEnd {
  finished,   // every stream reached its end of file, its cap or an error
  cancelled,  // the context ended first
};

// Reads every stream until each one has reached its end of file, its cap or a read error, or until
// `ctx` ends (cancelled or its deadline passed). The descriptors are switched to non-blocking mode.
CaptureEnd capture_streams(std::vector<CaptureStream*> streams, const ContextPtr& ctx);

// Appends up to `cap - buf.size()` bytes of `data` to `buf`; true when `buf` has reached `cap`.
bool append_capped(std::string& buf, size_t cap, const char* data, size_t len);

}  // namespace vel
