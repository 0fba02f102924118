#include "child_process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace vel {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void OwnedFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(set.begin(), set.end(), [&](const auto& kv) { return kv.first == name; });
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  return env;
}

// ---------------------------------------------------------------------------------------------------
// ChildProcess

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : stdin_pipe(std::move(other.stdin_pipe)),
      stdout_pipe(std::move(other.stdout_pipe)),
      stderr_pipe(std::move(other.stderr_pipe)),
      pid_(other.pid_),
      own_group_(other.own_group_),
      reaped_(other.reaped_),
      status_(other.status_) {
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (running()) kill_and_reap();
    stdin_pipe = std::move(other.stdin_pipe);
    stdout_pipe = std::move(other.stdout_pipe);
    stderr_pipe = std::move(other.stderr_pipe);
    pid_ = other.pid_;
    own_group_ = other.own_group_;
    reaped_ = other.reaped_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (running()) kill_and_reap();
}

void ChildProcess::kill_group(int sig) {
  if (!running()) return;
  ::kill(own_group_ ? -pid_ : pid_, sig);
}

void ChildProcess::kill_leader(int sig) {
  if (!running()) return;
  ::kill(pid_, sig);
}

namespace {

// The siginfo of waitid turned into the status word waitpid would have given.
int status_from_siginfo(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_KILLED:
      return info.si_status & 0x7f;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:
      return -1;
  }
}

int waitid_nowait(pid_t pid, int extra_flags, bool* exited) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  for (;;) {
    int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | extra_flags);
    if (r == 0) break;
    if (errno == EINTR) continue;
    *exited = true;  // nothing left to wait for
    return -1;
  }
  if (info.si_pid == 0) {  // WNOHANG and still running
    *exited = false;
    return 0;
  }
  *exited = true;
  return status_from_siginfo(info);
}

}  // namespace

std::optional<int> ChildProcess::poll_exit() {
  if (pid_ <= 0) return -1;
  if (reaped_) return status_;
  bool exited = false;
  int status = waitid_nowait(pid_, WNOHANG, &exited);
  if (!exited) return std::nullopt;
  return status;
}

int ChildProcess::wait_exit() {
  if (pid_ <= 0) return -1;
  if (reaped_) return status_;
  bool exited = false;
  return waitid_nowait(pid_, 0, &exited);
}

int ChildProcess::reap() {
  if (pid_ <= 0) return -1;
  if (reaped_) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  status_ = r == pid_ ? status : -1;
  return status_;
}

int ChildProcess::kill_and_reap() {
  kill_group(SIGKILL);
  kill_leader(SIGKILL);
  return reap();
}

// ---------------------------------------------------------------------------------------------------
// spawn

namespace {

// Everything the child needs, prepared before fork: after fork in a threaded program only
// async-signal-safe calls are allowed, so no allocation happens in the child.
struct Prepared {
  std::vector<std::string> candidates;  // paths to try with execve, in order
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<std::pair<int, int>> moves;  // {target, source}
  std::vector<int> close_targets;          // targets to leave closed
  int max_target = 2;
  int fd_limit = 1024;                     // for the fallback sweep when /proc is missing
};

bool is_target(const Prepared& p, int fd) {
  for (const auto& m : p.moves)
    if (m.first == fd) return true;
  return false;
}

// Marks every descriptor above 2 that is not a target close-on-exec. Runs in the child.
void sweep_descriptors(const Prepared& p, int keep_fd) {
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char buf[4096];
    for (;;) {
      long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
        unsigned short reclen;
        std::memcpy(&reclen, buf + off + 16, sizeof reclen);
        const char* name = buf + off + 19;
        int fd = 0;
        bool digits = *name != '\0';
        for (const char* c = name; *c; ++c) {
          if (*c < '0' || *c > '9' || fd > 100000000) {
            digits = false;
            break;
          }
          fd = fd * 10 + (*c - '0');
        }
        if (digits && fd > 2 && fd != dir && fd != keep_fd && !is_target(p, fd)) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        off += reclen;
      }
    }
    ::close(dir);
    return;
  }
  for (int fd = 3; fd < p.fd_limit; ++fd)
    if (fd != keep_fd && !is_target(p, fd)) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void child_fail(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void run_child(const Prepared& p, const SpawnOptions& o, pid_t parent, int report_fd) {
  // Dispositions first (handlers would not survive exec anyway, an ignored SIGPIPE would), then the
  // mask that the parent blocked around fork.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);

  if (o.new_process_group) ::setpgid(0, 0);
  if (o.parent_death_signal != 0) {
    ::prctl(PR_SET_PDEATHSIG, o.parent_death_signal);
    // The parent may have died before prctl: then nobody will send the signal.
    if (::getppid() != parent) ::raise(o.parent_death_signal);
  }

  // The failure report pipe must not sit where a chosen descriptor is about to go.
  if (report_fd <= p.max_target) {
    int moved = ::fcntl(report_fd, F_DUPFD_CLOEXEC, p.max_target + 1);
    if (moved >= 0) report_fd = moved;
  }

  // Move the chosen descriptors: first to high numbers (close-on-exec), then onto their targets, so a
  // source that happens to be another target's number is never clobbered.
  int high[16];
  size_t count = p.moves.size() < 16 ? p.moves.size() : 16;
  for (size_t i = 0; i < count; ++i) {
    high[i] = ::fcntl(p.moves[i].second, F_DUPFD_CLOEXEC, p.max_target + 1);
    if (high[i] < 0) child_fail(report_fd, errno);
  }
  for (size_t i = 0; i < count; ++i) {
    if (::dup2(high[i], p.moves[i].first) < 0) child_fail(report_fd, errno);  // dup2 clears close-on-exec
  }
  for (int fd : p.close_targets) ::close(fd);
  sweep_descriptors(p, report_fd);

  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);

  int err = ENOENT;
  for (const auto& path : p.candidates) {
    ::execve(path.c_str(), p.argv.data(), p.envp.data());
    if (errno != ENOENT && errno != ENOTDIR) err = errno;
  }
  child_fail(report_fd, err);
}

std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    std::string_view dir = std::string_view(dirs).substr(start, end == std::string::npos ? std::string::npos : end - start);
    out.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

SpawnResult spawn(const SpawnOptions& o) {
  SpawnResult result;
  if (o.fds.size() + 3 > 16) {
    result.error = EINVAL;
    return result;
  }
  Prepared p;
  p.candidates = exec_candidates(o.program);
  if (p.candidates.empty()) {
    result.error = ENOENT;
    return result;
  }
  std::vector<std::string> argv_store;
  argv_store.push_back(o.program);
  argv_store.insert(argv_store.end(), o.args.begin(), o.args.end());
  for (auto& a : argv_store) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  std::vector<std::string> env_store = o.env;
  for (auto& e : env_store) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);

  // Parent-side resources; all close-on-exec, all closed on return (the child has its copies).
  OwnedFd null_fd;
  OwnedFd child_ends[3];
  OwnedFd parent_ends[3];
  const Stdio modes[3] = {o.in, o.out, o.err};
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case Stdio::inherit:
        break;
      case Stdio::closed:
        p.close_targets.push_back(i);
        break;
      case Stdio::null:
        if (!null_fd.valid()) {
          null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!null_fd.valid()) {
            result.error = errno;
            return result;
          }
        }
        p.moves.emplace_back(i, null_fd.get());
        break;
      case Stdio::pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
          result.error = errno;
          return result;
        }
        // Descriptor 0 reads from the pipe; 1 and 2 write into it.
        parent_ends[i].reset(i == 0 ? fds[1] : fds[0]);
        child_ends[i].reset(i == 0 ? fds[0] : fds[1]);
        p.moves.emplace_back(i, child_ends[i].get());
        break;
      }
    }
  }
  for (const auto& [target, source] : o.fds) {
    if (target < 3 || source < 0) {
      result.error = EINVAL;
      return result;
    }
    p.moves.emplace_back(target, source);
    p.max_target = std::max(p.max_target, target);
  }
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    p.fd_limit = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 65536));

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    result.error = errno;
    return result;
  }
  OwnedFd report_read(report[0]);
  OwnedFd report_write(report[1]);

  // No signal handler may run in the child before exec; the child clears the mask itself.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) run_child(p, o, parent, report_write.get());
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    result.error = fork_errno;
    return result;
  }
  // Also from this side, so the group exists before anyone signals it. Fails harmlessly after exec.
  if (o.new_process_group) ::setpgid(pid, pid);
  report_write.reset();
  for (auto& end : child_ends) end.reset();

  ChildProcess child(pid, o.new_process_group);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    child.reap();  // it has exited with status 127 or is about to
    result.error = child_errno != 0 ? child_errno : EIO;
    return result;
  }
  child.stdin_pipe = std::move(parent_ends[0]);
  child.stdout_pipe = std::move(parent_ends[1]);
  child.stderr_pipe = std::move(parent_ends[2]);
  result.child = std::move(child);
  return result;
}

// ---------------------------------------------------------------------------------------------------
// Bounded output runs

namespace {

bool set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Reads what `fd` holds now into `s`, up to one byte past its limit.
void read_stream(int fd, CappedOutput& s) {
  if (s.ended) return;
  char chunk[65536];
  for (;;) {
    // Up to one byte past the limit (the data is within the limit while the stream is read).
    const size_t room = s.limit - s.data.size();
    const size_t want = room < sizeof chunk ? room + 1 : sizeof chunk;
    const ssize_t n = ::read(fd, chunk, want);
    if (n > 0) {
      s.data.append(chunk, static_cast<size_t>(n));
      if (s.over_limit()) {
        s.ended = true;  // the pipe stays open; the child may block on it until it is killed
        return;
      }
      continue;
    }
    if (n == 0) {
      s.ended = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      s.ended = true;
      s.error = errno;
    }
    return;
  }
}

void signal_event(int fd) {
  const uint64_t one = 1;
  ssize_t ignored = ::write(fd, &one, sizeof one);
  (void)ignored;
}

void clear_event(int fd) {
  uint64_t n;
  ssize_t ignored = ::read(fd, &n, sizeof n);
  (void)ignored;
}

}  // namespace

OutputRun::~OutputRun() {
  if (child_.running()) end();
}

int OutputRun::start(SpawnOptions options, size_t stdout_limit, size_t stderr_limit) {
  options.out = Stdio::pipe;
  const bool read_err = options.err == Stdio::pipe;
  SpawnResult started = spawn(options);
  if (started.error != 0) return started.error;
  child_ = std::move(started.child);
  out_fd_ = std::move(child_.stdout_pipe);
  err_fd_ = std::move(child_.stderr_pipe);
  out = CappedOutput{};
  out.limit = stdout_limit;
  out.ended = false;
  err = CappedOutput{};
  err.limit = stderr_limit;
  err.ended = !read_err;
  if (!set_non_blocking(out_fd_.get()) || (read_err && !set_non_blocking(err_fd_.get()))) {
    const int error = errno;
    end();
    return error;
  }
  return 0;
}

void OutputRun::read_available() {
  read_stream(out_fd_.get(), out);
  read_stream(err_fd_.get(), err);
}

void OutputRun::kill() {
  child_.kill_group(SIGKILL);
  child_.kill_leader(SIGKILL);
}

int OutputRun::end() {
  kill();
  return child_.reap();
}

BoundedRun run_bounded(SpawnOptions spawn, const BoundedRunOptions& options, const ContextPtr& ctx) {
  BoundedRun result;
  if (ctx && ctx->done()) {
    result.end = RunEnd::cancelled;
    return result;
  }
  OwnedFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  OwnedFd exited(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid() || !exited.valid()) {
    result.start_error = errno;
    return result;
  }
  OutputRun run;
  result.start_error = run.start(std::move(spawn), options.stdout_limit, options.stderr_limit);
  if (result.start_error != 0) return result;
  if (options.on_started) options.on_started(run.child().pid());

  // The waiter only looks at the exit (it does not reap), so the group id stays the child's until the
  // reap below.
  const int exited_fd = exited.get();
  std::thread waiter([&child = run.child(), exited_fd] {
    child.wait_exit();
    signal_event(exited_fd);
  });
  const int wake_fd = wake.get();
  uint64_t hook = 0;
  if (ctx) {
    hook = ctx->on_done([wake_fd] { signal_event(wake_fd); });
    if (hook == 0) signal_event(wake_fd);
  }

  bool has_exited = false;
  std::optional<Clock::time_point> drain_by;
  for (;;) {
    if (run.output_ended() && has_exited) {
      result.end = RunEnd::exited;
      break;
    }
    int timeout = -1;
    if (drain_by) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drain_by - Clock::now()).count();
      if (left <= 0) {
        result.end = RunEnd::left_open;
        break;
      }
      timeout = static_cast<int>(left) + 1;
    }
    pollfd fds[4] = {{wake_fd, POLLIN, 0},
                     {exited_fd, POLLIN, 0},
                     {run.stdout_fd(), POLLIN, 0},
                     {run.stderr_fd(), POLLIN, 0}};
    if (::poll(fds, 4, timeout) < 0) {
      if (errno == EINTR) continue;
      run.out.error = errno;
      result.end = RunEnd::read_error;
      break;
    }
    if (fds[0].revents & POLLIN) {
      clear_event(wake_fd);
      result.end = RunEnd::cancelled;
      break;
    }
    if (fds[1].revents & POLLIN) {
      clear_event(exited_fd);
      has_exited = true;
      drain_by = Clock::now() + options.drain;
    }
    if (fds[2].revents != 0 || fds[3].revents != 0) {
      run.read_available();
      if (run.over_limit()) {
        result.end = RunEnd::over_limit;
        break;
      }
      if (run.read_error() != 0) {
        result.end = RunEnd::read_error;
        break;
      }
    }
  }
  if (hook != 0) ctx->remove_on_done(hook);
  run.kill();  // whatever is left of the family, before the leader is reaped
  waiter.join();
  if (options.before_reap) options.before_reap();
  result.status = run.end();
  result.out = std::move(run.out.data);
  result.err = std::move(run.err.data);
  return result;
}

}  // namespace vel
