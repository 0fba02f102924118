#include "child_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using vel::ChildProcess;
using vel::Context;
using vel::SpawnOptions;
using vel::Stdio;

namespace {

SpawnOptions shell(const std::string& script) {
  SpawnOptions o;
  o.program = "/bin/bash";  // dash cannot name descriptors above 9
  o.args = {"-c", script};
  o.env = vel::environment_with({});
  o.out = Stdio::pipe;
  return o;
}

std::string read_all(ChildProcess& child) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(child.stdout_pipe.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Zombies count as gone: the test container may have no init that reaps them.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// True once `pid` has gone, waiting up to 10 s for a killed process to end on a busy machine.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 1000 && process_alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !process_alive(pid);
}

// The first line `child` prints, as a pid (the scripts below start with "sleep 30 & echo $!").
pid_t first_line_pid(ChildProcess& child) {
  std::string line;
  char c;
  while (read(child.stdout_pipe.get(), &c, 1) == 1 && c != '\n') line += c;
  return std::stoi(line);
}

}  // namespace

TEST(Spawn, PassesArgumentsAndEnvironmentWithoutShell) {
  SpawnOptions o;
  o.program = "printf";  // looked up in PATH
  o.args = {"%s|%s|%s", "$HOME; echo no", "two words", "VAL=$VEL_TEST_VAR"};
  o.env = vel::environment_with({{"VEL_TEST_VAR", "x"}});
  o.out = Stdio::pipe;
  auto r = vel::spawn(o);
  ASSERT_EQ(r.error, 0);
  EXPECT_EQ(read_all(r.child), "$HOME; echo no|two words|VAL=$VEL_TEST_VAR");
  EXPECT_EQ(r.child.reap(), 0);

  auto env = shell("printf %s \"$VEL_TEST_VAR\"");
  env.env = vel::environment_with({{"VEL_TEST_VAR", "set by caller"}, {"PATH", "/usr/bin:/bin"}});
  auto r2 = vel::spawn(env);
  ASSERT_EQ(r2.error, 0);
  EXPECT_EQ(read_all(r2.child), "set by caller");
}

TEST(Spawn, ReportsExecFailures) {
  std::string plain = testing::TempDir() + "vel_spawn_plain";
  std::string garbage = testing::TempDir() + "vel_spawn_garbage";
  for (const auto& path : {plain, garbage}) std::ofstream(path) << "\x01\x02 not a program\n";
  chmod(plain.c_str(), 0644);
  chmod(garbage.c_str(), 0755);
  struct Case {
    std::string program;
    int error;
  } cases[] = {
      {"/nonexistent/program", ENOENT},
      {"", ENOENT},
      {"no-such-program-anywhere", ENOENT},
      {"/tmp", EACCES},
      {plain, EACCES},   // not executable
      {garbage, ENOEXEC},  // executable but no program
  };
  for (const auto& c : cases) {
    SpawnOptions o;
    o.program = c.program;
    auto r = vel::spawn(o);
    EXPECT_EQ(r.error, c.error) << c.program;
    EXPECT_FALSE(r.child.running()) << c.program;
  }
}

TEST(Spawn, MovesChosenDescriptorsAndClosesTheRest) {
  // Two pipes whose write ends sit at 51 and 50 in the parent and must appear swapped, at 50 and 51,
  // in the child: moving one straight onto its target would clobber the other.
  int a[2], b[2];
  ASSERT_EQ(pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(b, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(50, F_GETFD), -1);
  ASSERT_EQ(fcntl(51, F_GETFD), -1);
  ASSERT_EQ(dup3(a[1], 51, O_CLOEXEC), 51);
  ASSERT_EQ(dup3(b[1], 50, O_CLOEXEC), 50);
  close(a[1]);
  close(b[1]);
  // A descriptor left without close-on-exec by mistake must not reach the child.
  int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);

  auto o = shell("printf A >&50; printf B >&51; [ -e /proc/self/fd/" + std::to_string(leak) +
                 " ] && printf leaked || printf closed");
  o.fds = {{50, 51}, {51, 50}};
  auto r = vel::spawn(o);
  ASSERT_EQ(r.error, 0);
  close(50);
  close(51);
  EXPECT_EQ(read_all(r.child), "closed");
  char buf[8] = {};
  EXPECT_EQ(read(a[0], buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], 'A');  // the pipe that sat at 51 became the child's 50
  EXPECT_EQ(read(b[0], buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], 'B');
  EXPECT_EQ(r.child.reap(), 0);
  close(a[0]);
  close(b[0]);
  close(leak);
}

TEST(Spawn, ResetsSignalMaskAndSigpipe) {
  struct sigaction ign = {}, old_pipe = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  auto r = vel::spawn(shell("grep -E '^Sig(Blk|Ign)' /proc/self/status"));
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_EQ(r.error, 0);
  std::istringstream lines(read_all(r.child));
  std::string name, mask;
  while (lines >> name >> mask) {
    uint64_t bits = std::stoull(mask, nullptr, 16);
    if (name == "SigBlk:") {
      EXPECT_EQ(bits, 0u);
    } else if (name == "SigIgn:") {
      EXPECT_EQ(bits & (1ull << (SIGPIPE - 1)), 0u);
    }
  }
}

TEST(Spawn, GroupKillReachesGrandchildrenBeforeTheLeaderIsReaped) {
  auto r = vel::spawn(shell("sleep 30 & echo $!; wait"));
  ASSERT_EQ(r.error, 0);
  pid_t leader = r.child.pid();
  EXPECT_EQ(getpgid(leader), leader);
  pid_t grandchild = first_line_pid(r.child);
  EXPECT_EQ(getpgid(grandchild), leader);
  EXPECT_FALSE(r.child.poll_exit().has_value());

  r.child.kill_group(SIGKILL);
  int status = r.child.wait_exit();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // Exited but not reaped: the pid, and so the group id, is still ours.
  EXPECT_TRUE(r.child.running());
  EXPECT_EQ(r.child.poll_exit(), status);
  EXPECT_EQ(r.child.reap(), status);
  EXPECT_TRUE(ends_soon(grandchild));
}

TEST(Spawn, ParentDeathSignalFollowsTheForkingThread) {
  ChildProcess child;
  std::thread([&] {
    SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"30"};
    o.parent_death_signal = SIGTERM;
    auto r = vel::spawn(o);
    ASSERT_EQ(r.error, 0);
    child = std::move(r.child);
  }).join();
  int status = child.reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST(Spawn, DroppingAChildKillsItsGroup) {
  pid_t grandchild = 0;
  {
    auto r = vel::spawn(shell("sleep 30 & echo $!; wait"));
    ASSERT_EQ(r.error, 0);
    grandchild = first_line_pid(r.child);
  }
  EXPECT_TRUE(ends_soon(grandchild));
}

// A bounded run of a shell script that reads both outputs, with the given limits.
vel::BoundedRun bounded(const std::string& script, size_t out_limit, size_t err_limit, const vel::ContextPtr& ctx,
                        std::chrono::milliseconds drain = 500ms) {
  SpawnOptions o = shell(script);
  o.err = Stdio::pipe;
  vel::BoundedRunOptions options;
  options.stdout_limit = out_limit;
  options.stderr_limit = err_limit;
  options.drain = drain;
  return vel::run_bounded(o, options, ctx);
}

// The first number the file at `path` holds, once the script has written it whole.
pid_t pid_in(const std::string& path) {
  for (int i = 0; i < 3000; ++i) {
    std::ifstream f(path);
    std::string line;
    if (std::getline(f, line) && !line.empty() && f.good()) return std::stoi(line);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

TEST(BoundedRun, LimitsAreExactOnEitherStream) {
  struct Case {
    const char* script;
    vel::RunEnd end;
    size_t out_size, err_size;
  } cases[] = {
      {"head -c 1000 /dev/zero; head -c 100 /dev/zero >&2", vel::RunEnd::exited, 1000, 100},
      {"head -c 1001 /dev/zero; head -c 100 /dev/zero >&2", vel::RunEnd::over_limit, 1001, 0},
      {"head -c 101 /dev/zero >&2; head -c 10 /dev/zero", vel::RunEnd::over_limit, 0, 101},
      // Far more than a pipe holds: the run ends as soon as the limit is passed, not at the child's end.
      {"head -c 100000000 /dev/zero", vel::RunEnd::over_limit, 1001, 0},
      {"printf 12345; printf ab >&2; exit 3", vel::RunEnd::exited, 5, 2},
  };
  for (const auto& c : cases) {
    const vel::BoundedRun r = bounded(c.script, 1000, 100, Context::background());
    EXPECT_EQ(r.end, c.end) << c.script;
    if (c.end == vel::RunEnd::over_limit) {
      EXPECT_TRUE(r.out.size() == 1001 || r.err.size() == 101) << c.script;
    } else {
      EXPECT_EQ(r.out.size(), c.out_size) << c.script;
      EXPECT_EQ(r.err.size(), c.err_size) << c.script;
    }
  }
  EXPECT_EQ(WEXITSTATUS(bounded("printf 12345; exit 3", 10, 10, nullptr).status), 3);
}

TEST(BoundedRun, EveryWayOutKillsTheWholeGroup) {
  char dir_template[] = "/tmp/bounded-run-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  struct Case {
    const char* name;
    std::string script;
    vel::RunEnd end;
  } cases[] = {
      // Success: a child left behind without the output is killed too.
      {"ok", "sleep 30 >/dev/null 2>&1 & echo $! > DIR/ok.tmp; mv DIR/ok.tmp DIR/ok; echo done", vel::RunEnd::exited},
      // The output held open by a child after the leader exited: the drain time ends it.
      {"open", "sleep 30 & echo $! > DIR/open.tmp; mv DIR/open.tmp DIR/open; echo done", vel::RunEnd::left_open},
      // Over the limit while a child runs on.
      {"over", "sleep 30 & echo $! > DIR/over.tmp; mv DIR/over.tmp DIR/over; head -c 5000 /dev/zero; wait",
       vel::RunEnd::over_limit},
      // Cancelled while everything still runs (once the child it started is known).
      {"late", "sleep 30 & echo $! > DIR/late.tmp; mv DIR/late.tmp DIR/late; wait", vel::RunEnd::cancelled},
  };
  for (auto& c : cases) {
    std::string script = c.script;
    for (size_t at; (at = script.find("DIR")) != std::string::npos;) script.replace(at, 3, dir);
    const auto ctx = Context::with_cancel(Context::background());
    std::thread canceller;
    if (c.end == vel::RunEnd::cancelled) {
      canceller = std::thread([&] {
        pid_in(dir + "/" + c.name);
        ctx->cancel();
      });
    }
    const vel::BoundedRun r = bounded(script, 1000, 1000, ctx, 200ms);
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(r.end, c.end) << c.name;
    const pid_t grandchild = pid_in(dir + "/" + c.name);
    ASSERT_GT(grandchild, 0) << c.name;
    EXPECT_TRUE(ends_soon(grandchild)) << c.name;
  }
  std::filesystem::remove_all(dir);
}

TEST(BoundedRun, HooksSeeTheGroupWhileItIsTheChilds) {
  SpawnOptions o = shell("exit 0");
  vel::BoundedRunOptions options;
  pid_t group = 0;
  char state_before_reap = '?';
  options.on_started = [&](pid_t g) { group = g; };
  options.before_reap = [&] {
    std::ifstream stat("/proc/" + std::to_string(group) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size()) state_before_reap = line[paren + 2];
  };
  const vel::BoundedRun r = vel::run_bounded(o, options, nullptr);
  EXPECT_EQ(r.end, vel::RunEnd::exited);
  EXPECT_GT(group, 0);
  EXPECT_EQ(state_before_reap, 'Z');  // exited, not yet reaped: the id is still the child's

  // Nothing starts for a context that has already ended, nor for a program that does not exist.
  auto ended = Context::with_cancel(Context::background());
  ended->cancel();
  group = 0;
  EXPECT_EQ(vel::run_bounded(o, options, ended).end, vel::RunEnd::cancelled);
  EXPECT_EQ(group, 0);
  o.program = "/nonexistent/program";
  const vel::BoundedRun missing = vel::run_bounded(o, options, nullptr);
  EXPECT_EQ(missing.end, vel::RunEnd::not_started);
  EXPECT_EQ(missing.start_error, ENOENT);
}
