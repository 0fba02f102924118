/*
 * Pins down the extractor's argument list and target URL, then runs real /bin/sh scripts through
 * runBounded to check its limits. The scripts write their process ids into a scratch directory
 * made by the fixture. After the run a test reads an id back and asks /proc whether that process
 * is gone, and the measured time shows that a kill, not a script's own 30-second sleep, ended the
 * run.
 */
#include "resolve/extractor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace mvw {
namespace {

using namespace std::chrono_literals;

TEST(ExtractorArgs, ExactList) {
  // The comparison covers order as well as content; the runtime pair goes in front, so the same
  // tail must follow from index 2.
  std::vector<std::string> tail = {"--ignore-config", "--no-playlist", "--no-progress", "--no-warnings",
                                   "--socket-timeout", "3", "--retries", "0", "--extractor-retries", "0",
                                   "--skip-download", "--dump-single-json", "https://page.example/v"};
  EXPECT_EQ(extractorArgs("", "https://page.example/v"), tail);
  auto with = extractorArgs("bin/tg5040/vel-mv-qjs", "https://page.example/v");
  ASSERT_EQ(with.size(), tail.size() + 2);
  EXPECT_EQ(with[0], "--js-runtimes");
  EXPECT_EQ(with[1], "quickjs:bin/tg5040/vel-mv-qjs");
  EXPECT_EQ(std::vector<std::string>(with.begin() + 2, with.end()), tail);
}

TEST(ExtractorTarget, YouTubeSourcesBecomeTheBareWatchLink) {
  const std::string watch = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
  // The playlist and start time are dropped, leaving the video id alone.
  EXPECT_EQ(extractorTarget("https://www.youtube.com/watch?v=dQw4w9WgXcQ&list=PL1&t=42s"), watch);
  EXPECT_EQ(extractorTarget("https://youtu.be/dQw4w9WgXcQ?t=3"), watch);
  EXPECT_EQ(extractorTarget("youtube:dQw4w9WgXcQ"), watch);
  EXPECT_EQ(extractorTarget("https://page.example/watch/1"), "https://page.example/watch/1");
}

// Polls for about 2 s (200 tries, 10 ms apart), because a killed process does not vanish at once.
// A zombie counts as gone: it is dead and just waits for its parent to collect it.
bool gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name stands in parentheses and may itself hold spaces or ')', so the state
    // letter is found from the last ')': in "12 (sh) Z" that is index 6 and the state is at 8.
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct RunResult {
  Error err;
  std::string out;
  vel::Clock::duration took;
};

RunResult run(const std::string& script, vel::ContextPtr ctx, size_t limit = kMetadataLimit) {
  RunResult r;
  auto t0 = vel::Clock::now();
  r.err = runBounded(ctx, "/bin/sh", {"-c", script}, limit, r.out);
  r.took = vel::Clock::now() - t0;
  return r;
}

class RunBounded : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory.
    dir = ::testing::TempDir() + "/extractor-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Gives 0 when the file is missing or holds no number.
  pid_t readPid(const std::string& name) {
    std::ifstream f(dir + "/" + name);
    pid_t pid = 0;
    f >> pid;
    return pid;
  }
  std::string dir;
};

TEST_F(RunBounded, OutputAndExitStatus) {
  RunResult ok = run("printf '{\"id\":\"x\"}'", vel::Context::background());
  EXPECT_FALSE(ok.err) << ok.err.text();
  EXPECT_EQ(ok.out, "{\"id\":\"x\"}");
  // Three ways to fail: a non-zero exit, death by a signal, and a program the shell cannot start.
  EXPECT_TRUE(run("echo hi; exit 3", vel::Context::background()).err);
  EXPECT_TRUE(run("kill -9 $$", vel::Context::background()).err);
  EXPECT_TRUE(run("exec /nonexistent/program", vel::Context::background()).err);
}

TEST_F(RunBounded, CapIsExact) {
  EXPECT_FALSE(run("head -c 1000 /dev/zero", vel::Context::background(), 1000).err);
  RunResult over = run("head -c 1001 /dev/zero", vel::Context::background(), 1000);
  EXPECT_EQ(over.err.text(), "Metadata exceeded limit");
  EXPECT_EQ(kMetadataLimit, 6291456u);
}

TEST_F(RunBounded, TimeLimitKillsTheWholeGroup) {
  auto ctx = vel::Context::with_timeout(vel::Context::background(), 300ms);
  // The background sleep and the shell share the run's group; the second sleep keeps the shell
  // alive past the 300 ms limit.
  RunResult r = run("sleep 30 & echo $! > " + dir + "/child; echo $$ > " + dir + "/leader; sleep 30", ctx);
  EXPECT_EQ(r.err.cause(), Error::Cause::deadline);
  EXPECT_LT(r.took, 2s);
  EXPECT_TRUE(gone(readPid("leader")));
  EXPECT_TRUE(gone(readPid("child")));
}

TEST_F(RunBounded, CancelKillsAtOnce) {
  auto ctx = vel::Context::with_cancel(vel::Context::background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx->cancel();
  });
  RunResult r = run("echo $$ > " + dir + "/leader; sleep 30", ctx);
  canceller.join();
  EXPECT_EQ(r.err.cause(), Error::Cause::cancelled);
  EXPECT_LT(r.took, 1s);
  EXPECT_TRUE(gone(readPid("leader")));
}

TEST_F(RunBounded, OutputHeldOpenAfterExitFailsAfterTheDrain) {
  // The shell exits at once, but the background sleep inherited its output and holds the pipe
  // open, so the run lasts until the 500 ms drain is over.
  RunResult r = run("sleep 30 & echo $! > " + dir + "/child; echo '{}'", vel::Context::background());
  EXPECT_TRUE(r.err);
  // Slightly under 500 ms, to leave room for timer differences.
  EXPECT_GE(r.took, 450ms);
  EXPECT_LT(r.took, 2s);
  EXPECT_TRUE(gone(readPid("child")));
}

TEST_F(RunBounded, TheEndStepsKillARunWhoseLookupHasNotSeenItsEnd) {
  // The run's context never ends: its own thread would never kill it.
  RunResult r;
  std::thread lookup([&] {
    // The id is written under another name and then moved, so the loop below cannot find the file
    // while it is still empty.
    r = run("sleep 30 & echo $! > " + dir + "/child.tmp; mv " + dir + "/child.tmp " + dir + "/child; sleep 30",
            vel::Context::background());
  });
  for (int i = 0; i < 3000 && !std::filesystem::exists(dir + "/child"); ++i) std::this_thread::sleep_for(10ms);
  const pid_t child = readPid("child");
  ASSERT_GT(child, 0);
  endExtractorRuns(500ms);
  EXPECT_TRUE(gone(child));
  // The lookup thread writes r, so it must be joined before r is read.
  lookup.join();
  EXPECT_TRUE(r.err);
}

TEST_F(RunBounded, ARunWhoseLookupHasEndedStartsNothing) {
  auto ctx = vel::Context::with_cancel(vel::Context::background());
  ctx->cancel();
  RunResult r = run("echo $$ > " + dir + "/leader", ctx);
  EXPECT_EQ(r.err.cause(), Error::Cause::cancelled);
  // The script's first act is to write this file, so its absence shows that the shell never ran.
  EXPECT_FALSE(std::filesystem::exists(dir + "/leader"));
}

}  // namespace
}  // namespace mvw
