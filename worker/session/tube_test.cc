// The tube hand-over through `start`, without network: relays open and close on loopback, and their
// 404 answers need no upstream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "protocol/worker.h"
#include "session/loopback_client_test_util.h"

namespace mvw {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Drives a real worker through `start` and reads back what it sends. The worker writes its events
// into a pipe; a reader thread splits them into lines and parses them, and a test takes them in
// order with next(). The root is a fresh directory, so whatever tubeDirs() finds there was put
// there during the test.
class TubeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tube-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    w = std::make_unique<worker>(root, fds[1]);
    // The tests send a relay only requests it answers with 404 before it calls the client, so no
    // upstream is contacted.
    w->client = std::make_unique<HttpClient>("/nonexistent.pem");
    reader = std::thread([this] {
      std::string pending;
      char buf[4096];
      ssize_t n;
      // A read may end in the middle of a line, so the unfinished tail stays in `pending` until
      // the rest arrives. The loop ends when the write end is closed.
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          std::lock_guard<std::mutex> lock(mu);
          lines.push_back(json::parse(pending.substr(0, nl)));
          pending.erase(0, nl + 1);
        }
      }
    });
  }
  void TearDown() override {
    // The order matters: stop() waits for the session's task, which writes to the pipe, so the
    // write end may be closed only afterwards.
    w->stop();
    ::close(fds[1]);
    // Returns because closing the write end made read() give 0; the read end must stay open until
    // then.
    reader.join();
    ::close(fds[0]);
    fs::remove_all(root);
  }
  // The next event (waiting up to `tries` times 10 ms); null when none came.
  json next(int tries = 300) {
    // The default of 300 tries waits about 3 seconds. The lock is released before each sleep, so
    // the reader can add lines meanwhile.
    for (int i = 0; i < tries; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (seen < lines.size()) return lines[seen++];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }
  // Puts the choice where worker::start looks for it, so no lookup has to run.
  void prepare(const choice& c) {
    std::lock_guard<std::mutex> lock(w->mu);
    w->prepared = std::make_unique<choice>(c);
  }
  // With the engine "tube", start() branches to startTube before it checks for the player
  // binaries.
  command startCmd(int64_t request, const std::string& output) {
    command c;
    c.Cmd = "start";
    c.Engine = "tube";
    c.Output = output;
    c.Request = request;
    return c;
  }
  std::vector<fs::path> tubeDirs() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path());
    return out;
  }
  static uint16_t portOf(const std::string& url) {
    return static_cast<uint16_t>(std::stoi(url.substr(17, url.find('/', 17) - 17)));
  }

  std::string root;
  // The reader thread reads from fds[0]; the worker writes to fds[1].
  int fds[2];
  std::unique_ptr<worker> w;
  std::thread reader;
  std::mutex mu;
  std::vector<json> lines;  // guarded by mu
  size_t seen = 0;
};

// The two sizes differ, so a mix-up of video and sound in the event would show.
choice splitChoice() {
  choice c;
  c.DASH = true;
  c.Height = 720;
  c.Duration = 213000;
  c.Video.URL = "https://cdn.vel.test/v.mp4";
  c.Video.FPS = 29.97;
  c.Video.Size = 1234567;
  c.Audio.URL = "https://cdn.vel.test/a.mp4";
  c.Audio.Size = 345678;
  return c;
}

// The output is checked before stop() runs, so the second start works without another prepare().
TEST_F(TubeTest, RefusedOutputKeepsThePreparedVideo) {
  prepare(splitChoice());
  w->start(startCmd(7, "hdmi"));
  json ev = next();
  EXPECT_EQ(ev["event"], "error");
  EXPECT_EQ(ev["message"], "Unsupported MV audio output");
  EXPECT_EQ(ev["code"], "stream_unavailable");
  EXPECT_EQ(ev["request"], 7);
  {
    std::lock_guard<std::mutex> lock(w->mu);
    EXPECT_TRUE(w->prepared);
  }
  w->start(startCmd(8, "usb"));
  EXPECT_EQ(next()["event"], "streams");
}

TEST_F(TubeTest, SplitChoiceGetsTwoRelaysUntilStop) {
  prepare(splitChoice());
  w->start(startCmd(9, "headphones"));
  json ev = next();
  ASSERT_EQ(ev["event"], "streams") << ev;
  EXPECT_EQ(ev["request"], 9);
  EXPECT_EQ(ev["engine"], "dune-tube");
  EXPECT_EQ(ev["height"], 720);
  EXPECT_EQ(ev["duration_ms"], 213000);
  EXPECT_DOUBLE_EQ(ev["fps"].get<double>(), 29.97);
  EXPECT_EQ(ev["video_size"], 1234567);
  EXPECT_EQ(ev["audio_size"], 345678);
  EXPECT_FALSE(ev.contains("muxed_url"));
  EXPECT_FALSE(ev.contains("local_video"));
  const std::string v = ev["video_url"], a = ev["audio_url"];
  ASSERT_EQ(v.substr(0, 17), "http://127.0.0.1:");
  ASSERT_EQ(a.substr(0, 17), "http://127.0.0.1:");
  // Both listeners are open on the same address at once, so their ports must differ.
  EXPECT_NE(portOf(v), portOf(a));
  {
    std::lock_guard<std::mutex> lock(w->mu);
    EXPECT_FALSE(w->prepared);  // consumed
  }
  auto dirs = tubeDirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0].filename().string().substr(0, 5), "tube-");
  // mkdtemp creates the directory with mode 0700.
  EXPECT_EQ(fs::status(dirs[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  // Both relays answer; a wrong path and a POST get 404.
  for (const std::string& url : {v, a}) {
    std::string path = url.substr(url.find('/', 17));
    // The first request is refused for its path, the second for its method although its path is
    // right.
    std::string r = testutil::exchange(portOf(url), "GET /other HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 404") << r;
    r = testutil::exchange(portOf(url), "POST " + path + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 404") << r;
  }
  // Returns after the task has closed both relays and removed its directory, so the checks below
  // need no waiting.
  w->stop();
  EXPECT_LT(testutil::connectTo(portOf(v)), 0);
  EXPECT_LT(testutil::connectTo(portOf(a)), 0);
  EXPECT_TRUE(tubeDirs().empty());
  // Waits about 0.3 seconds instead of 3, as silence is the expected result.
  EXPECT_TRUE(next(30).is_null());  // nothing else was sent
}

TEST_F(TubeTest, LocalAndMuxedChoices) {
  choice local;
  local.Local = "/mnt/SDCARD/Videos/clip.mp4";
  local.Height = 480;
  local.Duration = 5000;
  local.Video.FPS = 25;
  local.Video.Size = 999;
  prepare(local);
  w->start(startCmd(3, "speaker"));
  json ev = next();
  ASSERT_EQ(ev["event"], "streams") << ev;
  EXPECT_EQ(ev["local_video"], "/mnt/SDCARD/Videos/clip.mp4");
  EXPECT_FALSE(ev.contains("muxed_url") || ev.contains("video_url") || ev.contains("audio_url"));
  EXPECT_EQ(ev["fps"], 25);
  EXPECT_EQ(ev["video_size"], 999);
  EXPECT_EQ(ev["audio_size"], 0);

  choice muxed = splitChoice();
  // The choice still has an audio URL and size, but without DASH both are ignored: one relay is
  // opened, its URL goes out as "muxed_url", and the size of 345678 is reported as 0.
  muxed.DASH = false;
  prepare(muxed);
  w->start(startCmd(4, "speaker"));  // ends the local session first
  ev = next();
  ASSERT_EQ(ev["event"], "streams") << ev;
  EXPECT_EQ(ev["request"], 4);
  EXPECT_EQ(ev["audio_size"], 0);  // no sound stream of its own
  EXPECT_FALSE(ev.contains("video_url") || ev.contains("audio_url") || ev.contains("local_video"));
  EXPECT_EQ(ev["muxed_url"].get<std::string>().substr(0, 17), "http://127.0.0.1:");
  // The local session's directory was removed before the new one was made.
  EXPECT_EQ(tubeDirs().size(), 1u);
}

// This check comes before the engine is looked at, so no session or directory is created.
TEST_F(TubeTest, NoPreparedVideo) {
  w->start(startCmd(5, "speaker"));
  json ev = next();
  EXPECT_EQ(ev["message"], "Prepare a video first");
}

}  // namespace
}  // namespace mvw
