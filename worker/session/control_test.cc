#include "session/control.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "protocol/worker.h"
#include "session/player_input.h"

#include <gtest/gtest.h>

namespace mvw {
namespace {

using std::chrono::milliseconds;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream got;
  got << in.rdbuf();
  return got.str();
}

// Everything readable on `fd` now.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

command steering(const std::string& name, int64_t request = 9) {
  command c;
  c.Cmd = name;
  c.Request = request;
  return c;
}

// A worker whose events go into a non-blocking pipe, with a session in a directory of the test.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(events, O_CLOEXEC | O_NONBLOCK), 0);
    char tmpl[] = "/tmp/control-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    w = std::make_unique<worker>(root, events[1]);
    s = newSession();
  }
  void TearDown() override {
    w->stop();
    std::filesystem::remove_all(root);
    close(events[0]);
    close(events[1]);
  }
  std::shared_ptr<session> newSession() {
    auto made = std::make_shared<session>();
    made->dir = root + "/session-" + std::to_string(++sessions);
    std::filesystem::create_directory(made->dir);
    made->volume = 50;
    made->x = 64, made->y = 80, made->w = 896, made->h = 504;
    made->cancel = [raw = made.get()] { raw->done.give(); };
    std::lock_guard<std::mutex> lock(w->mu);
    w->session = made;
    return made;
  }
  // Gives the session a player input: a non-blocking pipe whose read end the test keeps.
  void withInput() {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    input.reset(p[0]);
    std::lock_guard<std::mutex> lock(w->mu);
    s->input.reset(p[1]);
  }
  void onEstimatedClock() {
    std::lock_guard<std::mutex> lock(w->mu);
    s->fallback = true;
    s->clockAt = vel::Clock::now();
  }
  std::string control() { return readFile(s->dir + "/control"); }
  std::vector<nlohmann::json> sent() {
    std::vector<nlohmann::json> out;
    std::istringstream lines(drain(events[0]));
    for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  int events[2];
  std::string root;
  int sessions = 0;
  std::unique_ptr<worker> w;
  std::shared_ptr<session> s;
  vel::OwnedFd input;
};

TEST_F(ControlTest, EachCommandWritesTheWholeStateAsANewLine) {
  auto layout = steering("layout");
  layout.X = 10, layout.Y = 20, layout.W = -300, layout.H = 400;  // written unchanged, even negative
  auto volume = steering("volume");
  volume.Volume = 77;
  auto seek = steering("seek");
  seek.Position = 42000;
  const std::pair<command, const char*> cases[] = {
      {steering("pause"), "1 state 1 50 64 80 896 504 0 0 0\n"},
      {steering("hide"), "2 state 1 50 64 80 896 504 0 0 1\n"},
      {volume, "3 state 1 77 64 80 896 504 0 0 1\n"},
      {layout, "4 state 1 77 10 20 -300 400 0 0 1\n"},
      {seek, "5 state 1 77 10 20 -300 400 1 42000 1\n"},
      {steering("resume"), "6 state 0 77 10 20 -300 400 1 42000 1\n"},
      {steering("show"), "7 state 0 77 10 20 -300 400 1 42000 0\n"},
      {seek, "8 state 0 77 10 20 -300 400 2 42000 0\n"},
  };
  for (const auto& [c, line] : cases) {
    ASSERT_FALSE(w->control(c)) << c.Cmd;
    EXPECT_EQ(control(), line) << c.Cmd;
  }
  EXPECT_FALSE(std::filesystem::exists(s->dir + "/control.tmp"));
  EXPECT_TRUE(sent().empty());

  // A second session goes on counting; its own fields start over.
  w->stop();
  s = newSession();
  ASSERT_FALSE(w->control(steering("show")));
  EXPECT_EQ(control(), "9 state 0 50 64 80 896 504 0 0 0\n");
}

TEST_F(ControlTest, WithoutASessionOrItsDirectory) {
  w->stop();
  const Error none = w->control(steering("pause"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none.text(), "No active MV");

  // A session that ended by itself stays current without its directory: the file error comes back.
  s = newSession();
  std::filesystem::remove_all(s->dir);
  const Error gone = w->control(steering("pause"));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone.text(), "open " + s->dir + "/control.tmp: no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(s->dir));
}

TEST_F(ControlTest, EstimatedClockSessionsAlsoSteerThePlayersInput) {
  withInput();
  onEstimatedClock();
  auto volume = steering("volume");
  volume.Volume = 55;
  auto layout = steering("layout");
  layout.W = 100;
  const std::pair<command, const char*> cases[] = {
      {volume, "set volume:22\n"},
      {steering("pause"), "pause\n"},
      {steering("resume"), "play\n"},
      {layout, ""},
      {steering("hide"), ""},
  };
  for (const auto& [c, line] : cases) {
    ASSERT_FALSE(w->control(c)) << c.Cmd;
    EXPECT_EQ(drain(input.get()), line) << c.Cmd;
  }
  EXPECT_EQ(control(), "5 state 0 55 0 0 100 0 0 0 1\n");

  // No seek: only a notice; the line, the seek count and the clock stay as they are.
  auto seek = steering("seek", 31);
  seek.Position = 9000;
  ASSERT_FALSE(w->control(seek));
  EXPECT_EQ(control(), "5 state 0 55 0 0 100 0 0 0 1\n");
  EXPECT_EQ(s->seekSeq, 0);
  const auto got = sent();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], nlohmann::json::parse(R"({"event":"notice","message":"This CedarX exposes no native seek for this stream","request":31})"));
  EXPECT_EQ(drain(input.get()), "");
}

TEST_F(ControlTest, EstimatedClockStopsWhilePaused) {
  onEstimatedClock();
  const auto t = vel::Clock::now();
  {
    std::lock_guard<std::mutex> lock(w->mu);
    s->clockAt = t - milliseconds(3000);  // it has run for 3 s
  }
  ASSERT_FALSE(w->control(steering("pause")));
  int64_t atPause;
  {
    std::lock_guard<std::mutex> lock(w->mu);
    atPause = s->clockBase;
    EXPECT_GE(atPause, 3000);
    EXPECT_LT(atPause, 3500);
    s->clockAt -= milliseconds(10000);  // a 10 s pause
  }
  ASSERT_FALSE(w->control(steering("pause")));  // a second pause does not count the pause
  ASSERT_FALSE(w->control(steering("resume")));
  std::lock_guard<std::mutex> lock(w->mu);
  EXPECT_EQ(s->clockBase, atPause);
  EXPECT_FALSE(s->paused);
}

TEST_F(ControlTest, ASlowOrGonePlayerInputNeverHoldsUpOrEndsTheWorker) {
  withInput();
  onEstimatedClock();
  // Fill the pipe: the player reads nothing.
  const std::string block(4096, 'x');
  while (write(s->input.get(), block.data(), block.size()) > 0) {
  }
  const auto before = vel::Clock::now();
  ASSERT_FALSE(w->control(steering("pause")));
  const auto took = vel::Clock::now() - before;
  EXPECT_GE(took, milliseconds(90));
  EXPECT_LT(took, milliseconds(1000));
  EXPECT_EQ(control(), "1 state 1 50 64 80 896 504 0 0 0\n");
  // The limit does not carry over: once the player reads again, the next line goes through.
  drain(input.get());
  ASSERT_FALSE(w->control(steering("resume")));
  EXPECT_EQ(drain(input.get()), "play\n");

  // A player that is gone: the write fails, SIGPIPE (at its default action) ends nothing.
  struct sigaction dfl = {}, old = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  input.reset();
  ASSERT_FALSE(w->control(steering("pause")));
  EXPECT_EQ(control(), "3 state 1 50 64 80 896 504 0 0 0\n");
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(ControlTest, SplitStreamSeekStartsTheSessionAgain) {
  s->choice.DASH = true;
  s->start.Output = "speaker";
  auto pause = steering("pause");
  ASSERT_FALSE(w->control(pause));
  auto seek = steering("seek", 40);
  seek.Position = 60000;
  // Without the player files here the new start fails, but only after the old session was stopped.
  ASSERT_FALSE(w->control(seek));
  EXPECT_TRUE(s->done.waitFor(milliseconds(0)));
  {
    std::lock_guard<std::mutex> lock(w->mu);
    EXPECT_EQ(w->session, nullptr);
  }
  const auto got = sent();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["message"], "CedarX tplayerdemo / MV shim unavailable on this ROM");
  EXPECT_EQ(got[0]["request"], 40);
}

TEST(PlayerVolume, ScaledToTheStockPlayerWithoutClamping) {
  const std::pair<int64_t, int64_t> cases[] = {
      {100, 40}, {55, 22}, {1, 0}, {0, 0}, {50, 20}, {150, 60}, {-5, -1},
      {std::numeric_limits<int64_t>::max(), 3689348814741910323},  // computed wide, never overflowing
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(playerVolume(in), want) << in;
}

TEST(PlayerInput, WritesWithinItsLimit) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  EXPECT_TRUE(writePlayerInput(p[1], "quit\n", milliseconds(100)));
  EXPECT_EQ(drain(p[0]), "quit\n");
  EXPECT_FALSE(writePlayerInput(-1, "quit\n", milliseconds(100)));
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace mvw
