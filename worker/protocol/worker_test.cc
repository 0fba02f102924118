/*
 * Drives a real worker through its methods and through dispatch, and checks the event lines,
 * control files and shared fields that result. Events travel from the worker into a pipe, and a
 * reader thread splits them into lines that the tests parse as JSON. Lookups run on detached
 * threads, so tests that start them first wait for the tasks to end and then collect the events.
 * Three locks are involved: linesMu for the lines, endedMu for the count of ended lookups and the
 * worker's own mu.
 */
#include "protocol/worker.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <set>
#include <thread>
#include <unistd.h>

#include "protocol/dispatch.h"

#include <gtest/gtest.h>

namespace mvw {
namespace {

using nlohmann::json;

// A worker whose events go into a pipe that a reader thread drains into lines.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Close-on-exec keeps the write end out of programs started during a test; an inherited copy
    // would hold the pipe open and the reader would never see its end.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    w = std::make_unique<worker>("/nonexistent-root", fds[1]);
    // Lookup tasks run on detached threads: a test that starts any waits for all of them to end
    // (awaitLookupsEnded) before the worker goes.
    w->testLookupEnd = [this](const command&) {
      std::lock_guard<std::mutex> lock(endedMu);
      ++lookupsEnded;
      // Notified with the lock held: the waiting test cannot go on and destroy the condition
      // variable until this task has released the lock.
      endedCv.notify_all();
    };
    reader = std::thread([this] {
      std::string pending;
      char buf[65536];
      for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        // One read may bring several lines or end in the middle of one; the unfinished rest stays
        // in pending for the next read.
        while ((nl = pending.find('\n')) != std::string::npos) {
          std::lock_guard<std::mutex> lock(linesMu);
          lines.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
        }
      }
    });
  }
  void TearDown() override {
    // The order matters: closing the write end ends the reader's loop, so the join returns, and
    // only then is the descriptor it reads from closed.
    close(fds[1]);
    reader.join();
    close(fds[0]);
  }
  std::vector<json> events() {
    std::lock_guard<std::mutex> lock(linesMu);
    std::vector<json> out;
    // A damaged line makes parse throw, so a test that calls this also checks that each line is
    // valid JSON.
    for (const auto& l : lines) out.push_back(json::parse(l));
    return out;
  }
  // Waits until `count` lines arrived (or a minute passed).
  void awaitLines(size_t count) {
    // 6000 tries 10 ms apart make the minute; the lock is released before each sleep so the reader
    // can add lines.
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard<std::mutex> lock(linesMu);
        if (lines.size() >= count) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Waits until `count` lookup tasks have ended.
  void awaitLookupsEnded(int count) {
    std::unique_lock<std::mutex> lock(endedMu);
    ASSERT_TRUE(endedCv.wait_for(lock, std::chrono::seconds(60), [&] { return lookupsEnded >= count; }))
        << lookupsEnded << " of " << count << " lookups ended";
  }
  // Every event written so far: a marker line is written last and awaited, so nothing written before
  // it can still be on its way through the pipe.
  std::vector<json> eventsSoFar() {
    // The number keeps a second call in the same test from matching an earlier marker. diagnostic
    // locks the worker's mu, so the caller must not hold it.
    const std::string marker = "end of events " + std::to_string(++markers);
    w->diagnostic(marker);
    for (;;) {
      auto got = events();
      // Only the last line is compared, so the loop relies on nothing being written after the
      // marker: lookups have to be over before the call.
      if (!got.empty() && got.back()["event"] == "diagnostic" && got.back()["message"] == marker) {
        got.pop_back();
        return got;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  command cmd(const std::string& name, int64_t request) {
    command c;
    c.Cmd = name;
    c.Request = request;
    return c;
  }

  int fds[2];
  std::mutex endedMu;
  std::condition_variable endedCv;
  int lookupsEnded = 0;  // guarded by endedMu
  int markers = 0;
  std::unique_ptr<worker> w;
  std::thread reader;
  std::mutex linesMu;
  std::vector<std::string> lines;
};

// Each thread repeats its own letter, "a" to "p", so a line mixed from two writers shows up as a
// foreign letter or as broken JSON. Lengths vary from line to line: t = 1 and i = 2 give 100 +
// (997 + 262) % 20000 = 1359 characters.
TEST_F(WorkerTest, ConcurrentEventsNeverInterleave) {
  constexpr int kThreads = 16, kEach = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        // Lines far longer than a pipe's atomic write size.
        w->diagnostic(std::string(static_cast<size_t>(100 + (t * 997 + i * 131) % 20000), char('a' + t)));
      }
    });
  }
  for (auto& t : threads) t.join();
  awaitLines(kThreads * kEach);
  const auto got = events();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& ev : got) {
    const std::string msg = ev["message"];
    ASSERT_FALSE(msg.empty());
    EXPECT_EQ(msg.find_first_not_of(msg[0]), std::string::npos);
  }
}

TEST_F(WorkerTest, FailCarriesCodeSafeMessageAndRequest) {
  w->fail(7, Error("see https://x.example/a"));
  w->fail(8, Error::fromContext(vel::Context::End::deadline));
  awaitLines(2);
  const auto got = events();
  ASSERT_EQ(got.size(), 2u);
  // The raw line is compared, which also fixes the order of the keys and the spacing; the text
  // with the link is replaced by a general message.
  EXPECT_EQ(lines[0],
            R"({"code":"stream_unavailable","event":"error","message":"Network stream failed; retry or choose another video","request":7})");
  EXPECT_EQ(got[1]["code"], "timeout");
  EXPECT_EQ(got[1]["message"], "Network request timed out");
}

TEST_F(WorkerTest, ALaterPrepareSilencesTheEarlierOne) {
  // The first lookup takes a while and then fails; by then a second prepare has cancelled it.
  w->testLookupStart = [](const vel::ContextPtr&, const command& c) {
    // The sleep keeps request 1 running while request 2 is dispatched, so its failure comes when
    // its lookup number is already outdated.
    if (c.Request == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  command a = cmd("prepare", 1);
  a.Source = "/nonexistent/a.mp4";
  command b = cmd("prepare", 2);
  b.Source = "/nonexistent/b.mp4";
  dispatch(*w, a);
  dispatch(*w, b);
  awaitLookupsEnded(2);
  const auto got = eventsSoFar();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["request"], 2);
  EXPECT_EQ(got[0]["message"], "lstat /nonexistent: no such file or directory");
}

// Lookups come 2 ms apart, so an earlier one may be overtaken and stay silent; only the last,
// request 40, must answer. Odd numbers are prepares of a missing file, even ones searches without
// a query or song fields.
TEST_F(WorkerTest, RapidLookupsEachAnswerOnceOrNotAtAll) {
  // Every lookup's context is freed long before its deadline, while the deadline timer waits.
  for (int i = 1; i <= 40; ++i) {
    command c = cmd(i % 2 ? "prepare" : "search", i);
    c.Source = "/nonexistent/v.mp4";
    dispatch(*w, c);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  awaitLookupsEnded(40);
  const auto got = eventsSoFar();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back()["request"], 40);
  std::set<int64_t> seen;
  // insert reports false for a number already in the set, so a second answer to one request fails
  // here.
  for (const auto& ev : got) EXPECT_TRUE(seen.insert(ev["request"].get<int64_t>()).second);
}

TEST_F(WorkerTest, OneVideoUnderThreeNamesSharesACacheEntryPerQuality) {
  choice c;
  c.Title = "cached";
  c.Expires = WallClock::now() + std::chrono::seconds(60);
  const choice stored = w->rememberChoice("youtube:dQw4w9WgXcQ", 720, c);
  EXPECT_EQ(stored.Source, "youtube:dQw4w9WgXcQ");
  auto ctx = vel::Context::background();
  for (const char* source : {"youtube:dQw4w9WgXcQ", "https://youtu.be/dQw4w9WgXcQ",
                             "https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=4"}) {
    choice out;
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means the call succeeded.
    EXPECT_FALSE(w->resolveVideo(ctx, source, 720, true, out)) << source;
    EXPECT_EQ(out.Title, "cached");
    EXPECT_EQ(out.Source, "youtube:dQw4w9WgXcQ");
  }
  // Another quality is another entry; an expired entry is resolved again. (Local keys, so that the
  // resolution that follows a miss needs no network; it fails because the files do not exist.)
  choice out;
  w->rememberChoice("/mnt/SDCARD/no-such-video.mp4", 720, c);
  // The file does not exist, so success here can only come from the cache; the same key at 480
  // misses and fails on the file.
  EXPECT_FALSE(w->resolveVideo(ctx, "/mnt/SDCARD/no-such-video.mp4", 720, true, out));
  EXPECT_TRUE(w->resolveVideo(ctx, "/mnt/SDCARD/no-such-video.mp4", 480, true, out));
  c.Expires = WallClock::now();
  w->rememberChoice("/mnt/SDCARD/expired.mp4", 720, c);
  EXPECT_TRUE(w->resolveVideo(ctx, "/mnt/SDCARD/expired.mp4", 720, true, out));
}

TEST_F(WorkerTest, ControlLinesAreNumberedAcrossSessions) {
  char tmpl[] = "/tmp/worker-control-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  session first, second;
  first.dir = base + "/session-1";
  second.dir = base + "/session-2";
  std::filesystem::create_directory(first.dir);
  std::filesystem::create_directory(second.dir);
  first.volume = 55, first.w = 1024, first.h = 768;
  // writeControl changes the worker's sequence and expects its caller to hold mu.
  std::lock_guard<std::mutex> lock(w->mu);
  EXPECT_FALSE(w->writeControl(first));
  // The fields are the number, "state", paused, volume, x, y, w, h, seekSeq, seekMS and hidden.
  // The next session's line starts with 2 because the count belongs to the worker, not to the
  // session.
  EXPECT_EQ(read(first.dir + "/control"), "1 state 0 55 0 0 1024 768 0 0 0\n");
  second.paused = true, second.hidden = 1, second.seekSeq = 1, second.seekMS = 30000;
  EXPECT_FALSE(w->writeControl(second));
  EXPECT_EQ(read(second.dir + "/control"), "2 state 1 0 0 0 0 0 1 30000 1\n");
  std::filesystem::remove_all(base);
  // A session whose directory is gone: the error names the file, and the count still moved on.
  const Error err = w->writeControl(first);
  EXPECT_EQ(err.text(), "open " + first.dir + "/control.tmp: no such file or directory");
  EXPECT_EQ(w->sequence, 3u);
}

TEST(SearchQuery, TrimmedQueryOrTheSongFields) {
  command c;
  // The last two bytes are a UTF-8 no-break space, so trimming has to cover more than ASCII white
  // space; the space inside the query stays.
  c.Query = " \t song name \xC2\xA0";
  EXPECT_EQ(searchQuery(c), "song name");
  c.Query = "   ";
  c.Artist = " Artist";
  c.Title = "Title ";
  EXPECT_EQ(searchQuery(c), "Artist Title");
  // With both song fields empty the result is empty too, not the lone space that would join them.
  c.Artist = c.Title = "";
  EXPECT_EQ(searchQuery(c), "");
}

TEST_F(WorkerTest, LookupNumbersAndPreparedVideo) {
  {
    std::lock_guard<std::mutex> lock(w->mu);
    w->request = 41;
    w->prepared = std::make_unique<choice>();
  }
  w->cancelLookup();
  {
    std::lock_guard<std::mutex> lock(w->mu);
    EXPECT_EQ(w->request, 42);
    EXPECT_FALSE(w->prepared);
  }
  // Answers carry the request number of the command, not the worker's lookup number, which stands
  // at 42 before this line.
  dispatch(*w, cmd("stop", 9));
  dispatch(*w, cmd("start", 10));
  dispatch(*w, cmd("pause", 11));
  // Command names are case-sensitive: "STOP" is unknown although "stop" was accepted above.
  dispatch(*w, cmd("STOP", 12));
  awaitLines(4);
  EXPECT_EQ(lines[0], R"({"event":"stopped","request":9})");
  EXPECT_EQ(lines[1],
            R"({"code":"stream_unavailable","event":"error","message":"Prepare a video first","request":10})");
  EXPECT_EQ(lines[2], R"({"code":"stream_unavailable","event":"error","message":"No active MV","request":11})");
  EXPECT_EQ(lines[3], R"({"code":"stream_unavailable","event":"error","message":"Unknown command","request":12})");
}

TEST_F(WorkerTest, StopKillsAPlayerThatIgnoresItsEnd) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setpgid(0, 0);
    signal(SIGTERM, SIG_IGN);
    for (;;) pause();
  }
  // Parent and child both set the group, so it exists before its number is used, whichever process
  // runs first.
  setpgid(child, child);
  auto s = std::make_shared<session>();
  s->cancel = [] {};  // the session's task does not react
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->playerGroup = child;
  }
  std::atomic<int> status{-1};
  // Stands in for the session's task: it reaps the player and gives done only after a short delay,
  // so stop has to wait beyond the kill itself.
  std::thread waiter([&] {
    int st = 0;
    waitpid(child, &st, 0);
    status = st;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the task's clean-up
    s->done.give();
  });
  {
    std::lock_guard<std::mutex> lock(w->mu);
    w->session = s;
  }
  const auto began = std::chrono::steady_clock::now();
  w->stop();
  const auto took = std::chrono::steady_clock::now() - began;
  waiter.join();
  // endSession waits 3 s before it kills; the bound of 2.9 s leaves a little room and still proves
  // that the player was given that time.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_TRUE(WIFSIGNALED(status.load()) && WTERMSIG(status.load()) == SIGKILL);
  std::lock_guard<std::mutex> lock(w->mu);
  EXPECT_FALSE(w->session);
}

}  // namespace
}  // namespace mvw
