/*
 * Drives the feed over loopback HTTP with a shell script standing in for the bridge and an
 * upstream that only returns errors. The fixture writes the script, `start` opens a feed and
 * splits its URL into port and path, and `openStream` takes the single-use stream and returns the
 * script's pid, which `gone` then watches. `start` must therefore run before `onFeed` or
 * `openStream`. The tests cover the refusals, the start argument, the ways a bridge ends, and the
 * two failures of a bridge that is not there.
 */
#include "feed/feed.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "session/loopback_client_test_util.h"
#include "session/relay.h"

namespace mvw {
namespace {

using testutil::connectTo;
using testutil::exchange;
using testutil::readAll;
using testutil::sendText;

// A scripted bridge: prints its argument, its pid and whether descriptors 3 and 4 are sockets, then
// waits (as a bridge waits on its inputs) until it is killed.
class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/feed-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    bridge = dir + "/bridge";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is run. `exec` keeps the shell's pid, so the pid printed first is still that of the
    // process waiting in `sleep`.
    std::ofstream(bridge) << "#!/bin/sh\n"
                              "echo \"arg=$1 pid=$$\"\n"
                              "[ \"$(readlink /proc/$$/fd/3 | cut -c1-7)\" = socket: ] && echo in3\n"
                              "[ \"$(readlink /proc/$$/fd/4 | cut -c1-7)\" = socket: ] && echo in4\n"
                              "exec sleep 60\n";
    ::chmod(bridge.c_str(), 0755);
    chosen.DASH = true;
    chosen.Video.URL = "https://cdn.vel.test/v.mp4";
    chosen.Audio.URL = "https://cdn.vel.test/a.mp4";
  }
  // If mkdtemp failed, `dir` is empty and the command removes nothing.
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

  void start(int64_t startMs) {
    auto none = [](const vel::ContextPtr&, const format&) -> UpstreamGet {
      // The script sends no request on its channels, so the server threads just wait and this
      // error is not reached.
      return [](int64_t, std::unique_ptr<UpstreamBody>&) { return Error("offline"); };
    };
    std::string secret;
    ASSERT_FALSE(startFeed(nullptr, bridge, none, startMs, chosen, feedUrl, stopFeed, &secret));
    ASSERT_EQ(feedUrl.substr(0, 17), "http://127.0.0.1:");
    ASSERT_EQ(feedUrl.substr(feedUrl.size() - 6), "/mv.ts");
    const size_t slash = feedUrl.find('/', 17);
    feedPort = static_cast<uint16_t>(std::stoi(feedUrl.substr(17, slash - 17)));
    feedPath = feedUrl.substr(slash);
    // "/" + the relay token (the base name of TMPDIR, then the secret) + "/mv.ts".
    ASSERT_EQ(secret.size(), kTokenSecretLength);
    ASSERT_EQ(feedPath, "/" + tokenPath(relayToken(std::getenv("TMPDIR"), secret)) + "/mv.ts");
  }

  // `request` with "PATH" replaced by the feed's path.
  std::string onFeed(std::string request) const {
    // Only the first "PATH" is replaced and what follows it stays, so "PATHx" becomes the real
    // path with one letter too many.
    const size_t p = request.find("PATH");
    if (p != std::string::npos) request.replace(p, 4, feedPath);
    return request;
  }

  // Reads the stream's head and the bridge's first lines; returns the bridge's pid.
  pid_t openStream(int fd, const std::string& extraHeader = "") {
    // `extraHeader` must bring its own line end, because only the blank line that closes the head
    // is added here. The query shows that it takes no part in the path comparison.
    sendText(fd, onFeed("GET PATH?t=1 HTTP/1.1\r\nHost: x\r\n") + extraHeader + "\r\n");
    std::string got;
    // The head and the script's lines may come in pieces, so reading goes on until "in4", the last
    // line the script prints, or until the tries run out.
    for (int i = 0; i < 50 && got.find("in4\n") == std::string::npos; ++i) got += readAll(fd, 4096, 100);
    EXPECT_EQ(got.substr(0, 17), "HTTP/1.1 200 OK\r\n") << got;
    EXPECT_NE(got.find("Content-Type: video/mp2t\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("Cache-Control: no-store\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("Content-Length"), std::string::npos) << got;
    EXPECT_NE(got.find("in3\nin4\n"), std::string::npos) << got;
    size_t at = got.find("pid=");
    // Callers must check for -1 before using the pid, since `kill` takes -1 to mean a whole set of
    // processes.
    return at == std::string::npos ? -1 : static_cast<pid_t>(std::atoi(got.c_str() + at + 4));
  }

  static bool gone(pid_t pid) {
    for (int i = 0; i < 300; ++i) {
      // Signal 0 only asks whether the process exists. A killed but unreaped child still exists,
      // so success also shows that the feed reaped the bridge. The wait is at most about 300 x 10
      // ms, or 3 seconds.
      if (::kill(pid, 0) != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string dir, bridge, feedUrl, feedPath;
  choice chosen;
  // Set by `start`; each test calls it itself, as TearDown does not.
  std::function<void()> stopFeed;
  uint16_t feedPort = 0;
};

TEST_F(FeedTest, RefusalsLeaveTheStreamAndTheFirstGetTakesIt) {
  start(-1500);
  struct Case {
    const char* request;
    const char* status;
    const char* body;
  } cases[] = {
      {"HEAD PATH HTTP/1.1\r\n\r\n", "404", ""},
      {"POST PATH HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "404", "404 page not found\n"},
      {"GET /other.ts HTTP/1.1\r\n\r\n", "404", "404 page not found\n"},
      // Without the token there is no stream to take.
      {"GET /mv.ts HTTP/1.1\r\n\r\n", "404", "404 page not found\n"},
      {"GET /tmp/mv.ts HTTP/1.1\r\n\r\n", "404", "404 page not found\n"},
      {"GET PATHx HTTP/1.1\r\n\r\n", "404", "404 page not found\n"},
      {"GET PATH HTTP/1.1\r\nRange: bytes=100-\r\n\r\n", "416", "Use restart-at-time for live DASH seeking\n"},
      {"GET PATH HTTP/1.1\r\nRange: bytes=0-100\r\n\r\n", "416", "Use restart-at-time for live DASH seeking\n"},
  };
  // These run before the stream is opened because a refusal must not set the once-flag; the 200
  // that follows proves it.
  for (const auto& c : cases) {
    std::string r = testutil::exchange(feedPort, onFeed(c.request));
    EXPECT_EQ(r.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.request << r;
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), c.body) << c.request;
  }
  int fd = connectTo(feedPort);
  pid_t pid = openStream(fd, "Range: bytes=0-\r\n");
  ASSERT_GT(pid, 0);
  std::string r = testutil::exchange(feedPort, onFeed("GET PATH HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 409");
  EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "Stream already opened\n");
  // Stopping the feed kills the bridge, ends the stream and closes the port.
  stopFeed();
  EXPECT_TRUE(gone(pid));
  // "in4" was the script's last output and has been read, so nothing may follow it, not even an
  // error text.
  EXPECT_EQ(readAll(fd, 4096, 2000), "");
  ::close(fd);
  EXPECT_LT(connectTo(feedPort), 0);
  stopFeed();  // a second stop is harmless
}

TEST_F(FeedTest, StartPositionIsTheOnlyArgument) {
  start(83000);
  int fd = connectTo(feedPort);
  sendText(fd, onFeed("GET PATH HTTP/1.1\r\n\r\n"));
  std::string got;
  for (int i = 0; i < 50 && got.find("in4\n") == std::string::npos; ++i) got += readAll(fd, 4096, 100);
  // Matching through " pid=" pins the end of the number, so 830001 would not pass.
  EXPECT_NE(got.find("arg=83000 pid="), std::string::npos) << got;
  ::close(fd);
  stopFeed();
}

TEST_F(FeedTest, PlayerHangUpKillsTheBridge) {
  start(0);
  int fd = connectTo(feedPort);
  pid_t pid = openStream(fd);
  ASSERT_GT(pid, 0);
  ::close(fd);
  // The feed has not been stopped yet, so only the hang-up can have ended the bridge.
  EXPECT_TRUE(gone(pid));
  // The stream stays taken.
  std::string r = testutil::exchange(feedPort, onFeed("GET PATH HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 409");
  stopFeed();
}

TEST_F(FeedTest, MissingBridgeProgram) {
  start(0);
  stopFeed();
  std::string url;
  std::function<void()> stop;
  auto none = [](const vel::ContextPtr&, const format&) -> UpstreamGet { return nullptr; };
  // Starting succeeds because the program is first needed when a request arrives. The null
  // upstream is not called: with no bridge running, nothing asks for bytes before the clean-up
  // shuts the channels down.
  ASSERT_FALSE(startFeed(nullptr, dir + "/absent", none, 0, chosen, url, stop));
  const size_t slash = url.find('/', 17);
  uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(17, slash - 17)));
  std::string r = testutil::exchange(port, "GET " + url.substr(slash) + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 500");
  EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "remux\n");
  stop();
}

TEST_F(FeedTest, StartRemuxWithoutTheBridgeFails) {
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  HttpClient client;
  std::string url;
  std::function<void()> stop;
  Error err = startRemux(nullptr, client, 0, chosen, url, stop);
  // The working directory belongs to the whole process, so it is restored before the skip or a
  // failed check can end the test.
  ASSERT_EQ(::chdir(old), 0);
  if (::access("/usr/bin/vel-mv-remux.elf", X_OK) == 0) GTEST_SKIP() << "a bridge is installed";
  EXPECT_EQ(err.text(), "Native stream-copy bridge is missing");
  // The failure comes before `startFeed` is called, so `stop` is still empty.
  EXPECT_FALSE(stop);
}

}  // namespace
}  // namespace mvw
