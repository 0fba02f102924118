#include "child_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using vel::CaptureStream;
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
  CaptureStream out{child.stdout_pipe.get(), 1 << 20, {}};
  vel::capture_streams({&out}, Context::with_timeout(Context::background(), 10s));
  return out.data;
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
  std::string line;
  char c;
  while (read(r.child.stdout_pipe.get(), &c, 1) == 1 && c != '\n') line += c;
  pid_t grandchild = std::stoi(line);
  EXPECT_EQ(getpgid(grandchild), leader);
  EXPECT_FALSE(r.child.poll_exit().has_value());

  r.child.kill_group(SIGKILL);
  int status = r.child.wait_exit();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // Exited but not reaped: the pid, and so the group id, is still ours.
  EXPECT_TRUE(r.child.running());
  EXPECT_EQ(r.child.poll_exit(), status);
  EXPECT_EQ(r.child.reap(), status);
  for (int i = 0; i < 200 && process_alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process_alive(grandchild));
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
    std::string line;
    char c;
    while (read(r.child.stdout_pipe.get(), &c, 1) == 1 && c != '\n') line += c;
    grandchild = std::stoi(line);
  }
  for (int i = 0; i < 200 && process_alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process_alive(grandchild));
}

TEST(Capture, StopsAtCapsAndOnCancel) {
  auto o = shell("head -c 100000 /dev/zero; printf err >&2");
  o.err = Stdio::pipe;
  auto r = vel::spawn(o);
  ASSERT_EQ(r.error, 0);
  CaptureStream out{r.child.stdout_pipe.get(), 1000, {}};
  CaptureStream err{r.child.stderr_pipe.get(), 100, {}};
  // stdout is capped while the writer still has most of its data to write: stderr never sees its end
  // of file before the writer is killed, so this run ends by the deadline.
  auto end = vel::capture_streams({&out, &err}, Context::with_timeout(Context::background(), 300ms));
  EXPECT_TRUE(out.at_cap);
  EXPECT_EQ(out.data.size(), 1000u);
  EXPECT_EQ(end, vel::CaptureEnd::cancelled);
  r.child.kill_and_reap();

  auto small = shell("printf 12345; printf ab >&2");
  small.err = Stdio::pipe;
  auto r2 = vel::spawn(small);
  ASSERT_EQ(r2.error, 0);
  CaptureStream out2{r2.child.stdout_pipe.get(), 5, {}};
  CaptureStream err2{r2.child.stderr_pipe.get(), 3, {}};
  EXPECT_EQ(vel::capture_streams({&out2, &err2}, nullptr), vel::CaptureEnd::finished);
  EXPECT_EQ(out2.data, "12345");
  EXPECT_TRUE(out2.at_cap);  // exactly the cap is reached: the caller decides what that means
  EXPECT_EQ(err2.data, "ab");
  EXPECT_TRUE(err2.eof);
  EXPECT_EQ(r2.child.reap(), 0);
}
